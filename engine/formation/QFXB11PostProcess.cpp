// Generation 11: coefficient normalisation, post-processing to 0..255 and the erosions.
// Reductions keep one entry per task index and are merged by sums, minima and maxima.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/formation/QFXB11INT16.h"
#include "engine/formation/QFXB9INT16.h"
#include "engine/formation/QFXB9Simd.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXNumeric.h"
#include "engine/imgmath/QFXPool.h"

namespace {

using M = QFXMathINT16;

// Evens out the composite's coefficients by a local gain and later turns the reconstructed image
// into greys of 0..255; mask erosions and low-limit searches stand beside these stages. The gain
// is the soft mask times the mean magnitude over the local magnitude, and computing it uses up
// softMask and targetMask. The grey stage works in place on the details' output: it subtracts a
// dilated, smoothed background, normalises the dark residue, then stretches between two histogram
// percentiles of the finger. Parallel passes gather into per-task slots that are merged before the
// next step reads them.
int Log2Floor(uint64_t v) {
  int k = 0;
  // 0 and 1 both give 0, so callers need no test for zero; 40 gives 5.
  while (v > 1) {
    v >>= 1;
    ++k;
  }
  return k;
}

// The source is copied into the padded buffer before the first write to dst, which is what lets
// both be the same matrix.
template <class T>
void ErodeImpl(QFXMatrix<T>* dst, QFXMatrix<T>* src, unsigned s) {
  const unsigned rows = src->rows, cols = src->cols;
  if (s == 0) {
    for (unsigned i = 0; i < dst->count; ++i) dst->real[i] = 255;
    return;
  }
  // For s = 5 the window runs from x - 2 to x + 2; for s = 4, r is 1 and it runs from x - 1 to x +
  // 2.
  const unsigned r = (s - 1) / 2;
  // One spare row and column of zeros covers the uncentred window of an even size.
  const size_t pc = cols + 2 * r + 1, pr = rows + 2 * r + 1;
  std::vector<T> pad(pc * pr, 0);
  for (unsigned y = 0; y < rows; ++y)
    std::memcpy(&pad[(y + r) * pc + r], src->real + static_cast<size_t>(y) * cols, cols * sizeof(T));
  for (unsigned y = 0; y < rows; ++y) {
    for (unsigned x = 0; x < cols; ++x) {
      int32_t m = 255;
      for (unsigned dy = 0; dy < s && y + dy < pr; ++dy)
        for (unsigned dx = 0; dx < s && x + dx < pc; ++dx) m = std::min<int32_t>(m, pad[(y + dy) * pc + x + dx]);
      dst->real[static_cast<size_t>(y) * cols + x] = static_cast<T>(m);
    }
  }
}

// Rows [first, end) of the grey dilation of PostProcess: row y takes image rows y - r to
// y - r + 2 and columns x - r to x - r + w - 1, zero outside the image; -1000 at least.
void DilateRows(const short* in, short* out, unsigned C, unsigned R, unsigned r, unsigned w, unsigned first,
                unsigned end) {
  constexpr short kStart = -1000;
  if (w == 0) {
    std::fill(out + static_cast<size_t>(first) * C, out + static_cast<size_t>(end) * C, kStart);
    return;
  }
  // Only the C entries from colMax on are rewritten for each row, so the zeros on both sides stay
  // and act as the border. The extra length keeps the eight-lane loads of the last windows inside
  // the buffer.
  std::vector<short> pad(static_cast<size_t>(C) + 2 * r + w + 16, 0);
  short* colMax = pad.data() + r;
  for (unsigned y = first; y < end; ++y) {
    const short* src[3];
    for (unsigned dy = 0; dy < 3; ++dy) {
      // Signed, because the first rows reach above the image: y = 0 with r = 1 gives -1, a null
      // source that counts as zeros.
      const long row = static_cast<long>(y) + static_cast<long>(dy) - static_cast<long>(r);
      src[dy] = row >= 0 && row < static_cast<long>(R) ? in + static_cast<size_t>(row) * C : nullptr;
    }
    unsigned x = 0;
#if defined(__SSE2__)
    {
      const __m128i start = _mm_set1_epi16(kStart), zero = _mm_setzero_si128();
      for (; x + 8 <= C; x += 8) {
        __m128i m = start;
        for (unsigned dy = 0; dy < 3; ++dy)
          m = _mm_max_epi16(m, src[dy] ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[dy] + x)) : zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(colMax + x), m);
      }
    }
#endif
    for (; x < C; ++x) {
      short m = kStart;
      // A missing row takes part as 0 rather than being skipped, so beside the border the maximum
      // is at least 0 even when all pixels are negative.
      for (unsigned dy = 0; dy < 3; ++dy) m = std::max<short>(m, src[dy] ? src[dy][x] : 0);
      colMax[x] = m;
    }
    // The second half of a separable maximum: pad begins r places before colMax, so pad[x + k]
    // belongs to column x - r + k. With r = 1 and w = 3 the output at x covers columns x - 1 to x
    // + 1.
    short* o = out + static_cast<size_t>(y) * C;
    x = 0;
#if defined(__SSE2__)
    for (; x + 8 <= C; x += 8) {
      __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pad.data() + x));
      for (unsigned k = 1; k < w; ++k)
        m = _mm_max_epi16(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pad.data() + x + k)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), m);
    }
