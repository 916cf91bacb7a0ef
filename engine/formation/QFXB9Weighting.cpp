// Generation 9, stages 6 to 10: the phase-correction map, orientation and plane weights,
// the weighted sum into the composite sub-bands, coefficient normalisation and the
// reconstruction without low-pass.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/formation/QFXB9INT16.h"
#include "engine/formation/QFXB9Simd.h"
#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXPool.h"
#include "engine/imgmath/QFXTables.h"

using namespace QFX::fx;

namespace {

using M = QFXMathINT16;

// Floor of log2 v, 0 for v <= 1.
int Log2Floor(uint64_t v) { return v <= 1 ? 0 : BitLength(v) - 1; }

// conj(z)/|z| in Q14 for z = a + ib at shift s (z != 0).
inline void ConjPhasor(int32_t a, int32_t b, int s, int32_t& u, int32_t& v) {
  // Callers pass 16-bit samples, so a square is at most 2^30 and the sum at most 2^31, which fits
  // an unsigned word but not a signed one.
  const uint32_t m = static_cast<uint32_t>(a * a) + static_cast<uint32_t>(b * b);
  unsigned short r = 0;
  int e = 0;
  QFXMathINT16::MySqrt_Q2(&r, &e, m, 2 * s);
  // The low four bits of a table word are a shift and the rest is a mantissa, so dividing by the
  // root becomes a multiplication by mant and a right shift that f lengthens.
  const int32_t entry = pInverseQTable[r];
  const int32_t mant = entry & ~15;
  const int f = entry & 15;
  // The component carries scale s and the root scale e, so the product sheds s and f and gets e
  // back, which leaves the Q14 result.
  const int t = s + f - e;
  u = Low16(RoundShift(Mul32(a, mant), t));
  v = Low16(-static_cast<int32_t>(Low16(RoundShift(Mul32(b, mant), t))));
}

// Sum over the six orientations of |c| brought to Q(mq); returns mq through the Emax rule.
struct MagnitudeSum {
  int mq = 0;
  // Fills out (count values) and returns the 32-bit total.
  static int ChooseQ(QFXCube<short>* cube, unsigned n) {
    // One shift is read for the whole cube: the six orientations must share it, because their raw
    // energies are compared with each other below.
    const int q = cube->planes[0]->qshift;
    uint32_t emax = 0;
    for (unsigned o = 0; o < 6; ++o) {
      const short* re = cube->planes[o]->real;
      const short* im = cube->planes[o]->imag;
      for (unsigned i = 0; i < n; ++i) {
        const uint32_t E = static_cast<uint32_t>(re[i] * re[i]) + static_cast<uint32_t>(im[i] * im[i]);
        emax = std::max(emax, E);
      }
    }
    // The shift follows the largest energy so that the largest magnitude lands between about 2896
    // and 5793, and six of them still fit 16 unsigned bits. With q = 10 and emax = 2^20, d is 8
    // and the result is (20 - 8) / 2 + 6 = 12, so the raw magnitude 1024 becomes 4096.
    int d = -12;
    if (emax > 1) {
      d = Log2Floor(emax) - 12;
      // An energy shift counts twice a magnitude shift, so d has to be even for the halving in the
      // return to be exact; 9 becomes 10.
      if (d & 1) d += 1;  // rounded up to even
    }
    return (2 * q - d) / 2 + 6;
  }
  static uint32_t Fill(QFXCube<short>* cube, unsigned n, int mq, unsigned short* out, bool zeroToOne) {
    const int q = cube->planes[0]->qshift;
    // The orientations are accumulated into out, so it has to start from zero. mq should be the
    // value ChooseQ gave for the same coefficients, otherwise the 16-bit sums can wrap.
    std::fill(out, out + n, static_cast<unsigned short>(0));
    for (unsigned o = 0; o < 6; ++o) {
      const short* re = cube->planes[o]->real;
      const short* im = cube->planes[o]->imag;
      for (unsigned i = 0; i < n; ++i) {
        const uint32_t E = static_cast<uint32_t>(re[i] * re[i]) + static_cast<uint32_t>(im[i] * im[i]);
        unsigned short r = 0;
        int e = 0;
        QFXMathINT16::MySqrt_Q2(&r, &e, E, 2 * q);
        uint32_t a;
        // The root comes with its own exponent e, which may differ from pixel to pixel. Each value
        // is moved to the common mq before it is added: left when mq is finer, otherwise right
        // with rounding.
        if (mq > e) {
          a = static_cast<uint32_t>(r) << ((mq - e) & 31);
        } else {
          a = (static_cast<uint32_t>(r) + Half(e - mq)) >> std::min(e - mq, 31);
        }
        out[i] = static_cast<unsigned short>(out[i] + a);
      }
    }
    uint32_t total = 0;
    for (unsigned i = 0; i < n; ++i) {
      // The normalisation divides by these sums, so it asks for zeros to be raised to one. The
      // raised values also count in the total.
      if (zeroToOne && out[i] == 0) out[i] = 1;
      total += out[i];
    }
    return total;
  }
};

}  // namespace

