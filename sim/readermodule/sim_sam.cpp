/*
 * Plays an SNMPv3 agent over a small in-memory object table. A request is walked element by
 * element, its MAC checked and its payload decrypted where its flags say so, then a Get reads or a
 * Set replaces one object. The reply is encrypted in both cases and authenticated for a Set. A
 * request that fails a check gets an empty result and leaves the table unchanged.
 */
#include "sim/readermodule/sim_sam.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "sim/readermodule/sim_session.h"

namespace sim {
namespace {

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// Reads the elements of a constructed value in order.
struct Walker {
  // Held by reference, so the buffer must outlive the walker; nested walkers share it, which keeps
  // positions absolute.
  const Bytes& b;
  size_t pos, end;
  bool ok = true;
  // The next element, which must carry `tag`; its content.
  Bytes next(uint8_t tag, size_t* where = nullptr) {
    uint8_t t = 0;
    size_t start = 0, length = 0;
    if (!ok || !readTlv(b, pos, t, start, length) || t != tag || start + length > end) {
      // Failure is sticky: later reads return empty bytes, so callers can test ok once after
      // several reads.
      ok = false;
      return {};
    }
    if (where != nullptr) *where = start;
    pos = start + length;
    return slice(b, start, length);
  }
  Walker inside(uint8_t tag) {
    size_t start = 0;
    // The parent moves past the whole element here. The child inherits an earlier failure, but its
    // own later failures do not reach the parent.
    const Bytes c = next(tag, &start);
    Walker w{b, start, start + c.size()};
    w.ok = ok;
    return w;
  }
};

Bytes hexBytes(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

const Bytes SimSam::kEngineId{0x03, 0x01, 0x07, 0x05};
const Bytes SimSam::kUserName{0x03, 0x01, 0x07, 0x04};

SimSam::SimSam() : authKey_(16, 0x11), privKey_(16, 0x22) {
  const std::string serial = "SIMCORE-000123";
  objects_[{0x03, 0x01, 0x07, 0x01, 0x09}] = Bytes(serial.begin(), serial.end());
  objects_[{0x03, 0x01, 0x07, 0x03, 0x0A, 0x10}] = {0xC4};
  Bytes record{0x0E, 0x05, 0x08, 'S', 'I', 'M', 'B', 0x07, 0xFF, 0x2E, 0x01, 0x13, 0x02, 0xBA, 0xB0};
  record.resize(30, 0);
  objects_[{0x03, 0x01, 0x07, 0x03, 0x0A, 0x03}] = record;
  objects_[{0x03, 0x01, 0x07, 0x03, 0x0A, 0x1E}] = Bytes(20, 0);
}

// Both keys must hold 16 bytes, because the cipher calls read them through bare pointers.
void SimSam::setKeys(const Bytes& authKey, const Bytes& privKey) {
  authKey_ = authKey;
  privKey_ = privKey;
}

bool SimSam::loadKeyFile(const std::string& path) {
  std::ifstream in(path);
  // With exceptions off, an unreadable file or bad JSON gives a discarded value, which is_object()
  // then rejects.
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object() || !doc.contains("authKey") || !doc.contains("privKey")) return false;
  try {
    const Bytes a = hexBytes(doc["authKey"].get<std::string>()), p = hexBytes(doc["privKey"].get<std::string>());
    if (a.size() != 16 || p.size() != 16) return false;
    setKeys(a, p);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

Bytes SimSam::object(const Bytes& oid) const {
  auto it = objects_.find(oid);
  return it == objects_.end() ? Bytes{} : it->second;
}

Bytes SimSam::handle(const Bytes& request) {
  Walker top{request, 0, request.size()};
  Walker msg = top.inside(0x30);
  if (msg.next(0x02) != Bytes{0x03}) return {};
  Walker global = msg.inside(0x30);
  const Bytes msgId = global.next(0x02);
  global.next(0x02);
  const Bytes flags = global.next(0x04);
  const Bytes model = global.next(0x02);
  Walker secOuter = msg.inside(0x04);
  Walker sec = secOuter.inside(0x30);
  const Bytes engine = sec.next(0x04);
  sec.next(0x02);
  sec.next(0x02);
  const Bytes user = sec.next(0x04);
  size_t authAt = 0;
  const Bytes auth = sec.next(0x04, &authAt);
  const Bytes salt = sec.next(0x04);
  // Testing these three is enough, since inside() hands a failure of top or secOuter down to them.
  if (!msg.ok || !global.ok || !sec.ok || flags.size() != 1 || engine != kEngineId || user != kUserName) return {};
  const bool authed = flags[0] & 1, priv = flags[0] & 2;
  if (authed) {
    if (auth.size() != 12) return {};
    // The MAC covers the whole request with its own 12 bytes set to zero; authAt indexes the
    // request directly because the walkers share that buffer.
    Bytes zeroed = request;
    for (size_t i = 0; i < 12; ++i) zeroed[authAt + i] = 0;
    if (slice(aesCmac(authKey_.data(), zeroed), 0, 12) != auth) return {};
  }
  Bytes scoped;
  if (priv) {
    const Bytes cipher = msg.next(0x04);
    if (!msg.ok || salt.size() != 8 || cipher.empty() || cipher.size() % 16 != 0) return {};
    scoped = aesCbc(privKey_.data(), concat(Bytes(8, 0), salt), cipher, false);
  } else {
    size_t start = 0;
    const Bytes c = msg.next(0x30, &start);
    if (!msg.ok) return {};
    // next() strips the header, so it is rebuilt to let both paths parse the same shape.
    scoped = concat(concat({0x30}, berLength(c.size())), c);
  }
  Walker sTop{scoped, 0, scoped.size()};
  Walker s = sTop.inside(0x30);
  s.next(0x04);
  s.next(0x04);
  if (!s.ok || s.pos >= scoped.size()) return {};
  const uint8_t pduTag = scoped[s.pos];
  Walker pdu = s.inside(pduTag);
  const Bytes requestId = pdu.next(0x02);
  pdu.next(0x02);
  pdu.next(0x02);
  Walker list = pdu.inside(0x30);
  Walker bind = list.inside(0x30);
  Bytes oid = bind.next(0x06);
  if (!bind.ok || (pduTag != 0xA0 && pduTag != 0xA3)) return {};
  Bytes value;
  if (pduTag == 0xA3) {
    if (!authed || oid.empty() || oid[0] != 0x02) return {};  // Sets must be authenticated
    // Set identifiers carry a leading 02 that the table keys lack: 02 03 01 07 03 0A 10 becomes 03
    // 01 07 03 0A 10. The reply repeats the shortened form.
    oid.erase(oid.begin());
    value = bind.next(0x04);
    if (!bind.ok || objects_.count(oid) == 0) return {};
    objects_[oid] = value;
  } else {
    if (objects_.count(oid) == 0) return {};
    value = objects_[oid];
  }

  // The reply: a GetResponse repeating engine, msgID and request-id.
  Bytes replyMsgId = msgId;
  if (spoilMsgId_ && !replyMsgId.empty()) replyMsgId.back() ^= 0x01;
  // One-shot: a request rejected earlier leaves the flag armed for the next one.
  spoilMsgId_ = false;
  // Bit 0 means authenticated and bit 1 encrypted, whatever flags the request had.
  const uint8_t replyFlags = pduTag == 0xA3 ? 0x03 : 0x02;
  const Bytes bindOut = tlv(0x30, tlv(0x30, concat(tlv(0x06, oid), tlv(0x04, value))));
  const Bytes pduOut = tlv(0xA2, concat(concat(concat(tlv(0x02, requestId), {0x02, 0x01, 0x00}), {0x02, 0x01, 0x00}), bindOut));
  // Replies of 124 to 127 bytes have no form the command-53 reply layout carries both in the
  // clear and in the session: one more block of zero padding moves them past it.
  auto build = [&](size_t extraPadding) {
    Bytes plain = tlv(0x30, concat({0x04, 0x00, 0x04, 0x00}, pduOut));
    while (plain.size() % 16 != 0) plain.push_back(0);
    // extraPadding must be a multiple of 16, or aesCbc throws. The zeros lie outside the sequence,
    // whose length shows where the data ends.
    plain.resize(plain.size() + extraPadding, 0);
    const Bytes replySalt = randomBytes(8);
    const Bytes encrypted = tlv(0x04, aesCbc(privKey_.data(), concat(Bytes(8, 0), replySalt), plain, true));
    const Bytes globalOut =
        tlv(0x30, concat(concat(concat(tlv(0x02, replyMsgId), {0x02, 0x02, 0x02, 0xF4}), {0x04, 0x01, replyFlags}), tlv(0x02, model)));
    const Bytes authParam = replyFlags & 1 ? tlv(0x04, Bytes(12, 0)) : Bytes{0x04, 0x00};
    Bytes secParams = concat(concat(tlv(0x04, kEngineId), {0x02, 0x01, 0x00, 0x02, 0x01, 0x00}), tlv(0x04, kUserName));
    // The 2 is the tag and length byte of the authentication field: 6 + 6 + 6 bytes precede it, so
    // the MAC starts at offset 20.
    const size_t authOffsetInSec = secParams.size() + 2;
    secParams = concat(concat(secParams, authParam), tlv(0x04, replySalt));
    const Bytes secOut = tlv(0x04, tlv(0x30, secParams));
    const Bytes head = concat(Bytes{0x02, 0x01, 0x03}, globalOut);
    Bytes reply = tlv(0x30, concat(concat(head, secOut), encrypted));
    if (replyFlags & 1) {
      // The placeholder: past the outer header, version and global data, and the two
      // security headers.
      uint8_t t = 0;
      size_t start = 0, length = 0;
      readTlv(reply, 0, t, start, length);
      const size_t at = start + head.size();
      size_t secStart = 0, secLength = 0, seqStart = 0, seqLength = 0;
      readTlv(reply, at, t, secStart, secLength);
      readTlv(reply, secStart, t, seqStart, seqLength);
      const size_t placeholder = seqStart + authOffsetInSec;
      // Computed while the placeholder is still zero, mirroring the check on requests; only the
      // first 12 of the 16 bytes are sent.
      const Bytes mac = aesCmac(authKey_.data(), reply);
      for (size_t i = 0; i < 12; ++i) reply[placeholder + i] = mac[i];
    }
    return reply;
  };
  Bytes reply = build(0);
  // A 124-byte reply grows to at least 140. The message id stays the same, but the second build
  // draws a fresh salt.
  if (reply.size() >= 124 && reply.size() <= 127) reply = build(16);
  return reply;
}

}  // namespace sim
