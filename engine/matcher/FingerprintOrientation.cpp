// Block orientation from image gradients, block quality and the foreground cell map.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/matcher/BoxSum5.h"
#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/NumericalConstants.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Sobel differences: gx right minus left, gy upper row minus lower row.
inline void sobel(const uint8_t* p, int w, int i, int& gx, int& gy) {
  // Reads one pixel to every side of i, so callers must keep i off the first and last row and
  // column.
  const uint8_t* u = p + i - w;
  const uint8_t* m = p + i;
  const uint8_t* d = p + i + w;
  gx = (u[1] + 2 * m[1] + d[1]) - (u[-1] + 2 * m[-1] + d[-1]);
  gy = (u[-1] + 2 * u[0] + u[1]) - (d[-1] + 2 * d[0] + d[1]);
}

// Adds as unsigned because signed overflow is undefined. The wrapped sum matches what the SSE2
// lane additions produce.
inline int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Bands (k, k + 1]: counter i keeps the blocks of its band only.
void toBands(uint16_t* c, int first) {
  // Expects running counts, where counter i holds everything above bound i. Going upwards matters,
  // since c[i + 1] must still be a running count when it is subtracted: 50, 30, 10 become 20, 20,
  // 10. The last of the ten counters stays as it is and keeps the open top band.
  for (int i = first; i < first + 9; ++i) c[i] = static_cast<uint16_t>(c[i] - c[i + 1]);
}

}  // namespace

#if defined(__SSE2__)
namespace {

// Sobel differences of eight pixels from x on as 16-bit lanes (|g| <= 1020).
inline void sobel8(const uint8_t* u, const uint8_t* m, const uint8_t* d, __m128i& gx, __m128i& gy) {
  const __m128i z = _mm_setzero_si128();
  auto at = [&](const uint8_t* r, int dx) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + dx)), z);
  };
  const __m128i ul = at(u, -1), uc = at(u, 0), ur = at(u, 1);
  const __m128i ml = at(m, -1), mr = at(m, 1);
  const __m128i dl = at(d, -1), dc = at(d, 0), dr = at(d, 1);
  gx = _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(ur, dr), _mm_add_epi16(mr, mr)),
                     _mm_add_epi16(_mm_add_epi16(ul, dl), _mm_add_epi16(ml, ml)));
  gy = _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(ul, ur), _mm_add_epi16(uc, uc)),
                     _mm_add_epi16(_mm_add_epi16(dl, dr), _mm_add_epi16(dc, dc)));
}

// 16-bit lane masks of m > t for the eight 32-bit magnitudes in lo, hi.
inline __m128i above(__m128i lo, __m128i hi, int t) {
  const __m128i v = _mm_set1_epi32(t);
  // The compare masks are 0 or -1, which the saturating pack carries over unchanged into 16 bits,
  // in pixel order.
  return _mm_packs_epi32(_mm_cmpgt_epi32(lo, v), _mm_cmpgt_epi32(hi, v));
}

// The scaled gradient of the scalar rule, g * 2^k >> n (k 7 up to m = 16384, else 9; n the
// number of powers of 4 below m), by the magnitude's range: 2 g, g, 2 g, g, g / 2, g / 4 from
// 1024 on with the bounds 4096, 16384, 65536, 262144, 1048576; 0 up to 1024. |result| <= 512.
inline __m128i scaled(__m128i g, __m128i twice, __m128i once, __m128i half, __m128i quarter) {
  // The masks must not overlap, as the OR then picks exactly one multiple of g; a lane in no mask
  // becomes 0. The arithmetic shifts round downwards like the scalar >>= on negative values.
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(twice, _mm_add_epi16(g, g)), _mm_and_si128(once, g)),
                      _mm_or_si128(_mm_and_si128(half, _mm_srai_epi16(g, 1)),
                                   _mm_and_si128(quarter, _mm_srai_epi16(g, 2))));
}

}  // namespace
#endif

