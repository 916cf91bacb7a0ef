#include "engine/matcher/FixedFFT.h"

#include "engine/matcher/NumericalConstants.h"

namespace {

// One rounding per product or twiddle pair, as the fixed-point tables ask.
inline int32_t roundQ10(int64_t s) { return static_cast<int32_t>((s + 511) >> 10); }

// The complex core: an in-place radix-2 transform of count points, decimation in time
// after the bit-reversal permutation. dir +1 uses exp(+2 pi i jk/N), -1 exp(-2 pi i jk/N).
// Twiddles of the quarter and eighth turns are exact swaps and one shared product, the
// others one rounded complex product from the Q10 cosine table.
void complexTransform(int count, int32_t* a, int dir) {
  for (int i = 1, j = 0; i < count; ++i) {
    int bit = count >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      const int32_t r = a[2 * i], m = a[2 * i + 1];
      a[2 * i] = a[2 * j];
      a[2 * i + 1] = a[2 * j + 1];
      a[2 * j] = r;
      a[2 * j + 1] = m;
    }
  }
  for (int len = 2; len <= count; len <<= 1) {
    const int half = len >> 1;
    for (int k = 0; k < half; ++k) {
      // exp(dir * 2 pi i k / len)
      const int angle = (1024 / len) * k;
      int c = 0, s = 0;
      lookupCosSin(angle, c, s);
      s *= dir;
      for (int start = 0; start < count; start += len) {
        int32_t* p = a + 2 * (start + k);
        int32_t* q = a + 2 * (start + k + half);
        int32_t tr, ti;
        if (k == 0) {
          tr = q[0];
          ti = q[1];
        } else if (4 * k == len) {  // times +-i
          tr = -dir * q[1];
          ti = dir * q[0];
        } else if (8 * k == len || 8 * k == 3 * len) {
          // (c + i s)(x + i y) with |c| = |s| = 724: the sums first, one product each.
          const int32_t cr = c;
          const int32_t sr = s;
          if ((cr > 0) == (sr > 0)) {  // 724 (1 + i) or -724 (1 + i)
            tr = roundQ10(static_cast<int64_t>(q[0] - q[1]) * cr);
            ti = roundQ10(static_cast<int64_t>(q[0] + q[1]) * cr);
          } else {  // 724 (1 - i) or -724 (1 - i)
            tr = roundQ10(static_cast<int64_t>(q[0] + q[1]) * cr);
            ti = roundQ10(static_cast<int64_t>(q[1] - q[0]) * cr);
          }
        } else {
          tr = roundQ10(static_cast<int64_t>(c) * q[0] - static_cast<int64_t>(s) * q[1]);
          ti = roundQ10(static_cast<int64_t>(c) * q[1] + static_cast<int64_t>(s) * q[0]);
        }
        q[0] = p[0] - tr;
        q[1] = p[1] - ti;
        p[0] += tr;
        p[1] += ti;
      }
    }
  }
}

}  // namespace

void makewt_(int /*nw*/, int32_t* ip, int32_t* w) {
  static const int32_t kW[12] = {1024, 724, 522, 616, 946, 392, 392, -945, 1024, 724, 946, 392};
  ip[0] = 16;
  ip[1] = 1;
  ip[2] = 0;
  ip[3] = 16;
  for (int i = 0; i < 12; ++i) w[i] = kW[i];
}

void makect_(int nc, int32_t* ip, int32_t* c) {
  static const int32_t kC[8] = {724, 502, 473, 426, 362, 284, 196, 100};
  ip[1] = nc;
  for (int i = 0; i < 8; ++i) c[i] = kC[i];
}

void cftfsub_(int n, int32_t* a, int32_t* /*ip*/, int /*nw*/, int32_t* /*w*/) {
  complexTransform(n >> 1, a, 1);
}

void cftbsub_(int n, int32_t* a, int32_t* /*ip*/, int /*nw*/, int32_t* /*w*/) {
  complexTransform(n >> 1, a, -1);
}

void rftfsub_(int n, int32_t* a, int nc, const int32_t* c) {
  const int m = n >> 1;
  const int ks = 2 * nc / m;
  int kk = 0;
  for (int j = 2; j < m; j += 2) {
    const int k = n - j;
    kk += ks;
    const int64_t wkr = 512 - c[nc - kk];
    const int64_t wki = c[kk];
    const int64_t xr = static_cast<int64_t>(a[j]) - a[k];
    const int64_t xi = static_cast<int64_t>(a[j + 1]) + a[k + 1];
    const int32_t yr = roundQ10(wkr * xr - wki * xi);
    const int32_t yi = roundQ10(wkr * xi + wki * xr);
    a[j] -= yr;
    a[j + 1] -= yi;
    a[k] += yr;
    a[k + 1] -= yi;
  }
}

