// QFXB9INT16: composite generation 9. Fuses the registered 8-bit planes of one capture
// (one per lighting state) into one 8-bit fingerprint image through the dual-tree wavelet
// transform: best plane at level 3, phase alignment onto it, orientation and plane
// weights, coefficient normalisation, reconstruction without low-pass and post-processing
// to 0..255 with 254 outside the finger.
//
// One instance serves one run: construct, Process, destroy. Results go into the caller's
// Details_V1INT16; the caller releases them with DestroyYHYL and the record's destructor.
// Process returns 0, 1 (an allocation of stage 1) or 4 (any later stage, or a refused
// configuration). Every successful stage is timed into LogTime under "B9".
#pragma once

#include <cstdint>

#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXWaveletINT16.h"
#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXQuad.h"
#include "engine/imgmath/QFXVector.h"
#include "engine/runtime/QNMemoryBase.h"

class QFXB9INT16 : public QN::MemoryBase_1 {
 public:
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t planeCount = 0;
  uint32_t levelCount = 3;
  uint32_t targetLevel = 3;
  uint32_t startLevel = 2;
  uint32_t orientationCount = 6;
  uint32_t orientationBoxSize = 9;
  uint32_t phaseBoxSize = 5;
  uint32_t bestPlane = 0;
  uint32_t anisotropyGain = 5;
  uint32_t weightMethod = 0;
  uint32_t weightPower = 2;
  uint32_t planeWeightBoxSize = 5;
  uint32_t softMaskSize = 5;
  uint32_t targetMaskErodeSize = 0;
  uint32_t maskPixelCount = 0;
  uint32_t dilateSize = 3;
  uint32_t backgroundBoxSize = 21;
  uint32_t gainLimit = 16384;
  uint32_t gainShift = 14;
  uint32_t floorDivisor = 30;
  uint32_t meanMagnitude = 0;
  QFXMatrix<unsigned char>* mask = nullptr;  // the configuration's, borrowed

  QFXB9INT16() = default;
  ~QFXB9INT16();
  QFXB9INT16(const QFXB9INT16&) = delete;
  QFXB9INT16& operator=(const QFXB9INT16&) = delete;

  // The whole run over width x height x planeCount bytes (sizes from the configuration).
  unsigned Process(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details);

  // Stages in the order Process calls them; 0 on success.
  unsigned Init(Config_V1INT16* config, Details_V1INT16* details);
  unsigned PerformDecomposition(QFXCube<unsigned char>* stack);
  unsigned GenerateMask_V0(QFXCube<short>* low, QFXMatrix<unsigned char>* in, QFXMatrix<unsigned char>* out);
  unsigned CreateTargetLev(Details_V1INT16* details);
  unsigned FindBestPlane(unsigned& index);
  unsigned GeneratePhaseCorrectionMap();
  unsigned PrepareAnisotropicData(Details_V1INT16* details);
  unsigned AnisotropicFilter(Details_V1INT16* details);
  unsigned NormalizeOutputCoefficients(Details_V1INT16* details);
  unsigned Reconstruction(Details_V1INT16* details, Config_V1INT16* config);
  unsigned PostProcess(Details_V1INT16* details, Config_V1INT16* config);
  unsigned MemoryRelease();

  // The best plane among planes 2 and up (0 for fewer than three planes).
  unsigned FindBestPlanePolTIR(unsigned& index);
  // Single-plane entry without an image: both drop the record's level quads and low cube.
  unsigned InitPlane(Config_V1INT16* config, Details_V1INT16* details);
  unsigned ProcessPlane(unsigned char* plane, Config_V1INT16* config, Details_V1INT16* details);

  // Low limit: the first histogram bin (values >> (gainShift - q) when gainShift > q) at
  // which the running count of masked pixels exceeds 1 %; left as it was when none below
  // 2^q does. False when mask and image differ in count (or q is beyond 16 bits).
  bool StretchLim(QFXMatrix<short>* image, int& low, uint16_t q, QFXMatrix<unsigned char>* mask);
  // The same over every element; false when gainShift exceeds q.
  bool StretchLim(QFXVector<short>* image, int& low, uint16_t q);
  // Grey erosion with an n x n window over a zero border (n = 0: all 255); out may be in.
  bool Erode(QFXMatrix<unsigned char>* out, QFXMatrix<unsigned char>* in, unsigned n);
  bool Erode(QFXMatrix<short>* out, QFXMatrix<short>* in, unsigned n);
  // out[i] = low byte of trunc(min(in * scale, scale)), negative products 0.
  unsigned Im2uint8(unsigned char* out, QFXMatrix<short>* in, float scale);

