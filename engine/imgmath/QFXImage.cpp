#include "engine/imgmath/QFXImage.h"

#include <mutex>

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
  const QFX::Float128 step = static_cast<QFX::Float128>(S - 1) / static_cast<QFX::Float128>(D - 1);
  for (unsigned k = 1; k + 1 < D; ++k) {
    const QFX::Float128 p = static_cast<QFX::Float128>(k) * step;
    const uint32_t idx = static_cast<uint32_t>(p);
    const uint32_t frac = static_cast<uint32_t>((p - static_cast<QFX::Float128>(idx)) * 128);
    table[2 * (k - 1)] = static_cast<uint16_t>(frac);
    table[2 * (k - 1) + 1] = static_cast<uint16_t>(idx);
  }
}

inline int Lerp7(int a, int b, int f) { return 128 * a + (((b - a) * 128 * f) >> 7); }

}  // namespace

QFXImage::QFXImage(unsigned w, unsigned h, unsigned r, unsigned o1, unsigned o2, bool fix)
    : W(w), H(h), R(r), SW(0), SH(0), DW(0), DH(0), target(500), O1(o1), O2(o2), fixed(fix) {
  if (!fixed) {
    SW = W;
    SH = H;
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

bool QFXImage::FitsOutput() const { return DW <= O1 && DH <= O2; }

int QFXImage::Interpolate(const unsigned char* r0, const unsigned char* r1, unsigned x, int fy) const {
  const int fx = colFactors[2 * (x - 1)];
  const unsigned ix = colFactors[2 * (x - 1) + 1];
  const int top = Lerp7(r0[ix], r0[ix + 1], fx);
  const int bottom = Lerp7(r1[ix], r1[ix + 1], fx);
  return (top + (((bottom - top) * fy) >> 7)) >> 7;
}

bool QFXImage::BilinearRescale(unsigned char* in, unsigned char* out) {
  if (!Usable() || !FitsOutput() || SW > W || SH > H) return false;
  const unsigned row0 = (O2 - DH) / 2, col0 = (O1 - DW) / 2;
  for (unsigned y = 1; y + 1 < DH; ++y) {
    const int fy = rowFactors[2 * (y - 1)];
    const unsigned iy = rowFactors[2 * (y - 1) + 1];
    const unsigned char* a = in + static_cast<size_t>(iy) * W;
    unsigned char* o = out + static_cast<size_t>(row0 + y) * O1 + col0;
    for (unsigned x = 1; x + 1 < DW; ++x) o[x] = static_cast<unsigned char>(Interpolate(a, a + W, x, fy));
  }
  return true;
}

bool QFXImage::BilinearRescaleFlipAndRotate(unsigned char* in, unsigned char* out, unsigned x0, unsigned y0) {
  if (!Usable() || !FitsOutput()) return false;
  if (static_cast<uint64_t>(SW) + x0 > W || static_cast<uint64_t>(SH) + y0 > H) return false;
  const unsigned row0 = (O1 - DW) / 2, col0 = (O2 - DH) / 2;
  for (unsigned y = 1; y + 1 < DH; ++y) {
    const int fy = rowFactors[2 * (y - 1)];
    const unsigned iy = rowFactors[2 * (y - 1) + 1];
    const unsigned char* a = in + static_cast<size_t>(iy + y0) * W + x0;
    for (unsigned x = 1; x + 1 < DW; ++x) {
      out[static_cast<size_t>(row0 + x) * O2 + col0 + y] = static_cast<unsigned char>(Interpolate(a, a + W, x, fy));
    }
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
  long prev = -1;
  for (unsigned y = 1; y + 1 < DH; ++y) {
    const int fy = rowFactors[2 * (y - 1)];
    const unsigned iy = rowFactors[2 * (y - 1) + 1];
    if (static_cast<long>(iy) != prev) {
      if (static_cast<long>(iy) != prev + 1) GreyRow(in, W, H, iy, QFX::scratchDst1 + (iy & 1) * kScratchRow);
      GreyRow(in, W, H, iy + 1, QFX::scratchDst1 + ((iy + 1) & 1) * kScratchRow);
      prev = iy;
    }
    const unsigned char* upper = QFX::scratchDst1 + (iy & 1) * kScratchRow;
    const unsigned char* lower = QFX::scratchDst1 + ((iy + 1) & 1) * kScratchRow;
    for (unsigned x = 1; x + 1 < DW; ++x) {
      out[static_cast<size_t>(row0 + x) * O2 + col0 + y] = static_cast<unsigned char>(Interpolate(upper, lower, x, fy));
    }
  }
  return true;
}

bool QFXImage::Bayer2Gray(unsigned char* in, unsigned char* out) {
  if (!Usable()) return false;
  for (unsigned r = 1; r + 1 < H; ++r) GreyRow(in, W, H, r, out + static_cast<size_t>(r) * W);
  return true;
}

bool QFXImage::RescaleBilLine(unsigned char* row0, unsigned char* row1, unsigned char* out, int fy) {
  if (!Usable() || SW > W) return false;
  for (unsigned x = 1; x + 1 < DW; ++x) out[x] = static_cast<unsigned char>(Interpolate(row0, row1, x, fy));
  return true;
}

bool QFXImage::B2GBilinearRescale(unsigned char* in, unsigned char* out) {
  if (!Usable() || !FitsOutput() || SW > W || SH > H || W > kScratchRow) return false;
  std::lock_guard<std::mutex> lock(gScratchMutex);
  const unsigned row0 = (O2 - DH) / 2, col0 = (O1 - DW) / 2;
  for (unsigned k = 1; k < H; ++k) {
    GreyRow(in, W, H, k, QFX::scratchDst1 + (k & 1) * kScratchRow);
    // Grey rows k - 1 and k are ready: emit the scaled rows that start at source row k - 1.
    const unsigned start = rowMap[k - 1];
    if (k < 2 || start == 0) continue;
    const unsigned char* upper = QFX::scratchDst1 + ((k - 1) & 1) * kScratchRow;
    const unsigned char* lower = QFX::scratchDst1 + (k & 1) * kScratchRow;
    for (unsigned e = start - 1; e < DH - 2 && rowFactors[2 * e + 1] == k - 1; ++e) {
      const unsigned y = e + 1;
      unsigned char* o = out + static_cast<size_t>(row0 + y) * O1 + col0;
      for (unsigned x = 1; x + 1 < DW; ++x) o[x] = static_cast<unsigned char>(Interpolate(upper, lower, x, rowFactors[2 * e]));
    }
  }
  return true;
}
