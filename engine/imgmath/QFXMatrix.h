// QFXMatrix<T>: the two-dimensional element container every image of the engine lives in.
//
// One matrix holds a real plane and optionally an imaginary plane of the same shape, stored
// row-major (element (row r, column c) at r * cols + c), and `qshift`, the number of
// fractional bits: an element stands for stored / 2^qshift. The element operations below
// work on the stored numbers and never read `qshift`; only Init/InitComplex/SetZero (set 0),
// CopyTo/CopyFrom and the copy constructor (copy it) write it. The fixed-point operations
// that align, round and renormalise set it on their results directly.
//
// Element arithmetic is the element type's own: integers wrap in their width and never
// saturate, integer division truncates toward zero, a zero integer divisor gives 0, and
// the most negative int divided by -1 gives itself; float is IEEE single precision.
//
// Ownership: a buffer handed to Init/InitComplex is adopted (owns stays false, the caller
// frees it after the matrix is gone); buffers the matrix allocates are zero-filled, owned
// and freed by the destructor or by a later Init.
//
// Every bool result is true for success and false for a refused call (size mismatch,
// missing plane); a refused call changes no operand. Nothing is logged. Matrix arguments
// must not be null. A matrix has no lock: one thread at a time.
//
// Instances: unsigned char, short, unsigned short, int, unsigned int, unsigned long, float
// (explicitly instantiated in QFXMatrix.cpp and QFXMatrixFloat.cpp).
#pragma once

#include <cstdint>

#include "engine/runtime/QNMemoryBase.h"

template <class T>
class QFXMatrix : public QN::MemoryBase_1 {
 public:
  using M = QFXMatrix<T>;

  // Fields are part of the interface: callers read them, and the fixed-point operations
  // assign `qshift` of their results.
  unsigned rows = 0;   // slow index
  unsigned cols = 0;   // fast index, the row stride
  unsigned count = 0;  // rows * cols
  int qshift = 0;      // fractional bits of both planes
  T* real = nullptr;   // count elements, null in an empty matrix
  T* imag = nullptr;   // count elements, or null for a real-only matrix
  bool owns = false;   // real/imag were allocated here and are freed here

  QFXMatrix() = default;
  // Deep copy with buffers of its own (owned even when the source adopts its buffers);
  // an empty source, or a failed allocation, gives an empty matrix.
  QFXMatrix(const QFXMatrix& other);
  QFXMatrix& operator=(const QFXMatrix&) = delete;

  // The declaration order below is the virtual slot order; do not reorder.
  virtual ~QFXMatrix();

  // Real-only matrix of cols x rows over `buffer` (adopted), or over a new zero-filled
  // owned plane when `buffer` is null. Planes owned before are released first. When the
  // allocation fails (or cols * rows exceeds 32 bits) the matrix keeps no plane (real
  // null) and its dimensions stay as they were.
  virtual void Init(unsigned cols, unsigned rows, T* buffer);
  // Same as InitComplex, dispatched through the virtual slot.
  virtual void Init(unsigned cols, unsigned rows, T* real, T* imag);
  // With a real buffer: adopts real and imag (a null imag gives a real-only matrix).
  // Without one: two new zero-filled owned planes (a given imag is ignored). On failure
  // both planes stay null and the dimensions unchanged.
  virtual void InitComplex(unsigned cols, unsigned rows, T* real, T* imag);

  virtual void Flood(T value);  // real plane only
  virtual void SetZero();       // both planes and qshift
  // Both require equal counts (shapes may differ: the destination keeps its shape) and an
  // imaginary plane on the receiving side when the copied side has one; qshift is copied.
  virtual bool CopyTo(M* destination);
  virtual bool CopyFrom(M* source);
  // Equal counts; imaginary planes take part only when both matrices have one.
  virtual bool AddTo(M* other);
  virtual bool AddTo(T value);  // both planes
  virtual bool Subtract(M* other);
  virtual bool Subtract(T value);
  // Equal counts. real[i] = (real[i] != 0 && other[i] != 0) ? 1 : 0.
  virtual bool ANDwith(M* other);
  // Equal counts. real[i] = 0 where mask[i] == 0.
  virtual bool MaskWith(M* mask);
  // The forms with a target clip the target's real plane; this matrix is not touched.
  virtual bool LowClip(M* target, T floor);
  virtual bool LowClip(T floor);
  virtual bool HighClip(M* target, T ceiling);
  virtual bool HighClip(T ceiling);
  // Real plane only. Integer zero divisor gives 0; float follows IEEE (inf / NaN).
  virtual bool DivideBy(T divisor);
  // Real plane only; a zero divisor element gives 0 for every type. Refused when the
  // divisor matrix holds fewer elements than this one.
  virtual bool DivideBy(M* divisors);
  virtual bool MultBy(T factor);  // both planes
  // Equal rows and cols. Real-only receiver: real products; complex receiver with a
  // real-only operand: both planes scaled by the operand; both complex: complex product.
  virtual bool MultBy(M* other);
  // result = left x this on the real planes; requires left.cols == rows,
  // result.rows == left.rows and result.cols == cols. Accumulates in the element type
  // (float: one fused multiply-add per step).
  virtual bool MatMultBy(M* left, M* result);
  // Scales each complex element to unit magnitude: m = float(sqrt(double(re^2 + im^2)) +
  // 1.1921e-7f); parts become re / m and im / m in single precision, truncated toward zero
  // into integer types. Needs both planes.
  virtual bool NormComplex();
  // The same into result's planes (this matrix unchanged); result needs both planes and at
  // least as many elements as this one.
  virtual bool NormComplex(M* result);
  virtual bool NormComplexINT16();  // the same as NormComplex()
  // result parts = re / d and im / d in the element type's division, where s = re^2 + im^2
  // in the element type (wrapping) and d = 1 for s == 0, else sqrt(s) truncated (0 for a
  // negative signed s, which zeroes the parts). Float: d = sqrtf(s), 1 for s == 0.
  virtual bool NormComplexINT16(M* result);
  // dim 0 or 1: row sums into a rows x 1 result; dim 2: column sums into a 1 x cols
  // result; other dims refused. Imaginary sums too when this matrix is complex (result
  // must then be complex). Accumulates in the element type.
  virtual bool Sum(unsigned dim, M* result);
  // Sample mean and standard deviation (n - 1) of the real plane, computed in double.
  // n == 0 gives NaN for both, n == 1 a NaN deviation.
  virtual bool MeanSTD(float* mean, float* std);
  virtual float Sum();                // single-precision sum in index order
  virtual uint32_t SumRealElements();  // number of non-zero real elements
  virtual void AddEPS();               // float: += 0.00024414f; integer types: nothing
  // Requires cols * rows == count; no element moves.
  virtual bool Reshape(unsigned cols, unsigned rows);
  // Shrinks in place: requires cols * rows <= count, then count = cols * rows.
  virtual bool Resize(unsigned cols, unsigned rows);
  // Address of element (row, col) or null without that plane. Not bounds-checked.
  virtual T* GetRawRealElement(int col, int row);
  virtual T* GetRawImagElement(int col, int row);
};

extern template class QFXMatrix<unsigned char>;
extern template class QFXMatrix<short>;
extern template class QFXMatrix<unsigned short>;
extern template class QFXMatrix<int>;
extern template class QFXMatrix<unsigned int>;
extern template class QFXMatrix<unsigned long>;
extern template class QFXMatrix<float>;
