// Generation 11: end to end on synthesised stacks, worker independence, plane counts,
// the phase map and weights, the normalisation and post-processing edges, the erosions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXB11INT16.h"
#include "engine/imgmath/QFXTimingLog.h"
#include "engine/tests/formation/formation_test_support.h"
#include "sim/multispectral/multispectral.h"

namespace READER_UNITY_ID {

using formationtest::PoolScope;

namespace {

// The checks are EXPECT because ASSERT cannot be used in a function that returns a value; after a
// failed load the function still returns a stack. Without onePolarity the plane parameters are
// left empty for MakeStack.
msim::Stack Synth(const std::string& name, int planes, uint64_t seed, bool onePolarity = false) {
  msim::Gray src;
  std::string err;
  msim::Stack s;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &src, &err)) << err;
  msim::StackOptions o;
  o.width = msim::kQuenbyWidth;
  o.height = msim::kQuenbyHeight;
  o.planes = planes;
  o.seed = seed;
  if (onePolarity) {
    for (int k = 0; k < planes; ++k) {
      // Weak, noisy planes of one polarity: no single plane shows the print well.
      msim::PlaneParams p;
      p.contrast = 12;
      p.noise = 10;
      p.polarity = 1;
      p.blur = 1.0;
      o.params.push_back(p);
    }
  }
  EXPECT_TRUE(msim::MakeStack(src, o, &s, &err)) << err;
  return s;
}

struct B11Result {
  // 99 is neither the success code 0 nor the refusal code 4, so a result that was never filled in
  // cannot pass for either.
  unsigned rc = 99;
  std::vector<short> output;
  std::vector<uint8_t> mask;
  std::vector<uint8_t> image;
};

// Runs one stack through a fresh processor and copies the results out, since DestroyYHYL is called
// on the details before returning. The tweak is a plain function pointer, so lambdas passed to it
// must not capture; it runs after construction and before Process, the last point at which
// settings can change.
B11Result RunB11(const msim::Stack& s, void (*tweak)(Config_V1INT16&, QFXB11INT16&) = nullptr) {
  B11Result r;
  Config_V1INT16 config(s.width, s.height, s.planes, 3, s.truth.mask.data());
  Details_V1INT16 details;
  std::vector<uint8_t> pixels = s.pixels;
  {
    // The inner scope destroys the processor before the details are read, so the output and mask
    // must not depend on its lifetime.
    QFXB11INT16 b;
    if (tweak) tweak(config, b);
    r.rc = b.Process(pixels.data(), &config, &details);
  }
  if (details.output) {
    r.output.assign(details.output->real, details.output->real + details.output->count);
    // Narrowing keeps 0 to 255 unchanged, but 256 would wrap to 0; the end-to-end test therefore
    // checks the range on the short values.
    for (short v : r.output) r.image.push_back(static_cast<uint8_t>(v));
  }
  if (details.mask) r.mask.assign(details.mask->real, details.mask->real + details.mask->count);
  details.DestroyYHYL();
  return r;
}

// The order matters: figures in the next test is indexed by the same k.
const char* kNames[] = {"101_1.tif", "102_3.tif", "103_2.tif", "104_5.tif",
                        "105_4.tif", "106_6.tif", "107_1.tif", "108_7.tif"};

