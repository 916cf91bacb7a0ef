// Plane sums, masks, extrema and statistics of QFXMathINT16.
#include <algorithm>
#include <atomic>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXPool.h"

using namespace QFX::fx;
using QFX::detail::Walkable;

// Folds the planes into out in ascending order. The order matters, because AddToShort may round
// and lower out's shift at each step: if out starts as 30000 at shift 4, adding 10000 at shift 4
// gives 20000 at shift 3, and a further 20000 at shift 4 then counts as 10000, giving 30000.
bool QFXMathINT16::SumSlowDim(MS* out, CS* in) {
  const unsigned P = in->PlaneCount();
  if (P == 0) return false;
  if (!in->planes[0]->CopyTo(out)) return false;
  for (unsigned p = 1; p < P; ++p) {
    if (!AddToShort(out, in->planes[p])) return false;
  }
  return true;
}

bool QFXMathINT16::SumSlowDim(CS* out, QS* in) {
  const unsigned C = in->CubeCount();
  if (C == 0) return false;
  // Cube 0 sets the number of output planes. Later cubes may have more, which are ignored, but a
  // cube with fewer fails before out is written.
  const unsigned P = in->cubes[0]->PlaneCount();
  for (unsigned c = 1; c < C; ++c) {
    if (in->cubes[c]->PlaneCount() < P) return false;
  }
  if (!in->cubes[0]->CopyTo(out)) return false;
  // Tasks may fail on different threads; the flag goes from true to false and never back, so their
  // order has no effect. The lambda uses locals by reference, so RunOnPool has to finish the tasks
  // before it returns.
  std::atomic<bool> ok{true};
  // Each task owns whole output planes and adds the cubes into them in ascending order.
  QFX::RunOnPool(0, static_cast<int>(P), [&](unsigned, int first, int end) {
    for (int p = first; p < end; ++p) {
      for (unsigned c = 1; c < C; ++c) {
        if (!AddToShort(out->planes[p], in->cubes[c]->planes[p])) ok = false;
      }
    }
  });
  return ok.load();
}

bool QFXMathINT16::SumAlongDim4(CS* out, QS* in) {
  const unsigned C = in->CubeCount();
  if (C == 0) return false;
  const unsigned P = in->cubes[0]->PlaneCount();
  if (out->PlaneCount() != P) return false;
  for (unsigned c = 1; c < C; ++c) {
    if (in->cubes[c]->PlaneCount() < P) return false;
  }
  for (unsigned p = 0; p < P; ++p) {
    if (!in->cubes[0]->planes[p]->CopyTo(out->planes[p])) return false;
    for (unsigned c = 1; c < C; ++c) {
      if (!AddToShort(out->planes[p], in->cubes[c]->planes[p])) return false;
    }
  }
  return true;
}

// Collapses each cube to one plane: out->planes[c] receives the sum over the planes of cube c. The
// first loop checks all cubes before the second writes, so an empty cube or a count mismatch
// leaves out unchanged.
bool QFXMathINT16::SumAlongDim3(CS* out, QS* in) {
  const unsigned C = in->CubeCount();
  if (out->PlaneCount() < C) return false;
  for (unsigned c = 0; c < C; ++c) {
    const QFXCube<short>* cube = in->cubes[c];
    if (cube->PlaneCount() == 0 || out->planes[c]->count != cube->planes[0]->count) return false;
  }
  for (unsigned c = 0; c < C; ++c) {
    if (!SumSlowDim(out->planes[c], in->cubes[c])) return false;
  }
  return true;
}

