/*
 * Scores a feature vector with three additive threshold models and reads the files that hold them.
 * PredictSpoofScore evaluates the models, maps each raw sum through its own score table and
 * reports the median of the three results. The two file readers check the section headers, sizes
 * and CRCs before CopySections strips the headers. That leaves models and tables each packed back
 * to back, the layout that the evaluators and PredictSpoofScore index by k times the length.
 */
#include "engine/spoof/QFXESpoofPredictINT16.h"

#include <cstring>

#include "engine/imgmath/QFXHeap.h"
#include "engine/imgmath/QFXNumeric.h"
#include "engine/runtime/QNMemoryManager.h"

namespace {

// Four 32-bit floats, as ParseRow reads them; the two must change together.
constexpr uint32_t kRowBytes = 16;

}  // namespace

void QFXESpoofPredictINT16::ParseRow(QN::ByteReader& rows, ModelNode& out) {
  // Negative and NaN indices give 0, which every evaluator refuses; so does a row past the
  // model, which reads as all zero.
  out.featureIndex = QFX::TruncToInt<uint32_t>(rows.LeF32());
  out.threshold = rows.LeF32();
  out.valueBelow = rows.LeF32();
  out.valueAtOrAbove = rows.LeF32();
}

uint32_t QFXESpoofPredictINT16::_Predict(const float* features, uint32_t featureCount, const unsigned char* model,
                                         uint32_t modelLength, float* out) {
  if (out == nullptr) return 3;
  // Each refusal leaves its own marker in the output: 1 for no features, 2 for a wrong count, 3
  // for no model and 5 for a bad index. A sum could equal a marker, so the return code decides.
  if (features == nullptr) {
    *out = 1.0f;
    return 3;
  }
  if (featureCount != kPlainFeatureCount) {
    *out = 2.0f;
    return 3;
  }
  if (model == nullptr) {
    *out = 3.0f;
    return 3;
  }
  float score = 0.0f;
  QN::ByteReader rows(model, modelLength);
  // Trailing bytes short of a full row are ignored: 40 bytes make 2 rows. A model without a full
  // row scores 0 and succeeds.
  for (uint32_t r = 0; r < modelLength / kRowBytes; ++r) {
    ModelNode node;
    ParseRow(rows, node);
    if (node.featureIndex == 0 || node.featureIndex > kPlainFeatureCount) {
      *out = 5.0f;
      return 3;
    }
    // Row indices count from 1, which leaves 0 free to mark an invalid row.
    const float f = features[node.featureIndex - 1];
    // A NaN feature fails the comparison and takes the value for below.
    score += (f >= node.threshold) ? node.valueAtOrAbove : node.valueBelow;
  }
  *out = score;
  return 0;
}

uint32_t QFXESpoofPredictINT16::Predict(const float* features, uint32_t featureCount, const unsigned char* models,
                                        uint32_t modelLength, float* out) {
  if (out == nullptr) return 3;
  uint32_t result = 0;
  for (unsigned k = 0; k < 3; ++k) {
    // The offset is computed in 64 bits. A null base is passed on as null, so that the evaluator
    // refuses it instead of receiving an offset from null.
    const unsigned char* model = models ? models + static_cast<uint64_t>(k) * modelLength : nullptr;
    // Goes on after a failure, so all three outputs get a score or a marker.
    if (_Predict(features, featureCount, model, modelLength, out + k) != 0) result = 3;
  }
  return result;
}

