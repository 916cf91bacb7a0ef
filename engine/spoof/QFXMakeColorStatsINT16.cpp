/*
 * Reduces one capture to colour statistics in two colour spaces, keeping all planes and results in
 * the object until the next run or its destruction. Prepare drops the previous run and wraps the
 * caller's buffers, then BuildPlanes makes the half-size masks and the RGB and YCbCr planes. The
 * order inside BuildPlanes matters, because the white balance overwrites the RGB planes that YCbCr
 * is computed from. Process then takes moments per plane and per region, divides the luma entries
 * by the exposures and adds the calibration features. Process_arm shares the first two steps and
 * the last two, but sums in double in its own loop.
 */
#include "engine/spoof/QFXMakeColorStatsINT16.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/imgmath/QFXMathINT16.h"
#include "engine/spoof/KeptPlaneBuffers.h"
#include "engine/spoof/SpoofMoments.h"

namespace {

// Keeps the low 32 bits, so a value beyond the int32 range wraps: 2^32 + 5 gives 5.
inline int32_t W32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
// Mul and Add go through unsigned because signed overflow is undefined in C++; here it wraps, as
// in 65536 * 65536 = 0.
inline int32_t Mul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
inline int32_t Add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

// num / d truncated toward zero, as the integer division gives it, for |num| < 2^53 and
// d > 0: the double quotient is correctly rounded, and a quotient that is not whole lies
// at least 1/d from the next whole number, more than half a unit of its last place
// (|num| / d * 2^-53), so rounding never reaches that number and truncation agrees.
inline int64_t DivTrunc(int64_t num, double d) { return static_cast<int64_t>(static_cast<double>(num) / d); }

// Takes the pointer by reference and leaves it null, so releasing twice does no harm; deleting
// null is a no-op.
template <class T>
void Drop(T*& p) {
  delete p;
  p = nullptr;
}

// The three moments of one plane inside the finger mask: the exact integer sums up to
// 19 fraction bits, the pre-shifted ones above.
void WholeMaskMoments(QFXMatrix<int>* plane, const unsigned char* mask, uint32_t n, float* out) {
  // Planes that RGB2NormalizedRGB left with qshift 16 take the first branch, and a plane with 20
  // fraction bits takes the second.
  if (plane->qshift <= 19) {
    Get3MomentsFullPrecision<int>(plane->real, mask, n, out, static_cast<uint32_t>(plane->qshift));
  } else {
    Get3MomentsExtendedRange<int>(plane->real, mask, n, out, static_cast<uint32_t>(plane->qshift));
  }
}

}  // namespace

QFXMakeColorStatsINT16::~QFXMakeColorStatsINT16() { Release(); }

// Runs at the start of each Prepare and in the destructor, so it has to cope with members that a
// failed run never set. The calibration features and the sizes are left as they are.
void QFXMakeColorStatsINT16::Release() {
  Drop(exposureVector);
  Drop(rawMaskMatrix);
  Drop(halfMask);
  Drop(rawPartialMasks);
  Drop(halfPartialMasks);
  Drop(rawPlaneCube);
  Drop(rgbQuad);
  Drop(yccQuad);
  // The quads only wrap these buffers, so they are deleted first and the buffers go back
  // afterwards. Return needs the element count, which is why planeValues_ is cleared last.
  keptplanes::Return(rgbValues_, planeValues_);
  keptplanes::Return(yccValues_, planeValues_);
  rgbValues_ = nullptr;
  yccValues_ = nullptr;
  planeValues_ = 0;
  Drop(rgbStats);
  Drop(yccStats);
}

