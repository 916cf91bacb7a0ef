// OSDP peripherals on one pty bus, written from the published OSDP standard: framing with
// CRC-16 or checksum, sequence numbers, the secure channel (SCBK, S-ENC, S-MAC1, S-MAC2,
// cryptograms, initial R-MAC, chained MAC, AES-CBC data with 0x80 padding). Each device
// answers only while the line runs at its own speed (the master side's termios), so a
// control panel's rate search finds it. Replies can be scripted per device.
#pragma once

#include <termios.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace osdpsim {

using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 16>;

// A scripted answer to the next command of a code (0: any code).
struct Script {
  enum Kind {
    REPLY,          // `code` with `data` (in a session: MAC'd, data encrypted)
    SILENCE,        // no answer
    NAK,            // osdp_NAK, `data` the reason bytes (may be empty); MAC'd in a session
    PLAIN_NAK,      // the same without security block, even in a session
    WRONG_MAC,      // the normal answer with its MAC bytes spoiled
    PLAIN,          // the normal answer (or `reply` with `data`) without security block, even in a session
    BAD_CRYPTOGRAM, // osdp_CCRYPT with a spoiled client cryptogram
    BAD_RMAC_I,     // osdp_RMAC_I with a spoiled initial R-MAC
    RAW_FRAME,      // `data` written as it stands
  };
  Kind kind = REPLY;
  uint8_t code = 0;     // the command it answers, 0 for the next command of any code
  uint8_t reply = 0x40; // REPLY: the reply code
  Bytes data;
};

struct Device {
  uint8_t address = 1;
  speed_t speed = B115200;
  Bytes pdid{0x00, 0x11, 0x22, 0x01, 0x02, 0x00, 0x00, 0x30, 0x39, 0x01, 0x02, 0x03};
  Bytes pdcap{0x08, 0x01, 0x00, 0x09, 0x01, 0x01};
  Block scbkD{0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
  Block scbk{};  // the device's own key, once set by osdp_KEYSET
  bool hasScbk = false;
  std::array<uint8_t, 8> cuid{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  std::array<uint8_t, 8> rndB{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  bool applyComset = false;  // move to the new address and speed after answering COMSET

  // Session state.
  bool secure = false;
  std::array<uint8_t, 8> rndA{};
  Block sEnc{}, sMac1{}, sMac2{}, cMac{}, rMac{};
  std::deque<Script> scripts;
};

// What the simulator saw: a command frame as received and the plain data it carried.
struct Received {
  uint8_t address = 0;
  uint8_t code = 0;
  uint8_t control = 0;
  uint8_t blockType = 0;
  speed_t speed = 0;
  Bytes frame;  // SOM to the check bytes
  Bytes line;   // the frame with the bytes that came before it on the line (lead-in, mark)
  Bytes plain;  // command data, decrypted when it came encrypted
  bool macOk = true;
  // Type 0x17: the data came in whole cipher blocks (none at all cannot be deciphered).
  bool cipherOk = true;
};

class Bus {
 public:
  explicit Bus(int masterFd);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void add(const Device& device);
  // Runs `f` on the device at `address` under the bus lock.
  void with(uint8_t address, const std::function<void(Device&)>& f);
  void script(uint8_t address, const Script& s);
  std::vector<Received> received();
  void clearReceived();
  // Waits until at least `count` frames were received; false on time-out.
  bool waitReceived(size_t count, int timeoutMs);

  // Helpers of the standard's cryptography, shared with tests that check frames.
  static Block ecb(const Block& key, const Block& in);
  static Block mac(const Block& iv, const Block& k1, const Block& k2, const Bytes& data);
  static uint16_t crc16(const Bytes& data);
  static uint8_t checksum(const Bytes& data);

 private:
  void run();
  void handle(const Bytes& frame, speed_t speed, const Bytes& lead);
  Bytes answer(Device& d, const Received& cmd, uint8_t seq, bool crc, const Bytes& plain, uint8_t selector);
  Bytes build(Device& d, uint8_t seq, bool crc, uint8_t code, const Bytes& data, int blockType,
              const Bytes& blockData, bool spoilMac);

  int fd_;
  std::mutex mu_;
  std::map<uint8_t, Device> devices_;
  std::vector<Received> received_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace osdpsim
