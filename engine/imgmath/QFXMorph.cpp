/*
 * Labels, reconstructs and erodes byte images. Label paints one connected region using a pixel
 * stack that BWLabel allocates and frees, and BWLabelSelect turns one of the resulting labels into
 * a mask. Imhmax, Imhmin and the general path of Imfillholes rest on loc_imreconstruct, which
 * grows a marker under a mask, with complements turning minima and holes into its terms. Imerode
 * works on pixels packed 32 to a word. BWLabel reports failure through its result, while
 * BWLabelSelect, Imfillholes, Imhmax, Imhmin and Imerode return true even when sizes differ and
 * dst is left alone.
 */
#include "engine/imgmath/QFXMorph.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXHeap.h"

using QFX::detail::Walkable;

namespace {

// Also demands that both matrices can be walked, so callers may index both planes with one offset
// afterwards.
bool SameSize(const QFXMatrix<unsigned char>& a, const QFXMatrix<unsigned char>& b) {
  return Walkable(a) && Walkable(b) && a.rows == b.rows && a.cols == b.cols;
}

}  // namespace

// The fill level lives in the caller's count, not in the Queue, so resetting touches only that.
void QFXMorph::ResetQueue(Queue*, int* count) { *count = 0; }

void QFXMorph::EnterQueue(int x, int y, Queue* q, int* count) {
  // A full stack drops the point without notice, so capacity must cover the largest number of
  // pending points.
  if (*count >= q->capacity) return;
  q->xy[2 * *count] = x;
  q->xy[2 * *count + 1] = y;
  ++*count;
}

bool QFXMorph::ExitQueue(int* x, int* y, Queue* q, int* count) {
  if (*count <= 0) return false;
  // Takes the point entered last, so despite the names this is a stack and Label fills depth
  // first.
  --*count;
  *x = q->xy[2 * *count];
  *y = q->xy[2 * *count + 1];
  return true;
}

// Repaints the 4-connected region of oldValue around (x, y) and returns its pixel count, or 0 for
// bad arguments. The start pixel is painted and counted without a look at its value, so the caller
// must pick one that holds oldValue.
int QFXMorph::Label(unsigned char* image, int width, int height, int x, int y, int oldValue, int newValue,
                    Queue* stack) {
  int count = 0;
  ResetQueue(stack, &count);
  if (!image || width <= 0 || height <= 0 || x < 0 || y < 0 || x >= width || y >= height) return 0;
  // Only the low bytes count. With equal values a painted pixel would still look unpainted and be
  // entered again without end.
  if (static_cast<unsigned char>(oldValue) == static_cast<unsigned char>(newValue)) return 0;
  const unsigned char oldV = static_cast<unsigned char>(oldValue);
  const unsigned char newV = static_cast<unsigned char>(newValue);
  auto at = [&](int px, int py) -> unsigned char& { return image[static_cast<size_t>(py) * width + px]; };
  at(x, y) = newV;
  EnterQueue(x, y, stack, &count);
  int area = 1;
  int px, py;
  while (ExitQueue(&px, &py, stack, &count)) {
    const int nb[4][2] = {{px, py - 1}, {px - 1, py}, {px + 1, py}, {px, py + 1}};
    for (const auto& n : nb) {
      if (n[0] < 0 || n[1] < 0 || n[0] >= width || n[1] >= height) continue;
      if (at(n[0], n[1]) != oldV) continue;
      // Painting before entering means a pixel is entered at most once. That keeps area exact and
      // lets a stack of width * height points suffice.
      at(n[0], n[1]) = newV;
      ++area;
      EnterQueue(n[0], n[1], stack, &count);
    }
  }
  return area;
}

