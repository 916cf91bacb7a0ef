/*
 * Plays the module's end of the line on its own thread: run() gathers bytes from the descriptor,
 * cuts them into length-prefixed frames and hands each to handleFrame(), which checks the CRC,
 * names the command with commandOf(), builds a body with replyBody() or cardReply() and writes the
 * framed answer. Once a secure session is active, command bodies that start with A0 are
 * unprotected first and their replies protected. Other threads steer and watch through setters and
 * getters that share mu_ with handleFrame(); cv_ wakes those waiting for frames or handled bytes.
 */
#include "sim/readermodule/reader_module_sim.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace sim {
namespace {

// Writes the length as a single byte, so it suits short content only; content that may be longer
// goes through tlv().
std::vector<uint8_t> element(uint8_t tag, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> e{tag, static_cast<uint8_t>(content.size())};
  e.insert(e.end(), content.begin(), content.end());
  return e;
}

// Takes `a` by value, so the caller's vector stays as it was and calls can be nested.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A success reply with a little content, as long as the module's real ones.
const std::vector<uint8_t> kSuccess{0xBD, 0x07, 0x8A, 0x05, 0x80, 0x03, 0x00, 0x00, 0x00};
// The module's refusal: BE 07 with error code 01 and status word 0000; 19 bytes framed.
const std::vector<uint8_t> kRefusal{0xBE, 0x07, 0x80, 0x01, 0x01, 0x81, 0x02, 0x00, 0x00};

}  // namespace

// The thread is started in the body, after the members are initialised, because run() uses them at
// once. A frame that comes before the first setter call meets the defaults.
ReaderModuleSim::ReaderModuleSim(int masterFd) : fd_(masterFd) { thread_ = std::thread([this] { run(); }); }

// run() looks at stop_ at least after each 20 ms poll, so the join is short on an idle line. The
// descriptor stays open; it belongs to the caller.
ReaderModuleSim::~ReaderModuleSim() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// A silenced command is still recorded in frames_ and plainBodies_, but it gets no answer and is
// not carried out.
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
// Clears only the presence; card() still returns the card with what was written to it.
void ReaderModuleSim::removeCard() {
  std::lock_guard<std::mutex> l(mu_);
  cardPresent_ = false;
}
// Used in place of the built scan reply while a card is present; an empty body brings the built
// one back.
void ReaderModuleSim::setScanReplyBody(std::vector<uint8_t> body) {
  std::lock_guard<std::mutex> l(mu_);
  scanOverride_ = std::move(body);
}
// Serves only when a card is present and no phone is selected. It comes before the card's own
// refusal setting, and an empty body turns it off.
void ReaderModuleSim::setPacsReplyBody(std::vector<uint8_t> body) {
  std::lock_guard<std::mutex> l(mu_);
  pacsOverride_ = std::move(body);
}
// Sets the count rather than adding to it, so 0 ends the spoiling early.
void ReaderModuleSim::corruptNextReplies(int n) {
  std::lock_guard<std::mutex> l(mu_);
  corrupt_ = n;
}

void ReaderModuleSim::breakNextPacsReplies(PacsFault fault, int n) {
  std::lock_guard<std::mutex> l(mu_);
  pacsFault_ = fault;
  pacsFaults_ = fault == PacsFault::None ? 0 : n;
}

