// The service provider on Linux. One exists per process (GetServiceProvider).
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNMemoryBase.h"

class POSIXServiceProvider : public IXServiceProvider, public QN::MemoryBase_1 {
 public:
  // followsTestClock false: time and timed waits stay on the monotonic clock also while a
  // test clock is installed (the host's side of the command streams).
  explicit POSIXServiceProvider(bool followsTestClock = true) : m_bFollowsTestClock(followsTestClock) {}
  ~POSIXServiceProvider() override = default;
  POSIXServiceProvider(const POSIXServiceProvider&) = delete;
  POSIXServiceProvider& operator=(const POSIXServiceProvider&) = delete;

  ThreadHandle* CreateThread(IThread* thread) override;
  bool PendThreadCompletion(IThread* thread, uint32_t timeoutMs) override;
  void CloseHandle(IThread* thread) override;
  POSIXEvent* InitEvent(IEvent* event) override;
  bool TryPendEvent(IEvent* event) override;
  bool PendEvent(IEvent* event, uint32_t timeoutMs) override;
  bool PendEventHandle(POSIXEvent* handle, uint32_t timeoutMs) override;
  bool SetEvent(IEvent* event) override;
  void CloseHandle(IEvent* event) override;
  NativeSemaphore* InitSemaphore(ISemaphore* semaphore) override;
  bool PendSemaphore(ISemaphore* semaphore, uint32_t timeoutMs) override;
  bool TryPendSemaphore(ISemaphore* semaphore) override;
  bool SetEvent(ISemaphore* semaphore) override;
  void CloseHandle(ISemaphore* semaphore) override;
  IAssetManager* GetAssetManager() override;
  bool Sleep(uint32_t ms) override;
  IStreamDvc* GetStreamDvc(uint32_t streamId) override;
  IQNLogger* GetLogger() override;
  uint32_t GetTime() override;
  uint32_t GetDurationMS(uint32_t stamp) override;
  bool SetConfiguration(Configuration* configuration) override;
  bool ResetDvc(Configuration* configuration, ISemaphore* semaphore) override;
  bool NotifyQNReady(Configuration* configuration, ISemaphore* semaphore) override;
  bool PendMultipleObjects(uint32_t count, void** handles, bool waitAll, uint32_t timeoutMs,
                           uint32_t* index) override;
  Configuration* GetConfiguration() override { return m_pConfiguration; }

  // Milliseconds from stamp to now on the u32 microsecond clock, right across one wrap.
  static uint32_t DurationMS(uint32_t nowUs, uint32_t stampUs) { return (nowUs - stampUs) / 1000u; }

 private:
  // The test clock this provider follows now, or null.
  const std::atomic<uint32_t>* TestClock() const;

  Configuration* m_pConfiguration = nullptr;
  const bool m_bFollowsTestClock;
};

// A provider that lives as long as the process, for objects that must outlive the one the
// host releases (the stream queues, the text log's writer). It keeps the monotonic clock: the
// host waits for the engine's answers on its own time.
IXServiceProvider* ProcessServiceProvider();

// Test-only, not exported: while a clock is given, the engine's providers read it
// (milliseconds the test advances) instead of the monotonic clock, in GetTime and
// GetDurationMS, and so do the board timers; their timed waits (events, semaphores, thread
// completions) then end only once it has passed their limit, however long that takes, so a
// slow machine cannot make one time out and a test that wants a time-out steps the clock past
// it. Sleep ends once the clock has moved its time, or at the latest after that time on the
// monotonic clock (a polling loop does not stand with the clock). Null restores the monotonic
// clock; a wait under way when the clock is taken away or replaced starts its limit again on
// the new one.
void SetClockForTest(const std::atomic<uint32_t>* milliseconds);

// The engine's other clocks; nothing else in it reads one. The work clock is the monotonic
// clock and never follows a test clock: what it measures (processing times, stage timings,
// the native waits' deadlines) is real time. The wall clock is for stamps and printed times.
timespec WorkClockNow();
uint64_t WorkClockMs();
timeval WallClockNow();
int64_t WallClockMs();
