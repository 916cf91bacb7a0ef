#include "engine/formation/QFXColorOperationINT16.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

template <class T>
bool SourceFits(const QFXMatrix<T>* s, unsigned gridRows, unsigned gridCols) {
  if (!s || !s->real || s->rows == 0 || s->cols == 0) return false;
  const uint64_t R = s->rows, C = s->cols;
  // Q14 source positions are 32-bit values.
  if (R >= (uint64_t{1} << 18) || C >= (uint64_t{1} << 18)) return false;
  return R > gridRows && R < 4 * uint64_t{gridRows} && C > gridCols && C < 4 * uint64_t{gridCols};
}

#if defined(__SSE2__)
inline __m128i Load8(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Unsigned 16 x 16-bit products of lanes 0-3 and 4-7 as 32 bits.
inline __m128i MulLo(__m128i a, __m128i b) {
  return _mm_unpacklo_epi16(_mm_mullo_epi16(a, b), _mm_mulhi_epu16(a, b));
}
inline __m128i MulHi(__m128i a, __m128i b) {
  return _mm_unpackhi_epi16(_mm_mullo_epi16(a, b), _mm_mulhi_epu16(a, b));
}
// The low 16 bits of eight 32-bit lanes.
inline __m128i Pack16(__m128i lo, __m128i hi) {
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16), _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
}
// (h1 * u + h0 * v + 16384) >> 15 on eight unsigned 16-bit lanes.
inline __m128i Vertical(__m128i h0, __m128i h1, __m128i v, __m128i u) {
  const __m128i round = _mm_set1_epi32(16384);
  const __m128i lo = _mm_add_epi32(_mm_add_epi32(MulLo(h1, u), MulLo(h0, v)), round);
  const __m128i hi = _mm_add_epi32(_mm_add_epi32(MulHi(h1, u), MulHi(h0, v)), round);
  return Pack16(_mm_srli_epi32(lo, 15), _mm_srli_epi32(hi, 15));
}
inline int Word(const unsigned char* p) {
  int v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
#endif

// Each colour is interpolated on its own lattice: two horizontal Q8 interpolations on
// rows two apart, then one vertical, each kept to 16 bits. The horizontal ones depend
// only on the source row and the output column, so each source row is interpolated once
// per lattice (columns of even or odd index) and kept while output rows still need it.
template <class T>
class GreyRows {
 public:
  GreyRows(const T* s, unsigned cols, unsigned gridCols, uint16_t sx)
      : s_(s), cols_(cols), n_(gridCols - 2) {
    for (auto& l : at_) l.assign(static_cast<size_t>(n_) * 2, 0);
    for (auto& l : w_) l.assign(n_, 0);
    for (auto& t : tag_) t[0] = t[1] = ~0u;
    for (auto& r : h_) r.assign(static_cast<size_t>(n_) * 2, 0);
    for (unsigned k = 0; k < n_; ++k) {
      const uint32_t x = uint32_t{k + 1} * sx, xi = x >> 14;
      const uint32_t e = xi & ~1u, o = (xi & 1) ? xi : xi - 1;
      at_[0][2 * k] = e;
      at_[0][2 * k + 1] = x - (e << 14);
      at_[1][2 * k] = o;
      at_[1][2 * k + 1] = x - (o << 14);
      for (int l = 0; l < 2; ++l) {
        const uint32_t c = at_[l][2 * k], t = at_[l][2 * k + 1];
        w_[l][k] = (32767 - t) | (t << 16);
        // Four bytes can be read at the left column while they stay inside the row.
        if (c + 3 < cols) safe_[l] = k + 1;
      }
    }
  }

  // Output columns 1 .. gridCols - 2 of the grey row at Q14 source row y into out[0 ..).
  void Row(uint32_t y, T* out) {
    const uint32_t yi = y >> 14, fy = y - (yi << 14);
    const bool odd = (yi & 1) != 0;
    // Green on the row itself, red on odd rows and columns, blue on even rows and columns.
    const uint16_t *g0 = Lattice(yi, odd ? 0 : 1), *g1 = Lattice(yi + 2, odd ? 0 : 1);
    const uint16_t *r0 = Lattice(odd ? yi : yi - 1, 1), *r1 = Lattice(odd ? yi + 2 : yi + 1, 1);
    const uint16_t *b0 = Lattice(odd ? yi - 1 : yi, 0), *b1 = Lattice(odd ? yi + 1 : yi + 2, 0);
    const uint16_t ug = static_cast<uint16_t>(fy), ur = static_cast<uint16_t>(odd ? fy : fy + 16384),
                   ub = static_cast<uint16_t>(odd ? fy + 16384 : fy);
    const uint16_t vg = static_cast<uint16_t>(32768 - ug), vr = static_cast<uint16_t>(32768 - ur),
                   vb = static_cast<uint16_t>(32768 - ub);
    unsigned k = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, unsigned char>) {
      const __m128i Ug = _mm_set1_epi16(static_cast<short>(ug)), Vg = _mm_set1_epi16(static_cast<short>(vg));
      const __m128i Ur = _mm_set1_epi16(static_cast<short>(ur)), Vr = _mm_set1_epi16(static_cast<short>(vr));
      const __m128i Ub = _mm_set1_epi16(static_cast<short>(ub)), Vb = _mm_set1_epi16(static_cast<short>(vb));
      const __m128i WG = _mm_set1_epi16(static_cast<short>(38469)), WR = _mm_set1_epi16(19595),
                    WB = _mm_set1_epi16(7471);
      for (; k + 8 <= n_; k += 8) {
        const __m128i G = Vertical(Load8(g0 + k), Load8(g1 + k), Vg, Ug);
        const __m128i R = Vertical(Load8(r0 + k), Load8(r1 + k), Vr, Ur);
        const __m128i B = Vertical(Load8(b0 + k), Load8(b1 + k), Vb, Ub);
        const __m128i half = _mm_set1_epi32(1 << 23);
        __m128i lo = _mm_add_epi32(_mm_add_epi32(MulLo(G, WG), MulLo(R, WR)), _mm_add_epi32(MulLo(B, WB), half));
        __m128i hi = _mm_add_epi32(_mm_add_epi32(MulHi(G, WG), MulHi(R, WR)), _mm_add_epi32(MulHi(B, WB), half));
        lo = _mm_srli_epi32(lo, 24);
        hi = _mm_srli_epi32(hi, 24);
        const __m128i v = _mm_packs_epi32(lo, hi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(v, v));
      }
    }
#endif
    for (; k < n_; ++k) {
      const uint32_t G = (uint32_t{g1[k]} * ug + uint32_t{g0[k]} * vg + 16384) >> 15;
      const uint32_t R = (uint32_t{r1[k]} * ur + uint32_t{r0[k]} * vr + 16384) >> 15;
      const uint32_t B = (uint32_t{b1[k]} * ub + uint32_t{b0[k]} * vb + 16384) >> 15;
      out[k] = static_cast<T>((38469u * G + 19595u * R + 7471u * B + (1u << 23)) >> 24);
    }
  }

 private:
  // Horizontal interpolations of source row r on lattice l (0 even, 1 odd columns).
  const uint16_t* Lattice(uint32_t r, int l) {
    const unsigned slot = r & 7;
    uint16_t* h = h_[slot].data() + static_cast<size_t>(l) * n_;
    if (tag_[slot][l] == r) return h;
    tag_[slot][l] = r;
    const T* a = s_ + static_cast<uint64_t>(r) * cols_;
    const uint32_t* at = at_[l].data();
    unsigned k = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, unsigned char>) {
      // Bytes c and c + 2 as the 16-bit halves of a 32-bit lane; a * (32768 - t) is
      // a * (32767 - t) + a so that both weights fit a signed 16-bit multiply.
      const uint32_t* w = w_[l].data();
      const __m128i bytes = _mm_set1_epi32(0x00FF00FF), low = _mm_set1_epi32(0xFF), round = _mm_set1_epi32(64);
      for (; k + 8 <= safe_[l]; k += 8) {
        __m128i half[2];
        for (int q = 0; q < 2; ++q) {
          const unsigned b = k + 4 * q;
          const __m128i v = _mm_setr_epi32(Word(a + at[2 * b]), Word(a + at[2 * b + 2]), Word(a + at[2 * b + 4]),
                                           Word(a + at[2 * b + 6]));
          const __m128i wt = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + b));
          const __m128i sum = _mm_add_epi32(_mm_madd_epi16(_mm_and_si128(v, bytes), wt), _mm_and_si128(v, low));
          half[q] = _mm_srli_epi32(_mm_add_epi32(sum, round), 7);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h + k), Pack16(half[0], half[1]));
      }
    }
