/*
 * Simulates OSDP peripherals behind a pty master: one thread cuts frames out of the byte stream,
 * records them and writes the replies. Control runs from run to handle, which verifies and
 * decrypts, then to answer, which picks a scripted or normal reply, and to build, which encrypts,
 * MACs and adds the check bytes. The MACs chain through the device: the last reply's MAC starts
 * the check of the next command, whose own MAC starts the reply's. CHLNG followed by SCRYPT opens
 * a session. Devices and records are shared with callers' threads under one mutex.
 */
#include "osdp_pd_sim.h"

#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace osdpsim {
namespace {

constexpr uint8_t SOM = 0x53;
constexpr uint8_t ID = 0x61, CAP = 0x62, COMSET = 0x6E, KEYSET = 0x75, CHLNG = 0x76, SCRYPT = 0x77;
// CCRYPT shares 0x76 with CHLNG: one is a reply, the other a command, so the direction tells them
// apart.
constexpr uint8_t ACK = 0x40, NAK = 0x41, PDID = 0x45, PDCAP = 0x46, COM = 0x54, CCRYPT = 0x76, RMAC_I = 0x78;

// Handles exactly one block; callers do the chaining by passing the previous ciphertext as iv.
Block cbc(bool encrypt, const Block& key, const Block& iv, const Block& in) {
  Block out{};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  // With padding on, OpenSSL would hold back the last block when decrypting, and out would stay
  // zero.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), 16);
  return out;
}

Block complement(const Block& b) {
  Block o{};
  for (size_t i = 0; i < 16; ++i) o[i] = static_cast<uint8_t>(~b[i]);
  return o;
}

// AES-CBC over the data padded with 0x80 and zeros (always, as the standard asks).
Bytes encryptData(const Block& key, const Block& iv, Bytes d) {
  // Empty data stays empty, while 16 bytes grow to 32 because the 0x80 marker needs a block of its
  // own.
  if (d.empty()) return d;
  d.push_back(0x80);
  while (d.size() % 16) d.push_back(0);
  Bytes out;
  Block prev = iv;
  for (size_t off = 0; off < d.size(); off += 16) {
    Block in{};
    std::copy(d.begin() + off, d.begin() + off + 16, in.begin());
    prev = cbc(true, key, prev, in);
    out.insert(out.end(), prev.begin(), prev.end());
  }
  return out;
}

// Undoes encryptData: strips the trailing zeros, then one 0x80. Bytes after the last whole block
// are ignored, so handle checks the length beforehand.
Bytes decryptData(const Block& key, const Block& iv, const Bytes& d) {
  Bytes out;
  Block prev = iv;
  for (size_t off = 0; off + 16 <= d.size(); off += 16) {
    Block in{};
    std::copy(d.begin() + off, d.begin() + off + 16, in.begin());
    Block p = cbc(false, key, prev, in);
    // CBC chains on the ciphertext, not on the decrypted block.
    prev = in;
    out.insert(out.end(), p.begin(), p.end());
  }
  while (!out.empty() && out.back() == 0) out.pop_back();
  if (!out.empty() && out.back() == 0x80) out.pop_back();
  return out;
}

// Encrypts 0x01, kind, the first six bytes of rndA and eight zeros under the base key; kind alone
// separates the three session keys.
Block sessionKey(const Block& base, const std::array<uint8_t, 8>& rndA, uint8_t kind) {
  Block in{};
  in[0] = 0x01;
  in[1] = kind;
  for (int i = 0; i < 6; ++i) in[2 + i] = rndA[i];
  return Bus::ecb(base, in);
}

// The order of the randoms matters: the device proves itself with rndA then rndB, the panel with
// rndB then rndA.
Block cryptogram(const Block& sEnc, const std::array<uint8_t, 8>& a, const std::array<uint8_t, 8>& b) {
  Block in{};
  std::copy(a.begin(), a.end(), in.begin());
  std::copy(b.begin(), b.end(), in.begin() + 8);
  return Bus::ecb(sEnc, in);
}

}  // namespace