namespace {

// Zero v[i] where mask[i] is 0. Every element is stored, kept or zeroed, with no branch;
// a mask that shares bytes with the values keeps the element by element order.
template <class T>
void ZeroOutside(T* v, const unsigned char* mask, unsigned n) {
  const auto* vb = reinterpret_cast<const unsigned char*>(v);
  // Two byte ranges overlap when each starts before the other ends. In that case a zero written to
  // v may clear mask bytes that are read later, which a block of 16 loaded ahead would miss.
  if (mask < vb + sizeof(T) * uint64_t{n} && vb < mask + n) {
    for (unsigned i = 0; i < n; ++i) {
      if (mask[i] == 0) v[i] = 0;
    }
    return;
  }
  unsigned i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    // z8 is all ones where the mask byte is 0. Unpacking it with itself widens those flags to 16
    // and then 32 bits, and andnot clears the flagged lanes.
    const __m128i z8 = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i)), zero);
    const __m128i z16[2] = {_mm_unpacklo_epi8(z8, z8), _mm_unpackhi_epi8(z8, z8)};
    if (sizeof(T) == 2) {
      for (unsigned h = 0; h < 2; ++h) {
        auto* at = reinterpret_cast<__m128i*>(v + i + 8 * h);
        _mm_storeu_si128(at, _mm_andnot_si128(z16[h], _mm_loadu_si128(at)));
      }
    } else {
      for (unsigned h = 0; h < 4; ++h) {
        const __m128i z32 = h % 2 == 0 ? _mm_unpacklo_epi16(z16[h / 2], z16[h / 2]) : _mm_unpackhi_epi16(z16[h / 2], z16[h / 2]);
        auto* at = reinterpret_cast<__m128i*>(v + i + 4 * h);
        _mm_storeu_si128(at, _mm_andnot_si128(z32, _mm_loadu_si128(at)));
      }
    }
  }
#endif
  for (; i < n; ++i) v[i] = mask[i] == 0 ? T{0} : v[i];
}

template <class T>
bool MaskPlane(QFXMatrix<T>* m, QFXMatrix<unsigned char>* mask) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4, "16- or 32-bit planes");
  if (!Walkable(*m) || !Walkable(*mask) || m->count != mask->count) return false;
  if (m->imag != nullptr) {
    // Real and imaginary part in one pass, as they may share storage.
    for (unsigned i = 0; i < m->count; ++i) {
      if (mask->real[i] == 0) {
        m->real[i] = 0;
        m->imag[i] = 0;
      }
    }
    return true;
  }
  ZeroOutside(m->real, mask->real, m->count);
  return true;
}

// The result of MaskPlane is not passed on: a plane whose count differs from the mask's stays as
// it is and the call still returns true.
template <class T>
bool MaskCube(QFXCube<T>* c, QFXMatrix<unsigned char>* mask) {
  for (unsigned p = 0; p < c->PlaneCount(); ++p) MaskPlane(c->planes[p], mask);
  return true;
}

}  // namespace

bool QFXMathINT16::MaskWith(MS* m, MB* mask) { return MaskPlane(m, mask); }
bool QFXMathINT16::MaskWith(MI* m, MB* mask) { return MaskPlane(m, mask); }
bool QFXMathINT16::MaskWith(CS* c, MB* mask) { return MaskCube(c, mask); }
bool QFXMathINT16::MaskWith(CI* c, MB* mask) { return MaskCube(c, mask); }
bool QFXMathINT16::MaskWith(QS* q, MB* mask) {
  for (unsigned k = 0; k < q->CubeCount(); ++k) MaskCube(q->cubes[k], mask);
  return true;
}
bool QFXMathINT16::MaskWith(QFXQuad<int>* q, MB* mask) {
  for (unsigned k = 0; k < q->CubeCount(); ++k) MaskCube(q->cubes[k], mask);
  return true;
}

