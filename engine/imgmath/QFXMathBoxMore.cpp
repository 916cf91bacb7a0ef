// Direct-sum, fixed 7-wide, byte and Gaussian smoothing members of QFXMathINT16. No
// pipeline calls them; they share the running sums and window of BoxFilterRS.
#include <climits>
#include <cstdint>
#include <memory>
#include <new>

#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXNumeric.h"
#include "engine/imgmath/QFXRunningSums.h"

using namespace QFX::fx;
using QFX::detail::MakePlane;
using QFX::detail::RunningSums;
using QFX::detail::SameShape;
using QFX::detail::Walkable;

namespace {

// The w x w window means at the pixels whose window lies inside the plane, divided by w^2
// through the area factor; other pixels of out are not written. The window of output j spans
// j - behind .. j + ahead, as the running sums'. Column sums over the window rows are kept
// across rows and each row's sums along x come from their prefix sums: exact in 64 bits,
// so every mean is the direct sum's. False when the two sum lines cannot be allocated.
template <class T>
bool DirectMeans(const T* in, T* out, unsigned R, unsigned C, unsigned w) {
  const unsigned ahead = w / 2;
  const unsigned behind = w - ahead - 1;
  int L;
  int32_t F;
  AreaFactor(w, L, F);
  const int64_t half = int64_t{1} << (L + 14);
  const int shift = L + 15;
  std::unique_ptr<int64_t[]> column(new (std::nothrow) int64_t[C]);
  std::unique_ptr<int64_t[]> prefix(new (std::nothrow) int64_t[C + 1]);
  if (!column || !prefix) return false;
  int64_t* col = column.get();
  int64_t* pre = prefix.get();
  for (unsigned c = 0; c < C; ++c) col[c] = 0;
  for (unsigned i = 0; i < w; ++i) {
    const T* row = in + static_cast<size_t>(i) * C;
    for (unsigned c = 0; c < C; ++c) col[c] += row[c];
  }
  for (unsigned r = behind; r + ahead < R; ++r) {
    if (r > behind) {
      const T* enter = in + static_cast<size_t>(r + ahead) * C;
      const T* leave = in + static_cast<size_t>(r - behind - 1) * C;
      for (unsigned c = 0; c < C; ++c) col[c] += static_cast<int64_t>(enter[c]) - static_cast<int64_t>(leave[c]);
    }
    pre[0] = 0;
    for (unsigned c = 0; c < C; ++c) pre[c + 1] = pre[c] + col[c];
    T* o = out + static_cast<size_t>(r) * C;
    for (unsigned c = behind; c + ahead < C; ++c) {
      const int64_t s = pre[c + ahead + 1] - pre[c - behind];
      const int64_t v = (s * F + half) >> shift;
      o[c] = static_cast<T>(sizeof(T) == 2 ? Low16(v) : Low32(v));
    }
  }
  return true;
}

template <class T>
bool DirectFits(QFXMatrix<T>* out, QFXMatrix<T>* in, unsigned w) {
  return out != in && SameShape(*out, *in) && w >= 1 && w <= in->rows && w <= in->cols;
}

// Running w-sums of one line, each turned into an output by `f`, written at out[j * stride].
template <class In, class Out, class F>
void MeanLine(Out* out, const In* in, unsigned n, unsigned stride, unsigned w, F&& f) {
  RunningSums(in, n, 1, w, [&](unsigned j, int64_t s) { out[static_cast<size_t>(j) * stride] = f(s); });
}

// Output i of one line through a (2c + 1)-tap kernel with q fraction bits: (sum of
// x[i + j] k[c - j] over the taps inside the line + 2^(q-1)) >> q, kept to 16 bits.
inline short KernelAt(const short* in, int64_t n, int64_t i, const int32_t* k, unsigned taps, int q) {
  const int64_t c = taps / 2;
  int64_t s = 0;
  for (int64_t j = -c; j <= c; ++j) {
    if (i + j < 0 || i + j >= n) continue;
    s += static_cast<int64_t>(in[i + j]) * k[c - j];
  }
  return Low16((s + (int64_t{1} << (q - 1))) >> q);
}

void KernelLine(short* out, const short* in, unsigned n, unsigned stride, const int32_t* k, unsigned taps, int q) {
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i) * stride] = KernelAt(in, n, i, k, taps, q);
}

