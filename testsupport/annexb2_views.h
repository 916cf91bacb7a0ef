// Records cut from the published ANSI-378 Annex B.2 example (testdata/vectors): each of its
// views as a one-view record, and the first view cut to seven minutiae.
#pragma once

#include <cstddef>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/testdata.h"

namespace testsupport {

// View v of the example as a record of its own (header, its length and view count set, and
// that view); empty when the example has no view v.
inline std::vector<unsigned char> annexB2View(int v) {
  constexpr size_t kHeader = 26;
  const std::vector<unsigned char> b = readFileBytes(testdataPath("vectors/ansi378-2004-annexB2-example.fmr"));
  size_t at = kHeader;
  for (int i = 0; i <= v; ++i) {
    const size_t minutiae = b.at(at + 3);
    const size_t ext = size_t(b.at(at + 4 + 6 * minutiae)) << 8 | b.at(at + 5 + 6 * minutiae);
    const size_t end = at + 4 + 6 * minutiae + 2 + ext;
    if (i == v) {
      std::vector<unsigned char> r(b.begin(), b.begin() + kHeader);
      r.insert(r.end(), b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(end));
      r[8] = static_cast<unsigned char>(r.size() >> 8);
      r[9] = static_cast<unsigned char>(r.size());
      r[24] = 1;
      return r;
    }
    at = end;
  }
  return {};
}

// View 0 with only its first seven minutiae and no extended data.
inline std::vector<unsigned char> annexB2SevenMinutiae() {
  const std::vector<unsigned char> a = annexB2View(0);
  std::vector<unsigned char> r(a.begin(), a.begin() + 30);
  r[29] = 7;
  r.insert(r.end(), a.begin() + 30, a.begin() + 30 + 6 * 7);
  r.push_back(0);
  r.push_back(0);
  r[8] = static_cast<unsigned char>(r.size() >> 8);
  r[9] = static_cast<unsigned char>(r.size());
  return r;
}

}  // namespace testsupport
