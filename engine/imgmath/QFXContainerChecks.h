// Operand checks shared by the matrix, vector, cube and quad operations, so that a
// container-level call can refuse before any plane is written, with the same rule the
// plane operation applies. Internal to the image math.
#pragma once

#include <cstdint>

#include "engine/imgmath/QFXMatrix.h"

namespace QFX {
namespace detail {

// The fields describe planes that can be walked: count == rows * cols and a real plane
// behind a non-zero count.
template <class T>
inline bool Walkable(const QFXMatrix<T>& m) {
  return static_cast<uint64_t>(m.rows) * m.cols == m.count && (m.count == 0 || m.real != nullptr);
}

template <class T>
inline bool HasBothPlanes(const QFXMatrix<T>& m) {
  return Walkable(m) && m.real != nullptr && m.imag != nullptr;
}

template <class T>
inline bool SameCount(const QFXMatrix<T>& a, const QFXMatrix<T>& b) {
  return Walkable(a) && Walkable(b) && a.count == b.count;
}

template <class T>
inline bool SameShape(const QFXMatrix<T>& a, const QFXMatrix<T>& b) {
  return Walkable(a) && Walkable(b) && a.rows == b.rows && a.cols == b.cols;
}

// src may be copied into dst: equal counts, and an imaginary plane to receive src's.
template <class T>
inline bool CanCopy(const QFXMatrix<T>& src, const QFXMatrix<T>& dst) {
  return SameCount(src, dst) && (src.imag == nullptr || dst.imag != nullptr);
}

// `second` holds at least as many elements as `first` (divisors, normalisation outputs).
template <class T>
inline bool CoversCount(const QFXMatrix<T>& first, const QFXMatrix<T>& second) {
  return Walkable(first) && Walkable(second) && second.count >= first.count;
}

// src may be normalised into dst.
template <class T>
inline bool CanNormInto(const QFXMatrix<T>& src, const QFXMatrix<T>& dst) {
  return HasBothPlanes(src) && HasBothPlanes(dst) && dst.count >= src.count;
}

}  // namespace detail
}  // namespace QFX
