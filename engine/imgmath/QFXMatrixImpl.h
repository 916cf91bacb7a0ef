// Member definitions of QFXMatrix<T>. Included only by the files that instantiate the
// template (QFXMatrix.cpp, QFXMatrixFloat.cpp); everyone else sees the extern declarations.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "engine/imgmath/QFXBuffers.h"
#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXNumeric.h"

namespace QFX {
namespace detail {

// The single-precision epsilon added to a magnitude before dividing by it.
constexpr float kNormEps = 1.1921e-7f;
// The float-only bias of AddEPS, just below 2^-12.
constexpr float kAddEps = 0.00024414f;

// The wide integer instances form the square sum of NormComplex with one fused
// multiply-add and the sum of squares of MeanSTD likewise; the 8- and 16-bit signed
// and the float instances use separate products.
template <class T>
constexpr bool kFusedSquares = std::is_same<T, unsigned short>::value || std::is_same<T, int>::value ||
                               std::is_same<T, unsigned int>::value || std::is_same<T, unsigned long>::value;

// The branch is chosen at compile time, so float quotients pass through untouched and only integer
// types are truncated.
template <class T>
inline T TruncInto(float q) {
  if constexpr (std::is_floating_point<T>::value) {
    return q;
  } else {
    return TruncToInt<T>(q);
  }
}

// One element of NormComplex: divides by the single-precision magnitude plus epsilon.
template <class T>
inline void NormElement(T re, T im, T& outRe, T& outIm) {
  // re and im arrive by value, so the outputs may be the very elements they came from; the
  // in-place NormComplex relies on this. Integers beyond 2^24 may be rounded by the conversion to
  // float.
  const float fr = static_cast<float>(re);
  const float fi = static_cast<float>(im);
  float m2;
  // The fused form rounds once where the separate products round more often, so the two can differ
  // in the last bit. Changing the choice for a type changes its results.
  if constexpr (kFusedSquares<T>) {
    const float p = fi * fi;
    m2 = std::fma(fr, fr, p);
  } else {
    m2 = fr * fr + fi * fi;
  }
  // The epsilon keeps a zero element from dividing 0 by 0: its parts come out as 0, not NaN. Root
  // and addition run in double and are rounded to float once. For integer types 3 and 4 give 0.6
  // and 0.8, which both truncate to 0.
  const float mag = static_cast<float>(std::sqrt(static_cast<double>(m2)) + static_cast<double>(kNormEps));
  outRe = TruncInto<T>(fr / mag);
  outIm = TruncInto<T>(fi / mag);
}

// One element of NormComplexINT16 into a matrix: divides by the truncated root of the
// square sum taken in the element type.
template <class T>
inline void NormInt16Element(T re, T im, T& outRe, T& outIm) {
  if constexpr (std::is_floating_point<T>::value) {
    const float s = re * re + im * im;
    const float d = (s == 0.0f) ? 1.0f : std::sqrt(s);
    outRe = re / d;
    outIm = im / d;
  } else {
    using namespace QFX::elem;
    // The sum wraps in the element type. For short, re = im = 150 gives 45000, which wraps to
    // -20536 and takes the negative path below.
    const T s = Add<T>(Mul<T>(im, im), Mul<T>(re, re));
    T d = 1;
    if (s != 0) {
      // A signed sum that wrapped negative has no root: NaN truncates to 0, and the
      // zero divisor zeroes both parts.
      d = TruncToInt<T>(std::sqrt(static_cast<double>(static_cast<float>(s))));
    }
    outRe = Div<T>(re, d);
    outIm = Div<T>(im, d);
  }
}

template <class T>
inline void CopyElements(T* dst, const T* src, std::size_t n) {
  // The n test keeps null planes of empty matrices away from memmove, and copying a plane onto
  // itself is skipped.
  if (n && dst != src) std::memmove(dst, src, n * sizeof(T));
}

}  // namespace detail
}  // namespace QFX