// Multiplies the composite bands of the levels startLevel to levelCount (counted from 1) by one
// gain map, in place. The map belongs to targetLevel; other levels get a bilinearly resized copy.
// A level without a cube is skipped. On a return of 4, earlier levels and some planes of the
// current one may already be scaled.
unsigned ApplyCompositeGain(QFXCube<short>** compositeBands, uint32_t startLevel, uint32_t levelCount,
                            uint32_t targetLevel, uint32_t width, uint32_t height, QFXMatrix<short>* gain) {
  using M = QFXMathINT16;
  for (uint32_t l = startLevel - 1; l < levelCount; ++l) {
    QFXCube<short>* cube = compositeBands[l];
    if (!cube) continue;
    const uint32_t level = l + 1;
    QFXMatrix<short>* g = gain;
    QFXMatrix<short> resized;
    if (level != targetLevel) {
      resized.Init(width >> level, height >> level, nullptr);
      if (!resized.real || !M::RescaleBiL(&resized, gain)) return 4;
      g = &resized;
    }
    // Planes are handled by several workers, so the flag is atomic. A failing plane does not stop
    // the others; the result is looked at after the pool returns.
    std::atomic<bool> ok{true};
    QFX::RunOnPool(0, static_cast<int>(cube->PlaneCount()), [&](unsigned, int first, int end) {
      for (int o = first; o < end; ++o) {
        if (!M::MultByShort(cube->planes[o], g)) ok = false;
      }
    });
    if (!ok) return 4;
  }
  return 0;
}

// Turns the magnitudes of P planes into per-pixel shares: a measure for each plane, smoothed if
// boxSize is not zero, then divided by the sum over the planes. Any earlier planeWeights is
// deleted first, so the caller must not keep a pointer to it.
unsigned CompositePlaneWeights(QFXCube<short>*& planeWeights, QFXQuad<short>*& magnitudes, uint32_t C, uint32_t R,
                               uint32_t P, uint32_t boxSize) {
  using M = QFXMathINT16;
  delete planeWeights;
  planeWeights = new QFXCube<short>;
  if (!planeWeights) return 4;
  planeWeights->Init(C, R, P, nullptr);
  if (!planeWeights->real || !CompositePlaneMeasure(planeWeights, magnitudes)) return 4;
  magnitudes = nullptr;
  if (boxSize && !M::BoxFilterRS(planeWeights, boxSize)) return 4;
  // The division below overwrites the planes in place, so their sum has to be complete in a matrix
  // of its own before the first plane is divided. It is taken after the box filter, so the shares
  // refer to the smoothed values.
  QFXMatrix<short> S;
  S.Init(C, R, nullptr);
  if (!S.real || !S.CopyFrom(planeWeights->planes[0])) return 4;
  for (uint32_t p = 1; p < P; ++p) {
    if (!M::AddToShort(&S, planeWeights->planes[p])) return 4;
  }
  for (uint32_t p = 0; p < P; ++p) {
    if (!M::FracDivByShort(planeWeights->planes[p], planeWeights->planes[p], &S)) return 4;
  }
  return 0;
}

