// The system's file calls under the identification database, in one place: the engine's file
// service and the database's own calls on its root (rename, lock, syncs) make them through
// FileOps(), so that a test can put a stand-in in their place that records every write, sync
// and rename and then plays a power cut.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// Each answers as the POSIX call of the same name: -1 with errno on failure.
class IFileOps {
 public:
  virtual ~IFileOps() = default;
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual int Close(int fd) = 0;
  virtual ssize_t PRead(int fd, void* buffer, size_t size, off_t at) = 0;
  virtual ssize_t PWrite(int fd, const void* buffer, size_t size, off_t at) = 0;
  virtual int FSync(int fd) = 0;
  virtual int FDataSync(int fd) = 0;
  virtual int FStat(int fd, struct stat* st) = 0;
  virtual int FTruncate(int fd, off_t size) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  virtual int Unlink(const char* path) = 0;
  virtual int Mkdir(const char* path, mode_t mode) = 0;
  virtual int Rmdir(const char* path) = 0;
};

// The calls in use: the system's, unless a test installed others.
IFileOps& FileOps();
// The system's calls themselves, for a stand-in that passes them on.
IFileOps& SystemFileOps();

// Test-only, not exported: the calls FileOps() answers from now on; null puts the system's
// back. Installed and removed while no database file is open.
void SetFileOpsForTest(IFileOps* ops);
