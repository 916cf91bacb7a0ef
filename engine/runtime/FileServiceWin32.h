// The engine's file service for the identification database: the standard library's buffered
// files and POSIX folders. The database keeps biometric data, so files are created 0600 and
// folders 0700 whatever the umask, and only regular files are opened, never through a link.
#pragma once

#include "engine/runtime/IFileService.h"
#include "engine/runtime/QNMemoryBase.h"

class FileServiceWin32 : public IFileService, public QN::MemoryBase_1 {
 public:
  ~FileServiceWin32() override = default;
  FILE* fopen(const char* path, const char* mode) override;
  int fclose(FILE* file) override;
  size_t fread(void* buffer, size_t size, size_t count, FILE* file) override;
  size_t fwrite(const void* buffer, size_t size, size_t count, FILE* file) override;
  int fseek(FILE* file, long offset, int whence) override;
  int fflush(FILE* file) override;
  long ftell(FILE* file) override;
  int remove(const char* path) override;
  // 1 when the folder could not be removed, 0 when it was.
  int rmdir(const char* path) override;
  // 1 when the folder was made or already exists, else 0.
  int mkdir(const char* path) override;
  // Free bytes of the file system that holds the path; 0 when it cannot be measured.
  uint64_t checkfreespace(const char* path) override;
};
