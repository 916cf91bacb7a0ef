// Spoof sums of the pre-processing API: flat field with region sums, the grey reference
// patch, the region means and factors, and the spoof-metrics records.
#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/formation/QFXPreProcAPI.h"
#include "engine/formation/QFXPreProcPixel.h"
#include "engine/imgmath/QFXHeap.h"

namespace {

using preproc::FlatField;

// Position order of the one-region sums and of the gray-patch sums: ee, oe, eo, oo.
// Cell pixel k of that order sits at row offset kRow[k], column offset kCol[k].
constexpr unsigned kRow[4] = {0, 1, 0, 1};
constexpr unsigned kCol[4] = {0, 0, 1, 1};

// Labelled sums run in blocks ee, eo, oe, oo: block of pixel k (in the order above).
constexpr unsigned kLabelledBlock[4] = {0, 2, 1, 3};

// Writes the low bytes of v, least significant first, with single-byte stores, so neither the
// host's byte order nor the alignment of p matters. At most 8 bytes: 0x0102 in two bytes is stored
// as 02, 01.
void StoreLE(unsigned char* p, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

uint64_t LoadLE(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v |= uint64_t{p[k]} << (8 * k);
  return v;
}

bool Overlaps(const void* a, uint64_t na, const void* b, uint64_t nb) {
  const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y + nb && y < x + na;
}

// The labelled sums cell by cell, each cell's four pixels flat-fielded and summed in turn.
void LabeledCells(const unsigned char* in, const unsigned char* labels, unsigned width, unsigned hh,
                  const unsigned short* scale, unsigned char* out, int q, uint64_t* sum, uint64_t* square,
                  uint32_t* count) {
  const unsigned hw = width / 2;
  for (unsigned j = 0; j < hh; ++j)
    for (unsigned i = 0; i < hw; ++i) {
      const uint64_t ee = uint64_t{2 * j} * width + 2 * i;
      const unsigned L = labels[uint64_t{j} * hw + i];
      const bool counted = L >= 1 && L <= 4;  // labels above 4 belong to no region
      if (counted) ++count[L - 1];
      for (int k = 0; k < 4; ++k) {
        const uint64_t at = ee + uint64_t{kRow[k]} * width + kCol[k];
        const unsigned char o = FlatField(in[at], scale[at], q);
        // The store comes before the next pixel is read, so where out overlaps in or scale, later
        // pixels see bytes already written. The result then depends on this cell order, which must
        // stay.
        out[at] = o;
        if (counted) {
          // Each block holds four regions: pixel k = 1 (oe) under label 3 goes to 2 * 4 + 2 = 10.
          sum[kLabelledBlock[k] * 4 + L - 1] += o;
          square[kLabelledBlock[k] * 4 + L - 1] += uint64_t{o} * o;
        }
      }
    }
}

// The flat field of n pixels of one row (out may be in).
void FlatFieldRow(const unsigned char* in, const unsigned short* scale, unsigned char* out, size_t n, int q) {
  size_t i = 0;
#if defined(__SSE2__)
  // Below a shift of 24 the rounded product stays under 2^25: both packs then saturate it
  // at 255 exactly where the clamp to 511 halves does.
  if (q >= 1 && q <= 23) {
    // Adding half before the shift rounds to nearest. At q = 8, 200 * 300 gives 60128 >> 8 = 234,
    // while 200 * 400 gives 313 and is stored as 255.
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi32(1 << (q - 1)), sq = _mm_cvtsi32_si128(q);
    auto part = [&](__m128i x, __m128i s) {
      // The two halves of each unsigned 16 by 16 bit product come separately; interleaving them
      // rebuilds the 32-bit products in pixel order.
      const __m128i l = _mm_mullo_epi16(x, s), h = _mm_mulhi_epu16(x, s);
      const __m128i a = _mm_srl_epi32(_mm_add_epi32(_mm_unpacklo_epi16(l, h), half), sq);
      const __m128i b = _mm_srl_epi32(_mm_add_epi32(_mm_unpackhi_epi16(l, h), half), sq);
      return _mm_packs_epi32(a, b);
    };
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scale + i));
      const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scale + i + 8));
      const __m128i lo = part(_mm_unpacklo_epi8(x, zero), s0), hi = part(_mm_unpackhi_epi8(x, zero), s1);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
  } else if (q < 1) {
    // Without a shift only the low byte of the product is kept. The mask must come before the
    // pack, which would otherwise saturate: 20 * 13 = 260 has to become 4, not 255.
    const __m128i zero = _mm_setzero_si128(), low = _mm_set1_epi16(255);
    for (; i + 16 <= n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scale + i));
      const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scale + i + 8));
      const __m128i lo = _mm_and_si128(_mm_mullo_epi16(_mm_unpacklo_epi8(x, zero), s0), low);
      const __m128i hi = _mm_and_si128(_mm_mullo_epi16(_mm_unpackhi_epi8(x, zero), s1), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
  }
