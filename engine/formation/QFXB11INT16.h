// QFXB11INT16: composite generation 11, the Quenby SA spoof pipeline's composite. Like
// generations 9 and 10 it decomposes every plane, aligns phases, blends, normalises,
// reconstructs without low-pass and stretches to 0..255 with 254 off the finger; unlike
// them it picks the phase reference per target-level position among the first four planes
// and spreads most passes over parallel::s. Every pass writes only its own planes,
// positions or rows and reductions keep one entry per task index, so results do not
// depend on the number of workers.
//
// One instance serves one run. Process returns 0, 1 (an allocation of Init) or 4 (any
// later stage, or a refused configuration); each finished stage is timed under "B11".
#pragma once

#include <cstdint>

#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXWaveletINT16.h"
#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXQuad.h"
#include "engine/imgmath/QFXVector.h"
#include "engine/runtime/QNMemoryBase.h"

class QFXB11INT16 : public QN::MemoryBase_1 {
 public:
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t planeCount = 0;
  uint32_t levelCount = 3;
  uint32_t targetLevel = 3;
  uint32_t startLevel = 2;
  uint32_t orientationCount = 6;
  uint32_t unusedSetting8 = 5;  // ParseParameter entry 8; read by no stage
  uint32_t magnitudeBoxSize = 5;
  uint32_t phaseBoxSize = 5;
  uint32_t planeWeightBoxSize = 5;
  uint32_t softMaskSize = 0;
  uint32_t targetMaskErodeSize = 0;
  uint32_t erodeMaskBy11 = 11;
  uint32_t maskPixelCount = 0;
  uint32_t dilateSize = 3;
  uint32_t backgroundBoxSize = 21;
  uint32_t gainLimit = 16384;
  uint32_t gainShift = 14;
  uint32_t unusedSetting4 = 0;  // ParseParameter entry 4; read by no stage
  float lowPercentile = 0.01f;
  float highPercentile = 0.99f;
  QFXMatrix<unsigned char>* mask = nullptr;  // the configuration's, borrowed
  QFXWaveletINT16* wavelet = nullptr;
  QFXCube<short>** compositeBands = nullptr;  // levelCount entries, null below startLevel
  QFXQuad<short>** levelQuads = nullptr;      // copy of the details array (quads borrowed)
  QFXCube<short>* lowCube = nullptr;          // borrowed
  QFXMatrix<unsigned char>* targetMask = nullptr;
  QFXMatrix<short>* softMask = nullptr;
  QFXQuad<short>* targetMagnitudes = nullptr;  // borrowed
  QFXQuad<short>* targetBands = nullptr;       // borrowed
  QFXCube<short>* compositeTarget = nullptr;   // borrowed
  QFXQuad<short>* phaseMap = nullptr;
  QFXCube<short>* planeWeights = nullptr;
  float curve[5] = {0.2f, 0.45f, 0.75f, 2.0f, 0.075f};  // ParseParameter 9..13; read by no stage

  QFXB11INT16() = default;
  ~QFXB11INT16();
  QFXB11INT16(const QFXB11INT16&) = delete;
  QFXB11INT16& operator=(const QFXB11INT16&) = delete;

  unsigned Process(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details);
  // ParseParameter, then Process; windows wider than the plane they filter give 4.
  unsigned Process2(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details, int* parameters);
  void ParseParameter(int* parameters);

  unsigned Init(Config_V1INT16* config, Details_V1INT16* details);
  unsigned PerformDecomposition(QFXCube<unsigned char>* stack);
  unsigned GenerateMask_V0(QFXCube<short>* low, QFXMatrix<unsigned char>* in, QFXMatrix<unsigned char>* out);
  unsigned CreateTargetLev(Details_V1INT16* details);
  unsigned GenerateLocalPhaseCorrectionMap();
  unsigned GetPlaneWeights(Details_V1INT16* details);
  unsigned AnisotropicFilter(Details_V1INT16* details);
  unsigned NormalizeOutputCoefficients(Details_V1INT16* details);
  unsigned Reconstruction(Details_V1INT16* details, Config_V1INT16* config);
  unsigned PostProcess(Details_V1INT16* details, Config_V1INT16* config);
  unsigned MemoryRelease();

  unsigned InitPlane(Config_V1INT16* config, Details_V1INT16* details);
  unsigned ProcessPlane(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details);

  // Index of the largest a[i] / w[i] by cross products (a is overwritten); ties to the
  // lowest index.
  static unsigned FindMax4(int64_t* a, int64_t* w);
  static unsigned FindMax(float* a, float* w, unsigned n);
  static unsigned FindMax4F(float* a, float* w);

  // 11 x 11 erosion of a 0/1 mask along the flat arrays; dst may be src.
  bool ErodeBy11(QFXMatrix<unsigned char>* src, QFXMatrix<unsigned char>* dst);
  // s x s grey erosion over a zero border, capped at 255 (s = 0: all 255); dst may be src.
  bool Erode(QFXMatrix<unsigned char>* dst, QFXMatrix<unsigned char>* src, unsigned s);
  bool Erode(QFXMatrix<short>* dst, QFXMatrix<short>* src, unsigned s);
  bool Im2uint8(QFXMatrix<unsigned char>* dst, QFXMatrix<short>* src, float scale);
  bool StretchLim(QFXMatrix<short>* image, int& result, uint16_t bits, QFXMatrix<unsigned char>* mask);
  bool StretchLim(QFXVector<short>* values, int& result, uint16_t bits);

  bool Verify_CreateImagePlane() { return true; }
  bool Verify_CreateImageStack() { return true; }
  bool Verify_PerformDecomposition() { return true; }
  bool Verify_GenerateMask_V0() { return true; }
  bool Verify_CreateTargetLev() { return true; }
  bool Verify_GeneratePhaseCorrectionMap() { return true; }
  bool Verify_PrepareAnisotropicData() { return true; }
  bool Verify_AnisotropicFilter() { return true; }
  bool Verify_NormalizeOutputCoefficients() { return true; }
  bool Verify_Reconstruction() { return true; }
  bool Verify_PostProcess() { return true; }

 private:
  void ReleaseBands();
  uint32_t levelArraySize_ = 0;
};

// Tasks parallel::s gives a range of n (one when no pool runs): the size of per-task arrays.
unsigned B11TaskCount(unsigned n);