// Fills s and c with one sum per 12-pixel block, of 2ab and aa - bb over the scaled gradients (a,
// b). This doubles the angle, so the opposite gradients on the two sides of a ridge add up instead
// of cancelling: (3, 4) and (-3, -4) both give c = -7 and s = 24. Both arrays need blockCount
// entries and are left at zero when the image is too small.
void Fingerprint::calculateBlockGradients(const uint8_t* p, int32_t* s, int32_t* c) {
  std::memset(s, 0, sizeof(int32_t) * blockCount);
  std::memset(c, 0, sizeof(int32_t) * blockCount);
  if (height < 3 || width < 9) return;
  // With row subsampling only half of the rows add to the sums, which calculateOrientations makes
  // up for with a smaller shift.
  const int step = settings->rowSubsampling ? 2 : 1;
  // Columns 5 .. 8 + 4 * ((width - 9) / 4), never past the last inner column.
  const int xLast = std::min(8 + 4 * ((width - 9) / 4), width - 2);
#if defined(__SSE2__)
  // Per column the wrapped sums of a block row's pixels (integer sums: any order), added to
  // the blocks when the block row ends.
  std::vector<int32_t> colC(static_cast<size_t>(width) + 8, 0), colS(static_cast<size_t>(width) + 8, 0);
  // Adds the column sums to the blocks of one block row and clears them, so that the next block
  // row starts from zero.
  auto flush = [&](int blockRow) {
    for (int x = 5; x <= xLast; ++x) {
      const int blk = blockRow * blocksX + x / 12;
      c[blk] = wrapAdd(c[blk], colC[x]);
      s[blk] = wrapAdd(s[blk], colS[x]);
      colC[x] = 0;
      colS[x] = 0;
    }
  };
  int blockRow = -1;
  for (int y = 1; y < height - 1; y += step) {
    if (y / 12 != blockRow) {
      if (blockRow >= 0) flush(blockRow);
      blockRow = y / 12;
    }
    const uint8_t* u = p + (y - 1) * width;
    const uint8_t* m = u + width;
    const uint8_t* d = m + width;
    int x = 5;
    // Eight pixels a step while their loads (x - 1 .. x + 8) stay in the row.
    for (; x + 7 <= xLast; x += 8) {
      __m128i gx, gy;
      sobel8(u + x, m + x, d + x, gx, gy);
      // Interleaving gx and gy lets one multiply-add give gx * gx + gy * gy per pixel. At most 2 *
      // 1020 * 1020 = 2080800, it fits a 32-bit lane.
      const __m128i lo = _mm_unpacklo_epi16(gx, gy), hi = _mm_unpackhi_epi16(gx, gy);
      const __m128i mLo = _mm_madd_epi16(lo, lo), mHi = _mm_madd_epi16(hi, hi);
      const __m128i a1 = above(mLo, mHi, 1024), a2 = above(mLo, mHi, 4096);
      const __m128i a3 = above(mLo, mHi, 16384), a4 = above(mLo, mHi, 65536);
      const __m128i a5 = above(mLo, mHi, 262144), a6 = above(mLo, mHi, 1048576);
      // The bounds rise, so a mask implies all the lower ones, and "above this bound but not the
      // next" isolates a range. A magnitude of 5000 sets a1 and a2 only and lands in once; 20000
      // also sets a3 and lands in twice.
      const __m128i twice = _mm_or_si128(_mm_andnot_si128(a2, a1), _mm_andnot_si128(a4, a3));
      const __m128i once = _mm_or_si128(_mm_andnot_si128(a3, a2), _mm_andnot_si128(a5, a4));
      const __m128i half = _mm_andnot_si128(a6, a5);
      const __m128i a = scaled(gx, twice, once, half, a6);
      const __m128i b = scaled(gy, twice, once, half, a6);
      const __m128i nb = _mm_sub_epi16(_mm_setzero_si128(), b);
      const __m128i abLo = _mm_unpacklo_epi16(a, b), abHi = _mm_unpackhi_epi16(a, b);
      // a a - b b and a b + b a as multiply-adds, exact in 32 bits.
      const __m128i cLo = _mm_madd_epi16(abLo, _mm_unpacklo_epi16(a, nb));
      const __m128i cHi = _mm_madd_epi16(abHi, _mm_unpackhi_epi16(a, nb));
      const __m128i sLo = _mm_madd_epi16(abLo, _mm_unpacklo_epi16(b, a));
      const __m128i sHi = _mm_madd_epi16(abHi, _mm_unpackhi_epi16(b, a));
      __m128i* pc = reinterpret_cast<__m128i*>(&colC[x]);
      __m128i* ps = reinterpret_cast<__m128i*>(&colS[x]);
      _mm_storeu_si128(pc, _mm_add_epi32(_mm_loadu_si128(pc), cLo));
      _mm_storeu_si128(pc + 1, _mm_add_epi32(_mm_loadu_si128(pc + 1), cHi));
      _mm_storeu_si128(ps, _mm_add_epi32(_mm_loadu_si128(ps), sLo));
      _mm_storeu_si128(ps + 1, _mm_add_epi32(_mm_loadu_si128(ps + 1), sHi));
    }
    // Takes the columns left over from the groups of eight and must give the same numbers as the
    // vector code above.
    for (; x <= xLast; ++x) {
      int gx, gy;
      sobel(p, width, y * width + x, gx, gy);
      const int mm = gx * gx + gy * gy;
      if (mm <= 1024) continue;
      // For gx = 30, gy = 40 the magnitude is 2500 and k is 7; six powers of 4 lie below it, so
      // (3840, 5120) is halved six times to (60, 80), adding -2800 to c and 9600 to s. Multiplying
      // instead of shifting left keeps negative gradients well defined.
      const int k = mm <= 16384 ? 7 : 9;
      int a = gx * (1 << k), b = gy * (1 << k);
      for (int q = 1; mm > q; q *= 4) {
        a >>= 1;
        b >>= 1;
      }
      colC[x] = wrapAdd(colC[x], a * a - b * b);
      colS[x] = wrapAdd(colS[x], 2 * a * b);
    }
  }
  // No change of block row follows the last one, so its sums have to be added here.
  if (blockRow >= 0) flush(blockRow);
#else
  // Without SSE2 each pixel goes straight to its block. Wrapped addition does not depend on the
  // order, so the totals equal those of the column sums.
  for (int y = 1; y < height - 1; y += step) {
    const int rowBlock = (y / 12) * blocksX;
    for (int x = 5; x <= xLast; ++x) {
      int gx, gy;
      sobel(p, width, y * width + x, gx, gy);
      const int m = gx * gx + gy * gy;
      if (m <= 1024) continue;
      const int k = m <= 16384 ? 7 : 9;
      int a = gx * (1 << k), b = gy * (1 << k);
      for (int q = 1; m > q; q *= 4) {
        a >>= 1;
        b >>= 1;
      }
      const int blk = rowBlock + x / 12;
      c[blk] = wrapAdd(c[blk], a * a - b * b);
      s[blk] = wrapAdd(s[blk], 2 * a * b);
    }
  }
#endif
}