// Checks the input before allocating, so a result of 3 leaves the object empty. A later failure
// may leave some members set; the next Release frees them.
uint32_t QFXMakeColorStatsINT16::Prepare(const unsigned char* rawPlanes, const unsigned char* rawMask,
                                         const unsigned char* rawPartial, uint32_t w, uint32_t h,
                                         const unsigned char* calibration, const int32_t* exposures) {
  Release();
  // The luma statistics divide by the exposures, and a 2 x 2 cell needs even sizes.
  if (rawPlanes == nullptr || rawMask == nullptr || rawPartial == nullptr || calibration == nullptr ||
      exposures == nullptr)
    return 3;
  for (unsigned c = 0; c < kStates; ++c) {
    if (exposures[c] == 0) return 3;
  }
  if (w < 2 || h < 2 || (w & 1u) != 0 || (h & 1u) != 0) return 3;
  // The five partial masks are the largest input, and their byte count has to fit 32 bits; 624 x
  // 400 gives 1,248,000.
  if (static_cast<uint64_t>(w) * h * kRegions > 0xFFFFFFFFull) return 3;
  width = w;
  height = h;
  exposureVector = new QFXVector<int>();
  rawMaskMatrix = new QFXMatrix<unsigned char>();
  rawPartialMasks = new QFXCube<unsigned char>();
  rawPlaneCube = new QFXCube<unsigned char>();
  if (!exposureVector || !rawMaskMatrix || !rawPartialMasks || !rawPlaneCube) return 1;
  // The wrappers adopt the caller's buffers and never write them.
  exposureVector->Init(kStates, const_cast<int32_t*>(exposures));
  // The object keeps pointers into the caller's memory, so the raw planes, masks and exposures
  // must stay alive while these wrappers are used.
  rawMaskMatrix->Init(w, h, const_cast<unsigned char*>(rawMask));
  rawPartialMasks->Init(w, h, kRegions, const_cast<unsigned char*>(rawPartial));
  rawPlaneCube->Init(w, h, kStates, const_cast<unsigned char*>(rawPlanes));
  // Success of the two cube setups is judged by their plane counts.
  if (rawPartialMasks->PlaneCount() != kRegions || rawPlaneCube->PlaneCount() != kStates) return 1;
  return 0;
}

// Needs the wrappers made by Prepare and leaves everything the moment steps read: masks, both
// quads with their qshift, and the two result vectors.
uint32_t QFXMakeColorStatsINT16::BuildPlanes(const unsigned char* calibration) {
  const uint32_t hw = width >> 1, hh = height >> 1;
  halfMask = new QFXMatrix<unsigned char>();
  halfPartialMasks = new QFXCube<unsigned char>();
  rgbQuad = new QFXQuad<int>();
  yccQuad = new QFXQuad<int>();
  if (!halfMask || !halfPartialMasks || !rgbQuad || !yccQuad) return 1;
  halfMask->Init(hw, hh, nullptr);
  halfPartialMasks->Init(hw, hh, kRegions, nullptr);
  // Bayer2RGB writes every element of rgbQuad and RGB2YCbCr every one of yccQuad before any
  // is read, so their buffers need no zero fill.
  planeValues_ = static_cast<size_t>(hw) * hh * 3 * kStates;
  // Each buffer holds three channels of four states; a 624 x 400 capture takes 312 * 200 * 12 =
  // 748,800 elements. If only the second request fails, the first buffer stays in its member and
  // Release returns it.
  rgbValues_ = keptplanes::Take<int>(planeValues_);
  yccValues_ = keptplanes::Take<int>(planeValues_);
  if (!rgbValues_ || !yccValues_) return 1;
  rgbQuad->Init(hw, hh, 3, kStates, rgbValues_);
  yccQuad->Init(hw, hh, 3, kStates, yccValues_);
  if (!halfMask->real || halfPartialMasks->PlaneCount() != kRegions || rgbQuad->CubeCount() != kStates ||
      yccQuad->CubeCount() != kStates)
    return 1;
  // From here width and height mean the half size, so 624 x 400 reads as 312 x 200. Code that
  // needs the raw size must run before this point.
  width = hw;
  height = hh;
  if (!QFXMathINT16::Rescale(halfMask, rawMaskMatrix)) return 4;
  for (unsigned r = 0; r < kRegions; ++r) {
    if (!QFXMathINT16::Rescale(halfPartialMasks->planes[r], rawPartialMasks->planes[r])) return 4;
  }
  const uint32_t rc = ConvertRawToRGB();
  if (rc != 0) return rc;
  // YCbCr has to be derived here, while rgbQuad still holds the grey levels of Bayer2RGB; after
  // the next loop it holds normalised shares.
  for (unsigned c = 0; c < kStates; ++c) {
    if (!QFXMathINT16::RGB2YCbCr(yccQuad->cubes[c], rgbQuad->cubes[c])) return 4;
  }
  for (unsigned c = 0; c < kStates; ++c) {
    // Three states have calibration bytes, stored B, G, G, R and reordered here to R, G, B
    // factors. The two greens are averaged with rounding, so 101 and 102 give 102. The fourth
    // state keeps factors of 1, which normalises without any white balance.
    int32_t t[3] = {1, 1, 1};
    if (c < 3) {
      const unsigned char* b = calibration + 4 * c;
      t[0] = b[3];
      t[1] = (b[1] + b[2] + 1) >> 1;
      t[2] = b[0];
    }
    if (!RGB2NormalizedRGB(rgbQuad->cubes[c], t)) return 4;
  }
  // Masking follows both conversions because they write every element and would undo an earlier
  // masking.
  if (!QFXMathINT16::MaskWith(rgbQuad, halfMask) || !QFXMathINT16::MaskWith(yccQuad, halfMask)) return 4;
  rgbStats = new QFXVector<float>();
  yccStats = new QFXVector<float>();
  if (!rgbStats || !yccStats) return 1;
  rgbStats->Init(kStats, nullptr);
  yccStats->Init(kStats, nullptr);
  if (!rgbStats->real || !yccStats->real) return 1;
  return 0;
}

