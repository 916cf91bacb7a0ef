/*
 * Resizes grey images, adds or strips borders, and fills borders with pixels taken from just
 * inside the image edge. An adaptation pastes its source, at full or half size, into a larger
 * white canvas, deletes the source and returns the canvas with a new FingerprintBorders record.
 * Both resamplers take their size from resampledSize, whose truncation keeps source positions
 * inside the image. No state is kept between calls; the random fill restarts its generator each
 * time, so its output depends on the order of its loops.
 */
#include "engine/matcher/ImageAdaptor.h"

#include <algorithm>
#include <cstring>

#include "engine/matcher/MatcherUtils.h"

namespace {

constexpr int kDefaultBorder = 24;
constexpr int k1000DpiBorder = 24;

inline size_t at(int x, int y, int stride) {
  return static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x);
}

// Sizes are computed in 64 bits and pass through here before adaptImage, addBorder and
// resampledSize narrow them to int.
bool fitsInt(int64_t v) { return v >= 0 && v <= INT32_MAX; }

// Three pixels is also the least side with which randomBorder accepts adaptImage's margin of 2:
// the source column left + 2 is then the image's last one.
bool tooSmall(const GrayImage* image) { return image->getWidth() < 3 || image->getHeight() < 3; }

// Owned image with `extra` spare rows and bytes, the whole buffer set to value.
GrayImage* filledImage(int width, int height, int extra, int value) {
  GrayImage* image = new GrayImage(width, height, extra);
  size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Must agree with getBufferSize: 348 x 400 with extra 6 gives 139200 + 349 * 6 = 141294 bytes in
  // both.
  if (extra > 0) n += (static_cast<size_t>(width) + 1) * static_cast<size_t>(extra);
  std::memset(image->getImageArray(), value, n);
  return image;
}

// Copies src into dst with its top-left pixel at (x, y).
void paste(GrayImage* dst, const GrayImage* src, int x, int y) {
  const size_t w = static_cast<size_t>(src->getWidth());
  // Copied row by row because the two strides differ. Nothing is bounds-checked, so the caller
  // must have sized dst to hold src at (x, y).
  for (int r = 0; r < src->getHeight(); ++r)
    std::memcpy(dst->getImageArray() + at(x, y + r, dst->getWidth()),
                src->getImageArray() + at(0, r, src->getWidth()), w);
}

// Cubic convolution (parameter -0.5) taps along one axis of n samples, weights in 512ths.
struct Taps {
  int index[4];
  int weight[4];
};

// s is an 8.8 position and must lie below n * 256, since index[1] is not clamped. The resamplers
// ensure it: their last position is at most n * 256 - step. Neighbours beyond either end repeat
// the edge sample.
Taps cubicTaps(int64_t s, int n) {
  const int x0 = static_cast<int>(s >> 8);
  const int t = static_cast<int>(s & 255);
  const int t2 = (t * t) >> 8, t3 = (t * t * t) >> 16;
  Taps taps;
  taps.index[0] = std::max(x0 - 1, 0);
  taps.index[1] = x0;
  if (x0 + 1 >= n) {
    taps.index[2] = taps.index[3] = n - 1;
  } else {
    taps.index[2] = x0 + 1;
    taps.index[3] = std::min(x0 + 2, n - 1);
  }
  // The t, t2 and t3 terms cancel over the four weights, so they total exactly 512 despite the
  // truncated powers, and flat areas keep their value. For t = 128, t2 = 64 and t3 = 32 give -32,
  // 288, 288, -32.
  taps.weight[0] = 2 * t2 - t - t3;
  taps.weight[1] = 512 - 5 * t2 + 3 * t3;
  taps.weight[2] = 4 * t2 + t - 3 * t3;
  taps.weight[3] = t3 - t2;
  return taps;
}

// The outer weights can be negative, so a sum near a sharp edge may leave 0..255 and would wrap in
// the cast without the clamp.
inline uint8_t cubicValue(int sum) { return static_cast<uint8_t>(std::min(255, std::max(0, sum >> 9))); }

