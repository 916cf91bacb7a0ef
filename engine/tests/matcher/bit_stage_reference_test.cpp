// The packed bit stages against pixel-by-pixel forms of their rules, bit for bit (padding bits
// included): the valley bits and the thinning of every mode, on the bit planes of fixture
// prints and on random planes of awkward sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/matcher/BitSkeleton.h"
#include "engine/matcher/Fingerprint.h"
#include "engine/tests/matcher/extractor_test_support.h"

namespace READER_UNITY_ID {

namespace {

// Bit 5 d + k of a window is pixel (x - 2 + k, y - 2 + d); a pattern matches when the window's
// masked bits equal its value.
struct Pattern {
  uint32_t mask, value;
};
const Pattern kDelete[8] = {{0x46900, 0x46100},   {0x470080, 0x470000}, {0x12c40, 0x10c40},
                            {0x201c4, 0x1c4},     {0x8e28c0, 0x8e2000}, {0x23a980, 0x238800},
                            {0x628e2, 0x8e2},     {0x32b88, 0x2388}};
const Pattern kProtect[4] = {{0x62000, 0x40000}, {0x30800, 0x10000}, {0x8c0, 0x40}, {0x2180, 0x100}};

struct Tiles {
  int W, bands;
  std::vector<uint8_t> flag, tile;  // per band; per band and word
  Tiles(const BitPlaneGeometry& g)
      : W(g.wordsX), bands((g.height - 1) / 16 + 1), flag(bands, 0), tile(bands * W, 0) {}
};

// One parallel pass: centres x = 16 j + 2 .. 16 j + 17 belong to tile j of their row's band;
// a tile that deleted nothing in a pass, and a band none of whose tiles did, is not looked at
// again.
bool referencePass(const BitPlaneGeometry& g, uint16_t* bits, Tiles& t) {
  const std::vector<uint16_t> before(bits, bits + g.height * g.wordsX);
  for (int y = 2; y <= g.height - 3; ++y) {
    const int band = y / 16;
    if (t.flag[band]) continue;
    for (int x = 2; x <= 16 * g.wordsX + 1; ++x) {
      const int j = (x - 2) / 16;
      if (t.tile[band * t.W + j] == 2) continue;
      if (!getPixelBit(g, before.data(), x, y)) continue;
      uint32_t w = 0;
      for (int d = 0; d < 5; ++d)
        for (int k = 0; k < 5; ++k) w |= static_cast<uint32_t>(getPixelBit(g, before.data(), x - 2 + k, y - 2 + d)) << (5 * d + k);
      bool del = false, keep = false;
      for (const Pattern& p : kDelete) del = del || (w & p.mask) == p.value;
      for (const Pattern& p : kProtect) keep = keep || (w & p.mask) == p.value;
      if (del && !keep) {
        setPixelBit(g, bits, x, y, 0);
        t.tile[band * t.W + j] |= 1;
      }
    }
  }
  bool changed = false;
  for (int b = 0; b < t.bands; ++b) {
    bool any = false;
    for (int j = 0; j < t.W; ++j) {
      uint8_t& e = t.tile[b * t.W + j];
      any = any || (e & 1);
      e = (e & 1) ? 0 : 2;
    }
    t.flag[b] = any ? 0 : 2;
    changed = changed || any;
  }
  return changed;
}

// Every clear pixel x = 1 .. width - 1 of rows 1 .. height - 2 with a clear 3 x 3 window is set,
// unless the cell of x - 1 is outside zone.
void referenceFill(const BitPlaneGeometry& g, uint16_t* bits) {
  const std::vector<uint16_t> before(bits, bits + g.height * g.wordsX);
  for (int y = 1; y <= g.height - 2; ++y) {
    for (int x = 1; x <= g.width - 1; ++x) {
      if (g.cellMap && g.cellMap[(y / 4) * g.cellsX + (x - 1) / 4] == 2) continue;
      bool empty = true;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) empty = empty && !getPixelBit(g, before.data(), x + dx, y + dy);
      if (empty) setPixelBit(g, bits, x, y, 1);
    }
  }
}

// In raster order on the current array: a set pixel with more than one of seven neighbours
// (all but the lower right) and one connection goes.
void referenceSequential(const BitPlaneGeometry& g, uint16_t* bits) {
  for (int y = 1; y <= g.height - 2; ++y) {
    for (int x = 1; x <= g.width - 2; ++x) {
      if (!getPixelBit(g, bits, x, y)) continue;
      auto p = [&](int dx, int dy) { return getPixelBit(g, bits, x + dx, y + dy); };
      const int ul = p(-1, -1), up = p(0, -1), ur = p(1, -1), l = p(-1, 0), r = p(1, 0);
      const int ll = p(-1, 1), dn = p(0, 1), lr = p(1, 1);
      const int count = ul + up + ur + l + r + ll + dn;
      const int conn = (!up && (ul || l)) + (!r && (up || ur)) + (!l && (ll || dn)) + (!dn && (lr || r));
      if (count > 1 && conn == 1) setPixelBit(g, bits, x, y, 0);
    }
  }
}

int referenceThinning(const BitPlaneGeometry& g, uint16_t* bits, int mode) {
  Tiles t(g);
  int k = 0;
  for (;; ++k) {
    const bool changed = referencePass(g, bits, t);
    if (mode == k) {
      referenceFill(g, bits);
      t = Tiles(g);
    } else if (mode < k && !changed) {
      break;
    }
  }
  referenceSequential(g, bits);
  return k + 1;
}

void referenceValleys(const BitPlaneGeometry& g, const uint16_t* in, uint16_t* out) {
  for (int i = 0; i < g.height * g.wordsX; ++i) out[i] = static_cast<uint16_t>(~in[i]);
  for (int r = 0; r + 1 < g.height; ++r) {
    for (int x = 0; x + 1 < g.width; ++x) {
      const int a = getPixelBit(g, in, x, r), b = getPixelBit(g, in, x + 1, r);
      const int c = getPixelBit(g, in, x, r + 1), d = getPixelBit(g, in, x + 1, r + 1);
      if (a && d && !b && !c) setPixelBit(g, out, x + 1, r, !getPixelBit(g, out, x + 1, r));
      if (b && c && !a && !d) setPixelBit(g, out, x, r, !getPixelBit(g, out, x, r));
    }
  }
}

struct Plane {
  std::string what;
  int width, height;
  std::vector<uint8_t> cells;
  std::vector<uint16_t> bits;
  BitPlaneGeometry geometry() const {
    return {width, height, (width - 1) / 16 + 1, cells.data(), (width - 1) / 4 + 1};
  }
};

// The ridge bits of fixture prints as the extraction has them before the thinning, with the
// default settings and with those of each option flag.
std::vector<Plane> fixturePlanes() {
  std::vector<Plane> planes;
  for (const char* name : {"101_1.tif", "103_5.tif", "107_2.tif", "110_8.tif"}) {
    for (int flags : {0, 2, 4}) {
      FingerprintBorders* borders = nullptr;
      GrayImage* img = extractortest::adaptedFixture(name, borders);
      if (!img) continue;
      Fingerprint f(img, borders);
      FingerProcess* s = new FingerProcess();
      s->applyOptionFlags(flags);
      f.setFingerProcess(s);
      f.analyzeQuality();
      f.analyzeToSecondGabor();
      Plane p{std::string(name) + " flags " + std::to_string(flags), f.width, f.height,
              std::vector<uint8_t>(f.cellMap, f.cellMap + f.cellCount),
              std::vector<uint16_t>(static_cast<size_t>(f.height) * f.wordsX, 0)};
      const BitPlaneGeometry g = p.geometry();
      f.image->binarizeAndPackToBitArray(p.bits.data());
      applyBackgroundMaskBits(g, p.bits.data());
      fillDoubleGapsMedianBits(g, p.bits.data());
      planes.push_back(std::move(p));
    }
  }
  return planes;
}

// Random planes: widths on and off the word size, dense and sparse, thick bands, padding bits
// set, outside-zone cells.
std::vector<Plane> randomPlanes() {
  std::mt19937 rng(17);
  std::vector<Plane> planes;
  const int sizes[][2] = {{5, 5},   {16, 9},  {17, 20}, {31, 33}, {32, 32},  {33, 40}, {47, 18},
                          {63, 64}, {64, 63}, {65, 70}, {80, 50}, {100, 37}, {129, 90}};
  for (const auto& s : sizes) {
    for (int kind = 0; kind < 4; ++kind) {
      const int w = s[0], h = s[1];
      Plane p{"random " + std::to_string(w) + "x" + std::to_string(h) + " kind " + std::to_string(kind), w, h,
              std::vector<uint8_t>(((w - 1) / 4 + 1) * ((h - 1) / 4 + 1), 1),
              std::vector<uint16_t>(static_cast<size_t>(h) * ((w - 1) / 16 + 1), 0)};
      for (uint8_t& c : p.cells) c = static_cast<uint8_t>(kind == 3 && rng() % 4 == 0 ? 2 : rng() % 2);
      for (uint16_t& v : p.bits) {
        if (kind == 0) v = static_cast<uint16_t>(rng());
        if (kind == 1) v = static_cast<uint16_t>(rng() & rng() & rng());
        if (kind >= 2) v = static_cast<uint16_t>(rng() | rng());
      }
      if (kind == 2) {  // thick stripes: long runs of deletions
        const BitPlaneGeometry g = p.geometry();
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) setPixelBit(g, p.bits.data(), x, y, ((x + 2 * y) / 7) % 2);
      }
      planes.push_back(std::move(p));
    }
  }
  return planes;
}

