/*
 * Turns each 2 x 2 cell of a raw Bayer frame into one colour pixel and applies two integer
 * matrices to it, a fixed one and one belonging to the frame's lighting state. Initialize computes
 * the per-state matrices and white-level features into class-wide tables, which
 * Bayer2ColorPlanesWithMask_par then only reads, so it has to come first. The conversion handles
 * four pixels at a time with SSE2 and the rest in scalar code. Both paths must give identical
 * integers, down to wraparound, or results would depend on a pixel's column and on the build.
 */
#include "engine/spoof/QFXColorTransformINT16.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/imgmath/QFXNumeric.h"

uint32_t QFXColorTransformINT16::m_nCalFeats = 0;
float* QFXColorTransformINT16::m_pYCgCbCal = nullptr;
float* QFXColorTransformINT16::m_pYCgCrCal = nullptr;
int32_t* QFXColorTransformINT16::m_pRGB2NYCgCr = nullptr;

namespace {

// Multiplies as unsigned because signed overflow is undefined in C++. The result wraps modulo
// 2^32, just as the SSE2 path does.
inline int32_t Mul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
inline int32_t Add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
// Arguments alternate between coefficient and sample: a with r, b with g, c with bl.
inline int32_t Lin(int32_t a, int32_t r, int32_t b, int32_t g, int32_t c, int32_t bl) {
  return Add(Add(Mul(a, r), Mul(b, g)), Mul(c, bl));
}

// Q20 entry with the rounding half away from zero, truncated.
inline int32_t Q20(float coefficient, float level) {
  // For example 128.553 at level 200 gives about 673987.95 and becomes 673988, while -93.786 at
  // level 200 gives about -491708.74 and becomes -491709.
  const float v = coefficient / level * 1048576.0f;
  return QFX::TruncToInt<int32_t>(v >= 0.0f ? v + 0.5f : v - 0.5f);
}

#if defined(__SSE2__)
// A 32-bit coefficient as two 16-bit halves (low signed, high modulo 2^16) so that its
// product with a value below 2^8 is, modulo 2^32, lo * v + (hi * v << 16).
struct Split {
  int16_t lo, hi;
  explicit Split(int32_t a) {
    lo = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(a) & 0xFFFF));
    // Subtracting lo first makes up for its sign. For 102662 the low half reads as -28410, so hi
    // is (102662 + 28410) >> 16 = 2, and 2 x 65536 - 28410 is 102662 again. The 64-bit difference
    // cannot overflow.
    hi = static_cast<int16_t>(static_cast<uint16_t>((static_cast<int64_t>(a) - lo) >> 16));
  }
};

// Repeats the pair in all four lanes, lo in the lower half. Going through uint16_t stops a
// negative lo from spreading its sign bits over hi.
inline __m128i Pair(int16_t lo, int16_t hi) {
  return _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(static_cast<uint16_t>(lo)) |
                                         (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16)));
}

// Lin on four pixels: rg holds (R, G) and b0 holds (B, 0) as 16-bit pairs per lane.
class Lin4 {
 public:
  Lin4(int32_t a, int32_t b, int32_t c) {
    const Split A(a), B(b), C(c);
    lo1_ = Pair(A.lo, B.lo);
    hi1_ = Pair(A.hi, B.hi);
    lo2_ = Pair(C.lo, 0);
    hi2_ = Pair(C.hi, 0);
  }
  // madd multiplies the 16-bit halves and adds neighbours, so one lane yields R x a + G x b. For c
  // = 102662 and B = 200 the low part is -5682000 and the high part 400 << 16 = 26214400, together
  // 20532400 = 102662 x 200.
  __m128i operator()(__m128i rg, __m128i b0) const {
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(rg, lo1_), _mm_madd_epi16(b0, lo2_));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(rg, hi1_), _mm_madd_epi16(b0, hi2_));
    return _mm_add_epi32(lo, _mm_slli_epi32(hi, 16));
  }

 private:
  __m128i lo1_, hi1_, lo2_, hi2_;
};

