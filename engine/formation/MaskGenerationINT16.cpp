/*
 * Builds finger masks, mostly from frames, and offers related measures: a contrast metric, frame
 * stability and a centroid. The generators that look at frames sample them on a grid of every
 * second or eighth pixel, pick a threshold from a histogram, binarise, drop small regions through
 * the mask filters and enlarge the result to full size. Working buffers are local to each call,
 * and a failed vector allocation in a generator becomes a return value. MakeMaskINT16 and
 * MakeWrenfoldMaskINT16 return an area, with 0 for none, while the R66 and Quenby generators
 * return 0 for success.
 */
#include "engine/formation/MaskGenerationINT16.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/formation/MaskFilters.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXMatrix.h"

namespace {

using MB = QFXMatrix<unsigned char>;

// The half-resolution mask h (hw x hh) enlarged into mask (width x height), or into a dropped
// temporary when mask is null. Every output byte is written.
bool Enlarge(const std::vector<unsigned char>& h, int hw, int hh, unsigned char* mask, int width, int height) {
  std::vector<unsigned char> scratch;
  if (mask == nullptr) {
    scratch.assign(size_t(width) * height, 0);
    mask = scratch.data();
  }
  std::memset(mask, 0, size_t(width) * height);
  MB src, dst;
  src.Init(unsigned(hw), unsigned(hh), const_cast<unsigned char*>(h.data()));
  dst.Init(unsigned(width), unsigned(height), mask);
  return QFXMathINT16::Rescale(&dst, &src);
}

// Enlarge, and the single-precision sum of the enlarged bytes.
bool EnlargeAndSum(const std::vector<unsigned char>& h, int hw, int hh, unsigned char* mask, int width, int height,
                   float* total) {
  // A null mask needs its buffer here, because the one inside Enlarge would be gone before the
  // bytes are summed.
  std::vector<unsigned char> scratch;
  if (mask == nullptr) {
    scratch.assign(size_t(width) * height, 0);
    mask = scratch.data();
  }
  if (!Enlarge(h, hw, hh, mask, width, height)) return false;
  *total = 0.0f;
  for (size_t i = 0, e = size_t(width) * height; i < e; ++i) *total += float(mask[i]);
  return true;
}

void ClearMask(unsigned char* mask, int width, int height) {
  if (mask != nullptr && width > 0 && height > 0) std::memset(mask, 0, size_t(width) * height);
}

// The half-resolution size; false, with the mask cleared, when a side is below minSide (too
// small for the frame the generator clears: nothing of it can be finger).
bool HalfSize(int width, int height, int minSide, unsigned char* mask, int* hw, int* hh) {
  *hw = width / 2;
  *hh = height / 2;
  // minSide is twice the later border plus one, 17 for 8, 11 for 5 and 9 for 4, so at least one
  // pixel lies inside the frame.
  if (*hw >= minSide && *hh >= minSide) return true;
  ClearMask(mask, width, height);
  return false;
}

}  // namespace

int GetOtsuThresholdINT(int bins, unsigned int* hist, int /*size*/) {
  if (bins < 2 || hist == nullptr) return 0;
  int len = bins;
  if (bins >= 3 && hist[bins - 1] == 0) {
    for (int i = bins - 2; i >= 2; --i)
      if (hist[i] != 0) {
        len = i + 1;
        break;
      }
  }
  uint32_t w1 = 0;
  int64_t m1 = 0;
  for (int i = 1; i < len; ++i) {
    w1 += hist[i];
    m1 += int64_t(i) * hist[i];
  }
  if (w1 == 0) return 0;
  if (len < 3) return 1;
  uint32_t w0 = hist[0];
  int64_t m0 = 0;
  __int128 best = 0;  // the product of the two quotients needs more than 64 bits on large histograms
  int t = 1;
  for (int k = 2; k < len; ++k) {
    const uint32_t h = hist[k - 1];
    w0 += h;
    w1 -= h;
    m0 += int64_t(k - 1) * h;
    m1 -= int64_t(k - 1) * h;
    if (w0 == 0 || w1 == 0) continue;
    // d / w0 times d / w1 equals w0 x w1 x the squared difference of the class means, apart from
    // truncation. For {4, 0, 0, 4} and k = 2, d = 0 x 4 - 12 x 4 = -48 and the score is -12 x -12
    // = 144; k = 3 scores the same, and since only a greater score wins the level stays 2.
    const int64_t d = m0 * int64_t(w1) - m1 * int64_t(w0);
    const __int128 score = __int128(d / int64_t(w0)) * (d / int64_t(w1));
    if (score > best) {
      best = score;
      t = k;
    }
  }
  return t;
}