// CBC over a single block with a zero IV equals ECB.
Block Bus::ecb(const Block& key, const Block& in) { return cbc(true, key, Block{}, in); }

// CBC-MAC with k1 for all blocks but the last, which takes k2. Padding is added only to a partial
// block: 20 bytes become 32, 16 stay 16 and use k2 alone. Empty data returns iv unchanged.
Block Bus::mac(const Block& iv, const Block& k1, const Block& k2, const Bytes& data) {
  Bytes d = data;
  if (d.size() % 16) {
    d.push_back(0x80);
    while (d.size() % 16) d.push_back(0);
  }
  Block c = iv;
  for (size_t off = 0; off < d.size(); off += 16) {
    Block x{};
    for (size_t i = 0; i < 16; ++i) x[i] = static_cast<uint8_t>(d[off + i] ^ c[i]);
    c = ecb(off + 16 == d.size() ? k2 : k1, x);
  }
  return c;
}

// Works bit by bit, high bit first, with polynomial 0x1021 and start value 0x1D0F, which is also
// the result for empty data.
uint16_t Bus::crc16(const Bytes& data) {
  uint16_t c = 0x1D0F;
  for (uint8_t b : data) {
    c ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
  }
  return c;
}

// Two's complement of the byte sum, so data and checksum add up to 0 modulo 256: a sum of 0x53
// gives 0xAD.
uint8_t Bus::checksum(const Bytes& data) {
  uint8_t s = 0;
  for (uint8_t b : data) s = static_cast<uint8_t>(s + b);
  return static_cast<uint8_t>(0x100 - s);
}

// The thread starts here, which is sound because thread_ is declared last and the members run uses
// exist by then. The descriptor stays the caller's and is not closed.
Bus::Bus(int masterFd) : fd_(masterFd), thread_([this] { run(); }) {}

// The poll in run times out after 20 ms, so an idle thread soon sees the flag.
Bus::~Bus() {
  stop_ = true;
  thread_.join();
}

// Replaces a device already at that address, along with its session and its scripts.
void Bus::add(const Device& device) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_[device.address] = device;
}

// An unknown address throws std::out_of_range. The mutex is not recursive, so f must not call back
// into a method that locks it.
void Bus::with(uint8_t address, const std::function<void(Device&)>& f) {
  std::lock_guard<std::mutex> lock(mu_);
  f(devices_.at(address));
}

void Bus::script(uint8_t address, const Script& s) {
  with(address, [&](Device& d) { d.scripts.push_back(s); });
}

std::vector<Received> Bus::received() {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void Bus::clearReceived() {
  std::lock_guard<std::mutex> lock(mu_);
  received_.clear();
}

// Counts everything since the last clearReceived, not just new frames. A frame is recorded before
// its reply is written, so true does not mean the answer is out.
bool Bus::waitReceived(size_t count, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (received_.size() >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Reads may split or join frames, so bytes gather in buf until a whole frame is there; lead keeps
// up to 16 bytes that preceded it.
void Bus::run() {
  Bytes buf;
  Bytes lead;
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t tmp[512];
    const ssize_t n = read(fd_, tmp, sizeof tmp);
    if (n <= 0) continue;
    buf.insert(buf.end(), tmp, tmp + n);
    for (;;) {
      size_t s = 0;
      while (s < buf.size() && buf[s] != SOM) ++s;
      lead.insert(lead.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(s));
      if (lead.size() > 16) lead.erase(lead.begin(), lead.end() - 16);
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(s));
      if (buf.size() < 4) break;
      const size_t len = buf[2] | buf[3] << 8;
      // The shortest frame is 7 bytes: SOM, address, two length bytes, control, code and a
      // checksum. Outside the range this SOM was stray, so it moves to lead and the search resumes
      // at the next byte.
      if (len < 7 || len > 1500) {
        lead.push_back(buf.front());
        buf.erase(buf.begin());
        continue;
      }
      if (buf.size() < len) break;
      termios tio{};
      // The speed is sampled per frame, since the panel may change it between commands.
      tcgetattr(fd_, &tio);
      handle(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len)), cfgetospeed(&tio), lead);
      lead.clear();
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    }
  }
}

