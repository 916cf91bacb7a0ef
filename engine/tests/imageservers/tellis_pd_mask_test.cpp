// Tellis presence detection: the dynamic mask with its area, strength and position tests,
// the DCT and frequency templates, latent comparison and the presence decision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/imageservers/TellisPD.h"

namespace READER_UNITY_ID {

namespace {

constexpr uint32_t kW = 624, kH = 400, kN = kW * kH;
using Frame = std::vector<unsigned char>;

class TellisPDMaskTest : public ::testing::Test {
 protected:
  void SetUp() override { pd.PD_Init(); }
  // Marks the site (y, x) (both even) with a difference d to the pixel below it.
  static void Mark(Frame& f, uint32_t y, uint32_t x, int d) {
    f[y * kW + x] = static_cast<unsigned char>(100 + d);
    f[(y + 1) * kW + x] = 100;
  }
  // The first n sites inside the ellipse, the first `strongCount` of them strong.
  static Frame Sites(uint32_t n, uint32_t strongCount) {
    Frame f(kN, 100);
    uint32_t k = 0;
    for (uint32_t y = 0; y < kH && k < n; y += 2)
      for (uint32_t x = 0; x < kW && k < n; x += 2)
        if (tellis::InsideEllipse(x, y, kW, kH)) {
          Mark(f, y, x, k < strongCount ? 100 : 50);
          ++k;
        }
    return f;
  }
  // A print-sized patch (a smaller ellipse) offset so that the centre lies (dx, dy) short.
  static Frame Patch(int dx, int dy) {
    Frame f(kN, 100);
    const int cx = 312 - dx, cy = 200 - dy;
    for (int y = 0; y < static_cast<int>(kH); y += 2)
      for (int x = 0; x < static_cast<int>(kW); x += 2) {
        const double u = (x - cx) / 180.0, v = (y - cy) / 114.0;
        if (u * u + v * v < 1.0) Mark(f, static_cast<uint32_t>(y), static_cast<uint32_t>(x), 100);
      }
    return f;
  }
  bool Dynamic(const Frame& f, ApplicationState& state) {
    mask.assign(kN, 9);
    return pd.Create_Dynamic_Mask_Blue(nullptr, f.data(), mask.data(), kW, kH, false, state);
  }
  TellisPD pd{nullptr};
  Frame mask;
};

TEST_F(TellisPDMaskTest, AreaAndStrengthThresholds) {
  const struct { uint32_t sites, strong; bool ok; } cases[] = {
      {12544, 12544, false}, {12545, 12545, true}, {13000, 1024, false}, {13000, 1025, true}};
  for (const auto& c : cases) {
    ApplicationState state = static_cast<ApplicationState>(0);
    EXPECT_EQ(Dynamic(Sites(c.sites, c.strong), state), c.ok) << c.sites << "/" << c.strong;
    uint32_t marked = 0;
    for (uint32_t y = 0; y < kH; y += 2)
      for (uint32_t x = 0; x < kW; x += 2) marked += mask[y * kW + x];
    EXPECT_EQ(marked, c.sites);
    EXPECT_NE(state, 0u);
  }
  // Nothing marked: false with the state untouched.
  ApplicationState state = static_cast<ApplicationState>(3);
  EXPECT_FALSE(Dynamic(Frame(kN, 100), state));
  EXPECT_EQ(state, 3u);
}

TEST_F(TellisPDMaskTest, OffsetsGiveHintsOrPositionCorrect) {
  const struct { int dx, dy; uint32_t state; } cases[] = {
      {54, 10, 16}, {50, 20, 17}, {60, 60, 16}, {30, 60, 14}, {60, -30, 16}, {30, -60, 13},
      {-30, 60, 14}, {-60, 30, 15}, {-60, -30, 15}, {-30, -60, 13}, {0, 70, 13}, {70, 0, 15}};
  for (const auto& c : cases) {
    ApplicationState state = static_cast<ApplicationState>(0);
    EXPECT_TRUE(Dynamic(Patch(c.dx, c.dy), state)) << c.dx << "," << c.dy;
    EXPECT_EQ(pd.offsetX, c.dx);
    EXPECT_EQ(pd.offsetY, c.dy);
    EXPECT_EQ(state, c.state) << c.dx << "," << c.dy;
  }
}

TEST_F(TellisPDMaskTest, OverrideTrigger) {
  uint16_t override = 1;
  pd.SetOverrideSource(&override);
  ApplicationState state = static_cast<ApplicationState>(0);
  EXPECT_TRUE(Dynamic(Frame(kN, 100), state));
  EXPECT_EQ(state, 18u);
  Frame staticMask(kN);
  pd.Create_Static_Mask(staticMask.data(), kW, kH);
  EXPECT_EQ(mask, staticMask);
  override = 2;  // any other value builds the dynamic mask
  state = static_cast<ApplicationState>(0);
  EXPECT_FALSE(Dynamic(Frame(kN, 100), state));
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(mask, Frame(kN, 0));
}

TEST_F(TellisPDMaskTest, DctTableAndTransform) {
  const auto& c = TellisPD::DCT_Float();
  for (int n = 0; n < 16; ++n) EXPECT_FLOAT_EQ(c[0][n], 0.25f);
  EXPECT_EQ(c[1][0], 0.35185093f);
  EXPECT_EQ(c[15][0], 0.034654293f);
  // A flat block of 138: the orthonormal transform puts 16 x 10 into the constant term.
  std::vector<uint16_t> block(256, 138), out(256, 7);
  pd.ForwardDCT(block.data(), out.data());
  EXPECT_EQ(out[0], 160);
  for (int i = 1; i < 256; ++i) ASSERT_EQ(out[i], 0) << i;
  // Negative terms come out as magnitudes: a flat 118 gives 160 as well.
  std::fill(block.begin(), block.end(), 118);
  pd.ForwardDCT(block.data(), out.data());
  EXPECT_EQ(out[0], 160);
}

// A 16 x 16 block whose transform has the given coefficients (about 1000 each).
std::vector<uint16_t> Synthesise(const std::vector<int>& indices, double amplitude = 1000.0,
                                 double base = 700.0) {
  const auto& c = TellisPD::DCT_Float();
  std::vector<uint16_t> b(256);
  for (int n = 0; n < 16; ++n)
    for (int m = 0; m < 16; ++m) {
      double v = base;
      for (int i : indices) v += amplitude * c[i / 16][n] * c[i % 16][m];
      b[n * 16 + m] = static_cast<uint16_t>(std::lround(v));
    }
  return b;
}

TEST_F(TellisPDMaskTest, DominantFrequencies) {
  unsigned char entry[6];
  pd.dct_16x16(Synthesise({20, 35, 50, 100, 200}).data(), entry);
  EXPECT_EQ(std::vector<unsigned char>(entry, entry + 6), std::vector<unsigned char>({20, 35, 50, 100, 200, 0}));
  pd.dct_16x16(Synthesise({200, 20, 50}).data(), entry);
  EXPECT_EQ(std::vector<unsigned char>(entry, entry + 6), std::vector<unsigned char>({20, 50, 200, 0, 0, 0}));
  pd.dct_16x16(Synthesise({20, 35, 50, 100, 200, 250}).data(), entry);
  EXPECT_EQ(std::vector<unsigned char>(entry, entry + 6), std::vector<unsigned char>(6, 0));
  // The constant term and the three lowest frequencies never count.
  pd.dct_16x16(Synthesise({1, 16, 17, 40}).data(), entry);
  EXPECT_EQ(std::vector<unsigned char>(entry, entry + 6), std::vector<unsigned char>({40, 0, 0, 0, 0, 0}));
}

TEST_F(TellisPDMaskTest, TemplateSimilarity) {
  auto set = [](unsigned char (&e)[6], std::vector<unsigned char> v) {
    std::memset(e, 0, 6);
    std::copy(v.begin(), v.end(), e);
  };
  const struct { std::vector<unsigned char> a, b; float similarity; bool latent; } cases[] = {
      {{1, 2, 3}, {1, 4}, 0.25f, true}, {{1, 2, 3}, {1, 4, 5}, 0.2f, false},
      {{1, 2, 3}, {1, 2, 3}, 1.0f, true}, {{1, 2}, {3, 4}, 0.0f, false}, {{}, {}, 0.0f, false}};
  for (const auto& c : cases) {
    pd.PD_Init();
    set(pd.templ[5], c.a);
    set(pd.latentTemplate[5], c.b);
    EXPECT_EQ(pd.Match_Templates(), c.latent);
    EXPECT_FLOAT_EQ(pd.similarity, c.similarity);
  }
}

TEST_F(TellisPDMaskTest, LatentCheckOnTemplatesOf228Blocks) {
  std::mt19937 gen(5);
  Frame frame(kN), full(kN, 1);
  for (auto& b : frame) b = static_cast<unsigned char>(gen() & 0xFF);
  EXPECT_FALSE(pd.Check_For_Latent(frame.data(), full.data(), kW, kH));  // first: empty kept template
  bool any = false;
  for (uint32_t e = 0; e < TellisPD::kTemplateEntries; ++e)
    for (int j = 0; j < 6; ++j) {
      if (e >= 228) {
        ASSERT_EQ(pd.templ[e][j], 0) << e;
      }
      any = any || pd.templ[e][j] != 0;
    }
  EXPECT_TRUE(any);
  EXPECT_EQ(pd.gridWidth, 304u);
  EXPECT_EQ(pd.gridHeight, 192u);
  pd.Update_Latent();
  EXPECT_TRUE(pd.Check_For_Latent(frame.data(), full.data(), kW, kH));
  EXPECT_FLOAT_EQ(pd.similarity, 1.0f);
  // An unmasked frame gives only empty entries; a frame of another size is latent unread.
  EXPECT_FALSE(pd.Check_For_Latent(frame.data(), Frame(kN, 0).data(), kW, kH));
  Frame big(640 * 480, 1);
  EXPECT_TRUE(pd.Check_For_Latent(big.data(), big.data(), 640, 480));
}

// Presence: colour ratio, stability and the frequency count of the central window.
class TellisPresenceTest : public TellisPDMaskTest {
 protected:
  // Flat 128 frame with `blocks` half-resolution blocks of the trimmed window carrying five
  // dominant frequencies and one block carrying `extra` of them; every 2 x 2 cell uniform.
  static Frame Textured(int blocks, int extra) {
    Frame f(kN, 128);
    const std::vector<int> five = {20, 35, 50, 100, 200};
    auto paint = [&](int blockRow, int blockCol, const std::vector<int>& idx) {
      const auto b = Synthesise(idx, 200.0, 128.0);
      for (int n = 0; n < 16; ++n)
        for (int m = 0; m < 16; ++m) {
          const uint32_t y = static_cast<uint32_t>(2 * (blockRow + n)), x = static_cast<uint32_t>(2 * (blockCol + m));
          const unsigned char v = static_cast<unsigned char>(b[n * 16 + m]);
          f[y * kW + x] = f[y * kW + x + 1] = f[(y + 1) * kW + x] = f[(y + 1) * kW + x + 1] = v;
        }
    };
    // The trimmed window holds half-resolution blocks at rows 64..112 and columns 128..224.
    int k = 0;
    for (int r = 64; r <= 112; r += 16)
      for (int c = 128; c <= 224; c += 16, ++k) {
        if (k < blocks) paint(r, c, five);
        else if (k == blocks && extra > 0) paint(r, c, std::vector<int>(five.begin(), five.begin() + extra));
      }
    return f;
  }
  // Moves `amount` from the second sample of each pair to the first over the ratio window
  // (even rows only), which leaves every 2 x 2 sum as it was.
  static void Tint(Frame& f, uint64_t amount) {
    const uint64_t samples = 48 * 80;
    uint64_t k = 0;
    for (uint32_t y = 152; y < 248; y += 2)
      for (uint32_t x = 232; x < 392; x += 2, ++k) {
        const int a = static_cast<int>(amount / samples + (k < amount % samples ? 1 : 0));
        f[y * kW + x] = static_cast<unsigned char>(f[y * kW + x] + a);
        f[y * kW + x + 1] = static_cast<unsigned char>(f[y * kW + x + 1] - a);
      }
  }
  static uint64_t Ratio(const Frame& f) {
    uint64_t a = 0, b = 0;
    for (uint32_t y = 152; y < 248; y += 2)
      for (uint32_t x = 232; x < 392; x += 2) a += f[y * kW + x], b += f[y * kW + x + 1];
    return a * 100 / b;
  }
  // The smallest tint that reaches a ratio of 150.
  static uint64_t TintFor150(const Frame& f) {
    uint64_t lo = 0, hi = 200000;
    while (lo < hi) {
      const uint64_t mid = (lo + hi) / 2;
      Frame g = f;
      Tint(g, mid);
      if (Ratio(g) >= 150) hi = mid; else lo = mid + 1;
    }
    return lo;
  }
};

TEST_F(TellisPresenceTest, RatioStabilityAndFrequencies) {
  const Frame full(kN, 1);
  EXPECT_EQ(pd.Get_Num_Freqs(Textured(3, 1).data(), full.data(), kW, kH), 16);
  EXPECT_EQ(pd.Get_Num_Freqs(Textured(3, 0).data(), full.data(), kW, kH), 15);

  const Frame base = Textured(3, 1);
  const uint64_t tint = TintFor150(base);
  struct Case {
    uint64_t tint;
    int prevShift;  // previous frame = current + shift
    int blocks, extra;
    bool present;
  };
  const Case cases[] = {{tint, 0, 3, 1, true},      {tint - 1, 0, 3, 1, false}, {tint, 4, 3, 1, true},
                        {tint, 5, 3, 1, false},     {tint, 0, 3, 0, false}};
  for (const auto& c : cases) {
    Frame current = Textured(c.blocks, c.extra);
    Tint(current, c.tint);
    Frame previous = current;
    for (auto& v : previous) v = static_cast<unsigned char>(v + c.prevShift);
    pd.offsetX = pd.offsetY = 0;
    EXPECT_EQ(pd.Finger_Presence_Detect(current.data(), previous.data(), full.data(), kW, kH), c.present)
        << c.tint << " " << c.prevShift << " " << c.extra << " ratio " << Ratio(current);
  }
  // Off centre (the last dynamic mask's offset) is not present.
  Frame current = base;
  Tint(current, tint);
  pd.offsetX = 55;
  pd.offsetY = 0;
  EXPECT_FALSE(pd.Finger_Presence_Detect(current.data(), current.data(), full.data(), kW, kH));
}

}  // namespace

}  // namespace READER_UNITY_ID
