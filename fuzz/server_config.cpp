// dovane: the user configuration file, read, looked up by dotted keys and re-read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "server/src/config_store.h"

namespace {

std::string g_folder;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLibraryOutput();
  // A writable array, because mkdtemp replaces the X's in place.
  char folder[] = "/tmp/dovane-fuzz-XXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  g_folder = folder;
  g_path = g_folder + "/user-config.json";
  // Registered after the global strings are built, so it runs before they are destroyed; the
  // error_code overload keeps a failed removal from throwing during exit.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  {
    // The inner scope closes the stream, so the bytes are flushed before load opens the same path.
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  dovane::ConfigStore store;
  std::string error;
  if (!store.load(g_path, error)) return 0;
  // Every key of every section, and one level below, by its dotted name.
  for (const auto& section : store.document().items()) {
    store.lookup(section.key());
    if (!section.value().is_object()) continue;
    for (const auto& key : section.value().items()) {
      const std::string dotted = section.key() + "." + key.key();
      store.lookup(dotted);
      // For {"a":{"b":1}} the lookups are "a", "a.b" and "a.b.x", the last one stepping below a
      // number.
      store.lookup(dotted + ".x");
    }
  }
  store.lookup("");
  store.lookup(".");
  std::vector<std::string> changed;
  // The file has not changed since load, so reload meets the same bytes that load accepted.
  store.reload(g_path, changed, error);
  return 0;
}
