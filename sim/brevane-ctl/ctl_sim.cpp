/*
 * A background thread takes "@" request frames from a loopback UDP socket, checks and records
 * them, and sends back scripted "%" replies. run() parses a datagram into a CtlFrame and answer()
 * builds its reply. The setters and readers are called from other threads, so the scripts, the key
 * and the record are shared under mu_, and cv_ tells waiters that the record grew.
 */
#include "sim/brevane-ctl/ctl_sim.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "sim/brevane-term/term_sim.h"

namespace brevane {
namespace sim {

namespace {
// Bits pushed out at the top come back at the bottom: 0x81 by 1 gives 0x102 | 0x01, cut to 0x03.
uint8_t rotl8(uint8_t x, unsigned r) {
  r &= 7;
  return static_cast<uint8_t>(r == 0 ? x : (x << r) | (x >> (8 - r)));
}

// Kind C numbers of the legacy authentication table.
bool kindC(unsigned number) {
  for (unsigned n : {22u, 25u, 27u, 30u, 31u, 59u, 152u, 161u, 204u, 206u})
    if (n == number) return true;
  return false;
}
}  // namespace

std::array<uint8_t, 6> legacyResponse(const std::array<uint8_t, 6>& c, const std::array<uint8_t, 6>& k) {
  std::array<uint8_t, 6> t{};
  for (int i = 0; i < 6; ++i)
    t[i] = static_cast<uint8_t>(rotl8(static_cast<uint8_t>(c[i] ^ k[i]), static_cast<unsigned>(1 + i)) +
                                (k[i] ^ 0xA5));
  // The mixing works in place, so the order of i matters: byte 1 takes byte 0 as already changed
  // in this round but byte 2 as still unchanged. Sums wrap at 256.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 6; ++i)
      t[i] = static_cast<uint8_t>(t[i] + (rotl8(t[(i + 5) % 6], 3) ^ t[(i + 1) % 6]));
  return t;
}

CtlSim::CtlSim() {
  // Started in the body, when every member is constructed; thread_ is declared before stop_ and
  // mu_, which run() uses.
  thread_ = std::thread([this] { run(); });
}

CtlSim::~CtlSim() {
  // stop_ is set before the wake so that the woken loop sees it. The join keeps the members alive
  // until run() has left them.
  stop_ = true;
  udp_.wake();
  thread_.join();
}

void CtlSim::setReply(unsigned command, const std::string& payload, unsigned status) {
  std::lock_guard<std::mutex> l(mu_);
  replies_[command] = {payload, status};
}

void CtlSim::setSilent(unsigned command, bool silent) {
  std::lock_guard<std::mutex> l(mu_);
  if (silent)
    silentCommands_.insert(command);
  else
    silentCommands_.erase(command);
}

void CtlSim::setSilent(bool silent) {
  std::lock_guard<std::mutex> l(mu_);
  silent_ = silent;
}

void CtlSim::setSiteKey(const std::array<uint8_t, 6>& key) {
  std::lock_guard<std::mutex> l(mu_);
  key_ = key;
}

std::vector<CtlFrame> CtlSim::frames() {
  std::lock_guard<std::mutex> l(mu_);
  return frames_;
}

std::vector<CtlFrame> CtlSim::framesOf(unsigned command) {
  std::vector<CtlFrame> out;
  // frames() locks mu_ itself and returns a copy, so mu_ must not be held here.
  for (auto& f : frames())
    if (f.command == command) out.push_back(f);
  return out;
}

void CtlSim::clearFrames() {
  std::lock_guard<std::mutex> l(mu_);
  frames_.clear();
}

bool CtlSim::waitFor(unsigned command, size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
    // Counts the whole record, including frames that came before the call; clearFrames() first to
    // wait for new ones.
    size_t seen = 0;
    for (auto& f : frames_) seen += f.command == command;
    return seen >= n;
  });
}

// The reply text to a recorded request ("" for none); mu_ held.
std::string CtlSim::answer(const CtlFrame& f) {
  if (silent_ || silentCommands_.count(f.command) || f.destination == 255) return "";
  std::string payload;
  unsigned status = 0;
  auto it = replies_.find(f.command);
  if (it != replies_.end()) {
    payload = it->second.first;
    status = it->second.second;
  }
  bool keyed = false;
  for (uint8_t b : key_) keyed = keyed || b != 0;
  // A sub-command is judged by its low byte: 0xC716 gives 0x16, number 22, which is kind C.
  unsigned number = f.command > 0xFF ? (f.command & 0xFF) : f.command;
  if (keyed && kindC(number) && f.payload.size() >= 12) {
    std::array<uint8_t, 6> challenge{};
    for (int i = 0; i < 6; ++i) challenge[i] = static_cast<uint8_t>(hexValue(f.payload, 2 * i, 2));
    auto r = legacyResponse(challenge, key_);
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", r[0], r[1], r[2], r[3], r[4], r[5]);
    payload = text + payload;
  }
  char st[4];
  std::snprintf(st, sizeof st, "%02X", status & 0xFF);
  // Characters 1 to 14 are the header up to the id; the status takes the place of the command at
  // 15.
  return closeFrame("%" + f.text.substr(1, 14) + st + payload);
}

void CtlSim::run() {
  while (!stop_) {
    auto datagram = udp_.receive(500);
    if (!datagram) continue;
    const std::string& text = datagram->text;
    size_t cr = text.find('\r');
    // The shortest frame is 17 characters of header and command, 4 of CRC and the carriage return,
    // 22 in all. The length tests come first because the substr calls rely on cr being at least
    // 21. closeFrame() writes upper-case digits, so a CRC in lower case is rejected.
    if (text.size() < 22 || text[0] != '@' || cr == std::string::npos || cr < 21 ||
        !isHex(text.substr(1, cr - 1)) || closeFrame(text.substr(0, cr - 4)) != text.substr(0, cr + 1)) {
      ++rejected_;
      continue;
    }
    CtlFrame f;
    f.text = text.substr(0, cr + 1);
    f.source = hexValue(text, 3, 2);
    f.destination = hexValue(text, 7, 2);
    f.id = hexValue(text, 11, 4);
    f.command = hexValue(text, 15, 2);
    size_t data = 17;
    // A sub-command needs two more characters, so cr is at least 17 + 2 + 4 = 23; a shorter 0xC7
    // frame keeps the plain command.
    if (f.command == 0xC7 && cr >= 23) {
      f.command = 0xC700 | hexValue(text, 17, 2);
      data = 19;
    }
    f.payload = text.substr(data, cr - 4 - data);
    f.at = std::chrono::steady_clock::now();
    std::string reply;
    {
      // One lock covers choosing the reply and recording the frame, so a script change applies
      // wholly before or after it.
      std::lock_guard<std::mutex> l(mu_);
      reply = answer(f);
      f.answered = !reply.empty();
      frames_.push_back(f);
    }
    // Waiters are woken before the reply is sent, so waitFor() can return while the answer is
    // still on its way.
    cv_.notify_all();
    if (!reply.empty()) udp_.reply(*datagram, reply);
  }
}

}  // namespace sim
}  // namespace brevane
