/*
 * Transforms a 32 x 32 tile of integers to frequencies and back, in place, in fixed point where
 * 1024 stands for 1. Forward, rdft2d_ runs the rows as real transforms, the columns as complex
 * ones, then separates two real columns packed into the first pair; the inverse undoes these steps
 * in opposite order. Lengths n count int32 values, two per complex point, so 64 means 32 points.
 * rdft2d_ builds the tables in w, with their sizes in ip, on demand. No stage divides by the size,
 * so forward then inverse returns the tile times 512, up to rounding.
 */
#include "engine/matcher/FixedFFT.h"


namespace {

// One rounding per product of data and table value, or per sum of two such products (a
// complex twiddle multiplication): (s + 511) >> 10. A negated product rounds as
// (511 - x w) >> 10. The products are formed in 64 bits, which equals the 32-bit arithmetic
// for every value a 32 x 32 tile of pixels can reach and stays defined beyond it.
inline int32_t rq(int64_t s) { return static_cast<int32_t>((s + 511) >> 10); }
// Equals rq(-p), which is not the same as -rq(p): an exact half rounds towards minus infinity, so
// for p = 512 rq gives 1023 >> 10 = 0 while rqNeg gives -1 >> 10 = -1.
inline int32_t rqNeg(int64_t p) { return static_cast<int32_t>((511 - p) >> 10); }
// Widens one operand so that the sum or product it takes part in is computed in 64 bits.
inline int64_t L(int32_t v) { return v; }

// The bit-reversal permutations: complex point k of a transform of count points moves to
// position reverse(k); conj negates every imaginary part; neg reads point -k (mod count),
// which turns the forward butterflies' result into the inverse transform's.
int reverseBits(int k, int bits) {
  int r = 0;
  // Bit b lands at bits - 1 - b, so with 5 bits k = 3 (00011) becomes 24 (11000). Applying it
  // twice gives k back, so the same mapping serves as source and as destination.
  for (int b = 0; b < bits; ++b) r |= ((k >> b) & 1) << (bits - 1 - b);
  return r;
}

// Source point of every destination point for the fixed sizes, made once at compile time.
template <int Count, bool Neg>
struct Reversal {
  // A byte is enough for indices up to Count = 256.
  uint8_t from[Count] = {};
  constexpr Reversal() {
    int bits = 0;
    while ((1 << bits) < Count) ++bits;
    for (int k = 0; k < Count; ++k) {
      // The modulo keeps point 0 in place, where Count - 0 would be one past the end. For Count =
      // 8 and k = 2 the negated source is 6 (110), whose reversal is 3, so from[2] = 3.
      const int s = Neg ? (Count - k) % Count : k;
      int r = 0;
      for (int b = 0; b < bits; ++b) r |= ((s >> b) & 1) << (bits - 1 - b);
      from[k] = static_cast<uint8_t>(r);
    }
  }
};

template <int Count, bool Neg>
constexpr Reversal<Count, Neg> kReversal{};

template <int Count, bool Conj, bool Neg>
void permuteFixed(int32_t* a) {
  // The whole result is gathered before anything is stored. With Neg the mapping is not made of
  // swaps: for 8 points, 2 reads 3 while 3 reads 5, so storing in place would destroy values still
  // needed.
  int32_t tmp[2 * Count];
  const uint8_t* from = kReversal<Count, Neg>.from;
  for (int k = 0; k < Count; ++k) {
    tmp[2 * k] = a[2 * from[k]];
    tmp[2 * k + 1] = Conj ? -a[2 * from[k] + 1] : a[2 * from[k] + 1];
  }
  for (int i = 0; i < 2 * Count; ++i) a[i] = tmp[i];
}

void permute(int count, int32_t* a, bool conj, bool neg) {
  int bits = 0;
  while ((1 << bits) < count) ++bits;
  // Room for 64 complex points, so count must be a power of two no larger than 64; bitrv2_ and
  // bitrv2conj_ send larger counts to permuteLarge.
  int32_t tmp[2 * 64];
  for (int k = 0; k < count; ++k) {
    const int from = reverseBits(neg ? (count - k) % count : k, bits);
    tmp[2 * k] = a[2 * from];
    tmp[2 * k + 1] = conj ? -a[2 * from + 1] : a[2 * from + 1];
  }
  for (int i = 0; i < 2 * count; ++i) a[i] = tmp[i];
}

// Permutations of more than 64 points work through a second buffer.
void permuteLarge(int count, int32_t* a, bool conj) {
  int bits = 0;
  while ((1 << bits) < count) ++bits;
  for (int k = 0; k < count; ++k) {
    const int r = reverseBits(k, bits);
    // Reversal is its own inverse, so k and r simply trade places. Acting only when k < r swaps a
    // pair once; without the test the second visit would undo the first. Points with k == r stay
    // where they are.
    if (k < r) {
      const int32_t xr = a[2 * k], xi = a[2 * k + 1];
      a[2 * k] = a[2 * r];
      a[2 * k + 1] = a[2 * r + 1];
      a[2 * r] = xr;
      a[2 * r + 1] = xi;
    }
  }
  if (conj) {
    for (int k = 0; k < count; ++k) a[2 * k + 1] = -a[2 * k + 1];
  }
}

}  // namespace

void bitrv2_(int n, int32_t* /*ip*/, int32_t* a) {
  // 64 values are 32 points, the length of a tile column. That case uses the compile-time table,
  // while other lengths compute the reversal as they go.
  if (n == 64) {
    permuteFixed<32, false, false>(a);
  } else if (n / 2 <= 64) {
    permute(n / 2, a, false, false);
  } else {
    permuteLarge(n / 2, a, false);
  }
}
void bitrv2conj_(int n, int32_t* /*ip*/, int32_t* a) {
  if (n == 64) {
    permuteFixed<32, true, false>(a);
  } else if (n / 2 <= 64) {
    permute(n / 2, a, true, false);
  } else {
    permuteLarge(n / 2, a, true);
  }
}
void bitrv216_(int32_t* a) { permuteFixed<16, false, false>(a); }
void bitrv216neg_(int32_t* a) { permuteFixed<16, false, true>(a); }
void bitrv208_(int32_t* a) { permuteFixed<8, false, false>(a); }
void bitrv208neg_(int32_t* a) { permuteFixed<8, false, true>(a); }

