/*
 * Passes file calls on to the system until the chosen fault's turn comes, then fails them with an
 * errno of EIO or ENOSPC. Calls that change the disk ask Write first and syncs ask SyncFails,
 * while PRead and Open also do their own counting. They share one latch, failing_, which is set at
 * the n-th counted call and never cleared, so a fault that began in a write can also stop later
 * syncs and reads.
 */
#include "engine/tests/identification/failing_disk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace faildisk {

const char* NameOf(Fault fault) {
  switch (fault) {
    case Fault::kWritesFail: return "writes fail";
    case Fault::kWritesShort: return "disk full";
    case Fault::kSyncsFail: return "syncs fail";
    case Fault::kAllFail: return "disk fails";
    case Fault::kSyncsAndReadsFail: return "syncs and reads fail";
    case Fault::kReadFails: return "one read fails";
    case Fault::kOpenFails: return "one opening fails";
  }
  return "?";
}

int FailingDisk::Counted() const {
  switch (fault_) {
    case Fault::kSyncsFail:
    case Fault::kSyncsAndReadsFail: return syncs;
    case Fault::kReadFails: return reads;
    case Fault::kOpenFails: return opens;
    default: return writes;
  }
}

int FailingDisk::Write(bool removal) {
  if (fault_ == Fault::kSyncsFail || fault_ == Fault::kSyncsAndReadsFail || fault_ == Fault::kReadFails ||
      fault_ == Fault::kOpenFails)
    return 0;
  // A full disk still frees what is removed.
  if (removal && fault_ == Fault::kWritesShort) return 0;
  if (++writes < n_) return 0;
  // Taken before the latch is set, so only the n-th write can be the half one: with n = 3, calls 1
  // and 2 return 0, call 3 returns 1 and call 4 returns -1.
  const bool first = !failing_;
  failing_ = true;
  errno = fault_ == Fault::kWritesShort ? ENOSPC : EIO;
  return first && fault_ == Fault::kWritesShort ? 1 : -1;
}

bool FailingDisk::SyncFails() {
  if (fault_ == Fault::kSyncsFail || fault_ == Fault::kSyncsAndReadsFail) {
    if (++syncs >= n_) failing_ = true;
  } else {
    ++syncs;
  }
  // Under a write fault the latch comes from Write, so syncs begin to fail only after a write has.
  if (!failing_ || fault_ == Fault::kReadFails || fault_ == Fault::kOpenFails) return false;
  errno = fault_ == Fault::kWritesShort ? ENOSPC : EIO;
  return true;
}

int FailingDisk::Open(const char* path, int flags, mode_t mode) {
  // Making a file is a write; opening one is not.
  struct stat st;
  // Looked up before the open, which would itself create the file and hide the difference.
  const bool there = ::lstat(path, &st) == 0;
  if ((flags & O_CREAT) != 0 && !there) {
    const int w = Write(false);
    if (w != 0) {
      errno = fault_ == Fault::kWritesShort ? ENOSPC : EIO;
      return -1;
    }
  }
  // Folders are opened to be synced; only files count.
  if (fault_ == Fault::kOpenFails && there && !S_ISDIR(st.st_mode) && ++opens == n_) {
    failing_ = true;
    errno = EIO;
    return -1;
  }
  return SystemFileOps().Open(path, flags, mode);
}

ssize_t FailingDisk::PRead(int fd, void* buffer, size_t size, off_t at) {
  // Equality, not a lower bound, makes just one read fail; later ones go through.
  const bool alone = fault_ == Fault::kReadFails && ++reads == n_;
  if (alone) failing_ = true;
  if (alone || ReadsFail()) {
    errno = EIO;
    return -1;
  }
  return SystemFileOps().PRead(fd, buffer, size, at);
}

ssize_t FailingDisk::PWrite(int fd, const void* buffer, size_t size, off_t at) {
  const int w = Write(false);
  if (w < 0) return -1;
  if (w > 0) {
    // Half of 0 or 1 bytes is nothing, so the call fails outright instead of reporting an empty
    // write.
    if (size / 2 == 0) {
      errno = ENOSPC;
      return -1;
    }
    return SystemFileOps().PWrite(fd, buffer, size / 2, at);
  }
  return SystemFileOps().PWrite(fd, buffer, size, at);
}

int FailingDisk::FSync(int) { return SyncFails() ? -1 : 0; }

int FailingDisk::FDataSync(int) { return SyncFails() ? -1 : 0; }

int FailingDisk::FTruncate(int fd, off_t size) {
  // A truncation cannot be half done, so a result of 1 also counts as failure.
  if (Write(false) != 0) return -1;
  return SystemFileOps().FTruncate(fd, size);
}

int FailingDisk::Rename(const char* from, const char* to) {
  if (Write(false) != 0) return -1;
  return SystemFileOps().Rename(from, to);
}

int FailingDisk::Unlink(const char* path) {
  if (Write(true) != 0) return -1;
  return SystemFileOps().Unlink(path);
}

int FailingDisk::Mkdir(const char* path, mode_t mode) {
  if (Write(false) != 0) return -1;
  return SystemFileOps().Mkdir(path, mode);
}

int FailingDisk::Rmdir(const char* path) {
  if (Write(true) != 0) return -1;
  return SystemFileOps().Rmdir(path);
}

}  // namespace faildisk
