/*
 * Supplies the arithmetic of the 1:N engine: table-driven angles and sines, square roots, the bit
 * layouts of its packed words, the bucket indices of pair features and a median. The integer
 * functions count 256 angle units a turn and scale sines, cosines and roots by 1024, while the
 * float overloads work in degrees. Each packing function has an unpacking twin that repeats its
 * field widths and offsets, so the two must change together.
 */
#include "engine/identification/records/QFXOneToNLookups.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/identification/records/QFXOneToN.h"
#include "engine/imgmath/QFXNumeric.h"

// round(degrees x 256 / 360), round(sin(i turn / 256) x 1024), round(tan((i + 0.5) turn / 256)
// x 1024), halves away from zero; a test regenerates every entry from these rules.
const int16_t PreCalAng[361] = {
    -128, -127, -127, -126, -125, -124, -124, -123, -122, -122, -121, -120, -119, -119, -118, -117,
    -117, -116, -115, -114, -114, -113, -112, -112, -111, -110, -110, -109, -108, -107, -107, -106,
    -105, -105, -104, -103, -102, -102, -101, -100, -100, -99, -98, -97, -97, -96, -95, -95,
    -94, -93, -92, -92, -91, -90, -90, -89, -88, -87, -87, -86, -85, -85, -84, -83,
    -82, -82, -81, -80, -80, -79, -78, -78, -77, -76, -75, -75, -74, -73, -73, -72,
    -71, -70, -70, -69, -68, -68, -67, -66, -65, -65, -64, -63, -63, -62, -61, -60,
    -60, -59, -58, -58, -57, -56, -55, -55, -54, -53, -53, -52, -51, -50, -50, -49,
    -48, -48, -47, -46, -46, -45, -44, -43, -43, -42, -41, -41, -40, -39, -38, -38,
    -37, -36, -36, -35, -34, -33, -33, -32, -31, -31, -30, -29, -28, -28, -27, -26,
    -26, -25, -24, -23, -23, -22, -21, -21, -20, -19, -18, -18, -17, -16, -16, -15,
    -14, -14, -13, -12, -11, -11, -10, -9, -9, -8, -7, -6, -6, -5, -4, -4,
    -3, -2, -1, -1, 0, 1, 1, 2, 3, 4, 4, 5, 6, 6, 7, 8,
    9, 9, 10, 11, 11, 12, 13, 14, 14, 15, 16, 16, 17, 18, 18, 19,
    20, 21, 21, 22, 23, 23, 24, 25, 26, 26, 27, 28, 28, 29, 30, 31,
    31, 32, 33, 33, 34, 35, 36, 36, 37, 38, 38, 39, 40, 41, 41, 42,
    43, 43, 44, 45, 46, 46, 47, 48, 48, 49, 50, 50, 51, 52, 53, 53,
    54, 55, 55, 56, 57, 58, 58, 59, 60, 60, 61, 62, 63, 63, 64, 65,
    65, 66, 67, 68, 68, 69, 70, 70, 71, 72, 73, 73, 74, 75, 75, 76,
    77, 78, 78, 79, 80, 80, 81, 82, 82, 83, 84, 85, 85, 86, 87, 87,
    88, 89, 90, 90, 91, 92, 92, 93, 94, 95, 95, 96, 97, 97, 98, 99,
    100, 100, 101, 102, 102, 103, 104, 105, 105, 106, 107, 107, 108, 109, 110, 110,
    111, 112, 112, 113, 114, 114, 115, 116, 117, 117, 118, 119, 119, 120, 121, 122,
    122, 123, 124, 124, 125, 126, 127, 127, 128,
};
// A quarter turn with both ends included: LookupCosSin reads entry 64 - m, which is entry 64 when
// m is 0.
const int16_t PreCalSin[65] = {
    0, 25, 50, 75, 100, 125, 150, 175, 200, 224, 249, 273, 297, 321, 345, 369,
    392, 415, 438, 460, 483, 505, 526, 548, 569, 590, 610, 630, 650, 669, 688, 706,
    724, 742, 759, 775, 792, 807, 822, 837, 851, 865, 878, 891, 903, 915, 926, 936,
    946, 955, 964, 972, 980, 987, 993, 999, 1004, 1009, 1013, 1016, 1019, 1021, 1023, 1024,
    1024,
};
// Thresholds halfway between whole angle units, so the number of entries below a slope is the
// nearest unit. They must stay ascending for the binary search in LookupATan2.
const uint32_t PreCalTan[64] = {
    13, 38, 63, 88, 114, 139, 165, 191, 217, 243,
    270, 297, 324, 352, 381, 410, 439, 469, 500, 531,
    564, 597, 631, 666, 703, 740, 779, 820, 862, 905,
    951, 999, 1049, 1102, 1158, 1217, 1279, 1346, 1417, 1493,
    1574, 1662, 1757, 1860, 1974, 2098, 2236, 2389, 2561, 2755,
    2977, 3232, 3531, 3885, 4312, 4837, 5500, 6364, 7540, 9234,
    11891, 16668, 27802, 83439,
};
// Upper edges of the distance bins, each edge belonging to its own bin.
const float DistBins[30] = {18.75f, 24.25f, 28.75f, 32.75f, 36.75f, 40.25f, 43.75f, 46.75f,
                            50.25f, 53.25f, 56.25f, 59.25f, 62.25f, 65.75f, 68.75f, 71.75f,
                            75.25f, 78.75f, 82.75f, 86.25f, 90.75f, 95.25f, 100.25f, 105.75f,
                            112.75f, 120.75f, 130.75f, 145.25f, 171.75f, 300.0f};

