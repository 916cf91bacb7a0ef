// The extractor's image filters: the FFT prefilter on 32 x 32 tiles, the 3 x 3 rank
// prefilter and the Gabor filtering by block orientation and ridge period.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/matcher/FixedFFT.h"
#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/GaborFilters.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // The frequency vectors' directions are orientations, counted as orientation bytes are.
  const OrientationByte centre{static_cast<uint8_t>(8 * dominant + 4)};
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
      const int dist = angleDistance(centre, OrientationByte{static_cast<uint8_t>(a)});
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

namespace {

#if defined(__SSE2__)
// Row y of the source as pixel pairs (p[x], p[x + 1]) in two 16-bit lanes (the pixel after the
// last one 0): four neighbouring pairs times a tap pair make four outputs' two products and
// their sum in one multiply-add, exact in 32 bits.
void pairRow(const uint8_t* p, int width, uint32_t* out) {
  const __m128i z = _mm_setzero_si128();
  int x = 0;
  for (; x + 16 < width; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x + 1));
    const __m128i alo = _mm_unpacklo_epi8(a, z), ahi = _mm_unpackhi_epi8(a, z);
    const __m128i blo = _mm_unpacklo_epi8(b, z), bhi = _mm_unpackhi_epi8(b, z);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_unpacklo_epi16(alo, blo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 4), _mm_unpackhi_epi16(alo, blo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8), _mm_unpacklo_epi16(ahi, bhi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 12), _mm_unpackhi_epi16(ahi, bhi));
  }
  for (; x < width; ++x) out[x] = p[x] | (x + 1 < width ? static_cast<uint32_t>(p[x + 1]) << 16 : 0u);
}

// Sum of the 13 x 13 window products of four neighbouring outputs; rows[r] points at the pair
// of the window's first column in kernel row r.
inline __m128i cellSum(const uint32_t* const* rows, const __m128i (*taps)[7], int o) {
  __m128i acc = _mm_setzero_si128();
  for (int r = 0; r < 13; ++r) {
    const uint32_t* q = rows[r] + o;
    for (int j = 0; j < 7; ++j) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2 * j));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(v, taps[r][j]));
    }
  }
  return acc;
}

// The three cells of a block row together: each tap pair loaded once for all three.
inline void blockSums(const uint32_t* const* rows, const __m128i (*taps)[7], __m128i& s0,
                      __m128i& s1, __m128i& s2) {
  __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0;
  for (int r = 0; r < 13; ++r) {
    const uint32_t* q = rows[r];
    for (int j = 0; j < 7; ++j) {
      const __m128i t = taps[r][j];
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2 * j)), t));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2 * j + 4)), t));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2 * j + 8)), t));
    }
  }
  s0 = a0;
  s1 = a1;
  s2 = a2;
}

// clamp(offset + (s >> shift), 0, 255) of four sums into four bytes: the saturating packs
// clamp to 16 bits and then to 0 .. 255, the same as one clamp.
inline void storeCell(uint8_t* d, __m128i s, __m128i shift, __m128i offset) {
  const __m128i v = _mm_add_epi32(_mm_sra_epi32(s, shift), offset);
  const __m128i b = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
  const uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(b));
  std::memcpy(d, &w, 4);
}
#endif

}  // namespace

