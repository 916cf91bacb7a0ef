// Line rasterisation of QFXMorph: the Bresenham walk used by the mask-region splits.
#include <cstdlib>
#include <utility>

#include "engine/imgmath/QFXMorph.h"

namespace {

template <class T>
bool Vector(QFXMatrix<T>* m, unsigned n) {
  m->Init(n, 1, static_cast<T*>(nullptr));
  return m->real != nullptr && m->cols == n && m->rows == 1;
}

}  // namespace

template <class T>
void QFXMorph::FlipLR(QFXMatrix<T>* m) {
  if (!m || !m->real) return;
  for (unsigned r = 0; r < m->rows; ++r) {
    T* row = m->real + static_cast<uint64_t>(r) * m->cols;
    // j is one past the right-hand partner, so the loop ends where the two sides meet: 5 columns
    // swap 0 with 4 and 1 with 3, and column 2 stays. Zero columns fail the test at once.
    for (unsigned k = 0, j = m->cols; k + 1 < j; ++k, --j) {
      const T v = row[k];
      row[k] = row[j - 1];
      row[j - 1] = v;
    }
  }
}

template <class T>
bool QFXMorph::MakeLine(QFXMatrix<T>* u, QFXMatrix<T>* w, T u0, T w0, T u1, T w1) {
  // Walking with u ascending breaks ties the same way for a line and its reverse, so both cover
  // the same points; the flips at the end restore the caller's direction.
  const bool swapped = u1 < u0;
  if (swapped) {
    std::swap(u0, u1);
    std::swap(w0, w1);
  }
  const long du = static_cast<long>(u1) - u0, dw = static_cast<long>(w1) - w0;
  const auto n = static_cast<unsigned>(du + 1);
  if (!Vector(u, n) || !Vector(w, n)) return false;
  const long stepW = dw < 0 ? -1 : 1, twoDw = 2 * std::labs(dw);
  // Integer error term, stepping w when it turns positive. From (0, 0) to (4, 2) it starts at -4
  // and gains 4 per column: 0 at k = 1 keeps w, 4 at k = 2 steps w and falls back to -4, giving w
  // = 0, 0, 1, 1, 2. A column steps w at most once, so a w difference above du would never reach
  // w1.
  long err = -du, wv = w0;
  for (unsigned k = 0; k < n; ++k) {
    if (k > 0) {
      err += twoDw;
      if (err >= 1) {
        wv += stepW;
        err -= 2 * du;
      }
    }
    u->real[k] = static_cast<T>(static_cast<long>(u0) + k);
    w->real[k] = static_cast<T>(wv);
  }
  if (swapped) {
    FlipLR(u);
    FlipLR(w);
  }
  return true;
}

template <class T>
bool QFXMorph::BresenhamLine(QFXMatrix<T>* a, QFXMatrix<T>* b, T a0, T b0, T a1, T b1) {
  const long da = static_cast<long>(a1) - a0, db = static_cast<long>(b1) - b0;
  if (da == 0 || db == 0) {
    // A point, or a straight run along one coordinate.
    const long span = da == 0 ? std::labs(db) : std::labs(da);
    const auto n = static_cast<unsigned>(span + 1);
    if (!Vector(a, n) || !Vector(b, n)) return false;
    const long sa = da < 0 ? -1 : (da > 0 ? 1 : 0), sb = db < 0 ? -1 : (db > 0 ? 1 : 0);
    for (unsigned k = 0; k < n; ++k) {
      a->real[k] = static_cast<T>(static_cast<long>(a0) + sa * static_cast<long>(k));
      b->real[k] = static_cast<T>(static_cast<long>(b0) + sb * static_cast<long>(k));
    }
    return true;
  }
  // The longer axis has to be passed as u. An exact diagonal takes the second call and steps both
  // coordinates at each point after the first.
  if (std::labs(da) > std::labs(db)) return MakeLine(a, b, a0, b0, a1, b1);
  return MakeLine(b, a, b0, a0, b1, a1);
}

template bool QFXMorph::BresenhamLine<unsigned short>(QFXMatrix<unsigned short>*, QFXMatrix<unsigned short>*,
                                                      unsigned short, unsigned short, unsigned short,
                                                      unsigned short);
template bool QFXMorph::MakeLine<unsigned short>(QFXMatrix<unsigned short>*, QFXMatrix<unsigned short>*,
                                                 unsigned short, unsigned short, unsigned short, unsigned short);
template void QFXMorph::FlipLR<unsigned short>(QFXMatrix<unsigned short>*);
