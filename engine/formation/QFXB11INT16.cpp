// Generation 11: the run, its refusals, Init, the decomposition, the target level, the
// blend of the phase-aligned planes and the reconstruction. The phase map and the plane
// weights are in QFXB11Phase.cpp, normalisation, post-processing and erosion in
// QFXB11PostProcess.cpp.
#include "engine/formation/QFXB11INT16.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/formation/QFXB9Simd.h"
#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXPool.h"
#include "engine/imgmath/QFXTimingLog.h"

namespace {

using M = QFXMathINT16;

const char kSource[] = "XPlat/QFXINT16/QFXB11INT16/src/QFXB11INT16";

// A real-only view over one part of a complex matrix.
void PartView(QFXMatrix<short>& view, QFXMatrix<short>* m, bool imag) {
  // The view works on the matrix's own storage, so writing through it changes m.
  view.Init(m->cols, m->rows, imag ? m->imag : m->real);
  // The shift is copied, not shared: a caller that writes through the view must carry a changed
  // qshift back to the matrix itself.
  view.qshift = m->qshift;
}

inline int32_t RoundSar(int32_t x, int q) {
  // Adds half a unit before shifting, so halves round upwards: 5 at q = 1 gives 3, and -5 gives
  // -2. The sum is made in 64 bits because the added half could overflow 32.
  return q > 0 ? static_cast<int32_t>((int64_t{x} + (int64_t{1} << (q - 1))) >> q) : x;
}

// Input rows of one plane at one orientation: coefficient (yr, yi), phasor (fr, fi) and weight w.
// The pointers are borrowed from matrices that must outlive the blend.
struct BlendRows {
  const short* yr;
  const short* yi;
  const short* fr;
  const short* fi;
  const short* w;
};

// Pixels [i, end) of one orientation: the planes' coefficients turned by their phasors,
// weighted and summed with 16-bit wrapping.
void BlendScalar(const BlendRows* rows, uint32_t P, int q, int qw, short* outRe, short* outIm, unsigned i,
                 unsigned end) {
  for (; i < end; ++i) {
    // Because the sums wrap modulo 65536, a partial sum may pass 32767 and the result is still
    // right when the final total fits a short.
    uint16_t sr = 0, si = 0;  // 16-bit wrapping sums
    for (uint32_t k = 0; k < P; ++k) {
      const BlendRows& r = rows[k];
      const int32_t yr = r.yr[i], yi = r.yi[i], fr = r.fr[i], fi = r.fi[i];
      // Complex product, each term rounded on its own before they are combined. With q = qw = 14,
      // the coefficient 1000 + 0i and the phasor (0, 16384) give a = 0 and b = 1000; a weight of
      // 8192 then adds 500 to the imaginary sum. Keep these steps matched to BlendLanes, since one
      // range can be split between the two.
      const int32_t a = static_cast<short>(RoundSar(yr * fr, q) - RoundSar(yi * fi, q));
      const int32_t b = static_cast<short>(RoundSar(yr * fi, q) + RoundSar(fr * yi, q));
      const int32_t w = r.w[i];
      sr = static_cast<uint16_t>(sr + static_cast<uint32_t>(RoundSar(a * w, qw)));
      si = static_cast<uint16_t>(si + static_cast<uint32_t>(RoundSar(b * w, qw)));
    }
    outRe[i] = static_cast<short>(sr);
    outIm[i] = static_cast<short>(si);
  }
}

#if defined(__SSE2__)
// Shift is b9simd::NarrowShift (shifts 0 to 15) or Wide (0 to 30).
struct Wide {
  __m128i h, s;
  // h is the rounding half, 8192 for q = 14, and 0 when nothing is shifted.
  explicit Wide(int q) : h(_mm_set1_epi32(q > 0 ? 1 << (q - 1) : 0)), s(_mm_cvtsi32_si128(q)) {}
};
// The two overloads let BlendLanes be written once; its Shift type picks the multiply at compile
// time.
inline __m128i Mas(__m128i a, __m128i b, const Wide& w) { return b9simd::MulAddShift(a, b, w.h, w.s); }
inline __m128i Mas(__m128i a, __m128i b, const b9simd::NarrowShift& w) { return b9simd::MulAddShift(a, b, w); }

// Blends eight pixels at a time and returns the first pixel it did not reach. For a range of 0 to
// 21 it returns 16, and BlendScalar does the last five.
template <class Shift>
unsigned BlendLanes(const BlendRows* rows, uint32_t P, int q, int qw, short* outRe, short* outIm, unsigned i,
                    unsigned end) {
  using namespace b9simd;
  const Shift sq(q), sqw(qw);
  for (; i + 8 <= end; i += 8) {
    __m128i sr = _mm_setzero_si128(), si = _mm_setzero_si128();
    for (uint32_t k = 0; k < P; ++k) {
      const BlendRows& r = rows[k];
      const __m128i yr = Load(r.yr + i), yi = Load(r.yi + i), fr = Load(r.fr + i), fi = Load(r.fi + i);
      const __m128i w = Load(r.w + i);
      const __m128i a = _mm_sub_epi16(Mas(yr, fr, sq), Mas(yi, fi, sq));
      const __m128i b = _mm_add_epi16(Mas(yr, fi, sq), Mas(fr, yi, sq));
      sr = _mm_add_epi16(sr, Mas(a, w, sqw));
      si = _mm_add_epi16(si, Mas(b, w, sqw));
    }
    Store(outRe + i, sr);
    Store(outIm + i, si);
  }
  return i;
}
#endif

void BlendRange(const BlendRows* rows, uint32_t P, int q, int qw, short* outRe, short* outIm, unsigned i,
                unsigned end) {
#if defined(__SSE2__)
  // Every rounded term is a product of two 16-bit values, at most 2^30 in size: up to a
  // shift of 30 its rounding addition stays inside 32 bits. No shift (q <= 0) adds nothing.
  const int qe = q > 0 ? q : 0, qwe = qw > 0 ? qw : 0;
  // Both shifts must fit, since one Shift type serves the turn and the weighting. Shifts above 30
  // skip the lanes and go wholly through the scalar loop with its 64-bit rounding.
  if (qe <= 15 && qwe <= 15) {
    i = BlendLanes<b9simd::NarrowShift>(rows, P, qe, qwe, outRe, outIm, i, end);
  } else if (qe <= 30 && qwe <= 30) {
    i = BlendLanes<Wide>(rows, P, qe, qwe, outRe, outIm, i, end);
  }
#endif
  BlendScalar(rows, P, q, qw, outRe, outIm, i, end);
}

}  // namespace

