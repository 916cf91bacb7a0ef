/*
 * Replaces a file as a whole and reads one back under a size limit. Writing fills a temporary,
 * flushes it and renames it over the path, so a failure on the way leaves the old file in place.
 * Reading checks the opened descriptor, not the path, then loads up to the size seen at that
 * moment.
 */
#include "engine/runtime/SecureFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace securefile {

int WriteAtomically(const char* path, const uint8_t* data, size_t size) {
  if (!path || !*path || (!data && size)) return -1;
  std::string name = std::string(path) + ".XXXXXX";
  const int fd = ::mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) return -1;
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so the path does not come to name data still missing from the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(name.c_str(), path) == 0;
  if (!ok) ::unlink(name.c_str());
  return ok ? 0 : -1;
}

ReadResult ReadRegular(const char* path, uint64_t maxSize, std::vector<uint8_t>& out) {
  if (!path) return ReadResult::Unreadable;
  // Non-blocking so a FIFO at the path is refused below instead of waiting for a writer;
  // reads of a regular file are unaffected.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ReadResult::Unreadable;
  struct stat st;
  ReadResult r = ReadResult::Ok;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    r = ReadResult::Unreadable;
  } else if (uint64_t(st.st_size) > maxSize) {
    r = ReadResult::TooLarge;
  } else {
    // A file that shrinks from 100 to 60 bytes meanwhile gives Short, with 60 bytes in out;
    // refused files leave out untouched.
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != out.size()) r = ReadResult::Short;
    out.resize(done);
  }
  ::close(fd);
  return r;
}

}  // namespace securefile