uint32_t QFXMakeColorStatsINT16::Process(const unsigned char* rawPlanes, const unsigned char* rawMask,
                                         const unsigned char* rawPartial, uint32_t w, uint32_t h,
                                         uint32_t /*planeCount*/, const unsigned char* calibration,
                                         const int32_t* exposures) {
  uint32_t rc = Prepare(rawPlanes, rawMask, rawPartial, w, h, calibration, exposures);
  if (rc == 0) rc = BuildPlanes(calibration);
  if (rc != 0) return rc;
  GetAllMoments(rgbQuad, halfMask, halfPartialMasks, rgbStats->real);
  GetAllMoments(yccQuad, halfMask, halfPartialMasks, yccStats->real);
  // Only the YCbCr vector is divided. The normalised shares are ratios, so scaling R, G and B of a
  // pixel together cancels out apart from rounding.
  Normalize(yccStats->real, exposures);
  MakeColorCalFeatures(calibration);
  return 0;
}

// The size is fixed, so the caller must supply four planes, a mask and five partial masks of 624 x
// 400 bytes each.
uint32_t QFXMakeColorStatsINT16::Process_arm(const unsigned char* rawPlanes, const unsigned char* rawMask,
                                             const unsigned char* rawPartial, const unsigned char* calibration,
                                             const int32_t* exposures) {
  uint32_t rc = Prepare(rawPlanes, rawMask, rawPartial, 624, 400, calibration, exposures);
  if (rc == 0) rc = BuildPlanes(calibration);
  if (rc != 0) return rc;
  const uint32_t n = halfMask->count;
  QFXQuad<int>* quads[2] = {rgbQuad, yccQuad};
  float* outs[2] = {rgbStats->real, yccStats->real};
  for (unsigned v = 0; v < 2; ++v) {
    float* out = outs[v];
    for (unsigned c = 0; c < kStates; ++c) {
      for (unsigned p = 0; p < 3; ++p) {
        QFXMatrix<int>* plane = quads[v]->cubes[c]->planes[p];
        // For c = 2 and p = 1 the whole-mask triple starts at 21, the regional pairs at 106 and
        // the spreads at 170.
        Get3Moments_double<int>(plane->real, halfMask->real, n, out + 9 * c + 3 * p,
                                static_cast<uint32_t>(plane->qshift));
        // The sums below use the stored integers; dividing S1 by s and S2 by s squared removes the
        // fraction bits.
        const double s = std::ldexp(1.0, plane->qshift);
        float* regional = out + 36 + 30 * c + 10 * p;
        for (unsigned r = 0; r < kRegions; ++r) {
          const unsigned char* m = halfPartialMasks->planes[r]->real;
          double S1 = 0.0, S2 = 0.0;
          uint32_t N = 0;
          for (uint32_t i = 0; i < n; ++i) {
            if (m[i] == 0) continue;
            const double x = plane->real[i];
            S1 += x;
            S2 += x * x;
            ++N;
          }
          // A region without pixels would divide by zero. Its zeros still take part in the spread
          // below, where they can become the smallest value.
          if (N == 0) {
            regional[2 * r] = 0.0f;
            regional[2 * r + 1] = 0.0f;
            continue;
          }
          const double mean = S1 / (N * s);
          // Mean square minus squared mean. For a nearly constant region rounding can push this
          // slightly below zero, so it is clamped before the root, which would otherwise give NaN.
          const double var = S2 / (s * s * N) - mean * mean;
          regional[2 * r] = static_cast<float>(mean);
          regional[2 * r + 1] = static_cast<float>(std::sqrt(var > 0.0 ? var : 0.0));
        }
        GetMinMaxDiffAcrossRegions(regional, out + 156 + 6 * c + 2 * p, 2, kRegions);
      }
    }
  }
  Normalize(yccStats->real, exposures);
  MakeColorCalFeatures(calibration);
  return 0;
}