#endif
    for (; k < n_; ++k) {
      const uint32_t c = at[2 * k], t = at[2 * k + 1];
      h[k] = static_cast<uint16_t>((a[c + 2] * t + a[c] * (32768 - t) + 64) >> 7);
    }
    return h;
  }

  const T* s_;
  unsigned cols_, n_;
  std::vector<uint32_t> at_[2];  // per lattice: left column and Q15 weight, per output column
  std::vector<uint32_t> w_[2];   // the weights as 16-bit pairs (32767 - t, t)
  unsigned safe_[2] = {0, 0};    // output columns whose four bytes from the left column fit the row
  uint32_t tag_[8][2];           // source row held by each slot and lattice
  std::vector<uint16_t> h_[8];   // a window of source rows, both lattices
};

uint16_t Step(uint64_t n, unsigned grid) { return static_cast<uint16_t>(n * 16384 / grid); }

}  // namespace

template <class T>
bool QFXColorOperationINT16::ColorBalanceAndRescale(QFXMatrix<T>* src, unsigned outCols, unsigned outRows,
                                                    QFXMatrix<T>* dst) {
  if (!SourceFits(src, outRows, outCols) || !dst || !dst->real || dst->rows < outRows || dst->cols < outCols)
    return false;
  const uint16_t sy = Step(src->rows, outRows), sx = Step(src->cols, outCols);
  const unsigned top = (dst->rows - outRows) / 2, left = (dst->cols - outCols) / 2;
  std::memset(dst->real, 0, static_cast<size_t>(dst->rows) * dst->cols * sizeof(T));
  if (outRows <= 2 || outCols <= 2) return true;
  GreyRows<T> grey(src->real, src->cols, outCols, sx);
  for (unsigned i = 1; i + 2 <= outRows; ++i)
    grey.Row(uint32_t{i} * sy, dst->real + static_cast<uint64_t>(top + i) * dst->cols + left + 1);
  return true;
}

