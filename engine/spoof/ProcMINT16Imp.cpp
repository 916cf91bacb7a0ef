/*
 * Runs one capture through the spoof pipeline. Process checks the input, cuts the partial masks,
 * builds the composite through ProcessM, then hands the same details record to GetSpoofFeatures
 * and the filled vector to Predict. Later stages run only while the code r is still 0, and buffers
 * and score are settled together at the end. The feature stage also reads the class-wide colour
 * tables, so IProcMINT16::Init has to succeed before a capture with spoof processing on.
 */
#include "engine/spoof/ProcMINT16Imp.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXPool.h"
#include "engine/imgmath/QFXTimingLog.h"
#include "engine/runtime/QNMemoryManager.h"
#include "engine/spoof/QFXColorTransformINT16.h"
#include "engine/spoof/QFXMakeYCgColorStatsINT16.h"
#include "engine/spoof/QFXWaveletFeatureExtractor.h"
#include "engine/spoof/SpoofFormationSeam.h"
#include "engine/spoof/SpoofPipelineCommon.h"

ProcMINT16Imp* ProcMINT16Imp::s_instance = nullptr;

namespace {

// Sizes the mask buffers, the mask cubes and the region loops alike, so they have to change
// together.
constexpr unsigned kRegions = 5;
constexpr int kPartialRegion = 142;

inline int64_t Us(Stopwatch& w) { return static_cast<int64_t>(w.interval()); }

// Working images of one GetSpoofFeatures call at sub-band size, plus wrappers around the
// processing-size masks. Being a local object, it releases outputs on whichever return is taken.
struct LevelObjects {
  QFXMatrix<unsigned char> procMask, mask;
  QFXCube<unsigned char> procPartial, partial;
  QFXCube<short> images;
  QFXQuad<short> mag, frac;
  float* outputs = nullptr;
  ~LevelObjects() { delete[] outputs; }
};

// The scratch pair of one worker.
struct Scratch {
  QFXMatrix<short> sum, quotient;
};

}  // namespace

// Builds the instance on first use; a call after Destroy builds a new one.
IProcMINT16* IProcMINT16::GetInterface() {
  if (ProcMINT16Imp::s_instance == nullptr) ProcMINT16Imp::s_instance = new ProcMINT16Imp();
  return ProcMINT16Imp::s_instance;
}

// Deleting a null instance does nothing, so a repeated call is harmless. Pointers handed out
// earlier by GetInterface are dangling afterwards.
int IProcMINT16::Destroy() {
  delete ProcMINT16Imp::s_instance;
  ProcMINT16Imp::s_instance = nullptr;
  return 1;
}

int IProcMINT16::InitMem(void* buffer, uint32_t size) {
  QN::IMemMgr::GetMemoryManager(0)->Init(buffer, size);
  return 1;
}

int IProcMINT16::QueryMem(unsigned char* buffer, uint32_t length) {
  QN::IMemMgr::GetMemoryManager(0)->ExportMemoryMetrics(buffer, length);
  return 1;
}

uint32_t IProcMINT16::GetCurrentMemory() { return QN::IMemMgr::GetMemoryManager(0)->GetCurrentMem(); }

// Returns 1 on success and 0 on refusal, the reverse of ProcessM and GetSpoofFeatures, where 0
// means success.
uint32_t IProcMINT16::Init(MCalData* cal) {
  if (cal == nullptr) return 0;
  return QFXColorTransformINT16::Initialize(cal->whiteLevels, cal->count, cal->states, cal->gains);
}

// The first argument is ignored; the second may be null.
int ProcMINT16Imp::GetVersion(int*, int* second) {
  if (second != nullptr) *second = 0;
  return 1;
}

int ProcMINT16Imp::PadImage(unsigned char* dst, const short* src, int W, int H, int cols, int rows, int x, int y) {
  return spoofpipe::PadImage(dst, src, W, H, cols, rows, x, y);
}

