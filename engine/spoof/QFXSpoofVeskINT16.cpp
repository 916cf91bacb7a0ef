/*
 * Scores a capture from two sets of complex planes. GetSpoofFeatures checks both shapes and the
 * mask size, averages |re| + |im| over the mask samples of each plane, and passes the 48 means to
 * GetSpoofScore; GetTransformedScore then maps that raw value through a table to the integer
 * score. The score is set to -1 on entry, so each early return leaves that value behind.
 * GetPhaseDiffStats stands apart from this chain and compares the planes of two cubes.
 */
#include "engine/spoof/QFXSpoofVeskINT16.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "engine/imgmath/QFXMathINT16.h"
#include "engine/imgmath/QFXNumeric.h"

// Weights in the order GetSpoofFeatures fills its vector, 24 * s + 6 * c + o: the second set, cube
// 1, orientation 1 uses entry 24 + 6 + 1 = 31, which is 0.061535.
const float QFXSpoofVeskINT16::PT[kFeatures] = {
    -0.033659f, 0.03148f,   0.022045f,  -0.017559f, -0.031075f, -0.110909f, -0.166179f, 0.047057f,
    0.110992f,  -0.02404f,  -0.010158f, -0.035584f, 0.054816f,  0.048405f,  -0.010734f, -0.012945f,
    0.007583f,  0.072935f,  0.179466f,  -0.145173f, -0.204603f, 0.086466f,  0.01529f,   0.017663f,
    0.060996f,  -0.011559f, 0.034093f,  0.001886f,  0.042211f,  -0.005211f, -0.087772f, 0.061535f,
    -0.029867f, 0.013152f,  0.037378f,  0.019501f,  -0.0146f,   -0.028082f, -0.012382f, -0.013033f,
    -0.038812f, -0.013531f, 0.035246f,  -0.029532f, 0.012731f,  -0.005812f, -0.031166f, -0.004601f};

// The entries must stay strictly ascending because locate bisects them, and each pairs by index
// with TransformedScores. The last one, 59.6875, is also the literal limit in GetTransformedScore,
// so the two change together.
const float QFXSpoofVeskINT16::Scores[kTablePoints] = {
    0,       1,       2,       3,       4,       5,       6,       7,       8,       9,       10,      11,
    12,      13,      14,      15,      16,      17,      18,      19,      20,      21,      22,      23,
    24,      25,      26,      27,      28,      29,      30,      30.5f,   31,      31.5f,   32,      32.5f,
    33,      33.5f,   34,      34.5f,   35,      35.5f,   36,      36.5f,   37,      37.5f,   38,      38.5f,
    39,      39.5f,   40,      40.5f,   41,      41.5f,   42,      42.5f,   43,      43.5f,   44,      44.5f,
    45,      45.5f,   46,      46.5f,   47,      47.5f,   48,      48.5f,   49,      49.5f,   50.0625f, 50.25f,
    50.375f, 50.5625f, 50.75f, 50.875f, 51,      51.125f, 51.4375f, 51.875f, 52.125f, 52.375f, 52.625f, 52.9375f,
    53.375f, 53.6875f, 54.0625f, 54.5f, 54.75f,  55,      55.5f,   56.5625f, 57.625f, 58.0625f, 58.25f, 58.5625f,
    59.0625f, 59.6875f};

const float QFXSpoofVeskINT16::TransformedScores[kTablePoints] = {
    1,         1.0138f,   1.01836f,  1.02421f,  1.03365f,  1.04337f,  1.05338f,  1.06723f,  1.08404f,  1.10385f,
    1.12579f,  1.15325f,  1.18764f,  1.22995f,  1.27975f,  1.33653f,  1.40437f,  1.48918f,  1.59841f,  1.71514f,
    1.86358f,  2.06103f,  2.29749f,  2.58045f,  2.89742f,  3.31524f,  3.81544f,  4.36181f,  5.12441f,  6.13311f,
    7.53569f,  8.30076f,  9.20745f,  10.16262f, 11.2918f,  12.51323f, 13.8699f,  15.51213f, 17.12441f, 19.38324f,
    20.99228f, 23.1855f,  25.70686f, 28.69129f, 31.24713f, 33.35583f, 37.11263f, 41.18939f, 44.56557f, 49.65297f,
    53.5665f,  57.84043f, 63.22093f, 70.61039f, 81.14925f, 90.61667f, 97.08928f, 108.74f,   112.1031f, 116.9247f,
    127.9294f, 131.0121f, 135.925f,  153.1549f, 162.2985f, 175.3871f, 194.1786f, 221.9184f, 265.2195f, 302.0555f,
    319.8235f, 329.5151f, 339.8125f, 350.7742f, 374.9655f, 418.2307f, 434.96f,   453.0833f, 494.2727f, 517.8095f,
    543.7f,    604.1111f, 639.647f,  679.625f,  724.9333f, 776.7142f, 836.4615f, 906.1667f, 988.5454f, 1087.4f,
    1208.222f, 1359.25f,  1812.333f, 2174.8f,   2718.5f,   3624.667f, 5437,      10874};

