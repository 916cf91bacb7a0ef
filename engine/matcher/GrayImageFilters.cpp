// Neighbourhood operations of GrayImage. Every output pixel is decided from the values the
// image held before the operation; each operation keeps copies of the rows it still needs.
#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/matcher/GrayImage.h"
#include "engine/matcher/NumericalConstants.h"

namespace {

inline size_t at(int x, int y, int stride) {
  return static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x);
}

int wordsPerRow(int width) { return (width + 15) / 16; }

}  // namespace

int GrayImage::sobelX(int x, int y) const {
  const uint8_t* p = pixels;
  const int w = width;
  return p[at(x + 1, y - 1, w)] + 2 * p[at(x + 1, y, w)] + p[at(x + 1, y + 1, w)] -
         p[at(x - 1, y - 1, w)] - 2 * p[at(x - 1, y, w)] - p[at(x - 1, y + 1, w)];
}

int GrayImage::sobelY(int x, int y) const {
  const uint8_t* p = pixels;
  const int w = width;
  return p[at(x - 1, y - 1, w)] + 2 * p[at(x, y - 1, w)] + p[at(x + 1, y - 1, w)] -
         p[at(x - 1, y + 1, w)] - 2 * p[at(x, y + 1, w)] - p[at(x + 1, y + 1, w)];
}

// Bilinear sample, positions in 1024ths; the weights total 2^20, truncated once.
int GrayImage::getPrecisePixel(int x, int y) const {
  const size_t i = at(x >> 10, y >> 10, width);
  const int fx = x & 1023, fy = y & 1023;
  const uint8_t* p = pixels;
  return ((p[i + width] * (1024 - fx) + p[i + width + 1] * fx) * fy +
          (p[i] * (1024 - fx) + p[i + 1] * fx) * (1024 - fy)) >> 20;
}

namespace {

// One bilinear output pixel at (sx, sy) in 8.8 of a width x height source with stride
// `stride`; the weights total 2^16, truncated once.
inline uint8_t bilinear(const uint8_t* src, int stride, int width, int height, int64_t sx,
                        int64_t sy) {
  const int x0 = static_cast<int>(sx >> 8), y0 = static_cast<int>(sy >> 8);
  const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
  const int64_t a0 = int64_t{x1} * 256 - sx, b0 = int64_t{y1} * 256 - sy;
  const int64_t top = src[at(x1, y0, stride)] * (256 - a0) + src[at(x0, y0, stride)] * a0;
  const int64_t bottom = src[at(x1, y1, stride)] * (256 - a0) + src[at(x0, y1, stride)] * a0;
  return static_cast<uint8_t>((bottom * (256 - b0) + top * b0) >> 16);
}

}  // namespace

void GrayImage::resizeImage(GrayImage* target) const {
  if (!target || width < 1 || height < 1) return;
  const int nw = target->width, nh = target->height;
  if (nw < 1 || nh < 1) return;
  const int64_t stepX = int64_t{width} * 256 / nw, stepY = int64_t{height} * 256 / nh;
  uint8_t* out = target->pixels;
  for (int y = 0; y < nh; ++y)
    for (int x = 0; x < nw; ++x)
      out[at(x, y, nw)] = bilinear(pixels, width, width, height, x * stepX, y * stepY);
}

void GrayImage::enlargeImageInPlace(uint8_t* buffer, int width, int height, int newWidth,
                                    int newHeight) {
  // A smaller target would overwrite source pixels before they are read.
  if (!buffer || width < 1 || height < 1 || newWidth < width || newHeight < height) return;
  const int64_t stepX = int64_t{width} * 256 / newWidth, stepY = int64_t{height} * 256 / newHeight;
  for (int y = newHeight - 1; y >= 0; --y)
    for (int x = newWidth - 1; x >= 0; --x)
      buffer[at(x, y, newWidth)] = bilinear(buffer, width, width, height, x * stepX, y * stepY);
}

