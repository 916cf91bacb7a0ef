/*
 * Builds inputs for the spoof tests: model files written byte by byte and fixed-point planes
 * filled from a seed. RowBytes and TableBytes turn floats into little-endian words, and
 * ModelWriter::Bytes puts them behind a header with their checksum, section by section. Capture
 * draws its planes from one Rng in a fixed order, so an added draw shifts the values after it.
 * Small helpers find paths, read files and run commands.
 */
#include "engine/tests/spoof/spoof_test_support.h"

#include <cstdlib>
#include <cstring>

#include "engine/runtime/QNMemoryManager.h"
#include "testsupport/files.h"

namespace spooftest {

std::string SourceDir() {
  const char* s = std::getenv("READER_SOURCE_DIR");
  return s ? s : ".";
}

// Unset and empty both give the default, where SourceDir falls back only when its variable is
// unset.
std::string PythonPath() {
  const char* p = std::getenv("READER_PYTHON");
  return (p && *p) ? p : "/usr/bin/python3";
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
  const std::vector<uint8_t> b = testsupport::readFileBytes(path);
  return std::vector<unsigned char>(b.begin(), b.end());
}

// A command that didn't exit by itself, killed by a signal for instance, gives 128 and so can't
// pass for success.
int RunCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

namespace {
void PutU32(std::vector<unsigned char>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void PutF32(std::vector<unsigned char>& b, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  PutU32(b, u);
}
}  // namespace

std::vector<unsigned char> RowBytes(const std::vector<Row>& rows) {
  std::vector<unsigned char> b;
  for (const Row& r : rows) {
    PutF32(b, r.index);
    PutF32(b, r.threshold);
    PutF32(b, r.below);
    PutF32(b, r.above);
  }
  return b;
}

// The thresholds all come before the values, not pair by pair.
std::vector<unsigned char> TableBytes(const std::vector<float>& thresholds, const std::vector<float>& values) {
  std::vector<unsigned char> b;
  for (float t : thresholds) PutF32(b, t);
  for (float v : values) PutF32(b, v);
  return b;
}

// Seven header words, 28 bytes, then rows and table. Three rows and six pairs make 48 + 48 bytes,
// so a section takes 124. The checksum covers the body as written and not the header, so a spoiled
// version or length leaves it valid.
std::vector<unsigned char> ModelWriter::Bytes() const {
  std::vector<unsigned char> out;
  for (const Section& s : sections) {
    std::vector<unsigned char> body = RowBytes(s.rows);
    // Taken before the table joins the body, or the row length would include it.
    const uint32_t M = static_cast<uint32_t>(body.size());
    const std::vector<unsigned char> table = TableBytes(s.thresholds, s.values);
    const uint32_t T = static_cast<uint32_t>(table.size());
    body.insert(body.end(), table.begin(), table.end());
    uint32_t crc = Get_CRC32(body.data(), static_cast<uint32_t>(body.size()));
    if (s.spoilCrc) crc ^= 1u;
    PutU32(out, 0);
    PutU32(out, s.version);
    PutU32(out, 0);
    PutU32(out, crc);
    // Only a negative override means the real length; 0 is written as 0.
    PutU32(out, s.modelLength >= 0 ? static_cast<uint32_t>(s.modelLength) : M);
    PutU32(out, s.tableLength >= 0 ? static_cast<uint32_t>(s.tableLength) : T);
    PutU32(out, s.kind);
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

ModelWriter ModelWriter::Uniform(const std::vector<Row>& rows, const std::vector<float>& thresholds,
                                 const std::vector<float>& values) {
  ModelWriter w;
  for (Section& s : w.sections) {
    s.rows = rows;
    s.thresholds = thresholds;
    s.values = values;
  }
  return w;
}

// The shorter of plane and list ends the copy, and plane elements past the list keep what they
// held.
void FillPlane(QFXMatrix<short>* p, const std::vector<short>& values, int qshift) {
  for (unsigned i = 0; i < p->count && i < values.size(); ++i) p->real[i] = values[i];
  p->qshift = qshift;
}

Quad::Quad(unsigned cols, unsigned rows, unsigned images, bool complex, unsigned planes) {
  if (complex) {
    q.InitComplex(cols, rows, planes, images, nullptr, nullptr);
  } else {
    q.Init(cols, rows, planes, images, nullptr);
  }
}

// A SplitMix64 step that returns bits 16 to 47 of the mixed word.
uint32_t Rng::Next() {
  s += 0x9E3779B97F4A7C15ull;
  uint64_t z = s;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
}

Capture::Capture(unsigned c, unsigned r, uint64_t seed)
    : cols(c), rows(r), coef(c, r, 4, true), mag(c, r, 4, false), frac(c, r, 4, false) {
  Rng rng(seed);
  const unsigned n = c * r;
  images.Init(c, r, 4, nullptr);
  mask.Init(c, r, nullptr);
  regions.Init(c, r, 5, nullptr);
  for (unsigned i = 0; i < 4; ++i) {
    images.planes[i]->qshift = 4;
    for (unsigned p = 0; p < n; ++p) images.planes[i]->real[p] = static_cast<short>(rng.Range(1, 4000));
    for (unsigned o = 0; o < 6; ++o) {
      QFXMatrix<short>* cp = coef.q.cubes[i]->planes[o];
      QFXMatrix<short>* mp = mag.q.cubes[i]->planes[o];
      QFXMatrix<short>* fp = frac.q.cubes[i]->planes[o];
      cp->qshift = 6;
      // The shift alternates between 6 and 7 by orientation, so code that reads one plane's shift
      // for all goes wrong here.
      mp->qshift = 6 + static_cast<int>(o % 2);
      fp->qshift = 15;
      for (unsigned p = 0; p < n; ++p) {
        cp->real[p] = static_cast<short>(rng.Range(-3000, 3000));
        cp->imag[p] = static_cast<short>(rng.Range(-3000, 3000));
        mp->real[p] = static_cast<short>(rng.Range(0, 5000));
        fp->real[p] = static_cast<short>(rng.Range(0, 32767));
      }
    }
  }
  for (unsigned p = 0; p < n; ++p) {
    mask.real[p] = rng.Range(0, 9) < 8 ? 1 : 0;
    // Each region has its own draw, so a pixel may lie in several regions or in none.
    for (unsigned g = 0; g < 5; ++g) regions.planes[g]->real[p] = rng.Range(0, 4) == static_cast<int>(g) ? 1 : 0;
  }
}

}  // namespace spooftest