void expectSameBits(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want, int wordsX,
                    const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << what << ": word " << i % wordsX << " of row " << i / wordsX;
  }
}

TEST(BitStagesAsTheirRules, ThinningOfEveryModeAndTheValleyBits) {
  std::vector<Plane> planes = fixturePlanes();
  ASSERT_EQ(planes.size(), 12u) << "fixture prints missing";
  for (Plane& p : randomPlanes()) planes.push_back(std::move(p));
  for (const Plane& p : planes) {
    const BitPlaneGeometry g = p.geometry();
    std::vector<uint16_t> got(p.bits.size()), want(p.bits.size());
    binarizeNegImageBits(g, p.bits.data(), got.data());
    referenceValleys(g, p.bits.data(), want.data());
    expectSameBits(got, want, g.wordsX, p.what + " valleys");
    const std::vector<uint16_t> valleys = want;
    for (int mode : {-1, 0, 1, 2}) {
      for (const std::vector<uint16_t>* in : {&p.bits, &valleys}) {
        got = *in;
        want = *in;
        const int passes = thinningBits(g, got.data(), mode);
        EXPECT_EQ(passes, referenceThinning(g, want.data(), mode)) << p.what << " mode " << mode;
        expectSameBits(got, want, g.wordsX, p.what + " mode " + std::to_string(mode));
      }
    }
  }
}