// Rows of cols samples through the kernel, written transposed (row r's output j at
// out[j * rows + r]).
void KernelRowsT(short* out, const short* in, unsigned cols, unsigned rows, const int32_t* k, unsigned taps, int q) {
  for (unsigned r = 0; r < rows; ++r) KernelLine(out + r, in + static_cast<size_t>(r) * cols, cols, rows, k, taps, q);
}

// True when the taps fit 16 bits and every rounded sum of 16-bit samples through them fits
// 32: the sums may then run in wrapping 32-bit lanes, whose end value is the exact one.
bool SumsFit32(const int32_t* k, unsigned taps, int q) {
  int64_t pos = 0, neg = 0;
  for (unsigned t = 0; t < taps; ++t) {
    if (k[t] < -32768 || k[t] > 32767) return false;
    (k[t] > 0 ? pos : neg) += k[t] > 0 ? k[t] : -int64_t{k[t]};
  }
  const int64_t high = 32767 * pos + 32768 * neg + (int64_t{1} << (q - 1));
  const int64_t low = -(32768 * pos + 32767 * neg);
  return high <= INT32_MAX && low >= INT32_MIN;
}

// acc[i] += x[i] * t for n samples, wrapping.
inline void MultiplyAdd(uint32_t* acc, const short* x, int16_t t, unsigned n) {
  for (unsigned i = 0; i < n; ++i) acc[i] += static_cast<uint32_t>(static_cast<int32_t>(x[i]) * t);
}

inline void RoundOut(short* out, const uint32_t* acc, unsigned n, int q) {
  const uint32_t round = uint32_t{1} << (q - 1);
  for (unsigned i = 0; i < n; ++i) out[i] = static_cast<short>(static_cast<int32_t>(acc[i] + round) >> q);
}

// The separable pass pair without transposing, for kernels whose sums fit 32 bits: every
// row along x into the scratch, then every column along y back, each output rounded as
// the line pass rounds it (taps outside the plane add nothing).
void KernelPlane32(short* part, short* scratch, unsigned C, unsigned R, const int32_t* k, unsigned taps, int q,
                   uint32_t* acc) {
  const unsigned c = taps / 2;
  int16_t k16[7];
  for (unsigned t = 0; t < taps; ++t) k16[t] = static_cast<int16_t>(k[t]);
  for (unsigned r = 0; r < R; ++r) {
    const short* x = part + static_cast<size_t>(r) * C;
    short* o = scratch + static_cast<size_t>(r) * C;
    if (C <= 2 * c) {
      KernelLine(o, x, C, 1, k, taps, q);
      continue;
    }
    const unsigned n = C - 2 * c;  // outputs c .. C - c - 1 see every tap
    for (unsigned i = 0; i < n; ++i) acc[i] = 0;
    for (unsigned t = 0; t < taps; ++t) MultiplyAdd(acc, x + t, k16[taps - 1 - t], n);
    RoundOut(o + c, acc, n, q);
    for (unsigned i = 0; i < c; ++i) {
      o[i] = KernelAt(x, C, i, k, taps, q);
      o[C - 1 - i] = KernelAt(x, C, C - 1 - i, k, taps, q);
    }
  }
  for (unsigned r = 0; r < R; ++r) {
    for (unsigned i = 0; i < C; ++i) acc[i] = 0;
    for (unsigned t = 0; t < taps; ++t) {
      const int64_t y = static_cast<int64_t>(r) + t - c;  // row under tap k[taps - 1 - t]
      if (y < 0 || y >= R) continue;
      MultiplyAdd(acc, scratch + static_cast<size_t>(y) * C, k16[taps - 1 - t], C);
    }
    RoundOut(part + static_cast<size_t>(r) * C, acc, C, q);
  }
}

