/*
 * Waits on epoll and hands each ready descriptor that has a handler to a detached thread. That
 * thread enters run(), where the entry's mutex and pending flag keep one handler from overlapping
 * itself, while a shared counter lets waitIdle() see when all have finished.
 */
#include "event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "time_source.h"

EventLoop::EventLoop() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) throw std::runtime_error("Unable to create event FD");
}

EventLoop::~EventLoop() {
  if (epfd_ >= 0) close(epfd_);
}

bool EventLoop::add(int fd, uint32_t events, std::function<void()> handler) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  const bool ok = epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(handler);
  function_map[fd] = entry;
  return ok;
}

void EventLoop::run(Entry& entry) {
  entry.pending = true;
  // Checked again after the lock is released: a start that failed to get the lock just after the
  // inner loop ended is picked up here.
  while (entry.pending.load()) {
    std::unique_lock<std::mutex> lock(entry.running, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the running one sees `pending` and goes round again
    while (entry.pending.exchange(false)) entry.fn();
  }
}

void EventLoop::runOnce() {
  epoll_event events[MAX_EVENTS];
  const int n = epoll_wait(epfd_, events, MAX_EVENTS, WAIT_MS);
  // A failed wait returns -1, so the loop is skipped.
  for (int i = 0; i < n; ++i) {
    auto it = function_map.find(events[i].data.fd);
    if (it == function_map.end()) continue;
    std::shared_ptr<Entry> entry = it->second;
    std::shared_ptr<std::atomic<int>> inFlight = inFlight_;
    // Counted before the thread starts, or waitIdle() could see zero while a handler is about to
    // run.
    ++*inFlight;
    std::thread([entry, inFlight] {
      run(*entry);
      --*inFlight;
    }).detach();
  }
}

bool EventLoop::waitIdle(std::chrono::milliseconds limit) {
  const auto deadline = TimeSource::now() + limit;
  while (inFlight_->load() > 0) {
    if (TimeSource::now() >= deadline) return false;
    TimeSource::sleepMs(1);
  }
  return true;
}