// Runs MinMaxMean over the cubes in batches of at most six, through views on the existing memory.
// With P = 14 the batches start at 0, 6 and 12 and hold 6, 6 and 2 cubes. Planes of out beyond P
// are left alone.
bool CompositePlaneMeasure(QFXCube<short>* out, QFXQuad<short>* mags) {
  if (!out || !mags) return false;
  const unsigned P = mags->CubeCount();
  if (P == 0) return true;
  const unsigned n = mags->cols * mags->rows;
  if (out->PlaneCount() < P) return false;
  for (unsigned first = 0; first < P; first += 6) {
    const unsigned k = std::min(6u, P - first);
    QFXQuad<short> view;
    // The view relies on the cubes lying one after another, six planes of n values each: with n =
    // 100, batch 6 starts at value 3600 of the magnitudes and at value 600 of out.
    view.Init(mags->cols, mags->rows, 6, k, mags->real + static_cast<size_t>(first) * 6 * n);
    QFXCube<short> part;
    part.Init(mags->cols, mags->rows, k, out->real + static_cast<size_t>(first) * n);
    if (view.CubeCount() != k || part.PlaneCount() != k) return false;
    for (unsigned c = 0; c < k; ++c) {
      // The views share the samples but have plane headers of their own, so the shifts are copied
      // in before the call and the resulting ones copied out after it.
      for (unsigned o = 0; o < 6; ++o) view.cubes[c]->planes[o]->qshift = mags->cubes[first + c]->planes[o]->qshift;
    }
    if (!M::MinMaxMean(&part, &view, 3)) return false;
    for (unsigned c = 0; c < k; ++c) out->planes[first + c]->qshift = part.planes[c]->qshift;
  }
  return true;
}

