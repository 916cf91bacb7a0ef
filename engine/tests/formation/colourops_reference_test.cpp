// The colour operations against the per-pixel forms they replaced, kept here as the
// reference: every byte must agree, on the frames of real prints and on edge cases
// (sizes near both scale limits, odd sizes, saturated and noisy sources).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/formation/QFXCDCorrectionAPI.h"
#include "engine/formation/QFXColorOperationINT16.h"
#include "engine/imgmath/QFXImage.h"
#include "engine/tests/formation/formation_test_support.h"
#include "sim/multispectral/quenby.h"
#include "sim/multispectral/tellis.h"

namespace READER_UNITY_ID {

namespace {

using MB = QFXMatrix<unsigned char>;
using CO = QFXColorOperationINT16;

// Index of the first byte that differs (or of the shorter end), -1 when equal.
long FirstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

namespace reference {

// Blends four samples two rows and two columns apart, the spacing of one colour in the mosaic. t
// and u run up to 32768 across that gap, 16384 being one pixel. The first stage keeps 8 fraction
// bits: 255 gives (255 * 32768 + 64) >> 7 = 65280, which still fits 16 bits.
uint16_t Interpolate(const unsigned char* s, unsigned cols, unsigned sr, unsigned sc, uint32_t t, uint32_t u) {
  const unsigned char* a = s + static_cast<uint64_t>(sr) * cols;
  const unsigned char* b = a + 2 * static_cast<uint64_t>(cols);
  const auto h0 = static_cast<uint16_t>((a[sc + 2] * t + a[sc] * (32768 - t) + 64) >> 7);
  const auto h1 = static_cast<uint16_t>((b[sc + 2] * t + b[sc] * (32768 - t) + 64) >> 7);
  return static_cast<uint16_t>((uint32_t{h1} * u + uint32_t{h0} * (32768 - u) + 16384) >> 15);
}

// Grey at (y, x), given in 1/16384 pixel. The whole parts must be at least 1, because yi - 1 and
// xi - 1 are unsigned. The callers ensure this by starting at grid point 1 with a step of at least
// 16384, that is, with a source no smaller than the grid.
unsigned char Grey(const MB* src, uint32_t y, uint32_t x) {
  const unsigned char* s = src->real;
  const unsigned cols = src->cols;
  const uint32_t yi = y >> 14, fy = y - (yi << 14), xi = x >> 14;
  // Green sits where row plus column is odd, red where both are odd, blue where both are even. For
  // yi = 4, xi = 5 this picks green at (4, 5), red at (3, 5) and blue at (4, 4).
  const uint32_t g = yi, gc = ((g + xi) & 1) == 0 ? xi - 1 : xi;
  const uint32_t rr = (yi & 1) ? yi : yi - 1, rc = (xi & 1) ? xi : xi - 1;
  const uint32_t br = yi & ~1u, bc = xi & ~1u;
  const uint16_t G = Interpolate(s, cols, g, gc, x - (gc << 14), fy);
  const uint16_t R = Interpolate(s, cols, rr, rc, x - (rc << 14), y - (rr << 14));
  const uint16_t B = Interpolate(s, cols, br, bc, x - (bc << 14), y - (br << 14));
  // The weights add up to 65535 and the colours carry 8 fraction bits, so the largest sum is 65280
  // * 65535 + 8388608 = 4286513408, just under 2^32. The shift then gives 255 for a saturated
  // source.
  return static_cast<unsigned char>((38469u * G + 19595u * R + 7471u * B + (1u << 23)) >> 24);
}

// Source pixels per grid step in 1/16384. The 16-bit result holds ratios below 4: 159 rows onto 40
// give 65126, while 160 onto 40 would give 65536 and wrap to 0.
uint16_t Step(uint64_t n, unsigned grid) { return static_cast<uint16_t>(n * 16384 / grid); }

// Both forms on a destination already cleared and of a size that fits.
void Upright(const MB* src, unsigned outCols, unsigned outRows, MB* dst) {
  const uint16_t sy = Step(src->rows, outRows), sx = Step(src->cols, outCols);
  const unsigned top = (dst->rows - outRows) / 2, left = (dst->cols - outCols) / 2;
  for (unsigned i = 1; i + 2 <= outRows; ++i)
    for (unsigned j = 1; j + 2 <= outCols; ++j)
      dst->real[static_cast<uint64_t>(top + i) * dst->cols + left + j] = Grey(src, uint32_t{i} * sy, uint32_t{j} * sx);
}

// Samples exactly as Upright does, but stores grid point (i, j) at row j, column i. The margins
// swap too: gridCols is set against the destination's rows and gridRows against its columns.
void Transposed(const MB* src, unsigned gridRows, unsigned gridCols, MB* dst) {
  const uint16_t sy = Step(src->rows, gridRows), sx = Step(src->cols, gridCols);
  const unsigned top = (dst->rows - gridCols) / 2, left = (dst->cols - gridRows) / 2;
  for (unsigned i = 1; i + 2 <= gridRows; ++i)
    for (unsigned j = 1; j + 2 <= gridCols; ++j)
      dst->real[static_cast<uint64_t>(top + j) * dst->cols + left + i] = Grey(src, uint32_t{i} * sy, uint32_t{j} * sx);
}

}  // namespace reference

// Pixels with a matrix laid over them. m points into px, so px must keep its storage while m is in
// use. The constructor takes rows first, MB::Init columns first.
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
  // The tested destination starts at 7 and the reference's at 0, so agreement also shows that the
  // operation clears the margin and the border itself.
  Image got(gridCols + mr, gridRows + mc, 7), want(gridCols + mr, gridRows + mc, 0);
  ASSERT_TRUE(CO::ColorBalanceRescaleRotateAndFlip(src, gridRows, gridCols, &got.m)) << what;
  reference::Transposed(src, gridRows, gridCols, &want.m);
  ASSERT_EQ(FirstDifference(got.px, want.px), -1) << what << " transposed, grid " << gridRows << " x " << gridCols;
  Image up(gridRows + mr, gridCols + mc, 7), upWant(gridRows + mr, gridCols + mc, 0);
  // The upright form takes columns before rows; the transposed form above takes rows before
  // columns.
  ASSERT_TRUE(CO::ColorBalanceAndRescale(src, gridCols, gridRows, &up.m)) << what;
  reference::Upright(src, gridCols, gridRows, &upWant.m);
  ASSERT_EQ(FirstDifference(up.px, upWant.px), -1) << what << " upright, grid " << gridRows << " x " << gridCols;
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
      // The coarse grid works close to the limit of 4 that the 16-bit step allows: 624 / 157 =
      // 3.97 and 400 / 101 = 3.96.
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
      // Kind 0 is saturated, kind 1 is noise, and kind 2 holds only 0 and 255, the largest
      // possible steps between neighbours.
      for (auto& p : src.px) p = kind == 0 ? 255 : kind == 1 ? static_cast<unsigned char>(rng()) : (rng() & 1) * 255;
      ExpectBothFormsAgree(&src.m, c.gridRows, c.gridCols, kind, 3 - kind,
                           "kind " + std::to_string(kind) + " source " + std::to_string(c.rows) + " x " +
                               std::to_string(c.cols));
    }
  }
}


