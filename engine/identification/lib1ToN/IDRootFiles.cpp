#include "engine/identification/lib1ToN/IDRootFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace idroot {

Kind KindOf(const char* path) {
  struct stat st;
  if (path == nullptr) return Kind::Unknown;
  if (::lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Kind::Missing : Kind::Unknown;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISDIR(st.st_mode)) return Kind::Folder;
  if (S_ISREG(st.st_mode)) return st.st_nlink > 1 ? Kind::Link : Kind::File;
  return Kind::Other;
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
  return std::rename(from, to) == 0;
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
  return ::fstat(g_fd, &held) == 0 && ::lstat(LockPath(root).c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

RootLock::Result RootLock::Acquire(const char* root) {
  if (root == nullptr) return kFailed;
  if (g_fd >= 0 && !g_lost && g_root == root && StillThere(root)) return kHeld;
  Release();
  for (int tries = 0; tries < kLockTries; ++tries) {
    const int fd = ::open(LockPath(root).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return kFailed;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return kFailed;
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const bool elsewhere = errno == EWOULDBLOCK;
      ::close(fd);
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
  if (g_fd >= 0) ::close(g_fd);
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