namespace {

// The five input arrays of one plane for one orientation. The pointers are borrowed from the bands
// and maps, which must outlive the blend; w is the same array for all six orientations.
struct BlendRows {
  const short* cr;  // coefficient
  const short* ci;
  const short* pr;  // phasor
  const short* pi;
  const short* w;   // plane weight
};

// Pixels [i, n) of one orientation: the planes' coefficients turned by their phasors,
// weighted, summed with 16-bit wrapping and scaled by the orientation weight g.
void BlendScalar(const BlendRows* rows, uint32_t P, int q, int qw, const short* g, int qo, short* outRe,
                 short* outIm, unsigned i, unsigned n) {
  const int32_t h = static_cast<int32_t>(Half(q)), hw = static_cast<int32_t>(Half(qw));
  const int32_t ho = static_cast<int32_t>(Half(qo));
  for (; i < n; ++i) {
    int32_t re = 0, im = 0;
    for (uint32_t p = 0; p < P; ++p) {
      const BlendRows& r = rows[p];
      const int32_t qr = r.cr[i], qi = r.ci[i], pr = r.pr[i], pi = r.pi[i];
      const int32_t W = r.w[i];
      // Complex product (qr + i qi)(pr + i pi), with each partial product rounded and shifted
      // before the two are combined. The lanes do the same, so merging the roundings here would
      // break their agreement. With q = 14, the coefficient 100 and the phasor (0, 16384), a is 0
      // and b is 100.
      const int32_t a = Low16(Sub32(Sar(Add32(Mul32(qr, pr), h), q), Sar(Add32(Mul32(qi, pi), h), q)));
      const int32_t b = Low16(Add32(Sar(Add32(Mul32(qr, pi), h), q), Sar(Add32(Mul32(pr, qi), h), q)));
      // Continuing with b = 100, W = 8192 and qw = 15 (a quarter): (819200 + 16384) >> 15 adds 25
      // to im.
      re = Low16(Add32(re, Sar(Add32(Mul32(a, W), hw), qw)));
      im = Low16(Add32(im, Sar(Add32(Mul32(b, W), hw), qw)));
    }
    const int32_t gi = g[i];
    // The orientation weight is applied once, to the finished sum over the planes, not to the
    // single terms.
    outRe[i] = Low16(Sar(Add32(Mul32(gi, re), ho), qo));
    outIm[i] = Low16(Sar(Add32(Mul32(gi, im), ho), qo));
  }
}

#if defined(__SSE2__)
// Shift is b9simd::NarrowShift (every shift 0 to 15) or Wide (any shift from 0).
struct Wide {
  // The rounding half in 32-bit lanes and the shift count, prepared once per blend rather than per
  // pixel.
  __m128i h, s;
  explicit Wide(int q) : h(_mm_set1_epi32(static_cast<int32_t>(Half(q)))), s(_mm_cvtsi32_si128(q)) {}
};
// The two Mas overloads let one BlendLanes body serve both kinds of shift; the template argument
// picks the arithmetic.
inline __m128i Mas(__m128i a, __m128i b, const Wide& w) { return b9simd::MulAddShift(a, b, w.h, w.s); }
inline __m128i Mas(__m128i a, __m128i b, const b9simd::NarrowShift& w) { return b9simd::MulAddShift(a, b, w); }

// Blends whole groups of eight pixels and returns how many pixels it did. For n = 19 that is 16,
// and the caller has to finish pixels 16 to 18.
template <class Shift>
unsigned BlendLanes(const BlendRows* rows, uint32_t P, int q, int qw, const short* g, int qo, short* outRe,
                    short* outIm, unsigned n) {
  using namespace b9simd;
  const Shift sq(q), sqw(qw), sqo(qo);
  unsigned i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i re = _mm_setzero_si128(), im = _mm_setzero_si128();
    for (uint32_t p = 0; p < P; ++p) {
      const BlendRows& r = rows[p];
      const __m128i cr = Load(r.cr + i), ci = Load(r.ci + i), pr = Load(r.pr + i), pi = Load(r.pi + i);
      const __m128i w = Load(r.w + i);
      // Wrapping 16-bit additions and subtractions match the scalar Low16 of a 32-bit sum, because
      // the low half of a sum depends on the low halves of its terms alone.
      const __m128i a = _mm_sub_epi16(Mas(cr, pr, sq), Mas(ci, pi, sq));
      const __m128i b = _mm_add_epi16(Mas(cr, pi, sq), Mas(pr, ci, sq));
      re = _mm_add_epi16(re, Mas(a, w, sqw));
      im = _mm_add_epi16(im, Mas(b, w, sqw));
    }
    const __m128i gi = Load(g + i);
    Store(outRe + i, Mas(gi, re, sqo));
    Store(outIm + i, Mas(gi, im, sqo));
  }
  return i;
}
#endif

// Chooses the fastest form that the three shifts allow, then lets the scalar loop do what is left.
void Blend(const BlendRows* rows, uint32_t P, int q, int qw, const short* g, int qo, short* outRe, short* outIm,
           unsigned n) {
  unsigned i = 0;
#if defined(__SSE2__)
  // The lanes shift right only; a negative shift (a left shift) stays with the scalar loop.
  auto narrow = [](int s) { return s >= 0 && s <= 15; };
  // One template argument covers all three shifts, so a single shift above 15 sends the whole
  // blend to Wide: 14, 15 and 16 go there, 14, 15 and 15 stay narrow.
  if (narrow(q) && narrow(qw) && narrow(qo)) {
    i = BlendLanes<b9simd::NarrowShift>(rows, P, q, qw, g, qo, outRe, outIm, n);
  } else if (q >= 0 && qw >= 0 && qo >= 0) {
    i = BlendLanes<Wide>(rows, P, q, qw, g, qo, outRe, outIm, n);
  }
#endif
  // i is still 0 when no lane version ran, and then the scalar loop does all n pixels.
  BlendScalar(rows, P, q, qw, g, qo, outRe, outIm, i, n);
}

// A real-only matrix over the imaginary part of m.
void ImagView(QFXMatrix<short>& view, QFXMatrix<short>* m) {
  // Lets routines that work on real matrices process an imaginary part. The view borrows m's
  // memory and has a shift of its own, so a shift changed on the view has to be carried back to m
  // by the caller.
  view.Init(m->cols, m->rows, m->imag);
  view.qshift = m->qshift;
}

}  // namespace

