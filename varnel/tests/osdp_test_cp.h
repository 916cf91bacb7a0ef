// A control panel's side of OSDP for tests, written from the standard: frame building,
// the secure-channel key derivation, command MACs and encryption, reply MAC checks.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "aes.h"
#include "fake_peer.h"
#include "osdp_uart.h"
#include "testsupport/pty_pair.h"
#include "testsupport/temp_dir.h"

namespace osdptest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char ch : text)
    if (!isspace(static_cast<unsigned char>(ch))) digits += ch;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string toHex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

inline uint16_t crc16(const Bytes& b, size_t n) {
  uint16_t r = 0x1D0F;
  for (size_t i = 0; i < n; ++i) {
    r ^= static_cast<uint16_t>(b[i] << 8);
    for (int k = 0; k < 8; ++k) r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ 0x1021) : static_cast<uint16_t>(r << 1);
  }
  return r;
}

// The check of a frame's first `n` bytes: the CRC, low byte first, or the checksum.
inline Bytes checkOf(const Bytes& f, size_t n, bool crc) {
  if (crc) {
    const uint16_t c = crc16(f, n);
    return {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
  }
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + f[i]);
  return {static_cast<uint8_t>(0x100 - s)};
}

// Closes a frame that starts at SOM and holds everything but the length and the check:
// fills the length field and appends the CRC (control bit 2) or the checksum.
inline Bytes close(Bytes f) {
  const bool crc = (f[4] & 0x04) != 0;
  const size_t len = f.size() + (crc ? 2 : 1);
  f[2] = static_cast<uint8_t>(len & 0xFF);
  f[3] = static_cast<uint8_t>(len >> 8);
  const Bytes check = checkOf(f, f.size(), crc);
  f.insert(f.end(), check.begin(), check.end());
  return f;
}

// A plain command.
inline Bytes command(uint8_t addr, uint8_t seq, uint8_t cmd, const Bytes& data = {}, bool crc = true) {
  Bytes f = {0x53, addr, 0, 0, static_cast<uint8_t>((seq & 3) | (crc ? 0x04 : 0)), cmd};
  f.insert(f.end(), data.begin(), data.end());
  return close(f);
}

// The first whole frame in `line` (from its start byte) whose check holds, taken off the front;
// the bytes before it, and frames that fail their check, are dropped. None while no whole frame
// is there.
inline std::optional<Bytes> takeFrame(std::deque<uint8_t>& line) {
  for (;;) {
    while (!line.empty() && line.front() != 0x53) line.pop_front();
    if (line.size() < 5) return std::nullopt;
    const size_t len = line[2] | (line[3] << 8);
    const bool crc = (line[4] & 0x04) != 0;
    if (len < (crc ? 8u : 7u) || len > 1440) {
      line.pop_front();
      continue;
    }
    if (line.size() < len) return std::nullopt;
    const Bytes f(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(len));
    const size_t body = len - (crc ? 2 : 1);
    if (Bytes(f.begin() + static_cast<std::ptrdiff_t>(body), f.end()) != checkOf(f, body, crc)) {
      line.pop_front();
      continue;
    }
    line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(len));
    return f;
  }
}

struct Session {
  uint8_t key[16];
  uint8_t rndA[8];
  uint8_t rndB[8] = {0};
  uint8_t sEnc[16], sMac1[16], sMac2[16];
  uint8_t rmac[16] = {0};

