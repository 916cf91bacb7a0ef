/*
 * Takes one capture from its plane stack to a composite image and, when asked, a quality map and a
 * spoof score. Process cuts five partial masks at raw size and scales them to the processing size,
 * then ProcessB9 fills the details record and writes the image. GetSpoofFeatures combines that
 * record's sub-bands with colour statistics of the raw planes into one feature vector, which
 * Predict scores. The order is fixed, since each stage reads what the one before left in the
 * shared records, and a nonzero code stops the later stages.
 */
#include "engine/spoof/ProcINT16Imp.h"

#include <cstring>
#include <new>

#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXTimingLog.h"
#include "engine/runtime/QNMemoryManager.h"
#include "engine/spoof/QFXMakeColorStatsINT16.h"
#include "engine/spoof/QFXWaveletFeatureExtractor.h"
#include "engine/spoof/SpoofFormationSeam.h"
#include "engine/spoof/SpoofPipelineCommon.h"

ProcINT16Imp* ProcINT16Imp::s_instance = nullptr;

namespace {

constexpr unsigned kRegions = 5;
constexpr int kPartialCore = 101;

inline int64_t Us(Stopwatch& w) { return static_cast<int64_t>(w.interval()); }

// Everything GetSpoofFeatures makes at the sub-band size, released together.
struct LevelObjects {
  QFXMatrix<unsigned char> procMask, mask;
  QFXCube<unsigned char> procPartial, partial;
  QFXCube<short> images;
  QFXQuad<short> mag, frac;
  QFXMatrix<short> sum;
  // The destructor frees this array, so GetSpoofFeatures has no delete of its own for it; it must
  // be allocated with new[].
  float* outputs = nullptr;
  ~LevelObjects() { delete[] outputs; }
};

}  // namespace

IProcINT16* IProcINT16::GetInterface() {
  if (ProcINT16Imp::s_instance == nullptr) ProcINT16Imp::s_instance = new ProcINT16Imp();
  return ProcINT16Imp::s_instance;
}

int IProcINT16::Destroy() {
  // Deleting null does nothing, so a repeated call is harmless. A pointer obtained earlier is dead
  // afterwards, and the next GetInterface creates a new instance.
  delete ProcINT16Imp::s_instance;
  ProcINT16Imp::s_instance = nullptr;
  return 1;
}

int IProcINT16::InitMem(void* buffer, uint32_t size) {
  QN::IMemMgr::GetMemoryManager(0)->Init(buffer, size);
  return 1;
}

int IProcINT16::QueryMem(unsigned char* buffer, uint32_t length) {
  QN::IMemMgr::GetMemoryManager(0)->ExportMemoryMetrics(buffer, length);
  return 1;
}

uint32_t IProcINT16::GetCurrentMemory() { return QN::IMemMgr::GetMemoryManager(0)->GetCurrentMem(); }

int ProcINT16Imp::InitMem(void* buffer, uint32_t size) {
  IProcINT16::InitMem(buffer, size);
  return 0;
}

int ProcINT16Imp::GetVersion(int*, int* second) {
  if (second != nullptr) *second = 0;
  return 1;
}

int ProcINT16Imp::PadImage(unsigned char* dst, const short* src, int W, int H, int cols, int rows, int x, int y) {
  return spoofpipe::PadImage(dst, src, W, H, cols, rows, x, y);
}
int ProcINT16Imp::PadImage(unsigned char* dst, const float* src, int W, int H, int cols, int rows, int x, int y) {
  return spoofpipe::PadImage(dst, src, W, H, cols, rows, x, y);
}
int ProcINT16Imp::PadImage(unsigned char* dst, const unsigned char* src, int W, int H, int cols, int rows, int x,
                           int y) {
  return spoofpipe::PadImage(dst, src, W, H, cols, rows, x, y);
}

