// Running-sum box filters: the member BoxFilterRS family, the older free filter with its
// own output scale, and the single-precision separable filter.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXPool.h"
#include "engine/imgmath/QFXRunningSums.h"

using namespace QFX::fx;
using QFX::detail::MakePlane;
using QFX::detail::RunningSums;
using QFX::detail::Walkable;

namespace {

// out[c * rows + r] = in[r * cols + c], in tiles that keep both sides in cache.
template <class T>
void Transpose(const T* in, unsigned rows, unsigned cols, T* out) {
  constexpr unsigned kTile = 16;
  for (unsigned r0 = 0; r0 < rows; r0 += kTile) {
    const unsigned r1 = r0 + kTile < rows ? r0 + kTile : rows;
    for (unsigned c0 = 0; c0 < cols; c0 += kTile) {
      const unsigned c1 = c0 + kTile < cols ? c0 + kTile : cols;
      for (unsigned r = r0; r < r1; ++r)
        for (unsigned c = c0; c < c1; ++c) out[static_cast<size_t>(c) * rows + r] = in[static_cast<size_t>(r) * cols + c];
    }
  }
}

}  // namespace

bool QFXMathINT16::Convolve1DRunSum(MI* out, MS* in, unsigned w) {
  if (!Walkable(*in) || !Walkable(*out) || out->count < in->count) return false;
  out->qshift = in->qshift;
  for (unsigned r = 0; r < in->rows; ++r) {
    int* o = out->real + static_cast<size_t>(r) * in->cols;
    RunningSums(in->real + static_cast<size_t>(r) * in->cols, in->cols, 1, w,
                [o](unsigned j, int64_t s) { o[j] = Low32(s); });
  }
  return true;
}

bool QFXMathINT16::Convolve1DRunSum(MS* out, MI* in, unsigned w) {
  if (!Walkable(*in) || !Walkable(*out) || out->count < in->count) return false;
  if (in->rows == 0 || in->cols == 0) {
    out->qshift = in->qshift;
    return true;
  }
  out->qshift = QFX::detail::NormalisedRunSums(in->real, in->rows, in->cols, in->qshift, w, out->real);
  return true;
}

// Sums along the rows into A, turns them into T so that the columns lie in rows, sums and scales
// those into Bm, and turns the result back. m is first written after every allocation has
// succeeded, so a false return leaves it unchanged; its imag part is not filtered.
bool QFXMathINT16::BoxFilterRS(MS* m, unsigned w) {
  if (!Walkable(*m)) return false;
  const unsigned R = m->rows;
  const unsigned C = m->cols;
  if (m->count == 0) return true;
  QFXMatrix<int> T;
  {
    QFXMatrix<int> A;
    if (!MakePlane(A, C, R)) return false;
    Convolve1DRunSum(&A, m, w);
    if (!MakePlane(T, R, C)) return false;  // rows = C, cols = R
    Transpose(A.real, R, C, T.real);
    T.qshift = A.qshift;
  }
  QFXMatrix<short> Bm;
  if (!MakePlane(Bm, R, C)) return false;
  Convolve1DRunSum(&Bm, &T, w);
  m->qshift = Bm.qshift;
  Transpose(Bm.real, C, R, m->real);
  return true;
}

bool QFXMathINT16::BoxFilterRS(CS* c, unsigned w) {
  for (unsigned p = 0; p < c->PlaneCount(); ++p) {
    if (!BoxFilterRS(c->planes[p], w)) return false;
  }
  return true;
}

bool QFXMathINT16::BoxFilterRS(QS* q, unsigned w) {
  std::atomic<bool> ok{true};
  QFX::RunOnPool(0, static_cast<int>(q->CubeCount()), [&](unsigned, int first, int end) {
    for (int k = first; k < end; ++k) {
      // Workers can only clear the flag, so their order does not matter, and a failed cube does
      // not stop the rest of its range.
      if (!BoxFilterRS(q->cubes[k], w)) ok = false;
    }
  });
  return ok.load();
}

