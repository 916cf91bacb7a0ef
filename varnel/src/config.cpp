/*
 * Builds the one settings object of the process. Its constructor asks the kernel for an
 * interface's hardware address and settles for a fixed one on failure; parseOptions later
 * overwrites defaults with command-line values.
 */
#include "config.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool readHardwareAddress(const std::string& interface, std::array<uint8_t, 6>& out) {
  // The socket is only a handle for the ioctl; nothing is sent through it.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  ifreq req{};
  // Copying at most 15 characters leaves the last byte of the zeroed 16-byte name as terminator.
  std::strncpy(req.ifr_name, interface.c_str(), 15);
  req.ifr_addr.sa_family = AF_INET;
  bool ok = ioctl(sock, SIOCGIFHWADDR, &req) == 0;
  close(sock);
  if (!ok) return false;
  std::memcpy(out.data(), req.ifr_hwaddr.sa_data, out.size());
  return true;
}

}  // namespace

Config::Config() {
  const std::string source = macSource();
  if (!readHardwareAddress(source, macAddress)) {
    // Set before the message, because macText() formats this field.
    macAddress = FALLBACK_MAC;
    macIsFallback = true;
    std::fprintf(stderr, "varnel: cannot read the hardware address of \"%s\"; using %s\n", source.c_str(),
                 macText().c_str());
  }
}

Config& Config::getInstance() {
  // C++ lets one thread run this initialisation while others wait. Never deleting the object keeps
  // it usable by threads still running at exit.
  static Config* instance = new Config();
  return *instance;
}

std::string Config::macSource() {
  const char* env = std::getenv("VARNEL_MAC_SOURCE");
  // An empty variable counts as unset.
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("eth0");
}

SYSTEM_MODE Config::getSystemMode(const std::string& mode) {
  if (mode == "pd") return READER;
  if (mode == "cp") return CONTR;
  return UNDEFINED;
}

std::string Config::macText() const {
  char text[51];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", macAddress[0], macAddress[1], macAddress[2],
                macAddress[3], macAddress[4], macAddress[5]);
  return text;
}

int Config::parseOptions(int argc, char* const argv[]) {
  int runSeconds = 0;
  int opt;
  while ((opt = getopt(argc, argv, "b:vt:")) != -1) {
    switch (opt) {
      case 'b':
        broker = optarg;
        std::printf("broker: %s\n", broker.c_str());
        break;
      case 'v':
        verbose = true;
        break;
      case 't':
        // Text that is not a number gives 0, which means no time limit.
        runSeconds = std::atoi(optarg);
        std::printf("running for %i seconds\n", runSeconds);
        break;
      default:
        break;  // getopt has reported it
    }
  }
  return runSeconds;
}