// The resampling of QFXImage per pixel, on the object's own tables; the mosaic forms work
// on a copy of the shared scratch rows taken before the call they are compared with.
namespace resampling {

// Blend of two bytes with f in 1/128, returned at 128 times the scale. The shift loses nothing,
// since the product is a multiple of 128 even when negative. For a = 10, b = 20, f = 64 it gives
// 1280 + 640 = 1920 = 15 * 128.
int Lerp7(int a, int b, int f) { return 128 * a + (((b - a) * 128 * f) >> 7); }

// colFactors holds a pair for each interior output column: the weight in 1/128, then the left
// source column. The pairs start at x = 1, hence the index 2 * (x - 1); x = 0 has none.
int Interpolate(const QFXImage& m, const unsigned char* r0, const unsigned char* r1, unsigned x, int fy) {
  const int fx = m.colFactors[2 * (x - 1)];
  const unsigned ix = m.colFactors[2 * (x - 1) + 1];
  const int top = Lerp7(r0[ix], r0[ix + 1], fx);
  const int bottom = Lerp7(r1[ix], r1[ix + 1], fx);
  // Both shifts round down and no half is added. A rounding constant here would change output
  // bytes.
  return (top + (((bottom - top) * fy) >> 7)) >> 7;
}

void BilinearRescale(const QFXImage& m, const unsigned char* in, unsigned char* out) {
  const unsigned row0 = (m.O2 - m.DH) / 2, col0 = (m.O1 - m.DW) / 2;
  for (unsigned y = 1; y + 1 < m.DH; ++y) {
    const int fy = m.rowFactors[2 * (y - 1)];
    const unsigned iy = m.rowFactors[2 * (y - 1) + 1];
    const unsigned char* a = in + static_cast<size_t>(iy) * m.W;
    unsigned char* o = out + static_cast<size_t>(row0 + y) * m.O1 + col0;
    for (unsigned x = 1; x + 1 < m.DW; ++x) o[x] = static_cast<unsigned char>(Interpolate(m, a, a + m.W, x, fy));
  }
}

void FlipAndRotate(const QFXImage& m, const unsigned char* in, unsigned char* out, unsigned x0, unsigned y0) {
  // The output now has O1 rows of O2 bytes: x runs down the rows and y along them. The factor
  // tables are read as in the upright form.
  const unsigned row0 = (m.O1 - m.DW) / 2, col0 = (m.O2 - m.DH) / 2;
  for (unsigned y = 1; y + 1 < m.DH; ++y) {
    const int fy = m.rowFactors[2 * (y - 1)];
    const unsigned iy = m.rowFactors[2 * (y - 1) + 1];
    const unsigned char* a = in + static_cast<size_t>(iy + y0) * m.W + x0;
    for (unsigned x = 1; x + 1 < m.DW; ++x)
      out[static_cast<size_t>(row0 + x) * m.O2 + col0 + y] =
          static_cast<unsigned char>(Interpolate(m, a, a + m.W, x, fy));
  }
}

// Grey row r by the 1-2-1 kernel in both directions, total weight 16. Each of the four mosaic
// positions gets weight 4 wherever the centre lies, so the colours mix alike at every pixel. Rows
// 0 and H - 1 and frames narrower than 4 leave dst as it was; otherwise columns 1 to W - 3 are
// written and the rest keep their old bytes.
void GreyRow(const unsigned char* in, unsigned W, unsigned H, unsigned r, unsigned char* dst) {
  if (r < 1 || r + 1 >= H || W < 4) return;
  const unsigned char* a = in + static_cast<size_t>(r - 1) * W;
  const unsigned char* b = a + W;
  const unsigned char* c = b + W;
  auto cs = [&](unsigned k) { return a[k] + 2 * b[k] + c[k]; };
  for (unsigned k = 1; k + 3 <= W; ++k)
    dst[k] = static_cast<unsigned char>(static_cast<uint16_t>(cs(k - 1) + 2 * cs(k) + cs(k + 1)) >> 4);
}

// Distance between the two scratch rows. Grey row r goes to slot r & 1, so neighbouring rows never
// share a slot.
constexpr unsigned kRow = 1024;

// Rows and columns that GreyRow skips keep what scratch held before, so the starting contents of
// scratch can reach the output.
void MosaicFlipAndRotate(const QFXImage& m, const unsigned char* in, unsigned char* out, unsigned char* scratch) {
  const unsigned row0 = (m.O1 - m.DW) / 2, col0 = (m.O2 - m.DH) / 2;
  long prev = -1;
  for (unsigned y = 1; y + 1 < m.DH; ++y) {
    const int fy = m.rowFactors[2 * (y - 1)];
    const unsigned iy = m.rowFactors[2 * (y - 1) + 1];
    // Only rows not yet held are computed. For source rows 5, 5, 6, 9 in turn that means rows 5
    // and 6, nothing, row 7 alone, then rows 9 and 10. The old lower row becomes the upper one
    // without a copy, because a row's slot follows from its parity.
    if (static_cast<long>(iy) != prev) {
      if (static_cast<long>(iy) != prev + 1) GreyRow(in, m.W, m.H, iy, scratch + (iy & 1) * kRow);
      GreyRow(in, m.W, m.H, iy + 1, scratch + ((iy + 1) & 1) * kRow);
      prev = iy;
    }
    const unsigned char* upper = scratch + (iy & 1) * kRow;
    const unsigned char* lower = scratch + ((iy + 1) & 1) * kRow;
    for (unsigned x = 1; x + 1 < m.DW; ++x)
      out[static_cast<size_t>(row0 + x) * m.O2 + col0 + y] =
          static_cast<unsigned char>(Interpolate(m, upper, lower, x, fy));
  }
}

// Walks the source rows instead of the output rows: after row k is made grey, the output rows
// lying between source rows k - 1 and k are written from the two slots.
void MosaicRescale(const QFXImage& m, const unsigned char* in, unsigned char* out, unsigned char* scratch) {
  const unsigned row0 = (m.O2 - m.DH) / 2, col0 = (m.O1 - m.DW) / 2;
  for (unsigned k = 1; k < m.H; ++k) {
    GreyRow(in, m.W, m.H, k, scratch + (k & 1) * kRow);
    // rowMap holds one plus the index of the rowFactors entry where the run for source row k - 1
    // begins, and 0 means no output row starts there. Entry e belongs to output row e + 1, as the
    // tables begin with the first interior row.
    const unsigned start = m.rowMap[k - 1];
    if (k < 2 || start == 0) continue;
    const unsigned char* upper = scratch + ((k - 1) & 1) * kRow;
    const unsigned char* lower = scratch + (k & 1) * kRow;
    // Several output rows can share a source row when enlarging, so the run lasts while the entry
    // still names k - 1. The bound DH - 2 is tested first, before the table is read.
    for (unsigned e = start - 1; e < m.DH - 2 && m.rowFactors[2 * e + 1] == k - 1; ++e) {
      unsigned char* o = out + static_cast<size_t>(row0 + e + 1) * m.O1 + col0;
      for (unsigned x = 1; x + 1 < m.DW; ++x)
        o[x] = static_cast<unsigned char>(Interpolate(m, upper, lower, x, m.rowFactors[2 * e]));
    }
  }
}

}  // namespace resampling

