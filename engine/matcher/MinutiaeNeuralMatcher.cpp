// Evaluation of the score networks and their calibrations. Sums are accumulated in
// unsigned 32-bit arithmetic: they wrap as the trained tables were fixed with, and no
// signed overflow reaches the compiler.
#include "engine/matcher/MinutiaeNeuralMatcher.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/matcher/NumericalConstants.h"

namespace {

using neural::kGlobalLine;
using neural::kNonMatchLine;
using neural::kPairLine;

constexpr int32_t kFeatureOffset = -13107;  // -0.2, a raw 0 feature
// -4.0 in 16.16. hypothesisScore gives 0 below it, and at the floor itself its shift also gives 0,
// so the score has no jump there.
constexpr int32_t kHypothesisFloor = -262144;

int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

#if defined(__SSE2__)

// Four inputs of a layer made ready for mul16_16x4 once, as every unit takes them: their
// magnitudes (also shifted to the even lanes) and signs.
struct InputQuad {
  // _mm_mul_epu32 multiplies lanes 0 and 2 and ignores the others, so `odd` holds the magnitudes
  // of lanes 1 and 3 moved down. `sign` is 0 or -1 per lane.
  __m128i magnitude, odd, sign;
};

inline __m128i load4(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline InputQuad inputQuad(__m128i a) {
  const __m128i sa = _mm_srai_epi32(a, 31);
  // With the mask -1 the xor and subtraction negate, with 0 they change nothing: -5 becomes 4,
  // then 5. INT32_MIN keeps its bits, which read as unsigned are its true magnitude 2^31.
  const __m128i ma = _mm_sub_epi32(_mm_xor_si128(a, sa), sa);
  return {ma, _mm_srli_epi64(ma, 32), sa};
}

// Four iMul16_16 products at once: the magnitudes' exact 64-bit products, rounded and
// shifted as there, the sign put back on their low 32 bits (where the result wraps anyway).
inline __m128i mul16_16x4(const InputQuad& a, __m128i b) {
  const __m128i sb = _mm_srai_epi32(b, 31);
  const __m128i mb = _mm_sub_epi32(_mm_xor_si128(b, sb), sb);
  // Half a unit of the 16.16 result in each 64-bit lane. Added to magnitudes, it rounds halves
  // away from zero: 3 * 32768 gives 2, -3 * 32768 gives -2. The largest product, 2^62, leaves room
  // for it.
  const __m128i half = _mm_set_epi32(0, 32768, 0, 32768);
  const __m128i even = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(a.magnitude, mb), half), 16);
  const __m128i odd = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(a.odd, _mm_srli_epi64(mb, 32)), half), 16);
  // Puts the lanes back in order: the even products keep their low halves, the odd ones move up
  // into lanes 1 and 3.
  const __m128i r = _mm_or_si128(_mm_and_si128(even, _mm_set_epi32(0, -1, 0, -1)), _mm_slli_epi64(odd, 32));
  const __m128i s = _mm_xor_si128(a.sign, sb);
  return _mm_sub_epi32(_mm_xor_si128(r, s), s);
}

constexpr int kMaxQuads = 16;  // the widest line has 47 inputs

#endif

