// The presence detector's 16 x 16 transform against scipy's orthonormal DCT-II of the block
// less 128 (python3-scipy): every coefficient is its magnitude rounded half away from zero,
// wherever the reference is not within 10^-3 of a half.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/imageservers/TellisPD.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

std::string Python() {
  const char* p = std::getenv("READER_PYTHON");
  return p != nullptr && *p != '\0' ? p : "/usr/bin/python3";
}

// Seeded blocks over the range of 2 x 2 sums, a few of them smooth (ramps and one ridge-like
// wave) so that large coefficients are covered too.
std::vector<uint16_t> Blocks(int count) {
  std::mt19937 gen(56);
  std::uniform_int_distribution<int> value(0, 1020);
  std::vector<uint16_t> out;
  for (int b = 0; b < count; ++b)
    for (int n = 0; n < 16; ++n)
      for (int m = 0; m < 16; ++m) {
        int v = value(gen);
        if (b % 4 == 1) v = 40 * n + 20 * m;
        if (b % 4 == 2) v = static_cast<int>(510 + 400 * std::sin(0.9 * n + 0.4 * m + b));
        out.push_back(static_cast<uint16_t>(v));
      }
  return out;
}

TEST(TellisDctReference, ForwardDctMatchesScipy) {
  constexpr int kBlocks = 64;
  const std::vector<uint16_t> blocks = Blocks(kBlocks);
  testsupport::TempDir dir;
  const std::string in = dir.file("blocks.u16"), out = dir.file("dct.f64");
  {
    std::ofstream f(in, std::ios::binary);
    for (uint16_t v : blocks) {
      const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
      f.write(reinterpret_cast<const char*>(b), 2);
    }
  }
  const std::string script =
      "import sys, numpy as np\n"
      "from scipy.fft import dctn\n"
      "x = np.fromfile(sys.argv[1], dtype='<u2').astype(np.float64).reshape(-1, 16, 16)\n"
      "np.stack([dctn(b - 128.0, type=2, norm='ortho') for b in x]).astype('<f8').tofile(sys.argv[2])\n";
  const std::string py = dir.file("dct.py");
  std::ofstream(py) << script;
  ASSERT_EQ(std::system(("'" + Python() + "' '" + py + "' '" + in + "' '" + out + "'").c_str()), 0)
      << "python3 with numpy and scipy (scripts/install-deps)";
  std::vector<double> reference(static_cast<size_t>(kBlocks) * 256);
  {
    std::ifstream f(out, std::ios::binary);
    f.read(reinterpret_cast<char*>(reference.data()), static_cast<std::streamsize>(reference.size() * sizeof(double)));
    ASSERT_TRUE(f) << "short reference output";
  }
  TellisPD pd(nullptr);
  int compared = 0;
  uint16_t coefficients[256];
  for (int b = 0; b < kBlocks; ++b) {
    pd.ForwardDCT(blocks.data() + 256 * b, coefficients);
    for (int i = 0; i < 256; ++i) {
      const double r = std::fabs(reference[static_cast<size_t>(b) * 256 + i]);
      if (std::fabs(r - std::floor(r) - 0.5) < 1e-3) continue;
      ASSERT_EQ(coefficients[i], static_cast<uint16_t>(std::floor(r + 0.5))) << "block " << b << " index " << i << " " << r;
      ++compared;
    }
  }
  EXPECT_GT(compared, kBlocks * 250);
}

}  // namespace

}  // namespace READER_UNITY_ID
