// QFXWaveletINT16: the object through which the composites use the wavelet transform.
// It records the plane stack's sizes and the caller's coefficient buffers and containers,
// decomposes the stack, allocates the composite's own sub-band cubes and rebuilds the
// composite image, writing the coefficients' Q into the containers' qshift.
//
// Ownership: the caller owns the input stack, the YL and sub-band buffers given to the
// recording Init, the quads and cube over them, the cube array of AllocateHigh and the
// cubes placed in it, and the output matrix. The wrapper owns highReal/highImag (released
// by DestroyMemory or the destructor) and the buffers its self-allocating Init made
// (released by the destructor or a later self-allocating Init).
#pragma once

#include <cstdint>

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXQuad.h"
#include "engine/runtime/QNMemoryBase.h"

class QFXWaveletINT16 : public QN::MemoryBase_1 {
 public:
  uint32_t startLevel = 2;         // first level whose sub-bands are stored
  short* yhReal = nullptr;         // stored sub-bands of all planes, stack layout
  short* yhImag = nullptr;
  short* ylData = nullptr;         // level-3 low-pass of all planes
  short* highReal = nullptr;       // composite sub-band cubes (owned)
  short* highImag = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t planeCount = 0;
  int32_t orientationCount = 0;    // sub-bands per level, 6
  int32_t levelCount = 0;          // 3
  int32_t yhQShift[3] = {0, 0, 0};  // Q of the sub-bands of levels 1, 2, 3
  int32_t ylQShift = 0;             // Q of the low-pass, 3
  QFXQuad<short>** yhQuads = nullptr;  // caller's array of levelCount quads
  QFXCube<short>** ylCube = nullptr;   // caller's location of the low-pass cube

  QFXWaveletINT16() = default;
  ~QFXWaveletINT16();
  QFXWaveletINT16(const QFXWaveletINT16&) = delete;
  QFXWaveletINT16& operator=(const QFXWaveletINT16&) = delete;

  // Recording form: stores everything, allocates nothing; true.
  bool Init(int width, int height, int planeCount, int levelCount, int orientationCount, QFXQuad<short>** quads,
            QFXCube<short>** lowCube, short* lowBuffer, short* bandReal, short* bandImag);
  // Self-allocating form: buffers from KALQBDalloc, the low-pass cube (width/4 x height/4 x
  // planeCount) into *lowCube and the sub-band quads into quads[0 .. levelCount - 1] (null
  // below startLevel - 1). False (nothing allocated or stored) for sizes the transform
  // refuses, a start level KALQBDalloc refuses, null locations, a failed allocation or a
  // misaligned buffer.
  bool Init(int width, int height, int planeCount, int levelCount, QFXQuad<short>** quads, QFXCube<short>** lowCube);
  // Decomposes the 8-bit stack into the recorded buffers with top and high shifts of 12,
  // sets the Q fields and labels the containers; false when the scratch cannot be had or
  // the transform refuses.
  bool KALQBDecom(const uint8_t* stack);
  // Labels every low-pass plane with ylQShift and every sub-band matrix of the stored
  // levels with the level-3 yhQShift; true.
  bool SetYQ(QFXQuad<short>** quads, QFXCube<short>* lowCube);
  // Zero-filled highReal/highImag for the stored levels (a start level outside 1..3
  // becomes 2) and one new cube per stored level in cubes (null below startLevel); a pair
  // left from an earlier call is released first. False on a failed allocation, a null
  // array or sizes not recorded.
  bool AllocateHigh(QFXCube<short>** cubes);
  // Rebuilds width x height values into output->real from the sub-bands of the cube at
  // startLevel - 1 (and the low-pass of lowMatrix->real when it has one), labelled with that
  // cube's first plane's qshift. False, output untouched, when the output holds fewer than
  // width x height values or none, the cubes do not hold the stored levels' layout, the
  // scratch cannot be had or the inverse refuses.
  bool KALQBRecon(QFXCube<short>** cubes, QFXMatrix<short>* lowMatrix, QFXMatrix<short>* output);
  bool DestroyMemory();
  void GetLastYScaleValues(short** a, short** b, short** c, unsigned* na, unsigned* nb, unsigned* nc);
  bool KALQBBench(const uint8_t* image);
  // One plane into the places the stack layout gives plane `index` (its low-pass, its
  // level-2 and level-3 sub-bands), so decomposing every plane in turn fills the buffers as
  // KALQBDecom does. False for an index outside the stack or a refused transform.
  bool KALQBDecomPlane(const uint8_t* plane, int index);

 private:
  void SetQFields();
  void ReleaseOwnBuffers();
  bool ownsCoefficients_ = false;  // ylData/yhReal/yhImag came from the self-allocating Init
};

// Placeholder kept for its interface.
class QFXWaveletPlane : public QN::MemoryBase_1 {
 public:
  QFXWaveletPlane() = default;
  ~QFXWaveletPlane() = default;
  // 3 when a side is not a multiple of 8; otherwise stores the three values and gives 0.
  int Init(int width, int height, int a, int b, int c);
  int DestroyMemory() { return 0; }
  int TopLevelFilter() { return 0; }
  int NLevelFilter() { return 0; }
  int Decompose() { return 0; }

  int values[3] = {0, 0, 0};
};
