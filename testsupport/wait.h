// Waiting with a deadline on a state that gives no signal to wait on (a file, a counter kept
// by another thread), and moving such a state while a call waits on it.
#pragma once

#include <atomic>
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

// Runs call() here while another thread runs each() every real millisecond until call() has
// returned: for a call that returns only once something the test moves (a stepped clock) has
// moved far enough. Gives call()'s result.
template <class Each, class Call>
auto whileEachMillisecond(Each each, Call call) -> decltype(call()) {
  std::atomic<bool> returned{false};
  std::thread helper([&] {
    while (!returned.load()) {
      each();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  struct Join {
    std::atomic<bool>& returned;
    std::thread& helper;
    ~Join() {
      returned.store(true);
      helper.join();
    }
  } join{returned, helper};
  return call();
}

}  // namespace testsupport