// Returns the square root of n times 1024. A linear search finds the smallest k with k * k >= n,
// and a perfect square ends there: 9 gives 3072. Otherwise Newton steps refine the value: for 2, k
// is 2 and x runs 1536, 1451, 1449, where the step truncates to 0.
uint32_t newton_sqrt(uint32_t n) {
  if (n == 0) return 0;
  uint32_t k = 0;
  while (k != n && static_cast<int32_t>(k * k - n) < 0) ++k;
  if (k * k == n) return k * 1024;
  // Newton from just below k, in wrapping 32-bit arithmetic as the engine computes it.
  int32_t x = static_cast<int32_t>(k * 1024u - 512u);
  // From n = 4096 the shift drops high bits, but x * x drops the same ones, so the signed
  // difference stays right as long as the true difference fits in 32 bits.
  const uint32_t target = n << 20;
  for (int step = 0; step < 100; ++step) {
    const int32_t diff = static_cast<int32_t>(uint32_t(x) * uint32_t(x) - target);
    const int32_t twice = static_cast<int32_t>(uint32_t(x) * 2u);
    if (twice == 0) break;
    const int32_t next = x - diff / twice;
    if (next == x) break;
    x = next;
  }
  return static_cast<uint32_t>(x);
}

uint32_t LookupSqrt(uint32_t n, uint32_t* root) {
  const uint32_t r = newton_sqrt(n);
  if (root != nullptr) *root = r;
  return r;
}

// Returns the angle of (x, y) in 256ths of a turn, from -127 to 128. The slope of the absolute
// values gives a first-quadrant angle of 0 to 64, which the signs then place: (1, 1) has slope
// 1024 and 32 entries below it, so 32; (-1, -1) gives 32 - 128 = -96. The zero vector gives 0.
int16_t LookupATan2(int32_t y, int32_t x, int16_t* angle) {
  int16_t a = 0;
  if (x == 0) {
    a = y == 0 ? 0 : (y > 0 ? 64 : -64);
  } else {
    // 64-bit so that long vectors keep their ratio.
    const uint64_t ay = static_cast<uint64_t>(y < 0 ? -int64_t(y) : y);
    const uint64_t ax = static_cast<uint64_t>(x < 0 ? -int64_t(x) : x);
    const uint64_t t = ay * 1024 / ax;
    const int i = static_cast<int>(std::lower_bound(PreCalTan, PreCalTan + 64, t,
                                                    [](uint32_t e, uint64_t v) { return e < v; }) -
                                   PreCalTan);
    if (y >= 0)
      a = static_cast<int16_t>(x > 0 ? i : 128 - i);
    else
      a = static_cast<int16_t>(x < 0 ? i - 128 : -i);
  }
  if (angle != nullptr) *angle = a;
  return a;
}

