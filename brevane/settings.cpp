/*
 * Holds the one set of settings in force and builds it from defaults and environment overrides.
 * Building and installing are separate: settingsFromEnvironment only returns a value, and
 * setSettings puts it in force. A call to settings() before that installs the defaults, without
 * reading the BREVANE_* variables.
 */
#include "brevane/settings.h"

#include <cstdlib>
#include <cstring>

#include "platform/fixed_paths.h"

namespace brevane {
namespace {
Settings gSettings = Settings{};
bool gSet = false;

// An empty variable counts as unset, so it cannot blank out a default.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}
}  // namespace

Settings defaultSettings() {
  Settings s;
  s.configPath = platform::fixedPath("/etc/discoveryd.conf");
  s.pidPath = platform::fixedPath("/var/run/brevane.pid");
  s.stateDir = platform::fixedPath("/usr/local/velmora/brevane/");
  if (s.stateDir.empty() || s.stateDir.back() != '/') s.stateDir += '/';
  return s;
}

Settings settingsFromEnvironment() {
  Settings s = defaultSettings();
  if (const char* v = env("BREVANE_INTERFACE")) s.interfaceName = v;
  if (const char* v = env("BREVANE_MAC")) s.macOverride = v;
  // Only "0" keeps the daemon; any other non-empty value, such as "no", stays in the foreground.
  if (const char* v = env("BREVANE_FOREGROUND")) s.daemonize = std::strcmp(v, "0") == 0;
  if (const char* v = env("BREVANE_CLOCK")) s.virtualClock = std::strcmp(v, "virtual") == 0;
  if (const char* v = env("BREVANE_REBOOT")) s.rebootCommand = v;
  if (const char* v = env("BREVANE_LOG")) s.logToStderr = std::strcmp(v, "stderr") == 0;
  if (const char* v = env("BREVANE_RESET_CONSTANT")) s.resetCodeConstant = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
  if (const char* v = env("BREVANE_TERM_BIND")) s.terminalBindAddress = v;
  return s;
}

const Settings& settings() {
  if (!gSet) {
    gSettings = defaultSettings();
    gSet = true;
  }
  return gSettings;
}

void setSettings(const Settings& s) {
  gSettings = s;
  gSet = true;
}

}  // namespace brevane
