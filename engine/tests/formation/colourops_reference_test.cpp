// The colour operations against the per-pixel forms they replaced, kept here as the
// reference: every byte must agree, on the frames of real prints and on edge cases
// (sizes near both scale limits, odd sizes, saturated and noisy sources).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/formation/QFXColorOperationINT16.h"
#include "sim/multispectral/tellis.h"

namespace READER_UNITY_ID {

namespace {

using MB = QFXMatrix<unsigned char>;
using CO = QFXColorOperationINT16;

namespace reference {

uint16_t Interpolate(const unsigned char* s, unsigned cols, unsigned sr, unsigned sc, uint32_t t, uint32_t u) {
  const unsigned char* a = s + static_cast<uint64_t>(sr) * cols;
  const unsigned char* b = a + 2 * static_cast<uint64_t>(cols);
  const auto h0 = static_cast<uint16_t>((a[sc + 2] * t + a[sc] * (32768 - t) + 64) >> 7);
  const auto h1 = static_cast<uint16_t>((b[sc + 2] * t + b[sc] * (32768 - t) + 64) >> 7);
  return static_cast<uint16_t>((uint32_t{h1} * u + uint32_t{h0} * (32768 - u) + 16384) >> 15);
}

unsigned char Grey(const MB* src, uint32_t y, uint32_t x) {
  const unsigned char* s = src->real;
  const unsigned cols = src->cols;
  const uint32_t yi = y >> 14, fy = y - (yi << 14), xi = x >> 14;
  const uint32_t g = yi, gc = ((g + xi) & 1) == 0 ? xi - 1 : xi;
  const uint32_t rr = (yi & 1) ? yi : yi - 1, rc = (xi & 1) ? xi : xi - 1;
  const uint32_t br = yi & ~1u, bc = xi & ~1u;
  const uint16_t G = Interpolate(s, cols, g, gc, x - (gc << 14), fy);
  const uint16_t R = Interpolate(s, cols, rr, rc, x - (rc << 14), y - (rr << 14));
  const uint16_t B = Interpolate(s, cols, br, bc, x - (bc << 14), y - (br << 14));
  return static_cast<unsigned char>((38469u * G + 19595u * R + 7471u * B + (1u << 23)) >> 24);
}

uint16_t Step(uint64_t n, unsigned grid) { return static_cast<uint16_t>(n * 16384 / grid); }

// Both forms on a destination already cleared and of a size that fits.
void Upright(const MB* src, unsigned outCols, unsigned outRows, MB* dst) {
  const uint16_t sy = Step(src->rows, outRows), sx = Step(src->cols, outCols);
  const unsigned top = (dst->rows - outRows) / 2, left = (dst->cols - outCols) / 2;
  for (unsigned i = 1; i + 2 <= outRows; ++i)
    for (unsigned j = 1; j + 2 <= outCols; ++j)
      dst->real[static_cast<uint64_t>(top + i) * dst->cols + left + j] = Grey(src, uint32_t{i} * sy, uint32_t{j} * sx);
}

void Transposed(const MB* src, unsigned gridRows, unsigned gridCols, MB* dst) {
  const uint16_t sy = Step(src->rows, gridRows), sx = Step(src->cols, gridCols);
  const unsigned top = (dst->rows - gridCols) / 2, left = (dst->cols - gridRows) / 2;
  for (unsigned i = 1; i + 2 <= gridRows; ++i)
    for (unsigned j = 1; j + 2 <= gridCols; ++j)
      dst->real[static_cast<uint64_t>(top + j) * dst->cols + left + i] = Grey(src, uint32_t{i} * sy, uint32_t{j} * sx);
}

}  // namespace reference

struct Image {
  std::vector<unsigned char> px;
  MB m;
  Image(unsigned rows, unsigned cols, unsigned char fill = 0) : px(size_t{rows} * cols, fill) {
    m.Init(cols, rows, px.data());
  }
};

// Both forms of the grid over one source, against the reference, with a margin of
// (mr, mc) around the image in the destination.
void ExpectBothFormsAgree(MB* src, unsigned gridRows, unsigned gridCols, unsigned mr, unsigned mc,
                          const std::string& what) {
  Image got(gridCols + mr, gridRows + mc, 7), want(gridCols + mr, gridRows + mc, 0);
  ASSERT_TRUE(CO::ColorBalanceRescaleRotateAndFlip(src, gridRows, gridCols, &got.m)) << what;
  reference::Transposed(src, gridRows, gridCols, &want.m);
  ASSERT_EQ(got.px, want.px) << what << " transposed, grid " << gridRows << " x " << gridCols;
  Image up(gridRows + mr, gridCols + mc, 7), upWant(gridRows + mr, gridCols + mc, 0);
  ASSERT_TRUE(CO::ColorBalanceAndRescale(src, gridCols, gridRows, &up.m)) << what;
  reference::Upright(src, gridCols, gridRows, &upWant.m);
  ASSERT_EQ(up.px, upWant.px) << what << " upright, grid " << gridRows << " x " << gridCols;
}

TEST(ColourOpsReference, GreyOfRealTellisFramesAtTheReaderScales) {
  for (const char* name : {"101_1.tif", "104_3.tif", "107_6.tif", "110_8.tif"}) {
    msim::Gray print;
    std::string error;
    ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &print, &error)) << error;
    msim::TellisCapture cap;
    ASSERT_TRUE(msim::MakeTellisCapture(print, msim::TellisOptions{}, &cap, &error)) << error;
    for (int p = 0; p < cap.planes; ++p) {
      Image src(static_cast<unsigned>(cap.height), static_cast<unsigned>(cap.width));
      std::memcpy(src.px.data(), cap.plane(p), src.px.size());
      // 603 ppi to 500 as the reader scales, the capture's own output and a coarse grid.
      ExpectBothFormsAgree(&src.m, 331, 517, 13, 35, std::string(name) + " plane " + std::to_string(p));
      ExpectBothFormsAgree(&src.m, 332, 518, 12, 34, std::string(name) + " plane " + std::to_string(p));
      ExpectBothFormsAgree(&src.m, 101, 157, 0, 0, std::string(name) + " plane " + std::to_string(p));
    }
  }
}

TEST(ColourOpsReference, GreyOfEdgeSourcesAndGrids) {
  std::mt19937 rng(20261217);
  struct Case {
    unsigned rows, cols, gridRows, gridCols;
  };
  const Case cases[] = {
      {41, 61, 40, 60},      // just above the grid
      {159, 239, 40, 60},    // just below four times
      {37, 53, 13, 29},      // odd everything
      {8, 9, 3, 3},          // one interior pixel
      {9, 13, 4, 5},         // small, both parities
      {400, 624, 331, 517},  // the reader's frame, one row block not full
      {400, 624, 209, 300},  // rows a multiple of the block plus one
      {123, 77, 41, 33},     // portrait
  };
  for (const Case& c : cases) {
    for (int kind = 0; kind < 3; ++kind) {
      Image src(c.rows, c.cols);
      for (auto& p : src.px) p = kind == 0 ? 255 : kind == 1 ? static_cast<unsigned char>(rng()) : (rng() & 1) * 255;
      ExpectBothFormsAgree(&src.m, c.gridRows, c.gridCols, kind, 3 - kind,
                           "kind " + std::to_string(kind) + " source " + std::to_string(c.rows) + " x " +
                               std::to_string(c.cols));
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