uint32_t QFXESpoofPredictINT16::_PredictWithRatios(const float* features, uint32_t featureCount,
                                                   const unsigned char* model, uint32_t modelLength, float* out) {
  if (features == nullptr || model == nullptr || out == nullptr) return 3;
  float score = 0.0f;
  QN::ByteReader rows(model, modelLength);
  for (uint32_t r = 0; r < modelLength / kRowBytes; ++r) {
    ModelNode node;
    ParseRow(rows, node);
    float f;
    if (node.featureIndex == 0) {
      *out = 0.0f;
      return 3;
    }
    // An index within the vector is a plain feature. A larger one packs two indices, numerator in
    // the upper 16 bits. With 855 features, 196613 = 3 x 65536 + 5 means feature 3 divided by
    // feature 5.
    if (node.featureIndex <= featureCount) {
      f = features[node.featureIndex - 1];
    } else {
      const uint32_t hi = node.featureIndex >> 16;
      const uint32_t lo = node.featureIndex & 0xFFFFu;
      if (hi == 0 || hi > featureCount || lo == 0 || lo > featureCount) {
        *out = 0.0f;
        return 3;
      }
      f = features[hi - 1] / features[lo - 1];
    }
    // A quotient of 0 / 0 is NaN and counts as below, while a positive number over zero is
    // infinite and passes any finite threshold. A NaN threshold selects the upper value here, but
    // the lower one in _Predict.
    score += (node.threshold > f || f != f) ? node.valueBelow : node.valueAtOrAbove;
  }
  *out = score;
  return 0;
}

uint32_t QFXESpoofPredictINT16::PredictWithRatios(const float* features, uint32_t featureCount,
                                                  const unsigned char* models, uint32_t modelLength, float* out) {
  if (out == nullptr) return 3;
  uint32_t result = 0;
  for (unsigned k = 0; k < 3; ++k) {
    const unsigned char* model = models ? models + static_cast<uint64_t>(k) * modelLength : nullptr;
    if (_PredictWithRatios(features, featureCount, model, modelLength, out + k) != 0) result = 3;
  }
  return result;
}

ScoreTransformINT16::~ScoreTransformINT16() { Free(); }

// Clearing the pointers allows repeated calls and makes GetTransformedScore return -1 until new
// tables are loaded.
void ScoreTransformINT16::Free() {
  QFX::FreeBuffer(thresholds);
  QFX::FreeBuffer(values);
  thresholds = nullptr;
  values = nullptr;
}

uint32_t ScoreTransformINT16::SplitTables(const unsigned char* table, uint64_t size, int32_t n) {
  // The table holds n thresholds followed by n values, four bytes each. For n = 3 the thresholds
  // fill bytes 0 to 11 and the values bytes 12 to 23. A refusal here leaves the tables loaded
  // earlier as they are.
  if (table == nullptr || n < 2 || 8ull * static_cast<uint32_t>(n) > size) return 3;
  QN::ByteReader in(table, size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(size));
  Free();
  // Stays 0 until both arrays are filled, so a failed allocation leaves an empty transform.
  count = 0;
  thresholds = QFX::AllocZeroedElements<float>(static_cast<uint64_t>(n));
  values = QFX::AllocZeroedElements<float>(static_cast<uint64_t>(n));
  if (thresholds == nullptr || values == nullptr) {
    Free();
    return 1;
  }
  for (int32_t i = 0; i < n; ++i) thresholds[i] = in.LeF32();
  for (int32_t i = 0; i < n; ++i) values[i] = in.LeF32();
  count = n;
  return 0;
}

// A step lookup over ascending thresholds, without interpolation. With thresholds 0, 10, 20, 30
// and values 1, 2, 3, 4, a raw score of 5 gives 1, 15 gives 2, 20 gives 3 and 30 gives 4. The
// first threshold is not consulted, so scores below it also get the first value.
int32_t ScoreTransformINT16::GetTransformedScore(float raw) const {
  const int32_t n = count;
  if (n < 2 || thresholds == nullptr || values == nullptr) return -1;
  float v;
  if (!(raw < thresholds[n - 1])) {  // also NaN
    v = values[n - 1];
  } else if (raw < thresholds[1]) {
    v = values[0];
  } else {
    // The score is known to lie between threshold 1 and the last one, so the downward search can
    // stop at 1 without testing it.
    int32_t k = n - 2;
    while (k > 1 && raw < thresholds[k]) --k;
    v = values[k];
  }
  return QFX::FloatToInt32(v);
}

