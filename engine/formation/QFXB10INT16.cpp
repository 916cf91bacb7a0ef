// Generation 10: the run, the zero-filled records, the unmasked target level, the gain
// curve and the plane weights. Every other stage is generation 9's.
#include "engine/formation/QFXB10INT16.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/formation/B10Tables.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXNumeric.h"

namespace {

using M = QFXMathINT16;

// Value at shift q brought to Q15.
inline int32_t ToQ15(int32_t v, int q) {
  // The cap at 31 keeps the shift defined however large q is. A value of 40000 at q = 16 becomes
  // 20000.
  if (q > 15) return v >> std::min(q - 15, 31);
  // Shifting as unsigned keeps a negative v well defined; bits pushed past 32 are lost. 16384 at q
  // = 14 becomes 32768, which is 1.0 in Q15 and needs the 32-bit result.
  if (q < 15) return static_cast<int32_t>(static_cast<uint32_t>(v) << ((15 - q) & 31));
  return v;
}

// Table index of a curve segment: trunc((r * 300 - base, fused in float) + 0.5 in double).
inline int32_t Step(float r, float base) {
  // The fused form rounds once, so the index does not depend on a separately rounded product. With
  // base 60, r = 0.3 gives entry 30.
  const float t = std::fma(r, 300.0f, -base);
  return QFX::TruncToInt<int32_t>(static_cast<double>(t) + 0.5);
}

}  // namespace

// Settings for a run that skips ParseParameter. The parameter block can replace the first three,
// but it has no entry for anisotropyGain.
QFXB10INT16::QFXB10INT16() {
  orientationBoxSize = 5;
  softMaskSize = 0;
  floorDivisor = 10;
  anisotropyGain = 5;
}

short QFXB10INT16::Gain(float r) {
  if (r <= 0.2f) return 0;
  // Rising part of the curve, in steps of 1/300. Rounding can bring j to 75 just below 0.45, so
  // values above 74 are cut off at 16384, 1.0 in Q14, before the table is read.
  if (r > 0.2f && r < 0.45f) {
    const int32_t j = Step(r, 60.0f);
    if (j > 74) return 16384;
    if (j >= 1) return static_cast<short>(QFX::TruncToInt<int32_t>(g_Values1[j] * 16384.0f));
    return 0;
  }
  if (r >= 0.45f && r <= 0.75f) {
    // Straight line from about 1.0 at 0.45 to just under 2.0 at 0.75. The factor is slightly below
    // 10/3, so the top end truncates to 32767; 32768 would not fit the short. A ratio of 0.5 gives
    // 19114.
    return static_cast<short>(QFX::TruncToInt<int32_t>(std::fma(r, 3.333333f, -0.5f) * 16384.0f));
  }
  // Above 0.75, and a NaN ratio (0 / 0), which falls to j = 0.
  const int32_t j = Step(r, 225.0f);
  // Reached from about r = 0.9983 upwards, so the strongest share itself (r = 1, j = 75) gets this
  // gain, a little over 1.0.
  if (j > 74) return 16447;
  if (j >= 1) return static_cast<short>(QFX::TruncToInt<int32_t>(g_Values2[j] * 16384.0f));
  return 32767;
}

unsigned QFXB10INT16::Process(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details) {
  if (!CompositeConfigAcceptable(stack, config, details)) return 4;
  const unsigned r1 = Init(config, details);
  // A failure in Init keeps its own code, while a failure in a later stage is turned into 4 at the
  // end.
  if (r1 != 0) return r1;

  auto* cube = new QFXCube<unsigned char>;
  if (!cube) return 4;
  cube->Init(width, height, planeCount, stack);
  unsigned r = cube->PlaneCount() == planeCount ? 0 : 4;
  if (r == 0) r = PerformDecomposition(cube);
  if (r == 0) {
    r = config->generateMask ? GenerateMask_V0(lowCube, mask, details->mask)
                             : (config->mask->CopyTo(details->mask) ? 0u : 4u);
  }
  if (r == 0) r = CreateTargetLev(details);
  unsigned best = 0;
  if (r == 0) r = FindBestPlane(best);
  if (r == 0) r = GeneratePhaseCorrectionMap();
  if (r == 0) r = GetWaveletFilterFactors(details);
  if (r == 0) r = GetPlaneWeights(details);
  if (r == 0) r = AnisotropicFilter(details);
  // Generation 9's stage keeps the whole 64-bit shifted sum for the mean, as this one asks.
  if (r == 0) r = NormalizeOutputCoefficients(details);
  if (r == 0) r = Reconstruction(details, config);
  if (r == 0) r = PostProcess(details, config);
  delete cube;
  if (r != 0) return 4;
  MemoryRelease();
  return 0;
}

