// A blocking first-in first-out queue for any number of producers and consumers: append from
// any thread (or append unless full), take with a time-out.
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
  // Appends under the lock, then wakes one waiter.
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

  // The oldest entry; when the queue is empty, waits once for at most `timeout`. isEmpty
  // tells whether nothing came (then a default-constructed T is returned).
  template <typename Rep, typename Period>
  T pop_front_timeout(bool& isEmpty, const std::chrono::duration<Rep, Period>& timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_queue.empty()) m_cond.wait_for(lock, timeout);
    isEmpty = m_queue.empty();
    if (isEmpty) return T();
    T value = std::move(m_queue.front());
    m_queue.pop_front();
    return value;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.clear();
  }

  bool empty() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.empty();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
  }

 private:
  std::deque<T> m_queue;
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
};