// bias[n] + sum_k in[k] * W[n][k], for `units` units of `inputs` inputs. The sums wrap, so
// any order of their terms gives the same bits: four inputs at a time, the last four
// overlapping the ones before with those inputs taken as 0.
void layer(const int32_t* W, const int32_t* bias, const int32_t* in, int inputs, int units,
           int32_t* out) {
#if defined(__SSE2__)
  // Fewer than 4 inputs would make `tail` negative and read before the line; more than 64 would
  // overrun a[]. Such widths take the scalar loop below.
  if (inputs >= 4 && inputs <= 4 * kMaxQuads) {
    // With 39 inputs there are 10 quads and `tail` is 35. The last quad loads inputs 35..38, and
    // as quad 8 already covers 32..35, `keep` clears lane 0. Loading backwards from the end avoids
    // reading past the line or past the last row of weights.
    const int quads = (inputs + 3) / 4;
    const int tail = inputs - 4;
    InputQuad a[kMaxQuads];
    for (int q = 0; q + 1 < quads; ++q) a[q] = inputQuad(load4(in + 4 * q));
    // The last four: inputs tail .. inputs - 1, those before 4 * (quads - 1) already counted.
    const __m128i keep = _mm_cmpgt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(4 * (quads - 1) - tail - 1));
    // A cleared input has magnitude 0, and its product still rounds to 0, so the weight loaded
    // beside it a second time adds nothing.
    a[quads - 1] = inputQuad(_mm_and_si128(load4(in + tail), keep));
    for (int n = 0; n < units; ++n) {
      const int32_t* w = W + static_cast<size_t>(n) * inputs;
      __m128i acc = mul16_16x4(a[quads - 1], load4(w + tail));
      for (int q = 0; q + 1 < quads; ++q) acc = _mm_add_epi32(acc, mul16_16x4(a[q], load4(w + 4 * q)));
      // 0x4E swaps the two halves, 0xB1 then swaps neighbouring lanes; after both additions lane 0
      // holds the sum of the four.
      acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
      acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
      out[n] = wrapAdd(bias[n], _mm_cvtsi128_si32(acc));
    }
    return;
  }
#endif
  // Serves builds without SSE2 and the widths refused above. It must give the same bits as the
  // vector path, so a change to rounding or wrapping in one has to be made in both.
  for (int n = 0; n < units; ++n) {
    int32_t s = bias[n];
    for (int k = 0; k < inputs; ++k) s = wrapAdd(s, iMul16_16(in[k], W[n * inputs + k]));
    out[n] = s;
  }
}

// Pair or global layer, pooled: max(max(h[m], 0), h[m + 10]) for m = 0..9.
void pooledLayer(const int32_t* W, const int32_t* bias, const int32_t* in, int inputs, int32_t* out10) {
  // 20 units pooled in pairs to 10 outputs, none of them negative: -5 paired with -2 gives 0, -5
  // paired with 7 gives 7.
  int32_t h[20];
  layer(W, bias, in, inputs, 20, h);
  for (int m = 0; m < 10; ++m) out10[m] = std::max(std::max(h[m], 0), h[m + 10]);
}

// What a pair line of raw zero features contributes. The constructors compute it once, and
// evaluate adds it for each line short of 20.
void emptyPairOutputs(const NeuralTables& t, int32_t* out10) {
  int32_t line[kPairLine];
  std::fill(line, line + kPairLine, kFeatureOffset);
  pooledLayer(t.pairWeights, t.pairBias, line, kPairLine, out10);
}

// Adds the line's outputs to running sums and keeps nothing of the line itself. Since the
// additions wrap, the order of pair lines does not affect the result.
void addPairLine(const NeuralTables& t, const int32_t* line, int32_t* sums, int32_t& count) {
  int32_t o[10];
  pooledLayer(t.pairWeights, t.pairBias, line, kPairLine, o);
  for (int m = 0; m < 10; ++m) sums[m] = wrapAdd(sums[m], o[m]);
  count = wrapAdd(count, 1);
}

void addNonMatch(const NeuralTables& t, const int32_t* line, int32_t* bank1, int32_t* bank2,
                 int32_t& count) {
  // Surplus lines are dropped without being counted. Order matters here, unlike for pair lines: it
  // decides which lines fall into which bank and which are dropped.
  if (count >= neural::kMaxNonMatchLines) return;
  int32_t o[8];
  layer(t.nonMatchWeights, t.nonMatchBias, line, kNonMatchLine, 8, o);
  // The first 64 lines go to bank1, those after them to bank2. evaluate averages the two
  // separately.
  int32_t* bank = count < 64 ? bank1 : bank2;
  for (int i = 0; i < 8; ++i) bank[i] = wrapAdd(bank[i], std::max(o[i], 0));
  ++count;
}