// Tasks for n items: at least 1, even for n = 0 or without a scheduler, and at most one per core.
// Eight cores and three items give 3.
unsigned B11TaskCount(unsigned n) {
  const unsigned cores = parallel::s ? parallel::s->cores() : 1;
  return std::max(1u, std::min(cores, n));
}

// Frees what the instance owns, including what a failed run left behind. lowCube, targetMagnitudes
// and targetBands are borrowed from the details object and mask from the configuration, so they
// are not deleted here.
QFXB11INT16::~QFXB11INT16() {
  DeleteAndClear(targetMask);
  DeleteAndClear(softMask);
  DeleteAndClear(phaseMap);
  DeleteAndClear(planeWeights);
  ReleaseBands();
  DeleteAndClear(wavelet);
}

void QFXB11INT16::ReleaseBands() { ReleaseCompositeBands(compositeBands, levelArraySize_, levelQuads); }

unsigned QFXB11INT16::Process(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details) {
  if (!CompositeConfigAcceptable(stack, config, details)) return 4;
  Stopwatch clock;
  const unsigned r1 = Init(config, details);
  if (r1 != 0) return r1;
  auto* cube = new QFXCube<unsigned char>;
  if (!cube) return 4;
  cube->Init(width, height, planeCount, stack);
  LogTime(kSource, __LINE__, "B11", "Init", "", static_cast<int64_t>(clock.interval()));
  unsigned r = cube->PlaneCount() == planeCount ? 0 : 4;
  // The result argument is evaluated before this body runs, so the check inside only suppresses
  // recording and logging. The r == 0 tests in front of the calls below are what stop a stage from
  // starting after a failure.
  auto stage = [&](const char* name, int line, unsigned result) {
    if (r != 0) return;
    r = result;
    if (r == 0) LogTime(kSource, line, "B11", name, "", static_cast<int64_t>(clock.interval()));
  };
  stage("PerformDecomposition", __LINE__, PerformDecomposition(cube));
  if (r == 0) {
    stage("GenerateMask_V0", __LINE__,
          config->generateMask ? GenerateMask_V0(lowCube, mask, details->mask)
                               : (config->mask->CopyTo(details->mask) ? 0u : 4u));
  }
  // The order matters: this stage sets the target mask, soft mask, magnitudes and bands, and
  // AnisotropicFilter refuses to run until the phase map and plane weights exist.
  if (r == 0) stage("CreateTargetLev", __LINE__, CreateTargetLev(details));
  if (r == 0) stage("LocalPhaseCorrectionMap", __LINE__, GenerateLocalPhaseCorrectionMap());
  if (r == 0) {
    // Two stages share one log entry, so the time of the plane weights is counted under
    // AnisotropicFilter.
    unsigned a = GetPlaneWeights(details);
    if (a == 0) a = AnisotropicFilter(details);
    stage("AnisotropicFilter", __LINE__, a);
  }
  if (r == 0) stage("NormalizeOutputCoeffs", __LINE__, NormalizeOutputCoefficients(details));
  if (r == 0) stage("Reconstruction", __LINE__, Reconstruction(details, config));
  if (r == 0) stage("PostProcess", __LINE__, PostProcess(details, config));
  delete cube;
  if (r != 0) return 4;  // the destructor releases the rest
  // Frees only the bands and the wavelet; the target and soft masks stay until they are replaced
  // or the instance is destroyed.
  MemoryRelease();
  LogTime(kSource, __LINE__, "B11", "MemoryRelease", "", static_cast<int64_t>(clock.interval()));
  return 0;
}