// Gives 0 until a run has got as far as creating the vectors, then 180.
uint32_t QFXMakeColorStatsINT16::GetFeatureSize() const { return yccStats ? yccStats->count : 0; }

// Either pointer may be null when that vector is not wanted. The arrays stay owned by the object
// and are freed by the next run, so callers must copy what they want to keep.
uint32_t QFXMakeColorStatsINT16::GetColorStats(float** rgb, float** ycc) const {
  if (rgb != nullptr) {
    if (rgbStats == nullptr) return 2;
    *rgb = rgbStats->real;
  }
  if (ycc != nullptr && yccStats != nullptr) *ycc = yccStats->real;
  return 0;
}

// Points into the object itself: the values are zeros before the first successful run and are
// overwritten in place by the next one.
uint32_t QFXMakeColorStatsINT16::GetColorCalFeatures(float** rgb, float** ycc) {
  if (rgb != nullptr) *rgb = rgbCalFeatures;
  if (ycc != nullptr) *ycc = yccCalFeatures;
  return 0;
}

// Stops at the first state that fails, leaving the cubes of the earlier states already written.
uint32_t QFXMakeColorStatsINT16::ConvertRawToRGB() {
  if (rawPlaneCube == nullptr || rgbQuad == nullptr) return 3;
  for (unsigned c = 0; c < kStates; ++c) {
    const uint32_t rc = Bayer2RGB(rawPlaneCube->planes[c], rgbQuad->cubes[c]);
    if (rc != 0) return rc;
  }
  return 0;
}

// Makes one output pixel from each 2 x 2 cell, without interpolating between cells. The cell has
// blue at its top left, red at its bottom right and green at the other two corners.
uint32_t QFXMakeColorStatsINT16::Bayer2RGB(QFXMatrix<unsigned char>* raw, QFXCube<int>* out) {
  if (raw == nullptr || out == nullptr || out->PlaneCount() < 3) return 4;
  QFXMatrix<unsigned char> p00, p10, p01, p11;  // P(column, row)
  using Sub = QFXOperation<unsigned char, 2>;
  if (!Sub::GetSubMatrix(&p00, raw, 0, 0) || !Sub::GetSubMatrix(&p10, raw, 1, 0) ||
      !Sub::GetSubMatrix(&p01, raw, 0, 1) || !Sub::GetSubMatrix(&p11, raw, 1, 1))
    return 4;
  const uint32_t n = p11.count;
  // With even sizes the four sub-planes pair the samples of one cell; refuse otherwise.
  if (p00.count != n || p10.count != n || p01.count != n) return 4;
  // The loop below writes n values into each output plane with no further check, so the sizes must
  // agree first.
  for (unsigned k = 0; k < 3; ++k) {
    if (out->planes[k]->count != n || out->planes[k]->real == nullptr) return 4;
  }
  int* R = out->planes[0]->real;
  int* G = out->planes[1]->real;
  int* B = out->planes[2]->real;
  for (uint32_t k = 0; k < n; ++k) {
    R[k] = p11.real[k];
    // The two greens are averaged with halves rounded up: 10 and 13 give 12.
    G[k] = (p10.real[k] + p01.real[k] + 1) >> 1;
    B[k] = p00.real[k];
  }
  return 0;
}