// Sets the orientation byte and the direction vector of every block from the gradient sums of its
// 3 x 3 neighbourhood, cut off at the grid edge. buf needs 2 * blockCount entries and keeps the s
// sums, then the c sums. Mode 1 also refills counters 0 to 9 with a histogram of the single
// blocks' gradient strength, taken before the smoothing.
void Fingerprint::calculateOrientations(GrayImage* img, int32_t* buf, int mode) {
  int32_t* s = buf;
  int32_t* c = buf + blockCount;
  calculateBlockGradients(img->getImageArray(), s, c);
  if (mode == 1) std::fill(counters, counters + 10, 0);
  static const int kBands[10] = {0, 15, 63, 127, 255, 511, 1023, 2047, 4095, 8191};
  for (int by = blocksY - 1; by >= 0; --by) {
    for (int bx = blocksX - 1; bx >= 0; --bx) {
      const int blk = by * blocksX + bx;
      if (mode == 1) {
        int u, v;
        // Half the rows give about half the sum, hence 9 instead of 10. Without the prefilter a
        // further quarter is added, 1/512 + 1/2048 of the sum.
        if (settings->rowSubsampling) {
          u = s[blk] >> 9;
          v = c[blk] >> 9;
          if (!settings->fftPrefilter) {
            u += s[blk] >> 11;
            v += c[blk] >> 11;
          }
        } else {
          u = s[blk] >> 10;
          v = c[blk] >> 10;
        }
        u = std::min(u, 32767);
        v = std::min(v, 32767);
        // The squares wrap as the 32-bit original does; a wrapped negative sum roots to 0.
        const uint32_t sq = static_cast<uint32_t>(v) * static_cast<uint32_t>(v) +
                            static_cast<uint32_t>(u) * static_cast<uint32_t>(u);
        const int r = iSqrt(static_cast<int32_t>(sq));
        for (int i = 0; i < 10; ++i) {
          // Counts every bound that is passed: r = 100 raises counters 0, 1 and 2, and toBands
          // later leaves it only in counter 2, the band from 64 to 127.
          if (r > kBands[i]) ++counters[i];
        }
      }
      int32_t ss = 0, sc = 0;
      for (int j = std::max(by - 1, 0); j <= std::min(by + 1, blocksY - 1); ++j) {
        for (int i = std::max(bx - 1, 0); i <= std::min(bx + 1, blocksX - 1); ++i) {
          ss = wrapAdd(ss, s[j * blocksX + i] >> 1);
          sc = wrapAdd(sc, c[j * blocksX + i] >> 1);
        }
      }
      // Only the cosine sum changes sign. The gradient runs across the ridge, which is half a turn
      // in doubled angles, and gy points up while image rows count down, which flips the sine sum
      // back.
      const DoubledAngle a{lookupAngle(-sc, ss)};
      orientationMap[blk] = toOrientationByte(a).steps;
      int cs, sn;
      lookupCosSin(ridgeDirection(a).steps, cs, sn);
      orientationVectors[blk] = OVect2D{static_cast<int16_t>(-cs), static_cast<int16_t>(-sn)};
    }
  }
  if (mode == 1) toBands(counters, 0);
}

