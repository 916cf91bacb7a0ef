#include "engine/usb/FrameKeys.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "engine/usb/frame_keys.h"

namespace framekeys {
namespace {

std::atomic<uint16_t> g_StartKey{frame_keys::kK70StartKey};
std::atomic<uint16_t> g_SAStreamKey{frame_keys::kK70SAStreamKey};
std::atomic<uint16_t (*)()> g_Source{nullptr};

}  // namespace

uint16_t K70StartKey() { return g_StartKey.load(); }
uint16_t K70SAStreamKey() { return g_SAStreamKey.load(); }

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

void ResetForTest() {
  g_StartKey.store(frame_keys::kK70StartKey);
  g_SAStreamKey.store(frame_keys::kK70SAStreamKey);
  g_Source.store(nullptr);
}

}  // namespace framekeys
