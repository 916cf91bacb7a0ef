/*
 * Manages a stack of cubes laid over one real and, for complex data, one imaginary buffer. Both
 * initialisers release the old state, check the sizes, obtain the buffers and then let MakeCubes
 * hand consecutive slices to new cubes. Element work is left to the cubes, which the loops visit
 * up to the first null slot, so the slots in use must stay contiguous from 0. Operations on two
 * quads validate the pairs in one pass and write in a second.
 */
#include "engine/imgmath/QFXQuad.h"

#include <cstddef>
#include <cstdint>

#include "engine/imgmath/QFXBuffers.h"
#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXHeap.h"

template <class T>
QFXQuad<T>::~QFXQuad() {
  Release(nullptr, nullptr);
}

template <class T>
unsigned QFXQuad<T>::CubeCount() const {
  unsigned n = 0;
  while (n < kMaxCubes && cubes[n]) ++n;
  return n;
}

// The cubes go first because they point into the buffers dropped afterwards. The initialisers pass
// their incoming pointers as keepA and keepB, since a caller may hand back storage the quad
// already holds. Safe to repeat: the slots and sizes are cleared.
template <class T>
void QFXQuad<T>::Release(const T* keepA, const T* keepB) {
  for (unsigned k = 0; k < kMaxCubes && cubes[k]; ++k) {
    delete cubes[k];
    cubes[k] = nullptr;
  }
  QFX::detail::DropBuffers<T>(real, imag, owns, keepA, keepB);
  cols = 0;
  rows = 0;
  count = 0;
}

// Creates the cubes over consecutive slices, each fully initialised before the next;
// on failure the quad is left empty.
template <class T>
bool QFXQuad<T>::MakeCubes(unsigned planes, unsigned n, bool complex) {
  // pos is the element offset of the next slice. Cubes of 4 columns, 3 rows and 2 planes hold 24
  // elements each, so they start at 0, 24 and 48.
  std::size_t pos = 0;
  for (unsigned k = 0; k < n; ++k) {
    C* c = new C();
    if (!c) {
      Release(nullptr, nullptr);
      return false;
    }
    if (complex) {
      c->InitComplex(cols, rows, planes, real + pos, imag ? imag + pos : nullptr);
    } else {
      c->Init(cols, rows, planes, real + pos);
    }
    // Stored before the plane check so that Release finds and deletes this cube too if the check
    // fails.
    cubes[k] = c;
    if (c->PlaneCount() != planes) {  // a plane header could not be created
      Release(nullptr, nullptr);
      return false;
    }
    pos += c->count;
  }
  return true;
}

template <class T>
void QFXQuad<T>::Init(unsigned c, unsigned r, unsigned planes, unsigned n, T* buffer) {
  using namespace QFX::detail;
  if (n == 0) return;
  Release(buffer, nullptr);
  unsigned total = 0;
  // The old contents are already gone here, so a refused size leaves an empty quad, not the
  // previous one. The plane and cube limits are tested first, which keeps their product small; it
  // is formed in 64 bits before the element count is checked.
  if (n > kMaxCubes || planes > C::kMaxPlanes || !ElementCount(c, r, uint64_t{planes} * n, total)) return;
  cols = c;
  rows = r;
  count = total;
  if (TakeBuffers<T>(real, imag, owns, buffer, nullptr, total, false)) MakeCubes(planes, n, false);
}

template <class T>
void QFXQuad<T>::InitComplex(unsigned c, unsigned r, unsigned planes, unsigned n, T* re, T* im) {
  using namespace QFX::detail;
  Release(re, im);
  unsigned total = 0;
  if (n > kMaxCubes || planes > C::kMaxPlanes || !ElementCount(c, r, uint64_t{planes} * n, total)) return;
  cols = c;
  rows = r;
  count = total;
  if (n == 0) return;
  if (TakeBuffers<T>(real, imag, owns, re, im, total, true)) MakeCubes(planes, n, true);
}