namespace {

// Running maximum over the planes of `in` into best (N elements) and, when given, the
// plane index of each maximum; ties keep the lower plane.
template <class T>
bool MaxAcross(QFXCube<T>* in, T* best, unsigned char* index, unsigned N) {
  // The caller must rule out an empty cube, as plane 0 seeds best. Seeding from it and not from 0
  // keeps negative maxima right: -5 then -3 gives -3 with index 1. Mantissas are compared as
  // stored, with no alignment of differing qshift values.
  const unsigned P = in->PlaneCount();
  for (unsigned p = 0; p < P; ++p) {
    if (!Walkable(*in->planes[p]) || in->planes[p]->count < N) return false;
  }
  std::copy(in->planes[0]->real, in->planes[0]->real + N, best);
  if (index) std::fill(index, index + N, static_cast<unsigned char>(0));
  for (unsigned p = 1; p < P; ++p) {
    const T* v = in->planes[p]->real;
    for (unsigned i = 0; i < N; ++i) {
      if (v[i] > best[i]) {
        best[i] = v[i];
        if (index) index[i] = static_cast<unsigned char>(p);
      }
    }
  }
  return true;
}

// The largest element across the planes into out (with plane 0's shift) and, when out is
// null, into a scratch plane freed before returning; index, when given, gets its plane.
template <class T>
bool FindMax(QFXMatrix<T>* out, QFXCube<T>* in, QFXMatrix<unsigned char>* index, unsigned dim) {
  if (dim != 3) return false;
  // An empty cube counts as success and leaves out and index unwritten.
  if (in->PlaneCount() == 0) return true;
  const unsigned N = in->planes[0]->count;
  if (out && (!Walkable(*out) || out->count < N)) return false;
  if (index && (!Walkable(*index) || index->count < N)) return false;
  unsigned char* idx = index ? index->real : nullptr;
  if (out) {
    if (!MaxAcross(in, out->real, idx, N)) return false;
    out->qshift = in->planes[0]->qshift;
    return true;
  }
  T* scratch = QFX::AllocZeroedElements<T>(N);
  if (!scratch) return false;
  const bool ok = MaxAcross(in, scratch, idx, N);
  QFX::FreeBuffer(scratch);
  return ok;
}

}  // namespace

bool QFXMathINT16::FindMaxAlongDim(MS* out, CS* in, MB* index, unsigned dim) { return FindMax(out, in, index, dim); }
bool QFXMathINT16::FindMaxAlongDim(MS* out, CS* in, unsigned dim) { return FindMax<short>(out, in, nullptr, dim); }
bool QFXMathINT16::FindMaxAlongDim(CI* in, MB* index, unsigned dim) { return FindMax<int>(nullptr, in, index, dim); }
bool QFXMathINT16::FindMaxAlongDim(MI* out, CI* in, MB* index, unsigned dim) { return FindMax(out, in, index, dim); }
bool QFXMathINT16::FindMaxAlongDim(CS* in, MB* index, unsigned dim) { return FindMax<short>(nullptr, in, index, dim); }

namespace {

constexpr unsigned kSpreadPlanes = 6;

// Shift alignment of the first six planes of a cube onto their smallest shift.
struct Alignment {
  unsigned planes = 0;
  int smin = 100;
  int d[kSpreadPlanes] = {};
  const short* v[kSpreadPlanes] = {};

  // Shifts 10, 8 and 9 give smin 8 and d of 2, 0 and 1. The real pointers are borrowed and not
  // read through here, so an Alignment can be built before Covers is called, but Covers has to
  // succeed before At or Spread is used.
  explicit Alignment(QFXCube<short>* c) {
    planes = std::min(c->PlaneCount(), kSpreadPlanes);
    for (unsigned p = 0; p < planes; ++p) smin = std::min(smin, c->planes[p]->qshift);
    for (unsigned p = 0; p < planes; ++p) {
      d[p] = c->planes[p]->qshift - smin;
      v[p] = c->planes[p]->real;
    }
  }
  bool Covers(QFXCube<short>* c, unsigned N) const {
    for (unsigned p = 0; p < planes; ++p) {
      if (!Walkable(*c->planes[p]) || c->planes[p]->count < N) return false;
    }
    return true;
  }
  int32_t At(unsigned p, unsigned i) const { return Low16(RoundShift(v[p][i], d[p])); }
  // max, min and 32-bit sum of the aligned values of pixel i (sum 0 counts as 1).
  void Spread(unsigned i, int32_t& mx, int32_t& mn, int32_t& sum) const {
    mx = -32767;
    mn = 32767;
    sum = 0;
    for (unsigned p = 0; p < planes; ++p) {
      const int32_t a = At(p, i);
      mx = std::max(mx, a);
      mn = std::min(mn, a);
      // At most six 16-bit values are added, so the 32-bit sum cannot overflow.
      sum += a;
    }
    if (planes == 0) sum = 1;
    // MinMaxMean and MinMaxMeanMask divide by sum, so it must not leave here as 0.
    if (sum == 0) sum = 1;
  }
};

}  // namespace