// The first radix-4 stage of a transform of n / 2 points: four blocks, the first two
// untwiddled, the last two twiddled by exp(i 2 pi j / N) and exp(i 6 pi j / N). The
// twiddles between the table's entries come from the half-angle rule (csc1, csc3 in w[2],
// w[3]).
void cftf1st_(int n, int32_t* a, const int32_t* w) {
  // For n = 64, m is 16 and the blocks start at 0, 16, 32 and 48. Offset 0 needs no twiddle. The
  // loop then works inwards from both ends of a block (offsets 2 and 4 with 14 and 12), and the
  // code after it finishes the three points around the middle (6, 8 and 10).
  const int mh = n >> 3, m = 2 * mh;
  int j1 = m, j2 = j1 + m, j3 = j2 + m;
  int32_t x0r = a[0] + a[j2], x0i = a[1] + a[j2 + 1], x1r = a[0] - a[j2], x1i = a[1] - a[j2 + 1];
  int32_t x2r = a[j1] + a[j3], x2i = a[j1 + 1] + a[j3 + 1], x3r = a[j1] - a[j3], x3i = a[j1 + 1] - a[j3 + 1];
  a[0] = x0r + x2r;
  a[1] = x0i + x2i;
  a[j1] = x0r - x2r;
  a[j1 + 1] = x0i - x2i;
  // A quarter turn only exchanges the parts of x3 and changes one sign, so x1 + i x3 and x1 - i x3
  // cost no product and no rounding.
  a[j2] = x1r - x3i;
  a[j2 + 1] = x1i + x3r;
  a[j3] = x1r + x3i;
  a[j3 + 1] = x1i - x3r;
  const int32_t wn4r = w[1], csc1 = w[2], csc3 = w[3];
  // These carry the previous table twiddle from pass to pass, starting at angle 0. A pass needs
  // both the entry it reads and the twiddle halfway between that entry and the one before.
  int32_t wd1r = 1024, wd1i = 0, wd3r = 1024, wd3i = 0;
  int32_t wk1r, wk1i, wk3r, wk3i;
  int32_t y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;
  int k = 0;
  for (int j = 2; j < mh - 2; j += 4) {
    k += 4;
    // The midpoint twiddle is the sum of its two neighbours divided by twice the cosine of half
    // their distance. With the table from makewt_, 522 * (1024 + 946) = 1028340 rounds to 1004,
    // close to 1024 cos(pi / 16). It has to be formed before wd1r to wd3i are overwritten with the
    // new entry.
    wk1r = rq(L(csc1) * (wd1r + w[k]));
    wk1i = rq(L(csc1) * (wd1i + w[k + 1]));
    wk3r = rq(L(csc3) * (wd3r + w[k + 2]));
    wk3i = rq(L(csc3) * (wd3i + w[k + 3]));
    wd1r = w[k];
    wd1i = w[k + 1];
    wd3r = w[k + 2];
    wd3i = w[k + 3];
    j1 = j + m;
    j2 = j1 + m;
    j3 = j2 + m;
    x0r = a[j] + a[j2];
    x0i = a[j + 1] + a[j2 + 1];
    x1r = a[j] - a[j2];
    x1i = a[j + 1] - a[j2 + 1];
    y0r = a[j + 2] + a[j2 + 2];
    y0i = a[j + 3] + a[j2 + 3];
    y1r = a[j + 2] - a[j2 + 2];
    y1i = a[j + 3] - a[j2 + 3];
    x2r = a[j1] + a[j3];
    x2i = a[j1 + 1] + a[j3 + 1];
    x3r = a[j1] - a[j3];
    x3i = a[j1 + 1] - a[j3 + 1];
    y2r = a[j1 + 2] + a[j3 + 2];
    y2i = a[j1 + 3] + a[j3 + 3];
    y3r = a[j1 + 2] - a[j3 + 2];
    y3i = a[j1 + 3] - a[j3 + 3];
    a[j] = x0r + x2r;
    a[j + 1] = x0i + x2i;
    a[j + 2] = y0r + y2r;
    a[j + 3] = y0i + y2i;
    a[j1] = x0r - x2r;
    a[j1 + 1] = x0i - x2i;
    a[j1 + 2] = y0r - y2r;
    a[j1 + 3] = y0i - y2i;
    x0r = x1r - x3i;
    x0i = x1i + x3r;
    a[j2] = rq(L(wk1r) * x0r - L(wk1i) * x0i);
    a[j2 + 1] = rq(L(wk1r) * x0i + L(wk1i) * x0r);
    x0r = y1r - y3i;
    x0i = y1i + y3r;
    a[j2 + 2] = rq(L(wd1r) * x0r - L(wd1i) * x0i);
    a[j2 + 3] = rq(L(wd1r) * x0i + L(wd1i) * x0r);
    x0r = x1r + x3i;
    x0i = x1i - x3r;
    // wk3i and wd3i hold minus the sine, so the signs here are those of a conjugate product and
    // the net turn is by plus three times the angle.
    a[j3] = rq(L(wk3r) * x0r + L(wk3i) * x0i);
    a[j3 + 1] = rq(L(wk3r) * x0i - L(wk3i) * x0r);
    x0r = y1r + y3i;
    x0i = y1i - y3r;
    a[j3 + 2] = rq(L(wd3r) * x0r + L(wd3i) * x0i);
    a[j3 + 3] = rq(L(wd3r) * x0i - L(wd3i) * x0r);
    // The mirrored offset has the angle pi / 2 - t, whose cosine and sine are those of t
    // exchanged. The same twiddles therefore serve both ends of the block, with real and imaginary
    // parts trading roles in the products below.
    const int j0 = m - j;
    j1 = j0 + m;
    j2 = j1 + m;
    j3 = j2 + m;
    x0r = a[j0] + a[j2];
    x0i = a[j0 + 1] + a[j2 + 1];
    x1r = a[j0] - a[j2];
    x1i = a[j0 + 1] - a[j2 + 1];
    y0r = a[j0 - 2] + a[j2 - 2];
    y0i = a[j0 - 1] + a[j2 - 1];
    y1r = a[j0 - 2] - a[j2 - 2];
    y1i = a[j0 - 1] - a[j2 - 1];
    x2r = a[j1] + a[j3];
    x2i = a[j1 + 1] + a[j3 + 1];
    x3r = a[j1] - a[j3];
    x3i = a[j1 + 1] - a[j3 + 1];
    y2r = a[j1 - 2] + a[j3 - 2];
    y2i = a[j1 - 1] + a[j3 - 1];
    y3r = a[j1 - 2] - a[j3 - 2];
    y3i = a[j1 - 1] - a[j3 - 1];
    a[j0] = x0r + x2r;
    a[j0 + 1] = x0i + x2i;
    a[j0 - 2] = y0r + y2r;
    a[j0 - 1] = y0i + y2i;
    a[j1] = x0r - x2r;
    a[j1 + 1] = x0i - x2i;
    a[j1 - 2] = y0r - y2r;
    a[j1 - 1] = y0i - y2i;
    x0r = x1r - x3i;
    x0i = x1i + x3r;
    a[j2] = rq(L(wk1i) * x0r - L(wk1r) * x0i);
    a[j2 + 1] = rq(L(wk1i) * x0i + L(wk1r) * x0r);
    x0r = y1r - y3i;
    x0i = y1i + y3r;
    a[j2 - 2] = rq(L(wd1i) * x0r - L(wd1r) * x0i);
    a[j2 - 1] = rq(L(wd1i) * x0i + L(wd1r) * x0r);
    x0r = x1r + x3i;
    x0i = x1i - x3r;
    a[j3] = rq(L(wk3i) * x0r + L(wk3r) * x0i);
    a[j3 + 1] = rq(L(wk3i) * x0i - L(wk3r) * x0r);
    x0r = y1r + y3i;
    x0i = y1i - y3r;
    a[j3 - 2] = rq(L(wd3i) * x0r + L(wd3r) * x0i);
    a[j3 - 1] = rq(L(wd3i) * x0i - L(wd3r) * x0r);
  }
  // The last midpoint lies between the final entry read and pi / 4, so wn4r stands in for both
  // parts of the next entry. For the tripled angle the next entry is at 3 pi / 4, where the cosine
  // is negative, hence the subtractions: 616 * (392 - 724) = -204512 rounds to -200.
  wk1r = rq(L(csc1) * (wd1r + wn4r));
  wk1i = rq(L(csc1) * (wd1i + wn4r));
  wk3r = rq(L(csc3) * (wd3r - wn4r));
  wk3i = rq(L(csc3) * (wd3i - wn4r));
  const int j0 = mh;
  j1 = j0 + m;
  j2 = j1 + m;
  j3 = j2 + m;
  x0r = a[j0 - 2] + a[j2 - 2];
  x0i = a[j0 - 1] + a[j2 - 1];
  x1r = a[j0 - 2] - a[j2 - 2];
  x1i = a[j0 - 1] - a[j2 - 1];
  x2r = a[j1 - 2] + a[j3 - 2];
  x2i = a[j1 - 1] + a[j3 - 1];
  x3r = a[j1 - 2] - a[j3 - 2];
  x3i = a[j1 - 1] - a[j3 - 1];
  a[j0 - 2] = x0r + x2r;
  a[j0 - 1] = x0i + x2i;
  a[j1 - 2] = x0r - x2r;
  a[j1 - 1] = x0i - x2i;
  x0r = x1r - x3i;
  x0i = x1i + x3r;
  a[j2 - 2] = rq(L(wk1r) * x0r - L(wk1i) * x0i);
  a[j2 - 1] = rq(L(wk1r) * x0i + L(wk1i) * x0r);
  x0r = x1r + x3i;
  x0i = x1i - x3r;
  a[j3 - 2] = rq(L(wk3r) * x0r + L(wk3i) * x0i);
  a[j3 - 1] = rq(L(wk3r) * x0i - L(wk3i) * x0r);
  x0r = a[j0] + a[j2];
  x0i = a[j0 + 1] + a[j2 + 1];
  x1r = a[j0] - a[j2];
  x1i = a[j0 + 1] - a[j2 + 1];
  x2r = a[j1] + a[j3];
  x2i = a[j1 + 1] + a[j3 + 1];
  x3r = a[j1] - a[j3];
  x3i = a[j1 + 1] - a[j3 + 1];
  a[j0] = x0r + x2r;
  a[j0 + 1] = x0i + x2i;
  a[j1] = x0r - x2r;
  a[j1 + 1] = x0i - x2i;
  x0r = x1r - x3i;
  x0i = x1i + x3r;
  // The middle point turns by pi / 4, where cosine and sine are equal, so one product of the
  // difference or sum is enough and is rounded once.
  a[j2] = rq(L(wn4r) * (L(x0r) - x0i));
  a[j2 + 1] = rq(L(wn4r) * (L(x0i) + x0r));
  x0r = x1r + x3i;
  x0i = x1i - x3r;
  // The fourth block turns by 3 pi / 4, whose cosine is -wn4r. rqNeg negates before rounding;
  // negating the rounded value instead could differ by one.
  a[j3] = rqNeg(L(wn4r) * (L(x0r) + x0i));
  a[j3 + 1] = rqNeg(L(wn4r) * (L(x0i) - x0r));
  x0r = a[j0 + 2] + a[j2 + 2];
  x0i = a[j0 + 3] + a[j2 + 3];
  x1r = a[j0 + 2] - a[j2 + 2];
  x1i = a[j0 + 3] - a[j2 + 3];
  x2r = a[j1 + 2] + a[j3 + 2];
  x2i = a[j1 + 3] + a[j3 + 3];
  x3r = a[j1 + 2] - a[j3 + 2];
  x3i = a[j1 + 3] - a[j3 + 3];
  a[j0 + 2] = x0r + x2r;
  a[j0 + 3] = x0i + x2i;
  a[j1 + 2] = x0r - x2r;
  a[j1 + 3] = x0i - x2i;
  x0r = x1r - x3i;
  x0i = x1i + x3r;
  a[j2 + 2] = rq(L(wk1i) * x0r - L(wk1r) * x0i);
  a[j2 + 3] = rq(L(wk1i) * x0i + L(wk1r) * x0r);
  x0r = x1r + x3i;
  x0i = x1i - x3r;
  a[j3 + 2] = rq(L(wk3i) * x0r + L(wk3r) * x0i);
  a[j3 + 3] = rq(L(wk3i) * x0i - L(wk3r) * x0r);
}