namespace {

constexpr unsigned kCubes = 4;
constexpr unsigned kOrientations = 6;

// A set of 4 cubes of 6 complex planes of one size; cols and rows of its planes.
bool SetShape(QFXQuad<short>* set, unsigned& cols, unsigned& rows) {
  if (set == nullptr || set->CubeCount() != kCubes) return false;
  for (unsigned c = 0; c < kCubes; ++c) {
    if (set->cubes[c]->PlaneCount() != kOrientations) return false;
  }
  // The first plane can be read here because the loop above has already shown that all four cubes
  // hold six planes.
  cols = set->cubes[0]->planes[0]->cols;
  rows = set->cubes[0]->planes[0]->rows;
  for (unsigned c = 0; c < kCubes; ++c) {
    for (unsigned o = 0; o < kOrientations; ++o) {
      const QFXMatrix<short>* p = set->cubes[c]->planes[o];
      // Requiring count to equal cols * rows, taken in 64 bits, lets the feature loop step through
      // the samples with cols as the row stride.
      if (p->cols != cols || p->rows != rows || static_cast<uint64_t>(cols) * rows != p->count) return false;
      if (p->count != 0 && (p->real == nullptr || p->imag == nullptr)) return false;
    }
  }
  return true;
}

}  // namespace

uint32_t QFXSpoofVeskINT16::GetSpoofDetails(QFXQuad<short>** levelBands, QFXMatrix<unsigned char>* mask, int& score) {
  return GetSpoofFeatures(levelBands, mask, score);
}

uint32_t QFXSpoofVeskINT16::GetSpoofFeatures(QFXQuad<short>** levelBands, QFXMatrix<unsigned char>* mask,
                                             int& score) {
  score = -1;
  if (levelBands == nullptr || mask == nullptr || mask->real == nullptr) return 3;
  unsigned cols[2], rows[2];
  // Both sets are read in full: a set of another shape would leave features unset.
  if (!SetShape(levelBands[1], cols[0], rows[0]) || !SetShape(levelBands[2], cols[1], rows[1])) return 3;
  static const unsigned kSteps[2] = {4, 8};
  for (unsigned s = 0; s < 2; ++s) {
    if (rows[s] == 0) return 3;
    // The mask must cover the grid times its step: 10 rows of the second set need 80 mask rows. A
    // set with no columns passes here and is refused later, when its sample count stays 0.
    if (static_cast<uint64_t>(rows[s]) * kSteps[s] > mask->rows || static_cast<uint64_t>(cols[s]) * kSteps[s] > mask->cols)
      return 3;
  }
  float* features = new (std::nothrow) float[kFeatures];
  if (features == nullptr) return 3;
  const unsigned mc = mask->cols;
  for (unsigned s = 0; s < 2; ++s) {
    QFXQuad<short>* set = levelBands[1 + s];
    const unsigned step = kSteps[s];
    for (unsigned c = 0; c < kCubes; ++c) {
      for (unsigned o = 0; o < kOrientations; ++o) {
        const QFXMatrix<short>* p = set->cubes[c]->planes[o];
        uint32_t sum = 0;
        int32_t count = 0;
        for (unsigned y = 0; y < rows[s]; ++y) {
          // Sample row y looks at mask row y * step: with step 4, sample (row 2, column 3) is
          // tested at mask row 8, column 12.
          const unsigned char* m = mask->real + static_cast<size_t>(y) * step * mc;
          const short* re = p->real + static_cast<size_t>(y) * cols[s];
          const short* im = p->imag + static_cast<size_t>(y) * cols[s];
          for (unsigned x = 0; x < cols[s]; ++x) {
            if (m[static_cast<size_t>(x) * step] == 0) continue;
            ++count;
            // Widening to int before abs keeps -32768 representable as 32768.
            sum += static_cast<uint32_t>(std::abs(static_cast<int>(re[x]))) +
                   static_cast<uint32_t>(std::abs(static_cast<int>(im[x])));
          }
        }
        // No sample on the mask would mean a division by zero, so the whole capture is refused
        // rather than scored with one mean absent.
        if (count == 0) {
          delete[] features;
          return 3;
        }
        // Shifting the count by qshift removes the fixed-point scale in the same division: a sum
        // of 600 over 3 samples at qshift 4 gives 600 / 48 = 12.5.
        const int32_t scaled =
            static_cast<int32_t>(static_cast<uint32_t>(count) << (static_cast<uint32_t>(p->qshift) & 31));
        features[24 * s + 6 * c + o] = static_cast<float>(sum) / static_cast<float>(scaled);
      }
    }
  }
  float raw = 0.0f;
  GetSpoofScore(features, raw);
  score = GetTransformedScore(raw);
  delete[] features;
  return 0;
}

