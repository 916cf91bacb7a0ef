/*
 * Evaluates fitted brightness surfaces in fixed point and turns them into per-pixel gains.
 * FlatFieldCoefficientsINT16 only points into the caller's block, and Derive turns its stored
 * shifts into ones that put the terms of a surface on one scale. EvaluateSurfaces writes the
 * surface values into the planes and records the peak per plane and colour. MakeScaleImages calls
 * it first and then replaces the values with peak over value, which takes a second pass because
 * the peak is known only after the whole plane.
 */
#include "engine/formation/FlatFieldingINT16.h"

#include <cstring>
#include <vector>

#include "engine/imgmath/IntLogINT16.h"
#include "engine/runtime/ByteReader.h"

namespace {

// Shifts derived from the four colours' (q_w, q_c, q_l).
struct DerivedShifts {
  // Smallest q_w - q_l of the four colours; a surface sum carries q_w - m fractional bits.
  int m = 0;
  int qw[4] = {}, sc[4] = {}, constShift[4] = {}, linShift[4] = {}, topShift[4] = {};
};

bool InRange(int s) { return s >= 0 && s <= 31; }

// Fills d and tells whether its shifts are usable. If a colour with q_w = 20, q_c = 4 and q_l = 12
// sets m = 8, its sum has 12 fractional bits: sc = 6 brings it to Q6, constShift = 8 aligns the
// constant, linShift is 0, and topShift = -6 stands for a left shift to Q18.
bool Derive(const FlatFieldCoefficientsINT16& k, DerivedShifts* d) {
  using C = FlatFieldCoefficientsINT16;
  int16_t q[4][3];
  for (int c = 0; c < 4; ++c) {
    const int16_t* s = k.getFlatFieldCoefQshift(static_cast<C::BayerColor>(c));
    if (!s) return false;
    for (int j = 0; j < 3; ++j) q[c][j] = C::ReadI16(s, j);
  }
  // The common exponent is a 16-bit value.
  int16_t m = static_cast<int16_t>(q[0][0] - q[0][2]);
  for (int c = 1; c < 4; ++c) {
    const auto v = static_cast<int16_t>(q[c][0] - q[c][2]);
    if (v < m) m = v;
  }
  d->m = m;
  bool ok = true;
  for (int c = 0; c < 4; ++c) {
    d->qw[c] = q[c][0];
    d->sc[c] = q[c][0] - m - 6;
    d->constShift[c] = q[c][0] - m - q[c][1];
    d->linShift[c] = q[c][0] - m - q[c][2];
    d->topShift[c] = q[c][0] - (m + 18);
    const int top = d->topShift[c] < 0 ? -d->topShift[c] : d->topShift[c];
    ok = ok && InRange(d->sc[c]) && InRange(d->constShift[c]) && InRange(d->linShift[c]) && InRange(top);
  }
  return ok;
}

// 32-bit left shift of a signed value, wrapping as the machine word does.
int32_t Shl32(int32_t v, int s) { return static_cast<int32_t>(static_cast<uint32_t>(v) << (static_cast<unsigned>(s) & 31)); }

}  // namespace

int16_t FlatFieldCoefficientsINT16::ReadI16(const int16_t* p, int index) {
  const auto* at = reinterpret_cast<const unsigned char*>(p) + 2 * static_cast<ptrdiff_t>(index);
  return static_cast<int16_t>(QN::ByteReader(at, 2).Le16());
}

void FlatFieldCoefficientsINT16::initialize(char* data, int size) {
  // Solves size = 352n + 204 for n. For 1260 bytes q is 270, half of that 135, less 3 is 132, and
  // 132 / 44 gives 3 sets.
  const int q = (size - 180) / 4;
  m_nSets = ((static_cast<uint32_t>(q) >> 1) - 3) / 44;
  // Header words past a short block read as 0.
  QN::ByteReader header(data, size > 0 ? static_cast<size_t>(size) : 0);
  for (uint32_t& word : m_header) word = header.Le32();
  m_pX = reinterpret_cast<int16_t*>(data + 16);
  m_pY = reinterpret_cast<int16_t*>(data + 98);
  const uint64_t colourBytes = 2 * (44 * static_cast<uint64_t>(m_nSets) + 3);
  for (int c = 0; c < 4; ++c) m_pColor[c] = reinterpret_cast<int16_t*>(data + 180 + c * colourBytes);
}