namespace {

// Morphology by count. history[x] keeps one bit per window row of column x (oldest row
// in the highest bit), built from the rows before they are changed.
template <int kRows>
void morphology(uint8_t* buffer, int width, int height, int threshold, bool erode,
                uint8_t* history, int firstRow, int lastRow, int lastColumn) {
  constexpr int kHalf = kRows / 2;
  constexpr uint32_t kMask = (1u << kRows) - 1;
  auto bit = [&](int x, int y) -> uint32_t {
    return (y >= 0 && y < height) ? (buffer[at(x, y, width)] & 1u) : 0u;
  };
  for (int x = 0; x < width; ++x) {
    uint32_t h = 0;
    for (int y = firstRow - kHalf; y < firstRow + kHalf; ++y) h = (h << 1) | bit(x, y);
    history[x] = static_cast<uint8_t>(h);
  }
  for (int y = firstRow; y <= lastRow; ++y) {
    for (int x = 0; x < width; ++x)
      history[x] = static_cast<uint8_t>(((history[x] << 1) | bit(x, y + kHalf)) & kMask);
    for (int x = 0; x <= lastColumn; ++x) {
      uint32_t window = 0;
      for (int dx = -kHalf; dx <= kHalf; ++dx) {
        const int cx = x + dx;
        const uint32_t column = (cx >= 0 && cx < width) ? history[cx] : 0u;
        window = (window << kRows) | column;
      }
      const int n = ics_bitcount(window);
      uint8_t& p = buffer[at(x, y, width)];
      if (erode && n < threshold) p = 0;
      if (!erode && n >= threshold) p = 1;
    }
  }
}

void morphology3(uint8_t* buffer, int width, int height, int threshold, bool erode) {
  if (!buffer || width < 1 || height < 1) return;
  std::vector<uint8_t> history(static_cast<size_t>(width));
  morphology<3>(buffer, width, height, threshold, erode, history.data(), 0, height - 1,
                width - 1);
}

void morphology5(uint8_t* buffer, int width, int height, int threshold, bool erode,
                 uint8_t* work) {
  if (!buffer || !work || height < 5 || width < 3) return;
  morphology<5>(buffer, width, height, threshold, erode, work, 2, height - 3, width - 3);
}

}  // namespace

void GrayImage::erodeArray(uint8_t* buffer, int width, int height, int threshold, uint8_t* work) {
  morphology5(buffer, width, height, threshold, true, work);
}

void GrayImage::dilateArray(uint8_t* buffer, int width, int height, int threshold,
                            uint8_t* work) {
  morphology5(buffer, width, height, threshold, false, work);
}

void GrayImage::erodeArray3(uint8_t* buffer, int width, int height, int threshold) {
  morphology3(buffer, width, height, threshold, true);
}

void GrayImage::dilateArray3(uint8_t* buffer, int width, int height, int threshold) {
  morphology3(buffer, width, height, threshold, false);
}

namespace {

// Copies of three consecutive rows as they were before filtering, rotated down the image
// so that each row is copied once.
class RowWindow {
 public:
  RowWindow(const uint8_t* first, const uint8_t* second, size_t width)
      : rows_(3 * width), width_(width) {
    above = rows_.data();
    here = above + width;
    below = here + width;
    std::memcpy(above, first, width);
    std::memcpy(here, second, width);
  }
  void load(const uint8_t* next) { std::memcpy(below, next, width_); }
  void rotate() {
    std::swap(above, here);
    std::swap(here, below);
  }
  uint8_t* above;
  uint8_t* here;
  uint8_t* below;

 private:
  std::vector<uint8_t> rows_;
  size_t width_;
};

// The median of five by min and max alone: of the two sorted pairs the smaller low and the
// larger high cannot be the median, and the median of the other two with e is.
template <class V, class Min, class Max>
inline V median5(V a, V b, V c, V d, V e, Min mn, Max mx) {
  const V l = mx(mn(a, b), mn(c, d));
  const V h = mn(mx(a, b), mx(c, d));
  return mx(mn(l, h), mn(mx(l, h), e));
}

inline int median5(int a, int b, int c, int d, int e) {
  return median5(
      a, b, c, d, e, [](int x, int y) { return std::min(x, y); }, [](int x, int y) { return std::max(x, y); });
}

// (m (256 - strength) + p strength) >> 8 for one pixel.
inline uint8_t blend(int m, int p, int strength) {
  return static_cast<uint8_t>((m * (256 - strength) + p * strength) >> 8);
}

}  // namespace