// For each plane p and orientation, stores the unit phasor that turns the plane's phase onto that
// of bestPlane: the reference phasor times conj(z)/|z|. The optional box filter then smooths the
// phasors.
unsigned QFXB9INT16::GeneratePhaseCorrectionMap() {
  if (!targetBands || targetBands->CubeCount() != planeCount || bestPlane >= planeCount) return 4;
  // The map is laid out for an eighth of the frame in each direction, so the target bands must
  // have that size.
  const uint32_t P = planeCount, C = width >> 3, R = height >> 3, n = C * R;
  QFXCube<short> N;
  N.InitComplex(C, R, 6, nullptr, nullptr);
  if (!N.real || !M::CreateNormCube(&N, targetBands->cubes[bestPlane])) return 4;

  delete phaseMap;
  phaseMap = new QFXQuad<short>;
  if (!phaseMap) return 4;
  phaseMap->InitComplex(C, R, 6, P, nullptr, nullptr);
  if (!phaseMap->real || !phaseMap->imag) return 4;
  phaseMap->SetQshift(14);

  QFX::RunOnPool(0, static_cast<int>(P * 6), [&](unsigned, int first, int end) {
    for (int job = first; job < end; ++job) {
      // Jobs number the orientations within the planes: job 14 is plane 2, orientation 2. A job
      // writes its own output plane, so no locking is needed.
      const unsigned p = static_cast<unsigned>(job) / 6, o = static_cast<unsigned>(job) % 6;
      QFXMatrix<short>* out = phaseMap->cubes[p]->planes[o];
      // The reference plane needs no turn, so it gets exactly 1 + 0i (16384 in Q14) instead of a
      // product that carries rounding errors.
      if (p == bestPlane) {
        std::fill(out->real, out->real + n, static_cast<short>(16384));
        std::fill(out->imag, out->imag + n, static_cast<short>(0));
        continue;
      }
      const QFXMatrix<short>* z = targetBands->cubes[p]->planes[o];
      const QFXMatrix<short>* nb = N.planes[o];
      const int s = z->qshift;
      for (unsigned i = 0; i < n; ++i) {
        const int32_t a = z->real[i], b = z->imag[i];
        const int32_t nr = nb->real[i], ni = nb->imag[i];
        // A zero coefficient has no phase, and ConjPhasor requires a nonzero one. The reference
        // phasor is stored as it is, as though the missing factor were 1.
        if (a == 0 && b == 0) {
          out->real[i] = static_cast<short>(nr);
          out->imag[i] = static_cast<short>(ni);
          continue;
        }
        int32_t u, v;
        ConjPhasor(a, b, s, u, v);
        // Complex product of two Q14 phasors, with 8192 as the rounding half. If both planes have
        // phase i, the factors are (0, 16384) and (0, -16384) and the result is (16384, 0), no
        // turn.
        out->real[i] = Low16(Sar(Add32(Sub32(Mul32(nr, u), Mul32(ni, v)), 8192), 14));
        out->imag[i] = Low16(Sar(Add32(Add32(Mul32(ni, u), Mul32(nr, v)), 8192), 14));
      }
    }
  });

  if (phaseBoxSize) {
    std::atomic<bool> ok{true};
    QFX::RunOnPool(0, static_cast<int>(P), [&](unsigned, int first, int end) {
      for (int p = first; p < end; ++p) {
        // The reference plane is constant 1 + 0i and is left out of the smoothing.
        if (static_cast<uint32_t>(p) == bestPlane) continue;
        QFXCube<short>* cube = phaseMap->cubes[p];
        for (unsigned o = 0; o < 6; ++o) {
          QFXMatrix<short>* m = cube->planes[o];
          QFXMatrix<short> re, im;
          re.Init(m->cols, m->rows, m->real);
          re.qshift = m->qshift;
          ImagView(im, m);
          if (!M::BoxFilterRS(&re, phaseBoxSize) || !M::BoxFilterRS(&im, phaseBoxSize)) {
            ok = false;
            continue;
          }
          // Both parts must share one scale for the phasor to keep its angle.
          if (re.qshift != im.qshift) {
            QFXMatrix<short>& hi = re.qshift > im.qshift ? re : im;
            // The finer part is rounded to the coarser scale: with re at Q15 and im at Q13, re is
            // shifted by 2 and both end at Q13.
            const int dq = hi.qshift - std::min(re.qshift, im.qshift);
            for (unsigned i = 0; i < hi.count; ++i) hi.real[i] = Low16(RoundShift(hi.real[i], dq));
            hi.qshift -= dq;
          }
          m->qshift = re.qshift;
        }
        if (!M::CreateTrigCube(cube)) ok = false;
      }
    });
    if (!ok) return 4;
  }
  return 0;
}

