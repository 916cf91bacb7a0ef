/*
 * Judges from four equal image planes whether a finger is present and well placed on the sensor.
 * IsFingerPlacedWell first lets BlockFits check that the window positions in its parameter block
 * stay inside the planes, because the summing code indexes without checks. It then builds row,
 * band and texture sums from the top-left pixel of each 2 x 2 quad and compares them with fixed
 * limits. Every partial verdict and sum is stored in the object, and the result is true only when
 * all verdicts hold. The vector routines give the same sums as their Scalar counterparts.
 */
#include "engine/imageservers/R66_PD.h"

#include <cstdlib>
#include <cstring>

#include "engine/runtime/ByteReader.h"

// Each check writes its verdicts into this shared object, so calls on it must not overlap.
R66_PD<264, 208, 4> g_R66_PD;

namespace r66pd {
namespace {

// Vectors of 16 quads: GCC's generic vectors, lowered to the target's SIMD (SSE, NEON).
typedef uint8_t U8x32 __attribute__((vector_size(32)));
typedef uint8_t U8x16 __attribute__((vector_size(16)));
// Sixteen bits suffice for the band sums: one quad gives at most 510 either way, and five rows
// give 2550.
typedef int16_t I16x16 __attribute__((vector_size(32)));
typedef int32_t I32x16 __attribute__((vector_size(64)));
constexpr uint32_t kLanes = 16;

// The top-left pixels of 16 quads from column 2j0: 32 bytes, every other one taken.
// (Written through a reference: a 32-byte vector as a return value would change the ABI.)
inline void Quads(const unsigned char* row, uint32_t j0, I16x16& out) {
  // Reads 32 bytes from column 2 * j0, so the caller must keep them inside the row. With j0 = 16
  // it loads columns 32 to 63 and keeps 32, 34 and so on up to 62. The copy allows any alignment.
  U8x32 raw;
  std::memcpy(&raw, row + 2 * j0, sizeof raw);
  const U8x16 even = __builtin_shufflevector(raw, raw, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  out = __builtin_convertvector(even, I16x16);
}

// Planes lie back to back, each width * height bytes.
inline int Pixel(const unsigned char* stack, uint32_t plane, uint32_t width, uint32_t height, uint32_t r,
                 uint32_t c) {
  return stack[(static_cast<size_t>(plane) * height + r) * width + c];
}

// Adds planes 0 and 2 and subtracts 1 and 3. Pixels 120, 20, 110 and 15 give 120 + 110 - 20 - 15 =
// 195.
inline int D(const unsigned char* s, uint32_t w, uint32_t h, uint32_t r, uint32_t c) {
  return Pixel(s, 0, w, h, r, c) + Pixel(s, 2, w, h, r, c) - Pixel(s, 1, w, h, r, c) - Pixel(s, 3, w, h, r, c);
}

// Pixel rows of the bands relative to 2 centreRow.
constexpr int kTopOffset = -50, kMiddleOffset = -6, kBottomOffset = 38;
// The rows of a band are two pixels apart. A centre row of 50 puts the top band on rows 50 to 58,
// the middle on 94 to 102 and the bottom on 138 to 146.
constexpr int kBandRows = 5;
// Texture: pixel rows 2 centreRow - 34 .. + 30 in steps of 2; quads centreCol - 9 .. + 7.
constexpr int kTextureFirstRow = -34, kTextureRows = 33, kTextureFirstCol = -9, kTextureCols = 17;

}  // namespace

// Must stay in step with every window used below; a widened window needs its limit changed here.
// For a 264 x 208 plane the centre row may run from 25 to 80 and the centre column from 9 to 124,
// counted in quads.
bool BlockFits(const unsigned char* b, uint32_t width, uint32_t height) {
  if (b == nullptr) return false;
  const int qr = static_cast<int>(height / 2), qc = static_cast<int>(width / 2);
  // The bytes are widened to int so that a position left of or above the plane turns negative and
  // is refused.
  const int cr = b[kCentreRow], cc = b[kCentreCol], sc = b[kSideCol], tr = b[kTopRow], br = b[kBottomRow],
            ec = b[kEdgeCol], kc = b[kCheckCol];
  // Pixel rows of the bands and the texture stay inside the plane.
  if (2 * cr + kTopOffset < 0 || 2 * cr + kBottomOffset + 2 * (kBandRows - 1) > 2 * qr - 1) return false;
  // Quad columns: row profile cc-3..cc+1, centre cc-8..cc+6, texture cc-9..cc+7.
  if (cc + kTextureFirstCol < 0 || cc + kTextureFirstCol + kTextureCols - 1 > qc - 1) return false;
  // Limits of the side window, then of the edge and check windows.
  if (sc - 11 < 0 || sc + 3 > qc - 1) return false;
  if (ec + 11 > qc - 1 || kc - 7 < 0 || kc - 3 > qc - 1) return false;
  // Quad rows of the row windows.
  if (cr - 3 < 0 || cr + 1 > qr - 1 || tr + 16 > qr - 1 || br - 18 < 0 || br - 5 > qr - 1) return false;
  return true;
}

// Plain form of the band sums: each output holds w / 2 values, one per quad column.
void BandProfilesScalar(const unsigned char* s, uint32_t w, uint32_t h, uint32_t centreRow, int16_t* top,
                        int16_t* middle, int16_t* bottom) {
  const int offsets[3] = {kTopOffset, kMiddleOffset, kBottomOffset};
  int16_t* out[3] = {top, middle, bottom};
  for (int b = 0; b < 3; ++b) {
    for (uint32_t j = 0; j < w / 2; ++j) {
      int16_t sum = 0;
      for (int k = 0; k < kBandRows; ++k) {
        // The offset can be negative, so the sum is formed as int before the conversion.
        const uint32_t r = static_cast<uint32_t>(2 * static_cast<int>(centreRow) + offsets[b] + 2 * k);
        sum = static_cast<int16_t>(sum + D(s, w, h, r, 2 * j));
      }
      out[b][j] = sum;
    }
  }
}

void BandProfiles(const unsigned char* s, uint32_t w, uint32_t h, uint32_t centreRow, int16_t* top,
                  int16_t* middle, int16_t* bottom) {
  const int offsets[3] = {kTopOffset, kMiddleOffset, kBottomOffset};
  int16_t* out[3] = {top, middle, bottom};
  const size_t plane = static_cast<size_t>(w) * h;
  // For a width of 264 there are 132 quads, of which 128 go through vectors and 4 singly. The test
  // for 16 quads also keeps the unsigned w - 2 * kLanes from wrapping on narrow planes.
  const uint32_t quads = w / 2;
  // Whole vectors end at least 32 bytes inside the row; the rest goes one quad at a time.
  const uint32_t vectorQuads = quads >= kLanes ? (w - 2 * kLanes) / (2 * kLanes) * kLanes + kLanes : 0;
  for (int b = 0; b < 3; ++b) {
    for (uint32_t j0 = 0; j0 + kLanes <= vectorQuads; j0 += kLanes) {
      I16x16 sum = {};
      for (int k = 0; k < kBandRows; ++k) {
        const size_t r = static_cast<size_t>(2 * static_cast<int>(centreRow) + offsets[b] + 2 * k);
        const unsigned char* row = s + r * w;
        I16x16 p0, p1, p2, p3;
        Quads(row, j0, p0);
        Quads(row + plane, j0, p1);
        Quads(row + 2 * plane, j0, p2);
        Quads(row + 3 * plane, j0, p3);
        sum += p0 + p2 - p1 - p3;
      }
      std::memcpy(out[b] + j0, &sum, sizeof sum);
    }
    for (uint32_t j = vectorQuads; j < quads; ++j) {
      int16_t sum = 0;
      for (int k = 0; k < kBandRows; ++k) {
        const uint32_t r = static_cast<uint32_t>(2 * static_cast<int>(centreRow) + offsets[b] + 2 * k);
        sum = static_cast<int16_t>(sum + D(s, w, h, r, 2 * j));
      }
      out[b][j] = sum;
    }
  }
}

// Sums 33 x 17 quads. Pixels 100, 20, 130 and 22 add 130 - 22 = 108 to S, and |108 - 80| - |20 -
// 22| = 26 to T.
void TextureSumsScalar(const unsigned char* s, uint32_t w, uint32_t h, uint32_t centreRow, uint32_t centreCol,
                       int32_t* S, int32_t* T) {
  int32_t sS = 0, sT = 0;
  for (int i = 0; i < kTextureRows; ++i) {
    const uint32_t r = static_cast<uint32_t>(2 * static_cast<int>(centreRow) + kTextureFirstRow + 2 * i);
    for (int q = 0; q < kTextureCols; ++q) {
      const uint32_t c = static_cast<uint32_t>(2 * (static_cast<int>(centreCol) + kTextureFirstCol + q));
      const int p0 = Pixel(s, 0, w, h, r, c), p1 = Pixel(s, 1, w, h, r, c), p2 = Pixel(s, 2, w, h, r, c),
                p3 = Pixel(s, 3, w, h, r, c);
      sS += p2 - p3;
      sT += std::abs((p2 - p3) - (p0 - p1)) - std::abs(p1 - p3);
    }
  }
  *S = sS;
  *T = sT;
}

void TextureSums(const unsigned char* s, uint32_t w, uint32_t h, uint32_t centreRow, uint32_t centreCol, int32_t* S,
                 int32_t* T) {
  const size_t plane = static_cast<size_t>(w) * h;
  // The negative offset is added in unsigned arithmetic, which comes out right only for a centre
  // column of at least 9, as BlockFits ensures.
  const uint32_t j0 = centreCol + kTextureFirstCol;
  // The 16 quads from j0 in vectors when their 32 bytes stay inside the row, the 17th alone.
  const bool vector = 2 * j0 + 2 * kLanes <= w;
  I32x16 accS = {}, accT = {};
  int32_t sS = 0, sT = 0;
  for (int i = 0; i < kTextureRows; ++i) {
    const size_t r = static_cast<size_t>(2 * static_cast<int>(centreRow) + kTextureFirstRow + 2 * i);
    const unsigned char* row = s + r * w;
    uint32_t first = 0;
    if (vector) {
      I16x16 p0, p1, p2, p3;
      Quads(row, j0, p0);
      Quads(row + plane, j0, p1);
      Quads(row + 2 * plane, j0, p2);
      Quads(row + 3 * plane, j0, p3);
      const I16x16 lit = p2 - p3, change = lit - (p0 - p1), dark = p1 - p3;
      // The comparison yields a mask per lane, so this takes the absolute value lane by lane.
      const I16x16 absChange = change < 0 ? -change : change;
      const I16x16 absDark = dark < 0 ? -dark : dark;
      accS += __builtin_convertvector(lit, I32x16);
      accT += __builtin_convertvector(absChange - absDark, I32x16);
      first = kLanes;
    }
    // After a vector step only quad 16 is left; otherwise all 17 are handled here, with the same
    // result.
    for (uint32_t q = first; q < static_cast<uint32_t>(kTextureCols); ++q) {
      const size_t c = 2 * static_cast<size_t>(j0 + q);
      const int p0 = row[c], p1 = row[plane + c], p2 = row[2 * plane + c], p3 = row[3 * plane + c];
      sS += p2 - p3;
      sT += std::abs((p2 - p3) - (p0 - p1)) - std::abs(p1 - p3);
    }
  }
  for (uint32_t l = 0; l < kLanes; ++l) {
    sS += accS[l];
    sT += accT[l];
  }
  *S = sS;
  *T = sT;
}

}  // namespace r66pd

// Gives the overall verdict, while presentOut tells separately whether a finger is there at all,
// so a badly placed finger can be told from none.
template <uint32_t W, uint32_t H, uint32_t N>
bool R66_PD<W, H, N>::IsFingerPlacedWell(const unsigned char* stack, bool& presentOut) {
  presentOut = false;
  if (stack == nullptr || !r66pd::BlockFits(params, W, H)) {
    // Only the verdicts are cleared; the stored sums keep the values of the last completed check.
    bandOk = checkAOk = checkBOk = checkCOk = present = rowsOk = textureOk = false;
    return false;
  }
  const unsigned char* b = params;
  const int cr = b[r66pd::kCentreRow], cc = b[r66pd::kCentreCol], sc = b[r66pd::kSideCol],
            tr = b[r66pd::kTopRow], br = b[r66pd::kBottomRow], ec = b[r66pd::kEdgeCol], kc = b[r66pd::kCheckCol];
  const float rowOrigin = QN::ByteReader(b, r66pd::kBlockBytes).LeF32At(r66pd::kRowOrigin);
  const size_t plane = static_cast<size_t>(W) * H;

  // Row profile: five quads about the centre column in every quad row, weighted by distance.
  float rowProfile[kQuadRows];
  for (uint32_t k = 0; k < kQuadRows; ++k) {
    const unsigned char* row = stack + static_cast<size_t>(2 * k) * W;
    int16_t s = 0;
    for (int j = cc - 3; j <= cc + 1; ++j) {
      const size_t c = 2 * static_cast<size_t>(j);
      s = static_cast<int16_t>(s + row[c] + row[2 * plane + c] - row[plane + c] - row[3 * plane + c]);
    }
    const float t = static_cast<float>(2 * k + 1) + rowOrigin;
    // The weight is 320 / t - 1 below t = 160 and 1 from there on, so the two branches meet
    // without a jump. At t = 80 a sum of 500 becomes 500 * 3 = 1500.
    rowProfile[k] = 2.0f * t < 320.0f ? static_cast<float>(s) * (320.0f / t - 1.0f) : static_cast<float>(s);
  }

  int16_t top[kQuadCols], middle[kQuadCols], bottom[kQuadCols];
  r66pd::BandProfiles(stack, W, H, static_cast<uint32_t>(cr), top, middle, bottom);

  int32_t centre = 0, side = 0;
  // Both windows span 15 quads, which makes their sums comparable.
  for (int j = cc - 8; j <= cc + 6; ++j) centre += middle[j];
  for (int j = sc - 11; j <= sc + 3; ++j) side += middle[j];
  // The side must hold more than half of the centre's sum: a centre of 5000 needs a side of at
  // least 2501.
  const bool isPresent = centre > 2400 && centre < 2 * side;
  presentOut = isPresent;

  auto window = [&](int first) {
    float sum = 0.0f;
    for (int k = first; k < first + 5; ++k) sum += rowProfile[k];
    return sum;
  };
  float centreRows = window(cr - 3);
  // The floor keeps a weak centre from making the row test too strict: near sums up to 200 always
  // pass it.
  if (centreRows < 800.0f) centreRows = 800.0f;
  const float upperNear = window(tr + 3), upperFar = window(tr + 12);
  const float lowerNear = window(br - 9), lowerFar = window(br - 18);

  bool rows = centreRows >= 4 * upperNear && centreRows >= 4 * lowerNear;
  if (!rows) {
    // A strong near window is accepted only if the far window at the opposite end is strong too.
    // With a centre of 4000 the limit is 1000: upperNear 1500 and lowerNear 500 pass with lowerFar
    // 1200, but fail with lowerFar 300.
    rows = !(centreRows < 4 * upperNear && centreRows >= 4 * lowerFar) &&
           !(centreRows < 4 * lowerNear && centreRows >= 4 * upperFar);
  }

  // The window sums are unsigned words, as the line has always kept them.
  uint32_t edge = 0, sumA = 0, sumB = 0, sumC = 0;
  // The conversion through int32_t keeps the sign until the unsigned sum. A negative total wraps,
  // so -5 becomes 4294967291 and counts as above the limit.
  for (int j = ec + 7; j <= ec + 11; ++j) edge += static_cast<uint32_t>(static_cast<int32_t>(middle[j]));
  for (int j = kc - 7; j <= kc - 3; ++j) {
    sumA += static_cast<uint32_t>(static_cast<int32_t>(middle[j]));
    sumB += static_cast<uint32_t>(static_cast<int32_t>(top[j]));
    sumC += static_cast<uint32_t>(static_cast<int32_t>(bottom[j]));
  }
  // A stronger centre demands a stronger edge: an edge of 40 is enough at a centre of 5000 but not
  // at 8000.
  const bool band = isPresent && (centre <= 7000 ? edge > 20 : edge > 75);

  int32_t S = 0, T = 0;
  r66pd::TextureSums(stack, W, H, static_cast<uint32_t>(cr), static_cast<uint32_t>(cc), &S, &T);
  // S = 60000 with T = 1500 gives 40 and passes the limit of 30. A zero T does not trap in
  // floating point, and a negative T with a positive S fails.
  const float ratio = static_cast<float>(S) / static_cast<float>(T);

  bandOk = band;
  checkAOk = sumA > 60;
  checkBOk = sumB > 60;
  checkCOk = sumC > 60;
  present = isPresent;
  rowsOk = rows;
  textureOk = ratio > 30.0f;  // a non-number fails
  centreSum = centre;
  sideSum = side;
  rowCentre = centreRows;
  rowUpperNear = upperNear;
  rowUpperFar = upperFar;
  rowLowerNear = lowerNear;
  rowLowerFar = lowerFar;
  edgeSum = edge;
  checkSumA = sumA;
  checkSumB = sumB;
  checkSumC = sumC;
  textureRatio = ratio;
  return bandOk && checkAOk && checkBOk && checkCOk && present && rowsOk && textureOk;
}

// The member function is defined in this source file, so any further plane size needs its own
// instantiation here.
template class R66_PD<264, 208, 4>;
