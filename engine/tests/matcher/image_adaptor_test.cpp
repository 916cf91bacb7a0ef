/*
 * Checks how fingerprint images get their border, padding and new resolution, and how positions
 * map between source and adapted image. Several cases paint a source whose pixel values tell their
 * position, pass it to ImageAdaptor and read from the result where a pixel came from. The two
 * adapting calls take over their input, so they are handed raw pointers; resizing and the plain
 * border calls leave the source with the caller.
 */
#include "engine/matcher/ImageAdaptor.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "engine/matcher/FingerprintBorders.h"
#include "engine/matcher/GrayImage.h"
#include "engine/tests/matcher/matcher_test_support.h"

namespace READER_UNITY_ID {

using namespace matchertest;

namespace {

// An owned image with the pixel value a function of the position.
template <typename F>
GrayImage* patterned(int w, int h, F f) {
  GrayImage* im = new GrayImage(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) im->getImageArray()[y * w + x] = static_cast<uint8_t>(f(x, y));
  return im;
}

struct Adapted {
  std::unique_ptr<GrayImage> image;
  std::unique_ptr<FingerprintBorders> borders;
};

// Takes over image, which adaptImage deletes even when it refuses it, so callers must not touch
// the pointer afterwards. On refusal both members of the result are null.
Adapted adapt(GrayImage* image, int border) {
  FingerprintBorders* b = nullptr;
  GrayImage* out = ImageAdaptor::adaptImage(image, border, 6, b);
  return {std::unique_ptr<GrayImage>(out), std::unique_ptr<FingerprintBorders>(b)};
}

uint8_t at(const GrayImage& im, int x, int y) { return im.getImageArray()[y * im.getWidth() + x]; }

TEST(ImageAdaptorSizes, BordersAndBufferSizes) {
  EXPECT_EQ(ImageAdaptor::getBorderSize(0), 24);
  EXPECT_EQ(ImageAdaptor::getBorderSize(0x1 | 0x10), 24);
  EXPECT_EQ(ImageAdaptor::getBorderSize(0x2), 0);
  EXPECT_EQ(ImageAdaptor::getBorderSize(0x4), 0);
  int w = 0, h = 0;
  // 300 + 48 and 400 + 48 are multiples of four already. The last argument 6 adds 6 * 348 + 6 =
  // 2094 to the 155904 pixels.
  EXPECT_EQ(ImageAdaptor::getBufferSize(300, 400, &w, &h, 24, 6), 157998);
  EXPECT_EQ(w, 348);
  EXPECT_EQ(h, 448);
  // 349 and 449 round up to 352 and 452. A last argument of 0 gives the bare pixel count, and the
  // size pointers may be null.
  EXPECT_EQ(ImageAdaptor::getBufferSize(301, 401, nullptr, nullptr, 24, 0), 352 * 452);
  int64_t size = 0;
  EXPECT_EQ(ImageAdaptor::getBufferSizeAfterAdaptation(301, 401, 24, &w, &h, &size), 0);
  EXPECT_EQ(w, 352);
  EXPECT_EQ(h, 452);
  EXPECT_EQ(size, 352 * 452 + 6 * 352 + 6);
}

TEST(ImageAdaptorAdaptation, PadsToMultiplesOfFourBelowAndRight) {
  struct Case {
    int w, h, border, W, H, bottom, right;
  };
  // Padding goes below and to the right only: 301 + 48 = 349 grows to 352, so the right border is
  // 24 + 3 = 27 while the left stays 24.
  for (const Case& c : {Case{300, 400, 24, 348, 448, 24, 24}, Case{301, 401, 24, 352, 452, 27, 27},
                        Case{302, 402, 0, 304, 404, 2, 2}}) {
    Adapted a = adapt(patterned(c.w, c.h, [](int x, int y) { return x + y; }), c.border);
    ASSERT_NE(a.image, nullptr);
    ASSERT_NE(a.borders, nullptr);
    EXPECT_EQ(a.image->getWidth(), c.W);
    EXPECT_EQ(a.image->getHeight(), c.H);
    EXPECT_EQ(a.borders->getWidth(), c.W);
    EXPECT_EQ(a.borders->getHeight(), c.H);
    EXPECT_EQ(a.borders->getTopBorder(), c.border);
    EXPECT_EQ(a.borders->getLeftBorder(), c.border);
    EXPECT_EQ(a.borders->getBottomBorder(), c.bottom);
    EXPECT_EQ(a.borders->getRightBorder(), c.right);
  }
}

TEST(ImageAdaptorAdaptation, RealFingerprintKeepsItsInnerColumnsAndIsRepeatable) {
  std::unique_ptr<GrayImage> source(GrayImage::loadTiff(fpdataPath("101_1.tif").c_str()));
  ASSERT_NE(source, nullptr);
  // Each adaptation uses up its input, so every call needs a fresh image built from the same
  // pixels.
  auto copy = [&] { return new GrayImage(388, 374, source->getImageArray(), true); };
  Adapted a = adapt(copy(), 24);
  ASSERT_NE(a.image, nullptr);
  EXPECT_EQ(a.image->getWidth(), 436);
  EXPECT_EQ(a.image->getHeight(), 424);
  EXPECT_EQ(a.borders->getTopBorder(), 24);
  EXPECT_EQ(a.borders->getBottomBorder(), 26);
  EXPECT_EQ(a.borders->getLeftBorder(), 24);
  EXPECT_EQ(a.borders->getRightBorder(), 24);
  // The finger area's first and last columns are refilled; everything between is the source.
  for (int y = 24; y <= 397; ++y)
    for (int x = 25; x <= 410; ++x) ASSERT_EQ(at(*a.image, x, y), at(*source, x - 24, y - 24)) << x << "," << y;
  // The fill must not depend on anything left over from the first call: the same input has to give
  // the same border pixels again.
  Adapted b = adapt(copy(), 24);
  EXPECT_EQ(pixelsOf(*a.image), pixelsOf(*b.image));

  // Positions in the border clamp to the finger area's edge; back and forth is exact.
  int x0, y0;
  // Column 10 lies inside the left border of 24, so x clamps to 0 and the call returns 1; row 30
  // gives 30 - 24 = 6.
  EXPECT_EQ(a.borders->translatePosition(10, 30, x0, y0), 1);
  EXPECT_EQ(x0, 0);
  EXPECT_EQ(y0, 6);
  EXPECT_EQ(a.borders->translatePosition(430, 30, x0, y0), 1);
  EXPECT_EQ(x0, 387);
  EXPECT_EQ(y0, 6);
  EXPECT_EQ(a.borders->translatePosition(30, 423, x0, y0), 1);
  EXPECT_EQ(y0, 373);
  for (auto [x, y] : {std::pair{0, 0}, {387, 373}, {100, 200}}) {
    int x1, y1;
    EXPECT_EQ(a.borders->translatePosition_back(x, y, x1, y1), 0);
    EXPECT_EQ(a.borders->translatePosition(x1, y1, x0, y0), 0);
    EXPECT_EQ(x0, x);
    EXPECT_EQ(y0, y);
  }
}

TEST(ImageAdaptorAdaptation, BorderPixelsComeFromNearTheFingerAreasEdge) {
  // Column left + 2 holds its row number, rows top + 2 and last - 2 their column number, so
  // each filled pixel tells where it was copied from.
  const int w = 60, h = 70, b = 8;
  GrayImage* im = patterned(w, h, [&](int x, int y) {
    // Row marks run from 100 to 169 and column marks from 0 to 59, so a value shows which kind it
    // is. This test comes first, so the crossings hold a row mark.
    if (x == 2 || x == w - 3) return y + 100;
    if (y == 2 || y == h - 3) return x;
    return 255;
  });
  Adapted a = adapt(im, b);
  ASSERT_NE(a.image, nullptr);
  const GrayImage& out = *a.image;
  const int W = out.getWidth(), H = out.getHeight(), top = b, last = H - 1 - a.borders->getBottomBorder();
  EXPECT_EQ(W, 76);
  EXPECT_EQ(H, 88);
  // Staying 20 rows away from both ends of the finger area leaves room for the largest shift of
  // 16, so the edge cannot limit the choice.
  for (int r = top + 20; r <= last - 20; ++r)
    for (int c : {0, b / 2, b, W - 1, W - 1 - a.borders->getRightBorder()}) {
      // A value of 117 in output row 30 means source row 17, which is output row 25, a shift of
      // -5. An unmarked 255 would give 163 and fail the range.
      const int from = at(out, c, r) - 100 + b;  // source row of the copy
      EXPECT_GE(from - r, -16) << c << "," << r;
      EXPECT_LE(from - r, 15) << c << "," << r;
    }
  for (int c = 8; c < W - 8; ++c) {
    // The top fill copies row top + 2, whose side pixels were already refilled.
    if (c <= b || c >= W - 1 - a.borders->getRightBorder()) continue;
    for (int r : {0, top - 1}) {
      // Source column 20 holds the value 20 and lies at output column 28; found in column 30 it is
      // a shift of -2.
      const int from = at(out, c, r) + b;  // source column of the copy
      if (at(out, c, r) >= 100) continue;  // a side pixel of the source row
      EXPECT_GE(from - c, -8) << c << "," << r;
      EXPECT_LE(from - c, 7) << c << "," << r;
    }
  }
}

TEST(ImageAdaptorAdaptation, ZeroBorderStillRefillsTheEdgeColumnsAndPadding) {
  // The pattern stays within 0 to 254, so a 255 in the result can only be padding that was not
  // filled.
  Adapted a = adapt(patterned(302, 402, [](int x, int y) { return (x * 7 + y * 3) % 255; }), 0);
  ASSERT_NE(a.image, nullptr);
  std::unique_ptr<GrayImage> plain(patterned(302, 402, [](int x, int y) { return (x * 7 + y * 3) % 255; }));
  int changedFirst = 0, changedLast = 0;
  for (int y = 0; y < 402; ++y) {
    // A copied neighbour can happen to equal the old value, so the test asks for more than 300
    // changed rows and not for all 402.
    changedFirst += at(*a.image, 0, y) != at(*plain, 0, y);
    changedLast += at(*a.image, 301, y) != at(*plain, 301, y);
    for (int x = 1; x < 301; ++x) ASSERT_EQ(at(*a.image, x, y), at(*plain, x, y));
  }
  EXPECT_GT(changedFirst, 300);
  EXPECT_GT(changedLast, 300);
  for (int y = 0; y < 404; ++y)
    for (int x = 302; x < 304; ++x) ASSERT_NE(at(*a.image, x, y), 255) << "padding left white";
}

TEST(ImageAdaptorAdaptation, TinyImagesAndBadArgumentsGiveNull) {
  // The input is deleted in every case (the sanitizer build checks for leaks).
  for (auto [w, h] : {std::pair{2, 10}, {10, 2}, {0, 0}}) {
    // A non-null marker that is never dereferenced: it shows that a refusal itself sets the border
    // pointer to null.
    FingerprintBorders* b = reinterpret_cast<FingerprintBorders*>(1);
    EXPECT_EQ(ImageAdaptor::adaptImage(new GrayImage(w, h), 24, 6, b), nullptr);
    EXPECT_EQ(b, nullptr);
    b = reinterpret_cast<FingerprintBorders*>(1);
    EXPECT_EQ(ImageAdaptor::adapt1000DPIImage(new GrayImage(w, h), 6, b), nullptr);
    EXPECT_EQ(b, nullptr);
  }
  FingerprintBorders* b = nullptr;
  EXPECT_EQ(ImageAdaptor::adaptImage(new GrayImage(10, 10), -1, 6, b), nullptr);
  EXPECT_EQ(ImageAdaptor::adaptImage(nullptr, 24, 6, b), nullptr);
  // The smallest accepted image.
  Adapted a = adapt(patterned(3, 3, [](int x, int y) { return x * 3 + y; }), 0);
  ASSERT_NE(a.image, nullptr);
  EXPECT_EQ(a.image->getWidth(), 4);
}

TEST(ImageAdaptorAdaptation, HalvesThousandPpiImages) {
  GrayImage* im = patterned(1000, 1000, [](int x, int y) { return (x * 3 + y * 5) & 255; });
  FingerprintBorders* raw = nullptr;
  std::unique_ptr<GrayImage> out(ImageAdaptor::adapt1000DPIImage(im, 6, raw));
  std::unique_ptr<FingerprintBorders> borders(raw);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->getWidth(), 548);
  EXPECT_EQ(out->getHeight(), 548);
  EXPECT_EQ(borders->getWidth(), 548);
  for (int v : {borders->getTopBorder(), borders->getBottomBorder(), borders->getLeftBorder(),
                borders->getRightBorder()})
    EXPECT_EQ(v, 24);
  for (int y = 0; y < 548; ++y)
    for (int x = 0; x < 548; ++x) {
      const bool inside = x >= 24 && x < 524 && y >= 24 && y < 524;
      // Halving takes every second pixel and averages nothing: output (34, 24) is source (20, 0),
      // value 60. The border stays white here, unlike the filled one of adaptImage.
      const int expected = inside ? ((2 * (x - 24) * 3 + 2 * (y - 24) * 5) & 255) : 255;
      ASSERT_EQ(at(*out, x, y), expected) << x << "," << y;
    }
}

TEST(ImageAdaptorResampling, BilinearAndBicubicSteps) {
  std::unique_ptr<GrayImage> ramp = grayImage(4, 4, repeatRows({0, 100, 200, 255}, 4));
  // The step counts source pixels in 256ths, so 128 moves half a pixel and doubles both sizes.
  // Midpoints are rounded averages, 227.5 becoming 228, and the last pixel repeats past the edge.
  std::unique_ptr<GrayImage> bilinear(ImageAdaptor::resizeImage(ramp.get(), 128));
  ASSERT_NE(bilinear, nullptr);
  EXPECT_EQ(bilinear->getWidth(), 8);
  EXPECT_EQ(bilinear->getHeight(), 8);
  EXPECT_EQ(pixelsOf(*bilinear), repeatRows({0, 50, 100, 150, 200, 228, 255, 255}, 8));
  std::unique_ptr<GrayImage> bicubic(ImageAdaptor::resizeImageBicubic(ramp.get(), 128));
  ASSERT_NE(bicubic, nullptr);
  // Midpoints weigh the four nearest pixels by -1, 9, 9 and -1 sixteenths and drop the fraction:
  // (900 + 1800 - 255) / 16 = 152.8 gives 152.
  EXPECT_EQ(pixelsOf(*bicubic), repeatRows({0, 43, 100, 152, 200, 233, 255, 255}, 8));

  std::mt19937 rng(41);
  std::vector<uint8_t> px(37 * 23);
  for (auto& p : px) p = uint8_t(rng());
  std::unique_ptr<GrayImage> im = grayImage(37, 23, px);
  for (auto resize : {&ImageAdaptor::resizeImage, &ImageAdaptor::resizeImageBicubic}) {
    std::unique_ptr<GrayImage> same(resize(im.get(), 256));
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(pixelsOf(*same), px);
  }
  // Step 512 lands on whole source pixels, so nothing is blended. The odd last column and row drop
  // out: 37 becomes 18 and 23 becomes 11.
  std::unique_ptr<GrayImage> half(ImageAdaptor::resizeImage(im.get(), 512));
  ASSERT_EQ(half->getWidth(), 18);
  ASSERT_EQ(half->getHeight(), 11);
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 18; ++x) ASSERT_EQ(at(*half, x, y), px[2 * y * 37 + 2 * x]);
  // The kernel overshoots at edges; results are clamped to 0..255.
  std::unique_ptr<GrayImage> edge = grayImage(4, 3, repeatRows({0, 255, 255, 0}, 3));
  // Step 64 puts output column x at source column x / 4. Column 5 falls at 1.25, between the two
  // 255s with a 0 on either side, which pushes the curve above 255.
  std::unique_ptr<GrayImage> up(ImageAdaptor::resizeImageBicubic(edge.get(), 64));
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->getWidth(), 16);
  EXPECT_EQ(at(*up, 5, 0), 255);   // 278 before clamping
  EXPECT_EQ(at(*up, 9, 0), 203);
  EXPECT_EQ(at(*up, 13, 0), 0);    // -18 before clamping
}

