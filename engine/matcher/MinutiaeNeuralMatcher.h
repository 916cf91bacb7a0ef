// The score networks of the minutiae matcher: small Q16 networks over the feature lines of
// a hypothesis (pair lines of 23 values, non-match lines of 17, a global line of 39, 47 for
// the elastic model), and the calibrations that map their outputs onto normalised scores.
// Every product is iMul16_16 and every sum wraps in 32 bits, as the trained tables expect.
// No virtual operations; plain new and delete.
#pragma once

#include <cstdint>

// The tables of one network. Shapes: pair layer 20 x 23, non-match layer 8 x 17 (final
// models), global layer 20 x G (G = 39, or 47 for the elastic model), hidden layer 8 x Z
// (Z = 20, or 36 for the final models), output 16.
struct NeuralTables {
  const int32_t* pairWeights;
  const int32_t* pairBias;
  const int32_t* nonMatchWeights;  // null for the hypothesis network
  const int32_t* nonMatchBias;
  const int32_t* globalWeights;
  const int32_t* globalBias;
  const int32_t* hiddenWeights;
  const int32_t* hiddenBias;
  const int32_t* outputWeights;
  int32_t outputBias;
  int globalCount;
  int pooledCount;
};

// Trained tables (generated, tools/gen).
extern const int32_t nmatcher1Weights2[20 * 23], nmatcher1Bias2[20], nmatcher1Weights1[20 * 39],
    nmatcher1Bias1[20], nmatcher1Weights3[8 * 20], nmatcher1Bias3[8], nmatcher1Weights4[16],
    nmatcher1SvmWeights1[29], nmatcher1SvmWeights2[28];
extern const int32_t nmatcher2Weights2[20 * 23], nmatcher2Bias2[20], nmatcher2Weights2b[8 * 17],
    nmatcher2Bias2b[8], nmatcher2Weights1[20 * 39], nmatcher2Bias1[20], nmatcher2Weights3[8 * 36],
    nmatcher2Bias3[8], nmatcher2Weights4[16], nmatcher2SvmWeights1[45], nmatcher2SvmWeights2[75];
extern const int32_t nmatcher3Weights2[20 * 23], nmatcher3Bias2[20], nmatcher3Weights2b[8 * 17],
    nmatcher3Bias2b[8], nmatcher3Weights1[20 * 47], nmatcher3Bias1[20], nmatcher3Weights3[8 * 36],
    nmatcher3Bias3[8], nmatcher3Weights4[16];
// Whether the elastic model's tables are the trainer's (tools/gen nmatcher3-tables).
extern const bool nmatcher3Trained;

// Calibration tables: n (x, y) points in Q16, x ascending.
extern const int32_t scoreAssocTableNeuralScore[11][2];
extern const int32_t scoreAssocTableRightIndex[12][2];
extern const int32_t nMatcher3_scoreAssocTable[10][2];
extern const int32_t nmatcher2ScoreAssocTableElasticMatch[10][2];
extern const int32_t nmatcher1ScoreAssocTableElasticMatch[12][2];

// 64-bit by 32-bit Q16 quotient: the dividend shifted up by as many as 16 bits, divided
// with truncation, shifted back arithmetically. The raw form reports the full quotient; the
// plain form saturates to +-2147483647. A zero divisor gives +-2147483647 by the dividend's
// sign (0 for 0).
int64_t iDiv_long_int16_16_raw(int64_t a, int32_t b);
int iDiv_long_int16_16(int64_t a, int32_t b);

namespace neural {
constexpr int kPairLine = 23;
constexpr int kNonMatchLine = 17;
constexpr int kGlobalLine = 39;
constexpr int kElasticGlobalLine = 47;
constexpr int kMaxNonMatchLines = 128;
}  // namespace neural

class MinutiaeNeuralMatcher {
 public:
  MinutiaeNeuralMatcher();
  explicit MinutiaeNeuralMatcher(const NeuralTables& tables);

