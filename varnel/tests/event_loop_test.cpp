// The event loop: handlers off the loop's thread, one run per descriptor at a time, nothing lost.
#include "event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace READER_UNITY_ID {

// Adds 1 to the eventfd's counter. An eventfd takes exactly eight bytes per write, and each write
// is a fresh edge for an EPOLLET watcher even if the counter was never read.
void signal(int fd) {
  uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
}

// Drives the loop on the calling thread, testing `done` before each pass. The final call to `done`
// lets a result of the last pass still count.
template <typename Pred>
bool spin(EventLoop& loop, Pred done, int passes = 3000) {
  for (int i = 0; i < passes && !done(); ++i) loop.runOnce();
  return done();
}

TEST(EventLoopTest, EdgeArrivingWhileTheHandlerRunsIsNotLost) {
  EventLoop loop;
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<int> runs{0}, concurrent{0}, maxConcurrent{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE(loop.add(fd, EPOLLIN | EPOLLET, [&] {
    int now = ++concurrent;
    maxConcurrent = std::max(maxConcurrent.load(), now);
    // Only the first run blocks; the second must pass straight through to finish.
    if (++runs == 1) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    --concurrent;
  }));
  signal(fd);
  ASSERT_TRUE(spin(loop, [&] { return runs == 1; }));
  signal(fd);  // a new edge while the first run still works
  // These passes give the loop its chance to start a second run beside the blocked one, which
  // maxConcurrent would record as 2.
  for (int i = 0; i < 50; ++i) loop.runOnce();
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(spin(loop, [&] { return runs == 2; }));
  // `runs` reaches 2 before that handler has returned, and the handler uses this test's locals by
  // reference, so it must be finished before they go.
  EXPECT_TRUE(loop.waitIdle(std::chrono::seconds(5)));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(maxConcurrent, 1);
  close(fd);
}

TEST(EventLoopTest, LevelTriggeredHandlerRunsOffTheLoopThread) {
  EventLoop loop;
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  const auto loopThread = std::this_thread::get_id();
  std::atomic<bool> offThread{false}, ran{false};
  loop.add(fd, EPOLLIN, [&] {
    uint64_t n;
    if (read(fd, &n, sizeof(n)) > 0) {
      // Stored before `ran`, so once the spin sees `ran` the thread check is already in place.
      offThread = std::this_thread::get_id() != loopThread;
      ran = true;
    }
  });
  int unmapped = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // ready, but its handler is not in the table
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = unmapped;
  // Registered with epoll directly, past loop.add. It is level-triggered and never read, so it
  // stays ready on every pass while the handler for `fd` must still get its turn.
  epoll_ctl(loop.fd(), EPOLL_CTL_ADD, unmapped, &ev);
  signal(fd);
  EXPECT_TRUE(spin(loop, [&] { return ran.load(); }));
  EXPECT_TRUE(offThread);
  EXPECT_TRUE(loop.waitIdle(std::chrono::seconds(5)));
  EXPECT_FALSE(loop.add(-1, EPOLLIN, [] {})) << "a refused registration is reported";
  close(fd);
  close(unmapped);
}

}  // namespace READER_UNITY_ID
