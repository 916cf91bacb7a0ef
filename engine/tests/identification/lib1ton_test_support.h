// Helpers of the identification database file tests: a file service that counts and fails
// chosen calls or ends the process inside a write, and the directory files on a folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/runtime/FileServiceWin32.h"
#include "testsupport/files.h"

namespace idtest {

class FaultyFileService : public FileServiceWin32 {
 public:
  static constexpr int kKillExit = 77;

  size_t fread(void* buffer, size_t size, size_t count, FILE* file) override;
  size_t fwrite(const void* buffer, size_t size, size_t count, FILE* file) override;
  int fseek(FILE* file, long offset, int whence) override;
  int fflush(FILE* file) override;

  // Calls counted from 1; 0 fails none.
  int failWrite = 0, failRead = 0, failSeek = 0, failFlush = 0;
  // At that write the process writes half its bytes, flushes them and ends with kKillExit.
  int killAtWrite = 0;
  int writes = 0, reads = 0, seeks = 0, flushes = 0;
};

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes);

// A group directory image: version, count, then entries; entry k of group g carries the
// header {1, 3, 2, 100 + g, 9, 512, 2008}.
struct Entry {
  uint8_t active;
  uint32_t id;
};
std::vector<unsigned char> GroupDirImage(uint32_t version, uint32_t count, const std::vector<Entry>& entries);

}  // namespace idtest
