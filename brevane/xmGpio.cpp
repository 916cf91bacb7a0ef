/*
 * Sets up output and input pins and writes their values through small text files. Both entry
 * points try the relay device first for the relay pin and fall back to sysfs, under one lock that
 * keeps their steps from mixing.
 */
#include "brevane/xmGpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/fixed_paths.h"

namespace brevane {
namespace {
std::mutex gGpioMutex;

// Writes text to an existing file; nothing when it does not open.
bool writeFile(const std::string& path, const char* text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  size_t n = std::strlen(text);
  bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

std::string relayDevice() { return platform::fixedPath("/dev/output/relay"); }

bool relayDeviceOpens() {
  int fd = ::open(relayDevice().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string pinFile(int pin, const char* leaf) {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/%s", pin, leaf);
  return platform::fixedPath(path);
}
}  // namespace

void gpioInit(int pin, bool output) {
  std::lock_guard<std::mutex> lock(gGpioMutex);
  // A relay device that opens needs no export or direction.
  if (pin == kRelayPin && relayDeviceOpens()) return;
  char number[16];
  std::snprintf(number, sizeof number, "%d", pin);
  writeFile(platform::fixedPath("/sys/class/gpio/export"), number);
  writeFile(pinFile(pin, "direction"), output ? "out" : "in");
}

void gpioSetValue(int pin, int value) {
  std::lock_guard<std::mutex> lock(gGpioMutex);
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  // The device is tried on each write, so a failed open or short write still reaches the sysfs
  // pin.
  if (pin == kRelayPin && writeFile(relayDevice(), text)) return;
  writeFile(pinFile(pin, "value"), text);
}

}  // namespace brevane
