// The repository's own test data (testdata/): real fingerprint images and published records,
// so a bare clone of the project passes its tests.
#pragma once

#include <string>

#ifndef READER_TESTDATA_DIR
#error "READER_TESTDATA_DIR is set by the build for tests and benchmarks"
#endif

namespace testsupport {

// <source>/testdata/<relative>.
inline std::string testdataPath(const std::string& relative) {
  return std::string(READER_TESTDATA_DIR) + "/" + relative;
}

}  // namespace testsupport
