/*
 * Each getter reads the environment again on every call and keeps nothing. Paths and the port fall
 * back through the platform helpers, the host to a plain literal.
 */
#include "settings.h"

#include <cstdlib>

#include "platform/fixed_paths.h"

namespace tarsel::settings {
namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset, so the default applies.
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::string pathSetting(const char* name, const char* fixed) {
  const char* v = env(name);
  return v != nullptr ? std::string(v) : platform::fixedPath(fixed);
}

}  // namespace

std::string readerUart() { return pathSetting("TARSEL_READER_UART", "/dev/ttyS1"); }
std::string readerUartRgmii() { return pathSetting("TARSEL_READER_UART_RGMII", "/dev/ttyS2"); }
std::string rgmiiSymbolPath() {
  return pathSetting("TARSEL_RGMII_SYMBOL", "/proc/device-tree/__symbols__/rgmii_pins");
}
std::string procCmdlinePath() { return pathSetting("TARSEL_PROC_CMDLINE", "/proc/cmdline"); }

std::string brokerHost() {
  const char* v = env("TARSEL_BROKER_HOST");
  return v != nullptr ? std::string(v) : std::string("localhost");
}

int brokerPort() {
  if (const char* v = env("TARSEL_BROKER_PORT")) {
    char* end = nullptr;
    const long port = std::strtol(v, &end, 10);
    // The whole text must be a number in range: "1884" is taken, while "1884x", "0" and "70000"
    // fall through to the default.
    if (*end == '\0' && port > 0 && port <= 65535) return static_cast<int>(port);
  }
  return platform::fixedPort(1883);
}

bool noticesToStderr() {
  const char* v = env("TARSEL_NOTICES_TO_STDERR");
  return v != nullptr && std::string(v) != "0";
}

}  // namespace tarsel::settings