// The three steps share ints and must run in this order: the first fills it with smoothed cell
// strengths, the second reads them, and the third turns them into column prefix sums while
// building cellMap. Afterwards ints no longer holds cell strengths.
void Fingerprint::decideBackground3(GrayImage* img, const OVect2D* vectors, int32_t* ints,
                                    int offset) {
  calculateBlockQuality2(img, ints, vectors);
  int noise = 0, contrast = 0;
  calculateNoiseAndContrast(img, ints, noise, contrast);
  calculateBlockPixelType(noise, contrast, ints, offset);
}

// Sums, per 4-pixel cell, how strongly the gradient runs across the block's ridge direction.
// Texture that follows the given orientation scores high, while edges in other directions count
// less.
void Fingerprint::calculateBlockQuality2(GrayImage* img, int32_t* ints, const OVect2D* vectors) {
  std::memset(ints, 0, sizeof(int32_t) * cellCount);
  const uint8_t* p = img->getImageArray();
  const int left = borders->getLeftBorder(), right = borders->getRightBorder();
  const int top = borders->getTopBorder(), bottom = borders->getBottomBorder();
  // The range starts up to 8 pixels, two cells, outside the left border but not before column 1,
  // because sobel reads the pixel to the left. The end is exclusive, so width - 1 leaves width - 2
  // as the last column.
  int xs = std::max(left - 8, 1);
  int xe = std::min(width - 1, width + 10 - right);
  if (settings->shiftImage) {
    xs += 2;
    xe += 2;
  }
  // Small right borders would reach past the row (and past the last cell and block).
  xe = std::min(xe, width - 1);
  const int ys = std::max(top - 8, 1);
  const int ye = std::min(height - 1, height + 10 - bottom);
  for (int y = ys; y < ye; ++y) {
    for (int x = xs; x < xe; ++x) {
      int gx, gy;
      sobel(p, width, y * width + x, gx, gy);
      // Drops weak gradients so that faint noise in flat areas does not add up to a cell strength.
      if (std::abs(gx) + std::abs(gy) <= 48) continue;
      const OVect2D& v = vectors[(y / 12) * blocksX + x / 12];
      // The part of the gradient across v, a cross product; its sign is plus because gy is upper
      // minus lower while v counts y downwards. The absolute value below makes it irrelevant which
      // of the two opposite ridge directions v holds.
      const int q = (v.y * gx + v.x * gy) >> 14;
      ints[(y / 4) * cellsX + x / 4] += std::abs(q) >> 1;
    }
  }
  // Summing along the rows and then along the columns of that result gives 5 x 5 cell sums with
  // two cheap passes.
  for (int r = 0; r < cellsY; ++r) boxSum5(ints + r * cellsX, cellsX, 1);
  for (int c = 0; c < cellsX; ++c) boxSum5(ints + c, cellsY, cellsX);
}

// Splits the pixels into ridge and background by cell strength, then takes contrast as the mean
// distance from 128 on ridges and noise as the mean step between neighbours elsewhere. It starts
// with the strictest threshold and relaxes it until ridges make up more than a third; if none
// reaches that, the values of the last threshold stand.
void Fingerprint::calculateNoiseAndContrast(GrayImage* img, const int32_t* ints, int& noise,
                                            int& contrast) {
  const uint8_t* p = img->getImageArray();
  const int x0 = std::max<int>(borders->getLeftBorder(), 1);
  // Stays below width - 1 because the noise term reads row[x + 1].
  const int x1 = std::min(width - 1, width - 1 - borders->getRightBorder());
  static const int kThresholds[3] = {36, 20, 4};
  for (int t : kThresholds) {
    int64_t contrastSum = 0, noiseSum = 0;
    int ridge = 0, background = 0;
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = p + y * width;
      const int32_t* cells = ints + (y / 4) * cellsX;
      for (int x = x0; x < x1; x += 2) {
        // The shift makes a threshold of 36 mean a cell strength of at least 37 * 32 = 1184.
        if ((cells[x / 4] >> 5) > t) {
          contrastSum += std::abs(row[x] - 128);
          ++ridge;
        } else {
          noiseSum += std::abs(row[x] - row[x + 1]);
          ++background;
        }
      }
    }
    contrast = static_cast<int>(contrastSum / std::max(ridge, 1));
    noise = static_cast<int>(noiseSum / std::max(background, 1));
    if (3 * ridge > ridge + background) break;
  }
  // Replaces a zero mean, which also results when no pixel counted as ridge, so the caller gets a
  // nonzero contrast.
  if (contrast == 0) contrast = 72;
}

