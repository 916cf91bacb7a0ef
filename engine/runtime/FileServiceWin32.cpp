#include "engine/runtime/FileServiceWin32.h"

#include "engine/runtime/FileOps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace {

// The position of each stream this service opened, kept here: one pread or pwrite a transfer,
// no seek of the descriptor.
class Positions {
 public:
  static void Set(FILE* file, off_t at) {
    std::lock_guard<std::mutex> lock(Mutex());
    Map()[file] = at;
  }
  static bool Get(FILE* file, off_t& at) {
    std::lock_guard<std::mutex> lock(Mutex());
    const auto it = Map().find(file);
    if (it == Map().end()) return false;
    at = it->second;
    return true;
  }
  static void Forget(FILE* file) {
    std::lock_guard<std::mutex> lock(Mutex());
    Map().erase(file);
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::unordered_map<FILE*, off_t>& Map() {
    static std::unordered_map<FILE*, off_t> m;
    return m;
  }
};

// The open flags of an fopen mode ("r", "w", "a", each with an optional "+" and "b").
bool OpenFlags(const char* mode, int& flags) {
  if (mode == nullptr) return false;
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      flags = plus ? O_RDWR : O_RDONLY;
      return true;
    case 'w':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      return true;
    case 'a':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      return true;
    default:
      return false;
  }
}

}  // namespace

FILE* FileServiceWin32::fopen(const char* path, const char* mode) {
  int flags = 0;
  if (path == nullptr || !OpenFlags(mode, flags)) return nullptr;
  // O_NONBLOCK keeps a FIFO from holding the open; only regular files pass the check below.
  const int common = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  IFileOps& ops = FileOps();
  int fd = -1;
  if ((flags & O_CREAT) != 0) {
    fd = ops.Open(path, (flags & ~O_TRUNC) | O_EXCL | common, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);  // a new file is 0600 whatever the umask
    } else if (errno == EEXIST) {
      fd = ops.Open(path, (flags & ~(O_CREAT | O_TRUNC)) | common, 0);
    }
  } else {
    fd = ops.Open(path, flags | common, 0);
  }
  if (fd < 0) return nullptr;
  struct stat st;
  if (ops.FStat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ops.Close(fd);
    return nullptr;
  }
  // Truncated only once it is known to be a regular file.
  if ((flags & O_TRUNC) != 0 && st.st_size != 0 && ops.FTruncate(fd, 0) != 0) {
    ops.Close(fd);
    return nullptr;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  FILE* file = ::fdopen(fd, mode);
  if (file == nullptr) {
    ops.Close(fd);
    return nullptr;
  }
  // Unbuffered: every byte goes to the file calls at once, in fread and fwrite below, at the
  // position this service keeps for the stream.
  std::setvbuf(file, nullptr, _IONBF, 0);
  Positions::Set(file, (flags & O_APPEND) != 0 ? st.st_size : 0);
  return file;
}

namespace {

// Whole transfers at the stream's position through the file calls, which then moves past
// what was moved; the byte count moved.
template <class Call>
size_t Transfer(FILE* file, size_t bytes, Call call) {
  const int fd = ::fileno(file);
  off_t at = 0;
  const bool kept = Positions::Get(file, at);
  if (!kept) {
    const long told = std::ftell(file);  // a stream this service did not open
    if (told < 0) return 0;
    at = off_t(told);
  }
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = call(fd, done, at + off_t(done));
    if (n <= 0) break;
    done += size_t(n);
  }
  if (kept) {
    Positions::Set(file, at + off_t(done));
  } else if (std::fseek(file, long(at) + long(done), SEEK_SET) != 0) {
    return 0;
  }
  return done;
}

}  // namespace

int FileServiceWin32::fclose(FILE* file) {
  if (file == nullptr) return EOF;
  Positions::Forget(file);
  return std::fclose(file);
}

size_t FileServiceWin32::fread(void* buffer, size_t size, size_t count, FILE* file) {
  if (file == nullptr || buffer == nullptr || size == 0 || count == 0 || count > SIZE_MAX / size) return 0;
  auto* bytes = static_cast<unsigned char*>(buffer);
  const size_t done = Transfer(file, size * count, [bytes, size, count](int fd, size_t from, off_t at) {
    return FileOps().PRead(fd, bytes + from, size * count - from, at);
  });
  return done / size;
}

size_t FileServiceWin32::fwrite(const void* buffer, size_t size, size_t count, FILE* file) {
  if (file == nullptr || buffer == nullptr || size == 0 || count == 0 || count > SIZE_MAX / size) return 0;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const size_t done = Transfer(file, size * count, [bytes, size, count](int fd, size_t from, off_t at) {
    return FileOps().PWrite(fd, bytes + from, size * count - from, at);
  });
  return done / size;
}

int FileServiceWin32::fseek(FILE* file, long offset, int whence) {
  if (file == nullptr) return -1;
  off_t at = 0;
  if (!Positions::Get(file, at)) return std::fseek(file, offset, whence);
  off_t from = 0;
  struct stat st;
  switch (whence) {
    case SEEK_SET: break;
    case SEEK_CUR: from = at; break;
    case SEEK_END:
      if (FileOps().FStat(::fileno(file), &st) != 0) return -1;
      from = st.st_size;
      break;
    default: errno = EINVAL; return -1;
  }
  if ((offset < 0 && from < -off_t(offset)) || (offset > 0 && from > std::numeric_limits<off_t>::max() - offset)) {
    errno = EINVAL;
    return -1;
  }
  Positions::Set(file, from + off_t(offset));
  return 0;
}

int FileServiceWin32::fflush(FILE* file) { return file != nullptr ? std::fflush(file) : EOF; }

long FileServiceWin32::ftell(FILE* file) {
  if (file == nullptr) return -1;
  off_t at = 0;
  if (!Positions::Get(file, at)) return std::ftell(file);
  return at <= std::numeric_limits<long>::max() ? long(at) : -1;
}

// As the standard library's remove: a file, else an empty folder.
int FileServiceWin32::remove(const char* path) {
  if (path == nullptr) return -1;
  if (FileOps().Unlink(path) == 0) return 0;
  return errno == EISDIR || errno == EPERM ? FileOps().Rmdir(path) : -1;
}

int FileServiceWin32::rmdir(const char* path) { return path != nullptr && FileOps().Rmdir(path) == 0 ? 0 : 1; }

int FileServiceWin32::mkdir(const char* path) {
  if (path == nullptr) return 0;
  if (FileOps().Mkdir(path, 0700) == 0) {
    ::chmod(path, 0700);  // whatever the umask
    return 1;
  }
  struct stat st;
  return errno == EEXIST && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

uint64_t FileServiceWin32::checkfreespace(const char* path) {
  struct statvfs fs;
  if (path == nullptr || ::statvfs(path, &fs) != 0) return 0;
  // Free blocks are counted in fragments of f_frsize bytes (the block size on every
  // common file system).
  return uint64_t(fs.f_frsize) * fs.f_bfree;
}
