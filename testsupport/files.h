// Reading what a program under test wrote, and waiting for it to write it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The whole content of a file, byte for byte ("" when it does not open).
std::string readFile(const std::string& path);
// The same as bytes.
std::vector<uint8_t> readFileBytes(const std::string& path);
// Waits until the file exists and holds `text` (empty: exists at all); false after timeoutMs.
bool waitForFile(const std::string& path, const std::string& text, int timeoutMs);

}  // namespace testsupport