#endif
    for (; x < C; ++x) {
      short m = pad[x];
      for (unsigned k = 1; k < w; ++k) m = std::max(m, pad[x + k]);
      o[x] = m;
    }
  }
}

}  // namespace

// A missing matrix or unequal counts also return true, with dst left untouched; only the counts
// are compared, not rows and columns.
bool QFXB11INT16::Erode(QFXMatrix<unsigned char>* dst, QFXMatrix<unsigned char>* src, unsigned s) {
  if (!dst || !src || !dst->real || !src->real || dst->count != src->count) return true;
  ErodeImpl(dst, src, s);
  return true;
}

bool QFXB11INT16::Erode(QFXMatrix<short>* dst, QFXMatrix<short>* src, unsigned s) {
  if (!dst || !src || !dst->real || !src->real || dst->count != src->count) return true;
  ErodeImpl(dst, src, s);
  return true;
}

bool QFXB11INT16::ErodeBy11(QFXMatrix<unsigned char>* src, QFXMatrix<unsigned char>* dst) {
  if (!src || !dst || !src->real || !dst->real || dst->count != src->count) return true;
  const unsigned rows = src->rows, cols = src->cols;
  const size_t N = static_cast<size_t>(rows) * cols;
  // Up to ten places, none has five neighbours on both sides, so dst stays unwritten.
  if (N <= 10) return true;
  // Two 11-place byte sums (mod 256) along the pixel order, first down the columns (column
  // after column, running on across their ends), then along the rows (running on across
  // theirs); a pixel is kept where all 121 were 1. The first and last five places of each
  // order are 0 after the first sum and unwritten after the second.
  const unsigned char* in = src->real;
  // The first sum goes to its own buffer, so src has been read completely before dst is written.
  std::vector<unsigned char> V(N);  // the column sums, row by row
  for (unsigned y = 0; y < rows; ++y) {
    unsigned char* v = V.data() + static_cast<size_t>(y) * cols;
    // These rows never cross a column end, so whole rows can be added directly; the others need
    // the walk below.
    if (y >= 5 && y + 5 < rows) {
      // Inside the column: the eleven rows around it.
      const unsigned char* top = in + static_cast<size_t>(y - 5) * cols;
      unsigned x = 0;
#if defined(__SSE2__)
      for (; x + 16 <= cols; x += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + x));
        for (unsigned k = 1; k < 11; ++k)
          a = _mm_add_epi8(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + static_cast<size_t>(k) * cols + x)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), a);
      }
