#include "sim/readermodule/reader_module_sim.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace sim {
namespace {

std::vector<uint8_t> element(uint8_t tag, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> e{tag, static_cast<uint8_t>(content.size())};
  e.insert(e.end(), content.begin(), content.end());
  return e;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A success reply with a little content, as long as the module's real ones.
const std::vector<uint8_t> kSuccess{0xBD, 0x07, 0x8A, 0x05, 0x80, 0x03, 0x00, 0x00, 0x00};
// The module's refusal: BE 07 with error code 01 and status word 0000; 19 bytes framed.
const std::vector<uint8_t> kRefusal{0xBE, 0x07, 0x80, 0x01, 0x01, 0x81, 0x02, 0x00, 0x00};

}  // namespace

ReaderModuleSim::ReaderModuleSim(int masterFd) : fd_(masterFd) { thread_ = std::thread([this] { run(); }); }

ReaderModuleSim::~ReaderModuleSim() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ReaderModuleSim::setSilentTo(std::set<int> codes) {
  std::lock_guard<std::mutex> l(mu_);
  silentTo_ = std::move(codes);
}
void ReaderModuleSim::setSilent(bool silent) {
  std::lock_guard<std::mutex> l(mu_);
  silent_ = silent;
}
void ReaderModuleSim::setCoreVersion(uint8_t major, uint8_t minor) {
  std::lock_guard<std::mutex> l(mu_);
  major_ = major;
  minor_ = minor;
}
void ReaderModuleSim::presentCard(const SimCard& card) {
  std::lock_guard<std::mutex> l(mu_);
  card_ = card;
  cardPresent_ = true;
}
void ReaderModuleSim::removeCard() {
  std::lock_guard<std::mutex> l(mu_);
  cardPresent_ = false;
}
void ReaderModuleSim::setScanReplyBody(std::vector<uint8_t> body) {
  std::lock_guard<std::mutex> l(mu_);
  scanOverride_ = std::move(body);
}
void ReaderModuleSim::setPacsReplyBody(std::vector<uint8_t> body) {
  std::lock_guard<std::mutex> l(mu_);
  pacsOverride_ = std::move(body);
}
void ReaderModuleSim::corruptNextReplies(int n) {
  std::lock_guard<std::mutex> l(mu_);
  corrupt_ = n;
}

std::vector<std::string> ReaderModuleSim::frames() const {
  std::lock_guard<std::mutex> l(mu_);
  return frames_;
}
size_t ReaderModuleSim::frameCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return frames_.size();
}
void ReaderModuleSim::clearFrames() {
  std::lock_guard<std::mutex> l(mu_);
  frames_.clear();
}

bool ReaderModuleSim::waitForFrames(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return frames_.size() >= n; });
}

int ReaderModuleSim::waitForFrame(const std::string& frameHex, size_t from, int timeoutMs) const {
  std::unique_lock<std::mutex> l(mu_);
  int found = -1;
  cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
    for (size_t i = from; i < frames_.size(); ++i)
      if (frames_[i] == frameHex) {
        found = static_cast<int>(i);
        return true;
      }
    return false;
  });
  return found;
}

