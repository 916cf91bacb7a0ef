/*
 * Rebuilds an image from a quarter-size low-pass and complex sub-bands by running two
 * interpolating levels and one plain filter level. KALQBReconstruct places the two intermediate
 * images behind a shared work area at the front of the scratch, which each level overwrites in
 * turn. Within a level the rows are filtered into scratch first and the columns read them
 * afterwards, so each pool run must be complete before the next starts.
 */
#include "engine/formation/KALQBReconstruct.h"

#include <cstddef>
#include <cstring>

#include "engine/formation/KALQBKernels.h"
#include "engine/imgmath/QFXPool.h"

using namespace kalqb;

namespace {

constexpr int kC2qScale = 23170;  // 1 / sqrt(2) in Q15
constexpr int kMaxTaps = 64;
constexpr size_t kTableRoom = 21 + 42;  // 3 * m/2 and 3 * m for 14 taps

// Half the tap count must be odd: 2, 6, 10 and 14 pass, 4, 8 and 12 do not.
bool GoodInterpTaps(int m) { return m >= 2 && m <= kMaxTaps && m % 2 == 0 && (m / 2) % 2 == 1; }

// Edge tables and reversed taps, written once by the calling thread before the stages.
void LayTables(short* tables, const short* low, const short* high, int m) {
  iKAMakeSpecialIdx(m, tables, tables + 3 * m / 2);
  // Fixed at 63 whatever m is; two filters of 14 taps then end at 63 + 28 = 91, a single one at
  // 77.
  short* rev = tables + kTableRoom;
  for (int j = 0; j < m; ++j) rev[j] = low[m - 1 - j];
  if (high)
    for (int j = 0; j < m; ++j) rev[m + j] = high[m - 1 - j];
}

}  // namespace

int iKALQBLevelN(const short* lowpass, const short* yhReal, const short* yhImag, int w, int h,
                 const short* lowTaps, const short* highTaps, int tapCount, short* output, short* scratch) {
  // More than 14 taps would outgrow the table room, although GoodInterpTaps lets larger counts
  // through.
  if (!output || !scratch || !lowTaps || !highTaps || !GoodInterpTaps(tapCount) || w < 12 || h < 12 ||
      w % 2 != 0 || h % 2 != 0 || tapCount > 14)
    return -1;
  const size_t wh = static_cast<size_t>(w) * h;
  const int m = tapCount;
  const bool bands = yhReal && yhImag;

  if (!bands) {
    if (!lowpass) {
      std::memset(output, 0, 4 * wh * sizeof(short));
      return 0;
    }
    short* rows = scratch;  // h rows of 2w
    short* tables = scratch + 2 * wh;
    LayTables(tables, lowTaps, nullptr, m);
    colifilt_rows(lowpass, lowTaps, 0, nullptr, nullptr, 0, w, m, 0, h, rows);
    colifilt_columns(rows, lowTaps, 0, nullptr, nullptr, 0, 2 * w, h, m, 0, 2 * h, output);
    return 0;
  }

  short* A = scratch;
  short* B = A + wh;
  short* C = B + wh;
  short* D = C + 2 * wh;
  short* tables = D + 2 * wh;
  LayTables(tables, lowTaps, highTaps, m);
  const size_t band = wh / 4;
  auto re = [&](int b) { return yhReal + b * band; };
  auto im = [&](int b) { return yhImag + b * band; };

  c2q(re(0), im(0), re(5), im(5), w, h, B, kC2qScale, kC2qScale);
  // The row passes into row-major h x 2w arrays, then the columns of both at once.
  QFX::RunOnPool(0, h, [&](unsigned, int first, int end) {
    if (lowpass)
      colifilt_rows(lowpass, lowTaps, 0, B, highTaps, 1, w, m, first, end, C);
    else
      colifilt_rows(B, highTaps, 1, nullptr, nullptr, 0, w, m, first, end, C);
  });
  // B is reused here, so the run above must already have folded bands 0 and 5 into C.
  c2q(re(2), im(2), re(3), im(3), w, h, B, kC2qScale, kC2qScale);
  c2q(re(1), im(1), re(4), im(4), w, h, A, kC2qScale, kC2qScale);
  QFX::RunOnPool(0, h, [&](unsigned, int first, int end) {
    colifilt_rows(B, lowTaps, 0, A, highTaps, 1, w, m, first, end, D);
  });
  QFX::RunOnPool(0, 2 * h, [&](unsigned, int first, int end) {
    colifilt_columns(C, lowTaps, 0, D, highTaps, 1, 2 * w, h, m, first, end, output);
  });
  return 0;
}

int iKALQBLevel1(const short* lowpass, int w, int h, const short* lowTaps, int lowCount, const short*, int,
                 short* output, short* scratch) {
  if (!lowpass || !output || !scratch || !lowTaps || w <= 0 || h <= 0 || lowCount < 1 || lowCount % 2 == 0 ||
      lowCount > kMaxTaps)
    return -1;
  // Rows into the row-major scratch, then down its columns.
  QFX::RunOnPool(0, h, [&](unsigned, int first, int end) {
    colfilter_rows(lowpass, w, lowTaps, lowCount, first, end, scratch);
  });
  QFX::RunOnPool(0, h, [&](unsigned, int first, int end) {
    colfilter_columns(scratch, w, h, lowTaps, lowCount, first, end, output);
  });
  return 0;
}

int KALQBReconstruct(const short* yl, const short* yhReal, const short* yhImag, int startLevel, int levelCount,
                     int W, int H, short* output, short* scratch) {
  if (levelCount <= 0) return -1;
  // Sides of 48 give the first level 48 / 4 = 12, the smallest it takes, and multiples of 8 keep W
  // / 4 and H / 4 even.
  if (levelCount != 3 || (startLevel != levelCount && startLevel != levelCount - 1) || !output || !scratch ||
      (!yhReal) != (!yhImag) || W < 48 || H < 48 || W % 8 != 0 || H % 8 != 0 || W > (1 << 15) || H > (1 << 15))
    return -1;
  const size_t WH = static_cast<size_t>(W) * H;
  // The front 2 x WH + 70 values cover the work area of each level: level 2 with sub-bands needs 6
  // x WH / 4 + 91, which for 48 x 48 is 3547 of 4678, and level 1 needs WH.
  short* lo2 = scratch + 2 * WH + 70;
  short* lo1 = lo2 + WH / 4;
  const bool bands = yhReal != nullptr;
  // With both levels present level 2 comes first, and its six bands of WH / 16 values are skipped:
  // 864 for 48 x 48.
  const size_t level3Offset = startLevel == levelCount ? 0 : 6 * (WH / 16);
  const bool level2Bands = bands && startLevel == levelCount - 1;

  if (iKALQBLevelN(yl, bands ? yhReal + level3Offset : nullptr, bands ? yhImag + level3Offset : nullptr, W / 4,
                   H / 4, pQshiftbG0b, pQshiftbG1b, kQshiftTaps, lo2, scratch) != 0)
    return -2;
  // lo2 is not null, so without sub-bands of its own this level still enlarges the low-pass
  // instead of clearing the output.
  if (iKALQBLevelN(lo2, level2Bands ? yhReal : nullptr, level2Bands ? yhImag : nullptr, W / 2, H / 2, pQshiftbG0b,
                   pQshiftbG1b, kQshiftTaps, lo1, scratch) != 0)
    return -2;
  if (iKALQBLevel1(lo1, W, H, pLegallG0o, 3, pLegallG1o, 5, output, scratch) != 0) return -2;
  return 0;
}