// The size of a resample at an 8.8 step (truncating), into nw and nh. False when the
// resample is refused: no image, one under 3 pixels a side, a negative step, or a size
// beyond 32 bits. Step 0 gives 0 x 0.
bool resampledSize(const GrayImage* image, int step, int& nw, int& nh) {
  if (!image || tooSmall(image) || step < 0) return false;
  // Handled apart because step is the divisor below.
  if (step == 0) {
    nw = nh = 0;
    return true;
  }
  const int64_t w = int64_t{image->getWidth()} * 256 / step;
  const int64_t h = int64_t{image->getHeight()} * 256 / step;
  if (!fitsInt(w) || !fitsInt(h)) return false;
  nw = static_cast<int>(w);
  nh = static_cast<int>(h);
  return true;
}

}  // namespace

int ImageAdaptor::getBorderSize(int flags) { return (flags & 0x6) ? 0 : kDefaultBorder; }

int64_t ImageAdaptor::getBufferSize(int width, int height, int* adaptedWidth, int* adaptedHeight,
                                    int border, int extra) {
  // Adding 3 and clearing two bits rounds up: 301 wide with border 24 gives 349, then 352. The
  // padding in adaptImage must round the same way, or the announced size would not fit the image.
  const int64_t w = (int64_t{width} + 2 * int64_t{border} + 3) & ~int64_t{3};
  const int64_t h = (int64_t{height} + 2 * int64_t{border} + 3) & ~int64_t{3};
  if (adaptedWidth) *adaptedWidth = static_cast<int>(w);
  if (adaptedHeight) *adaptedHeight = static_cast<int>(h);
  return w * h + int64_t{extra} * w + extra;
}

int ImageAdaptor::getBufferSizeAfterAdaptation(int width, int height, int border,
                                               int* adaptedWidth, int* adaptedHeight,
                                               int64_t* size) {
  const int64_t n = getBufferSize(width, height, adaptedWidth, adaptedHeight, border, 6);
  if (size) *size = n;
  return 0;
}

GrayImage* ImageAdaptor::adaptImage(GrayImage* image, int border, int extra,
                                    FingerprintBorders*& borders, void* /*unused*/) {
  // Cleared before the early returns, so a failed call leaves no stale pointer.
  borders = nullptr;
  if (!image) return nullptr;
  const int w = image->getWidth(), h = image->getHeight();
  const int64_t b = border;
  // Each pad is the 0 to 3 pixels missing to a multiple of 4: a width of 349 gets 3. It all goes
  // to the right and bottom, so the source still starts at (border, border).
  const int64_t padW = -(w + 2 * b) & 3, padH = -(h + 2 * b) & 3;
  const int64_t W = w + 2 * b + padW, H = h + 2 * b + padH;
  if (tooSmall(image) || border < 0 || !fitsInt(W) || !fitsInt(H)) {
    delete image;
    return nullptr;
  }
  GrayImage* adapted = filledImage(static_cast<int>(W), static_cast<int>(H), extra, 255);
  paste(adapted, image, border, border);
  delete image;
  borders = new FingerprintBorders(static_cast<int>(W), static_cast<int>(H));
  // The vertical pair, with padH, goes first here, whereas randomBorder takes the horizontal pair
  // first.
  borders->setBorders(border, static_cast<int>(b + padH), border, static_cast<int>(b + padW));
  randomBorder(adapted, border, static_cast<int>(b + padW), border, static_cast<int>(b + padH), 2);
  return adapted;
}

GrayImage* ImageAdaptor::adapt1000DPIImage(GrayImage* image, int extra,
                                           FingerprintBorders*& borders) {
  borders = nullptr;
  if (!image) return nullptr;
  if (tooSmall(image)) {
    delete image;
    return nullptr;
  }
  // Step 512 has all fractions 0: pixel (x, y) is source pixel (2x, 2y).
  GrayImage* half = resizeImage(image, 512);
  // half cannot be null: the size was checked above, and even a 3-pixel side gives 3 * 256 / 512 =
  // 1.
  delete image;
  const int W = half->getWidth() + 2 * k1000DpiBorder, H = half->getHeight() + 2 * k1000DpiBorder;
  GrayImage* adapted = filledImage(W, H, extra, 255);
  paste(adapted, half, k1000DpiBorder, k1000DpiBorder);
  delete half;
  borders = new FingerprintBorders(W, H);
  borders->setBorders(k1000DpiBorder, k1000DpiBorder, k1000DpiBorder, k1000DpiBorder);
  return adapted;
}

