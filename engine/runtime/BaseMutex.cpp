/*
 * Forwards to std::mutex, so the holding thread must not acquire again.
 */
#include "engine/runtime/BaseMutex.h"

bool BaseMutex::Acquire() {
  m_Mutex.lock();
  return true;
}

bool BaseMutex::Release() {
  m_Mutex.unlock();
  return true;
}

bool BaseMutex::TryPend() { return m_Mutex.try_lock(); }
