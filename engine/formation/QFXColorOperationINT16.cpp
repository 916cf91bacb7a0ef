#include "engine/formation/QFXColorOperationINT16.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

template <class T>
bool SourceFits(const QFXMatrix<T>* s, unsigned gridRows, unsigned gridCols) {
  if (!s || !s->real || s->rows == 0 || s->cols == 0) return false;
  const uint64_t R = s->rows, C = s->cols;
  // Q14 source positions are 32-bit values.
  if (R >= (uint64_t{1} << 18) || C >= (uint64_t{1} << 18)) return false;
  return R > gridRows && R < 4 * uint64_t{gridRows} && C > gridCols && C < 4 * uint64_t{gridCols};
}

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
    for (auto& t : tag_) t[0] = t[1] = ~0u;
    for (auto& r : h_) r.assign(static_cast<size_t>(n_) * 2, 0);
    for (unsigned k = 0; k < n_; ++k) {
      const uint32_t x = uint32_t{k + 1} * sx, xi = x >> 14;
      const uint32_t e = xi & ~1u, o = (xi & 1) ? xi : xi - 1;
      at_[0][2 * k] = e;
      at_[0][2 * k + 1] = x - (e << 14);
      at_[1][2 * k] = o;
      at_[1][2 * k + 1] = x - (o << 14);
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
    for (unsigned k = 0; k < n_; ++k) {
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
    for (unsigned k = 0; k < n_; ++k) {
      const uint32_t c = at[2 * k], t = at[2 * k + 1];
      h[k] = static_cast<uint16_t>((a[c + 2] * t + a[c] * (32768 - t) + 64) >> 7);
    }
    return h;
  }

  const T* s_;
  unsigned cols_, n_;
  std::vector<uint32_t> at_[2];  // per lattice: left column and Q15 weight, per output column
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
