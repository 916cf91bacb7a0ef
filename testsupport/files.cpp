/*
 * Reads whole files into memory, builds a small grey TIFF in a string before writing it out, and
 * polls for a file another program writes. The byte reader and the wait both go through readFile,
 * so a file that does not open counts as empty.
 */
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

bool writeGreyTiff(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels) {
  if (pixels.size() != static_cast<size_t>(width) * height) return false;
  const uint16_t kShort = 3, kLong = 4;
  const struct {
    uint16_t tag, type;
    uint32_t value;
  } tags[] = {{256, kLong, width}, {257, kLong, height}, {258, kShort, 8}, {259, kShort, 1}, {262, kShort, 1},
              {273, kLong, 0},     {277, kShort, 1},     {278, kLong, height}, {279, kLong, width * height}};
  // Nine entries put the pixels at 8 + 2 + 12 * 9 + 4 = 122.
  const uint32_t count = sizeof tags / sizeof tags[0], pixelsAt = 8 + 2 + 12 * count + 4;
  // The length is explicit because the literal holds a NUL, which would otherwise end the string.
  std::string d("II*\0", 4);
  const auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) d += static_cast<char>(v >> (8 * i) & 0xff);
  };
  put(8, 4);
  put(count, 2);
  for (const auto& t : tags) {
    put(t.tag, 2);
    put(t.type, 2);
    put(1, 4);
    // Low byte first, a short value written as four bytes still sits at the front of its field.
    put(t.tag == 273 ? pixelsAt : t.value, 4);
  }
  put(0, 4);
  d.append(pixels.begin(), pixels.end());
  std::ofstream out(path, std::ios::binary);
  out << d;
  return static_cast<bool>(out.flush());
}

bool waitForFile(const std::string& path, const std::string& text, int timeoutMs) {
  return waitUntil(
      [&] { return ::access(path.c_str(), F_OK) == 0 && (text.empty() || readFile(path).find(text) != std::string::npos); },
      timeoutMs);
}

}  // namespace testsupport