void Fingerprint::calculateBlockPixelType(int noise, int /*contrast*/, int32_t* ints,
                                          int offset) {
  std::memset(cellMap, 0, static_cast<size_t>(cellCount));
  std::fill(counters + 10, counters + 20, 0);
  // The factor 9 matches the nine cells summed below, so the inner value is a limit per cell. With
  // offset 0, noise 10 gives 9 * 350 = 3150, noise 3 falls to the floor of 9 * 150 = 1350, and
  // noise above 18 raises it no further.
  const int t = 9 * std::max(offset + 35 * std::min(noise, 18), 150);
  // Turns each column into running sums from the top, so a three-row sum becomes one subtraction.
  // Rows must be handled downwards, since each one builds on the finished row above.
  for (int r = 1; r < cellsY; ++r) {
    for (int c = 0; c < cellsX; ++c) ints[r * cellsX + c] += ints[(r - 1) * cellsX + c];
  }
  static const int kGreater[7] = {3, 15, 63, 255, 1023, 2047, 4095};
  static const int kAtLeast[3] = {8192, 16384, 32768};
  // Starts at 3 because the subtraction needs row r - 3. The window ends at (r, c) and its result
  // goes to its centre (r - 1, c - 1), so cells of the outermost rows and columns stay 0.
  for (int r = 3; r < cellsY; ++r) {
    for (int c = 3; c < cellsX; ++c) {
      int v = 0;
      for (int k = c - 2; k <= c; ++k) v += ints[r * cellsX + k] - ints[(r - 3) * cellsX + k];
      for (int i = 0; i < 7; ++i) {
        if (v > kGreater[i]) ++counters[10 + i];
      }
      for (int i = 0; i < 3; ++i) {
        if (v >= kAtLeast[i]) ++counters[17 + i];
      }
      if (v > t) cellMap[(r - 1) * cellsX + (c - 1)] = 1;
    }
  }
  toBands(counters, 10);
}

// Scores each cell by its dark pixels plus 2 for every row in which its group of eight pixels
// spans more than rangeThreshold. A score above 1 marks the cell, and a 3 x 3 vote over the marks
// decides the foreground. A cell can reach 4 * (4 + 2) = 24, so the 8-bit score cannot overflow.
void Fingerprint::decideBackgroundSimple(GrayImage* img, int darkThreshold, int rangeThreshold) {
  std::memset(cellMap, 0, static_cast<size_t>(cellCount));
  std::fill(counters + 10, counters + 20, 0);
  const uint8_t* p = img->getImageArray();
  const int y0 = std::max<int>(borders->getTopBorder(), 0);
  const int y1 = height - std::max<int>(borders->getBottomBorder(), 0);
  const int x0 = std::max<int>(borders->getLeftBorder(), 0);
  const int x1 = width - std::max<int>(borders->getRightBorder(), 0);
  static const int kGreater[4] = {0, 1, 2, 3};
  static const int kAtLeast[6] = {7, 9, 14, 31, 91, 211};
  for (int y = y0; y < y1; ++y) {
    int lo = 255, hi = 0, dark = 0;
    uint8_t* cells = cellMap + (y / 4) * cellsX;
    const uint8_t* row = p + y * width;
    // The end of a group of 8 (x % 8 == 7): the range of its pixels in the row marks the cell
    // and the one before it.
    auto rangeEnd = [&](int x, int range) {
      if (range > rangeThreshold) {
        cells[x / 4] = static_cast<uint8_t>(cells[x / 4] + 2);
        if (x > 3) cells[x / 4 - 1] = static_cast<uint8_t>(cells[x / 4 - 1] + 2);
      }
      for (int i = 0; i < 4; ++i) {
        if (range > kGreater[i]) ++counters[10 + i];
      }
      for (int i = 0; i < 6; ++i) {
        if (range >= kAtLeast[i]) ++counters[14 + i];
      }
    };
    // Adds the dark count and the range only at the last pixel of a cell or group, so a piece cut
    // off by the right limit leaves no score.
    auto pixel = [&](int x) {
      const int v = row[x];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      if (v < darkThreshold) ++dark;
      if (x % 4 == 3) {
        cells[x / 4] = static_cast<uint8_t>(cells[x / 4] + dark);
        dark = 0;
      }
      if (x % 8 == 7) {
        rangeEnd(x, hi - lo);
        lo = 255;
        hi = 0;
      }
    };
    int x = x0;
#if defined(__SSE2__)
    // Sixteen pixels from a multiple of 16 on (where the running values are at their start):
    // the two groups' ranges and the four cells' dark counts at once. Cell and counter sums
    // commute, so their order does not matter.
    for (; x < x1 && (x & 15); ++x) pixel(x);
    const __m128i ones = _mm_set1_epi8(-1);
    // Clamped to fit a byte; thresholds outside 1 to 255 are settled by the branches on
    // darkThreshold below.
    const __m128i threshold = _mm_set1_epi8(static_cast<char>(std::clamp(darkThreshold, 1, 255)));
    for (; x + 16 <= x1; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      __m128i mx = v, inv = _mm_xor_si128(v, ones);  // max(255 - v) = 255 - min(v)
      // Folds each half of the register onto itself until its lowest byte holds the maximum of all
      // eight bytes.
      for (int sh : {8, 16, 32}) {
        mx = _mm_max_epu8(mx, _mm_srli_epi64(mx, sh));
        inv = _mm_max_epu8(inv, _mm_srli_epi64(inv, sh));
      }
      const int range0 = (_mm_cvtsi128_si32(mx) & 0xFF) - (255 - (_mm_cvtsi128_si32(inv) & 0xFF));
      const int range1 = (_mm_extract_epi16(mx, 4) & 0xFF) - (255 - (_mm_extract_epi16(inv, 4) & 0xFF));
      // v < threshold: the saturated difference threshold - v is not 0.
      uint32_t darkBits = 0;
      if (darkThreshold > 255) {
        darkBits = 0xFFFF;
      } else if (darkThreshold > 0) {
        darkBits = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(threshold, v), _mm_setzero_si128()))) & 0xFFFFu;
      }
      const uint32_t perCell = static_cast<uint32_t>(ics_bitcount16(darkBits));  // nibble counts
      for (int q = 0; q < 4; ++q) {
        uint8_t& cell = cells[(x + 4 * q) / 4];
        cell = static_cast<uint8_t>(cell + ((perCell >> (4 * q)) & 15u));
      }
      rangeEnd(x + 7, range0);
      rangeEnd(x + 15, range1);
    }