template <class T>
bool QFXColorOperationINT16::ColorBalanceRescaleRotateAndFlip(QFXMatrix<T>* src, unsigned gridRows,
                                                              unsigned gridCols, QFXMatrix<T>* dst) {
  if (!SourceFits(src, gridRows, gridCols) || !dst || !dst->real || dst->rows < gridCols || dst->cols < gridRows)
    return false;
  std::memset(dst->real, 0, static_cast<size_t>(dst->rows) * dst->cols * sizeof(T));
  if (gridRows <= 2 || gridCols <= 2) return true;
  const uint16_t sy = Step(src->rows, gridRows), sx = Step(src->cols, gridCols);
  const unsigned top = (dst->rows - gridCols) / 2, left = (dst->cols - gridRows) / 2;
  GreyRows<T> grey(src->real, src->cols, gridCols, sx);
  const unsigned n = gridCols - 2;
  // Eight grid rows at a time, so that each destination row gets eight adjacent bytes.
  constexpr unsigned kBlock = 8;
  std::vector<T> block(static_cast<size_t>(kBlock) * n);
  T* d = dst->real + static_cast<uint64_t>(top + 1) * dst->cols + left;
  const size_t stride = dst->cols;
  for (unsigned i0 = 1; i0 + 2 <= gridRows; i0 += kBlock) {
    const unsigned m = std::min(kBlock, gridRows - 1 - i0);
    for (unsigned b = 0; b < m; ++b) grey.Row(uint32_t{i0 + b} * sy, block.data() + static_cast<size_t>(b) * n);
    for (unsigned k = 0; k < n; ++k) {
      T* o = d + k * stride + i0;
      for (unsigned b = 0; b < m; ++b) o[b] = block[static_cast<size_t>(b) * n + k];
    }
  }
  return true;
}

template bool QFXColorOperationINT16::ColorBalanceAndRescale<unsigned char>(QFXMatrix<unsigned char>*, unsigned,
                                                                            unsigned, QFXMatrix<unsigned char>*);
template bool QFXColorOperationINT16::ColorBalanceRescaleRotateAndFlip<unsigned char>(QFXMatrix<unsigned char>*,
                                                                                      unsigned, unsigned,
                                                                                      QFXMatrix<unsigned char>*);
