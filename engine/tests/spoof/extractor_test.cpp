// The two wavelet feature extractors: layout, division, timing, workers and failures.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXTimingLog.h"
#include "engine/spoof/QFXWaveletFeatureExtractor.h"
#include "engine/tests/spoof/spoof_test_support.h"

namespace READER_UNITY_ID {

using namespace spooftest;
using TE = QFXWaveletFeatureExtractorINT16;
using QE = QFXWaveletFeatureExtractorMINT16;

namespace {

// TearDown drops both singletons and the shared scheduler, so a test starts without an instance or
// a pool left by the one before it. A new test that installs its own scheduler needs no clean-up
// of its own.
struct Extractors : ::testing::Test {
  void TearDown() override {
    TE::Destroy();
    QE::Destroy();
    parallel::s.reset();
  }
};

TEST_F(Extractors, CountsAndLifecycle) {
  // Destroy is called before this test has made an instance, and it must still answer 1.
  EXPECT_EQ(TE::Destroy(), 1);
  EXPECT_EQ(QE::Destroy(), 1);
  TE* t = TE::getInstance();
  QE* q = QE::getInstance();
  ASSERT_NE(t, nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(TE::getInstance(), t);
  // The two totals differ by 168, which is the phase block alone: 3 index pairs give 168 phase
  // values here and 6 pairs give 336 for Quenby, 56 a pair. The remaining 315 values are the same
  // in number for both.
  EXPECT_EQ(t->getNumberOfFeatures(), 483u);
  EXPECT_EQ(q->getNumberOfFeatures(), 651u);
  EXPECT_EQ(t->GetParameterList()[0].nCount, 3u);
  EXPECT_EQ(q->GetParameterList()[0].nCount, 6u);
  // Six pairs take twelve index entries, so entry 11 is the second half of the last pair.
  EXPECT_EQ(q->GetParameterList()[0].pIndex[11], 3u);
  EXPECT_EQ(TE::Destroy(), 1);
  // After Destroy the next getInstance has to build a working extractor again, parameters
  // included.
  ASSERT_NE(TE::getInstance(), nullptr);
  EXPECT_EQ(TE::getInstance()->getNumberOfFeatures(), 483u);
}

TEST_F(Extractors, TellisLayoutDivisionAndTiming) {
  Capture cap(10, 8, 11);
  TE* t = TE::getInstance();
  WFEParameter* p = t->GetParameterList();
  // The log is cleared before the first extract, because the sample counts checked at the end must
  // cover the two extract calls of this test and nothing earlier.
  InitLog();
  std::vector<float> plain(483, 0.0f), divided(483, 0.0f);
  ASSERT_EQ(t->extract(&cap.coef.q, &cap.mag.q, &cap.frac.q, &cap.images, &cap.mask, &cap.regions, plain.data(),
                       nullptr),
            0u);
  // Four different divisors, one per image, so that a divisor applied to the wrong image changes a
  // result.
  const int32_t divisors[4] = {2, 4, 5, 8};
  ASSERT_EQ(t->extract(&cap.coef.q, &cap.mag.q, &cap.frac.q, &cap.images, &cap.mask, &cap.regions, divided.data(),
                       divisors),
            0u);
  // Each range is what its statistic writes alone.
  std::vector<float> phase(168), energy(52), edge(3);
  // The direct calls use the extractor's own parameter entries (0 phase, 2 energy, 4 edge), so a
  // difference can come only from where extract places or divides the values.
  ASSERT_EQ(QFXWaveletFeatureAlgosINT16::GetPhaseStats(&cap.coef.q, &cap.mask, &cap.regions, &p[0], phase.data()), 0u);
  ASSERT_EQ(QFXWaveletFeatureAlgosINT16::GetEnergyStats(&cap.coef.q, &cap.mask, &cap.regions, &p[2], energy.data()),
            0u);
  ASSERT_EQ(QFXWaveletFeatureAlgosINT16::GetEdgeStats(&cap.mag.q, &cap.images, &cap.mask, &p[4], edge.data()), 0u);
  EXPECT_EQ(std::vector<float>(plain.begin(), plain.begin() + 168), phase);
  EXPECT_EQ(std::vector<float>(plain.begin() + 272, plain.begin() + 324), energy);
  EXPECT_EQ(std::vector<float>(plain.begin() + 480, plain.end()), edge);
  // Mean and deviation of every energy block of image i, and both region values, over
  // divisor i; the skewness stays; nothing else changes.
  for (unsigned j = 0; j < 483; ++j) {
    if (j < 272 || j >= 324) {
      // The bytes are compared instead of the floats, so an equal NaN passes and a changed sign of
      // zero does not.
      EXPECT_EQ(std::memcmp(&divided[j], &plain[j], 4), 0) << j;
    }
  }
  for (unsigned i = 0; i < 4; ++i) {
    const float d = static_cast<float>(divisors[i]);
    // The 52 energy values are 4 images x 3 first, then 4 x 5 regions x 2. Exact equality needs a
    // real float division: multiplying by the reciprocal of 5 could differ in the last bit.
    EXPECT_EQ(divided[272 + 3 * i], energy[3 * i] / d);
    EXPECT_EQ(divided[272 + 3 * i + 1], energy[3 * i + 1] / d);
    EXPECT_EQ(divided[272 + 3 * i + 2], energy[3 * i + 2]);
    for (unsigned r = 0; r < 5; ++r) {
      // For image 2 and region 3 this gives 12 + (2 * 5 + 3) * 2 = 38, so the pair lies at
      // features 310 and 311.
      const unsigned at = 12 + (i * 5 + r) * 2;
      EXPECT_EQ(divided[272 + at], energy[at] / d);
      EXPECT_EQ(divided[272 + at + 1], energy[at + 1] / d);
    }
  }
  std::set<std::string> labels;
  for (const LogEntry& e : LogEntries) {
    // Unused slots are skipped first, since building a std::string from a null text is undefined.
    if (e.samples == 0 || e.groupText == nullptr) continue;
    if (std::string(e.groupText) == "eSpoof" && std::string(e.stageText) == "WaveletFeatureExtract") {
      labels.insert(e.labelText);
      // Two samples are one for each extract call. The statistics called directly above must not
      // be counted under this stage.
      EXPECT_EQ(e.samples, 2u) << e.labelText;
    }
  }
  EXPECT_EQ(labels, (std::set<std::string>{"Phase", "MagFrac", "Energy", "RelDirMag", "RelEnergy", "Edge"}));
}

TEST_F(Extractors, QuenbyIsTheSameWithAnyNumberOfWorkers) {
  Capture cap(12, 9, 17);
  QE* q = QE::getInstance();
  const float divisors[4] = {1.5f, 2.0f, 3.0f, 0.25f};
  std::vector<float> reference(651, 0.0f);
  // The reference is taken before this test installs a scheduler, and the pools of 1, 2 and 4
  // workers must reproduce it bit for bit.
  ASSERT_EQ(q->extract(&cap.coef.q, &cap.mag.q, &cap.frac.q, &cap.images, &cap.mask, &cap.regions,
                       reference.data(), divisors),
            0u);
  for (unsigned workers : {1u, 2u, 4u}) {
    // The new scheduler is built before the assignment destroys the previous one, so for a moment
    // both exist.
    parallel::s = std::make_unique<parallel::scheduler>(workers);
    std::vector<float> f(651, 0.0f);
    ASSERT_EQ(q->extract(&cap.coef.q, &cap.mag.q, &cap.frac.q, &cap.images, &cap.mask, &cap.regions, f.data(),
                         divisors),
              0u);
    EXPECT_EQ(std::memcmp(f.data(), reference.data(), 651 * sizeof(float)), 0) << workers;
  }
  WFEParameter* p = q->GetParameterList();
  std::vector<float> phase(336), edge(3);
  ASSERT_EQ(QFXWaveletFeatureAlgosMINT16::GetPhaseStats(&cap.coef.q, &cap.mask, &cap.regions, &p[0], phase.data()),
            0u);
  ASSERT_EQ(QFXWaveletFeatureAlgosMINT16::GetEdgeStats(&cap.mag.q, &cap.images, &cap.mask, &p[4], edge.data()), 0u);
  EXPECT_EQ(std::vector<float>(reference.begin(), reference.begin() + 336), phase);
  // The sine region blocks: 6 pairs x 5 regions x 2 at 276..335.
  EXPECT_EQ(std::vector<float>(reference.begin() + 276, reference.begin() + 336),
            std::vector<float>(phase.begin() + 276, phase.end()));
  EXPECT_EQ(std::vector<float>(reference.begin() + 648, reference.end()), edge);
}

TEST_F(Extractors, FailuresStopTellisAndAreReportedByQuenby) {
  Capture cap(7, 7, 23);
  // Three image planes: the relative statistics and the edge statistic cannot run.
  QFXCube<short> three;
  three.Init(7, 7, 3, nullptr);
  // The three planes hold the same pixels as the valid capture, which leaves the plane count as
  // the sole reason for the failure.
  for (unsigned i = 0; i < 3; ++i) cap.images.planes[i]->CopyTo(three.planes[i]);
  std::vector<float> t(483, 0.0f), q(651, 0.0f);
  EXPECT_EQ(TE::getInstance()->extract(&cap.coef.q, &cap.mag.q, &cap.frac.q, &three, &cap.mask, &cap.regions,
                                       t.data(), nullptr),
            1u);
  EXPECT_NE(t[0], 0.0f);   // phase ran
  EXPECT_NE(t[272], 0.0f);  // energy ran
  for (unsigned j = 324; j < 483; ++j) EXPECT_EQ(t[j], 0.0f) << j;  // the rest never did
  parallel::s = std::make_unique<parallel::scheduler>(4u);
  EXPECT_EQ(QE::getInstance()->extract(&cap.coef.q, &cap.mag.q, &cap.frac.q, &three, &cap.mask, &cap.regions,
                                       q.data(), nullptr),
            1u);
  // Quenby reports the same code 1, yet its independent blocks are still filled. They sit 168
  // places later than in Tellis: energy starts at 272 + 168 = 440 and the failing statistics at
  // 324 + 168 = 492.
  EXPECT_NE(q[0], 0.0f);
  EXPECT_NE(q[336], 0.0f);
  EXPECT_NE(q[440], 0.0f);
  for (unsigned j = 492; j < 651; ++j) EXPECT_EQ(q[j], 0.0f) << j;
  // Five regions are assumed by the layout: six would not fit, and nothing is written.
  QFXCube<unsigned char> six;
  six.Init(7, 7, 6, nullptr);
  std::vector<float> none(483, 0.0f);
  // With six regions the energy block would need 12 + 4 * 6 * 2 = 60 places instead of 52 and
  // would run into the next block. The count must therefore be checked before the first statistic
  // writes.
  EXPECT_EQ(TE::getInstance()->extract(&cap.coef.q, &cap.mag.q, &cap.frac.q, &cap.images, &cap.mask, &six,
                                       none.data(), nullptr),
            1u);
  for (float v : none) EXPECT_EQ(v, 0.0f);
}

}  // namespace

}  // namespace READER_UNITY_ID