// Frames with a bad check value or an impossible layout are dropped unrecorded; those for an
// absent device or at the wrong speed are recorded but not answered.
void Bus::handle(const Bytes& frame, speed_t speed, const Bytes& lead) {
  const uint8_t ctrl = frame[4];
  const bool crc = ctrl & 0x04;
  const size_t checkLen = crc ? 2 : 1;
  const Bytes body(frame.begin(), frame.end() - static_cast<std::ptrdiff_t>(checkLen));
  if (crc) {
    const uint16_t c = crc16(body);
    if (frame[frame.size() - 2] != (c & 0xFF) || frame[frame.size() - 1] != (c >> 8)) return;
  } else if (checksum(body) != frame.back()) {
    return;
  }
  Received cmd;
  cmd.address = frame[1] & 0x7F;
  cmd.control = ctrl;
  cmd.speed = speed;
  cmd.frame = frame;
  cmd.line = lead;
  cmd.line.insert(cmd.line.end(), frame.begin(), frame.end());
  size_t pos = 5;
  Bytes blockData;
  if (ctrl & 0x08) {
    const uint8_t blen = frame[5];
    // blen counts itself, the type and the block data, and at least a code byte must follow: with
    // blen 2 the code is at byte 7.
    if (blen < 2 || 5u + blen >= body.size()) return;
    cmd.blockType = frame[6];
    blockData.assign(frame.begin() + 7, frame.begin() + 5 + blen);
    pos = 5 + blen;
  }
  cmd.code = frame[pos];
  const bool macd = cmd.blockType >= 0x15 && cmd.blockType <= 0x18;
  const size_t dataEnd = body.size() - (macd ? 4 : 0);
  // Equality is a command without data; beyond it the four MAC bytes would overlap the code.
  if (pos + 1 > dataEnd) return;
  Bytes data(frame.begin() + static_cast<std::ptrdiff_t>(pos + 1), frame.begin() + static_cast<std::ptrdiff_t>(dataEnd));

  Bytes reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = devices_.find(cmd.address);
    if (it == devices_.end() || it->second.speed != speed) {
      received_.push_back(cmd);
      return;
    }
    Device& d = it->second;
    if (macd) {
      const Bytes covered(body.begin(), body.end() - 4);
      // The MAC covers the frame from SOM up to the MAC itself and starts from the device's last
      // reply MAC.
      const Block m = mac(d.rMac, d.sMac1, d.sMac2, covered);
      cmd.macOk = d.secure && std::equal(m.begin(), m.begin() + 4, body.end() - 4);
      // All 16 bytes are kept although 4 travel: build needs them to start the reply's MAC and to
      // derive its IV.
      if (cmd.macOk) d.cMac = m;
      cmd.cipherOk = cmd.blockType != 0x17 || (!data.empty() && data.size() % 16 == 0);
      // Must come before answer, because build overwrites rMac, whose complement is the IV here.
      // When a check fails, the data is recorded still encrypted.
      if (cmd.macOk && cmd.blockType == 0x17 && cmd.cipherOk) data = decryptData(d.sEnc, complement(d.rMac), data);
    }
    cmd.plain = data;
    received_.push_back(cmd);
    const uint8_t selector = blockData.empty() ? 0 : blockData[0];
    reply = answer(d, cmd, ctrl & 0x03, crc, data, selector);
  }
  if (reply.empty()) return;
  // A peripheral's turn-around time: the panel has reset its receiver by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A mark byte goes out ahead of the SOM. The write happens outside the lock, so callers are not
  // held up by the delay.
  Bytes out{0xFF};
  out.insert(out.end(), reply.begin(), reply.end());
  if (write(fd_, out.data(), out.size()) < 0) {
    // the panel went away
  }
}