#endif
  for (; i < n; ++i) out[i] = FlatField(in[i], scale[i], q);
}

// Sums and square sums of a run of cells by block (ee, eo, oe, oo): even holds the cells'
// even-row pixels, odd their odd-row pixels, two per cell.
struct CellSums {
  uint64_t sum[4] = {}, square[4] = {};
};

void SumCells(const unsigned char* even, const unsigned char* odd, unsigned cells, CellSums& s) {
  unsigned i = 0;
#if defined(__SSE2__)
  const __m128i lowBytes = _mm_set1_epi16(0xff), ones = _mm_set1_epi16(1);
  // Of 20 cells, 16 go through here and 4 through the loop below. A pass ends after 32768 cells at
  // the latest, when its lanes are emptied into the 64-bit sums.
  while (i + 8 <= cells) {
    // 32-bit lanes hold at most 4096 steps of two squares (2 * 65025) each.
    const unsigned stop = i + 8 * std::min((cells - i) / 8, 4096u);
    __m128i su[4], sq[4];
    for (int b = 0; b < 4; ++b) su[b] = sq[b] = _mm_setzero_si128();
    for (; i < stop; i += 8) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + 2 * size_t{i}));
      const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + 2 * size_t{i}));
      // Each 16-bit lane holds an even-column byte low and an odd-column byte high, so mask and
      // shift split a row by column parity, in block order ee, eo, oe, oo.
      const __m128i v[4] = {_mm_and_si128(r0, lowBytes), _mm_srli_epi16(r0, 8), _mm_and_si128(r1, lowBytes),
                            _mm_srli_epi16(r1, 8)};
      for (int b = 0; b < 4; ++b) {
        su[b] = _mm_add_epi32(su[b], _mm_madd_epi16(v[b], ones));
        sq[b] = _mm_add_epi32(sq[b], _mm_madd_epi16(v[b], v[b]));
      }
    }
    for (int b = 0; b < 4; ++b) {
      alignas(16) uint32_t a[4], c[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(a), su[b]);
      _mm_store_si128(reinterpret_cast<__m128i*>(c), sq[b]);
      s.sum[b] += uint64_t{a[0]} + a[1] + a[2] + a[3];
      s.square[b] += uint64_t{c[0]} + c[1] + c[2] + c[3];
    }
  }
#endif
  for (; i < cells; ++i) {
    const unsigned v[4] = {even[2 * size_t{i}], even[2 * size_t{i} + 1], odd[2 * size_t{i}], odd[2 * size_t{i} + 1]};
    for (int b = 0; b < 4; ++b) {
      s.sum[b] += v[b];
      s.square[b] += v[b] * v[b];
    }
  }
}

}  // namespace

// Sums for a single region. The mask has full resolution but is read at the ee pixel alone, which
// decides for the whole cell. Pixels outside the mask are still flat-fielded into out; an odd last
// row or column is not written.
void QFXPreProcAPI::FFSumloop(const unsigned char* in, const unsigned char* mask, unsigned width, unsigned height,
                              const unsigned short* scale, unsigned char* out) {
  const int q = m_nQScale;
  uint64_t sum[4] = {}, square[4] = {};
  uint32_t count = 0;
  for (unsigned j = 0; j < height / 2; ++j)
    for (unsigned i = 0; i < width / 2; ++i) {
      const uint64_t ee = uint64_t{2 * j} * width + 2 * i;
      const unsigned char m = mask[ee];
      for (int k = 0; k < 4; ++k) {
        const uint64_t at = ee + uint64_t{kRow[k]} * width + kCol[k];
        const unsigned char o = FlatField(in[at], scale[at], q);
        out[at] = o;
        // The mask value is a factor and also what count grows by, so it has to be 0 or 1 for
        // count to be the number of cells summed.
        const auto v = static_cast<unsigned char>(o * m);
        sum[k] += v;
        square[k] += uint64_t{v} * v;
      }
      count += m;
    }
  for (int k = 0; k < 4; ++k) {
    m_pSums[k] = sum[k];
    m_pSquareSums[k] = square[k];
  }
  m_pCounts[0] = count;
}

