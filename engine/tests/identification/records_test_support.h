// Helpers of the standard-record tests: the published records and small records built field by
// field.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/testdata.h"

namespace recordstest {

using Bytes = std::vector<unsigned char>;

// The stream is not checked, so a path that cannot be opened gives an empty vector rather than an
// error.
inline Bytes ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline Bytes AnsiExample() {
  return ReadBytes(testsupport::testdataPath("vectors/ansi378-2004-annexB2-example.fmr"));
}
inline Bytes IsoExample() {
  return ReadBytes(testsupport::testdataPath("vectors/iso19794-2-2005-annexC2-example.fmr"));
}

// Fields are wider than their places in the record: AnsiRecord cuts x and y to 14 bits, angle and
// quality to one byte.
struct Minutia {
  uint32_t type, x, y, angle, quality;
};

struct ViewSpec {
  std::vector<Minutia> minutiae;
  Bytes extended;  // whole blocks
  unsigned char position = 1, impression = 0, quality = 60;
};

// Appends the low 16 bits, high byte first. Higher bits are dropped, which AnsiRecord relies on
// when it writes a 4-byte size in two halves.
inline void Be16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}

// An extended-data block of the given type around the payload.
inline Bytes Block(uint32_t type, const Bytes& payload) {
  Bytes b;
  Be16(b, type);
  // The length counts the block's own 4 header bytes, so a 10-byte payload is written as 14.
  Be16(b, 4 + static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// An ANSI/INCITS 378 record of the 2-byte length form (or the 4-byte form when asked).
inline Bytes AnsiRecord(const std::vector<ViewSpec>& views, bool longForm = false) {
  // The views are built first because the header ahead of them states the total size.
  Bytes body;
  for (const ViewSpec& v : views) {
    body.push_back(v.position);
    body.push_back(v.impression);
    body.push_back(v.quality);
    // The count has one byte, so a view can state at most 255 minutiae.
    body.push_back(static_cast<unsigned char>(v.minutiae.size()));
    for (const Minutia& m : v.minutiae) {
      // Type takes the top two bits above x: type 1 at x 20 gives 0x4014.
      Be16(body, m.type << 14 | (m.x & 0x3FFF));
      Be16(body, m.y & 0x3FFF);
      body.push_back(static_cast<unsigned char>(m.angle));
      body.push_back(static_cast<unsigned char>(m.quality));
    }
    // Written even when there is no extended data, so a view never ends without these two bytes.
    Be16(body, static_cast<uint32_t>(v.extended.size()));
    body.insert(body.end(), v.extended.begin(), v.extended.end());
  }
  Bytes r = {'F', 'M', 'R', 0, ' ', '2', '0', 0};
  // The short header is 8 + 2 + 14 + 2 = 26 bytes; the long form spends 6 bytes on the length
  // instead of 2, giving 30.
  const uint32_t size = static_cast<uint32_t>(body.size()) + (longForm ? 30 : 26);
  if (longForm) {
    Be16(r, 0);
    Be16(r, size >> 16);
    Be16(r, size);
  } else {
    Be16(r, size);
  }
  for (uint32_t v : {0x1234u, 0x0017u, 0u, 512u, 512u, 197u, 197u}) Be16(r, v);
  r.push_back(static_cast<unsigned char>(views.size()));
  r.push_back(0);
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// Lays minutiae ten to a row with small offsets that break the regular grid. With the defaults, i
// = 12 lands at x = 20 + 46 + 4 = 70, y = 20 + 23 + 0 = 43, angle 204 % 180 = 24.
inline ViewSpec GridView(uint32_t n, uint32_t step = 23, uint32_t origin = 20) {
  ViewSpec v;
  for (uint32_t i = 0; i < n; ++i)
    v.minutiae.push_back({1, origin + (i % 10) * step + (i * 7) % 5, origin + (i / 10) * step + (i * 3) % 4,
                          (i * 17) % 180, 50});
  return v;
}

}  // namespace recordstest