inline void Store4(int* out, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v); }
inline void Store4(unsigned short* out, __m128i v) {
  // The pack saturates at 32767, which cannot touch the 8-bit samples stored here. Just the low
  // eight bytes are written, exactly four pixels.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(v, v));
}
#endif

template <class T>
bool Covers(QFXQuad<T>* q, unsigned frames, unsigned cols, unsigned rows) {
  // Surplus frames and planes are accepted, but the plane size must match exactly, because the
  // conversion computes one offset and uses it for every output plane.
  if (q->CubeCount() < frames) return false;
  for (unsigned f = 0; f < frames; ++f) {
    QFXCube<T>* c = q->cubes[f];
    if (c->PlaneCount() < 3) return false;
    for (unsigned k = 0; k < 3; ++k) {
      QFXMatrix<T>* p = c->planes[k];
      if (p->cols != cols || p->rows != rows || p->real == nullptr) return false;
    }
  }
  return true;
}

}  // namespace

uint32_t QFXColorTransformINT16::Initialize(const unsigned char* wl, uint32_t count, uint32_t S, const float* gains) {
  // The count is only tested against zero; the caller has to supply 3 x S white levels and S
  // gains.
  if (wl == nullptr || gains == nullptr || count == 0 || S == 0) return 0;
  for (uint32_t i = 0; i < 3ull * S; ++i) {
    if (wl[i] == 0) return 0;
  }
  // The new tables are completed in local buffers and swapped in at the end, which is why a failed
  // allocation leaves the current calibration in place.
  auto* ycb = static_cast<float*>(std::malloc(sizeof(float) * 3 * S));
  auto* ycr = static_cast<float*>(std::malloc(sizeof(float) * 3 * S));
  auto* mat = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * 9 * S));
  if (!ycb || !ycr || !mat) {
    std::free(ycb);
    std::free(ycr);
    std::free(mat);
    return 0;
  }
  for (uint32_t s = 0; s < S; ++s) {
    // The red level is stored times ten, so a byte of 200 means 20.
    const float R = 0.1f * static_cast<float>(wl[3 * s]);
    const float G = static_cast<float>(wl[3 * s + 1]);
    const float B = static_cast<float>(wl[3 * s + 2]);
    // With levels 20, 100, 100 and a gain of 1, the first value below is 16661.52 / 255, about
    // 65.34.
    const float D = 255.0f * gains[s];
    ycb[3 * s] = ((65.481f * R + 128.553f * G) + 24.966f * B) / D;
    ycb[3 * s + 1] = ((-81.085f * R + 112.0f * G) - 30.915f * B) / D;
    ycb[3 * s + 2] = ((-37.797f * R - 74.203f * G) + 112.0f * B) / D;
    // Both tables share their first two values and differ in the third. The copy keeps each one a
    // complete set of triplets, as the feature vector takes them separately.
    ycr[3 * s] = ycb[3 * s];
    ycr[3 * s + 1] = ycb[3 * s + 1];
    ycr[3 * s + 2] = ((112.0f * R - 93.786f * G) - 18.214f * B) / D;
    int32_t* m = mat + 9 * s;
    // Each column is divided by its channel's white level, so a pixel at exactly that level gives
    // the plain row sums: 219 for the first row and 0 for the other two, up to rounding and in
    // Q20.
    m[0] = Q20(65.481f, R);
    m[1] = Q20(128.553f, G);
    m[2] = Q20(24.966f, B);
    m[3] = Q20(-81.085f, R);
    m[4] = Q20(112.0f, G);
    m[5] = Q20(-30.915f, B);
    m[6] = Q20(112.0f, R);
    m[7] = Q20(-93.786f, G);
    m[8] = Q20(-18.214f, B);
  }
  // Drops the old tables only now that nothing can fail any more.
  ReleaseMem();
  m_pYCgCbCal = ycb;
  m_pYCgCrCal = ycr;
  m_pRGB2NYCgCr = mat;
  m_nCalFeats = 3 * S;
  return 1;
}