// Gives each 4-connected region of 1s its own label in a copy of src. Bytes other than 1 are
// copied and never start a region. On success *areas is a new array that passes to the caller,
// where areas[i] is the size of label i + 2.
bool QFXMorph::BWLabel(MB* labels, MB* src, int** areas, int& count) {
  count = 0;
  if (!SameSize(*labels, *src) || !src->CopyTo(labels)) return false;
  const uint64_t pixels = static_cast<uint64_t>(src->rows) * src->cols;
  // Label works in int, and at this limit the stack index 2 * count still fits: 2 * 0x3fffffff is
  // 0x7ffffffe.
  if (src->cols > 0x7fffffffu || src->rows > 0x7fffffffu || pixels > 0x3fffffffu) return false;
  Queue stack;
  stack.xy = QFX::AllocZeroedElements<int32_t>(2 * pixels);
  stack.capacity = static_cast<int32_t>(pixels);
  int recorded[254];
  if (!stack.xy) return false;
  int n = 0;
  const int width = static_cast<int>(src->cols);
  const int height = static_cast<int>(src->rows);
  // Labels run from 2 to 255, as 1 means not yet labelled, so a byte has room for 254 regions. The
  // scan stops there and any further regions keep the value 1.
  for (int y = 0; y < height && n < 254; ++y) {
    for (int x = 0; x < width && n < 254; ++x) {
      if (labels->real[static_cast<size_t>(y) * width + x] != 1) continue;
      const int area = Label(labels->real, width, height, x, y, 1, n + 2, &stack);
      if (area > 0) recorded[n++] = area;
    }
  }
  // Freed before the next allocation, so the failure return below has nothing left to release.
  QFX::FreeBuffer(stack.xy);
  int* out = QFX::AllocZeroedElements<int>(static_cast<uint64_t>(n));
  if (!out) return false;
  std::copy(recorded, recorded + n, out);
  *areas = out;
  count = n;
  return true;
}

bool QFXMorph::BWLabelSelect(MB* dst, MB* labels, unsigned int label) {
  if (!Walkable(*dst) || !Walkable(*labels) || dst->count < labels->count) return true;
  // label is wider than a byte, so a value above 255 matches nothing and yields zeros.
  for (unsigned i = 0; i < labels->count; ++i) dst->real[i] = labels->real[i] == label ? 1 : 0;
  return true;
}

void QFXMorph::loc_imsubtract(MB* dst, MB* src, unsigned char h) {
  if (!Walkable(*dst) || !Walkable(*src) || dst->count < src->count) return;
  // Stops at 0 instead of wrapping: with h = 10, 25 becomes 15 and 7 becomes 0.
  for (unsigned i = 0; i < src->count; ++i) dst->real[i] = src->real[i] > h ? static_cast<unsigned char>(src->real[i] - h) : 0;
}

void QFXMorph::loc_imcomplement(MB* dst, MB* src) {
  if (!Walkable(*dst) || !Walkable(*src) || dst->count < src->count) return;
  // Each byte depends only on its own source byte, so dst may be src; Imfillholes and Imhmin use
  // it that way.
  for (unsigned i = 0; i < src->count; ++i) dst->real[i] = static_cast<unsigned char>(255 - src->real[i]);
}