uint32_t ProcINT16Imp::Process(ProcData* d, eSpoofData* spoof) {
  Stopwatch watch;
  // Set before the first check, so that the early returns below also leave -1 behind.
  if (spoof != nullptr) spoof->score = -1;
  if (d == nullptr || spoof == nullptr) return 3;
  if (d->imageStack == nullptr || d->compositeImage == nullptr || d->procMask == nullptr || d->rawMask == nullptr)
    return 3;
  if (d->height <= 0 || d->width <= 0 || d->procWidth <= 0 || d->procHeight <= 0) return 3;
  if (d->planeCount < 1 || d->planeCount > 11) return 3;
  // The sizes were checked as positive above, because a negative one would turn into a huge
  // unsigned value here. The 64-bit product cannot wrap before the test: 40000 x 30000 x 5 is
  // 6000000000, above the 32-bit limit of 4294967295, and is refused.
  const uint64_t rawBytes = static_cast<uint64_t>(d->width) * static_cast<uint64_t>(d->height) * kRegions;
  const uint64_t procBytes = static_cast<uint64_t>(d->procWidth) * static_cast<uint64_t>(d->procHeight) * kRegions;
  if (rawBytes > 0xFFFFFFFFull || procBytes > 0xFFFFFFFFull) return 3;

  unsigned char* rawPartial = new (std::nothrow) unsigned char[rawBytes]();
  unsigned char* procPartial = new (std::nothrow) unsigned char[procBytes]();
  Details_V1INT16* details = nullptr;
  uint32_t r = 0;
  spoofseam::Formation& f = spoofseam::Current();
  // Cutting comes before scaling because the scaled masks are made from rawPartial; if the cut
  // fails, the scaling is not tried.
  if (rawPartial == nullptr || procPartial == nullptr) {
    r = 1;
  } else if (f.MakePartialMasks(d->rawMask, rawPartial, kPartialCore) != 0 ||
             f.ScaleImageStack(rawPartial, procPartial, static_cast<int>(kRegions)) != 0) {
    // Features from partial masks that were never cut would score an empty finger.
    r = 4;
  } else {
    details = new Details_V1INT16();
    if (details->levelBands == nullptr) {
      r = 1;
    } else {
      r = ProcessB9(d, details);
      LogTime(__FILE__, __LINE__, "B9", "", "Total", Us(watch));
      // The map is computed from the details that ProcessB9 filled. If it fails, the spoof stage
      // is skipped, but the composite image has already been written. With spoof processing off,
      // the result can be 0 while the score is still -1.
      if (r == 0 && d->qualityMapEnabled) r = f.QualityMap(d->qualityMap, details);
      if (r == 0 && d->spoofEnabled) {
        r = GetSpoofFeatures(d, rawPartial, procPartial, details, spoof);
        LogTime(__FILE__, __LINE__, "eSpoof", "", "Total", Us(watch));
        if (r == 0) r = Predict(spoof);
      }
    }
  }
  if (details != nullptr) {
    details->DestroyYHYL();
    delete details;
  }
  delete[] rawPartial;
  delete[] procPartial;
  // Reset once more because Predict works on the same record and may have touched the score before
  // failing.
  if (r != 0) spoof->score = -1;
  return spoofpipe::MapCode(r);
}

