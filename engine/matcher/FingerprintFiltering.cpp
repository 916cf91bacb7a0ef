// The extractor's image filters: the FFT prefilter on 32 x 32 tiles, the 3 x 3 rank
// prefilter and the Gabor filtering by block orientation and ridge period.
#include <algorithm>
#include <cstring>

#include "engine/matcher/FixedFFT.h"
#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/GaborFilters.h"

// Direction of the frequency vector (a, b), 256 steps a half turn, 0 along a.
const uint8_t fftTable_lookupAngles[256] = {
    0, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128,
    0, 64, 90, 102, 108, 112, 115, 117, 118, 119, 120, 121, 121, 122, 122, 123,
    0, 38, 64, 80, 90, 97, 102, 106, 108, 110, 112, 114, 115, 116, 117, 117,
    0, 26, 48, 64, 76, 84, 90, 95, 99, 102, 104, 107, 108, 110, 111, 112,
    0, 20, 38, 53, 64, 73, 80, 86, 90, 94, 97, 100, 102, 104, 106, 107,
    0, 16, 31, 44, 55, 64, 72, 78, 83, 87, 90, 94, 96, 98, 100, 102,
    0, 14, 26, 38, 48, 57, 64, 70, 76, 80, 84, 88, 90, 93, 95, 97,
    0, 12, 23, 33, 43, 51, 58, 64, 70, 75, 79, 82, 85, 88, 90, 93,
    0, 11, 20, 30, 38, 46, 53, 59, 64, 69, 73, 77, 80, 83, 86, 88,
    0, 9, 18, 26, 34, 42, 48, 54, 59, 64, 69, 72, 76, 79, 82, 84,
    0, 8, 16, 24, 31, 38, 44, 50, 55, 60, 64, 68, 72, 75, 78, 80,
    0, 8, 15, 22, 29, 35, 41, 46, 52, 56, 60, 64, 68, 71, 74, 77,
    0, 7, 14, 20, 26, 32, 38, 43, 48, 53, 57, 61, 64, 68, 70, 73,
    0, 6, 13, 19, 24, 30, 36, 40, 45, 50, 54, 57, 61, 64, 67, 70,
    0, 6, 12, 17, 23, 28, 33, 38, 43, 47, 51, 55, 58, 61, 64, 67,
    0, 6, 11, 16, 22, 26, 31, 36, 40, 44, 48, 52, 55, 58, 61, 64,
};

// Q10 gain by angular distance 0..128 from the dominant direction.
const int32_t fftTable_filterCoef[129] = {
    1267, 1267, 1267, 1267, 1267, 1267, 1267, 1267,
    1265, 1262, 1256, 1249, 1239, 1227, 1213, 1197, 1180, 1160, 1139, 1116, 1092, 1066,
    1038, 1010, 980, 950, 918, 886, 853, 820, 786, 752, 718, 684, 651, 617, 584, 552,
    520, 490, 460, 431, 403, 377, 353, 329, 308, 288, 270, 253, 239, 227, 216, 208,
    202, 198,
    196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196,
    196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196,
    196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196,
    196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196, 196,
    196, 196, 196, 196, 196,
};

