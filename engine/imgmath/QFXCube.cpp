/*
 * Manages a stack of planes as matrix headers laid over one shared element buffer. Both
 * initialisers follow one path: release the old state, check the size, adopt or allocate buffers,
 * then let MakePlanes cut them into slices. The operations then walk planes[] up to the first null
 * slot and hand the work to each plane's matrix. Calls that take a second cube compare plane
 * counts first, and most also check the plane pairs before anything is written.
 */
#include "engine/imgmath/QFXCube.h"

#include <cstddef>
#include <cstdint>

#include "engine/imgmath/QFXBuffers.h"
#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXHeap.h"

template <class T>
QFXCube<T>::~QFXCube() {
  Release(nullptr, nullptr);
}

template <class T>
unsigned QFXCube<T>::PlaneCount() const {
  // Slots are filled from 0 without gaps, so the first null ends the list. Nulling a slot in the
  // middle would hide the later planes from the loops here, including the one in Release that
  // deletes them.
  unsigned n = 0;
  while (n < kMaxPlanes && planes[n]) ++n;
  return n;
}

template <class T>
void QFXCube<T>::Release(const T* keepA, const T* keepB) {
  // The headers go first because they point into the buffers dropped below. A buffer is spared
  // only if its start address equals keepA or keepB, and owns is cleared either way, so this cube
  // no longer frees a spared buffer.
  for (unsigned p = 0; p < kMaxPlanes && planes[p]; ++p) {
    delete planes[p];
    planes[p] = nullptr;
  }
  QFX::detail::DropBuffers<T>(real, imag, owns, keepA, keepB);
  cols = 0;
  rows = 0;
  count = 0;
}

// Creates the plane headers over consecutive slices of real (and imag); on failure the
// cube is left empty.
template <class T>
bool QFXCube<T>::MakePlanes(unsigned n) {
  // Elements per plane, which is also the distance between plane starts: with 4 columns and 3
  // rows, plane 2 begins at element 24.
  const std::size_t plane = static_cast<std::size_t>(cols) * rows;
  for (unsigned p = 0; p < n; ++p) {
    M* m = new M();
    if (!m) {
      // Slots were filled in ascending order, so Release finds every header made so far and also
      // frees the buffers if they are owned.
      Release(nullptr, nullptr);
      return false;
    }
    T* re = real + p * plane;
    // imag is null after Init, and also when InitComplex adopted a real buffer without an
    // imaginary one; the planes are then real-only.
    if (imag) {
      m->InitComplex(cols, rows, re, imag + p * plane);
    } else {
      m->Init(cols, rows, re);
    }
    planes[p] = m;
  }
  return true;
}

template <class T>
void QFXCube<T>::Init(unsigned c, unsigned r, unsigned n, T* buffer) {
  using namespace QFX::detail;
  if (n == 0) return;
  Release(buffer, nullptr);
  unsigned total = 0;
  // Release has already run, so a refused size still costs the old contents. For example, 64
  // planes of 8192 x 8192 make 2^32 elements, one more than count can hold, while 63 planes pass.
  if (n > kMaxPlanes || !ElementCount(c, r, n, total)) return;
  cols = c;
  rows = r;
  count = total;
  if (TakeBuffers<T>(real, imag, owns, buffer, nullptr, total, false)) MakePlanes(n);
}

template <class T>
void QFXCube<T>::Init(unsigned c, unsigned r, unsigned n, T* re, T* im) {
  InitComplex(c, r, n, re, im);
}

template <class T>
void QFXCube<T>::InitComplex(unsigned c, unsigned r, unsigned n, T* re, T* im) {
  using namespace QFX::detail;
  Release(re, im);
  unsigned total = 0;
  if (n > kMaxPlanes || !ElementCount(c, r, n, total)) return;
  cols = c;
  rows = r;
  count = total;
  if (n == 0) return;
  if (TakeBuffers<T>(real, imag, owns, re, im, total, true)) MakePlanes(n);
}

template <class T>
void QFXCube<T>::SetZero() {
  for (unsigned p = 0; p < kMaxPlanes && planes[p]; ++p) planes[p]->SetZero();
}

template <class T>
bool QFXCube<T>::CopyTo(C* destination) {
  const unsigned n = PlaneCount();
  if (!destination || destination->PlaneCount() < n) return false;
  // Checking all pairs before the first copy keeps a mismatch in a late plane from leaving the
  // destination half written. Planes the destination has beyond n are not touched.
  for (unsigned p = 0; p < n; ++p)
    if (!QFX::detail::CanCopy(*planes[p], *destination->planes[p])) return false;
  for (unsigned p = 0; p < n; ++p) planes[p]->CopyTo(destination->planes[p]);
  return true;
}

template <class T>
bool QFXCube<T>::CopyFrom(C* source) {
  const unsigned n = PlaneCount();
  if (!source || source->PlaneCount() < n) return false;
  for (unsigned p = 0; p < n; ++p)
    if (!QFX::detail::CanCopy(*source->planes[p], *planes[p])) return false;
  for (unsigned p = 0; p < n; ++p) planes[p]->CopyFrom(source->planes[p]);
  return true;
}

