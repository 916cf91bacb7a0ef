#include "engine/matcher/BitSkeleton.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Word j of a row with its padding (pixels >= width) cleared.
inline uint32_t rowWord(const BitPlaneGeometry& g, const uint16_t* row, int j) {
  if (j >= g.wordsX) return 0;
  uint32_t w = row[j];
  const int valid = g.width - 16 * j;
  if (valid < 16) w &= (1u << valid) - 1u;
  return w;
}

struct Pattern {
  uint32_t mask, value;
};
constexpr Pattern kDelete[8] = {{0x46900, 0x46100},   {0x470080, 0x470000}, {0x12c40, 0x10c40},
                                {0x201c4, 0x1c4},     {0x8e28c0, 0x8e2000}, {0x23a980, 0x238800},
                                {0x628e2, 0x8e2},     {0x32b88, 0x2388}};
constexpr Pattern kProtect[4] = {{0x62000, 0x40000}, {0x30800, 0x10000}, {0x8c0, 0x40},
                                 {0x2180, 0x100}};

// Lane i: whether the window of centre i matches the pattern (n[b]: bit b of every window).
template <uint32_t Mask, uint32_t Value, size_t... B>
uint32_t matchLanes(const uint32_t* n, std::index_sequence<B...>) {
  const uint32_t differ =
      (0u | ... | (((Mask >> B) & 1u) ? n[B] ^ (((Value >> B) & 1u) ? 0xFFFFu : 0u) : 0u));
  return ~differ & 0xFFFFu;
}

template <size_t... I>
uint32_t anyDelete(const uint32_t* n, std::index_sequence<I...>) {
  return (0u | ... |
          matchLanes<kDelete[I].mask, kDelete[I].value>(n, std::make_index_sequence<25>()));
}

template <size_t... I>
uint32_t anyProtect(const uint32_t* n, std::index_sequence<I...>) {
  return (0u | ... |
          matchLanes<kProtect[I].mask, kProtect[I].value>(n, std::make_index_sequence<25>()));
}

// The 5 x 5 windows of the 16 centres 2 .. 17 of five 32-pixel rows, bit-sliced: bit 5 d + k
// of a window is bit i + k of rows[d]. Lane i is set when window i matches a deletion
// pattern and no protection pattern.
uint32_t deletableLanes(const uint32_t rows[5]) {
  uint32_t n[25];
  for (int d = 0; d < 5; ++d)
    for (int k = 0; k < 5; ++k) n[5 * d + k] = (rows[d] >> k) & 0xFFFFu;
  return anyDelete(n, std::make_index_sequence<8>()) &
         ~anyProtect(n, std::make_index_sequence<4>());
}

// The tile map: one row of wordsX + 1 bytes per 16-row band, entry 0 the band flag.
struct TileMap {
  int stride, bands;
  std::vector<uint8_t> e;
  TileMap(const BitPlaneGeometry& g)
      : stride(g.wordsX + 1), bands((g.height - 1) / 16 + 1), e(stride * bands, 0) {}
  uint8_t& flag(int band) { return e[band * stride]; }
  uint8_t& tile(int band, int j) { return e[band * stride + 1 + j]; }
};