// Every rescale of one frame against the reference; outputs start from the same pattern.
// compared counts the forms that accepted the frame.
void ExpectResamplingAgrees(QFXImage& img, const std::vector<unsigned char>& frame, unsigned x0, unsigned y0,
                            const std::string& what, int* compared) {
  const size_t n = static_cast<size_t>(img.O1) * img.O2;
  // Neither form writes the border, so a write outside the interior shows as a difference from
  // 0x5A even when the interior agrees.
  std::vector<unsigned char> in(frame), got(n, 0x5A), want(n, 0x5A);
  if (img.BilinearRescale(in.data(), got.data())) {
    resampling::BilinearRescale(img, in.data(), want.data());
    ASSERT_EQ(FirstDifference(got, want), -1) << what << ": upright";
    ++*compared;
  }
  got.assign(n, 0x5A);
  want.assign(n, 0x5A);
  ASSERT_TRUE(img.BilinearRescaleFlipAndRotate(in.data(), got.data(), x0, y0)) << what;
  resampling::FlipAndRotate(img, in.data(), want.data(), x0, y0);
  ASSERT_EQ(FirstDifference(got, want), -1) << what << ": transposed";
  ++*compared;
  // One scaled line from two rows of the frame.
  std::vector<unsigned char> line(img.DW + 1, 0x5A), lineWant(img.DW + 1, 0x5A);
  const unsigned char* r0 = in.data() + static_cast<size_t>(img.H / 2) * img.W;
  if (img.RescaleBilLine(const_cast<unsigned char*>(r0), const_cast<unsigned char*>(r0 + img.W), line.data(), 77)) {
    for (unsigned x = 1; x + 1 < img.DW; ++x)
      lineWant[x] = static_cast<unsigned char>(resampling::Interpolate(img, r0, r0 + img.W, x, 77));
    ASSERT_EQ(FirstDifference(line, lineWant), -1) << what << ": line";
    ++*compared;
  }
  // The reference's scratch rows hold 1024 bytes and the mosaic calls take no window offset, so
  // wider frames and shifted windows end here.
  if (img.W > resampling::kRow || x0 != 0 || y0 != 0) return;
  // Copied before the call, because the call rewrites these rows and the reference must start from
  // the same old contents.
  std::vector<unsigned char> scratch(QFX::scratchDst1, QFX::scratchDst1 + 2 * resampling::kRow);
  got.assign(n, 0x5A);
  want.assign(n, 0x5A);
  if (img.Bayer2GrayBilinearRescaleFlipAndRotate(in.data(), got.data())) {
    resampling::MosaicFlipAndRotate(img, in.data(), want.data(), scratch.data());
    ASSERT_EQ(FirstDifference(got, want), -1) << what << ": mosaic transposed";
    ++*compared;
  }
  scratch.assign(QFX::scratchDst1, QFX::scratchDst1 + 2 * resampling::kRow);
  got.assign(n, 0x5A);
  want.assign(n, 0x5A);
  if (img.B2GBilinearRescale(in.data(), got.data())) {
    resampling::MosaicRescale(img, in.data(), want.data(), scratch.data());
    ASSERT_EQ(FirstDifference(got, want), -1) << what << ": mosaic upright";
    ++*compared;
  }
}