void GrayImage::medianFilter(int strength) {
  if (height < 3 || width < 3) return;
  RowWindow rows(pixels, pixels + width, static_cast<size_t>(width));
  for (int y = 1; y <= height - 2; ++y) {
    rows.load(pixels + at(0, y + 1, width));
    uint8_t* out = pixels + at(0, y, width);
    const uint8_t* here = rows.here;
    const uint8_t* above = rows.above;
    const uint8_t* below = rows.below;
    int x = 1;
#if defined(__SSE2__)
    // Within 0..256 both weights and the weighted sum fit 16 unsigned bits.
    if (strength >= 0 && strength <= 256) {
      const __m128i keep = _mm_set1_epi16(static_cast<short>(strength));
      const __m128i take = _mm_set1_epi16(static_cast<short>(256 - strength));
      const __m128i zero = _mm_setzero_si128();
      auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
      auto mn = [](__m128i u, __m128i v) { return _mm_min_epu8(u, v); };
      auto mx = [](__m128i u, __m128i v) { return _mm_max_epu8(u, v); };
      for (; x + 17 <= width; x += 16) {  // reads here[x - 1 .. x + 16]
        const __m128i p = load(here + x);
        const __m128i m = median5(p, load(here + x - 1), load(here + x + 1), load(above + x), load(below + x), mn, mx);
        const __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(m, zero), take),
                                         _mm_mullo_epi16(_mm_unpacklo_epi8(p, zero), keep));
        const __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(m, zero), take),
                                         _mm_mullo_epi16(_mm_unpackhi_epi8(p, zero), keep));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8)));
      }
    }
#endif
    for (; x <= width - 2; ++x) {
      const int p = here[x];
      out[x] = blend(median5(p, here[x - 1], here[x + 1], above[x], below[x]), p, strength);
    }
    rows.rotate();
  }
}

void GrayImage::smooth3() {
  if (width < 1 || height < 1) return;
  // The row above the first repeats it, and the row below the last repeats that.
  RowWindow rows(pixels, pixels, static_cast<size_t>(width));
  for (int y = 0; y < height; ++y) {
    rows.load(pixels + at(0, std::min(y + 1, height - 1), width));
    const uint8_t* above = rows.above;
    const uint8_t* here = rows.here;
    const uint8_t* below = rows.below;
    uint8_t* out = pixels + at(0, y, width);
    for (int x = 0; x < width; ++x) {
      const int l = std::max(x - 1, 0), r = std::min(x + 1, width - 1);
      const int sum = above[l] + above[x] + above[r] + here[l] + here[x] + here[r] + below[l] +
                      below[x] + below[r];
      // 116509 / 2^20 is 1/9 closely enough that sum / 9 truncates the same for sums to 2295.
      out[x] = static_cast<uint8_t>((sum * 116509) >> 20);
    }
    rows.rotate();
  }
}

namespace {

// One running-sum pass along `count` elements spaced `step` apart (see sumLocally).
void runningBoxSum(int* v, int count, size_t step, int size, int* ring) {
  auto e = [&](int i) -> int& { return v[static_cast<size_t>(i) * step]; };
  uint32_t s = 0;  // wraps like the callers' 32-bit sums, without signed overflow
  for (int i = 0; i < size; ++i) {
    ring[i] = e(i);
    s += static_cast<uint32_t>(ring[i]);
  }
  const int half = size / 2;
  for (int i = 0; i <= half; ++i) e(i) = static_cast<int>(s);
  for (int i = size; i < count; ++i) {
    const int slot = i % size;
    s += static_cast<uint32_t>(e(i)) - static_cast<uint32_t>(ring[slot]);
    ring[slot] = e(i);
    e(i - half) = static_cast<int>(s);
  }
  for (int i = count - half; i < count; ++i) e(i) = static_cast<int>(s);
}

}  // namespace

int GrayImage::sumLocally(int* values, int width, int height, int size) {
  if (!values || size < 1 || size > 32 || size > width || size > height) return -1;
  int ring[32];
  for (int y = 0; y < height; ++y)
    runningBoxSum(values + at(0, y, width), width, 1, size, ring);
  for (int x = 0; x < width; ++x)
    runningBoxSum(values + x, height, static_cast<size_t>(width), size, ring);
  return 0;
}

namespace {

void packBits(const uint8_t* pixels, int width, int height, int shift, uint16_t* words) {
  const int perRow = wordsPerRow(width);
  for (int y = 0; y < height; ++y) {
    uint16_t* row = words + at(0, y, perRow);
    std::memset(row, 0, sizeof(uint16_t) * static_cast<size_t>(perRow));
    const uint8_t* src = pixels + at(0, y, width);
    int x = 0;
#if defined(__SSE2__)
    // Bit `shift` of each byte moved to its top bit (the bits a 16-bit shift carries into the
    // upper byte stay below its top bit); the byte signs are the word.
    const __m128i count = _mm_cvtsi32_si128(7 - (shift & 7));
    for (; x + 16 <= width; x += 16) {
      const __m128i v = _mm_sll_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x)), count);
      row[x >> 4] = static_cast<uint16_t>(_mm_movemask_epi8(v));
    }