namespace {

void filterTile(uint8_t* p, int width, int x0, int y0, FixedFFTWork& work) {
  int32_t tile[32][32];
  int32_t* rows[32];
  for (int i = 0; i < 32; ++i) {
    rows[i] = tile[i];
    for (int j = 0; j < 32; ++j) tile[i][j] = 2 * p[(y0 + j) * width + x0 + i];
  }
  rdft2d_(1, rows, work.t, work.ip, work.w);
  // Energy per direction bin over the disc of radius 16; sums wrap as 32-bit words.
  uint32_t sum[32] = {};
  int count[32] = {};
  for (int i = 0; i < 32; ++i) {
    if (i == 16) continue;
    const int s = i <= 16 ? i : i - 32;
    for (int m = 0; m < 16; ++m) {
      if (i == 0 && m == 0) continue;
      if (m * m + s * s >= 256) continue;
      const uint32_t re = static_cast<uint32_t>(tile[i][2 * m] >> 2);
      const uint32_t im = static_cast<uint32_t>(tile[i][2 * m + 1] >> 2);
      const uint32_t e = re * re + im * im;
      const int d = s >= 0 ? fftTable_lookupAngles[m + 16 * s]
                           : 256 - fftTable_lookupAngles[m + 16 * (-s)];
      const int bin = (d >> 3) & 31;
      sum[bin] += e;
      ++count[bin];
    }
  }
  int mean[32];
  for (int b = 0; b < 32; ++b) {
    mean[b] = count[b] ? static_cast<int32_t>(sum[b]) / count[b] : 0;
  }
  int dominant = 0, best = 0;
  for (int b = 0; b < 32; ++b) {
    const int64_t sm = (static_cast<int64_t>(mean[(b + 30) & 31]) + 2LL * mean[(b + 31) & 31] +
                        4LL * mean[b] + 2LL * mean[(b + 1) & 31] + mean[(b + 2) & 31]) >> 3;
    if (sm > best) {
      best = static_cast<int>(std::min<int64_t>(sm, INT32_MAX));
      dominant = b;
    }
  }
  const int centre = 8 * dominant + 4;
  for (int i = 0; i < 32; ++i) {
    for (int m = 0; m < 16; ++m) {
      if (i == 0 && m == 0) continue;
      if (i == 16) {
        tile[i][2 * m] = 0;
        tile[i][2 * m + 1] = 0;
        continue;
      }
      const int a = i < 16 ? fftTable_lookupAngles[m + 16 * i]
                           : (256 - fftTable_lookupAngles[m + 16 * (32 - i)]) & 255;
      const int dist = std::min((centre - a) & 255, (a - centre) & 255);
      const int64_t g = fftTable_filterCoef[dist];
      tile[i][2 * m] = static_cast<int32_t>((g * tile[i][2 * m] + 512) >> 10);
      tile[i][2 * m + 1] = static_cast<int32_t>((g * tile[i][2 * m + 1] + 512) >> 10);
    }
  }
  rdft2d_(-1, rows, work.t, work.ip, work.w);
  for (int i = 4; i <= 27; ++i) {
    for (int j = 4; j <= 27; ++j) {
      p[(y0 + j) * width + x0 + i] = static_cast<uint8_t>(std::clamp(tile[i][j] >> 10, 0, 255));
    }
  }
}

}  // namespace

void Fingerprint::fftPrefiltering(GrayImage* img, const FingerprintBorders* b) {
  const int width = img->getWidth(), height = img->getHeight();
  const int xs = std::max(b->getLeftBorder() - 4, 0);
  const int xe = std::min(width - b->getRightBorder() - 4, width - 32);
  const int ys = std::max(b->getTopBorder() - 4, 0);
  const int ye = std::min(height - b->getBottomBorder() - 4, height - 32);
  if (xs > xe || ys > ye) return;
  FixedFFTWork work;
  uint8_t* p = img->getImageArray();
  for (int y0 = ys; y0 <= ye; y0 += 24) {
    for (int x0 = xs; x0 <= xe; x0 += 24) filterTile(p, width, x0, y0, work);
  }
}

void Fingerprint::openingPrefiltering(const uint8_t* src, uint8_t* dst) {
  // The running list keeps the three largest values seen, largest first; a new value
  // displaces the entries below it. Its middle entry is the second largest of the nine.
  std::memcpy(dst, src, static_cast<size_t>(pixelCount));
  for (int y = 1; y < height - 1; ++y) {
    for (int x = 1; x < width - 1; ++x) {
      int top[3] = {-1, -1, -1};
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int v = src[(y + dy) * width + x + dx];
          if (v > top[0]) {
            top[2] = top[1];
            top[1] = top[0];
            top[0] = v;
          } else if (v > top[1]) {
            top[2] = top[1];
            top[1] = v;
          } else if (v > top[2]) {
            top[2] = v;
          }
        }
      }
      dst[y * width + x] = static_cast<uint8_t>(top[1]);
    }
  }
}

