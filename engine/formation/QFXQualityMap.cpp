/*
 * Rates each 8 by 8 block of a masked image with a quality byte that blends how uniform the local
 * direction is with how strong the local contrast is. GetQualityMap runs the fixed-point path:
 * Init sizes the map and block mask, six sub-band magnitudes become a unit vector per cell, the
 * agreement of neighbouring vectors gives the regularity, and the ratio of energy to low values
 * gives the contrast. These steps share the map size and block mask, so Init has to come first.
 * The overloads with float maps do the same steps in floating point.
 */
#include "engine/formation/QFXQualityMap.h"

#include <algorithm>
#include <cmath>

#include "engine/imgmath/QFXFixed.h"
#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXNumeric.h"

using namespace QFX::fx;

namespace {

// Q15 sine and cosine of the six sub-band angles 60, 0, -60, -120, 180, 120 degrees.
constexpr int32_t kSin[6] = {28378, 0, -28378, -28378, 0, 28378};
// Bands k and k + 3 lie 180 degrees apart, so equal magnitudes in such a pair cancel and leave no
// direction.
constexpr int32_t kCos[6] = {16383, 32766, 16383, -16383, -32766, -16383};
constexpr float kSinF[6] = {0.8660254f, 0.0f, -0.8660254f, -0.8660254f, 0.0f, 0.8660254f};
constexpr float kCosF[6] = {0.5f, 1.0f, 0.5f, -0.5f, -1.0f, -0.5f};
constexpr float kTiny = 1.1921e-07f;

}  // namespace

QFXQualityMap::QFXQualityMap() { blockMask = new QFXMatrix<unsigned char>; }

QFXQualityMap::~QFXQualityMap() {
  delete blockMask;
  blockMask = nullptr;
}

bool QFXQualityMap::InMask(uint32_t i) const { return blockMask->real[i] != 0; }

// Leftover rows and columns are dropped: 20 mask rows give 2 map rows. An empty map counts as
// success and skips the rescaling.
unsigned QFXQualityMap::Init(QFXMatrix<unsigned char>* mask) {
  if (!blockMask || !mask || !mask->real) return 3;
  mapWidth = mask->cols >> 3;
  mapHeight = mask->rows >> 3;
  blockMask->Init(mapWidth, mapHeight, nullptr);
  if (!blockMask->real) return 3;
  if (mapWidth == 0 || mapHeight == 0) return 0;
  return QFXMathINT16::Rescale(blockMask, mask) ? 0 : 3;
}

unsigned QFXQualityMap::GetQualityMap(unsigned char* out, Details_V1INT16* d) {
  if (!out) return 1;
  if (!d) return 3;
  unsigned r = Init(d->mask);
  if (r != 0) return r;
  const uint32_t n = mapWidth * mapHeight;
  QFXMatrix<short> dir;
  dir.InitComplex(mapWidth, mapHeight, nullptr, nullptr);
  r = CalcDirMap(&dir, d->targetMagnitudes);
  if (r != 0) return r;
  QFXMatrix<float> reg;
  reg.Init(mapWidth, mapHeight, nullptr);
  if (!reg.real) return 1;
  // Writes only masked cells away from the border, so the other cells of reg keep what Init put
  // there.
  CalcRegularityMap(&reg, &dir);
  QFXMatrix<short> con;
  con.Init(mapWidth, mapHeight, nullptr);
  if (!con.real) return 1;
  r = CalcContrastMap(&con, d->targetEnergy, d->lowCube);
  if (r != 0) return r;
  const float w = regularityWeight;
  // Dividing by 2^Q brings the contrast to a scale where 1024 is full; the regularity already has
  // qualityScale as its full value.
  const float f = (1.0f - w) / std::ldexp(1.0f, con.qshift);
  for (uint32_t i = 0; i < n; ++i) {
    const float cn = static_cast<float>(con.real[i]);
    const float sum = std::fma(reg.real[i], w, cn * f);
    // A sum equal to qualityScale gives 255.5, truncated to 255; half of it gives 127.75 and so
    // 127.
    const float v = (sum * 255.5f) / static_cast<float>(qualityScale);
    out[i] = static_cast<unsigned char>(QFX::TruncToInt<uint32_t>(v));
  }
  return 0;
}