void QFXB11INT16::ParseParameter(int* p) {
  if (!p) return;
  // Init later overwrites this and startLevel with the configuration's values, so those two
  // entries do not steer a run.
  levelCount = static_cast<uint32_t>(p[0]);
  startLevel = static_cast<uint32_t>(p[1]);
  softMaskSize = static_cast<uint32_t>(p[2]);
  phaseBoxSize = static_cast<uint32_t>(p[3]);
  unusedSetting4 = static_cast<uint32_t>(p[4]);
  dilateSize = static_cast<uint32_t>(p[5]);
  backgroundBoxSize = static_cast<uint32_t>(p[6]);
  planeWeightBoxSize = static_cast<uint32_t>(p[7]);
  unusedSetting8 = static_cast<uint32_t>(p[8]);
  for (int k = 0; k < 5; ++k) curve[k] = static_cast<float>(p[9 + k]) * 0.001f;
}

unsigned QFXB11INT16::Process2(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details,
                               int* parameters) {
  ParseParameter(parameters);
  // ParseParameter checks nothing: a window wider than its plane would read past it.
  if (config) {
    // For a 256 x 360 frame the level-3 plane is 32 x 45, so a window of 33 is refused. Negative
    // parameters have become huge unsigned values and fail here too.
    const uint32_t small = std::min(config->width >> 3, config->height >> 3);
    const uint32_t full = std::min(config->width, config->height);
    // magnitudeBoxSize and targetMaskErodeSize are not in the parameter block but are checked as
    // well, because a small frame can be too narrow for their current values.
    if (magnitudeBoxSize > small || phaseBoxSize > small || planeWeightBoxSize > small || softMaskSize > small ||
        targetMaskErodeSize > small)
      return 4;
    if (dilateSize > full || backgroundBoxSize > full) return 4;
  }
  return Process(stack, config, details);
}

unsigned QFXB11INT16::Init(Config_V1INT16* config, Details_V1INT16* d) {
  if (!config || !d || !d->levelBands) return 1;
  width = config->width;
  height = config->height;
  planeCount = config->planeCount;
  levelCount = config->levelCount;
  orientationCount = config->orientationCount;
  startLevel = config->startLevel;
  mask = config->mask;
  // Works in place on the configuration's mask, so the caller's matrix changes, and the target
  // mask made later starts from the eroded one.
  if (erodeMaskBy11 && mask) ErodeBy11(mask, mask);
  const uint32_t P = planeCount, L = levelCount < 3 ? levelCount : 3, O = orientationCount;

  // Rolls back a partly built Init: deletes and clears the details' objects, then the instance's
  // own, and returns 1. lowCube is nulled because it pointed at the cube just deleted.
  auto undo = [&]() {
    for (uint32_t k = 0; k < 3; ++k) DeleteAndClear(d->levelBands[k]);
    DeleteAndClear(d->targetMagnitudes);
    DeleteAndClear(d->targetEnergy);
    DeleteAndClear(d->lowCube);
    DeleteAndClear(d->mask);
    DeleteAndClear(d->output);
    d->DestroyYHYL();
    ReleaseBands();
    DeleteAndClear(wavelet);
    lowCube = nullptr;
    return 1u;
  };

  if (!AllocateRunBuffers(d, width, height, P, L, O, startLevel, true)) return undo();

  lowCube = d->lowCube;
  // Must come before levelArraySize_ changes, because the old arrays are released by the size they
  // were made with.
  ReleaseBands();
  // Kept apart from levelCount, which ParseParameter and InitPlane can change while the arrays
  // still have their old length.
  levelArraySize_ = levelCount;
  levelQuads = new (std::nothrow) QFXQuad<short>*[levelCount]();
  if (!levelQuads) return undo();
  // These are the details' own quads, shared by pointer and not copied.
  for (uint32_t k = 0; k < levelCount; ++k) levelQuads[k] = d->levelBands[k];
  DeleteAndClear(wavelet);
  wavelet = new QFXWaveletINT16;
  if (!wavelet) return undo();
  return 0;
}

