// A blocking first-in first-out queue: append from any thread (or append unless full), take with
// a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

template <typename T>
class TQueueConcurrent {
 public:
  template <typename... Args>
  void emplace_back(Args&&... args) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.emplace_back(std::forward<Args>(args)...);
    }
    m_cond.notify_one();
  }

  // Moves `value` in only while fewer than `capacity` entries wait; false, and `value`
  // untouched, when the queue is full.
  bool try_push_back(std::size_t capacity, T& value) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_queue.size() >= capacity) return false;
      m_queue.push_back(std::move(value));
    }
    m_cond.notify_one();
    return true;
  }

  std::size_t size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
  }

  // Waits once for at most `timeout` when empty; a default T with isEmpty true when nothing came.
  template <typename Rep, typename Period>
  T pop_front_timeout(bool& isEmpty, const std::chrono::duration<Rep, Period>& timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_queue.empty()) m_cond.wait_for(lock, timeout);
    if (m_queue.empty()) {
      isEmpty = true;
      return T();
    }
    isEmpty = false;
    T value = std::move(m_queue.front());
    m_queue.pop_front();
    return value;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
  }

 private:
  bool popbackset = false;  // kept for the queue's shape; never set
  std::deque<T> m_queue;
  std::mutex m_mutex;
  std::condition_variable m_cond;
};