bool FlatFieldCoefficientsINT16::Check(const char* data, uint64_t size, int sets) {
  if (!data || sets < 1 || size < static_cast<uint64_t>(GetDataSize(sets))) return false;
  FlatFieldCoefficientsINT16 view;
  // The view gets the size implied by sets, not the buffer's own, so trailing bytes cannot change
  // the set count and misplace the colour arrays.
  view.initialize(const_cast<char*>(data), GetDataSize(sets));
  DerivedShifts d;
  return Derive(view, &d);
}

// The shifts follow the colour's last set. The unsigned cast also rejects negative colours, and
// the result may be unaligned, so read it through ReadI16.
const int16_t* FlatFieldCoefficientsINT16::getFlatFieldCoefQshift(BayerColor c) const {
  if (static_cast<unsigned>(c) > 3 || !m_pColor[c]) return nullptr;
  return m_pColor[c] + 44 * static_cast<ptrdiff_t>(m_nSets);
}

// set counts from 1 and is not compared with the stored set count; the caller keeps it in range.
const int16_t* FlatFieldCoefficientsINT16::getFlatFieldCoefficients(BayerColor c, int set) const {
  if (static_cast<unsigned>(c) > 3 || !m_pColor[c]) return nullptr;
  return m_pColor[c] + 44 * static_cast<ptrdiff_t>(set - 1);
}

int16_t* FlatFieldCoefficientsINT16::getFlatFieldCoefficients(BayerColor c, int set) {
  if (static_cast<unsigned>(c) > 3 || !m_pColor[c]) return nullptr;
  return m_pColor[c] + 44 * static_cast<ptrdiff_t>(set - 1);
}

// Each surface is a weighted sum of kernel values over the centres plus a constant and two linear
// terms. The checks come before the first write, so a false return leaves the planes alone. An odd
// last row or column keeps its old values.
bool FlatFieldingINT16::EvaluateSurfaces(QFXCube<short>* images, const FlatFieldCoefficientsINT16& k,
                                         uint32_t top[3][4]) {
  using C = FlatFieldCoefficientsINT16;
  if (!images || !images->real) return false;
  // Only the planes the cube has, at most three; nothing reads a plane beyond them.
  unsigned planes = images->PlaneCount();
  if (planes > 3) planes = 3;
  if (planes == 0 || !k.getXCoordinates() || !k.getYCoordinates()) return false;
  DerivedShifts d;
  if (!Derive(k, &d)) return false;  // the calibration keeps these in range; refuse when not

  const unsigned W = images->cols, H = images->rows, A = W / 2, B = H / 2;
  // The planes are marked Q12 already, although they hold Q6 values until MakeScaleImages stores
  // the gains.
  for (unsigned p = 0; p < images->PlaneCount(); ++p) images->planes[p]->qshift = 12;

  int16_t X[C::CENTRES], Y[C::CENTRES];
  for (int c = 0; c < C::CENTRES; ++c) {
    X[c] = C::ReadI16(k.getXCoordinates(), c);
    Y[c] = C::ReadI16(k.getYCoordinates(), c);
  }
  // Per accumulator (plane, colour): its 44 coefficients.
  int16_t coef[3][4][C::NUMBER_OF_COEFFICIENTS];
  for (unsigned p = 0; p < planes; ++p)
    for (int c = 0; c < 4; ++c) {
      const int16_t* s = k.getFlatFieldCoefficients(static_cast<C::BayerColor>(c), static_cast<int>(p) + 1);
      for (int j = 0; j < C::NUMBER_OF_COEFFICIENTS; ++j) coef[p][c][j] = C::ReadI16(s, j);
    }

  const auto x0 = static_cast<int16_t>(k.getHeaderWord(0) & 0xFFFF);
  const auto y0 = static_cast<int16_t>(k.getHeaderWord(1) & 0xFFFF);
  std::vector<int16_t> xr(A), yr(B);
  for (unsigned i = 0; i < A; ++i) xr[i] = static_cast<int16_t>(static_cast<int>(i) - x0);
  for (unsigned j = 0; j < B; ++j) yr[j] = static_cast<int16_t>(static_cast<int>(j) - y0);

  int64_t largest[3][4] = {};
  for (unsigned p = 0; p < 3; ++p)
    for (int col = 0; col < 4; ++col) top[p][col] = 0;
  for (unsigned j = 0; j < B; ++j) {
    for (unsigned i = 0; i < A; ++i) {
      // The 41 kernel values of this cell, shared by the 12 accumulators.
      uint16_t M[C::CENTRES];
      int S[C::CENTRES];
      bool live[C::CENTRES];
      for (int c = 0; c < C::CENTRES; ++c) {
        const int dy = Y[c] - yr[j], dx = X[c] - xr[i];
        const uint32_t t = static_cast<uint32_t>(dy) * static_cast<uint32_t>(dy) +
                           static_cast<uint32_t>(dx) * static_cast<uint32_t>(dx);
        // At a centre itself the logarithm has no value, but r^2 ln r tends to 0 there, so that
        // centre is left out of the sum.
        live[c] = t != 0;
        int e = 0;
        M[c] = live[c] ? XLogXINT16(t, &e) : 0;
        S[c] = d.m + e;
      }
      for (unsigned p = 0; p < planes; ++p) {
        for (int col = 0; col < 4; ++col) {
          const int16_t* w = coef[p][col];
          int64_t sum = 0;
          for (int c = 0; c < C::CENTRES; ++c) {
            if (!live[c]) continue;
            const int s = S[c];
            // A positive shift goes right after adding half a unit, which rounds to nearest: s = 3
            // and a product of 20 give (20 + 4) >> 3 = 3. Otherwise the product is widened to 64
            // bits and shifted left.
            if (s >= 1) {
              const unsigned sh = static_cast<unsigned>(s) & 31;
              const uint32_t prod = static_cast<uint32_t>(static_cast<int32_t>(w[c]) * static_cast<int32_t>(M[c]));
              const auto v = static_cast<int32_t>(prod + (uint32_t{1} << ((sh - 1) & 31)));
              sum += v >> sh;
            } else {
              const int64_t prod = static_cast<int64_t>(w[c]) * M[c];
              sum += static_cast<int64_t>(static_cast<uint64_t>(prod) << (static_cast<unsigned>(-s) & 63));
            }
          }
          // t ln t is twice r^2 ln r.
          const int64_t R = (sum + 1) >> 1;
          const int64_t V = R + Shl32(w[41], d.constShift[col]) +
                            Shl32(static_cast<int32_t>(w[42]) * xr[i], d.linShift[col]) +
                            Shl32(static_cast<int32_t>(w[43]) * yr[j], d.linShift[col]);
          // The peak starts at 0, so a surface with no positive value records 0.
          if (V > largest[p][col]) largest[p][col] = V;
          // Bit 1 of the colour picks the row and bit 0 the column, so colour 2 goes to the odd
          // row and even column, as in BayerColor.
          const unsigned row = 2 * j + (static_cast<unsigned>(col) >> 1), column = 2 * i + (col & 1);
          images->planes[p]->real[static_cast<uint64_t>(row) * W + column] = static_cast<short>(V >> d.sc[col]);
        }
      }
    }
  }

  // The largest F of each plane and colour in Q18, then the gains.
  for (unsigned p = 0; p < planes; ++p)
    for (int col = 0; col < 4; ++col) {
      const auto low = static_cast<uint32_t>(static_cast<uint64_t>(largest[p][col]));
      const int sh = d.topShift[col];
      top[p][col] = sh >= 0 ? low >> sh : low << -sh;
    }
  return true;
}

