/*
 * Answers the two-step handshake, then opens protected commands and seals the replies to them.
 * initAuth derives the session keys from the base key and random_; continueAuth checks the other
 * side's cryptogram and MAC and activates the session. From then on the calls alternate: unprotect
 * checks a command against rMac_ and stores its MAC in cMac_, then protect seals the reply under
 * cMac_ and stores the new MAC in rMac_. Skipping or repeating a step breaks the chain.
 */
#include "sim/readermodule/sim_session.h"

namespace sim {
namespace {

Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes complement(const Bytes& b) {
  Bytes c(b);
  for (auto& x : c) x = static_cast<uint8_t>(~x);
  return c;
}
// The second byte keeps the session keys apart: 0x82 for sEnc_, 0x01 for sMac1_, 0x02 for sMac2_.
// r must hold at least two bytes; later ones do not enter the key.
Bytes derive(const Bytes& base, uint8_t second, const Bytes& r) {
  Bytes block(16, 0);
  block[0] = 0x01;
  block[1] = second;
  block[2] = r[0];
  block[3] = r[1];
  return aesBlock(base.data(), block);
}

}  // namespace

// 20 gives 14, 200 gives 81 C8 and 300 gives 82 01 2C; n must stay below 65536.
Bytes berLength(size_t n) {
  if (n < 0x80) return {static_cast<uint8_t>(n)};
  if (n < 0x100) return {0x81, static_cast<uint8_t>(n)};
  return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

Bytes tlv(uint8_t tag, const Bytes& content) { return concat(concat({tag}, berLength(content.size())), content); }

// Handles one-byte tags and at most two length bytes. The outputs may already be set when the
// content overruns b, so use them only after true.
bool readTlv(const Bytes& b, size_t pos, uint8_t& tag, size_t& start, size_t& length) {
  if (pos + 2 > b.size()) return false;
  tag = b[pos];
  const uint8_t l = b[pos + 1];
  if (l < 0x80) {
    start = pos + 2;
    length = l;
  } else if (l == 0x81 && pos + 3 <= b.size()) {
    start = pos + 3;
    length = b[pos + 2];
  } else if (l == 0x82 && pos + 4 <= b.size()) {
    start = pos + 4;
    length = static_cast<size_t>(b[pos + 2]) << 8 | b[pos + 3];
  } else {
    return false;
  }
  return start + length <= b.size();
}

SimSession::SimSession()
    : master_{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
      uid_{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
      random_{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88} {}

Bytes SimSession::baseKey() const { return aesBlock(master_.data(), concat(uid_, complement(uid_))); }

Bytes SimSession::initAuth(const Bytes& body) {
  // A0 15 AF 13 80 01 00 81 01 ref 82 08 challenge(8) 83 01 00
  active_ = false;
  handshaking_ = false;
  if (body.size() < 20 || body[9] != 0x80) return {};
  host_ = slice(body, 12, 8);
  const Bytes base = baseKey();
  sEnc_ = derive(base, 0x82, random_);
  sMac1_ = derive(base, 0x01, random_);
  sMac2_ = derive(base, 0x02, random_);
  const Bytes cryptogram = aesBlock(sEnc_.data(), concat(host_, random_));
  // Cycles through 1..127: after 127 comes 127 % 127 + 1 = 1, so 0 means no handshake yet.
  channel_ = static_cast<uint8_t>(channel_ % 0x7F + 1);
  handshaking_ = true;
  return tlv(0xBD, tlv(0x8A, concat(concat(uid_, random_), cryptogram)));
}

Bytes SimSession::continueAuth(const Bytes& body) {
  // A0 26 B0 24 80 10 client(16) 81 10 cmac(16)
  if (!handshaking_ || body.size() < 40) return {};
  // One attempt per initAuth: a wrong cryptogram or MAC needs a new handshake, while a body that
  // is too short leaves this one open.
  handshaking_ = false;
  const Bytes client = slice(body, 6, 16);
  const Bytes mac = slice(body, 24, 16);
  if (client != aesBlock(sEnc_.data(), concat(random_, host_)) || mac != aesBlock(sMac2_.data(), client)) return {};
  cMac_ = mac;
  // The first rMac_ covers a padding-only block, 80 and fifteen zeros, xored with the handshake
  // MAC, so the first command has a value to chain to.
  Bytes pad(16, 0);
  pad[0] = 0x80;
  for (size_t i = 0; i < 16; ++i) pad[i] ^= cMac_[i];
  rMac_ = aesBlock(sMac2_.data(), pad);
  active_ = true;
  return tlv(0xBD, tlv(0x8A, rMac_));
}

Bytes SimSession::unprotect(const Bytes& body) {
  uint8_t tag = 0;
  size_t start = 0, length = 0;
  if (!active_ || !readTlv(body, 0, tag, start, length) || length < 32 || length % 16 != 0) return {};
  const Bytes cipher = slice(body, start, length - 16);
  const Bytes mac = slice(body, start + length - 16, 16);
  // Checked before decrypting; a refusal here or at the padding leaves both chain values as they
  // were.
  if (sessionMac(rMac_, sMac1_.data(), sMac2_.data(), cipher) != mac) return {};
  Bytes plain = aesCbc(sEnc_.data(), complement(rMac_), cipher, false);
  size_t n = plain.size();
  while (n > 0 && plain[n - 1] == 0) --n;
  // With 30 01 05 80 and twelve zeros, n stops at 4 and three bytes remain. Padding adds at most
  // fifteen zeros, so a longer run is refused.
  if (n == 0 || plain[n - 1] != 0x80 || plain.size() - n >= 16) return {};
  plain.resize(n - 1);
  cMac_ = mac;
  // The outer length takes the form of the inner ones, as the command templates write it.
  const bool long82 = (plain.size() > 1 && plain[1] == 0x82) || (plain.size() > 2 && plain[0] == 0xBF && plain[2] == 0x82);
  const bool long81 = plain.size() > 1 && plain[1] == 0x81;
  // Twenty plain bytes in this form give A0 82 00 14, where tlv would write A0 14.
  if (long82) return concat(Bytes{tag, 0x82, static_cast<uint8_t>(plain.size() >> 8), static_cast<uint8_t>(plain.size())}, plain);
  if (long81) return concat(Bytes{tag, 0x81, static_cast<uint8_t>(plain.size())}, plain);
  return tlv(tag, plain);
}

Bytes SimSession::protect(const Bytes& body, bool flipMacBit) {
  uint8_t tag = 0, innerTag = 0;
  size_t start = 0, length = 0, innerStart = 0, innerLength = 0;
  if (!readTlv(body, 0, tag, start, length)) return body;
  const bool inner = tag == 0xBD && readTlv(body, start, innerTag, innerStart, innerLength);
  Bytes content = inner ? slice(body, innerStart, innerLength) : slice(body, start, length);
  // The marker is added even to full blocks, so 16 bytes of content grow to 32.
  content.push_back(0x80);
  while (content.size() % 16 != 0) content.push_back(0);
  const Bytes cipher = aesCbc(sEnc_.data(), complement(cMac_), content, true);
  Bytes mac = sessionMac(cMac_, sMac1_.data(), sMac2_.data(), cipher);
  // Stored before the flip, so a spoilt reply leaves the chain on the true MAC.
  rMac_ = mac;
  if (flipMacBit) mac[15] ^= 0x01;
  const Bytes sealed = concat(cipher, mac);
  return inner ? tlv(tag, tlv(innerTag, sealed)) : tlv(tag, sealed);
}

}  // namespace sim