// May be called repeatedly, since freeing null does nothing. The feature count stays as it was, so
// the pointers and not the count tell whether a calibration is loaded.
void QFXColorTransformINT16::ReleaseMem() {
  std::free(m_pYCgCbCal);
  m_pYCgCbCal = nullptr;
  std::free(m_pYCgCrCal);
  m_pYCgCrCal = nullptr;
  std::free(m_pRGB2NYCgCr);
  m_pRGB2NYCgCr = nullptr;
}

uint32_t QFXColorTransformINT16::Bayer2ColorPlanesWithMask_par(int firstRow, int endRow,
                                                              QFXCube<unsigned char>* frames,
                                                              QFXMatrix<unsigned char>* mask,
                                                              QFXQuad<unsigned short>* rgb, QFXQuad<int>* ycgcb,
                                                              QFXQuad<int>* ycgcr) {
  if (!frames || !mask || !rgb || !ycgcb || !ycgcr) return 3;
  if (!m_pYCgCbCal || !m_pYCgCrCal || !m_pRGB2NYCgCr) return 3;
  // Without frames the half size is 0 x 0, and only an empty mask and an empty row range pass the
  // checks below.
  const unsigned F = frames->PlaneCount();
  const unsigned C = F ? frames->planes[0]->cols : 0;
  const unsigned H = F ? frames->planes[0]->rows : 0;
  if ((C & 1u) != 0 || (H & 1u) != 0) return 3;
  const unsigned hc = C / 2, hh = H / 2;
  if (mask->cols != hc || mask->rows != hh || (mask->count != 0 && mask->real == nullptr)) return 3;
  // Frame f is converted with the matrix of state f: there must be one.
  if (F > m_nCalFeats / 3) return 3;
  if (!Covers(rgb, F, hc, hh) || !Covers(ycgcb, F, hc, hh) || !Covers(ycgcr, F, hc, hh)) return 3;
  if (firstRow < 0 || endRow < firstRow || static_cast<unsigned>(endRow) > hh) return 3;
  for (unsigned f = 0; f < F; ++f) {
    const unsigned char* in = frames->planes[f]->real;
    const int32_t* m = m_pRGB2NYCgCr + 9 * f;
    unsigned short* oR = rgb->cubes[f]->planes[0]->real;
    unsigned short* oG = rgb->cubes[f]->planes[1]->real;
    unsigned short* oB = rgb->cubes[f]->planes[2]->real;
    int* oY = ycgcb->cubes[f]->planes[0]->real;
    int* oCg = ycgcb->cubes[f]->planes[1]->real;
    int* oCb = ycgcb->cubes[f]->planes[2]->real;
    int* cY = ycgcr->cubes[f]->planes[0]->real;
    int* cCg = ycgcr->cubes[f]->planes[1]->real;
    int* cCr = ycgcr->cubes[f]->planes[2]->real;
#if defined(__SSE2__)
    // The fixed coefficients are those of Initialize at a level of 255, for example 65.481 / 255 x
    // 2^20 = 269262.
    const Lin4 linY(269262, 528618, 102662), linCg(-333427, 460551, -127124), linCb(-155424, -305127, 460551);
    const Lin4 calY(m[0], m[1], m[2]), calCg(m[3], m[4], m[5]), calCr(m[6], m[7], m[8]);
#endif
    for (unsigned y = static_cast<unsigned>(firstRow); y < static_cast<unsigned>(endRow); ++y) {
      // Half row y covers raw rows 2y and 2y + 1. With C = 8, half row 3 starts at byte 48 and its
      // lower row at byte 56.
      const unsigned char* top = in + static_cast<size_t>(2 * y) * C;
      const unsigned char* bottom = top + C;
      unsigned x = 0;
#if defined(__SSE2__)
      const unsigned char* mrow = mask->real + static_cast<size_t>(y) * hc;
      // Four pixels read eight raw bytes per row, so this bound also keeps the loads inside the
      // row. With hc = 10 the columns 0 to 7 go through here and 8 and 9 through the scalar loop.
      for (; x + 4 <= hc; x += 4) {
        const size_t o = static_cast<size_t>(y) * hc + x;
        const __m128i zero = _mm_setzero_si128(), word = _mm_set1_epi32(0xFFFF);
        // (B, G) from the upper row and (G, R) from the lower as 16-bit pairs per pixel.
        const __m128i t = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top + 2 * x)), zero);
        const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom + 2 * x)), zero);
        int mw;
        // Copies four mask bytes without assuming that the address is aligned.
        std::memcpy(&mw, mrow + x, 4);
        const __m128i inMask = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(mw), zero), zero);
        // Only the lowest mask bit counts, as in the scalar test: 255 keeps the pixel, 2 drops it.
        const __m128i keep = _mm_cmpeq_epi32(_mm_and_si128(inMask, _mm_set1_epi32(1)), _mm_set1_epi32(1));
        const __m128i B = _mm_and_si128(_mm_and_si128(t, word), keep);
        const __m128i R = _mm_and_si128(_mm_srli_epi32(b, 16), keep);
        const __m128i g2 = _mm_add_epi32(_mm_srli_epi32(t, 16), _mm_and_si128(b, word));
        // Averages the two greens of the cell with halves rounded up: 10 and 13 give (10 + 13 + 1)
        // >> 1 = 12.
        const __m128i G = _mm_and_si128(_mm_srli_epi32(_mm_add_epi32(g2, _mm_set1_epi32(1)), 1), keep);
        const __m128i rg = _mm_or_si128(R, _mm_slli_epi32(G, 16));
        Store4(oR + o, R);
        Store4(oG + o, G);
        Store4(oB + o, B);
        // A pixel outside the mask has R = G = B = 0, so every sum is 0 as the scalar form writes.
        Store4(oY + o, linY(rg, B));
        Store4(oCg + o, linCg(rg, B));
        Store4(oCb + o, linCb(rg, B));
        Store4(cY + o, calY(rg, B));
        Store4(cCg + o, calCg(rg, B));
        Store4(cCr + o, calCr(rg, B));
      }