// cftf1st_ on the conjugate of the data: with the forward stages that follow and the
// conjugating permutation it gives the inverse transform.
void cftb1st_(int n, int32_t* a, const int32_t* w) {
  // Imaginary parts sit at the odd indices. This is only the first half of the conjugation: the
  // output must be conjugated too, which bitrv2conj_ does while it reorders.
  for (int i = 1; i < n; i += 2) a[i] = -a[i];
  cftf1st_(n, a, w);
}

// A 16-point transform. Its outputs are all formed before the first store, so the stores
// may place them in bit-reversed order (Order 0, as the package leaves them), in natural
// order (1: bitrv216_ folded in) or in the inverse's order (2: bitrv216neg_ folded in).
namespace {

constexpr int reverse4(int p) { return ((p & 1) << 3) | ((p & 2) << 1) | ((p & 4) >> 1) | ((p & 8) >> 3); }

// Maps slot s of the bit-reversed output to the slot it is stored in. Slot 24 is the real part of
// point 12 (1100), whose reversal is 3: Order 0 stores it at 24, Order 1 at 6, and Order 2 at 26,
// since 16 - 3 = 13. The mask sends r = 0 to 0 instead of 16, and s & 1 keeps the imaginary part
// next to the real one.
template <int Order>
constexpr int at(int s) {
  const int r = reverse4(s >> 1);
  const int k = Order == 0 ? s >> 1 : Order == 1 ? r : (16 - r) & 15;
  return 2 * k + (s & 1);
}

template <int Order>
void cftf161(int32_t* a, const int32_t* w) {
  // Two rounds of radix 4 follow. The first combines points four apart and twiddles the results
  // into y0 to y15; the second combines each group of four consecutive y values.
  const int32_t wn4r = w[1], wk1r = w[2], wk1i = w[3];
  int32_t x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
  x0r = a[0] + a[16];
  x0i = a[1] + a[17];
  x1r = a[0] - a[16];
  x1i = a[1] - a[17];
  x2r = a[8] + a[24];
  x2i = a[9] + a[25];
  x3r = a[8] - a[24];
  x3i = a[9] - a[25];
  const int32_t y0r = x0r + x2r, y0i = x0i + x2i, y4r = x0r - x2r, y4i = x0i - x2i;
  const int32_t y8r = x1r - x3i, y8i = x1i + x3r, y12r = x1r + x3i, y12i = x1i - x3r;
  x0r = a[2] + a[18];
  x0i = a[3] + a[19];
  x1r = a[2] - a[18];
  x1i = a[3] - a[19];
  x2r = a[10] + a[26];
  x2i = a[11] + a[27];
  x3r = a[10] - a[26];
  x3i = a[11] - a[27];
  const int32_t y1r = x0r + x2r, y1i = x0i + x2i, y5r = x0r - x2r, y5i = x0i - x2i;
  x0r = x1r - x3i;
  x0i = x1i + x3r;
  const int32_t y9r = rq(L(wk1r) * x0r - L(wk1i) * x0i), y9i = rq(L(wk1r) * x0i + L(wk1i) * x0r);
  x0r = x1r + x3i;
  x0i = x1i - x3r;
  // The turn here is 3 pi / 8, whose cosine is the sine of pi / 8, so the same two constants serve
  // with their roles exchanged.
  const int32_t y13r = rq(L(wk1i) * x0r - L(wk1r) * x0i), y13i = rq(L(wk1i) * x0i + L(wk1r) * x0r);
  x0r = a[4] + a[20];
  x0i = a[5] + a[21];
  x1r = a[4] - a[20];
  x1i = a[5] - a[21];
  x2r = a[12] + a[28];
  x2i = a[13] + a[29];
  x3r = a[12] - a[28];
  x3i = a[13] - a[29];
  const int32_t y2r = x0r + x2r, y2i = x0i + x2i, y6r = x0r - x2r, y6i = x0i - x2i;
  x0r = x1r - x3i;
  x0i = x1i + x3r;
  const int32_t y10r = rq(L(wn4r) * (L(x0r) - x0i)), y10i = rq(L(wn4r) * (L(x0i) + x0r));
  x0r = x1r + x3i;
  x0i = x1i - x3r;
  // The turn needed is 3 pi / 4, but the one applied is -pi / 4, its exact negative, so y14 holds
  // the negated value. y15 is negated in the same way (pi / 8 applied for 9 pi / 8). The group y12
  // to y15 therefore subtracts first where the group y8 to y11 adds.
  const int32_t y14r = rq(L(wn4r) * (L(x0r) + x0i)), y14i = rq(L(wn4r) * (L(x0i) - x0r));
  x0r = a[6] + a[22];
  x0i = a[7] + a[23];
  x1r = a[6] - a[22];
  x1i = a[7] - a[23];
  x2r = a[14] + a[30];
  x2i = a[15] + a[31];
  x3r = a[14] - a[30];
  x3i = a[15] - a[31];
  const int32_t y3r = x0r + x2r, y3i = x0i + x2i, y7r = x0r - x2r, y7i = x0i - x2i;
  x0r = x1r - x3i;
  x0i = x1i + x3r;
  const int32_t y11r = rq(L(wk1i) * x0r - L(wk1r) * x0i), y11i = rq(L(wk1i) * x0i + L(wk1r) * x0r);
  x0r = x1r + x3i;
  x0i = x1i - x3r;
  const int32_t y15r = rq(L(wk1r) * x0r - L(wk1i) * x0i), y15i = rq(L(wk1r) * x0i + L(wk1i) * x0r);
  x0r = y12r - y14r;
  x0i = y12i - y14i;
  x1r = y12r + y14r;
  x1i = y12i + y14i;
  x2r = y13r - y15r;
  x2i = y13i - y15i;
  x3r = y13r + y15r;
  x3i = y13i + y15i;
  a[at<Order>(24)] = x0r + x2r;
  a[at<Order>(25)] = x0i + x2i;
  a[at<Order>(26)] = x0r - x2r;
  a[at<Order>(27)] = x0i - x2i;
  a[at<Order>(28)] = x1r - x3i;
  a[at<Order>(29)] = x1i + x3r;
  a[at<Order>(30)] = x1r + x3i;
  a[at<Order>(31)] = x1i - x3r;
  x0r = y8r + y10r;
  x0i = y8i + y10i;
  x1r = y8r - y10r;
  x1i = y8i - y10i;
  x2r = y9r + y11r;
  x2i = y9i + y11i;
  x3r = y9r - y11r;
  x3i = y9i - y11i;
  a[at<Order>(16)] = x0r + x2r;
  a[at<Order>(17)] = x0i + x2i;
  a[at<Order>(18)] = x0r - x2r;
  a[at<Order>(19)] = x0i - x2i;
  a[at<Order>(20)] = x1r - x3i;
  a[at<Order>(21)] = x1i + x3r;
  a[at<Order>(22)] = x1r + x3i;
  a[at<Order>(23)] = x1i - x3r;
  // y7 needs the turn of y5 plus a quarter turn, so y5 and i y7 are combined before the common
  // turn by pi / 4. One rounded product per component then covers both; twiddling them separately
  // would round twice and could give other values.
  x0r = y5r - y7i;
  x0i = y5i + y7r;
  x2r = rq(L(wn4r) * (L(x0r) - x0i));
  x2i = rq(L(wn4r) * (L(x0i) + x0r));
  x0r = y5r + y7i;
  x0i = y5i - y7r;
  x3r = rq(L(wn4r) * (L(x0r) - x0i));
  x3i = rq(L(wn4r) * (L(x0i) + x0r));
  x0r = y4r - y6i;
  x0i = y4i + y6r;
  x1r = y4r + y6i;
  x1i = y4i - y6r;
  a[at<Order>(8)] = x0r + x2r;
  a[at<Order>(9)] = x0i + x2i;
  a[at<Order>(10)] = x0r - x2r;
  a[at<Order>(11)] = x0i - x2i;
  a[at<Order>(12)] = x1r - x3i;
  a[at<Order>(13)] = x1i + x3r;
  a[at<Order>(14)] = x1r + x3i;
  a[at<Order>(15)] = x1i - x3r;
  x0r = y0r + y2r;
  x0i = y0i + y2i;
  x1r = y0r - y2r;
  x1i = y0i - y2i;
  x2r = y1r + y3r;
  x2i = y1i + y3i;
  x3r = y1r - y3r;
  x3i = y1i - y3i;
  a[at<Order>(0)] = x0r + x2r;
  a[at<Order>(1)] = x0i + x2i;
  a[at<Order>(2)] = x0r - x2r;
  a[at<Order>(3)] = x0i - x2i;
  a[at<Order>(4)] = x1r - x3i;
  a[at<Order>(5)] = x1i + x3r;
  a[at<Order>(6)] = x1r + x3i;
  a[at<Order>(7)] = x1i - x3r;
}

}  // namespace