TEST(CompositeB11, EndToEndOnEightPrints) {
  // Ridge agreement of the composite, as measured when this was written.
  const double figures[8] = {0.912, 0.861, 0.938, 0.919, 0.832, 0.913, 0.874, 0.885};
  for (int k = 0; k < 8; ++k) {
    const msim::Stack s = Synth(kNames[k], 4, 60 + k, true);
    std::vector<short> first;
    // One worker comes first and sets the reference output; the runs with 2, 3 and 4 must match it
    // value for value, so results may not depend on how work is split.
    for (unsigned cores : {1u, 2u, 3u, 4u}) {
      PoolScope pool(cores);
      const B11Result r = RunB11(s);
      ASSERT_EQ(r.rc, 0u) << kNames[k];
      if (first.empty()) {
        first = r.output;
      } else {
        EXPECT_EQ(r.output, first) << kNames[k] << " cores " << cores;
      }
      // The other runs were just compared with this one, so checking them against the truth would
      // add nothing.
      if (cores != 1) continue;
      for (size_t i = 0; i < r.output.size(); ++i) {
        ASSERT_GE(r.output[i], 0);
        ASSERT_LE(r.output[i], 255);
        if (r.mask[i] == 0) {
          ASSERT_EQ(r.output[i], 254) << i;
        }
      }
      // The absolute value makes a print with inverted polarity count the same as an upright one.
      const double composite = std::fabs(msim::RidgeAgreement(r.image.data(), s.truth));
      double bestPlane = 0;
      for (int p = 0; p < 4; ++p) bestPlane = std::max(bestPlane, std::fabs(msim::RidgeAgreement(s.plane(p), s.truth)));
      EXPECT_GT(composite, bestPlane) << kNames[k];
      // The 0.05 leaves room for small numeric changes: 105_4 was measured at 0.832 and must stay
      // above 0.782.
      EXPECT_GT(composite, figures[k] - 0.05) << kNames[k];
    }
  }
}

TEST(CompositeB11, StagesLoggedAndFailures) {
  const msim::Stack s = Synth("103_2.tif", 4, 71);
  // Clears the log so that the report and the site count cover this run alone.
  InitLog();
  ASSERT_EQ(RunB11(s).rc, 0u);
  const std::string report = QFX::testing::TimingReport(false);
  const char* stages[] = {"Init", "PerformDecomposition", "GenerateMask_V0", "CreateTargetLev",
                          "LocalPhaseCorrectionMap", "AnisotropicFilter", "NormalizeOutputCoeffs",
                          "Reconstruction", "PostProcess", "MemoryRelease"};
  size_t at = 0;
  for (const char* st : stages) {
    // Each search starts where the last name was found, so the stages must appear in this order.
    // The spaces around the name stop a short one such as Init from matching inside a longer word.
    const size_t f = report.find(" " + std::string(st) + " ", at);
    ASSERT_NE(f, std::string::npos) << st << "\n" << report;
    at = f;
  }
  // Ten sites for the ten names above, so an additional logged stage fails here as well.
  EXPECT_EQ(QFX::testing::TimingLogSites(), 10u);

  // generateMask: the details mask stays zero, so every pixel is 254.
  const B11Result g = RunB11(s, [](Config_V1INT16& c, QFXB11INT16&) { c.generateMask = 1; });
  ASSERT_EQ(g.rc, 0u);
  EXPECT_TRUE(std::all_of(g.output.begin(), g.output.end(), [](short v) { return v == 254; }));

  // A failing stage (a target level below the stored ones fails CreateTargetLev): 4, the
  // output as Init left it, and only the stages before it logged.
  InitLog();
  const B11Result bad = RunB11(s, [](Config_V1INT16& c, QFXB11INT16& b) {
    b.targetLevel = 2;
    c.startLevel = 3;
  });
  EXPECT_EQ(bad.rc, 4u);
  EXPECT_TRUE(std::all_of(bad.output.begin(), bad.output.end(), [](short v) { return v == 0; }));
  // The failing stage itself is absent from the report while the one before it is present, so a
  // stage is logged once it has succeeded.
  EXPECT_EQ(QFX::testing::TimingReport(false).find("CreateTargetLev"), std::string::npos);
  EXPECT_NE(QFX::testing::TimingReport(false).find("GenerateMask_V0"), std::string::npos);
  // The same start level without the lowered target level succeeds, which shows that the target
  // level caused the failure above.
  const B11Result f = RunB11(s, [](Config_V1INT16& c, QFXB11INT16&) { c.startLevel = 3; });
  EXPECT_EQ(f.rc, 0u);  // start level 3 blends level 3 alone

  // Refused configurations.
  struct Case {
    // The struct gives the captureless lambdas a function pointer type to convert to inside the
    // array.
    void (*edit)(Config_V1INT16&, QFXB11INT16&);
  };
  const Case refused[] = {
      {[](Config_V1INT16& c, QFXB11INT16&) { c.levelCount = 2; }},
      {[](Config_V1INT16& c, QFXB11INT16&) { c.startLevel = 1; }},
      {[](Config_V1INT16& c, QFXB11INT16&) { c.planeCount = 0; }},
      {[](Config_V1INT16& c, QFXB11INT16&) { c.width = 276; }},
  };
  // Each case spoils one field of an otherwise valid configuration, so a refusal can be traced to
  // that field.
  for (const Case& c : refused) EXPECT_EQ(RunB11(s, c.edit).rc, 4u);

  // Process2: a window wider than its plane is refused before any stage.
  Config_V1INT16 config(s.width, s.height, 4, 3, s.truth.mask.data());
  Details_V1INT16 details;
  std::vector<uint8_t> px = s.pixels;
  QFXB11INT16 b;
  int wide[14] = {3, 2, 0, 5, 0, 3, 500, 5, 5, 0, 0, 0, 0, 0};
  EXPECT_EQ(b.Process2(px.data(), &config, &details, wide), 4u);
  // Still null, unlike after a failing stage, where Init had already left a zeroed output.
  EXPECT_EQ(details.output, nullptr);
}