template <class T>
QFXMatrix<T>::QFXMatrix(const QFXMatrix& other) : QN::MemoryBase_1() {
  using namespace QFX;
  // Returning here leaves the in-class defaults, which are what an empty matrix consists of.
  if (!other.real || other.count == 0 || !detail::Walkable(other)) return;
  T* r = AllocZeroedElements<T>(other.count);
  T* i = (r && other.imag) ? AllocZeroedElements<T>(other.count) : nullptr;
  // A complex source needs both planes. If either allocation failed, whatever was obtained is
  // released and no field has been set yet, so the copy stays empty rather than half built.
  if (!r || (other.imag && !i)) {
    FreeBuffer(r);
    FreeBuffer(i);
    return;
  }
  detail::CopyElements(r, other.real, other.count);
  if (i) detail::CopyElements(i, other.imag, other.count);
  rows = other.rows;
  cols = other.cols;
  count = other.count;
  qshift = other.qshift;
  real = r;
  imag = i;
  // Set even when the source had adopted its buffers, because r and i were allocated here and the
  // destructor must free them.
  owns = true;
}

template <class T>
QFXMatrix<T>::~QFXMatrix() {
  // Adopted buffers are left alone, since their caller frees them.
  if (owns) {
    QFX::FreeBuffer(real);
    real = nullptr;
    QFX::FreeBuffer(imag);
    imag = nullptr;
  }
}

template <class T>
void QFXMatrix<T>::Init(unsigned c, unsigned r, T* buffer) {
  using namespace QFX::detail;
  // The old planes go first, before the new size is even checked, so a failed Init does not bring
  // them back.
  DropBuffers<T>(real, imag, owns, buffer, nullptr);
  unsigned n = 0;
  // The last argument asks for a real plane only; InitComplex passes true there. After a failure
  // count still holds its old value beside a null real, so code that loops must not rely on count
  // alone.
  if (!ElementCount(c, r, 1, n) || !TakeBuffers<T>(real, imag, owns, buffer, nullptr, n, false)) return;
  rows = r;
  cols = c;
  count = n;
  qshift = 0;
}

template <class T>
void QFXMatrix<T>::Init(unsigned c, unsigned r, T* re, T* im) {
  // The call is virtual, so a derived class that overrides InitComplex also changes this form.
  InitComplex(c, r, re, im);
}

template <class T>
void QFXMatrix<T>::InitComplex(unsigned c, unsigned r, T* re, T* im) {
  using namespace QFX::detail;
  DropBuffers<T>(real, imag, owns, re, im);
  unsigned n = 0;
  if (!ElementCount(c, r, 1, n) || !TakeBuffers<T>(real, imag, owns, re, im, n, true)) return;
  rows = r;
  cols = c;
  count = n;
  qshift = 0;
}

template <class T>
void QFXMatrix<T>::Flood(T value) {
  // There is no result to report a refusal, so a matrix that cannot be walked is silently left as
  // it is.
  if (!QFX::detail::Walkable(*this)) return;
  for (unsigned i = 0; i < count; ++i) real[i] = value;
}

template <class T>
void QFXMatrix<T>::SetZero() {
  if (!QFX::detail::Walkable(*this)) return;
  for (unsigned i = 0; i < count; ++i) real[i] = 0;
  if (imag)
    for (unsigned i = 0; i < count; ++i) imag[i] = 0;
  qshift = 0;
}

template <class T>
bool QFXMatrix<T>::CopyTo(M* destination) {
  using namespace QFX::detail;
  // All conditions are tested before the first write. The destination keeps its own rows and cols,
  // so a 2 x 6 matrix copied into a 3 x 4 one is read back with different row breaks.
  if (!destination || !CanCopy(*this, *destination)) return false;
  CopyElements(destination->real, real, count);
  if (imag) CopyElements(destination->imag, imag, count);
  destination->qshift = qshift;
  return true;
}

template <class T>
bool QFXMatrix<T>::CopyFrom(M* source) {
  // The qualified call bypasses virtual dispatch, so an override of CopyTo in the source is not
  // used.
  return source && source->M::CopyTo(this);
}

template <class T>
bool QFXMatrix<T>::AddTo(M* other) {
  using namespace QFX;
  // Adding a matrix to itself works, because each element is read before it is written; it doubles
  // the stored numbers.
  if (!other || !detail::SameCount(*this, *other)) return false;
  for (unsigned i = 0; i < count; ++i) real[i] = elem::Add(real[i], other->real[i]);
  // If only one side is complex, the imaginary plane of this matrix keeps its values.
  if (imag && other->imag)
    for (unsigned i = 0; i < count; ++i) imag[i] = elem::Add(imag[i], other->imag[i]);
  return true;
}