void Fingerprint::filtering(uint8_t* dst, const uint8_t* src, const uint8_t* periods, int shift,
                            int interpolation) {
  const int lastRow = 12 * (blocksY - 1) + 5 < height ? blocksY - 1 : blocksY - 2;
  const int lastCol = width > 12 * (blocksX - 1) + 5 ? blocksX - 1 : blocksX - 2;
  const bool subsample = settings->rowSubsampling != 0;
  const int offset = settings->gaborOffset;
  const int sh = std::clamp(shift, 0, 31);
  int16_t kernel[13][13];  // int8 taps: 16-bit products of a tap and a pixel are exact
  int loaded = -1;  // filter index * 2 + mirroring of the kernel in `kernel`
  for (int by = 1; by < lastRow; ++by) {
    for (int bx = 1; bx < lastCol; ++bx) {
      const int blk = by * blocksX + bx;
      const int k = std::clamp(((periods[blk] + 4) >> 3) - 4, 0, 12);
      const GaborClass o = toGaborClass(OrientationByte{orientationMap[blk]});
      const bool mirrored = o.index > 8;
      const int f = (mirrored ? 16 - o.index : o.index) + 9 * k;
      if (loaded != 2 * f + mirrored) {
        loaded = 2 * f + mirrored;
        const int8_t* taps = gaborFilters[f];
        for (int r = 0; r < 13; ++r) {
          for (int c = 0; c < 13; ++c) {
            const int cc = mirrored ? 12 - c : c;
            kernel[r][c] = r <= 6 ? taps[13 * r + cc] : taps[13 * (12 - r) + 12 - cc];
          }
        }
      }
      for (int yy = 0; yy < 12; ++yy) {
        if (subsample && (yy & 1) && yy != 11) continue;
        const int y = 12 * by + yy;
        const uint8_t* cells = cellMap + (y / 4) * cellsX;
        // Background cells keep dst as it is: a row with none to write costs nothing.
        if (cells[3 * bx] == 2 && cells[3 * bx + 1] == 2 && cells[3 * bx + 2] == 2) continue;
        // The block's 12 outputs of this row together: each tap times 12 neighbouring
        // pixels, a loop the compiler turns into vector lanes (integer sums, any order).
        int32_t s[12] = {};
        for (int r = 0; r < 13; ++r) {
          const uint8_t* row = src + (y - 6 + r) * width + 12 * bx - 6;
          const int16_t* kr = kernel[r];
          for (int c = 0; c < 13; ++c) {
            const int16_t t = kr[c];
            for (int q = 0; q < 12; ++q) s[q] += static_cast<int16_t>(t * static_cast<int16_t>(row[c + q]));
          }
        }
        for (int q = 0; q < 12; ++q) {
          const int x = 12 * bx + q;
          if (cells[x / 4] == 2) continue;
          dst[y * width + x] = static_cast<uint8_t>(std::clamp(offset + (s[q] >> sh), 0, 255));
        }
      }
    }
  }
  if (subsample && height - 1 > 13) {
    for (int y = 13; y < height - 1; ++y) {
      const int off = y % 12;
      if (!(off & 1) || off == 11) continue;
      const uint8_t* u = dst + (y - 1) * width;
      const uint8_t* d = dst + (y + 1) * width;
      uint8_t* o = dst + y * width;
      for (int x = 0; x < width; ++x) {
        if (interpolation == 1) {
          const int xl = std::max(x - 1, 0), xr = std::min(x + 1, width - 1);
          o[x] = static_cast<uint8_t>((u[xl] + 2 * u[x] + u[xr] + d[xl] + 2 * d[x] + d[xr]) >> 3);
        } else {
          o[x] = static_cast<uint8_t>((u[x] + d[x]) >> 1);
        }
      }
    }
  }
}