// Compares as unsigned, so -1 ranks above every other score. For 10, 30, 20 the result is index 2.
// For -1, 40, 60 it is also index 2, the 60, where a signed median would pick 40.
unsigned SpoofMedianIndex(int32_t s0, int32_t s1, int32_t s2) {
  const uint32_t t0 = static_cast<uint32_t>(s0), t1 = static_cast<uint32_t>(s1), t2 = static_cast<uint32_t>(s2);
  if (t0 >= t1) {
    if (t0 < t2) return 0;
    return (t1 <= t2) ? 2 : 1;
  }
  if (t1 < t2) return 1;
  return (t0 > t2) ? 0 : 2;
}

uint32_t PredictSpoofScore(eSpoofData* data, SpoofEvaluator evaluator) {
  if (data == nullptr) return 3;
  // Missing models count as nothing to do: success, with the score left as the caller set it.
  if (data->models == nullptr) return 0;
  data->score = -1;
  // Sixteen bytes are two threshold and value pairs, the least that SplitTables accepts.
  if (data->scoreTables == nullptr || data->tableLength < 16) return 3;
  QFXESpoofPredictINT16* predictor = new QFXESpoofPredictINT16();
  ScoreTransformINT16* transform = new ScoreTransformINT16();
  uint32_t result = 0;
  float raw[3] = {0.0f, 0.0f, 0.0f};
  int32_t t[3] = {-1, -1, -1};
  if (predictor == nullptr || transform == nullptr) {
    result = 1;
  } else {
    result = (evaluator == SpoofEvaluator::Plain)
                 ? predictor->Predict(data->features, data->featureCount, data->models, data->modelLength, raw)
                 : predictor->PredictWithRatios(data->features, data->featureCount, data->models, data->modelLength,
                                                raw);
    const int32_t pairs = data->tableLength / 8;
    const uint32_t tableLength = static_cast<uint32_t>(data->tableLength);
    // One transform object serves all three tables, since SplitTables frees the previous one. The
    // loop stops at the first failure, and then no score is published.
    for (unsigned k = 0; k < 3 && result == 0; ++k) {
      result = transform->SplitTables(data->scoreTables + static_cast<uint64_t>(k) * tableLength, tableLength, pairs);
      if (result == 0) t[k] = transform->GetTransformedScore(raw[k]);
    }
  }
  if (result == 0) {
    const unsigned s = SpoofMedianIndex(t[0], t[1], t[2]);
    // Both numbers come from the same model, so the raw score always belongs to the reported one.
    data->score = t[s];
    data->rawScore = raw[s];
  }
  delete predictor;
  delete transform;
  return result;
}

SpoofModelSet::~SpoofModelSet() { Release(); }

// Both readers call this first, so a refused file leaves the set empty and not holding the
// previous models.
void SpoofModelSet::Release() {
  QFX::FreeBuffer(models);
  QFX::FreeBuffer(tables);
  models = nullptr;
  tables = nullptr;
  modelLength = tableLength = version = 0;
}

