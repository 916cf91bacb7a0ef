// A pseudo-terminal pair in raw mode: the code under test opens slaveName() as its
// serial line, the test plays the peer on the master side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class PtyPair {
 public:
  PtyPair();  // throws when no pty can be had
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slaveName() const { return slaveName_; }
  int masterFd() const { return master_; }

  // Writes all bytes to the peer side; false on error.
  bool write(const std::vector<uint8_t>& bytes);
  bool write(const std::string& text);
  // Reads what arrives within timeoutMs, stopping once `count` bytes are in (0: whatever the first read brings).
  std::vector<uint8_t> read(size_t count, int timeoutMs);
  // Reads until `terminator` arrives (included) or timeoutMs passes.
  std::string readUntil(char terminator, int timeoutMs);
  // Whether what was written to the peer side can be read on the serial line within timeoutMs.
  bool waitLineReadable(int timeoutMs);

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so the master sees no hang-up while the code under test reopens
  std::string slaveName_;
};

}  // namespace testsupport