// A 16-point transform, output in bit-reversed order (w[1] = cos pi/4, w[2], w[3] = cos, sin
// pi/8).
void cftf161_(int32_t* a, const int32_t* w) { cftf161<0>(a, w); }

// An 8-point transform, output in bit-reversed order.
void cftf081_(int32_t* a, const int32_t* w) {
  // The only table entry read. The table from makewt_ has the same value at w[1] and at w[nw - 8 +
  // 1], so both the start of the table and its last eight entries can be passed.
  const int32_t wn4r = w[1];
  int32_t x0r = a[0] + a[8], x0i = a[1] + a[9], x1r = a[0] - a[8], x1i = a[1] - a[9];
  int32_t x2r = a[4] + a[12], x2i = a[5] + a[13], x3r = a[4] - a[12], x3i = a[5] - a[13];
  const int32_t y0r = x0r + x2r, y0i = x0i + x2i, y2r = x0r - x2r, y2i = x0i - x2i;
  const int32_t y1r = x1r - x3i, y1i = x1i + x3r, y3r = x1r + x3i, y3i = x1i - x3r;
  x0r = a[2] + a[10];
  x0i = a[3] + a[11];
  x1r = a[2] - a[10];
  x1i = a[3] - a[11];
  x2r = a[6] + a[14];
  x2i = a[7] + a[15];
  x3r = a[6] - a[14];
  x3i = a[7] - a[15];
  const int32_t y4r = x0r + x2r, y4i = x0i + x2i, y6r = x0r - x2r, y6i = x0i - x2i;
  x0r = x1r - x3i;
  x0i = x1i + x3r;
  x2r = x1r + x3i;
  x2i = x1i - x3r;
  const int32_t y5r = rq(L(wn4r) * (L(x0r) - x0i)), y5i = rq(L(wn4r) * (L(x0r) + x0i));
  const int32_t y7r = rq(L(wn4r) * (L(x2r) - x2i)), y7i = rq(L(wn4r) * (L(x2r) + x2i));
  a[8] = y1r + y5r;
  a[9] = y1i + y5i;
  a[10] = y1r - y5r;
  a[11] = y1i - y5i;
  // y7 has so far turned by pi / 4 only. The missing quarter turn to 3 pi / 4 is made here by
  // exchanging its parts.
  a[12] = y3r - y7i;
  a[13] = y3i + y7r;
  a[14] = y3r + y7i;
  a[15] = y3i - y7r;
  a[0] = y0r + y4r;
  a[1] = y0i + y4i;
  a[2] = y0r - y4r;
  a[3] = y0i - y4i;
  a[4] = y2r - y6i;
  a[5] = y2i + y6r;
  a[6] = y2r + y6i;
  a[7] = y2i - y6r;
}

