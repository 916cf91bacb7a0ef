// The template spoof classifier: universal (distance from a class centre), enrolment
// (distance between two templates) and SVM scores of spoof templates, each mapped through
// a piecewise-linear table. Part of the library's surface; nothing in the engine calls it.
//
// Every buffer comes with its byte count, and every section, table and record is checked
// against it in 64 bits: a buffer that does not hold what its header says gives 3 (null
// from the factory). Codes: 0, 2 not supported, 3 missing or inconsistent input, 4
// derivation, projection, distance or SVM failure, 1 failed allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/imgmath/QFXMatrix.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/QNMemoryBase.h"
#include "engine/runtime/QuintorExport.h"

// Spoof template: 24-byte header {type, data length, score f32, 100.0 f32, 0, header
// length 24}, then the values (16-bit for type 0, f32 otherwise; type 2 holds raw
// features already).
namespace QFXSpoofTemplate {
constexpr uint32_t kHeaderBytes = 24;
QUINTOR_API uint32_t Init(unsigned char** out, uint32_t n, uint32_t type);
// count = data length / (type != 0 ? 4 : 2); values at 24, second half at 24 + count x
// (type != 0 ? 2 : 1). 3 when there is no template or its data runs past size.
QUINTOR_API uint32_t GetFeatures(const unsigned char* tpl, uint64_t size, const void** values, const void** second,
                                 uint32_t* count);
// Copies the template's data length of bytes from data into it.
QUINTOR_API uint32_t SetFeatures(unsigned char* tpl, uint64_t size, const void* data);
QUINTOR_API uint32_t FreeMem(unsigned char* tpl);
}  // namespace QFXSpoofTemplate

// Decodes hexadecimal text ('0'-'9', 'A'-'F') into 4 x length bytes of 0 or 1, most
// significant bit first; other characters write nothing and do not advance. *out is
// allocated here (QFX heap) and zeroed. 0, or 1 when it cannot be allocated.
uint32_t HexToBool(const char* text, uint32_t length, unsigned char** out);
// a = 0 gives 0; b within (-1.1921e-7, 0) divides by -1.1921e-7; b in [0, 1.1921e-7) is
// raised to 1.1921e-7.
void flt_Div(float* out, float a, float b);
// The 2n + 96 candidates of n values (n >= 24): the values, 72 quotients between the four
// groups of six leading values (every ordered pair of groups, element by element), 48
// between the three groups of eight, and guarded reciprocals of values 25 onward. Null
// when n < 24 or the buffer cannot be had; *outCount gets 2n + 96.
float* DeriveFeatsFLT(const float* values, uint32_t n, uint32_t* outCount);
// The 16-bit twin of DeriveFeatsFLT (mantissas and shifts), kept for completeness.
uint32_t DeriveFeatsINT16(const short* values, uint32_t n, short* mant, int* shift, uint32_t* outCount);
uint32_t DeriveFeatsINT16(const short* values, uint32_t n, short* mant, int* shift);

// The integer score of a piecewise-linear table: interpolated, the last slope beyond the
// last threshold, V[0] at or below T[0]; + 0.49999999 in double, truncated, capped.
int32_t SpoofTableScore(const float* T, const float* V, uint32_t n, float raw);

class QFXIsSpoofAPIINT16 : public QN::MemoryBase_1 {
 public:
  virtual ~QFXIsSpoofAPIINT16() = default;
  virtual uint32_t Matcher(const unsigned char* a, const unsigned char* b, uint32_t length, int& score) = 0;
  virtual uint32_t Matcher(const unsigned char* tpl, uint32_t length, int& score) = 0;
  virtual uint32_t MatcherSVM(unsigned char* a, unsigned char* b, int& score) = 0;
  virtual uint32_t MatcherSVM(unsigned char* tpl, uint32_t length, int& score) = 0;
  virtual float GetDistanceSq() = 0;
};

class QFXIsSpoofINT16 : public QFXIsSpoofAPIINT16 {
 public:
  QFXIsSpoofINT16(unsigned char* svmModel, uint64_t svmSize, unsigned char* universalModel, uint64_t universalSize,
                  unsigned char* svmTable, uint64_t tableSize);
  ~QFXIsSpoofINT16() override = default;
  bool IsValid() const { return valid_; }

  uint32_t Matcher(const unsigned char* a, const unsigned char* b, uint32_t length, int& score) override;
  uint32_t Matcher(const unsigned char* tpl, uint32_t length, int& score) override;
  uint32_t MatcherSVM(unsigned char* a, unsigned char* b, int& score) override;
  uint32_t MatcherSVM(unsigned char* tpl, uint32_t length, int& score) override;
  float GetDistanceSq() override { return dist_; }

  // The template's class-space vector into v (F values).
  uint32_t Tplate2Class(const unsigned char* tpl, uint64_t size, QFXMatrix<float>& v);
  // Mean squared difference of two equal-length vectors; 4 when empty or unequal.
  uint32_t DistanceSq(QFXMatrix<float>& a, QFXMatrix<float>& b);
  // Stores -1 and nothing else.
  uint32_t DistanceSq(QFXMatrix<float>& a);

 private:
  uint32_t XformFeats(const float* raw, QFXMatrix<float>& v);

  const unsigned char* svmModel_;
  uint64_t svmSize_;
  bool valid_ = false;
  float dist_ = -1.0f;
  // The universal model and the SVM table over their sizes, and where their parts lie.
  QN::ByteReader universal_;
  QN::ByteReader table_;
  size_t centre_ = 0;
  size_t projection_ = 0;
  const char* maskText_ = nullptr;
  uint32_t maskLength_ = 0;
  uint32_t F_ = 0, F0_ = 0;
  size_t table1_ = 0;
  uint32_t n1_ = 0;
  size_t table2_ = 0;
  uint32_t n2_ = 0;
  size_t table3_ = 0;
  uint32_t n3_ = 0;
};

// The singleton; an existing one is returned unchanged. A wrong kind word marks that
// buffer's first word 0xFFFFFFFF and gives null, as does a buffer too small for its header.
QUINTOR_API QFXIsSpoofAPIINT16* GetQFXIsSpoof(unsigned char* svmModel, uint64_t svmSize,
                                              unsigned char* universalModel, uint64_t universalSize,
                                              unsigned char* svmTable, uint64_t tableSize);
QUINTOR_API int DestroyQFXIsSpoof();

// The two-class RBF support-vector predictor over the 0xDEADDEAD model layout.
namespace SVM {
// 0; 1 wrong kind word; 2 allocation; 3 a model that does not fit its size.
uint32_t Initialize(const unsigned char* model, uint64_t size);
// 1 for no features; else the predictor's result (1 for a count other than F).
uint32_t Predict(const float* features, uint32_t n, float* out);
void Close();
uint32_t FeatureCount();
}  // namespace SVM

namespace svmPredictorLib {
class cSVM {
 public:
  // Scales each feature to [-1, 1] by the model's minimum and maximum and gives
  // -(decision value).
  static uint32_t predict(const float* features, uint32_t n, float* out);
};
}  // namespace svmPredictorLib
