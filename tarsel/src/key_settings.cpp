/*
 * Resolves the service's key settings from the environment on each call, without caching, and
 * loads the SNMP key pair from a JSON file. Paths and switches pass through env, which decides
 * what counts as set. loadSnmpKeys opens the file, checks the opened descriptor, reads a bounded
 * text and accepts both keys or neither.
 */
#include "key_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "encryption/aes.h"
#include "platform/fixed_paths.h"
#include "platform/shallow_json.h"
#include "utils.h"

namespace tarsel::settings {
namespace {

// An empty variable counts as unset, so the callers fall back to their defaults.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// The length is checked before conversion because out holds 16 bytes, which is exactly 32 hex
// digits.
bool hexKey(const nlohmann::json& doc, const char* name, uint8_t* out) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.size() != 32 || !IsHexString(text.c_str(), text.size())) return false;
  HexStringToByteArray(out, text.c_str(), text.size());
  return true;
}

}  // namespace

std::string baseKeyPath() {
  const char* v = env("TARSEL_SCBK_PATH");
  return v != nullptr ? std::string(v) : platform::fixedPath("/etc/.tarsel/scbk");
}

// Only the exact text "0" turns the check off; "false" or "00" leaves it on.
bool replyMacCheck() {
  const char* v = env("TARSEL_REPLY_MAC_CHECK");
  return v == nullptr || std::string(v) != "0";
}

std::string snmpKeyFilePath() {
  const char* v = env("TARSEL_SNMP_KEY_FILE");
  return v != nullptr ? std::string(v) : std::string();
}

bool loadSnmpKeys(SnmpKeys& keys) {
  keys = SnmpKeys{};
  const std::string path = snmpKeyFilePath();
  if (path.empty()) return false;
  // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use fstat on
  // this descriptor, so they apply to the very file that is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  std::string text;
  // Keys readable by others are not used.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_size < 4096) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // The size seen by fstat can be outdated if the file grows, so the loop also stops once 4096
      // bytes are held.
      if (n <= 0 || text.size() >= 4096) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  const nlohmann::json doc = platform::parseWhole(text);
  AesWipe(text.data(), text.size());
  const bool ok = doc.is_object() && hexKey(doc, "authKey", keys.authKey) && hexKey(doc, "privKey", keys.privKey);
  // A valid authKey beside a bad privKey has already been copied, so both are cleared.
  if (!ok) keys = SnmpKeys{};
  return ok;
}

}  // namespace tarsel::settings