#endif
    for (; x < width; ++x)
      row[x >> 4] = static_cast<uint16_t>(row[x >> 4] | (((src[x] >> shift) & 1u) << (x & 15)));
  }
}

// Byte i of kSpread.v[b] is bit i of b.
struct Spread {
  uint64_t v[256] = {};
  constexpr Spread() {
    for (int b = 0; b < 256; ++b)
      for (int i = 0; i < 8; ++i) v[b] |= static_cast<uint64_t>((b >> i) & 1) << (8 * i);
  }
};
constexpr Spread kSpread{};

// Bytes 0 .. n - 1 (n <= 16) of the pair lo, hi (byte i of lo first).
inline void storeBytes(uint8_t* out, uint64_t lo, uint64_t hi, int n) {
  for (int i = 0; i < n && i < 8; ++i) out[i] = static_cast<uint8_t>(lo >> (8 * i));
  for (int i = 8; i < n; ++i) out[i] = static_cast<uint8_t>(hi >> (8 * (i - 8)));
}

// Word j of a row with the pixels at width and beyond cleared, 0 outside the row.
inline uint32_t wordAt(const uint16_t* row, int j, int perRow, int width) {
  if (j < 0 || j >= perRow) return 0;
  uint32_t w = row[j];
  const int valid = width - 16 * j;
  if (valid < 16) w &= (1u << valid) - 1u;
  return w;
}

}  // namespace

void GrayImage::packToBitArray(uint16_t* words) const { packBits(pixels, width, height, 0, words); }

void GrayImage::binarizeAndPackToBitArray(uint16_t* words) const {
  packBits(pixels, width, height, 7, words);
}

void GrayImage::unpackBitArray(const uint16_t* words) {
  const int perRow = wordsPerRow(width);
  for (int y = 0; y < height; ++y) {
    const uint16_t* row = words + at(0, y, perRow);
    uint8_t* out = pixels + at(0, y, width);
    for (int j = 0; j < perRow; ++j) {
      const uint32_t w = row[j];
      storeBytes(out + 16 * j, kSpread.v[w & 0xFF], kSpread.v[w >> 8], std::min(16, width - 16 * j));
    }
  }
}

void GrayImage::unpackBitNeighborArray(const uint16_t* words) {
  if (width < 1 || height < 1) return;
  const int perRow = wordsPerRow(width);
  std::memset(pixels, 0, static_cast<size_t>(width));
  std::memset(pixels + at(0, height - 1, width), 0, static_cast<size_t>(width));
  // Sixteen pixels per step: the eight neighbour planes of a word, each spread to bytes and
  // moved to its bit of the neighbour byte.
  for (int y = 1; y <= height - 2; ++y) {
    uint8_t* out = pixels + at(0, y, width);
    const uint16_t* rows[3] = {words + at(0, y - 1, perRow), words + at(0, y, perRow),
                               words + at(0, y + 1, perRow)};
    for (int j = 0; j < perRow; ++j) {
      const int n = std::min(16, width - 16 * j);
      const uint32_t centre = wordAt(rows[1], j, perRow, width);
      if (centre == 0) {
        std::memset(out + 16 * j, 0, static_cast<size_t>(n));
        continue;
      }
      uint32_t left[3], mid[3], right[3];  // pixels x - 1, x, x + 1 in lane x
      for (int r = 0; r < 3; ++r) {
        const uint32_t c = wordAt(rows[r], j, perRow, width);
        left[r] = ((c << 1) | (wordAt(rows[r], j - 1, perRow, width) >> 15)) & 0xFFFFu;
        mid[r] = c;
        right[r] = (c >> 1) | ((wordAt(rows[r], j + 1, perRow, width) & 1u) << 15);
      }
      const uint32_t planes[8] = {left[0], mid[0], right[0], left[1], right[1], left[2], mid[2], right[2]};
      uint64_t lo = 0, hi = 0;
      for (int k = 0; k < 8; ++k) {
        lo |= kSpread.v[planes[k] & 0xFF] << k;
        hi |= kSpread.v[planes[k] >> 8] << k;
      }
      lo &= kSpread.v[centre & 0xFF] * 0xFF;
      hi &= kSpread.v[centre >> 8] * 0xFF;
      storeBytes(out + 16 * j, lo, hi, n);
    }
  }
}
