// QFXQuad<T>: a stack of equally shaped cubes over one contiguous buffer. Element
// (cube c, plane p, row y, column x) lies at ((c * planes + p) * rows + y) * cols + x of
// `real` (and `imag`). Each cube is a QFXCube<T> that adopts its slice; the quad creates
// and deletes the cubes and frees the buffers when it allocated them.
//
// Cube k is cubes[k]; the cube count is the index of the first null slot, at most 100.
// Operations that do work forward to the cube operation of the same name for each cube.
// AddTo, ANDwith, both DivideBy, the scalar MultBy and Sum are not provided: false,
// nothing changes. Two-quad operations refuse when the argument has fewer cubes, or one of
// its cubes fewer planes, than this quad, and check every pair before writing.
//
// Instances: short, unsigned short, int, float (QFXQuad.cpp).
#pragma once

#include "engine/imgmath/QFXCube.h"
#include "engine/runtime/QNMemoryBase.h"

template <class T>
class QFXQuad : public QN::MemoryBase_1 {
 public:
  using C = QFXCube<T>;
  using Q = QFXQuad<T>;
  static constexpr unsigned kMaxCubes = 100;

  unsigned cols = 0;   // columns of every plane
  unsigned rows = 0;   // rows of every plane
  unsigned count = 0;  // cols * rows * planes * cubes
  T* real = nullptr;
  T* imag = nullptr;
  bool owns = false;
  C* cubes[kMaxCubes + 1] = {};

  QFXQuad() = default;
  QFXQuad(const QFXQuad&) = delete;
  QFXQuad& operator=(const QFXQuad&) = delete;

  // The declaration order below is the virtual slot order; do not reorder.
  virtual ~QFXQuad();
  // cubes == 0: nothing changes. Otherwise the old cubes and owned buffers are released,
  // then `cubes` real-only cubes of `planes` planes over `buffer` (adopted) or a new
  // zero-filled owned buffer. More than 100 cubes or planes, a size beyond 32 bits or a
  // failed allocation leave the quad empty.
  virtual void Init(unsigned cols, unsigned rows, unsigned planes, unsigned cubes, T* buffer);
  // Releases the old cubes, sets cols, rows and count (also for cubes == 0, which then
  // ends the call), then adopts real/imag or allocates two zero-filled owned buffers.
  virtual void InitComplex(unsigned cols, unsigned rows, unsigned planes, unsigned cubes, T* real, T* imag);
  virtual void SetZero();          // every cube's SetZero
  virtual bool CopyTo(Q* destination);
  virtual bool AddTo(Q* other);    // not provided
  virtual bool ANDwith(Q* other);  // not provided
  virtual bool DivideBy(T divisor);     // not provided
  virtual bool DivideBy(Q* divisors);   // not provided
  virtual bool MultBy(T factor);        // not provided
  virtual bool MultBy(Q* other);        // cube-wise MultBy(C*)
  virtual bool NormComplex();
  virtual bool NormComplexINT16();
  virtual bool Sum(unsigned dim, C* result);  // not provided
  // No cubes: true exactly when cols * rows == 0. Otherwise cols * rows must equal the
  // count of plane 0 of cube 0 (0 when that cube has no planes); then every cube reshapes.
  virtual bool Reshape(unsigned cols, unsigned rows);
  virtual bool SetQshift(int shift);  // every plane of every cube

  // cubes = cube count; planes = plane count of cube 0; cols and rows those of plane 0 of
  // cube 0. Zeros where there is no cube or plane.
  void GetDims(unsigned& cols, unsigned& rows, unsigned& planes, unsigned& cubes) const;
  unsigned CubeCount() const;

 private:
  void Release(const T* keepA, const T* keepB);
  bool MakeCubes(unsigned planes, unsigned cubes, bool complex);
};

extern template class QFXQuad<short>;
extern template class QFXQuad<unsigned short>;
extern template class QFXQuad<int>;
extern template class QFXQuad<float>;
