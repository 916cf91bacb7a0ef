// Buffer handling shared by the matrix, cube and quad initialisers: how a container
// adopts or allocates its element buffers and releases the ones it owns. Internal.
#pragma once

#include <cstdint>
#include <limits>

#include "engine/imgmath/QFXHeap.h"

namespace QFX {
namespace detail {

// Frees the owned buffers, except one that is about to be adopted again (so a caller
// re-initialising over its own plane never gets a dangling pointer), and clears them.
template <class T>
inline void DropBuffers(T*& real, T*& imag, bool& owns, const T* keepA, const T* keepB) {
  if (owns) {
    if (real != keepA && real != keepB) FreeBuffer(real);
    if (imag != keepA && imag != keepB) FreeBuffer(imag);
  }
  real = nullptr;
  imag = nullptr;
  owns = false;
}

// With re given: adopts re (and im when complex). Without: allocates one zero-filled owned
// buffer of n elements, two when complex. On failure nothing is held and false returned.
template <class T>
inline bool TakeBuffers(T*& real, T*& imag, bool& owns, T* re, T* im, uint64_t n, bool complex) {
  if (re) {
    real = re;
    imag = complex ? im : nullptr;
    return true;
  }
  T* a = AllocZeroedElements<T>(n);
  T* b = (a && complex) ? AllocZeroedElements<T>(n) : nullptr;
  if (!a || (complex && !b)) {
    FreeBuffer(a);
    return false;
  }
  real = a;
  imag = b;
  owns = true;
  return true;
}

// cols * rows * layers as a 32-bit element count; false when it does not fit.
inline bool ElementCount(unsigned cols, unsigned rows, uint64_t layers, unsigned& count) {
  const uint64_t plane = static_cast<uint64_t>(cols) * rows;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (plane > kMax || (layers != 0 && plane > kMax / layers)) return false;
  count = static_cast<unsigned>(plane * layers);
  return true;
}

}  // namespace detail
}  // namespace QFX
