/*
 * Turns sensor frames into 500 ppi output with interpolation tables made once in the constructor.
 * HorizontalRow blends along a source row into 16-bit values, VerticalRow mixes two such rows into
 * bytes, and RowPair keeps the last two so that neighbouring scaled rows can share them. The
 * transposing forms pass finished rows through TransposedRows, which writes them as columns. The
 * mosaic rescales first make grey rows in the shared scratch area, holding gScratchMutex for the
 * whole frame.
 */
#include "engine/imgmath/QFXImage.h"

#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXNumeric.h"

namespace QFX {
unsigned char scratchDst1[3072];
}  // namespace QFX

namespace {

std::mutex gScratchMutex;  // one mosaic conversion at a time
constexpr unsigned kScratchRow = 1024;

// Factors of scaled indices 1 .. D - 2 with step (S - 1) / (D - 1), computed in binary128:
// index = trunc(p), fraction = trunc((p - index) * 128).
void Factors(uint16_t* table, unsigned S, unsigned D) {
  // With S = 5 and D = 9 the step is 0.5: k = 3 gives p = 1.5, so index 1 and fraction 64. Since k
  // stops at D - 2, p stays below S - 1, and the sample at index + 1 that the interpolation reads
  // is still inside the region.
  const QFX::Float128 step = static_cast<QFX::Float128>(S - 1) / static_cast<QFX::Float128>(D - 1);
  for (unsigned k = 1; k + 1 < D; ++k) {
    const QFX::Float128 p = static_cast<QFX::Float128>(k) * step;
    const uint32_t idx = static_cast<uint32_t>(p);
    const uint32_t frac = static_cast<uint32_t>((p - static_cast<QFX::Float128>(idx)) * 128);
    table[2 * (k - 1)] = static_cast<uint16_t>(frac);
    table[2 * (k - 1) + 1] = static_cast<uint16_t>(idx);
  }
}

// The factor 128 cancels the shift exactly, so the value is a * (128 - f) + b * f, the form the
// vector loop uses. For a = 10, b = 20 and f = 64 it is 1280 + 640 = 1920, which is 15 in 1/128
// units.
inline int Lerp7(int a, int b, int f) { return 128 * a + (((b - a) * 128 * f) >> 7); }

// The rescales in two passes: each source row is interpolated along the row once (Lerp7,
// 0 .. 32640, kept in 16 bits), then two such rows are mixed per scaled row, with the
// integer steps of a per-pixel bilinear sample.
void HorizontalRow(const unsigned char* r, const uint16_t* colFactors, unsigned n, int16_t* h) {
  unsigned k = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(0xFF), full = _mm_set1_epi16(128);
  for (; k + 8 <= n; k += 8) {
    // Factor pairs (fx, ix) of eight columns; the two source bytes as one 16-bit word.
    const __m128i f0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colFactors + 2 * k));
    const __m128i f1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(colFactors + 2 * k + 8));
    __m128i w = _mm_setzero_si128();
    uint16_t p;
    // On this little-endian target the word holds r[ix] in its low byte and r[ix + 1] in its high
    // byte, which the mask and shift below separate.
    std::memcpy(&p, r + colFactors[2 * k + 1], 2);
    w = _mm_insert_epi16(w, p, 0);
    std::memcpy(&p, r + colFactors[2 * k + 3], 2);
    w = _mm_insert_epi16(w, p, 1);
    std::memcpy(&p, r + colFactors[2 * k + 5], 2);
    w = _mm_insert_epi16(w, p, 2);
    std::memcpy(&p, r + colFactors[2 * k + 7], 2);
    w = _mm_insert_epi16(w, p, 3);
    std::memcpy(&p, r + colFactors[2 * k + 9], 2);
    w = _mm_insert_epi16(w, p, 4);
    std::memcpy(&p, r + colFactors[2 * k + 11], 2);
    w = _mm_insert_epi16(w, p, 5);
    std::memcpy(&p, r + colFactors[2 * k + 13], 2);
    w = _mm_insert_epi16(w, p, 6);
    std::memcpy(&p, r + colFactors[2 * k + 15], 2);
    w = _mm_insert_epi16(w, p, 7);
    // The even 16-bit lanes of f0, f1 are the fractions.
    const __m128i fx = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(f0, 16), 16),
                                       _mm_srai_epi32(_mm_slli_epi32(f1, 16), 16));
    const __m128i a = _mm_and_si128(w, low), b = _mm_srli_epi16(w, 8);
    const __m128i v = _mm_add_epi16(_mm_mullo_epi16(a, _mm_sub_epi16(full, fx)), _mm_mullo_epi16(b, fx));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + k), v);
  }