template <class T>
bool QFXMatrix<T>::AddTo(T value) {
  using namespace QFX;
  if (!detail::Walkable(*this)) return false;
  for (unsigned i = 0; i < count; ++i) real[i] = elem::Add(real[i], value);
  if (imag)
    for (unsigned i = 0; i < count; ++i) imag[i] = elem::Add(imag[i], value);
  return true;
}

template <class T>
bool QFXMatrix<T>::Subtract(M* other) {
  using namespace QFX;
  if (!other || !detail::SameCount(*this, *other)) return false;
  // The stored numbers are subtracted as they are. Operands with different qshift must be aligned
  // by the caller beforehand.
  for (unsigned i = 0; i < count; ++i) real[i] = elem::Sub(real[i], other->real[i]);
  if (imag && other->imag)
    for (unsigned i = 0; i < count; ++i) imag[i] = elem::Sub(imag[i], other->imag[i]);
  return true;
}

template <class T>
bool QFXMatrix<T>::Subtract(T value) {
  using namespace QFX;
  if (!detail::Walkable(*this)) return false;
  for (unsigned i = 0; i < count; ++i) real[i] = elem::Sub(real[i], value);
  if (imag)
    for (unsigned i = 0; i < count; ++i) imag[i] = elem::Sub(imag[i], value);
  return true;
}

template <class T>
bool QFXMatrix<T>::ANDwith(M* other) {
  if (!other || !QFX::detail::SameCount(*this, *other)) return false;
  for (unsigned i = 0; i < count; ++i) real[i] = (real[i] != 0 && other->real[i] != 0) ? T(1) : T(0);
  return true;
}

template <class T>
bool QFXMatrix<T>::MaskWith(M* mask) {
  if (!mask || !QFX::detail::SameCount(*this, *mask)) return false;
  // Only the real plane is masked; an imaginary plane keeps its values.
  for (unsigned i = 0; i < count; ++i)
    if (mask->real[i] == 0) real[i] = 0;
  return true;
}

template <class T>
bool QFXMatrix<T>::LowClip(M* target, T floor) {
  return target && target->M::LowClip(floor);
}

template <class T>
bool QFXMatrix<T>::LowClip(T floor) {
  if (!QFX::detail::Walkable(*this)) return false;
  // For float a NaN compares false and therefore survives this clip as well as HighClip.
  for (unsigned i = 0; i < count; ++i)
    if (real[i] < floor) real[i] = floor;
  return true;
}

template <class T>
bool QFXMatrix<T>::HighClip(M* target, T ceiling) {
  return target && target->M::HighClip(ceiling);
}

template <class T>
bool QFXMatrix<T>::HighClip(T ceiling) {
  if (!QFX::detail::Walkable(*this)) return false;
  for (unsigned i = 0; i < count; ++i)
    if (real[i] > ceiling) real[i] = ceiling;
  return true;
}

template <class T>
bool QFXMatrix<T>::DivideBy(T divisor) {
  using namespace QFX;
  if (!detail::Walkable(*this)) return false;
  for (unsigned i = 0; i < count; ++i) real[i] = elem::Div(real[i], divisor);
  return true;
}

template <class T>
bool QFXMatrix<T>::DivideBy(M* divisors) {
  using namespace QFX;
  if (!divisors || !detail::CoversCount(*this, *divisors)) return false;
  // DivOrZero rather than Div, so a zero divisor gives 0 for float too instead of inf or NaN.
  // Extra elements in divisors are ignored.
  for (unsigned i = 0; i < count; ++i) real[i] = elem::DivOrZero(real[i], divisors->real[i]);
  return true;
}

template <class T>
bool QFXMatrix<T>::MultBy(T factor) {
  using namespace QFX;
  if (!detail::Walkable(*this)) return false;
  for (unsigned i = 0; i < count; ++i) real[i] = elem::Mul(real[i], factor);
  if (imag)
    for (unsigned i = 0; i < count; ++i) imag[i] = elem::Mul(imag[i], factor);
  return true;
}

