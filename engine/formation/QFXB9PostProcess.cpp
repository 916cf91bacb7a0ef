// Generation 9 post-processing: background by grey dilation and a large box mean, the
// residue below it stretched to Q(gainShift), the darkest 1 % clipped and the mapping to
// 0..255 with 254 outside the finger; the grey erosion, the percentile and the byte
// conversion beside it.
#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/formation/QFXB9INT16.h"
#include "engine/formation/QFXB9Simd.h"
#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXNumeric.h"

using namespace QFX::fx;

namespace {

constexpr unsigned kMaxHistogramQ = 16;

// Low limit over n values (masked by mask when given): see QFXB9INT16::StretchLim.
void Percentile(const short* v, unsigned n, const unsigned char* mask, int& low, unsigned q, unsigned s) {
  const uint32_t bins = (1u << q) + 1;
  std::vector<uint32_t> h(bins, 0);
  uint32_t c = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (mask && mask[i] == 0) continue;
    int32_t b = s <= q ? v[i] : (v[i] >> (s - q));
    // Values outside the histogram land in its end bins instead of past them.
    b = std::max<int32_t>(0, std::min<int32_t>(b, static_cast<int32_t>(bins - 1)));
    ++h[static_cast<uint32_t>(b)];
    ++c;
  }
  const uint32_t t = static_cast<uint32_t>((uint64_t{328} * c + 16384) >> 15);
  uint32_t k = 1;
  uint64_t sum = uint64_t{h[0]} + h[1];
  while (sum <= t) {
    ++k;
    if (k >= (1u << q)) return;  // no qualifying bin: the limit stays
    sum += h[k];
  }
  low = static_cast<int>(k);
}

// Erosion of a rows x cols plane with an n x n window over a zero border; min starts 255.
template <class T>
void ErodePlane(T* out, const T* in, unsigned cols, unsigned rows, unsigned n) {
  const size_t count = static_cast<size_t>(cols) * rows;
  if (n == 0) {
    std::fill(out, out + count, static_cast<T>(255));
    return;
  }
  const long o = static_cast<long>((n - 1) / 2);
  std::vector<int32_t> rowMin(count);
  for (unsigned r = 0; r < rows; ++r) {
    for (unsigned c = 0; c < cols; ++c) {
      int32_t m = 255;
      for (unsigned k = 0; k < n; ++k) {
        const long x = static_cast<long>(c) - o + static_cast<long>(k);
        const int32_t v = (x < 0 || x >= static_cast<long>(cols)) ? 0 : in[static_cast<size_t>(r) * cols + x];
        m = std::min(m, v);
      }
      rowMin[static_cast<size_t>(r) * cols + c] = m;
    }
  }
  for (unsigned r = 0; r < rows; ++r) {
    for (unsigned c = 0; c < cols; ++c) {
      int32_t m = 255;
      for (unsigned k = 0; k < n; ++k) {
        const long y = static_cast<long>(r) - o + static_cast<long>(k);
        const int32_t v = (y < 0 || y >= static_cast<long>(rows)) ? 0 : rowMin[static_cast<size_t>(y) * cols + c];
        m = std::min(m, v);
      }
      out[static_cast<size_t>(r) * cols + c] = static_cast<T>(m);
    }
  }
}

template <class T>
bool ErodeMatrix(QFXMatrix<T>* out, QFXMatrix<T>* in, unsigned n) {
  if (!out || !in || !in->real || !out->real || out->count != in->count || in->count != in->rows * in->cols)
    return false;
  ErodePlane(out->real, in->real, in->cols, in->rows, n);
  return true;
}