template <class T>
bool QFXCube<T>::AddTo(C* other) {
  const unsigned n = PlaneCount();
  if (!other || other->PlaneCount() < n) return false;
  for (unsigned p = 0; p < n; ++p)
    if (!QFX::detail::SameCount(*planes[p], *other->planes[p])) return false;
  for (unsigned p = 0; p < n; ++p) planes[p]->AddTo(other->planes[p]);
  return true;
}

template <class T>
bool QFXCube<T>::ANDwith(C*) {
  return false;
}

template <class T>
bool QFXCube<T>::DivideBy(T divisor) {
  for (unsigned p = 0; p < kMaxPlanes && planes[p]; ++p) planes[p]->DivideBy(divisor);
  // A cube without planes also reports success here, unlike MultBy with a factor.
  return true;
}

template <class T>
bool QFXCube<T>::DivideBy(C* divisors) {
  const unsigned n = PlaneCount();
  if (!divisors || divisors->PlaneCount() < n) return false;
  for (unsigned p = 0; p < n; ++p)
    if (!QFX::detail::CoversCount(*planes[p], *divisors->planes[p])) return false;
  for (unsigned p = 0; p < n; ++p) planes[p]->DivideBy(divisors->planes[p]);
  return true;
}

template <class T>
bool QFXCube<T>::MultBy(T factor) {
  const unsigned n = PlaneCount();
  for (unsigned p = 0; p < n; ++p) planes[p]->MultBy(factor);
  return n > 0;
}

template <class T>
bool QFXCube<T>::MultBy(C* other) {
  const unsigned n = PlaneCount();
  if (!other || other->PlaneCount() < n) return false;
  // No pair check runs before this loop, so true means only that the other cube had enough planes,
  // not that every plane was multiplied.
  for (unsigned p = 0; p < n; ++p) planes[p]->MultBy(other->planes[p]);
  return true;
}

template <class T>
bool QFXCube<T>::NormComplex() {
  for (unsigned p = 0; p < kMaxPlanes && planes[p]; ++p) planes[p]->NormComplex();
  return true;
}

namespace {

// A normalisation into `result` may run: enough planes, and every pair that will be
// written has a destination plane covering its source.
template <class T>
bool NormPairsFit(const QFXCube<T>& src, const QFXCube<T>& dst) {
  const unsigned n = src.PlaneCount();
  if (dst.PlaneCount() < n) return false;
  for (unsigned p = 0; p < n; ++p) {
    const QFXMatrix<T>& a = *src.planes[p];
    const QFXMatrix<T>& b = *dst.planes[p];
    if (QFX::detail::HasBothPlanes(a) && QFX::detail::HasBothPlanes(b) && b.count < a.count) return false;
  }
  return true;
}

}  // namespace

template <class T>
bool QFXCube<T>::NormComplex(C* result) {
  if (!result || !NormPairsFit(*this, *result)) return false;
  for (unsigned p = 0; p < kMaxPlanes && planes[p]; ++p) planes[p]->NormComplex(result->planes[p]);
  return true;
}

template <class T>
bool QFXCube<T>::NormComplexINT16() {
  for (unsigned p = 0; p < kMaxPlanes && planes[p]; ++p) planes[p]->NormComplexINT16();
  return true;
}

template <class T>
bool QFXCube<T>::NormComplexINT16(C* result) {
  if (!result || !NormPairsFit(*this, *result)) return false;
  for (unsigned p = 0; p < kMaxPlanes && planes[p]; ++p) planes[p]->NormComplexINT16(result->planes[p]);
  return true;
}

template <class T>
bool QFXCube<T>::Sum(unsigned, M*) {
  return false;
}

template <class T>
bool QFXCube<T>::Reshape(unsigned c, unsigned r) {
  // The 64-bit product keeps 65536 x 65536 from wrapping to 0 and passing for an empty plane.
  const uint64_t n = static_cast<uint64_t>(c) * r;
  if (!planes[0]) return n == 0;
  if (n != planes[0]->count) return false;
  // The slices stay where they are because the elements per plane do not change, as in going from
  // 4 x 3 to 6 x 2.
  for (unsigned p = 0; p < kMaxPlanes && planes[p]; ++p) planes[p]->Reshape(c, r);
  return true;
}

template <class T>
bool QFXCube<T>::SetQshift(int shift) {
  // Only the field is set; the stored elements are not rescaled to match.
  for (unsigned p = 0; p < kMaxPlanes && planes[p]; ++p) planes[p]->qshift = shift;
  return true;
}

// The member bodies are visible only in this file, so a further element type needs a line here and
// a matching extern template line in the header.
template class QFXCube<unsigned char>;
template class QFXCube<short>;
template class QFXCube<unsigned short>;
template class QFXCube<int>;
template class QFXCube<unsigned int>;
template class QFXCube<float>;
