// Generation 9 end to end and stage by stage on stacks synthesised from the real images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXB9INT16.h"
#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXTimingLog.h"
#include "engine/tests/formation/formation_test_support.h"
#include "sim/multispectral/multispectral.h"

namespace READER_UNITY_ID {

using formationtest::PoolScope;
using formationtest::SynthStack;

namespace {

// rc starts at 99 and qshift at -1, values none of these tests expects. A run that leaves no
// output keeps qshift at -1 and the vectors empty, so it cannot be mistaken for a successful one.
struct Result {
  unsigned rc = 99;
  unsigned bestPlane = 0;
  std::vector<uint8_t> image;  // low bytes of the output
  // The full 16-bit samples are kept beside the low bytes, since a value such as 256 would become
  // 0 in image and slip past a range check.
  std::vector<short> output;
  std::vector<uint8_t> mask;   // details mask
  int qshift = -1;
};

using Tweak = std::function<void(Config_V1INT16&, QFXB9INT16&)>;

// The pixels come by value, so Process works on a private copy and the caller can run the same
// stack again, as the worker-count test does. tweak sees the fresh configuration and processor
// just before Process, which lets it override their constructor defaults.
Result RunB9(std::vector<uint8_t> pixels, int w, int h, int planes, const uint8_t* mask, const Tweak& tweak = {}) {
  Result r;
  Config_V1INT16 config(w, h, planes, 3, mask);
  Details_V1INT16 details;
  {
    // The processor lives in its own block and is gone before the record is read. Whatever is
    // copied below must therefore belong to the record and not to the processor; bestPlane is a
    // member of the processor and has to be taken out inside the block.
    QFXB9INT16 b9;
    if (tweak) tweak(config, b9);
    r.rc = b9.Process(pixels.data(), &config, &details);
    r.bestPlane = b9.bestPlane;
  }
  // A run that stops early may leave output or mask null; the matching vectors then stay empty and
  // the caller has only rc to go by.
  if (details.output) {
    r.output.assign(details.output->real, details.output->real + details.output->count);
    for (short v : r.output) r.image.push_back(static_cast<uint8_t>(v));
    r.qshift = details.output->qshift;
  }
  if (details.mask) r.mask.assign(details.mask->real, details.mask->real + details.mask->count);
  // Release comes after the copies. The returned Result owns its vectors and keeps no pointer into
  // the record.
  details.DestroyYHYL();
  return r;
}

Result RunB9(const msim::Stack& s, const Tweak& tweak = {}) {
  return RunB9(s.pixels, s.width, s.height, s.planes, s.truth.mask.data(), tweak);
}

// The figure is signed: ridges of the opposite polarity give a negative value. Tests that care
// only about strength take its absolute value.
double Agreement(const std::vector<uint8_t>& img, const msim::Stack& s) { return msim::RidgeAgreement(img.data(), s.truth); }

// A processor stopped after a given stage, for looking at its working objects.
struct Staged {
  // Members are destroyed in reverse order, so the cube goes before the pixels it was set up over,
  // and the processor goes while config and details still exist. Keep this order when adding
  // members.
  Config_V1INT16 config;
  Details_V1INT16 details;
  QFXB9INT16 b9;
  std::vector<uint8_t> pixels;
  QFXCube<unsigned char> cube;
  // A null mask is allowed: the configuration then fills its own mask with ones, so the whole
  // plane counts as finger.
  Staged(const msim::Stack& s, const uint8_t* mask)
      : config(s.width, s.height, s.planes, 3, mask), pixels(s.pixels) {}
  ~Staged() { details.DestroyYHYL(); }
  // Stages 1 to `last` (5 = best plane, 6 = phase map, 7 = weights, 8, 9).
  void To(int last) {
    // The first four steps run whatever `last` is, and each call starts again from Init. A failing
    // ASSERT here returns from To and not from the test that called it, so the test body goes on
    // with a half-built processor and may report further failures.
    ASSERT_EQ(b9.Init(&config, &details), 0u);
    cube.Init(config.width, config.height, config.planeCount, pixels.data());
    ASSERT_EQ(b9.PerformDecomposition(&cube), 0u);
    // Process has a mask step between the decomposition and the target level. Calling the stages
    // by hand skips it, so the mask is copied into the record here, before CreateTargetLev is
    // given that record.
    ASSERT_TRUE(config.mask->CopyTo(details.mask));
    ASSERT_EQ(b9.CreateTargetLev(&details), 0u);
    unsigned best = 0;
    if (last >= 5) {
      ASSERT_EQ(b9.FindBestPlane(best), 0u);
    }
    if (last >= 6) {
      ASSERT_EQ(b9.GeneratePhaseCorrectionMap(), 0u);
    }
    if (last >= 7) {
      ASSERT_EQ(b9.PrepareAnisotropicData(&details), 0u);
    }
    if (last >= 8) {
      ASSERT_EQ(b9.AnisotropicFilter(&details), 0u);
    }
    if (last >= 9) {
      ASSERT_EQ(b9.NormalizeOutputCoefficients(&details), 0u);
    }
  }
};

// Turns a fixed-point sample into a real number by dividing by 2^qshift: 16384 at qshift 14 gives
// 1.0, and 16384 at qshift 15 gives 0.5. Only the real part is read.
double Value(const QFXMatrix<short>* m, unsigned i) { return std::ldexp(static_cast<double>(m->real[i]), -m->qshift); }

const char* kNames[] = {"101_1.tif", "102_3.tif", "103_2.tif", "104_5.tif",
                        "105_4.tif", "106_6.tif", "107_1.tif", "108_7.tif"};

// On both composite grids: codes, the output's range and marks, the bands the record keeps,
// polarity, and bit-identical results for 1, 2 and 4 workers.
TEST(CompositeB9, EndToEndOnBothGrids) {
  const int grids[2][2] = {{msim::kTellisWidth, msim::kTellisHeight}, {msim::kQuenbyWidth, msim::kQuenbyHeight}};
  for (const auto& g : grids) {
    for (int k = 0; k < 8; ++k) {
      SCOPED_TRACE(std::string(kNames[k]) + " " + std::to_string(g[0]));
      const msim::Stack s = SynthStack(kNames[k], g[0], g[1], 4, 10 + k);
      // Declared outside the block so that the one-worker result outlives its PoolScope. That
      // scope has ended before the scopes for 2 and 4 workers open, so the pool settings do not
      // nest.
      Result r1;
      {
        PoolScope pool(1);
        r1 = RunB9(s);
      }
      ASSERT_EQ(r1.rc, 0u);
      EXPECT_EQ(r1.qshift, 0);
      for (size_t i = 0; i < r1.output.size(); ++i) {
        ASSERT_GE(r1.output[i], 0);
        ASSERT_LE(r1.output[i], 255);
        // The mask and the output have the same layout, so one index serves both. Pixels outside
        // the finger carry the fixed grey 254, which the post-processing writes without looking at
        // the reconstruction.
        if (r1.mask[i] == 0) {
          ASSERT_EQ(r1.output[i], 254);
        }
      }
      // The reconstruction is negated: ridges come out dark where the best plane's are bright.
      const double best = msim::RidgeAgreement(s.plane(static_cast<int>(r1.bestPlane)), s.truth);
      const double comp = Agreement(r1.image, s);
      // A negative product means opposite signs, whichever sign the best plane has: 0.8 and -0.7
      // give -0.56. Testing comp alone would tie the test to one polarity of the input.
      EXPECT_LT(comp * best, 0.0) << comp << " " << best;
      EXPECT_GT(std::fabs(comp), 0.5);
      for (unsigned cores : {2u, 4u}) {
        PoolScope pool(cores);
        const Result rn = RunB9(s);
        // The vectors are compared sample by sample with no tolerance, so a result that depended
        // on how the work was split among workers would fail here.
        EXPECT_EQ(rn.output, r1.output) << cores << " workers";
        EXPECT_EQ(rn.bestPlane, r1.bestPlane);
      }
    }
  }
}

TEST(CompositeB9, RecordKeepsLevelTwoAndThreeBands) {
  const msim::Stack s = SynthStack("101_1.tif", msim::kQuenbyWidth, msim::kQuenbyHeight, 4, 3);
  Config_V1INT16 config(s.width, s.height, 4, 3, s.truth.mask.data());
  Details_V1INT16 d;
  std::vector<uint8_t> px = s.pixels;
  {
    // The block ends the processor's life first; the bands checked below are those that the record
    // itself still holds.
    QFXB9INT16 b9;
    ASSERT_EQ(b9.Process(px.data(), &config, &d), 0u);
  }
  // Slot l holds level l + 1. The configuration starts at level 2 by default, so slot 0 stays
  // null.
  EXPECT_EQ(d.levelBands[0], nullptr);
  for (int l = 1; l < 3; ++l) {
    ASSERT_NE(d.levelBands[l], nullptr);
    unsigned cols, rows, planes, cubes;
    d.levelBands[l]->GetDims(cols, rows, planes, cubes);
    // Each level halves both sides: a width of 280 gives 70 columns at l = 1 and 35 at l = 2. The
    // six planes are the orientations and the four cubes are the planes of the stack.
    EXPECT_EQ(cols, static_cast<unsigned>(s.width >> (l + 1)));
    EXPECT_EQ(rows, static_cast<unsigned>(s.height >> (l + 1)));
    EXPECT_EQ(planes, 6u);
    EXPECT_EQ(cubes, 4u);
  }
  // The level-3 decomposition the caller reads has been masked.
  EXPECT_EQ(d.targetMagnitudes->cubes[0]->planes[0]->cols, static_cast<unsigned>(s.width / 8));
  d.DestroyYHYL();
}

// Planes with independent noise: the composite agrees with the ridges better than any plane,
// by the figures measured when this was written (less 0.05). Seven planes take the measure
// in views of six cubes and one.
TEST(CompositeB9, CompositeBeatsEveryNoisyPlane) {
  // Row 0 holds the figures for four planes and row 1 those for seven; the columns follow the
  // first three names.
  const double figures[2][3] = {{0.896, 0.777, 0.837}, {0.857, 0.795, 0.874}};
  for (int planes : {4, 7}) {
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(std::string(kNames[k]) + " planes " + std::to_string(planes));
      std::vector<msim::PlaneParams> params(planes);
      for (int p = 0; p < planes; ++p) {
        params[p].contrast = 12;
        params[p].noise = 10;
        // Even and odd planes get opposite polarity, so the composite has to bring them to a
        // common phase before adding them. It is also why the single planes are scored by absolute
        // value below.
        params[p].polarity = p % 2 ? -1 : 1;
        params[p].blur = 1.0;
      }
      const msim::Stack s = SynthStack(kNames[k], msim::kTellisWidth, msim::kTellisHeight, planes, 40 + k, params);
      const Result r = RunB9(s);
      ASSERT_EQ(r.rc, 0u);
      double bestPlane = 0;
      // The bar is the best score over all planes by the truth, which is at least as high as the
      // score of the plane the processor picks for itself.
      for (int p = 0; p < planes; ++p) bestPlane = std::max(bestPlane, std::fabs(msim::RidgeAgreement(s.plane(p), s.truth)));
      const double comp = std::fabs(Agreement(r.image, s));
      EXPECT_GT(comp, bestPlane);
      // The comparison yields 0 or 1 and selects the row. Seven planes of the third print must
      // exceed 0.874 - 0.05 = 0.824.
      EXPECT_GT(comp, figures[planes == 7][k] - 0.05);
    }
  }
}

TEST(CompositeB9, BestPlaneIsTheMostAnisotropic) {
  std::vector<msim::PlaneParams> params(4);
  for (auto& p : params) {
    p.contrast = 8;
    p.noise = 6;
  }
  // Plane 2 gets far more contrast and far less noise than its neighbours, so that its lead does
  // not hang on small rounding differences.
  params[2].contrast = 60;
  params[2].noise = 1;
  const msim::Stack strong = SynthStack("103_2.tif", msim::kQuenbyWidth, msim::kQuenbyHeight, 4, 5, params);
  EXPECT_EQ(RunB9(strong).bestPlane, 2u);

  // Equal scores: the lower index wins.
  msim::Stack same = strong;
  // Plane 2 of strong is copied over all four planes of same. The two stacks have separate
  // buffers, so even the copy of plane 2 onto its own place does not overlap.
  for (int p = 0; p < 4; ++p) std::memcpy(same.pixels.data() + p * same.width * same.height, strong.plane(2), same.width * same.height);
  const Result r = RunB9(same);
  EXPECT_EQ(r.rc, 0u);
  EXPECT_EQ(r.bestPlane, 0u);

  // FindBestPlanePolTIR looks at planes 2 and up, and gives 0 below three planes.
  Staged st(strong, strong.truth.mask.data());
  // Stage 4 is enough here, as FindBestPlanePolTIR is called directly. idx starts at 9, outside
  // the four planes, to show that the call writes it.
  st.To(4);
  unsigned idx = 9;
  EXPECT_EQ(st.b9.FindBestPlanePolTIR(idx), 0u);
  EXPECT_EQ(idx, 2u);
  // Only the count is lowered; the working objects still hold four planes. idx is 2 from the call
  // before, so reading 0 afterwards proves that the short case sets it.
  st.b9.planeCount = 2;
  EXPECT_EQ(st.b9.FindBestPlanePolTIR(idx), 0u);
  EXPECT_EQ(idx, 0u);
}

// The orientation share is the mean over the planes of each plane's share of its energy.
TEST(CompositeB9, OrientationSharesAreThePlaneMean) {
  for (int planes : {1, 2, 3}) {
    SCOPED_TRACE(planes);
    const msim::Stack s = SynthStack("104_5.tif", msim::kQuenbyWidth, msim::kQuenbyHeight, planes, 6);
    Staged st(s, s.truth.mask.data());
    st.To(4);
    QFXQuad<short>* mags = st.details.targetMagnitudes;
    const unsigned n = mags->cols * mags->rows;
    int checked = 0;
    for (unsigned o = 0; o < 6; ++o) {
      const QFXMatrix<short>* share = st.b9.orientationShare->planes[o];
      // Every seventh pixel is enough of a sample and keeps the test quick.
      for (unsigned i = 0; i < n; i += 7) {
        double expect = 0;
        bool all = true;
        for (int p = 0; p < planes; ++p) {
          // The expected value is recomputed in floating point from the magnitudes and the energy:
          // shares of 0.2 and 0.4 on two planes give 0.3. A pixel where a plane has no energy has
          // no defined share for that plane, so it is left out of the comparison.
          const double e = Value(st.details.targetEnergy->planes[p], i);
          if (e <= 0) all = false;
          if (e > 0) expect += Value(mags->cubes[p]->planes[o], i) / e;
        }
        if (!all) continue;
        ++checked;
        ASSERT_NEAR(Value(share, i), expect / planes, 0.01) << o << " " << i;
      }
    }
    // Guards against a pass in which nearly all pixels were skipped and nothing was compared.
    EXPECT_GT(checked, 500);
    // One plane: the best plane is 0 and its phase map the identity.
    if (planes == 1) {
      unsigned best = 9;
      ASSERT_EQ(st.b9.FindBestPlane(best), 0u);
      EXPECT_EQ(best, 0u);
      ASSERT_EQ(st.b9.GeneratePhaseCorrectionMap(), 0u);
      for (unsigned o = 0; o < 6; ++o) {
        const QFXMatrix<short>* m = st.b9.phaseMap->cubes[0]->planes[o];
        for (unsigned i = 0; i < n; ++i) {
          // 16384 is 1.0 in Q14, so the map element is 1 + 0i and turns nothing.
          ASSERT_EQ(m->real[i], 16384);
          ASSERT_EQ(m->imag[i], 0);
        }
      }
    }
  }
}

TEST(CompositeB9, PhaseMapRotatesOntoTheBestPlane) {
  const msim::Stack s = SynthStack("105_4.tif", msim::kQuenbyWidth, msim::kQuenbyHeight, 3, 7);
  for (unsigned box : {0u, 5u}) {
    SCOPED_TRACE(box);
    Staged st(s, s.truth.mask.data());
    st.To(5);
    // Set after the best plane is found and before the map is made, so both passes share the same
    // choice of plane and differ only in the smoothing. A size of 0 leaves the map unsmoothed.
    st.b9.phaseBoxSize = box;
    const unsigned best = st.b9.bestPlane, other = best == 0 ? 1 : 0;
    QFXQuad<short>* bands = st.b9.targetBands;
    const unsigned n = bands->cols * bands->rows;
    // A zero coefficient inside the finger on another plane.
    unsigned zeroAt = n;
    // The search starts in the middle of the plane and wants a pixel inside the finger whose
    // best-plane coefficient is not zero, since that coefficient's phase is the expected answer
    // below.
    for (unsigned i = n / 2; i < n; ++i) {
      if (st.b9.targetMask->real[i] && bands->cubes[best]->planes[1]->real[i] != 0) {
        zeroAt = i;
        break;
      }
    }
    ASSERT_LT(zeroAt, n);
    // With both parts zero the other plane has no phase of its own here. The map must fall back on
    // the best plane's unit phasor, which the check against unit confirms. The change has to come
    // after To(5), so that it cannot affect the choice of the best plane.
    bands->cubes[other]->planes[1]->real[zeroAt] = 0;
    bands->cubes[other]->planes[1]->imag[zeroAt] = 0;
    QFXCube<short> unit;
    unit.InitComplex(bands->cols, bands->rows, 6, nullptr, nullptr);
    // Scales the best plane's coefficients to unit length, which leaves just their phase in the
    // map's own format for an exact comparison.
    ASSERT_TRUE(QFXMathINT16::CreateNormCube(&unit, bands->cubes[best]));
    ASSERT_EQ(st.b9.GeneratePhaseCorrectionMap(), 0u);
    QFXQuad<short>* map = st.b9.phaseMap;
    for (unsigned o = 0; o < 6; ++o) {
      for (unsigned i = 0; i < n; ++i) {
        ASSERT_EQ(map->cubes[best]->planes[o]->real[i], 16384);
        ASSERT_EQ(map->cubes[best]->planes[o]->imag[i], 0);
      }
    }
    // Smoothing mixes the neighbours into this element, so the exact value holds only without it.
    if (box == 0) {
      EXPECT_EQ(map->cubes[other]->planes[1]->real[zeroAt], unit.planes[1]->real[zeroAt]);
      EXPECT_EQ(map->cubes[other]->planes[1]->imag[zeroAt], unit.planes[1]->imag[zeroAt]);
    }
    // Rotating the other plane by its map lines its phase up with the best plane's.
    double agree = 0, total = 0;
    for (unsigned o = 0; o < 6; ++o) {
      const QFXMatrix<short>* z = bands->cubes[other]->planes[o];
      const QFXMatrix<short>* m = map->cubes[other]->planes[o];
      const QFXMatrix<short>* b = bands->cubes[best]->planes[o];
      for (unsigned i = 0; i < n; ++i) {
        // The products are formed in double because the sum of two products of shorts can reach
        // 2^31, one more than an int holds.
        const double re = z->real[i] * double(m->real[i]) - z->imag[i] * double(m->imag[i]);
        const double im = z->real[i] * double(m->imag[i]) + z->imag[i] * double(m->real[i]);
        // Adds the real part of the turned coefficient times the conjugate of the best one, which
        // is the product of their lengths times the cosine of the angle between them. agree /
        // total is 1 when the phases all match; a pair 60 degrees apart adds only half its weight.
        agree += re * b->real[i] + im * b->imag[i];
        total += std::hypot(re, im) * std::hypot(b->real[i], b->imag[i]);
      }
    }
    // Without smoothing the phases line up almost exactly. The smoothed map follows the
    // neighbourhood and not the single pixel, hence the looser bound.
    EXPECT_GT(agree / total, box == 0 ? 0.99 : 0.5);
    // Every map element is a unit phasor.
    for (unsigned i = 0; i < n; i += 3) {
      const double mag = std::hypot(map->cubes[other]->planes[2]->real[i], map->cubes[other]->planes[2]->imag[i]);
      ASSERT_NEAR(mag, 16384, 64) << i;
    }
  }
}

// Smoothing keeps the angle of the 5 x 5 mean of the unsmoothed map, also where the box
// filter labels the real and imaginary parts with different Qs.
TEST(CompositeB9, SmoothedPhaseMapKeepsTheMeanAngle) {
  const msim::Stack s = SynthStack("101_1.tif", msim::kTellisWidth, msim::kTellisHeight, 4, 1);
  Staged raw(s, s.truth.mask.data()), smooth(s, s.truth.mask.data());
  raw.To(5);
  smooth.To(5);
  // Only raw loses its smoothing; smooth keeps the processor's default box, which the loops below
  // model as 5 x 5.
  raw.b9.phaseBoxSize = 0;
  ASSERT_EQ(raw.b9.GeneratePhaseCorrectionMap(), 0u);
  ASSERT_EQ(smooth.b9.GeneratePhaseCorrectionMap(), 0u);
  const unsigned C = s.width / 8, R = s.height / 8;
  int checked = 0;
  for (unsigned p = 0; p < 4; ++p) {
    // The best plane's map is the identity, so it would add nothing but trivial matches.
    if (p == smooth.b9.bestPlane) continue;
    for (unsigned o = 0; o < 6; ++o) {
      const QFXMatrix<short>* a = raw.b9.phaseMap->cubes[p]->planes[o];
      const QFXMatrix<short>* b = smooth.b9.phaseMap->cubes[p]->planes[o];
      // Two pixels are left out on each side so that the whole 5 x 5 window lies inside the plane.
      for (unsigned r = 2; r + 2 < R; ++r)
        for (unsigned c = 2; c + 2 < C; ++c) {
          double sr = 0, si = 0;
          for (unsigned y = r - 2; y <= r + 2; ++y)
            for (unsigned x = c - 2; x <= c + 2; ++x) {
              sr += a->real[y * C + x];
              si += a->imag[y * C + x];
            }
          // 25 unit phasors in step add up to 25 x 16384 = 409600. Below 30 percent of that,
          // 122880, they largely cancel and the angle of their mean says little, so the pixel is
          // skipped.
          if (std::hypot(sr, si) < 0.3 * 25 * 16384) continue;
          const unsigned i = r * C + c;
          // remainder brings the difference into -pi to pi: angles of 3.14 and -3.14 differ by
          // 6.28 but end up about 0.003 apart. atan2 depends only on the ratio of its arguments,
          // so the sums need no division by 25.
          const double d = std::remainder(std::atan2(b->imag[i], b->real[i]) - std::atan2(si, sr), 2 * M_PI);
          ASSERT_LT(std::fabs(d), 0.02) << p << " " << o << " " << r << " " << c;
          ++checked;
        }
    }
  }
  EXPECT_GT(checked, 10000);
}

TEST(CompositeB9, OrientationAndPlaneWeights) {
  const msim::Stack s = SynthStack("106_6.tif", msim::kQuenbyWidth, msim::kQuenbyHeight, 3, 8);
  Staged st(s, s.truth.mask.data());
  st.To(6);
  // min(1, (5 share)^2) at Q15 on shares placed by hand, a soft mask of ones.
  const unsigned n = st.b9.orientationShare->planes[0]->count;
  const short shares[] = {5461, 6553, 6554, 0, 3000, 32767};
  // At Q15 the share 5461 gives 5 x 5461 = 27305, and 27305 squared over 32768 is 22752.8, rounded
  // to 22753. The cap sets in at a share of 0.2, or 6553.6: 6553 still gives 32762, while 6554 is
  // already held at 32767.
  const short weights[] = {22753, 32762, 32767, 0, 6866, 32767};
  for (unsigned o = 0; o < 6; ++o) {
    st.b9.orientationShare->planes[o]->qshift = 15;
    for (unsigned i = 0; i < n; ++i) st.b9.orientationShare->planes[o]->real[i] = shares[o];
  }
  // One at qshift 0 is exactly 1.0, so the soft mask does not alter the weights under test.
  for (unsigned i = 0; i < n; ++i) st.b9.softMask->real[i] = 1;
  st.b9.softMask->qshift = 0;
  st.b9.orientationBoxSize = 0;
  ASSERT_EQ(st.b9.PrepareAnisotropicData(&st.details), 0u);
  for (unsigned o = 0; o < 6; ++o) {
    EXPECT_EQ(st.b9.orientationWeights->planes[o]->qshift, 15);
    EXPECT_EQ(st.b9.orientationWeights->planes[o]->real[n / 2], weights[o]) << o;
  }
  // Plane weights are Q15 shares of the per-pixel sum of measures.
  for (unsigned i = 0; i < n; i += 5) {
    double sum = 0;
    for (int p = 0; p < 3; ++p) sum += Value(st.b9.planeWeights->planes[p], i);
    // Pixels whose weights are close to zero on all planes have no shares to add up and are passed
    // over.
    if (sum > 0.1) {
      ASSERT_NEAR(sum, 1.0, 0.01) << i;
    }
  }
}

// Gains are at most 1 and 0 wherever the soft mask is: no coefficient of the level-3
// composite grows, and those outside the soft mask vanish.
TEST(CompositeB9, GainNeverExceedsOne) {
  const msim::Stack s = SynthStack("107_1.tif", msim::kTellisWidth, msim::kTellisHeight, 4, 9);
  Staged st(s, s.truth.mask.data());
  st.To(8);
  QFXCube<short>* target = st.b9.compositeBands[2];
  const unsigned n = target->planes[0]->count;
  // The soft mask and the magnitudes are copied before stage 9 runs, because that stage rewrites
  // the composite in place.
  std::vector<short> soft(st.b9.softMask->real, st.b9.softMask->real + n);
  std::vector<double> before;
  for (unsigned o = 0; o < 6; ++o)
    for (unsigned i = 0; i < n; ++i)
      before.push_back(std::ldexp(std::hypot(target->planes[o]->real[i], target->planes[o]->imag[i]), -target->planes[o]->qshift));
  ASSERT_EQ(st.b9.NormalizeOutputCoefficients(&st.details), 0u);
  int zeroed = 0;
  for (unsigned o = 0; o < 6; ++o) {
    const QFXMatrix<short>* m = target->planes[o];
    // Two units in the last place of the new scale, as both parts are rounded: at qshift 5 this is
    // 2 / 32 = 0.0625. Both magnitudes are real numbers, so a change of qshift in between does not
    // matter.
    const double ulp = std::ldexp(2.0, -m->qshift);
    for (unsigned i = 0; i < n; ++i) {
      const double after = std::ldexp(std::hypot(m->real[i], m->imag[i]), -m->qshift);
      ASSERT_LE(after, before[o * n + i] + ulp) << o << " " << i;
      if (soft[i] == 0) {
        ASSERT_EQ(m->real[i], 0);
        ASSERT_EQ(m->imag[i], 0);
        ++zeroed;
      }
    }
  }
  EXPECT_GT(zeroed, 0);
  EXPECT_GT(st.b9.meanMagnitude, 0u);
  EXPECT_GT(st.b9.maskPixelCount, 100u);
}

std::string Report() { return QFX::testing::TimingReport(false); }

TEST(CompositeB9, StageFailuresAndSettings) {
  const msim::Stack s = SynthStack("108_7.tif", msim::kQuenbyWidth, msim::kQuenbyHeight, 4, 11);
  const char* stages[] = {"init", "decompose", "mask", "targetLev", "bestplane", "phasecorr",
                          "anisotrop", "normcoeff", "recon", "postproc"};
  InitLog();
  ASSERT_EQ(RunB9(s).rc, 0u);
  std::string report = Report();
  // The name is searched with a space on both sides, so that a short one such as "mask" cannot
  // match inside a longer word.
  for (const char* st : stages) EXPECT_NE(report.find(" " + std::string(st) + " "), std::string::npos) << st;
  EXPECT_EQ(QFX::testing::TimingLogSites(), 10u);

  // An unsupported weight pair fails stage 7: only the stages before "anisotrop" are logged.
  InitLog();
  const Result bad = RunB9(s, [](Config_V1INT16&, QFXB9INT16& b) {
    b.weightMethod = 1;
    b.weightPower = 2;
  });
  EXPECT_EQ(bad.rc, 4u);
  report = Report();
  // Entries 0 to 5 end with "phasecorr". The stage that fails is itself not logged, so "anisotrop"
  // and what follows must be missing.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(report.find(" " + std::string(stages[k]) + " ") != std::string::npos, k < 6) << stages[k];

  // generateMask: the details mask stays zero and the image is 254 everywhere.
  const Result gen = RunB9(s, [](Config_V1INT16& c, QFXB9INT16&) { c.generateMask = 1; });
  ASSERT_EQ(gen.rc, 0u);
  for (size_t i = 0; i < gen.output.size(); ++i) {
    ASSERT_EQ(gen.mask[i], 0);
    ASSERT_EQ(gen.output[i], 254);
  }

  // startLevel 3 composites from level 3 alone.
  Config_V1INT16 config(s.width, s.height, 4, 3, s.truth.mask.data());
  config.startLevel = 3;
  Details_V1INT16 d;
  std::vector<uint8_t> px = s.pixels;
  {
    QFXB9INT16 b9;
    ASSERT_EQ(b9.Process(px.data(), &config, &d), 0u);
  }
  EXPECT_EQ(d.levelBands[1], nullptr);
  ASSERT_NE(d.levelBands[2], nullptr);
  const Result two = RunB9(s);
  std::vector<short> three(d.output->real, d.output->real + d.output->count);
  // A difference from the default run shows that level 2 contributes to the composite when it is
  // included.
  EXPECT_NE(three, two.output);
  for (short v : three) ASSERT_TRUE(v >= 0 && v <= 255);
  d.DestroyYHYL();
}

// Stage codes reached only by calling the stages alone, and the single-plane entry.
TEST(CompositeB9, StageCodesAndThePlaneEntry) {
  const msim::Stack s = SynthStack("102_3.tif", 64, 64, 2, 16);
  Staged st(s, nullptr);
  // Fills the record first, so that the null checks after ProcessPlane see slots that had been
  // set.
  st.To(5);
  // Never initialised, so its working objects are missing; this is what the three codes below
  // depend on.
  QFXB9INT16 bare;
  EXPECT_EQ(bare.Reconstruction(&st.details, &st.config), 2u);  // no wavelet
  EXPECT_EQ(bare.GeneratePhaseCorrectionMap(), 4u);
  EXPECT_EQ(bare.NormalizeOutputCoefficients(&st.details), 4u);
  // The plane entry drops the record's level quads and low cube and makes no image.
  EXPECT_EQ(bare.ProcessPlane(st.pixels.data(), &st.config, &st.details), 0u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(st.details.levelBands[k], nullptr);
  EXPECT_EQ(st.details.lowCube, nullptr);
  EXPECT_EQ(bare.InitPlane(&st.config, &st.details), 0u);
  EXPECT_EQ(bare.width, 64u);
}

// What the transform and the records cannot hold is refused with 4 before anything is made.
TEST(CompositeB9, RefusedConfigurations) {
  const msim::Stack s = SynthStack("101_1.tif", msim::kQuenbyWidth, msim::kQuenbyHeight, 2, 12);
  // Each row breaks one condition and keeps the others valid. 100 is not a multiple of 8, while 40
  // is one but falls below the smallest side.
  struct Case {
    const char* what;
    int w, h, planes, levels, start;
    bool mask;
  } cases[] = {
      {"levelCount 4", 280, 352, 2, 4, 2, true}, {"levelCount 2", 280, 352, 2, 2, 2, true},
      {"100 x 64 stack", 100, 64, 2, 3, 2, true}, {"side below 48", 40, 352, 2, 3, 2, true},
      {"no planes", 280, 352, 0, 3, 2, true},     {"101 planes", 280, 352, 101, 3, 2, true},
      {"startLevel 1", 280, 352, 2, 3, 1, true},  {"startLevel 4", 280, 352, 2, 3, 4, true},
      {"no mask", 280, 352, 2, 3, 2, false},
  };
  std::vector<uint8_t> px(s.pixels);
  // Large enough for the biggest row, 101 planes of 280 x 352, so the buffer length cannot be what
  // decides any case.
  px.resize(static_cast<size_t>(101) * 280 * 352);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config_V1INT16 config(c.w, c.h, c.planes, c.levels, nullptr);
    config.startLevel = static_cast<uint32_t>(c.start);
    // The constructor makes a mask of ones when given none, so the case without a mask has to
    // delete it. The pointer is cleared so that the configuration does not keep the address of
    // freed memory.
    if (!c.mask) {
      delete config.mask;
      config.mask = nullptr;
    }
    Details_V1INT16 d;
    QFXB9INT16 b9;
    // Counted after the configuration, the record and the processor are built, so a difference can
    // only come from Process.
    const long held = QFX::testing::LiveBuffers();
    EXPECT_EQ(b9.Process(px.data(), &config, &d), 4u);
    EXPECT_EQ(QFX::testing::LiveBuffers(), held);
    EXPECT_EQ(d.output, nullptr);
    EXPECT_EQ(d.highRealBuffer, nullptr);
    EXPECT_EQ(b9.wavelet, nullptr);
  }
  Config_V1INT16 config(280, 352, 2, 3, nullptr);
  Details_V1INT16 d;
  QFXB9INT16 b9;
  EXPECT_EQ(b9.Process(nullptr, &config, &d), 4u);
  EXPECT_EQ(b9.Process(px.data(), nullptr, &d), 4u);
  EXPECT_EQ(b9.Process(px.data(), &config, nullptr), 4u);
}

// A failed allocation anywhere gives 1 (stage 1) or 4, and the records release cleanly.
TEST(CompositeB9, EveryFailedAllocationIsReleased) {
  const msim::Stack s = SynthStack("102_3.tif", 64, 64, 2, 13);
  // One worker keeps the order of allocations the same from run to run, so that k names the same
  // allocation each time.
  PoolScope pool(1);
  const long base = QFX::testing::LiveBuffers();
  bool sawOne = false, sawFour = false;
  // The failure point moves one allocation further with each pass until a run comes through with
  // 0.
  for (int k = 0; k < 2000; ++k) {
    unsigned rc;
    {
      // All objects of the pass live in this block, so the count of live buffers is taken after
      // their destructors as well as after DestroyYHYL.
      Config_V1INT16 config(64, 64, 2, 3, nullptr);
      Details_V1INT16 d;
      std::vector<uint8_t> px = s.pixels;
      QFXB9INT16 b9;
      QFX::testing::FailAllocationAfter(k);
      rc = b9.Process(px.data(), &config, &d);
      // Failures are switched off again before the release, so that the clean-up and the next pass
      // start undisturbed.
      QFX::testing::FailAllocationAfter(-1);
      d.DestroyYHYL();
    }
    ASSERT_EQ(QFX::testing::LiveBuffers(), base) << k;
    ASSERT_TRUE(rc == 0 || rc == 1 || rc == 4) << k;
    if (k == 0) {
      EXPECT_EQ(rc, 1u);
    }
    sawOne |= rc == 1;
    sawFour |= rc == 4;
    if (rc == 0) break;
    // Fails the test if the last pass has still not returned 0, since the sweep would then have
    // stopped short.
    ASSERT_LT(k, 1999);
  }
  EXPECT_TRUE(sawOne);
  EXPECT_TRUE(sawFour);
}

// Stacks of more than six planes: the plane measure is taken six cubes at a time.
TEST(CompositeB9, MorePlanesThanSix) {
  const msim::Stack s11 = SynthStack("103_2.tif", msim::kQuenbyWidth, msim::kQuenbyHeight, 11, 14);
  Staged st(s11, s11.truth.mask.data());
  st.To(4);
  QFXQuad<short>* mags = st.details.targetMagnitudes;
  QFXCube<short> measure;
  measure.Init(mags->cols, mags->rows, 11, nullptr);
  ASSERT_TRUE(CompositePlaneMeasure(&measure, mags));
  const unsigned n = mags->cols * mags->rows;
  for (unsigned p = 0; p < 11; ++p) {
    QFXQuad<short> alone;
    // The cubes lie one after another in a single buffer with six orientations each, so plane p
    // starts at p x 6 x n; plane 7 starts at matrix 42. The view copies no samples.
    alone.Init(mags->cols, mags->rows, 6, 1, mags->real + static_cast<size_t>(p) * 6 * n);
    // The scale is a field of each matrix and not part of the buffer, so the view must be given it
    // or the samples would be read at the wrong Q.
    for (unsigned o = 0; o < 6; ++o) alone.cubes[0]->planes[o]->qshift = mags->cubes[p]->planes[o]->qshift;
    QFXCube<short> one;
    one.Init(mags->cols, mags->rows, 1, nullptr);
    ASSERT_TRUE(QFXMathINT16::MinMaxMean(&one, &alone, 3));
    EXPECT_EQ(measure.planes[p]->qshift, 12);
    // Eleven planes are measured as six and then five. The bytes must equal those of each plane
    // measured alone, so the grouping leaves no trace.
    ASSERT_EQ(0, std::memcmp(measure.planes[p]->real, one.planes[0]->real, n * sizeof(short))) << p;
  }

  // One 4-plane stack twice gives nearly the composite of the 4-plane stack.
  const msim::Stack s4 = SynthStack("104_5.tif", msim::kTellisWidth, msim::kTellisHeight, 4, 15);
  msim::Stack s8 = s4;
  s8.planes = 8;
  // Planes 4 to 7 repeat planes 0 to 3, with the count raised to match the longer buffer.
  s8.pixels.insert(s8.pixels.end(), s4.pixels.begin(), s4.pixels.end());
  const Result r4 = RunB9(s4), r8 = RunB9(s8);
  ASSERT_EQ(r4.rc, 0u);
  ASSERT_EQ(r8.rc, 0u);
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, cnt = 0;
  for (size_t i = 0; i < r4.output.size(); ++i) {
    // Outside the finger both images are 254; counting those pixels would raise the correlation
    // without saying anything about the ridges.
    if (!r4.mask[i]) continue;
    const double a = r4.output[i], b = r8.output[i];
    sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b, cnt += 1;
  }
  // Pearson correlation from running sums: covariance over the root of the product of the
  // variances. A change of overall brightness or contrast between the two images does not lower
  // it.
  const double ncc = (sab - sa * sb / cnt) / std::sqrt((saa - sa * sa / cnt) * (sbb - sb * sb / cnt));
  EXPECT_GE(ncc, 0.98);
}

}  // namespace

}  // namespace READER_UNITY_ID
