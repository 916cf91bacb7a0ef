// A stand-in for the database's file calls (SetFileOpsForTest) that plays a failing disk: the
// system's calls, but from the n-th write (or sync) on every one fails, as a disk that has
// gone bad or full does. Reads work, so what a failed call left can be read back, unless the
// whole disk fails; or one read or one open fails alone. The disk is sound again once the
// stand-in goes, as a storage card that dropped out and came back.
// Syncs that do not fail are skipped: the state is read back in this process.
#pragma once

#include <cstddef>

#include "testsupport/engine/pass_on_file_ops.h"

namespace faildisk {

enum class Fault {
  kWritesFail,   // every write from the n-th on fails with EIO, and so does every sync after it
  kWritesShort,  // the n-th write puts down half its bytes, every later one fails with ENOSPC,
                 // and so does every sync after it; removals still work
  kSyncsFail,    // every sync from the n-th on fails with EIO after its bytes were written
  kAllFail,      // every write from the n-th on fails with EIO, and so does every sync and
                 // every read after it: nothing can be read back
  kSyncsAndReadsFail,  // every sync from the n-th on fails with EIO, and so does every read
                       // after it; writes go through
  kReadFails,    // the n-th read fails with EIO, alone
  kOpenFails,    // the n-th opening of a file that is there fails with EIO, alone
};

const char* NameOf(Fault fault);

class FailingDisk : public enginetest::PassOnFileOps {
 public:
  // Installed at once; n counts from 1.
  FailingDisk(Fault fault, int n) : fault_(fault), n_(n) {}

  int Open(const char* path, int flags, mode_t mode) override;
  ssize_t PRead(int fd, void* buffer, size_t size, off_t at) override;
  ssize_t PWrite(int fd, const void* buffer, size_t size, off_t at) override;
  int FSync(int fd) override;
  int FDataSync(int fd) override;
  int FTruncate(int fd, off_t size) override;
  int Rename(const char* from, const char* to) override;
  int Unlink(const char* path) override;
  int Mkdir(const char* path, mode_t mode) override;
  int Rmdir(const char* path) override;

  // Whether the n-th call came, and so some call failed.
  bool Reached() const { return failing_; }
  // The calls the fault counts: writes, syncs, reads or openings.
  int Counted() const;
  int writes = 0, syncs = 0, reads = 0, opens = 0;  // counted so far

 private:
  // Counts a write (a removal only where removals fail) and tells whether it fails: -1 fails
  // it, 0 lets it through, 1 lets half of it through.
  int Write(bool removal);
  bool SyncFails();
  // Whether reads fail from now on.
  bool ReadsFail() const { return failing_ && (fault_ == Fault::kAllFail || fault_ == Fault::kSyncsAndReadsFail); }

  Fault fault_;
  int n_;
  bool failing_ = false;
};

}  // namespace faildisk
