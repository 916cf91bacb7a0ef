#include "engine/formation/QFXColorOperationINT16.h"

#include <cstdint>
#include <cstring>

namespace {

template <class T>
bool SourceFits(const QFXMatrix<T>* s, unsigned gridRows, unsigned gridCols) {
  if (!s || !s->real || s->rows == 0 || s->cols == 0) return false;
  const uint64_t R = s->rows, C = s->cols;
  // Q14 source positions are 32-bit values.
  if (R >= (uint64_t{1} << 18) || C >= (uint64_t{1} << 18)) return false;
  return R > gridRows && R < 4 * uint64_t{gridRows} && C > gridCols && C < 4 * uint64_t{gridCols};
}

// One colour at (y, x): two horizontal Q8 interpolations on rows sr and sr + 2, then one
// vertical, each kept to 16 bits.
template <class T>
uint16_t Interpolate(const T* s, unsigned cols, unsigned sr, unsigned sc, uint32_t t, uint32_t u) {
  const T* a = s + static_cast<uint64_t>(sr) * cols;
  const T* b = a + 2 * static_cast<uint64_t>(cols);
  const auto h0 = static_cast<uint16_t>((a[sc + 2] * t + a[sc] * (32768 - t) + 64) >> 7);
  const auto h1 = static_cast<uint16_t>((b[sc + 2] * t + b[sc] * (32768 - t) + 64) >> 7);
  return static_cast<uint16_t>((uint32_t{h1} * u + uint32_t{h0} * (32768 - u) + 16384) >> 15);
}

template <class T>
T Grey(const QFXMatrix<T>* src, uint32_t y, uint32_t x) {
  const T* s = src->real;
  const unsigned cols = src->cols;
  const uint32_t yi = y >> 14, fy = y - (yi << 14), xi = x >> 14;
  // Green on the row itself, at the column of the other parity at or left of xi.
  const uint32_t g = yi, gc = ((g + xi) & 1) == 0 ? xi - 1 : xi;
  const uint32_t rr = (yi & 1) ? yi : yi - 1, rc = (xi & 1) ? xi : xi - 1;
  const uint32_t br = yi & ~1u, bc = xi & ~1u;
  const uint16_t G = Interpolate(s, cols, g, gc, x - (gc << 14), fy);
  const uint16_t R = Interpolate(s, cols, rr, rc, x - (rc << 14), y - (rr << 14));
  const uint16_t B = Interpolate(s, cols, br, bc, x - (bc << 14), y - (br << 14));
  return static_cast<T>((38469u * G + 19595u * R + 7471u * B + (1u << 23)) >> 24);
}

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
  if (outRows <= 2) return true;
  for (unsigned i = 1; i + 2 <= outRows; ++i)
    for (unsigned j = 1; j + 2 <= outCols; ++j)
      dst->real[static_cast<uint64_t>(top + i) * dst->cols + left + j] = Grey(src, uint32_t{i} * sy, uint32_t{j} * sx);
  return true;
}

template <class T>
bool QFXColorOperationINT16::ColorBalanceRescaleRotateAndFlip(QFXMatrix<T>* src, unsigned gridRows,
                                                              unsigned gridCols, QFXMatrix<T>* dst) {
  if (!SourceFits(src, gridRows, gridCols) || !dst || !dst->real || dst->rows < gridCols || dst->cols < gridRows)
    return false;
  std::memset(dst->real, 0, static_cast<size_t>(dst->rows) * dst->cols * sizeof(T));
  if (gridRows <= 2) return true;
  const uint16_t sy = Step(src->rows, gridRows), sx = Step(src->cols, gridCols);
  const unsigned top = (dst->rows - gridCols) / 2, left = (dst->cols - gridRows) / 2;
  for (unsigned i = 1; i + 2 <= gridRows; ++i)
    for (unsigned j = 1; j + 2 <= gridCols; ++j)
      dst->real[static_cast<uint64_t>(top + j) * dst->cols + left + i] = Grey(src, uint32_t{i} * sy, uint32_t{j} * sx);
  return true;
}

template bool QFXColorOperationINT16::ColorBalanceAndRescale<unsigned char>(QFXMatrix<unsigned char>*, unsigned,
                                                                            unsigned, QFXMatrix<unsigned char>*);
template bool QFXColorOperationINT16::ColorBalanceRescaleRotateAndFlip<unsigned char>(QFXMatrix<unsigned char>*,
                                                                                      unsigned, unsigned,
                                                                                      QFXMatrix<unsigned char>*);
