// Generation 11: the per-position phase reference and map, the plane weights and the
// argmax helpers.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/formation/QFXB11INT16.h"
#include "engine/formation/QFXB9INT16.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXPool.h"

namespace {

using M = QFXMathINT16;

// Picks a phase reference at each masked target-level position, from the plane among the first
// four with the largest relative spread of smoothed magnitudes, and stores for each plane the
// phasors that turn its bands onto that reference. The selected coefficients form one reference
// cube; it and each plane are normalised, multiplied as conjugates, box filtered and normalised
// again into phaseMap. The target bands, magnitudes and mask must be set beforehand, otherwise the
// stage returns 4. Plane weights come from the same magnitudes through a shared helper.
inline short ShiftBy(short v, int s) {
  if (s > 0) return static_cast<short>(v >> std::min(s, 15));
  if (s < 0) return static_cast<short>(static_cast<uint32_t>(v) << ((-s) & 31));
  return v;
}

}  // namespace

// Multiplying each a[i] by the other three weights orders the quotients without dividing, provided
// the weights are positive. For a = {6, 10, 3, 0} and w = {2, 5, 1, 1} the products are 30, 20, 30
// and 0, and the tie goes to index 0.
unsigned QFXB11INT16::FindMax4(int64_t* a, int64_t* w) {
  // Products wrap as 64-bit values (unsigned arithmetic keeps that defined).
  auto mul = [](int64_t x, int64_t y) {
    return static_cast<int64_t>(static_cast<uint64_t>(x) * static_cast<uint64_t>(y));
  };
  const int64_t a0 = mul(mul(mul(a[0], w[1]), w[2]), w[3]);
  const int64_t a1 = mul(mul(mul(a[1], w[0]), w[2]), w[3]);
  const int64_t a2 = mul(mul(mul(a[2], w[0]), w[1]), w[3]);
  const int64_t a3 = mul(mul(mul(a[3], w[0]), w[1]), w[2]);
  a[0] = a0;
  a[1] = a1;
  a[2] = a2;
  a[3] = a3;
  const int64_t m01 = a1 > a0 ? a1 : a0;
  if (std::max(a2, m01) >= a3) return a2 > m01 ? 2 : (a1 > a0 ? 1 : 0);
  return 3;
}

unsigned QFXB11INT16::FindMax(float* a, float* w, unsigned n) {
  // These cases return 0 and leave a as it was.
  if (!a || !w || n < 2) return 0;
  std::vector<float> r(n);
  for (unsigned i = 0; i < n; ++i) {
    float v = a[i];
    for (unsigned j = 0; j < n; ++j) {
      if (j != i) v *= w[j];
    }
    r[i] = v;
  }
  unsigned best = 0;
  for (unsigned i = 0; i < n; ++i) {
    a[i] = r[i];
    if (r[i] > r[best]) best = i;
  }
  return best;
}

// Unlike the other two this divides, so a ends up holding the quotients and no weight may be 0.
unsigned QFXB11INT16::FindMax4F(float* a, float* w) {
  for (int i = 0; i < 4; ++i) a[i] = a[i] / w[i];
  const float m01 = a[1] > a[0] ? a[1] : a[0];
  if (a[3] > std::max(a[2], m01)) return 3;
  if (a[2] > m01) return 2;
  return a[1] > a[0] ? 1 : 0;
}