float LookupATan2(float y, float x, float* angle) {
  const float a = static_cast<float>(std::atan2(y, x) * 57.2957763671875);
  if (angle != nullptr) *angle = a;
  return a;
}

// Both results come from the quarter table by symmetry. For 96 (135 degrees) m is above 64, so the
// sine is entry 128 - 96 = 32, or 724, and the cosine is minus entry 96 - 64 = 32, or -724. A
// negative angle flips only the sine.
void LookupCosSin(int16_t angle, int16_t* cosine, int16_t* sine) {
  // The tables cover -128 .. 128; other values fold by whole turns.
  int32_t a = angle;
  while (a > 128) a -= 256;
  while (a < -128) a += 256;
  const int32_t m = a < 0 ? -a : a;
  int32_t s, c;
  if (m <= 64) {
    s = PreCalSin[m];
    c = PreCalSin[64 - m];
  } else {
    s = PreCalSin[128 - m];
    c = -PreCalSin[m - 64];
  }
  if (a < 0) s = -s;
  if (cosine != nullptr) *cosine = static_cast<int16_t>(c);
  if (sine != nullptr) *sine = static_cast<int16_t>(s);
}

void LookupCosSin(int16_t degrees, float* cosine, float* sine) {
  const double r = degrees * 3.14159265358979323846 / 180.0;
  if (cosine != nullptr) *cosine = static_cast<float>(std::cos(r));
  if (sine != nullptr) *sine = static_cast<float>(std::sin(r));
}

int32_t Round(float v) { return QFX::TruncToInt<int32_t>(std::round(double(v))); }

// Finds the first bin whose upper edge is not below the distance: 24.25 falls in bin 1, 24.5 in
// bin 2. Distances past the last edge share bin 29.
void GetDistIndex(float distance, uint8_t* index) {
  uint8_t i = 0;
  while (i < 30 && DistBins[i] < distance) ++i;
  if (index != nullptr) *index = i < 30 ? i : 29;
}

uint32_t PackSecFeat(int8_t direction, uint16_t x, uint16_t y) {
  // Subtracting 128 and keeping 8 bits equals adding 128, so -128 .. 127 is stored as 0 .. 255; 5
  // becomes 133, and UnpackSecFeat takes 128 off again. Coordinates above 1023 lose their high
  // bits here.
  const uint32_t a = static_cast<uint32_t>(int32_t(direction) - 128) & 0xFF;
  return a << 20 | (uint32_t(x) & 0x3FF) << 10 | (uint32_t(y) & 0x3FF);
}

void UnpackSecFeat(uint32_t word, int8_t* direction, uint16_t* x, uint16_t* y) {
  if (direction != nullptr) *direction = static_cast<int8_t>(((word >> 20) & 0xFF) - 128);
  if (x != nullptr) *x = static_cast<uint16_t>((word >> 10) & 0x3FF);
  if (y != nullptr) *y = static_cast<uint16_t>(word & 0x3FF);
}

// Packs x, y and entry into 9, 9 and 14 bits. Coordinates saturate at 511 instead of wrapping, so
// unpacking gives 511 for a larger one.
uint32_t GetSecFeatHash(uint16_t x, uint16_t y, uint16_t entry) {
  return uint32_t(std::min<uint16_t>(x, 511)) << 23 | uint32_t(std::min<uint16_t>(y, 511)) << 14 |
         (uint32_t(entry) & 0x3FFF);
}

void UnpackSecFeatHash(uint32_t key, uint16_t* x, uint16_t* y, uint16_t* entry) {
  if (x != nullptr) *x = static_cast<uint16_t>(key >> 23);
  if (y != nullptr) *y = static_cast<uint16_t>((key >> 14) & 0x1FF);
  if (entry != nullptr) *entry = static_cast<uint16_t>(key & 0x3FFF);
}

uint32_t PackVoteEntryDeltas(int16_t rotation, int16_t x, int16_t y) {
  // The offsets make negative deltas storable: an x shift of -299 is kept as 1. Shifts survive the
  // round trip from -300 to 723, rotations from -128 to 383.
  return (static_cast<uint32_t>(rotation + 128) & 0x1FF) << 20 |
         (static_cast<uint32_t>(x + 300) & 0x3FF) << 10 | (static_cast<uint32_t>(y + 300) & 0x3FF);
}