// An 8-point transform of the data twisted by exp(i pi j / 8), output in bit-reversed order.
void cftf082_(int32_t* a, const int32_t* w) {
  const int32_t wn4r = w[1], wk1r = w[2], wk1i = w[3];
  // a[8] and a[9] are point 4, which the twist turns by 4 pi / 8, a quarter turn, so it joins
  // point 0 exactly, with its parts exchanged. Points 5, 6 and 7 pair with 1, 2 and 3 in the same
  // way, and the rest of the twist is one rounded product per component.
  const int32_t y0r = a[0] - a[9], y0i = a[1] + a[8], y1r = a[0] + a[9], y1i = a[1] - a[8];
  int32_t x0r = a[4] - a[13], x0i = a[5] + a[12];
  const int32_t y2r = rq(L(wn4r) * (L(x0r) - x0i)), y2i = rq(L(wn4r) * (L(x0i) + x0r));
  x0r = a[4] + a[13];
  x0i = a[5] - a[12];
  const int32_t y3r = rq(L(wn4r) * (L(x0r) - x0i)), y3i = rq(L(wn4r) * (L(x0i) + x0r));
  x0r = a[2] - a[11];
  x0i = a[3] + a[10];
  const int32_t y4r = rq(L(wk1r) * x0r - L(wk1i) * x0i), y4i = rq(L(wk1r) * x0i + L(wk1i) * x0r);
  x0r = a[2] + a[11];
  x0i = a[3] - a[10];
  const int32_t y5r = rq(L(wk1i) * x0r - L(wk1r) * x0i), y5i = rq(L(wk1i) * x0i + L(wk1r) * x0r);
  x0r = a[6] - a[15];
  x0i = a[7] + a[14];
  const int32_t y6r = rq(L(wk1i) * x0r - L(wk1r) * x0i), y6i = rq(L(wk1i) * x0i + L(wk1r) * x0r);
  x0r = a[6] + a[15];
  x0i = a[7] - a[14];
  const int32_t y7r = rq(L(wk1r) * x0r - L(wk1i) * x0i), y7i = rq(L(wk1r) * x0i + L(wk1i) * x0r);
  x0r = y0r + y2r;
  x0i = y0i + y2i;
  int32_t x1r = y4r + y6r, x1i = y4i + y6i;
  a[0] = x0r + x1r;
  a[1] = x0i + x1i;
  a[2] = x0r - x1r;
  a[3] = x0i - x1i;
  x0r = y0r - y2r;
  x0i = y0i - y2i;
  x1r = y4r - y6r;
  x1i = y4i - y6i;
  a[4] = x0r - x1i;
  a[5] = x0i + x1r;
  a[6] = x0r + x1i;
  a[7] = x0i - x1r;
  x0r = y1r - y3i;
  x0i = y1i + y3r;
  x1r = y5r - y7r;
  x1i = y5i - y7i;
  a[8] = x0r + x1r;
  a[9] = x0i + x1i;
  a[10] = x0r - x1r;
  a[11] = x0i - x1i;
  x0r = y1r + y3i;
  x0i = y1i - y3r;
  x1r = y5r + y7r;
  x1i = y5i + y7i;
  a[12] = x0r - x1i;
  a[13] = x0i + x1r;
  a[14] = x0r + x1i;
  a[15] = x0i - x1r;
}

// 4-point transforms in natural order, forward and inverse, and the 2-point one.
void cftf040_(int32_t* a) {
  const int32_t x0r = a[0] + a[4], x0i = a[1] + a[5], x1r = a[0] - a[4], x1i = a[1] - a[5];
  const int32_t x2r = a[2] + a[6], x2i = a[3] + a[7], x3r = a[2] - a[6], x3i = a[3] - a[7];
  a[0] = x0r + x2r;
  a[1] = x0i + x2i;
  a[2] = x1r - x3i;
  a[3] = x1i + x3r;
  a[4] = x0r - x2r;
  a[5] = x0i - x2i;
  a[6] = x1r + x3i;
  a[7] = x1i - x3r;
}

void cftb040_(int32_t* a) {
  const int32_t x0r = a[0] + a[4], x0i = a[1] + a[5], x1r = a[0] - a[4], x1i = a[1] - a[5];
  const int32_t x2r = a[2] + a[6], x2i = a[3] + a[7], x3r = a[2] - a[6], x3i = a[3] - a[7];
  a[0] = x0r + x2r;
  a[1] = x0i + x2i;
  // Only the sign of i x3 differs from cftf040_, which exchanges outputs 1 and 3: the inverse is
  // the forward transform read at negated indices.
  a[2] = x1r + x3i;
  a[3] = x1i - x3r;
  a[4] = x0r - x2r;
  a[5] = x0i - x2i;
  a[6] = x1r - x3i;
  a[7] = x1i + x3r;
}

void cftx020_(int32_t* a) {
  // Sum and difference are the same in both directions, so cftfsub_ and cftbsub_ share this
  // function. The differences are taken first because a[0] and a[1] are overwritten next.
  const int32_t x0r = a[0] - a[2], x0i = a[1] - a[3];
  a[0] += a[2];
  a[1] += a[3];
  a[2] = x0r;
  a[3] = x0i;
}

// The stages after cftf1st_ for 32 points (n = 64): the four blocks as 8-point transforms,
// the second twisted.
void cftfx41_(int /*n*/, int32_t* a, int nw, const int32_t* w) {
  cftf081_(a, &w[nw - 8]);
  // The first stage leaves its second block without a twiddle, although its points still need
  // exp(i 2 pi 2 j / 32) = exp(i pi j / 8). cftf082_ applies that turn as part of its own work.
  cftf082_(&a[16], &w[nw - 8]);
  cftf081_(&a[32], &w[nw - 8]);
  cftf081_(&a[48], &w[nw - 8]);
}

