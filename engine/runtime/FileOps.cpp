/*
 * Passes file calls through to POSIX and lets one process-wide atomic pointer put another
 * implementation in their place. FileOps() reads that pointer on each call and falls back to the
 * static system object while it is null, so a caller that fetches the reference anew sees a swap.
 */
#include "engine/runtime/FileOps.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

class SystemOps final : public IFileOps {
 public:
  int Open(const char* path, int flags, mode_t mode) override {
    int fd;
    do {
      fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  // Never retried: the descriptor is gone whatever close answered.
  int Close(int fd) override { return ::close(fd); }
  ssize_t PRead(int fd, void* buffer, size_t size, off_t at) override {
    ssize_t n;
    do {
      // Only -1 with EINTR repeats, at the same offset; a short count goes back as it is, and the
      // caller must ask for the rest.
      n = ::pread(fd, buffer, size, at);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t PWrite(int fd, const void* buffer, size_t size, off_t at) override {
    ssize_t n;
    do {
      n = ::pwrite(fd, buffer, size, at);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  int FSync(int fd) override { return Retried([fd] { return ::fsync(fd); }); }
  int FDataSync(int fd) override { return Retried([fd] { return ::fdatasync(fd); }); }
  int FStat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int FTruncate(int fd, off_t size) override { return Retried([fd, size] { return ::ftruncate(fd, size); }); }
  int Rename(const char* from, const char* to) override { return ::rename(from, to); }
  int Unlink(const char* path) override { return ::unlink(path); }
  int Mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  int Rmdir(const char* path) override { return ::rmdir(path); }

 private:
  // For calls that answer 0 on success; any error but EINTR ends the loop with errno intact.
  template <class F>
  static int Retried(F call) {
    int rc;
    do {
      rc = call();
    } while (rc != 0 && errno == EINTR);
    return rc;
  }
};

SystemOps g_system;
// Not owned: an installed object must outlive its use here.
std::atomic<IFileOps*> g_installed{nullptr};

}  // namespace

IFileOps& SystemFileOps() { return g_system; }

IFileOps& FileOps() {
  // Pairs with the release store below, so a thread that sees the pointer also sees the object
  // behind it fully built.
  IFileOps* ops = g_installed.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : g_system;
}

void SetFileOpsForTest(IFileOps* ops) { g_installed.store(ops, std::memory_order_release); }