#endif
      for (; x < cols; ++x) {
        unsigned a = 0;
        for (unsigned k = 0; k < 11; ++k) a += top[static_cast<size_t>(k) * cols + x];
        v[x] = static_cast<unsigned char>(a);
      }
      continue;
    }
    for (unsigned x = 0; x < cols; ++x) {
      // The place in column order. With 20 rows, y = 18 and x = 3 give t = 78; the walk starts at
      // 73 and adds rows 13 to 19 of column 3, then rows 0 to 3 of column 4.
      const size_t t = static_cast<size_t>(x) * rows + y;
      unsigned a = 0;
      if (t >= 5 && t + 5 < N) {
        // Walk the column order from t - 5, stepping into the next column at its end.
        size_t row = (t - 5) % rows, col = (t - 5) / rows;
        for (int k = 0; k < 11; ++k) {
          a += in[row * cols + col];
          if (++row == rows) {
            row = 0;
            ++col;
          }
        }
      }
      v[x] = static_cast<unsigned char>(a);
    }
  }
  unsigned char* out = dst->real;
  size_t i = 5;
#if defined(__SSE2__)
  const __m128i full = _mm_set1_epi8(121), one = _mm_set1_epi8(1);
  // The last load reaches V[i + 20], hence the five places beyond the sixteen lanes.
  for (; i + 16 + 5 <= N; i += 16) {
    const unsigned char* w = V.data() + i - 5;
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    for (unsigned k = 1; k < 11; ++k) a = _mm_add_epi8(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_and_si128(_mm_cmpeq_epi8(a, full), one));
  }
#endif
  for (; i + 5 < N; ++i) {
    unsigned a = 0;
    for (size_t k = i - 5; k <= i + 5; ++k) a += V[k];
    // With a 0/1 mask each column sum is at most 11, so 121 needs all eleven to be full; a single
    // missing pixel gives 120 and clears the place.
    out[i] = (a & 255u) == 121 ? 1 : 0;
  }
  return true;
}