// Runs under the bus lock. An empty result means silence.
Bytes Bus::answer(Device& d, const Received& cmd, uint8_t seq, bool crc, const Bytes& plain, uint8_t selector) {
  Script s;
  bool scripted = false;
  for (auto it = d.scripts.begin(); it != d.scripts.end(); ++it) {
    // The first matching script is used up and earlier ones for other codes wait: with scripts for
    // 0x62 and 0 queued, command 0x61 takes the second.
    if (it->code == 0 || it->code == cmd.code) {
      s = *it;
      d.scripts.erase(it);
      scripted = true;
      break;
    }
  }
  if (scripted && s.kind == Script::SILENCE) return {};
  if (scripted && s.kind == Script::RAW_FRAME) return s.data;
  if (scripted && s.kind == Script::NAK) return build(d, seq, crc, NAK, s.data, d.secure ? 0x16 : -1, {}, false);
  if (scripted && s.kind == Script::PLAIN_NAK) {
    d.secure = false;
    return build(d, seq, crc, NAK, s.data, -1, {}, false);
  }

  const bool macd = cmd.blockType >= 0x15 && cmd.blockType <= 0x18;
  // A wrong MAC, or encrypted data that cannot be deciphered, ends the session: NAK 6 in clear.
  if (macd && (!cmd.macOk || !cmd.cipherOk)) {
    d.secure = false;
    return build(d, seq, crc, NAK, {0x06}, -1, {}, false);
  }
  // In a session only CHLNG may come without a MAC, as it starts a new handshake.
  if (d.secure && !macd && cmd.code != CHLNG) {
    d.secure = false;
    return build(d, seq, crc, NAK, {0x06}, -1, {}, false);
  }

  if (cmd.code == CHLNG && plain.size() == 8) {
    const Block& key = selector == 1 ? d.scbk : d.scbkD;
    if (selector == 1 && !d.hasScbk) return build(d, seq, crc, NAK, {0x06}, -1, {}, false);
    std::copy(plain.begin(), plain.end(), d.rndA.begin());
    // The device counts as unsecured until SCRYPT proves the panel holds the same key.
    d.secure = false;
    d.sEnc = sessionKey(key, d.rndA, 0x82);
    d.sMac1 = sessionKey(key, d.rndA, 0x01);
    d.sMac2 = sessionKey(key, d.rndA, 0x02);
    Block cc = cryptogram(d.sEnc, d.rndA, d.rndB);
    // Spoils only the copy that is sent; SCRYPT is checked against a freshly computed cryptogram.
    if (scripted && s.kind == Script::BAD_CRYPTOGRAM) cc[0] ^= 0xFF;
    Bytes data(d.cuid.begin(), d.cuid.end());
    data.insert(data.end(), d.rndB.begin(), d.rndB.end());
    data.insert(data.end(), cc.begin(), cc.end());
    return build(d, seq, crc, CCRYPT, data, 0x12, {selector}, false);
  }
  if (cmd.code == SCRYPT && plain.size() == 16) {
    Block sc{};
    std::copy(plain.begin(), plain.end(), sc.begin());
    // A wrong panel cryptogram is answered with block data 0xFF and no R-MAC, and the session
    // stays closed.
    if (sc != cryptogram(d.sEnc, d.rndB, d.rndA)) return build(d, seq, crc, RMAC_I, {}, 0x14, {0xFF}, false);
    Block rmacI = ecb(d.sMac2, ecb(d.sMac1, sc));
    d.rMac = rmacI;
    d.secure = true;
    // Comes after d.rMac is stored, so the device keeps the right value and only the panel sees
    // the wrong one.
    if (scripted && s.kind == Script::BAD_RMAC_I) rmacI[3] ^= 0x01;
    return build(d, seq, crc, RMAC_I, Bytes(rmacI.begin(), rmacI.end()), 0x14, {0x01}, false);
  }

  uint8_t code = ACK;
  Bytes data;
  if (scripted && s.kind == Script::REPLY) {
    code = s.reply;
    data = s.data;
  } else if (scripted && s.kind == Script::PLAIN && s.reply != ACK) {
    // Reached only when the script names a reply other than ACK; the default 0x40 means the normal
    // answer.
    code = s.reply;
    data = s.data;
  } else {
    switch (cmd.code) {
      case ID: code = PDID; data = d.pdid; break;
      case CAP: code = PDCAP; data = d.pdcap; break;
      case COMSET: code = COM; data = plain; break;
      case KEYSET:
        // Key type 1, length 16 and the key make 18 bytes. A running session keeps its derived
        // keys; the new one counts from the next CHLNG with selector 1.
        if (plain.size() == 18 && plain[0] == 1 && plain[1] == 16) {
          std::copy(plain.begin() + 2, plain.end(), d.scbk.begin());
          d.hasScbk = true;
        }
        break;
      default: break;
    }
  }
  const bool plainReply = scripted && s.kind == Script::PLAIN;
  // Block 0x16 carries a MAC only, 0x18 a MAC and encrypted data; -1 sends no security block.
  const int block = (d.secure && macd && !plainReply) ? (data.empty() ? 0x16 : 0x18) : -1;
  // Built before the move below, so the answer still carries the old address.
  Bytes out = build(d, seq, crc, code, data, block, {}, scripted && s.kind == Script::WRONG_MAC);
  if (cmd.code == COMSET && code == COM && d.applyComset && plain.size() == 5) {
    // Takes effect after the answer, as the standard asks; the map key moves with it.
    Device moved = d;
    moved.address = plain[0];
    const uint32_t baud = plain[1] | plain[2] << 8 | plain[3] << 16 | static_cast<uint32_t>(plain[4]) << 24;
    // The rate arrives low byte first: 0x80 0x25 0 0 is 9600. Any value not listed becomes
    // B115200.
    moved.speed = baud == 9600 ? B9600 : baud == 19200 ? B19200 : baud == 38400 ? B38400 : B115200;
    const uint8_t old = d.address;
    devices_.erase(old);
    devices_[moved.address] = moved;
  }
  return out;
}