TEST(ColourOpsReference, ResamplingOfRealTellisFramesAsTheCropperScales) {
  QFXImage img(624, 400, 603, 544, 352, false);
  for (const char* name : {"101_1.tif", "103_2.tif", "106_5.tif", "110_8.tif"}) {
    msim::Gray print;
    std::string error;
    ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &print, &error)) << error;
    msim::TellisCapture cap;
    ASSERT_TRUE(msim::MakeTellisCapture(print, msim::TellisOptions{}, &cap, &error)) << error;
    ASSERT_EQ(cap.width, 624);
    ASSERT_EQ(cap.height, 400);
    for (int p = 0; p <= cap.planes; ++p) {
      const std::vector<unsigned char> frame =
          p < cap.planes ? std::vector<unsigned char>(cap.plane(p), cap.plane(p) + 624 * 400) : cap.mask;
      int compared = 0;
      ExpectResamplingAgrees(img, frame, 0, 0, std::string(name) + " plane " + std::to_string(p), &compared);
      // Upright, transposed, line, mosaic transposed and mosaic upright: none of the five may
      // refuse this geometry.
      EXPECT_EQ(compared, 5);
    }
  }
}

TEST(ColourOpsReference, ResamplingOfEdgeFramesAndGeometries) {
  std::mt19937 rng(1217);
  struct Case {
    unsigned W, H, R, O1, O2;
    bool fixed;
    unsigned x0, y0;
  };
  const Case cases[] = {
      {1000, 800, 1000, 512, 512, false, 0, 0},  // half size, even
      {1002, 801, 1000, 512, 512, false, 0, 0},  // odd frame
      {1000, 800, 750, 400, 300, true, 0, 0},    // fixed region at the corner
      {1000, 800, 750, 400, 300, true, 7, 13},   // and inside the frame
      {9, 9, 750, 8, 8, false, 0, 0},            // a few interior pixels
      {37, 23, 510, 40, 30, false, 0, 0},        // nearly 1:1, odd widths
      {600, 500, 501, 610, 510, false, 0, 0},    // scaled up slightly
  };
  for (const Case& c : cases) {
    QFXImage img(c.W, c.H, c.R, c.O1, c.O2, c.fixed);
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<unsigned char> frame(static_cast<size_t>(c.W) * c.H);
      for (auto& p : frame) p = kind == 0 ? 255 : kind == 1 ? static_cast<unsigned char>(rng()) : (rng() & 1) * 255;
      int compared = 0;
      ExpectResamplingAgrees(img, frame, c.x0, c.y0,
                             "kind " + std::to_string(kind) + " frame " + std::to_string(c.W) + " x " +
                                 std::to_string(c.H),
                             &compared);
      // Only the transposed form has to accept each geometry; the others may refuse and then go
      // uncounted.
      EXPECT_GE(compared, 1);
    }
  }
}


