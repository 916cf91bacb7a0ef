// Opening the state files: regular files only, never through a symbolic link,
// mode 0600 in a 0700 directory, created exclusively when missing.
#pragma once

#include <sys/types.h>

#include <string>

namespace brevane {

struct StateFile {
  int fd = -1;
  off_t size = -1;  // -1 when the status call failed
};

// Opens (creating when missing) stateDir + name for reading and writing with
// synchronous writes.
StateFile openStateFile(const std::string& name);
// Reports an error line on standard error and to syslog at error priority.
void reportError(const char* text);
// Reports "Fatal Error: <text>" and ends the process with status 1.
[[noreturn]] void fatalError(const char* text);

}  // namespace brevane
