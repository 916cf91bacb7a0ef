/*
 * Computes moments of wavelet-derived values over a whole mask and over a set of region masks:
 * phase between image pairs, magnitude fractions, energy, direction-relative magnitude, relative
 * energy and an edge response. The public methods check shapes and indices before their main pass,
 * derive one fixed-point value per pixel, and hand it with its count of fraction bits to the
 * moment routines. Where a method reports regions, its output vector holds the whole-mask blocks
 * first and the region blocks after them. The Quenby flag selects moment routines and how many
 * bits the convolution keeps. Integer steps that could overflow go through small wrapping helpers,
 * so that results stay defined and repeatable.
 */
#include "engine/spoof/QFXWaveletFeatureAlgos.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/imgmath/QFXContainerChecks.h"
#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXNumeric.h"

namespace spoofwavelet {

namespace {

// 1.0 with 28 fraction bits, the scale of the cosine and sine values below; the moment calls on
// them therefore pass 28.
constexpr int32_t kOne28 = 1 << 28;

// Row d lists the orientations 2, 3 and 4 steps from d around the circle of six, which leaves out
// d and its two neighbours. For d = 5 these are 1, 2 and 3; for d = 3 they come as 5, 0, 1 and are
// sorted to 0, 1, 5.
constexpr OrthoTable BuildOrtho() {
  OrthoTable t{};
  for (unsigned d = 0; d < kOrientations; ++d) {
    uint32_t v[3] = {(d + 2) % 6, (d + 3) % 6, (d + 4) % 6};
    // Ascending order of the three.
    for (int a = 0; a < 3; ++a) {
      for (int b = a + 1; b < 3; ++b) {
        if (v[b] < v[a]) {
          const uint32_t x = v[a];
          v[a] = v[b];
          v[b] = x;
        }
      }
    }
    for (int a = 0; a < 3; ++a) t[d][a] = v[a];
  }
  return t;
}

// Filters 0 and 1 as given; 2 is filter 0 mirrored left to right and negated, 3 to 5 the
// negations of 0 to 2.
constexpr int32_t kFilter0[kEdgeTaps] = {
    0,          0,          0,          130319824,  453260800,  0,          0,
    0,          0,          0,          289893440,  331572128,  0,          0,
    -453260800, -331572128, -176025136, 424962304,  176025136,  0,          0,
    -130319824, -289893440, -424962304, 0,          -424962304, -289893440, -130319824,
    0,          0,          176025136,  424962304,  -176025136, -331572128, -453260800,
    0,          0,          331572128,  289893440,  0,          0,          0,
    0,          0,          453260800,  130319824,  0,          0,          0};
// The taps of each row cancel, and those of filter 0 cancel over the whole kernel, so a constant
// area away from the border filters to 0. The mirrored and negated filters inherit this; an edit
// to one tap must be balanced by another.
constexpr int32_t kFilter1[kEdgeTaps] = {
    0,         -62252644,  0,          0, 0,          62252644,   0,
    -62252644, -550984128, -161379520, 0, 161379520,  550984128,  62252644,
    0,         -161379520, -550984128, 0, 550984128,  161379520,  0,
    0,         0,          0,          0, 0,          0,          0,
    0,         161379520,  550984128,  0, -550984128, -161379520, 0,
    62252644,  550984128,  161379520,  0, -161379520, -550984128, -62252644,
    0,         62252644,   0,          0, 0,          -62252644,  0};

constexpr EdgeFilters BuildEdge() {
  EdgeFilters f{};
  for (unsigned j = 0; j < kEdgeTaps; ++j) {
    const unsigned row = j / 7, col = j % 7;
    f[0 * kEdgeTaps + j] = kFilter0[j];
    f[1 * kEdgeTaps + j] = kFilter1[j];
    // Row 0, column 2 takes column 4 of filter 0 with its sign changed, -453260800.
    f[2 * kEdgeTaps + j] = -kFilter0[row * 7 + (6 - col)];
  }
  for (unsigned j = 0; j < kEdgeTaps; ++j) {
    f[3 * kEdgeTaps + j] = -f[0 * kEdgeTaps + j];
    f[4 * kEdgeTaps + j] = -f[1 * kEdgeTaps + j];
    f[5 * kEdgeTaps + j] = -f[2 * kEdgeTaps + j];
  }
  return f;
}

constexpr OrthoTable kOrtho = BuildOrtho();
constexpr EdgeFilters kEdge = BuildEdge();

// The integer taps carry 32 fraction bits, so dividing by 2^32 gives their real values: 453260800
// becomes about 0.1055. GetEdgeStats passes the matching 32 as the convolution's qshift.
EdgeFiltersF BuildEdgeF() {
  EdgeFiltersF f{};
  for (unsigned j = 0; j < kEdgeFilterValues; ++j) f[j] = static_cast<float>(kEdge[j] / 4294967296.0);
  return f;
}

// ---- Arithmetic that wraps or saturates where C++ would not define it ----

inline int32_t W32(uint32_t v) { return static_cast<int32_t>(v); }
inline int32_t Add32(int32_t a, int32_t b) { return W32(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t Mul32(int32_t a, int32_t b) { return W32(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
inline int64_t Add64(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
// Left shift in 32 bits, wrapping; counts of 32 and more give 0, negative ones shift right.
inline int32_t Shl32(int32_t x, int n) {
  // The count is capped at 31 because a shift by the full width is undefined. The right shift
  // rounds towards minus infinity, so -5 shifted by -1 gives -3.
  if (n < 0) return x >> std::min(-n, 31);
  if (n >= 32) return 0;
  return W32(static_cast<uint32_t>(x) << n);
}
inline int64_t Shl64(int64_t x, int n) {
  if (n < 0) return x >> std::min(-n, 63);
  if (n >= 64) return 0;
  return static_cast<int64_t>(static_cast<uint64_t>(x) << n);
}
inline int32_t Div32(int32_t a, int32_t b) { return QFX::elem::Div<int32_t>(a, b); }
inline int64_t Div64(int64_t a, int64_t b) { return QFX::elem::Div<int64_t>(a, b); }

// ---- Input checks ----

template <class T>
bool PlaneIs(const QFXMatrix<T>* p, uint32_t n) {
  return p != nullptr && QFX::detail::Walkable(*p) && p->count == n && (n == 0 || p->real != nullptr);
}

// A cube of six orientation planes of n elements (both parts when complex is asked).
bool OrientCube(const QFXCube<short>* c, uint32_t n, bool complex) {
  if (c == nullptr || c->PlaneCount() != kOrientations) return false;
  for (unsigned o = 0; o < kOrientations; ++o) {
    if (!PlaneIs(c->planes[o], n)) return false;
    if (complex && n != 0 && c->planes[o]->imag == nullptr) return false;
  }
  return true;
}

// The mask is compared with its own count, and that count then becomes the n that the other planes
// have to match.
bool MaskOk(const QFXMatrix<unsigned char>* mask) { return mask != nullptr && PlaneIs(mask, mask->count); }

// Every region plane covers the mask's elements.
bool RegionsOk(const QFXCube<unsigned char>* regions, uint32_t n) {
  if (regions == nullptr) return false;
  const unsigned R = regions->PlaneCount();
  for (unsigned r = 0; r < R; ++r) {
    if (!PlaneIs(regions->planes[r], n)) return false;
  }
  return true;
}

bool ImagesOk(const QFXCube<short>* images, unsigned L, uint32_t n) {
  if (images == nullptr || images->PlaneCount() < L) return false;
  for (unsigned i = 0; i < L; ++i) {
    if (!PlaneIs(images->planes[i], n)) return false;
  }
  return true;
}

// Whole-mask blocks take three floats and region blocks two, so smaller strides would make
// neighbouring blocks overlap. Larger strides are allowed.
bool RecordOk(const WFEParameter* rec) { return rec != nullptr && rec->nMaskStats >= 3 && rec->nRegionStats >= 2; }

// Owned scratch of n elements, released with the object.
template <class T>
struct Scratch {
  // Null after a failed allocation, so users test p before the first access. GetEdgeStats also
  // relies on the elements starting at zero, as it adds into one of these buffers directly.
  T* p;
  explicit Scratch(uint64_t n) : p(QFX::AllocZeroedElements<T>(n)) {}
  ~Scratch() { QFX::FreeBuffer(p); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// ---- Region moments ----

constexpr uint32_t kRegionBatch = 8;

// Get2Moments of x in every region plane, their sums side by side; where(r) is the output
// of region r.
template <class Where>
void RegionMoments(const int32_t* x, QFXCube<unsigned char>* regions, uint32_t n, uint32_t q, Where where) {
  // Regions go through in groups of at most eight, the size of the sums array: 19 regions make
  // groups of 8, 8 and 3. With no regions, nothing is written.
  const uint32_t R = regions->PlaneCount();
  for (uint32_t r0 = 0; r0 < R; r0 += kRegionBatch) {
    const uint32_t rn = std::min<uint32_t>(R - r0, kRegionBatch);
    MomentSums sums[kRegionBatch];
    for (uint32_t r = 0; r < rn; ++r) {
      sums[r].x = x;
      sums[r].mask = regions->planes[r0 + r]->real;
    }
    GetMaskedSums(sums, rn, n, true);
    for (uint32_t r = 0; r < rn; ++r) Finish2Moments(sums[r].S1, sums[r].S2, sums[r].N, where(r0 + r), q);
  }
}

// ---- Phase ----

inline int32_t PhaseComponent(int32_t v, float den) {
  // Forms |v| / sqrt(den) as the root of v * v / den, with the square taken in 64 bits, then
  // scales it to 28 fraction bits. The sign is put back at the end. Float rounding can carry the
  // ratio slightly above 1, hence the clamp to kOne28.
  const float ratio = static_cast<float>(static_cast<int64_t>(v) * v) / den;
  int32_t t = QFX::FloatToInt32(std::fma(std::sqrt(ratio), 268435456.0f, 0.5f));
  if (t > kOne28) t = kOne28;
  return v < 0 ? -t : t;
}

inline void PhasePixel(short ra, short ia, short rb, short ib, bool componentTest, int32_t& c, int32_t& s) {
  // Treats the two samples as complex numbers and finds the cosine and sine of the phase of a
  // minus the phase of b, from a times the conjugate of b divided by both magnitudes. For a = (1,
  // 1) and b = (1, 0), re and im are both 1 and den is 2, so each result is about 0.7071 * 2^28.
  const int32_t ma = Add32(Mul32(ra, ra), Mul32(ia, ia));
  const int32_t mb = Add32(Mul32(rb, rb), Mul32(ib, ib));
  // Each square is at most 2^30, so a sum reaches at most 2^31 and cannot wrap round to 0. Both
  // forms of the test therefore pick the same pixels.
  const bool zero = componentTest ? ((ra == 0 && ia == 0) || (rb == 0 && ib == 0)) : (ma == 0 || mb == 0);
  if (zero) {
    c = 1;  // the raw value 1, kept as the models were trained with it
    s = 0;
    return;
  }
  const int32_t re = Add32(Mul32(ra, rb), Mul32(ia, ib));
  const int32_t im = W32(static_cast<uint32_t>(Mul32(ia, rb)) - static_cast<uint32_t>(Mul32(ra, ib)));
  if (re != 0 && im != 0) {
    // Going through uint32_t keeps a squared magnitude of 2^31, which is negative as int32_t, at
    // its true value; the product of two of them fits 64 bits.
    const float den =
        static_cast<float>(static_cast<uint64_t>(static_cast<uint32_t>(ma)) * static_cast<uint32_t>(mb));
    c = PhaseComponent(re, den);
    s = PhaseComponent(im, den);
  } else if (re == 0) {
    // A difference of exactly a quarter turn needs no root: a = (0, 5) and b = (3, 0) give re 0
    // and im 15, so the sine is exactly kOne28.
    c = 0;
    s = im > 0 ? kOne28 : (im < 0 ? -kOne28 : 0);
  } else {
    s = 0;
    c = re > 0 ? kOne28 : -kOne28;
  }
}

// n is the element count, P the number of pairs, R the number of regions, and ms and rs the
// strides in floats of a whole-mask and a region block. PhaseCheck fills it and PhaseCompute
// places its output by it.
struct PhaseGeometry {
  uint32_t n = 0, P = 0, R = 0, ms = 0, rs = 0;
};

bool PhaseCheck(uint32_t k, QFXQuad<short>* coef, QFXMatrix<unsigned char>* mask, QFXCube<unsigned char>* regions,
                WFEParameter* rec, PhaseGeometry& g) {
  if (coef == nullptr || !MaskOk(mask) || !RecordOk(rec) || rec->pIndex == nullptr) return false;
  g.n = mask->count;
  if (!RegionsOk(regions, g.n) || k >= rec->nCount) return false;
  g.P = rec->nCount;
  g.R = regions->PlaneCount();
  g.ms = rec->nMaskStats;
  g.rs = rec->nRegionStats;
  const unsigned L = coef->CubeCount();
  const uint32_t a = rec->pIndex[2 * k], b = rec->pIndex[2 * k + 1];
  // The two indices are compared with the cube count first; the short circuit keeps cubes[a] and
  // cubes[b] from being read out of range.
  return a < L && b < L && OrientCube(coef->cubes[a], g.n, true) && OrientCube(coef->cubes[b], g.n, true);
}

void PhaseCompute(uint32_t k, QFXQuad<short>* coef, QFXMatrix<unsigned char>* mask, QFXCube<unsigned char>* regions,
                  WFEParameter* rec, float* out, const PhaseGeometry& g, int32_t* cosv, int32_t* sinv,
                  bool componentTest) {
  // The output is two equal halves of Z floats, cosine then sine, each with the per-orientation
  // blocks of all pairs followed by the region blocks. With P 2, R 5, ms 3 and rs 2, wholeArea is
  // 36, Z is 56, and the caller must supply 112 floats.
  const uint64_t wholeArea = uint64_t{g.P} * kOrientations * g.ms;
  const uint64_t Z = wholeArea + uint64_t{g.P} * g.R * g.rs;
  float* cosRegion = out + wholeArea + uint64_t{k} * g.R * g.rs;
  float* sinRegion = out + Z + wholeArea + uint64_t{k} * g.R * g.rs;
  // The region slots are summed over the six orientations below, so they have to start from 0.
  // Slots beyond the first two of a wider stride are left as they were.
  for (uint32_t r = 0; r < g.R; ++r) {
    for (unsigned j = 0; j < 2; ++j) {
      cosRegion[r * g.rs + j] = 0.0f;
      sinRegion[r * g.rs + j] = 0.0f;
    }
  }
  QFXCube<short>* A = coef->cubes[rec->pIndex[2 * k]];
  QFXCube<short>* B = coef->cubes[rec->pIndex[2 * k + 1]];
  const float orient = static_cast<float>(kOrientations);
  for (unsigned o = 0; o < kOrientations; ++o) {
    const short* ra = A->planes[o]->real;
    const short* ia = A->planes[o]->imag;
    const short* rb = B->planes[o]->real;
    const short* ib = B->planes[o]->imag;
    for (uint32_t i = 0; i < g.n; ++i) PhasePixel(ra[i], ia[i], rb[i], ib[i], componentTest, cosv[i], sinv[i]);
    const uint64_t block = (uint64_t{k} * kOrientations + o) * g.ms;
    Get3MomentsExtendedRange<int>(cosv, mask->real, g.n, out + block, 28);
    Get3MomentsExtendedRange<int>(sinv, mask->real, g.n, out + Z + block, 28);
    for (uint32_t r0 = 0; r0 < g.R; r0 += kRegionBatch) {
      const uint32_t rn = std::min<uint32_t>(g.R - r0, kRegionBatch);
      // Cosine and sine of a region sit next to each other and share its mask, so a group of eight
      // regions fills 16 entries.
      MomentSums sums[2 * kRegionBatch];
      for (uint32_t r = 0; r < rn; ++r) {
        sums[2 * r].x = cosv;
        sums[2 * r + 1].x = sinv;
        sums[2 * r].mask = sums[2 * r + 1].mask = regions->planes[r0 + r]->real;
      }
      GetMaskedSums(sums, 2 * rn, g.n, true);
      for (uint32_t r = 0; r < rn; ++r) {
        float m[2];
        Finish2Moments(sums[2 * r].S1, sums[2 * r].S2, sums[2 * r].N, m, 28);
        // Whole-mask moments keep one block per orientation, but a region gets the average of its
        // six means and of its six deviations, built up one sixth at a time.
        cosRegion[(r0 + r) * g.rs] += m[0] / orient;
        cosRegion[(r0 + r) * g.rs + 1] += m[1] / orient;
        Finish2Moments(sums[2 * r + 1].S1, sums[2 * r + 1].S2, sums[2 * r + 1].N, m, 28);
        sinRegion[(r0 + r) * g.rs] += m[0] / orient;
        sinRegion[(r0 + r) * g.rs + 1] += m[1] / orient;
      }
    }
  }
}

uint32_t PhaseAll(QFXQuad<short>* coef, QFXMatrix<unsigned char>* mask, QFXCube<unsigned char>* regions,
                  WFEParameter* rec, float* out, bool componentTest) {
  if (rec == nullptr || out == nullptr) return 1;
  PhaseGeometry g;
  // All pairs are checked before the first output is written, so a bad index in the last pair
  // leaves out untouched. The checks give the same geometry for each k, which lets one pair of
  // scratch buffers serve them all.
  for (uint32_t k = 0; k < rec->nCount; ++k) {
    if (!PhaseCheck(k, coef, mask, regions, rec, g)) return 1;
  }
  if (rec->nCount == 0) return 0;
  Scratch<int32_t> cosv(g.n), sinv(g.n);
  if (cosv.p == nullptr || sinv.p == nullptr) return 1;
  for (uint32_t k = 0; k < rec->nCount; ++k) PhaseCompute(k, coef, mask, regions, rec, out, g, cosv.p, sinv.p, componentTest);
  return 0;
}

// ---- Magnitude fraction ----

struct FracGeometry {
  uint32_t n = 0, L = 0, R = 0, ms = 0, rs = 0;
};

bool MagFracCheck(uint32_t k, QFXQuad<short>* frac, QFXMatrix<unsigned char>* mask, QFXCube<unsigned char>* regions,
                  WFEParameter* rec, FracGeometry& g) {
  if (frac == nullptr || !MaskOk(mask) || !RecordOk(rec) || rec->pIndex == nullptr) return false;
  if (rec->pfnMaskStats == nullptr || rec->pfnRegionStats == nullptr) return false;
  g.n = mask->count;
  if (!RegionsOk(regions, g.n) || k >= rec->nCount) return false;
  g.L = rec->nCount;
  g.R = regions->PlaneCount();
  g.ms = rec->nMaskStats;
  g.rs = rec->nRegionStats;
  const uint32_t i = rec->pIndex[k];
  return i < frac->CubeCount() && OrientCube(frac->cubes[i], g.n, false);
}

// Working planes for one entry: dom takes the largest value per pixel, idx the orientation it came
// from, and orth the largest value among the orientations far from it. ok must hold before use,
// since the constructor does not report a failed allocation.
struct FracScratch {
  QFXMatrix<short> dom;
  QFXMatrix<unsigned char> idx;
  Scratch<short> orth;
  FracScratch(QFXCube<short>* like, uint32_t n) : orth(n) {
    dom.Init(like->planes[0]->cols, like->planes[0]->rows, nullptr);
    idx.Init(like->planes[0]->cols, like->planes[0]->rows, nullptr);
  }
  bool ok(uint32_t n) const { return orth.p != nullptr && PlaneIs(&dom, n) && PlaneIs(&idx, n); }
};

bool MagFracCompute(uint32_t k, QFXQuad<short>* frac, QFXMatrix<unsigned char>* mask, QFXCube<unsigned char>* regions,
                    WFEParameter* rec, float* outA, float* outB, const FracGeometry& g, FracScratch& s) {
  QFXCube<short>* cube = frac->cubes[rec->pIndex[k]];
  if (!QFXMathINT16::FindMaxAlongDim(&s.dom, cube, &s.idx, 3)) return false;
  for (uint32_t p = 0; p < g.n; ++p) {
    // kOrtho turns the winning orientation into the three to search: a winner of 5 compares planes
    // 1, 2 and 3. The remainder keeps the row index inside the table.
    const auto& row = kOrtho[s.idx.real[p] % kOrientations];
    short m = cube->planes[row[0]]->real[p];
    m = std::max(m, cube->planes[row[1]]->real[p]);
    m = std::max(m, cube->planes[row[2]]->real[p]);
    s.orth.p[p] = m;
  }
  // The shift of plane 0 is used for the whole cube, so its six planes need a common scale for
  // these statistics to be meaningful.
  const uint32_t q = static_cast<uint32_t>(cube->planes[0]->qshift);
  rec->pfnMaskStats(s.dom.real, mask->real, g.n, outA + uint64_t{k} * g.ms, q);
  rec->pfnMaskStats(s.orth.p, mask->real, g.n, outB + uint64_t{k} * g.ms, q);
  for (uint32_t r = 0; r < g.R; ++r) {
    // Region blocks start after the whole-mask blocks of all L entries. With L 3, R 5, ms 3 and rs
    // 2, region 4 of entry 1 starts at 9 + (5 + 4) * 2 = 27, in outA and outB alike.
    const uint64_t at = uint64_t{g.L} * g.ms + (uint64_t{k} * g.R + r) * g.rs;
    rec->pfnRegionStats(s.dom.real, regions->planes[r]->real, g.n, outA + at, q);
    rec->pfnRegionStats(s.orth.p, regions->planes[r]->real, g.n, outB + at, q);
  }
  return true;
}

// ---- Relative energy and relative direction magnitude share their checks ----

bool RelCheck(QFXQuad<short>* mag, QFXQuad<short>* frac, QFXCube<short>* images, QFXMatrix<unsigned char>* mask,
              QFXCube<unsigned char>* regions, WFEParameter* rec, FracGeometry& g) {
  if (mag == nullptr || frac == nullptr || !MaskOk(mask) || !RecordOk(rec)) return false;
  g.n = mask->count;
  if (!RegionsOk(regions, g.n)) return false;
  g.L = frac->CubeCount();
  g.R = regions->PlaneCount();
  g.ms = rec->nMaskStats;
  g.rs = rec->nRegionStats;
  // The image count comes from frac, not from nCount; surplus cubes in mag and surplus planes in
  // images are accepted and ignored. A count of 0 is refused at the end, so callers can read cube
  // 0 without a further test.
  if (mag->CubeCount() < g.L || !ImagesOk(images, g.L, g.n)) return false;
  for (uint32_t i = 0; i < g.L; ++i) {
    if (!OrientCube(frac->cubes[i], g.n, false) || !OrientCube(mag->cubes[i], g.n, false)) return false;
  }
  return g.L > 0;
}

// ---- 7x7 filter ----

constexpr uint64_t kRingRows = 7;

// The taps of one filter by coefficient magnitude: the sum of products wraps in 64 bits,
// so c * a + c * b - c * d is exactly c * (a + b - d) and each magnitude is multiplied
// once per pixel. Zero taps add nothing and are left out.
struct TapGroup {
  uint64_t coef = 0;  // |filter value|, at most 2^31
  unsigned first = 0, count = 0;  // taps[first .. first + count)
};
struct Tap {
  uint8_t row, col;
  bool negative;
};
struct TapGroups {
  TapGroup group[kEdgeTaps];
  Tap tap[kEdgeTaps];
  unsigned groups = 0;
};

// Collects taps of equal magnitude into runs of g.tap, keeping each sign apart. Filter 1 has 24
// non-zero taps but three magnitudes, eight taps each, so a pixel costs three multiplications
// instead of 24.
TapGroups GroupTaps(const int32_t* filter) {
  TapGroups g;
  bool done[kEdgeTaps] = {};
  unsigned taps = 0;
  for (unsigned j = 0; j < kEdgeTaps; ++j) {
    if (done[j] || filter[j] == 0) continue;
    // Negating in 64 bits keeps the smallest int32_t valid: its magnitude becomes 2^31.
    const uint64_t mag = static_cast<uint64_t>(filter[j] < 0 ? -int64_t{filter[j]} : int64_t{filter[j]});
    TapGroup& grp = g.group[g.groups++];
    grp.coef = mag;
    grp.first = taps;
    for (unsigned i = j; i < kEdgeTaps; ++i) {
      const int64_t f = filter[i];
      if (done[i] || static_cast<uint64_t>(f < 0 ? -f : f) != mag) continue;
      done[i] = true;
      g.tap[taps++] = Tap{static_cast<uint8_t>(i / 7), static_cast<uint8_t>(i % 7), f < 0};
    }
    grp.count = taps - grp.first;
  }
  return g;
}

// One image row as the filter sees it: each value shifted left by its map entry in 64 bits
// (0 from 64 on), then kept to the bits of keep.
void ShiftRow(const int32_t* src, const unsigned char* map, uint64_t n, uint64_t keep, uint64_t* dst) {
  if (map == nullptr) {
    for (uint64_t x = 0; x < n; ++x) dst[x] = static_cast<uint64_t>(int64_t{src[x]}) & keep;
    return;
  }
  for (uint64_t x = 0; x < n; ++x) {
    const unsigned sh = map[x];
    dst[x] = sh >= 64 ? 0 : (static_cast<uint64_t>(int64_t{src[x]}) << sh) & keep;
  }
}

#if defined(__SSE2__)
// a * c modulo 2^64 for c below 2^32, in both lanes.
inline __m128i MulLo64(__m128i a, __m128i c) {
  // With a split into high and low 32-bit halves, a * c is low * c plus high * c moved up by 32
  // bits; whatever passes bit 63 drops out. The multiply instruction reads just the low half of
  // each lane, hence the shift of a. Tap magnitudes of at most 2^31 meet the limit on c.
  const __m128i lo = _mm_mul_epu32(a, c);
  const __m128i hi = _mm_mul_epu32(_mm_srli_epi64(a, 32), c);
  return _mm_add_epi64(lo, _mm_slli_epi64(hi, 32));
}
#endif

// acc[x] = sum over taps of filter * row[tap.row][x + tap.col], wrapping in 64 bits.
void FilterRow(const TapGroups& g, const uint64_t* const rowAt[7], uint64_t n, uint64_t* acc) {
  // Two outputs are made per step while two remain, and the scalar loop finishes an odd one. Both
  // wrap modulo 2^64 and so agree exactly. The widest tap reads column x + 6, so each row needs n
  // + 6 values.
  uint64_t x = 0;
#if defined(__SSE2__)
  for (; x + 2 <= n; x += 2) {
    __m128i sum = _mm_setzero_si128();
    for (unsigned gi = 0; gi < g.groups; ++gi) {
      const TapGroup& grp = g.group[gi];
      __m128i t = _mm_setzero_si128();
      for (unsigned j = grp.first; j < grp.first + grp.count; ++j) {
        const Tap& tp = g.tap[j];
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rowAt[tp.row] + x + tp.col));
        t = tp.negative ? _mm_sub_epi64(t, v) : _mm_add_epi64(t, v);
      }
      sum = _mm_add_epi64(sum, MulLo64(t, _mm_set1_epi64x(static_cast<long long>(grp.coef))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + x), sum);
  }
#endif
  for (; x < n; ++x) {
    uint64_t sum = 0;
    for (unsigned gi = 0; gi < g.groups; ++gi) {
      const TapGroup& grp = g.group[gi];
      uint64_t t = 0;
      for (unsigned j = grp.first; j < grp.first + grp.count; ++j) {
        const Tap& tp = g.tap[j];
        const uint64_t v = rowAt[tp.row][x + tp.col];
        t = tp.negative ? t - v : t + v;
      }
      sum += t * grp.coef;
    }
    acc[x] = sum;
  }
}

}  // namespace

template <bool Quenby>
uint32_t Algos<Quenby>::GetPhaseStats(QS* coef, MB* mask, CB* regions, WFEParameter* rec, float* out) {
  return PhaseAll(coef, mask, regions, rec, out, false);
}

// Differs from GetPhaseStats in the test for an empty sample alone: this one looks at the
// components, the other at the squared magnitudes.
template <bool Quenby>
uint32_t Algos<Quenby>::GetPhaseStats_arm(QS* coef, MB* mask, CB* regions, WFEParameter* rec, float* out) {
  return PhaseAll(coef, mask, regions, rec, out, true);
}

// Does one pair of the work PhaseAll does in a loop. out is the start of the full output vector,
// not of the pair's own block; different k write separate places in it, and each call has its own
// scratch. Only pair k is checked.
template <bool Quenby>
uint32_t Algos<Quenby>::PhasePair(uint32_t k, QS* coef, MB* mask, CB* regions, WFEParameter* rec, float* out,
                                  bool componentTest) {
  PhaseGeometry g;
  if (out == nullptr || !PhaseCheck(k, coef, mask, regions, rec, g)) return 1;
  Scratch<int32_t> cosv(g.n), sinv(g.n);
  if (cosv.p == nullptr || sinv.p == nullptr) return 1;
  PhaseCompute(k, coef, mask, regions, rec, out, g, cosv.p, sinv.p, componentTest);
  return 0;
}

template <bool Quenby>
uint32_t Algos<Quenby>::GetMagFracStats(QS* frac, MB* mask, CB* regions, WFEParameter* rec, float* outA,
                                        float* outB) {
  if (rec == nullptr || outA == nullptr || outB == nullptr) return 1;
  FracGeometry g;
  for (uint32_t k = 0; k < rec->nCount; ++k) {
    if (!MagFracCheck(k, frac, mask, regions, rec, g)) return 1;
  }
  if (rec->nCount == 0) return 0;
  // Shaped after the first entry's planes and reused for the rest, which have the same element
  // count by the checks above.
  FracScratch s(frac->cubes[rec->pIndex[0]], g.n);
  if (!s.ok(g.n)) return 1;
  for (uint32_t k = 0; k < rec->nCount; ++k) {
    if (!MagFracCompute(k, frac, mask, regions, rec, outA, outB, g, s)) return 1;
  }
  return 0;
}

// Handles entry k alone, with its own scratch. outA and outB are the starts of the full vectors,
// and nCount still decides where the region blocks begin.
template <bool Quenby>
uint32_t Algos<Quenby>::MagFracEntry(uint32_t k, QS* frac, MB* mask, CB* regions, WFEParameter* rec, float* outA,
                                     float* outB) {
  FracGeometry g;
  if (outA == nullptr || outB == nullptr || !MagFracCheck(k, frac, mask, regions, rec, g)) return 1;
  FracScratch s(frac->cubes[rec->pIndex[k]], g.n);
  if (!s.ok(g.n)) return 1;
  return MagFracCompute(k, frac, mask, regions, rec, outA, outB, g, s) ? 0 : 1;
}

// For each image, takes the magnitude of the six complex planes, adds them up over orientation and
// passes the sum to the record's two statistics callbacks. Region blocks start after nCount
// whole-mask blocks, even when coef holds fewer images.
template <bool Quenby>
uint32_t Algos<Quenby>::GetEnergyStats(QS* coef, MB* mask, CB* regions, WFEParameter* rec, float* out) {
  if (coef == nullptr || out == nullptr || !MaskOk(mask) || !RecordOk(rec)) return 1;
  if (rec->pfnMaskStats == nullptr || rec->pfnRegionStats == nullptr) return 1;
  const uint32_t n = mask->count;
  if (!RegionsOk(regions, n)) return 1;
  const unsigned L = coef->CubeCount();
  const unsigned R = regions->PlaneCount();
  // Whole-mask blocks of more images than nCount would run into the region blocks.
  if (L > rec->nCount) return 1;
  for (unsigned i = 0; i < L; ++i) {
    if (!OrientCube(coef->cubes[i], n, true)) return 1;
  }
  if (L == 0) return 0;
  const uint64_t total = uint64_t{rec->nCount} * rec->nMaskStats + uint64_t{L} * R * rec->nRegionStats;
  // Results are collected here first, so that a failed magnitude or sum for a later image leaves
  // the caller's vector unchanged.
  Scratch<float> staged(total);
  QFXCube<short> mags;
  QFXMatrix<short> sum;
  const QFXMatrix<short>* like = coef->cubes[0]->planes[0];
  mags.Init(like->cols, like->rows, kOrientations, nullptr);
  sum.Init(like->cols, like->rows, nullptr);
  if (staged.p == nullptr || mags.PlaneCount() != kOrientations || !PlaneIs(&sum, n)) return 1;
  for (unsigned i = 0; i < L; ++i) {
    if (!QFXMathINT16::CalcMagnitude(&mags, coef->cubes[i])) return 1;
    if (!QFXMathINT16::SumSlowDim(&sum, &mags)) return 1;
    // Read anew for each image, after the sum is made, so that the scale handed to the callbacks
    // belongs to this sum.
    const uint32_t q = static_cast<uint32_t>(sum.qshift);
    rec->pfnMaskStats(sum.real, mask->real, n, staged.p + uint64_t{i} * rec->nMaskStats, q);
    for (unsigned r = 0; r < R; ++r) {
      const uint64_t at = uint64_t{rec->nCount} * rec->nMaskStats + (uint64_t{i} * R + r) * rec->nRegionStats;
      rec->pfnRegionStats(sum.real, regions->planes[r]->real, n, staged.p + at, q);
    }
  }
  // Only the blocks written are copied: a gap left by nCount above L stays as it was.
  for (unsigned i = 0; i < L; ++i) {
    // Three floats are copied whatever the stride is, so further slots of a wider block keep the
    // caller's values; region blocks copy two in the same way.
    std::memcpy(out + uint64_t{i} * rec->nMaskStats, staged.p + uint64_t{i} * rec->nMaskStats, 3 * sizeof(float));
    for (unsigned r = 0; r < R; ++r) {
      const uint64_t at = uint64_t{rec->nCount} * rec->nMaskStats + (uint64_t{i} * R + r) * rec->nRegionStats;
      std::memcpy(out + at, staged.p + at, 2 * sizeof(float));
    }
  }
  return 0;
}

// Chooses one dominant orientation per pixel from the fractions added over the images named in
// pIndex, then measures each image's magnitude in that orientation relative to its plane in
// images. The choice is shared by all images, while the ratios and their moments are made per
// image.
template <bool Quenby>
uint32_t Algos<Quenby>::GetRelDirMagStats(QS* mag, QS* frac, CS* images, MB* mask, CB* regions, WFEParameter* rec,
                                          float* out) {
  FracGeometry g;
  if (out == nullptr || !RelCheck(mag, frac, images, mask, regions, rec, g)) return 1;
  if (rec->nCount > 0 && rec->pIndex == nullptr) return 1;
  for (uint32_t k = 0; k < rec->nCount; ++k) {
    if (rec->pIndex[k] >= g.L) return 1;
  }
  const uint32_t n = g.n;
  const QFXMatrix<short>* like = frac->cubes[0]->planes[0];
  QFXCube<int> sums;
  QFXMatrix<unsigned char> dom;
  sums.Init(like->cols, like->rows, kOrientations, nullptr);
  dom.Init(like->cols, like->rows, nullptr);
  Scratch<int32_t> ratio(n);
  if (ratio.p == nullptr || sums.PlaneCount() != kOrientations || !PlaneIs(&dom, n)) return 1;
  for (unsigned o = 0; o < kOrientations; ++o) {
    int32_t* s = sums.planes[o]->real;
    for (uint32_t k = 0; k < rec->nCount; ++k) {
      const short* f = frac->cubes[rec->pIndex[k]]->planes[o]->real;
      // An image listed twice in pIndex is added twice and so weighs double in the choice of
      // orientation.
      for (uint32_t p = 0; p < n; ++p) s[p] = Add32(s[p], f[p]);
    }
  }
  if (!QFXMathINT16::FindMaxAlongDim(&sums, &dom, 3)) return 1;
  for (uint32_t i = 0; i < g.L; ++i) {
    const QFXMatrix<short>* den = images->planes[i];
    const int qc = den->qshift;
    for (uint32_t p = 0; p < n; ++p) {
      const int32_t d = den->real[p];
      if (d == 0) {
        ratio.p[p] = 0;
        continue;
      }
      const QFXMatrix<short>* vp = mag->cubes[i]->planes[dom.real[p] % kOrientations];
      // The shift brings the quotient to 15 fraction bits. A magnitude of 100 at shift 4 (6.25)
      // over 200 at shift 3 (25) is moved by 3 + 15 - 4 = 14: 1638400 / 200 = 8192, which is 0.25
      // * 2^15. Adding half the divisor rounds the quotient for positive values, and a zero
      // divisor was given the ratio 0 above.
      const uint32_t sh = static_cast<uint32_t>(qc + 15 - vp->qshift) & 31u;
      const int32_t num = Add32(W32(static_cast<uint32_t>(static_cast<int32_t>(vp->real[p])) << sh), d >> 1);
      ratio.p[p] = Div32(num, d);
    }
    Get3MomentsFullPrecision<int>(ratio.p, mask->real, n, out + uint64_t{i} * g.ms, 15);
    RegionMoments(ratio.p, regions, n, 15, [&](uint32_t r) { return out + uint64_t{g.L} * g.ms + (uint64_t{i} * g.R + r) * g.rs; });
  }
  return 0;
}

// Builds two values per pixel: E, the magnitudes summed over orientation divided by the image
// value, whose moments go to outA, and E divided by the pixel's largest fraction, whose moments go
// to outB. Both vectors share one layout, with all whole-mask blocks before the region blocks.
template <bool Quenby>
uint32_t Algos<Quenby>::GetRelEngStats(QS* mag, QS* frac, CS* images, MB* mask, CB* regions, WFEParameter* rec,
                                       float* outA, float* outB) {
  FracGeometry g;
  if (outA == nullptr || outB == nullptr || !RelCheck(mag, frac, images, mask, regions, rec, g)) return 1;
  const uint32_t n = g.n;
  const QFXMatrix<short>* like = frac->cubes[0]->planes[0];
  QFXMatrix<short> M;
  M.Init(like->cols, like->rows, nullptr);
  Scratch<int32_t> E(n);
  Scratch<unsigned int> lo(n), hi(n);
  if (!PlaneIs(&M, n) || E.p == nullptr || lo.p == nullptr || hi.p == nullptr) return 1;
  // The flag picks the pair of 64-bit moment routines here once; the moments of E do not depend on
  // it.
  auto* threeLH = Quenby ? &Get3MomentsLH_M : &Get3MomentsLH;
  auto* twoLH = Quenby ? &Get2MomentsLH_M : &Get2MomentsLH;
  for (uint32_t i = 0; i < g.L; ++i) {
    if (!QFXMathINT16::FindMaxAlongDim(&M, frac->cubes[i], 3)) return 1;
    const int qM = frac->cubes[i]->planes[0]->qshift;
    QFXCube<short>* mc = mag->cubes[i];
    int qmax = mc->planes[0]->qshift;
    for (unsigned o = 1; o < kOrientations; ++o) qmax = std::max(qmax, mc->planes[o]->qshift);
    // A common scale for the six planes: five bits finer than the finest of them, so each plane is
    // shifted left and loses no low bits. With a largest qshift of 6, Q is 11 and a plane at 4
    // moves by 7.
    const int Q = qmax + 5;
    const QFXMatrix<short>* den = images->planes[i];
    const int qc = den->qshift;
    for (uint32_t p = 0; p < n; ++p) {
      int32_t S = 0;
      for (unsigned o = 0; o < kOrientations; ++o) S = Add32(S, Shl32(mc->planes[o]->real[p], Q - mc->planes[o]->qshift));
      const int32_t d = den->real[p];
      // Shifting by qc cancels the scale of the divisor and leaves Q fraction bits. At Q 11, a sum
      // of 2048 (1.0) over 8 at shift 2 (2.0) gives (8192 + 4) / 8 = 1024, which is 0.5.
      const int32_t e = d == 0 ? 0 : Div32(Add32(Shl32(S, qc), d >> 1), d);
      E.p[p] = e;
      const int64_t m = M.real[p];
      // This quotient is formed in 64 bits because a small fraction can push it well past 32; it
      // is split into low and high words, the form the LH routines take. A zero fraction gives 0.
      const int64_t x = m == 0 ? 0 : Div64(Add64(Shl64(e, qM), m >> 1), m);
      lo.p[p] = static_cast<unsigned int>(static_cast<uint64_t>(x));
      hi.p[p] = static_cast<unsigned int>(static_cast<uint64_t>(x) >> 32);
    }
    const uint32_t q = static_cast<uint32_t>(Q);
    // The bit count decides the routine: scales below 20 bits use the full-precision moments,
    // finer ones the extended-range moments.
    if (Q < 20) {
      Get3MomentsFullPrecision<int>(E.p, mask->real, n, outA + uint64_t{i} * g.ms, q);
    } else {
      Get3MomentsExtendedRange<int>(E.p, mask->real, n, outA + uint64_t{i} * g.ms, q);
    }
    threeLH(lo.p, hi.p, mask->real, n, outB + uint64_t{i} * g.ms, q);
    auto at = [&](uint32_t r) { return uint64_t{g.L} * g.ms + (uint64_t{i} * g.R + r) * g.rs; };
    RegionMoments(E.p, regions, n, q, [&](uint32_t r) { return outA + at(r); });
    for (uint32_t r = 0; r < g.R; ++r) twoLH(lo.p, hi.p, regions->planes[r]->real, n, outB + at(r), q);
  }
  return 0;
}

// Filters the image in place with zeros beyond its border. Each pixel is first shifted left by its
// map entry, and the sum is brought back by qshift, the filter's fraction bits, plus k, the shift
// the map entries stand for. The image holds rows * cols values, and the map, when given, as many.
template <bool Quenby>
bool Algos<Quenby>::Conv2D7X7(int32_t* image, uint32_t rows, uint32_t cols, const int32_t* filter, uint32_t qshift,
                              const unsigned char* shiftMap, uint32_t k) {
  if (image == nullptr || filter == nullptr) return false;
  const uint64_t s = uint64_t{qshift} + k;
  // Rounding needs bit s - 1 and the result a shift by s, so s must lie in 1..63.
  if (s < 1 || s > 63) return false;
  const uint64_t pc = uint64_t{cols} + 6;
  // Seven padded rows of shifted values at a time; the image row a padded row comes from
  // is read before the output row that overwrites it.
  Scratch<uint64_t> ring(kRingRows * pc);
  Scratch<uint64_t> acc(uint64_t{cols} + 2);
  if (ring.p == nullptr || acc.p == nullptr) return false;
  const TapGroups groups = GroupTaps(filter);
  // Without Quenby the shifted pixel is cut to its low 29 bits, so a negative value enters the sum
  // as a positive one: -1 becomes 536870911.
  const uint64_t keep = Quenby ? ~uint64_t{0} : (uint64_t{1} << 29) - 1;
  auto load = [&](uint64_t py) {  // padded row py into its ring slot
    uint64_t* dst = ring.p + (py % kRingRows) * pc;
    if (py < 3 || py >= uint64_t{rows} + 3) {
      std::memset(dst, 0, sizeof(uint64_t) * pc);
      return;
    }
    const int32_t* src = image + (py - 3) * cols;
    const unsigned char* map = shiftMap != nullptr ? shiftMap + (py - 3) * cols : nullptr;
    for (uint64_t x = 0; x < 3; ++x) dst[x] = dst[pc - 1 - x] = 0;
    ShiftRow(src, map, cols, keep, dst + 3);
  };
  // Six rows are loaded ahead and each output row adds the seventh, which replaces the one no
  // longer needed: at y 10, padded row 16 goes to slot 2, where row 9 was. It comes from image row
  // 13, which has not been overwritten yet.
  for (uint64_t py = 0; py < 6; ++py) load(py);
  const int64_t r = int64_t{1} << (s - 1);
  for (uint64_t y = 0; y < rows; ++y) {
    load(y + 6);
    const uint64_t* rowAt[7];
    for (unsigned d = 0; d < 7; ++d) rowAt[d] = ring.p + ((y + d) % kRingRows) * pc;
    FilterRow(groups, rowAt, cols, acc.p);
    int32_t* out = image + y * cols;
    for (uint64_t x = 0; x < cols; ++x) {
      const int64_t sum = static_cast<int64_t>(acc.p[x]);
      // Rounds halves away from zero on both sides. With s 2 and r 2, a sum of 6 gives 8 >> 2 = 2,
      // and -6 gives -(8 >> 2) = -2, where adding r and shifting would give -1.
      const int64_t v = sum > 0 ? (Add64(sum, r) >> s) : -(static_cast<int64_t>(static_cast<uint64_t>(r) - static_cast<uint64_t>(sum)) >> s);
      out[x] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
    }
  }
  return true;
}

template <bool Quenby>
bool Algos<Quenby>::Conv2D7X7(int32_t* image, uint32_t rows, uint32_t cols, const int32_t* filter, uint32_t qshift) {
  return Conv2D7X7(image, rows, cols, filter, qshift, nullptr, 0);
}

// Divides num by den with sL + k extra bits, but puts off k of them when num is 2^k or more; shift
// then tells the convolution to make them up. With k 4, sL 10 and den 3, num 5 gives 81921 / 3 =
// 27307 and shift 0, while num 20 gives 20481 / 3 = 6827 and shift 4, standing for 109232.
bool EdgeRatioPixel(int32_t num, int32_t den, int sL, int k, int32_t& ratio, unsigned char& shift) {
  const int64_t v0 = num;
  const bool keepBits = k >= 0 && k < 63 && v0 < (int64_t{1} << k);
  const int count = keepBits ? sL + k : sL;
  if (count < 0 || count > 63) return false;
  shift = static_cast<unsigned char>(keepBits ? 0 : k);
  const int64_t v = static_cast<int64_t>(static_cast<uint64_t>(v0) << count);
  const int64_t d = den;
  ratio = d == 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(Div64(Add64(v, d >> 1), d))));
  return true;
}

// Scans all magnitudes for the range of shifts and the largest value, from which one scale is set
// for the whole capture. A largest value of 1000 has 10 bits, so k is 5; with shifts from 4 to 6,
// shiftA is 4 + 25 - 10 - 6 = 13.
template <bool Quenby>
void Algos<Quenby>::GetEdgeScale(QS* mag, unsigned O, EdgeScale& s) {
  s = EdgeScale{};
  const unsigned L = mag ? mag->CubeCount() : 0;
  for (unsigned i = 0; i < L; ++i) {
    for (unsigned o = 0; o < O && o < mag->cubes[i]->PlaneCount(); ++o) {
      const QFXMatrix<short>* p = mag->cubes[i]->planes[o];
      s.minQ = std::min(s.minQ, p->qshift);
      s.maxQ = std::max(s.maxQ, p->qshift);
      for (uint32_t e = 0; e < p->count; ++e) s.maxVal = std::max<int32_t>(s.maxVal, p->real[e]);
    }
  }
  for (uint32_t v = static_cast<uint32_t>(s.maxVal); v != 0; v >>= 1) ++s.bits;
  s.k = s.bits / 2;
  s.shiftA = s.minQ + 25 - s.bits - s.maxQ;
}

// Divides each magnitude plane by its image, filters the quotient with the edge filter of its
// orientation and adds all filtered planes into one, whose moments are the three outputs. There
// are no region blocks, and out is written at the very end, so a failure leaves it as it was.
template <bool Quenby>
uint32_t Algos<Quenby>::GetEdgeStats(QS* mag, CS* images, MB* mask, WFEParameter* /*rec*/, float* out) {
  if (mag == nullptr || out == nullptr || !MaskOk(mask)) return 1;
  const unsigned L = mag->CubeCount();
  const unsigned O = L ? mag->cubes[0]->PlaneCount() : 0;
  if (O > kOrientations) return 1;
  const uint32_t n = L ? mask->count : 0;
  if (L > 0 && !ImagesOk(images, L, n)) return 1;
  for (unsigned i = 0; i < L; ++i) {
    if (mag->cubes[i]->PlaneCount() < O) return 1;
    for (unsigned o = 0; o < O; ++o) {
      const QFXMatrix<short>* p = mag->cubes[i]->planes[o];
      if (!PlaneIs(p, n) || p->rows != mag->cubes[0]->planes[0]->rows) return 1;
    }
  }
  EdgeScale sc;
  GetEdgeScale(mag, O, sc);
  const int k = sc.k, shiftA = sc.shiftA, maxQ = sc.maxQ;
  Scratch<int32_t> acc(n), ratio(n);
  Scratch<unsigned char> shifts(n);
  if (acc.p == nullptr || ratio.p == nullptr || shifts.p == nullptr) return 1;
  for (unsigned i = 0; i < L; ++i) {
    const QFXMatrix<short>* den = images->planes[i];
    for (unsigned o = 0; o < O; ++o) {
      const QFXMatrix<short>* num = mag->cubes[i]->planes[o];
      // Brings the quotients of all planes to maxQ + shiftA fraction bits, so that they can be
      // added. With maxQ 6, shiftA 13, an image at shift 3 and a magnitude at shift 4, sL is 3 +
      // 13 + 2 = 18 and the common scale is 19.
      const int sL = den->qshift + shiftA + (maxQ - num->qshift);
      for (uint32_t p = 0; p < n; ++p) {
        // A count outside the 64-bit range has no defined result: refuse the capture.
        if (!EdgeRatioPixel(num->real[p], den->real[p], sL, k, ratio.p[p], shifts.p[p])) return 1;
      }
      // ratio is overwritten with the filtered plane, which is why it is recomputed for each
      // orientation. The filter is chosen by o, so the planes must be in the order of the edge
      // table.
      if (!Conv2D7X7(ratio.p, num->rows, num->cols, kEdge.data() + o * kEdgeTaps, 32, shifts.p,
                     static_cast<uint32_t>(k))) {
        return 1;
      }
      for (uint32_t p = 0; p < n; ++p) acc.p[p] = Add32(acc.p[p], ratio.p[p]);
    }
  }
  const int q = maxQ + shiftA;
  float m[3];
  if (Quenby || q >= 20) {
    Get3MomentsExtendedRange<int>(acc.p, mask->real, n, m, static_cast<uint32_t>(q));
  } else {
    Get3MomentsFullPrecision<int>(acc.p, mask->real, n, m, static_cast<uint32_t>(q));
  }
  // The first two moments are averaged over the planes that were added and multiplied by 1000;
  // three images of six orientations give a factor of about 55.56. The third is passed on
  // unscaled.
  const float scale = 1000.0f / static_cast<float>(L * O);
  out[0] = m[0] * scale;
  out[1] = m[1] * scale;
  out[2] = m[2];
  return 0;
}

// The member templates are defined in this source file, so both variants have to be instantiated
// here for other files to link against them.
template struct Algos<false>;
template struct Algos<true>;

}  // namespace spoofwavelet

const spoofwavelet::OrthoTable QFXWaveletFeatureAlgosINT16::nOrthoDirs = spoofwavelet::kOrtho;
const spoofwavelet::EdgeFilters QFXWaveletFeatureAlgosINT16::nEdgeFlt = spoofwavelet::kEdge;
// BuildEdgeF is not constexpr, so this table may be filled at start-up; static initialisers in
// other source files should not count on its values. Both classes copy the same tables, and a
// change to kOrtho or kEdge reaches the two of them.
const spoofwavelet::EdgeFiltersF QFXWaveletFeatureAlgosINT16::fEdgeFlt = spoofwavelet::BuildEdgeF();
const spoofwavelet::OrthoTable QFXWaveletFeatureAlgosMINT16::nOrthoDirs = spoofwavelet::kOrtho;
const spoofwavelet::EdgeFilters QFXWaveletFeatureAlgosMINT16::nEdgeFlt = spoofwavelet::kEdge;
const spoofwavelet::EdgeFiltersF QFXWaveletFeatureAlgosMINT16::fEdgeFlt = spoofwavelet::BuildEdgeF();
