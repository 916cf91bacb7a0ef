// The service provider on Linux. One exists per process (GetServiceProvider).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNMemoryBase.h"

class POSIXServiceProvider : public IXServiceProvider, public QN::MemoryBase_1 {
 public:
  POSIXServiceProvider() = default;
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
  Configuration* m_pConfiguration = nullptr;
};

// A provider that lives as long as the process, for objects that must outlive the one the
// host releases (the stream queues).
IXServiceProvider* ProcessServiceProvider();

// Test-only, not exported: while a clock is given, every provider's GetTime and
// GetDurationMS read it (milliseconds the test advances) instead of the monotonic clock, and
// the board timers follow; null restores the monotonic clock.
void SetClockForTest(const std::atomic<uint32_t>* milliseconds);