uint16_t ReaderModuleSim::crc16Kermit(const uint8_t* bytes, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

std::string ReaderModuleSim::toHex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::vector<uint8_t> ReaderModuleSim::frame(uint8_t address2, uint8_t address3, uint8_t channel,
                                            const std::vector<uint8_t>& body) {
  const size_t length = body.size() + 6;
  std::vector<uint8_t> f{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), address2, address3, 0x44, 0x00,
                         0x00, channel};
  f.insert(f.end(), body.begin(), body.end());
  const uint16_t crc = crc16Kermit(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

int ReaderModuleSim::commandOf(uint8_t secondAddress, const std::vector<uint8_t>& body) {
  const std::string h = toHex(body);
  auto starts = [&](const char* p) { return h.rfind(p, 0) == 0; };
  if (secondAddress == 0x01) {
    if (starts("A507A405")) return 11;
    if (starts("A5028600")) return 58;
    if (starts("A5028700")) return 60;
    if (starts("A5028200")) return 68;
    if (starts("A513")) return 16;
    return -1;
  }
  if (secondAddress == 0x3E) {
    if (starts("A605A00386")) return 17;
    if (starts("A605A00387")) return 19;
    if (starts("A616A114A0")) return 18;
    if (starts("A616A114A1")) return 20;
    return -1;
  }
  if (starts("A0028E00")) return 8;
  if (starts("A0028300")) return 12;
  if (starts("A0028400")) return 13;
  if (starts("A008BE06")) return 9;
  if (starts("A006B704")) return 54;
  if (body.size() >= 5 && body[0] == 0xA0 && body[2] == 0xA6 && body[4] == 0x80) return 3;
  return -1;
}

std::vector<uint8_t> ReaderModuleSim::scanBody() {
  if (!scanOverride_.empty()) return scanOverride_;
  // 80 content: [14] 01, [15] type digit, [16] 81 (one length byte), [17] L, serial,
  // then the type element: tag 82, length m, value.
  const uint8_t typeDigit = card_.kind == SimCard::Tenlo ? 0x05 : 0x02;
  std::vector<uint8_t> typeValue;
  if (card_.kind == SimCard::Dravo) typeValue = {0x78, 0x77, 0x80, 0x02, 0x01};
  else typeValue = {0x08};
  std::vector<uint8_t> content{0x01, typeDigit, 0x81, static_cast<uint8_t>(card_.serial.size())};
  content = concat(content, card_.serial);
  content = concat(content, element(0x82, typeValue));
  return element(0xBD, element(0x8A, element(0x80, content)));
}

std::vector<uint8_t> ReaderModuleSim::replyBody(int code) {
  switch (code) {
    case 58: {
      // body: BD 16 8A 14 A0 12 | 80 02 major minor | 81 06 firmware id | 82 04 ....
      std::vector<uint8_t> inner{0x80, 0x02, major_, minor_, 0x81, 0x06, 'S', 'I', 'M', '0', '0', '1',
                                 0x82, 0x04, 0x00, 0x00, 0x00, 0x00};
      return element(0xBD, element(0x8A, element(0xA0, inner)));
    }
    case 3:
    case 54:
      if (code == 3 && cardPresent_) return scanBody();
      return kRefusal;
    case 9:
      if (!cardPresent_) return kRefusal;
      if (!pacsOverride_.empty()) return pacsOverride_;
      if (card_.pacsRefused) return kRefusal;
      return element(0xBD, element(0xB3, element(0xA0, card_.pacsElements)));
    case 8:
    case 12:
    case 13:
    case 17:
    case 18:
    case 19:
    case 20:
    case 11:
      return kSuccess;
    default:
      return kRefusal;
  }
}

void ReaderModuleSim::handleFrame(const std::vector<uint8_t>& f) {
  const size_t length = (static_cast<size_t>(f[0]) << 8) | f[1];
  const uint16_t crc = crc16Kermit(f.data(), length + 2);
  if (f[length + 2] != (crc & 0xFF) || f[length + 3] != (crc >> 8)) {
    ++badCrc_;
    return;
  }
  std::vector<uint8_t> reply;
  {
    std::lock_guard<std::mutex> l(mu_);
    frames_.push_back(toHex(f));
    cv_.notify_all();
    const std::vector<uint8_t> body(f.begin() + 8, f.begin() + static_cast<long>(length) + 2);
    const int code = commandOf(f[3], body);
    if (silent_ || silentTo_.count(code) != 0) return;
    reply = frame(f[3], f[2], f[7], replyBody(code));
    if (corrupt_ > 0) {
      --corrupt_;
      reply.back() ^= 0x5A;
    }
  }
  size_t done = 0;
  while (done < reply.size()) {
    const ssize_t n = write(fd_, reply.data() + done, reply.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

void ReaderModuleSim::run() {
  std::vector<uint8_t> in;
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, 20);
    if (r <= 0) continue;
    if (!(p.revents & POLLIN)) {
      usleep(20000);  // hung up: the service has the line closed for a moment
      continue;
    }
    uint8_t buf[512];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
      usleep(20000);
      continue;
    }
    in.insert(in.end(), buf, buf + n);
    while (in.size() >= 2) {
      const size_t total = ((static_cast<size_t>(in[0]) << 8) | in[1]) + 4;
      if (total < 10 || total > 4096) {  // not a frame start: resynchronise
        in.erase(in.begin());
        continue;
      }
      if (in.size() < total) break;
      std::vector<uint8_t> f(in.begin(), in.begin() + static_cast<long>(total));
      in.erase(in.begin(), in.begin() + static_cast<long>(total));
      handleFrame(f);
    }
  }
}

}  // namespace sim