void QFXMathINT16__BoxFilterRS(QFXMatrix<short>* m, unsigned w) {
  if (!Walkable(*m) || w < 2) return;
  const unsigned R = m->rows;
  const unsigned C = m->cols;
  const unsigned groups = R / 4;
  if (groups == 0 || C == 0) return;
  QFXMatrix<int> work;  // C rows of R sums: the horizontal pass writes transposed
  if (!MakePlane(work, R, C)) return;
  int64_t largest = -32766;
  for (unsigned r = 0; r < groups * 4; ++r) {
    RunningSums(m->real + static_cast<size_t>(r) * C, C, 1, w, [&](unsigned j, int64_t s64) {
      const int32_t s = Low32(s64);
      work.real[static_cast<size_t>(j) * R + r] = s;
      if (s > largest) largest = s;
    });
  }
  int L;
  int32_t F;
  AreaFactor(w, L, F);
  // P is w times the largest row sum, and s shifts a value of that size down to 15 bits. With w =
  // 4 and all samples 4000, the row sums are 16000, P = 64000 has 16 bits and s = 1.
  const int64_t P = static_cast<int64_t>(w) * largest;
  if (P < 32768) return;  // no scale fits: leave the matrix as it was
  const int s = BitLength(static_cast<uint64_t>(P)) - 1 - 14;
  // P is at least 32768 here, so s is at least 1 and this shift count is not negative.
  const int64_t half = int64_t{1} << (s - 1);
  for (unsigned c = 0; c < (C / 2) * 2; ++c) {  // a last odd column keeps its input
    RunningSums(work.real + static_cast<size_t>(c) * R, R, 1, w, [&](unsigned j, int64_t s64) {
      const int32_t sum = Low32(s64 + half);
      const int16_t v = Low16(sum >> s);
      m->real[static_cast<size_t>(j) * C + c] = Low16((static_cast<int64_t>(v) * F + 16384) >> 15);
    });
  }
  // The output is the mean times 2^(L - s). In the example an inner sum of 64000 becomes 32000, F
  // = 32768 keeps it, L is 4, and 32000 = 4000 * 2^3.
  m->qshift = m->qshift + L - s;
}

// Writes n values, stride apart, from a running sum in three stages: the window grows at the
// start, slides, then shrinks at the end, and the divisor is w throughout. For n = 5 and w = 3,
// the first output is (in[0] + in[1]) / 3 and the last is (in[3] + in[4]) / 3.
bool QFXMath::BoxCarConvTpose(float* out, const float* in, unsigned n, unsigned stride, unsigned w) {
  if (w == 0 || w > n) return false;
  const float factor = 1.0f / static_cast<float>(w);
  const unsigned h = (w + 1) / 2;
  float s = 0.0f;
  for (unsigned k = 0; k < h; ++k) s += in[k];
  size_t o = 0;
  out[o] = factor * s;
  o += stride;
  for (unsigned k = h; k < w; ++k) {
    s += in[k];
    out[o] = factor * s;
    o += stride;
  }
  for (unsigned k = 0; k + w < n; ++k) {
    // The entering sample is added before the leaving one is subtracted; in float arithmetic the
    // other order can change the low bits.
    s += in[k + w];
    s -= in[k];
    out[o] = factor * s;
    o += stride;
  }
  for (unsigned k = n - w; k + 1 < n - w + h; ++k) {
    s -= in[k];
    out[o] = factor * s;
    o += stride;
  }
  return true;
}

bool QFXMath::BoxFilter(QFXMatrix<float>* m, unsigned w) {
  if (!Walkable(*m)) return false;
  const unsigned R = m->rows;
  const unsigned C = m->cols;
  QFXMatrix<float> work;
  work.Init(R, C, nullptr);  // C rows of R samples
  if (!work.real) return false;
  if (R == 0) return true;
  // Checked against both sides before m is touched, so neither pass below can refuse its lines.
  if (w == 0 || w > C || w > R) return false;
  float* parts[2] = {m->real, m->imag};
  for (float* p : parts) {
    if (!p) continue;
    // Row r is written down column r of work, so the second pass reads each original column as one
    // contiguous run and writes it back in place.
    for (unsigned r = 0; r < R; ++r) BoxCarConvTpose(work.real + r, p + static_cast<size_t>(r) * C, C, R, w);
    for (unsigned c = 0; c < C; ++c) BoxCarConvTpose(p + c, work.real + static_cast<size_t>(c) * R, R, C, w);
  }
  return true;
}