// Separable in-place filtering of both parts of m: along the rows, then along the columns.
bool KernelPlane(QFXMatrix<short>* m, const int32_t* k, unsigned taps, int q) {
  if (!Walkable(*m)) return false;
  if (m->count == 0) return true;
  QFXMatrix<short> scratch;
  if (!MakePlane(scratch, m->rows, m->cols)) return false;
  const bool fast = taps <= 7 && SumsFit32(k, taps, q);
  std::unique_ptr<uint32_t[]> acc(fast ? new (std::nothrow) uint32_t[m->cols] : nullptr);
  for (short* part : {m->real, m->imag}) {
    if (!part) continue;
    if (acc) {
      KernelPlane32(part, scratch.real, m->cols, m->rows, k, taps, q, acc.get());
    } else {  // cols rows of rows samples
      KernelRowsT(scratch.real, part, m->cols, m->rows, k, taps, q);
      KernelRowsT(part, scratch.real, m->rows, m->cols, k, taps, q);
    }
  }
  return true;
}

constexpr int32_t kGaus7[7] = {4598, 8590, 12498, 14164, 12498, 8590, 4598};  // Q16, sum 65536
constexpr int32_t kGaus3[3] = {8981, 14806, 8981};                            // Q15, sum 32768

// 7-wide mean of one running sum.
inline short Mean7(int64_t s) { return Low16((s * 9362 + 32768) >> 16); }

// The factor 32768 / w in single precision, truncated; held in 32 bits so that w = 1 keeps
// its factor 32768 instead of wrapping to -32768.
inline int32_t LineFactor(unsigned w) { return QFX::FloatToInt32(32768.0f / static_cast<float>(w)); }

// [1 2 1] / 4 of one byte line, truncating, output i at out[i * stride]; n >= 2.
void Conv1DTpose3(unsigned char* out, const unsigned char* in, unsigned n, unsigned stride) {
  out[0] = static_cast<unsigned char>((2 * in[0] + in[1]) >> 2);
  for (unsigned i = 1; i + 1 < n; ++i)
    out[static_cast<size_t>(i) * stride] = static_cast<unsigned char>((in[i - 1] + 2 * in[i] + in[i + 1]) >> 2);
  out[static_cast<size_t>(n - 1) * stride] = static_cast<unsigned char>((in[n - 2] + 2 * in[n - 1]) >> 2);
}

// Separable w x w mean in place, both parts: rowsT(out, in, cols, rows) filters each row
// and writes it transposed, once into a scratch plane and once back.
template <class T, class RowsT>
bool SeparableMean(QFXMatrix<T>* m, unsigned w, RowsT&& rowsT) {
  if (!Walkable(*m)) return false;
  const unsigned R = m->rows;
  const unsigned C = m->cols;
  if (m->count == 0) return true;
  if (w == 0 || w > R || w > C) return false;
  QFXMatrix<T> scratch;
  if (!MakePlane(scratch, R, C)) return false;  // C rows of R samples
  for (T* part : {m->real, m->imag}) {
    if (!part) continue;
    rowsT(scratch.real, part, C, R);
    rowsT(part, scratch.real, R, C);
  }
  return true;
}

}  // namespace

bool QFXMathINT16::BoxFilterRS(MS* out, MB* in, unsigned w) {
  if (!Walkable(*in) || !Walkable(*out) || out->count != in->count) return false;
  const unsigned R = in->rows;
  const unsigned C = in->cols;
  if (in->count == 0) {
    out->qshift = in->qshift;
    return true;
  }
  QFXMatrix<unsigned char> T;  // first-pass byte sums, transposed: C rows of R
  if (!MakePlane(T, R, C)) return false;
  for (unsigned r = 0; r < R; ++r)
    MeanLine(T.real + r, in->real + static_cast<size_t>(r) * C, C, R, w, [](int64_t s) { return Low8(s); });
  QFXMatrix<short> B;
  if (!MakePlane(B, R, C)) return false;
  const int shift = QFX::detail::NormalisedRunSums(T.real, C, R, in->qshift, w, B.real);
  for (unsigned r = 0; r < R; ++r)
    for (unsigned c = 0; c < C; ++c) out->real[static_cast<size_t>(r) * C + c] = B.real[static_cast<size_t>(c) * R + r];
  out->qshift = shift;
  return true;
}

bool QFXMathINT16::BoxFilterReal(MI* out, MI* in, unsigned w) {
  if (!DirectFits(out, in, w) || !DirectMeans(in->real, out->real, in->rows, in->cols, w)) return false;
  out->qshift = in->qshift;
  return true;
}