uint32_t ProcMINT16Imp::Process(ProcDataM* d, eSpoofData* spoof) {
  Stopwatch watch;
  // The score is set to -1 before the other checks, so a refused capture can't leave the score of
  // the previous one behind.
  if (spoof != nullptr) spoof->score = -1;
  if (d == nullptr || spoof == nullptr) return 3;
  if (d->rawPlanes == nullptr || d->imageStack == nullptr || d->compositeImage == nullptr || d->procMask == nullptr ||
      d->rawMask == nullptr)
    return 3;
  // The signed casts refuse zero and also sizes from 2^31 up, which would turn negative in the int
  // conversions further down.
  if (static_cast<int32_t>(d->height) <= 0 || static_cast<int32_t>(d->width) <= 0 ||
      static_cast<int32_t>(d->procWidth) <= 0 || static_cast<int32_t>(d->procHeight) <= 0)
    return 3;
  // The lower bound matters later as well: planeCount is the modulus when GetSpoofFeatures fills
  // its divisors.
  if (d->planeCount < 1 || d->planeCount > 11) return 3;
  const uint64_t rawPlane = static_cast<uint64_t>(d->width) * d->height;
  const uint64_t procPlane = static_cast<uint64_t>(d->procWidth) * d->procHeight;
  if (rawPlane * kRegions > 0xFFFFFFFFull || procPlane * kRegions > 0xFFFFFFFFull) return 3;

  spoofseam::Formation& f = spoofseam::Current();
  unsigned char* rawPartial = nullptr;
  unsigned char* procPartial = nullptr;
  int64_t maskUs = 0;
  uint32_t r = 0;
  if (d->spoofEnabled) {
    if (!f.HasCorrection2()) {
      r = 3;
    } else {
      // The trailing parentheses zero the buffer, and nothrow turns a failed allocation into code
      // 1 instead of an exception.
      rawPartial = new (std::nothrow) unsigned char[rawPlane * kRegions]();
      procPartial = new (std::nothrow) unsigned char[procPlane * kRegions]();
      const int w = static_cast<int>(d->width), h = static_cast<int>(d->height);
      const int pw = static_cast<int>(d->procWidth), ph = static_cast<int>(d->procHeight);
      if (rawPartial == nullptr || procPartial == nullptr) {
        r = 1;
      } else if (!f.CDInit2(d->rawMask, w, h, pw, ph, nullptr, kPartialRegion)) {
        // Without its table the correction cuts no partial masks.
        r = 4;
      } else {
        f.CDMakePartialMask2(d->rawMask, w, h, rawPartial, kPartialRegion);
        // Regions lie one after another in both buffers. With a 100 x 80 raw frame a plane is 8000
        // bytes, so region 2 starts at byte 16000, while its output offset follows the processing
        // size.
        for (unsigned i = 0; i < kRegions; ++i) {
          f.CDProcessMask2(rawPartial + rawPlane * i, w, h, procPartial + procPlane * i, pw, ph,
                           f.GetScaledMapProcessArea(i));
        }
      }
      // Reached from all three branches above, so the failure codes 1 and 4 pass through here too.
      f.CDRelease2();
      maskUs = Us(watch);
      LogTime(__FILE__, __LINE__, "eSpoof", "MakePartialMasks", "", maskUs);
    }
  }
  Details_V1INT16* details = nullptr;
  if (r == 0) {
    details = new Details_V1INT16();
    if (details->levelBands == nullptr) r = 1;
  }
  if (r == 0) {
    r = ProcessM(d, details);
    LogTime(__FILE__, __LINE__, "B11", "", "Total", Us(watch));
    // With spoof processing off the work ends with the composite image, and the score keeps its
    // -1.
    if (r == 0 && d->spoofEnabled) {
      r = GetSpoofFeatures(d, rawPartial, procPartial, details, spoof);
      // The masks were cut before ProcessM, so their time is carried in maskUs and added here.
      LogTime(__FILE__, __LINE__, "eSpoof", "", "Total", Us(watch) + maskUs);
      if (r == 0) r = Predict(spoof);
    }
  }
  if (details != nullptr) {
    details->DestroyYHYL();
    delete details;
  }
  delete[] rawPartial;
  delete[] procPartial;
  // A failure in any stage ends with -1, and the internal code goes through MapCode before the
  // caller sees it.
  if (r != 0) spoof->score = -1;
  return spoofpipe::MapCode(r);
}

