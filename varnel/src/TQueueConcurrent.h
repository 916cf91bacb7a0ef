// Blocking first-in first-out queue for any number of producers and consumers.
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
  void emplace_back(T item) {
    addData_protected(std::move(item));
    _condNewData.notify_one();
  }

  // The oldest element; when the queue is empty, waits once for at most rel_time.
  // isEmpty tells whether nothing came (then a default-constructed T is returned).
  template <typename Rep, typename Period>
  T pop_front_timeout(bool& isEmpty, std::chrono::duration<Rep, Period> rel_time) {
    std::unique_lock<std::mutex> lock(_mutex);
    if (_collection.empty()) _condNewData.wait_for(lock, rel_time);
    isEmpty = _collection.empty();
    if (isEmpty) return T();
    T item = std::move(_collection.front());
    _collection.pop_front();
    return item;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _collection.clear();
  }

  bool empty() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _collection.empty();
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _collection.size();
  }

 private:
  void addData_protected(T&& item) {
    std::lock_guard<std::mutex> lock(_mutex);
    _collection.push_back(std::move(item));
  }

  bool popbackset = false;
  std::deque<T> _collection;
  mutable std::mutex _mutex;
  std::condition_variable _condNewData;
};
