/*
 * Computes x ln x as a 16-bit mantissa and a binary shift, using tables, shifts and integer
 * multiplies. Core builds log10 of x, turns it into ln x and multiplies that by x cut to 16 bits.
 * XLogXINT16 picks the table set by input size, and XLogXINT16_ folds a caller's power of two into
 * the result.
 */
#include "engine/imgmath/IntLogINT16.h"

extern const int32_t LN10SHIFT = 14;
extern const int32_t MAX_TERM = 10;
extern const int32_t MAX_TERMBIG = 12;

// (31 - i) * 1233: log10 2 * 4096 taken as 1233.
extern const uint16_t LOG10_2N_tab[32] = {38223, 36990, 35757, 34524, 33291, 32058, 30825, 29592, 28359, 27126, 25893,
                                          24660, 23427, 22194, 20961, 19728, 18495, 17262, 16029, 14796, 13563, 12330,
                                          11097, 9864,  8631,  7398,  6165,  4932,  3699,  2466,  1233,  0};
extern const uint16_t LOG10_2NM1_tab[12] = {0, 1233, 512, 238, 115, 56, 28, 14, 7, 3, 2, 1};
// Entries 18 .. 31 are the ones reached; 0 .. 17 hold round((31 - i) * log10 2 * 16384)
// modulo 65536.
extern const uint16_t LOG10_2N_tabBIG[32] = {
    21822, 16890, 11958, 7026, 2094, 62698, 57766, 52834, 47902, 42970, 38038, 33106, 28173, 23241, 18309, 13377,
    8445,  3513,  64117, 59185, 54253, 49321, 44389, 39457, 34525, 29593, 24661, 19728, 14796, 9864,  4932,  0};
extern const uint16_t LOG10_2NM1_tabBIG[14] = {0, 4932, 2047, 950, 459, 226, 112, 56, 28, 14, 7, 3, 2, 1};

namespace {

int LeadingZeros(uint32_t x) {
  int n = 0;
  while (n < 32 && (x & (0x80000000u >> n)) == 0) ++n;
  return n;
}

// The shared core: r (before the final 16-bit cut) and the shift.
uint32_t Core(uint32_t x, bool big, int* shift) {
  const uint16_t* pow2 = big ? LOG10_2N_tabBIG : LOG10_2N_tab;
  const uint16_t* corr = big ? LOG10_2NM1_tabBIG : LOG10_2NM1_tab;
  const uint32_t bound = static_cast<uint32_t>(big ? MAX_TERMBIG : MAX_TERM);
  uint32_t acc = 0, m = 0, bias = 0;
  int s = 0, e = 0;
  if (x != 0) {
    const int n = LeadingZeros(x);
    uint32_t y = x << n;
    acc = pow2[n];
    if (n <= 15) {
      const uint64_t rounded = (static_cast<uint64_t>(x) + (uint64_t{1} << (15 - n))) >> (16 - n);
      m = static_cast<uint32_t>(rounded);
      bias = 1u << 15;
      s = 16;
      e = 16 - n;
      // x with 17 leading one bits rounds up to 2^16, which the 16-bit multiplier cannot
      // hold: carry the bit into the shift.
      if (m == 65536u) {
        m = 32768u;
        ++e;
      }
    } else {
      m = x;
      bias = 1u << (31 - n);
      s = 32 - n;
    }
    uint32_t d = y >> 1;
    uint32_t k = 1;
    // An accepted step multiplies y by 1 - 2^-k and adds that factor's -log10; k advances only
    // when the step would drop y below 2^31. For x = 3 with the big tables, acc starts at 4932 and
    // gains 2047, 459, 226, 112, 28, 7 and 3, giving 7814.
    while (y != 0x80000000u && k < bound) {
      const uint32_t t = y - d;
      d >>= 1;
      if (t & 0x80000000u) {
        y = t;
        d = t >> k;
        acc += corr[k];
      } else {
        ++k;
      }
    }
  }
  const uint32_t ln10 = 37726;
  // L is ln x with 12 fraction bits for the big tables and 11 otherwise; for x = 3 it is 4498.
  const uint32_t L = big ? ((acc & 0xFFFFu) * ln10 + (1u << (LN10SHIFT + 1))) >> (LN10SHIFT + 2)
                         : ((acc & 0xFFFFu) * ln10 + (1u << LN10SHIFT)) >> (LN10SHIFT + 1);
  // For x = 3 this is (4498 * 3 + 2) >> 2 = 3374. As m < 2^s, r never exceeds L and fits 16 bits.
  const uint32_t r = s == 0 ? 0u : static_cast<uint32_t>((static_cast<uint64_t>(L) * (m & 0xFFFFu) + bias) >> s);
  *shift = big ? SHIFTBIG - s - e - 2 : gSHIFT - s - e - 1;
  return r;
}

}  // namespace

unsigned short XLogXINT16_BIG(unsigned x, int* shift) { return static_cast<unsigned short>(Core(x, true, shift)); }

unsigned short XLogXINT16(unsigned x, int* shift) {
  // log10 of 10000 is 4, or 65536 in Q14, one more than the 16 bits kept of acc can hold.
  if (x <= 9999) return XLogXINT16_BIG(x, shift);
  return static_cast<unsigned short>(Core(x, false, shift));
}

unsigned short XLogXINT16_(unsigned x, int* shift, int q) {
  int e = 0;
  const unsigned short r = XLogXINT16(x, &e);
  const int t = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(e + q)));
  if (t >= 1) {
    *shift = 0;
    // Shifting an int by 32 or more is undefined, hence the explicit 0.
    return static_cast<unsigned short>(t > 31 ? 0 : r >> t);
  }
  *shift = -t;
  return r;
}