TEST(CompositeB11, PlaneCounts) {
  for (int planes : {1, 2, 3, 8, 22}) {
    const msim::Stack s = Synth("105_4.tif", planes, 80 + planes);
    const B11Result r = RunB11(s);
    EXPECT_EQ(r.rc, 0u) << planes;
    // Pixels outside the mask are 254, so a value below that shows that some of the print was
    // really drawn.
    EXPECT_TRUE(std::any_of(r.output.begin(), r.output.end(), [](short v) { return v < 254; })) << planes;
  }
}

// A processor stopped after the target level, for the phase map and the weights.
struct Staged {
  // The constructor runs the stages by hand in the order they depend on each other, using EXPECT
  // because a constructor cannot use ASSERT. The destructor body releases the details while the
  // processor still exists, the reverse of RunB11, so both orders have to work.
  Config_V1INT16 config;
  Details_V1INT16 details;
  QFXB11INT16 b;
  std::vector<uint8_t> pixels;
  QFXCube<unsigned char> cube;
  Staged(const msim::Stack& s) : config(s.width, s.height, s.planes, 3, s.truth.mask.data()), pixels(s.pixels) {
    EXPECT_EQ(b.Init(&config, &details), 0u);
    cube.Init(config.width, config.height, config.planeCount, pixels.data());
    EXPECT_EQ(b.PerformDecomposition(&cube), 0u);
    EXPECT_TRUE(config.mask->CopyTo(details.mask));
    EXPECT_EQ(b.CreateTargetLev(&details), 0u);
  }
  ~Staged() { details.DestroyYHYL(); }
};