#endif
  for (; k < n; ++k) {
    const unsigned ix = colFactors[2 * k + 1];
    h[k] = static_cast<int16_t>(Lerp7(r[ix], r[ix + 1], colFactors[2 * k]));
  }
}

// fy must lie in 0 .. 128: the mix then stays between top and bottom, and the final shift by 7
// gives 0 .. 255. For top 1280, bottom 2560 and fy 64 the mix is 1280 + 640 = 1920, and 1920 >> 7
// = 15.
void VerticalRow(const int16_t* top, const int16_t* bottom, int fy, unsigned n, unsigned char* o) {
  unsigned k = 0;
#if defined(__SSE2__)
  const __m128i f = _mm_set1_epi16(static_cast<short>(fy));
  for (; k + 8 <= n; k += 8) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + k));
    const __m128i d = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + k)), t);
    // ((bottom - top) * fy) >> 7 fits 16 bits: its low half from the two halves of the product.
    const __m128i q = _mm_or_si128(_mm_srli_epi16(_mm_mullo_epi16(d, f), 7), _mm_slli_epi16(_mm_mulhi_epi16(d, f), 9));
    const __m128i v = _mm_srai_epi16(_mm_add_epi16(t, q), 7);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + k), _mm_packus_epi16(v, v));
  }
#endif
  for (; k < n; ++k) o[k] = static_cast<unsigned char>((top[k] + (((bottom[k] - top[k]) * fy) >> 7)) >> 7);
}

// The horizontal passes of the last two source rows used, by row index.
class RowPair {
 public:
  explicit RowPair(unsigned n) : n_(n), h_(2 * static_cast<size_t>(n)) {}
  const int16_t* Get(long row, const unsigned char* r, const uint16_t* colFactors) {
    // Neighbouring rows differ in parity, so the pointers for rows iy and iy + 1 stay valid
    // together, in whichever order the two arguments are evaluated.
    const unsigned slot = static_cast<unsigned>(row) & 1;
    int16_t* h = h_.data() + slot * n_;
    // The tag holds the row index alone, not the pixels: a RowPair serves one source image and one
    // factor table, so each call makes its own.
    if (tag_[slot] != row) {
      HorizontalRow(r, colFactors, n_, h);
      tag_[slot] = row;
    }
    return h;
  }

 private:
  unsigned n_;
  std::vector<int16_t> h_;
  long tag_[2] = {-1, -1};
};

// Scaled rows gathered eight at a time, then written as columns of a transposed image.
class TransposedRows {
 public:
  TransposedRows(unsigned n, unsigned char* out, size_t stride) : n_(n), out_(out), stride_(stride), rows_(8 * n) {}
  // Buffer for scaled row y; out column y receives it.
  unsigned char* Row(unsigned y) {
    if (count_ == 8 || (count_ > 0 && y != first_ + count_)) Flush();
    if (count_ == 0) first_ = y;
    // The caller has to fill the row before asking for the next one, since that request may flush
    // it.
    return rows_.data() + static_cast<size_t>(count_++) * n_;
  }
  // Element k of each buffered row goes to out[k * stride + y].
  void Flush() {
    for (unsigned k = 0; k < n_; ++k) {
      unsigned char* o = out_ + k * stride_ + first_;
      for (unsigned b = 0; b < count_; ++b) o[b] = rows_[static_cast<size_t>(b) * n_ + k];
    }
    count_ = 0;
  }
  ~TransposedRows() { Flush(); }

 private:
  unsigned n_;
  unsigned char* out_;
  size_t stride_;
  std::vector<unsigned char> rows_;
  unsigned first_ = 0, count_ = 0;
};

}  // namespace

