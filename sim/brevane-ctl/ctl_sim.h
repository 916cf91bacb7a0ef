// A simulated second controller: a UDP socket on 127.0.0.1 that takes the
// legacy frames another controller sends it, checks their CRC-16/BUYPASS,
// records them and answers "%", the request's header, a status, a payload,
// the CRC and a carriage return to the sender, as scripted per command, or
// stays silent. Frames for every controller (address 255) are recorded and
// never answered.
//
// With a site key set, a request of a kind C command carries the requester's
// challenge as its first 12 data characters; the answer then starts with the
// response to it (the keyed transform described in brevane/README.md).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/brevane-term/loopback_udp.h"

namespace brevane {
namespace sim {

// The keyed transform of the legacy challenge-response.
std::array<uint8_t, 6> legacyResponse(const std::array<uint8_t, 6>& challenge, const std::array<uint8_t, 6>& key);

struct CtlFrame {
  std::string text;        // as received, up to and with the carriage return
  unsigned source = 0;     // source controller, characters 3-4
  unsigned destination = 0;  // characters 7-8
  unsigned id = 0;         // characters 11-14
  unsigned command = 0;    // the command byte, or 0xC7nn for a sub-command
  std::string payload;     // data after the command (and sub-command), before the CRC
  std::chrono::steady_clock::time_point at;
  bool answered = false;   // an answer went back
};

class CtlSim {
 public:
  CtlSim();
  ~CtlSim();
  CtlSim(const CtlSim&) = delete;
  CtlSim& operator=(const CtlSim&) = delete;
  int port() const { return udp_.port(); }

  // Payload and status answered to a command (0xC7nn for a sub-command);
  // a command without a script is answered with status 0 and no data.
  void setReply(unsigned command, const std::string& payload, unsigned status = 0);
  // No answer to this command, or to every command, while set.
  void setSilent(unsigned command, bool silent);
  void setSilent(bool silent);
  // Site key of the kind C answers (all zero: none).
  void setSiteKey(const std::array<uint8_t, 6>& key);

  std::vector<CtlFrame> frames();
  std::vector<CtlFrame> framesOf(unsigned command);
  void clearFrames();
  // Waits until n frames of the command have arrived (true) or the time runs out.
  bool waitFor(unsigned command, size_t n, int timeoutMs);
  // Datagrams that were not a well-formed request with a good CRC.
  int rejected() const { return rejected_; }

 private:
  void run();
  std::string answer(const CtlFrame& f);
  LoopbackUdp udp_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rejected_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CtlFrame> frames_;
  std::map<unsigned, std::pair<std::string, unsigned>> replies_;
  std::set<unsigned> silentCommands_;
  bool silent_ = false;
  std::array<uint8_t, 6> key_{};
};

}  // namespace sim
}  // namespace brevane
