// Interoperability with the independent reference decoder and encoder, and the quality
// of our streams at 0.75 bits per pixel.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "engine/tests/identification/wsq_test_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

std::string stem(const std::string& name) { return name.substr(0, name.size() - 4); }

TEST(WsqReference, SynthesisOfTheReferenceInvertsItsAnalysis) {
  int status = 0;
  const std::string out = wsqtest::reference("selftest", &status);
  EXPECT_EQ(status, 0) << out;
}

TEST(WsqReference, ReferenceDecodesOurStreams) {
  testsupport::TempDir dir;
  std::vector<std::vector<uint8_t>> ours;
  for (const std::string& name : wsqtest::fixtureNames()) {
    const auto e = wsqtest::encode(wsqtest::loadFixture(name));
    ASSERT_EQ(e.rc, 0) << name;
    wsqtest::writeBytes(dir.file(stem(name) + ".wsq"), e.bytes);
    const auto d = wsqtest::decode(e.bytes);
    ASSERT_EQ(d.rc, 0) << name;
    ours.push_back(d.pixels);
  }
  int status = 0;
  const std::string listing = wsqtest::reference("decode-dir '" + dir.path() + "'", &status);
  ASSERT_EQ(status, 0) << listing;
  const auto names = wsqtest::fixtureNames();
  for (size_t i = 0; i < names.size(); ++i) {
    const auto ref = wsqtest::readBytes(dir.file(stem(names[i]) + ".ref.raw"));
    EXPECT_LE(wsqtest::maxDiff(ref, ours[i]), 1) << names[i];
  }
  EXPECT_NE(listing.find("101_1.wsq 388 374 500"), std::string::npos) << listing;
}

TEST(WsqReference, WeDecodeTheReferenceEncodersVariants) {
  testsupport::TempDir dir;
  int status = 0;
  const std::string listing = wsqtest::reference(
      "variants '" + std::string(READER_TESTDATA_DIR) + "/fvc2002_db1_b' '" + dir.path() + "'", &status);
  ASSERT_EQ(status, 0) << listing;
  std::istringstream in(listing);
  std::string name, variant;
  int ppi, seen = 0;
  while (in >> name >> variant >> ppi) {
    const auto stream = wsqtest::readBytes(dir.file(name + ".var.wsq"));
    const auto d = wsqtest::decode(stream);
    ASSERT_EQ(d.rc, 0) << name << " " << variant;
    EXPECT_EQ(d.ppi, ppi) << name << " " << variant;
    EXPECT_EQ(d.width, 388);
    EXPECT_LE(wsqtest::maxDiff(wsqtest::readBytes(dir.file(name + ".var.ref.raw")), d.pixels), 1)
        << name << " " << variant;
    ++seen;
  }
  EXPECT_EQ(seen, 80);
}

TEST(WsqQuality, RatioAndPsnrAtThreeQuartersOfABitPerPixel) {
  double sum_psnr = 0, sum_ratio = 0;
  int n = 0;
  size_t bytes_101_1 = 0;
  double psnr_101_1 = 0;
  printf("image,stream bytes,compression ratio,psnr db\n");
  for (const std::string& name : wsqtest::fixtureNames()) {
    const wsqtest::Image img = wsqtest::loadFixture(name);
    const auto e = wsqtest::encode(img);
    ASSERT_EQ(e.rc, 0);
    const auto d = wsqtest::decode(e.bytes);
    ASSERT_EQ(d.rc, 0);
    const double ratio = double(img.pixels.size()) / double(e.bytes.size());
    const double p = wsqtest::psnr(img.pixels, d.pixels);
    printf("%s,%zu,%.2f,%.2f\n", name.c_str(), e.bytes.size(), ratio, p);
    if (name == "101_1.tif") {
      bytes_101_1 = e.bytes.size();
      psnr_101_1 = p;
    }
    sum_psnr += p;
    sum_ratio += ratio;
    ++n;
  }
  printf("mean,,%.2f,%.3f\n", sum_ratio / n, sum_psnr / n);
  // A public WSQ codec writes 101_1 in 8,495 bytes at 31.1 dB: we must be as sharp and
  // no more than 1% larger.
  EXPECT_GE(psnr_101_1, 31.1);
  EXPECT_LE(double(bytes_101_1), 8495 * 1.01);
  // The standard's bit allocation, carried out in our fixed-point arithmetic, gives
  // 30.49 dB and 15.9:1 over this set (in double precision 30.43 dB and 16.1:1); the bar
  // sits just under it so that any loss of sharpness shows.
  EXPECT_GE(sum_psnr / n, 30.48);
  EXPECT_GE(sum_ratio / n, 14.0);
}

}  // namespace READER_UNITY_ID
