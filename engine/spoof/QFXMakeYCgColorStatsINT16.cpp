/*
 * Converts a set of Bayer frames into half-size RGB, YCgCb and YCgCr planes and reduces the last
 * two to vectors of scaled statistics, 45 values per frame. Process first halves the masks and
 * counts their pixels, then converts rows in parallel, then computes moments with one task per
 * frame and vector. Each stage reads what the one before it wrote, so each pool run has to finish
 * before the next begins. Tasks share the member planes and vectors but write separate parts of
 * them. The getters hand out the object's own buffers, which the next Process releases.
 */
#include "engine/spoof/QFXMakeYCgColorStatsINT16.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "engine/imgmath/QFXPool.h"
#include "engine/spoof/KeptPlaneBuffers.h"
#include "engine/spoof/QFXColorTransformINT16.h"
#include "engine/spoof/QFXMakeColorStatsINT16.h"
#include "engine/spoof/SpoofMoments.h"

namespace {

template <class T>
void Drop(T*& p) {
  delete p;
  p = nullptr;
}

// Byte (2y, 2x) of full into (y, x) of half, with its fraction bits; nothing unless full
// is exactly twice half in both directions.
void Halve(QFXMatrix<unsigned char>* full, QFXMatrix<unsigned char>* half) {
  if (static_cast<uint64_t>(full->cols) != 2ull * half->cols || static_cast<uint64_t>(full->rows) != 2ull * half->rows)
    return;
  if (half->count == 0 || full->real == nullptr || half->real == nullptr) return;
  for (unsigned y = 0; y < half->rows; ++y) {
    const unsigned char* in = full->real + static_cast<size_t>(2 * y) * full->cols;
    unsigned char* out = half->real + static_cast<size_t>(y) * half->cols;
    // One byte is taken from each 2 x 2 cell instead of an average, so the half mask contains only
    // values that were in the full one.
    for (unsigned x = 0; x < half->cols; ++x) out[x] = in[2 * x];
  }
  half->qshift = full->qshift;
}

// Counts pixels, not mask values: a byte of 1 and a byte of 255 both add one.
uint32_t NonZero(const QFXMatrix<unsigned char>* m) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < m->count; ++i) n += m->real[i] != 0;
  return n;
}

}  // namespace

QFXMakeYCgColorStatsINT16::~QFXMakeYCgColorStatsINT16() { ReleaseMembers(); }

// Starts every Process and ends the object's life, so it must accept members in any state a failed
// run left behind.
void QFXMakeYCgColorStatsINT16::ReleaseMembers() {
  Drop(ycgcrStats);
  Drop(ycgcbStats);
  Drop(rgbPlanes);
  Drop(ycgcbPlanes);
  Drop(ycgcrPlanes);
  // The quads that wrap these buffers are gone by now. planeValues_ counts elements, not bytes, so
  // one number serves the 16-bit and the int buffers; it is cleared only after the last Return.
  keptplanes::Return(rgbValues_, planeValues_);
  keptplanes::Return(ycgcbValues_, planeValues_);
  keptplanes::Return(ycgcrValues_, planeValues_);
  rgbValues_ = nullptr;
  ycgcbValues_ = nullptr;
  ycgcrValues_ = nullptr;
  planeValues_ = 0;
  Drop(halfMask);
  Drop(halfPartialMasks);
  Drop(bayerFrames);
  // A mask the caller did not give is owned here; the matrices free only what they own.
  Drop(mask);
  Drop(partialMasks);
  Drop(maskSizes);
  frames_ = 0;
}