  bool Verify_CreateImagePlane() { return true; }
  bool Verify_CreateImageStack() { return true; }
  bool Verify_PerformDecomposition() { return true; }
  bool Verify_GenerateMask_V0() { return true; }
  bool Verify_CreateTargetLev() { return true; }
  bool Verify_FindBestPlane() { return true; }
  bool Verify_GeneratePhaseCorrectionMap() { return true; }
  bool Verify_PrepareAnisotropicData() { return true; }
  bool Verify_AnisotropicFilter() { return true; }
  bool Verify_NormalizeOutputCoefficients() { return true; }
  bool Verify_Reconstruction() { return true; }
  bool Verify_PostProcess() { return true; }

  // Working objects, readable by tests between stages.
  QFXWaveletINT16* wavelet = nullptr;
  QFXQuad<short>** levelBands = nullptr;      // copy of the details array (quads not owned)
  QFXCube<short>* lowCube = nullptr;          // the details record's (not owned)
  QFXCube<short>** compositeBands = nullptr;  // levelCount entries, null below startLevel
  QFXMatrix<unsigned char>* targetMask = nullptr;
  QFXMatrix<short>* softMask = nullptr;
  QFXQuad<short>* targetBands = nullptr;      // not owned
  QFXQuad<short>* targetMagnitudes = nullptr;  // not owned
  QFXCube<short>* orientationShare = nullptr;
  QFXQuad<short>* phaseMap = nullptr;
  QFXCube<short>* orientationWeights = nullptr;
  QFXCube<short>* planeWeights = nullptr;
  QFXCube<short>* compositeTarget = nullptr;  // not owned

 protected:
  // CreateTargetLev, with or without the target mask on the level-3 bands.
  unsigned CreateTargetLevel(Details_V1INT16* details, bool maskTargetBands);

 private:
  // The plane of the highest masked mean magnitude among planes first and up.
  unsigned FindBestPlaneFrom(uint32_t first, unsigned& index);
  void ReleaseWorking();
  void ReleaseBands();
  uint32_t levelArraySize_ = 0;  // entries of levelBands and compositeBands
};

// The post-processing every generation shares, in place on a reconstruction: background by
// a 3-row x `dilate`-column grey dilation and a `box` mean, the residue below it stretched to
// Q(q), the low limit under the percentile mask (0 when its count differs), and the mapping
// to 0..255 with 254 outside `detailsMask`. 0, or 4 for missing or mismatched planes.
struct CompositePostParams {
  unsigned dilate;
  unsigned box;
  unsigned q;       // Q of the stretch
  unsigned histoQ;  // Q of the percentile histogram
  bool olderBox;    // QFXMathINT16__BoxFilterRS in place of the member box filter
  QFXMatrix<unsigned char>* percentileMask;
  uint32_t meanMagnitude;
  uint32_t floorDivisor;
};
unsigned CompositePostProcess(QFXMatrix<short>* image, QFXMatrix<unsigned char>* detailsMask,
                              const CompositePostParams& params);

// Post-processing with every constant passed in: 3 x 3 dilation, the older box filter, the
// percentile under percentileMask (low limit 0 when its count differs from the image's).
// 0 on success, 4 when the record holds no output or mask.
unsigned QFXB9INT16__PostProcess(Details_V1INT16* details, Config_V1INT16* config, unsigned window,
                                 unsigned boxSize, unsigned q, QFXMatrix<unsigned char>* percentileMask,
                                 unsigned meanMagnitude, unsigned floorDivisor);

// The plane measure (MinMaxMean in mode 3) of every cube of the magnitude quad into the
// planes of out, taken over views of at most six cubes: each cube's measure depends on that
// cube alone, so a stack of any size gets what a stack of six or fewer would.
bool CompositePlaneMeasure(QFXCube<short>* out, QFXQuad<short>* magnitudes);

// The plane weights every generation makes: the plane measure of the magnitudes into a fresh
// planeWeights of columns x rows x planes (magnitudes is cleared once read), smoothed by a
// boxSize box (0: not), then each plane divided by the sum of all. 0, or 4.
// The gain of the target level on every orientation plane of the composite's bands from
// startLevel up, rescaled bilinearly to each other level's size. 0, or 4.
unsigned ApplyCompositeGain(QFXCube<short>** compositeBands, uint32_t startLevel, uint32_t levelCount,
                            uint32_t targetLevel, uint32_t width, uint32_t height, QFXMatrix<short>* gain);

unsigned CompositePlaneWeights(QFXCube<short>*& planeWeights, QFXQuad<short>*& magnitudes, uint32_t columns,
                               uint32_t rows, uint32_t planes, uint32_t boxSize);
