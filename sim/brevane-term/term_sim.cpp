/*
 * Plays a terminal on a background thread: run() takes a datagram, checks its frame, records it
 * and answers from the scripted state. mu_ guards the scripts and the record, while answering_
 * spans the time from taking a datagram to having replied, which lets idle() tell whether a reply
 * is still to come. A global set of live terminals extends that question to all of them through
 * allIdle(). The CRC and frame-closing helpers serve both checking and replying.
 */
#include "sim/brevane-term/term_sim.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>

namespace brevane {
namespace sim {

uint16_t crcBuypass(const std::string& text) {
  uint16_t crc = 0;
  for (unsigned char c : text) {
    // Each byte enters at the top and is shifted out high bit first. A single byte 0x01 becomes
    // 0x8000 after seven shifts, and the eighth drops that bit and leaves 0x8005.
    crc = static_cast<uint16_t>(crc ^ (c << 8));
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

std::string closeFrame(const std::string& body) {
  char t[8];
  std::snprintf(t, sizeof t, "%04X", crcBuypass(body));
  return body + t + "\r";
}

namespace {
std::mutex gLiveMu;
std::set<TermSim*> gLive;
}  // namespace

TermSim::TermSim() {
  // Set without mu_, which is fine only because the thread does not run yet.
  replies_[0x0E] = "000000000000";
  thread_ = std::thread([this] { run(); });
  std::lock_guard<std::mutex> l(gLiveMu);
  gLive.insert(this);
}

TermSim::~TermSim() {
  {
    // Leaving the set comes first, so allIdle() cannot reach a terminal that is being destroyed.
    std::lock_guard<std::mutex> l(gLiveMu);
    gLive.erase(this);
  }
  stop_ = true;
  udp_.wake();
  thread_.join();
}

bool TermSim::idle() {
  // Waits for an answer in progress. Without the lock, a datagram already taken but not yet
  // answered would look like an empty socket.
  std::lock_guard<std::mutex> l(answering_);
  return udp_.pending() == 0;
}

bool TermSim::allIdle() {
  // Held over the whole loop so that no terminal can finish its destructor while it is being
  // asked.
  std::lock_guard<std::mutex> l(gLiveMu);
  for (TermSim* s : gLive)
    if (!s->idle()) return false;
  return true;
}

void TermSim::setStatus(unsigned status) {
  std::lock_guard<std::mutex> l(mu_);
  status_ = status;
}
void TermSim::setNextPollStatus(unsigned status) {
  std::lock_guard<std::mutex> l(mu_);
  // Kept until one poll uses it; -1 stands for none.
  nextPollStatus_ = static_cast<int>(status);
}
void TermSim::setPollPayload(const std::string& payload) {
  std::lock_guard<std::mutex> l(mu_);
  pollPayload_ = payload;
}
void TermSim::setReply(unsigned command, const std::string& payload) {
  std::lock_guard<std::mutex> l(mu_);
  replies_[command] = payload;
}
void TermSim::setParameterCheck(const std::string& tenCharacters) {
  std::lock_guard<std::mutex> l(mu_);
  parameterCheck_ = tenCharacters;
}
void TermSim::setInputStatus(unsigned bank, unsigned state) {
  std::lock_guard<std::mutex> l(mu_);
  if (bank < 3) inputStatus_[bank] = state & 0xFF;
}
void TermSim::setCommandStatus(unsigned command, unsigned status) {
  std::lock_guard<std::mutex> l(mu_);
  commandStatus_[command] = status;
}
void TermSim::setSilent(bool silent) {
  std::lock_guard<std::mutex> l(mu_);
  silent_ = silent;
}

void TermSim::sendRaw(int port, const std::string& data) {
  udp_.sendTo(port, data);
}

std::vector<TermFrame> TermSim::frames() {
  std::lock_guard<std::mutex> l(mu_);
  return frames_;
}

std::vector<unsigned> TermSim::commands() {
  std::vector<unsigned> out;
  for (auto& f : frames()) out.push_back(f.command);
  return out;
}

void TermSim::clearFrames() {
  std::lock_guard<std::mutex> l(mu_);
  frames_.clear();
}

bool TermSim::waitFor(unsigned command, int timeoutMs) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
    // Looks through the whole record, so a matching frame from before the call returns at once.
    for (auto& f : frames_)
      if (f.command == command) return true;
    return false;
  });
}

void TermSim::run() {
  while (!stop_) {
    // The wait is done without answering_, or idle() would block for up to 500 ms. The lock is
    // taken before take(), so a datagram is at all times either pending or covered by the lock.
    if (!udp_.waitReadable(500)) continue;
    std::lock_guard<std::mutex> answering(answering_);
    auto datagram = udp_.take();
    if (!datagram) continue;
    const std::string& text = datagram->text;
    size_t cr = text.find('\r');
    // Header and CRC are hexadecimal; a payload may carry quoted plain text.
    if (text.size() < 22 || text[0] != '@' || cr == std::string::npos || cr < 21 || !isHex(text.substr(1, 16)) ||
        !isHex(text.substr(cr - 4, 4)) || closeFrame(text.substr(0, cr - 4)) != text.substr(0, cr + 1)) {
      ++rejected_;
      continue;
    }
    TermFrame f;
    f.text = text;
    f.id = hexValue(text, 11, 4);
    f.command = hexValue(text, 15, 2);
    f.payload = text.substr(17, cr - 4 - 17);
    std::string reply;
    {
      std::lock_guard<std::mutex> l(mu_);
      frames_.push_back(f);
      unsigned status = status_;
      std::string payload;
      // The order of the cases sets who wins: a poll takes pollPayload_ even if setReply() named
      // 0x16, while a setReply() for 0x0A or 0x1B replaces the built-in payloads below.
      if (f.command == 0x16) {
        payload = pollPayload_;
        if (nextPollStatus_ >= 0) {
          status = static_cast<unsigned>(nextPollStatus_);
          // Used up by this poll even when silent_ holds the reply back.
          nextPollStatus_ = -1;
        }
      } else if (replies_.count(f.command)) {
        payload = replies_[f.command];
      } else if (f.command == 0x0A) {
        // The checksum characters sit at 65 to 74 of the reply line.
        payload = std::string(65 - 17, '0') + parameterCheck_;
      } else if (f.command == 0x1B) {
        // A payload shorter than two characters reads as bank 0; a bank above 2 answers 00.
        unsigned bank = hexValue(f.payload, 0, 2);
        char b[4];
        std::snprintf(b, sizeof b, "%02X", bank < 3 ? inputStatus_[bank] : 0u);
        payload = b;
      }
      // Comes last, so a status set for the command overrides both the general and the one-off
      // poll status.
      if (commandStatus_.count(f.command)) status = commandStatus_[f.command];
      char st[4];
      std::snprintf(st, sizeof st, "%02X", status & 0xFF);
      if (!silent_) reply = closeFrame("%" + text.substr(1, 14) + st + payload);
    }
    // The frame is recorded but its reply not yet sent, so a caller of waitFor() that needs the
    // reply gone must also ask idle().
    cv_.notify_all();
    // A broadcast is never answered, but for auto-identify, which is how
    // terminals of unknown address are found.
    if (!reply.empty() && (hexValue(text, 9, 2) != 255 || f.command == 0x02))
      udp_.reply(*datagram, reply);
  }
}

}  // namespace sim
}  // namespace brevane
