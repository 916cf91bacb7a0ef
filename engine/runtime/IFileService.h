// File access, supplied by the engine's host to the identification database, which makes
// no file call of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The slot order is fixed, since a host may implement it. fread and fwrite are always
// called with one element of the whole size.
class IFileService {
 public:
  virtual ~IFileService() = default;
  virtual FILE* fopen(const char* path, const char* mode) = 0;
  virtual int fclose(FILE* file) = 0;
  virtual size_t fread(void* buffer, size_t size, size_t count, FILE* file) = 0;
  virtual size_t fwrite(const void* buffer, size_t size, size_t count, FILE* file) = 0;
  virtual int fseek(FILE* file, long offset, int whence) = 0;
  virtual int fflush(FILE* file) = 0;
  virtual long ftell(FILE* file) = 0;
  virtual int remove(const char* path) = 0;
  virtual int rmdir(const char* path) = 0;
  virtual int mkdir(const char* path) = 0;  // non-zero when the folder exists afterwards
  virtual uint64_t checkfreespace(const char* path) = 0;
};
