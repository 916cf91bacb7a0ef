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
// An 8-bit grey TIFF as the prints of testdata are (little-endian, uncompressed, the
// directory at 8 and the width x height pixels after it in one strip); false when it cannot
// be written.
bool writeGreyTiff(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels);
// Waits until the file exists and holds `text` (empty: exists at all); false after timeoutMs.
bool waitForFile(const std::string& path, const std::string& text, int timeoutMs);

}  // namespace testsupport