// The word is kept until the next protected command, which then fails and ends the session. A word
// that is not four characters long becomes 64F1; the four must be hex digits, as they are parsed
// as two bytes.
void ReaderModuleSim::failNextSecureCommand(const std::string& statusWord) {
  std::lock_guard<std::mutex> l(mu_);
  failStatusWord_ = statusWord.size() == 4 ? statusWord : std::string("64F1");
}
// Good for one carried-out protected command. A terminate uses it up as well, although its reply
// has no MAC to spoil.
void ReaderModuleSim::spoilNextReplyMac() {
  std::lock_guard<std::mutex> l(mu_);
  spoilMac_ = true;
}
// Presence alone does not change the answers to command 9; command 21 has to select the phone
// first.
void ReaderModuleSim::presentPhone(const SimPhone& phone) {
  std::lock_guard<std::mutex> l(mu_);
  phone_ = phone;
  phonePresent_ = true;
}
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> ReaderModuleSim::writes() const {
  std::lock_guard<std::mutex> l(mu_);
  return writes_;
}
std::vector<uint8_t> ReaderModuleSim::deactivations() const {
  std::lock_guard<std::mutex> l(mu_);
  return deactivations_;
}
std::vector<std::string> ReaderModuleSim::plainBodies() const {
  std::lock_guard<std::mutex> l(mu_);
  return plainBodies_;
}
size_t ReaderModuleSim::protectedFrames() const {
  std::lock_guard<std::mutex> l(mu_);
  return protectedFrames_;
}
SimCard ReaderModuleSim::card() const {
  std::lock_guard<std::mutex> l(mu_);
  return card_;
}

std::vector<std::string> ReaderModuleSim::frames() const {
  std::lock_guard<std::mutex> l(mu_);
  return frames_;
}
std::vector<std::chrono::steady_clock::time_point> ReaderModuleSim::frameTimes() const {
  std::lock_guard<std::mutex> l(mu_);
  return frameTimes_;
}
size_t ReaderModuleSim::frameCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return frames_.size();
}
// Indexes into frames_ taken earlier no longer hold after this. Writes, deactivations and the
// protected-frame count are kept.
void ReaderModuleSim::clearFrames() {
  std::lock_guard<std::mutex> l(mu_);
  frames_.clear();
  frameTimes_.clear();
  plainBodies_.clear();
}

// A frame counts when it is recorded, which may be before its reply is on the line;
// waitForBytesHandled() waits past the reply.
bool ReaderModuleSim::waitForFrames(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return frames_.size() >= n; });
}

// Counts bytes thrown away while resynchronising and frames with a bad CRC too, so a test can wait
// for input that gets no answer.
bool ReaderModuleSim::waitForBytesHandled(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return handledBytes_ >= n; });
}

// Returns the index of the first match at or after `from`, or -1 on timeout. The predicate
// searches again at each wake-up, so a frame that came before the call is found at once.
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

