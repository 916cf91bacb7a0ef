// The engine's one way to the operating system: threads, events, semaphores, sleep, time,
// the in-process streams, the logger and the current sensor-line configuration.
#pragma once

#include <cstdint>

class IThread;
class IEvent;
class ISemaphore;
class POSIXEvent;
struct NativeSemaphore;
struct ThreadHandle;
class IStreamDvc;
class IQNLogger;
class IAssetManager;
class Configuration;

class IXServiceProvider {
 public:
  virtual ~IXServiceProvider() = default;
  // The POSIX provider runs the thread's Initialize() first and answers null if that or the start
  // fails. CloseHandle frees the handle.
  virtual ThreadHandle* CreateThread(IThread* thread) = 0;
  virtual bool PendThreadCompletion(IThread* thread, uint32_t timeoutMs) = 0;
  // Joins the thread, so it can block, or detaches it when a thread closes itself. The handle is
  // cleared first, which makes a later second call do nothing.
  virtual void CloseHandle(IThread* thread) = 0;
  virtual POSIXEvent* InitEvent(IEvent* event) = 0;
  virtual bool TryPendEvent(IEvent* event) = 0;
  virtual bool PendEvent(IEvent* event, uint32_t timeoutMs) = 0;
  virtual bool PendEventHandle(POSIXEvent* handle, uint32_t timeoutMs) = 0;
  virtual bool SetEvent(IEvent* event) = 0;
  virtual void CloseHandle(IEvent* event) = 0;
  virtual NativeSemaphore* InitSemaphore(ISemaphore* semaphore) = 0;
  // On POSIX a timeoutMs of 0 waits without limit; TryPendSemaphore is the call that never blocks.
  virtual bool PendSemaphore(ISemaphore* semaphore, uint32_t timeoutMs) = 0;
  virtual bool TryPendSemaphore(ISemaphore* semaphore) = 0;
  virtual bool SetEvent(ISemaphore* semaphore) = 0;
  virtual void CloseHandle(ISemaphore* semaphore) = 0;
  virtual IAssetManager* GetAssetManager() = 0;
  virtual bool Sleep(uint32_t ms) = 0;
  virtual IStreamDvc* GetStreamDvc(uint32_t streamId) = 0;
  virtual IQNLogger* GetLogger() = 0;
  // Microseconds in 32 bits on POSIX, so the value wraps after about 71 minutes (4,294,967,296
  // us); use it for differences, not as a date.
  virtual uint32_t GetTime() = 0;
  virtual uint32_t GetDurationMS(uint32_t stamp) = 0;
  // The POSIX provider keeps the pointer even when it answers false, and GetAssetManager reads
  // through it later.
  virtual bool SetConfiguration(Configuration* configuration) = 0;
  virtual bool ResetDvc(Configuration* configuration, ISemaphore* semaphore) = 0;
  virtual bool NotifyQNReady(Configuration* configuration, ISemaphore* semaphore) = 0;
  virtual bool PendMultipleObjects(uint32_t count, void** handles, bool waitAll,
                                   uint32_t timeoutMs, uint32_t* index) = 0;
  virtual Configuration* GetConfiguration() = 0;
};