// Sums per position and region, using a half-resolution label plane of one byte per cell. With a
// region count other than 4 the results are zeroed and out is not written.
void QFXPreProcAPI::FFSumloop_Labeled(const unsigned char* in, const unsigned char* labels, unsigned width,
                                      unsigned height, const unsigned short* scale, unsigned char* out) {
  if (m_nRegions != 4) {
    std::memset(m_pSums, 0, 32 * size_t{m_nRegions});
    std::memset(m_pSquareSums, 0, 32 * size_t{m_nRegions});
    std::memset(m_pCounts, 0, 4 * size_t{m_nRegions});
    return;
  }
  const int q = m_nQScale;
  uint64_t sum[16] = {}, square[16] = {};
  uint32_t count[4] = {};
  const unsigned hw = width / 2, hh = height / 2;
  const uint64_t span = uint64_t{width} * (2 * uint64_t{hh});
  // Row by row needs every output byte apart from what it reads; in place is fine too.
  const bool apart = (out == in || !Overlaps(in, span, out, span)) && !Overlaps(scale, 2 * span, out, span);
  if (!apart) {
    LabeledCells(in, labels, width, hh, scale, out, q, sum, square, count);
  } else {
    for (unsigned j = 0; j < hh; ++j) {
      const uint64_t even = uint64_t{2 * j} * width, odd = even + width;
      // Both pixel rows are finished before any summing, since SumCells reads the corrected pixels
      // back from out.
      FlatFieldRow(in + even, scale + even, out + even, 2 * size_t{hw}, q);
      FlatFieldRow(in + odd, scale + odd, out + odd, 2 * size_t{hw}, q);
      const unsigned char* lab = labels + uint64_t{j} * hw;
      // Cells are taken in runs of equal label, which gives SumCells long stretches for its vector
      // loop. Labels 0 0 2 2 2 make a skipped run and one from i = 2 to e = 5, which adds 3 to
      // count[1].
      for (unsigned i = 0; i < hw;) {
        const unsigned L = lab[i];
        unsigned e = i + 1;
        while (e < hw && lab[e] == L) ++e;
        if (L >= 1 && L <= 4) {  // labels above 4 belong to no region
          count[L - 1] += e - i;
          CellSums s;
          SumCells(out + even + 2 * size_t{i}, out + odd + 2 * size_t{i}, e - i, s);
          for (int b = 0; b < 4; ++b) {
            sum[b * 4 + L - 1] += s.sum[b];
            square[b * 4 + L - 1] += s.square[b];
          }
        }
        i = e;
      }
    }
  }
  std::memcpy(m_pSums, sum, sizeof sum);
  std::memcpy(m_pSquareSums, square, sizeof square);
  std::memcpy(m_pCounts, count, sizeof count);
}

// Merges four stacked half-resolution planes into one label plane for FFSumloop_Labeled. Null
// quadrants, another region count or a failed allocation zero the results and leave out unwritten,
// without an error code.
void QFXPreProcAPI::FFSumloop_Quad(const unsigned char* in, const unsigned char* quadrants, unsigned width,
                                   unsigned height, const unsigned short* scale, unsigned char* out) {
  const unsigned hw = width / 2, hh = height / 2;
  const uint64_t planeBytes = uint64_t{hw} * hh;
  if (m_nRegions != 4 || !quadrants) {
    std::memset(m_pSums, 0, 32 * size_t{m_nRegions});
    std::memset(m_pSquareSums, 0, 32 * size_t{m_nRegions});
    std::memset(m_pCounts, 0, 4 * size_t{m_nRegions});
    return;
  }
  // The region of a cell is that of the first quadrant plane set there.
  unsigned char* labels = QFX::AllocZeroedElements<unsigned char>(planeBytes);
  if (!labels) {
    std::memset(m_pSums, 0, 32 * size_t{m_nRegions});
    std::memset(m_pSquareSums, 0, 32 * size_t{m_nRegions});
    std::memset(m_pCounts, 0, 4 * size_t{m_nRegions});
    return;
  }
  for (uint64_t c = 0; c < planeBytes; ++c)
    for (unsigned r = 0; r < 4; ++r)
      if (quadrants[r * planeBytes + c]) {
        // Label 0 is left for cells set in no plane, so regions count from 1. A cell set in planes
        // 1 and 3 gets label 2, because the break keeps the lowest plane.
        labels[c] = static_cast<unsigned char>(r + 1);
        break;
      }
  FFSumloop_Labeled(in, labels, width, height, scale, out);
  QFX::FreeBuffer(labels);
}

