// Stand-ins for the board's input-event devices: FIFOs carrying 24-byte
// struct input_event records (a 16-byte time, then type, code and value,
// little-endian), written the way the kernel delivers them.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace sim {
namespace brevaneinputs {

constexpr uint16_t kEvKey = 0x01;
constexpr uint16_t kEvSw = 0x05;

// Creates the FIFO at path (and its folders); true when it is there.
inline bool makeEventFifo(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  return ::mkfifo(path.c_str(), 0600) == 0 || errno == EEXIST;
}

// One record as the device delivers it.
inline std::string eventRecord(uint16_t type, uint16_t code, int32_t value) {
  std::string r(24, '\0');
  r[16] = static_cast<char>(type & 0xFF);
  r[17] = static_cast<char>(type >> 8);
  r[18] = static_cast<char>(code & 0xFF);
  r[19] = static_cast<char>(code >> 8);
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) r[20 + i] = static_cast<char>(v >> (8 * i));
  return r;
}

// Writes records to the FIFO (whose reader must be open); true when all went.
inline bool writeEvents(const std::string& path, const std::string& records) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, records.data(), records.size()) == static_cast<ssize_t>(records.size());
  ::close(fd);
  return ok;
}

inline bool writeEvent(const std::string& path, uint16_t type, uint16_t code, int32_t value) {
  return writeEvents(path, eventRecord(type, code, value));
}

// The bytes written to the FIFO that its reader has not read yet; -1 when they cannot be told.
inline long unreadBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int unread = 0;
  const bool told = ::ioctl(fd, FIONREAD, &unread) == 0;
  ::close(fd);
  return told ? unread : -1;
}

}  // namespace brevaneinputs
}  // namespace sim