// Needs compositeBands, softMask and targetMask from earlier stages. Returns 4 if one is missing
// or the sizes differ.
unsigned QFXB11INT16::NormalizeOutputCoefficients(Details_V1INT16*) {
  if (!compositeBands || !softMask || !targetMask) return 4;
  // Levels count from 1, the array from 0; the cube is still owned by compositeBands.
  compositeTarget = compositeBands[targetLevel - 1];
  if (!compositeTarget || compositeTarget->PlaneCount() == 0) return 4;
  const unsigned O = compositeTarget->PlaneCount();
  const unsigned C = compositeTarget->planes[0]->cols, R = compositeTarget->planes[0]->rows, n = C * R;
  if (softMask->count != n || targetMask->count != n) return 4;
  const int q = compositeTarget->planes[0]->qshift;

  std::vector<uint32_t> energy(static_cast<size_t>(n) * O);
  uint32_t emax = 0;
  for (unsigned o = 0; o < O; ++o) {
    const QFXMatrix<short>* z = compositeTarget->planes[o];
    for (unsigned i = 0; i < n; ++i) {
      const int32_t a = z->real[i], b = z->imag[i];
      // Each square fits 31 bits, but two of -32768 add up to 2^31, so the sum is made unsigned.
      const uint32_t e = static_cast<uint32_t>(a * a) + static_cast<uint32_t>(b * b);
      energy[static_cast<size_t>(o) * n + i] = e;
      emax = std::max(emax, e);
    }
  }
  int s = -12;
  if (emax >= 2) {
    const int u = Log2Floor(emax) - 13;
    // Rounded up to an even number so that halving it for the root's scale is exact. For emax =
    // 2^20, u is 7 and s is 8, and Qs becomes q + 2: the largest root, 1024, is stored as 4096.
    // When the planes share q, roots stay at or below 8192, so six orientations fit the 16-bit
    // sum.
    s = u + (u & 1);
  }
  const int Qs = (2 * q - s) / 2 + 6;

  std::vector<uint16_t> sum(n);
  const unsigned tasks = B11TaskCount(n);
  std::vector<uint32_t> totals(tasks, 0), counts(tasks, 0);
  QFX::RunOnPool(0, static_cast<int>(n), [&](unsigned t, int first, int end) {
    uint32_t total = 0, count = 0;
    for (int i = first; i < end; ++i) {
      uint16_t acc = 0;
      for (unsigned o = 0; o < O; ++o) {
        unsigned short r = 0;
        int e = 0;
        M::MySqrt_Q2(&r, &e, energy[static_cast<size_t>(o) * n + i], 2 * compositeTarget->planes[o]->qshift);
        uint32_t v;
        // Roots arrive with their own exponent e and are brought to Qs before adding, shifting
        // left when e is smaller and right with rounding otherwise.
        if (e < Qs) {
          v = static_cast<uint32_t>(r) << ((Qs - e) & 31);
        } else {
          const int d = e - Qs;
          v = d == 0 ? r : (d > 31 ? 0 : (static_cast<uint32_t>(r) + (1u << (d - 1))) >> d);
        }
        acc = static_cast<uint16_t>(acc + v);
      }
      total += acc;
      count += targetMask->real[i];
      // The sum is a divisor later, so 0 becomes 1; the total above still takes the true value.
      sum[i] = acc == 0 ? 1 : acc;
    }
    totals[t] += total;
    counts[t] += count;
  });
  uint32_t S = 0, count = 0;
  for (unsigned t = 0; t < tasks; ++t) {
    S += totals[t];
    count += counts[t];
  }
  maskPixelCount = count == 0 ? 1 : count;
  energy.clear();
  energy.shrink_to_fit();

  const int k1 = Log2Floor(maskPixelCount), k2 = Log2Floor(S);
  // Scales the total so that the mean keeps 14 to 15 bits with the default gainShift. For 1000
  // mask pixels and S = 3000000, h = 14 + 9 - 21 = 2 and mean = 12000000 / 1000 = 12000, which is
  // 3000 in units of a quarter.
  const int h = static_cast<int>(gainShift) + k1 - k2;
  uint32_t Sp = S;
  if (h > 0) Sp = h > 31 ? 0 : S << h;
  if (h < 0) Sp = -h > 31 ? 0 : S >> -h;
  const uint16_t mean = static_cast<uint16_t>(Sp / maskPixelCount);

  QFXMatrix<short> gain;
  gain.Init(C, R, nullptr);
  if (!gain.real) return 4;
  // Takes out the scale of the mean and of the soft mask and leaves gainShift. With h = 2, a soft
  // mask of 16384 in Q14 and a local sum of 6000, the quotient is 32768 and the shift by 2 gives
  // 8192, a gain of 0.5.
  const int ep = h + softMask->qshift - static_cast<int>(gainShift);
  QFX::RunOnPool(0, static_cast<int>(n), [&](unsigned, int first, int end) {
    for (int i = first; i < end; ++i) {
      const int64_t num = static_cast<int64_t>(softMask->real[i]) * mean;
      uint64_t g;
      if (ep >= 1) {
        const int64_t quo = num / sum[i];
        g = ep > 62 ? 0 : static_cast<uint64_t>(quo + (int64_t{1} << (ep - 1))) >> ep;
      } else {
        // Beyond 31 bits of shift the quotient is far above the limit (0 stays 0).
        g = -ep > 31 ? (num != 0 ? UINT64_MAX : 0)
                     : (static_cast<uint64_t>(num) << -ep) / sum[i];
      }
      // With the default limit of 16384 in Q14 the gain can lower a coefficient but never raise
      // it.
      gain.real[i] = static_cast<short>(std::min<uint64_t>(g, gainLimit));
    }
  });
  gain.qshift = static_cast<int>(gainShift);
  // The gain matrix has taken over its content. With the pointers cleared, a second call without
  // new masks returns 4.
  delete softMask;
  softMask = nullptr;
  if (ApplyCompositeGain(compositeBands, startLevel, levelCount, targetLevel, width, height, &gain) != 0) return 4;
  delete targetMask;
  targetMask = nullptr;
  return 0;
}