// The network at the global line; z receives the pooled vector. Returns the output
// difference s1 - s0.
int32_t evaluate(const NeuralTables& t, const int32_t* global, int32_t* pairSums,
                 const int32_t* emptyPair, int32_t pairLines, int32_t* bank1, int32_t* bank2,
                 int32_t nonMatchLines, int32_t* z) {
  // z is laid out as 0..9 global outputs, 10..19 pair means and, with non-match tables, 20..35 the
  // two banks interleaved. The sums and banks are padded in place below, so they serve one
  // evaluation and the callers clear them afterwards.
  pooledLayer(t.globalWeights, t.globalBias, global, t.globalCount, z);
  if (pairLines < 20) {
    // Pads to 20 lines: after 12 real ones the empty output is added 8 times. The factor 3277
    // below is 1/20 in 16.16.
    for (int m = 0; m < 10; ++m) pairSums[m] = wrapAdd(pairSums[m], wrapMul(20 - pairLines, emptyPair[m]));
  }
  // The mean over 20 lines; more lines than 20 make it larger than a mean, as trained.
  for (int m = 0; m < 10; ++m) z[10 + m] = iMul16_16(pairSums[m], 3277);
  // Without non-match tables the banks may be null, so they must not be touched; z then ends at 20
  // values, and pooledCount has to agree.
  if (t.nonMatchWeights) {
    const int lines1 = std::min(nonMatchLines, 64);
    const int lines2 = std::max(nonMatchLines - 64, 0);
    for (int i = 0; i < 8; ++i) {
      // The unit's output for an all-zero line, where the bias alone remains. Each bank is filled
      // up to 64 lines with it: 70 lines leave bank1 full and add it 58 times to bank2.
      const int32_t zero = std::max(t.nonMatchBias[i], 0);
      if (lines1 < 64) bank1[i] = wrapAdd(bank1[i], wrapMul(64 - lines1, zero));
      if (lines2 < 64) bank2[i] = wrapAdd(bank2[i], wrapMul(64 - lines2, zero));
      // 1024 is 1/64 in 16.16, which makes the padded sum a mean.
      z[20 + 2 * i] = iMul16_16(bank1[i], 1024);
      z[21 + 2 * i] = iMul16_16(bank2[i], 1024);
    }
  }
  int32_t y[8];
  // The hidden outputs go on without clipping at 0, unlike those of the earlier layers, so
  // negative values reach the output weights.
  layer(t.hiddenWeights, t.hiddenBias, z, t.pooledCount, 8, y);
  int32_t s0 = t.outputBias;
  // The two outputs share one bias with opposite signs, so it enters the returned difference as -2
  // * outputBias.
  int32_t s1 = wrapSub(0, t.outputBias);
  for (int n = 0; n < 8; ++n) {
    s0 = wrapAdd(s0, iMul16_16(y[n], t.outputWeights[n]));
    s1 = wrapAdd(s1, iMul16_16(y[n], t.outputWeights[8 + n]));
  }
  return wrapSub(s1, s0);
}

int32_t dot(const int32_t* values, const int32_t* weights, int n, int32_t start) {
  for (int i = 0; i < n; ++i) start = wrapAdd(start, iMul16_16(values[i], weights[i]));
  return start;
}

int bitLength(uint64_t v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

// Interpolation between points k - 1 and k: the full quotient, which callers check against
// the 32-bit range.
int64_t interpolate(const int32_t (*p)[2], int k, int64_t x) {
  // Weights each end by the distance to the other one. It needs k >= 1 and neighbouring points
  // with different x. x is 64 bits wide, so the differences and products are formed in 64 bits.
  const int64_t dividend = int64_t{p[k - 1][1]} * (p[k][0] - x) + int64_t{p[k][1]} * (x - p[k - 1][0]);
  return iDiv_long_int16_16_raw(dividend, p[k][0] - p[k - 1][0]);
}

constexpr int32_t kCalibrationCap = 22544384;  // 344.0
constexpr int32_t kKnee = 8192000;             // 125.0
constexpr int32_t kSaturated = 2147483647;

}  // namespace

