/*
 * Runs vector operations as matrix operations on a single row: lengths become column counts and
 * the work goes to the QFXMatrix base. Calls qualified with the base name run the matrix code
 * directly, without virtual dispatch. Only MultBy computes elements itself, for two complex
 * floating-point vectors of equal shape.
 */
#include "engine/imgmath/QFXVector.h"

#include <cmath>
#include <type_traits>

#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXNumeric.h"

template <class T>
void QFXVector<T>::Init(unsigned length, T* buffer) {
  M::Init(length, 1, buffer);
}

template <class T>
void QFXVector<T>::Init(unsigned length, T* re, T* im) {
  // Dispatched virtually, unlike the neighbouring initialisers, so a derived class's override
  // takes effect.
  this->InitComplex(length, 1u, re, im);
}

template <class T>
void QFXVector<T>::InitComplex(unsigned length, T* re, T* im) {
  M::InitComplex(length, 1, re, im);
}

template <class T>
bool QFXVector<T>::CopyTo(V* destination) {
  return M::CopyTo(destination);
}

template <class T>
bool QFXVector<T>::AddTo(V* other) {
  return M::AddTo(other);
}

template <class T>
bool QFXVector<T>::ANDwith(V* other) {
  return M::ANDwith(other);
}

template <class T>
bool QFXVector<T>::DivideBy(V* divisors) {
  return M::DivideBy(static_cast<M*>(divisors));
}

template <class T>
bool QFXVector<T>::MultBy(V* other) {
  if constexpr (std::is_floating_point<T>::value) {
    if (other && this->imag && other->imag && QFX::detail::SameShape<T>(*this, *other)) {
      T* re = this->real;
      T* im = this->imag;
      for (unsigned i = 0; i < this->count; ++i) {
        // All four are read before either write, so a vector may be multiplied by itself. (1 +
        // 2i)(3 + 4i): re = 3 - 8 = -5, im = 6 + 4 = 10.
        const T a = re[i], b = im[i], c = other->real[i], d = other->imag[i];
        re[i] = std::fma(c, a, -(d * b));
        im[i] = std::fma(c, b, d * a);
      }
      return true;
    }
  }
  return M::MultBy(static_cast<M*>(other));
}

template <class T>
bool QFXVector<T>::Sum(unsigned, V* result) {
  return M::Sum(1u, static_cast<M*>(result));
}

template <class T>
T* QFXVector<T>::GetRawRealElement(int index) {
  return this->real ? this->real + index : nullptr;
}

template <class T>
T* QFXVector<T>::GetRawImagElement(int index) {
  return this->imag ? this->imag + index : nullptr;
}

template class QFXVector<short>;
template class QFXVector<int>;
template class QFXVector<float>;
