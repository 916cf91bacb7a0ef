// The serial line to the card-reader module: open with an exclusive lock, raw 8N1 at the
// requested speed, non-blocking; send a frame and collect its reply within a poll budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarsel {

extern int serialPortHandler;  // -1 while closed
extern int bdrate;

// 0 on success, 1 on failure (the failing step's text goes to standard error).
// A port that is still open is closed first: a second open in this process could not
// take the lock.
int openReaderPort(const std::string& path, int baud);
void closeReaderPort();

// Bytes written, 0 when the write would block, -1 on another error.
int RS232_SendBuf(const uint8_t* bytes, size_t size);
int RS232_SendByte(int port, uint8_t byte);

// Once a reply has begun, this long without a byte ends it: a reply cut short, or one
// announcing more than it holds, then fails instead of holding the loop for the rest of
// its wait. A byte takes about 1 ms even at 9600 baud, so a whole reply is never cut.
constexpr int64_t REPLY_SILENCE_MS = 50;

// Sends the frame text (two characters a byte, at most 4096 bytes) and receives the
// reply into `reply` (cleared first, at most `capacity` bytes) within `timeoutPolls`
// waits of 1 ms. Returns the number of bytes received.
size_t sendMessageTarsel(const std::string& frameText, uint8_t* reply, size_t capacity, int timeoutPolls);
// Collects one frame: reads the 2-byte length, then up to length + 4 bytes in all. A
// reply that has not begun has the whole `timeoutPolls`; one that has begun ends after
// REPLY_SILENCE_MS without a byte, with what had come.
size_t receiveReply(int timeoutPolls, uint8_t* buf, size_t capacity);

// Test hook: the steady clock (ms) that times the silence; nullptr restores the real one.
void setReplyClockForTest(int64_t (*nowMs)());

// The device the module is on: the RGMII variant's when its device-tree symbol opens.
std::string chooseReaderDevice();

}  // namespace tarsel