// Raises marker by repeated dilation without exceeding mask: marker 0 5 0 under mask 3 9 4 gives 3
// 5 4. Two opposite sweeps do most of the work and a queue finishes what they could not reach.
// With a connectivity other than 4 or 8 the marker is copied to dst unchanged.
void QFXMorph::loc_imreconstruct(MB* dst, MB* marker, MB* mask, int connectivity) {
  if (!SameSize(*marker, *mask) || !SameSize(*marker, *dst)) return;
  const size_t R = marker->rows, C = marker->cols;
  if (R == 0 || C == 0) return;
  const size_t PW = C + 2;  // padded row length
  try {
    // The one-pixel border is 0 in both planes, so neighbours need no bounds test: a border pixel
    // never raises a maximum and, being equal to its mask, is never queued.
    std::vector<unsigned char> J((R + 2) * PW, 0), I((R + 2) * PW, 0);
    for (size_t r = 0; r < R; ++r) {
      std::copy(marker->real + r * C, marker->real + (r + 1) * C, J.begin() + static_cast<long>((r + 1) * PW + 1));
      std::copy(mask->real + r * C, mask->real + (r + 1) * C, I.begin() + static_cast<long>((r + 1) * PW + 1));
    }
    const long up = -static_cast<long>(PW), down = static_cast<long>(PW);
    // Neighbour offsets: earlier in column-major scan order, later, and the propagation set.
    std::vector<long> before, after, around;
    if (connectivity == 8) {
      before = {up - 1, -1, down - 1, up};
      after = {down, up + 1, 1, down + 1};
      around = {up - 1, -1, down - 1, up, down, up + 1, 1, down + 1};
    } else if (connectivity == 4) {
      before = {-1, up};
      after = {down, 1};
      around = {-1, up, down, 1};
    }
    if (!around.empty()) {
      std::vector<size_t> fifo;
      fifo.reserve(static_cast<size_t>(0.3 * static_cast<double>(R * C)) + 1);
      for (size_t c = 1; c <= C; ++c) {
        for (size_t r = 1; r <= R; ++r) {
          const size_t p = r * PW + c;
          unsigned char v = J[p];
          for (long o : before) v = std::max(v, J[p + o]);
          J[p] = std::min(v, I[p]);
        }
      }
      for (size_t c = C; c >= 1; --c) {
        for (size_t r = R; r >= 1; --r) {
          const size_t p = r * PW + c;
          unsigned char v = J[p];
          for (long o : after) v = std::max(v, J[p + o]);
          J[p] = std::min(v, I[p]);
          for (long o : after) {
            // Queued only if some later neighbour is both lower than p and below its own mask,
            // meaning p can still raise it. The break queues p once.
            if (J[p + o] < J[p] && J[p + o] < I[p + o]) {
              fifo.push_back(p);
              break;
            }
          }
        }
      }
      // Indexed rather than iterated, because push_back may move the storage. Each push follows a
      // strict rise of J[q] bounded by I[q], so the loop ends.
      for (size_t head = 0; head < fifo.size(); ++head) {
        const size_t p = fifo[head];
        for (long o : around) {
          const size_t q = p + o;
          if (J[q] < J[p] && J[q] != I[q]) {
            J[q] = std::min(J[p], I[q]);
            fifo.push_back(q);
          }
        }
      }
    }
    // dst is written only now, so it may share its plane with marker or mask.
    for (size_t r = 0; r < R; ++r) {
      std::copy(J.begin() + static_cast<long>((r + 1) * PW + 1), J.begin() + static_cast<long>((r + 1) * PW + 1 + C),
                dst->real + r * C);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: dst stays as it was.
  }
}

namespace {

// Hole filling of a 0/1 image whose result goes to a separate buffer: the reconstruction
// from the frame under the complement gives 0 exactly on the background 4-connected to the
// border and 1 everywhere else, so a scan-line flood fill of that background from the border
// gives the same bytes. False (nothing written) when a pixel is neither 0 nor 1.
constexpr unsigned char kOpen = 2;  // background not reached yet

bool OnlyZeroOrOne(const unsigned char* src, size_t n) {
  size_t i = 0;
  unsigned char any = 0;
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) acc = _mm_or_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  alignas(16) unsigned char lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  for (unsigned char v : lanes) any |= v;
#endif
  for (; i < n; ++i) any |= src[i];
  // The OR of all bytes has a bit above bit 0 exactly when some byte does: 0, 1 and 2 combine to
  // 3, and 3 & 0xFE is not 0.
  return (any & 0xFE) == 0;
}

// Pushes one seed for every run of open pixels of row[l .. r].
template <class Push>
void SeedRuns(const unsigned char* row, int l, int r, int y, Push push) {
  int i = l;
  bool inRun = false;
#if defined(__SSE2__)
  const __m128i open = _mm_set1_epi8(static_cast<char>(kOpen));
  // A block is loaded only if it lies wholly within l .. r, so nothing past the range is read or
  // seeded.
  for (; i + 16 <= r + 1; i += 16) {
    const unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)), open)));
    // A run starts at a set bit whose lower neighbour is clear, with inRun standing in for the bit
    // before the block. For m = 11011 in binary the starts are bits 0 and 3, or just bit 3 when a
    // run carries over.
    for (unsigned starts = m & ~((m << 1) | (inRun ? 1u : 0u)); starts != 0; starts &= starts - 1)
      push(i + __builtin_ctz(starts), y);
    inRun = (m >> 15) & 1u;
  }