bool QFXMathINT16::BoxFilterReal(MS* out, MS* in, unsigned w) {
  if (!DirectFits(out, in, w) || !DirectMeans(in->real, out->real, in->rows, in->cols, w)) return false;
  out->qshift = in->qshift;
  return true;
}

bool QFXMathINT16::BoxFilterComplex(MI* out, MI* in, unsigned w) {
  if (!DirectFits(out, in, w) || !in->imag || !out->imag) return false;
  if (!DirectMeans(in->real, out->real, in->rows, in->cols, w) ||
      !DirectMeans(in->imag, out->imag, in->rows, in->cols, w))
    return false;
  out->qshift = in->qshift;
  return true;
}

bool QFXMathINT16::BoxFilter(MI* out, MI* in, unsigned w) {
  return in->imag ? BoxFilterComplex(out, in, w) : BoxFilterReal(out, in, w);
}

bool QFXMathINT16::BoxFilter(CI* out, CI* in, unsigned w) {
  if (out->PlaneCount() < in->PlaneCount()) return false;
  for (unsigned p = 0; p < in->PlaneCount(); ++p) {
    if (!BoxFilter(out->planes[p], in->planes[p], w)) return false;
  }
  return true;
}

bool QFXMathINT16::BoxFilter(QFXQuad<int>* out, QFXQuad<int>* in, unsigned w) {
  if (out->CubeCount() < in->CubeCount()) return false;
  for (unsigned k = 0; k < in->CubeCount(); ++k) {
    if (!BoxFilter(out->cubes[k], in->cubes[k], w)) return false;
  }
  return true;
}

bool QFXMathINT16::BoxFilterNorm(MS* out, MS* in, unsigned w) {
  if (!DirectFits(out, in, w) || !in->imag || !out->imag) return false;
  const unsigned R = in->rows;
  const unsigned C = in->cols;
  MS mean;
  mean.InitComplex(C, R, nullptr, nullptr);
  MS unit;
  unit.InitComplex(C, R, nullptr, nullptr);
  if (!mean.imag || !unit.imag) return false;
  if (!DirectMeans(in->real, mean.real, R, C, w) || !DirectMeans(in->imag, mean.imag, R, C, w)) return false;
  if (!CreateNormCube(&unit, &mean)) return false;
  const unsigned ahead = w / 2;
  const unsigned behind = w - ahead - 1;
  for (unsigned r = behind; r + ahead < R; ++r) {
    for (unsigned c = behind; c + ahead < C; ++c) {
      const size_t i = static_cast<size_t>(r) * C + c;
      out->real[i] = unit.real[i];
      out->imag[i] = unit.imag[i];
    }
  }
  out->qshift = 14;
  return true;
}

bool QFXMathINT16::BoxFilterNorm(CS* out, CS* in, unsigned w) {
  if (out->PlaneCount() < in->PlaneCount()) return false;
  for (unsigned p = 0; p < in->PlaneCount(); ++p) {
    if (!BoxFilterNorm(out->planes[p], in->planes[p], w)) return false;
  }
  return true;
}

bool QFXMathINT16::BoxFilterNorm(QS* out, QS* in, unsigned w) {
  if (out->CubeCount() < in->CubeCount()) return false;
  for (unsigned k = 0; k < in->CubeCount(); ++k) {
    if (!BoxFilterNorm(out->cubes[k], in->cubes[k], w)) return false;
  }
  return true;
}

bool QFXMathINT16::BoxCarConv7nY(short* out, const short* in, unsigned cols, unsigned rows) {
  for (unsigned r = 0; r < rows; ++r) {
    const size_t at = static_cast<size_t>(r) * cols;
    MeanLine(out + at, in + at, cols, 1, 7, Mean7);
  }
  return true;
}

bool QFXMathINT16::BoxCarConvT7nY(short* out, const short* in, unsigned cols, unsigned rows) {
  for (unsigned r = 0; r < rows; ++r) MeanLine(out + r, in + static_cast<size_t>(r) * cols, cols, rows, 7, Mean7);
  return true;
}

bool QFXMathINT16::BoxCarConvTpose(short* out, const short* in, unsigned n, unsigned stride, unsigned w, int k) {
  if (w != 7 || w > n) return false;
  MeanLine(out, in, n, stride, w, [k](int64_t s) { return Low16((s * k + 16384) >> 15); });
  return true;
}

