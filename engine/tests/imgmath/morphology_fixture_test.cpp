// Morphology against reference results computed once with SciPy / scikit-image on
// 352 x 544 masks (fixtures/make_morph_fixtures.py; the test reads only the text file).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMorph.h"

namespace READER_UNITY_ID {

namespace {

using B = QFXMatrix<unsigned char>;

// Images are keyed by mask name and kind, such as "finger.mask" or "finger.recon4", and areas by
// mask name alone. The one rows and cols pair is that of the last image read, so the images must
// share a size.
struct Fixtures {
  std::map<std::string, std::vector<unsigned char>> images;
  std::map<std::string, std::vector<int>> areas;
  unsigned rows = 0, cols = 0;
  bool ok = false;
};

const Fixtures& Load() {
  // The static is filled once, on the first call, and shared by the tests from then on. A missing
  // file leaves images empty and ok false.
  static Fixtures f = [] {
    Fixtures out;
    // Without the variable the path is relative, so the test then has to run from the source root.
    const char* src = std::getenv("READER_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/engine/tests/imgmath/fixtures/morph_fixtures.txt");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string name;
      ls >> name;
      // An areas line holds a mask name and then integers up to the end of the line.
      if (name == "areas") {
        std::string which;
        ls >> which;
        int a;
        while (ls >> a) out.areas[which].push_back(a);
        continue;
      }
      unsigned rows = 0, cols = 0;
      // Any other line is an image: name, rows, columns, then run-length pairs of value and count.
      // The pairs 0 5 1 2 stand for five zeros followed by two ones.
      ls >> rows >> cols;
      std::vector<unsigned char> px;
      px.reserve(static_cast<size_t>(rows) * cols);
      unsigned v, n;
      while (ls >> v >> n) px.insert(px.end(), n, static_cast<unsigned char>(v));
      if (px.size() != static_cast<size_t>(rows) * cols) return out;  // damaged file
      out.rows = rows;
      out.cols = cols;
      out.images[name] = std::move(px);
    }
    // Set only after the whole file has been read, so the early return for a bad pixel count
    // leaves ok false even if earlier images were stored.
    out.ok = !out.images.empty();
    return out;
  }();
  return f;
}

B Image(const std::vector<unsigned char>& px) {
  const Fixtures& f = Load();
  B m;
  m.Init(f.cols, f.rows, nullptr);
  // The copy runs over the length of px, so px must hold exactly rows * cols values.
  std::copy(px.begin(), px.end(), m.real);
  return m;
}

B Blank() { return Image(std::vector<unsigned char>(static_cast<size_t>(Load().rows) * Load().cols, 0)); }

std::vector<unsigned char> Pixels(const B& m) { return std::vector<unsigned char>(m.real, m.real + m.count); }

// Counts differing pixels, so a failure prints a number rather than 190000 values.
size_t Differences(const B& got, const std::vector<unsigned char>& want) {
  size_t d = 0;
  for (size_t i = 0; i < want.size(); ++i) d += got.real[i] != want[i];
  return d;
}

class MorphFixture : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { ASSERT_TRUE(Load().ok) << "fixture file missing or damaged"; }
  // at() throws for a key that the file lacks, so a missing image fails the test instead of
  // comparing with an empty one.
  const std::vector<unsigned char>& Get(const std::string& what) { return Load().images.at(GetParam() + "." + what); }
};

TEST_P(MorphFixture, LabelsAndAreas) {
  B mask = Image(Get("mask")), labels = Blank();
  int* areas = nullptr;
  int count = 0;
  ASSERT_TRUE(QFXMorph::BWLabel(&labels, &mask, &areas, count));
  EXPECT_EQ(Differences(labels, Get("labels")), 0u);
  EXPECT_EQ(std::vector<int>(areas, areas + count), Load().areas.at(GetParam()));
  // BWLabel hands over the areas buffer, and the caller gives it back through FreeBuffer, after
  // the copy in the comparison above.
  QFX::FreeBuffer(areas);
}

TEST_P(MorphFixture, HoleFilling) {
  B mask = Image(Get("mask")), dst = Blank();
  ASSERT_TRUE(QFXMorph::Imfillholes(&dst, &mask));
  EXPECT_EQ(Differences(dst, Get("fill")), 0u);
}

TEST_P(MorphFixture, Reconstruction) {
  for (int conn : {4, 8}) {
    B mask = Image(Get("mask")), marker = Image(Get("marker")), dst = Blank();
    QFXMorph::loc_imreconstruct(&dst, &marker, &mask, conn);
    EXPECT_EQ(Differences(dst, Get("recon" + std::to_string(conn))), 0u) << conn;
  }
}

TEST_P(MorphFixture, Erosion) {
  for (unsigned k : {3u, 15u}) {
    B mask = Image(Get("mask")), dst = Blank(), se;
    // A full square of ones, 3 or 15 pixels on a side; its size picks the reference image, erode3
    // or erode15.
    se.Init(k, k, nullptr);
    for (unsigned i = 0; i < se.count; ++i) se.real[i] = 1;
    ASSERT_TRUE(QFXMorph::Imerode(&dst, &mask, &se));
    EXPECT_EQ(Differences(dst, Get("erode" + std::to_string(k))), 0u) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, MorphFixture, ::testing::Values("finger", "serpentine"));

TEST(MorphFixtureGrey, HMaxima) {
  ASSERT_TRUE(Load().ok);
  B src = Image(Load().images.at("grey")), dst = Blank();
  ASSERT_TRUE(QFXMorph::Imhmax(&dst, &src, 12));
  EXPECT_EQ(Differences(dst, Load().images.at("grey.hmax12")), 0u);
  EXPECT_NE(Pixels(dst), Load().images.at("grey"));  // h = 12 flattens some maxima
}

}  // namespace

}  // namespace READER_UNITY_ID
