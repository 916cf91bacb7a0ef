/*
 * Keeps pending requests in arrival order under one mutex, and since add appends even a repeated
 * id while lookup, update and removal stop at the first match, removing an entry uncovers the next
 * one with the same id.
 */
#include "mqtt_dictionary.h"

#include <algorithm>

void MqttDictionary::add(const Uuid& cid, const std::string& from, const std::string& response) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(ENTRY{cid, from, response});
}

bool MqttDictionary::setResponse(const Uuid& cid, const std::string& response) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& e : entries_) {
    if (e.cid == cid) {
      e.response = response;
      return true;
    }
  }
  return false;
}

bool MqttDictionary::find(const Uuid& cid, std::string& from, std::string& response) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : entries_) {
    if (e.cid == cid) {
      // Copied out while the lock is held, because a reference into the vector could dangle once
      // another thread adds or removes an entry.
      from = e.from;
      response = e.response;
      return true;
    }
  }
  return false;
}

void MqttDictionary::remove(const Uuid& cid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const ENTRY& e) { return e.cid == cid; });
  if (it != entries_.end()) entries_.erase(it);
}

size_t MqttDictionary::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}