bool QFXMathINT16::BoxCarConvTpose(short* out, const short* in, unsigned n, unsigned stride, unsigned w) {
  if (w == 0 || w > n) return false;
  const int64_t k = LineFactor(w);
  MeanLine(out, in, n, stride, w, [k](int64_t s) { return Low16((s * k + 16384) >> 15); });
  return true;
}

bool QFXMathINT16::BoxFilter(MS* m, unsigned w) {
  if (w == 7) return SeparableMean(m, w, BoxCarConvT7nY);
  return SeparableMean(m, w, [w](short* out, const short* in, unsigned cols, unsigned rows) {
    for (unsigned r = 0; r < rows; ++r) BoxCarConvTpose(out + r, in + static_cast<size_t>(r) * cols, cols, rows, w);
  });
}

bool QFXMathINT16::BinaryBoxCarConvTpose(unsigned char* out, const unsigned char* in, unsigned n, unsigned stride,
                                         unsigned w) {
  if (w == 0 || w > n) return false;
  const int64_t k = LineFactor(w);
  MeanLine(out, in, n, stride, w, [k](int64_t s) { return Low8((s * k + 16384) >> 15); });
  return true;
}

bool QFXMathINT16::BinaryBoxFilter(MB* m, unsigned w) {
  return SeparableMean(m, w, [w](unsigned char* out, const unsigned char* in, unsigned cols, unsigned rows) {
    for (unsigned r = 0; r < rows; ++r)
      BinaryBoxCarConvTpose(out + r, in + static_cast<size_t>(r) * cols, cols, rows, w);
  });
}

bool QFXMathINT16::Bayer2Gray(MB* in, MB* out) {
  if (!SameShape(*in, *out) || in->rows < 2 || in->cols < 2) return false;
  const unsigned R = in->rows;
  const unsigned C = in->cols;
  MB scratch;
  if (!MakePlane(scratch, R, C)) return false;
  for (unsigned r = 0; r < R; ++r) Conv1DTpose3(scratch.real + r, in->real + static_cast<size_t>(r) * C, C, R);
  for (unsigned c = 0; c < C; ++c) Conv1DTpose3(out->real + c, scratch.real + static_cast<size_t>(c) * R, R, C);
  return true;
}

bool QFXMathINT16::Convolve2D(MS* m, QFXVector<short>* k) {
  if (!Walkable(*k) || (k->count != 3 && k->count != 7)) return false;
  int32_t taps[7];
  for (unsigned i = 0; i < k->count; ++i) taps[i] = k->real[i];
  return KernelPlane(m, taps, k->count, 15);
}

bool QFXMathINT16::GaussianSmooth(MS* m, unsigned n) {
  if (n == 7) return Convolve2DGaus7(m);
  if (n == 3) return KernelPlane(m, kGaus3, 3, 15);
  return false;
}

bool QFXMathINT16::Convolve2DGaus7(MS* m) { return KernelPlane(m, kGaus7, 7, 16); }

bool QFXMathINT16::Conv1DGaus7(short* out, const short* in, unsigned n) {
  KernelLine(out, in, n, 1, kGaus7, 7, 16);
  return true;
}

bool QFXMathINT16::Conv1DTposeGaus7(short* out, const short* in, unsigned n, unsigned stride) {
  KernelLine(out, in, n, stride, kGaus7, 7, 16);
  return true;
}

bool QFXMathINT16::Conv1DGaus7nY(short* out, const short* in, unsigned cols, unsigned rows) {
  for (unsigned r = 0; r < rows; ++r) {
    const size_t at = static_cast<size_t>(r) * cols;
    KernelLine(out + at, in + at, cols, 1, kGaus7, 7, 16);
  }
  return true;
}

bool QFXMathINT16::Conv1DGausT7nY(short* out, const short* in, unsigned cols, unsigned rows) {
  KernelRowsT(out, in, cols, rows, kGaus7, 7, 16);
  return true;
}

bool QFXMathINT16::Conv1DTposeGaus7nY(short* out, const short* in, unsigned cols, unsigned rows) {
  return Conv1DGausT7nY(out, in, cols, rows);
}