void UnpackVoteEntryDeltas(uint32_t word, int16_t* rotation, int16_t* x, int16_t* y) {
  if (rotation != nullptr) *rotation = static_cast<int16_t>(int32_t((word >> 20) & 0x1FF) - 128);
  if (x != nullptr) *x = static_cast<int16_t>(int32_t((word >> 10) & 0x3FF) - 300);
  if (y != nullptr) *y = static_cast<int16_t>(int32_t(word & 0x3FF) - 300);
}

int Display_Timing(uint32_t, const char*) { return 0; }

int QFXOneToN::GetHashIdx(const FeatIndex& f, uint32_t* index) {
  // Six bits are reserved for each angle bin, so both must stay below 64 or different bins would
  // share an index. Distance 29 with angles 59 and 59 gives 118784 + 3776 + 59 = 122619, one below
  // the default etSize_.
  if (index != nullptr) *index = uint32_t(f.dist) * 4096 + uint32_t(f.angle1) * 64 + f.angle2;
  return 0;
}

int QFXOneToN::GetHashIdxsForARegion(const FeatIndex& f, const MPairFeatParam& p,
                                     uint32_t out[8]) {
  if (out == nullptr || p.distBins == 0 || p.angleBins == 0) return -1;
  int k = 0;
  for (uint32_t d = 0; d < 2; ++d)
    for (uint32_t a1 = 0; a1 < 2; ++a1)
      for (uint32_t a2 = 0; a2 < 2; ++a2) {
        // The distance stops at the last bin instead of wrapping. A probe already in that bin
        // therefore yields its four angle combinations twice.
        const uint32_t fd = std::min<uint32_t>(f.dist + d, p.distBins - 1u);
        uint32_t f1 = f.angle1 + a1, f2 = f.angle2 + a2;
        // One subtraction is enough because a valid angle bin plus 1 exceeds the range by at most
        // one: with 60 bins, 59 + 1 becomes 0.
        if (f1 >= p.angleBins) f1 -= p.angleBins;
        if (f2 >= p.angleBins) f2 -= p.angleBins;
        out[k++] = fd * 4096 + f1 * 64 + f2;
      }
  return 0;
}

int QFXOneToN::GetHashIdxsForARegion(const FeatIndex& f, const MPairFeatParam& p, int32_t rd,
                                     int32_t r1, int32_t r2, uint32_t* out, uint32_t capacity) {
  if (out == nullptr || p.distBins == 0 || p.angleBins == 0 || rd < 0 || r1 < 0 || r2 < 0)
    return -1;
  // With all radii 1 this is 8 and the offsets are 0 and 1, the same list as the fixed version. A
  // radius of 0 gives no indices and still returns 0.
  const uint64_t total = uint64_t(2 * int64_t(rd)) * uint64_t(2 * int64_t(r1)) *
                         uint64_t(2 * int64_t(r2));
  if (total > capacity) return -1;
  const int32_t nd = p.distBins, na = p.angleBins;
  // The second modulo is needed because % keeps the sign of a negative value: with 60 bins, -1
  // becomes 59.
  auto wrap = [na](int32_t v) { return ((v % na) + na) % na; };
  uint32_t k = 0;
  for (int32_t d = 1 - rd; d <= rd; ++d)
    for (int32_t a1 = 1 - r1; a1 <= r1; ++a1)
      for (int32_t a2 = 1 - r2; a2 <= r2; ++a2) {
        const int32_t fd = std::max(0, std::min(nd - 1, int32_t(f.dist) + d));
        out[k++] = uint32_t(fd) * 4096 + uint32_t(wrap(f.angle1 + a1)) * 64 +
                   uint32_t(wrap(f.angle2 + a2));
      }
  return 0;
}

int32_t QFXOneToN::GetMedian(int16_t* values, uint32_t n) {
  if (values == nullptr || n == 0) return 0;
  // Sorts the caller's array in place, so its original order is lost.
  std::sort(values, values + n);
  if (n % 2 == 1) return values[n / 2];
  // The mean of the two middle values, with halves rounded upwards: 3 and 4 give 4, -4 and -3 give
  // -3.
  return (int32_t(values[n / 2 - 1]) + values[n / 2] + 1) >> 1;
}
