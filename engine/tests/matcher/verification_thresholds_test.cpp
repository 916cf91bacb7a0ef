// The Quenby line's calibrated 1:1 scores against its verification thresholds, on the 80
// fvc2002_db1_b prints extracted straight from their 500 ppi images. The thresholds are the
// matcher back end's for the line (security levels 0 to 4): 21,676 to 29,259. Genuine prints
// must clear them, not merely outscore impostors; a final decision trained onto too narrow a
// raw scale once left every genuine pair, and even identical templates, below 21,676.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/matcher/GrayImage.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/matcher/matcher_test_support.h"

namespace READER_UNITY_ID {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kLowestThreshold = 21676;   // level 0
constexpr int kDefaultThreshold = 26368;  // level 3, the default
constexpr int kHighestThreshold = 29259;  // level 4

struct Print {
  int finger = 0;
  Bytes record;
};

std::vector<Print> Extracted() {
  std::vector<Print> out;
  for (const std::string& name : matchertest::fpdataNames()) {
    std::unique_ptr<GrayImage> g(GrayImage::loadTiff(matchertest::fpdataPath(name).c_str()));
    if (!g) continue;
    const Bytes pixels = matchertest::pixelsOf(*g);
    Bytes record(2048);
    uint32_t size = 0, proprietary = 0;
    if (TarnicV2_Extract(uint32_t(g->getWidth()), uint32_t(g->getHeight()), pixels.data(), record.data(), &size,
                         &proprietary) != 1)
      continue;
    record.resize(size);
    out.push_back({std::stoi(name.substr(0, 3)), record});
  }
  return out;
}

int Calibrated(const Bytes& probe, const Bytes& gallery) {
  int calibrated = -1, raw = -1;
  EXPECT_EQ(TarnicV2_Match(probe.data(), uint32_t(probe.size()), gallery.data(), uint32_t(gallery.size()),
                           &calibrated, &raw),
            1);
  return calibrated;
}

int CountAbove(const std::vector<int>& scores, int threshold) {
  return int(std::count_if(scores.begin(), scores.end(), [&](int s) { return s > threshold; }));
}

TEST(VerificationThresholds, QuenbyScoresClearTheLinesThresholds) {
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  const std::vector<Print> prints = Extracted();
  ASSERT_GE(prints.size(), 76u);
  std::vector<int> identical, genuine, impostor;
  for (size_t i = 0; i < prints.size(); ++i) {
    identical.push_back(Calibrated(prints[i].record, prints[i].record));
    for (size_t j = i + 1; j < prints.size(); ++j)
      (prints[i].finger == prints[j].finger ? genuine : impostor)
          .push_back(Calibrated(prints[i].record, prints[j].record));
  }
  TarnicV2_SetScoreTransformTable(0);
  std::sort(identical.begin(), identical.end());
  std::sort(genuine.begin(), genuine.end());
  std::sort(impostor.begin(), impostor.end());

  // A print against itself passes at every level but for the sparsest few.
  EXPECT_GT(identical.front(), kLowestThreshold);
  EXPECT_GE(CountAbove(identical, kHighestThreshold) * 10, int(identical.size()) * 9);
  // Genuine pairs: nine in ten pass the lowest level, the median the highest.
  EXPECT_GE(CountAbove(genuine, kLowestThreshold) * 10, int(genuine.size()) * 9)
      << "genuine median " << genuine[genuine.size() / 2];
  EXPECT_GT(genuine[genuine.size() / 2], kHighestThreshold);
  // Impostors: none passes the default level, at most one in a thousand the lowest.
  EXPECT_LE(impostor.back(), kDefaultThreshold);
  EXPECT_LE(CountAbove(impostor, kLowestThreshold) * 1000, int(impostor.size()));
}

}  // namespace

}  // namespace READER_UNITY_ID