uint32_t ProcINT16Imp::ProcessB9(ProcData* d, Details_V1INT16* details) {
  Config_V1INT16 config(d->procWidth, d->procHeight, d->planeCount, d->levelCount, d->procMask);
  config.droppedPlane = d->excludedPlane;
  config.requestValue = d->secondPlaneIndex;
  config.qualityMapWanted = d->qualityMapEnabled ? 1 : 0;
  config.spoofDetailsWanted = d->spoofEnabled ? 1 : 0;
  config.generateMask = 0;
  if (config.mask == nullptr || config.mask->real == nullptr) return 1;
  if (d->excludedPlane != -1) {
    // An index outside the stack, or dropping the only plane, leaves nothing to composite.
    if (d->excludedPlane < 0 || d->excludedPlane >= d->planeCount || d->planeCount < 2) return 3;
    const size_t plane = static_cast<size_t>(d->procWidth) * static_cast<size_t>(d->procHeight);
    const unsigned kept = static_cast<unsigned>(d->planeCount - 1);
    // Packs the kept planes to the front of the caller's stack: with 3 planes and excludedPlane 0,
    // planes 1 and 2 move to slots 0 and 1. The stack is untouched until the allocation has
    // succeeded.
    unsigned char* tmp = new (std::nothrow) unsigned char[plane * kept];
    if (tmp == nullptr) return 1;
    unsigned k = 0;
    for (int p = 0; p < d->planeCount; ++p) {
      if (p == d->excludedPlane) continue;
      std::memcpy(tmp + plane * k++, d->imageStack + plane * static_cast<size_t>(p), plane);
    }
    std::memcpy(d->imageStack, tmp, plane * kept);
    delete[] tmp;
    // The caller's record changes while excludedPlane stays set, so it must be filled anew before
    // another Process call, which would otherwise drop a further plane. The config copied the old
    // count when it was built and has to be lowered too.
    d->planeCount -= 1;
    config.planeCount = kept;
  }
  const uint32_t r = spoofseam::Current().RunB9(d->imageStack, &config, details);
  if (r == 0) {
    QFXMatrix<short>* out = details->output;
    // A success without an image is no success.
    if (out == nullptr || out->real == nullptr || out->count == 0) return 4;
    PadImage(d->compositeImage, out->real, d->procWidth, d->procHeight, static_cast<int>(out->cols),
             static_cast<int>(out->rows), details->outputColumnOffset, details->outputRowOffset);
  }
  return r;
}

