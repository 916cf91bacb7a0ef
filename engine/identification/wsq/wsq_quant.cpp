// Subband variances, bit allocation and quantisation in fp arithmetic; the decoder's
// inverse.
#include <cstdlib>
#include <cstring>

#include "engine/identification/wsq/wsq.h"

namespace wsq {

QUANT_VALS quant_vals;

// A' = A / 10 for subbands 0..51, then 52..59.
const fp quantize_A[9] = {{0x66666666, -4}, {0x43958106, -3}, {0x6E978D4F, -4}, {0x48B43958, -3}, {0x6E978D4F, -4},
                  {0x43958106, -3}, {0x48B43958, -3}, {0x6E978D4F, -4}, {0x6E978D4F, -4}};

namespace {

// Adds a sample of exponent e into a 64-bit accumulator with its own exponent.
void accumulate(int64_t* acc, int* acc_exp, int64_t m, int e) {
  if (e > *acc_exp) {
    const int d = e - *acc_exp;
    *acc = d > 63 ? (*acc < 0 ? -1 : 0) : (*acc >> d);
    *acc_exp = e;
    *acc += m;
  } else {
    const int d = *acc_exp - e;
    *acc += m >> (d > 31 ? 31 : d);
  }
}

void accumulate_sq(int64_t* acc, int* acc_exp, int64_t m, int e) {
  if (e > *acc_exp) {
    const int d = e - *acc_exp;
    *acc = d > 63 ? (*acc < 0 ? -1 : 0) : (*acc >> d);
    *acc_exp = e;
    *acc += m;
  } else {
    const int d = *acc_exp - e;
    *acc += m >> (d > 63 ? 63 : d);
  }
}

// Shifts right until the upper 32 bits are pure sign.
void settle(int64_t* acc, int* acc_exp) {
  while ((*acc >> 32) != 0 && (*acc >> 32) != -1) {
    *acc >>= 1;
    ++*acc_exp;
  }
}

fp neg_q24(fp l) {
  fp r = fp_mul_round(l, FP_NEG_QUARTER);
  r.exp = fp_e16(r.exp + 2);
  return r;
}

// 1/x as 2^(-log2 x).
fp reciprocal(fp x) { return fp_pow2(neg_q24(fp_from_q24(fp_log2_q24(fp_normalize(x))))); }

// a < b on normalised positive values: exponent first.
bool less_than(fp a, fp b) {
  a = fp_normalize(a);
  b = fp_normalize(b);
  if (a.exp != b.exp) return a.exp < b.exp;
  return a.mant < b.mant;
}

bool coded_variance(fp v) {
  if (v.mant <= 0) return false;
  if (v.exp < 0) return false;
  if (v.exp == 0 && v.mant < FP_1_01.mant) return false;
  return true;
}

}  // namespace

fp variance_region(const fp* plane, int width, int x, int y, int lx, int ly) {
  int64_t sum = 0, sq = 0;
  int sum_exp = 0, sq_exp = 0;
  for (int r = 0; r < ly; ++r) {
    const fp* row = plane + static_cast<int64_t>(y + r) * width + x;
    for (int c = 0; c < lx; ++c) {
      const int32_t m = row[c].mant;
      const int e = row[c].exp;
      accumulate(&sum, &sum_exp, m, e);
      int64_t p = static_cast<int64_t>(m) * m;
      const int s = fp_norm(static_cast<int32_t>(p >> 32));
      p = static_cast<int64_t>(static_cast<uint64_t>(p) << s) >> 31;
      accumulate_sq(&sq, &sq_exp, p, 2 * e - s);
    }
    settle(&sum, &sum_exp);
    settle(&sq, &sq_exp);
  }
  if (((sum >> 31) & 1) != ((sum >> 32) & 1)) {
    sum >>= 1;
    ++sum_exp;
  }
  if (((sq >> 31) & 1) != ((sq >> 32) & 1)) {
    sq >>= 1;
    ++sq_exp;
  }
  ++sq_exp;
  const int64_t n = static_cast<int64_t>(lx) * ly;
  const int32_t s32 = static_cast<int32_t>(sum);
  fp mean_sq;
  fp_idiv64(&mean_sq, static_cast<int64_t>(s32) * s32, static_cast<int32_t>(n));
  mean_sq.exp = fp_e16(mean_sq.exp + 2 * (sum_exp + 1) - 62);
  const fp a = fp_normalize(fp{static_cast<int32_t>(sq), fp_e16(sq_exp)});
  const fp b = fp_normalize(mean_sq);
  fp diff;
  if (a.mant == 0) diff = fp{static_cast<int32_t>(0u - static_cast<uint32_t>(b.mant)), b.exp};
  else if (b.mant == 0) diff = a;
  else diff = fp_sub_aligned(a, b);
  fp v;
  fp_idiv(&v, diff.mant, static_cast<int32_t>(n - 1));
  v.exp = fp_e16(v.exp + diff.exp - 30);
  return v;
}

bool variance_whole_area(const fp low4[4]) {
  const fp t = fp_sum(low4, 4);
  if (t.mant == 0) return true;
  const int k = 30 - t.exp;
  int64_t whole;
  if (k > 0) whole = t.mant >> (k > 31 ? 31 : k);
  else if (-k >= 32) whole = t.mant > 0 ? INT64_MAX : INT64_MIN;
  else whole = static_cast<int64_t>(t.mant) * (int64_t{1} << -k);
  return whole < 20000;
}

void variance(QUANT_VALS* qv, const Q_TREE* q, int q_len, const fp* plane, int width, int height) {
  (void)q_len;
  (void)height;
  auto central = [&](int k) {
    const int skx = q[k].lx / 8, sky = 9 * q[k].ly / 32;
    const int lx = 3 * q[k].lx / 4, ly = 7 * q[k].ly / 16;
    return variance_region(plane, width, q[k].x + skx, q[k].y + sky, lx, ly);
  };
  for (int k = 0; k < 4; ++k) qv->band_var[k] = central(k);
  if (variance_whole_area(qv->band_var)) {
    for (int k = 0; k < NUM_SUBBANDS; ++k) qv->band_var[k] = variance_region(plane, width, q[k].x, q[k].y, q[k].lx, q[k].ly);
  } else {
    for (int k = 4; k < NUM_SUBBANDS; ++k) qv->band_var[k] = central(k);
  }
}

fp quantize_coefficient_value(fp x, fp recip, fp zbin_width, int* out) {
  fp zbin = zbin_width;
  zbin.exp = fp_e16(zbin.exp - 1);
  x = fp_normalize(x);
  zbin = fp_normalize(zbin);
  const bool neg = x.mant < 0;
  fp ax = x;
  if (neg) ax = x.mant == INT32_MIN ? fp{0x40000000, fp_e16(x.exp + 1)} : fp{-x.mant, x.exp};
  // Align without halving.
  int32_t am = ax.mant, zm = zbin.mant;
  int e = ax.exp;
  if (ax.mant == 0) {
    *out = 0;
    return fp{0, 0};
  }
  if (zbin.mant != 0) {
    if (ax.exp >= zbin.exp) zm = fp_asr(zbin.mant, ax.exp - zbin.exp);
    else {
      am = fp_asr(ax.mant, zbin.exp - ax.exp);
      e = zbin.exp;
    }
  }
  if (am <= zm) {
    *out = 0;
    return fp{0, 0};
  }
  fp d = fp_normalize(fp{am - zm, fp_e16(e)});
  d = fp_mul_trunc(d, recip);
  fp v = fp_add_z(d, FP_ONE);
  const int k = 30 - v.exp;
  int64_t iv;
  if (k > 31) iv = 0;
  else if (k >= 0) iv = v.mant >> k;
  else if (-k >= 32) iv = 0;  // too large to convert
  else {
    iv = static_cast<int64_t>(v.mant) * (int64_t{1} << -k);
    if (iv > INT32_MAX) iv = 0;
  }
  // Values beyond 16 bits are clamped.
  if (iv > 32767) iv = 32767;
  *out = neg ? -static_cast<int>(iv) : static_cast<int>(iv);
  return v;
}

int quantize(int16_t** osip, int* ocmp_siz, QUANT_VALS* qv, const Q_TREE* q, int q_len, const fp* plane, int width,
             int height) {
  (void)q_len;
  for (int k = 0; k < NUM_SUBBANDS; ++k) {
    qv->band_var[k] = fp_normalize(qv->band_var[k]);
    const fp v = qv->band_var[k];
    if (!coded_variance(v)) {
      qv->recip_width[k] = fp{0, 15};
    } else if (k < 4) {
      qv->recip_width[k] = fp{16384, 16};
    } else {
      const fp ln = fp_mul_trunc(fp_from_q24(fp_log2_q24(v)), FP_LN2);
      qv->recip_width[k] = fp_mul_trunc(quantize_A[k < 52 ? 0 : k - 51], ln);
    }
  }
  int16_t* sip = static_cast<int16_t*>(std::calloc(static_cast<size_t>(width) * height, sizeof(int16_t)));
  if (!sip) {
    fprintf(stderr, "ERROR : quantize : calloc : sip\n");
    return -90;
  }
  int m_mant[NUM_SUBBANDS], m_exp[NUM_SUBBANDS];
  for (int k = 0; k < NUM_SUBBANDS; ++k) {
    m_mant[k] = k < 4 ? 1 : (k < 51 ? 4 : 64);
    m_exp[k] = k < 4 ? -10 : (k < 51 ? -8 : -4);
  }
  uint16_t K0[NUM_SUBBANDS], K1[NUM_SUBBANDS];
  fp sigma[NUM_SUBBANDS];
  int n0 = 0;
  for (int k = 0; k < NUM_SUBBANDS; ++k) {
    const fp v = qv->band_var[k];
    if (!coded_variance(v)) continue;
    K0[n0] = K1[n0] = static_cast<uint16_t>(k);
    ++n0;
    uint32_t m = static_cast<uint32_t>(v.mant);
    int e = v.exp;
    if (e & 1) {
      m <<= 1;
      --e;
    }
    const uint64_t rad = static_cast<uint64_t>(m) << 32;
    uint32_t root = 0;
    for (int bit = 31; bit >= 0; --bit) {
      const uint32_t cand = root | (1u << bit);
      if (static_cast<uint64_t>(cand) * cand <= rad) root = cand;
    }
    sigma[k] = fp_normalize(fp{static_cast<int32_t>(root >> 1), fp_e16(e / 2)});
  }
  int nk = n0;
  fp qfac{0, 0};
  while (true) {
    int32_t s_int = 0;
    for (int i = 0; i < nk; ++i) s_int += m_mant[K1[i]];
    if (s_int == 0) {
      std::free(sip);
      fprintf(stderr, "ERROR : quantize : no subband to code\n");
      return -1;
    }
    const fp S = fp_normalize(fp{s_int, 20});
    fp lambda{0, 0};
    for (int i = 0; i < nk; ++i) {
      const int k = K1[i];
      fp t = fp_from_q24(fp_log2_q24(fp_mul_round(sigma[k], qv->recip_width[k])));
      t.exp = fp_e16(t.exp + m_exp[k]);
      lambda = fp_normalize(fp_add_z(lambda, t));
    }
    const fp P = fp_pow2(lambda);
    const fp log2P = fp_from_q24(fp_log2_q24(P));
    const fp log2S = fp_from_q24(fp_log2_q24(S));
    const fp invS = fp_pow2(neg_q24(log2S));
    const fp rS = fp_mul_round(fp{qv->rate, 22}, invS);
    const fp rS1 = fp_normalize(fp_sub_aligned(rS, FP_ONE));
    const fp E1 = fp_pow2(rS1);
    const fp N = fp_mul_round(E1, FP_0_4);
    const fp X = fp_mul_nonorm(neg_q24(log2P), invS);
    const fp E2 = fp_pow2(X);
    qfac = fp_mul_round(N, E2);
    int flagged = 0;
    int keep = 0;
    for (int i = 0; i < nk; ++i) {
      const int k = K1[i];
      const fp rq = fp_mul_trunc(qv->recip_width[k], qfac);
      fp five = fp_mul_trunc(sigma[k], fp{20480, 18});
      const fp inv5 = reciprocal(five);
      if (less_than(rq, inv5)) ++flagged;
      else K1[keep++] = static_cast<uint16_t>(k);
    }
    if (!flagged) break;
    nk = keep;
  }
  for (int k = 0; k < MAX_SUBBANDS; ++k) {
    bool in = false;
    for (int i = 0; i < n0; ++i) in = in || K0[i] == k;
    if (!in) {
      qv->recip_width[k] = fp{0, 0};
      qv->bin_width[k] = fp{0, 0};
      qv->zero_bin_width[k] = fp{0, 0};
      continue;
    }
    qv->recip_width[k] = fp_mul_trunc(qv->recip_width[k], qfac);
    qv->bin_width[k] = fp_normalize(reciprocal(qv->recip_width[k]));
    qv->zero_bin_width[k] = fp_mul_round(qv->bin_width[k], FP_1_2);
  }
  int count = 0;
  for (int k = 0; k < NUM_SUBBANDS; ++k) {
    if (qv->bin_width[k].mant == 0) continue;
    for (int r = 0; r < q[k].ly; ++r) {
      const fp* row = plane + static_cast<int64_t>(q[k].y + r) * width + q[k].x;
      for (int c = 0; c < q[k].lx; ++c) {
        int v;
        quantize_coefficient_value(row[c], qv->recip_width[k], qv->zero_bin_width[k], &v);
        sip[count++] = static_cast<int16_t>(v);
      }
    }
  }
  *osip = sip;
  *ocmp_siz = count;
  return 0;
}

void quant_block_sizes(int* s1, int* s2, int* s3, const QUANT_VALS* qv, const W_TREE* w, int w_len, const Q_TREE* q,
                       int q_len) {
  (void)w_len;
  (void)q_len;
  int a = w[14].dx * w[14].dy;
  int b = w[5].dy * w[1].dx + w[4].dx * w[4].dy;
  int c = w[2].dx * w[2].dy + w[3].dx * w[3].dy;
  for (int k = 0; k < 19; ++k)
    if (qv->bin_width[k].mant == 0) a -= q[k].lx * q[k].ly;
  for (int k = 19; k < 52; ++k)
    if (qv->bin_width[k].mant == 0) b -= q[k].lx * q[k].ly;
  for (int k = 52; k < 60; ++k)
    if (qv->bin_width[k].mant == 0) c -= q[k].lx * q[k].ly;
  *s1 = a;
  *s2 = b;
  *s3 = c;
}

int64_t coded_value_count(const DQT_TABLE* dqt, const Q_TREE* q) {
  int64_t n = 0;
  for (int k = 0; k < NUM_SUBBANDS; ++k)
    if (dqt->q_bin[k].mant != 0) n += static_cast<int64_t>(q[k].lx) * q[k].ly;
  return n;
}

int unquantize(fp** ofip, const DQT_TABLE* dqt, const Q_TREE* q, int q_len, const int16_t* sip, int64_t count,
               int width, int height) {
  (void)q_len;
  fp* fip = static_cast<fp*>(std::calloc(static_cast<size_t>(width) * height, sizeof(fp)));
  if (!fip) {
    fprintf(stderr, "ERROR : unquantize : calloc : fip\n");
    return -91;
  }
  if (!dqt->dqt_def) {
    std::free(fip);
    fprintf(stderr, "ERROR: unquantize : quantization table parameters not defined!\n");
    return -92;
  }
  const fp negc{static_cast<int32_t>(0u - static_cast<uint32_t>(dqt->bin_center.mant)), dqt->bin_center.exp};
  int64_t at = 0;
  for (int k = 0; k < NUM_SUBBANDS; ++k) {
    if (dqt->q_bin[k].mant == 0) continue;
    fp zhalf = dqt->z_bin[k];
    zhalf.exp = fp_e16(zhalf.exp - 1);
    for (int r = 0; r < q[k].ly; ++r) {
      fp* row = fip + static_cast<int64_t>(q[k].y + r) * width + q[k].x;
      for (int c = 0; c < q[k].lx; ++c) {
        // Values past the decoded count were never sent: the buffer was zeroed.
        const int v = at < count ? sip[at] : 0;
        ++at;
        if (v == 0) {
          row[c] = fp{0, 0};
          continue;
        }
        const fp av = fp_normalize(fp{v < 0 ? -v : v, 30});
        const fp t = fp_normalize(fp_add_z(av, negc));
        const fp y = fp_normalize(fp_add_z(fp_mul_round(t, dqt->q_bin[k]), zhalf));
        row[c] = v < 0 ? fp{static_cast<int32_t>(0u - static_cast<uint32_t>(y.mant)), y.exp} : y;
      }
    }
  }
  *ofip = fip;
  return 0;
}

}  // namespace wsq