uint32_t ProcMINT16Imp::ProcessM(ProcDataM* d, Details_V1INT16* details) {
  Config_V1INT16 config(static_cast<int32_t>(d->procWidth), static_cast<int32_t>(d->procHeight),
                        static_cast<int32_t>(d->stackPlaneCount), static_cast<int32_t>(d->levelCount), d->procMask);
  config.generateMask = 0;
  // GetSpoofFeatures later reads the bands, target magnitudes and low-pass cube from details, so
  // they are requested just when it will run.
  config.spoofDetailsWanted = d->spoofEnabled ? 1 : 0;
  config.qualityMapWanted = 0;
  config.droppedPlane = -1;
  config.requestValue = 3;
  if (config.mask == nullptr || config.mask->real == nullptr) return 1;
  const uint32_t r = spoofseam::Current().RunB11(d->imageStack, &config, details);
  if (r == 0) {
    QFXMatrix<short>* out = details->output;
    // A run that reports success but leaves no output image becomes code 4, before the pointer is
    // used for the composite.
    if (out == nullptr || out->real == nullptr || out->count == 0) return 4;
    PadImage(d->compositeImage, out->real, static_cast<int>(d->procWidth), static_cast<int>(d->procHeight),
             static_cast<int>(out->cols), static_cast<int>(out->rows), details->outputColumnOffset,
             details->outputRowOffset);
  }
  return r;
}