QFXImage::QFXImage(unsigned w, unsigned h, unsigned r, unsigned o1, unsigned o2, bool fix)
    : W(w), H(h), R(r), SW(0), SH(0), DW(0), DH(0), target(500), O1(o1), O2(o2), fixed(fix) {
  if (!fixed) {
    SW = W;
    SH = H;
    // 256 pixels at 508 ppi give 128000 / 508 = 251, and clearing the low bit makes it 250. R = 0
    // gives size 0, which the check on the scaled size below rejects.
    DW = R == 0 ? 0 : static_cast<unsigned>(static_cast<uint64_t>(W) * 500 / R) & ~1u;
    DH = R == 0 ? 0 : static_cast<unsigned>(static_cast<uint64_t>(H) * 500 / R) & ~1u;
  } else {
    DW = O1;
    DH = O2;
    SW = static_cast<unsigned>(static_cast<uint64_t>(R) * O1 / 500);
    SH = static_cast<unsigned>(static_cast<uint64_t>(R) * O2 / 500);
  }
  colFactors = QFX::AllocZeroedElements<uint16_t>(2ull * W);
  rowFactors = colFactors ? QFX::AllocZeroedElements<uint16_t>(2ull * H) : nullptr;
  rowMap = rowFactors ? QFX::AllocZeroedElements<uint16_t>(H) : nullptr;
  if (!rowMap) return;
  // The tables hold one entry per source column and row, and indices fit 16 bits.
  if (DW < 3 || DH < 3 || SW < 2 || SH < 2 || DW - 2 > W || DH - 2 > H || SW > 65535 || SH > 65535) return;
  Factors(rowFactors, SH, DH);
  Factors(colFactors, SW, DW);
  unsigned e = 0;
  // Inverts the row indices: with SH = 7 and DH = 4 the step is 2, entries 0 and 1 start at source
  // rows 2 and 4, and so rowMap[2] = 1 and rowMap[4] = 2. Entries are stored plus one so that 0
  // can mean no entry.
  for (unsigned k = 1; k < H; ++k) {
    if (e < DH - 2 && rowFactors[2 * e + 1] == k) {
      rowMap[k] = static_cast<uint16_t>(e + 1);
      ++e;
    }
  }
  usable_ = true;
}

QFXImage::~QFXImage() {
  QFX::FreeBuffer(colFactors);
  QFX::FreeBuffer(rowFactors);
  QFX::FreeBuffer(rowMap);
}

bool QFXImage::Usable() const { return usable_ && colFactors && rowFactors && rowMap; }

// The centring offsets are unsigned differences of output and scaled size, which would wrap to
// huge values if this did not hold.
bool QFXImage::FitsOutput() const { return DW <= O1 && DH <= O2; }

bool QFXImage::BilinearRescale(unsigned char* in, unsigned char* out) {
  if (!Usable() || !FitsOutput() || SW > W || SH > H) return false;
  const unsigned row0 = (O2 - DH) / 2, col0 = (O1 - DW) / 2;
  RowPair rows(DW - 2);
  for (unsigned y = 1; y + 1 < DH; ++y) {
    const int fy = rowFactors[2 * (y - 1)];
    const unsigned iy = rowFactors[2 * (y - 1) + 1];
    const unsigned char* a = in + static_cast<size_t>(iy) * W;
    unsigned char* o = out + static_cast<size_t>(row0 + y) * O1 + col0;
    // Factor entry 0 belongs to scaled column 1, hence o + 1. iy + 1 is at most SH - 1, so the
    // second row read is inside the frame.
    VerticalRow(rows.Get(iy, a, colFactors), rows.Get(iy + 1, a + W, colFactors), fy, DW - 2, o + 1);
  }
  return true;
}

bool QFXImage::BilinearRescaleFlipAndRotate(unsigned char* in, unsigned char* out, unsigned x0, unsigned y0) {
  if (!Usable() || !FitsOutput()) return false;
  if (static_cast<uint64_t>(SW) + x0 > W || static_cast<uint64_t>(SH) + y0 > H) return false;
  const unsigned row0 = (O1 - DW) / 2, col0 = (O2 - DH) / 2;
  RowPair rows(DW - 2);
  TransposedRows t(DW - 2, out + static_cast<size_t>(row0 + 1) * O2 + col0, O2);
  for (unsigned y = 1; y + 1 < DH; ++y) {
    const int fy = rowFactors[2 * (y - 1)];
    const unsigned iy = rowFactors[2 * (y - 1) + 1];
    const unsigned char* a = in + static_cast<size_t>(iy + y0) * W + x0;
    VerticalRow(rows.Get(iy, a, colFactors), rows.Get(iy + 1, a + W, colFactors), fy, DW - 2, t.Row(y));
  }
  return true;
}

namespace {

// Grey row r (columns 1 .. W - 3) of a mosaic frame into dst; rows without both
// neighbours inside the frame are not computed.
void GreyRow(const unsigned char* in, unsigned W, unsigned H, unsigned r, unsigned char* dst) {
  if (r < 1 || r + 1 >= H || W < 4) return;
  const unsigned char* a = in + static_cast<size_t>(r - 1) * W;
  const unsigned char* b = a + W;
  const unsigned char* c = b + W;
  // The column sums carry the vertical 1 2 1 weights, and the loop applies the same weights
  // across: a flat area of 100 gives 400 per column, 1600 in all, and 1600 >> 4 = 100.
  auto cs = [&](unsigned k) { return a[k] + 2 * b[k] + c[k]; };
  for (unsigned k = 1; k + 3 <= W; ++k) {
    const unsigned t = static_cast<uint16_t>(cs(k - 1) + 2 * cs(k) + cs(k + 1));
    dst[k] = static_cast<unsigned char>(t >> 4);
  }
}

}  // namespace

