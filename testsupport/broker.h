// A private mosquitto broker on 127.0.0.1 at a free port, for one test or one suite.
#pragma once

#include <memory>
#include <string>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

class Broker {
 public:
  // Starts the broker and waits until it accepts connections; throws on failure.
  Broker();
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // The broker's own log (its standard error).
  const std::string& logPath() const { return log_; }
  void stop();
  // Stops the broker and starts it again on the same port; false when it did not come back.
  bool restart();

 private:
  bool startOnce(int port);

  TempDir dir_;
  std::string host_ = "127.0.0.1";
  std::string log_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A free TCP port on 127.0.0.1 (never 1883).
int freeTcpPort();
// A free UDP port on 127.0.0.1.
int freeUdpPort();

}  // namespace testsupport