// For each cube and pixel, writes (max - min) / mean across the planes. Both terms share the
// cube's smin, so the scale cancels and the cubes need no common shift. The plane count used in
// the mean is P, read from cube 0.
bool QFXMathINT16::MinMaxMean(CS* out, QS* in, unsigned dim) {
  const unsigned C = in->CubeCount();
  if (dim != 3 || C > 6) return false;
  if (C == 0) return true;
  if (in->cubes[0]->PlaneCount() == 0) return false;
  const unsigned N = in->cubes[0]->planes[0]->count;
  const unsigned P = in->cubes[0]->PlaneCount();
  if (out->PlaneCount() < C) return false;
  for (unsigned c = 0; c < C; ++c) {
    if (!Walkable(*out->planes[c]) || out->planes[c]->count < N || !Alignment(in->cubes[c]).Covers(in->cubes[c], N))
      return false;
  }
  for (unsigned c = 0; c < C; ++c) {
    const Alignment al(in->cubes[c]);
    short* o = out->planes[c]->real;
    for (unsigned i = 0; i < N; ++i) {
      int32_t mx, mn, sum;
      al.Spread(i, mx, mn, sum);
      // Q is P / sum scaled by 2^29; the rounded shift by 17 leaves 12 fraction bits, hence the
      // qshift of 12. Values 100, 200 and 300 give Q = 2684354, times 200, and end as 4096, which
      // is 1.0. The numerator is 64-bit because 2^29 * P passes 32 bits from P = 8.
      const uint32_t Q = static_cast<uint32_t>((uint64_t{1} << 29) * P / static_cast<uint32_t>(sum));
      o[i] = Low16((static_cast<int64_t>(Q) * (mx - mn) + 65536) >> 17);
    }
  }
  for (unsigned p = 0; p < out->PlaneCount(); ++p) out->planes[p]->qshift = 12;
  return true;
}

bool QFXMathINT16::MinMaxMask(MS* min, MS* max, CS* in, MB* mask) {
  const Alignment al(in);
  // The shifts are written before the checks, so they are set even when the cube is empty or the
  // call fails.
  min->qshift = al.smin;
  max->qshift = al.smin;
  if (in->PlaneCount() == 0) return true;
  const unsigned N = in->planes[0]->count;
  if (!Walkable(*min) || !Walkable(*max) || !Walkable(*mask) || min->count < N || max->count < N ||
      mask->count < N || !al.Covers(in, N))
    return false;
  std::fill(min->real, min->real + N, static_cast<short>(0));
  std::fill(max->real, max->real + N, static_cast<short>(0));
  for (unsigned i = 0; i < N; ++i) {
    if (mask->real[i] == 0) continue;
    int32_t mx, mn, sum;
    al.Spread(i, mx, mn, sum);
    min->real[i] = static_cast<short>(mn);
    max->real[i] = static_cast<short>(mx);
  }
  return true;
}