#endif
  for (; i <= r; ++i) {
    const bool o = row[i] == kOpen;
    if (o && !inRun) push(i, y);
    inRun = o;
  }
}

bool FillBinaryHoles(unsigned char* dst, const unsigned char* src, int C, int R) {
  const size_t n = static_cast<size_t>(R) * C;
  // Tested before dst is touched. dst must not be src, whose bytes are still needed if the caller
  // falls back.
  if (!OnlyZeroOrOne(src, n)) return false;
  std::vector<std::pair<int, int>> seeds;
  seeds.reserve(static_cast<size_t>(2 * (R + C)));
  // 1 on the foreground, open on the background.
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(kOpen - src[i]);
  auto push = [&](int x, int y) { seeds.emplace_back(x, y); };
  auto fill = [&](int sx, int sy) {
    if (dst[static_cast<size_t>(sy) * C + sx] != kOpen) return;
    seeds.emplace_back(sx, sy);
    while (!seeds.empty()) {
      const auto [x, y] = seeds.back();
      seeds.pop_back();
      unsigned char* row = dst + static_cast<size_t>(y) * C;
      // Another run may have cleared this seed since it was pushed.
      if (row[x] != kOpen) continue;
      int l = x, r = x;
      while (l > 0 && row[l - 1] == kOpen) --l;
      while (r + 1 < C && row[r + 1] == kOpen) ++r;
      // 0 marks background reachable from the border, and clearing the whole run also prevents a
      // second visit.
      std::memset(row + l, 0, static_cast<size_t>(r - l + 1));
      // Only columns l .. r of the adjacent rows are searched, so the fill does not pass
      // diagonally.
      if (y > 0) SeedRuns(row - C, l, r, y - 1, push);
      if (y + 1 < R) SeedRuns(row + C, l, r, y + 1, push);
    }
  };
  // The fill starts from the whole frame; the corners are covered here, so the side columns below
  // skip the first and last row.
  for (int x = 0; x < C; ++x) {
    fill(x, 0);
    fill(x, R - 1);
  }
  for (int y = 1; y + 1 < R; ++y) {
    fill(0, y);
    fill(C - 1, y);
  }
  // What was not reached is foreground or a hole: 1.
  for (size_t i = 0; i < n; ++i) dst[i] = std::min<unsigned char>(dst[i], 1);
  return true;
}

}  // namespace

bool QFXMorph::Imfillholes(MB* dst, MB* src) {
  if (!SameSize(*dst, *src)) return true;
  // The quick fill overwrites dst early, so it runs only when dst and src have separate planes.
  if (src->count != 0 && dst->real != src->real && src->cols <= 0x7fffffffu && src->rows <= 0x7fffffffu) {
    try {
      if (FillBinaryHoles(dst->real, src->real, static_cast<int>(src->cols), static_cast<int>(src->rows))) return true;
    } catch (const std::bad_alloc&) {
      // Out of memory part way: the reconstruction below writes dst whole again.
    }
  }
  const unsigned R = src->rows, C = src->cols;
  MB mask, marker;
  mask.Init(C, R, nullptr);
  marker.Init(C, R, nullptr);
  if (src->count == 0 || !mask.real || !marker.real) return true;
  // For a 0/1 image the complement is 255 on background and 254 on foreground. From the frame, 255
  // spreads only through connected background, a hole is reached at 254 at most, and complementing
  // back gives 0 outside and 1 in holes.
  loc_imcomplement(&mask, src);
  for (unsigned r = 0; r < R; ++r) {
    for (unsigned c = 0; c < C; ++c) {
      if (r == 0 || r == R - 1 || c == 0 || c == C - 1) marker.real[static_cast<size_t>(r) * C + c] = 255;
    }
  }
  loc_imreconstruct(dst, &marker, &mask, 4);
  loc_imcomplement(dst, dst);
  return true;
}

