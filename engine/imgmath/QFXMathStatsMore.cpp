// Plane sums, powers and the reciprocal mean of QFXMathINT16; the int and index-only
// short forms of FindMaxAlongDim live beside their siblings in QFXMathStats.cpp.
#include <cstdint>

#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXMathINT16.h"

using namespace QFX::fx;
using QFX::detail::Walkable;

namespace {

// A 32-bit sum brought into 16 bits: halved until it lies in -65536 .. 65535, then halved
// once more with rounding when it still leaves -32768 .. 32767. Each halving lowers *rs.
void Renormalise16(int32_t sum, short* r, int* rs) {
  // Reads the shift already in *rs, so callers store the operand's qshift there first. A sum of
  // 200000 goes to 100000, then 50000, then rounds to 25000, and *rs ends three lower.
  int s = *rs;
  while (sum < -65536 || sum > 65535) {
    sum >>= 1;
    --s;
  }
  if (sum < -32768 || sum > 32767) {
    sum = RoundShift(sum, 1);
    --s;
  }
  *r = static_cast<short>(sum);
  *rs = s;
}

}  // namespace

// Sums the real plane only. On refusal neither *r nor *rs is written.
bool QFXMathINT16::Sum(short* r, int* rs, MS* m) {
  if (!Walkable(*m)) return false;
  int32_t sum = 0;
  for (unsigned i = 0; i < m->count; ++i) sum = Add32(sum, m->real[i]);
  *rs = m->qshift;
  Renormalise16(sum, r, rs);
  return true;
}

// Adds just the elements whose mask element is non-zero, whatever its value; a mask of zeros gives
// 0 at m's qshift. Complex input is refused.
bool QFXMathINT16::SumFastDim(short* r, int* rs, MS* m, MB* mask) {
  if (!Walkable(*m) || !Walkable(*mask) || m->count != mask->count || m->imag) return false;
  int32_t sum = 0;
  for (unsigned i = 0; i < m->count; ++i) {
    if (mask->real[i] != 0) sum = Add32(sum, m->real[i]);
  }
  *rs = m->qshift;
  Renormalise16(sum, r, rs);
  return true;
}

// Row p of out receives the column sums of plane p, so out must be PlaneCount() x cols. A
// container without planes succeeds and leaves out as it was.
bool QFXMathINT16::SumAlongDim2(MS* out, CS* in) {
  const unsigned P = in->PlaneCount();
  if (!Walkable(*out)) return false;
  if (P == 0) return true;
  const unsigned R = in->planes[0]->rows;
  const unsigned C = in->planes[0]->cols;
  if (out->rows != P || out->cols != C) return false;
  // Every plane is checked before out is cleared, so a refusal leaves out intact.
  for (unsigned p = 0; p < P; ++p) {
    const MS* pl = in->planes[p];
    if (!Walkable(*pl) || pl->rows != R || pl->cols != C) return false;
  }
  for (unsigned i = 0; i < out->count; ++i) out->real[i] = 0;
  for (unsigned p = 0; p < P; ++p) {
    short* o = out->real + static_cast<size_t>(p) * C;
    const short* v = in->planes[p]->real;
    for (unsigned row = 0; row < R; ++row) {
      for (unsigned c = 0; c < C; ++c) o[c] = Low16(int32_t{o[c]} + v[static_cast<size_t>(row) * C + c]);
    }
  }
  return true;
}

// Column sums kept at int width, so no renormalising is needed and qshift carries over unchanged.
bool QFXMathINT16::SumSlowDim(QFXVector<int>* out, MS* in) {
  if (!Walkable(*in) || !Walkable(*out) || out->count != in->cols) return false;
  for (unsigned c = 0; c < in->cols; ++c) out->real[c] = 0;
  for (unsigned row = 0; row < in->rows; ++row) {
    const short* v = in->real + static_cast<size_t>(row) * in->cols;
    for (unsigned c = 0; c < in->cols; ++c) out->real[c] = Add32(out->real[c], v[c]);
  }
  out->qshift = in->qshift;
  return true;
}

// CopyTo supplies the size check and the qshift of out; for k == 1 the copy is already the answer.
bool QFXMathINT16::Power(MS* out, MS* in, unsigned k) {
  if (k == 0 || !Walkable(*in) || !Walkable(*out) || in->imag) return false;
  if (!in->CopyTo(out)) return false;
  const int s = in->qshift;
  for (unsigned i = 0; i < out->count; ++i) {
    const int32_t x = in->real[i];
    int32_t y = x;
    // A product has 2s fractional bits, so each step shifts s of them away. With s = 8, 384 (1.5)
    // squared is 147456, which becomes 576 (2.25).
    for (unsigned step = 1; step < k; ++step) y = Low16(RoundShift(Mul32(y, x), s));
    out->real[i] = static_cast<short>(y);
  }
  return true;
}

// Yields 1 / mean as *m / 2^*e over all planes, which must have equal counts.
bool QFXMathINT16::GetInvMean(short* m, int* e, CS* in) {
  const unsigned P = in->PlaneCount();
  if (P == 0) return false;
  const unsigned N = in->planes[0]->count;
  if (N == 0) return false;
  short total = 0;
  int totalShift = 0;
  for (unsigned p = 0; p < P; ++p) {
    if (in->planes[p]->count != N) return false;
    short r;
    int rs;
    if (!Sum(&r, &rs, in->planes[p])) return false;
    if (p == 0) {
      total = r;
      totalShift = rs;
    } else if (!AddToShort(&total, &totalShift, &r, rs, 1)) {
      return false;
    }
  }
  if (total == 0) return false;  // no reciprocal of a zero mean
  // mean = total / 2^totalShift / (P N), so 1 / mean = P N 2^totalShift / total, with
  // 1 / total ~ M / 2^(14 + E) from the table.
  int32_t mant;
  int E;
  Reciprocal(total, mant, E);
  int64_t x = static_cast<int64_t>(mant) * (static_cast<int64_t>(P) * N);
  int drop = 0;
  // Each halving takes one off the exponent. The test repeats after rounding: 65535 becomes 32768,
  // still too large, then 16384 with drop = 2.
  while (x > 32767 || x < -32768) {
    x = (x + 1) >> 1;
    ++drop;
  }
  *m = static_cast<short>(x);
  *e = 14 + E - totalShift - drop;
  return true;
}
