// Generation 9, stages 0 to 5 and 12: the run, its refusals, the records it fills, the
// decomposition, the target level and the best plane. Stages 6 to 10 are in
// QFXB9Weighting.cpp, post-processing in QFXB9PostProcess.cpp.
#include "engine/formation/QFXB9INT16.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXTimingLog.h"

namespace {

// Runs one composite from refusal check to finished record. Process calls Init, which fills the
// caller's record and keeps borrowed pointers into it, then passes control from stage to stage
// through one result code, so the first failure skips everything after it. The decomposition fills
// the level bands, the target level turns level 3 into magnitudes, energies, orientation shares
// and two masks, and the plane search scores those magnitudes under the target mask. The stages
// therefore depend on their order. What the instance owns goes in MemoryRelease or the destructor,
// while the results stay in the record.
const char kSource[] = "XPlat/QFXINT16/QFXB9INT16/src/QFXB9INT16";

}  // namespace

QFXB9INT16::~QFXB9INT16() {
  ReleaseWorking();
  ReleaseBands();
  DeleteAndClear(wavelet);
}

void QFXB9INT16::ReleaseWorking() {
  DeleteAndClear(targetMask);
  DeleteAndClear(softMask);
  DeleteAndClear(orientationShare);
  DeleteAndClear(phaseMap);
  DeleteAndClear(orientationWeights);
  DeleteAndClear(planeWeights);
  // These three point into objects released elsewhere, so they are only cleared; deleting them
  // here would free the same memory twice.
  targetBands = nullptr;
  targetMagnitudes = nullptr;
  compositeTarget = nullptr;
}

void QFXB9INT16::ReleaseBands() { ReleaseCompositeBands(compositeBands, levelArraySize_, levelBands); }

unsigned QFXB9INT16::Process(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details) {
  // Refused before anything is allocated: what the transform or the records cannot hold.
  if (!CompositeConfigAcceptable(stack, config, details)) return 4;
  Stopwatch clock;
  const unsigned r1 = Init(config, details);
  if (r1 != 0) return r1;
  LogTime(kSource, __LINE__, "B9", "init", "", static_cast<int64_t>(clock.interval()));

  auto* cube = new QFXCube<unsigned char>;
  if (!cube) return 4;
  cube->Init(width, height, planeCount, stack);
  // A cube that did not take the expected plane count sets the result to 4, so each stage is
  // skipped and control falls through to the delete.
  unsigned r = cube->PlaneCount() == planeCount ? 0 : 4;
  // The stage's work is an argument and has already run when this body starts. The test of r at
  // each call site is what prevents the work; the one in here only protects the first error. The
  // line is passed in because __LINE__ inside the lambda would log the same number for every
  // stage.
  auto stage = [&](const char* name, int line, unsigned result) {
    if (r != 0) return;
    r = result;
    if (r == 0) LogTime(kSource, line, "B9", name, "", static_cast<int64_t>(clock.interval()));
  };
  if (r == 0) stage("decompose", __LINE__, PerformDecomposition(cube));
  if (r == 0) {
    if (config->generateMask) {
      stage("mask", __LINE__, GenerateMask_V0(lowCube, mask, details->mask));
    } else {
      stage("mask", __LINE__, config->mask->CopyTo(details->mask) ? 0u : 4u);
    }
  }
  if (r == 0) stage("targetLev", __LINE__, CreateTargetLev(details));
  unsigned best = 0;
  if (r == 0) stage("bestplane", __LINE__, FindBestPlane(best));
  if (r == 0) stage("phasecorr", __LINE__, GeneratePhaseCorrectionMap());
  if (r == 0) {
    // Two steps share one result and one timing entry; the filter runs only when its preparation
    // returned 0.
    unsigned a = PrepareAnisotropicData(details);
    if (a == 0) a = AnisotropicFilter(details);
    stage("anisotrop", __LINE__, a);
  }
  if (r == 0) stage("normcoeff", __LINE__, NormalizeOutputCoefficients(details));
  if (r == 0) stage("recon", __LINE__, Reconstruction(details, config));
  if (r == 0) stage("postproc", __LINE__, PostProcess(details, config));
  delete cube;
  if (r != 0) return 4;  // the destructor releases the rest
  MemoryRelease();
  return 0;
}