// Computes each channel's share of the white-balanced sum, (R/t0) / (R/t0 + G/t1 + B/t2) for red,
// with numerator and denominator multiplied by t0 * t1 * t2 so that one division per share is
// enough. With R = G = B = 100 and t = (200, 100, 100), D is 5,000,000 and the shares are 13107,
// 26214 and 26214 out of 65536.
bool QFXMakeColorStatsINT16::RGB2NormalizedRGB(QFXCube<int>* rgb, const int32_t t[3]) {
  if (rgb == nullptr || rgb->PlaneCount() < 3) return false;
  const uint32_t n = rgb->planes[0]->count;
  for (unsigned k = 0; k < 3; ++k) {
    if (rgb->planes[k]->count != n || (n != 0 && rgb->planes[k]->real == nullptr)) return false;
  }
  int* R = rgb->planes[0]->real;
  int* G = rgb->planes[1]->real;
  int* B = rgb->planes[2]->real;
  const int32_t t0 = t[0], t1 = t[1], t2 = t[2];
  for (uint32_t i = 0; i < n; ++i) {
    // With samples and factors up to 255 each product is at most 16,581,375 and D at most
    // 49,744,125, so nothing wraps. Larger inputs wrap to 32 bits.
    const int32_t D = Add(Mul(Mul(t1, t2), R[i]), Mul(t0, Add(Mul(t2, G[i]), Mul(t1, B[i]))));
    // A black pixel gives D = 0 and has no shares; writing zeros also keeps the divisor positive,
    // as DivTrunc requires.
    if (D <= 0) {
      R[i] = G[i] = B[i] = 0;
      continue;
    }
    // Adding half the divisor turns truncation into rounding to nearest for products that are not
    // negative. A 32-bit product times 65536 stays below 2^48, well within the limit of DivTrunc.
    const int64_t half = D >> 1;
    const double d = static_cast<double>(D);
    auto share = [&](int32_t product) { return W32(DivTrunc(static_cast<int64_t>(product) * 65536 + half, d)); };
    const int32_t r = share(Mul(Mul(R[i], t1), t2));
    const int32_t g = share(Mul(Mul(G[i], t0), t2));
    const int32_t b = share(Mul(Mul(B[i], t0), t1));
    R[i] = r;
    G[i] = g;
    B[i] = b;
  }
  // The shares carry 16 fraction bits, and the moment functions are given this shift to scale
  // their results.
  for (unsigned k = 0; k < 3; ++k) rgb->planes[k]->qshift = 16;
  return true;
}

// Get2Moments of every plane in every region, the sums of all side by side.
void QFXMakeColorStatsINT16::RegionalMoments(QFXQuad<int>* quad, QFXCube<unsigned char>* partial, uint32_t n,
                                             float* out) {
  // Five regions, four states and three channels make 60 jobs. A job is identified only by its
  // position, so the loop that reads the sums must nest exactly like this one.
  MomentSums jobs[kRegions * kStates * 3];
  unsigned J = 0;
  for (unsigned r = 0; r < kRegions; ++r) {
    for (unsigned c = 0; c < kStates; ++c) {
      for (unsigned p = 0; p < 3; ++p) {
        jobs[J].x = quad->cubes[c]->planes[p]->real;
        jobs[J++].mask = partial->planes[r]->real;
      }
    }
  }
  GetMaskedSums(jobs, J, n, true);
  J = 0;
  for (unsigned r = 0; r < kRegions; ++r) {
    for (unsigned c = 0; c < kStates; ++c) {
      for (unsigned p = 0; p < 3; ++p, ++J) {
        Finish2Moments(jobs[J].S1, jobs[J].S2, jobs[J].N, out + 36 + 30 * c + 10 * p + 2 * r,
                       static_cast<uint32_t>(quad->cubes[c]->planes[p]->qshift));
      }
    }
  }
  // The spreads read the regional values just written, so they have to wait until all five regions
  // are finished.
  for (unsigned c = 0; c < kStates; ++c) {
    for (unsigned p = 0; p < 3; ++p) GetMinMaxDiffAcrossRegions(out + 36 + 30 * c + 10 * p, out + 156 + 6 * c + 2 * p, 2, kRegions);
  }
}

void QFXMakeColorStatsINT16::GetAllMoments(QFXQuad<int>* quad, QFXMatrix<unsigned char>* mask,
                                           QFXCube<unsigned char>* partial, float* out) {
  const uint32_t n = mask->count;
  for (unsigned c = 0; c < kStates; ++c) {
    for (unsigned p = 0; p < 3; ++p) WholeMaskMoments(quad->cubes[c]->planes[p], mask->real, n, out + 9 * c + 3 * p);
  }
  RegionalMoments(quad, partial, n, out);
}

// Differs from GetAllMoments only in the whole-mask part, which uses double sums whatever the
// shift.
void QFXMakeColorStatsINT16::GetAllMoments_double(QFXQuad<int>* quad, QFXMatrix<unsigned char>* mask,
                                                  QFXCube<unsigned char>* partial, float* out) {
  const uint32_t n = mask->count;
  for (unsigned c = 0; c < kStates; ++c) {
    for (unsigned p = 0; p < 3; ++p) {
      QFXMatrix<int>* plane = quad->cubes[c]->planes[p];
      Get3Moments_double<int>(plane->real, mask->real, n, out + 9 * c + 3 * p, static_cast<uint32_t>(plane->qshift));
    }
  }
  RegionalMoments(quad, partial, n, out);
}

