// Products and quotients of QFXMathINT16 (rules R1-R7 in QFXMathINT16.h).
#include <cstdlib>
#include <vector>

#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMathINT16.h"

using namespace QFX::fx;
using QFX::detail::SameCount;
using QFX::detail::Walkable;

namespace {

template <class A, class B, class F>
bool EachPlanePair(A* a, B* b, F&& f) {
  const unsigned n = a->PlaneCount();
  if (b->PlaneCount() != n) return false;
  for (unsigned p = 0; p < n; ++p) {
    if (!f(a->planes[p], b->planes[p])) return false;
  }
  return true;
}

// Frees a scratch buffer of the element heap on scope exit.
template <class T>
struct Scratch {
  explicit Scratch(uint64_t n) : p(QFX::AllocZeroedElements<T>(n)) {}
  ~Scratch() { QFX::FreeBuffer(p); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* p;
};

}  // namespace

bool QFXMathINT16::MultByShort(MB* dst, MB* src, MS* m) {
  if (!SameCount(*dst, *src) || !Walkable(*m) || m->count != src->count) return false;
  if (dst->imag || src->imag || m->imag || m->qshift < 0) return false;
  const int q = m->qshift;
  const uint32_t h = Half(q);
  for (unsigned i = 0; i < src->count; ++i) {
    const uint32_t p = static_cast<uint32_t>(src->real[i]) * static_cast<uint32_t>(static_cast<int32_t>(m->real[i]));
    const uint32_t v = (q > 31) ? 0u : ((p + h) >> q);
    dst->real[i] = static_cast<uint8_t>(v);
  }
  dst->qshift = src->qshift;
  return true;
}

bool QFXMathINT16::MultByShort(MS* a, MS* b) {
  if (b->imag || !SameCount(*a, *b)) return false;
  const unsigned n = a->count;
  Scratch<int32_t> re(n);
  if (!re.p) return false;
  Scratch<int32_t> im(a->imag ? n : 0);
  if (a->imag && !im.p) return false;
  uint32_t orMag = 0;
  for (unsigned i = 0; i < n; ++i) {
    const int32_t p = static_cast<int32_t>(a->real[i]) * b->real[i];
    re.p[i] = p;
    orMag |= static_cast<uint32_t>(p < 0 ? -static_cast<int64_t>(p) : p);
    if (a->imag) {
      const int32_t pi = static_cast<int32_t>(a->imag[i]) * b->real[i];
      im.p[i] = pi;
      orMag |= static_cast<uint32_t>(pi < 0 ? -static_cast<int64_t>(pi) : pi);
    }
  }
  int s = 0;
  while ((orMag >> s) > 32767u) ++s;
  for (unsigned i = 0; i < n; ++i) {
    a->real[i] = Low16(RoundShift(re.p[i], s));
    if (a->imag) a->imag[i] = Low16(RoundShift(im.p[i], s));
  }
  a->qshift = a->qshift + b->qshift - s;
  return true;
}

bool QFXMathINT16::MultByShort(MS* a) { return MultByShort(a, a); }

bool QFXMathINT16::MultByShort(CS* a, CS* b) {
  return EachPlanePair(a, b, [](MS* x, MS* y) { return MultByShort(x, y); });
}

bool QFXMathINT16::MultByShort(MS* a, short k, int q) {
  if (!Walkable(*a)) return false;
  short* parts[2] = {a->real, a->imag};
  if (k <= 1) {
    for (short* p : parts) {
      if (!p) continue;
      for (unsigned i = 0; i < a->count; ++i) p[i] = Low16(static_cast<int32_t>(p[i]) * k);
    }
    a->qshift += q;
    return true;
  }
  const int n = BitLength(static_cast<uint32_t>(k - 1));  // ceil(log2 k) for k >= 2
  for (short* p : parts) {
    if (!p) continue;
    for (unsigned i = 0; i < a->count; ++i) p[i] = Low16(RoundShift(static_cast<int32_t>(p[i]) * k, n));
  }
  a->qshift += q - n;
  return true;
}

bool QFXMathINT16::MultByShort(CS* a, short k, int q) {
  for (unsigned p = 0; p < a->PlaneCount(); ++p) {
    if (!MultByShort(a->planes[p], k, q)) return false;
  }
  return true;
}

bool QFXMathINT16::MultByFrac(MS* a, MS* f) {
  if (f->imag || !SameCount(*a, *f)) return false;
  const int q = f->qshift;
  short* parts[2] = {a->real, a->imag};
  for (short* p : parts) {
    if (!p) continue;
    for (unsigned i = 0; i < a->count; ++i) p[i] = Low16(RoundShift(static_cast<int32_t>(p[i]) * f->real[i], q));
  }
  return true;
}

namespace {

bool FracProduct(QFXMatrix<short>* d, QFXMatrix<short>* b, QFXMatrix<short>* f, bool accumulate) {
  if (d == b || f->imag || !SameCount(*d, *b) || !SameCount(*b, *f)) return false;
  if (b->imag && !d->imag) return false;
  const int q = f->qshift;
  d->qshift = b->qshift;
  if (d->imag && !b->imag) {
    for (unsigned i = 0; i < d->count; ++i) d->imag[i] = 0;
  }
  auto part = [&](short* dp, const short* bp) {
    for (unsigned i = 0; i < d->count; ++i) {
      const int32_t t = RoundShift(static_cast<int32_t>(bp[i]) * f->real[i], q);
      dp[i] = accumulate ? Low16(static_cast<int32_t>(dp[i]) + Low16(t)) : Low16(t);
    }
  };
  part(d->real, b->real);
  if (d->imag && b->imag) part(d->imag, b->imag);
  return true;
}

}  // namespace

bool QFXMathINT16::MultByFrac(MS* d, MS* b, MS* f) { return FracProduct(d, b, f, false); }
bool QFXMathINT16::CumMultByFrac(MS* d, MS* b, MS* f) { return FracProduct(d, b, f, true); }

namespace {

bool FullProduct(QFXMatrix<int>* d, QFXMatrix<short>* a, QFXMatrix<short>* b, bool unsignedB) {
  if (!Walkable(*d) || !SameCount(*a, *b) || d->count != a->count) return false;
  d->qshift = a->qshift + b->qshift;
  if (b->imag) return false;
  auto bv = [&](unsigned i) -> int32_t {
    return unsignedB ? static_cast<int32_t>(static_cast<uint16_t>(b->real[i])) : b->real[i];
  };
  for (unsigned i = 0; i < d->count; ++i) d->real[i] = Mul32(a->real[i], bv(i));
  if (d->imag && a->imag) {
    for (unsigned i = 0; i < d->count; ++i) d->imag[i] = Mul32(a->imag[i], bv(i));
  }
  return true;
}

}  // namespace

bool QFXMathINT16::Mult16By16(MI* d, MS* a, MS* b) { return FullProduct(d, a, b, false); }
bool QFXMathINT16::Mult16By16U(MI* d, MS* a, MS* b) { return FullProduct(d, a, b, true); }

bool QFXMathINT16::Mult16By16(MI* d, MS* a, short k, int q) {
  if (!Walkable(*d) || !Walkable(*a) || d->count != a->count) return false;
  d->qshift = a->qshift + q;
  for (unsigned i = 0; i < d->count; ++i) d->real[i] = static_cast<int32_t>(a->real[i]) * k;
  if (d->imag && a->imag) {
    for (unsigned i = 0; i < d->count; ++i) d->imag[i] = static_cast<int32_t>(a->imag[i]) * k;
  }
  return true;
}

// The cube forms walk the destination's planes; a source with fewer planes refuses the
// call before any plane is written.
namespace {

template <class F>
bool CubeProduct(QFXCube<int>* d, QFXCube<short>* a, QFXCube<short>* b, F&& f) {
  const unsigned n = d->PlaneCount();
  if (a->PlaneCount() < n || (b && b->PlaneCount() < n)) return false;
  for (unsigned p = 0; p < n; ++p) {
    if (!f(d->planes[p], a->planes[p], b ? b->planes[p] : nullptr)) return false;
  }
  return true;
}

}  // namespace

bool QFXMathINT16::Mult16By16(CI* d, CS* a, CS* b) {
  return CubeProduct(d, a, b, [](MI* x, MS* y, MS* z) { return Mult16By16(x, y, z); });
}
bool QFXMathINT16::Mult16By16U(CI* d, CS* a, CS* b) {
  return CubeProduct(d, a, b, [](MI* x, MS* y, MS* z) { return Mult16By16U(x, y, z); });
}
bool QFXMathINT16::Mult16By16(CI* d, CS* a, short k, int q) {
  return CubeProduct(d, a, nullptr, [k, q](MI* x, MS* y, MS*) { return Mult16By16(x, y, k, q); });
}

namespace {

template <class T>
bool MatProduct(QFXMatrix<T>* d, QFXMatrix<T>* x, QFXMatrix<T>* y) {
  if (!Walkable(*d) || !Walkable(*x) || !Walkable(*y)) return false;
  if (x->rows != y->cols || d->rows != y->rows || d->cols != x->cols) return false;
  d->qshift = x->qshift + y->qshift - 8;
  const unsigned inner = x->rows;
  for (unsigned i = 0; i < d->rows; ++i) {
    for (unsigned j = 0; j < d->cols; ++j) {
      int64_t s = 0;
      for (unsigned k = 0; k < inner; ++k) {
        const int64_t p = static_cast<int64_t>(y->real[static_cast<uint64_t>(i) * y->cols + k]) *
                          x->real[static_cast<uint64_t>(k) * x->cols + j];
        s += std::is_same<T, int>::value ? Low32(p) : p;
      }
      const int64_t r = (s + 128) >> 8;
      d->real[static_cast<uint64_t>(i) * d->cols + j] = std::is_same<T, int>::value ? static_cast<T>(Low32(r))
                                                                                      : static_cast<T>(Low16(r));
    }
  }
  return true;
}

}  // namespace

bool QFXMathINT16::MatMultBy(MI* d, MI* x, MI* y) { return MatProduct(d, x, y); }
bool QFXMathINT16::MatMultBy(MS* d, MS* x, MS* y) { return MatProduct(d, x, y); }

bool QFXMathINT16::FracDivByShort(MS* d, MS* a, MS* b) {
  if (a->imag || !SameCount(*a, *b) || !Walkable(*d) || d->count < a->count) return false;
  const int k = a->qshift - b->qshift;
  for (unsigned i = 0; i < a->count; ++i) {
    const int32_t u = a->real[i];
    const int32_t v = b->real[i];
    int16_t r = 0;
    if (u != 0 && v != 0) {
      const bool equal = (k >= 0) ? (Sar(u, k) == v) : (u == Sar(v, -k));
      if (equal) {
        r = 32767;
      } else {
        int32_t mant;
        int e;
        Reciprocal(v, mant, e);
        r = Low16(RoundShift(Mul32(u, mant), e - 1 + k));
      }
    }
    d->real[i] = r;
  }
  d->qshift = 15;
  return true;
}

namespace {

// Mantissa and shift of the scalar divisor of FracDiv.
void ScalarReciprocal(int x, int k, int32_t& mant, int& n) {
  const int32_t v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(x)));
  if (v == 0) {
    mant = 16384;
    n = k - 2;
    return;
  }
  int e;
  Reciprocal(v, mant, e);
  if (v < 0) mant = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(mant)));
  n = e - 1 + k;
}

}  // namespace