int64_t iDiv_long_int16_16_raw(int64_t a, int32_t b) {
  // Division by zero saturates by the sign of the dividend, and 0 / 0 gives 0.
  if (b == 0) return a > 0 ? kSaturated : (a < 0 ? -kSaturated : 0);
  const uint64_t magnitude = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
  const int bits = bitLength(magnitude);
  // Shifts the dividend up by as many bits as fit, at most 16, so that the quotient carries a
  // fraction. From 2^62 on there is no room, and 63 - bits could even be negative.
  const int s = magnitude >= (uint64_t{1} << 62) ? 0 : std::min(16, 63 - bits);
  const int64_t shifted = static_cast<int64_t>(static_cast<uint64_t>(a) << s);
  // INT64_MIN / -1 does not fit 64 bits and is undefined in C++, so it is answered before
  // dividing.
  if (shifted == INT64_MIN && b == -1) return INT64_MAX >> s;
  // The division truncates, but the shift back rounds down, so negative quotients with a fraction
  // go away from zero: -7 / 2 gives -4, while 7 / 2 gives 3.
  return (shifted / b) >> s;
}

int iDiv_long_int16_16(int64_t a, int32_t b) {
  const int64_t q = iDiv_long_int16_16_raw(a, b);
  return static_cast<int>(std::clamp<int64_t>(q, -kSaturated, kSaturated));
}

// ---------------------------------------------------------------- MinutiaeNeuralMatcher

int MinutiaeNeuralMatcher::normalizeScore(const int32_t (*p)[2], int n, int x) {
  // Two points are the least that define a segment. The points must ascend strictly in x, as the
  // search and the divisions rely on it.
  if (n < 2) return 0;
  if (x < p[0][0]) return 0;
  int64_t y;
  if (x == p[0][0]) {
    y = p[0][1];
  } else if (x > p[n - 1][0]) {
    // Beyond the last point the last segment is continued in a straight line.
    const int64_t q = iDiv_long_int16_16(int64_t{p[n - 1][1] - p[n - 2][1]} * (int64_t{x} - p[n - 1][0]),
                                         p[n - 1][0] - p[n - 2][0]);
    y = p[n - 1][1] + q;
  } else {
    // Finds the first point at or above x. The search ends inside the table because larger x were
    // handled above.
    int k = 1;
    while (p[k][0] < x) ++k;
    const int64_t q = interpolate(p, k, x);
    if (q > kSaturated) return 65536000;
    if (q < -kSaturated) return -kSaturated;
    y = q;
  }
  y = std::min<int64_t>(y, kCalibrationCap);
  // Above 125.0 the slope is four times as steep. 6144000 is 93.75, and 4 * (125 - 93.75) = 125,
  // so the curve has no step at the knee; the cap of 344.0 becomes 1001.0.
  if (y > kKnee) y = 4 * (y - 6144000);
  return static_cast<int>(y);
}

int MinutiaeNeuralMatcher::hypothesisScore(int d) {
  if (d < kHypothesisFloor) return 0;
  // Adds 4.0 plus 32, half the divisor, to round before dividing by 64: d = 0 gives 262176 >> 6 =
  // 4096.
  return wrapAdd(d, 262176) >> 6;
}

namespace {

// The normalised score times 100 of a hypothesis network output t.
int neuralScoreTimes100(int32_t t) {
  // The same curve as normalizeScore, but scaled by 100 before the fraction is cut, so hundredths
  // survive. An input of 262144 interpolates to 240755, about 3.67, and returns 367.
  const auto& p = scoreAssocTableNeuralScore;
  if (t < p[0][0]) return 0;
  int64_t y;
  if (t == p[0][0]) {
    y = p[0][1];
  } else if (t < 601986) {
    int k = 1;
    while (p[k][0] < t) ++k;
    const int64_t q = interpolate(p, k, t);
    if (q > kSaturated) return 100100;
    if (q < -kSaturated) return -131072;
    y = q;
  } else {
    // The last segment continued, with its numbers written out: 467066 / 80576 is the rise and run
    // between the last two points, and 1909814 the last value. These and the 601986 above must
    // change together with the table.
    const int64_t q = iDiv_long_int16_16_raw((int64_t{t} - 601985) * 467066, 80576);
    if (q > kSaturated || q < -kSaturated) return -128158;
    y = q + 1909814;
  }
  y = std::min<int64_t>(y, kCalibrationCap);
  if (y > kKnee) return static_cast<int>(((y - 6144000) * 100) >> 14);
  return static_cast<int>((y * 25) >> 14);
}

}  // namespace