TEST(CompositeB11, PhaseMapAndWeights) {
  const msim::Stack s = Synth("106_6.tif", 8, 91);
  {
    Staged st(s);
    // No smoothing, so each map value depends on its own pixel and the exact comparison with the
    // mask below holds.
    st.b.phaseBoxSize = 0;
    const QFXMatrix<unsigned char>* tm = st.b.targetMask;
    ASSERT_EQ(st.b.GenerateLocalPhaseCorrectionMap(), 0u);
    QFXQuad<short>* pm = st.b.phaseMap;
    for (unsigned p = 0; p < 8; ++p) {
      for (unsigned o = 0; o < 6; ++o) {
        const QFXMatrix<short>* m = pm->cubes[p]->planes[o];
        EXPECT_EQ(m->qshift, 14);
        for (unsigned i = 0; i < m->count; ++i) {
          if (tm->real[i] == 0) {
            // With 14 fractional bits, 16384 + 0i is 1.0, the phasor that leaves a coefficient
            // unrotated.
            ASSERT_EQ(m->real[i], 16384);
            ASSERT_EQ(m->imag[i], 0);
          }
        }
      }
    }
    // Comes after the phase map, as the weights are made from the state that stage leaves behind.
    ASSERT_EQ(st.b.GetPlaneWeights(&st.details), 0u);
    for (unsigned p = 0; p < 8; ++p) {
      const QFXMatrix<short>* w = st.b.planeWeights->planes[p];
      EXPECT_EQ(w->qshift, 15);
      EXPECT_TRUE(std::any_of(w->real, w->real + w->count, [](short v) { return v > 0; })) << p;
    }
    // The magnitudes must have been released by the time the weights are done, so later stages
    // cannot rely on them.
    EXPECT_EQ(st.b.targetMagnitudes, nullptr);
  }
  {
    // One plane: the reference is plane 0 everywhere, whose own map is the identity up to
    // rounding of the unit phasor products.
    const msim::Stack one = Synth("101_1.tif", 1, 92);
    Staged st(one);
    st.b.phaseBoxSize = 0;
    ASSERT_EQ(st.b.GenerateLocalPhaseCorrectionMap(), 0u);
    const QFXMatrix<unsigned char>* tm = st.b.targetMask;
    for (unsigned o = 0; o < 6; ++o) {
      const QFXMatrix<short>* m = st.b.phaseMap->cubes[0]->planes[o];
      const QFXMatrix<short>* y = st.b.targetBands->cubes[0]->planes[o];
      for (unsigned i = 0; i < m->count; ++i) {
        // A zero coefficient has no phase to compare, and pixels outside the mask are covered by
        // the exact check above.
        if (!tm->real[i] || (y->real[i] == 0 && y->imag[i] == 0)) {
          continue;
        }
        // 32 out of 16384 is about 0.2 percent, enough for the rounding of the products.
        ASSERT_NEAR(m->real[i], 16384, 32) << i;
        ASSERT_NEAR(m->imag[i], 0, 32) << i;
      }
    }
  }
}

TEST(CompositeB11, FindMax) {
  struct Case {
    // The winner is the plane with the largest a / w. In the fifth case 5 / 9 and 3 / 4 would both
    // truncate to 0 in integer division, yet plane 1 must win, so the fraction has to count. The
    // fourth case is the exception: 5 / 2 at plane 3 is the largest ratio, but the 0 / 0 at plane
    // 1 makes the answer 0.
    int64_t a[4], w[4];
    unsigned expect;
  } cases[] = {
      {{1, 2, 3, 4}, {10, 10, 10, 10}, 3},
      {{2, 2, 1, 1}, {4, 4, 4, 4}, 0},   // equal ratios: the lower plane
      {{1, 3, 3, 0}, {2, 6, 2, 1}, 2},
      {{1, 0, 5, 5}, {4, 0, 3, 2}, 0},   // hi = lo = 0 at plane 1: plane 0
      {{5, 3, 0, 0}, {9, 4, 1, 1}, 1},   // absent planes 2, 3 (d 0, s 1) never win
      {{0, 0, 0, 0}, {1, 1, 1, 1}, 0},
  };
  for (auto& c : cases) EXPECT_EQ(QFXB11INT16::FindMax4(c.a, c.w), c.expect);
  // The third case again in floats: the ratios are 0.5, 0.5, 1.5 and 0, so plane 2 wins.
  float a[4] = {1, 3, 3, 0}, w[4] = {2, 6, 2, 1};
  EXPECT_EQ(QFXB11INT16::FindMax4F(a, w), 2u);
  float b[3] = {1, 3, 3}, v[3] = {2, 6, 2};
  EXPECT_EQ(QFXB11INT16::FindMax(b, v, 3), 2u);
  // With a count of 1 the larger ratio at plane 2 must not be looked at.
  EXPECT_EQ(QFXB11INT16::FindMax(b, v, 1), 0u);
}

