#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/BaseMutex.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNDeviceConfig.h"
#include "engine/runtime/QNSync.h"
#include "engine/runtime/QNThread.h"
#include "engine/runtime/RuntimeEntryPoints.h"
#include "testsupport/engine/stepped_clock.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string UniqueName(const char* tag) {
  static int counter = 0;
  return std::string("qntest-") + tag + "-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++);
}

class SyncTest : public ::testing::Test {
 protected:
  POSIXServiceProvider provider;
};

TEST_F(SyncTest, NamedSemaphoreIsPrivateToTheOwner) {
  const std::string name = UniqueName("named");
  BaseSemaphore sem(&provider);
  ASSERT_TRUE(sem.InitializeSemaphore(0, 1, name.c_str(), false));
  struct stat st {};
  const std::string path = "/dev/shm/sem.opal." + name;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_STREQ(sem.GetName(), name.c_str());
  EXPECT_TRUE(sem.SetEvent());
  EXPECT_TRUE(sem.TryPendSemaphore());
  sem.CloseHandle();
  EXPECT_NE(stat(path.c_str(), &st), 0) << "closing removes the name";
}

TEST_F(SyncTest, StaleNamedSemaphoreIsReplaced) {
  const std::string name = UniqueName("stale");
  const std::string full = "/opal." + name;
  sem_t* stale = sem_open(full.c_str(), O_CREAT | O_EXCL, 0600, 0);
  ASSERT_NE(stale, SEM_FAILED);
  BaseSemaphore sem(&provider);
  ASSERT_TRUE(sem.InitializeSemaphore(0, 1, name.c_str(), false));
  // The new semaphore is a different object: a count on the stale one does not reach it.
  sem_post(stale);
  EXPECT_FALSE(sem.TryPendSemaphore());
  sem_close(stale);
}

TEST_F(SyncTest, SemaphoreNameLengthLimit) {
  // "/opal." + name may be at most 250 characters.
  const std::string base = UniqueName("len");
  const std::string ok = base + std::string(244 - base.size(), 'x');
  const std::string tooLong = ok + "y";
  BaseSemaphore a(&provider);
  EXPECT_TRUE(a.InitializeSemaphore(0, 1, ok.c_str(), false));
  BaseSemaphore b(&provider);
  EXPECT_FALSE(b.InitializeSemaphore(0, 1, tooLong.c_str(), false));
  EXPECT_EQ(b.GetSystemSemaphoreHandle(), nullptr);
  EXPECT_FALSE(b.PendSemaphore(1));
  EXPECT_FALSE(b.TryPendSemaphore());
  EXPECT_FALSE(b.SetEvent());
}

TEST_F(SyncTest, EmptyNameIsUnnamedAndCounts) {
  BaseSemaphore sem(&provider);
  ASSERT_TRUE(sem.InitializeSemaphore(2, 256, "", false));
  EXPECT_EQ(sem.GetInitialCount(), 2u);
  EXPECT_EQ(sem.GetMaxCount(), 256u);
  EXPECT_TRUE(sem.TryPendSemaphore());
  EXPECT_TRUE(sem.Acquire());
  EXPECT_FALSE(sem.TryPendSemaphore());
  EXPECT_TRUE(sem.Release());
  EXPECT_TRUE(sem.PendSemaphore(0));
}

TEST_F(SyncTest, TimedSemaphoreWait) {
  BaseSemaphore sem(&provider);
  ASSERT_TRUE(sem.InitializeSemaphore(0, 1, nullptr, false));
  auto t0 = Clock::now();
  EXPECT_FALSE(sem.PendSemaphore(5));
  EXPECT_GE(MsSince(t0), 5.0);

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sem.SetEvent();
  });
  // A long deadline keeps the check meaningful on a loaded machine: the count must end the
  // wait long before the time-out would.
  t0 = Clock::now();
  EXPECT_TRUE(sem.PendSemaphore(2000));
  EXPECT_LT(MsSince(t0), 1000.0);
  releaser.join();
}