const NeuralTables& MinutiaeNeuralMatcher::builtInTables() {
  // The nulls stand where the other matchers pass their non-match tables. evaluate then skips the
  // banks, and the hidden layer reads 20 pooled values instead of 36.
  static const NeuralTables t{nmatcher1Weights2, nmatcher1Bias2, nullptr, nullptr,
                              nmatcher1Weights1, nmatcher1Bias1, nmatcher1Weights3, nmatcher1Bias3,
                              nmatcher1Weights4, 38623, neural::kGlobalLine, 20};
  return t;
}

MinutiaeNeuralMatcher::MinutiaeNeuralMatcher() : MinutiaeNeuralMatcher(builtInTables()) {}

MinutiaeNeuralMatcher::MinutiaeNeuralMatcher(const NeuralTables& tables) : t(tables) {
  // reset() leaves `pooled` alone, so it is zeroed here; svmPredict called before a global line
  // then reads zeros.
  std::fill(pooled, pooled + 20, 0);
  lastDifference = 0;
  reset();
  emptyPairOutputs(t, emptyPair);
}

void MinutiaeNeuralMatcher::reset() {
  pairLines = 0;
  std::fill(pairSums, pairSums + 10, 0);
  lastDifference = 0;
}

void MinutiaeNeuralMatcher::addLocalLine(const int32_t* line) { addPairLine(t, line, pairSums, pairLines); }

int MinutiaeNeuralMatcher::addGlobalLine(const int32_t* line) {
  // Passes null banks, so this matcher needs tables whose nonMatchWeights is null.
  const int32_t d = evaluate(t, line, pairSums, emptyPair, pairLines, nullptr, nullptr, 0, pooled);
  // Clears the accumulated pairs for the next hypothesis, while `pooled` and lastDifference stay
  // for the score methods.
  pairLines = 0;
  std::fill(pairSums, pairSums + 10, 0);
  lastDifference = d;
  return hypothesisScore(d);
}

int MinutiaeNeuralMatcher::addGlobalLineWithDebug(const int32_t* line, const char*, const char*,
                                                  const char*) {
  return addGlobalLine(line);
}

// Takes over what getNormalizedScore and svmPredict read, not the pair lines being accumulated, so
// the verdict of another matcher can be scored here without running the network again.
void MinutiaeNeuralMatcher::setFinalState(const MinutiaeNeuralMatcher& other) {
  lastDifference = other.lastDifference;
  std::copy(other.pooled, other.pooled + 20, pooled);
}

int MinutiaeNeuralMatcher::transformToNormalizedScore(int s) const {
  // Times 64 undoes the shift of hypothesisScore, up to its rounding: 4096 becomes 262144, the
  // value getNormalizedScore uses for a difference of 0.
  return neuralScoreTimes100(wrapMul(64, s));
}

int MinutiaeNeuralMatcher::getNormalizedScore() const {
  return neuralScoreTimes100(wrapAdd(lastDifference, 262144));
}

int MinutiaeNeuralMatcher::svmPredict() const {
  const int32_t s = dot(pooled, nmatcher1SvmWeights2 + 8, 20, 21247);
  return wrapAdd(s, 655360) >> 3;
}

int MinutiaeNeuralMatcher::svmPredict(const int32_t* v) const {
  // v must hold 9 values; the 20 weights after the first 9 belong to the pooled vector.
  int32_t s = dot(v, nmatcher1SvmWeights1, 9, -202959);
  s = dot(pooled, nmatcher1SvmWeights1 + 9, 20, s);
  // normalizeScore can return a large negative value when interpolation overflows, hence the lower
  // bound. The shift drops the fraction, leaving whole points.
  return std::max(normalizeScore(nmatcher1ScoreAssocTableElasticMatch, 12, s) >> 16, 0);
}

// ---------------------------------------------------------------- MinutiaeNeuralMatcher2

const NeuralTables& MinutiaeNeuralMatcher2::builtInTables() {
  static const NeuralTables t{nmatcher2Weights2, nmatcher2Bias2, nmatcher2Weights2b, nmatcher2Bias2b,
                              nmatcher2Weights1, nmatcher2Bias1, nmatcher2Weights3, nmatcher2Bias3,
                              nmatcher2Weights4, 29631, neural::kGlobalLine, 36};
  return t;
}

