// Runs a stop (an engine's shutdown) on its own thread and waits for it with a deadline. A stop
// that does not return leaves threads that cannot be joined, so the test binary ends there.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace testsupport {

// Milliseconds `stop` took; a failure and the end of the process after `timeoutSeconds`.
inline double stopWithin(const std::function<void()>& stop, int timeoutSeconds, const std::string& what) {
  const auto start = std::chrono::steady_clock::now();
  std::packaged_task<void()> task(stop);
  std::future<void> stopped = task.get_future();
  std::thread stopper(std::move(task));
  if (stopped.wait_for(std::chrono::seconds(timeoutSeconds)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return within " << timeoutSeconds << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  stopper.join();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace testsupport
