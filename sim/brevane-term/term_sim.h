// A simulated IP terminal: a UDP socket on 127.0.0.1 that checks each frame's
// CRC-16/BUYPASS and answers "%", the request's header, a status, a payload,
// the CRC and a carriage return to the sender. What it answers is scripted;
// every frame is recorded.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/brevane-term/loopback_udp.h"

namespace brevane {
namespace sim {

// CRC-16/BUYPASS (poly 0x8005, init 0, no reflection).
uint16_t crcBuypass(const std::string& text);
// The text with its four CRC digits and a carriage return.
std::string closeFrame(const std::string& body);

struct TermFrame {
  std::string text;      // as received
  unsigned command = 0;  // characters 15-16
  unsigned id = 0;       // characters 11-14
  std::string payload;   // between the command and the CRC
};

class TermSim {
 public:
  TermSim();
  ~TermSim();
  int port() const { return udp_.port(); }

  // Status byte of every reply (default 0); a one-off status for the next poll.
  void setStatus(unsigned status);
  void setNextPollStatus(unsigned status);
  // Payload of poll replies: the count byte and transaction text, "00" by default.
  void setPollPayload(const std::string& payload);
  // Payload answered to one command (default empty; 0x0E answers six zero bytes).
  void setReply(unsigned command, const std::string& payload);
  // Characters 65 to 74 of the parameter-check reply (10 characters; the
  // reply pads the payload before them with "0").
  void setParameterCheck(const std::string& tenCharacters);
  // State byte answered to input status (27) for bank 0, 1 or 2 (default 0).
  void setInputStatus(unsigned bank, unsigned state);
  // Status byte of every reply to one command, in place of setStatus.
  void setCommandStatus(unsigned command, unsigned status);
  // No answer at all while set.
  void setSilent(bool silent);
  // Sends an attention datagram (or any text) to the controller's terminal port.
  void sendRaw(int port, const std::string& data);
  // Frames received so far and their commands.
  std::vector<TermFrame> frames();
  std::vector<unsigned> commands();
  void clearFrames();
  // Waits until a frame with this command arrives (true) or the time runs out.
  bool waitFor(unsigned command, int timeoutMs);
  // Raw datagrams that failed the CRC check.
  int rejected() const { return rejected_; }
  // Nothing is waiting for this terminal and it is answering nothing: no reply of it is
  // still to come. Of every terminal alive, for a test tick that must not run out a wait
  // the terminals are still to answer.
  bool idle();
  static bool allIdle();

 private:
  void run();
  LoopbackUdp udp_;
  // Held from taking a datagram to having answered it.
  std::mutex answering_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rejected_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TermFrame> frames_;
  unsigned status_ = 0;
  int nextPollStatus_ = -1;
  std::string pollPayload_ = "00";
  std::map<unsigned, std::string> replies_;
  std::map<unsigned, unsigned> commandStatus_;
  std::string parameterCheck_ = "0000000000";
  unsigned inputStatus_[3] = {0, 0, 0};
  bool silent_ = false;
};

}  // namespace sim
}  // namespace brevane
