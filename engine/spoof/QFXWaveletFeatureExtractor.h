// The wavelet feature extractors: six statistics in a fixed order into consecutive ranges
// of one feature vector (483 values on the Tellis line, 651 on the Quenby line). Tellis
// runs them one after the other and times each step; Quenby hands them, item by item, to
// the engine's worker scheduler.
#pragma once

#include <cstdint>

#include "engine/runtime/QNMemoryBase.h"
#include "engine/spoof/QFXWaveletFeatureAlgos.h"

namespace spoofwavelet {
constexpr unsigned kRecords = 6;  // phase, magnitude fraction, energy, rel. direction, rel. energy, edge
}  // namespace spoofwavelet

class QFXWaveletFeatureExtractorINT16 : public QN::MemoryBase_1 {
 public:
  // Null when the records cannot be allocated.
  static QFXWaveletFeatureExtractorINT16* getInstance();
  static int Destroy();  // 1 in every case

  WFEParameter* GetParameterList() { return m_pParams; }
  uint32_t getNumberOfFeatures() const { return m_nFeatures; }
  // divisors: one per image of the coefficient quad (exposures), or null for none. 0, or
  // the first non-zero statistic result (later ranges stay as they were).
  uint32_t extract(QFXQuad<short>* coef, QFXQuad<short>* mag, QFXQuad<short>* frac, QFXCube<short>* images,
                   QFXMatrix<unsigned char>* mask, QFXCube<unsigned char>* regions, float* features,
                   const int32_t* divisors);

  ~QFXWaveletFeatureExtractorINT16();

 private:
  QFXWaveletFeatureExtractorINT16() = default;
  bool Build();

  static QFXWaveletFeatureExtractorINT16* m_Instance;
  WFEParameter* m_pParams = nullptr;
  uint32_t m_nFeatures = 0;
};

class QFXWaveletFeatureExtractorMINT16 : public QN::MemoryBase_1 {
 public:
  static QFXWaveletFeatureExtractorMINT16* getInstance();
  static int Destroy();

  WFEParameter* GetParameterList() { return m_pParams; }
  uint32_t getNumberOfFeatures() const { return m_nFeatures; }
  // 0, or 1 when any statistic failed; the others still run. Results do not depend on the
  // number of workers.
  uint32_t extract(QFXQuad<short>* coef, QFXQuad<short>* mag, QFXQuad<short>* frac, QFXCube<short>* images,
                   QFXMatrix<unsigned char>* mask, QFXCube<unsigned char>* regions, float* features,
                   const float* divisors);

  ~QFXWaveletFeatureExtractorMINT16();

 private:
  QFXWaveletFeatureExtractorMINT16() = default;
  bool Build();

  static QFXWaveletFeatureExtractorMINT16* m_Instance;
  WFEParameter* m_pParams = nullptr;
  uint32_t m_nFeatures = 0;
};