// The distortion correction per pixel and plane, on the object's own maps, positions by
// the exported CDSourcePosition.
namespace correction {

size_t Entry(int c, int r, int H) { return static_cast<size_t>(c - 1) * static_cast<size_t>(H - 2) + (r - 1); }

// Blends four samples two pixels apart, with tx and ty in 1/1024 pixel from (x0, y0), so up to
// 2047. Halving the difference accounts for the gap of two: a = 10, b = 30, tx = 512 gives 10240 +
// ((20480 >> 1) * 512 >> 10) = 15360, which is 15 * 1024.
int SiteValue(const unsigned char* s, int Ws, int Hs, int y0, int x0, int tx, int ty) {
  // Where the sample two further on would fall outside the frame, the near one is used twice.
  const int x2 = x0 + 2 <= Ws - 1 ? x0 + 2 : x0;
  const int y2 = y0 + 2 <= Hs - 1 ? y0 + 2 : y0;
  const int a = s[static_cast<size_t>(y0) * Ws + x0], b = s[static_cast<size_t>(y0) * Ws + x2];
  const int c = s[static_cast<size_t>(y2) * Ws + x0], d = s[static_cast<size_t>(y2) * Ws + x2];
  const int T = 1024 * a + ((((1024 * b - 1024 * a) >> 1) * tx) >> 10);
  const int B = 1024 * c + ((((1024 * d - 1024 * c) >> 1) * tx) >> 10);
  return (T + ((ty * ((B - T) >> 1)) >> 10)) >> 10;
}

// A zero fraction skips the neighbour altogether. Positions are clamped to the last column and row
// with no fraction, so this is what keeps s[o + 1] and s[o + Ws] inside the frame.
int Bilinear(const unsigned char* s, size_t o, int Ws, int fx, int fy) {
  const int p00 = s[o];
  const int p01 = fx ? s[o + 1] : p00;
  const int T = (p00 << 10) + (p01 - p00) * fx;
  int B = T;
  if (fy) {
    const int p10 = s[o + Ws];
    const int p11 = fx ? s[o + Ws + 1] : p10;
    B = (p10 << 10) + (p11 - p10) * fx;
  }
  return (T + ((fy * (B - T)) >> 10)) >> 10;
}

void Planes(const QFXCDCorrectionAPI& cd, const unsigned char* in, int Ws, int Hs, int n, unsigned char* outA,
            unsigned char* outB, int W, int H) {
  // Sites A and B are finished plane by plane. Where the output ranges overlap the later plane
  // wins, so this order is part of the reference.
  for (int p = 0; p < n; ++p) {
    const unsigned char* s = in + static_cast<size_t>(p) * Ws * Hs;
    unsigned char* a = outA + static_cast<size_t>(p) * W * H;
    unsigned char* b = outB + static_cast<size_t>(p) * W * H;
    for (int c = 1; c < W - 1; ++c)
      for (int r = 1; r < H - 1; ++r) {
        const size_t e = Entry(c, r, H);
        int X, Y;
        CDSourcePosition(cd.m_mapX[e], cd.m_mapY[e], Ws, Hs, &X, &Y);
        const int xi = X >> 10, yi = Y >> 10, fy = Y & 1023;
        // Site A lies on even rows and columns, site B where row plus column is odd. Position
        // (191, 135) with fractions of 226 uses (190, 134) for A at distances 1250 and 1250, and
        // (190, 135) for B at 1250 and 226. xi - 1 stays at 0 or above because positions start at
        // pixel 1.
        const int ya = yi - (yi & 1), xa = xi - (xi & 1);
        const int xb = ((xi + yi) & 1) ? xi : xi - 1;
        a[static_cast<size_t>(r) * W + c] =
            static_cast<unsigned char>(SiteValue(s, Ws, Hs, ya, xa, X - 1024 * xa, Y - 1024 * ya));
        b[static_cast<size_t>(r) * W + c] = static_cast<unsigned char>(SiteValue(s, Ws, Hs, yi, xb, X - 1024 * xb, fy));
      }
  }
}

void Mask(const QFXCDCorrectionAPI& cd, const unsigned char* in, int Ws, int Hs, unsigned char* out, int W, int H) {
  for (int c = 1; c < W - 1; ++c)
    for (int r = 1; r < H - 1; ++r) {
      const size_t e = Entry(c, r, H);
      int X, Y;
      CDSourcePosition(cd.m_mapX[e], cd.m_mapY[e], Ws, Hs, &X, &Y);
      const size_t o = static_cast<size_t>(Y >> 10) * Ws + (X >> 10);
      // The result is cut off, not rounded, so a 0/1 mask shrinks: a single 0 with any weight
      // brings the blend below 1024 and the shift makes it 0.
      out[static_cast<size_t>(r) * W + c] = static_cast<unsigned char>(Bilinear(in, o, Ws, X & 1023, Y & 1023));
    }
}

// The scaled boxes of the partial-mask rectangles, as CDInit2 leaves them.
void ScaledRects(QFXCDCorrectionAPI& cd, int Ws, int Hs, int Wo, int Ho, rect<short> (&out)[5]) {
  rect<short> in[5];
  for (unsigned i = 0; i < 5; ++i) in[i] = cd.GetNonEmptyPartialMaskArea(i);
  for (rect<short>& b : out) b = {32767, 32767, -32768, -32768};
  // Box x follows the grid row and box y the grid column, because source x runs along the grid's
  // rows.
  auto grow = [](rect<short>& b, int r, int c) {
    b.x0 = static_cast<short>(std::min<int>(b.x0, r));
    b.y0 = static_cast<short>(std::min<int>(b.y0, c));
    b.x1 = static_cast<short>(std::max<int>(b.x1, r));
    b.y1 = static_cast<short>(std::max<int>(b.y1, c));
  };
  for (int c = 1; c < Wo - 1; ++c)
    for (int r = 1; r < Ho - 1; ++r) {
      const size_t e = Entry(c, r, Ho);
      int X, Y;
      CDSourcePosition(cd.m_mapX[e], cd.m_mapY[e], Ws, Hs, &X, &Y);
      const int xi = X >> 10, yi = Y >> 10;
      if (in[0].x0 <= xi && xi < in[0].x1 && in[0].y0 <= yi && yi < in[0].y1) grow(out[0], r, c);
      // Column in[3].x0 parts left from right. The left side splits at in[1].y0 into 2 above and 1
      // below, the right side at in[4].y0 into 3 above and 4 below. A point joins exactly one of
      // these, and box 0 as well when it lies in the core.
      const int q = xi < in[3].x0 ? (yi < in[1].y0 ? 2 : 1) : (yi >= in[4].y0 ? 4 : 3);
      grow(out[q], r, c);
    }
  for (rect<short>& b : out) {
    // Ends become exclusive. A box that no point reached goes from -32768 to -32767 and stays
    // inverted, so a loop over it makes no pass.
    b.x1 = static_cast<short>(b.x1 + 1);
    b.y1 = static_cast<short>(b.y1 + 1);
  }
}

}  // namespace correction

