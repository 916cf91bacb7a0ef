// Process-private mutex behind the ILockable interface; guards the thread queues and the
// stream table.
#pragma once

#include <mutex>

class ILockable {
 public:
  virtual bool Acquire() = 0;
  virtual bool Release() = 0;

 protected:
  ~ILockable() = default;
};

class BaseMutex : public ILockable {
 public:
  // constexpr so that globals of this type are ready before any constructor runs.
  constexpr BaseMutex() noexcept = default;
  virtual ~BaseMutex() = default;
  BaseMutex(const BaseMutex&) = delete;
  BaseMutex& operator=(const BaseMutex&) = delete;

  bool Acquire() override;
  bool Release() override;
  bool TryPend();

 private:
  std::mutex m_Mutex;
};

// Holds a BaseMutex for one scope.
class BaseMutexLock {
 public:
  explicit BaseMutexLock(BaseMutex& m) : m_Mutex(m) { m_Mutex.Acquire(); }
  ~BaseMutexLock() { m_Mutex.Release(); }
  BaseMutexLock(const BaseMutexLock&) = delete;
  BaseMutexLock& operator=(const BaseMutexLock&) = delete;

 private:
  BaseMutex& m_Mutex;
};