void rftbsub_(int n, int32_t* a, int nc, const int32_t* c) {
  const int m = n >> 1;
  const int ks = 2 * nc / m;
  int kk = 0;
  for (int j = 2; j < m; j += 2) {
    const int k = n - j;
    kk += ks;
    const int64_t wkr = 512 - c[nc - kk];
    const int64_t wki = c[kk];
    const int64_t xr = static_cast<int64_t>(a[j]) - a[k];
    const int64_t xi = static_cast<int64_t>(a[j + 1]) + a[k + 1];
    const int32_t yr = roundQ10(wkr * xr + wki * xi);
    const int32_t yi = roundQ10(wkr * xi - wki * xr);
    a[j] -= yr;
    a[j + 1] -= yi;
    a[k] += yr;
    a[k + 1] -= yi;
  }
}

void rdft_(int n, int sign, int32_t* a, int32_t* ip, int32_t* w) {
  const int nw = ip[0];
  const int nc = ip[1];
  if (sign >= 0) {
    if (n > 4) {
      cftfsub_(n, a, ip + 2, nw, w);
      rftfsub_(n, a, nc, w + nw);
    } else if (n == 4) {
      cftfsub_(n, a, ip + 2, nw, w);
    }
    const int32_t xi = a[0] - a[1];
    a[0] += a[1];
    a[1] = xi;
  } else {
    a[1] = (a[0] - a[1]) >> 1;
    a[0] -= a[1];
    if (n > 4) {
      rftbsub_(n, a, nc, w + nw);
      cftbsub_(n, a, ip + 2, nw, w);
    } else if (n == 4) {
      cftbsub_(n, a, ip + 2, nw, w);
    }
  }
}

void cdft_(int n, int sign, int32_t* a, int32_t* ip, int32_t* w) {
  if (sign >= 0) {
    cftfsub_(n, a, ip + 2, ip[0], w);
  } else {
    cftbsub_(n, a, ip + 2, ip[0], w);
  }
}

void rdft2d_sub_(int n1, int /*n2*/, int sign, int32_t** a) {
  const int n1h = n1 >> 1;
  for (int i = 1; i < n1h; ++i) {
    int32_t* ai = a[i];
    int32_t* aj = a[n1 - i];
    if (sign < 0) {
      const int32_t x0 = ai[0] - aj[0];
      ai[0] += aj[0];
      aj[0] = x0;
      const int32_t x1 = aj[1] - ai[1];
      ai[1] += aj[1];
      aj[1] = x1;
    } else {
      aj[0] = (ai[0] - aj[0]) >> 1;
      ai[0] -= aj[0];
      aj[1] = (ai[1] + aj[1]) >> 1;
      ai[1] -= aj[1];
    }
  }
}

void cdft2d_sub_(int n1, int n2, int sign, int32_t** a, int32_t* t, int32_t* ip, int32_t* w) {
  // Four column pairs at a time through t (8 * n1 values), as the package does.
  const int nw = ip[0];
  for (int j = 0; j < n2; j += 8) {
    for (int i = 0; i < n1; ++i) {
      for (int q = 0; q < 4 && j + 2 * q + 1 < n2; ++q) {
        t[2 * n1 * q + 2 * i] = a[i][j + 2 * q];
        t[2 * n1 * q + 2 * i + 1] = a[i][j + 2 * q + 1];
      }
    }
    for (int q = 0; q < 4 && j + 2 * q + 1 < n2; ++q) {
      if (sign >= 0) {
        cftfsub_(2 * n1, t + 2 * n1 * q, ip + 2, nw, w);
      } else {
        cftbsub_(2 * n1, t + 2 * n1 * q, ip + 2, nw, w);
      }
    }
    for (int i = 0; i < n1; ++i) {
      for (int q = 0; q < 4 && j + 2 * q + 1 < n2; ++q) {
        a[i][j + 2 * q] = t[2 * n1 * q + 2 * i];
        a[i][j + 2 * q + 1] = t[2 * n1 * q + 2 * i + 1];
      }
    }
  }
}

void rdft2d_(int sign, int32_t** rows, int32_t* t, int32_t* ip, int32_t* w) {
  const int n1 = 32, n2 = 32;
  if (ip[0] * 4 < 64) makewt_(16, ip, w);
  if (ip[1] * 4 < 32) makect_(8, ip, w + ip[0]);
  if (sign < 0) {
    rdft2d_sub_(n1, n2, sign, rows);
    cdft2d_sub_(n1, n2, sign, rows, t, ip, w);
    for (int i = 0; i < n1; ++i) rdft_(n2, sign, rows[i], ip, w);
  } else {
    for (int i = 0; i < n1; ++i) rdft_(n2, sign, rows[i], ip, w);
    cdft2d_sub_(n1, n2, sign, rows, t, ip, w);
    rdft2d_sub_(n1, n2, sign, rows);
  }
}