unsigned QFXB9INT16::Init(Config_V1INT16* config, Details_V1INT16* d) {
  if (!config || !d || !d->levelBands) return 1;
  width = config->width;
  height = config->height;
  planeCount = config->planeCount;
  levelCount = config->levelCount;
  orientationCount = config->orientationCount;
  startLevel = config->startLevel;
  mask = config->mask;
  const uint32_t P = planeCount, L = levelCount < 3 ? levelCount : 3;

  // Everything this stage puts into the record, so a failure can take it back out.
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

  // The record releases the decomposition buffers with free: they come from malloc.
  if (!AllocateRunBuffers(d, width, height, P, L, 6, startLevel, false)) return undo();

  lowCube = d->lowCube;
  // Must come before levelArraySize_ changes, because the release is given the entry count of the
  // old arrays.
  ReleaseBands();
  levelArraySize_ = levelCount;
  // The trailing parentheses zero the entries, and nothrow makes the null test below meaningful.
  levelBands = new (std::nothrow) QFXQuad<short>*[levelCount]();
  if (!levelBands) return undo();
  for (uint32_t k = 0; k < levelCount; ++k) levelBands[k] = d->levelBands[k];
  DeleteAndClear(wavelet);
  wavelet = new QFXWaveletINT16;
  if (!wavelet) return undo();
  return 0;
}

unsigned QFXB9INT16::PerformDecomposition(QFXCube<unsigned char>* stack) {
  return DecomposeStack(wavelet, stack, levelBands, lowCube, width, height, planeCount, levelCount, orientationCount,
                        startLevel, compositeBands, levelArraySize_);
}

unsigned QFXB9INT16::GenerateMask_V0(QFXCube<short>*, QFXMatrix<unsigned char>*, QFXMatrix<unsigned char>*) {
  return 0;  // no generator exists: the details mask stays as stage 1 left it
}

unsigned QFXB9INT16::CreateTargetLev(Details_V1INT16* d) { return CreateTargetLevel(d, true); }

