// The user configuration: a JSON document of sections, read from one file, with dotted-key
// look-up and the list of sections that changed between two readings.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dovane {

using Json = nlohmann::ordered_json;

class ConfigStore {
 public:
  // Reads and checks the file: an object whose members are the sections (objects).
  // On failure the table in force is kept and `error` says why.
  bool load(const std::string& path, std::string& error);
  // The value at "SECTION.key.sub...", or null when any part is missing.
  const Json* lookup(const std::string& dottedKey) const;
  // Reloads; fills `changed` with the names of sections that are new or differ.
  bool reload(const std::string& path, std::vector<std::string>& changed, std::string& error);
  const Json& document() const { return doc_; }

 private:
  static bool read(const std::string& path, Json& out, std::string& error);
  Json doc_ = Json::object();
};

}  // namespace dovane