// A timed semaphore wait on its own thread, whose state in the kernel the test can read:
// -1 while it runs, then 1 taken or 0 timed out.
class SemaphoreWaiter {
 public:
  SemaphoreWaiter(BaseSemaphore& sem, uint32_t ms)
      : m_Sem(sem), m_Thread([this, ms] {
          m_Tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
          m_Result.store(m_Sem.PendSemaphore(ms) ? 1 : 0);
        }) {}
  // A test that stopped early does not sit out the limit.
  ~SemaphoreWaiter() {
    if (!Ended()) m_Sem.SetEvent();
    m_Thread.join();
  }
  bool Ended() const { return m_Result.load() != -1; }
  int Await() {
    testsupport::waitUntil([this] { return Ended(); }, 10000);
    return m_Result.load();
  }
  pthread_t Handle() { return m_Thread.native_handle(); }
  // Asleep in the kernel's futex wait, as its current system call shows.
  bool InFutexWait() const {
    const pid_t tid = m_Tid.load();
    if (tid == 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    if (!(in >> call)) return false;  // "running"
#ifdef SYS_futex_time64
    if (call == SYS_futex_time64) return true;
#endif
    return call == SYS_futex;
  }

 private:
  BaseSemaphore& m_Sem;
  std::atomic<pid_t> m_Tid{0};
  std::atomic<int> m_Result{-1};
  std::thread m_Thread;
};

TEST_F(SyncTest, ATimedSemaphoreWaitSleepsUntilItsCountComes) {
  // Blocked in the kernel, not waking every millisecond to look: the count wakes it.
  BaseSemaphore sem(&provider);
  ASSERT_TRUE(sem.InitializeSemaphore(0, 1, nullptr, false));
  SemaphoreWaiter waiter(sem, 60000);
  EXPECT_TRUE(testsupport::waitUntil([&] { return waiter.InFutexWait(); }, 10000, 1));
  EXPECT_FALSE(waiter.Ended());
  EXPECT_TRUE(sem.SetEvent());
  EXPECT_EQ(waiter.Await(), 1);
}

std::atomic<int> g_Interruptions{0};
void CountInterruption(int) { g_Interruptions.fetch_add(1); }

TEST_F(SyncTest, ASignalDoesNotEndATimedSemaphoreWait) {
  // A handler installed without SA_RESTART: the wait sees EINTR and must go on to its deadline.
  struct Handler {
    struct sigaction previous {};
    bool installed = false;
    Handler() {
      struct sigaction action {};
      action.sa_handler = CountInterruption;
      sigemptyset(&action.sa_mask);
      installed = sigaction(SIGUSR2, &action, &previous) == 0;
    }
    ~Handler() {
      if (installed) sigaction(SIGUSR2, &previous, nullptr);
    }
  } handler;
  ASSERT_TRUE(handler.installed);
  g_Interruptions.store(0);
  BaseSemaphore sem(&provider);
  ASSERT_TRUE(sem.InitializeSemaphore(0, 1, nullptr, false));
  SemaphoreWaiter waiter(sem, 60000);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return waiter.InFutexWait(); }, 10000, 1));
    ASSERT_EQ(pthread_kill(waiter.Handle(), SIGUSR2), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return g_Interruptions.load() == i; }, 10000, 1));
  }
  // Back asleep after the last one, still without a count.
  EXPECT_TRUE(testsupport::waitUntil([&] { return waiter.InFutexWait(); }, 10000, 1));
  EXPECT_FALSE(waiter.Ended());
  EXPECT_TRUE(sem.SetEvent());
  EXPECT_EQ(waiter.Await(), 1);
}

