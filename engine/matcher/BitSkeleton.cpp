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

// Two independent 64-lane groups side by side (the compiler's generic vectors: SSE2 lanes on
// x86-64, plain pairs elsewhere).
typedef uint64_t Lanes2 __attribute__((vector_size(16)));

// Lane i: whether the window of centre i matches the pattern (n[b]: bit b of every window).
template <typename T, uint32_t Mask, uint32_t Value, size_t... B>
T matchLanes(const T* n, std::index_sequence<B...>) {
  const T differ = (T{} | ... | (((Mask >> B) & 1u) ? n[B] ^ (((Value >> B) & 1u) ? ~T{} : T{}) : T{}));
  return ~differ;
}

template <typename T, size_t... I>
T anyDelete(const T* n, std::index_sequence<I...>) {
  return (T{} | ... | matchLanes<T, kDelete[I].mask, kDelete[I].value>(n, std::make_index_sequence<25>()));
}

template <typename T, size_t... I>
T anyProtect(const T* n, std::index_sequence<I...>) {
  return (T{} | ... | matchLanes<T, kProtect[I].mask, kProtect[I].value>(n, std::make_index_sequence<25>()));
}

// The 5 x 5 windows of the 64 centres 2 .. 65 of five 68-pixel rows (lo: pixels 0 .. 63, hi:
// 64 .. 67), bit-sliced: bit 5 d + k of a window is pixel i + k of row d. Lane i is set when
// window i matches a deletion pattern and no protection pattern.
template <typename T>
T deletableLanes(const T lo[5], const T hi[5]) {
  T n[25];
  for (int d = 0; d < 5; ++d) {
    n[5 * d] = lo[d];
    for (int k = 1; k < 5; ++k) n[5 * d + k] = (lo[d] >> k) | (hi[d] << (64 - k));
  }
  return anyDelete<T>(n, std::make_index_sequence<8>()) & ~anyProtect<T>(n, std::make_index_sequence<4>());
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

// Pixels 16 j .. 16 j + 63 of a row (four words from j, 0 past its end).
inline uint64_t quad(const uint16_t* r, int j) {
  return static_cast<uint64_t>(r[j]) | static_cast<uint64_t>(r[j + 1]) << 16 |
         static_cast<uint64_t>(r[j + 2]) << 32 | static_cast<uint64_t>(r[j + 3]) << 48;
}

// One parallel template pass; decisions read the array as it was at the start (`ring` keeps
// five rows of it, padding cleared, four zero words after each). Returns whether some band
// changed. The steps of four words go together: 64 centres, word j's step the lanes
// 16 (j % 4) .. 16 (j % 4) + 15 of its group, a skipped tile's lanes masked off.
bool templatePass(const BitPlaneGeometry& g, uint16_t* bits, TileMap& tiles) {
  const int W = g.wordsX;
  const int R = W + 8;
  std::vector<uint16_t> ring(5 * R, 0);
  const int lastValid = g.width - 16 * (W - 1);  // pixels of the last word in the image
  auto load = [&](int y) {  // row y into ring slot y % 5
    if (y >= 0 && y < g.height) {
      uint16_t* r = &ring[(y % 5) * R];
      std::memcpy(r, &bits[y * W], W * 2);
      if (lastValid < 16) r[W - 1] = static_cast<uint16_t>(r[W - 1] & ((1u << lastValid) - 1u));
    }
  };
  // Lanes of the tiles j .. j + 3 still looked at.
  auto open = [&](int band, int j) {
    uint64_t lanes = 0;
    for (int q = 0; q < 4 && j + q < W; ++q) {
      if (tiles.tile(band, j + q) != 2) lanes |= uint64_t{0xFFFF} << (16 * q);
    }
    return lanes;
  };
  // Clears the deletions of the group at word j of row y and marks its tiles.
  auto apply = [&](int y, int band, int j, uint64_t del) {
    if (del == 0) return;
    // Pixels 16 j + 2 .. 16 j + 65 of row y: words j .. j + 3 and the low two bits of j + 4.
    uint16_t* out = &bits[y * W + j];
    const uint64_t clear = del << 2;
    for (int q = 0; q < 4; ++q) {
      const uint16_t c = static_cast<uint16_t>(clear >> (16 * q));
      if (c) out[q] = static_cast<uint16_t>(out[q] & ~c);
      if ((del >> (16 * q)) & 0xFFFFu) tiles.tile(band, j + q) |= 1;
    }
    const uint16_t top = static_cast<uint16_t>(del >> 62);
    if (top) out[4] = static_cast<uint16_t>(out[4] & ~top);
  };
  for (int y = 0; y < 4 && y < g.height; ++y) load(y);
  for (int y = 2; y <= g.height - 3; ++y) {
    load(y + 2);  // the ring now holds y - 2 .. y + 2 as they were before this pass
    const int band = y / 16;
    if (tiles.flag(band) != 0) continue;
    const uint16_t* rows[5];
    for (int d = 0; d < 5; ++d) rows[d] = &ring[((y - 2 + d) % 5) * R];
    // Groups j and j + 4 together; decisions read only the ring, so the order is free.
    for (int j = 0; j < W; j += 8) {
      const uint64_t lanesA = open(band, j), lanesB = j + 4 < W ? open(band, j + 4) : 0;
      if ((lanesA | lanesB) == 0) continue;
      Lanes2 lo[5], hi[5];
      for (int d = 0; d < 5; ++d) {
        lo[d] = Lanes2{quad(rows[d], j), quad(rows[d], j + 4)};
        hi[d] = Lanes2{rows[d][j + 4], rows[d][j + 8]};
      }
      const Lanes2 centre = ((lo[2] >> 2) | (hi[2] << 62)) & Lanes2{lanesA, lanesB};
      if ((centre[0] | centre[1]) == 0) continue;
      const Lanes2 del = centre & deletableLanes(lo, hi);
      apply(y, band, j, del[0]);
      if (j + 4 < W) apply(y, band, j + 4, del[1]);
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
// outside-zone cells; decisions on the array before the step. Sixteen pixels per step: the
// window's OR of three rows, each with its left and right neighbours.
void fillStep(const BitPlaneGeometry& g, uint16_t* bits) {
  const int W = g.wordsX;
  std::vector<uint16_t> before(bits, bits + g.height * W);
  // Candidates 16 j .. 16 j + 15 that are inside the image (1 .. width - 1) and whose group
  // (the cell of x - 1) is not outside zone, for one row of cells.
  std::vector<uint16_t> allowed(W);
  int cellRow = -1;
  for (int y = 1; y <= g.height - 2; ++y) {
    if (y / 4 != cellRow) {
      cellRow = y / 4;
      for (int j = 0; j < W; ++j) {
        uint32_t m = 0;
        for (int b = 0; b < 16; ++b) {
          const int x = 16 * j + b;
          if (x < 1 || x > g.width - 1) continue;
          if (g.cellMap && g.cellMap[cellRow * g.cellsX + (x - 1) / 4] == 2) continue;
          m |= 1u << b;
        }
        allowed[j] = static_cast<uint16_t>(m);
      }
    }
    for (int j = 0; j < W; ++j) {
      if (allowed[j] == 0) continue;
      uint32_t any = 0;
      for (int d = -1; d <= 1; ++d) {
        const uint16_t* r = &before[(y + d) * W];
        const uint32_t c = rowWord(g, r, j);
        const uint32_t left = j > 0 ? rowWord(g, r, j - 1) >> 15 : 0u;
        const uint32_t right = rowWord(g, r, j + 1) & 1u;
        any |= c | (c << 1) | left | (c >> 1) | (right << 15);
      }
      const uint16_t set = static_cast<uint16_t>(~any & allowed[j]);
      bits[y * W + j] = static_cast<uint16_t>(bits[y * W + j] | set);
    }
  }
}

// Whether the sequential pass clears a set pixel, by its eight neighbours: bits 0 .. 7 upper
// left, up, upper right, left, right, lower left, down, lower right. The count looks at seven
// neighbours only (the lower right one is left out), as the stored skeletons were made.
struct SequentialTable {
  bool clears[256] = {};
  constexpr SequentialTable() {
    for (int i = 0; i < 256; ++i) {
      const int ul = i & 1, up = (i >> 1) & 1, ur = (i >> 2) & 1, l = (i >> 3) & 1;
      const int r = (i >> 4) & 1, ll = (i >> 5) & 1, dn = (i >> 6) & 1, lr = (i >> 7) & 1;
      const int count = ul + up + ur + l + r + ll + dn;
      const int conn = (!up && (ul || l)) + (!r && (up || ur)) + (!l && (ll || dn)) + (!dn && (lr || r));
      clears[i] = count > 1 && conn == 1;
    }
  }
};
constexpr SequentialTable kSequential{};

// Pixels 16 j - 1 .. 16 j + 16 of a row in bits 0 .. 17 (0 outside the row's words).
inline uint32_t window18(const uint16_t* row, int W, int j) {
  uint32_t w = static_cast<uint32_t>(row[j]) << 1;
  if (j > 0) w |= static_cast<uint32_t>(row[j - 1]) >> 15;
  if (j + 1 < W) w |= (static_cast<uint32_t>(row[j + 1]) & 1u) << 17;
  return w;
}

// Sequential clean-up on the current array, in raster order: a clearing changes only its own
// pixel, so the set pixels of a word can be taken from the word as it was on arrival, and of
// the windows only the current row's copy follows the clearings (the row above is done, the
// row below not begun). Pixels read stay below width - 1 + 1, inside the row's real pixels.
void sequentialPass(const BitPlaneGeometry& g, uint16_t* bits) {
  const int W = g.wordsX;
  for (int y = 1; y <= g.height - 2; ++y) {
    uint16_t* row = &bits[y * W];
    const uint16_t* up = row - W;
    const uint16_t* dn = row + W;
    for (int j = 0; j < W; ++j) {
      uint32_t m = row[j];
      if (j == 0) m &= ~1u;  // x >= 1
      const int valid = g.width - 1 - 16 * j;  // x <= width - 2
      if (valid < 16) m &= valid > 0 ? (1u << valid) - 1u : 0u;
      if (m == 0) continue;
      const uint32_t a = window18(up, W, j), d = window18(dn, W, j);
      uint32_t c = window18(row, W, j);
      while (m) {
        const int b = __builtin_ctz(m);
        m &= m - 1;
        // Window bits b .. b + 2 are pixels x - 1 .. x + 1.
        const uint32_t i = ((a >> b) & 7u) | ((c >> b) & 1u) << 3 | ((c >> (b + 2)) & 1u) << 4 | ((d >> b) & 7u) << 5;
        if (kSequential.clears[i]) {
          c &= ~(1u << (b + 1));
          row[j] = static_cast<uint16_t>(row[j] & ~(1u << b));
        }
      }
    }
  }
}

// Byte i of v[b] is 0xFF when bit i of b is set, else 0.
struct ByteMasks {
  uint64_t v[256] = {};
  constexpr ByteMasks() {
    for (int b = 0; b < 256; ++b)
      for (int i = 0; i < 8; ++i)
        if ((b >> i) & 1) v[b] |= uint64_t{0xFF} << (8 * i);
  }
};
constexpr ByteMasks kByteMasks{};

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
  const int W = g.wordsX;
  for (int i = 0; i < g.height * W; ++i) out[i] = static_cast<uint16_t>(~in[i]);
  // For the 2 x 2 window at x of rows r, r + 1 (a b over c d): a diagonal ridge connection
  // toggles a valley pixel, not clears it, so a V of ridge pixels toggles its pixel twice.
  // Toggles commute: sixteen windows per step.
  for (int r = 0; r + 1 < g.height; ++r) {
    const uint16_t* top = &in[r * W];
    const uint16_t* bottom = top + W;
    uint16_t* o = &out[r * W];
    for (int j = 0; j < W; ++j) {
      const uint32_t t = rowWord(g, top, j) | rowWord(g, top, j + 1) << 16;
      const uint32_t u = rowWord(g, bottom, j) | rowWord(g, bottom, j + 1) << 16;
      const uint32_t a = t, b = t >> 1, c = u, d = u >> 1;
      const int valid = g.width - 1 - 16 * j;  // windows x <= width - 2
      const uint32_t lanes = valid >= 16 ? 0xFFFFu : valid > 0 ? (1u << valid) - 1u : 0u;
      const uint32_t right = a & d & ~b & ~c & lanes;  // toggles pixel x + 1 of row r
      const uint32_t left = b & c & ~a & ~d & lanes;   // toggles pixel x of row r
      const uint32_t flip = left ^ (right << 1);
      o[j] = static_cast<uint16_t>(o[j] ^ flip);
      if (flip >> 16) o[j + 1] = static_cast<uint16_t>(o[j + 1] ^ (flip >> 16));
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
  for (int y = 0; y < g.height; ++y) {
    uint8_t* out = neighbourImage + y * g.width;
    for (int j = 0; j < g.wordsX; ++j) {
      const int n = std::min(16, g.width - 16 * j);
      const uint32_t w = bits[y * g.wordsX + j];
      if (w == 0) {
        std::memset(out + 16 * j, 0, static_cast<size_t>(n));
        continue;
      }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      if (n == 16) {  // eight bytes at a time, each kept by its bit
        for (int h = 0; h < 2; ++h) {
          uint64_t v;
          std::memcpy(&v, out + 16 * j + 8 * h, 8);
          v &= kByteMasks.v[(w >> (8 * h)) & 0xFFu];
          std::memcpy(out + 16 * j + 8 * h, &v, 8);
        }
        continue;
      }
#endif
      for (int b = 0; b < n; ++b) out[16 * j + b] = static_cast<uint8_t>(out[16 * j + b] & (0u - ((w >> b) & 1u)));
    }
  }
}

void binarizeBytes(uint8_t* pixels, int count) {
  for (int i = 0; i < count; ++i) pixels[i] = static_cast<uint8_t>(pixels[i] >> 7);
}
