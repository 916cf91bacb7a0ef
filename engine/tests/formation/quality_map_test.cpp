// The block quality map: the block mask, the direction, regularity and contrast steps on
// records built by hand, the codes, and maps of generation-9 runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXB9INT16.h"
#include "engine/formation/QFXQualityMap.h"
#include "sim/multispectral/multispectral.h"

namespace READER_UNITY_ID {

namespace {

// A details record of a (8 * bw) x (8 * bh) frame with the quality map's inputs.
struct Record {
  Details_V1INT16 d;
  unsigned bw, bh;
  Record(unsigned bw_, unsigned bh_, unsigned planes) : bw(bw_), bh(bh_) {
    d.mask = new QFXMatrix<unsigned char>;
    d.mask->Init(8 * bw, 8 * bh, nullptr);
    for (unsigned i = 0; i < d.mask->count; ++i) d.mask->real[i] = 1;
    d.targetMagnitudes = new QFXQuad<short>;
    d.targetMagnitudes->Init(bw, bh, 6, planes, nullptr);
    d.targetMagnitudes->SetQshift(5);
    d.targetEnergy = new QFXCube<short>;
    d.targetEnergy->Init(bw, bh, planes, nullptr);
    d.targetEnergy->SetQshift(5);
    d.lowCube = new QFXCube<short>;
    d.lowCube->Init(2 * bw, 2 * bh, planes, nullptr);
    d.lowCube->SetQshift(3);
  }
  void Magnitudes(unsigned orientation, short value) {
    for (unsigned c = 0; c < d.targetMagnitudes->CubeCount(); ++c) {
      QFXMatrix<short>* m = d.targetMagnitudes->cubes[c]->planes[orientation];
      for (unsigned i = 0; i < m->count; ++i) m->real[i] = value;
    }
  }
  void Energy(short energy, short low) {
    for (unsigned p = 0; p < d.targetEnergy->PlaneCount(); ++p) {
      for (unsigned i = 0; i < bw * bh; ++i) d.targetEnergy->planes[p]->real[i] = energy;
      for (unsigned i = 0; i < 4 * bw * bh; ++i) d.lowCube->planes[p]->real[i] = low;
    }
  }
};

TEST(QualityMap, BlockMaskSamplesBlockCentres) {
  QFXMatrix<unsigned char> mask;
  mask.Init(msim::kTellisWidth, msim::kTellisHeight, nullptr);
  for (unsigned r = 0; r < mask.rows; ++r)
    for (unsigned c = 0; c < mask.cols; ++c) mask.real[r * mask.cols + c] = static_cast<unsigned char>(r * 7 + c * 3);
  QFXQualityMap q;
  ASSERT_EQ(q.Init(&mask), 0u);
  EXPECT_EQ(q.mapWidth, 44u);
  EXPECT_EQ(q.mapHeight, 68u);
  for (unsigned r = 0; r < 68; ++r)
    for (unsigned c = 0; c < 44; ++c)
      ASSERT_EQ(q.blockMask->real[r * 44 + c], mask.real[(8 * r + 4) * mask.cols + 8 * c + 4]) << r << " " << c;
}

// The half-angle step gives the phasor back up to truncation.
TEST(QualityMap, DirectionOfSingleOrientations) {
  Record rec(8, 8, 2);
  QFXQualityMap q;
  ASSERT_EQ(q.Init(rec.d.mask), 0u);
  QFXMatrix<short> dir;
  dir.InitComplex(8, 8, nullptr, nullptr);
  rec.Magnitudes(0, 100);
  rec.Magnitudes(5, 100);  // sines add, cosines cancel: (16384, 0)
  ASSERT_EQ(q.CalcDirMap(&dir, rec.d.targetMagnitudes), 0u);
  EXPECT_EQ(q.bandPlaneCount, 2u);
  EXPECT_EQ(dir.qshift, 14);
  EXPECT_EQ(dir.real[9], 16384);
  EXPECT_EQ(dir.imag[9], 0);
  rec.Magnitudes(0, 0);
  rec.Magnitudes(5, 0);
  rec.Magnitudes(1, 100);  // angle 0: (0, 16384) comes back as (0, 16383)
  ASSERT_EQ(q.CalcDirMap(&dir, rec.d.targetMagnitudes), 0u);
  EXPECT_EQ(dir.real[9], 0);
  EXPECT_EQ(dir.imag[9], 16383);
  // Blocks outside the mask are (16384, 0).
  std::memset(q.blockMask->real, 0, q.blockMask->count);
  ASSERT_EQ(q.CalcDirMap(&dir, rec.d.targetMagnitudes), 0u);
  EXPECT_EQ(dir.real[9], 16384);
  EXPECT_EQ(dir.imag[9], 0);

  // The floating-point twin agrees.
  ASSERT_EQ(q.Init(rec.d.mask), 0u);
  QFXMatrix<float> fr, fi, reg;
  fr.Init(8, 8, nullptr);
  fi.Init(8, 8, nullptr);
  reg.Init(8, 8, nullptr);
  ASSERT_EQ(q.CalcDirMap(&fr, &fi, rec.d.targetMagnitudes), 0u);
  EXPECT_NEAR(fr.real[9], 0.0f, 1e-5);
  EXPECT_NEAR(fi.real[9], 1.0f, 1e-5);
  ASSERT_EQ(q.CalcRegularityMap(&reg, &fr, &fi), 0u);
  EXPECT_NEAR(reg.real[3 * 8 + 3], 1024.0f, 0.01);
  EXPECT_EQ(reg.real[1 * 8 + 3], 0.0f);
}

// Twenty-five identical phasors give regularity 1024, a byte of 191 without contrast and
// 255 with contrast at its clip; blocks within 2 of an edge hold the contrast share alone.
TEST(QualityMap, RegularityAndContrastBytes) {
  for (bool contrast : {false, true}) {
    Record rec(10, 9, 3);
    rec.Magnitudes(0, 100);
    rec.Magnitudes(5, 100);
    rec.Energy(contrast ? 39 : 0, 1);  // 3 x 9984 per block: far above the clip
    std::vector<unsigned char> out(90, 0xAB);
    QFXQualityMap q;
    ASSERT_EQ(q.GetQualityMap(out.data(), &rec.d), 0u);
    for (unsigned r = 0; r < 9; ++r)
      for (unsigned c = 0; c < 10; ++c) {
        const bool border = r < 2 || c < 2 || r >= 7 || c >= 8;
        const int expect = border ? (contrast ? 63 : 0) : (contrast ? 255 : 191);
        ASSERT_EQ(out[r * 10 + c], expect) << r << " " << c;
      }
    QFXMatrix<short> dir;
    dir.InitComplex(10, 9, nullptr, nullptr);
    ASSERT_EQ(q.CalcDirMap(&dir, rec.d.targetMagnitudes), 0u);
    QFXMatrix<float> reg;
    reg.Init(10, 9, nullptr);
    EXPECT_EQ(q.CalcRegularityMap(&reg, &dir), 0u);
    EXPECT_EQ(static_cast<int>(reg.real[4 * 10 + 4] + 0.5f), 1024);
  }
}

TEST(QualityMap, CodesWriteNothing) {
  Record rec(8, 8, 2);
  std::vector<unsigned char> out(64, 0xAB);
  QFXQualityMap q;
  EXPECT_EQ(q.GetQualityMap(nullptr, &rec.d), 1u);
  // Magnitudes of another size.
  Record other(8, 8, 2);
  delete other.d.targetMagnitudes;
  other.d.targetMagnitudes = new QFXQuad<short>;
  other.d.targetMagnitudes->Init(4, 4, 6, 2, nullptr);
  EXPECT_EQ(q.GetQualityMap(out.data(), &other.d), 3u);
  // An empty quad, and a cube of five sub-bands.
  delete other.d.targetMagnitudes;
  other.d.targetMagnitudes = new QFXQuad<short>;
  EXPECT_EQ(q.GetQualityMap(out.data(), &other.d), 3u);
  other.d.targetMagnitudes->Init(8, 8, 5, 2, nullptr);
  EXPECT_EQ(q.GetQualityMap(out.data(), &other.d), 3u);
  // A low-pass cube too small for the block grid.
  Record shortLow(8, 8, 2);
  delete shortLow.d.lowCube;
  shortLow.d.lowCube = new QFXCube<short>;
  shortLow.d.lowCube->Init(8, 8, 2, nullptr);
  EXPECT_EQ(q.GetQualityMap(out.data(), &shortLow.d), 3u);
  for (unsigned char b : out) ASSERT_EQ(b, 0xAB);
  // All-zero mask: every byte 0.
  std::memset(rec.d.mask->real, 0, rec.d.mask->count);
  rec.Magnitudes(1, 50);
  rec.Energy(3000, 1);
  ASSERT_EQ(q.GetQualityMap(out.data(), &rec.d), 0u);
  for (unsigned char b : out) ASSERT_EQ(b, 0);
}

// Maps of generation-9 runs: better inside the finger than outside; two planes sum the
// planes present.
TEST(QualityMap, MapOfAComposite) {
  for (int planes : {4, 2}) {
    SCOPED_TRACE(planes);
    msim::Gray src;
    std::string err;
    ASSERT_TRUE(msim::LoadTiff(msim::FpdataPath("105_4.tif"), &src, &err)) << err;
    msim::StackOptions o;
    o.planes = planes;
    o.seed = 21;
    msim::Stack s;
    ASSERT_TRUE(msim::MakeStack(src, o, &s, &err)) << err;
    Config_V1INT16 config(s.width, s.height, planes, 3, s.truth.mask.data());
    Details_V1INT16 d;
    {
      QFXB9INT16 b9;
      ASSERT_EQ(b9.Process(s.pixels.data(), &config, &d), 0u);
    }
    const unsigned bw = s.width / 8, bh = s.height / 8;
    std::vector<unsigned char> out(bw * bh);
    QFXQualityMap q;
    ASSERT_EQ(q.GetQualityMap(out.data(), &d), 0u);
    // Blocks of the mask eroded by two blocks against blocks outside it.
    double in = 0, outside = 0, nIn = 0, nOut = 0;
    for (unsigned r = 0; r < bh; ++r)
      for (unsigned c = 0; c < bw; ++c) {
        bool inner = r >= 2 && c >= 2 && r + 2 < bh && c + 2 < bw;
        for (unsigned y = r - 2; inner && y <= r + 2; ++y)
          for (unsigned x = c - 2; inner && x <= c + 2; ++x) inner = q.blockMask->real[y * bw + x] != 0;
        if (inner) {
          in += out[r * bw + c];
          nIn += 1;
        } else if (!q.blockMask->real[r * bw + c]) {
          outside += out[r * bw + c];
          nOut += 1;
        }
      }
    ASSERT_GT(nIn, 50);
    ASSERT_GT(nOut, 50);
    EXPECT_GT(in / nIn, outside / nOut + 50);
    d.DestroyYHYL();
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