TEST(ImageAdaptorResampling, DegenerateSteps) {
  std::unique_ptr<GrayImage> im = grayImage(4, 4, std::vector<uint8_t>(16, 9));
  for (auto resize : {&ImageAdaptor::resizeImage, &ImageAdaptor::resizeImageBicubic}) {
    // A step of 0 gives an empty image rather than null, while a negative step is refused.
    std::unique_ptr<GrayImage> empty(resize(im.get(), 0));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->getWidth(), 0);
    EXPECT_EQ(empty->getHeight(), 0);
    EXPECT_EQ(resize(im.get(), -1), nullptr);
    std::unique_ptr<GrayImage> tiny = grayImage(2, 5, std::vector<uint8_t>(10, 1));
    EXPECT_EQ(resize(tiny.get(), 256), nullptr);
    EXPECT_EQ(resize(nullptr, 256), nullptr);
    // 4 * 256 / 2000 is less than 1 and truncates to a width of 0, which counts as an empty image
    // and not as a failure.
    std::unique_ptr<GrayImage> vanishing(resize(im.get(), 2000));
    ASSERT_NE(vanishing, nullptr);
    EXPECT_EQ(vanishing->getWidth(), 0);
  }
}

TEST(ImageAdaptorBorders, AddAndRemove) {
  std::unique_ptr<GrayImage> im = grayImage(3, 2, {1, 2, 3, 4, 5, 6});
  std::unique_ptr<GrayImage> framed(ImageAdaptor::addBorder(im.get(), 6, 1, 2, 0, 1, 200));
  ASSERT_NE(framed, nullptr);
  EXPECT_EQ(framed->getWidth(), 6);
  EXPECT_EQ(framed->getHeight(), 3);
  EXPECT_EQ(pixelsOf(*framed), (std::vector<uint8_t>{200, 1, 2, 3, 200, 200, 200, 4, 5, 6, 200,
                                                     200, 200, 200, 200, 200, 200, 200}));
  // The two calls take the sides in different orders: the amounts 1, 2, 0, 1 given to addBorder
  // come off here as 0, 1, 1, 2.
  std::unique_ptr<GrayImage> back(ImageAdaptor::removeBorder(framed.get(), 6, 0, 1, 1, 2));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(pixelsOf(*back), pixelsOf(*im));
  std::unique_ptr<GrayImage> even(ImageAdaptor::addBorder(im.get(), 0, 2, 7));
  ASSERT_NE(even, nullptr);
  EXPECT_EQ(even->getWidth(), 7);
  EXPECT_EQ(even->getHeight(), 6);
  EXPECT_EQ(at(*even, 2, 2), 1);
  EXPECT_EQ(at(*even, 0, 0), 7);

  EXPECT_EQ(ImageAdaptor::addBorder(im.get(), 0, -1, 7), nullptr);
  EXPECT_EQ(ImageAdaptor::removeBorder(im.get(), 0, 0, 0, 2, 1), nullptr);  // nothing left
  EXPECT_EQ(ImageAdaptor::removeBorder(im.get(), 0, -1, 0, 0, 0), nullptr);
}

