#include "engine/identification/lib1ToN/IDRootFiles.h"

#include "engine/runtime/FileOps.h"
#include "engine/runtime/IFileService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace idroot {

Kind KindOf(const char* path, uint64_t& size) {
  struct stat st;
  size = 0;
  if (path == nullptr) return Kind::Unknown;
  if (::lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Kind::Missing : Kind::Unknown;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  if (!S_ISREG(st.st_mode)) return Kind::Other;
  if (st.st_nlink > 1) return Kind::Link;
  size = uint64_t(st.st_size);
  return Kind::File;
}

Kind KindOf(const char* path) {
  uint64_t size;
  return KindOf(path, size);
}

bool ListNames(const char* folder, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = folder != nullptr ? ::opendir(folder) : nullptr;
  if (dir == nullptr) return false;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  const bool read = errno == 0;
  ::closedir(dir);
  return read;
}

bool Rename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr || !WriteAllowed() || KindOf(to) != Kind::Missing) return false;
  return FileOps().Rename(from, to) == 0;
}

bool RenameOver(const char* from, const char* to) {
  return from != nullptr && to != nullptr && WriteAllowed() && FileOps().Rename(from, to) == 0;
}

bool SyncFile(IFileService* files, FILE* file) {
  if (files == nullptr || file == nullptr || files->fflush(file) != 0) return false;
  // A stream of a host's own that is no descriptor is the host's to make durable.
  const int fd = ::fileno(file);
  return fd < 0 || FileOps().FDataSync(fd) == 0;
}

bool SyncFolder(const char* folder) {
  if (folder == nullptr) return false;
  const int fd = FileOps().Open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool synced = FileOps().FSync(fd) == 0;
  FileOps().Close(fd);
  return synced;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

int g_fd = -1;
bool g_lost = false;
std::string g_root;
constexpr int kLockTries = 8;

std::string LockPath(const char* root) { return std::string(root) + "/" + RootLock::kFileName; }

// Whether the held descriptor is still the file at the root's lock path.
bool StillThere(const char* root) {
  struct stat held, named;
  return FileOps().FStat(g_fd, &held) == 0 && ::lstat(LockPath(root).c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

RootLock::Result RootLock::Acquire(const char* root) {
  if (root == nullptr) return kFailed;
  if (g_fd >= 0 && !g_lost && g_root == root && StillThere(root)) return kHeld;
  Release();
  for (int tries = 0; tries < kLockTries; ++tries) {
    const int fd = FileOps().Open(LockPath(root).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return kFailed;
    struct stat st;
    // A file with a second name is refused as every database file is: that name may lie
    // outside the root, and the lock would be shared with whatever uses it there.
    if (FileOps().FStat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
      FileOps().Close(fd);
      return kFailed;
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const bool elsewhere = errno == EWOULDBLOCK;
      FileOps().Close(fd);
      return elsewhere ? kHeldElsewhere : kFailed;
    }
    g_fd = fd;
    g_root = root;
    // A file removed or replaced between the open and the lock is nobody's lock: once more.
    if (StillThere(root)) return kHeld;
    Release();
  }
  return kFailed;
}

void RootLock::Release() {
  // Closed, never unlocked: a forked child shares the lock, and LOCK_UN would end the parent's.
  if (g_fd >= 0) FileOps().Close(g_fd);
  g_fd = -1;
  g_lost = false;
  g_root.clear();
}

bool RootLock::Holds(const char* root) { return g_fd >= 0 && root != nullptr && g_root == root; }

bool RootLock::Lost() {
  if (g_fd < 0) return false;
  if (!g_lost && !StillThere(g_root.c_str())) g_lost = true;
  return g_lost;
}

}  // namespace idroot
