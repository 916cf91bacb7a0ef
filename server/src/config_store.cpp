/*
 * Turns a JSON file into a table of sections and finds values in it by dotted key. First load and
 * reload go through the same checks, and the table is replaced only by a document that passed
 * them. The store takes no lock, so callers sharing it between threads must guard it.
 */
#include "server/src/config_store.h"

#include <fstream>
#include <sstream>

#include "platform/shallow_json.h"

namespace dovane {

bool ConfigStore::read(const std::string& path, Json& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  Json doc = platform::parseWhole<Json>(text.str());
  if (doc.is_discarded()) {
    error = path + " is not valid JSON";
    return false;
  }
  if (!doc.is_object()) {
    error = path + ": the configuration must be an object of sections";
    return false;
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_object()) {
      error = path + ": section " + it.key() + " is not an object";
      return false;
    }
  }
  out = std::move(doc);
  return true;
}

bool ConfigStore::load(const std::string& path, std::string& error) {
  Json doc;
  if (!read(path, doc, error)) return false;
  doc_ = std::move(doc);
  return true;
}

// For "A.x" the first pass takes "A" and sets start to 2; the second takes "x", finds no further
// dot and returns its node. A trailing dot leaves an empty last part, hence null. The pointer
// leads into doc_, so it must not outlive the next load or reload.
const Json* ConfigStore::lookup(const std::string& dottedKey) const {
  if (dottedKey.empty()) return nullptr;
  const Json* node = &doc_;
  size_t start = 0;
  while (true) {
    const size_t dot = dottedKey.find('.', start);
    const std::string part = dottedKey.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || !node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string::npos) return node;
    start = dot + 1;
  }
}

bool ConfigStore::reload(const std::string& path, std::vector<std::string>& changed, std::string& error) {
  Json doc;
  if (!read(path, doc, error)) return false;
  changed.clear();
  // Walks the new document, so names come in file order and a section dropped from the file gets
  // no entry.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    auto old = doc_.find(it.key());
    if (old == doc_.end() || *old != it.value()) changed.push_back(it.key());
  }
  doc_ = std::move(doc);
  return true;
}

}  // namespace dovane