TEST(ImageAdaptorBorders, RandomBorderRefusesSourcesOutsideTheImage) {
  std::vector<uint8_t> px(20 * 20);
  for (int i = 0; i < 400; ++i) px[i] = uint8_t(i);
  struct Case {
    int left, right, top, bottom, margin;
  };
  // A border of 18 plus the margin of 2 points at index 20 of a 20 pixel side, one past the last.
  // Negative values and a margin of 20 alone are refused too.
  for (const Case& c : {Case{18, 0, 0, 0, 2}, Case{0, 18, 0, 0, 2}, Case{0, 0, 18, 0, 2},
                        Case{0, 0, 0, 18, 2}, Case{-1, 0, 0, 0, 2}, Case{0, 0, 0, 0, -1},
                        Case{0, 0, 0, 0, 20}}) {
    std::unique_ptr<GrayImage> im = grayImage(20, 20, px);
    EXPECT_EQ(ImageAdaptor::randomBorder(im.get(), c.left, c.right, c.top, c.bottom, c.margin), -1);
    EXPECT_EQ(pixelsOf(*im), px);
  }
  std::unique_ptr<GrayImage> im = grayImage(20, 20, px);
  // 17 + 2 = 19 is the last valid index, so this is the largest border accepted with this margin.
  EXPECT_EQ(ImageAdaptor::randomBorder(im.get(), 17, 0, 17, 0, 2), 0);
  EXPECT_EQ(ImageAdaptor::randomBorder(nullptr, 0, 0, 0, 0, 0), -1);
}

