// The minutiae drawing helper and the in-memory JPEG encoder.
#include <gtest/gtest.h>

#include <vector>

#include "pellam/src/ZylinkCapture.h"
#include "pellam/src/imagehelper/ImageHelper.h"

namespace READER_UNITY_ID {

namespace {

using Bytes = std::vector<unsigned char>;

// A one-view record of the given minutiae (type, x, y, angle byte).
Bytes Record(const std::vector<std::vector<unsigned>>& minutiae) {
  Bytes r = {'F', 'M', 'R', 0, ' ', '2', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 20, 0, 197, 0, 197, 1, 0};
  r.insert(r.end(), {0, 0, 80, static_cast<unsigned char>(minutiae.size())});
  for (const auto& m : minutiae)
    r.insert(r.end(), {static_cast<unsigned char>(m[0] << 6 | m[1] >> 8), static_cast<unsigned char>(m[1]),
                       static_cast<unsigned char>(m[2] >> 8), static_cast<unsigned char>(m[2]),
                       static_cast<unsigned char>(m[3]), 60});
  r.insert(r.end(), {0, 0});
  r[8] = static_cast<unsigned char>(r.size() >> 8);
  r[9] = static_cast<unsigned char>(r.size());
  return r;
}

struct Pixel {
  unsigned char r, g, b;
  bool operator==(const Pixel& o) const { return r == o.r && g == o.g && b == o.b; }
};

Pixel At(const Bytes& rgb, unsigned width, unsigned x, unsigned y) {
  const unsigned char* p = &rgb[(y * width + x) * 3];
  return {p[0], p[1], p[2]};
}

TEST(ImageHelper, DiscHasThirtySevenPixels) {
  ImageHelper h;
  int count = 0;
  for (int dy = -6; dy <= 6; ++dy)
    for (int dx = -6; dx <= 6; ++dx) count += h.ColorPixel(dx, dy) ? 1 : 0;
  EXPECT_EQ(count, 37);
  EXPECT_TRUE(h.ColorPixel(1, 3));
  EXPECT_FALSE(h.ColorPixel(2, 3));
  EXPECT_TRUE(h.ColorPixel(3, 1));
  EXPECT_FALSE(h.ColorPixel(3, 2));
}

TEST(ImageHelper, PaintsRedEndingsGreenOthersAndClipsAtTheBorder) {
  constexpr unsigned kW = 20, kH = 10;
  Bytes grey(kW * kH, 7), rgb(kW * kH * 3);
  ImageHelper h;
  h.FillRGBImageBuffer(grey.data(), rgb.data(), kW, kH);
  EXPECT_EQ(At(rgb, kW, 19, 9), (Pixel{7, 7, 7}));
  // A ridge ending in the corner pointing right (angle 0): its disc and stroke run past the
  // top, left and right borders. A bifurcation at the bottom pointing up (90 degrees).
  const Bytes record = Record({{1, 0, 0, 0}, {2, 10, 9, 45}});
  h.DrawMinutiae(rgb.data(), kW, kH, record.data(), static_cast<uint32_t>(record.size()));
  const Pixel red{255, 0, 0}, green{0, 255, 0};
  EXPECT_EQ(At(rgb, kW, 0, 0), red);
  EXPECT_EQ(At(rgb, kW, 3, 1), red);   // the disc
  EXPECT_EQ(At(rgb, kW, 14, 0), red);  // the stroke's last point
  EXPECT_EQ(At(rgb, kW, 15, 1), red);  // its 3 x 3 block
  EXPECT_EQ(At(rgb, kW, 16, 1), (Pixel{7, 7, 7}));
  EXPECT_EQ(At(rgb, kW, 10, 9), green);
  EXPECT_EQ(At(rgb, kW, 10, 2), green);  // 7 pixels up the stroke
  EXPECT_EQ(At(rgb, kW, 19, 9), (Pixel{7, 7, 7}));
  // A record stating more than it is given draws nothing.
  Bytes clean(kW * kH * 3, 7);
  h.DrawMinutiae(clean.data(), kW, kH, record.data(), static_cast<uint32_t>(record.size() - 1));
  EXPECT_EQ(clean, Bytes(kW * kH * 3, 7));
}

TEST(CaptureJpeg, BaselineRgbOrNothing) {
  Bytes rgb(16 * 8 * 3, 128);
  const Bytes jpeg = zylinkcapture::EncodeRgbJpeg(rgb.data(), 16, 8, zylinkcapture::kJpegQuality);
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  EXPECT_TRUE(zylinkcapture::EncodeRgbJpeg(rgb.data(), 0, 8, 10).empty());
  EXPECT_TRUE(zylinkcapture::EncodeRgbJpeg(nullptr, 16, 8, 10).empty());
  // Sizes the encoder refuses end in an empty result, not in the process's end.
  EXPECT_TRUE(zylinkcapture::EncodeRgbJpeg(rgb.data(), 70000, 1, 10).empty());
  const auto empty = zylinkcapture::CaptureObject(nullptr, 0, 0);
  EXPECT_EQ(empty["data"], nlohmann::json::array());
  EXPECT_EQ(empty["width"], 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