// Also records bandPlaneCount, which the float CalcDirMap needs for sizing its copy of the bands.
unsigned QFXQualityMap::CheckMagnitudes(QFXQuad<short>* m) {
  if (!m) return 3;
  bandPlaneCount = m->CubeCount();
  if (bandPlaneCount == 0) return 3;
  for (uint32_t c = 0; c < bandPlaneCount; ++c) {
    QFXCube<short>* cube = m->cubes[c];
    if (cube->PlaneCount() != 6) return 3;
    for (uint32_t k = 0; k < 6; ++k) {
      const QFXMatrix<short>* p = cube->planes[k];
      if (p->rows != mapHeight || p->cols != mapWidth || !p->real) return 3;
    }
  }
  return 0;
}

unsigned QFXQualityMap::CalcDirMap(QFXMatrix<short>* dir, QFXQuad<short>* mags) {
  const unsigned bad = CheckMagnitudes(mags);
  if (bad) return bad;
  const uint32_t n = mapWidth * mapHeight;
  if (!dir || !dir->real || !dir->imag || dir->count != n || !blockMask->real || blockMask->count != n) return 1;
  QFXCube<short> E;
  E.Init(mapWidth, mapHeight, 6, nullptr);
  if (!E.real || !QFXMathINT16::SumAlongDim4(&E, mags)) return 4;
  // The planes may differ in Q, so their products are brought to the smallest, at most 20. With
  // planes at Q12 and Q10, m is 10 and the Q12 products are shifted right by 2.
  int m = 20;
  for (uint32_t k = 0; k < 6; ++k) m = std::min(m, E.planes[k]->qshift);
  QFXMatrix<int> A, B;
  A.Init(mapWidth, mapHeight, nullptr);
  B.Init(mapWidth, mapHeight, nullptr);
  if (!A.real || !B.real) return 4;
  int64_t largest = 0;
  for (uint32_t k = 0; k < 6; ++k) {
    const int dk = E.planes[k]->qshift - m;
    const short* e = E.planes[k]->real;
    for (uint32_t i = 0; i < n; ++i) {
      A.real[i] = Add32(A.real[i], RoundShift(Mul32(kSin[k], e[i]), dk));
      B.real[i] = Add32(B.real[i], RoundShift(Mul32(kCos[k], e[i]), dk));
      largest = std::max<int64_t>(largest, std::llabs(static_cast<int64_t>(A.real[i])));
      largest = std::max<int64_t>(largest, std::llabs(static_cast<int64_t>(B.real[i])));
    }
  }
  int s = 0;
  // A and B later get the same shift, which keeps their ratio and thus the direction. A largest
  // value of 100000 goes to 50000, then 25000, so s = 2.
  while (largest > 32767) {
    largest >>= 1;
    ++s;
  }
  QFXMatrix<short> t;
  t.InitComplex(mapWidth, mapHeight, nullptr, nullptr);
  if (!t.real || !t.imag) return 4;
  t.qshift = 15 + m - s;
  for (uint32_t i = 0; i < n; ++i) {
    t.real[i] = Low16(s == 0 ? A.real[i] : RoundShift(A.real[i], s));
    t.imag[i] = Low16(s == 0 ? B.real[i] : RoundShift(B.real[i], s));
  }
  if (!QFXMathINT16::CreateTrigCube(&t)) return 4;
  const float one = 16384.0f;
  for (uint32_t i = 0; i < n; ++i) {
    if (!InMask(i)) {
      // Cells outside the mask get the vector (1, 0) in Q14. The regularity windows do not test
      // neighbours against the mask, so these vectors enter the sums near its edge.
      dir->real[i] = 16384;
      dir->imag[i] = 0;
      continue;
    }
    const float u = t.real[i], v = t.imag[i];
    // c and sn are the cosine and sine of half the angle whose cosine is u; the lines below double
    // it again, with the sign of v. For u = 0 and v = -16384, re is 0 and im is -16384. u must
    // stay within 16384 either way, or a root gets a negative argument.
    float c = std::sqrt((u + one) * 0.5f);
    if (v < 0) c = -c;
    const float sn = std::sqrt((one - u) * 0.5f);
    const float ss = sn * sn;
    const float re = std::fma(c, c, -ss);
    const float im = (c + c) * sn;
    dir->real[i] = Low16(QFX::TruncToInt<int32_t>(re));
    dir->imag[i] = Low16(QFX::TruncToInt<int32_t>(im));
  }
  dir->qshift = 14;
  return 0;
}