#endif
      // Finishes the last zero to three pixels of a row, or the whole row in a build without SSE2.
      for (; x < hc; ++x) {
        const size_t o = static_cast<size_t>(y) * hc + x;
        // Pixels outside the mask are written as zero, not skipped, so old buffer contents don't
        // survive in the processed rows.
        if ((mask->real[o] & 1u) == 0) {
          oR[o] = oG[o] = oB[o] = 0;
          oY[o] = oCg[o] = oCb[o] = 0;
          cY[o] = cCg[o] = cCr[o] = 0;
          continue;
        }
        const int32_t B = top[2 * x];
        const int32_t G = (top[2 * x + 1] + bottom[2 * x] + 1) >> 1;
        const int32_t R = bottom[2 * x + 1];
        oR[o] = static_cast<unsigned short>(R);
        oG[o] = static_cast<unsigned short>(G);
        oB[o] = static_cast<unsigned short>(B);
        // With R = G = B = 255 the sum is 900542 x 255 = 229638210, which is about 219 in Q20.
        oY[o] = Lin(269262, R, 528618, G, 102662, B);
        oCg[o] = Lin(-333427, R, 460551, G, -127124, B);
        oCb[o] = Lin(-155424, R, -305127, G, 460551, B);
        cY[o] = Lin(m[0], R, m[1], G, m[2], B);
        cCg[o] = Lin(m[3], R, m[4], G, m[5], B);
        cCr[o] = Lin(m[6], R, m[7], G, m[8], B);
      }
    }
  }
  return 0;
}