unsigned QFXB11INT16::PostProcess(Details_V1INT16* d, Config_V1INT16*) {
  if (!d || !d->output || !d->mask || !d->output->real || !d->mask->real) return 4;
  QFXMatrix<short>* img = d->output;
  const unsigned R = img->rows, C = img->cols, n = R * C;
  if (d->mask->count != n || n == 0) return 4;
  const unsigned char* fm = d->mask->real;
  const int qi = img->qshift;

  // 1. Grey dilation: three rows from (dilateSize - 1) / 2 above, dilateSize columns from as
  // far to the left, zeros beyond the border, the maximum starting at -1000.
  const unsigned r = dilateSize > 0 ? (dilateSize - 1) / 2 : 0;
  // A separate image, since each output row reads neighbouring input rows and the residue step
  // still needs the undilated pixels.
  QFXMatrix<short> D;
  D.Init(C, R, nullptr);
  if (!D.real) return 4;
  QFX::RunOnPool(0, static_cast<int>(R), [&](unsigned, int first, int end) {
    DilateRows(img->real, D.real, C, R, r, dilateSize, static_cast<unsigned>(first), static_cast<unsigned>(end));
  });
  // Set before the box filter, which may change it; dq then tells how far the background's scale
  // has moved from the image's.
  D.qshift = qi;
  // 2. Background.
  if (backgroundBoxSize && !M::BoxFilterRS(&D, backgroundBoxSize)) return 4;
  // 3. Dark residue.
  const int dq = D.qshift - qi;
  int32_t m = 0;
  unsigned i = 0;
#if defined(__SSE2__)
  // The lanes round with 32-bit halves: shifts up to 30, as the loop's own do.
  if (dq >= -30 && dq <= 30) m = b9simd::ResidueLanes(img->real, D.real, n, dq >= 0 ? dq : -dq, dq >= 0, i);
#endif
  for (; i < n; ++i) {
    int32_t v;
    if (dq < 0) {
      v = ((static_cast<int32_t>(img->real[i]) + (1 << (-dq - 1))) >> -dq) - D.real[i];
    } else {
      const int32_t b = dq == 0 ? D.real[i] : (static_cast<int32_t>(D.real[i]) + (1 << (dq - 1))) >> dq;
      v = img->real[i] - b;
    }
    const short sv = static_cast<short>(v);
    // Only pixels darker than the background survive: 90 against 100 gives -10, 120 against 100
    // gives 0.
    img->real[i] = sv < 0 ? sv : 0;
    m = std::min<int32_t>(m, img->real[i]);
  }
  // In this case the pixels were shifted down to the background's scale, so the image takes over
  // its qshift.
  if (dq < 0) img->qshift = D.qshift;

  // 4. Normalisation to Q gainShift, with per-task minima and maxima over the finger.
  if (m == 0) m = -96;
  const int32_t nn = -m;
  int L = 0;
  int32_t rho = 0;
  if (nn >= 2) {
    L = Log2Floor(static_cast<uint32_t>(nn));
    rho = 1 << (L - 1);
  }
  // For m = -200, L is 7 and k is 2^21 / 200 = 10485, so a residue of -50 becomes (150 * 10485 +
  // 64) >> 7 = 12287, about 0.75 in Q14. Taking L from nn keeps k within 16 bits for the default
  // gainShift.
  const int32_t k = static_cast<short>((int64_t{1} << (gainShift + L)) / nn);
  const unsigned tasks = B11TaskCount(n);
  std::vector<int32_t> tmin(tasks, 16384), tmax(tasks, -16384);
  auto normalised = [&](int32_t v) { return static_cast<short>(((v - m) * k + rho) >> L); };
  // Every residue lies in [m, 0]: below the pixel count the normalisation comes from a table.
  std::vector<short> levels;
  if (static_cast<uint32_t>(nn) < n / 2) {
    levels.resize(static_cast<size_t>(nn) + 1);
    for (int32_t j = 0; j <= nn; ++j) levels[static_cast<size_t>(j)] = normalised(m + j);
  }
  QFX::RunOnPool(0, static_cast<int>(n), [&](unsigned t, int first, int end) {
    int32_t lo = tmin[t], hi = tmax[t];
    for (int i = first; i < end; ++i) {
      const int32_t r = img->real[i];
      const uint32_t j = static_cast<uint32_t>(r - m);
      // An empty table fails this test for each j, so the formula serves instead with the same
      // result.
      const short v = j < levels.size() ? levels[j] : normalised(r);
      img->real[i] = v;
      // Pixels off the finger are normalised too but do not move the extremes; later steps must
      // therefore test fm before using mn and mx.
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
  img->qshift = static_cast<int>(gainShift);

  // 5. Histogram of the finger, one private histogram per task.
  std::unique_ptr<uint32_t[]> hist(new (std::nothrow) uint32_t[256 * tasks]());
  if (!hist) return 1;
  const int32_t range = mx - mn;
  auto binOf = [&](int32_t v) {
    // Rounds to the nearest of 256 bins: 5000 above mn in a range of 10000 gives bin 128. A flat
    // finger has range 0 and falls into bin 0.
    const int32_t bin = range == 0 ? 0 : ((v - mn) * 255 + range / 2) / range;
    return static_cast<uint8_t>(std::min(255, std::max(0, bin)));
  };
  // Every finger value lies in [mn, mx]: below the pixel count the bins come from a table.
  std::vector<uint8_t> bins;
  // An empty finger leaves mn above mx, so the range can be negative and must not size the table.
  if (range >= 0 && static_cast<uint32_t>(range) < n / 2) {
    bins.resize(static_cast<size_t>(range) + 1);
    for (int32_t k = 0; k <= range; ++k) bins[static_cast<size_t>(k)] = binOf(mn + k);
  }
  QFX::RunOnPool(0, static_cast<int>(n), [&](unsigned t, int first, int end) {
    uint32_t* h = hist.get() + 256 * t;
    for (int i = first; i < end; ++i) {
      if (!fm[i]) continue;
      const int32_t v = img->real[i];
      const uint32_t k = static_cast<uint32_t>(v - mn);
      ++h[k < bins.size() ? bins[k] : binOf(v)];
    }
  });
  // Task 0's block receives the others and is the one read from here on.
  for (unsigned t = 1; t < tasks; ++t)
    for (int b = 0; b < 256; ++b) hist[b] += hist[256 * t + b];

  // 6, 7. Percentile bins.
  const uint32_t N = d->mask->SumRealElements();
  const int32_t lowCount = QFX::TruncToInt<int32_t>(static_cast<float>(N) * lowPercentile);
  const int32_t highCount = QFX::TruncToInt<int32_t>(static_cast<float>(N) * highPercentile);
  int lowBin = 0;
  if (lowCount > 0) {
    int64_t run = 0;
    // Ends one past the bin that reaches the count: with lowCount = 100 and bins of 60 and 50, the
    // run is 110 after bin 1 and lowBin is 2.
    while (lowBin < 256) {
      run += hist[lowBin];
      ++lowBin;
      if (run >= lowCount) break;
    }
  }
  int highBin = 255;
  if (static_cast<int64_t>(highCount) < static_cast<int64_t>(N)) {
    int64_t remaining = N;
    // The mirror image from the top: with N = 10000, highCount = 9900 and 70 and 40 pixels in bins
    // 255 and 254, 9890 remain and highBin is 253.
    while (highBin > 0 && remaining > highCount) {
      remaining -= hist[highBin];
      --highBin;
    }
  }
  hist.reset();

  // 8, 9. Stretch.
  const short lo = static_cast<short>(mn + (range * lowBin - range / 2) / 255);
  const short hi = static_cast<short>(mn + (range * highBin - range / 2) / 255);
  const int32_t span = hi - lo, half = span >> 1;
  auto grey = [&](int32_t v) { return static_cast<short>(span == 0 ? 0 : ((v - lo) * 255 + half) / span); };
  // Values strictly between lo and hi: a table of their greys below the pixel count.
  std::vector<short> greys;
  if (span > 0 && static_cast<uint32_t>(span) < n / 2) {
    greys.resize(static_cast<size_t>(span));
    for (int32_t k = 0; k < span; ++k) greys[static_cast<size_t>(k)] = grey(lo + k);
  }
  QFX::RunOnPool(0, static_cast<int>(n), [&](unsigned, int first, int end) {
    for (int i = first; i < end; ++i) {
      const int32_t v = img->real[i];
      short out;
      // The order of the tests matters: v >= hi comes before v > lo, so with equal limits no pixel
      // reaches the division by span.
      if (!fm[i]) {
        out = 254;
      } else if (v >= hi) {
        out = 255;
      } else if (v > lo) {
        const uint32_t k = static_cast<uint32_t>(v - lo);
        out = k < greys.size() ? greys[k] : grey(v);
      } else {
        out = 0;
      }
      img->real[i] = out;
    }
  });
  img->qshift = 0;
  return 0;
}

// For a scale of 255, a value of 1 or more gives 255 and a negative one 0. The source's qshift is
// not applied, and a scale above 255 would not fit the byte.
bool QFXB11INT16::Im2uint8(QFXMatrix<unsigned char>* dst, QFXMatrix<short>* src, float scale) {
  if (!dst || !src || !dst->real || !src->real) return false;
  const unsigned n = std::min(dst->count, src->count);
  for (unsigned i = 0; i < n; ++i) {
    const float v = std::min(scale, static_cast<float>(src->real[i]) * scale);
    dst->real[i] = static_cast<unsigned char>(v <= 0 ? 0u : QFX::TruncToInt<uint32_t>(v));
  }
  return true;
}

namespace {

// Finds the first bin above 0 at which the running count passes about one percent of the counted
// values. If none does, result keeps the caller's value and the return is still true.
bool LowLimit(const short* v, const unsigned char* mask, unsigned n, int& result, uint16_t bits, unsigned gainShift) {
  if (bits > 16) return false;
  // One bin more than 2^bits, so that 1.0 has a place: with gainShift = 14 and bits = 8, 16384 >>
  // 6 is 256.
  const size_t bins = (size_t{1} << bits) + 1;
  std::vector<uint32_t> h(bins, 0);
  uint32_t c = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (mask && !mask[i]) continue;
    int32_t b = gainShift <= bits ? v[i] : v[i] >> (gainShift - bits);
    // Skipped values do not enter c either, so the threshold refers to counted values alone.
    if (b < 0 || static_cast<size_t>(b) >= bins) continue;  // outside the histogram
    ++h[b];
    ++c;
  }
  // 328 / 32768 with rounding: 10000 values give a threshold of 100, and the run has to exceed it.
  const uint32_t t = static_cast<uint32_t>((uint64_t{328} * c + 16384) >> 15);
  uint64_t run = h[0];
  for (size_t kk = 1; kk < (size_t{1} << bits); ++kk) {
    run += h[kk];
    if (run > t) {
      result = static_cast<int>(kk);
      return true;
    }
  }
  return true;
}

}  // namespace

bool QFXB11INT16::StretchLim(QFXMatrix<short>* image, int& result, uint16_t bits, QFXMatrix<unsigned char>* mask) {
  if (!image || !mask || !image->real || !mask->real || image->count != mask->count) return false;
  return LowLimit(image->real, mask->real, image->count, result, bits, gainShift);
}

// Refuses bits below gainShift, so its values are binned without a shift. A vector without data
// returns true and leaves result alone.
bool QFXB11INT16::StretchLim(QFXVector<short>* values, int& result, uint16_t bits) {
  if (!values || gainShift > bits) return false;
  if (!values->real) return true;
  return LowLimit(values->real, nullptr, values->count, result, bits, gainShift);
}