unsigned QFXB11INT16::PerformDecomposition(QFXCube<unsigned char>* stack) {
  // Needs a completed Init, which supplies the wavelet, levelQuads and lowCube.
  return DecomposeStack(wavelet, stack, levelQuads, lowCube, width, height, planeCount, levelCount, orientationCount,
                        startLevel, compositeBands, levelArraySize_);
}

unsigned QFXB11INT16::GenerateMask_V0(QFXCube<short>*, QFXMatrix<unsigned char>*, QFXMatrix<unsigned char>*) {
  return 0;  // no generator: the details mask stays as Init left it
}

unsigned QFXB11INT16::CreateTargetLev(Details_V1INT16* d) {
  if (!d || !levelQuads || !d->targetMagnitudes || !d->targetEnergy || !mask) return 4;
  // The target level works at an eighth of the frame in each direction: 400 x 320 becomes 50 x 40.
  const uint32_t P = planeCount, C = width >> 3, R = height >> 3;
  DeleteAndClear(targetMask);
  targetMask = new QFXMatrix<unsigned char>;
  if (!targetMask) return 4;
  targetMask->Init(C, R, nullptr);
  if (!targetMask->real || !M::Rescale(targetMask, mask)) return 4;
  if (targetMaskErodeSize && !Erode(targetMask, targetMask, targetMaskErodeSize)) return 4;

  targetMagnitudes = d->targetMagnitudes;
  // Levels count from 1 and the array from 0.
  QFXQuad<short>* bands = levelQuads[targetLevel - 1];
  if (!bands || bands->CubeCount() != P) return 4;
  if (!M::CalcMagnitude(targetMagnitudes, bands)) return 4;
  // Tasks only ever store false, so a failure in one plane cannot be overwritten by a success in
  // another.
  std::atomic<bool> ok{true};
  QFX::RunOnPool(0, static_cast<int>(P), [&](unsigned, int first, int end) {
    for (int p = first; p < end; ++p) {
      if (!M::SumSlowDim(d->targetEnergy->planes[p], targetMagnitudes->cubes[p])) ok = false;
    }
  });
  if (!ok) return 4;
  targetBands = bands;

  if (!StartSoftMask(softMask, targetMask, C, R)) return 4;
  // Size 0 keeps the soft mask as started. Otherwise it is eroded first, so the smoothing spreads
  // from an edge already moved inwards.
  if (softMaskSize && (!Erode(softMask, softMask, softMaskSize) || !SmoothSoftMask(softMask, softMaskSize))) return 4;
  return 0;
}

