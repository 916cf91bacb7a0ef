// The composite kernels that run row by row or eight lanes at a time against the loops they
// replaced, kept here as the reference: the post-processing of generations 9 and 11, the
// 11 x 11 mask erosion and the blends of the phase-turned planes, over composites of real
// prints and over edge cases (odd and tiny sizes, window sizes, extreme values, shifts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXB11INT16.h"
#include "engine/formation/QFXB9INT16.h"
#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXNumeric.h"
#include "engine/imgmath/QFXPool.h"
#include "engine/tests/formation/formation_test_support.h"
#include "sim/multispectral/multispectral.h"

namespace READER_UNITY_ID {

using formationtest::SynthStack;

namespace {

using namespace QFX::fx;
using M = QFXMathINT16;

// The histogram has 2^q + 1 bins, so this bounds it at 65537. Above the limit the percentile step
// is skipped and the low limit stays 0.
constexpr unsigned kMaxHistogramQ = 16;

// Gives 0 for both 0 and 1, 2 for 4 and 6 for 96. Callers that need the logarithm of a positive
// number must rule out 0 themselves.
int Log2Floor(uint64_t v) {
  int k = 0;
  while (v > 1) {
    v >>= 1;
    ++k;
  }
  return k;
}

// Low limit over n values (masked by mask when given): see QFXB9INT16::StretchLim.
void Percentile(const short* v, unsigned n, const unsigned char* mask, int& low, unsigned q, unsigned s) {
  // One bin more than 2^q, so that a value of exactly 1.0 has a bin of its own.
  const uint32_t bins = (1u << q) + 1;
  std::vector<uint32_t> h(bins, 0);
  uint32_t c = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (mask && mask[i] == 0) continue;
    // Samples at a finer scale are shifted down to Q q. At a coarser or equal scale they are used
    // as they are, without scaling up.
    int32_t b = s <= q ? v[i] : (v[i] >> (s - q));
    // Values outside the histogram land in its end bins instead of past them.
    b = std::max<int32_t>(0, std::min<int32_t>(b, static_cast<int32_t>(bins - 1)));
    ++h[static_cast<uint32_t>(b)];
    ++c;
  }
  // 328 / 32768 is about one percent, rounded to the nearest count: 1000 pixels give (328000 +
  // 16384) >> 15 = 10.
  const uint32_t t = static_cast<uint32_t>((uint64_t{328} * c + 16384) >> 15);
  // The search starts with bins 0 and 1 taken together, so the smallest limit it can report is 1.
  // It stops at the first bin where the running count exceeds t.
  uint32_t k = 1;
  uint64_t sum = uint64_t{h[0]} + h[1];
  while (sum <= t) {
    ++k;
    // The top bin is not searched. If no earlier bin qualifies, as when the mask is empty and
    // every count is 0, low keeps the value the caller gave it.
    if (k >= (1u << q)) return;  // no qualifying bin: the limit stays
    sum += h[k];
  }
  low = static_cast<int>(k);
}

// Works on Y in place. The input checks and the newer box filter can return 4, and both come
// before the first write to Y, so a refused call leaves the image as it was.
unsigned OldCompositePostProcess(QFXMatrix<short>* Y, QFXMatrix<unsigned char>* mask, const CompositePostParams& p) {
  if (!Y) return 4;
  const unsigned R = Y->rows, C = Y->cols, n = Y->count;
  if (!Y->real || !mask || !mask->real || mask->count != n || n != R * C || p.q > 30) return 4;
  // 1. Background: 3 rows x dilate columns maximum over a zero border, then the box mean.
  QFXMatrix<short> D;
  D.Init(C, R, nullptr);
  if (!D.real) return 4;
  D.qshift = Y->qshift;
  {
    // A width of 5 gives a border of 2 and offsets -2 to 2. A width of 4 gives a border of 1 and
    // offsets -1 to 2, and at the right edge the place that falls beyond the border is left out,
    // not read as zero.
    const long border = static_cast<long>(p.dilate >= 1 ? (p.dilate - 1) / 2 : 0);
    const long first = -border;
    auto inPadded = [&](long v, long size) { return v >= -border && v < size + border; };
    std::vector<int32_t> colMax(n);
    for (unsigned r = 0; r < R; ++r) {
      for (unsigned c = 0; c < C; ++c) {
        // -1000 is a floor for the maximum: a window whose samples all lie lower still yields
        // -1000. With a dilation width of 0 no column is visited and the whole background becomes
        // -1000.
        int32_t m = -1000;
        for (long dy = -1; dy <= 1; ++dy) {
          const long y = static_cast<long>(r) + dy;
          // The rows use the same border as the columns. For widths 1 and 2 it is 0, so the row
          // above the first one is skipped; from width 3 on it counts as zero.
          if (!inPadded(y, R)) continue;
          const int32_t v = (y < 0 || y >= static_cast<long>(R)) ? 0 : Y->real[static_cast<size_t>(y) * C + c];
          m = std::max(m, v);
        }
        colMax[static_cast<size_t>(r) * C + c] = m;
      }
    }
    for (unsigned r = 0; r < R; ++r) {
      for (unsigned c = 0; c < C; ++c) {
        int32_t m = -1000;
        for (unsigned k = 0; k < p.dilate; ++k) {
          const long x = static_cast<long>(c) + first + static_cast<long>(k);
          if (!inPadded(x, C)) continue;
          // The border is zero; a padded column in an out-of-range row is zero too.
          const int32_t v = (x < 0 || x >= static_cast<long>(C)) ? 0 : colMax[static_cast<size_t>(r) * C + x];
          m = std::max(m, v);
        }
        D.real[static_cast<size_t>(r) * C + c] = static_cast<short>(m);
      }
    }
  }
  if (p.olderBox) {
    QFXMathINT16__BoxFilterRS(&D, p.box);
  } else if (!QFXMathINT16::BoxFilterRS(&D, p.box)) {
    return 4;
  }
  // 2. The residue below the background, <= 0.
  const int d = D.qshift - Y->qshift;
  int32_t mn = 0;
  for (unsigned i = 0; i < n; ++i) {
    int32_t diff;
    if (d >= 0) {
      diff = Sub32(Y->real[i], d == 0 ? D.real[i] : RoundShift(D.real[i], d));
    } else {
      diff = Sub32(RoundShift(Y->real[i], -d), D.real[i]);
    }
    int32_t v = Low16(diff);
    // Anything at or above the background becomes 0, so only darker detail survives into the
    // stretch.
    if (v >= 0) v = 0;
    Y->real[i] = static_cast<short>(v);
    mn = std::min(mn, v);
  }
  if (d < 0) Y->qshift = D.qshift;
  // 3. Stretch to Q(q): the darkest residue to 0, no darkening to about 1.0.
  int32_t span;
  if (mn == 0) {
    span = 96;
    mn = -96;
  } else {
    span = -mn;
  }
  int b = 0;
  int32_t h = 0;
  if (span > 1) {
    b = BitLength(static_cast<uint32_t>(span)) - 1;
    h = int32_t{1} << (b - 1);
  }
  // b is the floor of log2(span), which keeps the scale between 2^(q-1) and 2^q. For span 96 and q
  // 14, b is 6 and the scale 2^20 / 96 = 10922; a residue of 0 then becomes (96 x 10922 + 32) >> 6
  // = 16383, just short of 1.0.
  const int32_t scale = Low16(static_cast<int64_t>((uint64_t{1} << (p.q + static_cast<unsigned>(b))) / span));
  for (unsigned i = 0; i < n; ++i) {
    Y->real[i] = Low16(Sar(Add32(h, Mul32(Sub32(Y->real[i], mn), scale)), b));
  }
  Y->qshift = static_cast<int>(p.q);
  // 4. Low limit under the percentile mask.
  int low = 0;
  // Without a matching mask, or with too fine a histogram, the low limit remains 0 and the mapping
  // starts at the darkest value.
  if (p.percentileMask && p.percentileMask->real && p.percentileMask->count == n && p.histoQ <= kMaxHistogramQ) {
    Percentile(Y->real, n, p.percentileMask->real, low, p.histoQ, p.q);
  }
  // 5. Mapping to 0..255 between the floor and 255.
  const int64_t one = int64_t{1} << p.q;
  int64_t f = one;
  // The floor drops as meanMagnitude grows. At q 14, 250000 / 30 = 8333 leaves f = 16384 - 8333 =
  // 8051 and a floor grey of (8051 x 255 + 8192) >> 14 = 125.
  if (p.floorDivisor != 0) f = std::max<int64_t>(0, one - static_cast<int64_t>(p.meanMagnitude / p.floorDivisor));
  f = static_cast<uint16_t>(f);
  const uint64_t denom = static_cast<uint64_t>(one - low);
  // 16320 is 255 x 64; the six extra bits keep precision in the slope and are removed by the shift
  // of q + 6. With f = 8051 and low = 0 the slope is 8333 x 16320 / 16384 = 8300.
  const int64_t s = denom == 0 ? 0 : static_cast<uint16_t>(static_cast<uint64_t>(one - f) * 16320u / denom);
  const int64_t floorGrey = (f * 255 + one / 2) >> p.q;
  const int64_t round = int64_t{1} << (p.q + 5);
  for (unsigned i = 0; i < n; ++i) {
    const int64_t y = Y->real[i];
    int64_t v;
    // The order of the cases matters: the background grey wins whatever the sample holds, and a
    // sample equal to low still takes the floor grey.
    if (mask->real[i] == 0) {
      v = 254;
    } else if (y >= one) {
      v = 255;
    } else if (y > low) {
      v = (f * 16320 - low * s + y * s + round) >> (p.q + 6);
    } else {
      v = floorGrey;
    }
    Y->real[i] = Low16(v);
  }
  Y->qshift = 0;
  return 0;
}

// Reads its settings from b and rewrites d->output in place. Invalid input gives 4 before the
// image is touched, but a failed histogram allocation gives 1 after the image has already been
// normalised.
unsigned OldB11PostProcess(QFXB11INT16& b, Details_V1INT16* d) {
  if (!d || !d->output || !d->mask || !d->output->real || !d->mask->real) return 4;
  QFXMatrix<short>* img = d->output;
  const unsigned R = img->rows, C = img->cols, n = R * C;
  if (d->mask->count != n || n == 0) return 4;
  const unsigned char* fm = d->mask->real;
  const int qi = img->qshift;

  // 1. Grey dilation: three rows, b.dilateSize columns, zeros beyond the border.
  const unsigned r = b.dilateSize > 0 ? (b.dilateSize - 1) / 2 : 0;
  // The padding is wide enough for the window to run without bounds tests: the last column read is
  // (C - 1) + (dilateSize - 1), which is below pc.
  const size_t pc = C + 2 * r + b.dilateSize, pr = R + 2 * r + 3;
  std::vector<short> pad(pc * pr, 0);
  for (unsigned y = 0; y < R; ++y) std::memcpy(&pad[(y + r) * pc + r], img->real + static_cast<size_t>(y) * C, C * sizeof(short));
  QFXMatrix<short> D;
  D.Init(C, R, nullptr);
  if (!D.real) return 4;
  QFX::RunOnPool(0, static_cast<int>(R), [&](unsigned, int first, int end) {
    for (int y = first; y < end; ++y) {
      for (unsigned x = 0; x < C; ++x) {
        int32_t m = -1000;
        for (unsigned dy = 0; dy < 3; ++dy)
          for (unsigned dx = 0; dx < b.dilateSize; ++dx) m = std::max<int32_t>(m, pad[(y + dy) * pc + x + dx]);
        D.real[static_cast<size_t>(y) * C + x] = static_cast<short>(m);
      }
    }
  });
  D.qshift = qi;
  pad.clear();
  pad.shrink_to_fit();
  // 2. Background.
  if (b.backgroundBoxSize && !M::BoxFilterRS(&D, b.backgroundBoxSize)) return 4;
  // 3. Dark residue.
  const int dq = D.qshift - qi;
  int32_t m = 0;
  for (unsigned i = 0; i < n; ++i) {
    int32_t v;
    if (dq < 0) {
      v = ((static_cast<int32_t>(img->real[i]) + (1 << (-dq - 1))) >> -dq) - D.real[i];
    } else {
      // Inside this branch b is the background sample at the image's scale and hides the processor
      // parameter of the same name.
      const int32_t b = dq == 0 ? D.real[i] : (static_cast<int32_t>(D.real[i]) + (1 << (dq - 1))) >> dq;
      v = img->real[i] - b;
    }
    // The difference is cut to 16 bits before its sign is tested, and the faster code must wrap in
    // the same way: 32767 - (-1000) = 33767 becomes -31769 and counts as dark.
    const short sv = static_cast<short>(v);
    img->real[i] = sv < 0 ? sv : 0;
    m = std::min<int32_t>(m, img->real[i]);
  }
  if (dq < 0) img->qshift = D.qshift;

  // 4. Normalisation to Q b.gainShift, with per-task minima and maxima over the finger.
  if (m == 0) m = -96;
  const int32_t nn = -m;
  int L = 0;
  int32_t rho = 0;
  if (nn >= 2) {
    L = Log2Floor(static_cast<uint32_t>(nn));
    rho = 1 << (L - 1);
  }
  const int32_t k = static_cast<short>((int64_t{1} << (b.gainShift + L)) / nn);
  const unsigned tasks = B11TaskCount(n);
  // A task that meets no finger pixel keeps these start values, and the merge below then ignores
  // them, since they lie at the far end of the comparison.
  std::vector<int32_t> tmin(tasks, 16384), tmax(tasks, -16384);
  QFX::RunOnPool(0, static_cast<int>(n), [&](unsigned t, int first, int end) {
    int32_t lo = tmin[t], hi = tmax[t];
    for (int i = first; i < end; ++i) {
      const short v = static_cast<short>(((static_cast<int32_t>(img->real[i]) - m) * k + rho) >> L);
      img->real[i] = v;
      // The stretch applies to all pixels, but only the finger decides the range for the
      // histogram.
      if (fm[i]) {
        lo = std::min<int32_t>(lo, v);
        hi = std::max<int32_t>(hi, v);
      }
    }
    tmin[t] = lo;
    tmax[t] = hi;
  });
  int32_t mn = 16384, mx = -16384;
  for (unsigned t = 0; t < tasks; ++t) {
    mn = std::min(mn, tmin[t]);
    mx = std::max(mx, tmax[t]);
  }
  img->qshift = static_cast<int>(b.gainShift);

  // 5. Histogram of the finger, one private histogram per task.
  std::unique_ptr<uint32_t[]> hist(new (std::nothrow) uint32_t[256 * tasks]());
  if (!hist) return 1;
  const int32_t range = mx - mn;
  QFX::RunOnPool(0, static_cast<int>(n), [&](unsigned t, int first, int end) {
    uint32_t* h = hist.get() + 256 * t;
    for (int i = first; i < end; ++i) {
      if (!fm[i]) continue;
      // Rounds to the nearest of 255 steps: with a range of 1000, a value 500 above the minimum
      // goes to (127500 + 500) / 1000 = 128. A range of 0 puts the whole finger into bin 0.
      const int32_t bin = range == 0 ? 0 : ((img->real[i] - mn) * 255 + range / 2) / range;
      ++h[std::min(255, std::max(0, bin))];
    }
  });
  for (unsigned t = 1; t < tasks; ++t)
    for (int b = 0; b < 256; ++b) hist[b] += hist[256 * t + b];

  // 6, 7. Percentile bins.
  const uint32_t N = d->mask->SumRealElements();
  const int32_t lowCount = QFX::TruncToInt<int32_t>(static_cast<float>(N) * b.lowPercentile);
  const int32_t highCount = QFX::TruncToInt<int32_t>(static_cast<float>(N) * b.highPercentile);
  int lowBin = 0;
  if (lowCount > 0) {
    int64_t run = 0;
    while (lowBin < 256) {
      // The index is raised before the test, so lowBin ends one past the bin that reaches the
      // count: with counts 3, 4, 5 and a lowCount of 5 the result is 2.
      run += hist[lowBin];
      ++lowBin;
      if (run >= lowCount) break;
    }
  }
  int highBin = 255;
  if (static_cast<int64_t>(highCount) < static_cast<int64_t>(N)) {
    int64_t remaining = N;
    while (highBin > 0 && remaining > highCount) {
      // remaining is the number of pixels in bins 0 to highBin. Of 100 pixels with a highCount of
      // 99, two in bin 255 bring it down to 98 and the search stops at 254.
      remaining -= hist[highBin];
      --highBin;
    }
  }
  hist.reset();

  // 8, 9. Stretch.
  const short lo = static_cast<short>(mn + (range * lowBin - range / 2) / 255);
  const short hi = static_cast<short>(mn + (range * highBin - range / 2) / 255);
  const int32_t span = hi - lo, half = span >> 1;
  QFX::RunOnPool(0, static_cast<int>(n), [&](unsigned, int first, int end) {
    for (int i = first; i < end; ++i) {
      const int32_t v = img->real[i];
      short out;
      if (!fm[i]) {
        out = 254;
      } else if (v >= hi) {
        out = 255;
      } else if (v > lo) {
        out = static_cast<short>(span == 0 ? 0 : ((v - lo) * 255 + half) / span);
      } else {
        out = 0;
      }
      img->real[i] = out;
    }
  });
  img->qshift = 0;
  return 0;
}

// Counts ones in two passes of eleven, first down the columns on a transposed copy, then along the
// rows. The source is read completely before dst is written, so src and dst may be the same
// matrix. Invalid or too small input changes nothing and still returns true.
bool OldErodeBy11(QFXMatrix<unsigned char>* src, QFXMatrix<unsigned char>* dst) {
  if (!src || !dst || !src->real || !dst->real || dst->count != src->count) return true;
  const unsigned rows = src->rows, cols = src->cols;
  const size_t N = static_cast<size_t>(rows) * cols;
  if (N <= 10) return true;
  std::vector<unsigned char> T2(N), T1(N, 0), T3(N);
  for (unsigned y = 0; y < rows; ++y)
    for (unsigned x = 0; x < cols; ++x) T2[static_cast<size_t>(x) * rows + y] = src->real[static_cast<size_t>(y) * cols + x];
  // The window slides over the flat array, not over single lines, so near the end of a column it
  // takes in elements of the next one. The first and last five elements have no full window; T1
  // holds 0 there.
  QFX::RunOnPool(5, static_cast<int>(N - 5), [&](unsigned, int first, int end) {
    for (int i = first; i < end; ++i) {
      unsigned v = 0;
      for (int k = -5; k <= 5; ++k) v += T2[i + k];
      T1[i] = static_cast<unsigned char>(v);
    }
  });
  for (unsigned y = 0; y < rows; ++y)
    for (unsigned x = 0; x < cols; ++x) T3[static_cast<size_t>(y) * cols + x] = T1[static_cast<size_t>(x) * rows + y];
  unsigned char* out = dst->real;
  // The first and last five elements of dst are not written and keep what they held.
  QFX::RunOnPool(5, static_cast<int>(N - 5), [&](unsigned, int first, int end) {
    for (int i = first; i < end; ++i) {
      unsigned v = 0;
      for (int k = -5; k <= 5; ++k) v += T3[i + k];
      // In a mask of zeros and ones only a full 11 x 11 window adds up to 121. Other bytes can
      // reach the same sum, for instance 60 twos and a single one, so the faster code must keep
      // the sum and not just test for non-zero bytes.
      out[i] = (v & 255u) == 121 ? 1 : 0;
    }
  });
  return true;
}

// A real-only matrix over the imaginary part of m.
void ImagView(QFXMatrix<short>& view, QFXMatrix<short>* m) {
  view.Init(m->cols, m->rows, m->imag);
  // Init receives only the size and the samples, so the scale has to be passed on separately.
  view.qshift = m->qshift;
}

// The view has its own qshift. If an operation changes it, the caller must copy the new value back
// to the matrix.
void PartView(QFXMatrix<short>& view, QFXMatrix<short>* m, bool imag) {
  view.Init(m->cols, m->rows, imag ? m->imag : m->real);
  view.qshift = m->qshift;
}

// Rounds halves upwards: 5 and -5 shifted by 1 give 3 and -2. The 64-bit sum leaves room for the
// rounding term at large shifts, and a shift of 0 or less returns x unchanged.
inline int32_t RoundSar(int32_t x, int q) {
  return q > 0 ? static_cast<int32_t>((int64_t{x} + (int64_t{1} << (q - 1))) >> q) : x;
}

// For each level, turns every plane's coefficients by its phase map, adds them up under the plane
// weights and scales the sum by the orientation weight. A successful call consumes the three maps;
// the early returns leave them in place.
unsigned OldB9Anisotropic(QFXB9INT16& z) {
  if (!z.phaseMap || !z.planeWeights || !z.orientationWeights || !z.compositeBands || !z.levelBands) return 4;
  const uint32_t P = z.planeCount;
  for (uint32_t l = z.startLevel - 1; l < z.levelCount; ++l) {
    const uint32_t level = l + 1;
    QFXQuad<short>* Q = z.levelBands[l];
    QFXCube<short>* out = z.compositeBands[l];
    if (!Q || !out || Q->CubeCount() != P || out->PlaneCount() < 6) return 4;
    const uint32_t cols = z.width >> level, rows = z.height >> level, n = cols * rows;
    QFXQuad<short>* PM = z.phaseMap;
    QFXCube<short>* PW = z.planeWeights;
    QFXCube<short>* OW = z.orientationWeights;
    std::unique_ptr<QFXQuad<short>> pm;
    std::unique_ptr<QFXCube<short>> pw, ow;
    // The maps exist at the target level only. Other levels work on resized copies, which the
    // smart pointers free at the end of each pass.
    if (level != z.targetLevel) {
      pm.reset(new QFXQuad<short>);
      if (!pm) return 1;
      pm->InitComplex(cols, rows, 6, P, nullptr, nullptr);
      if (!pm->real || !pm->imag) return 1;
      pm->SetQshift(14);
      pw.reset(new QFXCube<short>);
      ow.reset(new QFXCube<short>);
      if (!pw || !ow) return 4;
      pw->Init(cols, rows, P, nullptr);
      ow->Init(cols, rows, 6, nullptr);
      if (!pw->real || !ow->real) return 4;
      for (uint32_t p = 0; p < P; ++p) {
        for (uint32_t o = 0; o < 6; ++o) {
          QFXMatrix<short>* d = pm->cubes[p]->planes[o];
          QFXMatrix<short>* s = z.phaseMap->cubes[p]->planes[o];
          QFXMatrix<short> di, si;
          ImagView(di, d);
          ImagView(si, s);
          // Real and imaginary parts are resized one after the other, the second through views.
          // The matrix has one scale for both, which is set back to Q14 afterwards.
          if (!M::RescaleBiL(d, s) || !M::RescaleBiL(&di, &si)) return 4;
          d->qshift = 14;
        }
        if (!M::RescaleBiL(pw->planes[p], z.planeWeights->planes[p])) return 4;
      }
      for (uint32_t o = 0; o < 6; ++o) {
        if (!M::RescaleBiL(ow->planes[o], z.orientationWeights->planes[o])) return 4;
      }
      // One level finer the same displacement is twice the phase.
      for (uint32_t k = level; k < z.targetLevel; ++k) {
        if (!M::AddAngles(pm.get(), pm.get())) return 4;
      }
      PM = pm.get();
      PW = pw.get();
      OW = ow.get();
    }
    const int q = PM->cubes[0]->planes[0]->qshift;
    const int qw = PW->planes[0]->qshift;
    const int32_t h = static_cast<int32_t>(Half(q)), hw = static_cast<int32_t>(Half(qw));
    for (uint32_t o = 0; o < 6; ++o) out->planes[o]->qshift = Q->cubes[0]->planes[o]->qshift;
    QFX::RunOnPool(0, 6, [&](unsigned, int first, int end) {
      for (int o = first; o < end; ++o) {
        QFXMatrix<short>* O = out->planes[o];
        const QFXMatrix<short>* G = OW->planes[o];
        const int qo = G->qshift;
        const int32_t ho = static_cast<int32_t>(Half(qo));
        std::vector<const short*> cr(P), ci(P), phr(P), phi(P), wp(P);
        for (uint32_t p = 0; p < P; ++p) {
          cr[p] = Q->cubes[p]->planes[o]->real;
          ci[p] = Q->cubes[p]->planes[o]->imag;
          phr[p] = PM->cubes[p]->planes[o]->real;
          phi[p] = PM->cubes[p]->planes[o]->imag;
          wp[p] = PW->planes[p]->real;
        }
        for (unsigned i = 0; i < n; ++i) {
          int32_t re = 0, im = 0;
          for (uint32_t p = 0; p < P; ++p) {
            const int32_t qr = cr[p][i], qi = ci[p][i], pr = phr[p][i], pi = phi[p][i];
            const int32_t W = wp[p][i];
            // A complex product in which each partial product is rounded on its own before the two
            // are combined. Rounding their sum instead would change low bits. For 100 + 0i and a
            // map of 0 + 16384i at q 14, a is 0 and b is 100, a quarter turn.
            const int32_t a = Low16(Sub32(Sar(Add32(Mul32(qr, pr), h), q), Sar(Add32(Mul32(qi, pi), h), q)));
            const int32_t b = Low16(Add32(Sar(Add32(Mul32(qr, pi), h), q), Sar(Add32(Mul32(pr, qi), h), q)));
            // The running sum is cut back to 16 bits after each plane, so its overflow behaviour
            // is part of what the comparison checks.
            re = Low16(Add32(re, Sar(Add32(Mul32(a, W), hw), qw)));
            im = Low16(Add32(im, Sar(Add32(Mul32(b, W), hw), qw)));
          }
          const int32_t g = G->real[i];
          O->real[i] = Low16(Sar(Add32(Mul32(g, re), ho), qo));
          O->imag[i] = Low16(Sar(Add32(Mul32(g, im), ho), qo));
        }
      }
    });
  }
  // The maps are read afresh for each level and can go only after the last one. Clearing the
  // pointers prevents a second release and makes another call return 4.
  delete z.phaseMap;
  z.phaseMap = nullptr;
  delete z.planeWeights;
  z.planeWeights = nullptr;
  delete z.orientationWeights;
  z.orientationWeights = nullptr;
  return 0;
}

// Unlike the generation 9 loop, this one has no orientation weights, takes the number of
// orientations from the processor and returns 1 when the resized plane weights cannot be
// allocated.
unsigned OldB11Anisotropic(QFXB11INT16& z) {
  if (!z.phaseMap || !z.planeWeights || !z.compositeBands || !z.levelQuads) return 4;
  const uint32_t P = z.planeCount, O = z.orientationCount;
  for (uint32_t l = z.startLevel - 1; l < z.levelCount; ++l) {
    const uint32_t level = l + 1;
    QFXQuad<short>* Y = z.levelQuads[l];
    QFXCube<short>* out = z.compositeBands[l];
    if (!Y || !out || Y->CubeCount() != P || out->PlaneCount() < O) return 4;
    const uint32_t cols = z.width >> level, rows = z.height >> level, n = cols * rows;
    QFXQuad<short>* PM = z.phaseMap;
    QFXCube<short>* PW = z.planeWeights;
    std::unique_ptr<QFXQuad<short>> pm;
    std::unique_ptr<QFXCube<short>> pw;
    if (level != z.targetLevel) {
      pm.reset(new QFXQuad<short>);
      pm->InitComplex(cols, rows, O, P, nullptr, nullptr);
      if (!pm->real || !pm->imag) return 1;
      pm->SetQshift(14);
      pw.reset(new QFXCube<short>);
      pw->Init(cols, rows, P, nullptr);
      if (!pw->real) return 1;
      // A worker cannot return from the enclosing function, so failures are noted in a shared flag
      // and turned into code 4 once the pool has finished.
      std::atomic<bool> ok{true};
      // One doubling for each level below the target. The number is negative above the target, and
      // the loop then does not run.
      const int doublings = static_cast<int>(z.targetLevel) - static_cast<int>(level);
      QFX::RunOnPool(0, static_cast<int>(P), [&](unsigned, int first, int end) {
        for (int p = first; p < end; ++p) {
          for (uint32_t o = 0; o < O; ++o) {
            QFXMatrix<short>* src = z.phaseMap->cubes[p]->planes[o];
            QFXMatrix<short>* dst = pm->cubes[p]->planes[o];
            for (bool imag : {false, true}) {
              QFXMatrix<short> s, t;
              PartView(s, src, imag);
              PartView(t, dst, imag);
              if (!M::RescaleBiL(&t, &s)) ok = false;
              // The views carry the scale that the resizing chose, so it is written back to the
              // matrix they look at.
              dst->qshift = t.qshift;
            }
          }
          if (!M::RescaleBiL(pw->planes[p], z.planeWeights->planes[p])) ok = false;
          for (int k = 0; k < doublings; ++k) {
            if (!M::AddAngles(pm->cubes[p], pm->cubes[p])) ok = false;
          }
        }
      });
      if (!ok) return 4;
      PM = pm.get();
      PW = pw.get();
    }
    const int q = PM->cubes[0]->planes[0]->qshift, qw = PW->planes[0]->qshift;
    QFX::RunOnPool(0, static_cast<int>(n), [&](unsigned, int first, int end) {
      for (uint32_t o = 0; o < O; ++o) {
        short* outRe = out->planes[o]->real;
        short* outIm = out->planes[o]->imag;
        for (int i = first; i < end; ++i) {
          // Unsigned arithmetic wraps in a defined way, so adding modulo 65536 and converting once
          // at the end gives the same 16 bits as cutting back after each plane.
          uint16_t sr = 0, si = 0;  // 16-bit wrapping sums
          for (uint32_t k = 0; k < P; ++k) {
            const QFXMatrix<short>* y = Y->cubes[k]->planes[o];
            const QFXMatrix<short>* f = PM->cubes[k]->planes[o];
            const int32_t yr = y->real[i], yi = y->imag[i], fr = f->real[i], fi = f->imag[i];
            const int32_t a = static_cast<short>(RoundSar(yr * fr, q) - RoundSar(yi * fi, q));
            const int32_t b = static_cast<short>(RoundSar(yr * fi, q) + RoundSar(fr * yi, q));
            const int32_t w = PW->planes[k]->real[i];
            sr = static_cast<uint16_t>(sr + static_cast<uint32_t>(RoundSar(a * w, qw)));
            si = static_cast<uint16_t>(si + static_cast<uint32_t>(RoundSar(b * w, qw)));
          }
          outRe[i] = static_cast<short>(sr);
          outIm[i] = static_cast<short>(si);
        }
      }
    });
    for (uint32_t o = 0; o < O; ++o) out->planes[o]->qshift = Y->cubes[0]->planes[o]->qshift;
  }
  DeleteAndClear(z.phaseMap);
  DeleteAndClear(z.planeWeights);
  return 0;
}

// Generation 9 or 11 on a stack, stopped before the blend of the phase-turned planes.
template <class B>
struct Staged {
  Config_V1INT16 config;
  Details_V1INT16 details;
  B b;
  std::vector<uint8_t> pixels;
  QFXCube<unsigned char> cube;
  explicit Staged(const msim::Stack& s) : config(s.width, s.height, s.planes, 3, s.truth.mask.data()), pixels(s.pixels) {}
  ~Staged() { details.DestroyYHYL(); }
  // The two generations share the first steps and then part: generation 9 picks a best plane for
  // its phase map, generation 11 builds a local one without that choice. if constexpr keeps the
  // calls missing from the other class from being compiled.
  void ToBlend() {
    ASSERT_EQ(b.Init(&config, &details), 0u);
    cube.Init(config.width, config.height, config.planeCount, pixels.data());
    ASSERT_EQ(b.PerformDecomposition(&cube), 0u);
    ASSERT_TRUE(config.mask->CopyTo(details.mask));
    ASSERT_EQ(b.CreateTargetLev(&details), 0u);
    if constexpr (std::is_same_v<B, QFXB9INT16>) {
      unsigned best = 0;
      ASSERT_EQ(b.FindBestPlane(best), 0u);
      ASSERT_EQ(b.GeneratePhaseCorrectionMap(), 0u);
      ASSERT_EQ(b.PrepareAnisotropicData(&details), 0u);
    } else {
      ASSERT_EQ(b.GenerateLocalPhaseCorrectionMap(), 0u);
      ASSERT_EQ(b.GetPlaneWeights(&details), 0u);
    }
  }
  // The rest of the run up to the reconstruction, before any post-processing.
  void ToReconstruction() {
    ASSERT_EQ(b.AnisotropicFilter(&details), 0u);
    ASSERT_EQ(b.NormalizeOutputCoefficients(&details), 0u);
    ASSERT_EQ(b.Reconstruction(&details, &config), 0u);
  }
};

// first and levels are slot numbers, with slot l holding level l + 1. The scales are compared as
// well, since equal integers at different Qs are different values.
void ExpectSameBands(QFXCube<short>** a, QFXCube<short>** b, uint32_t first, uint32_t levels, const std::string& what) {
  for (uint32_t l = first; l < levels; ++l) {
    ASSERT_TRUE(a[l] && b[l]) << what;
    ASSERT_EQ(a[l]->PlaneCount(), b[l]->PlaneCount()) << what;
    for (unsigned o = 0; o < a[l]->PlaneCount(); ++o) {
      const QFXMatrix<short>* x = a[l]->planes[o];
      const QFXMatrix<short>* y = b[l]->planes[o];
      EXPECT_EQ(x->qshift, y->qshift) << what;
      for (unsigned i = 0; i < x->count; ++i) {
        ASSERT_EQ(x->real[i], y->real[i]) << what << " level " << l + 1 << " orientation " << o << " at " << i;
        ASSERT_EQ(x->imag[i], y->imag[i]) << what << " level " << l + 1 << " orientation " << o << " at " << i;
      }
    }
  }
}

// Shifts of the blend forced onto the target level's phase map, plane weights and (for
// generation 9) orientation weights; kKeep leaves the run's own.
constexpr int kKeep = 1000;
// qo has an effect for generation 9 only. kKeep lies far from all forced values, negative ones
// included.
struct Shifts {
  int q, qw, qo;
};
// After the run's own shifts come no shift at all, shifts at and beyond the width of a 32-bit
// product, and negative ones, alone and mixed, so that a fast path chosen by one of the three is
// tested against the others.
const Shifts kShiftCases[] = {{kKeep, kKeep, kKeep}, {0, 0, 0}, {3, 15, 7}, {30, 30, 30}, {31, 31, 31},
                              {31, 14, 14}, {14, 31, 14}, {33, 2, 40}, {-2, 14, 14}, {14, -1, 14}, {14, 14, -3}};

template <class B>
void Force(B& b, const Shifts& c) {
  for (unsigned p = 0; p < b.phaseMap->CubeCount(); ++p)
    for (unsigned o = 0; o < b.phaseMap->cubes[p]->PlaneCount(); ++o)
      if (c.q != kKeep) b.phaseMap->cubes[p]->planes[o]->qshift = c.q;
  for (unsigned p = 0; p < b.planeWeights->PlaneCount(); ++p)
    if (c.qw != kKeep) b.planeWeights->planes[p]->qshift = c.qw;
  if constexpr (std::is_same_v<B, QFXB9INT16>) {
    for (unsigned o = 0; o < b.orientationWeights->PlaneCount(); ++o)
      if (c.qo != kKeep) b.orientationWeights->planes[o]->qshift = c.qo;
  }
  // Saturated coefficients, phasors and weights along one row of the target level.
  QFXQuad<short>* bands = nullptr;
  if constexpr (std::is_same_v<B, QFXB9INT16>) {
    bands = b.levelBands[b.targetLevel - 1];
  } else {
    bands = b.levelQuads[b.targetLevel - 1];
  }
  QFXMatrix<short>* y = bands->cubes[0]->planes[1];
  QFXMatrix<short>* f = b.phaseMap->cubes[0]->planes[1];
  // -32768 squared is 2^30, and so is the rounding term of a shift by 31; together they pass the
  // largest 32-bit value. This is where lanes and scalar code could part.
  const short extremes[] = {-32768, 32767, -32767, 32767};
  // The indices advance at different rates, so the extremes meet in many combinations; real and
  // imaginary coefficients go through all 16 pairings within 16 pixels. The bound keeps a narrow
  // level within its row.
  for (unsigned i = 0; i < std::min(y->cols, 24u); ++i) {
    const unsigned at = y->cols * (y->rows / 2) + i;
    y->real[at] = extremes[i % 4];
    y->imag[at] = extremes[(i / 4) % 4];
    f->real[at] = extremes[(i / 2) % 4];
    f->imag[at] = extremes[(i + 1) % 4];
    b.planeWeights->planes[0]->real[at] = extremes[(i / 3) % 4];
    if constexpr (std::is_same_v<B, QFXB9INT16>) b.orientationWeights->planes[1]->real[at] = extremes[(i / 5) % 4];
  }
}

// The blends against their scalar loops on composites of real prints: generation 9 on the
// Tellis and Quenby grids with 1 to 8 planes, generation 11 with 4 and 8, at the run's own
// shifts and at forced ones that take the scalar path or the lanes at their limits.
TEST(CompositeReference, BlendsMatchTheScalarLoops) {
  formationtest::PoolScope pool(2);
  struct Grid {
    int w, h, planes;
  } grids[] = {{352, 544, 4}, {280, 352, 1}, {280, 352, 3}, {280, 352, 8}};
  for (const Grid& g : grids) {
    const msim::Stack s = SynthStack("103_2.tif", g.w, g.h, g.planes, 5);
    for (const Shifts& c : kShiftCases) {
      const std::string what = "B9 " + std::to_string(g.w) + " planes " + std::to_string(g.planes) + " q " +
                               std::to_string(c.q) + " " + std::to_string(c.qw) + " " + std::to_string(c.qo);
      // Both processors are built anew for every case, because Force overwrites their maps and the
      // blend uses them up.
      Staged<QFXB9INT16> now(s), then(s);
      now.ToBlend();
      then.ToBlend();
      Force(now.b, c);
      Force(then.b, c);
      ASSERT_EQ(now.b.AnisotropicFilter(&now.details), OldB9Anisotropic(then.b)) << what;
      ExpectSameBands(now.b.compositeBands, then.b.compositeBands, now.b.startLevel - 1, now.b.levelCount, what);
    }
  }
  for (int planes : {4, 8}) {
    const msim::Stack s = SynthStack("105_4.tif", msim::kQuenbyWidth, msim::kQuenbyHeight, planes, 9);
    for (const Shifts& c : kShiftCases) {
      const std::string what =
          "B11 planes " + std::to_string(planes) + " q " + std::to_string(c.q) + " " + std::to_string(c.qw);
      Staged<QFXB11INT16> now(s), then(s);
      now.ToBlend();
      then.ToBlend();
      Force(now.b, c);
      Force(then.b, c);
      ASSERT_EQ(now.b.AnisotropicFilter(&now.details), OldB11Anisotropic(then.b)) << what;
      ExpectSameBands(now.b.compositeBands, then.b.compositeBands, now.b.startLevel - 1, now.b.levelCount, what);
    }
  }
}

struct Image {
  unsigned cols, rows;
  int qshift;
  std::vector<short> v;
  std::vector<unsigned char> mask;
};

std::vector<Image> PostImages() {
  std::vector<Image> out;
  formationtest::PoolScope pool(2);
  // Reconstructions of real prints on both grids.
  const struct {
    const char* name;
    int w, h;
  } prints[] = {{"101_1.tif", 352, 544}, {"106_6.tif", 280, 352}};
  for (const auto& p : prints) {
    const msim::Stack s = SynthStack(p.name, p.w, p.h, 4, 3);
    Staged<QFXB9INT16> st(s);
    st.ToBlend();
    // Stops before the post-processing, so the images still have the scale and range of a
    // reconstruction.
    st.ToReconstruction();
    const QFXMatrix<short>* y = st.details.output;
    out.push_back({y->cols, y->rows, y->qshift, std::vector<short>(y->real, y->real + y->count),
                   std::vector<unsigned char>(st.details.mask->real, st.details.mask->real + st.details.mask->count)});
  }
  // Small and odd planes of random values, over the full range and below the start of -1000.
  std::mt19937 rng(11);
  const unsigned sizes[][2] = {{1, 1}, {2, 3}, {9, 1}, {1, 9}, {17, 13}, {64, 48}};
  for (const auto& size : sizes) {
    for (int range : {0, 1}) {
      Image im{size[0], size[1], range ? 0 : 5, {}, {}};
      for (unsigned i = 0; i < size[0] * size[1]; ++i) {
        // One variant covers the whole 16-bit range at qshift 0. The other runs from -3000 to 199
        // at qshift 5, so that many windows hold nothing above -1000.
        im.v.push_back(range ? static_cast<short>(rng()) : static_cast<short>(-3000 + static_cast<int>(rng() % 3200)));
        im.mask.push_back(rng() % 5 ? 1 : 0);
      }
      out.push_back(im);
    }
  }
  return out;
}

// The post-processing overwrites its image, so each run gets freshly allocated matrices filled
// from the shared Image.
struct Owned {
  QFXMatrix<short> y;
  QFXMatrix<unsigned char> mask;
  explicit Owned(const Image& im) {
    y.Init(im.cols, im.rows, nullptr);
    std::copy(im.v.begin(), im.v.end(), y.real);
    y.qshift = im.qshift;
    mask.Init(im.cols, im.rows, nullptr);
    std::copy(im.mask.begin(), im.mask.end(), mask.real);
  }
};

void ExpectSameImage(const QFXMatrix<short>& a, const QFXMatrix<short>& b, const std::string& what) {
  EXPECT_EQ(a.qshift, b.qshift) << what;
  for (unsigned i = 0; i < a.count; ++i) ASSERT_EQ(a.real[i], b.real[i]) << what << " at " << i;
}

// Both post-processings against their earlier loops, at dilation widths 0 to 8 (even ones
// leave out a window place) and the background boxes the grids use.
TEST(CompositeReference, PostProcessingMatchesTheEarlierLoops) {
  const std::vector<Image> images = PostImages();
  for (size_t k = 0; k < images.size(); ++k) {
    const Image& im = images[k];
    const unsigned small = std::min(im.cols, im.rows);
    for (unsigned dilate : {0u, 1u, 2u, 3u, 4u, 5u, 8u}) {
      for (unsigned box : {1u, 3u, 21u}) {
        // Boxes larger than the shorter side are left out, so the tiny planes are run only with
        // boxes that fit.
        if (box > small) continue;
        const std::string what = "image " + std::to_string(k) + " dilate " + std::to_string(dilate) + " box " +
                                 std::to_string(box);
        for (bool older : {false, true}) {
          Owned a(im), b(im);
          // p and q agree in everything but the percentile mask, which must be the one belonging
          // to the same copy.
          const CompositePostParams p{dilate, box, 14, 14, older, &a.mask, 250000, 30};
          const CompositePostParams q{dilate, box, 14, 14, older, &b.mask, 250000, 30};
          ASSERT_EQ(CompositePostProcess(&a.y, &a.mask, p), OldCompositePostProcess(&b.y, &b.mask, q)) << what;
          ExpectSameImage(a.y, b.y, "generation 9 " + what);
        }
        {
          // Three workers make the splitting into tasks matter, with private ranges and histograms
          // that have to be merged.
          formationtest::PoolScope pool(3);
          Details_V1INT16 da, db;
          Owned a(im), b(im);
          da.output = &a.y;
          da.mask = &a.mask;
          db.output = &b.y;
          db.mask = &b.mask;
          QFXB11INT16 ba, bb;
          ba.dilateSize = bb.dilateSize = dilate;
          ba.backgroundBoxSize = bb.backgroundBoxSize = box;
          const unsigned ra = ba.PostProcess(&da, nullptr), rb = OldB11PostProcess(bb, &db);
          // The records only borrow these matrices, which belong to a and b. They are detached
          // before the ASSERT, because it may leave the function and the records' destructors must
          // not find them.
          da.output = db.output = nullptr;
          da.mask = db.mask = nullptr;
          ASSERT_EQ(ra, rb) << what;
          ExpectSameImage(a.y, b.y, "generation 11 " + what);
        }
      }
    }
  }
}

// The 11 x 11 erosion against its transposing loops: the Quenby mask of a print, random
// masks with holes (and bytes other than 0 and 1), thin, tiny and odd planes, in place.
TEST(CompositeReference, ErodeBy11MatchesTheTransposingLoops) {
  std::mt19937 rng(13);
  std::vector<std::vector<unsigned char>> masks;
  std::vector<std::pair<unsigned, unsigned>> dims;
  const msim::Stack s = SynthStack("104_5.tif", msim::kQuenbyWidth, msim::kQuenbyHeight, 1, 2);
  masks.push_back(s.truth.mask);
  dims.emplace_back(s.width, s.height);
  // 11 x 1 and 1 x 11 have 11 elements, so just one index has a full window. The other sizes cover
  // lines shorter than the window and long, narrow planes.
  const unsigned sizes[][2] = {{11, 1}, {1, 11}, {3, 4}, {5, 7}, {12, 12}, {40, 40}, {17, 300}, {300, 17}, {280, 352}};
  for (const auto& size : sizes) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<unsigned char> m(size_t{size[0]} * size[1]);
      // Kind 0 is all ones, kind 1 has a hole in about one pixel of fifty, and kind 2 mixes 0, 1
      // and 2 so that sums and not just flags are compared.
      for (auto& v : m) v = kind == 0 ? 1 : kind == 1 ? (rng() % 50 ? 1 : 0) : static_cast<unsigned char>(rng() % 3);
      masks.push_back(m);
      dims.emplace_back(size[0], size[1]);
    }
  }
  QFXB11INT16 b;
  for (size_t k = 0; k < masks.size(); ++k) {
    const unsigned w = dims[k].first, h = dims[k].second;
    QFXMatrix<unsigned char> src, outA, outB;
    src.Init(w, h, nullptr);
    outA.Init(w, h, nullptr);
    outB.Init(w, h, nullptr);
    std::copy(masks[k].begin(), masks[k].end(), src.real);
    // Both outputs start at 9, a value the erosion does not write, so elements that one version
    // leaves alone and the other writes are found too.
    std::memset(outA.real, 9, outA.count);
    std::memset(outB.real, 9, outB.count);
    b.ErodeBy11(&src, &outA);
    OldErodeBy11(&src, &outB);
    for (unsigned i = 0; i < outA.count; ++i) ASSERT_EQ(outA.real[i], outB.real[i]) << "mask " << k << " at " << i;
    QFXMatrix<unsigned char> inA, inB;
    inA.Init(w, h, nullptr);
    inB.Init(w, h, nullptr);
    std::copy(masks[k].begin(), masks[k].end(), inA.real);
    std::copy(masks[k].begin(), masks[k].end(), inB.real);
    // Source and destination are the same matrix here, so a version that wrote results before
    // reading all the samples it needs would differ.
    b.ErodeBy11(&inA, &inA);
    OldErodeBy11(&inB, &inB);
    for (unsigned i = 0; i < inA.count; ++i) ASSERT_EQ(inA.real[i], inB.real[i]) << "in place, mask " << k << " at " << i;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