// Bitwise CRC, low bit first, starting at 0 with no final inversion. The single byte 01 gives
// 1189, and zero length gives 0.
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
  // The length counts the body and the six header bytes after it, but neither itself nor the CRC.
  // A 9-byte body gives 15, sent as 00 0F, and a frame of 15 + 4 = 19 bytes.
  const size_t length = body.size() + 6;
  std::vector<uint8_t> f{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), address2, address3, 0x44, 0x00,
                         0x00, channel};
  f.insert(f.end(), body.begin(), body.end());
  // The CRC covers the two length bytes as well and goes out low byte first, unlike the length.
  const uint16_t crc = crc16Kermit(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

// Maps a body to the command number the reply code switches on, by the frame's second address and
// the body's opening bytes. The addresses 01 and 3E have their own lists; any other address goes
// on to the long one. An unknown body gives -1, which replyBody() refuses.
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
  if (starts("B5028000")) return 22;
  if (starts("B5028100")) return 23;
  if (starts("B50DA30B")) return 25;
  if (starts("A0028200")) return 1;
  if (starts("A0029600")) return 62;
  if (starts("A0029100")) return 1003;
  if (starts("A006A504A6028000")) return 4;
  if (starts("A006A504A6028500")) return 57;
  if (starts("A006A504A6028900")) return 67;
  if (starts("A01EA51C")) return 69;
  if (starts("A015AF13")) return 1000;
  if (starts("A026B024")) return 1001;
  if (starts("A022A520A51E")) return 1002;
  if (body.size() >= 3 && body[0] == 0xA0 && body[2] == 0xAD) return 21;
  // 82 announces two length bytes, so the inner tag sits at index 4; with 81, as for command 55,
  // it sits at index 3.
  if (body.size() >= 6 && body[0] == 0xA0 && body[1] == 0x82 && body[4] == 0x94) return 53;
  if (body.size() >= 6 && body[0] == 0xA0 && body[1] == 0x82 && body[4] == 0xBF && body[5] == 0x46) return 64;
  if (body.size() >= 14 && body[0] == 0xA0 && body[1] == 0x82 && body[4] == 0xA5 && body[12] == 0xA3) return 7;
  if (body.size() >= 14 && body[0] == 0xA0 && body[1] == 0x82 && body[4] == 0xA5 && body[12] == 0xA1) return 59;
  if (body.size() >= 5 && body[0] == 0xA0 && body[1] == 0x81 && body[3] == 0xA5) return 55;
  if (body.size() >= 8 && body[0] == 0xA0 && body[2] == 0xA5 && body[4] == 0xA6 && body[6] == 0xA2) return 6;
  // These commands open alike and differ only in their last bytes. The body has at least 8 bytes,
  // so the hex is long enough for the tails; one that matches none of them ends at -1.
  if (body.size() >= 8 && body[0] == 0xA0 && body[2] == 0xA5 && body[4] == 0xA6 && body[6] == 0xA1) {
    const std::string tail = h.substr(h.size() >= 10 ? h.size() - 10 : 0);
    if (tail == "8403020000") return 5;
    if (tail == "8403090008") return 56;
    if (h.size() >= 6 && h.substr(h.size() - 6) == "840101") return 63;
    if (h.size() >= 6 && h.substr(h.size() - 6) == "840102") return 66;
  }
  if (starts("A0028E00")) return 8;
  if (starts("A0028300")) return 12;
  if (starts("A0028400")) return 13;
  if (starts("A008BE06")) return 9;
  if (starts("A006B704")) return 54;
  if (body.size() >= 5 && body[0] == 0xA0 && body[2] == 0xA6 && body[4] == 0x80) return 3;
  return -1;
}

// With a 4-byte serial and the Dravo type value, the content is 4 + 4 + 7 = 15 bytes, so the
// nested lengths are 0F for 80, 11 for 8A and 13 for BD.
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