TEST(FingerprintBordersRecord, SixteenBitFieldsCloneAndShiftedPositions) {
  FingerprintBorders b(70000, 424);
  // The fields keep the low 16 bits, so 70000 becomes 4464.
  EXPECT_EQ(b.getWidth(), 70000 - 65536);
  b.setWidth(436);
  b.setBorders(24, 26, 24, 24);
  std::unique_ptr<FingerprintBorders> c(b.clone());
  EXPECT_EQ(c->getWidth(), 436);
  EXPECT_EQ(c->getHeight(), 424);
  EXPECT_EQ(c->getBottomBorder(), 26);
  c->setHeight(100);
  EXPECT_EQ(b.getHeight(), 424);
  int x0, y0;
  // Scaled by 4: borders and limits of the whole adapted image are scaled alike.
  EXPECT_EQ(b.translatePosition(100, 200, x0, y0, 2), 0);
  // At shift 2 the border of 24 counts as 96, so 100 gives 4 and 200 gives 104.
  EXPECT_EQ(x0, 4);
  EXPECT_EQ(y0, 104);
  EXPECT_EQ(b.translatePosition(10, 436 * 4 + 200, x0, y0, 2), 1);
  EXPECT_EQ(x0, 0);
  EXPECT_EQ(y0, 424 * 4 - 1);
}

}  // namespace

}  // namespace READER_UNITY_ID