unsigned QFXB11INT16::GenerateLocalPhaseCorrectionMap() {
  if (!targetBands || !targetMagnitudes || !targetMask) return 4;
  const unsigned P = targetBands->CubeCount();
  if (P == 0 || targetMagnitudes->CubeCount() != P) return 4;
  const unsigned O = targetBands->cubes[0]->PlaneCount();
  const unsigned C = targetBands->cols, R = targetBands->rows, n = C * R;
  if (O == 0 || targetMask->count != n) return 4;

  QFXCube<short> ref, refPhasors;
  ref.InitComplex(C, R, O, nullptr, nullptr);
  refPhasors.InitComplex(C, R, O, nullptr, nullptr);
  if (!ref.real || !refPhasors.real) return 4;
  // The reference takes plane 0's scale per orientation; the selection loop reads it to shift
  // coefficients of other planes to that scale.
  for (unsigned o = 0; o < O; ++o) ref.planes[o]->qshift = targetBands->cubes[0]->planes[o]->qshift;

  QFXQuad<short> mags;
  mags.Init(C, R, O, P, nullptr);
  if (!mags.real || !targetMagnitudes->CopyTo(&mags)) return 4;
  // The filter runs on a copy because GetPlaneWeights reads targetMagnitudes too.
  if (magnitudeBoxSize && !M::BoxFilterRS(&mags, magnitudeBoxSize)) return 4;
  QFXCube<short> mn, mx;
  mn.Init(C, R, P, nullptr);
  mx.Init(C, R, P, nullptr);
  if (!mn.real || !mx.real || !M::MinMaxMask(&mn, &mx, &mags, targetMask)) return 4;
  int qmin = 1000;
  for (unsigned p = 0; p < P; ++p) qmin = std::min(qmin, mn.planes[p]->qshift);
  std::vector<int> offset(P);
  // Brings the planes to the coarsest scale: qshifts 3 and 5 give offsets 0 and 2, so 40 in the
  // second plane counts as 10. The maxima use the minima's offset, so both must share a qshift.
  for (unsigned p = 0; p < P; ++p) offset[p] = std::min(mn.planes[p]->qshift - qmin, 63);

  // Planes that are not there (stacks below four) enter with d = 0, s = 1: they never
  // win, and leave the choice among the present planes to the same rule.
  const unsigned compared = std::min(P, 4u);
  QFX::RunOnPool(0, static_cast<int>(n), [&](unsigned, int first, int end) {
    for (int i = first; i < end; ++i) {
      if (targetMask->real[i] == 0) continue;
      int64_t d[4] = {0, 0, 0, 0}, s[4] = {1, 1, 1, 1};
      for (unsigned p = 0; p < compared; ++p) {
        const int64_t hi = static_cast<int64_t>(mx.planes[p]->real[i]) >> offset[p];
        const int64_t lo = static_cast<int64_t>(mn.planes[p]->real[i]) >> offset[p];
        // The score is (max - min) / (max + min): extremes 30 and 10 give 20/40 and beat 50 and 40
        // with 10/90.
        d[p] = hi - lo;
        s[p] = hi + lo;
      }
      const unsigned k = FindMax4(d, s);
      for (unsigned o = 0; o < O; ++o) {
        const QFXMatrix<short>* b = targetBands->cubes[k]->planes[o];
        const int sh = b->qshift - ref.planes[o]->qshift;
        ref.planes[o]->real[i] = ShiftBy(b->real[i], sh);
        ref.planes[o]->imag[i] = ShiftBy(b->imag[i], sh);
      }
    }
  });
  if (!M::CreateNormCube_par(&refPhasors, &ref)) return 4;

  delete phaseMap;
  phaseMap = new QFXQuad<short>;
  if (!phaseMap) return 4;
  phaseMap->InitComplex(C, R, O, P, nullptr, nullptr);
  if (!phaseMap->real || !phaseMap->imag) {
    delete phaseMap;
    phaseMap = nullptr;
    return 4;
  }
  phaseMap->SetQshift(14);
  std::atomic<bool> ok{true};
  QFX::RunOnPool(0, static_cast<int>(P), [&](unsigned, int first, int end) {
    // One scratch cube per range, reused for its planes; workers share only the ok flag, hence
    // atomic.
    QFXCube<short> T;
    T.InitComplex(C, R, O, nullptr, nullptr);
    if (!T.real) {
      ok = false;
      return;
    }
    for (int p = first; p < end; ++p) {
      if (!M::CreateNormCube(&T, targetBands->cubes[p])) ok = false;
      for (unsigned o = 0; o < O; ++o) {
        QFXMatrix<short>* out = phaseMap->cubes[p]->planes[o];
        const QFXMatrix<short>* A = refPhasors.planes[o];
        const QFXMatrix<short>* t = T.planes[o];
        for (unsigned i = 0; i < n; ++i) {
          if (targetMask->real[i] == 0) {
            // 16384 + 0i is 1.0 in Q14, a rotation by nothing.
            out->real[i] = 16384;
            out->imag[i] = 0;
            continue;
          }
          const int32_t ar = A->real[i], ai = A->imag[i], tr = t->real[i], ti = t->imag[i];
          // Reference times the conjugate of the plane's phasor, rounded from Q28 to Q14. With A =
          // (0, 16384) and t = (16384, 0) the result is (0, 16384), a quarter turn.
          out->real[i] = static_cast<short>((ar * tr + ai * ti + 8192) >> 14);
          out->imag[i] = static_cast<short>((ai * tr - ar * ti + 8192) >> 14);
        }
      }
      if (phaseBoxSize) {
        QFXCube<short>* cube = phaseMap->cubes[p];
        for (unsigned o = 0; o < O; ++o) {
          QFXMatrix<short>* m = cube->planes[o];
          QFXMatrix<short> re, im;
          // Both matrices wrap the map's own arrays, so filtering them changes the map and only
          // the qshift has to be carried back.
          re.Init(m->cols, m->rows, m->real);
          re.qshift = m->qshift;
          im.Init(m->cols, m->rows, m->imag);
          im.qshift = m->qshift;
          if (!M::BoxFilterRS(&re, phaseBoxSize) || !M::BoxFilterRS(&im, phaseBoxSize)) ok = false;
          // One scale for both parts, so the phasor keeps its angle.
          if (re.qshift != im.qshift) {
            QFXMatrix<short>& hi = re.qshift > im.qshift ? re : im;
            // At least 1 here, so the rounding term is defined; from Q16 to Q14, 4001 becomes
            // (4001 + 2) >> 2 = 1000.
            const int dq = hi.qshift - std::min(re.qshift, im.qshift);
            for (unsigned i = 0; i < hi.count; ++i)
              hi.real[i] = static_cast<short>((static_cast<int32_t>(hi.real[i]) + (1 << (dq - 1))) >> dq);
            hi.qshift -= dq;
          }
          m->qshift = re.qshift;
        }
        if (!M::CreateTrigCube(cube)) ok = false;
      }
    }
  });
  // The box filter may have moved single planes off Q14, so the scale is set again once all ranges
  // are done.
  phaseMap->SetQshift(14);
  return ok ? 0 : 4;
}

// Size and plane count come from targetBands, so the magnitudes must have the same layout.
unsigned QFXB11INT16::GetPlaneWeights(Details_V1INT16*) {
  if (!targetBands || !targetMagnitudes) return 4;
  const unsigned P = targetBands->CubeCount();
  return CompositePlaneWeights(planeWeights, targetMagnitudes, targetBands->cols, targetBands->rows, P,
                               planeWeightBoxSize);
}