// Lowers peaks by h, removing those that rise no more than h. For the row 80 100 80, h = 10 gives
// 80 90 80 and h = 30 gives 70 70 70.
bool QFXMorph::Imhmax(MB* dst, MB* src, unsigned char h) {
  if (!SameSize(*dst, *src)) return true;
  // The copy serves for its size; its values are overwritten by the subtraction. A null real plane
  // shows that the allocation failed.
  MB t(*src);
  if (src->count != 0 && !t.real) return true;
  loc_imsubtract(&t, src, h);
  loc_imreconstruct(dst, &t, src, 8);
  return true;
}

// The dual of Imhmax: dips become peaks in the complement. For 100 80 100 and h = 10 the
// complement 155 175 155 turns into 155 165 155, which gives 100 90 100.
bool QFXMorph::Imhmin(MB* dst, MB* src, unsigned char h) {
  if (!SameSize(*dst, *src)) return true;
  MB t;
  t.Init(src->cols, src->rows, nullptr);
  if (src->count != 0 && !t.real) return true;
  loc_imcomplement(&t, src);
  Imhmax(dst, &t, h);
  loc_imcomplement(dst, dst);
  return true;
}

namespace {

// Bit k of the result set where byte k of the eight at p is non-zero.
inline uint32_t NonZeroBits8(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
  // Adding 0x7F to the low seven bits sets the top bit if any of them is set. The sum is at most
  // 0xFE, so nothing carries into the next byte.
  const uint64_t high = (((v & kLow7) + kLow7) | v) & kHigh;  // top bit of each non-zero byte
  // The multiplication moves the flag of byte k to bit 56 + k, and the shift brings the eight
  // flags down to bits 0 to 7.
  return static_cast<uint32_t>(((high >> 7) * 0x0102040810204080ull) >> 56);
#else
  uint32_t bits = 0;
  for (unsigned k = 0; k < 8; ++k) bits |= static_cast<uint32_t>(p[k] != 0) << k;
  return bits;
#endif
}

}  // namespace