// Picks the summing loop by region count and leaves the results in the member sums. The mask is
// required for one region and ignored otherwise, where the stored label plane decides. A count
// other than 1 or 4 also returns 0, with zeroed sums.
int QFXPreProcAPI::PreProc_OnlyFF(unsigned char* in, unsigned char* mask, unsigned width, unsigned height,
                                  unsigned short* scale, unsigned char* out) {
  if (!m_bReady || !in || !scale || !out || !SizesMatch(width, height)) return -2;
  if (m_nRegions == 1) {
    if (!mask) return -2;
    FFSumloop(in, mask, width, height, scale, out);
  } else {
    FFSumloop_Labeled(in, m_pLabels->real, width, height, scale, out);
  }
  return 0;
}

// Sums the pixels over a triangle of cells: cell row r contributes its first r + 1 cells, size *
// (size + 1) / 2 in all. The 16-bit sums cannot wrap up to size 22 (253 * 255 = 64515); from 23 on
// they can.
void QFXPreProcAPI::GrayPatchSum(const unsigned char* in, unsigned width, unsigned height,
                                 const unsigned short* descriptor) {
  if (!m_pGrayPatchSums) return;
  std::memset(m_pGrayPatchSums, 0, 4 * sizeof(uint16_t));
  if (!in || !descriptor) return;
  // Column and row count pixels while size counts cells, so the patch is 2 * size pixels wide and
  // high.
  const unsigned column = descriptor[0], row = descriptor[1], size = descriptor[2];
  // A patch that leaves the plane gives zero sums, as an empty one does.
  if (size == 0 || uint64_t{row} + 2 * uint64_t{size} > height || uint64_t{column} + 2 * uint64_t{size} > width) return;
  uint16_t s[4] = {};
  for (unsigned r = 0; r < size; ++r)
    for (unsigned k = 0; k <= r; ++k) {
      const uint64_t ee = uint64_t{row + 2 * r} * width + column + 2 * k;
      for (int p = 0; p < 4; ++p) s[p] = static_cast<uint16_t>(s[p] + in[ee + uint64_t{kRow[p]} * width + kCol[p]]);
    }
  std::memcpy(m_pGrayPatchSums, s, sizeof s);
}

// The image is not searched: the descriptor is fixed. With these values GrayPatchSum needs a plane
// of at least 40 columns and 400 rows, or its sums stay zero.
void QFXPreProcAPI::FindGrayPatch(const unsigned char*, unsigned, unsigned, unsigned short* descriptor) {
  if (!descriptor) return;
  descriptor[0] = 0;
  descriptor[1] = 360;
  descriptor[2] = 20;
}

// Averages each position over all regions together. The order is that of the loop that filled the
// sums: ee, eo, oe, oo for four regions, ee, oe, eo, oo for one.
void QFXPreProcAPI::GetPuckAvg(unsigned short avg[4]) {
  for (int p = 0; p < 4; ++p) avg[p] = 0;
  if (!m_bReady) return;
  int64_t n = 0;
  for (unsigned r = 0; r < m_nRegions; ++r) n += m_pCounts[r];
  for (unsigned p = 0; p < 4; ++p) {
    int64_t s = 0;
    for (unsigned r = 0; r < m_nRegions; ++r) s += static_cast<int64_t>(m_pSums[p * m_nRegions + r]);
    // The mean is expressed in halves and rounded: s = 301 over n = 3 gives (602 + 2) / 3 = 201,
    // for a mean of 100.33.
    avg[p] = n == 0 ? 0 : static_cast<unsigned short>((2 * s + (n + 1) / 2) / n);
  }
}

