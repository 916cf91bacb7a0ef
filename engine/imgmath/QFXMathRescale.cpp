// Bilinear enlargement of 16-bit planes, byte-mask resampling, and the sub-sampling,
// comparison and summation helpers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXMathINT16.h"

using namespace QFX::fx;
using QFX::detail::Walkable;

namespace {

// Resamples planes stored row by row, building every element offset with this size_t helper so
// that row times column count is not formed in 32 bits. The bilinear path works in Q14: Position
// turns a destination index into a source position, whose integer part picks two neighbours and
// whose low 14 bits weight them in Lerp14; exact doubling is handed to RescaleBiLX2. Byte masks
// are never blended: Rescale tries pixel replication by 4, then by 2, and otherwise picks one
// source pixel per output. The remaining functions build equality masks, add cubes element by
// element and take every Step-th sample.
inline size_t At(unsigned row, unsigned cols, unsigned col) { return static_cast<size_t>(row) * cols + col; }

// Q14 interpolation between a and b with fraction f.
inline int32_t Lerp14(int32_t a, int32_t b, int32_t f) { return (a * (16384 - f) + b * f + 8192) >> 14; }

// Q14 position of destination index j, held inside the source so that enlargements of 3x
// and more (whose first positions fall before the first sample) read only the source.
inline int64_t Position(unsigned j, int64_t step, unsigned srcLen) {
  // This is (j + 0.5) * step - 0.5 in Q14, which lines up pixel centres. With step 8192
  // (doubling), j = 1 gives 8192 + 4096 - 8192 = 4096, a quarter of the way from sample 0 to
  // sample 1; j = 0 gives -4096 and is clamped to 0.
  int64_t p = static_cast<int64_t>(j) * step + step / 2 - 8192;
  const int64_t last = (static_cast<int64_t>(srcLen) - 1) * 16384;
  return std::clamp<int64_t>(p, 0, last);
}

#if defined(__SSE2__)
// (3x + y + 2) >> 2 of eight 16-bit pairs, at 32 bits; the results fit 16 bits.
inline __m128i Mix8(__m128i x, __m128i y) {
  const __m128i two = _mm_set1_epi32(2);
  auto one = [&](__m128i a, __m128i b) {
    const __m128i t = _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(a, 1), a), _mm_add_epi32(b, two));
    return _mm_srai_epi32(t, 2);
  };
  // Unpacking a register with itself and shifting right by 16 sign-extends each 16-bit value to 32
  // bits, which 3x + y needs to avoid overflow.
  const __m128i lo = one(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16), _mm_srai_epi32(_mm_unpacklo_epi16(y, y), 16));
  const __m128i hi = one(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16), _mm_srai_epi32(_mm_unpackhi_epi16(y, y), 16));
  return _mm_packs_epi32(lo, hi);
}
#endif

}  // namespace

// Doubles a plane with fixed 3:1 weights, first along each source row and then between
// neighbouring doubled rows. For neighbours 100 and 200 the two samples between them are (300 +
// 200 + 2) >> 2 = 125 and (600 + 100 + 2) >> 2 = 175. Sizes must be exactly twice the source, and
// they are compared in 64 bits so that 2 * w cannot wrap.
bool QFXMathINT16::RescaleBiLX2(MS* dst, MS* src) {
  if (!Walkable(*dst) || !Walkable(*src) || dst->count == 0 || src->count == 0) return false;
  const unsigned w = src->cols, h = src->rows;
  if (static_cast<uint64_t>(dst->cols) != 2ull * w || static_cast<uint64_t>(dst->rows) != 2ull * h) return false;
  dst->qshift = src->qshift;
  const unsigned W = dst->cols;
  // (3x + y + 2) >> 2 of 16-bit values stays within 16 bits.
  auto mix = [](int32_t x, int32_t y) { return static_cast<short>((3 * x + y + 2) >> 2); };
  // A source row doubled along itself: its ends, then the two mixes of each neighbouring pair.
  auto doubled = [&](const short* x, short* out) {
    out[0] = x[0];
    unsigned k = 0;
#if defined(__SSE2__)
    // The second load starts at x + k + 1, so a block needs nine readable samples, not eight. It
    // fills out[2k + 1] to out[2k + 16]; interleaving p and q puts the mix nearer x[k] before the
    // mix nearer x[k + 1].
    for (; k + 9 <= w; k += 8) {  // reads x[k .. k + 8]
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + k + 1));
      const __m128i p = Mix8(a, b), q = Mix8(b, a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 + 2 * k), _mm_unpacklo_epi16(p, q));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 9 + 2 * k), _mm_unpackhi_epi16(p, q));
    }