// The block must hold 14 entries. A negative size turns into a huge unsigned value, which the
// window checks in Process2 then refuse.
void QFXB10INT16::ParseParameter(int* p) {
  if (!p) return;
  levelCount = static_cast<uint32_t>(p[0]);
  startLevel = static_cast<uint32_t>(p[1]);
  softMaskSize = static_cast<uint32_t>(p[2]);
  phaseBoxSize = static_cast<uint32_t>(p[3]);
  floorDivisor = static_cast<uint32_t>(p[4]);
  dilateSize = static_cast<uint32_t>(p[5]);
  backgroundBoxSize = static_cast<uint32_t>(p[6]);
  planeWeightBoxSize = static_cast<uint32_t>(p[7]);
  orientationBoxSize = static_cast<uint32_t>(p[8]);
  float* curve[5] = {&curveLow, &curveMid, &curveHigh, &curvePeak, &curveTail};
  // The curve entries come in thousandths: 450 becomes 0.45.
  for (int k = 0; k < 5; ++k) *curve[k] = static_cast<float>(p[9 + k]) * 0.001f;
}

unsigned QFXB10INT16::Process2(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details,
                               int* parameters) {
  ParseParameter(parameters);
  // The parameters are not checked on their way in: a window wider than the plane it
  // filters would read past it, so such a run is refused before any stage.
  if (config) {
    // Shorter side of the level-3 plane: a 400 x 300 frame gives min(50, 37) = 37, so a window of
    // 38 is refused.
    const uint32_t small = std::min(config->width >> 3, config->height >> 3);
    const uint32_t full = std::min(config->width, config->height);
    if (orientationBoxSize > small || planeWeightBoxSize > small || phaseBoxSize > small || softMaskSize > small)
      return 4;
    if (dilateSize > full || backgroundBoxSize > full) return 4;
  }
  return Process(stack, config, details);
}

unsigned QFXB10INT16::Init(Config_V1INT16* config, Details_V1INT16* d) {
  const unsigned r = QFXB9INT16::Init(config, d);
  if (r != 0) return r;
  // The decomposition buffers start zero-filled.
  const uint32_t P = planeCount, L = levelCount < 3 ? levelCount : 3;
  uint64_t S = 0;
  // Counts shorts, not bytes: 6 * P planes per level, each level a quarter of the one before. For
  // 400 x 320, P = 2 and levels 1 to 3 this is 12 * (32000 + 8000 + 2000) = 504000.
  for (uint32_t k = startLevel; k <= L; ++k) S += uint64_t{6} * P * ((static_cast<uint64_t>(width) * height) >> (2 * k));
  std::memset(d->highRealBuffer, 0, S * sizeof(short));
  std::memset(d->highImagBuffer, 0, S * sizeof(short));
  const uint64_t lc = width >> (L - 1), lr = height >> (L - 1);
  std::memset(d->lowBuffer, 0, lc * lr * P * sizeof(short));
  return 0;
}

unsigned QFXB10INT16::CreateTargetLev(Details_V1INT16* d) { return CreateTargetLevel(d, false); }

unsigned QFXB10INT16::GetWaveletFilterFactors(Details_V1INT16*) {
  if (!orientationShare || !softMask || !targetMask) return 4;
  QFXCube<short>* E = orientationShare;
  // The shares are smoothed in place while orientationShare still owns them, so a failure here
  // leaves ownership unchanged.
  if (orientationBoxSize && !M::BoxFilterRS(E, orientationBoxSize)) return 4;
  delete orientationWeights;
  orientationWeights = E;
  // Ownership has passed to orientationWeights. Clearing the old pointer keeps two members from
  // owning one cube, and makes a second call without new shares return 4.
  orientationShare = nullptr;
  if (!targetBands || targetBands->CubeCount() == 0 || targetBands->cubes[0]->PlaneCount() == 0) return 0;

  const unsigned O = E->PlaneCount();
  int32_t Mx = 0;
  for (unsigned o = 0; o < O; ++o) {
    const QFXMatrix<short>* e = E->planes[o];
    if (e->count != targetMask->count) return 4;
    int32_t m = 0;
    for (unsigned i = 0; i < e->count; ++i) {
      // With a mask of 0 and 1 the product is the share inside the finger and 0 outside, so
      // background cannot set the maximum.
      const int32_t v = static_cast<short>(static_cast<uint32_t>(targetMask->real[i]) * static_cast<uint32_t>(e->real[i]));
      m = std::max(m, v);
    }
    // Orientations may carry different shifts, so their maxima are compared only after conversion
    // to Q15.
    Mx = std::max(Mx, ToQ15(m, e->qshift));
  }
  const float fm = static_cast<float>(Mx);
  for (unsigned o = 0; o < O; ++o) {
    QFXMatrix<short>* e = E->planes[o];
    const int q = e->qshift;
    // Each share is replaced by the gain of its ratio to the largest masked share. Pixels outside
    // the mask may exceed a ratio of 1. The old shift was saved in q because qshift changes to 14
    // below.
    for (unsigned i = 0; i < e->count; ++i) e->real[i] = Gain(static_cast<float>(ToQ15(e->real[i], q)) / fm);
    e->qshift = 14;
    if (!M::MultByFrac(e, softMask)) return 4;
  }
  return 0;
}

unsigned QFXB10INT16::GetPlaneWeights(Details_V1INT16*) {
  if (!targetMagnitudes) return 4;
  return CompositePlaneWeights(planeWeights, targetMagnitudes, width >> 3, height >> 3, planeCount,
                               planeWeightBoxSize);
}
