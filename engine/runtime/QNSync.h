// Events and counting semaphores. The wrappers carry the settings and hand every
// operating-system step to the service provider they were built on.
#pragma once

#include <pthread.h>

#include <time.h>

#include <cstdint>

#include "engine/runtime/BaseMutex.h"
#include "engine/runtime/QNMemoryBase.h"

class IXServiceProvider;
struct NativeSemaphore;

// Monotonic now + timeoutMs, nanoseconds carried into seconds: the deadline of every timed
// wait, so changes of the wall clock do not move it.
timespec MonotonicDeadline(uint32_t timeoutMs);

// The native event: a flag under a process-private mutex and a condition variable on the
// monotonic clock.
class POSIXEvent : public QN::MemoryBase_1 {
 public:
  // Null when the mutex or the condition cannot be created (the reason is printed).
  static POSIXEvent* Create(bool manualReset, bool initialState);
  virtual ~POSIXEvent();

  virtual bool TryWait();
  virtual bool Wait(uint32_t timeoutMs);
  virtual bool Signal();
  virtual bool Reset();
  virtual bool GetManualReset() const { return m_ManualReset; }
  virtual bool GetInitialState() const { return m_InitialState; }

  // Test seam: the next Create fails at this step (1 mutex, 2 clock, 3 condition).
  static void FailNextCreateForTest(int step);

 private:
  POSIXEvent(bool manualReset, bool initialState);

  bool m_ManualReset;
  bool m_InitialState;
  bool m_Signalled;
  pthread_mutex_t m_Mutex;
  pthread_cond_t m_Cond;
};

class IEvent {
 public:
  virtual ~IEvent() = default;
  virtual bool InitializeEvent(bool manualReset, bool initialState) = 0;
  virtual void CloseHandle() = 0;
  virtual bool GetManualReset() = 0;
  virtual bool GetInitialState() = 0;
  virtual void SetSystemEventHandle(POSIXEvent* handle) = 0;
  virtual POSIXEvent* GetSystemEventHandle() = 0;
  virtual bool PendEvent(uint32_t timeoutMs) = 0;
  virtual bool SetEvent() = 0;
  virtual bool TryPendEvent() = 0;
};

class BaseEvent : public IEvent, public QN::MemoryBase_1 {
 public:
  explicit BaseEvent(IXServiceProvider* provider) : m_pServiceProvider(provider) {}
  ~BaseEvent() override;
  BaseEvent(const BaseEvent&) = delete;
  BaseEvent& operator=(const BaseEvent&) = delete;

  bool InitializeEvent(bool manualReset, bool initialState) override;
  void CloseHandle() override;
  bool GetManualReset() override { return m_bManualReset; }
  bool GetInitialState() override { return m_bInitialState; }
  void SetSystemEventHandle(POSIXEvent* handle) override { m_hSystemEvent = handle; }
  POSIXEvent* GetSystemEventHandle() override { return m_hSystemEvent; }
  bool PendEvent(uint32_t timeoutMs) override;
  bool SetEvent() override;
  bool TryPendEvent() override;

 private:
  POSIXEvent* m_hSystemEvent = nullptr;
  bool m_bManualReset = false;
  bool m_bInitialState = false;
  IXServiceProvider* m_pServiceProvider;
};

class ISemaphore : public ILockable {
 public:
  virtual ~ISemaphore() = default;
  bool Acquire() override = 0;
  bool Release() override = 0;
  virtual bool InitializeSemaphore(uint32_t initialCount, uint32_t maxCount, const char* name,
                                   bool processUnique) = 0;
  virtual void CloseHandle() = 0;
  virtual bool IsProcessUnique() = 0;
  virtual uint32_t GetInitialCount() = 0;
  virtual uint32_t GetMaxCount() = 0;
  virtual const char* GetName() = 0;
  virtual void SetSystemSemaphoreHandle(NativeSemaphore* handle) = 0;
  virtual NativeSemaphore* GetSystemSemaphoreHandle() = 0;
  virtual bool PendSemaphore(uint32_t timeoutMs) = 0;
  virtual bool SetEvent() = 0;
  virtual bool TryPendSemaphore() = 0;
};

class BaseSemaphore : public ISemaphore, public QN::MemoryBase_1 {
 public:
  explicit BaseSemaphore(IXServiceProvider* provider) : m_pServiceProvider(provider) {}
  ~BaseSemaphore() override;
  BaseSemaphore(const BaseSemaphore&) = delete;
  BaseSemaphore& operator=(const BaseSemaphore&) = delete;

  bool Acquire() override { return PendSemaphore(0); }
  bool Release() override { return SetEvent(); }
  bool InitializeSemaphore(uint32_t initialCount, uint32_t maxCount, const char* name,
                           bool processUnique) override;
  void CloseHandle() override;
  bool IsProcessUnique() override { return m_bProcessUnique; }
  uint32_t GetInitialCount() override { return m_nInitialCount; }
  uint32_t GetMaxCount() override { return m_nMaxCount; }
  const char* GetName() override { return m_pName; }
  void SetSystemSemaphoreHandle(NativeSemaphore* handle) override { m_hSystemSemaphore = handle; }
  NativeSemaphore* GetSystemSemaphoreHandle() override { return m_hSystemSemaphore; }
  bool PendSemaphore(uint32_t timeoutMs) override;
  bool SetEvent() override;
  bool TryPendSemaphore() override;

 private:
  NativeSemaphore* m_hSystemSemaphore = nullptr;
  uint32_t m_nInitialCount = 0;
  uint32_t m_nMaxCount = 0;
  char* m_pName = nullptr;
  bool m_bProcessUnique = false;
  IXServiceProvider* m_pServiceProvider;
};