// The middle radix-4 stage of the larger transforms (no caller at 32 x 32): w holds
// (cos t, sin t, cos 3t, -sin 3t) at every fourth entry for t = 2 pi k / N.
void cftmdl1_(int n, int32_t* a, const int32_t* w) {
  const int mh = n >> 3, m = 2 * mh;
  int j1 = m, j2 = j1 + m, j3 = j2 + m;
  int32_t x0r = a[0] + a[j2], x0i = a[1] + a[j2 + 1], x1r = a[0] - a[j2], x1i = a[1] - a[j2 + 1];
  int32_t x2r = a[j1] + a[j3], x2i = a[j1 + 1] + a[j3 + 1], x3r = a[j1] - a[j3], x3i = a[j1 + 1] - a[j3 + 1];
  a[0] = x0r + x2r;
  a[1] = x0i + x2i;
  a[j1] = x0r - x2r;
  a[j1 + 1] = x0i - x2i;
  a[j2] = x1r - x3i;
  a[j2 + 1] = x1i + x3r;
  a[j3] = x1r + x3i;
  a[j3 + 1] = x1i - x3r;
  const int32_t wn4r = w[1];
  int k = 0;
  // Here an offset finds its twiddles directly in the table, unlike in cftf1st_, so a pass handles
  // one offset j and its mirror m - j. The middle offset mh would be its own mirror and is done
  // after the loop.
  for (int j = 2; j < mh; j += 2) {
    k += 4;
    const int32_t wk1r = w[k], wk1i = w[k + 1], wk3r = w[k + 2], wk3i = w[k + 3];
    j1 = j + m;
    j2 = j1 + m;
    j3 = j2 + m;
    x0r = a[j] + a[j2];
    x0i = a[j + 1] + a[j2 + 1];
    x1r = a[j] - a[j2];
    x1i = a[j + 1] - a[j2 + 1];
    x2r = a[j1] + a[j3];
    x2i = a[j1 + 1] + a[j3 + 1];
    x3r = a[j1] - a[j3];
    x3i = a[j1 + 1] - a[j3 + 1];
    a[j] = x0r + x2r;
    a[j + 1] = x0i + x2i;
    a[j1] = x0r - x2r;
    a[j1 + 1] = x0i - x2i;
    x0r = x1r - x3i;
    x0i = x1i + x3r;
    a[j2] = rq(L(wk1r) * x0r - L(wk1i) * x0i);
    a[j2 + 1] = rq(L(wk1r) * x0i + L(wk1i) * x0r);
    x0r = x1r + x3i;
    x0i = x1i - x3r;
    a[j3] = rq(L(wk3r) * x0r + L(wk3i) * x0i);
    a[j3 + 1] = rq(L(wk3r) * x0i - L(wk3i) * x0r);
    const int j0 = m - j;
    j1 = j0 + m;
    j2 = j1 + m;
    j3 = j2 + m;
    x0r = a[j0] + a[j2];
    x0i = a[j0 + 1] + a[j2 + 1];
    x1r = a[j0] - a[j2];
    x1i = a[j0 + 1] - a[j2 + 1];
    x2r = a[j1] + a[j3];
    x2i = a[j1 + 1] + a[j3 + 1];
    x3r = a[j1] - a[j3];
    x3i = a[j1 + 1] - a[j3 + 1];
    a[j0] = x0r + x2r;
    a[j0 + 1] = x0i + x2i;
    a[j1] = x0r - x2r;
    a[j1 + 1] = x0i - x2i;
    x0r = x1r - x3i;
    x0i = x1i + x3r;
    a[j2] = rq(L(wk1i) * x0r - L(wk1r) * x0i);
    a[j2 + 1] = rq(L(wk1i) * x0i + L(wk1r) * x0r);
    x0r = x1r + x3i;
    x0i = x1i - x3r;
    a[j3] = rq(L(wk3i) * x0r + L(wk3r) * x0i);
    a[j3 + 1] = rq(L(wk3i) * x0i - L(wk3r) * x0r);
  }
  const int j0 = mh;
  j1 = j0 + m;
  j2 = j1 + m;
  j3 = j2 + m;
  x0r = a[j0] + a[j2];
  x0i = a[j0 + 1] + a[j2 + 1];
  x1r = a[j0] - a[j2];
  x1i = a[j0 + 1] - a[j2 + 1];
  x2r = a[j1] + a[j3];
  x2i = a[j1 + 1] + a[j3 + 1];
  x3r = a[j1] - a[j3];
  x3i = a[j1 + 1] - a[j3 + 1];
  a[j0] = x0r + x2r;
  a[j0 + 1] = x0i + x2i;
  a[j1] = x0r - x2r;
  a[j1 + 1] = x0i - x2i;
  x0r = x1r - x3i;
  x0i = x1i + x3r;
  a[j2] = rq(L(wn4r) * (L(x0r) - x0i));
  a[j2 + 1] = rq(L(wn4r) * (L(x0i) + x0r));
  x0r = x1r + x3i;
  x0i = x1i - x3r;
  a[j3] = rqNeg(L(wn4r) * (L(x0r) + x0i));
  a[j3 + 1] = rqNeg(L(wn4r) * (L(x0i) - x0r));
}

