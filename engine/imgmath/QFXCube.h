// QFXCube<T>: a stack of equally sized planes over one contiguous element buffer (plane p
// starts at element p * cols * rows of `real`, and of `imag` when complex). Each plane is
// a QFXMatrix<T> header that adopts its slice and never owns it; the cube creates and
// deletes the plane objects and frees the buffers when it allocated them.
//
// Plane p is planes[p]; the plane count is the index of the first null slot, at most 100
// (slot 100 is always null). Operations work plane by plane with the plane's own matrix
// operation and its element rules; every plane keeps its own qshift.
//
// Two-container operations refuse (false, nothing changed) when the argument has fewer
// planes than this cube, and CopyTo/CopyFrom/AddTo/DivideBy(C*)/NormComplex(C*)/
// NormComplexINT16(C*) check every plane pair before writing any. ANDwith and Sum are
// not provided: false, nothing changes.
//
// Note the field order: a cube stores cols before rows, a matrix rows before cols.
//
// Instances: unsigned char, short, unsigned short, int, unsigned int, float (QFXCube.cpp).
#pragma once

#include "engine/imgmath/QFXMatrix.h"
#include "engine/runtime/QNMemoryBase.h"

template <class T>
class QFXCube : public QN::MemoryBase_1 {
 public:
  using M = QFXMatrix<T>;
  using C = QFXCube<T>;
  static constexpr unsigned kMaxPlanes = 100;

  unsigned cols = 0;   // columns of every plane, as given to Init
  unsigned rows = 0;   // rows of every plane, as given to Init
  unsigned count = 0;  // elements of the whole buffer: cols * rows * planes
  T* real = nullptr;   // all real planes, plane after plane
  T* imag = nullptr;   // all imaginary planes, or null
  bool owns = false;   // real/imag allocated here
  M* planes[kMaxPlanes + 1] = {};

  QFXCube() = default;
  QFXCube(const QFXCube&) = delete;
  QFXCube& operator=(const QFXCube&) = delete;

  // The declaration order below is the virtual slot order; do not reorder.
  virtual ~QFXCube();
  // planes == 0: nothing changes. Otherwise the old planes and owned buffers are released,
  // then planes real-only planes over `buffer` (adopted) or a new zero-filled owned
  // buffer. More than 100 planes, a size beyond 32 bits or a failed allocation leave the
  // cube empty.
  virtual void Init(unsigned cols, unsigned rows, unsigned planes, T* buffer);
  virtual void Init(unsigned cols, unsigned rows, unsigned planes, T* real, T* imag);  // InitComplex
  // Releases the old planes, sets cols, rows and count (also for planes == 0, which then
  // ends the call), then adopts real/imag (imag may be null) or allocates two zero-filled
  // owned buffers when real is null.
  virtual void InitComplex(unsigned cols, unsigned rows, unsigned planes, T* real, T* imag);
  virtual void SetZero();  // every plane's SetZero: both parts 0, qshift 0
  // Every plane pair must have equal counts and an imaginary destination for a complex
  // source; qshift is copied.
  virtual bool CopyTo(C* destination);
  virtual bool CopyFrom(C* source);
  virtual bool AddTo(C* other);     // every pair must have equal counts
  virtual bool ANDwith(C* other);   // not provided
  virtual bool DivideBy(T divisor);
  virtual bool DivideBy(C* divisors);  // every divisor plane must cover its plane
  virtual bool MultBy(T factor);       // false for a cube without planes
  virtual bool MultBy(C* other);       // pairs of unequal shape are left unchanged
  virtual bool NormComplex();          // planes without imag are left unchanged
  // Pairs where either plane lacks a part are skipped; a destination plane smaller than
  // its source refuses the whole call.
  virtual bool NormComplex(C* result);
  virtual bool NormComplexINT16();
  virtual bool NormComplexINT16(C* result);
  virtual bool Sum(unsigned dim, M* result);  // not provided
  // No planes: true exactly when cols * rows == 0. Otherwise cols * rows must equal plane
  // 0's count; then every plane of that count is reshaped. The cube's own cols and rows
  // keep their Init values.
  virtual bool Reshape(unsigned cols, unsigned rows);
  virtual bool SetQshift(int shift);  // every plane

  // Number of planes (the index of the first null slot).
  unsigned PlaneCount() const;

 private:
  void Release(const T* keepA, const T* keepB);
  bool MakePlanes(unsigned planes);
};

extern template class QFXCube<unsigned char>;
extern template class QFXCube<short>;
extern template class QFXCube<unsigned short>;
extern template class QFXCube<int>;
extern template class QFXCube<unsigned int>;
extern template class QFXCube<float>;