  Session(const Bytes& scbk, const Bytes& a) {
    std::memcpy(key, scbk.data(), 16);
    std::memcpy(rndA, a.data(), 8);
    derive(0x82, sEnc);
    derive(0x01, sMac1);
    derive(0x02, sMac2);
  }
  void derive(uint8_t second, uint8_t out[16]) {
    uint8_t in[16] = {0x01, second};
    std::memcpy(in + 2, rndA, 6);
    Aes::ecb128(true, key, in, out, 16);
  }
  Bytes cryptogram(const uint8_t* a, const uint8_t* b) {
    uint8_t in[16], out[16];
    std::memcpy(in, a, 8);
    std::memcpy(in + 8, b, 8);
    Aes::ecb128(true, sEnc, in, out, 16);
    return Bytes(out, out + 16);
  }
  Bytes clientCryptogram() { return cryptogram(rndA, rndB); }
  Bytes serverCryptogram() { return cryptogram(rndB, rndA); }
  void openWith(const Bytes& serverCrypto) {
    uint8_t t[16];
    Aes::ecb128(true, sMac1, serverCrypto.data(), t, 16);
    Aes::ecb128(true, sMac2, t, rmac, 16);
  }
  Bytes mac(const Bytes& b, size_t n) {
    uint8_t iv[16];
    std::memcpy(iv, rmac, 16);
    size_t i = 0;
    while (n - i > 16) {
      Aes::cbc128(true, sMac1, iv, &b[i], iv, 16);
      i += 16;
    }
    uint8_t last[16] = {0};
    std::memcpy(last, &b[i], n - i);
    if (n - i < 16) last[n - i] = 0x80;
    uint8_t out[16];
    Aes::cbc128(true, sMac2, iv, last, out, 16);
    return Bytes(out, out + 16);
  }
  // A secured command: SCS_15 (data in clear) or, with data and `encrypt`, SCS_17; closed with the
  // CRC or, with `crc` false, the checksum.
  Bytes secure(uint8_t addr, uint8_t seq, uint8_t cmd, const Bytes& data = {}, bool encrypt = true,
               bool corruptMac = false, bool crc = true) {
    const bool enc = encrypt && !data.empty();
    const uint8_t control = static_cast<uint8_t>((seq & 3) | 0x08 | (crc ? 0x04 : 0));
    Bytes f = {0x53, addr, 0, 0, control, 2, static_cast<uint8_t>(enc ? 0x17 : 0x15), cmd};
    Bytes d = data;
    if (enc) {
      d.push_back(0x80);
      while (d.size() % 16) d.push_back(0);
      uint8_t iv[16];
      for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(~rmac[i]);
      Aes::cbc128(true, sEnc, iv, d.data(), d.data(), d.size());
    }
    f.insert(f.end(), d.begin(), d.end());
    // Length is needed before the MAC: MAC and check sizes are known.
    const size_t len = f.size() + 4 + (crc ? 2 : 1);
    f[2] = static_cast<uint8_t>(len & 0xFF);
    f[3] = static_cast<uint8_t>(len >> 8);
    Bytes m = mac(f, f.size());
    std::memcpy(rmac, m.data(), 16);
    if (corruptMac) m[0] ^= 0x01;
    f.insert(f.end(), m.begin(), m.begin() + 4);
    const Bytes check = checkOf(f, f.size(), crc);
    f.insert(f.end(), check.begin(), check.end());
    return f;
  }
  // Checks a secured reply (starting at SOM): MAC, then decrypts SCS_18 data. Returns
  // false when the reply is not secured or its MAC is wrong.
  bool open(const Bytes& r, uint8_t& code, Bytes& data) {
    if (r.size() < 13 || (r[4] & 0x08) == 0) return false;  // a MAC-only reply with a checksum is 13 bytes
    const size_t len = r[2] | (r[3] << 8);
    const size_t check = (r[4] & 0x04) ? 2 : 1;
    if (len != r.size()) return false;
    const uint8_t s = r[5], type = r[6];
    if (type != 0x16 && type != 0x18) return false;
    const size_t macAt = len - check - 4;
    Bytes m = mac(r, macAt);
    if (std::memcmp(m.data(), &r[macAt], 4) != 0) return false;
    code = r[5 + s];
    data.assign(r.begin() + 6 + s, r.begin() + macAt);
    if (type == 0x18) {
      uint8_t iv[16];
      for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(~rmac[i]);
      if (data.empty() || data.size() % 16) return false;
      Aes::cbc128(false, sEnc, iv, data.data(), data.data(), data.size());
      while (!data.empty() && data.back() == 0) data.pop_back();
      if (data.empty() || data.back() != 0x80) return false;
      data.pop_back();
    }
    std::memcpy(rmac, m.data(), 16);
    return true;
  }
};

}  // namespace osdptest

namespace osdptest {

// The OSDP port of the service opened in-process on a pty: the test plays the line's
// other end on the master side.
class PortOnPty {
 public:
  PortOnPty() {
    mkdir((dir.path() + "/dev").c_str(), 0755);
    if (symlink(pty.slaveName().c_str(), (dir.path() + "/dev/ttyS2").c_str()) != 0) throw std::runtime_error("symlink");
    setenv("READER_ROOT", dir.path().c_str(), 1);
    OsdpUart::Open(115200);
  }
  ~PortOnPty() {
    OsdpUart::Close();
    unsetenv("READER_ROOT");
  }
  // One whole reply frame (mark included), or nothing within timeoutMs.
  Bytes readFrame(int timeoutMs = 1000) {
    Bytes head = pty.read(5, timeoutMs);
    if (head.size() < 5) return head;
    const size_t len = head[3] | (head[4] << 8);
    if (len < 4) return head;
    Bytes rest = pty.read(len - 4, timeoutMs);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  speed_t slaveSpeed() const { return varneltest::ptySpeed(pty.slaveName()); }

  testsupport::TempDir dir;
  testsupport::PtyPair pty;
};

}  // namespace osdptest
