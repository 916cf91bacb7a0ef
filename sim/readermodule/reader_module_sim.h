// A simulated card-reader module, played on the master side of a pty.
//
// It takes the service's frames, checks their CRC (CRC-16/KERMIT, low byte first),
// records them as upper-case hex text and answers at the reply positions the service
// reads. By default it stays silent to the baud-rate change (11), so the service goes
// straight on at the new speed, and reports core version 3.2.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct SimCard {
  enum Kind { Mifare, Dravo, Tenlo };
  Kind kind = Mifare;
  std::vector<uint8_t> serial;
  // READ_PACS_DATA: refused, or answered with these elements inside its "A0".
  bool pacsRefused = true;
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

  std::vector<std::string> frames() const;
  size_t frameCount() const;
  int badCrcFrames() const { return badCrc_.load(); }
  // Waits until at least n frames have come.
  bool waitForFrames(size_t n, int timeoutMs) const;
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
  std::vector<uint8_t> replyBody(int code);
  std::vector<uint8_t> scanBody();

  int fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> badCrc_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::set<int> silentTo_{11};
  bool silent_ = false;
  uint8_t major_ = 3, minor_ = 2;
  bool cardPresent_ = false;
  SimCard card_;
  std::vector<uint8_t> scanOverride_;
  std::vector<uint8_t> pacsOverride_;
  int corrupt_ = 0;
};

}  // namespace sim
