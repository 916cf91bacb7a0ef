/*
 * Loads one JSON object from the path given at construction and answers key checks from memory.
 * One mutex guards the object and both flags, so a lookup during a reload waits for it to finish.
 */
#include "platform/ipc/CConfiguration.h"

#include <fstream>
#include <sstream>

#include "platform/shallow_json.h"

CConfiguration::CConfiguration(std::string path) : m_path(std::move(path)) {}

void CConfiguration::load(const std::string&) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Returns silently without reading, but only after a successful load: with reloading disabled
  // first, one load still goes through.
  if (m_reloadDisabled && m_loaded) return;
  std::ifstream in(m_path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read configuration file " + m_path);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json parsed = platform::parseWhole(text.str());
  if (parsed.is_discarded() || !parsed.is_object())
    throw std::runtime_error("Configuration file " + m_path + " is not a JSON object");
  // Replaced only once every check has passed, so a failed reload throws and leaves the earlier
  // values in place.
  m_json = std::move(parsed);
  m_loaded = true;
}

bool CConfiguration::isLoaded() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_loaded;
}

bool CConfiguration::doKeysExist(const char* const* keys, std::size_t count) const {
  std::lock_guard<std::mutex> lock(m_lock);
  // Once loaded, a count of 0 gives true, even with null keys.
  if (!m_loaded || (keys == nullptr && count > 0)) return false;
  for (std::size_t i = 0; i < count; ++i)
    if (keys[i] == nullptr || !m_json.contains(keys[i])) return false;
  return true;
}

void CConfiguration::disableAutoReload() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_reloadDisabled = true;
}