uint32_t QFXSpoofVeskINT16::GetSpoofScore(const float* features, float& raw) {
  // The sum starts from the intercept and uses fused steps in index order; another order could
  // round differently. With all features 0, raw is 50 - 14.179204 * 1.163089, about 33.51.
  float s = 1.163089f;
  for (unsigned i = 0; i < kFeatures; ++i) s = std::fmaf(PT[i], features[i], s);
  raw = std::fmaf(-14.179204f, s, 50.0f);
  if (raw < 0.0f) raw = 0.0f;
  return 0;
}

void QFXSpoofVeskINT16::locate(float x, const float* table, int n, int& lo, int& hi) {
  lo = 0;
  hi = n - 1;
  while (hi - lo > 1) {
    const int mid = (lo + hi) >> 1;
    if (table[mid] < x) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
}

int GetTransformedScore(float r) {
  using V = QFXSpoofVeskINT16;
  if (r <= 0.0f) return 1;
  // Past the table, the last segment's line is continued: its slope is (10874 - 5437) / 0.625 =
  // 8699.2, and at 59.6875 the formula gives 10874 again, so there is no jump.
  if (r > 59.6875f) return QFX::FloatToInt32(static_cast<double>(std::fmaf(8699.2f, r, -508359.5f)) + 0.5);
  int lo = 0, hi = 0;
  V::locate(r, V::Scores, static_cast<int>(V::kTablePoints), lo, hi);
  const float s0 = V::Scores[lo], s1 = V::Scores[hi];
  const float t0 = V::TransformedScores[lo], t1 = V::TransformedScores[hi];
  if (s0 == s1 || t0 == t1) return QFX::FloatToInt32(static_cast<double>(t0) + 0.5);
  const float slope = (t1 - t0) / (s1 - s0);
  // Line through the two table points, written as r * slope + (t0 - s0 * slope). For 33.25 this is
  // halfway between 13.8699 and 15.51213, about 14.69.
  const float v = std::fmaf(r, slope, std::fmaf(-s0, slope, t0));
  return QFX::FloatToInt32(static_cast<double>(v) + 0.5);
}

uint32_t QFXSpoofVeskINT16::GetPhaseDiffStats(QFXCube<short>* a, QFXCube<short>* b, float* out) {
  if (a == nullptr || b == nullptr || out == nullptr) return 3;
  const unsigned P = a->PlaneCount();
  if (b->PlaneCount() < P) return 3;
  for (unsigned p = 0; p < P; ++p) {
    const QFXMatrix<short>* pa = a->planes[p];
    const QFXMatrix<short>* pb = b->planes[p];
    if (pa->count != pb->count || (pa->count != 0 && (!pa->real || !pb->real))) return 3;
    int32_t S = 0;
    uint64_t Q = 0;
    for (unsigned i = 0; i < pa->count; ++i) {
      int32_t d = static_cast<int32_t>(pb->real[i]) - pa->real[i];
      // 3217 is pi in Q10 and 6434 a full turn, so a difference of 6000 becomes -434 and counts as
      // 434. One correction is enough while both phases lie within -3217..3217.
      if (d > 3217) d -= 6434;
      if (d < -3217) d += 6434;
      d = std::abs(d);
      S = static_cast<int32_t>(static_cast<uint32_t>(S) + static_cast<uint32_t>(d));
      Q += static_cast<uint64_t>(d) * static_cast<uint64_t>(d);
    }
    QFXMatrix<int> sm;
    QFXMatrix<unsigned long> qm;
    sm.Init(1, 1, nullptr);
    qm.Init(1, 1, nullptr);
    if (!sm.real || !qm.real) return 3;
    sm.real[0] = S;
    qm.real[0] = static_cast<unsigned long>(Q);
    short mm = 0, ms = 0, dm = 0, ds = 0;
    // When no moments can be formed, this pair of outputs becomes NaN and the loop goes on, so a
    // return of 0 does not promise finite values.
    if (!QFXMathINT16::MeanStd(&sm, &qm, pa->count, &mm, &ms, &dm, &ds)) {
      out[2 * p] = NAN;
      out[2 * p + 1] = NAN;
      continue;
    }
    out[2 * p] = std::ldexp(static_cast<float>(mm), -ms);
    out[2 * p + 1] = std::ldexp(static_cast<float>(dm), -ds);
  }
  return 0;
}