// Takes the length of the vector sum over a window, divided by the window's cell count. With
// radius 2, 25 equal unit vectors give qualityScale, while opposed ones cancel towards 0. Unusable
// input also returns 0 and leaves out unchanged.
unsigned QFXQualityMap::CalcRegularityMap(QFXMatrix<float>* out, QFXMatrix<short>* dir) {
  if (!out || !out->real || !dir || !dir->real || !dir->imag) return 0;
  const uint32_t n = mapWidth * mapHeight;
  if (out->count != n || dir->count != n || blockMask->count != n) return 0;
  const float side = static_cast<float>(2 * windowRadius + 1);
  const float k = ((static_cast<float>(qualityScale) / side) / side) / std::ldexp(1.0f, dir->qshift);
  const uint32_t wr = windowRadius;
  // Adding wr on the left avoids mapHeight - wr, which would wrap in unsigned arithmetic on a map
  // smaller than the radius.
  for (uint32_t r = wr; r + wr < mapHeight; ++r) {
    for (uint32_t c = wr; c + wr < mapWidth; ++c) {
      const uint32_t i = r * mapWidth + c;
      if (!InMask(i)) continue;
      int32_t sr = 0, si = 0;
      for (uint32_t y = r - wr; y <= r + wr; ++y) {
        for (uint32_t x = c - wr; x <= c + wr; ++x) {
          sr = Add32(sr, dir->real[y * mapWidth + x]);
          si = Add32(si, dir->imag[y * mapWidth + x]);
        }
      }
      const float fr = static_cast<float>(sr), fi = static_cast<float>(si);
      const float sq = fr * fr + fi * fi;
      const double dd = std::sqrt(static_cast<double>(sq));
      out->real[i] = static_cast<float>(static_cast<double>(k) * dd);
    }
  }
  return 0;
}

unsigned QFXQualityMap::ContrastPlanes(QFXCube<short>* energy, QFXCube<short>* low, uint32_t& planes) {
  if (!energy || !low) return 3;
  planes = std::min({3u, energy->PlaneCount(), low->PlaneCount()});
  const uint64_t n = static_cast<uint64_t>(mapWidth) * mapHeight;
  for (uint32_t p = 0; p < planes; ++p) {
    const QFXMatrix<short>* N = energy->planes[p];
    const QFXMatrix<short>* D = low->planes[p];
    // D is read at even rows and columns with rows of 2 x mapWidth values.
    if (!N->real || !D->real || N->count < n || D->count < 4 * n) return 3;
  }
  return 0;
}

template <class T, class Add>
unsigned QFXQualityMap::SumContrast(QFXMatrix<T>* out, QFXCube<short>* energy, QFXCube<short>* low, Add add) {
  uint32_t planes = 0;
  const unsigned bad = ContrastPlanes(energy, low, planes);
  if (bad) return bad;
  const uint32_t n = mapWidth * mapHeight;
  if (!out || !out->real || out->count != n) return 1;
  out->SetZero();
  const uint32_t stride = 2 * mapWidth;
  for (uint32_t p = 0; p < planes; ++p) {
    const QFXMatrix<short>* N = energy->planes[p];
    const QFXMatrix<short>* D = low->planes[p];
    // Corrects the quotient of raw values for differing Q: 400 at Q10 over 200 at Q8 is 2 * 0.25 =
    // 0.5.
    const float g = std::ldexp(1.0f, D->qshift - N->qshift);
    for (uint32_t r = 0; r < mapHeight; ++r) {
      for (uint32_t c = 0; c < mapWidth; ++c) {
        const uint32_t i = r * mapWidth + c;
        if (!InMask(i)) continue;
        // With mapWidth 10, cell (1, 3) reads 2 * 20 + 6 = 46.
        float dv = D->real[(2 * r) * stride + 2 * c];
        // Keeps zero energy over a zero divisor at 0 instead of NaN.
        if (dv == 0.0f) dv = kTiny;
        add(out->real[i], N->real[i], dv, g);
      }
    }
  }
  return 0;
}

unsigned QFXQualityMap::CalcContrastMap(QFXMatrix<short>* out, QFXCube<short>* energy, QFXCube<short>* low) {
  const unsigned r = SumContrast(out, energy, low, [](short& cell, short energyValue, float dv, float g) {
    const float nv = energyValue;
    // A ratio of 1 counts as 1024 and the added half rounds: 0.5 gives 512.5, truncated to 512.
    const float t = (nv / dv) * g * 1024.0f + 0.5f;
    cell = Low16(static_cast<int32_t>(cell) + QFX::TruncToInt<int32_t>(t));
  });
  if (r != 0) return r;
  if (!QFXMathINT16::BoxFilterRS(out, 5)) return 4;
  // Read after the filter, which may have changed it. At Q3 the limit is 8192 - 1 = 8191, at Q-2
  // it is 256 - 1 = 255.
  const int q = out->qshift;
  // 1024 at the map's Q less one unit; the box filter may leave a negative Q.
  const int64_t full = q >= 0 ? (int64_t{1024} << std::min(q, 40)) : (int64_t{1024} >> std::min(-q, 11));
  const int64_t limit = full - 1;
  out->HighClip(Low16(limit));
  return 0;
}