unsigned QFXB9INT16::PrepareAnisotropicData(Details_V1INT16*) {
  // The inputs come from earlier stages. orientationShare is handed over to orientationWeights
  // below, so a second call without a new share returns 4.
  if (!orientationShare || !softMask || !targetMagnitudes) return 4;
  if (orientationBoxSize && !M::BoxFilterRS(orientationShare, orientationBoxSize)) return 4;
  delete orientationWeights;
  orientationWeights = orientationShare;
  orientationShare = nullptr;
  if (weightMethod != 0 || weightPower != 2) return 3;

  const int32_t K = static_cast<int32_t>(anisotropyGain);
  const int32_t K2 = Mul32(K, K);
  for (unsigned o = 0; o < orientationWeights->PlaneCount(); ++o) {
    QFXMatrix<short>* w = orientationWeights->planes[o];
    const int q = w->qshift;
    // Computes (K * e)^2 in the plane's own scale, with the value one above the threshold 1 / K.
    // With q = 14 and K = 2 the threshold is 8192, and e = 4096 (0.25) gives (2^26 + 8192) >> 14 =
    // 4096, again 0.25. The threshold also keeps the product within 32 bits.
    if (q < 15) {
      const int32_t one = q >= 0 ? (int32_t{1} << q) : 0;
      const int32_t thr = K != 0 ? Low16(one / K) : 0;
      const int32_t half = static_cast<int32_t>(Half(q));
      for (unsigned i = 0; i < w->count; ++i) {
        const int32_t e = w->real[i];
        w->real[i] = e > thr ? Low16(one) : Low16(Sar(Add32(half, Mul32(Mul32(e, e), K2)), q));
      }
    } else {
      // In Q15 the value one is 32768, which a short cannot hold, so shares above the threshold
      // store 32767. Finer planes are first shifted down to Q15, and qshift is changed after the
      // loop has used the old value.
      const int32_t thr = K != 0 ? 32768 / K : 32768;
      for (unsigned i = 0; i < w->count; ++i) {
        const int32_t e = Sar(w->real[i], q - 15);
        w->real[i] = e > thr ? 32767 : Low16(Sar(Add32(Mul32(Mul32(e, e), K2), 16384), 15));
      }
      w->qshift = 15;
    }
    if (!M::MultByFrac(w, softMask)) return 4;
  }

  return CompositePlaneWeights(planeWeights, targetMagnitudes, width >> 3, height >> 3, planeCount,
                               planeWeightBoxSize);
}

