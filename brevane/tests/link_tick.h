// The 10 ms tick on a thread of its own, as the timer signal runs it, for tests whose
// simulated terminals answer over UDP. A tick that ran while an answer is still on its way
// would end the wait for it on a loaded machine: while the controller waits and a terminal's
// answer is still to come (a frame waiting at a terminal or being answered, or a datagram
// or line not yet taken by the controller), the tick waits for it, at most a second.
#pragma once

#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "brevane/xmAux.h"
#include "brevane/xmPoll.h"
#include "sim/brevane-term/term_sim.h"
#include "testsupport/wait.h"

namespace brevane {
namespace test {

class LinkTick {
 public:
  LinkTick() {
    thread_ = std::thread([this] {
      while (!stop_) {
        testsupport::waitUntil([this] { return stop_ || !answerOnItsWay(); }, 1000, 1);
        checkMainLoop = 0;
        timerHandler(SIGALRM);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~LinkTick() {
    stop_ = true;
    thread_.join();
  }
  LinkTick(const LinkTick&) = delete;
  LinkTick& operator=(const LinkTick&) = delete;

  static bool answerOnItsWay() {
    if (timerA.load() <= 0) return false;
    if (!sim::TermSim::allIdle()) return true;
    int unread = 0;
    const int s = term[0].listenSocket.load();
    if (s >= 0 && ::ioctl(s, FIONREAD, &unread) == 0 && unread > 0) return true;
    return circHeadT.load() != __atomic_load_n(&circTailT, __ATOMIC_ACQUIRE);
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test
}  // namespace brevane