bool QFXMathINT16::MinMaxMask(CS* min, CS* max, QS* in, MB* mask) {
  const unsigned C = in->CubeCount();
  if (min->PlaneCount() < C || max->PlaneCount() < C) return false;
  std::atomic<bool> ok{true};
  QFX::RunOnPool(0, static_cast<int>(C), [&](unsigned, int first, int end) {
    for (int c = first; c < end; ++c) {
      if (!MinMaxMask(min->planes[c], max->planes[c], in->cubes[c], mask)) ok = false;
    }
  });
  return ok.load();
}

// Averages (max - min) / mean over the masked pixels, with 12 fraction bits. With no pixel
// selected the result is 0 and the count is 1, not 0.
bool QFXMathINT16::MinMaxMeanMask(short* result, unsigned int* count, CS* in, MB* mask) {
  *result = 0;
  *count = 1;
  if (in->PlaneCount() == 0) return true;
  const Alignment al(in);
  const unsigned N = in->planes[0]->count;
  if (!Walkable(*mask) || mask->count < N || !al.Covers(in, N)) return false;
  uint64_t A = 0;
  unsigned n = 0;
  for (unsigned i = 0; i < N; ++i) {
    if (mask->real[i] == 0) continue;
    int32_t mx, mn, sum;
    al.Spread(i, mx, mn, sum);
    // At most six planes shifted by 24 fit in 32 bits. Two planes holding 100 and 300 give Q =
    // 83886; times 200 and shifted down by 12 that is 4095, just under 1.0, since this path
    // truncates where MinMaxMean rounds.
    const uint32_t Q = (static_cast<uint32_t>(al.planes) << 24) / static_cast<uint32_t>(sum);
    A += static_cast<uint64_t>(static_cast<int64_t>(Q) * (mx - mn));
    ++n;
  }
  if (n == 0) return true;
  *count = n;
  *result = Low16(static_cast<int64_t>((A / n) >> 12));
  return true;
}

namespace {

void MeanStdAt(int32_t S, uint64_t Q, unsigned n, short& mm, short& ms, short& sm, short& ss) {
  const uint32_t a = static_cast<uint32_t>(S < 0 ? -static_cast<int64_t>(S) : S);
  // Moves the top set bit of |S| to bit 30, so the division by n loses little precision.
  int shift = a >= 2 ? 30 - (BitLength(a) - 1) : 30;
  uint32_t m = ((static_cast<uint32_t>(S) << (shift & 31)) + (n + 1) / 2) / n;
  // Halves until the rounding step below must fit a short: 65534 becomes 32767, while 65535 would
  // become 32768. For S = 10 and n = 4, shift starts at 27 and m ends as 20480 at shift 13, which
  // is 2.5.
  while (m > 65534) {
    m >>= 1;
    --shift;
  }
  if (m > 32767) {
    m = (m + 1) >> 1;
    --shift;
  }
  mm = static_cast<short>(m);
  ms = static_cast<short>(shift);
  if (Q == 0) {
    sm = 0;
    ss = 0;
    return;
  }
  const uint64_t s2 = static_cast<uint64_t>(static_cast<int64_t>(S) * S);
  // Sample variance from the sum S and the sum of squares Q, rounded to an integer. Samples 1, 2,
  // 3 and 4 give S = 10 and Q = 30, so (30 + 2 - 25) / 3 = 2. The divisor needs n of at least 2,
  // which MeanStd checks.
  const uint64_t var = (Q + n / 2 - (s2 + (n + 1) / 2) / n) / (n - 1);
  unsigned short r;
  int rs;
  QFXMathINT16::MySqrt(&r, &rs, static_cast<uint32_t>(var), 0);
  sm = static_cast<short>(r);
  ss = static_cast<short>(rs);
}

}  // namespace

// The four arrays must have room for S->count elements, which cannot be checked from bare
// pointers; the overload taking matrices checks it and then calls this one.
bool QFXMathINT16::MeanStd(MI* S, QFXMatrix<unsigned long>* Q, unsigned n, short* meanMant, short* meanShift,
                           short* sdMant, short* sdShift) {
  if (n <= 1 || !Walkable(*S) || !Walkable(*Q) || S->count != Q->count) return false;
  for (unsigned k = 0; k < S->count; ++k) {
    MeanStdAt(S->real[k], Q->real[k], n, meanMant[k], meanShift[k], sdMant[k], sdShift[k]);
  }
  return true;
}