// One parallel template pass; decisions read the array as it was at the start (`ring` keeps
// five rows of it). Returns whether some band changed.
bool templatePass(const BitPlaneGeometry& g, uint16_t* bits, TileMap& tiles) {
  const int W = g.wordsX;
  std::vector<uint16_t> ring(5 * W);
  auto load = [&](int y) {  // row y into ring slot y % 5
    if (y >= 0 && y < g.height) std::memcpy(&ring[(y % 5) * W], &bits[y * W], W * 2);
  };
  for (int y = 0; y < 4 && y < g.height; ++y) load(y);
  for (int y = 2; y <= g.height - 3; ++y) {
    load(y + 2);  // the ring now holds y - 2 .. y + 2 as they were before this pass
    const int band = y / 16;
    if (tiles.flag(band) != 0) continue;
    for (int j = 0; j < W; ++j) {
      uint8_t& t = tiles.tile(band, j);
      if (t == 2) continue;
      uint32_t rows[5];
      for (int d = 0; d < 5; ++d) {
        const uint16_t* r = &ring[((y - 2 + d) % 5) * W];
        rows[d] = rowWord(g, r, j) | (rowWord(g, r, j + 1) << 16);
      }
      const uint32_t centre = (rows[2] >> 2) & 0xFFFFu;
      if (centre == 0) continue;
      const uint32_t del = centre & deletableLanes(rows);
      if (del == 0) continue;
      // Pixels 16 j + 2 .. 16 j + 17 of row y: word j and the low two bits of word j + 1.
      const uint32_t clear = del << 2;
      bits[y * W + j] = static_cast<uint16_t>(bits[y * W + j] & ~clear);
      if (clear >> 16) {
        bits[y * W + j + 1] = static_cast<uint16_t>(bits[y * W + j + 1] & ~(clear >> 16));
      }
      t |= 1;
    }
  }
  bool changed = false;
  for (int b = 0; b < tiles.bands; ++b) {
    bool any = false;
    for (int j = 0; j < W; ++j) {
      uint8_t& t = tiles.tile(b, j);
      any = any || (t & 1);
      t = (t & 1) ? 0 : 2;
    }
    tiles.flag(b) = any ? 0 : 2;
    changed = changed || any;
  }
  return changed;
}

// Sets every clear pixel whose 3 x 3 window is clear, groups of four candidates skipping
// outside-zone cells; decisions on the array before the step.
void fillStep(const BitPlaneGeometry& g, uint16_t* bits) {
  std::vector<uint16_t> before(bits, bits + g.height * g.wordsX);
  for (int y = 1; y <= g.height - 2; ++y) {
    for (int x = 1; x <= g.width - 1; ++x) {
      const int q = (x - 1) / 4;
      if (g.cellMap && g.cellMap[(y / 4) * g.cellsX + q] == 2) continue;
      bool empty = true;
      for (int dy = -1; dy <= 1 && empty; ++dy)
        for (int dx = -1; dx <= 1 && empty; ++dx)
          empty = !getPixelBit(g, before.data(), x + dx, y + dy);
      if (empty) setPixelBit(g, bits, x, y, 1);
    }
  }
}

// Sequential clean-up on the current array. The count looks at seven neighbours only (the
// lower right one is left out), as the stored skeletons were made.
void sequentialPass(const BitPlaneGeometry& g, uint16_t* bits) {
  for (int y = 1; y <= g.height - 2; ++y) {
    for (int x = 1; x <= g.width - 2; ++x) {
      // A clear word stays clear: the pass only clears pixels.
      if (bits[y * g.wordsX + (x >> 4)] == 0) {
        x |= 15;
        continue;
      }
      if (!getPixelBit(g, bits, x, y)) continue;
      auto p = [&](int dx, int dy) { return getPixelBit(g, bits, x + dx, y + dy); };
      const int ul = p(-1, -1), up = p(0, -1), ur = p(1, -1), l = p(-1, 0), r = p(1, 0);
      const int ll = p(-1, 1), dn = p(0, 1), lr = p(1, 1);
      const int count = ul + up + ur + l + r + ll + dn;
      const int conn = (!up && (ul || l)) + (!r && (up || ur)) + (!l && (ll || dn)) +
                       (!dn && (lr || r));
      if (count > 1 && conn == 1) setPixelBit(g, bits, x, y, 0);
    }
  }
}

}  // namespace

void applyBackgroundMaskBits(const BitPlaneGeometry& g, uint16_t* bits) {
  for (int y = 0; y < g.height; ++y)
    for (int c = 0; c < g.cellsX; ++c)
      if (g.cellMap[(y / 4) * g.cellsX + c] == 2)
        bits[y * g.wordsX + c / 4] &= static_cast<uint16_t>(~(0xFu << (4 * (c % 4))));
}