#endif
    for (; k + 1 < w; ++k) {
      out[1 + 2 * k] = mix(x[k], x[k + 1]);
      out[2 + 2 * k] = mix(x[k + 1], x[k]);
    }
    out[W - 1] = x[w - 1];
  };
  // Output rows 2i - 1 and 2i mix the doubled source rows i - 1 and i: each doubled row is
  // formed once.
  doubled(src->real, dst->real);
  // The first and last output rows have a source row on one side only, so they are doubled
  // horizontally without vertical mixing. With h = 1 these two rows are the whole result and the
  // loop below does not run.
  doubled(src->real + At(h - 1, w, 0), dst->real + At(2 * h - 1, W, 0));
  std::vector<short> rows(2 * static_cast<size_t>(W));
  short* a = rows.data();
  short* b = a + W;
  // Buffer a starts as doubled source row 0, which has just been written to the first output row,
  // so it is copied rather than computed again.
  std::memcpy(a, dst->real, W * sizeof(short));
  for (unsigned i = 1; i < h; ++i) {
    doubled(src->real + At(i, w, 0), b);
    short* r1 = dst->real + At(2 * i - 1, W, 0);
    short* r2 = dst->real + At(2 * i, W, 0);
    unsigned k = 0;
#if defined(__SSE2__)
    for (; k + 8 <= W; k += 8) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(r1 + k), Mix8(x, y));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(r2 + k), Mix8(y, x));
    }
#endif
    for (; k < W; ++k) {
      const int32_t x = a[k], y = b[k];
      r1[k] = mix(x, y);
      r2[k] = mix(y, x);
    }
    // The row just doubled becomes the upper row of the next pass, and the older buffer is
    // overwritten there.
    std::swap(a, b);
  }
  return true;
}

// Enlarges by any ratio using Q14 steps, the source distance between neighbouring outputs. Each
// inner output is interpolated along two source rows and then between those two results, each
// stage rounding on its own. At step 16384 every fraction is 0, so samples are copied unchanged.
bool QFXMathINT16::RescaleBiL(MS* dst, MS* src) {
  if (!Walkable(*dst) || !Walkable(*src)) return false;
  const unsigned H = dst->rows, W = dst->cols, h = src->rows, w = src->cols;
  if (H == 0 || W == 0 || h == 0 || w == 0) return false;
  const int64_t colstep = (static_cast<int64_t>(w) * 16384) / W;
  const int64_t rowstep = (static_cast<int64_t>(h) * 16384) / H;
  if (colstep == 8192 && rowstep == 8192) return RescaleBiLX2(dst, src);
  // A step above 16384 advances more than one source sample per output. Two-sample interpolation
  // would then skip samples, so shrinking is refused before dst is changed.
  if (colstep > 16384 || rowstep > 16384) return false;
  dst->qshift = src->qshift;
  const short* s = src->real;
  auto horizontal = [&](unsigned row, unsigned j) -> int32_t {
    const int64_t p = Position(j, colstep, w);
    const unsigned c = static_cast<unsigned>(p >> 14);
    // At the last source sample there is no right neighbour, so it is paired with itself.
    const unsigned c1 = std::min(c + 1, w - 1);
    return Lerp14(s[At(row, w, c)], s[At(row, w, c1)], static_cast<int32_t>(p & 16383));
  };
  auto edgeRow = [&](unsigned dstRow, unsigned srcRow) {
    short* o = dst->real + At(dstRow, W, 0);
    o[0] = s[At(srcRow, w, 0)];
    // Only inner columns are interpolated; the ends copy the outermost source samples. With W = 1
    // both end writes hit the same element and the later one, the last source sample, remains.
    for (unsigned j = 1; j + 1 < W; ++j) o[j] = static_cast<short>(horizontal(srcRow, j));
    o[W - 1] = s[At(srcRow, w, w - 1)];
  };
  edgeRow(0, 0);
  for (unsigned i = 1; i + 1 < H; ++i) {
    const int64_t p = Position(i, rowstep, h);
    const unsigned r = static_cast<unsigned>(p >> 14);
    const unsigned r1 = std::min(r + 1, h - 1);
    const int32_t fr = static_cast<int32_t>(p & 16383);
    short* o = dst->real + At(i, W, 0);
    // The end columns of inner rows take source row r directly, without the vertical weight fr.
    o[0] = s[At(r, w, 0)];
    for (unsigned j = 1; j + 1 < W; ++j) {
      const int32_t upper = static_cast<short>(horizontal(r, j));
      const int32_t lower = static_cast<short>(horizontal(r1, j));
      o[j] = static_cast<short>(Lerp14(upper, lower, fr));
    }
    o[W - 1] = s[At(r, w, w - 1)];
  }
  edgeRow(H - 1, h - 1);
  return true;
}

