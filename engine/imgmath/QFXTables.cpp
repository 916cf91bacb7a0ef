#include "engine/imgmath/QFXTables.h"

#include <array>

namespace {

// Integer forms of the table rules, evaluated at compile time so the tables are constant
// data before any code runs.

constexpr unsigned CeilLog2(unsigned x) {
  unsigned e = 0;
  while ((1u << e) < x) ++e;
  return e;
}

// Entry x: E = ceil(log2 x), M = 16 * round(2^(10+E) / x) (halves up); a rounding that
// reaches 2048 does not fit twelve bits and gives 16384 with exponent E - 1.
constexpr std::array<int16_t, 32769> MakeInverse() {
  std::array<int16_t, 32769> t{};
  for (unsigned x = 1; x <= 32768; ++x) {
    const unsigned e = CeilLog2(x);
    const unsigned num = 1u << (10 + e);
    const unsigned q = (2 * num + x) / (2 * x);  // round half up
    unsigned entry = 16 * q + e;
    if (q == 2048) entry = 16384 + (e - 1);
    t[x] = static_cast<int16_t>(entry);
  }
  t[0] = t[1];
  return t;
}

constexpr uint32_t ISqrt(uint32_t v) {
  uint32_t r = 0;
  for (uint32_t bit = 1u << 30; bit != 0; bit >>= 2) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
  }
  return r;
}

// round(256 * sqrt(i)) = round(sqrt(65536 i)): r = floor root, one more when the
// remainder exceeds r (v > r^2 + r + 1/4).
constexpr std::array<uint16_t, 16385> MakeSqrt() {
  std::array<uint16_t, 16385> t{};
  for (uint32_t i = 0; i <= 16384; ++i) {
    const uint32_t v = 65536u * i;
    uint32_t r = ISqrt(v);
    if (v - r * r > r) ++r;
    t[i] = static_cast<uint16_t>(r > 32767 ? 32767 : r);
  }
  return t;
}

}  // namespace

extern const std::array<int16_t, 32769> pInverseQTable = MakeInverse();
extern const std::array<uint16_t, 16385> pSqrtTable = MakeSqrt();

const int32_t COS_VALS[91] = {1024, 1024, 1023, 1023, 1022, 1020, 1018, 1016, 1014, 1011, 1008, 1005, 1002, 998, 994, 989, 984, 979, 974, 968, 962, 956, 949, 943, 935, 928, 920, 912, 904, 896, 887, 878, 868, 859, 849, 839, 828, 818, 807, 796, 784, 773, 761, 749, 737, 724, 711, 698, 685, 672, 658, 644, 630, 616, 602, 587, 573, 558, 543, 527, 512, 496, 481, 465, 449, 433, 416, 400, 384, 367, 350, 333, 316, 299, 282, 265, 248, 230, 213, 195, 178, 160, 143, 125, 107, 89, 71, 54, 36, 18, 0};
const int32_t SIN_VALS[91] = {0, 18, 36, 54, 71, 89, 107, 125, 143, 160, 178, 195, 213, 230, 248, 265, 282, 299, 316, 333, 350, 367, 384, 400, 416, 433, 449, 465, 481, 496, 512, 527, 543, 558, 573, 587, 602, 616, 630, 644, 658, 672, 685, 698, 711, 724, 737, 749, 761, 773, 784, 796, 807, 818, 828, 839, 849, 859, 868, 878, 887, 896, 904, 912, 920, 928, 935, 943, 949, 956, 962, 968, 974, 979, 984, 989, 994, 998, 1002, 1005, 1008, 1011, 1014, 1016, 1018, 1020, 1022, 1023, 1023, 1024, 1024};
const int32_t ATanVals[89] = {18, 36, 54, 72, 90, 108, 126, 144, 162, 181, 199, 218, 236, 255, 274, 294, 313, 333, 353, 373, 393, 414, 435, 456, 477, 499, 522, 544, 568, 591, 615, 640, 665, 691, 717, 744, 772, 800, 829, 859, 890, 922, 955, 989, 1024, 1060, 1098, 1137, 1178, 1220, 1265, 1311, 1359, 1409, 1462, 1518, 1577, 1639, 1704, 1774, 1847, 1926, 2010, 2100, 2196, 2300, 2412, 2534, 2668, 2813, 2974, 3152, 3349, 3571, 3822, 4107, 4435, 4818, 5268, 5807, 6465, 7286, 8340, 9743, 11704, 14644, 19539, 29324, 58665};