// Answers the commands that need a card. Without a card, or with one of another kind, they are all
// refused. Runs with mu_ held by handleFrame() and may change card_.
std::vector<uint8_t> ReaderModuleSim::cardReply(int code, const std::vector<uint8_t>& body) {
  const bool dravo = cardPresent_ && card_.kind == SimCard::Dravo;
  switch (code) {
    case 4:
    case 56:
    case 69:
      return dravo ? kSuccess : kRefusal;
    case 5:
    case 59:
      return dravo && card_.hasApplication ? kSuccess : kRefusal;
    case 63:
      return dravo && !card_.bioContent.empty() ? kSuccess : kRefusal;
    case 55:
      if (!dravo) return kRefusal;
      // From here on commands 5 and 59 succeed, and 6 and 7 can reach the data objects.
      card_.hasApplication = true;
      return kSuccess;
    case 57:
      if (!dravo) return kRefusal;
      return element(0xBD, element(0x80, card_.diversifier));
    case 67:
      if (!dravo) return kRefusal;
      return element(0xBD, element(0xA0, {0x80, 0x01, 0x01, 0x81, 0x01, 0x01, 0x82, 0x01, 0x02}));
    case 6: {
      // A0 L A5 L A6 L A2 L 80 t tag
      if (!dravo || body.size() < 10) return kRefusal;
      const size_t t = body[9];
      // The tag length comes from the sender, so it is checked against the body before the tag is
      // cut out.
      if (body.size() < 10 + t) return kRefusal;
      const std::vector<uint8_t> tag(body.begin() + 10, body.begin() + 10 + static_cast<long>(t));
      // The two-byte tag FF 00 reads the biometric content and does not need the application; the
      // other readable tags are one byte long.
      if (tag == std::vector<uint8_t>{0xFF, 0x00}) {
        if (card_.bioContent.empty()) return kRefusal;
        return tlv(0xBD, tlv(0x80, card_.bioContent));
      }
      if (t != 1 || !card_.hasApplication || card_.refusedObjects.count(tag[0]) != 0) return kRefusal;
      auto it = card_.dataObjects.find(tag[0]);
      if (it == card_.dataObjects.end()) return kRefusal;
      return tlv(0xBD, tlv(0x80, it->second));
    }
    case 7: {
      // A0 82 LL LL A5 82 LL LL A6 82 LL LL A3 82 LL LL 80 t tag 81 82 dd dd data
      if (!dravo || !card_.hasApplication || body.size() < 18) return kRefusal;
      const size_t t = body[17];
      if (body.size() < 18 + t + 4) return kRefusal;
      const size_t at = 18 + t;
      // The length is two bytes, high byte first: 01 2C is 300. The body must hold that many bytes
      // after it, or the write is refused with nothing changed.
      const size_t d = static_cast<size_t>(body[at + 2]) << 8 | body[at + 3];
      if (body.size() < at + 4 + d || t != 1) return kRefusal;
      std::vector<uint8_t> data(body.begin() + static_cast<long>(at + 4), body.begin() + static_cast<long>(at + 4 + d));
      // A later write to the same tag replaces the object that command 6 reads, while writes_
      // keeps every accepted write in order.
      card_.dataObjects[body[18]] = data;
      writes_.emplace_back(body[18], data);
      return kSuccess;
    }
    case 64: {
      // A0 82 LLLL BF 46 82 LLLL 80 a div 81 b site 82 82 cccc content
      if (!dravo || card_.bioContent.empty() || body.size() < 11) return kRefusal;
      // Index 9 is the 80 element, after four bytes of A0, two of BF 46 and three of length. With
      // an 8-byte diversifier, pos moves to 19, the site length is at 20 and the site starts at
      // 21. The diversifier is skipped, not compared.
      size_t pos = 9;
      const size_t a = body[pos + 1];
      pos += 2 + a;
      if (pos + 2 > body.size()) return kRefusal;
      const size_t b = body[pos + 1];
      if (pos + 2 + b > body.size()) return kRefusal;
      const std::string site(body.begin() + static_cast<long>(pos + 2), body.begin() + static_cast<long>(pos + 2 + b));
      if (site != card_.siteCode) return kRefusal;
      // Elements in walk order: A0, 80, 81, A1, 80, 81 (template 1), 82, 83 (template 2).
      std::vector<uint8_t> a1 = concat({0x80, 0x01, 0x01}, tlv(0x81, card_.template1));
      a1 = concat(concat(a1, {0x82, 0x01, 0x02}), tlv(0x83, card_.template2));
      const std::vector<uint8_t> inner = concat({0x80, 0x01, 0x00, 0x81, 0x01, 0x00}, tlv(0xA1, a1));
      return tlv(0xBD, tlv(0xA0, inner));
    }
    default:
      return kRefusal;
  }
}