MinutiaeNeuralMatcher2::MinutiaeNeuralMatcher2() : MinutiaeNeuralMatcher2(builtInTables()) {}

MinutiaeNeuralMatcher2::MinutiaeNeuralMatcher2(const NeuralTables& tables, const int32_t* svmWeights2)
    : t(tables), svm2(svmWeights2 ? svmWeights2 : nmatcher2SvmWeights2),
      pooled(new int32_t[36]()), global(new int32_t[kGlobalLine]()) {
  reset();
  emptyPairOutputs(t, emptyPair);
}

MinutiaeNeuralMatcher2::~MinutiaeNeuralMatcher2() {
  delete[] pooled;
  delete[] global;
}

// Leaves `pooled` and `global` as they are. addGlobalLine calls this after evaluating, and
// svmPredict still needs both.
void MinutiaeNeuralMatcher2::reset() {
  pairLines = 0;
  nonMatchLines = 0;
  std::fill(pairSums, pairSums + 10, 0);
  std::fill(bank1, bank1 + 8, 0);
  std::fill(bank2, bank2 + 8, 0);
  lastDifference = 0;
}

void MinutiaeNeuralMatcher2::addLocalLine(const int32_t* line) { addPairLine(t, line, pairSums, pairLines); }

void MinutiaeNeuralMatcher2::addLocalNonMatchLine(const int32_t* line) {
  addNonMatch(t, line, bank1, bank2, nonMatchLines);
}

int MinutiaeNeuralMatcher2::addGlobalLine(const int32_t* line) {
  // Kept because svmPredict(int, int) weighs the global line again, together with the pooled
  // vector.
  std::copy(line, line + kGlobalLine, global);
  const int32_t d = evaluate(t, global, pairSums, emptyPair, pairLines, bank1, bank2, nonMatchLines, pooled);
  reset();
  // Must follow reset(), which sets lastDifference to 0.
  lastDifference = d;
  return MinutiaeNeuralMatcher::hypothesisScore(d);
}

int MinutiaeNeuralMatcher2::addGlobalLineWithDebug(const int32_t* line, const char*, const char*,
                                                   const char*) {
  return addGlobalLine(line);
}

int MinutiaeNeuralMatcher2::svmPredict(int, int) const {
  // The weights cover the global line first, then the 36 pooled values. Both int parameters are
  // ignored.
  int32_t s = dot(global, svm2, kGlobalLine, 63949);
  s = dot(pooled, svm2 + kGlobalLine, 36, s);
  const int y = MinutiaeNeuralMatcher::normalizeScore(scoreAssocTableRightIndex, 12, s);
  // 25 / 2^14 is 100 / 2^16: the score in hundredths. The product is 64 bits wide because the
  // saturated negative result times 25 would overflow an int.
  return static_cast<int>((int64_t{y} * 25) >> 14);
}

int MinutiaeNeuralMatcher2::svmPredict(const int32_t* v) const {
  int32_t s = dot(v, nmatcher2SvmWeights1, 9, -70123);
  s = dot(pooled, nmatcher2SvmWeights1 + 9, 36, s);
  return std::max(MinutiaeNeuralMatcher::normalizeScore(nmatcher2ScoreAssocTableElasticMatch, 10, s) >> 16, 0);
}

// ---------------------------------------------------------------- MinutiaeNeuralMatcher3

const NeuralTables& MinutiaeNeuralMatcher3::builtInTables() {
  static const NeuralTables t{nmatcher3Weights2, nmatcher3Bias2, nmatcher3Weights2b, nmatcher3Bias2b,
                              nmatcher3Weights1, nmatcher3Bias1, nmatcher3Weights3, nmatcher3Bias3,
                              nmatcher3Weights4, 41344, neural::kElasticGlobalLine, 36};
  return t;
}

MinutiaeNeuralMatcher3::MinutiaeNeuralMatcher3() : MinutiaeNeuralMatcher3(builtInTables()) {}

MinutiaeNeuralMatcher3::MinutiaeNeuralMatcher3(const NeuralTables& tables)
    : t(tables), pooled(new int32_t[36]()), global(new int32_t[neural::kElasticGlobalLine]()) {
  reset();
  emptyPairOutputs(t, emptyPair);
}

