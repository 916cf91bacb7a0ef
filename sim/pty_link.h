// A raw pseudo-terminal whose slave is reached through a symlink at `link`, for a
// simulated peer that a daemon opens as its serial line.
#pragma once

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace sim {

// Opens the pair and links the slave at `link` (replacing what was there); on
// failure says why on standard error and returns false.
inline bool openLinkedPty(const std::string& link, int* master, int* slave, std::string* slaveName = nullptr) {
  char name[256] = {};
  termios tio{};
  cfmakeraw(&tio);
  if (openpty(master, slave, name, &tio, nullptr) != 0) {
    std::perror("openpty");
    return false;
  }
  unlink(link.c_str());
  if (symlink(name, link.c_str()) != 0) {
    std::perror("symlink");
    return false;
  }
  if (slaveName) *slaveName = name;
  return true;
}

}  // namespace sim