template <class T>
bool QFXMatrix<T>::MultBy(M* other) {
  using namespace QFX;
  if (!other || !detail::SameShape(*this, *other)) return false;
  // A real-only receiver has nowhere to put an imaginary part, so an imaginary plane in other is
  // ignored.
  if (!imag) {
    for (unsigned i = 0; i < count; ++i) real[i] = elem::Mul(real[i], other->real[i]);
  } else if (!other->imag) {
    for (unsigned i = 0; i < count; ++i) {
      real[i] = elem::Mul(real[i], other->real[i]);
      imag[i] = elem::Mul(imag[i], other->real[i]);
    }
  } else {
    for (unsigned i = 0; i < count; ++i) {
      // The four values are taken first because real[i] is overwritten before imag[i] is computed,
      // and other may be this matrix. (1 + 2i)(3 + 4i) gives 3 - 8 = -5 and 4 + 6 = 10.
      const T a = real[i], b = imag[i], c = other->real[i], d = other->imag[i];
      real[i] = elem::Sub(elem::Mul(a, c), elem::Mul(b, d));
      imag[i] = elem::Add(elem::Mul(a, d), elem::Mul(b, c));
    }
  }
  return true;
}

template <class T>
bool QFXMatrix<T>::MatMultBy(M* left, M* result) {
  using namespace QFX;
  if (!left || !result) return false;
  if (!detail::Walkable(*this) || !detail::Walkable(*left) || !detail::Walkable(*result)) return false;
  if (left->cols != rows) return false;
  if (result->rows != left->rows || result->cols != cols) return false;
  // result must not share its buffer with either operand, since each element is stored while later
  // ones still read the inputs. The size_t indices keep k * cols from wrapping at 32 bits.
  for (std::size_t i = 0; i < left->rows; ++i) {
    const T* lrow = left->real + i * left->cols;
    T* out = result->real + i * result->cols;
    for (std::size_t j = 0; j < cols; ++j) {
      // With rows == 0 the inner loop does not run and each result element becomes 0.
      T acc = 0;
      for (std::size_t k = 0; k < rows; ++k) {
        const T a = real[k * cols + j];
        if constexpr (std::is_floating_point<T>::value) {
          acc = std::fma(lrow[k], a, acc);
        } else {
          acc = elem::Add(acc, elem::Mul(lrow[k], a));
        }
      }
      out[j] = acc;
    }
  }
  return true;
}

template <class T>
bool QFXMatrix<T>::NormComplex() {
  if (!QFX::detail::HasBothPlanes(*this)) return false;
  for (unsigned i = 0; i < count; ++i) QFX::detail::NormElement(real[i], imag[i], real[i], imag[i]);
  return true;
}

template <class T>
bool QFXMatrix<T>::NormComplex(M* result) {
  if (!result || !QFX::detail::CanNormInto(*this, *result)) return false;
  for (unsigned i = 0; i < count; ++i)
    QFX::detail::NormElement(real[i], imag[i], result->real[i], result->imag[i]);
  return true;
}

template <class T>
bool QFXMatrix<T>::NormComplexINT16() {
  // Qualified, so an override of NormComplex does not affect this name.
  return M::NormComplex();
}

template <class T>
bool QFXMatrix<T>::NormComplexINT16(M* result) {
  if (!result || !QFX::detail::CanNormInto(*this, *result)) return false;
  for (unsigned i = 0; i < count; ++i)
    QFX::detail::NormInt16Element(real[i], imag[i], result->real[i], result->imag[i]);
  return true;
}

namespace QFX {
namespace detail {

// The sum wraps in T: for unsigned char, 200 + 100 gives 44. A row without columns sums to 0.
template <class T>
inline void RowSums(const T* plane, unsigned rows, unsigned cols, T* out) {
  for (std::size_t r = 0; r < rows; ++r) {
    const T* row = plane + r * cols;
    T acc = 0;
    for (std::size_t c = 0; c < cols; ++c) acc = elem::Add(acc, row[c]);
    out[r] = acc;
  }
}

// Row 0 copied, then each later row added, so every pass runs along whole rows.
template <class T>
inline void ColumnSums(const T* plane, unsigned rows, unsigned cols, T* out) {
  // Without rows there is no row 0 to copy, and the sums must still be written as zeros.
  if (rows == 0) {
    for (std::size_t c = 0; c < cols; ++c) out[c] = 0;
    return;
  }
  CopyElements(out, plane, cols);
  for (std::size_t r = 1; r < rows; ++r) {
    const T* row = plane + r * cols;
    for (std::size_t c = 0; c < cols; ++c) out[c] = elem::Add(out[c], row[c]);
  }
}

}  // namespace detail
}  // namespace QFX

