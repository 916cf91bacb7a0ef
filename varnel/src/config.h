// Process-wide configuration of the OSDP service: identity, role, OSDP settings, options.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#define MAJOR_VERSION 3
#define MINOR_VERSION 32

constexpr uint32_t DEFAULT_BAUD = 115200;
constexpr uint8_t DEFAULT_ADDRESS = 0x00;

// Role of the service: READER is the OSDP peripheral, CONTR the control panel.
enum SYSTEM_MODE : unsigned { UNDEFINED = 0, READER = 1, CONTR = 2 };

// Fields are read and written from several threads: words and flags are atomics.
struct OSDP_CONFIG {
  std::atomic<bool> enabled{true};
  std::atomic<uint8_t> address{DEFAULT_ADDRESS};
  std::atomic<uint32_t> baudRate{DEFAULT_BAUD};
};

struct VERSION {
  uint8_t appMajorVersion = MAJOR_VERSION;
  uint8_t appMinorVersion = MINOR_VERSION;
};

class Config {
 public:
  // Created on first use, never destroyed.
  static Config& getInstance();

  // "pd" -> READER, "cp" -> CONTR, anything else -> UNDEFINED (exact, case-sensitive).
  static SYSTEM_MODE getSystemMode(const std::string& mode);

  // Parses "b:vt:"; returns the run time in seconds (below 1: run for ever).
  int parseOptions(int argc, char* const argv[]);

  // The MAC as "%02x:%02x:%02x:%02x:%02x:%02x".
  std::string macText() const;

  // Where the MAC comes from: interface "eth0" unless VARNEL_MAC_SOURCE names another.
  static std::string macSource();
  // Used when the interface cannot be queried (locally administered, never a real board's).
  static constexpr std::array<uint8_t, 6> FALLBACK_MAC{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

  std::array<uint8_t, 6> macAddress{};
  bool macIsFallback = false;
  OSDP_CONFIG osdpConfig;
  std::atomic<SYSTEM_MODE> systemMode{READER};
  std::string broker = "localhost";
  std::atomic<bool> verbose{false};
  VERSION ver;

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

 private:
  Config();
};