long poly2fit(const unsigned int* y, unsigned char n, long* coef) {
  uint64_t s1 = 0, s2 = 0, s3 = 0, s4 = 0, t0 = 0, t1 = 0, t2 = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // n is a byte, so i is at most 254 and its fourth power, 4162314256, still fits 32 bits; the
    // products with y are cut to 32 bits before they are added.
    const uint32_t i2 = i * i;
    s1 += i;
    s2 += i2;
    s3 += i2 * i;
    s4 += i2 * i2;
    t0 += y[i];
    t1 += uint32_t(i * y[i]);
    t2 += uint32_t(i2 * y[i]);
  }
  // Cofactors in 128 bits: their products pass 64 bits on long fits of a frame's counts.
  typedef __int128 W;
  // Cramer's rule without the division by the common determinant, in the order quadratic, linear,
  // constant: y = {0, 1, 4} gives {4, 0, 0}, four times the true coefficients.
  const W N = n, S1 = W(s1), S2 = W(s2), S3 = W(s3), S4 = W(s4), T0 = W(t0), T1 = W(t1), T2 = W(t2);
  W c[3] = {(N * S2 - S1 * S1) * T2 + (S1 * S2 - N * S3) * T1 + (S1 * S3 - S2 * S2) * T0,
            (S1 * S2 - N * S3) * T2 + (N * S4 - S2 * S2) * T1 + (S2 * S3 - S1 * S4) * T0,
            (S1 * S3 - S2 * S2) * T2 + (S2 * S3 - S1 * S4) * T1 + (S2 * S4 - S3 * S3) * T0};
  // One common shift brings all three inside 64 bits; the vertex ratio survives it.
  const W lim = W(INT64_MAX);
  while (c[0] > lim || c[0] < -lim || c[1] > lim || c[1] < -lim || c[2] > lim || c[2] < -lim)
    for (W& v : c) v >>= 1;
  for (int k = 0; k < 3; ++k) coef[k] = long(c[k]);
  return coef[0];
}

