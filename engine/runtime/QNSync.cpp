/*
 * Implements events that threads wait on, and the wrappers that put events and counting semaphores
 * in front of a service provider. POSIXEvent keeps one flag under a mutex: signalling sets the
 * flag and wakes waiters, and on an auto-reset event the waiter that gets through clears it again.
 * BaseEvent and BaseSemaphore hold settings and a native handle. They must be initialised before
 * use; without a handle, waits and signals return false, and CloseHandle brings them back to that
 * state.
 */
#include "engine/runtime/QNSync.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <atomic>

#include "engine/runtime/IXServiceProvider.h"

namespace {

// Create takes this with exchange(0), so a requested failure hits one call and later ones run
// normally.
std::atomic<int> g_failEventStep{0};

void PrintError(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

void POSIXEvent::FailNextCreateForTest(int step) { g_failEventStep.store(step); }

POSIXEvent::POSIXEvent(bool manualReset, bool initialState)
    : m_ManualReset(manualReset), m_InitialState(initialState), m_Signalled(initialState) {}

POSIXEvent* POSIXEvent::Create(bool manualReset, bool initialState) {
  const int failStep = g_failEventStep.exchange(0);
  void* place = QN::MemoryBase_1::operator new(sizeof(POSIXEvent));
  if (place == nullptr) return nullptr;
  POSIXEvent* ev = new (place) POSIXEvent(manualReset, initialState);

  // A forced failure short-circuits before pthread_mutex_init, so no mutex exists here and the
  // memory is all there is to give back. The failure paths skip the destructor, since it would
  // destroy primitives that were not initialised.
  if (failStep == 1 || pthread_mutex_init(&ev->m_Mutex, nullptr) != 0) {
    PrintError("\n ERROR:  Cannot Create Mutex!");
    QN::MemoryBase_1::operator delete(place);
    return nullptr;
  }
  pthread_condattr_t attr;
  bool attrOk = pthread_condattr_init(&attr) == 0;
  if (failStep == 2 || !attrOk || pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0) {
    PrintError("\n ERROR:  Cannot Use Monotonic Clock!");
    // A forced step 2 or a refused clock gets here with the attribute initialised; after a failed
    // init there is nothing to destroy.
    if (attrOk) pthread_condattr_destroy(&attr);
    pthread_mutex_destroy(&ev->m_Mutex);
    QN::MemoryBase_1::operator delete(place);
    return nullptr;
  }
  const bool condOk = failStep != 3 && pthread_cond_init(&ev->m_Cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!condOk) {
    PrintError("\n ERROR:  Cannot Create Conditional!");
    pthread_mutex_destroy(&ev->m_Mutex);
    QN::MemoryBase_1::operator delete(place);
    return nullptr;
  }
  return ev;
}

POSIXEvent::~POSIXEvent() {
  // A failure is reported and the event is given up; the host process carries on.
  if (pthread_mutex_destroy(&m_Mutex) != 0) PrintError("\n ERROR:  Cannot Destroy Mutex!");
  if (pthread_cond_destroy(&m_Cond) != 0) PrintError("\n ERROR:  Cannot Destroy Conditional!");
}

bool POSIXEvent::TryWait() {
  pthread_mutex_lock(&m_Mutex);
  const bool signalled = m_Signalled;
  // Test and clear share one lock, so of two threads polling an auto-reset event just one gets
  // true.
  if (signalled && !m_ManualReset) m_Signalled = false;
  pthread_mutex_unlock(&m_Mutex);
  return signalled;
}

// A timeout of 0 waits without limit; TryWait is the way to poll. The flag is tested in a loop
// because a condition wait may return with nothing signalled. The deadline is absolute, so going
// round again does not lengthen the wait.
bool POSIXEvent::Wait(uint32_t timeoutMs) {
  pthread_mutex_lock(&m_Mutex);
  if (timeoutMs != 0) {
    const timespec deadline = MonotonicDeadline(timeoutMs);
    while (!m_Signalled) {
      const int rc = pthread_cond_timedwait(&m_Cond, &m_Mutex, &deadline);
      // A signal that lands just as the time runs out still counts as success.
      if (rc == ETIMEDOUT && !m_Signalled) {
        pthread_mutex_unlock(&m_Mutex);
        return false;
      }
    }
  } else {
    while (!m_Signalled) pthread_cond_wait(&m_Cond, &m_Mutex);
  }
  if (!m_ManualReset) m_Signalled = false;
  pthread_mutex_unlock(&m_Mutex);
  return true;
}

bool POSIXEvent::Signal() {
  pthread_mutex_lock(&m_Mutex);
  // Signals do not add up: two calls before a wait set the flag once and let one auto-reset waiter
  // through.
  if (!m_Signalled) {
    m_Signalled = true;
    if (m_ManualReset) {
      pthread_cond_broadcast(&m_Cond);
    } else {
      pthread_cond_signal(&m_Cond);
    }
  }
  pthread_mutex_unlock(&m_Mutex);
  return true;
}

bool POSIXEvent::Reset() {
  pthread_mutex_lock(&m_Mutex);
  m_Signalled = false;
  pthread_mutex_unlock(&m_Mutex);
  return true;
}

// ---- BaseEvent

BaseEvent::~BaseEvent() { CloseHandle(); }

bool BaseEvent::InitializeEvent(bool manualReset, bool initialState) {
  CloseHandle();  // a second initialisation replaces the native event, never leaks it
  m_bManualReset = manualReset;
  m_bInitialState = initialState;
  return m_pServiceProvider != nullptr && m_pServiceProvider->InitEvent(this) != nullptr;
}

void BaseEvent::CloseHandle() {
  if (m_hSystemEvent != nullptr && m_pServiceProvider != nullptr) m_pServiceProvider->CloseHandle(this);
  m_hSystemEvent = nullptr;
}

bool BaseEvent::PendEvent(uint32_t timeoutMs) {
  return m_hSystemEvent != nullptr && m_pServiceProvider->PendEvent(this, timeoutMs);
}

bool BaseEvent::SetEvent() { return m_hSystemEvent != nullptr && m_pServiceProvider->SetEvent(this); }

bool BaseEvent::TryPendEvent() {
  return m_hSystemEvent != nullptr && m_pServiceProvider->TryPendEvent(this);
}

// ---- BaseSemaphore

BaseSemaphore::~BaseSemaphore() { CloseHandle(); }

bool BaseSemaphore::InitializeSemaphore(uint32_t initialCount, uint32_t maxCount, const char* name,
                                        bool processUnique) {
  // Also frees the previous name, so the caller must not pass in the pointer GetName returned.
  CloseHandle();
  m_nInitialCount = initialCount;
  m_nMaxCount = maxCount;
  m_bProcessUnique = processUnique;
  if (name != nullptr) {
    const std::size_t len = std::strlen(name);
    m_pName = new (std::nothrow) char[len + 1];
    if (m_pName == nullptr) return false;
    std::memcpy(m_pName, name, len + 1);
  }
  return m_pServiceProvider != nullptr && m_pServiceProvider->InitSemaphore(this) != nullptr;
}

void BaseSemaphore::CloseHandle() {
  if (m_hSystemSemaphore != nullptr && m_pServiceProvider != nullptr) {
    m_pServiceProvider->CloseHandle(this);
  }
  m_hSystemSemaphore = nullptr;
  delete[] m_pName;
  m_pName = nullptr;
}

bool BaseSemaphore::PendSemaphore(uint32_t timeoutMs) {
  return m_hSystemSemaphore != nullptr && m_pServiceProvider->PendSemaphore(this, timeoutMs);
}

bool BaseSemaphore::SetEvent() {
  return m_hSystemSemaphore != nullptr && m_pServiceProvider->SetEvent(this);
}

bool BaseSemaphore::TryPendSemaphore() {
  return m_hSystemSemaphore != nullptr && m_pServiceProvider->TryPendSemaphore(this);
}