#endif
    for (; x < x1; ++x) pixel(x);
  }
  if (cellsX >= 2 && cellsY >= 2) {
    // Marks from the counts before any rewrite; row 0, column 0 and outside count unmarked.
    uint8_t* marks = new uint8_t[cellCount];
    for (int i = 0; i < cellCount; ++i) marks[i] = cellMap[i] > 1 ? 1 : 0;
    for (int c = 0; c < cellsX; ++c) marks[c] = 0;
    for (int r = 0; r < cellsY; ++r) marks[r * cellsX] = 0;
    for (int r = 1; r < cellsY; ++r) {
      for (int c = 1; c < cellsX; ++c) {
        int n = 0;
        for (int j = std::max(r - 2, 0); j <= r; ++j) {
          for (int i = std::max(c - 2, 0); i <= c; ++i) n += marks[j * cellsX + i];
        }
        cellMap[(r - 1) * cellsX + (c - 1)] = n > 2 ? 1 : 0;
      }
    }
    delete[] marks;
  }
  // Scales the running counts before they are split into bands. Rounding down keeps them in
  // falling order, so no band turns negative.
  for (int i = 10; i < 20; ++i) counters[i] = static_cast<uint16_t>((counters[i] * 7) >> 4);
  toBands(counters, 10);
}