uint32_t ProcINT16Imp::GetSpoofFeatures(ProcData* d, unsigned char* rawPartial, unsigned char* procPartial,
                                        Details_V1INT16* details, eSpoofData* spoof) {
  Stopwatch watch;
  if (spoof->features == nullptr) return 3;
  QFXMakeColorStatsINT16* colour = new QFXMakeColorStatsINT16();
  if (colour == nullptr) return 1;
  // A calibration block shorter than 12 is treated as absent: null is passed on and the statistics
  // are still computed.
  const unsigned char* cal = (d->colourCal != nullptr && d->colourCalLength >= 12) ? d->colourCal : nullptr;
  uint32_t r = colour->Process(d->rawPlanes, d->rawMask, rawPartial, static_cast<uint32_t>(d->width),
                               static_cast<uint32_t>(d->height), static_cast<uint32_t>(d->planeCount), cal,
                               d->exposures);
  LogTime(__FILE__, __LINE__, "eSpoof", "MakeColorStats", "", Us(watch));
  if (r != 0) {
    delete colour;
    return r;
  }
  const uint32_t S = colour->GetFeatureSize();
  // These four pointers are filled by colour and not freed here; colour is deleted only after
  // their values have been copied into the feature vector.
  float* rgbStats = nullptr;
  float* yccStats = nullptr;
  colour->GetColorStats(&rgbStats, &yccStats);
  LogTime(__FILE__, __LINE__, "eSpoof", "GetColorStats", "", Us(watch));
  float* rgbCal = nullptr;
  float* yccCal = nullptr;
  colour->GetColorCalFeatures(&rgbCal, &yccCal);
  LogTime(__FILE__, __LINE__, "eSpoof", "GetColorCalFeatures", "", Us(watch));

  // The coarsest sub-bands, one cube per image; level 1 is never kept.
  QFXQuad<short>* Q = details->levelBands ? details->levelBands[2] : nullptr;
  // P is the number of images and O the number of planes in each image's cube. A null Q makes P 0,
  // and P 0 makes O 0, so cubes[0] is not touched unless it exists, and the check below rejects
  // the zeros.
  const unsigned P = Q ? Q->CubeCount() : 0;
  const unsigned O = P ? Q->cubes[0]->PlaneCount() : 0;
  // One exposure divides each image's energy: at most the four there are.
  if (Q == nullptr || P == 0 || P > 4 || O == 0 || details->targetMagnitudes == nullptr || details->lowCube == nullptr ||
      details->lowCube->PlaneCount() < P || S != QFXMakeColorStatsINT16::kStats) {
    delete colour;
    return 3;
  }
  // The first plane's size sets the size of the work objects below, so that masks, images and
  // magnitudes match the sub-bands pixel for pixel.
  const unsigned C1 = Q->cubes[0]->planes[0]->cols, R1 = Q->cubes[0]->planes[0]->rows;
  LevelObjects L;
  // From here on a failure sets r and skips the later stages instead of returning, so that the
  // extractor and colour are released in one place at the end.
  r = 0;
  L.procMask.Init(static_cast<unsigned>(d->procWidth), static_cast<unsigned>(d->procHeight), d->procMask);
  L.procPartial.Init(static_cast<unsigned>(d->procWidth), static_cast<unsigned>(d->procHeight), kRegions, procPartial);
  L.mask.Init(C1, R1, nullptr);
  L.partial.Init(C1, R1, kRegions, nullptr);
  L.images.Init(C1, R1, P, nullptr);
  L.mag.Init(C1, R1, O, P, nullptr);
  L.frac.Init(C1, R1, O, P, nullptr);
  L.sum.Init(C1, R1, nullptr);
  // The outcome of the Init calls is read from what the objects now hold: pixel pointers and plane
  // or cube counts. An empty sub-band size also ends in 1.
  if (C1 * R1 == 0 || !L.mask.real || L.partial.PlaneCount() != kRegions || L.images.PlaneCount() != P ||
      L.mag.CubeCount() != P || L.frac.CubeCount() != P || !L.sum.real || L.procPartial.PlaneCount() != kRegions)
    r = 1;

  if (r == 0) {
    if (!QFXMathINT16::Rescale(&L.mask, &L.procMask)) r = 4;
    for (unsigned k = 0; r == 0 && k < kRegions; ++k) {
      if (!QFXMathINT16::Rescale(L.partial.planes[k], L.procPartial.planes[k])) r = 4;
    }
    // The borders are cleared on the rescaled masks, and before MaskLevelImages uses L.mask, so
    // the masked images and the extractor see the same trimmed area.
    if (r == 0 && d->maskLevelImages != 0) {
      spoofpipe::ClearBorder(&L.mask);
      for (unsigned k = 0; k < kRegions; ++k) spoofpipe::ClearBorder(L.partial.planes[k]);
    }
  }
  LogTime(__FILE__, __LINE__, "eSpoof", "RescaleFullLevelMask", "", Us(watch));

  if (r == 0) {
    // lowCube may hold more planes than there are images; the first P are used, and the check
    // above made sure they exist.
    for (unsigned i = 0; r == 0 && i < P; ++i) {
      if (!QFXMathINT16::Rescale(L.images.planes[i], details->lowCube->planes[i])) r = 4;
    }
    if (r == 0 && d->maskLevelImages != 0 && !spoofpipe::MaskLevelImages(&L.images, &L.mask)) r = 4;
  }
  LogTime(__FILE__, __LINE__, "eSpoof", "NearestNeighborDownScale", "", Us(watch));

  if (r == 0) {
    // Turns each image's magnitudes into shares of their sum across the O planes: where two planes
    // hold 30 and 10, both are divided by 40. The division overwrites frac in place, so the sum of
    // a cube must be complete before its first plane is divided. L.sum is reused for the next
    // image.
    if (!QFXMathINT16::CalcMagnitude(&L.mag, Q) || !L.mag.CopyTo(&L.frac)) r = 4;
    for (unsigned c = 0; r == 0 && c < P; ++c) {
      QFXCube<short>* cube = L.frac.cubes[c];
      if (!QFXMathINT16::SumSlowDim(&L.sum, cube)) r = 4;
      for (unsigned o = 0; r == 0 && o < O; ++o) {
        if (!QFXMathINT16::FracDivByShort(cube->planes[o], cube->planes[o], &L.sum)) r = 4;
      }
    }
  }
  LogTime(__FILE__, __LINE__, "eSpoof", "CalcMagnitude", "", Us(watch));

  QFXWaveletFeatureExtractorINT16* extractor = nullptr;
  uint32_t W = 0;
  if (r == 0) {
    extractor = QFXWaveletFeatureExtractorINT16::getInstance();
    if (extractor == nullptr) r = 1;
  }
  if (r == 0) {
    W = extractor->getNumberOfFeatures();
    L.outputs = new (std::nothrow) float[W]();
    if (L.outputs == nullptr) r = 1;
  }
  if (r == 0) {
    r = extractor->extract(Q, details->targetMagnitudes, &L.frac, &L.images, &L.mask, &L.partial, L.outputs,
                           d->exposures);
  }
  LogTime(__FILE__, __LINE__, "eSpoof", "WaveletFeatureExtract", "", Us(watch));

  if (r == 0) {
    // By the layout in the header S is 180, so the two colour halves take 2 * (180 + 22) = 404
    // values and W must be 483 to reach 887. A changed extractor size therefore fails here instead
    // of shifting the features the predictor reads.
    const uint64_t total = 2 * (S + 22) + W;
    if (total != IProcINT16::kFeatures || spoof->featureCount < total) {
      r = 4;
    } else {
      float* v = spoof->features;
      const uint64_t raw = static_cast<uint64_t>(d->width) * static_cast<uint64_t>(d->height);
      // The 22 values are 4 exposures, 1 raw mask count, 5 partial mask counts, 9 colour
      // calibration features and 3 of the 4 calibration values. The partial masks lie one after
      // another in rawPartial, hence the step of raw bytes for each region.
      float block[22];
      for (unsigned k = 0; k < 4; ++k) block[k] = static_cast<float>(d->exposures[k]);
      block[4] = static_cast<float>(spoofpipe::CountNonZero(d->rawMask, raw));
      for (unsigned k = 0; k < kRegions; ++k) block[5 + k] = static_cast<float>(spoofpipe::CountNonZero(rawPartial + raw * k, raw));
      for (unsigned k = 0; k < 9; ++k) block[10 + k] = rgbCal[k];
      for (unsigned k = 0; k < 3; ++k) block[19 + k] = static_cast<float>(d->calibrationValues[k]);
      std::memcpy(v, rgbStats, sizeof(float) * S);
      std::memcpy(v + S, block, sizeof block);
      std::memcpy(v + S + 22, yccStats, sizeof(float) * S);
      // Only slots 10 to 18 change for the YCbCr half; the other 13 values are repeated as they
      // are. The RGB block must already have been copied out, because this overwrites it.
      for (unsigned k = 0; k < 9; ++k) block[10 + k] = yccCal[k];
      std::memcpy(v + 2 * S + 22, block, sizeof block);
      std::memcpy(v + 2 * (S + 22), L.outputs, sizeof(float) * W);
    }
    LogTime(__FILE__, __LINE__, "eSpoof", "CalcMaskSizes", "", Us(watch));
  }
  // Needed on the failure paths too, once getInstance has returned an extractor; a null extractor
  // means there is nothing to destroy.
  if (extractor != nullptr) QFXWaveletFeatureExtractorINT16::Destroy();
  delete colour;
  LogTime(__FILE__, __LINE__, "eSpoof", "AssembleAndCleanup", "", Us(watch));
  return r;
}

// Works on the features GetSpoofFeatures has just stored in the same record, so it must not run
// after that stage has failed.
uint32_t ProcINT16Imp::Predict(eSpoofData* spoof) { return PredictSpoofScore(spoof, SpoofEvaluator::Plain); }