unsigned QFXQualityMap::CalcDirMap(QFXMatrix<float>* dirReal, QFXMatrix<float>* dirImag, QFXQuad<short>* mags) {
  const unsigned bad = CheckMagnitudes(mags);
  if (bad) return bad;
  const uint32_t n = mapWidth * mapHeight;
  if (!dirReal || !dirImag || !dirReal->real || !dirImag->real || dirReal->count != n || dirImag->count != n ||
      blockMask->count != n)
    return 1;
  QFXQuad<float> fq;
  fq.Init(mapWidth, mapHeight, 6, bandPlaneCount, nullptr);
  QFXCube<float> E;
  E.Init(mapWidth, mapHeight, 6, nullptr);
  if (!fq.real || !E.real) return 4;
  for (uint32_t c = 0; c < bandPlaneCount; ++c) {
    for (uint32_t k = 0; k < 6; ++k) {
      const QFXMatrix<short>* s = mags->cubes[c]->planes[k];
      float* d = fq.cubes[c]->planes[k]->real;
      // Removes each plane's own Q, so the bands can be added without first aligning them.
      const float scale = std::ldexp(1.0f, -s->qshift);
      for (uint32_t i = 0; i < n; ++i) d[i] = static_cast<float>(s->real[i]) * scale;
    }
  }
  if (!QFXMath::SumAlongDim(&E, &fq, 4)) return 4;
  for (uint32_t i = 0; i < n; ++i) {
    float re = 0.0f, im = 0.0f;
    for (uint32_t k = 0; k < 6; ++k) {
      re += E.planes[k]->real[i] * kSinF[k];
      im += E.planes[k]->real[i] * kCosF[k];
    }
    const float mag = std::sqrt(re * re + im * im);
    // A vector this short has no usable direction; giving it (1, 0) also avoids a division by zero
    // below.
    if (!InMask(i) || mag < 1e-05f) {
      dirReal->real[i] = 1.0f;
      dirImag->real[i] = 0.0f;
      continue;
    }
    const float x = re / mag;
    // Same half-angle steps as in the fixed-point version: re = 3 and im = -4 give 0.6 and -0.8.
    float c = std::sqrt((x + 1.0f) * 0.5f);
    if (im < 0) c = -c;
    const float s = std::sqrt((1.0f - x) * 0.5f);
    dirReal->real[i] = c * c - s * s;
    dirImag->real[i] = (c + c) * s;
  }
  return 0;
}

unsigned QFXQualityMap::CalcRegularityMap(QFXMatrix<float>* out, QFXMatrix<float>* dirReal,
                                          QFXMatrix<float>* dirImag) {
  const uint32_t n = mapWidth * mapHeight;
  if (!out || !dirReal || !dirImag || !out->real || !dirReal->real || !dirImag->real || out->count != n ||
      dirReal->count != n || dirImag->count != n || blockMask->count != n)
    return 0;
  const float side = static_cast<float>(2 * windowRadius + 1);
  // There is no division by 2^Q here, since the float vectors already have length 1.
  const float k = (static_cast<float>(qualityScale) / side) / side;
  const uint32_t wr = windowRadius;
  for (uint32_t r = wr; r + wr < mapHeight; ++r) {
    for (uint32_t c = wr; c + wr < mapWidth; ++c) {
      const uint32_t i = r * mapWidth + c;
      if (!InMask(i)) continue;
      float sr = 0.0f, si = 0.0f;
      for (uint32_t y = r - wr; y <= r + wr; ++y) {
        for (uint32_t x = c - wr; x <= c + wr; ++x) {
          sr += dirReal->real[y * mapWidth + x];
          si += dirImag->real[y * mapWidth + x];
        }
      }
      out->real[i] = k * std::sqrt(sr * sr + si * si);
    }
  }
  return 0;
}

unsigned QFXQualityMap::CalcContrastMap(QFXMatrix<float>* out, QFXCube<short>* energy, QFXCube<short>* low) {
  const unsigned r = SumContrast(out, energy, low, [](float& cell, short energyValue, float dv, float g) {
    cell += (static_cast<float>(energyValue) / dv) * g;
  });
  if (r != 0) return r;
  if (!QFXMath::BoxFilter(out, 5)) return 4;
  // Scaling comes before the clip, so the ceiling is a ratio of 1. Unlike in the fixed-point map,
  // 1024 itself can occur.
  out->MultBy(1024.0f);
  out->HighClip(1024.0f);
  return 0;
}