uint32_t QFXMakeYCgColorStatsINT16::Process(const unsigned char* frames, const unsigned char* fingerMask,
                                            const unsigned char* partial, uint32_t W, uint32_t H, uint32_t P,
                                            const float* cal, const float* cap) {
  ReleaseMembers();
  // Each frame becomes one cube of a quad, so the quad's limit on cubes also limits P.
  if (frames == nullptr || cal == nullptr || cap == nullptr || P == 0 || P > QFXQuad<int>::kMaxCubes || W == 0 ||
      H == 0)
    return 3;
  // Both end up in divisors: cap[i] / cal[i] forms a scale, and the moments are divided by scales
  // that contain cap[i].
  for (uint32_t i = 0; i < P; ++i) {
    if (cal[i] == 0.0f || cap[i] == 0.0f) return 3;
  }
  // The larger of the frame stack and the five partial masks must fit a 32-bit count. With P = 2
  // the masks decide, with P = 8 the frames.
  if (static_cast<uint64_t>(W) * H * (P > kRegions ? P : kRegions) > 0xFFFFFFFFull) return 3;
  frames_ = P;
  const uint32_t hw = W / 2, hh = H / 2;
  bayerFrames = new QFXCube<unsigned char>();
  mask = new QFXMatrix<unsigned char>();
  partialMasks = new QFXCube<unsigned char>();
  maskSizes = new QFXVector<float>();
  halfMask = new QFXMatrix<unsigned char>();
  halfPartialMasks = new QFXCube<unsigned char>();
  if (!bayerFrames || !mask || !partialMasks || !maskSizes || !halfMask || !halfPartialMasks) return 1;
  bayerFrames->Init(W, H, P, const_cast<unsigned char*>(frames));
  mask->Init(W, H, const_cast<unsigned char*>(fingerMask));
  partialMasks->Init(W, H, kRegions, const_cast<unsigned char*>(partial));
  maskSizes->Init(kMaskSizes, nullptr);
  halfMask->Init(hw, hh, nullptr);
  halfPartialMasks->Init(hw, hh, kRegions, nullptr);
  // A width or height of 1 makes the half size empty, and then a null halfMask buffer is no
  // failure.
  if (bayerFrames->PlaneCount() != P || mask->real == nullptr || partialMasks->PlaneCount() != kRegions ||
      maskSizes->real == nullptr || halfPartialMasks->PlaneCount() != kRegions ||
      (hw * hh != 0 && halfMask->real == nullptr))
    return 1;

  // Halving: the finger mask and each partial mask as tasks of their own.
  QFX::RunOnPool(0, 1 + kRegions, [&](unsigned, int first, int end) {
    for (int t = first; t < end; ++t) {
      if (t == 0) {
        Halve(mask, halfMask);
      } else {
        Halve(partialMasks->planes[t - 1], halfPartialMasks->planes[t - 1]);
      }
    }
  });
  // Has to follow the halving, since it counts half-size pixels: entry 0 for the finger mask, 1 to
  // 5 for the regions.
  maskSizes->real[0] = static_cast<float>(NonZero(halfMask));
  for (unsigned j = 0; j < kRegions; ++j) maskSizes->real[1 + j] = static_cast<float>(NonZero(halfPartialMasks->planes[j]));

  rgbPlanes = new QFXQuad<unsigned short>();
  ycgcbPlanes = new QFXQuad<int>();
  ycgcrPlanes = new QFXQuad<int>();
  if (!rgbPlanes || !ycgcbPlanes || !ycgcrPlanes) return 1;
  // The conversion writes every element of the three quads before anything reads one, so
  // their buffers need no zero fill and come from the thread's earlier captures.
  planeValues_ = static_cast<size_t>(hw) * hh * 3 * P;
  // With an empty half size nothing is taken and the value pointers stay null, so the null check
  // applies only when there are elements to store.
  if (planeValues_ != 0) {
    rgbValues_ = keptplanes::Take<unsigned short>(planeValues_);
    ycgcbValues_ = keptplanes::Take<int>(planeValues_);
    ycgcrValues_ = keptplanes::Take<int>(planeValues_);
    if (!rgbValues_ || !ycgcbValues_ || !ycgcrValues_) return 1;
  }
  rgbPlanes->Init(hw, hh, 3, P, rgbValues_);
  ycgcbPlanes->Init(hw, hh, 3, P, ycgcbValues_);
  ycgcrPlanes->Init(hw, hh, 3, P, ycgcrValues_);
  if (hw * hh != 0 && (rgbPlanes->CubeCount() != P || ycgcbPlanes->CubeCount() != P || ycgcrPlanes->CubeCount() != P))
    return 1;
  // Several tasks may report at once. Only failures are stored, so a range that succeeds later
  // cannot erase an earlier error.
  std::atomic<uint32_t> conversion{0};
  QFXColorTransformINT16 transform;
  // With no rows the pool gets an empty range, so this direct call supplies the conversion's
  // result instead.
  if (hh == 0) {
    conversion = transform.Bayer2ColorPlanesWithMask_par(0, 0, bayerFrames, halfMask, rgbPlanes, ycgcbPlanes,
                                                         ycgcrPlanes);
  }
  // The range counts half-size rows, each made from two raw rows, and each task converts its own
  // rows for all frames.
  QFX::RunOnPool(0, static_cast<int>(hh), [&](unsigned, int first, int end) {
    const uint32_t rc =
        transform.Bayer2ColorPlanesWithMask_par(first, end, bayerFrames, halfMask, rgbPlanes, ycgcbPlanes, ycgcrPlanes);
    if (rc != 0) conversion = rc;
  });
  if (conversion.load() != 0) {
    // A refused conversion writes nothing: the planes read as zeros, as fresh ones did.
    rgbPlanes->SetZero();
    ycgcbPlanes->SetZero();
    ycgcrPlanes->SetZero();
    return 3;
  }
  // Must be set before the moments are taken: GetAllMoments_par chooses its summing method and its
  // divisor from qshift.
  ycgcbPlanes->SetQshift(20);
  ycgcrPlanes->SetQshift(20);

  ycgcbStats = new QFXVector<float>();
  ycgcrStats = new QFXVector<float>();
  if (!ycgcbStats || !ycgcrStats) return 1;
  ycgcbStats->Init(kStatsPerFrame * P, nullptr);
  ycgcrStats->Init(kStatsPerFrame * P, nullptr);
  if (!ycgcbStats->real || !ycgcrStats->real) return 1;
  // The first P scales are cap[i], for YCgCb; the next P are cap[i] / cal[i] * 255, for YCgCr.
  // With cap = 2 and cal = 51 the second is 10.
  std::vector<float> scales(2 * P);
  for (uint32_t i = 0; i < P; ++i) {
    scales[i] = cap[i];
    scales[P + i] = cap[i] / cal[i] * 255.0f;
  }
  std::atomic<uint32_t> moments{0};
  QFX::RunOnPool(0, static_cast<int>(2 * P), [&](unsigned, int first, int end) {
    for (int t = first; t < end; ++t) {
      // Tasks below P handle YCgCb and the rest YCgCr, so with P = 4 task 6 is frame 2 of YCgCr.
      const unsigned i = static_cast<unsigned>(t) % P;
      const bool calibrated = static_cast<unsigned>(t) >= P;
      const uint32_t rc = calibrated
                              ? GetAllMoments_par(i, ycgcrPlanes, halfMask, halfPartialMasks, ycgcrStats, scales.data() + P)
                              : GetAllMoments_par(i, ycgcbPlanes, halfMask, halfPartialMasks, ycgcbStats, scales.data());
      if (rc != 0) moments = rc;
    }
  });
  return moments.load();
}