  void addLocalLine(const int32_t* line);
  int addGlobalLine(const int32_t* line);
  int addGlobalLineWithDebug(const int32_t* line, const char* file1, const char* file2,
                             const char* file3);
  int getLocalLinesCount() const { return pairLines; }
  void reset();
  void setFinalState(const MinutiaeNeuralMatcher& other);
  int getLastOutputDifference() const { return lastDifference; }
  const int32_t* getPooled() const { return pooled; }

  int transformToNormalizedScore(int hypothesisScore) const;
  int getNormalizedScore() const;
  int svmPredict() const;
  int svmPredict(const int32_t* values9) const;

  // Calibration through n (x, y) points (Q16).
  static int normalizeScore(const int32_t (*table)[2], int n, int x);
  // Hypothesis score of an output difference: 0 below -4.0, else (d + 262176) >> 6.
  static int hypothesisScore(int difference);
  static const NeuralTables& builtInTables();

 private:
  NeuralTables t;
  int32_t pairLines;
  int32_t pairSums[10];
  int32_t emptyPair[10];
  int32_t pooled[20];
  int32_t lastDifference;
};

// Final model of the plain minutiae matcher.
class MinutiaeNeuralMatcher2 {
 public:
  MinutiaeNeuralMatcher2();
  explicit MinutiaeNeuralMatcher2(const NeuralTables& tables, const int32_t* svmWeights2 = nullptr);
  ~MinutiaeNeuralMatcher2();
  MinutiaeNeuralMatcher2(const MinutiaeNeuralMatcher2&) = delete;
  MinutiaeNeuralMatcher2& operator=(const MinutiaeNeuralMatcher2&) = delete;

  void addLocalLine(const int32_t* line);
  void addLocalNonMatchLine(const int32_t* line);
  int addGlobalLine(const int32_t* line);
  int addGlobalLineWithDebug(const int32_t* line, const char* file1, const char* file2,
                             const char* file3);
  // The calibrated final score times 100; the finger positions are not used.
  int svmPredict(int probePosition, int galleryPosition) const;
  int svmPredict(const int32_t* values9) const;
  int getLocalLinesCount() const { return pairLines; }
  int getNonMatchLinesCount() const { return nonMatchLines; }
  void reset();
  int getLastOutputDifference() const { return lastDifference; }
  const int32_t* getPooled() const { return pooled; }
  const int32_t* getGlobal() const { return global; }
  static const NeuralTables& builtInTables();

 private:
  NeuralTables t;
  const int32_t* svm2;
  int32_t pairLines;
  int32_t nonMatchLines;
  int32_t pairSums[10];
  int32_t emptyPair[10];
  int32_t bank1[8];
  int32_t bank2[8];
  int32_t* pooled;  // 36
  int32_t* global;  // 39
  int32_t lastDifference;
};

// Final model of the elastic matcher: the rigid matcher's lines, then eight elastic values.
class MinutiaeNeuralMatcher3 {
 public:
  MinutiaeNeuralMatcher3();
  explicit MinutiaeNeuralMatcher3(const NeuralTables& tables);
  ~MinutiaeNeuralMatcher3();
  MinutiaeNeuralMatcher3(const MinutiaeNeuralMatcher3&) = delete;
  MinutiaeNeuralMatcher3& operator=(const MinutiaeNeuralMatcher3&) = delete;

  void addLocalLine(const int32_t* line);
  void addLocalNonMatchLine(const int32_t* line);
  // Stores the first 39 values; nothing is computed.
  void addGlobalLine_part1(const int32_t* line);
  // The remaining 8 values; computes and returns the hypothesis score.
  int addGlobalLine_part2(const int32_t* values8, const char* file1, const char* file2,
                          const char* file3);
  int getNormalizedScore() const;
  int getLocalLinesCount() const { return pairLines; }
  int getNonMatchLinesCount() const { return nonMatchLines; }
  void reset();
  int getLastOutputDifference() const { return lastDifference; }
  const int32_t* getPooled() const { return pooled; }
  static const NeuralTables& builtInTables();

 private:
  NeuralTables t;
  int32_t pairLines;
  int32_t nonMatchLines;
  int32_t pairSums[10];
  int32_t emptyPair[10];
  int32_t bank1[8];
  int32_t bank2[8];
  int32_t* pooled;  // 36
  int32_t* global;  // 47
  int32_t lastDifference;
};
