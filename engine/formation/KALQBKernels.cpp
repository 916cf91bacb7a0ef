#include "engine/formation/KALQBKernels.h"

#include <memory>
#include <new>

namespace kalqb {

const short pQshiftbG0b[14] = {107, -127, 1136, -1274, -3841, 9021, 24777,
                               18639, 389, -3497, 781, 558, -178, -149};
const short pQshiftbG1b[14] = {-149, 178, 558, -781, -3497, -389, 18639,
                               -24777, 9021, 3841, -1274, -1136, -127, -107};
const short pLegallG0o[3] = {8192, 16384, 8192};
const short pLegallG1o[5] = {-4096, -8192, 24576, -8192, -4096};
const short pLegallAnalysisLow[5] = {-4096, 8192, 24576, 8192, -4096};

namespace {

constexpr int kMaxTaps = 64;

// The four decimating tables, as each call would hold them on its stack.
constexpr short kG0[14] = {107, -127, 1136, -1274, -3841, 9021, 24777,
                           18639, 389, -3497, 781, 558, -178, -149};
constexpr short kG0r[14] = {-149, -178, 558, 781, -3497, 389, 18639,
                            24777, 9021, -3841, -1274, 1136, -127, 107};
constexpr short kG1[14] = {-149, 178, 558, -781, -3497, -389, 18639,
                           -24777, 9021, 3841, -1274, -1136, -127, -107};
constexpr short kG1r[14] = {-107, -127, -1136, -1274, 3841, 9021, -24777,
                            18639, -389, -3497, -781, 558, 178, -149};

// Half-sample symmetric extension of index i on a line of n >= 1 samples, any reach.
inline int Ext(int i, int n) {
  if (i >= 0 && i < n) return i;
  const long long period = 2LL * n;
  long long m = i % period;
  if (m < 0) m += period;
  return static_cast<int>(m < n ? m : period - 1 - m);
}

// R_s on a 32-bit sum that may have wrapped; arithmetic shift.
inline int32_t Round(uint32_t sum, int s) {
  if (s <= 0) return static_cast<int32_t>(sum);
  if (s > 31) s = 31;
  return static_cast<int32_t>(sum + (1u << (s - 1))) >> s;
}

inline uint32_t Mul(int32_t a, int32_t b) {
  return static_cast<uint32_t>(a) * static_cast<uint32_t>(b);
}

// One decimating output, 14 taps at every other sample from `start`.
inline int32_t DecimatingSum(const short* taps, const short* x, int start, int n) {
  uint32_t acc = 0;
  if (start >= 0 && start + 26 < n) {
    const short* p = x + start;
    for (int j = 0; j < 14; ++j) acc += Mul(taps[j], p[2 * j]);
  } else {
    for (int j = 0; j < 14; ++j) acc += Mul(taps[j], x[Ext(start + 2 * j, n)]);
  }
  return static_cast<int32_t>(acc);
}

// Outputs 2m (phase 0) and 2m+1 (phase 1) of a decimating pair, at 32 bits.
inline void DecimatingPair(const short* x, int n, int m, int pair, int shift, int32_t& y0, int32_t& y1) {
  const int even = 4 * m - 12;
  const int odd = 4 * m - 11;
  if (pair == kPairLow) {
    y0 = Round(static_cast<uint32_t>(DecimatingSum(kG0, x, even, n)), shift);
    y1 = Round(static_cast<uint32_t>(DecimatingSum(kG0r, x, odd, n)), shift);
  } else {
    y0 = Round(static_cast<uint32_t>(DecimatingSum(kG1r, x, odd, n)), shift);
    y1 = Round(static_cast<uint32_t>(DecimatingSum(kG1, x, even, n)), shift);
  }
}

inline bool DecimatingLength(int n) { return n >= 24 && n % 4 == 0; }

inline short Q2c(int32_t a, int32_t b, bool add) {
  const uint32_t v = add ? static_cast<uint32_t>(a) + static_cast<uint32_t>(b)
                         : static_cast<uint32_t>(a) - static_cast<uint32_t>(b);
  return static_cast<short>(static_cast<int32_t>(v * 11585u + 16384u) >> 15);
}

// LeGall analysis low-pass of one line of any sample type.
template <class In, class Out>
void LegallLine(const In* x, int n, long long stride, int shift, Out* out) {
  if (!x || !out || n < 4 || n % 4 != 0) return;
  for (int i = 0; i < n; ++i) {
    uint32_t acc;
    if (i >= 2 && i + 2 < n) {
      acc = Mul(-4096, x[i - 2]) + Mul(8192, x[i - 1]) + Mul(24576, x[i]) + Mul(8192, x[i + 1]) +
            Mul(-4096, x[i + 2]);
    } else {
      acc = 0;
      for (int j = 0; j < 5; ++j) acc += Mul(pLegallAnalysisLow[j], x[Ext(i - 2 + j, n)]);
    }
    out[i * stride] = static_cast<Out>(Round(acc, shift));
  }
}

// Sums of one interpolating group: the window holds x~[2i - (m2-1) .. 2i + m2].
inline void InterpSums(const short* g, int m, const short* w, int flag, uint32_t s[4]) {
  const int m2 = m / 2;
  const int aoff = flag ? 1 : 0;
  const int boff = flag ? 0 : 1;
  for (int l = 0; l < m2; ++l) {
    const short xa = w[aoff + 2 * l];
    const short xb = w[boff + 2 * l];
    s[0] += Mul(g[m - 2 - 2 * l], xa);
    s[1] += Mul(g[2 * l + 1], xb);
    s[2] += Mul(g[m - 1 - 2 * l], xa);
    s[3] += Mul(g[2 * l], xb);
  }
}

inline void Gather(const short* x, int n, int lo, int m, short* w) {
  if (lo >= 0 && lo + m <= n) {
    for (int t = 0; t < m; ++t) w[t] = x[lo + t];
  } else {
    for (int t = 0; t < m; ++t) w[t] = x[Ext(lo + t, n)];
  }
}

inline bool InterpShape(int n, int m) {
  return n >= 12 && n % 2 == 0 && m >= 2 && m <= kMaxTaps && m % 2 == 0 && (m / 2) % 2 == 1;
}

}  // namespace

int iKAMakeSpecialIdx(int tapCount, short* left, short* right) {
  if (!left || !right || tapCount < 2 || tapCount % 2 != 0) return -1;
  const int m = tapCount;
  const int m2 = m / 2;
  int k = 0;
  for (int v = m2 - 1; v >= 0; --v) left[k++] = static_cast<short>(v);
  for (int v = 0; v <= m - 2; ++v) left[k++] = static_cast<short>(v);
  k = 0;
  for (int v = 1; v <= m - 1; ++v) right[k++] = static_cast<short>(v);
  for (int v = m - 1; v >= m2; --v) right[k++] = static_cast<short>(v);
  return 0;
}

void coldfilt_b_trans(const short* line, int n, int stride, short* out, int pair, int shift) {
  if (!line || !out || !DecimatingLength(n)) return;
  const long long st = stride;
  for (int m = 0; m < n / 4; ++m) {
    int32_t y0, y1;
    DecimatingPair(line, n, m, pair, shift, y0, y1);
    out[(2 * m) * st] = static_cast<short>(y0);
    out[(2 * m + 1) * st] = static_cast<short>(y1);
  }
}

void coldfilt_b_trans(const short* line, int n, int stride, short* lowOut, short* highOut, int shift) {
  if (!lowOut || !highOut) return;
  coldfilt_b_trans(line, n, stride, lowOut, kPairLow, 15);
  coldfilt_b_trans(line, n, stride, highOut, kPairHigh, shift);
}

void coldfilt_b(const short* line, int n, short* out, int pair, int shift) {
  coldfilt_b_trans(line, n, 1, out, pair, shift);
}

void coldfilt_b_trans_q2c(const short* line0, const short* line1, int n, int width, int pair,
                          int shift, short* re1, short* im1, short* re2, short* im2) {
  if (!line0 || !line1 || !re1 || !im1 || !re2 || !im2 || !DecimatingLength(n)) return;
  const long long rowStride = width / 2;
  for (int k = 0; k < n / 4; ++k) {
    int32_t p00, p01, p10, p11;  // P(dx, dy)
    DecimatingPair(line0, n, k, pair, shift, p00, p01);
    DecimatingPair(line1, n, k, pair, shift, p10, p11);
    const long long at = k * rowStride;
    re1[at] = Q2c(p00, p11, false);
    im1[at] = Q2c(p01, p10, true);
    re2[at] = Q2c(p00, p11, true);
    im2[at] = Q2c(p01, p10, false);
  }
}

void coldfilt_b_trans2D(const short*, int, int, int, short*, short*, short*, int) {}

void colfilterU8_LLP_trans(const uint8_t* line, int n, int stride, int shift, short* out) {
  LegallLine(line, n, stride, shift, out);
}

void colfilter_LLP_trans(const short* array, int n, int lines, int shift, short* out) {
  if (!array || !out || lines <= 0) return;
  for (int r = 0; r < lines; ++r) LegallLine(array + static_cast<long long>(r) * n, n, lines, shift, out + r);
}

void colfilterU8_LLP(const uint8_t* line, int n, int shift, short* out) { LegallLine(line, n, 1, shift, out); }

void colfilter_LLP(const short* line, int n, int shift, short* out) { LegallLine(line, n, 1, shift, out); }

void colfilterU8U8_LLP_trans(const uint8_t* line, int n, int stride, int shift, uint8_t* out) {
  LegallLine(line, n, stride, shift, out);
}

void colfilterU8_LLP_2D(const uint8_t* image, int w, int h, int shift, short* out) {
  if (!image || !out || w <= 0 || h <= 0) return;
  static const int k[5] = {-1, 2, 6, 2, -1};
  // Five horizontally filtered rows, row y in slot y % 5.
  std::unique_ptr<int32_t[]> window(new (std::nothrow) int32_t[5 * static_cast<size_t>(w)]);
  if (!window) return;
  auto filterRow = [&](int y) {
    int32_t* dst = window.get() + static_cast<size_t>(y % 5) * w;
    const uint8_t* src = image + static_cast<size_t>(y) * w;
    for (int c = 0; c < w; ++c) {
      int32_t acc = 0;
      for (int j = 0; j < 5; ++j) {
        const int cc = c + j - 2;
        if (cc >= 0 && cc < w) acc += k[j] * src[cc];
      }
      dst[c] = acc;
    }
  };
  for (int y = 0; y < 2 && y < h; ++y) filterRow(y);
  for (int r = 0; r < h; ++r) {
    if (r + 2 < h) filterRow(r + 2);
    short* o = out + static_cast<size_t>(r) * w;
    for (int c = 0; c < w; ++c) {
      uint32_t acc = 0;
      for (int i = 0; i < 5; ++i) {
        const int rr = r + i - 2;
        if (rr >= 0 && rr < h) acc += Mul(k[i], window[static_cast<size_t>(rr % 5) * w + c]);
      }
      o[c] = static_cast<short>(Round(acc, shift));
    }
  }
}

void colfilterU8_LLP_trans_2D(const uint8_t* image, int w, int h, int shift, short* out) {
  colfilterU8_LLP_2D(image, w, h, shift, out);
}

void colifilt_trans(const short* line, int n, int stride, const short* taps, int tapCount,
                    const short*, const short*, short* out, short*, int flag) {
  if (!line || !taps || !out || !InterpShape(n, tapCount)) return;
  const int m = tapCount;
  const int m2 = m / 2;
  const long long st = stride;
  short w[kMaxTaps];
  for (int i = 0; i < n / 2; ++i) {
    Gather(line, n, 2 * i - (m2 - 1), m, w);
    uint32_t s[4] = {0, 0, 0, 0};
    InterpSums(taps, m, w, flag ? 1 : 0, s);
    for (int q = 0; q < 4; ++q) out[(4LL * i + q) * st] = static_cast<short>(Round(s[q], 15));
  }
}

void colifilt2_trans(const short* line1, const short* line2, int n, int stride, const short* taps1,
                     const short* taps2, int tapCount, const short*, const short*, short* out, short*) {
  if (!line1 || !line2 || !taps1 || !taps2 || !out || !InterpShape(n, tapCount)) return;
  const int m = tapCount;
  const int m2 = m / 2;
  const long long st = stride;
  short w1[kMaxTaps];
  short w2[kMaxTaps];
  for (int i = 0; i < n / 2; ++i) {
    Gather(line1, n, 2 * i - (m2 - 1), m, w1);
    Gather(line2, n, 2 * i - (m2 - 1), m, w2);
    uint32_t s[4] = {0, 0, 0, 0};
    InterpSums(taps1, m, w1, 0, s);
    InterpSums(taps2, m, w2, 1, s);
    for (int q = 0; q < 4; ++q) out[(4LL * i + q) * st] = static_cast<short>(Round(s[q], 15));
  }
}

void colfilter_trans(const short* line, int n, int stride, const short* taps, int tapCount, short* out,
                     short*) {
  if (!line || !taps || !out || n < 1 || tapCount < 1 || tapCount % 2 == 0 || tapCount > kMaxTaps) return;
  const int m2 = (tapCount - 1) / 2;
  const long long st = stride;
  for (int i = 0; i < n; ++i) {
    uint32_t acc = 0;
    if (i - m2 >= 0 && i + m2 < n) {
      const short* p = line + i - m2;
      for (int j = 0; j < tapCount; ++j) acc += Mul(taps[j], p[j]);
    } else {
      for (int j = 0; j < tapCount; ++j) acc += Mul(taps[j], line[Ext(i - m2 + j, n)]);
    }
    out[i * st] = static_cast<short>(Round(acc, 15));
  }
}

short fracdotpX2by1_opt(const short* a, const short* b, int count) {
  if (!a || !b) return 0;
  uint32_t acc = 0;
  for (int k = 0; k < count; k += 2) acc += Mul(a[k], b[k]);
  return static_cast<short>(Round(acc, 15));
}

short fracdotpidxX2by1_opt(const short* taps, const short* samples, const short* index, int count) {
  if (!taps || !samples || !index) return 0;
  uint32_t acc = 0;
  for (int k = 0; k < count; k += 2) acc += Mul(taps[k], samples[index[k]]);
  return static_cast<short>(Round(acc, 15));
}

short fracdotpX2by2_opt(const short* a, const short* b, const short* c, const short* d, int count) {
  if (!a || !b || !c || !d) return 0;
  uint32_t acc = 0;
  for (int k = 0; k < count; k += 2) acc += Mul(a[k], b[k]) + Mul(c[k], d[k]);
  return static_cast<short>(Round(acc, 15));
}

short fracdotpidxX2by2_opt(const short* taps1, const short* samples1, const short* index1,
                           const short* taps2, const short* samples2, const short* index2, int count) {
  if (!taps1 || !samples1 || !index1 || !taps2 || !samples2 || !index2) return 0;
  uint32_t acc = 0;
  for (int k = 0; k < count; k += 2)
    acc += Mul(taps1[k], samples1[index1[k]]) + Mul(taps2[k], samples2[index2[k]]);
  return static_cast<short>(Round(acc, 15));
}

void q2cri(const short* array, int cols, int rows, short* re1, short* im1, short* re2, short* im2) {
  if (!array || !re1 || !im1 || !re2 || !im2 || cols < 2 || rows < 2) return;
  const long long half = cols / 2;
  for (int k = 0; k < rows / 2; ++k) {
    const short* r0 = array + 2LL * k * cols;
    const short* r1 = r0 + cols;
    for (int i = 0; i < cols / 2; ++i) {
      const int32_t p00 = r0[2 * i], p10 = r0[2 * i + 1], p01 = r1[2 * i], p11 = r1[2 * i + 1];
      const long long at = k * half + i;
      re1[at] = Q2c(p00, p11, false);
      im1[at] = Q2c(p01, p10, true);
      re2[at] = Q2c(p00, p11, true);
      im2[at] = Q2c(p01, p10, false);
    }
  }
}

void transposeint16(const short* in, int cols, int rows, short* out) {
  if (!in || !out || cols <= 0 || rows <= 0) return;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) out[static_cast<long long>(c) * rows + r] = in[static_cast<long long>(r) * cols + c];
}

void c2q(const short* re1, const short* im1, const short* re2, const short* im2, int w, int h,
         short* out, int s1, int s2) {
  if (!re1 || !im1 || !re2 || !im2 || !out || w < 2 || h < 2) return;
  const int hw = w / 2;
  for (int k = 0; k < h / 2; ++k) {
    short* o0 = out + 2LL * k * w;
    short* o1 = o0 + w;
    const long long base = static_cast<long long>(k) * hw;
    for (int i = 0; i < hw; ++i) {
      const uint32_t a = Mul(re1[base + i], s1), b = Mul(im1[base + i], s1);
      const uint32_t c = Mul(re2[base + i], s2), d = Mul(im2[base + i], s2);
      o0[2 * i] = static_cast<short>(Round(a + c, 15));
      o0[2 * i + 1] = static_cast<short>(Round(b - d, 15));
      o1[2 * i] = static_cast<short>(Round(b + d, 15));
      o1[2 * i + 1] = static_cast<short>(Round(c - a, 15));
    }
  }
}

}  // namespace kalqb