// Turns a map of 0 and 1 into four labels: 1 is inner foreground, 3 foreground close to the
// outside, 2 the outside connected to the edges and 0 a background hole within. The steps build on
// each other: holes and short runs must be settled before the outside spreads, and the outside
// must be complete before step 4 counts it.
void Fingerprint::decideBackgroundZones(uint8_t* map, int16_t* /*scratch*/, int window) {
  const int nx = cellsX, ny = cellsY;
  // 1. Close holes: a 3 x 3 window with at least 7 ones sets its centre.
  {
    // Votes are taken from a copy, so a cell filled here does not help to fill the next one.
    uint8_t* before = new uint8_t[cellCount];
    std::memcpy(before, map, static_cast<size_t>(cellCount));
    for (int r = 3; r < ny; ++r) {
      for (int c = 3; c < nx; ++c) {
        int n = 0;
        for (int j = r - 2; j <= r; ++j) {
          for (int i = c - 2; i <= c; ++i) n += before[j * nx + i] == 1;
        }
        if (n >= 7) map[(r - 1) * nx + (c - 1)] = 1;
      }
    }
    delete[] before;
  }
  // 2. Short runs.
  if (settings->removeShortRuns) {
    const int minRun = settings->minRunLength;
    for (int r = 1; r <= ny - 2; ++r) {
      int c = 0;
      while (c <= nx - 2) {
        if (!map[r * nx + c]) {
          ++c;
          continue;
        }
        int e = c;
        while (e <= nx - 2 && map[r * nx + e]) ++e;
        if (e - c < minRun) std::memset(map + r * nx + c, 0, static_cast<size_t>(e - c));
        c = e;
      }
    }
    // Columns are measured after the rows were cleared, so a cell has to belong to a long enough
    // run in both directions to survive.
    for (int c = 1; c <= nx - 2; ++c) {
      int r = 0;
      while (r <= ny - 2) {
        if (!map[r * nx + c]) {
          ++r;
          continue;
        }
        int e = r;
        while (e <= ny - 2 && map[e * nx + c]) ++e;
        if (e - r < minRun) {
          for (int k = r; k < e; ++k) map[k * nx + c] = 0;
        }
        r = e;
      }
    }
  }
  // 3. Outside zone from the edges and the border margins.
  const int t = std::clamp((borders->getTopBorder() - 110) >> 2, 0, ny - 1);
  // Converts the part of a border beyond 110 pixels into cells: 150 gives 40 >> 2 = 10. Smaller
  // borders clamp to 0, which still marks one row or column at that edge.
  const int b = std::clamp((borders->getBottomBorder() - 110) >> 2, 0, ny - 1);
  const int l = std::clamp((borders->getLeftBorder() - 110) >> 2, 0, nx - 1);
  const int rr = std::clamp((borders->getRightBorder() - 110) >> 2, 0, nx - 1);
  for (int r = 0; r <= t; ++r) std::memset(map + r * nx, 2, static_cast<size_t>(nx));
  for (int r = ny - 1 - b; r <= ny - 1; ++r) std::memset(map + r * nx, 2, static_cast<size_t>(nx));
  for (int r = 1; r <= ny - 1; ++r) {
    uint8_t* row = map + r * nx;
    for (int c = 0; c <= l; ++c) row[c] = 2;
    const int cEnd = nx - 2 - rr;
    for (int c = l + 1; c <= cEnd; ++c) {
      // Spreads the outside into background cells from the left and from above; the backward sweep
      // below adds the right and lower neighbours. Foreground stops it, so an enclosed hole stays
      // 0.
      if (row[c] == 0 && (row[c - 1] == 2 || row[c - nx] == 2)) row[c] = 2;
    }
    const int from = cEnd >= l + 1 ? nx - 1 - rr : l + 1;
    for (int c = from; c <= nx - 1; ++c) row[c] = 2;
  }
  for (int r = ny - 2; r >= 1; --r) {
    for (int c = nx - 2; c >= 0; --c) {
      uint8_t& v = map[r * nx + c];
      if (v == 0 && (map[r * nx + c + 1] == 2 || map[(r + 1) * nx + c] == 2)) v = 2;
    }
  }
  // 4. Foreground near the outside zone or the grid edge.
  const int w = window, h = window / 2;
  {
    // Prefix counts of outside cells.
    int* pre = new int[(nx + 1) * (ny + 1)]();
    // The extra zero row and column let windows at the edge use the same formula as all others.
    for (int r = 0; r < ny; ++r) {
      for (int c = 0; c < nx; ++c) {
        pre[(r + 1) * (nx + 1) + c + 1] = pre[r * (nx + 1) + c + 1] +
                                          pre[(r + 1) * (nx + 1) + c] - pre[r * (nx + 1) + c] +
                                          (map[r * nx + c] == 2);
      }
    }
    for (int r = w; r < ny; ++r) {
      for (int c = w; c < nx; ++c) {
        // Counts the outside cells of the w x w window ending at (r, c) from four table entries.
        // Relabelling 1 as 3 does not disturb later windows, because the table counts only cells
        // with 2.
        const int n = pre[(r + 1) * (nx + 1) + c + 1] - pre[(r + 1 - w) * (nx + 1) + c + 1] -
                      pre[(r + 1) * (nx + 1) + c + 1 - w] + pre[(r + 1 - w) * (nx + 1) + c + 1 - w];
        uint8_t& centre = map[(r - h) * nx + (c - h)];
        if (n > 7 && centre == 1) centre = 3;
      }
    }
    delete[] pre;
  }
  for (int r = 0; r < ny; ++r) {
    for (int c = 0; c < nx; ++c) {
      // Windows do not centre on every cell near the edges, so foreground in the outer h + 1 rows
      // and columns is relabelled here.
      if ((c <= h || c >= nx - 1 - h || r <= h || r >= ny - 1 - h) && map[r * nx + c] == 1) {
        map[r * nx + c] = 3;
      }
    }
  }
}

