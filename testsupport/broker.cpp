#include "testsupport/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "testsupport/files.h"

namespace testsupport {
namespace {

// The kernel hands ports of its ephemeral range to every socket that sends before binding (the
// tests' own clients among them), so a port probed there can be taken before the daemon under
// test binds it. Ports are drawn below that range instead, at random per process and never
// twice in one process; a probe bind still checks that nobody holds them.
bool ephemeralRange(int* low, int* high) {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  return static_cast<bool>(in >> *low >> *high);
}

bool probe(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

int kernelPort(int type) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

int freePort(int type) {
  // Clear of the fixed ports the daemons default to (1883, 10002, 10008 and the like).
  constexpr int kLowest = 20000;
  static std::mutex mutex;
  static std::set<int> given;
  static std::mt19937 random(static_cast<unsigned>(getpid()) * 2654435761u ^
                             static_cast<unsigned>(std::random_device{}()));
  std::lock_guard<std::mutex> lock(mutex);
  int low = 0, high = 0;
  if (ephemeralRange(&low, &high) && low - 1 - kLowest >= 1000) {
    std::uniform_int_distribution<int> pick(kLowest, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = pick(random);
      if (given.count(port) || !probe(type, port)) continue;
      given.insert(port);
      return port;
    }
  }
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int port = kernelPort(type);
    if (port > 0 && port != 1883 && !given.count(port)) {
      given.insert(port);
      return port;
    }
  }
  throw std::runtime_error("no free port on 127.0.0.1");
}

const char* mosquittoBinary() {
  const char* env = std::getenv("READER_MOSQUITTO");
  return env && *env ? env : READER_MOSQUITTO_BIN;
}

}  // namespace

int freeTcpPort() { return freePort(SOCK_STREAM); }
int freeUdpPort() { return freePort(SOCK_DGRAM); }

Broker::Broker() : log_(dir_.file("mosquitto.log")) {
  // Another process may take the port between probing and binding: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (startOnce(freeTcpPort())) return;
  }
  throw std::runtime_error("mosquitto did not start: " + readFile(log_));
}

bool Broker::startOnce(int port) {
  const std::string conf = dir_.file("mosquitto.conf");
  {
    std::ofstream out(conf);
    // Standard error is written line by line, so the log shows the moment it listens.
    out << "listener " << port << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence false\n"
        << "log_dest stderr\n"
        << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  }
  ChildProcess::Options options;
  options.argv = {mosquittoBinary(), "-c", conf};
  options.outPath = log_;
  auto process = std::make_unique<ChildProcess>(options);
  // "running" comes once every listener is bound; a port someone else holds ends it at once.
  if (!process->waitForLine(std::regex("mosquitto version .* running"), 10000) || !process->running()) return false;
  process_ = std::move(process);
  port_ = port;
  return true;
}

void Broker::stop() { process_.reset(); }

bool Broker::restart() {
  stop();
  for (int attempt = 0; attempt < 5; ++attempt)
    if (startOnce(port_)) return true;
  return false;
}

Broker::~Broker() { stop(); }

}  // namespace testsupport