// Colour planes, mask, scaled boxes and table of one source against the reference, for
// each calibration pair, on one and two workers.
void ExpectCorrectionAgrees(const std::vector<unsigned char>& planes, const std::vector<unsigned char>& mask, int Ws,
                            int Hs, int W, int H, const std::string& what) {
  // The pairs run from ordinary values to the limits of int. The references read the object's own
  // maps, so this compares how the maps are used, not the values in them; those are checked in the
  // CDCorrection tests.
  const int pairs[][2] = {{-2, 1505}, {-200, 1505}, {0, 0}, {7, -3000}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}};
  for (unsigned cores : {1u, 2u}) {
    formationtest::PoolScope pool(cores);
    for (const auto& pair : pairs) {
      const std::string where = what + ", pair " + std::to_string(pair[0]) + " " + std::to_string(pair[1]) +
                                ", workers " + std::to_string(cores);
      QFXCDCorrectionAPI cd;
      int k[2] = {pair[0], pair[1]};
      ASSERT_EQ(cd.CDInit(W, H, k), 1) << where;
      const size_t out = static_cast<size_t>(W) * H;
      std::vector<unsigned char> got(4 * out, 0x33), want(4 * out, 0x33);
      cd.CDProcess(const_cast<unsigned char*>(planes.data()), Ws, Hs, 2, got.data(), got.data() + 2 * out, W, H);
      correction::Planes(cd, planes.data(), Ws, Hs, 2, want.data(), want.data() + 2 * out, W, H);
      ASSERT_EQ(FirstDifference(got, want), -1) << where << ": planes";
      // Site B planes overlapping the site A planes: the plane-by-plane order holds.
      std::vector<unsigned char> shared(3 * out, 0x44), sharedWant(3 * out, 0x44);
      // Three planes of room for four, with B starting at A's second plane. Plane 0 writes A0 and
      // B0, then plane 1 writes A1 over B0, and B1 behind it, leaving A0, A1, B1.
      cd.CDProcess(const_cast<unsigned char*>(planes.data()), Ws, Hs, 2, shared.data(), shared.data() + out, W, H);
      correction::Planes(cd, planes.data(), Ws, Hs, 2, sharedWant.data(), sharedWant.data() + out, W, H);
      ASSERT_EQ(FirstDifference(shared, sharedWant), -1) << where << ": overlapping planes";
      std::vector<unsigned char> m(out, 0x55), mWant(out, 0x55);
      cd.CDProcessMask(const_cast<unsigned char*>(mask.data()), Ws, Hs, m.data(), W, H);
      correction::Mask(cd, mask.data(), Ws, Hs, mWant.data(), W, H);
      ASSERT_EQ(FirstDifference(m, mWant), -1) << where << ": mask";
      // Has to come before the boxes, the table and CDProcessMask2 are used. The table entries
      // checked below follow from the maps and the sizes alone, not from the mask's contents.
      ASSERT_TRUE(cd.CDInit2(mask.data(), Ws, Hs, W, H, nullptr, 142)) << where;
      rect<short> boxes[5];
      correction::ScaledRects(cd, Ws, Hs, W, H, boxes);
      for (unsigned i = 0; i < 5; ++i) {
        const rect<short>& b = cd.GetScaledMapProcessArea(i);
        EXPECT_TRUE(b.x0 == boxes[i].x0 && b.y0 == boxes[i].y0 && b.x1 == boxes[i].x1 && b.y1 == boxes[i].y1)
            << where << ": box " << i;
      }
      for (int c = 1; c < W - 1; ++c)
        for (int r = 1; r < H - 1; ++r) {
          const size_t e = correction::Entry(c, r, H);
          int X, Y;
          CDSourcePosition(cd.m_mapX[e], cd.m_mapY[e], Ws, Hs, &X, &Y);
          const BarrelLutEntry& t = cd.m_lut[e];
          ASSERT_TRUE(t.offset == static_cast<uint32_t>(Ws) * static_cast<uint32_t>(Y >> 10) +
                                      static_cast<uint32_t>(X >> 10) &&
                      t.fx == (X & 1023) && t.fy == (Y & 1023))
              << where << ": table entry " << c << "," << r;
        }
      // The table's remap over the scaled boxes, the whole grid and a small odd area.
      std::vector<rect<short>> areas = {{0, 0, 32767, 32767}, {3, 5, 17, 11}};
      for (unsigned i = 0; i < 5; ++i) areas.push_back(cd.GetScaledMapProcessArea(i));
      for (const rect<short>& area : areas) {
        std::vector<unsigned char> remap(out, 0x66), remapWant(out, 0x66);
        cd.CDProcessMask2(planes.data(), Ws, Hs, remap.data(), W, H, area);
        // Area x counts grid rows and y grid columns, so the limits are H - 1 and W - 1 in that
        // order. On a 3 x 3 grid the area {3, 5, 17, 11} is cut to nothing.
        const int x0 = area.x0 <= 0 ? 1 : area.x0, y0 = area.y0 <= 0 ? 1 : area.y0;
        const int x1 = std::min<int>(area.x1, H - 1), y1 = std::min<int>(area.y1, W - 1);
        for (int c = y0; c < y1; ++c)
          for (int r = x0; r < x1; ++r) {
            int X, Y;
            const size_t e = correction::Entry(c, r, H);
            CDSourcePosition(cd.m_mapX[e], cd.m_mapY[e], Ws, Hs, &X, &Y);
            const size_t o = static_cast<size_t>(Ws) * (Y >> 10) + (X >> 10);
            remapWant[static_cast<size_t>(r) * W + c] =
                static_cast<unsigned char>(correction::Bilinear(planes.data(), o, Ws, X & 1023, Y & 1023));
          }
        ASSERT_EQ(FirstDifference(remap, remapWant), -1)
            << where << ": remap of " << area.x0 << "," << area.y0 << " .. " << area.x1 << "," << area.y1;
      }
      cd.CDRelease2();
    }
  }
}

