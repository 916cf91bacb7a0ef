// Waiting with a deadline on a state that gives no signal to wait on (a file, a counter kept
// by another thread).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Asks `done` every pollMs until it holds or timeoutMs has passed; whether it held.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs, int pollMs = 5) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}

}  // namespace testsupport
