#include "testsupport/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "testsupport/files.h"

namespace testsupport {
namespace {

int freePort(int type) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    close(fd);
    if (port > 0 && port != 1883) return port;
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
