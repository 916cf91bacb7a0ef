#include "engine/runtime/POSIXServiceProvider.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "engine/runtime/Configuration.h"
#include "engine/runtime/IAssetManager.h"
#include "engine/runtime/QNDeviceConfig.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "engine/runtime/QNSync.h"
#include "engine/runtime/QNThread.h"
#include "engine/runtime/RuntimeEntryPoints.h"

struct ThreadHandle : QN::MemoryBase_1 {
  pthread_t thread{};
};

struct NativeSemaphore : QN::MemoryBase_1 {
  sem_t* sem = nullptr;  // points at storage for an unnamed one
  sem_t storage{};
  bool named = false;
  char fullName[256] = {};
};

namespace {

// Named semaphores live in the system namespace under this prefix.
constexpr const char* kSemaphorePrefix = "/opal.";
constexpr std::size_t kMaxSemaphoreName = 250;
// Only this process uses the engine's named semaphores: nobody else may open them.
constexpr mode_t kSemaphoreMode = 0600;

void* ThreadBody(void* arg) {
  IThread* thread = static_cast<IThread*>(arg);
  thread->Run();
  thread->Close();
  return nullptr;
}

void SleepMs(uint32_t ms) {
  timespec req{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

bool TimeReached(const timespec& now, const timespec& deadline) {
  return now.tv_sec > deadline.tv_sec ||
         (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Blocks until a count comes or the deadline passes on the monotonic clock: a count wakes it
// at once, and setting the wall clock neither ends nor stretches the wait.
bool sem_timedwait_monotonic(sem_t* sem, uint32_t timeoutMs) {
  const timespec deadline = MonotonicDeadline(timeoutMs);
  for (;;) {
    if (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;  // timed out, or no semaphore to wait on
  }
}

// One slice of a wait on the test clock: looks for a count every millisecond until the slice
// has passed on the monotonic clock.
bool PollSemaphore(sem_t* sem, uint32_t timeoutMs) {
  const timespec deadline = MonotonicDeadline(timeoutMs);
  for (;;) {
    if (sem_trywait(sem) == 0) return true;
    if (errno != EAGAIN && errno != EINTR) return false;
    SleepMs(1);
    if (TimeReached(WorkClockNow(), deadline)) return false;
  }
}

// While installed, the engine's clock (SetClockForTest).
std::atomic<const std::atomic<uint32_t>*> g_TestClock{nullptr};
// Under a test clock a timed wait blocks this long at a time, then looks at the clock.
constexpr uint32_t kTestClockSliceMs = 2;

// A timed wait (timeoutMs != 0) measured on `clock`, or on the monotonic clock without one.
// block(ms) takes the object within ms on the monotonic clock, or gives up; on a test clock
// the wait goes by slices, slice(ms) alike, and ends only once the test has moved the clock
// past the limit.
template <class Block, class Slice>
bool WaitOnClock(const std::atomic<uint32_t>* clock, uint32_t timeoutMs, Block block, Slice slice) {
  for (;;) {
    if (clock == nullptr) return block(timeoutMs);
    const uint32_t start = clock->load();
    for (;;) {
      if (slice(kTestClockSliceMs)) return true;
      const std::atomic<uint32_t>* now = g_TestClock.load();
      if (now != clock) {
        clock = now;  // taken away or replaced: the whole limit again on the clock in force
        break;
      }
      if (clock->load() - start >= timeoutMs) return false;
    }
  }
}

bool WaitEvent(const std::atomic<uint32_t>* clock, POSIXEvent* native, uint32_t timeoutMs) {
  if (native == nullptr) return false;
  if (timeoutMs == 0) return native->Wait(0);
  const auto wait = [native](uint32_t ms) { return native->Wait(ms); };
  return WaitOnClock(clock, timeoutMs, wait, wait);
}

}  // namespace

const std::atomic<uint32_t>* POSIXServiceProvider::TestClock() const {
  return m_bFollowsTestClock ? g_TestClock.load() : nullptr;
}

// ---- threads

ThreadHandle* POSIXServiceProvider::CreateThread(IThread* thread) {
  if (thread == nullptr || !thread->Initialize()) return nullptr;
  ThreadHandle* handle = new ThreadHandle;
  if (handle == nullptr) return nullptr;
  // The handle is recorded before the thread runs, so the thread may already see it.
  thread->SetSystemThreadHandle(handle);
  if (pthread_create(&handle->thread, nullptr, ThreadBody, thread) != 0) {
    thread->SetSystemThreadHandle(nullptr);
    delete handle;
    return nullptr;
  }
  return handle;
}

bool POSIXServiceProvider::PendThreadCompletion(IThread* thread, uint32_t timeoutMs) {
  return thread != nullptr && thread->WaitForCompletion(timeoutMs);
}

void POSIXServiceProvider::CloseHandle(IThread* thread) {
  if (thread == nullptr) return;
  ThreadHandle* handle = thread->GetSystemThreadHandle();
  if (handle == nullptr) return;
  thread->SetSystemThreadHandle(nullptr);
  if (pthread_equal(handle->thread, pthread_self())) {
    pthread_detach(handle->thread);  // a thread that ends itself cannot join itself
  } else {
    pthread_join(handle->thread, nullptr);
  }
  delete handle;
}

// ---- events

POSIXEvent* POSIXServiceProvider::InitEvent(IEvent* event) {
  if (event == nullptr) return nullptr;
  POSIXEvent* native = POSIXEvent::Create(event->GetManualReset(), event->GetInitialState());
  event->SetSystemEventHandle(native);
  return native;
}

bool POSIXServiceProvider::TryPendEvent(IEvent* event) {
  POSIXEvent* native = event != nullptr ? event->GetSystemEventHandle() : nullptr;
  return native != nullptr && native->TryWait();
}

bool POSIXServiceProvider::PendEvent(IEvent* event, uint32_t timeoutMs) {
  return WaitEvent(TestClock(), event != nullptr ? event->GetSystemEventHandle() : nullptr, timeoutMs);
}

bool POSIXServiceProvider::PendEventHandle(POSIXEvent* handle, uint32_t timeoutMs) {
  return WaitEvent(TestClock(), handle, timeoutMs);
}

bool POSIXServiceProvider::SetEvent(IEvent* event) {
  POSIXEvent* native = event != nullptr ? event->GetSystemEventHandle() : nullptr;
  return native != nullptr && native->Signal();
}

void POSIXServiceProvider::CloseHandle(IEvent* event) {
  if (event == nullptr) return;
  POSIXEvent* native = event->GetSystemEventHandle();
  event->SetSystemEventHandle(nullptr);
  delete native;
}

// ---- semaphores

NativeSemaphore* POSIXServiceProvider::InitSemaphore(ISemaphore* semaphore) {
  if (semaphore == nullptr) return nullptr;
  NativeSemaphore* native = new NativeSemaphore;
  if (native == nullptr) return nullptr;
  const char* name = semaphore->GetName();
  const unsigned initial = semaphore->GetInitialCount();
  if (name != nullptr && name[0] != '\0') {
    const int n = std::snprintf(native->fullName, sizeof native->fullName, "%s%s",
                                kSemaphorePrefix, name);
    if (n < 0 || static_cast<std::size_t>(n) > kMaxSemaphoreName) {
      delete native;
      return nullptr;
    }
    sem_t* sem = sem_open(native->fullName, O_CREAT | O_EXCL, kSemaphoreMode, initial);
    if (sem == SEM_FAILED && errno == EEXIST) {
      // A stale semaphore left by an ended process: remove it and try once more.
      sem_unlink(native->fullName);
      sem = sem_open(native->fullName, O_CREAT | O_EXCL, kSemaphoreMode, initial);
    }
    if (sem == SEM_FAILED) {
      delete native;
      return nullptr;
    }
    native->sem = sem;
    native->named = true;
  } else {
    if (sem_init(&native->storage, 0, initial) != 0) {
      delete native;
      return nullptr;
    }
    native->sem = &native->storage;
  }
  semaphore->SetSystemSemaphoreHandle(native);
  return native;
}

bool POSIXServiceProvider::PendSemaphore(ISemaphore* semaphore, uint32_t timeoutMs) {
  NativeSemaphore* native = semaphore != nullptr ? semaphore->GetSystemSemaphoreHandle() : nullptr;
  if (native == nullptr) return false;
  if (timeoutMs != 0) {
    sem_t* sem = native->sem;
    return WaitOnClock(
        TestClock(), timeoutMs, [sem](uint32_t ms) { return sem_timedwait_monotonic(sem, ms); },
        [sem](uint32_t ms) { return PollSemaphore(sem, ms); });
  }
  for (;;) {
    if (sem_wait(native->sem) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool POSIXServiceProvider::TryPendSemaphore(ISemaphore* semaphore) {
  NativeSemaphore* native = semaphore != nullptr ? semaphore->GetSystemSemaphoreHandle() : nullptr;
  return native != nullptr && sem_trywait(native->sem) == 0;
}

bool POSIXServiceProvider::SetEvent(ISemaphore* semaphore) {
  NativeSemaphore* native = semaphore != nullptr ? semaphore->GetSystemSemaphoreHandle() : nullptr;
  return native != nullptr && sem_post(native->sem) == 0;
}

void POSIXServiceProvider::CloseHandle(ISemaphore* semaphore) {
  if (semaphore == nullptr) return;
  NativeSemaphore* native = semaphore->GetSystemSemaphoreHandle();
  if (native == nullptr) return;
  semaphore->SetSystemSemaphoreHandle(nullptr);
  if (native->named) {
    sem_close(native->sem);
    sem_unlink(native->fullName);
  } else {
    sem_destroy(native->sem);
  }
  delete native;
}

// ---- other operations

IAssetManager* POSIXServiceProvider::GetAssetManager() {
  return m_pConfiguration != nullptr ? m_pConfiguration->GetAssetManager() : nullptr;
}

bool POSIXServiceProvider::Sleep(uint32_t ms) {
  const std::atomic<uint32_t>* clock = TestClock();
  if (clock == nullptr || ms == 0) {
    SleepMs(ms);
    return true;
  }
  // On a test clock the pause ends once the clock has moved ms: a test that steps it waits for
  // no real time. It ends all the same after ms on the monotonic clock, so the engine's polling
  // loops go on while the clock stands.
  const uint32_t start = clock->load();
  const timespec deadline = MonotonicDeadline(ms);
  for (;;) {
    if (g_TestClock.load() == clock && clock->load() - start >= ms) return true;
    if (TimeReached(WorkClockNow(), deadline)) return true;
    SleepMs(ms < kTestClockSliceMs ? ms : kTestClockSliceMs);
  }
}

IStreamDvc* POSIXServiceProvider::GetStreamDvc(uint32_t streamId) { return CreateStreamDvc(streamId); }

IQNLogger* POSIXServiceProvider::GetLogger() { return ::GetLogger(); }

void SetClockForTest(const std::atomic<uint32_t>* milliseconds) { g_TestClock.store(milliseconds); }

// Elapsed time, not processor time: callers measure time-outs and pacing with it, and those
// must advance while the engine waits or sleeps.
uint32_t POSIXServiceProvider::GetTime() {
  if (const std::atomic<uint32_t>* clock = TestClock()) return clock->load() * 1000u;
  const timespec ts = WorkClockNow();
  const uint64_t us = static_cast<uint64_t>(ts.tv_sec) * 1000000u +
                      static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  return static_cast<uint32_t>(us);
}

uint32_t POSIXServiceProvider::GetDurationMS(uint32_t stamp) { return DurationMS(GetTime(), stamp); }

timespec WorkClockNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

uint64_t WorkClockMs() {
  const timespec ts = WorkClockNow();
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

timeval WallClockNow() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv;
}

int64_t WallClockMs() {
  const timeval tv = WallClockNow();
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

timespec MonotonicDeadline(uint32_t timeoutMs) {
  timespec ts = WorkClockNow();
  ts.tv_sec += static_cast<time_t>(timeoutMs / 1000u);
  ts.tv_nsec += static_cast<long>(timeoutMs % 1000u) * 1000000L;
  if (ts.tv_nsec > 999999999L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

bool POSIXServiceProvider::SetConfiguration(Configuration* configuration) {
  m_pConfiguration = configuration;  // kept even when the device file then fails
  if (configuration == nullptr) return false;
  QNDeviceConfig deviceConfig;
  IAssetManager* assets = configuration->GetAssetManager();
  const bool read = assets != nullptr
                        ? deviceConfig.ReadConfigStream(assets->GetConfigData(), assets->GetConfigSize())
                        : deviceConfig.ReadConfigFile("QNDevConfig.xml");
  if (!read) {
    GetLogger()->Log_String(QNLoggerError, "POSIXServiceProvider",
                            assets != nullptr ? "Error Reading QNDevConfig.xml File Stream!"
                                              : "Error Reading QNDevConfig.xml File!");
    return false;
  }
  deviceConfig.ApplyTo(*configuration);
  return true;
}

bool POSIXServiceProvider::ResetDvc(Configuration*, ISemaphore*) { return false; }

bool POSIXServiceProvider::NotifyQNReady(Configuration*, ISemaphore*) { return false; }

bool POSIXServiceProvider::PendMultipleObjects(uint32_t, void**, bool, uint32_t, uint32_t*) {
  return false;
}

IXServiceProvider* ProcessServiceProvider() {
  // Never destroyed: queues built on it outlive every provider the host releases.
  static IXServiceProvider* const provider = new POSIXServiceProvider(false);
  return provider;
}

// ---- exports

namespace {
IXServiceProvider* g_pServiceProvider = nullptr;
}

extern "C" QUINTOR_API IXServiceProvider* GetServiceProvider() {
  if (g_pServiceProvider == nullptr) g_pServiceProvider = new POSIXServiceProvider;
  return g_pServiceProvider;
}

extern "C" QUINTOR_API void ReleaseServiceProvider() {
  delete g_pServiceProvider;
  g_pServiceProvider = nullptr;
}