TEST(ColourOpsReference, CorrectionOfRealQuenbyCaptures) {
  for (const char* name : {"101_1.tif", "105_4.tif", "109_7.tif"}) {
    msim::Gray print;
    std::string error;
    ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &print, &error)) << error;
    msim::QuenbyCapture raw;
    ASSERT_TRUE(msim::MakeQuenbyCapture(print, msim::QuenbyOptions{}, &raw, &error)) << error;
    ExpectCorrectionAgrees(raw.pixels, raw.mask, raw.width, raw.height, msim::kQuenbyWidth, msim::kQuenbyHeight,
                           name);
  }
}

TEST(ColourOpsReference, CorrectionOfEdgeSourcesAndGrids) {
  std::mt19937 rng(52);
  struct Case {
    int Ws, Hs, W, H;
  };
  // A 2 x 2 source clamps all positions to pixel (1, 1) with no fraction, and its site samples
  // fall back to the near one; the 3 x 3 grid has one interior point. Onto 19 x 4 only two
  // interior rows remain, and onto 3 x 200 a single interior column.
  const Case cases[] = {{528, 416, 101, 77}, {37, 29, 40, 31}, {2, 2, 3, 3}, {5, 3, 19, 4}, {64, 48, 3, 200}};
  for (const Case& c : cases) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<unsigned char> planes(2 * static_cast<size_t>(c.Ws) * c.Hs), mask(static_cast<size_t>(c.Ws) * c.Hs);
      for (auto& p : planes) p = kind == 0 ? 255 : kind == 1 ? static_cast<unsigned char>(rng()) : (rng() & 1) * 255;
      for (auto& p : mask) p = kind == 0 ? 1 : static_cast<unsigned char>(rng() & 1);
      ExpectCorrectionAgrees(planes, mask, c.Ws, c.Hs, c.W, c.H,
                             "kind " + std::to_string(kind) + " source " + std::to_string(c.Ws) + " x " +
                                 std::to_string(c.Hs) + " grid " + std::to_string(c.W) + " x " + std::to_string(c.H));
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