// Builds the composite bands level by level: the planes' coefficients are turned by the phase map,
// weighted by plane, summed and scaled by orientation. It consumes the three maps, so the two
// preparing methods have to run again before another call.
unsigned QFXB9INT16::AnisotropicFilter(Details_V1INT16*) {
  if (!phaseMap || !planeWeights || !orientationWeights || !compositeBands || !levelBands) return 4;
  const uint32_t P = planeCount;
  for (uint32_t l = startLevel - 1; l < levelCount; ++l) {
    const uint32_t level = l + 1;
    QFXQuad<short>* Q = levelBands[l];
    QFXCube<short>* out = compositeBands[l];
    if (!Q || !out || Q->CubeCount() != P || out->PlaneCount() < 6) return 4;
    const uint32_t cols = width >> level, rows = height >> level, n = cols * rows;
    // The maps exist at targetLevel and are used directly there. Other levels work on resized
    // copies, which the unique pointers free at the end of the pass.
    QFXQuad<short>* PM = phaseMap;
    QFXCube<short>* PW = planeWeights;
    QFXCube<short>* OW = orientationWeights;
    std::unique_ptr<QFXQuad<short>> pm;
    std::unique_ptr<QFXCube<short>> pw, ow;
    if (level != targetLevel) {
      pm.reset(new QFXQuad<short>);
      if (!pm) return 1;
      pm->InitComplex(cols, rows, 6, P, nullptr, nullptr);
      if (!pm->real || !pm->imag) return 1;
      pm->SetQshift(14);
      pw.reset(new QFXCube<short>);
      ow.reset(new QFXCube<short>);
      if (!pw || !ow) return 4;
      pw->Init(cols, rows, P, nullptr);
      ow->Init(cols, rows, 6, nullptr);
      if (!pw->real || !ow->real) return 4;
      for (uint32_t p = 0; p < P; ++p) {
        for (uint32_t o = 0; o < 6; ++o) {
          QFXMatrix<short>* d = pm->cubes[p]->planes[o];
          QFXMatrix<short>* s = phaseMap->cubes[p]->planes[o];
          QFXMatrix<short> di, si;
          ImagView(di, d);
          ImagView(si, s);
          if (!M::RescaleBiL(d, s) || !M::RescaleBiL(&di, &si)) return 4;
          d->qshift = 14;
        }
        if (!M::RescaleBiL(pw->planes[p], planeWeights->planes[p])) return 4;
      }
      for (uint32_t o = 0; o < 6; ++o) {
        if (!M::RescaleBiL(ow->planes[o], orientationWeights->planes[o])) return 4;
      }
      // One level finer the same displacement is twice the phase.
      for (uint32_t k = level; k < targetLevel; ++k) {
        // At level 1 with targetLevel 3 this runs twice and gives four times the angle. Levels
        // coarser than the target get no doubling.
        if (!M::AddAngles(pm.get(), pm.get())) return 4;
      }
      PM = pm.get();
      PW = pw.get();
      OW = ow.get();
    }
    // One phasor shift and one weight shift serve all planes and orientations, so the maps must be
    // uniform in scale.
    const int q = PM->cubes[0]->planes[0]->qshift;
    const int qw = PW->planes[0]->qshift;
    // The blend adds raw values across the planes, so all cubes must share the shift of the first
    // one in each orientation.
    for (uint32_t o = 0; o < 6; ++o) out->planes[o]->qshift = Q->cubes[0]->planes[o]->qshift;
    QFX::RunOnPool(0, 6, [&](unsigned, int first, int end) {
      std::vector<BlendRows> rows(P);
      for (int o = first; o < end; ++o) {
        QFXMatrix<short>* O = out->planes[o];
        const QFXMatrix<short>* G = OW->planes[o];
        for (uint32_t p = 0; p < P; ++p) {
          rows[p] = {Q->cubes[p]->planes[o]->real, Q->cubes[p]->planes[o]->imag, PM->cubes[p]->planes[o]->real,
                     PM->cubes[p]->planes[o]->imag, PW->planes[p]->real};
        }
        Blend(rows.data(), P, q, qw, G->real, G->qshift, O->real, O->imag, n);
      }
    });
  }
  delete phaseMap;
  phaseMap = nullptr;
  delete planeWeights;
  planeWeights = nullptr;
  delete orientationWeights;
  orientationWeights = nullptr;
  return 0;
}