// Post-processing on a hand-made residue.
struct Post {
  // PostProcess is called without Init or any earlier stage, so these details are all the input it
  // gets.
  Details_V1INT16 d;
  QFXB11INT16 b;
  Post(unsigned w, unsigned h, short value, unsigned char maskByte) {
    d.output = new QFXMatrix<short>;
    d.output->Init(w, h, nullptr);
    for (unsigned i = 0; i < d.output->count; ++i) d.output->real[i] = value;
    d.mask = new QFXMatrix<unsigned char>;
    d.mask->Init(w, h, nullptr);
    std::memset(d.mask->real, maskByte, d.mask->count);
  }
};

TEST(CompositeB11, PostProcessEdges) {
  {
    // A flat image: no negative residue, so m = -96: every pixel 16383, range 0, all 255.
    Post p(64, 64, 0, 1);
    ASSERT_EQ(p.b.PostProcess(&p.d, nullptr), 0u);
    for (unsigned i = 0; i < 64 * 64; ++i) ASSERT_EQ(p.d.output->real[i], 255) << i;
    // Shift 0 means the results are plain integers, no longer fixed-point values.
    EXPECT_EQ(p.d.output->qshift, 0);
  }
  {
    Post p(64, 64, 0, 0);
    // The same flat residue that gave 255 above must give 254 here, so the mask overrides the
    // computed value.
    ASSERT_EQ(p.b.PostProcess(&p.d, nullptr), 0u);
    for (unsigned i = 0; i < 64 * 64; ++i) ASSERT_EQ(p.d.output->real[i], 254) << i;
  }
}

TEST(CompositeB11, Erosions) {
  QFXB11INT16 b;
  {
    QFXMatrix<unsigned char> m;
    m.Init(5, 2, nullptr);
    std::memset(m.real, 1, 10);
    m.real[3] = 7;
    // Input and output are the same matrix, and its 10 elements are fewer than one window of 11.
    b.ErodeBy11(&m, &m);
    EXPECT_EQ(m.real[3], 7);  // 10 elements: nothing computed
  }
  {
    QFXMatrix<unsigned char> m, out;
    m.Init(40, 40, nullptr);
    out.Init(40, 40, nullptr);
    std::memset(m.real, 1, 1600);
    m.real[20 * 40 + 20] = 0;
    // 9 cannot come from eroding a mask of 0 and 1, so it marks elements that were not written.
    std::memset(out.real, 9, 1600);
    b.ErodeBy11(&m, &out);
    EXPECT_EQ(out.real[0], 9);  // the first and last five keep their values
    EXPECT_EQ(out.real[1599], 9);
    // A window of 11 reaches 5 to each side: the zero at row 20, column 20 spreads to column 25
    // but not 26, and up to row 15 but not 14.
    EXPECT_EQ(out.real[20 * 40 + 25], 0);
    EXPECT_EQ(out.real[20 * 40 + 26], 1);
    EXPECT_EQ(out.real[15 * 40 + 20], 0);
    EXPECT_EQ(out.real[14 * 40 + 20], 1);
  }
  {
    QFXMatrix<unsigned char> m;
    m.Init(8, 8, nullptr);
    // Size 0 must fill the matrix with 255, the same cap that the size 3 case below runs into.
    b.Erode(&m, &m, 0);
    EXPECT_TRUE(std::all_of(m.real, m.real + 64, [](unsigned char v) { return v == 255; }));
    QFXMatrix<short> s;
    s.Init(8, 8, nullptr);
    for (unsigned i = 0; i < 64; ++i) s.real[i] = 300;
    b.Erode(&s, &s, 3);
    EXPECT_EQ(s.real[0], 0);          // the zero border
    // Row 3, column 3 has its whole 3 x 3 neighbourhood inside the matrix, so the minimum there is
    // 300 before the cap applies.
    EXPECT_EQ(s.real[3 * 8 + 3], 255);  // capped at 255
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
