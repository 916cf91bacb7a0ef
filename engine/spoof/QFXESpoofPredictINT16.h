// Spoof model files, the additive stump evaluators, the score transform and the
// three-model combination that turns one feature vector into one spoof score.
//
// A model file is three sections back to back, each a 28-byte little-endian header
// {word0, version, word2, CRC-32 of model and table, M, T, kind 0x00C0FFEE} followed by
// M bytes of 16-byte stump rows and T bytes of score table (n = T / 8 thresholds, then n
// values, f32). Results: 0 success, 3 missing or bad input, 1 failed allocation.
#pragma once

#include <cstdint>

#include "engine/runtime/ByteReader.h"
#include "engine/runtime/QNMemoryBase.h"

// One stump row: {feature index (f32 holding an integer), threshold, value below, value at
// or above}. The index is truncated toward zero into an unsigned 32-bit value.
struct ModelNode {
  uint32_t featureIndex = 0;
  float threshold = 0.0f;
  float valueBelow = 0.0f;
  float valueAtOrAbove = 0.0f;
};

// The spoof record of one capture; the processing glue owns every buffer.
struct eSpoofData {
  float* features = nullptr;
  uint32_t featureCount = 0;
  float rawScore = -1.0f;         // raw stump score of the chosen model
  int32_t score = -1;             // final spoof score, -1 when none was made
  unsigned char* models = nullptr;  // three models, 3 x modelLength bytes
  uint32_t modelLength = 0;
  unsigned char* scoreTables = nullptr;  // three tables, 3 x tableLength bytes
  int32_t tableLength = 0;
};

class QFXESpoofPredictINT16 : public QN::MemoryBase_1 {
 public:
  // The plain evaluator works on exactly this many features.
  static constexpr uint32_t kPlainFeatureCount = 887;

  // The next row of the model; a row past its end reads as all zero.
  static void ParseRow(QN::ByteReader& rows, ModelNode& out);

  // Plain model. Failures write a sentinel score: 1.0 no features, 2.0 a count other than
  // 887, 3.0 no model, 5.0 a row index of 0 or above 887; each with result 3 (3 and
  // nothing written for a null out).
  uint32_t _Predict(const float* features, uint32_t featureCount, const unsigned char* model, uint32_t modelLength,
                    float* out);
  // The three models at models + k * modelLength into out[0..2]; 3 when any evaluation
  // failed (its sentinel stays in out[k]).
  uint32_t Predict(const float* features, uint32_t featureCount, const unsigned char* models, uint32_t modelLength,
                   float* out);

  // Ratio model: an index above featureCount is a code hi * 65536 + lo selecting
  // feature[hi] / feature[lo] (1-based). A bad index writes 0.0 and gives 3.
  uint32_t _PredictWithRatios(const float* features, uint32_t featureCount, const unsigned char* model,
                              uint32_t modelLength, float* out);
  uint32_t PredictWithRatios(const float* features, uint32_t featureCount, const unsigned char* models,
                             uint32_t modelLength, float* out);
};

class ScoreTransformINT16 : public QN::MemoryBase_1 {
 public:
  int32_t count = 0;
  float* thresholds = nullptr;
  float* values = nullptr;

  ScoreTransformINT16() = default;
  ScoreTransformINT16(const ScoreTransformINT16&) = delete;
  ScoreTransformINT16& operator=(const ScoreTransformINT16&) = delete;
  ~ScoreTransformINT16();

  // Loads n thresholds then n values (f32, little-endian) from the size bytes of table.
  // Fewer than two pairs, more than the bytes hold or no table: 3 and nothing changes (the
  // lookup reads T[1] and T[n - 1]). A failed allocation: 1, with the arrays gone and count
  // 0, so the transform is unusable.
  uint32_t SplitTables(const unsigned char* table, uint64_t size, int32_t n);
  // Step lookup, no interpolation; T[0] is never read; NaN gives V[n - 1]. -1 while no
  // table is loaded.
  int32_t GetTransformedScore(float raw) const;

 private:
  void Free();
};

// Median index of three transformed scores compared as unsigned 32-bit values.
unsigned SpoofMedianIndex(int32_t t0, int32_t t1, int32_t t2);

enum class SpoofEvaluator { Plain, Ratios };

// The prediction step of both pipelines: raw scores of the three models, each through its
// own table, and the median. No models: 0 with score untouched. Any failure leaves score
// at -1 and reports it (3 bad input or model, 1 allocation).
uint32_t PredictSpoofScore(eSpoofData* data, SpoofEvaluator evaluator);

// What a model-file reader keeps: the three models and the three tables concatenated.
class SpoofModelSet : public QN::MemoryBase_1 {
 public:
  unsigned char* models = nullptr;  // 3 x modelLength
  unsigned char* tables = nullptr;  // 3 x tableLength
  uint32_t modelLength = 0;
  uint32_t tableLength = 0;
  uint32_t version = 0;  // the first section's modelVersion

  SpoofModelSet() = default;
  SpoofModelSet(const SpoofModelSet&) = delete;
  SpoofModelSet& operator=(const SpoofModelSet&) = delete;
  ~SpoofModelSet();
  void Release();
};

namespace spoofmodel {
constexpr uint32_t kHeaderBytes = 28;
constexpr uint32_t kKindWord = 0x00C0FFEE;
constexpr uint32_t kMaxTableBytes = 20480;
constexpr uint32_t kMinSaVersion = 9;
}  // namespace spoofmodel

// Tellis line: the first header's kind word and CRC; models and tables copied with the
// first header's M and T. Quenby SA line: every header's kind word, table limit and
// version, equal lengths and every section's CRC, all before anything is allocated. Both
// first require 3 x (28 + M + T) bytes and tables of at least two pairs. 0, 3 or 1; the
// set is released first and stays empty on failure.
uint32_t ReadTellisSpoofModel(const unsigned char* file, uint64_t size, SpoofModelSet& out);
uint32_t ReadQuenbySASpoofModel(const unsigned char* file, uint64_t size, SpoofModelSet& out);
