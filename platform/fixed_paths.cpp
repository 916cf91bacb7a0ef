/*
 * Moves fixed paths and ports by environment variables looked up at each call, keeping the given
 * value when a variable is unusable.
 */
#include "platform/fixed_paths.h"

#include <cstdlib>
#include <string>

namespace platform {

std::string fixedPath(const std::string& path) {
  const char* root = std::getenv("READER_ROOT");
  if (root == nullptr || *root == '\0' || path.empty() || path[0] != '/') return path;
  std::string out(root);
  while (!out.empty() && out.back() == '/') out.pop_back();
  // The path brings its own slash: /tmp/r/ and /etc/x give /tmp/r/etc/x.
  return out + path;
}

int fixedPort(int port) {
  const std::string name = "READER_PORT_" + std::to_string(port);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return port;
  char* end = nullptr;
  long moved = std::strtol(value, &end, 10);
  // Trailing characters reject the whole value, so 1883x keeps the default.
  if (*end != '\0' || moved <= 0 || moved > 65535) return port;
  return static_cast<int>(moved);
}

}  // namespace platform