// Computes one factor per plane and position as grey sum over doubled mean. in and scale hold
// three consecutive planes, while one mask serves them all. A caller's grayPatch is overwritten
// with the descriptor used.
int QFXPreProcAPI::PreProc_CalcFact(unsigned char* in, unsigned char* mask, unsigned width, unsigned height,
                                    unsigned short* scale, unsigned* factors, unsigned short* grayPatch) {
  if (!m_bReady || !in || !scale || !factors || !SizesMatch(width, height)) return -2;
  unsigned short local[3];
  unsigned short* descriptor = grayPatch ? grayPatch : local;
  FindGrayPatch(in, width, height, descriptor);
  const uint64_t n = uint64_t{width} * height;
  unsigned char* work = QFX::AllocZeroedElements<unsigned char>(n);
  if (!work) return -1;
  int result = 0;
  for (unsigned k = 0; k < 3; ++k) {
    unsigned char* plane = in + k * n;
    GrayPatchSum(plane, width, height, descriptor);
    // Has to run before GetPuckAvg, which reads the sums left by this call. The grey sums above
    // come from the plane before flat fielding.
    result = PreProc_OnlyFF(plane, mask, width, height, scale + k * n, work);
    unsigned short avg[4];
    GetPuckAvg(avg);
    for (unsigned p = 0; p < 4; ++p) {
      // Gray sums run ee, oe, eo, oo; the labelled averages ee, eo, oe, oo. Each gray sum
      // is paired with the average of its own Bayer position.
      const unsigned a = avg[m_nRegions == 4 ? kLabelledBlock[p] : p];
      // The ratio has 16 fraction bits. A grey sum of 21000 with a = 200 gives 105 * 65536 =
      // 6881280. The numerator fits 32 bits, since 65535 * 65536 + a / 2 stays below 2^32.
      factors[4 * k + p] = a == 0 ? 0 : (uint32_t{m_pGrayPatchSums[p]} * 65536u + a / 2) / a;
    }
  }
  QFX::FreeBuffer(work);
  return result;
}

// Handles one plane and keeps only the statistics; work just gives the flat field somewhere to
// write. Fetch the results with PreProc_GPSums and PreProc_GetSpoofSums before another run
// replaces them. A null grayPatch yields zero grey sums.
int QFXPreProcAPI::PreProc_SpoofMetric(unsigned char* in, unsigned char* mask, unsigned width, unsigned height,
                                       unsigned short* scale, unsigned short* grayPatch) {
  if (!m_bReady || !in || !scale || !SizesMatch(width, height)) return -2;
  unsigned char* work = QFX::AllocZeroedElements<unsigned char>(uint64_t{width} * height);
  if (!work) return -1;
  GrayPatchSum(in, width, height, grayPatch);
  const int result = PreProc_OnlyFF(in, mask, width, height, scale, work);
  QFX::FreeBuffer(work);
  return result;
}

int QFXPreProcAPI::PreProc_GPSums(unsigned short* out) {
  if (!m_bReady || !out) return -2;
  std::memcpy(out, m_pGrayPatchSums, 4 * sizeof(uint16_t));
  return 0;
}

// The caller provides room for 4 * m_nRegions sums and squares and m_nRegions counts, so 16, 16
// and 4 for four regions. The copy takes 8 bytes per sum, which requires an 8-byte long.
int QFXPreProcAPI::PreProc_GetSpoofSums(long* sums, long long* squareSums, unsigned* counts) {
  if (!m_bReady || !sums || !squareSums || !counts) return -2;
  std::memcpy(sums, m_pSums, 32 * size_t{m_nRegions});
  std::memcpy(squareSums, m_pSquareSums, 32 * size_t{m_nRegions});
  std::memcpy(counts, m_pCounts, 4 * size_t{m_nRegions});
  return 0;
}

// ---- Records ----

namespace {
// Byte offsets in the second form, whose sums and squares are 48 values of 8 bytes each: 96 + 384
// = 480 and 480 + 384 = 864. The grey sums sit at the same offset in both forms.
constexpr size_t kGraySums = 68, kRegionSums = 96, kRegionSquares = 480, kRegionCounts = 864;
constexpr size_t kColorSums = 96, kColorSquares = 192, kTotalCount = 288;
}  // namespace