TEST_F(SyncTest, ManualResetEventReleasesEveryWaiter) {
  BaseEvent ev(&provider);
  ASSERT_TRUE(ev.InitializeEvent(true, false));
  EXPECT_FALSE(ev.TryPendEvent());
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { passed += ev.PendEvent(0) ? 1 : 0; });
  EXPECT_TRUE(ev.SetEvent());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(passed.load(), 3);
  EXPECT_TRUE(ev.TryPendEvent());
  EXPECT_TRUE(ev.TryPendEvent());
  EXPECT_TRUE(ev.PendEvent(1));
}

TEST_F(SyncTest, AutoResetEventReleasesOneWaiterPerSignal) {
  BaseEvent ev(&provider);
  ASSERT_TRUE(ev.InitializeEvent(false, false));
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { passed += ev.PendEvent(0) ? 1 : 0; });
  for (int round = 1; round <= 3; ++round) {
    ev.SetEvent();
    const auto t0 = Clock::now();
    while (passed.load() < round && MsSince(t0) < 5000) std::this_thread::yield();
    // Give a second waiter the chance to slip through wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(passed.load(), round);
  }
  for (auto& t : waiters) t.join();
}

TEST_F(SyncTest, AutoResetSignalsDoNotAccumulate) {
  BaseEvent ev(&provider);
  ASSERT_TRUE(ev.InitializeEvent(false, false));
  ev.SetEvent();
  ev.SetEvent();
  EXPECT_TRUE(ev.TryPendEvent());
  EXPECT_FALSE(ev.TryPendEvent());
  EXPECT_FALSE(ev.PendEvent(5));
}

TEST_F(SyncTest, InitiallySignalledEventAndNativeHandle) {
  BaseEvent ev(&provider);
  ASSERT_TRUE(ev.InitializeEvent(false, true));
  POSIXEvent* native = ev.GetSystemEventHandle();
  ASSERT_NE(native, nullptr);
  EXPECT_FALSE(native->GetManualReset());
  EXPECT_TRUE(native->GetInitialState());
  EXPECT_TRUE(provider.PendEventHandle(native, 1));
  EXPECT_FALSE(provider.PendEventHandle(native, 1));
  native->Signal();
  native->Reset();
  EXPECT_FALSE(ev.TryPendEvent());
  EXPECT_FALSE(provider.PendEventHandle(nullptr, 1));
  // Initialised again: a fresh native event with the new flags.
  ASSERT_TRUE(ev.InitializeEvent(true, true));
  EXPECT_TRUE(ev.GetSystemEventHandle()->GetManualReset());
  EXPECT_TRUE(ev.TryPendEvent());
  EXPECT_TRUE(ev.TryPendEvent());
}