bool QFXMorph::Imerode(MB* dst, MB* src, MB* se) {
  if (!SameSize(*dst, *src) || !Walkable(*se)) return true;
  const size_t R = src->rows, C = src->cols, r = se->rows, c = se->cols;
  if (R == 0) return true;
  if (C == 0) return true;
  // An element without cells demands nothing of the image, so each pixel passes.
  if (r == 0 || c == 0) {
    std::fill(dst->real, dst->real + dst->count, static_cast<unsigned char>(1));
    return true;
  }
  // The origin is the middle cell, or the one before the middle for an even size: 3 gives 1 and 4
  // also gives 1.
  const size_t cy = (r + 1) / 2 - 1, cx = (c + 1) / 2 - 1;
  auto ceilDiv = [](size_t a, size_t b) { return (a + b - 1) / b; };
  // Guard words on both sides of a row cover the largest shift each way, so the word reads below
  // stay inside the row.
  const size_t L = std::max<size_t>(1, ceilDiv(cx, 32));
  const size_t Rw = std::max<size_t>(1, ceilDiv(c - 1 - cx, 32));
  const size_t IW = ceilDiv(C, 32);
  const size_t W = L + IW + Rw;
  const size_t rowsA = R + r - 1;
  try {
    // Set bits do not affect an AND, so the guard rows and words make everything outside the image
    // count as foreground.
    std::vector<uint32_t> A(rowsA * W, 0xFFFFFFFFu);
    std::vector<uint32_t> B(R * IW, 0xFFFFFFFFu);
    for (size_t y = 0; y < R; ++y) {
      uint32_t* row = &A[(y + cy) * W + L];
      const unsigned char* s = src->real + y * C;
      size_t x = 0;
      for (; x + 32 <= C; x += 32)
        row[x / 32] = NonZeroBits8(s + x) | NonZeroBits8(s + x + 8) << 8 | NonZeroBits8(s + x + 16) << 16 |
                      NonZeroBits8(s + x + 24) << 24;
      if (x < C) {
        // For C = 40 the last word holds 8 pixels, and bits 8 to 31 start as ones.
        uint32_t bits = ~((1u << (C % 32)) - 1u);  // columns past the image count as foreground
        for (size_t k = x; k < C; ++k) bits |= static_cast<uint32_t>(s[k] != 0) << (k - x);
        row[x / 32] = bits;
      }
    }
    // AND is order-free, so the element is taken one distinct row pattern at a time: the
    // rows of A eroded along x by the pattern (H), then B takes H at each element row that
    // has the pattern. A full k x k element costs 2k passes instead of k^2.
    std::vector<uint32_t> H(rowsA * IW);
    std::vector<bool> done(r, false);
    for (size_t i0 = 0; i0 < r; ++i0) {
      if (done[i0]) continue;
      const unsigned char* pattern = se->real + i0 * c;
      bool any = false;
      for (size_t j = 0; j < c; ++j) any = any || pattern[j] == 1;
      // A row without a 1 imposes no condition and can be skipped.
      if (!any) continue;
      std::fill(H.begin(), H.end(), 0xFFFFFFFFu);
      for (size_t j = 0; j < c; ++j) {
        if (pattern[j] != 1) continue;
        const long off = static_cast<long>(j) - static_cast<long>(cx);
        // Rounds down, also for negative offsets, so that bit lies in 0 .. 31: off = -1 gives word
        // -1 and bit 31.
        const long wordOff = off >= 0 ? off / 32 : -((-off + 31) / 32);
        const unsigned bit = static_cast<unsigned>(off - wordOff * 32);
        for (size_t y = 0; y < rowsA; ++y) {
          const uint32_t* a = &A[y * W + static_cast<size_t>(static_cast<long>(L) + wordOff)];
          uint32_t* h = &H[y * IW];
          // Handled apart because shifting a 32-bit word by 32 is undefined.
          if (bit == 0) {
            for (size_t w = 0; w < IW; ++w) h[w] &= a[w];
          } else {
            for (size_t w = 0; w < IW; ++w) h[w] &= (a[w] >> bit) | (a[w + 1] << (32 - bit));
          }
        }
      }
      for (size_t i = i0; i < r; ++i) {
        if (done[i] || !std::equal(pattern, pattern + c, se->real + i * c, [](unsigned char u, unsigned char v) {
              return (u == 1) == (v == 1);
            }))
          continue;
        done[i] = true;
        // Image row y sits at row y + cy of A, and element row i looks at image row y + i - cy, so
        // the two offsets cancel and output row y takes row y + i of H.
        const uint32_t* h = &H[i * IW];
        for (size_t k = 0; k < R * IW; ++k) B[k] &= h[k];
      }
    }
    static constexpr uint64_t kSpread[16] = {
        0x00000000u, 0x00000001u, 0x00000100u, 0x00000101u, 0x00010000u, 0x00010001u, 0x00010100u, 0x00010101u,
        0x01000000u, 0x01000001u, 0x01000100u, 0x01000101u, 0x01010000u, 0x01010001u, 0x01010100u, 0x01010101u};
    for (size_t y = 0; y < R; ++y) {
      unsigned char* d = dst->real + y * C;
      const uint32_t* b = &B[y * IW];
      size_t x = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      for (; x + 8 <= C; x += 8) {
        // x is a multiple of 8, so the eight bits never straddle two words. Each half indexes
        // kSpread, which gives every bit a byte of its own: 5 becomes 0x00010001.
        const uint32_t bits = (b[x / 32] >> (x % 32)) & 0xFFu;
        const uint64_t bytes = kSpread[bits & 15] | kSpread[bits >> 4] << 32;
        std::memcpy(d + x, &bytes, 8);
      }
#endif
      // Finishes the last C % 8 pixels, or the whole row where the byte order rules out the block
      // above.
      for (; x < C; ++x) d[x] = static_cast<unsigned char>((b[x / 32] >> (x % 32)) & 1u);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: dst stays as it was.
  }
  return true;
}