namespace {

using namespace spoofmodel;

struct SectionHeader {
  uint32_t version, crc, modelLength, tableLength, kind;
};

// The header of the section at `at`; all zero (refused by every check) past the file.
SectionHeader ReadHeader(const unsigned char* file, uint64_t size, uint64_t at) {
  QN::ByteReader in(file, size > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(size));
  if (at > in.Size() || !in.Seek(static_cast<size_t>(at))) return SectionHeader{};
  // The fields read sit at bytes 4, 12, 16, 20 and 24 of the 28-byte header; the words at 0 and 8
  // are skipped.
  in.Skip(4);
  const uint32_t version = in.Le32();
  in.Skip(4);
  // Braces guarantee evaluation from left to right, so the reads follow the file order. The same
  // calls as function arguments would have no fixed order.
  const SectionHeader h{version, in.Le32(), in.Le32(), in.Le32(), in.Le32()};  // in order
  return in.Ok() ? h : SectionHeader{};
}

// The shared size rule: 3 sections of 28 + M + T bytes inside the buffer, and a table of
// two pairs at least. Computed in 64 bits, before any CRC or copy.
bool FitsThreeSections(uint64_t size, const SectionHeader& h) {
  // With M = 1600 and T = 80 a section takes 1708 bytes, so the file needs at least 5124.
  const uint64_t section = uint64_t{kHeaderBytes} + h.modelLength + h.tableLength;
  // M + T must also fit in 32 bits because the CRC calls add the two lengths as 32-bit numbers.
  if (3 * section > size || h.modelLength + uint64_t{h.tableLength} > 0xFFFFFFFFull) return false;
  return h.tableLength / 8 >= 2;
}

uint32_t CopySections(const unsigned char* file, const SectionHeader& h, SpoofModelSet& out) {
  const uint64_t section = uint64_t{kHeaderBytes} + h.modelLength + h.tableLength;
  // Both buffers are obtained before the result is touched, so running out of memory leaves it
  // empty.
  unsigned char* models = static_cast<unsigned char*>(QFX::AllocZeroed(3ull * h.modelLength, 1));
  unsigned char* tables = static_cast<unsigned char*>(QFX::AllocZeroed(3ull * h.tableLength, 1));
  if (models == nullptr || tables == nullptr) {
    QFX::FreeBuffer(models);
    QFX::FreeBuffer(tables);
    return 1;
  }
  for (uint64_t k = 0; k < 3; ++k) {
    const unsigned char* s = file + k * section;
    std::memcpy(models + k * h.modelLength, s + kHeaderBytes, h.modelLength);
    std::memcpy(tables + k * h.tableLength, s + kHeaderBytes + h.modelLength, h.tableLength);
  }
  // The set owns the buffers from here on and frees them in Release.
  out.models = models;
  out.tables = tables;
  out.modelLength = h.modelLength;
  out.tableLength = h.tableLength;
  out.version = h.version;
  return 0;
}

}  // namespace

uint32_t ReadTellisSpoofModel(const unsigned char* file, uint64_t size, SpoofModelSet& out) {
  out.Release();
  if (file == nullptr || size < kHeaderBytes) return 3;
  const SectionHeader h = ReadHeader(file, size, 0);
  // Has to precede the CRC, which reads as many bytes as the header claims.
  if (!FitsThreeSections(size, h)) return 3;
  if (h.kind != kKindWord) return 3;
  // Only the first section is checked; the other two are taken with its lengths.
  if (Get_CRC32(file + kHeaderBytes, h.modelLength + h.tableLength) != h.crc) return 3;
  return CopySections(file, h, out);
}

uint32_t ReadQuenbySASpoofModel(const unsigned char* file, uint64_t size, SpoofModelSet& out) {
  out.Release();
  if (file == nullptr || size < kHeaderBytes) return 3;
  const SectionHeader first = ReadHeader(file, size, 0);
  if (!FitsThreeSections(size, first)) return 3;
  const uint64_t section = uint64_t{kHeaderBytes} + first.modelLength + first.tableLength;
  // All three headers are checked here, unlike in ReadTellisSpoofModel. The lengths must agree
  // because section offsets and the copy rely on those of the first header.
  for (uint64_t k = 0; k < 3; ++k) {
    const SectionHeader h = ReadHeader(file, size, k * section);
    if (h.kind != kKindWord || h.tableLength > kMaxTableBytes || h.version < kMinSaVersion) return 3;
    if (h.modelLength != first.modelLength || h.tableLength != first.tableLength) return 3;
  }
  uint32_t crcTable[256];
  // The CRC table is built once and used for all three sections.
  CRC32_Init(crcTable);
  for (uint64_t k = 0; k < 3; ++k) {
    const unsigned char* s = file + k * section;
    // Each section carries the CRC of its own model and table bytes; its header is not covered.
    const uint32_t crc = ReadHeader(file, size, k * section).crc;
    if (Cal_CRC32(crcTable, s + kHeaderBytes, first.modelLength + first.tableLength) != crc) return 3;
  }
  // The reported version is that of the first section. The others need only reach the minimum and
  // may differ from it.
  return CopySections(file, first, out);
}
