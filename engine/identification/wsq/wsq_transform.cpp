// Trees, pixel conversion and the 9/7 analysis and synthesis filter banks.
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/identification/wsq/wsq.h"

namespace wsq {

// Splits an image into wavelet subbands and joins them again. build_wsq_trees lays out the regions
// to split (w) and the subbands that result (q) for one image size. conv_img_2_flt centres and
// scales the pixels, then wsq_decompose splits the regions with get_lets, parents before children.
// On the way back wsq_reconstruct merges them with join_lets in reverse order and conv_img_2_uchar
// restores the bytes. Trees must be built for the same width and height as the plane. Trees,
// position table and allocation switches are process-wide state.
int debug = 0;

// Node 0 is the whole image, and children have higher indices than their parent; both transform
// directions rely on that order.
W_TREE w_tree[W_TREE_LEN];
Q_TREE q_tree[Q_TREE_LEN];

// Only hands the mutex out; nothing in this file locks it. The global trees and g_positions are
// shared, so callers must serialise their use.
std::mutex& wsq_codec_mutex() {
  static std::mutex m;
  return m;
}

// A tap is mant * 2^(exp - 30): the centre one is 0x6D253AF5 / 2^30 / 2, about 0.8527. Decimal
// literals could differ in the last bits and so change the coefficients.
const fp big_lofilt_fp[9] = {
    {0x4D79015A, -5},
    {static_cast<int32_t>(0x9E5005FCu), -6},
    {static_cast<int32_t>(0x8EB879E4u), -4},
    {0x609D793A, -2},
    {0x6D253AF5, -1},
    {0x609D793A, -2},
    {static_cast<int32_t>(0x8EB879E4u), -4},
    {static_cast<int32_t>(0x9E5005FCu), -6},
    {0x4D79015A, -5}};
const fp big_hifilt_fp[7] = {
    {0x42167B18, -4},
    {static_cast<int32_t>(0xACAB06D1u), -5},
    {static_cast<int32_t>(0x94F7E7A0u), -2},
    {0x64ED18BF, -1},
    {static_cast<int32_t>(0x94F7E7A0u), -2},
    {static_cast<int32_t>(0xACAB06D1u), -5},
    {0x42167B18, -4}};
const fp* const lofilt_enc = big_lofilt_fp;
const fp* const hifilt_enc = big_hifilt_fp;

// ---------------------------------------------------------------- trees

void w_tree4(W_TREE* w, int a, int b, int dx, int dy, int x, int y, int stop) {
  // Records node a, then its quadrants from b on: upper left, upper right, lower left, lower
  // right. The ir and ic flags are carried over because build_w_tree has already set them.
  w[a].x = x;
  w[a].y = y;
  w[a].dx = dx;
  w[a].dy = dy;
  // The high-pass half of node 4's rows and of node 5's columns comes first: its larger
  // (low-pass) half is second.
  const int fx = (a == 4) ? dx / 2 : (dx + 1) / 2;
  // A node 4 that is 125 wide gives fx = 62 and sx = 63; nodes 0 and 14 would give 63 and 62. This
  // must agree with get_lets, which puts len / 2 high-pass samples first when inv is set.
  const int fy = (a == 5) ? dy / 2 : (dy + 1) / 2;
  const int sx = dx - fx, sy = dy - fy;
  w[b] = W_TREE{x, y, fx, fy, w[b].ir, w[b].ic};
  w[b + 1] = W_TREE{x + fx, y, sx, fy, w[b + 1].ir, w[b + 1].ic};
  w[b + 2] = W_TREE{x, y + fy, fx, sy, w[b + 2].ir, w[b + 2].ic};
  // For the root, b + 3 would be index 4, which belongs to a quarter of node 1; the root's lower
  // right quadrant gets no node.
  if (!stop) w[b + 3] = W_TREE{x + fx, y + fy, sx, sy, w[b + 3].ir, w[b + 3].ic};
}

void build_w_tree(W_TREE* w, int width, int height) {
  for (int i = 0; i < W_TREE_LEN; ++i) w[i] = W_TREE{0, 0, 0, 0, 0, 0};
  // ir marks the nodes on the right side of their parent, ic those on the lower side. Downsampling
  // a high-pass band reverses its frequency order, so these nodes store their high-pass half
  // first.
  for (int n : {2, 4, 7, 9, 11, 13, 16, 18}) w[n].ir = 1;
  for (int n : {3, 5, 8, 9, 12, 13, 17, 18}) w[n].ic = 1;
  w_tree4(w, 0, 1, width, height, 0, 0, 1);
  // Node 1 is quartered here because three of its quarters are nodes: 14 upper left, 4 upper
  // right, 5 lower left. At width 501, w[1].dx is 251, so hx1 = 126 and hx2 = 125.
  const int hx1 = (w[1].dx + 1) / 2, hx2 = w[1].dx - hx1;
  const int hy1 = (w[1].dy + 1) / 2, hy2 = w[1].dy - hy1;
  w_tree4(w, 4, 6, hx2, hy1, hx1, 0, 0);
  w_tree4(w, 5, 10, hx1, hy2, 0, hy1, 0);
  w_tree4(w, 14, 15, hx1, hy1, 0, 0, 0);
  // Node 19 is the upper left quarter of node 15; its own quarters become subbands 0 to 3.
  w[19].x = 0;
  w[19].y = 0;
  w[19].dx = (w[15].dx + 1) / 2;
  w[19].dy = (w[15].dy + 1) / 2;
  if (debug >= 2) {
    for (int i = 0; i < W_TREE_LEN; ++i)
      fprintf(stderr, "t%d -> x = %d  y = %d : dx = %d  dy = %d : ir = %d  ic = %d\n", i, w[i].x, w[i].y, w[i].dx,
              w[i].dy, w[i].ir, w[i].ic);
    fprintf(stderr, "\n\n");
  }
}

namespace {

// Halves of a length; `second` puts the larger (odd) half second.
void halves(int len, bool second, int* a, int* b) {
  *a = second ? len / 2 : (len + 1) / 2;
  *b = len - *a;
}

}  // namespace

// Cuts a region twice each way into 4 x 4 subbands, numbered by quadrant and then by cell, so
// start + 5 is the upper right cell of the upper right quadrant. Coordinates and sizes must fit
// int16_t.
void q_tree16(Q_TREE* q, int start, int dx, int dy, int x, int y, int rw, int cl) {
  int h1, h2, v1, v2;
  halves(dx, cl != 0, &h1, &h2);
  halves(dy, rw != 0, &v1, &v2);
  int c[4], r[4];
  // The first half is cut with its larger part first, the second half with it last. For dx = 125
  // and cl = 1, h1 = 62 and h2 = 63, so c = {31, 31, 31, 32}.
  halves(h1, false, &c[0], &c[1]);
  halves(h2, true, &c[2], &c[3]);
  halves(v1, false, &r[0], &r[1]);
  halves(v2, true, &r[2], &r[3]);
  const int cx[4] = {x, x + c[0], x + h1, x + h1 + c[2]};
  const int ry[4] = {y, y + r[0], y + v1, y + v1 + r[2]};
  for (int quad = 0; quad < 4; ++quad) {
    const int qc = (quad & 1) * 2, qr = (quad >> 1) * 2;
    for (int k = 0; k < 4; ++k) {
      const int ci = qc + (k & 1), ri = qr + (k >> 1);
      Q_TREE& e = q[start + quad * 4 + k];
      e.x = static_cast<int16_t>(cx[ci]);
      e.y = static_cast<int16_t>(ry[ri]);
      e.lx = static_cast<int16_t>(c[ci]);
      e.ly = static_cast<int16_t>(r[ri]);
    }
  }
}

void q_tree4(Q_TREE* q, int start, int dx, int dy, int x, int y) {
  int h1, h2, v1, v2;
  halves(dx, false, &h1, &h2);
  halves(dy, false, &v1, &v2);
  q[start] = Q_TREE{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(h1), static_cast<int16_t>(v1)};
  q[start + 1] = Q_TREE{static_cast<int16_t>(x + h1), static_cast<int16_t>(y), static_cast<int16_t>(h2), static_cast<int16_t>(v1)};
  q[start + 2] = Q_TREE{static_cast<int16_t>(x), static_cast<int16_t>(y + v1), static_cast<int16_t>(h1), static_cast<int16_t>(v2)};
  q[start + 3] = Q_TREE{static_cast<int16_t>(x + h1), static_cast<int16_t>(y + v1), static_cast<int16_t>(h2), static_cast<int16_t>(v2)};
}

// The call order matters because the ranges overlap. The whole-image call fills 48 to 63, then the
// node 5 call replaces 48 to 50, leaving 51 (the undivided quarter of node 1) and up. q_tree4
// likewise replaces entry 3.
void build_q_tree(W_TREE* w, Q_TREE* q) {
  q_tree16(q, 3, w[14].dx, w[14].dy, w[14].x, w[14].y, 0, 0);
  q_tree16(q, 19, w[4].dx, w[4].dy, w[4].x, w[4].y, 0, 1);
  q_tree16(q, 48, w[0].dx, w[0].dy, w[0].x, w[0].y, 0, 0);
  q_tree16(q, 35, w[5].dx, w[5].dy, w[5].x, w[5].y, 1, 0);
  q_tree4(q, 0, w[19].dx, w[19].dy, w[19].x, w[19].y);
  if (debug >= 2) {
    for (int i = 0; i < NUM_SUBBANDS; ++i)
      fprintf(stderr, "t%d -> x = %d  y = %d : lx = %d  ly = %d\n", i, q[i].x, q[i].y, q[i].lx, q[i].ly);
    fprintf(stderr, "\n\n");
  }
}

void build_wsq_trees(W_TREE* w, int w_len, Q_TREE* q, int q_len, int width, int height) {
  (void)w_len;
  (void)q_len;
  // q is derived from the rectangles in w, so w comes first. The lengths are not checked: w needs
  // W_TREE_LEN entries and q needs 64.
  build_w_tree(w, width, height);
  build_q_tree(w, q);
}

// ---------------------------------------------------------------- pixel conversion

int conv_img_2_flt(fp* plane, fp* m_shift, fp* r_scale, const uint8_t* pixels, int64_t num_pix) {
  if (num_pix <= 0) {
    fprintf(stderr, "ERROR : conv_img_2_flt : no pixels\n");
    return -61;
  }
  // n x 255 must stay a 32-bit quantity for the sums below.
  if (num_pix > MAX_PIXELS) {
    fprintf(stderr, "ERROR : conv_img_2_flt : %lld pixels above %lld\n", static_cast<long long>(num_pix),
            static_cast<long long>(MAX_PIXELS));
    return -62;
  }
  int64_t sum = 0;
  int lo = 255, hi = 0;
  for (int64_t i = 0; i < num_pix; ++i) {
    sum += pixels[i];
    if (pixels[i] < lo) lo = pixels[i];
    if (pixels[i] > hi) hi = pixels[i];
  }
  const int32_t n = static_cast<int32_t>(num_pix);
  fp_idiv(m_shift, static_cast<int32_t>(sum), n);
  // D is n times the largest distance from the mean, kept as an integer so that no rounded mean
  // enters it. Pixels 100 and 200 give n = 2, sum = 300 and D = 100.
  const int64_t d1 = sum - static_cast<int64_t>(n) * lo, d2 = static_cast<int64_t>(n) * hi - sum;
  const int32_t D = static_cast<int32_t>(d1 > d2 ? d1 : d2);
  fp_idiv(r_scale, D, n);
  // Lowering the exponent by 7 divides by 128, so the example's scale is 50 / 128.
  r_scale->exp = fp_e16(r_scale->exp - 7);
  fp table[256];
  // One division per grey level replaces one per pixel. In the example, 200 becomes (400 - 300) /
  // 100 * 128 = 128, and 100 becomes -128.
  for (int g = 0; g < 256; ++g) {
    fp_idiv(&table[g], static_cast<int32_t>(static_cast<int64_t>(g) * n - sum), D);
    table[g].exp = fp_e16(table[g].exp + 7);
  }
  for (int64_t i = 0; i < num_pix; ++i) plane[i] = table[pixels[i]];
  return 0;
}

void conv_img_2_uchar(uint8_t* pixels, const fp* plane, int width, int height, fp m_shift, fp r_scale) {
  const fp c = fp_add_z(m_shift, FP_HALF);
  const int64_t n = static_cast<int64_t>(width) * height;
  for (int64_t i = 0; i < n; ++i) {
    const fp y = fp_mul_round(plane[i], r_scale);
    const fp z = fp_add_z(y, c);
    // z is mant * 2^(exp - 30), so shifting right by k takes the floor, and the half added in c
    // turns that into rounding. Capped shifts leave 0 or -1 and oversized values become 256 or -1,
    // which the clamp then settles.
    const int k = 30 - z.exp;
    int64_t v;
    if (k > 0) v = z.mant >> (k > 31 ? 31 : k);
    else if (-k >= 32) v = z.mant > 0 ? 256 : (z.mant < 0 ? -1 : 0);
    else v = static_cast<int64_t>(z.mant) * (int64_t{1} << -k);
    pixels[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
}

// ---------------------------------------------------------------- analysis

namespace {

// Unit steps of the boundary walk: nine +1, nine -1, nine +1.
const int8_t kSteps[27] = {1, 1, 1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Per output pair: low-pass start and window, high-pass start and window; and one more
// low-pass pair for an odd line. Serves lines up to STATIC_POSITION_LINE samples.
int32_t g_positions[4 * (STATIC_POSITION_LINE / 2) + 4];
bool g_force_allocated = false;
// Takes effect only where get_lets goes to the heap; lines served by the static table still
// succeed.
bool g_fail_allocation = false;

// Start sample and window of the walk of a filter whose first tap lies at `first`.
void walk_start(int first, int len, int32_t* start, int32_t* window) {
  if (first < 0) {
    // Sample -d mirrors to d: the walk goes d steps down to 0, then up. For first = -4 and nine
    // taps, window 14 reads 4 3 2 1 0 1 2 3 4.
    const int d = -first;
    *start = d;
    *window = 18 - (d < 9 ? d : 9);
  } else {
    // Here it goes e steps up to the last sample, then down: len = 10 and first = 4 give window 4
    // and samples 4 to 9, 8, 7, 6. A filter may overhang only one end; nine taps centred on sample
    // 2 reach 6, so lines need seven samples.
    const int e = (len - 1) - first;
    *start = first;
    *window = 9 - (e < 9 ? e : 9);
  }
}

// Products are truncated and the sum is normalised after each tap, so the low bits depend on tap
// order. Pairing equal taps to save multiplications could change the result.
fp filter_at(const fp* line, int32_t start, int32_t window, const fp* taps, int ntaps) {
  int idx = start;
  fp acc{0, 0};
  for (int j = 0; j < ntaps; ++j) {
    fp p = fp_mul_trunc(line[idx], taps[j]);
    p.exp = fp_e16(p.exp - 2);  // the +2 is applied once to the sum
    acc = j == 0 ? p : fp_normalize(fp_add(acc, p));
    if (j + 1 < ntaps) idx += kSteps[window + j];
  }
  acc.exp = fp_e16(acc.exp + 2);
  return acc;
}

}  // namespace

void wsq_set_force_allocated_positions(bool on) { g_force_allocated = on; }
void wsq_set_fail_position_allocation(bool on) { g_fail_allocation = on; }

// Writes its result transposed: line i starts at out + i with its samples stride apart. A second
// call restores the orientation, and both passes read consecutive samples. The -94 return comes
// before any output is written.
int get_lets(fp* out, const fp* in, int lines, int len, int pitch, int stride, const fp* hi, int hsz, const fp* lo,
             int lsz, int inv) {
  const int nlo = (len + 1) / 2, nhi = len / 2;
  const int lhalf = lsz / 2, hhalf = hsz / 2;
  const size_t words = 4 * static_cast<size_t>(nlo);
  int32_t* pos = g_positions;
  int32_t* owned = nullptr;
  if (len > STATIC_POSITION_LINE || g_force_allocated) {
    if (!g_fail_allocation) owned = new (std::nothrow) int32_t[words];
    if (!owned) {
      fprintf(stderr, "ERROR : get_lets : malloc : positions\n");
      return -94;
    }
    pos = owned;
  }
  // Positions depend only on the length, so one table serves all lines. An odd length has one
  // low-pass output more, whose high-pass slots stay unset and unread.
  for (int k = 0; k < nlo; ++k) {
    walk_start(2 * k - lhalf, len, &pos[4 * k], &pos[4 * k + 1]);
    if (k < nhi) walk_start(2 * k + 1 - hhalf, len, &pos[4 * k + 2], &pos[4 * k + 3]);
  }
  // For len = 5 with inv set, high-pass samples take places 0 and 1 and low-pass samples 2 to 4.
  const int lo0 = inv ? nhi : 0, hi0 = inv ? 0 : nlo;
  for (int i = 0; i < lines; ++i) {
    const fp* line = in + static_cast<int64_t>(i) * pitch;
    fp* o = out + i;
    for (int k = 0; k < nlo; ++k) {
      o[static_cast<int64_t>(lo0 + k) * stride] = filter_at(line, pos[4 * k], pos[4 * k + 1], lo, lsz);
      if (k < nhi) o[static_cast<int64_t>(hi0 + k) * stride] = filter_at(line, pos[4 * k + 2], pos[4 * k + 3], hi, hsz);
    }
  }
  delete[] owned;
  return 0;
}

int wsq_decompose(fp* plane, int width, int height, const W_TREE* w, int w_len, const fp* hifilt, int hisz,
                  const fp* lofilt, int losz) {
  const size_t n = static_cast<size_t>(width) * height;
  fp* scratch = static_cast<fp*>(std::malloc(n * sizeof(fp)));
  if (!scratch) {
    fprintf(stderr, "ERROR : wsq_decompose : malloc : fdata1\n");
    return -94;
  }
  // Each node works on what its parent left in the plane, so the order must ascend. A failure at a
  // later node leaves the plane partly transformed.
  for (int node = 0; node < w_len; ++node) {
    fp* base = plane + static_cast<int64_t>(w[node].y) * width + w[node].x;
    int ret = get_lets(scratch, base, w[node].dy, w[node].dx, width, height, hifilt, hisz, lofilt, losz, w[node].ir);
    if (ret == 0)
      ret = get_lets(base, scratch, w[node].dx, w[node].dy, height, width, hifilt, hisz, lofilt, losz, w[node].ic);
    if (ret) {
      std::free(scratch);
      return ret;
    }
  }
  std::free(scratch);
  return 0;
}

// ---------------------------------------------------------------- synthesis

namespace {

// Whole-sample symmetric extension of a position into 0 .. len - 1.
int mirror(int i, int len) {
  if (len == 1) return 0;
  // The period is even, so mirroring keeps odd positions odd and even ones even. For len = 5 it is
  // 8: -1 maps to 1 and 5 maps to 3.
  const int period = 2 * (len - 1);
  i %= period;
  if (i < 0) i += period;
  return i < len ? i : period - i;
}

}  // namespace

// lo: synthesis low-pass taps (length lsz, odd, centred), applied to the low-pass half;
// hi: synthesis high-pass taps (hsz, odd), applied to the high-pass half.
void join_lets(fp* out, const fp* in, int lines, int len, int pitch, int stride, const fp* lo, int lsz, const fp* hi,
               int hsz, int inv) {
  const int nlo = (len + 1) / 2, nhi = len / 2;
  const int lo0 = inv ? nhi : 0, hi0 = inv ? 0 : nlo;
  const int lh = lsz / 2, hh = hsz / 2;
  // Per output sample: the positions in the line and the taps of its terms, once per call.
  // Low-pass samples sit at even positions 2k, high-pass at odd positions 2k + 1 of the
  // symmetric extension of the line.
  struct Term {
    int32_t src;
    const fp* tap;
  };
  const int per = lsz + hsz;
  // If either allocation fails, the terms are gathered again for each sample, which is slower but
  // gives the same result, so there is no failure code.
  Term* terms_at = new (std::nothrow) Term[static_cast<size_t>(len) * per];
  int16_t* counts = new (std::nothrow) int16_t[static_cast<size_t>(len)];
  const bool table = terms_at && counts;
  auto gather = [&](int n, Term* t) {
    int c = 0;
    for (int m = -lh; m <= lh; ++m) {
      const int p = n - m;
      if (p & 1) continue;
      const int q = mirror(p, len);
      // The cap keeps local and terms within 16 entries; a 7-tap and 9-tap pair needs at most
      // nine.
      if ((q & 1) || nlo == 0 || c >= 16) continue;
      t[c++] = Term{lo0 + q / 2, &lo[m + lh]};
    }
    for (int m = -hh; m <= hh; ++m) {
      const int p = n - m;
      if (!(p & 1)) continue;
      const int q = mirror(p, len);
      if (!(q & 1) || nhi == 0 || c >= 16) continue;
      t[c++] = Term{hi0 + q / 2, &hi[m + hh]};
    }
    return c;
  };
  if (table)
    for (int n = 0; n < len; ++n) counts[n] = static_cast<int16_t>(gather(n, terms_at + static_cast<size_t>(n) * per));
  Term local[16];
  fp terms[16];
  for (int i = 0; i < lines; ++i) {
    const fp* line = in + static_cast<int64_t>(i) * pitch;
    // Unlike get_lets this keeps the input's layout. out must not overlap in, since later samples
    // still read the earlier inputs.
    fp* o = out + static_cast<int64_t>(i) * pitch;
    for (int n = 0; n < len; ++n) {
      const Term* t = table ? terms_at + static_cast<size_t>(n) * per : local;
      const int c = table ? counts[n] : gather(n, local);
      for (int j = 0; j < c; ++j) terms[j] = fp_mul_round(line[static_cast<int64_t>(t[j].src) * stride], *t[j].tap);
      o[static_cast<int64_t>(n) * stride] = fp_sum(terms, c);
    }
  }
  delete[] terms_at;
  delete[] counts;
}

int wsq_reconstruct(fp* plane, int width, int height, const W_TREE* w, int w_len, const DTT_TABLE* dtt) {
  if (!dtt->lodef) {
    fprintf(stderr, "ERROR: wsq_reconstruct : Lopass filter coefficients not defined\n");
    return -95;
  }
  if (!dtt->hidef) {
    fprintf(stderr, "ERROR: wsq_reconstruct : Hipass filter coefficients not defined\n");
    return -96;
  }
  const size_t n = static_cast<size_t>(width) * height;
  fp* scratch = static_cast<fp*>(std::malloc(n * sizeof(fp)));
  if (!scratch) {
    fprintf(stderr, "ERROR : wsq_reconstruct : malloc : fdata1\n");
    return -97;
  }
  // Undoes wsq_decompose last step first: children before parents, and columns before rows within
  // a node.
  for (int node = w_len - 1; node >= 0; --node) {
    fp* base = plane + static_cast<int64_t>(w[node].y) * width + w[node].x;
    join_lets(scratch, base, w[node].dx, w[node].dy, 1, width, dtt->lofilt, dtt->losz, dtt->hifilt, dtt->hisz,
              w[node].ic);
    join_lets(base, scratch, w[node].dy, w[node].dx, width, 1, dtt->lofilt, dtt->losz, dtt->hifilt, dtt->hisz,
              w[node].ir);
  }
  std::free(scratch);
  return 0;
}

}  // namespace wsq