template <class T>
bool QFXMatrix<T>::Sum(unsigned dim, M* result) {
  using namespace QFX::detail;
  // All shape and plane checks come before the first sum, so a refused call leaves result
  // unchanged.
  if (!result || !Walkable(*this) || !Walkable(*result)) return false;
  if (dim <= 1) {
    if (result->rows != rows || result->cols != 1) return false;
  } else if (dim == 2) {
    if (result->cols != cols || result->rows != 1) return false;
  } else {
    return false;
  }
  // The reverse case is allowed: a real-only matrix summed into a complex result leaves the
  // result's imaginary plane as it was.
  if (imag && !result->imag) return false;
  if (dim <= 1) {
    RowSums(real, rows, cols, result->real);
    if (imag) RowSums(imag, rows, cols, result->imag);
  } else {
    ColumnSums(real, rows, cols, result->real);
    if (imag) ColumnSums(imag, rows, cols, result->imag);
  }
  return true;
}

template <class T>
bool QFXMatrix<T>::MeanSTD(float* mean, float* std) {
  if (!mean || !std || !QFX::detail::Walkable(*this)) return false;
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  const unsigned n = count;
  // An empty matrix counts as success, with NaN marking the missing statistics.
  if (n == 0) {
    *mean = nan;
    *std = nan;
    return true;
  }
  double s = 0.0, q = 0.0;
  for (unsigned i = 0; i < n; ++i) {
    const double x = static_cast<double>(real[i]);
    s += x;
    if constexpr (QFX::detail::kFusedSquares<T>) {
      q = std::fma(x, x, q);
    } else {
      q += x * x;
    }
  }
  *mean = static_cast<float>(s / n);
  // A single element would make the divisor n - 1 zero.
  if (n == 1) {
    *std = nan;
    return true;
  }
  // One pass suffices because the variance follows from the sum and the sum of squares. For 1, 2,
  // 3: s = 6, q = 14, and (14 - 36 / 3) / 2 = 1.
  const double variance = (q - s * s / n) / (n - 1);
  *std = static_cast<float>(std::sqrt(variance));
  return true;
}

template <class T>
float QFXMatrix<T>::Sum() {
  // The same 0 is returned for a matrix that cannot be walked and for one whose elements sum to 0.
  if (!QFX::detail::Walkable(*this)) return 0.0f;
  float acc = 0.0f;
  for (unsigned i = 0; i < count; ++i) acc += static_cast<float>(real[i]);
  return acc;
}

template <class T>
uint32_t QFXMatrix<T>::SumRealElements() {
  if (!QFX::detail::Walkable(*this)) return 0;
  uint32_t n = 0;
  // For float a NaN counts as non-zero.
  for (unsigned i = 0; i < count; ++i)
    if (real[i] != 0) ++n;
  return n;
}

template <class T>
void QFXMatrix<T>::AddEPS() {
  // For integer types the body compiles to nothing, as the bias would truncate to 0.
  if constexpr (std::is_floating_point<T>::value) {
    if (!QFX::detail::Walkable(*this)) return;
    for (unsigned i = 0; i < count; ++i) real[i] += QFX::detail::kAddEps;
  }
}

template <class T>
bool QFXMatrix<T>::Reshape(unsigned c, unsigned r) {
  // The product is taken in 64 bits, because 65536 x 65536 would wrap to 0 in 32 bits and pass as
  // an empty shape.
  if (static_cast<uint64_t>(c) * r != count) return false;
  rows = r;
  cols = c;
  return true;
}

template <class T>
bool QFXMatrix<T>::Resize(unsigned c, unsigned r) {
  const uint64_t n = static_cast<uint64_t>(c) * r;
  // Nothing is moved or freed. Elements keep their linear position, so a new cols changes which
  // row and column they belong to, and a later Resize cannot grow back past the reduced count.
  if (n > count) return false;
  rows = r;
  cols = c;
  count = static_cast<unsigned>(n);
  return true;
}

template <class T>
T* QFXMatrix<T>::GetRawRealElement(int col, int row) {
  if (!real) return nullptr;
  // Signed arithmetic lets a negative row or col step backwards instead of wrapping through
  // unsigned.
  return real + (static_cast<std::ptrdiff_t>(row) * static_cast<std::ptrdiff_t>(cols) + col);
}

template <class T>
T* QFXMatrix<T>::GetRawImagElement(int col, int row) {
  if (!imag) return nullptr;
  return imag + (static_cast<std::ptrdiff_t>(row) * static_cast<std::ptrdiff_t>(cols) + col);
}
