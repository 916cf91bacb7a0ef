// The bridge's configuration file: one JSON object, loaded once, read key by key under a lock.
#pragma once

#include <cstddef>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

class CConfiguration {
 public:
  explicit CConfiguration(std::string path);

  // Reads and parses the file; `name` is unused (the bridge passes an empty text). Throws a
  // runtime error when the file cannot be read or is not a JSON object.
  void load(const std::string& name = "");
  bool isLoaded() const;
  // True when every one of the `count` keys is a member of the loaded object.
  bool doKeysExist(const char* const* keys, std::size_t count) const;
  // The file is never re-read on its own; after this call a later load is refused too.
  void disableAutoReload();

  // The member `key` as T. Before load: "Config is not loaded, cannot retrieve key.". A missing
  // or mistyped key prints the failed-key line on standard error and passes the JSON
  // library's exception on.
  template <typename T>
  T get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_loaded) throw std::runtime_error("Config is not loaded, cannot retrieve key.");
    try {
      return m_json.at(key).get<T>();
    } catch (const nlohmann::json::exception&) {
      std::cerr << "Failed to extract key \"" << key << "\" from JSON." << std::endl;
      throw;
    }
  }
  std::string getString(const std::string& key) const { return get<std::string>(key); }
  unsigned getUnsigned(const std::string& key) const { return get<unsigned>(key); }

 private:
  const std::string m_path;
  mutable std::mutex m_lock;
  nlohmann::json m_json;
  bool m_loaded = false;
  bool m_reloadDisabled = false;
};