// Works like calculateOrientations, but on the block sums of a plus weight times those of b, and
// leaves the counters alone. Both images must have this fingerprint's width and height, since
// calculateBlockGradients takes the size from the object.
void Fingerprint::calculateAssistedOrientations(GrayImage* a, GrayImage* b, int weight) {
  int32_t* planes = new int32_t[4 * blockCount];
  int32_t *sa = planes, *ca = planes + blockCount, *sb = planes + 2 * blockCount,
          *cb = planes + 3 * blockCount;
  calculateBlockGradients(a->getImageArray(), sa, ca);
  calculateBlockGradients(b->getImageArray(), sb, cb);
  for (int by = 0; by < blocksY; ++by) {
    for (int bx = 0; bx < blocksX; ++bx) {
      int32_t ss = 0, sc = 0;
      for (int j = std::max(by - 1, 0); j <= std::min(by + 1, blocksY - 1); ++j) {
        for (int i = std::max(bx - 1, 0); i <= std::min(bx + 1, blocksX - 1); ++i) {
          const int k = j * blocksX + i;
          const int32_t s = static_cast<int32_t>(static_cast<uint32_t>(sa[k]) +
                                                 static_cast<uint32_t>(weight) * static_cast<uint32_t>(sb[k]));
          const int32_t c = static_cast<int32_t>(static_cast<uint32_t>(ca[k]) +
                                                 static_cast<uint32_t>(weight) * static_cast<uint32_t>(cb[k]));
          // Shifts by 2, one more than for a single image, to leave room for the second image's
          // share.
          ss = wrapAdd(ss, s >> 2);
          sc = wrapAdd(sc, c >> 2);
        }
      }
      const DoubledAngle ang{lookupAngle(-sc, ss)};
      const int blk = by * blocksX + bx;
      orientationMap[blk] = toOrientationByte(ang).steps;
      int cs, sn;
      lookupCosSin(ridgeDirection(ang).steps, cs, sn);
      orientationVectors[blk] = OVect2D{static_cast<int16_t>(-cs), static_cast<int16_t>(-sn)};
    }
  }
  delete[] planes;
}

// Clears the cells that lie wholly inside the left and right borders: a border of 23 pixels clears
// 5 cells and keeps the sixth, which is partly inside the image. Negative borders clear nothing,
// and the limit of cellsX keeps each memset within its row.
void Fingerprint::clearBackgroundInfo() {
  const int leftCells = std::min((std::max<int>(borders->getLeftBorder(), 0) & ~3) / 4, cellsX);
  const int rightCells = std::clamp<int>(borders->getRightBorder() / 4, 0, cellsX);
  for (int r = 0; r < cellsY; ++r) {
    std::memset(cellMap + r * cellsX, 0, static_cast<size_t>(leftCells));
    std::memset(cellMap + r * cellsX + cellsX - rightCells, 0, static_cast<size_t>(rightCells));
  }
}

// Mean of two angles on a circle of 1024 steps, along the shorter arc. For 1000 and 40 the plain
// mean 520 lies on the wrong side, so half a turn is added: 1032 & 1023 = 8. Exactly opposite
// angles also take the second branch, so 0 and 512 give 768. Inputs must be in 0 to 1023.
int Fingerprint::angleMean1024(int a, int b) {
  const int lo = std::min(a, b), hi = std::max(a, b);
  const int m = (hi + lo + 1) >> 1;
  return hi - lo < lo + 1024 - hi ? m : (m + 512) & 1023;
}

// Rotates the offset of (x, y) from the fixed centre (6144, 6144), which itself maps to (0, 0),
// into axes set by the angle.
void Fingerprint::getCellCoordinates(int x, int y, int angle, int& u, int& v) {
  int c, s;
  lookupCosSin(angle, c, s);
  u = ((6144 - x) * s - (6144 - y) * c) >> 10;
  v = ((6144 - y) * s + (6144 - x) * c) >> 10;
}

// Gives a result from 0 up to but not including b, also for negative a: mod(-1, 3) is 2, where
// fmod would give -1. A b that is zero, negative or not a number returns a unchanged. The number
// of steps grows with the size of a / b.
double Fingerprint::mod(double a, double b) {
  if (!(b > 0)) return a;
  while (a < 0) a += b;
  while (a >= b) a -= b;
  return a;
}
