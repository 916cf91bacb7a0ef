#include "testsupport/files.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "testsupport/wait.h"

namespace testsupport {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> readFileBytes(const std::string& path) {
  const std::string text = readFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

bool waitForFile(const std::string& path, const std::string& text, int timeoutMs) {
  return waitUntil(
      [&] { return ::access(path.c_str(), F_OK) == 0 && (text.empty() || readFile(path).find(text) != std::string::npos); },
      timeoutMs);
}

}  // namespace testsupport