// Builds the composite bands level by level: each plane's coefficients are turned by the phase map
// to line up, scaled by the plane weight and summed over the planes.
unsigned QFXB11INT16::AnisotropicFilter(Details_V1INT16*) {
  if (!phaseMap || !planeWeights || !compositeBands || !levelQuads) return 4;
  const uint32_t P = planeCount, O = orientationCount;
  for (uint32_t l = startLevel - 1; l < levelCount; ++l) {
    const uint32_t level = l + 1;
    QFXQuad<short>* Y = levelQuads[l];
    QFXCube<short>* out = compositeBands[l];
    if (!Y || !out || Y->CubeCount() != P || out->PlaneCount() < O) return 4;
    const uint32_t cols = width >> level, rows = height >> level, n = cols * rows;
    QFXQuad<short>* PM = phaseMap;
    QFXCube<short>* PW = planeWeights;
    std::unique_ptr<QFXQuad<short>> pm;
    std::unique_ptr<QFXCube<short>> pw;
    // The phase map and weights exist at the target level only; every other level gets resized
    // temporary copies, freed at the end of its pass.
    if (level != targetLevel) {
      pm.reset(new QFXQuad<short>);
      pm->InitComplex(cols, rows, O, P, nullptr, nullptr);
      if (!pm->real || !pm->imag) return 1;
      pm->SetQshift(14);
      pw.reset(new QFXCube<short>);
      pw->Init(cols, rows, P, nullptr);
      if (!pw->real) return 1;
      std::atomic<bool> ok{true};
      // One level finer, the same displacement is twice the phase angle, so the phasors are
      // doubled once per level. With a target level of 3, level 1 is doubled twice, turning 20
      // degrees into 80. A level coarser than the target gives a negative count and no doubling.
      const int doublings = static_cast<int>(targetLevel) - static_cast<int>(level);
      QFX::RunOnPool(0, static_cast<int>(P), [&](unsigned, int first, int end) {
        for (int p = first; p < end; ++p) {
          for (uint32_t o = 0; o < O; ++o) {
            QFXMatrix<short>* src = phaseMap->cubes[p]->planes[o];
            QFXMatrix<short>* dst = pm->cubes[p]->planes[o];
            for (bool imag : {false, true}) {
              QFXMatrix<short> s, t;
              PartView(s, src, imag);
              PartView(t, dst, imag);
              if (!M::RescaleBiL(&t, &s)) ok = false;
              // t is a separate view, so a shift set by the rescaling has to be copied back by
              // hand.
              dst->qshift = t.qshift;
            }
          }
          // Weights are plain factors, not angles, so they are resized but not doubled.
          if (!M::RescaleBiL(pw->planes[p], planeWeights->planes[p])) ok = false;
          for (int k = 0; k < doublings; ++k) {
            if (!M::AddAngles(pm->cubes[p], pm->cubes[p])) ok = false;
          }
        }
      });
      if (!ok) return 4;
      PM = pm.get();
      PW = pw.get();
    }
    // One shift is read from the first plane and used for all, so all phasors must share a scale,
    // and all weights too.
    const int q = PM->cubes[0]->planes[0]->qshift, qw = PW->planes[0]->qshift;
    // Per orientation and plane the five input rows, so the pixel loop does no lookups.
    std::vector<BlendRows> blendRows(static_cast<size_t>(O) * P);
    for (uint32_t o = 0; o < O; ++o) {
      for (uint32_t k = 0; k < P; ++k) {
        const QFXMatrix<short>* y = Y->cubes[k]->planes[o];
        const QFXMatrix<short>* f = PM->cubes[k]->planes[o];
        blendRows[static_cast<size_t>(o) * P + k] = {y->real, y->imag, f->real, f->imag, PW->planes[k]->real};
      }
    }
    // The work is split by pixel range, so no two tasks write the same output element and the sums
    // need no locking.
    QFX::RunOnPool(0, static_cast<int>(n), [&](unsigned, int first, int end) {
      for (uint32_t o = 0; o < O; ++o) {
        BlendRange(&blendRows[static_cast<size_t>(o) * P], P, q, qw, out->planes[o]->real, out->planes[o]->imag,
                   static_cast<unsigned>(first), static_cast<unsigned>(end));
      }
    });
    // The shifts by q and qw have already removed the phasor and weight scales, so the result
    // keeps the coefficients' own shift.
    for (uint32_t o = 0; o < O; ++o) out->planes[o]->qshift = Y->cubes[0]->planes[o]->qshift;
  }
  // Both inputs belong to one run and are dropped here; a second call returns 4 until they are
  // rebuilt.
  DeleteAndClear(phaseMap);
  DeleteAndClear(planeWeights);
  return 0;
}

unsigned QFXB11INT16::Reconstruction(Details_V1INT16* d, Config_V1INT16* config) {
  return ReconstructComposite(wavelet, compositeBands, levelCount, startLevel, d, config);
}

// After this the level arrays and wavelet are gone, so Init must run again before another
// decomposition.
unsigned QFXB11INT16::MemoryRelease() {
  ReleaseBands();
  DeleteAndClear(wavelet);
  return 0;
}

unsigned QFXB11INT16::InitPlane(Config_V1INT16* config, Details_V1INT16* d) {
  // A null configuration keeps the earlier geometry, but the level views are still dropped.
  // Nothing is allocated here, unlike Init.
  if (config) {
    width = config->width;
    height = config->height;
    planeCount = config->planeCount;
    levelCount = config->levelCount;
    orientationCount = config->orientationCount;
    startLevel = config->startLevel;
  }
  DropLevelViews(d);
  return 0;
}

unsigned QFXB11INT16::ProcessPlane(unsigned char*, Config_V1INT16* config, Details_V1INT16* d) {
  return InitPlane(config, d);
}
