// Where brevane finds its fixed paths, interface, clock and system commands.
//
// Every item keeps the board's value. The paths move with READER_ROOT
// (platform::fixedPath); the rest is overridden from the environment, in one
// place (settingsFromEnvironment):
//   BREVANE_INTERFACE   network interface of the unit identity ("eth0")
//   BREVANE_MAC         hardware address "aa:bb:cc:dd:ee:ff" in place of the
//                       interface's
//   BREVANE_FOREGROUND  1: do not become a daemon
//   BREVANE_CLOCK       "virtual": the clock is an offset kept in the process
//   BREVANE_REBOOT      command of the cold start ("reboot"); run through
//                       execv, never a shell
//   BREVANE_LOG         "stderr": syslog lines also go to standard error
//   BREVANE_RESET_CONSTANT  constant of the site-key reset code (hexadecimal)
//   BREVANE_TERM_BIND   IPv4 address the terminal port binds to ("127.0.0.1")
#pragma once

#include <cstdint>
#include <string>

namespace brevane {

struct Settings {
  std::string configPath;  // /etc/discoveryd.conf
  std::string pidPath;     // /var/run/brevane.pid
  std::string stateDir;    // /usr/local/velmora/brevane/ (with the trailing slash)
  std::string interfaceName = "eth0";
  std::string macOverride;  // empty: read from the interface
  bool daemonize = true;
  bool virtualClock = false;
  bool logToStderr = false;
  std::string rebootCommand = "reboot";
  uint32_t resetCodeConstant = 0x5A17C3E9u;  // mixed into the 0x34 reset code
  std::string terminalBindAddress = "127.0.0.1";  // networked terminals need another
};

// The board's values, paths moved by READER_ROOT.
Settings defaultSettings();
// defaultSettings() with the BREVANE_* overrides applied.
Settings settingsFromEnvironment();

// The settings in force; start-up (or a test) sets them.
const Settings& settings();
void setSettings(const Settings& s);

}  // namespace brevane