unsigned QFXB9INT16::CreateTargetLevel(Details_V1INT16* d, bool maskTargetBands) {
  using M = QFXMathINT16;
  if (!d || !levelBands || !d->targetMagnitudes || !d->targetEnergy) return 4;
  // Level 3 is an eighth of the image each way: 160 x 96 pixels give 20 columns and 12 rows.
  const uint32_t P = planeCount, C = width >> 3, R = height >> 3;
  targetBands = levelBands[targetLevel - 1];
  targetMagnitudes = d->targetMagnitudes;
  // The loops below index cubes by plane, so the quad must hold exactly P of them.
  if (!targetBands || targetBands->CubeCount() != P) return 4;

  DeleteAndClear(targetMask);
  targetMask = new QFXMatrix<unsigned char>;
  if (!targetMask) return 4;
  targetMask->Init(C, R, nullptr);
  if (!targetMask->real || !M::Rescale(targetMask, mask)) return 4;
  // Size 0 has to bypass Erode, which for n = 0 fills the output with 255 and would switch on
  // every mask pixel. Eroding in place works because the row minima go to a separate buffer first.
  if (targetMaskErodeSize && !Erode(targetMask, targetMask, targetMaskErodeSize)) return 4;

  // Generation 10 leaves level 3 unmasked: every coefficient enters the magnitudes and shares.
  if (maskTargetBands) M::MaskWith(targetBands, targetMask);
  if (!M::CalcMagnitude(targetMagnitudes, targetBands)) return 4;
  for (uint32_t p = 0; p < P; ++p) {
    if (!M::SumSlowDim(d->targetEnergy->planes[p], targetMagnitudes->cubes[p])) return 4;
  }

  // Per plane and orientation the Q15 share of the pixel's energy, then their mean.
  QFXQuad<short> T;
  T.Init(C, R, 6, P, nullptr);
  if (!T.real) return 4;
  for (uint32_t p = 0; p < P; ++p) {
    for (uint32_t o = 0; o < 6; ++o) {
      if (!M::FracDivByShort(T.cubes[p]->planes[o], targetMagnitudes->cubes[p]->planes[o], d->targetEnergy->planes[p]))
        return 4;
    }
  }
  DeleteAndClear(orientationShare);
  orientationShare = new QFXCube<short>;
  if (!orientationShare) return 4;
  orientationShare->Init(C, R, 6, nullptr);
  if (!orientationShare->real || !M::SumSlowDim(orientationShare, &T)) return 4;
  // The sum over planes becomes a mean. For two planes the factor 65536 / 2 = 32768 would not fit
  // a short, so one more fraction bit halves the value without touching the samples. Three planes
  // use 21845 / 65536, about 0.3333. A single plane's sum already is its mean.
  if (P == 2) {
    for (uint32_t o = 0; o < 6; ++o) orientationShare->planes[o]->qshift += 1;
  } else if (P > 2) {
    M::MultByShort(orientationShare, static_cast<short>(65536 / P), 16);
  }

  if (!StartSoftMask(softMask, targetMask, C, R)) return 4;
  // Erosion comes first, drawing the mask edge inward by two pixels at the default size 5 before
  // smoothing. Size 0 skips both steps.
  if (softMaskSize && (!Erode(softMask, softMask, softMaskSize) || !SmoothSoftMask(softMask, softMaskSize))) return 4;
  return 0;
}

unsigned QFXB9INT16::FindBestPlane(unsigned& index) {
  index = 0;
  return FindBestPlaneFrom(0, index);
}

unsigned QFXB9INT16::FindBestPlanePolTIR(unsigned& index) {
  index = 0;
  // Leaves early with index 0 and does not touch bestPlane or maskPixelCount, which keep their
  // earlier values.
  if (planeCount < 3) return 0;
  return FindBestPlaneFrom(2, index);
}

unsigned QFXB9INT16::FindBestPlaneFrom(uint32_t first, unsigned& index) {
  if (!targetMagnitudes || !targetMask) return 4;
  int best = -32768;
  for (uint32_t p = first; p < planeCount; ++p) {
    short score = 0;
    unsigned count = 1;
    if (!QFXMathINT16::MinMaxMeanMask(&score, &count, targetMagnitudes->cubes[p], targetMask)) return 4;
    maskPixelCount = count;
    // Strictly greater, so a tie goes to the lower plane: scores 120, 340, 340 select plane 1. If
    // no score exceeds -32768, the index preset by the caller stands.
    if (score > best) {
      best = score;
      index = p;
    }
  }
  bestPlane = static_cast<uint16_t>(index);
  return 0;
}

// Frees the composite bands and the wavelet as soon as a run succeeds; the masks, maps and weights
// wait for the destructor.
unsigned QFXB9INT16::MemoryRelease() {
  ReleaseBands();
  DeleteAndClear(wavelet);
  return 0;
}

// A null configuration keeps the sizes already set, but the record's level views are dropped
// either way. Plane count, orientation count and mask are not taken over from the configuration
// here.
unsigned QFXB9INT16::InitPlane(Config_V1INT16* config, Details_V1INT16* d) {
  if (config) {
    width = config->width;
    height = config->height;
    levelCount = config->levelCount;
    startLevel = config->startLevel;
  }
  DropLevelViews(d);
  return 0;
}

unsigned QFXB9INT16::ProcessPlane(unsigned char*, Config_V1INT16* config, Details_V1INT16* d) {
  return InitPlane(config, d);
}