// Folds the four regions of each plane and position into one value. The two records must not
// overlap, since the first-form arrays are written while the second-form sums are still being
// read.
int QFXPreProcAPI::PreProc_ConvertV2toV1(const _K600_SPOOF_METRICS_V2* v2, _K600_SPOOF_METRICS* v1) {
  if (!v2 || !v1) return -2;
  const auto* s = reinterpret_cast<const unsigned char*>(v2);
  auto* d = reinterpret_cast<unsigned char*>(v1);
  // Bytes 0-63, the word at 64 and the gray-patch sums as they are.
  std::memcpy(d, s, 64);
  StoreLE(d + 64, LoadLE(s + 64, 4), 4);
  for (int k = 0; k < 12; ++k) StoreLE(d + kGraySums + 2 * k, LoadLE(s + kGraySums + 2 * k, 2), 2);
  StoreLE(d + 92, 0, 4);
  for (unsigned p = 0; p < 3; ++p)
    for (unsigned q = 0; q < 4; ++q) {
      // First-form positions ee, oe, eo, oo from the second-form blocks ee, eo, oe, oo.
      const unsigned block = kLabelledBlock[q];
      uint64_t sum = 0, square = 0;
      for (unsigned r = 0; r < 4; ++r) {
        // The order is plane, block, region. Plane 1, block 2, region 3 is value 27, 216 bytes in,
        // so its sum is read at 312 and its square at 696.
        const size_t at = 8 * ((p * 4 + block) * 4 + r);
        sum += LoadLE(s + kRegionSums + at, 8);
        square += LoadLE(s + kRegionSquares + at, 8);
      }
      StoreLE(d + kColorSums + 8 * (p * 4 + q), sum, 8);
      StoreLE(d + kColorSquares + 8 * (p * 4 + q), square, 8);
    }
  uint32_t total = 0;
  for (int r = 0; r < 4; ++r) total += static_cast<uint32_t>(LoadLE(s + kRegionCounts + 4 * r, 4));
  StoreLE(d + kTotalCount, total, 4);
  StoreLE(d + 292, 0, 4);
  return 0;
}

int PreProc_ConvertV2toV1(const _K600_SPOOF_METRICS_V2* v2, _K600_SPOOF_METRICS* v1) {
  return QFXPreProcAPI::PreProc_ConvertV2toV1(v2, v1);
}

namespace TellisSpoofRecord {

void ReadGrayPatch(const _K600_SPOOF_METRICS_V2* r, unsigned short descriptor[3]) {
  const auto* s = reinterpret_cast<const unsigned char*>(r);
  for (int k = 0; k < 3; ++k) descriptor[k] = static_cast<unsigned short>(LoadLE(s + 8 + 4 * k, 4));
}

// The counts are shared by the three planes, so they are zeroed whichever plane is cleared. A
// plane above 2 changes nothing.
void ClearPlane(_K600_SPOOF_METRICS_V2* r, unsigned plane) {
  if (plane > 2) return;
  auto* d = reinterpret_cast<unsigned char*>(r);
  std::memset(d + kRegionSums + 128 * plane, 0, 128);
  std::memset(d + kRegionSquares + 128 * plane, 0, 128);
  std::memset(d + kGraySums + 8 * plane, 0, 8);
  std::memset(d + kRegionCounts, 0, 16);
}

// Copies the API's current results into one plane of the record, so that plane must have been
// summed just before. Plane 1 has its sums at 96 + 128 = 224 and its grey sums at 76. The counts
// are overwritten by each plane stored.
int StorePlane(IQFXPreProcAPI* api, _K600_SPOOF_METRICS_V2* r, unsigned plane) {
  if (!api || !r || plane > 2) return -2;
  // Room for the four-region layout; the one-region form fills the first entries.
  long sums[16] = {};
  long long squares[16] = {};
  unsigned counts[4] = {};
  unsigned short gray[4] = {};
  // Both fetches come before the first store, so a failure leaves the record as it was.
  if (api->PreProc_GetSpoofSums(sums, squares, counts) != 0 || api->PreProc_GPSums(gray) != 0) return -2;
  auto* d = reinterpret_cast<unsigned char*>(r);
  for (int k = 0; k < 16; ++k) {
    StoreLE(d + kRegionSums + 128 * plane + 8 * k, static_cast<uint64_t>(sums[k]), 8);
    StoreLE(d + kRegionSquares + 128 * plane + 8 * k, static_cast<uint64_t>(squares[k]), 8);
  }
  for (int k = 0; k < 4; ++k) StoreLE(d + kRegionCounts + 4 * k, counts[k], 4);
  for (int k = 0; k < 4; ++k) StoreLE(d + kGraySums + 8 * plane + 2 * k, gray[k], 2);
  return 0;
}

}  // namespace TellisSpoofRecord