// Packing bit 7 (and bit 0) of every pixel, unpacking to one byte per bit, the neighbour bytes
// (bit k the k-th of the eight neighbours upper left, up, upper right, left, right, lower left,
// down, lower right; 0 for a clear pixel and on the first and last rows) and the neighbour
// bytes' clearing by a skeleton, against their pixel rules.
TEST(BitStagesAsTheirRules, PackingUnpackingAndNeighbourBytes) {
  std::mt19937 rng(31);
  std::vector<Plane> planes = fixturePlanes();
  for (Plane& p : randomPlanes()) planes.push_back(std::move(p));
  for (const Plane& p : planes) {
    const BitPlaneGeometry g = p.geometry();
    const int w = p.width, h = p.height;
    // Pixels with their bits 7 and 0 from the plane and random other bits.
    GrayImage img(w, h);
    uint8_t* px = img.getImageArray();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int b = getPixelBit(g, p.bits.data(), x, y);
        px[y * w + x] = static_cast<uint8_t>((rng() & 0x7E) | b << 7 | (rng() & 1));
      }
    for (int shift : {7, 0}) {
      std::vector<uint16_t> got(p.bits.size(), 0xA5A5), want(p.bits.size(), 0);
      if (shift == 7) {
        img.binarizeAndPackToBitArray(got.data());
      } else {
        img.packToBitArray(got.data());
      }
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) setPixelBit(g, want.data(), x, y, (px[y * w + x] >> shift) & 1);
      expectSameBits(got, want, g.wordsX, p.what + " pack " + std::to_string(shift));
    }
    GrayImage ones(w, h);
    std::memset(ones.getImageArray(), 7, static_cast<size_t>(w) * h);
    ones.unpackBitArray(p.bits.data());
    GrayImage nb(w, h);
    std::memset(nb.getImageArray(), 9, static_cast<size_t>(w) * h);
    nb.unpackBitNeighborArray(p.bits.data());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        auto bit = [&](int dx, int dy) { return getPixelBit(g, p.bits.data(), x + dx, y + dy); };
        ASSERT_EQ(ones.getImageArray()[y * w + x], bit(0, 0)) << p.what << " unpack " << x << "," << y;
        int want = 0;
        if (y >= 1 && y <= h - 2 && bit(0, 0)) {
          want = bit(-1, -1) | bit(0, -1) << 1 | bit(1, -1) << 2 | bit(-1, 0) << 3 | bit(1, 0) << 4 |
                 bit(-1, 1) << 5 | bit(0, 1) << 6 | bit(1, 1) << 7;
        }
        ASSERT_EQ(nb.getImageArray()[y * w + x], want) << p.what << " neighbours " << x << "," << y;
      }
    // The skeleton: the plane thinned; the neighbour bytes random.
    std::vector<uint16_t> skeleton = p.bits;
    thinningBits(g, skeleton.data(), -1);
    std::vector<uint8_t> bytes(static_cast<size_t>(w) * h);
    for (uint8_t& v : bytes) v = static_cast<uint8_t>(rng());
    std::vector<uint8_t> want = bytes;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (!getPixelBit(g, skeleton.data(), x, y)) want[y * w + x] = 0;
    removeOneSkeletonBits(g, bytes.data(), skeleton.data());
    ASSERT_EQ(bytes, want) << p.what << " skeleton removal";
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