// Applies the plane form to each source plane in turn. Destination cubes or planes beyond the
// source's are left alone, and a failure partway leaves the earlier planes already rescaled.
bool QFXMathINT16::RescaleBiL(QS* dst, QS* src) {
  const unsigned C = src->CubeCount();
  if (dst->CubeCount() < C) return false;
  for (unsigned c = 0; c < C; ++c) {
    const unsigned P = src->cubes[c]->PlaneCount();
    if (dst->cubes[c]->PlaneCount() < P) return false;
    for (unsigned p = 0; p < P; ++p) {
      if (!RescaleBiL(dst->cubes[c]->planes[p], src->cubes[c]->planes[p])) return false;
    }
  }
  return true;
}

namespace {

// Replicates every source pixel into a k x k block of an exactly k-times larger plane.
// K is 2 or 4.
template <unsigned K>
void ReplicateRows(const unsigned char* src, unsigned w, unsigned h, unsigned char* dst) {
  const size_t W = static_cast<size_t>(K) * w;
  for (unsigned y = 0; y < h; ++y) {
    const unsigned char* in = src + At(y, w, 0);
    unsigned char* out = dst + y * K * W;
    unsigned x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= w; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
      __m128i* o = reinterpret_cast<__m128i*>(out + K * x);
      // Each unpack of a register with itself doubles every byte in place: a b becomes a a b b.
      // Unpacking that again as 16-bit units gives a a a a b b b b, the run of four needed for K =
      // 4.
      const __m128i lo = _mm_unpacklo_epi8(v, v), hi = _mm_unpackhi_epi8(v, v);
      if (K == 2) {
        _mm_storeu_si128(o, lo);
        _mm_storeu_si128(o + 1, hi);
      } else {
        _mm_storeu_si128(o, _mm_unpacklo_epi16(lo, lo));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo, lo));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi, hi));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi, hi));
      }
    }
#endif
    for (; x < w; ++x)
      for (unsigned r = 0; r < K; ++r) out[K * x + r] = in[x];
    // Only the first of the K output rows is built pixel by pixel; the others are copies of it, so
    // this must follow both loops above.
    for (unsigned r = 1; r < K; ++r) std::memcpy(out + r * W, out, W);
  }
}

// Checks that dst is exactly k times src in both directions before writing anything, so a caller
// can try one factor after another on the same dst.
bool Replicate(QFXMatrix<unsigned char>* dst, QFXMatrix<unsigned char>* src, unsigned k) {
  const unsigned w = src->cols, h = src->rows;
  if (static_cast<uint64_t>(dst->cols) != uint64_t{k} * w || static_cast<uint64_t>(dst->rows) != uint64_t{k} * h)
    return false;
  dst->qshift = src->qshift;
  if (k == 2) {
    ReplicateRows<2>(src->real, w, h, dst->real);
  } else if (k == 4) {
    ReplicateRows<4>(src->real, w, h, dst->real);
  } else {
    const unsigned W = dst->cols;
    for (unsigned y = 0; y < dst->rows; ++y) {
      const unsigned char* in = src->real + At(y / k, w, 0);
      unsigned char* out = dst->real + At(y, W, 0);
      for (unsigned x = 0; x < W; ++x) out[x] = in[x / k];
    }
  }
  return true;
}