MinutiaeNeuralMatcher3::~MinutiaeNeuralMatcher3() {
  delete[] pooled;
  delete[] global;
}

void MinutiaeNeuralMatcher3::reset() {
  pairLines = 0;
  nonMatchLines = 0;
  std::fill(pairSums, pairSums + 10, 0);
  std::fill(bank1, bank1 + 8, 0);
  std::fill(bank2, bank2 + 8, 0);
  lastDifference = 0;
}

void MinutiaeNeuralMatcher3::addLocalLine(const int32_t* line) { addPairLine(t, line, pairSums, pairLines); }

void MinutiaeNeuralMatcher3::addLocalNonMatchLine(const int32_t* line) {
  addNonMatch(t, line, bank1, bank2, nonMatchLines);
}

// Stores the first part of the line without evaluating. It has to run before addGlobalLine_part2
// of the same verdict, since reset() does not clear `global` and old values would be used.
void MinutiaeNeuralMatcher3::addGlobalLine_part1(const int32_t* line) {
  std::copy(line, line + kGlobalLine, global);
}

int MinutiaeNeuralMatcher3::addGlobalLine_part2(const int32_t* values8, const char*, const char*,
                                                const char*) {
  // The eight elastic values go directly behind the global line, completing the input of the wider
  // global layer. Pair and non-match lines must have been added by now.
  std::copy(values8, values8 + 8, global + kGlobalLine);
  const int32_t d = evaluate(t, global, pairSums, emptyPair, pairLines, bank1, bank2, nonMatchLines, pooled);
  reset();
  lastDifference = d;
  return MinutiaeNeuralMatcher::hypothesisScore(d);
}

int MinutiaeNeuralMatcher3::getNormalizedScore() const {
  const int y = MinutiaeNeuralMatcher::normalizeScore(nMatcher3_scoreAssocTable, 10,
                                                      wrapAdd(lastDifference, 262144));
  // Whole points, not the hundredths that the first matcher's getNormalizedScore returns.
  return std::max(y >> 16, 0);
}

// ---------------------------------------------------------------- calibration tables

const int32_t scoreAssocTableNeuralScore[11][2] = {
    {117633, 5243},   {150017, 26228},  {191425, 79290},  {229889, 154807},
    {267393, 254742}, {307329, 387439}, {350593, 557534}, {388737, 733732},
    {438721, 990934}, {521409, 1442748}, {601985, 1909814}};
// Rows are {network value, score in 16.16}, ascending. The callers pass the row count as a
// literal, so adding or removing a row means changing that call too.
const int32_t scoreAssocTableRightIndex[12][2] = {
    {-91822, 5243},   {-61682, 26215},  {-39702, 67736},   {-22000, 127405},
    {-4679, 212016},  {13540, 327229},  {40115, 521517},   {91344, 869821},
    {114164, 998735}, {155071, 1203590}, {212579, 1465359}, {415236, 2414779}};
// The last value is about 40.5, well under the knee at 125.0, so the steeper part and the cap are
// reached by extrapolation alone.
const int32_t nMatcher3_scoreAssocTable[10][2] = {
    {68878, 5255},    {90898, 26223},   {107545, 68394},   {127402, 145001},  {182190, 330101},
    {346030, 909854}, {372507, 1029797}, {464323, 1472133}, {608436, 2193209}, {705495, 2652607}};
// An input of 0 falls in the last segment, gives about 35.6 and is returned by svmPredict as 35.
const int32_t nmatcher2ScoreAssocTableElasticMatch[10][2] = {
    {-415243, 5244},   {-368430, 26218},  {-335879, 67022},  {-311637, 123631},
    {-290836, 198434}, {-271752, 293291}, {-252222, 416583}, {-228118, 594974},
    {-151657, 1187074}, {623, 2340079}};
const int32_t nmatcher1ScoreAssocTableElasticMatch[12][2] = {
    {-655353, 17676},  {-642397, 26217},  {-602663, 78627},   {-580701, 133809},
    {-558635, 215479}, {-537913, 318394}, {-514222, 462276},  {-467560, 771887},
    {-408879, 1135033}, {-356621, 1432202}, {-267511, 1912674}, {-155392, 2490528}};
