// The service's epoll loop: each ready descriptor's handler runs on a detached thread of its own.
//
// A descriptor's handler never runs twice at once: a start that finds it busy marks it pending
// and the running one goes round once more, so no readiness is lost (edge-triggered ones included).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class EventLoop {
 public:
  static const int MAX_EVENTS = 4;
  static const int WAIT_MS = 1;

  // Throws std::runtime_error "Unable to create event FD".
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Registers `fd` for `events` with its handler; false when epoll refuses it.
  bool add(int fd, uint32_t events, std::function<void()> handler);

  // One pass: waits at most WAIT_MS for up to MAX_EVENTS ready descriptors and starts their handlers.
  void runOnce();

  // Waits up to `limit` for running handlers to end; true when none runs.
  bool waitIdle(std::chrono::milliseconds limit);

  int fd() const { return epfd_; }

 private:
  struct Entry {
    std::function<void()> fn;
    std::mutex running;
    std::atomic<bool> pending{false};
  };
  static void run(Entry& entry);

  int epfd_ = -1;
  std::map<int, std::shared_ptr<Entry>> function_map;
  std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
};