// The same stage for a block twisted by exp(i pi j / N); w as for cftmdl1_ but at twice the
// resolution (t = pi k / N). Its fourth block comes out twisted for the next stage.
void cftmdl2_(int n, int32_t* a, const int32_t* w) {
  const int mh = n >> 3, m = 2 * mh;
  const int32_t wn4r = w[1];
  int j1 = m, j2 = j1 + m, j3 = j2 + m;
  // Because of the twist, points two blocks apart differ by an extra quarter turn, so these are a
  // + i a[j2] and a - i a[j2], formed without a product.
  int32_t x0r = a[0] - a[j2 + 1], x0i = a[1] + a[j2], x1r = a[0] + a[j2 + 1], x1i = a[1] - a[j2];
  int32_t x2r = a[j1] - a[j3 + 1], x2i = a[j1 + 1] + a[j3], x3r = a[j1] + a[j3 + 1], x3i = a[j1 + 1] - a[j3];
  int32_t y0r = rq(L(wn4r) * (L(x2r) - x2i)), y0i = rq(L(wn4r) * (L(x2i) + x2r));
  a[0] = x0r + y0r;
  a[1] = x0i + y0i;
  a[j1] = x0r - y0r;
  a[j1 + 1] = x0i - y0i;
  y0r = rq(L(wn4r) * (L(x3r) - x3i));
  y0i = rq(L(wn4r) * (L(x3i) + x3r));
  a[j2] = x1r - y0i;
  a[j2 + 1] = x1i + y0r;
  a[j3] = x1r + y0i;
  a[j3 + 1] = x1i - y0r;
  // k climbs from the start of the table while kr descends from its end. Reading with the parts
  // exchanged makes the entry for pi / 4 - t serve as pi / 4 + t, the turn needed one block
  // further on. For n = 64, k takes 4, 8, 12 and kr takes 28, 24, 20, which leaves w[16] for the
  // middle offset.
  int k = 0, kr = 2 * m;
  int32_t y2r, y2i;
  for (int j = 2; j < mh; j += 2) {
    k += 4;
    const int32_t wk1r = w[k], wk1i = w[k + 1], wk3r = w[k + 2], wk3i = w[k + 3];
    kr -= 4;
    const int32_t wd1i = w[kr], wd1r = w[kr + 1], wd3i = w[kr + 2], wd3r = w[kr + 3];
    j1 = j + m;
    j2 = j1 + m;
    j3 = j2 + m;
    x0r = a[j] - a[j2 + 1];
    x0i = a[j + 1] + a[j2];
    x1r = a[j] + a[j2 + 1];
    x1i = a[j + 1] - a[j2];
    x2r = a[j1] - a[j3 + 1];
    x2i = a[j1 + 1] + a[j3];
    x3r = a[j1] + a[j3 + 1];
    x3i = a[j1 + 1] - a[j3];
    y0r = rq(L(wk1r) * x0r - L(wk1i) * x0i);
    y0i = rq(L(wk1r) * x0i + L(wk1i) * x0r);
    y2r = rq(L(wd1r) * x2r - L(wd1i) * x2i);
    y2i = rq(L(wd1r) * x2i + L(wd1i) * x2r);
    a[j] = y0r + y2r;
    a[j + 1] = y0i + y2i;
    a[j1] = y0r - y2r;
    a[j1 + 1] = y0i - y2i;
    y0r = rq(L(wk3r) * x1r + L(wk3i) * x1i);
    y0i = rq(L(wk3r) * x1i - L(wk3i) * x1r);
    y2r = rq(L(wd3r) * x3r + L(wd3i) * x3i);
    y2i = rq(L(wd3r) * x3i - L(wd3i) * x3r);
    a[j2] = y0r + y2r;
    a[j2 + 1] = y0i + y2i;
    a[j3] = y0r - y2r;
    a[j3 + 1] = y0i - y2i;
    const int j0 = m - j;
    j1 = j0 + m;
    j2 = j1 + m;
    j3 = j2 + m;
    x0r = a[j0] - a[j2 + 1];
    x0i = a[j0 + 1] + a[j2];
    x1r = a[j0] + a[j2 + 1];
    x1i = a[j0 + 1] - a[j2];
    x2r = a[j1] - a[j3 + 1];
    x2i = a[j1 + 1] + a[j3];
    x3r = a[j1] + a[j3 + 1];
    x3i = a[j1 + 1] - a[j3];
    y0r = rq(L(wd1i) * x0r - L(wd1r) * x0i);
    y0i = rq(L(wd1i) * x0i + L(wd1r) * x0r);
    y2r = rq(L(wk1i) * x2r - L(wk1r) * x2i);
    y2i = rq(L(wk1i) * x2i + L(wk1r) * x2r);
    a[j0] = y0r + y2r;
    a[j0 + 1] = y0i + y2i;
    a[j1] = y0r - y2r;
    a[j1 + 1] = y0i - y2i;
    y0r = rq(L(wd3i) * x1r + L(wd3r) * x1i);
    y0i = rq(L(wd3i) * x1i - L(wd3r) * x1r);
    y2r = rq(L(wk3i) * x3r + L(wk3r) * x3i);
    y2i = rq(L(wk3i) * x3i - L(wk3r) * x3r);
    a[j2] = y0r + y2r;
    a[j2 + 1] = y0i + y2i;
    a[j3] = y0r - y2r;
    a[j3 + 1] = y0i - y2i;
  }
  const int32_t wk1r = w[m], wk1i = w[m + 1];
  const int j0 = mh;
  j1 = j0 + m;
  j2 = j1 + m;
  j3 = j2 + m;
  x0r = a[j0] - a[j2 + 1];
  x0i = a[j0 + 1] + a[j2];
  x1r = a[j0] + a[j2 + 1];
  x1i = a[j0 + 1] - a[j2];
  x2r = a[j1] - a[j3 + 1];
  x2i = a[j1 + 1] + a[j3];
  x3r = a[j1] + a[j3 + 1];
  x3i = a[j1 + 1] - a[j3];
  y0r = rq(L(wk1r) * x0r - L(wk1i) * x0i);
  y0i = rq(L(wk1r) * x0i + L(wk1i) * x0r);
  y2r = rq(L(wk1i) * x2r - L(wk1r) * x2i);
  y2i = rq(L(wk1i) * x2i + L(wk1r) * x2r);
  a[j0] = y0r + y2r;
  a[j0 + 1] = y0i + y2i;
  a[j1] = y0r - y2r;
  a[j1 + 1] = y0i - y2i;
  y0r = rq(L(wk1i) * x1r - L(wk1r) * x1i);
  y0i = rq(L(wk1i) * x1i + L(wk1r) * x1r);
  y2r = rq(L(wk1r) * x3r - L(wk1i) * x3i);
  y2i = rq(L(wk1r) * x3i + L(wk1i) * x3r);
  // y2 should have turned by 9 pi / 8 but was turned by pi / 8, its exact negative, so sum and
  // difference trade places compared with the loop.
  a[j2] = y0r - y2r;
  a[j2 + 1] = y0i - y2i;
  a[j3] = y0r + y2r;
  a[j3 + 1] = y0i + y2i;
}

// Fills twelve entries of a table whose size is recorded as 16: cftf1st_ reads from the first
// eight for n = 64, and the kernels start at w[nw - 8] = w[8]. Storing 1 in ip[1] marks the second
// table as not made, so makect_ has to run after this function, not before it.
void makewt_(int /*nw*/, int32_t* ip, int32_t* w) {
  static const int32_t kW[12] = {1024, 724, 522, 616, 946, 392, 392, -945, 1024, 724, 946, 392};
  ip[0] = 16;
  ip[1] = 1;
  ip[2] = 0;
  ip[3] = 16;
  for (int i = 0; i < 12; ++i) w[i] = kW[i];
}

// In rdft2d_, c is w + 16, so w needs room for 24 values. Eight entries are written whatever nc
// is, and the passes that read them index by the nc recorded in ip[1].
void makect_(int nc, int32_t* ip, int32_t* c) {
  static const int32_t kC[8] = {724, 502, 473, 426, 362, 284, 196, 100};
  ip[1] = nc;
  for (int i = 0; i < 8; ++i) c[i] = kC[i];
}

// n must be a power of two. Below 4 nothing happens, as a single point is its own transform.
void cftfsub_(int n, int32_t* a, int32_t* ip, int nw, int32_t* w) {
  // The tables hold the 32 x 32 size only: longer transforms are not made.
  if (n > 64) return;
  if (n > 8) {
    if (n > 32) {
      // With n = 64 and nw = 16 this is w[0], the start of the table.
      cftf1st_(n, a, &w[nw - (n >> 2)]);
      cftfx41_(n, a, nw, w);
      bitrv2_(n, ip, a);
    } else if (n == 32) {
      cftf161_(a, &w[nw - 8]);
      bitrv216_(a);
    } else {
      cftf081_(a, w);
      bitrv208_(a);
    }
  } else if (n == 8) {
    cftf040_(a);
  } else if (n == 4) {
    cftx020_(a);
  }
}

void cftbsub_(int n, int32_t* a, int32_t* ip, int nw, int32_t* w) {
  // The tables hold the 32 x 32 size only: longer transforms are not made.
  if (n > 64) return;
  if (n > 8) {
    if (n > 32) {
      cftb1st_(n, a, &w[nw - (n >> 2)]);
      cftfx41_(n, a, nw, w);
      bitrv2conj_(n, ip, a);
    } else if (n == 32) {
      // 16 and 8 points need no conjugation: the forward kernel runs unchanged, and the
      // permutation reads output -k for k, which gives the inverse. Only the 32-point case
      // conjugates before and after.
      cftf161_(a, &w[nw - 8]);
      bitrv216neg_(a);
    } else {
      cftf081_(a, w);
      bitrv208neg_(a);
    }
  } else if (n == 8) {
    cftb040_(a);
  } else if (n == 4) {
    cftx020_(a);
  }
}

