// Helpers of the matcher's image tests: real fingerprint fixtures, small images from
// literal pixels, files as bytes, and the independent peer tools (Python imaging, libtiff).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/matcher/GrayImage.h"

namespace matchertest {

// testdata/fvc2002_db1_b/<name>: FVC2002 DB1 set B.
std::string fpdataPath(const std::string& name);
// The 80 fixture names, 101_1.tif .. 110_8.tif.
std::vector<std::string> fpdataNames();

// An owned image holding a copy of the given row-major pixels.
std::unique_ptr<GrayImage> grayImage(int width, int height, const std::vector<uint8_t>& pixels);
std::vector<uint8_t> pixelsOf(const GrayImage& image);
// Rows of the same values, top row first.
std::vector<uint8_t> repeatRows(const std::vector<uint8_t>& row, int rows);

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Runs a shell command; its standard output, and its exit status in *status.
std::string run(const std::string& command, int* status);
// Debian's python3 (READER_PYTHON) with the imaging helper script: its output. The helper:
//   dump PATH                     -> "MODE W H v v v ..." (RGB: r g b per pixel)
//   write KIND OUT W H v v v ...  KIND: L.bmp, L.tif, RGB.bmp, RGBA.bmp
std::string pillow(const std::string& arguments, int* status = nullptr);
std::string quoted(const std::string& s);

}  // namespace matchertest
