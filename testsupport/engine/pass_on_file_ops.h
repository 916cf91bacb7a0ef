// The system's file calls, installed for the engine (SetFileOpsForTest) from construction to
// destruction: the base of stand-ins that change some of them (a failing disk, syncs counted
// or skipped).
#pragma once

#include "engine/runtime/FileOps.h"

namespace enginetest {

class PassOnFileOps : public IFileOps {
 public:
  PassOnFileOps() { SetFileOpsForTest(this); }
  ~PassOnFileOps() override { SetFileOpsForTest(nullptr); }
  PassOnFileOps(const PassOnFileOps&) = delete;
  PassOnFileOps& operator=(const PassOnFileOps&) = delete;
  int Open(const char* p, int f, mode_t m) override { return SystemFileOps().Open(p, f, m); }
  int Close(int fd) override { return SystemFileOps().Close(fd); }
  ssize_t PRead(int fd, void* b, size_t n, off_t at) override { return SystemFileOps().PRead(fd, b, n, at); }
  ssize_t PWrite(int fd, const void* b, size_t n, off_t at) override { return SystemFileOps().PWrite(fd, b, n, at); }
  int FSync(int fd) override { return SystemFileOps().FSync(fd); }
  int FDataSync(int fd) override { return SystemFileOps().FDataSync(fd); }
  int FStat(int fd, struct stat* st) override { return SystemFileOps().FStat(fd, st); }
  int FTruncate(int fd, off_t n) override { return SystemFileOps().FTruncate(fd, n); }
  int Rename(const char* a, const char* b) override { return SystemFileOps().Rename(a, b); }
  int Unlink(const char* p) override { return SystemFileOps().Unlink(p); }
  int Mkdir(const char* p, mode_t m) override { return SystemFileOps().Mkdir(p, m); }
  int Rmdir(const char* p) override { return SystemFileOps().Rmdir(p); }
};

}  // namespace enginetest
