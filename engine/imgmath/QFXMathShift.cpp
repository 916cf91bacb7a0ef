// Shift conversion and shift-aligned addition of QFXMathINT16.
#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMathINT16.h"

using namespace QFX::fx;
using QFX::detail::SameCount;
using QFX::detail::Walkable;

bool QFXMathINT16::RshiftBy(MS* d, MI* s, int n) {
  if (!Walkable(*d) || !Walkable(*s) || d->count != s->count) return false;
  auto part = [&](short* dp, const int* sp) {
    for (unsigned i = 0; i < d->count; ++i) dp[i] = Low16(n >= 1 ? RoundShift(sp[i], n) : Sar(sp[i], n));
  };
  part(d->real, s->real);
  if (d->imag && s->imag) part(d->imag, s->imag);
  return true;
}

namespace {

template <class D>
bool PerElementShift(QFXMatrix<D>* d, QFXMatrix<int>* s, QFXMatrix<short>* n) {
  if (!Walkable(*d) || !Walkable(*s) || !Walkable(*n) || d->count != s->count || s->count != n->count) return false;
  auto part = [&](D* dp, const int* sp) {
    for (unsigned i = 0; i < d->count; ++i) {
      const int32_t v = RoundShift(sp[i], n->real[i]);
      dp[i] = static_cast<D>(sizeof(D) == 2 ? Low16(v) : v);
    }
  };
  part(d->real, s->real);
  if (d->imag && s->imag) part(d->imag, s->imag);
  return true;
}

}  // namespace

bool QFXMathINT16::RshiftBy(MS* d, MI* s, MS* n) { return PerElementShift(d, s, n); }
bool QFXMathINT16::RshiftBy(MI* d, MI* s, MS* n) { return PerElementShift(d, s, n); }

bool QFXMathINT16::AddToShort(short* a, int* qa, short* b, int qb, int count) {
  const unsigned n = count > 0 ? static_cast<unsigned>(count) : 0u;
  int32_t* sum = QFX::AllocZeroedElements<int32_t>(n);
  if (!sum) return false;
  const int d = qb - *qa;
  const int c = d < 0 ? qb : *qa;
  int32_t lo = 0;
  int32_t hi = 0;
  for (unsigned i = 0; i < n; ++i) {
    int32_t v;
    if (d < 0) {
      v = RoundShift(a[i], -d) + b[i];
    } else if (d == 0) {
      v = static_cast<int32_t>(a[i]) + b[i];
    } else {
      v = a[i] + RoundShift(b[i], d);
    }
    sum[i] = v;
    if (i == 0 || v < lo) lo = v;
    if (i == 0 || v > hi) hi = v;
  }
  if (lo < -32768 || hi > 32767) {
    for (unsigned i = 0; i < n; ++i) a[i] = Low16((sum[i] + 1) >> 1);
    *qa = c - 1;
  } else {
    for (unsigned i = 0; i < n; ++i) a[i] = Low16(sum[i]);
    *qa = c;
  }
  QFX::FreeBuffer(sum);
  return true;
}

bool QFXMathINT16::AddToShort(MS* a, MS* b) {
  if (!SameCount(*a, *b) || a->count == 0) return false;
  const int before = a->qshift;
  int qr = before;
  if (!AddToShort(a->real, &qr, b->real, b->qshift, static_cast<int>(a->count))) return false;
  a->qshift = qr;
  if (a->imag && b->imag) {
    int qi = before;
    if (!AddToShort(a->imag, &qi, b->imag, b->qshift, static_cast<int>(a->count))) return false;
    if (qi < qr) {
      for (unsigned i = 0; i < a->count; ++i) a->real[i] = Low16(RoundShift(a->real[i], qr - qi));
      a->qshift = qi;
    } else if (qi > qr) {
      for (unsigned i = 0; i < a->count; ++i) a->imag[i] = Low16(RoundShift(a->imag[i], qi - qr));
      a->qshift = qr;
    }
  }
  return true;
}

bool QFXMathINT16::AddToShort(CS* a, CS* b) {
  const unsigned n = a->PlaneCount();
  if (b->PlaneCount() != n) return false;
  for (unsigned p = 0; p < n; ++p) {
    if (!AddToShort(a->planes[p], b->planes[p])) return false;
  }
  return true;
}