void Fingerprint::filtering(uint8_t* dst, const uint8_t* src, const uint8_t* periods, int shift,
                            int interpolation) {
  const int lastRow = 12 * (blocksY - 1) + 5 < height ? blocksY - 1 : blocksY - 2;
  const int lastCol = width > 12 * (blocksX - 1) + 5 ? blocksX - 1 : blocksX - 2;
  const bool subsample = settings->rowSubsampling != 0;
  const int offset = settings->gaborOffset;
  const int sh = std::clamp(shift, 0, 31);
#if defined(__SSE2__)
  // Tap pairs (2 j, 2 j + 1) of each kernel row in every 32-bit lane, tap 13 zero.
  __m128i taps[13][7];
  // Pixel pairs of the 24 source rows of a block row, row y in slot y % 24: the next block
  // row needs 12 new rows, which take the slots of the 12 it no longer reads.
  const int stride = width + 4;
  std::vector<uint32_t> pairs(static_cast<size_t>(24) * stride);
  int pairedUpTo = 0;  // rows below this one are in the ring
  const __m128i shiftV = _mm_cvtsi32_si128(sh);
  const __m128i offsetV = _mm_set1_epi32(offset);
#else
  int16_t kernel[13][13];  // int8 taps: 16-bit products of a tap and a pixel are exact
#endif
  int loaded = -1;  // filter index * 2 + mirroring of the kernel in `kernel`
  for (int by = 1; by < lastRow; ++by) {
#if defined(__SSE2__)
    if (lastCol > 1) {
      pairedUpTo = std::max(pairedUpTo, 12 * by - 6);
      for (; pairedUpTo < 12 * by + 18; ++pairedUpTo) {
        pairRow(src + pairedUpTo * width, width, &pairs[(pairedUpTo % 24) * stride]);
      }
    }
#endif
    for (int bx = 1; bx < lastCol; ++bx) {
      const int blk = by * blocksX + bx;
      const int k = std::clamp(((periods[blk] + 4) >> 3) - 4, 0, 12);
      const GaborClass o = toGaborClass(OrientationByte{orientationMap[blk]});
      const bool mirrored = o.index > 8;
      const int f = (mirrored ? 16 - o.index : o.index) + 9 * k;
      if (loaded != 2 * f + mirrored) {
        loaded = 2 * f + mirrored;
        const int8_t* t = gaborFilters[f];
#if defined(__SSE2__)
        for (int r = 0; r < 13; ++r) {
          int16_t row[14];
          for (int c = 0; c < 13; ++c) {
            const int cc = mirrored ? 12 - c : c;
            row[c] = r <= 6 ? t[13 * r + cc] : t[13 * (12 - r) + 12 - cc];
          }
          row[13] = 0;
          for (int j = 0; j < 7; ++j) {
            taps[r][j] = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(row[2 * j]) |
                                                             (static_cast<uint32_t>(static_cast<uint16_t>(row[2 * j + 1])) << 16)));
          }
        }
#else
        for (int r = 0; r < 13; ++r) {
          for (int c = 0; c < 13; ++c) {
            const int cc = mirrored ? 12 - c : c;
            kernel[r][c] = r <= 6 ? t[13 * r + cc] : t[13 * (12 - r) + 12 - cc];
          }
        }
#endif
      }
      for (int yy = 0; yy < 12; ++yy) {
        if (subsample && (yy & 1) && yy != 11) continue;
        const int y = 12 * by + yy;
        const uint8_t* cells = cellMap + (y / 4) * cellsX;
        // Background cells keep dst as it is: a row with none to write costs nothing.
        const bool out0 = cells[3 * bx] == 2, out1 = cells[3 * bx + 1] == 2, out2 = cells[3 * bx + 2] == 2;
        if (out0 && out1 && out2) continue;
#if defined(__SSE2__)
        const uint32_t* rows[13];
        for (int r = 0; r < 13; ++r) rows[r] = &pairs[((y - 6 + r) % 24) * stride] + 12 * bx - 6;
        uint8_t* d = dst + y * width + 12 * bx;
        if (!out0 && !out1 && !out2) {
          __m128i s0, s1, s2;
          blockSums(rows, taps, s0, s1, s2);
          storeCell(d, s0, shiftV, offsetV);
          storeCell(d + 4, s1, shiftV, offsetV);
          storeCell(d + 8, s2, shiftV, offsetV);
        } else {
          if (!out0) storeCell(d, cellSum(rows, taps, 0), shiftV, offsetV);
          if (!out1) storeCell(d + 4, cellSum(rows, taps, 4), shiftV, offsetV);
          if (!out2) storeCell(d + 8, cellSum(rows, taps, 8), shiftV, offsetV);
        }
#else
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
#endif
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