// Bilinear resample with the weights applied and rounded one axis at a time.
GrayImage* ImageAdaptor::resizeImage(const GrayImage* image, int step) {
  int nw, nh;
  if (!resampledSize(image, step, nw, nh)) return nullptr;
  const int w = image->getWidth(), h = image->getHeight();
  GrayImage* out = new GrayImage(nw, nh);
  const uint8_t* p = image->getImageArray();
  uint8_t* q = out->getImageArray();
  for (int y = 0; y < nh; ++y) {
    const int64_t sy = int64_t{y} * step;
    const int y0 = static_cast<int>(sy >> 8), y1 = std::min(y0 + 1, h - 1);
    // The distance to y1 weights row y0. At step 384, y = 1 gives sy = 384, y0 = 1 and y1 = 2, so
    // both weights are 128. When y1 is clamped onto y0, b0 may be zero or negative, but the
    // weights still total 256 over one and the same row, which returns its value. Columns work
    // alike.
    const int64_t b0 = int64_t{y1} * 256 - sy, b1 = 256 - b0;
    for (int x = 0; x < nw; ++x) {
      const int64_t sx = int64_t{x} * step;
      const int x0 = static_cast<int>(sx >> 8), x1 = std::min(x0 + 1, w - 1);
      const int64_t a0 = int64_t{x1} * 256 - sx, a1 = 256 - a0;
      const int64_t r0 = (p[at(x1, y0, w)] * a1 + p[at(x0, y0, w)] * a0 + 128) >> 8;
      const int64_t r1 = (p[at(x1, y1, w)] * a1 + p[at(x0, y1, w)] * a0 + 128) >> 8;
      q[at(x, y, nw)] = static_cast<uint8_t>((r1 * b1 + r0 * b0 + 128) >> 8);
    }
  }
  return out;
}

// Separable Catmull-Rom resample: rows first into a temporary, then columns.
GrayImage* ImageAdaptor::resizeImageBicubic(const GrayImage* image, int step) {
  int nw, nh;
  if (!resampledSize(image, step, nw, nh)) return nullptr;
  const int w = image->getWidth(), h = image->getHeight();
  // Keeps the full source height because the column pass reads up to four source rows per output
  // row. Values are already clamped to bytes here, so swapping the passes could change the result.
  GrayImage temp(nw, h);
  const uint8_t* p = image->getImageArray();
  uint8_t* t = temp.getImageArray();
  for (int x = 0; x < nw; ++x) {
    const Taps k = cubicTaps(int64_t{x} * step, w);
    for (int y = 0; y < h; ++y) {
      int sum = 0;
      for (int i = 0; i < 4; ++i) sum += k.weight[i] * p[at(k.index[i], y, w)];
      t[at(x, y, nw)] = cubicValue(sum);
    }
  }
  GrayImage* out = new GrayImage(nw, nh);
  uint8_t* q = out->getImageArray();
  for (int y = 0; y < nh; ++y) {
    const Taps k = cubicTaps(int64_t{y} * step, h);
    for (int x = 0; x < nw; ++x) {
      int sum = 0;
      for (int i = 0; i < 4; ++i) sum += k.weight[i] * t[at(x, k.index[i], nw)];
      q[at(x, y, nw)] = cubicValue(sum);
    }
  }
  return out;
}

GrayImage* ImageAdaptor::addBorder(const GrayImage* image, int extra, int border, int value) {
  return addBorder(image, extra, border, border, border, border, value);
}