// Evens out the composite: the gain at a pixel is the soft mask times the mean magnitude over the
// local magnitude, capped at gainLimit. It must follow AnisotropicFilter, and it frees both masks,
// so it runs once per pair.
unsigned QFXB9INT16::NormalizeOutputCoefficients(Details_V1INT16*) {
  if (!compositeBands || !softMask || !targetMask) return 4;
  compositeTarget = compositeBands[targetLevel - 1];
  if (!compositeTarget || compositeTarget->PlaneCount() < 6) return 4;
  const uint32_t C = width >> 3, R = height >> 3, n = C * R;
  QFXMatrix<unsigned short> Mag;
  Mag.Init(C, R, nullptr);
  if (!Mag.real) return 4;
  const int mq = MagnitudeSum::ChooseQ(compositeTarget, n);
  Mag.qshift = mq;
  const uint32_t T = MagnitudeSum::Fill(compositeTarget, n, mq, Mag.real, true);

  uint32_t count = 0;
  for (unsigned i = 0; i < targetMask->count; ++i) count += targetMask->real[i];
  // An empty mask counts as one pixel, because the count is used as a divisor twice.
  maskPixelCount = count == 0 ? 1 : count;
  const int nb = Log2Floor(maskPixelCount), tb = Log2Floor(T);
  // Scales the total so that the mean keeps about gainShift bits. With gainShift = 12, 1000 mask
  // pixels and T = 100000, sh is 12 + 9 - 16 = 5 and the mean is 3200000 / 1000 = 3200, which is
  // 100 times 32.
  const int sh = static_cast<int>(gainShift) + nb - tb;
  uint32_t scaled;
  if (sh >= 0) {
    scaled = sh > 31 ? 0 : T << sh;
  } else {
    scaled = -sh > 31 ? 0 : T >> -sh;
  }
  const int64_t mean = static_cast<uint16_t>(scaled / maskPixelCount);

  QFXMatrix<short> G;
  G.Init(C, R, nullptr);
  if (!G.real) return 4;
  G.qshift = static_cast<int>(gainShift);
  // The shift that is left to bring the quotient to gainShift. With the figures above and a soft
  // mask in Q15, g is 8; a soft value of 32767 over a magnitude of 200 gives 524272, then 2048, a
  // gain of 0.5 in Q12.
  const int g = sh + softMask->qshift - static_cast<int>(gainShift);
  for (unsigned i = 0; i < n; ++i) {
    const int64_t num = static_cast<int64_t>(softMask->real[i]) * mean;
    const int64_t m = Mag.real[i];
    int64_t v;
    if (g < 1) {
      // Beyond 31 bits the quotient is far above the limit (or 0 for a zero soft mask).
      v = -g > 31 ? (num > 0 ? INT64_MAX : 0) : (num * (int64_t{1} << -g)) / m;
    } else {
      const int gs = std::min(g, 62);
      v = (num / m + (int64_t{1} << (gs - 1))) >> gs;
    }
    G.real[i] = static_cast<short>(std::min<int64_t>(static_cast<int64_t>(gainLimit), v));
  }
  delete softMask;
  softMask = nullptr;
  if (ApplyCompositeGain(compositeBands, startLevel, levelCount, targetLevel, width, height, &G) != 0) return 4;

  // compositeTarget is one of the bands just scaled, so its magnitudes are taken again with a
  // newly chosen shift. Nothing is divided by them this time, so zeros may stay.
  const int mq2 = MagnitudeSum::ChooseQ(compositeTarget, n);
  MagnitudeSum::Fill(compositeTarget, n, mq2, Mag.real, false);
  uint64_t sum = 0;
  for (unsigned i = 0; i < n; ++i) sum += Mag.real[i];
  // Brings the sum from mq2 to gainShift before the division, so that meanMagnitude has the same
  // scale as the gain.
  const int dq = static_cast<int>(gainShift) - mq2;
  if (dq >= 0) {
    sum = dq > 40 ? 0 : sum << dq;
  } else {
    sum = -dq > 63 ? 0 : (sum + (uint64_t{1} << (-dq - 1))) >> -dq;
  }
  meanMagnitude = static_cast<uint32_t>(sum / maskPixelCount);
  delete targetMask;
  targetMask = nullptr;
  return 0;
}

unsigned QFXB9INT16::Reconstruction(Details_V1INT16* d, Config_V1INT16* config) {
  return ReconstructComposite(wavelet, compositeBands, levelCount, startLevel, d, config);
}