template <class T>
void QFXQuad<T>::SetZero() {
  for (unsigned k = 0; k < kMaxCubes && cubes[k]; ++k) cubes[k]->SetZero();
}

template <class T>
bool QFXQuad<T>::CopyTo(Q* destination) {
  const unsigned n = CubeCount();
  if (!destination || destination->CubeCount() < n) return false;
  // Checks each plane pair before anything is copied, so a mismatch in the last cube still leaves
  // the destination untouched. Extra destination cubes are ignored, and an empty source succeeds
  // without writing.
  for (unsigned k = 0; k < n; ++k) {
    const C& src = *cubes[k];
    const C& dst = *destination->cubes[k];
    const unsigned planes = src.PlaneCount();
    if (dst.PlaneCount() < planes) return false;
    for (unsigned p = 0; p < planes; ++p)
      if (!QFX::detail::CanCopy(*src.planes[p], *dst.planes[p])) return false;
  }
  for (unsigned k = 0; k < n; ++k) cubes[k]->CopyTo(destination->cubes[k]);
  return true;
}

template <class T>
bool QFXQuad<T>::AddTo(Q*) {
  return false;
}

template <class T>
bool QFXQuad<T>::ANDwith(Q*) {
  return false;
}

template <class T>
bool QFXQuad<T>::DivideBy(T) {
  return false;
}

template <class T>
bool QFXQuad<T>::DivideBy(Q*) {
  return false;
}

template <class T>
bool QFXQuad<T>::MultBy(T) {
  return false;
}

template <class T>
bool QFXQuad<T>::MultBy(Q* other) {
  const unsigned n = CubeCount();
  if (!other || other->CubeCount() < n) return false;
  // A separate pass, so that a cube with too few planes late in the other quad refuses before the
  // first product is written.
  for (unsigned k = 0; k < n; ++k)
    if (other->cubes[k]->PlaneCount() < cubes[k]->PlaneCount()) return false;
  for (unsigned k = 0; k < n; ++k) cubes[k]->MultBy(other->cubes[k]);
  return true;
}

template <class T>
bool QFXQuad<T>::NormComplex() {
  for (unsigned k = 0; k < kMaxCubes && cubes[k]; ++k) cubes[k]->NormComplex();
  return true;
}

template <class T>
bool QFXQuad<T>::NormComplexINT16() {
  for (unsigned k = 0; k < kMaxCubes && cubes[k]; ++k) cubes[k]->NormComplexINT16();
  return true;
}

template <class T>
bool QFXQuad<T>::Sum(unsigned, C*) {
  return false;
}

template <class T>
bool QFXQuad<T>::Reshape(unsigned c, unsigned r) {
  // Formed in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass for an empty shape.
  // Planes of 24 elements accept 8 x 3 but refuse 5 x 5.
  const uint64_t n = static_cast<uint64_t>(c) * r;
  if (!cubes[0]) return n == 0;
  const unsigned first = cubes[0]->planes[0] ? cubes[0]->planes[0]->count : 0;
  if (n != first) return false;
  for (unsigned k = 0; k < kMaxCubes && cubes[k]; ++k) cubes[k]->Reshape(c, r);
  return true;
}

template <class T>
bool QFXQuad<T>::SetQshift(int shift) {
  for (unsigned k = 0; k < kMaxCubes && cubes[k]; ++k) cubes[k]->SetQshift(shift);
  return true;
}

template <class T>
void QFXQuad<T>::GetDims(unsigned& c, unsigned& r, unsigned& planes, unsigned& n) const {
  n = CubeCount();
  c = r = planes = 0;
  if (n == 0) return;
  planes = cubes[0]->PlaneCount();
  if (const QFXMatrix<T>* first = cubes[0]->planes[0]) {
    c = first->cols;
    r = first->rows;
  }
}

// The member bodies are visible in this source file alone, so a further element type needs a line
// here and a matching extern declaration in the header.
template class QFXQuad<short>;
template class QFXQuad<unsigned short>;
template class QFXQuad<int>;
template class QFXQuad<float>;