// Grey dilation of a rows x cols plane over 3 rows and `dilate` columns starting (dilate-1)/2
// to the left. The border, (dilate-1)/2 wide, reads as zero; window places beyond it are left
// out, and the maximum starts at -1000 (a zero-width window gives -1000 everywhere).
void GreyDilate(const short* in, short* out, unsigned cols, unsigned rows, unsigned dilate) {
  const size_t n = static_cast<size_t>(cols) * rows;
  constexpr short kStart = -1000;
  if (dilate == 0 || n == 0) {
    std::fill(out, out + n, kStart);
    return;
  }
  const unsigned border = (dilate - 1) / 2;
  // One padded row: border zeros, the column maxima, border zeros, then places outside the
  // border that count as the start value.
  const size_t padLen = static_cast<size_t>(cols) + dilate - 1;
  std::vector<short> pad(padLen + 8, kStart);
  short* colMax = pad.data() + border;
  std::fill(pad.data(), colMax, static_cast<short>(0));
  std::fill(colMax + cols, colMax + cols + border, static_cast<short>(0));
  for (unsigned r = 0; r < rows; ++r) {
    const short* mid = in + static_cast<size_t>(r) * cols;
    // A row outside the plane reads zero when the border is at least one wide, else not at all.
    const short* up = r > 0 ? mid - cols : nullptr;
    const short* down = r + 1 < rows ? mid + cols : nullptr;
    const short edge = border >= 1 ? 0 : kStart;
    unsigned c = 0;
#if defined(__SSE2__)
    {
      const __m128i start = _mm_set1_epi16(kStart), e = _mm_set1_epi16(edge);
      for (; c + 8 <= cols; c += 8) {
        __m128i m = _mm_max_epi16(start, _mm_loadu_si128(reinterpret_cast<const __m128i*>(mid + c)));
        m = _mm_max_epi16(m, up ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + c)) : e);
        m = _mm_max_epi16(m, down ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + c)) : e);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(colMax + c), m);
      }
    }
#endif
    for (; c < cols; ++c) {
      short m = std::max(kStart, mid[c]);
      m = std::max(m, up ? up[c] : edge);
      m = std::max(m, down ? down[c] : edge);
      colMax[c] = m;
    }
    short* o = out + static_cast<size_t>(r) * cols;
    c = 0;
#if defined(__SSE2__)
    for (; c + 8 <= cols; c += 8) {
      __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pad.data() + c));
      for (unsigned k = 1; k < dilate; ++k)
        m = _mm_max_epi16(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pad.data() + c + k)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + c), m);
    }
#endif
    for (; c < cols; ++c) {
      short m = pad[c];
      for (unsigned k = 1; k < dilate; ++k) m = std::max(m, pad[c + k]);
      o[c] = m;
    }
  }
}

}  // namespace