int findmax(unsigned int* v, int from, int to) {
  if (from + 1 > to || v == nullptr) return from;
  int best = from;
  for (int i = from + 1; i <= to; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

void add_border(unsigned char* image, int cols, int rows, int border) {
  if (image == nullptr || cols <= 0 || rows <= 0 || border <= 0) return;
  const int top = std::min(border, rows), bottom = std::max(rows - border, 0);
  for (int r = 0; r < top; ++r) std::memset(image + size_t(r) * cols, 0, size_t(cols));
  for (int r = bottom; r < rows; ++r) std::memset(image + size_t(r) * cols, 0, size_t(cols));
  if (border >= rows - border) return;
  const int left = std::min(border, cols), right = std::max(cols - border, 0);
  for (int r = border; r < rows - border; ++r) {
    unsigned char* row = image + size_t(r) * cols;
    std::memset(row, 0, size_t(left));
    std::memset(row + right, 0, size_t(cols - right));
  }
}

int MakeMaskINT16(unsigned char* frameA, unsigned char* frameB, unsigned char* mask, int width, int height,
                  int limit) {
  if (frameA == nullptr || frameB == nullptr || width <= 0 || height <= 0) return 0;
  int hw, hh;
  if (!HalfSize(width, height, 17, mask, &hw, &hh)) return 0;
  try {
    const size_t q = size_t(hw) * hh;
    std::vector<unsigned char> d(q), b(q), filtered(q, 0);
    unsigned int hist[256] = {};
    for (int r = 0; r < hh; ++r)
      for (int c = 0; c < hw; ++c) {
        // Frame B is read one pixel down and right of frame A, still inside the image because 2 *
        // hh - 1 < height. Where B is brighter the difference counts as 0.
        const int v = int(frameA[size_t(2 * r) * width + 2 * c]) - int(frameB[size_t(2 * r + 1) * width + 2 * c + 1]);
        const unsigned char dv = static_cast<unsigned char>(v > 0 ? v : 0);
        d[size_t(r) * hw + c] = dv;
        ++hist[dv];
      }
    int64_t n = 0, sum = 0, sumSq = 0;
    for (unsigned char v : d)
      if (v > 0 && int(v) < limit) {
        ++n;
        sum += v;
        sumSq += int64_t(v) * v;
      }
    // The mean is rounded down, so its square cannot exceed the mean of the squares and the
    // variance passed on as unsigned is not negative.
    const int64_t mean = n ? sum / n : 0, var = n ? sumSq / n - mean * mean : 0;
    const int64_t spread = mean + 2 * int64_t(QFXMathINT16::SqrtINT16(static_cast<unsigned long>(var)));
    // The histogram has 256 bins, whatever limit the host gives.
    const int bins = int(std::min<int64_t>(std::min<int64_t>(spread, limit), 255)) + 1;
    const int t = GetOtsuThresholdINT(bins, hist, int(q));
    // Lowers the level to about 0.7 of the Otsu one: 40 becomes 3600 >> 7 = 28.
    const int level = (t * 90) >> 7;
    for (size_t i = 0; i < q; ++i) b[i] = d[i] >= level ? 1 : 0;
    add_border(b.data(), hw, hh, 8);
    unsigned count = 0;
    QFXFilterMask(b.data(), filtered.data(), unsigned(hw), unsigned(hh), 1, &count);
    float total = 0.0f;
    if (!EnlargeAndSum(filtered, hw, hh, mask, width, height, &total)) return 0;
    // total counts full-size pixels and count half-size ones. Below 5000 the result is 0, although
    // the mask stays as written.
    return total >= 5000.0f ? int(count) : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

QFX::Float128 R66SlopeLevel(const unsigned int* hist) {
  int32_t shist[247];  // local: two masks made at once do not share it
  static const int taps[9] = {-2186, -1638, -1091, -547, 0, 547, 1091, 1638, 2186};
  for (int j = 0; j < 247; ++j) {
    uint32_t s = 0;  // 32-bit sums, wrapping through unsigned
    // The taps are antisymmetric, so a flat stretch gives 0 and rising counts give a positive sum.
    // The last window covers bins 246 to 254.
    for (int k = 0; k < 9; ++k) s += uint32_t(taps[k]) * hist[j + k];
    shist[j] = int32_t(s) >> 11;
  }
  int crossings = 0, first = 0, second = 0;
  for (int j = 1; j < 247 && crossings < 2; ++j) {
    // Only neighbours of strictly opposite sign count, so 5, 0, -3 is no crossing.
    if ((shist[j - 1] > 0 && shist[j] < 0) || (shist[j - 1] < 0 && shist[j] > 0)) {
      (crossings == 0 ? first : second) = j - 1;
      ++crossings;
    }
  }
  if (crossings == 0) return 2;
  if (crossings == 1) return first + 6;
  // Of two crossings the one with the lower count wins: first 20 and second 60, with 900 in bin 25
  // and 100 in bin 65, give 66.
  return (hist[first + 5] > hist[second + 5] ? second : first) + 6;
}

namespace {

// The vertex of the quadratic fitted over the first n bins.
QFX::Float128 Vertex(const unsigned int* hist, int n) {
  long coef[3];
  // n must fit a byte; the caller's Otsu level over 255 bins is at most 254. Fewer than three bins
  // give zero coefficients and so 0 / 0, a NaN that fails the caller's range tests.
  poly2fit(hist, static_cast<unsigned char>(n), coef);
  return -QFX::Float128(coef[1]) / (2 * QFX::Float128(coef[0]));
}

// The static R66 mask at half resolution.
void StaticHalfMask(std::vector<unsigned char>& h, int hw, int hh) {
  std::fill(h.begin(), h.end(), 1);
  add_border(h.data(), hw, hh, 5);
}

}  // namespace

int MakeR66MaskINT16(const unsigned char* frameA, const unsigned char* frameB, unsigned char* mask, int width,
                     int height) {
  if (frameA == nullptr || frameB == nullptr || width <= 0 || height <= 0) return 1;
  int hw, hh;
  if (!HalfSize(width, height, 11, mask, &hw, &hh)) return 0;
  try {
    const size_t q = size_t(hw) * hh;
    std::vector<uint16_t> s(q);
    std::vector<unsigned char> b(q), h(q, 0);
    unsigned int hist[256] = {};
    for (int r = 0; r < hh; ++r)
      for (int c = 0; c < hw; ++c) {
        const size_t at = size_t(2 * r) * width + 2 * c + 1;
        const uint16_t v = uint16_t(frameA[at] + frameB[at]);
        s[size_t(r) * hw + c] = v;
        ++hist[v >> 1];
      }
    const int t = GetOtsuThresholdINT(255, hist, 0);
    typedef QFX::Float128 F;
    F level = t;
    const F x = Vertex(hist, t);
    // A vertex outside the range, or a NaN, leaves the Otsu level in force.
    if (x > 0 && x < F(t)) {
      // 0 < x < t <= 254, so the conversion is in range (and exact in binary128).
      const int k = static_cast<int>(x + F(0.5));
      // A vertex below 0.5 starts the search at bin 0, not before the histogram.
      const int m = findmax(hist, std::max(k - 1, 0), t - 1);
      // The second fit ends near the highest count found from the vertex on. With t = 100 and k =
      // 40, a maximum at 39 refits 40 bins, one at 60 refits 62, and one at 99 would need 101, so
      // the first vertex stays.
      int fitBins = -1;
      if (m == k - 1) {
        fitBins = k;
      } else if (m + 2 <= t) {
        fitBins = m + 2;
      }
      level = x;
      if (fitBins >= 0) {
        const F x2 = Vertex(hist, fitBins);
        if (x2 > 0 && x2 < F(t)) level = x2;
      }
    }
    size_t count = 0;
    for (size_t i = 0; i < q; ++i) {
      // The histogram holds half sums, so the level is doubled: 40.5 passes sums from 82 up.
      b[i] = F(s[i]) > 2 * level ? 1 : 0;
      count += b[i];
    }
    if (count < 25000) {
      const F l2 = R66SlopeLevel(hist);
      for (size_t i = 0; i < q; ++i) b[i] = F(s[i]) > l2 ? 1 : 0;
    }
    add_border(b.data(), hw, hh, 5);
    unsigned kept = 0;
    QFXFilterMask2(b.data(), h.data(), unsigned(hw), unsigned(hh), 2, &kept);
    // A filter that failed returns 0 and ends here as well. Half-size masks of fewer than 25000
    // pixels, such as 150 x 150, cannot reach the limit and get the static mask.
    if (kept <= 24999) StaticHalfMask(h, hw, hh);
    Enlarge(h, hw, hh, mask, width, height);
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

int MakeR66StaticMaskINT16(unsigned char* mask, int width, int height) {
  if (mask == nullptr) return 1;
  if (width <= 0 || height <= 0) return 1;
  int hw, hh;
  if (!HalfSize(width, height, 11, mask, &hw, &hh)) return 0;
  try {
    std::vector<unsigned char> h(size_t(hw) * hh);
    StaticHalfMask(h, hw, hh);
    return Enlarge(h, hw, hh, mask, width, height) ? 0 : 1;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

int GetMMetricINT16(unsigned char* frameA, unsigned char* frameB, unsigned int width, unsigned int height,
                    int* metric) {
  if (metric != nullptr) *metric = -1;
  // The grid reaches row 365 and column 429.
  if (frameA == nullptr || frameB == nullptr || metric == nullptr || width < 430 || height < 366) return 0;
  uint32_t sum = 0;
  for (unsigned i = 0; i < 80; ++i)
    for (unsigned k = 0; k < 96; ++k) {
      const size_t at = size_t(48 + 4 * i) * width + 48 + 4 * k, partner = at + width + 1;
      const int p = frameA[at], pp = frameA[partner], q = frameB[at], qq = frameB[partner];
      // A dark pair is skipped but the divisor stays 7680, so it lowers the metric as if both
      // contrasts were equal.
      if (p + pp == 0 || q + qq == 0) continue;
      // Contrast in units of 1/16384, from which a common gain cancels: 60 and 40 give 20 x 16384
      // / 100 = 3276. Each difference is at most 32768, so twice the sum over 7680 points stays
      // within 32 bits.
      const int ca = ((p - pp) * 16384) / (p + pp), cb = ((q - qq) * 16384) / (q + qq);
      sum += uint32_t(std::abs(ca - cb));
    }
  *metric = int((2u * sum) / 7680u);
  return 1;
}

namespace {

bool Within50(int a, int b) {
  const int32_t d = int32_t(uint32_t(a) - uint32_t(b));  // 32-bit difference, wrapping
  return std::llabs(int64_t(d)) <= 50;
}

}  // namespace

int CheckFingerStable(int a, int b) { return Within50(a, b) ? 1 : 0; }

// a and c are not compared, so 0, 50, 100 counts as stable.
int CheckFingerStable(int a, int b, int c) { return Within50(a, b) && Within50(b, c) ? 1 : 0; }

template <class T>
void medfilt1D_5(T* in, T* out, int n) {
  if (in == nullptr || out == nullptr || n <= 0) return;
  const std::vector<T> v(in, in + n);  // in may be out
  std::copy(v.begin(), v.end(), out);
  // The two values at each end keep the copy made above, and with fewer than five values nothing
  // is filtered.
  for (int i = 2; i + 2 < n; ++i) {
    T w[5] = {v[i - 2], v[i - 1], v[i], v[i + 1], v[i + 2]};
    std::nth_element(w, w + 2, w + 5);
    out[i] = w[2];
  }
}
template void medfilt1D_5<int>(int*, int*, int);

void SmoothMaskEdge(unsigned char* in, unsigned char* out, unsigned int cols, unsigned int rows, unsigned int* rect) {
  if (in == nullptr || out == nullptr || rect == nullptr) return;
  const int64_t xl = rect[0] == 0 ? 1 : rect[0], xh = std::min<int64_t>(rect[1], int64_t(cols) - 2);
  const int64_t yl = rect[2] == 0 ? 1 : rect[2], yh = std::min<int64_t>(rect[3], int64_t(rows) - 2);
  // Centres stay two inside the limits so that the 3 x 3 stamp stays one inside: 10 to 50 allows
  // centres 12 to 48 and writes 11 to 49. out is not cleared here and must be a separate buffer,
  // since stamped ones read back would spread.
  for (int64_t r = yl + 2; r <= yh - 2; ++r)
    for (int64_t c = xl + 2; c <= xh - 2; ++c) {
      if (in[size_t(r) * cols + c] != 1) continue;
      for (int64_t dr = -1; dr <= 1; ++dr) std::memset(out + size_t(r + dr) * cols + (c - 1), 1, 3);
    }
}

int MakeQuenbyMaskINT16(unsigned char* mask, unsigned char* frame, unsigned int width, unsigned int height,
                        unsigned int* rect) {
  if (frame == nullptr || rect == nullptr || width > INT32_MAX || height > INT32_MAX) return 1;
  int hw, hh;
  if (!HalfSize(int(width), int(height), 9, mask, &hw, &hh)) return 1;
  try {
    const size_t q = size_t(hw) * hh;
    std::vector<int> k(q);
    int kMin = 0, kMax = 0;
    for (int r = 0; r < hh; ++r)
      for (int c = 0; c < hw; ++c) {
        const int a = frame[size_t(2 * r) * width + 2 * c], b = frame[size_t(2 * r + 1) * width + 2 * c + 1];
        const int v = a + b == 0 ? 0 : ((a - b) * 2000) / (a + b);
        k[size_t(r) * hw + c] = v;
        kMin = std::min(kMin, v);
        kMax = std::max(kMax, v);
      }
    // Bin i holds values from kMin + 10 * i - 4 to kMin + 10 * i + 5. A range of 400 gives 41
    // bins, and its top value falls in (400 + 4) / 10 = 40, the last one.
    const int nb = (kMax - kMin + 9) / 10 + 1;
    std::vector<int> hist(static_cast<size_t>(nb), 0), sm(static_cast<size_t>(nb), 0);
    for (int v : k) ++hist[size_t((v - kMin + 4) / 10)];
    medfilt1D_5(hist.data(), sm.data(), nb);
    int p = 0, peak = 0;
    if (nb > 1) {
      peak = sm[0];
      for (int i = 1; i <= nb - 2; ++i)
        if (sm[size_t(i)] > peak) {
          peak = sm[size_t(i)];
          p = i;
        }
    }
    // A peak bin that starts below 0 sets the cut at 25% of the peak height, otherwise it is 15%.
    const int fraction = kMin + 10 * p - 4 < 0 ? 250 : 150;
    const int level = int(int64_t(peak) * fraction / 1000);
    int j = p;
    while (j >= 0 && sm[size_t(j)] >= level) --j;
    // The threshold is the lower edge of the first bin below the cut, walking down from the peak.
    // With kMin = -20, p = 30 and a peak of 1000 the cut is 150, and stopping at bin 12 gives -20
    // + 120 - 4 = 96. Without such a bin it is 0.
    const int threshold = j < 0 ? 0 : kMin + 10 * j - 4;
    auto inside = [&](int r, int c) {
      // rect holds left, right, top and bottom in half-size coordinates, all exclusive.
      return int64_t(rect[0]) < c && c < int64_t(rect[1]) && int64_t(rect[2]) < r && r < int64_t(rect[3]);
    };
    std::vector<unsigned char> b(q, 0), g(q, 0), m(q, 0);
    for (int r = 0; r < hh; ++r)
      for (int c = 0; c < hw; ++c) b[size_t(r) * hw + c] = inside(r, c) && k[size_t(r) * hw + c] > threshold;
    unsigned area = 0;
    QFXFilterMask(b.data(), g.data(), unsigned(hw), unsigned(hh), 2, &area);
    int result;
    if (area > 10000) {
      SmoothMaskEdge(g.data(), m.data(), unsigned(hw), unsigned(hh), rect);
      result = 0;
    } else {
      for (int r = 0; r < hh; ++r)
        for (int c = 0; c < hw; ++c) m[size_t(r) * hw + c] = inside(r, c) ? 1 : 0;
      // The rectangle itself stands in for too small a mask. Bad arguments and a failed allocation
      // return 1 as well.
      result = 1;
    }
    add_border(m.data(), hw, hh, 4);
    Enlarge(m, hw, hh, mask, int(width), int(height));
    return result;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

namespace {

// Block values of the 8 x 8 grid mapped to bytes as the Otsu level expects them; vMin and
// vMax over the gated blocks only.
int BlockOtsuLevel(const std::vector<int>& v, const std::vector<bool>& gated) {
  // With nothing gated the reversed limits still give a finite scale: each 0 lands in bin 127 and
  // the level is 1, which no block exceeds.
  int vMax = -32767, vMin = 32767;
  for (size_t i = 0; i < v.size(); ++i)
    if (gated[i]) {
      vMax = std::max(vMax, v[i]);
      vMin = std::min(vMin, v[i]);
    }
  // Stretches the gated range to 0 to 255: for 10 to 110 the scale is 2.55 and the offset -25.5,
  // so 60 lands in bin 127. Ungated blocks are counted with their 0, which becomes -25.5 here and
  // is clamped to bin 0.
  const float s = 255.0f / static_cast<float>(vMax - vMin);
  const float o = 255.0f - s * static_cast<float>(vMax);
  unsigned int hist[256] = {};
  for (int x : v) {
    const float f = static_cast<float>(x) * s + o;
    ++hist[std::clamp(QFX::TruncToInt<int>(f), 0, 255)];
  }
  return GetOtsuThresholdINT(255, hist, 0);
}

}  // namespace

unsigned int MakeWrenfoldMaskINT16(unsigned char* stack, unsigned char* gate, unsigned char* reference,
                                   unsigned char* mask, int width, int height, int /*extra*/) {
  if (stack == nullptr || gate == nullptr || reference == nullptr || width <= 0 || height <= 0) return 0;
  const int bw = width / 8, bh = height / 8;
  if (bw == 0 || bh == 0) {
    ClearMask(mask, width, height);
    return 0;
  }
  try {
    const size_t plane = size_t(width) * height, nb = size_t(bw) * bh;
    std::vector<int> v(nb, 0);
    std::vector<bool> gated(nb, false);
    for (int r = 0; r < bh; ++r)
      for (int c = 0; c < bw; ++c) {
        const size_t at = size_t(8 * r) * width + 8 * c, i = size_t(r) * bw + c;
        if (gate[at] == 0) continue;
        gated[i] = true;
        v[i] = stack[at] + stack[plane + at] + stack[2 * plane + at] - 3 * reference[at];
      }
    const int t = BlockOtsuLevel(v, gated);
    std::vector<unsigned char> b(nb), h(nb, 0);
    for (size_t i = 0; i < nb; ++i) b[i] = v[i] > t ? 1 : 0;
    unsigned area = 0;
    QFXFilterMask(b.data(), h.data(), unsigned(bw), unsigned(bh), 1, &area);
    float total = 0.0f;
    EnlargeAndSum(h, bw, bh, mask, width, height, &total);
    return QFX::TruncToInt<unsigned int>(total);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

uint64_t EstimateCentroid(unsigned char* planeA, unsigned char* gate, unsigned char* planeB, int& x, int& y) {
  // x and y come in as the frame size and go out as the centroid; they are cleared at once so that
  // the early returns leave 0, 0.
  const int width = x, height = y;
  x = y = 0;
  if (planeA == nullptr || gate == nullptr || planeB == nullptr || width <= 0 || height <= 0) return 0;
  const int bw = width / 8, bh = height / 8;
  if (bw == 0 || bh == 0) return 0;
  try {
    const size_t nb = size_t(bw) * bh;
    std::vector<int> d(nb, 0);
    std::vector<bool> gated(nb, false);
    for (int r = 0; r < bh; ++r)
      for (int c = 0; c < bw; ++c) {
        const size_t at = size_t(8 * r) * width + 8 * c, i = size_t(r) * bw + c;
        if (gate[at] == 0) continue;
        gated[i] = true;
        d[i] = int(planeA[at]) - int(planeB[at]);
      }
    const int t = BlockOtsuLevel(d, gated);
    uint64_t n = 0, sumC = 0, sumR = 0;
    for (int r = 0; r < bh; ++r)
      for (int c = 0; c < bw; ++c)
        if (d[size_t(r) * bw + c] > t) {
          ++n;
          sumC += uint64_t(c);
          sumR += uint64_t(r);
        }
    if (n == 0) return 0;
    // The mean block index is truncated before scaling: columns 10, 11, 12 and 14 give 47 / 4 = 11
    // and x = 88, the left edge of that block.
    x = int(8 * (sumC / n));
    y = int(8 * (sumR / n));
    return 64 * n;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
