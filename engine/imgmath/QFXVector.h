// QFXVector<T>: a QFXMatrix<T> of one row (rows 1, cols = count = length), with
// length-based initialisers and vector-typed forms of the element-wise operations.
// Fields, ownership and qshift mean what they mean for the matrix, and every matrix
// operation stays available (the matrix forms take vectors too). Flood, SetZero,
// DivideBy(T), MultBy(T), SumRealElements and AddEPS keep the matrix behaviour.
//
// The vector forms differ from the matrix ones only where noted: Sum ignores its
// dimension, and the float complex product of MultBy(V*) is computed with fused
// multiply-adds onto the rounded cross terms.
//
// Instances: short, int, float (QFXVector.cpp).
#pragma once

#include "engine/imgmath/QFXMatrix.h"

template <class T>
class QFXVector : public QFXMatrix<T> {
 public:
  using M = QFXMatrix<T>;
  using V = QFXVector<T>;

  using M::AddTo;
  using M::ANDwith;
  using M::CopyTo;
  using M::DivideBy;
  using M::GetRawImagElement;
  using M::GetRawRealElement;
  using M::Init;
  using M::InitComplex;
  using M::MultBy;
  using M::Sum;

  QFXVector() = default;
  QFXVector(const QFXVector& other) = default;  // the matrix's deep copy
  QFXVector& operator=(const QFXVector&) = delete;
  ~QFXVector() override = default;

  // Appended virtual operations, in slot order after the matrix's.
  // 1 x length vector over `buffer` (adopted) or a new zero-filled owned plane.
  virtual void Init(unsigned length, T* buffer);
  // The matrix's InitComplex (length columns, 1 row), through its virtual slot.
  virtual void Init(unsigned length, T* real, T* imag);
  virtual void InitComplex(unsigned length, T* real, T* imag);
  virtual bool CopyTo(V* destination);  // as the matrix CopyTo
  virtual bool AddTo(V* other);         // as the matrix AddTo
  virtual bool ANDwith(V* other);       // as the matrix ANDwith
  virtual bool DivideBy(V* divisors);   // as the matrix DivideBy(M*)
  // Equal rows and cols; as the matrix MultBy(M*), except that float complex products are
  // re = fma(c, a, -(d * b)) and im = fma(c, b, d * a) for (a + bi)(c + di).
  virtual bool MultBy(V* other);
  // Sum of all elements into a 1 x 1 result, whatever `dim` (the matrix row sum).
  virtual bool Sum(unsigned dim, V* result);
  virtual T* GetRawRealElement(int index);  // real[index] or null; not bounds-checked
  virtual T* GetRawImagElement(int index);
};

extern template class QFXVector<short>;
extern template class QFXVector<int>;
extern template class QFXVector<float>;
