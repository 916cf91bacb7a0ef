// The serial line to the card-reader module: open with an exclusive lock, raw 8N1 at the
// requested speed, non-blocking; send a frame and collect its reply within a poll budget.
#pragma once

#include <sys/types.h>
#include <termios.h>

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

// While the line takes no byte of a frame for this long, the frame is given up. A UART
// takes a whole frame into its buffer at once; only a stopped line holds a write back.
constexpr int64_t SEND_STALL_MS = 500;

// Writes all bytes, then waits until they have been transmitted; returns `size`. The
// 10 ms tick interrupting a write is no error: the write is made again, and a short one
// sends the rest. -1 when the bytes could not all go out (an error, or SEND_STALL_MS
// without progress).
int RS232_SendBuf(const uint8_t* bytes, size_t size);
int RS232_SendByte(int port, uint8_t byte);  // 1, or -1

// Once a reply has begun, this long without a byte ends it: a reply cut short, or one
// announcing more than it holds, then fails instead of holding the loop for the rest of
// its wait. A byte takes about 1 ms even at 9600 baud, so a whole reply is never cut.
constexpr int64_t REPLY_SILENCE_MS = 50;

// Sends the frame text (two characters a byte, at most 4096 bytes) and receives the
// reply into `reply` (cleared first, at most `capacity` bytes) within `timeoutPolls`
// waits of 1 ms. Returns the number of bytes received; 0 at once, without a wait, when
// the frame could not be sent.
size_t sendMessageTarsel(const std::string& frameText, uint8_t* reply, size_t capacity, int timeoutPolls);
// Collects one frame: reads the 2-byte length, then up to length + 4 bytes in all. A
// reply that has not begun has the whole `timeoutPolls`; one that has begun ends after
// REPLY_SILENCE_MS without a byte (on the service's clock, clockMs), with what had come. A
// wait the tick interrupts goes on for the rest of its millisecond.
size_t receiveReply(int timeoutPolls, uint8_t* buf, size_t capacity);

// The system calls on the line that the tick can interrupt.
struct PortCalls {
  int (*open)(const char* path, int flags) = nullptr;
  int (*tcsetattr)(int fd, int action, const termios* tio) = nullptr;
  ssize_t (*write)(int fd, const void* bytes, size_t size) = nullptr;
  ssize_t (*read)(int fd, void* buf, size_t size) = nullptr;
};
// Test hook: the members given replace the system's calls (to inject interruptions and
// short writes); null members, and all of PortCalls{}, are the system's.
void setPortCallsForTest(const PortCalls& calls);

// The device the module is on: the RGMII variant's when its device-tree symbol opens.
std::string chooseReaderDevice();

}  // namespace tarsel