// Builds the plain reply body and makes the command's changes to session, phone and card. It runs
// with mu_ held and comes before any protection is applied.
std::vector<uint8_t> ReaderModuleSim::replyBody(int code, const std::vector<uint8_t>& body) {
  switch (code) {
    case 4:
    case 5:
    case 6:
    case 7:
    case 55:
    case 56:
    case 57:
    case 59:
    case 63:
    case 64:
    case 67:
    case 69:
      return cardReply(code, body);
    case 1:
      return element(0xBD, element(0x8A, {0x80, 0x02, 0x01, 0x07}));
    case 62:
      return element(0xBD, element(0x8A, {0x53, 0x41, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78}));
    case 53: {
      // A0 82 LLLL 94 82 nnnn message
      if (body.size() < 8) return kRefusal;
      const size_t n = static_cast<size_t>(body[6]) << 8 | body[7];
      if (body.size() < 8 + n) return kRefusal;
      const Bytes reply = sam_.handle(Bytes(body.begin() + 8, body.begin() + 8 + static_cast<long>(n)));
      // 252 is the largest reply whose outer length, 252 + 3 = 255, still fits in one byte.
      if (reply.empty() || reply.size() > 252) return kRefusal;
      // The reply's length is body byte 5 and the reply follows it.
      if (reply.size() <= 123) return element(0xBD, element(0x8A, element(0x94, reply)));
      Bytes out{0xBD, 0x81, static_cast<uint8_t>(reply.size() + 3), 0x94, 0x81, static_cast<uint8_t>(reply.size())};
      return concat(out, reply);
    }
    case 1002: {
      // A0 22 A5 20 A5 1E 80 01 01 81 01 ref 82 10 key(16) 83 01 80 84 01 00
      if (body.size() < 30) return kRefusal;
      session_.setMasterKey(Bytes(body.begin() + 14, body.begin() + 30));
      return kSuccess;
    }
    case 1003:
      session_.end();
      return kSuccess;
    case 21:
      // Succeeds with or without a phone. Command 9 then answers with the phone's elements until
      // command 25 deselects it.
      phoneSelected_ = phonePresent_;
      return kSuccess;
    case 22:
      return kSuccess;
    case 23: {
      // BD L 8A L B6 L 80 00 A1 n [80 0A ten bytes] csn(8)
      Bytes a1;
      // With no phone, A1 stays empty, and that is how the reply tells that none was found.
      if (phonePresent_) a1 = concat({0x80, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, phone_.csn);
      const Bytes b6 = concat({0x80, 0x00}, element(0xA1, a1));
      return element(0xBD, element(0x8A, element(0xB6, b6)));
    }
    case 25:
      if (body.size() >= 15) deactivations_.push_back(body[14]);
      phoneSelected_ = false;
      return kSuccess;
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
      // A selected phone goes before a card. For a card the order is presence, override reply,
      // refusal, and then its own elements.
      if (phoneSelected_) return element(0xBD, element(0xB3, element(0xA0, phone_.pacsElements)));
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

// Expects one whole frame as cut by run(), at least 10 bytes long and matching its own length
// field; the indexing below relies on that.
void ReaderModuleSim::handleFrame(const std::vector<uint8_t>& f) {
  const size_t length = (static_cast<size_t>(f[0]) << 8) | f[1];
  const uint16_t crc = crc16Kermit(f.data(), length + 2);
  if (f[length + 2] != (crc & 0xFF) || f[length + 3] != (crc >> 8)) {
    // Dropped before it is recorded, so frames() shows only frames with a good CRC, and the sender
    // gets no answer.
    ++badCrc_;
    return;
  }
  std::vector<uint8_t> reply;
  {
    std::lock_guard<std::mutex> l(mu_);
    frames_.push_back(toHex(f));
    frameTimes_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
    // Cuts off the 8 bytes in front and the CRC behind: a length of 15 leaves bytes 8 to 16, a
    // 9-byte body.
    std::vector<uint8_t> body(f.begin() + 8, f.begin() + static_cast<long>(length) + 2);
    int code = commandOf(f[3], body);
    // A protected command: an "A0" body that is neither half of the handshake.
    const bool isProtected = session_.active() && !body.empty() && body[0] == 0xA0 && code != 1000 && code != 1001;
    std::vector<uint8_t> replyContent;
    uint8_t channel = f[7];
    if (isProtected) {
      ++protectedFrames_;
      const Bytes plain = session_.unprotect(body);
      // Either the body could not be unprotected or a test asked for a failure. Both end the
      // session, so the next command needs a new handshake, and both answer in the clear.
      if (plain.empty() || !failStatusWord_.empty()) {
        const std::string sw = failStatusWord_.empty() ? std::string("64F1") : failStatusWord_;
        failStatusWord_.clear();
        session_.end();
        plainBodies_.push_back(toHex(plain));
        if (silent_) return;
        const uint8_t w1 = static_cast<uint8_t>(std::stoul(sw.substr(0, 2), nullptr, 16));
        const uint8_t w2 = static_cast<uint8_t>(std::stoul(sw.substr(2, 2), nullptr, 16));
        replyContent = {0xBE, 0x07, 0x80, 0x01, 0x06, 0x81, 0x02, w1, w2};
      } else {
        body = plain;
        // The number found earlier came from the protected bytes, so the command is named again
        // from the plain body.
        code = commandOf(f[3], body);
        plainBodies_.push_back(toHex(body));
        // Leaves before replyBody(), so a silenced command has no effect on the card or the
        // session.
        if (silent_ || silentTo_.count(code) != 0) return;
        replyContent = replyBody(code, body);
        // The terminate reply travels in the clear.
        if (code != 1003) replyContent = session_.protect(replyContent, spoilMac_);
        spoilMac_ = false;
      }
    } else {
      plainBodies_.push_back(toHex(body));
      if (silent_ || silentTo_.count(code) != 0) return;
      if (code == 1000) {
        replyContent = session_.initAuth(body);
        if (replyContent.empty()) replyContent = kRefusal;
        else channel = session_.channel();
      } else if (code == 1001) {
        replyContent = session_.continueAuth(body);
        if (replyContent.empty()) replyContent = {0xBE, 0x07, 0x80, 0x01, 0x06, 0x81, 0x02, 0x64, 0xF2};
      } else {
        replyContent = replyBody(code, body);
      }
    }
    // The two addresses are swapped, so the reply goes back to the sender.
    reply = frame(f[3], f[2], channel, replyContent);
    if (corrupt_ > 0) {
      --corrupt_;
      // Changing bits of the last CRC byte is enough to make the check fail while the length stays
      // right.
      reply.back() ^= 0x5A;
    }
    if (code == 9 && pacsFaults_ > 0) {
      --pacsFaults_;
      switch (pacsFault_) {
        case PacsFault::WrongCrc:
          reply.back() ^= 0x5A;
          break;
        case PacsFault::Truncated:
          // The length field still announces the whole frame: of 19 bytes, 9 are sent.
          reply.resize(reply.size() / 2);
          break;
        case PacsFault::LengthTooLong: {
          // Announces 16 bytes more than are sent, for example 31 instead of 15, so the receiver
          // is left waiting for the rest.
          const size_t announced = ((static_cast<size_t>(reply[0]) << 8) | reply[1]) + 16;
          reply[0] = static_cast<uint8_t>(announced >> 8);
          reply[1] = static_cast<uint8_t>(announced);
          break;
        }
        case PacsFault::None:
          break;
      }
    }
  }
  // Written after mu_ is released, so a slow line does not block the setters and getters. Short
  // writes are continued, and another error drops the rest of the reply.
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

void ReaderModuleSim::countHandled(size_t bytes) {
  std::lock_guard<std::mutex> l(mu_);
  handledBytes_ += bytes;
  cv_.notify_all();
}

void ReaderModuleSim::run() {
  // Kept across reads, because a frame may arrive in pieces and one read may hold several.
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
      // The smallest total, 10, is a length of 6 with an empty body. A length outside the range
      // drops one byte and tries again from the next.
      const size_t total = ((static_cast<size_t>(in[0]) << 8) | in[1]) + 4;
      if (total < 10 || total > 4096) {  // not a frame start: resynchronise
        in.erase(in.begin());
        countHandled(1);
        continue;
      }
      if (in.size() < total) break;
      std::vector<uint8_t> f(in.begin(), in.begin() + static_cast<long>(total));
      in.erase(in.begin(), in.begin() + static_cast<long>(total));
      handleFrame(f);
      // Counted after handleFrame() returns, so a waiter on these bytes knows that writing the
      // reply is over.
      countHandled(total);
    }
  }
}

}  // namespace sim