bool QFXMathINT16::FracDiv(MS* d, MS* a, int x, int q) {
  if (!Walkable(*d) || !Walkable(*a) || d->count < a->count || (a->imag && !d->imag)) return false;
  int32_t mant;
  int n;
  ScalarReciprocal(x, a->qshift - q, mant, n);
  for (unsigned i = 0; i < a->count; ++i) d->real[i] = Low16(RoundShift(Mul32(a->real[i], mant), n));
  if (a->imag) {
    for (unsigned i = 0; i < a->count; ++i) d->imag[i] = Low16(RoundShift(Mul32(a->imag[i], mant), n));
  }
  d->qshift = 15;
  return true;
}

bool QFXMathINT16::FracDiv(MS* d, MB* a, int x, int q) {
  if (!Walkable(*d) || !Walkable(*a) || d->count < a->count) return false;
  int32_t mant;
  int n;
  ScalarReciprocal(x, a->qshift - q, mant, n);
  const int b = x > 0 ? BitLength(static_cast<uint32_t>(x)) : 0;
  const uint32_t h = Half(n);
  for (unsigned i = 0; i < a->count; ++i) {
    d->real[i] = Low16(Sar(Wrap32(static_cast<uint32_t>(Mul32(a->real[i], mant)) + h), n + b));
  }
  d->qshift = 15 - b;
  return true;
}
