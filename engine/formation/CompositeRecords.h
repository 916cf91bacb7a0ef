// The two records of one composite run: Config_V1INT16, the settings the caller fills, and
// Details_V1INT16, the results the composite fills and the caller, the quality map and the
// spoof code read. Every generation (9, 10, 11), the quality map and the B9 interface share
// them. Both live for one capture.
//
// Ownership: the configuration owns its mask and the optional matrices it was given or
// made. The details record owns the mask, targetMagnitudes, targetEnergy, output, lowCube,
// the levelBands array with its quads, and auxiliaryMatrix; it owns the three
// decomposition buffers too but frees them only through DestroyYHYL. The level quads and
// the low-pass cube are views: deleting them frees nothing under them.
#pragma once

#include <cstdint>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXQuad.h"
#include "engine/runtime/QNMemoryBase.h"

class QFXWaveletINT16;

class Config_V1INT16 : public QN::MemoryBase_1 {
 public:
  static constexpr uint32_t kRecordSize = 160;

  uint32_t recordSize = kRecordSize;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t planeCount = 0;
  uint32_t levelCount = 0;
  uint32_t orientationCount = 6;
  int32_t droppedPlane = -1;   // plane the caller removed from the stack, -1 for none
  int32_t requestValue = -1;   // copied from the request (the Quenby pipeline sets 3)
  uint32_t setting0 = 0;
  uint32_t setting1 = 0;
  QFXMatrix<unsigned char>* mask = nullptr;  // height x width, owned
  uint32_t setting2 = 3;
  uint32_t setting3 = 2;
  float epsilon = 0.01f;
  uint32_t setting4 = 0;
  uint32_t setting5 = 0;
  uint32_t setting6 = 7;
  uint32_t setting7 = 3;
  uint8_t invertOutput = 1;  // non-zero: every generation negates the reconstruction
  QFXMatrix<unsigned char>* auxiliaryByteMatrix = nullptr;
  QFXMatrix<unsigned char>* planeSelection = nullptr;  // optional 1 x N
  uint8_t qualityMapWanted = 0;
  uint32_t startLevel = 2;  // first level whose sub-bands are kept
  QFXMatrix<float>* auxiliaryFloatMatrix = nullptr;
  uint8_t spoofDetailsWanted = 0;
  uint32_t setting8 = 0;
  uint8_t flag0 = 0;
  uint8_t generateMask = 0;  // non-zero: the composite makes the mask instead of copying it
  uint8_t flag1 = 0;
  uint8_t* ownedByte = nullptr;

  // A width x height mask of its own: a copy of maskBuffer, or all 1 when it is null; no
  // mask when width x height is 0 (or negative).
  Config_V1INT16(int32_t width, int32_t height, int32_t planes, int32_t levels, const unsigned char* maskBuffer);
  // Copies every scalar setting; its own copy of the mask (and of a plane selection when
  // planeCount is non-zero); no auxiliary matrices and no owned byte, so that each record
  // frees only what it holds.
  explicit Config_V1INT16(const Config_V1INT16* source);
  Config_V1INT16(const Config_V1INT16&) = delete;
  Config_V1INT16& operator=(const Config_V1INT16&) = delete;
  virtual ~Config_V1INT16();

 private:
  bool ownsPlaneSelection_ = false;
};

class Details_V1INT16 {
 public:
  static constexpr int32_t kLevelSlots = 3;

  short* highRealBuffer = nullptr;  // kept sub-bands of all planes, real parts
  short* highImagBuffer = nullptr;
  short* lowBuffer = nullptr;       // low-pass planes, plane after plane
  QFXMatrix<unsigned char>* mask = nullptr;
  QFXQuad<short>* targetMagnitudes = nullptr;  // level-3 magnitudes, width/8 x height/8, 6 x planes
  QFXCube<short>* targetEnergy = nullptr;
  QFXMatrix<short>* output = nullptr;  // the composite image
  QFXCube<short>* lowCube = nullptr;   // low-pass planes (Q3), twice the level-3 size
  // One complex quad per kept level; slot 0 (level 1) stays empty with start level 2.
  QFXQuad<short>** levelBands = nullptr;
  int32_t outputColumnOffset = 0;
  int32_t outputRowOffset = 0;
  QFXMatrix<short>* auxiliaryMatrix = nullptr;
  int32_t levelSlotCount = kLevelSlots;

  Details_V1INT16();
  Details_V1INT16(const Details_V1INT16&) = delete;
  Details_V1INT16& operator=(const Details_V1INT16&) = delete;
  ~Details_V1INT16();

  // Frees the three decomposition buffers that are set and clears them; twice is harmless.
  void DestroyYHYL();
};

// What the transform and the three-slot records can hold: the composites refuse anything else
// before their first stage.
bool CompositeConfigAcceptable(const unsigned char* stack, const Config_V1INT16* c, const Details_V1INT16* d);

// Fills the record with one decomposition's buffers (level quads over the two high-band
// buffers, target magnitudes and energy, the low-pass cube, mask and output), replacing what
// a run before left; false when one cannot be had (the caller takes the record's buffers back
// out). The high and low buffers come from malloc, zeroed when asked.
bool AllocateRunBuffers(Details_V1INT16* d, uint32_t width, uint32_t height, uint32_t planes, uint32_t levels,
                        uint32_t orientations, uint32_t startLevel, bool zeroed);

// The decomposition step every generation shares: the stack through the run's wavelet into
// the level quads and the low-pass cube, then a fresh array of levelCount high-band cubes in
// compositeBands (the one a run before left, of levelArraySize entries, is freed first).
// 0; 1 for missing input or memory; 4 when the transform fails.
unsigned DecomposeStack(QFXWaveletINT16* wavelet, QFXCube<unsigned char>* stack, QFXQuad<short>** levels,
                        QFXCube<short>*& lowCube, uint32_t width, uint32_t height, uint32_t planes,
                        uint32_t levelCount, uint32_t orientations, uint32_t startLevel,
                        QFXCube<short>**& compositeBands, uint32_t levelArraySize);

// Frees the array of composite bands (levelArraySize entries) and the array of level quads
// (the quads are the record's), clearing both.
void ReleaseCompositeBands(QFXCube<short>**& compositeBands, uint32_t levelArraySize, QFXQuad<short>**& levels);

// The soft mask every generation makes, first step: the level-3 target mask as Q0 shorts in
// a fresh softMask of columns x rows. After the line's erosion, SmoothSoftMask smooths it
// with a size x size box and squares it, so that it falls to 0 at the finger's edge.
bool StartSoftMask(QFXMatrix<short>*& softMask, const QFXMatrix<unsigned char>* targetMask, uint32_t columns,
                   uint32_t rows);
bool SmoothSoftMask(QFXMatrix<short>* softMask, uint32_t size);

// The reconstruction every generation shares: the composite's bands normalised from
// startLevel and transformed back without low-pass (only the high-pass bands contribute)
// into the record's output, negated when the configuration asks. 0; 2 without a wavelet;
// 4 for missing bands or output or a failed transform; 1 when the transform's memory
// cannot be given back.
unsigned ReconstructComposite(QFXWaveletINT16* wavelet, QFXCube<short>** compositeBands, uint32_t levelCount,
                              uint32_t startLevel, Details_V1INT16* d, const Config_V1INT16* config);

// What the single-plane entries do to the record: its level quads and low cube dropped.
void DropLevelViews(Details_V1INT16* d);

template <class T>
void DeleteAndClear(T*& p) {
  delete p;
  p = nullptr;
}