// Fills the entries of frame i in a vector grouped by kind: whole-mask moments from 0, regional
// pairs from 9P, spreads from 39P. Calls for different frames write disjoint entries, which lets
// them run in parallel. It relies on frames_, so Process must have set P first.
uint32_t QFXMakeYCgColorStatsINT16::GetAllMoments_par(unsigned i, QFXQuad<int>* quad, QFXMatrix<unsigned char>* half,
                                                      QFXCube<unsigned char>* halfPartial, QFXVector<float>* out,
                                                      const float* scales) {
  const unsigned P = frames_;
  if (quad == nullptr || half == nullptr || halfPartial == nullptr || out == nullptr || scales == nullptr ||
      i >= quad->CubeCount() || out->count < kStatsPerFrame * P || halfPartial->PlaneCount() < kRegions)
    return 1;
  // Holds the mean and deviation of the five regions for one channel, packed the way the spread
  // function reads them; the vector entries cannot be shared with another frame, and this buffer
  // is private to the call.
  float* work = new (std::nothrow) float[2 * kRegions];
  if (work == nullptr) return 1;
  const uint32_t n = half->count;
  const float s = scales[i];
  float* v = out->real;
  for (unsigned c = 0; c < 3; ++c) {
    QFXMatrix<int>* plane = quad->cubes[i]->planes[c];
    float* m = v + 9 * i + 3 * c;
    const uint32_t q = static_cast<uint32_t>(plane->qshift);
    // Planes prepared by Process have qshift 20 and take the extended-range branch.
    if (plane->qshift < 20) {
      Get3MomentsFullPrecision<int>(plane->real, half->real, n, m, q);
    } else {
      Get3MomentsExtendedRange<int>(plane->real, half->real, n, m, q);
    }
    // The mean and deviation scale with brightness and are divided; the third moment is a ratio
    // that scaling does not change.
    m[0] /= s;
    m[1] /= s;
  }
  // The sums of x and x^2 (rounded, then added) of the three planes in each region.
  MomentSums sums[3 * kRegions];
  // Sums are stored by region and then channel, at 3j + c, while the loop below walks channels
  // first. Both must use the same index.
  for (unsigned j = 0; j < kRegions; ++j) {
    for (unsigned c = 0; c < 3; ++c) {
      sums[3 * j + c].x = quad->cubes[i]->planes[c]->real;
      sums[3 * j + c].mask = halfPartial->planes[j]->real;
    }
  }
  GetMaskedSums(sums, 3 * kRegions, n, false);
  for (unsigned c = 0; c < 3; ++c) {
    QFXMatrix<int>* plane = quad->cubes[i]->planes[c];
    // The scale is 2^20 = 1,048,576 for a shift of 20. The mask keeps the shift count below 32,
    // where shifting is defined.
    const float p2 = static_cast<float>(1u << (static_cast<uint32_t>(plane->qshift) & 31));
    for (unsigned j = 0; j < kRegions; ++j) {
      const double S1 = sums[3 * j + c].S1, S2 = sums[3 * j + c].S2;
      const int32_t k = sums[3 * j + c].N;
      const float kf = static_cast<float>(k);
      // The mean is divided in double and rounded once, while the mean square is rounded to float
      // before its division. Changing either order can alter the last bits of the results.
      const float mean = static_cast<float>(S1 / static_cast<double>(p2 * kf));
      const float msq = static_cast<float>(S2) / (p2 * p2 * kf);
      const float dev = std::sqrt(msq - mean * mean);
      // Scaling happens before the spread is taken, so the spreads need no division of their own.
      work[2 * j] = mean / s;
      work[2 * j + 1] = dev / s;
      // With P = 4, frame 1, channel 2 and region 3 this is 36 + 30 + 20 + 6 = 92, and the spread
      // of that channel starts at 166.
      float* at = v + 9 * P + 30 * i + 10 * c + 2 * j;
      at[0] = work[2 * j];
      at[1] = work[2 * j + 1];
    }
    GetMinMaxDiffAcrossRegions(work, v + 39 * P + 6 * i + 2 * c, 2, kRegions);
  }
  delete[] work;
  return 0;
}