TEST_F(SyncTest, FailedEventCreationGivesANullEventAndCarriesOn) {
  const struct {
    int step;
    const char* text;
  } cases[] = {{1, "\n ERROR:  Cannot Create Mutex!"},
               {2, "\n ERROR:  Cannot Use Monotonic Clock!"},
               {3, "\n ERROR:  Cannot Create Conditional!"}};
  for (const auto& c : cases) {
    BaseEvent ev(&provider);
    POSIXEvent::FailNextCreateForTest(c.step);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ev.InitializeEvent(true, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
    EXPECT_EQ(ev.GetSystemEventHandle(), nullptr);
    EXPECT_FALSE(ev.PendEvent(1));
    EXPECT_FALSE(ev.SetEvent());
    EXPECT_FALSE(ev.TryPendEvent());
    // The next creation works again.
    EXPECT_TRUE(ev.InitializeEvent(true, false));
  }
}

TEST_F(SyncTest, ElapsedTimeAdvancesWhileSleeping) {
  const uint32_t stamp = provider.GetTime();
  EXPECT_TRUE(provider.Sleep(100));
  const uint32_t ms = provider.GetDurationMS(stamp);
  EXPECT_GE(ms, 100u);
  // Processor time would read about 0; the upper bound leaves room for a loaded machine.
  EXPECT_LE(ms, 500u);
}

TEST(ServiceProviderClock, DurationAcrossTheWrap) {
  // A stamp 2 s before the u32 microsecond wrap, read 1 s after it.
  EXPECT_EQ(POSIXServiceProvider::DurationMS(1000000u, 0xFFFFFFFFu - 1999999u), 3000u);
  EXPECT_EQ(POSIXServiceProvider::DurationMS(5000u, 5000u), 0u);
  EXPECT_EQ(POSIXServiceProvider::DurationMS(1999u, 1000u), 0u);
}

TEST(ServiceProviderClock, TheWorkClockStaysRealWhileTheTestClockSteps) {
  enginetest::SteppedClock clock;
  POSIXServiceProvider provider;
  const uint32_t board = provider.GetTime();
  const uint64_t work = WorkClockMs();
  clock.Step(3600000);
  // An hour on the board's clock, real time on the work clock.
  EXPECT_EQ(provider.GetTime() - board, 3600000u * 1000u);
  EXPECT_LT(WorkClockMs() - work, 3600000u);
  // The work clock goes on while the board's clock stands.
  const uint64_t later = WorkClockMs();
  EXPECT_TRUE(testsupport::waitUntil([&] { return WorkClockMs() > later; }, 20000));
  EXPECT_EQ(provider.GetTime() - board, 3600000u * 1000u);
  // The wall clock is the system's.
  EXPECT_NEAR(static_cast<double>(WallClockMs() / 1000), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST_F(SyncTest, UnsupportedOperationsAnswerFalseAtOnce) {
  void* handles[2] = {nullptr, nullptr};
  uint32_t index = 9;
  EXPECT_FALSE(provider.PendMultipleObjects(2, handles, true, 0, &index));
  EXPECT_FALSE(provider.ResetDvc(nullptr, nullptr));
  EXPECT_FALSE(provider.NotifyQNReady(nullptr, nullptr));
  EXPECT_EQ(provider.GetAssetManager(), nullptr);
  EXPECT_EQ(provider.GetConfiguration(), nullptr);
  // Without a device configuration file the configuration is still stored.
  testsupport::TempDir dir;
  SetDeviceConfigFoldersForTest(dir.path().c_str(), dir.path().c_str());
  QuenbyConfiguration config;
  EXPECT_FALSE(provider.SetConfiguration(&config));
  SetDeviceConfigFoldersForTest(nullptr, nullptr);
  EXPECT_EQ(provider.GetConfiguration(), &config);
}

TEST(ServiceProviderSingleton, OneProviderUntilReleased) {
  IXServiceProvider* a = GetServiceProvider();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetServiceProvider(), a);
  EXPECT_EQ(a->GetLogger(), GetLogger());
  ReleaseServiceProvider();
  IXServiceProvider* b = GetServiceProvider();
  ASSERT_NE(b, nullptr);
  ReleaseServiceProvider();
}

// An event or a counting semaphore on a provider, waited for with a limit.
class Waitable {
 public:
  Waitable(bool semaphore, IXServiceProvider* provider) : m_Semaphore(semaphore), m_Event(provider), m_Count(provider) {
    if (semaphore) EXPECT_TRUE(m_Count.InitializeSemaphore(0, 1, nullptr, false));
    else EXPECT_TRUE(m_Event.InitializeEvent(false, false));
  }
  bool Wait(uint32_t ms) { return m_Semaphore ? m_Count.PendSemaphore(ms) : m_Event.PendEvent(ms); }
  void Signal() { EXPECT_TRUE(m_Semaphore ? m_Count.SetEvent() : m_Event.SetEvent()); }

 private:
  bool m_Semaphore;
  BaseEvent m_Event;
  BaseSemaphore m_Count;
};

// A wait on its own thread: -1 while it runs, then 1 taken or 0 timed out.
class Waiter {
 public:
  Waiter(Waitable& w, uint32_t ms) : m_Thread([this, &w, ms] { m_Result.store(w.Wait(ms) ? 1 : 0); }) {}
  ~Waiter() { m_Thread.join(); }
  int Result() const { return m_Result.load(); }
  bool Ended() const { return m_Result.load() != -1; }
  // The result once the wait has ended by itself (-1 if it has not within 10 s).
  int Await() {
    testsupport::waitUntil([this] { return Ended(); }, 10000);
    return Result();
  }

 private:
  std::atomic<int> m_Result{-1};
  std::thread m_Thread;
};

constexpr bool kKinds[] = {false, true};  // event, semaphore
const char* KindName(bool semaphore) { return semaphore ? "semaphore" : "event"; }

TEST_F(SyncTest, OnTheTestClockATimedWaitOutlastsRealTimeUntilTheClockPassesItsLimit) {
  for (bool semaphore : kKinds) {
    SCOPED_TRACE(KindName(semaphore));
    enginetest::SteppedClock clock;
    Waitable w(semaphore, &provider);
    {
      // Five times its limit of real time and one millisecond short of it on the clock:
      // still waiting, so the signal is taken.
      Waiter waiter(w, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      clock.Step(19);
      w.Signal();
      EXPECT_EQ(waiter.Await(), 1);
    }
    {
      const uint32_t before = clock.NowMs();
      Waiter waiter(w, 20);
      ASSERT_TRUE(clock.StepUntil([&] { return waiter.Ended(); }, 5));
      EXPECT_EQ(waiter.Result(), 0);
      EXPECT_GE(clock.NowMs() - before, 20u);
    }
  }
}

TEST_F(SyncTest, AWaitWhoseTestClockGoesEndsOnTheMonotonicClock) {
  for (bool semaphore : kKinds) {
    SCOPED_TRACE(KindName(semaphore));
    auto clock = std::make_unique<enginetest::SteppedClock>();
    Waitable w(semaphore, &provider);
    Waiter waiter(w, 20);
    clock.reset();
    EXPECT_EQ(waiter.Await(), 0);
  }
}

TEST_F(SyncTest, OnTheTestClockASleepEndsOnceTheClockHasPassedIt) {
  enginetest::SteppedClock clock;
  const auto sleepInTheBackground = [this](uint32_t ms, std::atomic<bool>& done) {
    return std::thread([this, ms, &done] {
      provider.Sleep(ms);
      done.store(true);
    });
  };
  // A minute of the engine's time stepped through takes no minute of real time, and it is
  // not over before the clock has passed it.
  std::atomic<bool> slept{false};
  const uint32_t before = clock.NowMs();
  std::thread sleeper = sleepInTheBackground(60000, slept);
  EXPECT_TRUE(clock.StepUntil([&] { return slept.load(); }, 1000, 20000));
  sleeper.join();
  EXPECT_GE(clock.NowMs() - before, 60000u);
  // While the clock stands a pause ends all the same: the engine's polling loops go on.
  std::atomic<bool> paused{false};
  std::thread pauser = sleepInTheBackground(20, paused);
  EXPECT_TRUE(testsupport::waitUntil([&] { return paused.load(); }, 20000));
  pauser.join();
}

// The host's side of the command streams waits on its own time.
TEST(ServiceProviderClock, TheProcessProviderKeepsTheMonotonicClockUnderATestClock) {
  enginetest::SteppedClock clock;
  IXServiceProvider* process = ProcessServiceProvider();
  const uint32_t stamp = process->GetTime();
  for (bool semaphore : kKinds) {
    SCOPED_TRACE(KindName(semaphore));
    Waitable w(semaphore, process);
    Waiter waiter(w, 20);
    EXPECT_EQ(waiter.Await(), 0);
  }
  EXPECT_GE(process->GetDurationMS(stamp), 40u);
}

TEST(BaseMutexTest, TryPendSeesTheHolder) {
  BaseMutex m;
  EXPECT_TRUE(m.Acquire());
  bool other = true;
  std::thread([&] { other = m.TryPend(); }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(m.Release());
  EXPECT_TRUE(m.TryPend());
  EXPECT_TRUE(m.Release());
}

}  // namespace

}  // namespace READER_UNITY_ID
