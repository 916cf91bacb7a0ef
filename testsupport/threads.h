// The number of threads this process runs now (from /proc/self/task), or -1 when it cannot
// be read.
#pragma once

#include <dirent.h>

namespace testsupport {

inline int processThreadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

}  // namespace testsupport