// Forwards to the other class so that both vectors define the spread in the same way; n is the
// number of values per region and m the number of regions.
void QFXMakeYCgColorStatsINT16::GetMinMaxDiffAcrossRegions(const float* values, float* out, unsigned n, unsigned m) {
  QFXMakeColorStatsINT16::GetMinMaxDiffAcrossRegions(values, out, n, m);
}

// Gives 0 before a run and after a refused conversion, since the vectors are created only once the
// planes are ready.
uint32_t QFXMakeYCgColorStatsINT16::GetNumOfFeatures() const { return ycgcbStats ? ycgcbStats->count : 0; }
uint32_t QFXMakeYCgColorStatsINT16::GetNumOfMaskSizes() const { return maskSizes ? maskSizes->count : 0; }

// Null arguments skip that output. The result 2 depends on the first vector alone; for the other
// two a missing member leaves the caller's pointer unchanged.
uint32_t QFXMakeYCgColorStatsINT16::GetYCgColorStats(float** ycgcb, float** ycgcr, float** sizes) const {
  if (ycgcb != nullptr) {
    if (ycgcbStats == nullptr) return 2;
    *ycgcb = ycgcbStats->real;
  }
  if (ycgcr != nullptr && ycgcrStats != nullptr) *ycgcr = ycgcrStats->real;
  if (sizes != nullptr && maskSizes != nullptr) *sizes = maskSizes->real;
  return 0;
}

// Hands out the members without copying, null where nothing has been built yet. The object still
// owns them, so callers must not delete them or use them after the next Process.
uint32_t QFXMakeYCgColorStatsINT16::GetColorTranforms(QFXQuad<unsigned short>** rgb, QFXQuad<int>** ycgcb,
                                                      QFXQuad<int>** ycgcr, QFXMatrix<unsigned char>** half,
                                                      QFXCube<unsigned char>** halfPartial) const {
  if (rgb) *rgb = rgbPlanes;
  if (ycgcb) *ycgcb = ycgcbPlanes;
  if (ycgcr) *ycgcr = ycgcrPlanes;
  if (half) *half = halfMask;
  if (halfPartial) *halfPartial = halfPartialMasks;
  return 0;
}