GrayImage* ImageAdaptor::addBorder(const GrayImage* image, int extra, int left, int right,
                                   int top, int bottom, int value) {
  if (!image || left < 0 || right < 0 || top < 0 || bottom < 0) return nullptr;
  const int64_t W = int64_t{image->getWidth()} + left + right;
  const int64_t H = int64_t{image->getHeight()} + top + bottom;
  if (!fitsInt(W) || !fitsInt(H)) return nullptr;
  GrayImage* out = filledImage(static_cast<int>(W), static_cast<int>(H), extra, value & 255);
  paste(out, image, left, top);
  return out;
}

// The borders come as top, bottom, left, right, unlike addBorder's left, right, top, bottom;
// mixing them up still compiles.
GrayImage* ImageAdaptor::removeBorder(const GrayImage* image, int extra, int top, int bottom,
                                      int left, int right) {
  if (!image || left < 0 || right < 0 || top < 0 || bottom < 0) return nullptr;
  const int64_t W = int64_t{image->getWidth()} - left - right;
  const int64_t H = int64_t{image->getHeight()} - top - bottom;
  if (W < 1 || H < 1) return nullptr;
  GrayImage* out = new GrayImage(static_cast<int>(W), static_cast<int>(H), extra);
  for (int r = 0; r < H; ++r)
    std::memcpy(out->getImageArray() + at(0, r, static_cast<int>(W)),
                image->getImageArray() + at(left, top + r, image->getWidth()),
                static_cast<size_t>(W));
  return out;
}

// The sides are filled first, over the finger rows only. The rows above and below then span the
// full width, so the corners draw on side pixels that are already filled.
int ImageAdaptor::randomBorder(GrayImage* image, int left, int right, int top, int bottom,
                               int margin) {
  if (!image) return -1;
  const int w = image->getWidth(), h = image->getHeight();
  const int64_t last = int64_t{h} - 1 - bottom;
  // Every source column and row of the fill, and every filled pixel, lies in the image.
  if (left < 0 || right < 0 || top < 0 || bottom < 0 || margin < 0 ||
      int64_t{left} + margin > w - 1 || int64_t{w} - 1 - right - margin < 0 ||
      int64_t{top} + margin > h - 1 || last - margin < 0)
    return -1;
  uint8_t* p = image->getImageArray();
  uint32_t seed = 1;
  const int leftSource = left + margin, rightSource = w - 1 - right - margin;
  const int lastRow = static_cast<int>(last);

  // A row near the current one, kept inside the finger rows' neighbourhood.
  auto jitteredRow = [&](int r) {
    // d is -16..15. A row at or above top is moved to top + 16 + d: with top 24, r 24 and d -5,
    // row 19 becomes 35. The bottom end mirrors this, and in a low image, where both shifts may
    // apply, a row that still falls outside gives way to r.
    int d = static_cast<int>(rand31_next(&seed) & 31) - 16;
    if (r + d <= top) d += top + 16 - r;
    if (r + d >= lastRow) d += lastRow - 16 - r;
    return (r + d >= 1 && r + d <= h - 1) ? r + d : r;
  };
  for (int r = top; r <= lastRow; ++r) {
    // Both loops include the outermost finger column, so it is replaced even when the border is 0.
    // Each pixel draws its own random number.
    for (int c = 0; c <= left; ++c) p[at(c, r, w)] = p[at(leftSource, jitteredRow(r), w)];
    for (int c = w - 1; c >= w - 1 - right; --c)
      p[at(c, r, w)] = p[at(rightSource, jitteredRow(r), w)];
  }

  auto jitteredColumn = [&](int c) {
    // e is -8..7; a column outside the image falls back to c.
    const int e = static_cast<int>(rand31_next(&seed) & 15) - 8;
    return (c + e >= 0 && c + e < w) ? c + e : c;
  };
  const int topSource = top + margin, bottomSource = lastRow - margin;
  for (int c = 0; c < w; ++c) {
    for (int r = 0; r < top; ++r) p[at(c, r, w)] = p[at(jitteredColumn(c), topSource, w)];
    for (int r = h - 1; r >= h - bottom; --r)
      p[at(c, r, w)] = p[at(jitteredColumn(c), bottomSource, w)];
  }
  return 0;
}
