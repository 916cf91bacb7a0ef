// The check of a capture JPEG the bridge published: a baseline JPEG that an independent reader,
// Debian's python3-pil (or the interpreter READER_PYTHON names), decodes at the sensor's size.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace pellamtest {

// "width height mode format" of the JPEG as the decoder reads it, or the decoder's error text.
inline std::string DecodedJpeg(const std::vector<unsigned char>& jpeg) {
  testsupport::TempDir dir;
  const std::string path = dir.file("capture.jpg");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
  const char* python = std::getenv("READER_PYTHON");
  const std::string command = std::string(python != nullptr && *python != '\0' ? python : "/usr/bin/python3") +
                              " -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
                              "print(im.width, im.height, im.mode, im.format)' " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline bool HasJpegMarker(const std::vector<unsigned char>& jpeg, unsigned char marker) {
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return true;
  return false;
}

inline void ExpectCaptureJpeg(const std::vector<unsigned char>& jpeg) {
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_TRUE(HasJpegMarker(jpeg, 0xC0)) << "baseline frame header";
  EXPECT_EQ(DecodedJpeg(jpeg), "280 352 RGB JPEG");
}

}  // namespace pellamtest
