// Running window sums shared by the box filters. Internal to the image math.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXMatrix.h"

namespace QFX {
namespace detail {

// A zeroed owned real plane of cols x rows; false when it cannot be allocated.
template <class T>
bool MakePlane(QFXMatrix<T>& m, unsigned cols, unsigned rows) {
  m.Init(cols, rows, nullptr);
  return m.real != nullptr;
}

// Running w-sums along one line of n samples read at in[k * inStride], written as
// out(j, S). Output j sums inputs j - (w - h - 1) .. j + h (h = w / 2), samples outside
// the line counting as 0. The sum is exact in 64 bits; callers cut it to their width.
template <class In, class Out>
inline void RunningSums(const In* in, unsigned n, size_t inStride, unsigned w, Out&& out) {
  if (n == 0) return;
  const int64_t h = w / 2;
  const int64_t behind = static_cast<int64_t>(w) - h;  // index j - behind leaves at step j
  int64_t s = 0;
  for (int64_t k = 0; k <= h && k < n; ++k) s += in[static_cast<size_t>(k) * inStride];
  out(0u, s);
  for (int64_t j = 1; j < n; ++j) {
    if (j + h < n) s += in[static_cast<size_t>(j + h) * inStride];
    if (j - behind >= 0) s -= in[static_cast<size_t>(j - behind) * inStride];
    out(static_cast<unsigned>(j), s);
  }
}

// Second pass of the running-sum box filter over a rows x cols plane of first-pass sums
// (int or byte): running w-sums along every row normalised by w^2 into 16 bits at out.
// Returns the output shift. One shift serves the whole plane, from the largest magnitude
// of the input: a signed maximum would size it by the largest positive sum and let large
// negative sums wrap.
template <class In>
int NormalisedRunSums(const In* in, unsigned rows, unsigned cols, int inShift, unsigned w, short* out) {
  using namespace QFX::fx;
  if (rows == 0 || cols == 0) return inShift;
  const size_t count = static_cast<size_t>(rows) * cols;
  int64_t M = -32766;
  for (size_t i = 0; i < count; ++i) {
    const int64_t v = in[i];
    const int64_t mag = v < 0 ? -v : v;
    if (mag > M) M = mag;
  }
  const int64_t P = static_cast<int64_t>(w) * M;
  const int B = P >= 2 ? BitLength(static_cast<uint64_t>(P)) - 1 : 0;
  const int r = B - 14;
  int L;
  int32_t F;
  AreaFactor(w, L, F);
  for (unsigned row = 0; row < rows; ++row) {
    short* o = out + static_cast<size_t>(row) * cols;
    RunningSums(in + static_cast<size_t>(row) * cols, cols, 1, w, [&](unsigned j, int64_t s64) {
      const int32_t s = Low32(s64);
      int16_t t;
      if (r > 0) {
        t = Low16((static_cast<int64_t>(s) + (int64_t{1} << (r - 1))) >> r);
      } else {
        t = Low16(static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(s)) << (-r)));
      }
      o[j] = Low16((static_cast<int64_t>(t) * F + 16384) >> 15);
    });
  }
  return inShift + L - r;
}

}  // namespace detail
}  // namespace QFX
