// A simulated card-reader module, played on the master side of a pty.
//
// It takes the service's frames, checks their CRC (CRC-16/KERMIT, low byte first),
// records them as upper-case hex text and answers at the reply positions the service
// reads. By default it stays silent to the baud-rate change (11), so the service goes
// straight on at the new speed, and reports core version 3.2.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/readermodule/sim_sam.h"
#include "sim/readermodule/sim_session.h"

namespace sim {

struct SimCard {
  enum Kind { Mifare, Dravo, Tenlo };
  Kind kind = Mifare;
  std::vector<uint8_t> serial;
  // READ_PACS_DATA: refused, or answered with these elements inside its "A0".
  bool pacsRefused = true;
  std::vector<uint8_t> pacsElements;
  // Data objects C0..C3 (tag -> bytes); a tag in refusedObjects is refused on read.
  std::map<uint8_t, std::vector<uint8_t>> dataObjects;
  std::set<uint8_t> refusedObjects;
  // The card's application (select, authenticate, data objects); created by command 55.
  bool hasApplication = true;
  std::vector<uint8_t> diversifier{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  // Biometric application FF 00: its content, the site code that opens it and the two
  // templates GET_BIO_CONTENT_DATA gives; empty content: no such application.
  std::vector<uint8_t> bioContent;
  std::string siteCode;
  std::vector<uint8_t> template1, template2;
};

// A phone presented over the module's Bluetooth bridge.
struct SimPhone {
  std::vector<uint8_t> csn{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  // The content of the PACS reply's "A0": 80 L U data ...
  std::vector<uint8_t> pacsElements;
};

class ReaderModuleSim {
 public:
  explicit ReaderModuleSim(int masterFd);  // the fd stays the caller's
  ~ReaderModuleSim();
  ReaderModuleSim(const ReaderModuleSim&) = delete;
  ReaderModuleSim& operator=(const ReaderModuleSim&) = delete;

  // Commands it does not answer (11 by default).
  void setSilentTo(std::set<int> codes);
  // Silent to everything, or answering again.
  void setSilent(bool silent);
  void setCoreVersion(uint8_t major, uint8_t minor);
  void presentCard(const SimCard& card);
  void removeCard();
  // Replaces the body of the next scan replies (while a card is present) by raw bytes.
  void setScanReplyBody(std::vector<uint8_t> body);
  // Replaces the body of the READ_PACS_DATA reply by raw bytes.
  void setPacsReplyBody(std::vector<uint8_t> body);
  // The next n replies go out with a wrong CRC.
  void corruptNextReplies(int n);
  // How the next READ_PACS_DATA replies leave: with a wrong CRC, cut off before their
  // CRC, or whole but with a length field announcing 16 bytes more than come.
  enum class PacsFault { None, WrongCrc, Truncated, LengthTooLong };
  void breakNextPacsReplies(PacsFault fault, int n = 1);

  // Secure session: the module's keys and uid, and faults to inject.
  SimSession& session() { return session_; }
  SimSam& sam() { return sam_; }
  // The next protected command is answered 06 with this status word (e.g. "64F1") and
  // the module's session ends.
  void failNextSecureCommand(const std::string& statusWord);
  // The next protected reply carries a MAC with one bit flipped.
  void spoilNextReplyMac();
  void presentPhone(const SimPhone& phone);
  // Data objects written by WRITE_DRAVO_DATA, in order (tag, data).
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> writes() const;
  // Status bytes of BT_DEACTIVATE_MEDIA commands, in order.
  std::vector<uint8_t> deactivations() const;
  // Bodies as the module understood them (decrypted when protected), hex per frame.
  std::vector<std::string> plainBodies() const;
  // Frames that came protected.
  size_t protectedFrames() const;
  SimCard card() const;

  std::vector<std::string> frames() const;
  // When each frame of frames() came.
  std::vector<std::chrono::steady_clock::time_point> frameTimes() const;
  size_t frameCount() const;
  int badCrcFrames() const { return badCrc_.load(); }
  // Waits until at least n frames have come.
  bool waitForFrames(size_t n, int timeoutMs) const;
  // Waits until the first n bytes that came on the line are dealt with: each whole frame
  // among them answered (or left unanswered, as the module does), the rest skipped.
  bool waitForBytesHandled(size_t n, int timeoutMs) const;
  // Waits until `frameHex` arrives at or after index `from`; its index, or -1.
  int waitForFrame(const std::string& frameHex, size_t from, int timeoutMs) const;
  void clearFrames();

  // The command code of a frame's body and second address, or -1.
  static int commandOf(uint8_t secondAddress, const std::vector<uint8_t>& body);
  // A whole frame (length, header, body, CRC).
  static std::vector<uint8_t> frame(uint8_t address2, uint8_t address3, uint8_t channel, const std::vector<uint8_t>& body);
  static uint16_t crc16Kermit(const uint8_t* bytes, size_t length);
  static std::string toHex(const std::vector<uint8_t>& bytes);

 private:
  void run();
  void handleFrame(const std::vector<uint8_t>& frame);
  void countHandled(size_t bytes);
  std::vector<uint8_t> replyBody(int code, const std::vector<uint8_t>& body);
  std::vector<uint8_t> scanBody();
  std::vector<uint8_t> cardReply(int code, const std::vector<uint8_t>& body);

  int fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> badCrc_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::vector<std::chrono::steady_clock::time_point> frameTimes_;
  size_t handledBytes_ = 0;
  std::set<int> silentTo_{11};
  bool silent_ = false;
  uint8_t major_ = 3, minor_ = 2;
  bool cardPresent_ = false;
  SimCard card_;
  std::vector<uint8_t> scanOverride_;
  std::vector<uint8_t> pacsOverride_;
  int corrupt_ = 0;
  PacsFault pacsFault_ = PacsFault::None;
  int pacsFaults_ = 0;
  SimSession session_;
  SimSam sam_;
  std::string failStatusWord_;
  bool spoilMac_ = false;
  bool phonePresent_ = false;
  SimPhone phone_;
  bool phoneSelected_ = false;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> writes_;
  std::vector<uint8_t> deactivations_;
  std::vector<std::string> plainBodies_;
  size_t protectedFrames_ = 0;
};

}  // namespace sim