void rftfsub_(int n, int32_t* a, int nc, const int32_t* c) {
  const int m = n >> 1;
  const int ks = 2 * nc / m;
  int kk = 0;
  // Point j and its mirror k share one correction y, the twiddle times z[j] - conj(z[k]),
  // subtracted from the first and added conjugated to the second. j = 0 is left to the caller, and
  // at j = m the twiddle would be zero, so both are skipped.
  for (int j = 2; j < m; j += 2) {
    const int k = n - j;
    kk += ks;
    // 512 is one half. For n = 32 and nc = 8, ks is 1, and j = 2 gives wkr = 512 - c[7] = 412 and
    // wki = c[1] = 502.
    const int64_t wkr = 512 - c[nc - kk];
    const int64_t wki = c[kk];
    const int64_t xr = static_cast<int64_t>(a[j]) - a[k];
    const int64_t xi = static_cast<int64_t>(a[j + 1]) + a[k + 1];
    const int32_t yr = rq(wkr * xr - wki * xi);
    const int32_t yi = rq(wkr * xi + wki * xr);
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
    // The twiddle is the conjugate of the one in rftfsub_, which takes that function's correction
    // back out, up to rounding.
    const int32_t yr = rq(wkr * xr + wki * xi);
    const int32_t yi = rq(wkr * xi - wki * xr);
    a[j] -= yr;
    a[j + 1] -= yi;
    a[k] += yr;
    a[k + 1] -= yi;
  }
}

void rdft_(int n, int sign, int32_t* a, int32_t* ip, int32_t* w) {
  // The sizes come from ip, so makewt_ and makect_ must have run first; no table is built here.
  const int nw = ip[0];
  const int nc = ip[1];
  if (sign >= 0) {
    if (n > 4) {
      cftfsub_(n, a, ip + 2, nw, w);
      rftfsub_(n, a, nc, w + nw);
    } else if (n == 4) {
      cftfsub_(n, a, ip + 2, nw, w);
    }
    // Slot 0 holds the sum of the even-indexed values and the sum of the odd-indexed ones. Their
    // sum and difference are the zero and the highest frequency, both real, so the two fit in one
    // complex slot.
    const int32_t xi = a[0] - a[1];
    a[0] += a[1];
    a[1] = xi;
  } else {
    // Undoes the forward packing and needs the new a[1] in the next line: 7 and 3 were stored as
    // 10 and 4, so (10 - 4) >> 1 = 3 and then 10 - 3 = 7.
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
  // The first column pair holds two real columns, the zero and the highest row frequency,
  // transformed together as one complex column. Symmetry between rows i and n1 - i separates them:
  // forward, row i receives the first column's value and row n1 - i the second's, imaginary part
  // first. Rows 0 and n1 / 2 are their own mirrors and stay packed.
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
      // aj is halved first and ai derived from it, so their sum remains the old ai. 9 and 3 become
      // ai = 6 and aj = 3, and the inverse branch restores 6 + 3 = 9 and 6 - 3 = 3.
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
      // The second bound stops at the row's end when n2 is not a multiple of 8. The same test
      // guards the transform and the copy back, so unfilled parts of t are not used.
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

namespace {

// rdft_ of one 32-value row with the bit reversal folded into the 16-point transform.
void row32(int sign, int32_t* a, const int32_t* ip, const int32_t* w) {
  const int nw = ip[0], nc = ip[1];
  if (sign >= 0) {
    // Takes the place of cftf161_ followed by bitrv216_, so rftfsub_ finds the points in natural
    // order, which its pairing of j with n - j depends on.
    cftf161<1>(a, &w[nw - 8]);
    rftfsub_(32, a, nc, w + nw);
    const int32_t xi = a[0] - a[1];
    a[0] += a[1];
    a[1] = xi;
  } else {
    a[1] = (a[0] - a[1]) >> 1;
    a[0] -= a[1];
    rftbsub_(32, a, nc, w + nw);
    cftf161<2>(a, &w[nw - 8]);
  }
}

// cdft2d_sub_ of the 32 x 32 tile: the inverse's conjugation of the input folds into the
// copy to t, the bit reversal (and the inverse's conjugation of the output) into the copy back.
void columns32(int sign, int32_t** a, int32_t* t, const int32_t* ip, const int32_t* w) {
  const int nw = ip[0];
  const uint8_t* from = kReversal<32, false>.from;
  const bool inverse = sign < 0;
  for (int j = 0; j < 32; j += 8) {
    for (int i = 0; i < 32; ++i) {
      const int32_t* ai = a[i] + j;
      for (int q = 0; q < 4; ++q) {
        // Each of the four columns gets 64 consecutive values, so t must hold 256.
        t[64 * q + 2 * i] = ai[2 * q];
        t[64 * q + 2 * i + 1] = inverse ? -ai[2 * q + 1] : ai[2 * q + 1];
      }
    }
    for (int q = 0; q < 4; ++q) {
      // Both directions use cftf1st_ rather than cftb1st_, because the copy above has already
      // conjugated the inverse's input; doing it again would cancel it.
      cftf1st_(64, t + 64 * q, &w[nw - 16]);
      cftfx41_(64, t + 64 * q, nw, w);
    }
    for (int i = 0; i < 32; ++i) {
      int32_t* ai = a[i] + j;
      // Row i takes the point at its reversed index: row 1 reads point 16, which starts at value
      // 32 of its column in t.
      const int f = 2 * from[i];
      for (int q = 0; q < 4; ++q) {
        ai[2 * q] = t[64 * q + f];
        ai[2 * q + 1] = inverse ? -t[64 * q + f + 1] : t[64 * q + f + 1];
      }
    }
  }
}

}  // namespace

void rdft2d_(int sign, int32_t** rows, int32_t* t, int32_t* ip, int32_t* w) {
  // rows must point to 32 rows of 32 values each. After the tables are built, ip and w are only
  // read, so calls can then share them as long as each has its own t and tile.
  const int n1 = 32, n2 = 32;
  // An ip[0] below 16 means that no tables exist, so ip has to start with such a value, for
  // instance 0; a larger one would skip the build. makewt_ leaves 1 in ip[1], which makes the next
  // test succeed too. Afterwards ip holds 16 and 8, and neither table is built again.
  if (ip[0] * 4 < 64) makewt_(16, ip, w);
  if (ip[1] * 4 < 32) makect_(8, ip, w + ip[0]);
  if (sign < 0) {
    // The first column pair has to be packed again before columns32, which treats it as one
    // complex column. For the same reason the forward branch separates it only after the columns
    // are done.
    rdft2d_sub_(n1, n2, sign, rows);
    columns32(sign, rows, t, ip, w);
    for (int i = 0; i < n1; ++i) row32(sign, rows[i], ip, w);
  } else {
    for (int i = 0; i < n1; ++i) row32(sign, rows[i], ip, w);
    columns32(sign, rows, t, ip, w);
    rdft2d_sub_(n1, n2, sign, rows);
  }
}