uint32_t ProcMINT16Imp::GetSpoofFeatures(ProcDataM* d, unsigned char* rawPartial, unsigned char* procPartial,
                                         Details_V1INT16* details, eSpoofData* spoof) {
  Stopwatch watch;
  if (spoof->features == nullptr || rawPartial == nullptr || procPartial == nullptr) return 3;
  QFXMakeYCgColorStatsINT16* colour = new QFXMakeYCgColorStatsINT16();
  if (colour == nullptr) return 1;
  uint32_t r = colour->Process(d->rawPlanes, d->rawMask, rawPartial, d->width, d->height, d->planeCount,
                               d->calibrationFactors, d->captureFactors);
  LogTime(__FILE__, __LINE__, "eSpoof", "MakeColorStats", "", Us(watch));
  if (r != 0) {
    delete colour;
    return r;
  }
  const uint32_t N = colour->GetNumOfFeatures();
  const uint32_t M = colour->GetNumOfMaskSizes();
  float* ycgcb = nullptr;
  float* ycgcr = nullptr;
  float* sizes = nullptr;
  // These pointers are read again when the vector is assembled, so colour is deleted only after
  // that or on an early return.
  colour->GetYCgColorStats(&ycgcb, &ycgcr, &sizes);
  LogTime(__FILE__, __LINE__, "eSpoof", "GetColorStats", "", Us(watch));
  const uint32_t K = QFXColorTransformINT16::m_nCalFeats;
  const float* cbCal = QFXColorTransformINT16::m_pYCgCbCal;
  const float* crCal = QFXColorTransformINT16::m_pYCgCrCal;
  LogTime(__FILE__, __LINE__, "eSpoof", "GetColorCalFeatures", "", Us(watch));

  QFXQuad<short>* Q = details->levelBands ? details->levelBands[2] : nullptr;
  const unsigned I = Q ? Q->CubeCount() : 0;
  const unsigned O = I ? Q->cubes[0]->PlaneCount() : 0;
  if (Q == nullptr || I == 0 || O == 0 || details->targetMagnitudes == nullptr || details->lowCube == nullptr ||
      ycgcb == nullptr || ycgcr == nullptr || sizes == nullptr || cbCal == nullptr || crCal == nullptr) {
    delete colour;
    return 3;
  }
  const unsigned C1 = Q->cubes[0]->planes[0]->cols, R1 = Q->cubes[0]->planes[0]->rows;
  LevelObjects L;
  // The processing-size masks wrap memory that already exists, while the containers initialised
  // with a null pointer need storage of their own. The check below catches a failed Init by a null
  // buffer or a short count.
  L.procMask.Init(d->procWidth, d->procHeight, d->procMask);
  L.procPartial.Init(d->procWidth, d->procHeight, kRegions, procPartial);
  L.mask.Init(C1, R1, nullptr);
  L.partial.Init(C1, R1, kRegions, nullptr);
  L.images.Init(C1, R1, I, nullptr);
  L.mag.Init(C1, R1, O, I, nullptr);
  L.frac.Init(C1, R1, O, I, nullptr);
  if (C1 * R1 == 0 || !L.mask.real || L.partial.PlaneCount() != kRegions || L.images.PlaneCount() != I ||
      L.mag.CubeCount() != I || L.frac.CubeCount() != I || L.procPartial.PlaneCount() != kRegions) {
    delete colour;
    return 1;
  }
  // Atomic because pool workers set it. They record a failure and go on with the next item, and
  // the code is picked up after the pool runs.
  std::atomic<uint32_t> failed{0};
  if (!QFXMathINT16::Rescale(&L.mask, &L.procMask)) failed = 4;
  for (unsigned k = 0; failed == 0 && k < kRegions; ++k) {
    if (!QFXMathINT16::Rescale(L.partial.planes[k], L.procPartial.planes[k])) failed = 4;
  }
  LogTime(__FILE__, __LINE__, "eSpoof", "RescaleFullLevelMask", "", Us(watch));

  QFXCube<short>* low = details->lowCube;
  QFX::RunOnPool(0, static_cast<int>(I), [&](unsigned, int first, int end) {
    for (int i = first; i < end; ++i) {
      QFXMatrix<short>* src = i < static_cast<int>(low->PlaneCount()) ? low->planes[i] : nullptr;
      QFXMatrix<short>* dst = L.images.planes[i];
      // The low-pass plane must be exactly twice the sub-band size, since the loop below steps by
      // two in both directions. Doubling in 64 bits keeps a large size from wrapping into a false
      // match.
      if (src == nullptr || src->real == nullptr || static_cast<uint64_t>(src->cols) != 2ull * C1 ||
          static_cast<uint64_t>(src->rows) != 2ull * R1) {
        failed = 4;
        continue;
      }
      // Keeps the top left sample of every 2 x 2 block. With C1 = 3 the source has 6 columns, so
      // output row 1 takes source elements 12, 14 and 16.
      for (unsigned y = 0; y < R1; ++y) {
        const short* in = src->real + static_cast<size_t>(2 * y) * src->cols;
        short* out = dst->real + static_cast<size_t>(y) * C1;
        for (unsigned x = 0; x < C1; ++x) out[x] = in[2 * x];
      }
      // The samples are copied unscaled, so the shift that goes with them has to be copied too.
      dst->qshift = src->qshift;
    }
  });
  LogTime(__FILE__, __LINE__, "eSpoof", "NearestNeighborDownScale", "", Us(watch));

  // L.frac starts as a copy of the magnitudes because the division below writes its results back
  // in place.
  if (!QFXMathINT16::CalcMagnitude(&L.mag, Q) || !L.mag.CopyTo(&L.frac)) failed = 4;
  const unsigned cores = parallel::s ? parallel::s->cores() : 1;
  std::vector<std::unique_ptr<Scratch>> scratch(cores);
  for (auto& s : scratch) {
    s.reset(new (std::nothrow) Scratch());
    if (s) {
      s->sum.Init(C1, R1, nullptr);
      s->quotient.Init(C1, R1, nullptr);
    }
    if (!s || !s->sum.real || !s->quotient.real) failed = 4;
  }
  if (failed == 0) {
    QFX::RunOnPool(0, static_cast<int>(I), [&](unsigned t, int first, int end) {
      Scratch& s = *scratch[t < cores ? t : 0];
      for (int c = first; c < end; ++c) {
        QFXCube<short>* cube = L.frac.cubes[c];
        // The sum is taken before the plane loop overwrites the cube, so each plane is divided by
        // the sum of the original values and not of planes already replaced.
        if (!QFXMathINT16::SumSlowDim(&s.sum, cube)) {
          failed = 4;
          continue;
        }
        for (unsigned o = 0; o < O; ++o) {
          if (!QFXMathINT16::FracDivByShort(&s.quotient, cube->planes[o], &s.sum) ||
              !s.quotient.CopyTo(cube->planes[o])) {
            failed = 4;
          }
        }
      }
    });
  }
  LogTime(__FILE__, __LINE__, "eSpoof", "CalcMagnitude", "", Us(watch));

  // One divisor per image of the sub-bands: the capture factors, once per half of the stack.
  const unsigned P = d->planeCount;
  // Holds at least one entry per cube and at least two rounds of the factors. With P = 2 and I = 4
  // the entries are factor 0, 1, 0, 1.
  std::vector<float> divisors(I > 2 * P ? I : 2 * P);
  for (size_t i = 0; i < divisors.size(); ++i) divisors[i] = d->captureFactors[i % P];

  r = failed.load();
  QFXWaveletFeatureExtractorMINT16* extractor = nullptr;
  uint32_t W = 0;
  if (r == 0) {
    extractor = QFXWaveletFeatureExtractorMINT16::getInstance();
    if (extractor == nullptr) r = 1;
  }
  if (r == 0) {
    W = extractor->getNumberOfFeatures();
    L.outputs = new (std::nothrow) float[W]();
    if (L.outputs == nullptr) r = 1;
  }
  if (r == 0) {
    r = extractor->extract(Q, details->targetMagnitudes, &L.frac, &L.images, &L.mask, &L.partial, L.outputs,
                           divisors.data());
  }
  LogTime(__FILE__, __LINE__, "eSpoof", "WaveletFeatureExtract", "", Us(watch));

  if (r == 0) {
    // Each colour half takes N + M + K values. With N = 90, M = 6, K = 6 and W = 651 that is 651 +
    // 2 x 102 = 855. The room is checked before the first copy, so a short buffer stays untouched.
    const uint64_t total = static_cast<uint64_t>(W) + 2ull * (static_cast<uint64_t>(N) + M + K);
    if (total > spoof->featureCount) {
      r = 4;
    } else {
      float* v = spoof->features;
      size_t at = 0;
      auto put = [&](const float* src, uint32_t n) {
        std::memcpy(v + at, src, sizeof(float) * n);
        at += n;
      };
      // Model rows address features by position counted from 1, so this order is part of the model
      // format. With the numbers above, index 103 is the first YCgCr value.
      put(ycgcb, N);
      put(sizes, M);
      put(cbCal, K);
      put(ycgcr, N);
      put(sizes, M);
      put(crCal, K);
      put(L.outputs, W);
      // Predict depends on this count: the ratio evaluator uses it to tell a plain index from a
      // packed pair.
      spoof->featureCount = static_cast<uint32_t>(total);
    }
    LogTime(__FILE__, __LINE__, "eSpoof", "CalcMaskSizes", "", Us(watch));
  }
  // The extractor is fetched and destroyed within the same call, on failure too.
  if (extractor != nullptr) QFXWaveletFeatureExtractorMINT16::Destroy();
  delete colour;
  LogTime(__FILE__, __LINE__, "eSpoof", "AssembleAndCleanup", "", Us(watch));
  return r;
}

// The Ratios evaluator lets a model row test the quotient of two features as well as a single one.
uint32_t ProcMINT16Imp::Predict(eSpoofData* spoof) { return PredictSpoofScore(spoof, SpoofEvaluator::Ratios); }