bool QFXImage::Bayer2GrayBilinearRescaleFlipAndRotate(unsigned char* in, unsigned char* out) {
  if (!Usable() || !FitsOutput() || SW > W || SH > H || W > kScratchRow) return false;
  std::lock_guard<std::mutex> lock(gScratchMutex);
  const unsigned row0 = (O1 - DW) / 2, col0 = (O2 - DH) / 2;
  RowPair rows(DW - 2);
  TransposedRows t(DW - 2, out + static_cast<size_t>(row0 + 1) * O2 + col0, O2);
  long prev = -1;
  for (unsigned y = 1; y + 1 < DH; ++y) {
    const int fy = rowFactors[2 * (y - 1)];
    const unsigned iy = rowFactors[2 * (y - 1) + 1];
    if (static_cast<long>(iy) != prev) {
      // When iy follows prev directly, its grey row is already there as the former lower row.
      // Going from 4 to 5 makes just row 6; going from 4 to 6 makes rows 6 and 7.
      if (static_cast<long>(iy) != prev + 1) GreyRow(in, W, H, iy, QFX::scratchDst1 + (iy & 1) * kScratchRow);
      GreyRow(in, W, H, iy + 1, QFX::scratchDst1 + ((iy + 1) & 1) * kScratchRow);
      prev = iy;
    }
    const unsigned char* upper = QFX::scratchDst1 + (iy & 1) * kScratchRow;
    const unsigned char* lower = QFX::scratchDst1 + ((iy + 1) & 1) * kScratchRow;
    VerticalRow(rows.Get(iy, upper, colFactors), rows.Get(iy + 1, lower, colFactors), fy, DW - 2, t.Row(y));
  }
  return true;
}

// Rows go straight to out, without scratch area or lock. Source row r is read again for grey row r
// + 1, so out must not overlap in.
bool QFXImage::Bayer2Gray(unsigned char* in, unsigned char* out) {
  if (!Usable()) return false;
  for (unsigned r = 1; r + 1 < H; ++r) GreyRow(in, W, H, r, out + static_cast<size_t>(r) * W);
  return true;
}

bool QFXImage::RescaleBilLine(unsigned char* row0, unsigned char* row1, unsigned char* out, int fy) {
  if (!Usable() || SW > W) return false;
  RowPair rows(DW - 2);
  VerticalRow(rows.Get(0, row0, colFactors), rows.Get(1, row1, colFactors), fy, DW - 2, out + 1);
  return true;
}

bool QFXImage::B2GBilinearRescale(unsigned char* in, unsigned char* out) {
  if (!Usable() || !FitsOutput() || SW > W || SH > H || W > kScratchRow) return false;
  std::lock_guard<std::mutex> lock(gScratchMutex);
  const unsigned row0 = (O2 - DH) / 2, col0 = (O1 - DW) / 2;
  RowPair rows(DW - 2);
  for (unsigned k = 1; k < H; ++k) {
    // Replaces grey row k - 2, which no later scaled row needs because the source rows are walked
    // upwards.
    GreyRow(in, W, H, k, QFX::scratchDst1 + (k & 1) * kScratchRow);
    // Grey rows k - 1 and k are ready: emit the scaled rows that start at source row k - 1.
    const unsigned start = rowMap[k - 1];
    if (k < 2 || start == 0) continue;
    const unsigned char* upper = QFX::scratchDst1 + ((k - 1) & 1) * kScratchRow;
    const unsigned char* lower = QFX::scratchDst1 + (k & 1) * kScratchRow;
    // start is an entry number plus one: rowMap[k - 1] = 3 means entry 2, which is scaled row 3.
    for (unsigned e = start - 1; e < DH - 2 && rowFactors[2 * e + 1] == k - 1; ++e) {
      const unsigned y = e + 1;
      unsigned char* o = out + static_cast<size_t>(row0 + y) * O1 + col0;
      VerticalRow(rows.Get(k - 1, upper, colFactors), rows.Get(k, lower, colFactors), rowFactors[2 * e], DW - 2,
                  o + 1);
    }
  }
  return true;
}