// Last destination index and source index of the nearest-neighbour path, in single
// precision with the fused multiply-add of the sampling rule; both held inside the planes.
inline long LastIndex(unsigned srcLen, float step) {
  // Truncates (srcLen - 0.5 - 0.5 * step) / step. Going from 3 to 4 samples, step is 0.75 and (2.5
  // - 0.375) / 0.75 = 2.83 gives 2; going from 4 to 2, step is 2 and 2.5 / 2 gives 1.
  return static_cast<long>(std::fma(-step, 0.5f, static_cast<float>(srcLen - 1) + 0.5f) / step);
}
inline unsigned SourceIndex(unsigned i, float step, unsigned srcLen) {
  // Algebraically this is step * (i + 0.5), the source pixel under the centre of output i. With
  // step 2, outputs 0 and 1 read source pixels 1 and 3. The truncation below makes the result
  // sensitive to rounding, so regrouping the terms can change which pixel is chosen.
  const float v = std::fma(step, static_cast<float>(i), 0.5f) + ((1.0f - step) * -0.5f);
  long idx = static_cast<long>(v);
  if (idx < 0) idx = 0;
  if (idx >= static_cast<long>(srcLen)) idx = static_cast<long>(srcLen) - 1;
  return static_cast<unsigned>(idx);
}

}  // namespace

bool QFXMathINT16::RescaleX4(MB* dst, MB* src) {
  if (!Walkable(*dst) || !Walkable(*src)) return false;
  return Replicate(dst, src, 4);
}

// Copies whole pixels, so a mask gains no values it did not already hold. Outside the replication
// cases, the rows and columns after lastRow and lastCol are not written and keep what dst held.
bool QFXMathINT16::Rescale(MB* dst, MB* src) {
  if (!Walkable(*dst) || !Walkable(*src)) return false;
  if (Replicate(dst, src, 4) || Replicate(dst, src, 2)) return true;
  const unsigned H = dst->rows, W = dst->cols, h = src->rows, w = src->cols;
  dst->qshift = src->qshift;
  if (H == 0 || W == 0 || h == 0 || w == 0) return true;
  const float sy = static_cast<float>(h) / static_cast<float>(H);
  const float sx = static_cast<float>(w) / static_cast<float>(W);
  const long lastRow = std::min<long>(LastIndex(h, sy), static_cast<long>(H) - 1);
  const long lastCol = std::min<long>(LastIndex(w, sx), static_cast<long>(W) - 1);
  // The indices are converted to size_t below, where a negative one would become a huge vector
  // size.
  if (lastRow < 0 || lastCol < 0) return true;
  // The source column of each destination column, the same on every row.
  std::vector<unsigned> cols(static_cast<size_t>(lastCol) + 1);
  for (long j = 0; j <= lastCol; ++j) cols[static_cast<size_t>(j)] = SourceIndex(static_cast<unsigned>(j), sx, w);
  for (long i = 0; i <= lastRow; ++i) {
    const unsigned char* in = src->real + At(SourceIndex(static_cast<unsigned>(i), sy, h), w, 0);
    unsigned char* out = dst->real + At(static_cast<unsigned>(i), W, 0);
    for (long j = 0; j <= lastCol; ++j) out[j] = in[cols[static_cast<size_t>(j)]];
  }
  return true;
}

// Writes a 1 or 0 mask into dst, not a single verdict; the return value only tells whether the
// shapes and buffers allowed it. Two empty cubes succeed. Plane 0 of src decides whether the
// imaginary part is compared as well.
bool QFXMathINT16::IsEqual(QFXCube<unsigned char>* dst, QFXCube<unsigned char>* src, unsigned char value) {
  const unsigned nd = dst->PlaneCount() ? dst->count : 0;
  const unsigned ns = src->PlaneCount() ? src->count : 0;
  if (nd != ns) return false;
  const bool complex = ns != 0 && src->planes[0]->imag != nullptr;
  if (ns != 0 && (!dst->real || !src->real || (complex && (!dst->imag || !src->imag)))) return false;
  for (unsigned i = 0; i < ns; ++i) dst->real[i] = src->real[i] == value ? 1 : 0;
  if (complex) {
    for (unsigned i = 0; i < ns; ++i) dst->imag[i] = src->imag[i] == value ? 1 : 0;
  }
  return true;
}

