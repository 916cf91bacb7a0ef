// Score networks and calibrations: hypothesis scores, pooling of missing and surplus lines,
// the non-match banks, wrapping sums, the Q16 quotient, the calibration tables and the
// fixed rows of the built-in tables.
#include <gtest/gtest.h>

#include <vector>

#include "engine/matcher/MinutiaeNeuralMatcher.h"
#include "engine/matcher/NumericalConstants.h"

namespace READER_UNITY_ID {

namespace {

// Repeatable filler for network inputs: the same n and seed give the same values, so two matchers
// can be fed identical lines without sharing a vector. For the non-negative seeds used here the
// values lie between -30000 and 59999; seed 3 starts with 23757 - 30000 = -6243.
std::vector<int32_t> line(int n, int32_t seed) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<int32_t>((seed * 7919 + i * 104729) % 90000) - 30000;
  return v;
}

TEST(ScoreModels, HypothesisScoreOfTheOutputDifference) {
  EXPECT_EQ(MinutiaeNeuralMatcher::hypothesisScore(-262145), 0);
  EXPECT_EQ(MinutiaeNeuralMatcher::hypothesisScore(-262144), 0);
  // The score rises by 1 for 64 units above -262144, and 262144 / 64 = 4096 is the score at
  // difference 0. Anything lower is held at 0.
  EXPECT_EQ(MinutiaeNeuralMatcher::hypothesisScore(-262080), 1);
  EXPECT_EQ(MinutiaeNeuralMatcher::hypothesisScore(0), 4096);
}

TEST(ScoreModels, NoPairLinesScoreAsTwentyLinesOfTheOffset) {
  const std::vector<int32_t> global = line(39, 3);
  const std::vector<int32_t> offsetLine(23, -13107);
  MinutiaeNeuralMatcher empty, twenty;
  for (int i = 0; i < 20; ++i) twenty.addLocalLine(offsetLine.data());
  EXPECT_EQ(twenty.getLocalLinesCount(), 20);
  EXPECT_EQ(empty.addGlobalLine(global.data()), twenty.addGlobalLine(global.data()));
  EXPECT_EQ(empty.getLastOutputDifference(), twenty.getLastOutputDifference());
  EXPECT_EQ(twenty.getLocalLinesCount(), 0);  // the global line resets the counts

  MinutiaeNeuralMatcher2 a, b;
  for (int i = 0; i < 20; ++i) b.addLocalLine(offsetLine.data());
  // The second matcher follows the same padding rule; here the output difference is compared
  // rather than the returned score.
  a.addGlobalLine(global.data());
  b.addGlobalLine(global.data());
  EXPECT_EQ(a.getLastOutputDifference(), b.getLastOutputDifference());
}

TEST(ScoreModels, NonMatchBanksStopAt128AndPoolTheZeroLine) {
  const std::vector<int32_t> global = line(39, 5);
  MinutiaeNeuralMatcher2 a, b;
  for (int i = 0; i < 128; ++i) {
    a.addLocalNonMatchLine(line(17, i).data());
    b.addLocalNonMatchLine(line(17, i).data());
  }
  b.addLocalNonMatchLine(line(17, 999).data());
  EXPECT_EQ(b.getNonMatchLinesCount(), 128);
  a.addGlobalLine(global.data());
  b.addGlobalLine(global.data());
  EXPECT_EQ(a.getLastOutputDifference(), b.getLastOutputDifference());
  // The 36 pooled values are 20 from before the non-match part and then two for each of its 8
  // units, at 20 + 2 * i and 21 + 2 * i.
  for (int i = 0; i < 36; ++i) EXPECT_EQ(a.getPooled()[i], b.getPooled()[i]) << i;

  // Without non-match lines both banks hold 64 zero lines: max(bias, 0) each.
  const int32_t nm2[8] = {5206, 6318, 0, 1183, 2433, 0, 0, 0};
  // These are the second-layer biases with negatives cut to 0: for the third matcher -6972 becomes
  // 0, while 1238, 2249 and 1511 stay.
  const int32_t nm3[8] = {0, 0, 0, 0, 1238, 0, 2249, 1511};
  MinutiaeNeuralMatcher2 m2;
  m2.addGlobalLine(global.data());
  MinutiaeNeuralMatcher3 m3;
  m3.addGlobalLine_part1(global.data());
  const int32_t elastic[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // The third matcher takes its global line in two steps, the elastic values coming with the
  // second, so its pooled values are read after both.
  m3.addGlobalLine_part2(elastic, "fv2.txt", "fv.txt", "fv_rt.txt");
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(m2.getPooled()[20 + 2 * i], nm2[i]) << i;
    EXPECT_EQ(m2.getPooled()[21 + 2 * i], nm2[i]) << i;
    EXPECT_EQ(m3.getPooled()[20 + 2 * i], nm3[i]) << i;
    EXPECT_EQ(m3.getPooled()[21 + 2 * i], nm3[i]) << i;
  }
}

// A network whose pair units all output 2^30: the pair sums wrap in 32 bits.
TEST(ScoreModels, PairPoolingWrapsAndExceedsTheMeanPastTwentyLines) {
  // One zero vector serves as several weight tables, so the bias alone decides a pair unit's
  // output. The tables are raw pointers into these vectors, which therefore have to outlive the
  // matcher.
  std::vector<int32_t> zeros(20 * 47, 0), pairBias(20, 1 << 30), w4(16, 65536);
  const NeuralTables t{zeros.data(), pairBias.data(), nullptr, nullptr, zeros.data(), zeros.data(),
                       zeros.data(), zeros.data(), w4.data(), 0, 39, 20};
  const std::vector<int32_t> pair(23, 0), global(39, 0);
  MinutiaeNeuralMatcher m(t);
  // One matcher serves all four counts, which works because adding a global line sets the pair
  // line count back to 0.
  for (int lines : {0, 4, 21, 40}) {
    for (int i = 0; i < lines; ++i) m.addLocalLine(pair.data());
    m.addGlobalLine(global.data());
    // max(20, lines) * 2^30 modulo 2^32, then the "mean" over 20.
    const uint32_t sum = static_cast<uint32_t>(std::max(lines, 20)) * (1u << 30);
    EXPECT_EQ(m.getPooled()[10], iMul16_16(static_cast<int32_t>(sum), 3277)) << lines;
  }
}

TEST(ScoreModels, QuotientAndCalibration) {
  EXPECT_EQ(iDiv_long_int16_16(10, 3), 3);
  EXPECT_EQ(iDiv_long_int16_16(-10, 3), -4);  // the arithmetic shift back floors
  // Results too large for 32 bits are held at 2147483647 or its negative, so the lowest 32-bit
  // value is not used as a limit. Division by zero gives the positive limit.
  EXPECT_EQ(iDiv_long_int16_16(int64_t{1} << 40, 1), 2147483647);
  EXPECT_EQ(iDiv_long_int16_16(-(int64_t{1} << 40), 1), -2147483647);
  EXPECT_EQ(iDiv_long_int16_16(5, 0), 2147483647);

  const auto& right = scoreAssocTableRightIndex;
  // Each table row pairs an input with its output, and an input equal to a row's first value must
  // return the second exactly. Below the first row the result is 0 rather than an extension of the
  // first slope.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(MinutiaeNeuralMatcher::normalizeScore(right, 12, right[i][0]), right[i][1]);
  EXPECT_EQ(MinutiaeNeuralMatcher::normalizeScore(right, 12, right[0][0] - 1), 0);
  EXPECT_EQ(MinutiaeNeuralMatcher::normalizeScore(right, 12, 617893), 3364199);

  // 125.0 stays, 126.0 becomes 129.0, 344.0 and above become 1001.0.
  const int32_t straight[2][2] = {{0, 0}, {1000 * 65536, 1000 * 65536}};
  // The table maps a value to itself, so any change seen here comes from the adjustment made after
  // the table lookup.
  EXPECT_EQ(MinutiaeNeuralMatcher::normalizeScore(straight, 2, 125 * 65536), 125 * 65536);
  EXPECT_EQ(MinutiaeNeuralMatcher::normalizeScore(straight, 2, 126 * 65536), 129 * 65536);
  EXPECT_EQ(MinutiaeNeuralMatcher::normalizeScore(straight, 2, 344 * 65536), 1001 * 65536);
  EXPECT_EQ(MinutiaeNeuralMatcher::normalizeScore(straight, 2, 500 * 65536), 1001 * 65536);

  MinutiaeNeuralMatcher m;
  EXPECT_EQ(m.transformToNormalizedScore(1838), 0);
  EXPECT_EQ(m.transformToNormalizedScore(1839), 8);
  EXPECT_EQ(m.transformToNormalizedScore(9407), 2914);
  EXPECT_EQ(m.transformToNormalizedScore(100000), 100100);  // 1001.0 times 100
  EXPECT_EQ(m.transformToNormalizedScore(1 << 24), -128158);  // the last slope's quotient overflows
}

TEST(ScoreModels, FinalScoreStartsFromTheSvmBias) {
  // All decision weights 0: 63949 alone, through the right-index calibration: 1043.
  const std::vector<int32_t> zeroSvm(75, 0), global = line(39, 2);
  // The matcher is handed a pointer to the weights, so the vector is declared first and outlives
  // it.
  MinutiaeNeuralMatcher2 m(MinutiaeNeuralMatcher2::builtInTables(), zeroSvm.data());
  m.addGlobalLineWithDebug(global.data(), "fv2.txt", "fv.txt", "fv_rt.txt");
  EXPECT_EQ(m.svmPredict(3, 7), 1043);
}

TEST(ScoreModels, FixedRowsStandInTheBuiltInTables) {
  const int32_t w4[4] = {35641, 36987, -36818, 40023};
  const int32_t b3[6] = {7874, 7115, -4040, 4627, -2666, -2991};
  const int32_t b2b[6] = {5206, 6318, -7641, 1183, 2433, -237};
  const int32_t b3b[8] = {-6972, -11521, -7019, -56, 1238, -8062, 2249, 1511};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(nmatcher1Weights4[i], w4[i]);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(nmatcher1Bias3[i], b3[i]);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(nmatcher2Bias2b[i], b2b[i]);
  // For the last two units the sign is enough: a zero line pools max(bias, 0), so any bias of 0 or
  // less gives the 0 expected by the bank test above.
  EXPECT_LE(nmatcher2Bias2b[6], 0);
  EXPECT_LE(nmatcher2Bias2b[7], 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(nmatcher3Bias2b[i], b3b[i]);
  EXPECT_TRUE(nmatcher3Trained);
  EXPECT_EQ(MinutiaeNeuralMatcher::builtInTables().outputBias, 38623);
  EXPECT_EQ(MinutiaeNeuralMatcher2::builtInTables().outputBias, 29631);
  EXPECT_EQ(MinutiaeNeuralMatcher3::builtInTables().outputBias, 41344);
}

TEST(ScoreModels, ResetAndFinalStateCopy) {
  const std::vector<int32_t> global = line(39, 9), pair = line(23, 4);
  MinutiaeNeuralMatcher a, b;
  a.addLocalLine(pair.data());
  a.addGlobalLine(global.data());
  // The copy is taken after the global line, when the count of a is already back at 0. That is why
  // one new pair line brings b to 1.
  b.setFinalState(a);
  EXPECT_EQ(b.getLastOutputDifference(), a.getLastOutputDifference());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(b.getPooled()[i], a.getPooled()[i]);
  EXPECT_EQ(b.getNormalizedScore(), a.getNormalizedScore());
  b.addLocalLine(pair.data());
  EXPECT_EQ(b.getLocalLinesCount(), 1);
  b.reset();
  EXPECT_EQ(b.getLocalLinesCount(), 0);
  EXPECT_EQ(b.getLastOutputDifference(), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
