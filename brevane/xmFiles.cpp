/*
 * Opens the unit's state files with checks on what was opened, and reports errors on standard
 * error and syslog. An open that fails leaves fd at -1 for the caller to test; a successful one
 * hands over the descriptor.
 */
#include "brevane/xmFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "brevane/settings.h"
#include "platform/brevane/syslog.h"

namespace brevane {
namespace {
// mkdir -p; directories made here get 0700.
void makeDirs(const std::string& dir) {
  // Starting at 1 skips a leading slash. Results are ignored, since mkdir fails harmlessly on
  // parts that exist.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (!part.empty()) ::mkdir(part.c_str(), 0700);
    }
  }
}
}  // namespace

StateFile openStateFile(const std::string& name) {
  StateFile f;
  const std::string& dir = settings().stateDir;
  makeDirs(dir);
  // No separator is added, so stateDir has to end in a slash.
  std::string path = dir + name;
  const int flags = O_RDWR | O_SYNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return f;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    f.fd = fd;
    return f;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return f;
  }
  if ((st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
  f.fd = fd;
  f.size = st.st_size;
  return f;
}

void reportError(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  platform::syslogLayer::log(LOG_ERR, "%s", text);
}

void fatalError(const char* text) {
  std::fprintf(stderr, "Fatal Error: %s\n", text);
  platform::syslogLayer::log(LOG_ERR, "Fatal Error: %s.", text);
  std::exit(1);
}

}  // namespace brevane