// Types from 0x15 up add a MAC, the handshake types 0x12 and 0x14 do not, and -1 leaves the
// security block out.
Bytes Bus::build(Device& d, uint8_t seq, bool crc, uint8_t code, const Bytes& data, int blockType,
                 const Bytes& blockData, bool spoilMac) {
  Bytes payload = data;
  if (blockType == 0x18) payload = encryptData(d.sEnc, complement(d.cMac), data);
  const bool macd = blockType >= 0x15;
  const size_t blen = blockType >= 0 ? 2 + blockData.size() : 0;
  // The MAC covers the length field, so the full length must be known first. An ACK with CRC takes
  // 8 bytes in clear and 14 in a session: 6, block 2, MAC 4, CRC 2.
  const size_t len = 6 + blen + payload.size() + (macd ? 4 : 0) + (crc ? 2 : 1);
  // The high address bit marks a reply.
  Bytes f{SOM, static_cast<uint8_t>(d.address | 0x80), static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(seq | (crc ? 0x04 : 0) | (blockType >= 0 ? 0x08 : 0))};
  if (blockType >= 0) {
    f.push_back(static_cast<uint8_t>(blen));
    f.push_back(static_cast<uint8_t>(blockType));
    f.insert(f.end(), blockData.begin(), blockData.end());
  }
  f.push_back(code);
  f.insert(f.end(), payload.begin(), payload.end());
  if (macd) {
    Block m = mac(d.cMac, d.sMac1, d.sMac2, f);
    // Stored before any spoiling, so the device's chain stays right and only the sent bytes are
    // wrong.
    d.rMac = m;
    if (spoilMac) m[0] ^= 0xFF;
    f.insert(f.end(), m.begin(), m.begin() + 4);
  }
  if (crc) {
    // Computed last, over the MAC too, so a frame with a spoiled MAC still passes the CRC.
    const uint16_t c = crc16(f);
    f.push_back(static_cast<uint8_t>(c & 0xFF));
    f.push_back(static_cast<uint8_t>(c >> 8));
  } else {
    f.push_back(checksum(f));
  }
  return f;
}

}  // namespace osdpsim