void fillDoubleGapsMedianBits(const BitPlaneGeometry& g, uint16_t* bits) {
  if (g.height < 4) return;
  std::vector<uint16_t> before(bits, bits + g.height * g.wordsX);
  const int W = g.wordsX;
  // Sixteen pixels per step: the nine window planes of a word summed by bit-sliced adders.
  auto add3 = [](uint32_t a, uint32_t b, uint32_t c, uint32_t& sum, uint32_t& carry) {
    sum = a ^ b ^ c;
    carry = (a & b) | (c & (a ^ b));
  };
  for (int y = 1; y <= g.height - 3; ++y) {
    for (int j = 0; j < W; ++j) {
      uint32_t p[9];
      for (int d = 0; d < 3; ++d) {
        const uint16_t* r = &before[(y - 1 + d) * W];
        const uint32_t c = rowWord(g, r, j);
        const uint32_t left = j > 0 ? rowWord(g, r, j - 1) >> 15 : 0u;
        p[3 * d] = ((c << 1) | left) & 0xFFFFu;
        p[3 * d + 1] = c;
        p[3 * d + 2] = (c >> 1) | ((rowWord(g, r, j + 1) & 1u) << 15);
      }
      uint32_t s1, c1, s2, c2, s3, c3, b0, c4, s5, c5;
      add3(p[0], p[1], p[2], s1, c1);
      add3(p[3], p[4], p[5], s2, c2);
      add3(p[6], p[7], p[8], s3, c3);
      add3(s1, s2, s3, b0, c4);
      add3(c1, c2, c3, s5, c5);
      const uint32_t b1 = s5 ^ c4, c6 = s5 & c4;
      const uint32_t b2 = c5 ^ c6, b3 = c5 & c6;
      const uint32_t below3 = ~b3 & ~b2 & ~(b1 & b0);
      const uint32_t above5 = b3 | (b2 & b1);
      // Pixels 1 .. width - 1 only.
      uint32_t valid = 0xFFFFu;
      if (j == 0) valid &= ~1u;
      const int inRow = g.width - 16 * j;
      if (inRow < 16) valid &= (1u << inRow) - 1u;
      const uint32_t self = p[4];
      const uint32_t clear = self & below3 & valid;
      const uint32_t set = ~self & above5 & valid;
      uint16_t& w = bits[y * W + j];
      w = static_cast<uint16_t>((w & ~clear) | set);
    }
  }
}

void binarizeNegImageBits(const BitPlaneGeometry& g, const uint16_t* in, uint16_t* out) {
  for (int i = 0; i < g.height * g.wordsX; ++i) out[i] = static_cast<uint16_t>(~in[i]);
  for (int r = 0; r + 1 < g.height; ++r) {
    for (int x = 0; x + 1 < g.width; ++x) {
      const int a = getPixelBit(g, in, x, r), b = getPixelBit(g, in, x + 1, r);
      const int c = getPixelBit(g, in, x, r + 1), d = getPixelBit(g, in, x + 1, r + 1);
      // A toggle, not a clear: a V of ridge pixels toggles its valley pixel twice.
      if (a && d && !b && !c) setPixelBit(g, out, x + 1, r, !getPixelBit(g, out, x + 1, r));
      if (b && c && !a && !d) setPixelBit(g, out, x, r, !getPixelBit(g, out, x, r));
    }
  }
}

int thinningBits(const BitPlaneGeometry& g, uint16_t* bits, int mode) {
  TileMap tiles(g);
  int k = 0;
  for (;; ++k) {
    const bool changed = templatePass(g, bits, tiles);
    if (mode == k) {
      fillStep(g, bits);
      std::fill(tiles.e.begin(), tiles.e.end(), 0);
    } else if (mode < k && !changed) {
      break;
    }
  }
  sequentialPass(g, bits);
  return k + 1;
}

void removeOneSkeletonBits(const BitPlaneGeometry& g, uint8_t* neighbourImage,
                           const uint16_t* bits) {
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x)
      if (!getPixelBit(g, bits, x, y)) neighbourImage[y * g.width + x] = 0;
}

void binarizeBytes(uint8_t* pixels, int count) {
  for (int i = 0; i < count; ++i) pixels[i] = static_cast<uint8_t>(pixels[i] >> 7);
}