bool QFXMathINT16::MeanStd(MI* S, QFXMatrix<unsigned long>* Q, unsigned n, MS* meanMant, MS* meanShift, MS* sdMant,
                           MS* sdShift) {
  for (MS* o : {meanMant, meanShift, sdMant, sdShift}) {
    if (!Walkable(*o) || o->count < S->count) return false;
  }
  return MeanStd(S, Q, n, meanMant->real, meanShift->real, sdMant->real, sdShift->real);
}

// first counts from 1: n = 3 and first = 2 cover cubes[1] and cubes[2]. A first of 0 or beyond n
// changes nothing and returns true.
bool QFXMathINT16::NormData(CS** cubes, int n, unsigned first) {
  if (first == 0 || n <= 0 || static_cast<int64_t>(first) - 1 >= n) return true;
  const unsigned from = first - 1;
  const unsigned to = static_cast<unsigned>(n);
  // The common shift is the smallest one found in the covered cubes, and at most 31.
  int q = 31;
  for (unsigned c = from; c < to; ++c) {
    for (unsigned p = 0; p < cubes[c]->PlaneCount(); ++p) q = std::min(q, cubes[c]->planes[p]->qshift);
  }
  for (unsigned c = from; c < to; ++c) {
    QFXCube<short>* cube = cubes[c];
    if (cube->PlaneCount() == 0) continue;
    const unsigned N = cube->planes[0]->count;
    for (unsigned p = 0; p < cube->PlaneCount(); ++p) {
      MS* plane = cube->planes[p];
      const int d = plane->qshift - q;
      plane->qshift = q;
      if (d <= 0 || plane->count < N) continue;
      for (short* part : {plane->real, plane->imag}) {
        if (!part) continue;
        for (unsigned i = 0; i < N; ++i) part[i] = Low16(RoundShift(part[i], d));
      }
    }
  }
  return true;
}

// Input values are taken as plain integers, since the qshift of in is not read. out must be
// separate from in, because plane 0 is written at i before R[i] is used for planes 1 and 2.
bool QFXMathINT16::RGB2YCbCr(CI* out, CI* in) {
  if (in->PlaneCount() != 3 || out->PlaneCount() < 3) return false;
  const unsigned N = in->planes[0]->count;
  for (unsigned p = 0; p < 3; ++p) {
    if (!Walkable(*in->planes[p]) || !Walkable(*out->planes[p]) || in->planes[p]->count != N ||
        out->planes[p]->count != N)
      return false;
  }
  const int* R = in->planes[0]->real;
  const int* G = in->planes[1]->real;
  const int* B = in->planes[2]->real;
  auto lin = [](int32_t cr, int32_t r, int32_t cg, int32_t g, int32_t cb, int32_t b, int32_t off) {
    return Add32(Add32(Add32(Mul32(cr, r), Mul32(cg, g)), Mul32(cb, b)), off);
  };
  for (unsigned i = 0; i < N; ++i) {
    // With 20 fraction bits the offsets are 16 and 128. The weights in each of the next two rows
    // add up to 0, so equal R, G and B give 128 there; 255 in all three gives about 235 in plane
    // 0.
    out->planes[0]->real[i] = lin(269262, R[i], 528618, G[i], 102662, B[i], 16777216);
    out->planes[1]->real[i] = lin(-155424, R[i], -305127, G[i], 460551, B[i], 134217728);
    out->planes[2]->real[i] = lin(460551, R[i], -385654, G[i], -74897, B[i], 134217728);
  }
  for (unsigned p = 0; p < 3; ++p) out->planes[p]->qshift = 20;
  return true;
}