unsigned CompositePostProcess(QFXMatrix<short>* Y, QFXMatrix<unsigned char>* mask, const CompositePostParams& p) {
  if (!Y) return 4;
  const unsigned R = Y->rows, C = Y->cols, n = Y->count;
  if (!Y->real || !mask || !mask->real || mask->count != n || n != R * C || p.q > 30) return 4;
  // 1. Background: 3 rows x dilate columns maximum over a zero border, then the box mean.
  QFXMatrix<short> D;
  D.Init(C, R, nullptr);
  if (!D.real) return 4;
  D.qshift = Y->qshift;
  GreyDilate(Y->real, D.real, C, R, p.dilate);
  if (p.olderBox) {
    QFXMathINT16__BoxFilterRS(&D, p.box);
  } else if (!QFXMathINT16::BoxFilterRS(&D, p.box)) {
    return 4;
  }
  // 2. The residue below the background, <= 0.
  const int d = D.qshift - Y->qshift;
  int32_t mn = 0;
  unsigned i = 0;
#if defined(__SSE2__)
  mn = b9simd::ResidueLanes(Y->real, D.real, n, d >= 0 ? d : -d, d >= 0, i);
#endif
  for (; i < n; ++i) {
    int32_t diff;
    if (d >= 0) {
      diff = Sub32(Y->real[i], d == 0 ? D.real[i] : RoundShift(D.real[i], d));
    } else {
      diff = Sub32(RoundShift(Y->real[i], -d), D.real[i]);
    }
    int32_t v = Low16(diff);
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
  const int32_t scale = Low16(static_cast<int64_t>((uint64_t{1} << (p.q + static_cast<unsigned>(b))) / span));
  auto stretch = [&](int32_t y) { return Low16(Sar(Add32(h, Mul32(Sub32(y, mn), scale)), b)); };
  // Every residue lies in [mn, 0]: below the pixel count the stretch comes from a table.
  if (static_cast<uint32_t>(span) < n / 2) {
    std::vector<short> table(static_cast<size_t>(span) + 1);
    for (int32_t k = 0; k <= span; ++k) table[static_cast<size_t>(k)] = stretch(mn + k);
    for (unsigned i = 0; i < n; ++i) {
      const uint32_t k = static_cast<uint32_t>(Y->real[i] - mn);
      Y->real[i] = k <= static_cast<uint32_t>(span) ? table[k] : stretch(Y->real[i]);
    }
  } else {
    for (unsigned i = 0; i < n; ++i) Y->real[i] = stretch(Y->real[i]);
  }
  Y->qshift = static_cast<int>(p.q);
  // 4. Low limit under the percentile mask.
  int low = 0;
  if (p.percentileMask && p.percentileMask->real && p.percentileMask->count == n && p.histoQ <= kMaxHistogramQ) {
    Percentile(Y->real, n, p.percentileMask->real, low, p.histoQ, p.q);
  }
  // 5. Mapping to 0..255 between the floor and 255.
  const int64_t one = int64_t{1} << p.q;
  int64_t f = one;
  if (p.floorDivisor != 0) f = std::max<int64_t>(0, one - static_cast<int64_t>(p.meanMagnitude / p.floorDivisor));
  f = static_cast<uint16_t>(f);
  const uint64_t denom = static_cast<uint64_t>(one - low);
  const int64_t s = denom == 0 ? 0 : static_cast<uint16_t>(static_cast<uint64_t>(one - f) * 16320u / denom);
  const int64_t floorGrey = (f * 255 + one / 2) >> p.q;
  const int64_t round = int64_t{1} << (p.q + 5);
  auto grey = [&](int64_t y) { return Low16((f * 16320 - low * s + y * s + round) >> (p.q + 6)); };
  // Values strictly between the low limit and one: a table of their greys below the pixel count.
  std::vector<short> greys;
  if (one - low > 0 && one - low < static_cast<int64_t>(n / 2)) {
    greys.resize(static_cast<size_t>(one - low));
    for (int64_t k = 0; k < one - low; ++k) greys[static_cast<size_t>(k)] = grey(low + k);
  }
  const short floorValue = Low16(floorGrey);
  for (unsigned i = 0; i < n; ++i) {
    const int64_t y = Y->real[i];
    short v;
    if (mask->real[i] == 0) {
      v = 254;
    } else if (y >= one) {
      v = 255;
    } else if (y > low) {
      const uint64_t k = static_cast<uint64_t>(y - low);
      v = k < greys.size() ? greys[k] : grey(y);
    } else {
      v = floorValue;
    }
    Y->real[i] = v;
  }
  Y->qshift = 0;
  return 0;
}

unsigned QFXB9INT16::PostProcess(Details_V1INT16* d, Config_V1INT16*) {
  if (!d || !d->output) return 4;
  const CompositePostParams p{dilateSize, backgroundBoxSize, gainShift, gainShift, false, mask, meanMagnitude, floorDivisor};
  return CompositePostProcess(d->output, d->mask, p);
}

unsigned QFXB9INT16__PostProcess(Details_V1INT16* d, Config_V1INT16*, unsigned, unsigned boxSize, unsigned q,
                                 QFXMatrix<unsigned char>* percentileMask, unsigned meanMagnitude,
                                 unsigned floorDivisor) {
  if (!d || !d->output) return 4;
  const CompositePostParams p{3, boxSize, q, q, true, percentileMask, meanMagnitude, floorDivisor};
  return CompositePostProcess(d->output, d->mask, p);
}

bool QFXB9INT16::StretchLim(QFXMatrix<short>* image, int& low, uint16_t q, QFXMatrix<unsigned char>* m) {
  if (!image || !m || m->count != image->count) return false;
  if (q > kMaxHistogramQ || !image->real || !m->real) return false;
  Percentile(image->real, image->count, m->real, low, q, gainShift);
  return true;
}

bool QFXB9INT16::StretchLim(QFXVector<short>* image, int& low, uint16_t q) {
  if (!image || gainShift > q || q > kMaxHistogramQ) return false;
  if (!image->real) return false;
  Percentile(image->real, image->count, nullptr, low, q, gainShift);
  return true;
}

bool QFXB9INT16::Erode(QFXMatrix<unsigned char>* out, QFXMatrix<unsigned char>* in, unsigned n) {
  return ErodeMatrix(out, in, n);
}

bool QFXB9INT16::Erode(QFXMatrix<short>* out, QFXMatrix<short>* in, unsigned n) { return ErodeMatrix(out, in, n); }

unsigned QFXB9INT16::Im2uint8(unsigned char* out, QFXMatrix<short>* in, float scale) {
  if (!in || !in->real || in->count == 0 || !out) return 1;
  for (unsigned i = 0; i < in->count; ++i) {
    const float v = std::min(static_cast<float>(in->real[i]) * scale, scale);
    out[i] = static_cast<unsigned char>(QFX::TruncToInt<uint32_t>(v));
  }
  return 1;
}
