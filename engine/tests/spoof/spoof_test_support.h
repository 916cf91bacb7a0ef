// Helpers of the spoof tests: a model-file writer that can spoil one field, fixed-point
// planes built from values, and the tools the tests compare with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXQuad.h"

namespace spooftest {

std::string SourceDir();
std::string PythonPath();
std::vector<unsigned char> ReadBytes(const std::string& path);
int RunCommand(const std::string& command);

struct Row {
  float index, threshold, below, above;
};

// Three sections written field by field: rows, table pairs, version, kind words and CRCs
// as given, each of which a test may spoil.
struct ModelWriter {
  struct Section {
    std::vector<Row> rows;
    std::vector<float> thresholds, values;
    uint32_t version = 9;
    uint32_t kind = 0x00C0FFEE;
    bool spoilCrc = false;
    // Overrides of the header's lengths (the bytes still follow the rows and pairs).
    int64_t modelLength = -1, tableLength = -1;
  };
  Section sections[3];
  std::vector<unsigned char> Bytes() const;
  // The same section three times.
  static ModelWriter Uniform(const std::vector<Row>& rows, const std::vector<float>& thresholds,
                             const std::vector<float>& values);
};

std::vector<unsigned char> RowBytes(const std::vector<Row>& rows);
std::vector<unsigned char> TableBytes(const std::vector<float>& thresholds, const std::vector<float>& values);

// Planes of cols x rows with one qshift.
void FillPlane(QFXMatrix<short>* p, const std::vector<short>& values, int qshift);

// A quad of `images` cubes of six planes, complex when asked, zeroed.
struct Quad {
  QFXQuad<short> q;
  Quad(unsigned cols, unsigned rows, unsigned images, bool complex, unsigned planes = 6);
};

// Deterministic pseudo-random values in [lo, hi].
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint32_t Next();
  int Range(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<uint32_t>(hi - lo + 1)); }
};

// A capture-shaped set of inputs: 4 images of 6 orientations, 5 regions, cols x rows.
struct Capture {
  unsigned cols, rows;
  Quad coef, mag, frac;
  QFXCube<short> images;
  QFXMatrix<unsigned char> mask;
  QFXCube<unsigned char> regions;
  Capture(unsigned cols, unsigned rows, uint64_t seed);
};

}  // namespace spooftest