void QFXMakeColorStatsINT16::GetMinMaxDiffAcrossRegions(const float* values, float* out, unsigned k, unsigned n) {
  for (unsigned j = 0; j < k; ++j) {
    float lo = FLT_MAX, hi = 0.0f;
    for (unsigned r = 0; r < n; ++r) {
      // Values are interleaved by region: with k = 2 the deviation of region 3 is at 3 * 2 + 1 =
      // 7.
      const float v = values[r * k + j];
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    out[j] = hi - lo;
  }
}

// Divides means, deviations and their spreads, which grow in proportion to exposure. Skewness at
// 9c + 2 is left alone because scaling does not change it, and so are the chroma entries. For c =
// 1 the entries are 9 and 10, 66 to 75, and 162 and 163. The exposures must not be zero, which
// Prepare ensures, and a second call would divide again.
void QFXMakeColorStatsINT16::Normalize(float* ycc, const int32_t* exposures) {
  for (unsigned c = 0; c < kStates; ++c) {
    const float e = static_cast<float>(exposures[c]);
    ycc[9 * c] /= e;
    ycc[9 * c + 1] /= e;
    for (unsigned i = 0; i < 10; ++i) ycc[36 + 30 * c + i] /= e;
    ycc[156 + 6 * c] /= e;
    ycc[156 + 6 * c + 1] /= e;
  }
}

void QFXMakeColorStatsINT16::MakeColorCalFeatures(const unsigned char* cal) {
  for (unsigned i = 0; i < 3; ++i) {
    const unsigned char* b4 = cal + 4 * i;
    const float r = static_cast<float>(b4[3]) / 255.0f;
    // Dividing the sum of two greens by 510 averages them and scales to 0..1 in one step.
    const float g = static_cast<float>(b4[2] + b4[1]) / 510.0f;
    const float b = static_cast<float>(b4[0]) / 255.0f;
    rgbCalFeatures[3 * i] = r;
    rgbCalFeatures[3 * i + 1] = g;
    rgbCalFeatures[3 * i + 2] = b;
    // These are the studio-range coefficients for inputs of 0..1, with offsets of 16/255 and
    // 128/255. White gives y = 235/255, and any grey gives cb and cr of about 128/255. The nested
    // fused operations round in a fixed order, so regrouping them can change the last bits.
    const float y = std::fmaf(b, 0.09790588f, std::fmaf(r, 0.25678825f, g * 0.5041294f)) + 0.0627451f;
    const float cb = std::fmaf(b, 0.4392157f, std::fmaf(r, -0.14822353f, g * -0.29099217f)) + 0.5019608f;
    const float cr = std::fmaf(b, -0.07142746f, std::fmaf(r, 0.4392157f, g * -0.36778826f)) + 0.5019608f;
    yccCalFeatures[3 * i] = y;
    yccCalFeatures[3 * i + 1] = cb;
    yccCalFeatures[3 * i + 2] = cr;
  }
}

// Converts the stored integers as they are, without applying qshift. White at 255 gives about 235,
// 128 and 128.
bool RGB2YCbCr(QFXCube<int>* in, QFXCube<float>* out) {
  if (in == nullptr || out == nullptr || in->PlaneCount() < 3 || out->PlaneCount() < 3) return false;
  const uint32_t n = in->planes[0]->count;
  for (unsigned k = 0; k < 3; ++k) {
    if (in->planes[k]->count != n || out->planes[k]->count != n) return false;
    if (n != 0 && (in->planes[k]->real == nullptr || out->planes[k]->real == nullptr)) return false;
  }
  const int* R = in->planes[0]->real;
  const int* G = in->planes[1]->real;
  const int* B = in->planes[2]->real;
  for (uint32_t i = 0; i < n; ++i) {
    const float r = static_cast<float>(R[i]), g = static_cast<float>(G[i]), b = static_cast<float>(B[i]);
    out->planes[0]->real[i] = ((0.25678825f * r + 0.5041294f * g) + 0.09790588f * b) + 16.0f;
    out->planes[1]->real[i] = ((-0.14822353f * r - 0.29099217f * g) + 0.4392157f * b) + 128.0f;
    out->planes[2]->real[i] = ((0.4392157f * r - 0.36778826f * g) - 0.07142746f * b) + 128.0f;
  }
  return true;
}