bool FlatFieldingINT16::MakeScaleImages(QFXCube<short>* images, const FlatFieldCoefficientsINT16& k) {
  uint32_t top[3][4];
  if (!EvaluateSurfaces(images, k, top)) return false;
  unsigned planes = images->PlaneCount();
  if (planes > 3) planes = 3;
  const unsigned W = images->cols, A = W / 2, B = images->rows / 2;
  for (unsigned p = 0; p < planes; ++p) {
    short* plane = images->planes[p]->real;
    for (unsigned j = 0; j < B; ++j)
      for (unsigned i = 0; i < A; ++i)
        for (int col = 0; col < 4; ++col) {
          const unsigned row = 2 * j + (static_cast<unsigned>(col) >> 1), column = 2 * i + (col & 1);
          short& cell = plane[static_cast<uint64_t>(row) * W + column];
          // A stored -1 reads back as 65535, and its product below becomes -131071 as a signed
          // value, so against a peak under 2^31 the gain stays saturated.
          const auto v = static_cast<uint16_t>(cell);
          const uint32_t C32 = top[p][col];
          // The comparison is on signed 32-bit values; the product is formed unsigned.
          const auto scaled = static_cast<int32_t>(static_cast<uint32_t>(v) * 65535u);
          uint32_t gain = 65535;
          // A Q18 peak over a Q6 value gives a Q12 gain: a peak of 200 is 52428800, a value of 100
          // is 6400, and the quotient 8192 means 2.0. The test keeps the quotient within 16 bits,
          // and v = 0 is never divided by.
          if (v != 0 && scaled > static_cast<int32_t>(C32)) gain = C32 / v;
          cell = static_cast<short>(static_cast<uint16_t>(gain));
        }
  }
  return true;
}
