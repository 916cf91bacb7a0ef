#include "engine/usb/FrameKeys.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "engine/usb/frame_keys.h"

namespace framekeys {
namespace {

std::atomic<uint16_t (*)()> g_Source{nullptr};

}  // namespace

uint16_t K70StartKey() { return frame_keys::kK70StartKey; }
uint16_t K70SAStreamKey() { return frame_keys::kK70SAStreamKey; }

uint16_t RandomKey() {
  uint16_t (*source)() = g_Source.load();
  if (source != nullptr) return source();
  uint16_t key = 0;
  // Two bytes never come short from getrandom once the pool is ready; retry on a signal.
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = getrandom(&key, sizeof key, 0);
    if (n == static_cast<ssize_t>(sizeof key)) return key;
    if (n < 0 && errno != EINTR) break;
  }
  return key;
}

void SetRandomKeySourceForTest(uint16_t (*source)()) { g_Source.store(source); }

}  // namespace framekeys