// Adds the cubes of src element by element into one cube; dimension 4 is the only one accepted. A
// source with no cubes succeeds and leaves dst as it was.
bool QFXMath::SumAlongDim(QFXCube<float>* dst, QFXQuad<float>* src, unsigned dim) {
  if (dim != 4) return false;
  const unsigned C = src->CubeCount();
  if (C == 0) return true;
  // The first cube sets the element count. Later cubes may be longer, but their extra elements are
  // ignored; a shorter one is refused before any sum is stored.
  const unsigned n = src->cubes[0]->count;
  for (unsigned c = 0; c < C; ++c) {
    if (src->cubes[c]->count < n || (n != 0 && !src->cubes[c]->real)) return false;
  }
  if (n != 0 && (dst->count < n || !dst->real)) return false;
  const bool srcImag = src->cubes[0]->PlaneCount() && src->cubes[0]->planes[0]->imag;
  const bool dstImag = dst->PlaneCount() && dst->planes[0]->imag && dst->imag;
  for (unsigned c = 0; srcImag && c < C; ++c) {
    if (!src->cubes[c]->imag) return false;
  }
  for (unsigned e = 0; e < n; ++e) {
    float re = 0.0f, im = 0.0f;
    for (unsigned c = 0; c < C; ++c) {
      re += src->cubes[c]->real[e];
      if (srcImag) im += src->cubes[c]->imag[e];
    }
    // If the source has no imaginary part but dst has one, im is still 0 here and clears it; if
    // only the source has one, its sum is dropped.
    dst->real[e] = re;
    if (dstImag) dst->imag[e] = im;
  }
  return true;
}

template <class T, unsigned Step>
bool QFXOperation<T, Step>::GetSubMatrix(QFXMatrix<T>* dst, QFXMatrix<T>* src, unsigned firstCol, unsigned firstRow) {
  // A first column or row outside the source would sample outside it.
  if (!Walkable(*src) || firstCol >= src->cols || firstRow >= src->rows) return false;
  // Counts the samples from firstCol to the last column inclusive. With 10 columns, firstCol 1 and
  // Step 4 this is 8 / 4 + 1 = 3, for columns 1, 5 and 9. The bounds check above keeps the
  // unsigned subtraction from wrapping.
  const unsigned oc = (src->cols - 1 - firstCol) / Step + 1;
  const unsigned orows = (src->rows - 1 - firstRow) / Step + 1;
  const T* re = src->GetRawRealElement(static_cast<int>(firstCol), static_cast<int>(firstRow));
  const T* im = src->GetRawImagElement(static_cast<int>(firstCol), static_cast<int>(firstRow));
  auto copy = [&](T* out, const T* in) {
    for (unsigned r = 0; r < orows; ++r) {
      // Output rows are packed oc apart, while the input pointer already includes the first column
      // and row and moves Step full source rows at a time.
      for (unsigned c = 0; c < oc; ++c) out[At(r, oc, c)] = in[static_cast<size_t>(r) * Step * src->cols + c * Step];
    }
  };
  if (!im) {
    if (!re) return false;
    if (!dst->real) {
      dst->Init(oc, orows, nullptr);
      if (!dst->real) return false;
    } else if (dst->count < static_cast<uint64_t>(oc) * orows) {
      return false;
    }
    copy(dst->real, re);
    return true;
  }
  if (!re) return false;
  dst->InitComplex(oc, orows, nullptr, nullptr);
  if (!dst->real || !dst->imag) return false;
  copy(dst->real, re);
  copy(dst->imag, im);
  return true;
}

// The template body lives in this source file, so another element type or step needs its own
// instantiation here to link from elsewhere.
template class QFXOperation<unsigned char, 4>;
template class QFXOperation<unsigned char, 2>;
