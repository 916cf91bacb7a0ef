// Finger placement check of the Quenby SA line on the four presence planes (lit, dark, lit,
// dark): rows, bands and windows placed by the sensor's calibration block compare the lit
// and dark frames; seven conditions decide. The last run's values stay in the detector.
#pragma once

#include <cstdint>

namespace r66pd {
// Offsets in the calibration block.
constexpr uint32_t kCentreRow = 11, kSideCol = 17, kCentreCol = 19, kTopRow = 20, kBottomRow = 21,
                   kEdgeCol = 22, kCheckCol = 23, kRowOrigin = 24;
constexpr uint32_t kBlockBytes = 48, kCopiedBytes = 46;

// Whether every window the block places lies inside a stack of W x H pixels (quad rows
// and columns of 2 x 2 pixels). Calibration outside this would read past the planes.
bool BlockFits(const unsigned char* block, uint32_t width, uint32_t height);

// The three band profiles (top, middle, bottom) over all quad columns, one sample at a time;
// the detector's vectorised form must equal it.
void BandProfilesScalar(const unsigned char* stack, uint32_t width, uint32_t height, uint32_t centreRow,
                        int16_t* top, int16_t* middle, int16_t* bottom);
void BandProfiles(const unsigned char* stack, uint32_t width, uint32_t height, uint32_t centreRow, int16_t* top,
                  int16_t* middle, int16_t* bottom);
// The texture sums S and T over the centre region, scalar and vectorised.
void TextureSumsScalar(const unsigned char* stack, uint32_t width, uint32_t height, uint32_t centreRow,
                       uint32_t centreCol, int32_t* S, int32_t* T);
void TextureSums(const unsigned char* stack, uint32_t width, uint32_t height, uint32_t centreRow,
                 uint32_t centreCol, int32_t* S, int32_t* T);
}  // namespace r66pd

template <uint32_t W, uint32_t H, uint32_t N>
class R66_PD {
 public:
  static_assert(N == 4, "two lit and two dark planes");
  static constexpr uint32_t kQuadCols = W / 2, kQuadRows = H / 2;

  // True when the finger lies well placed; present is set on every call. Without a block,
  // or with one that does not fit the stack, nothing is read and the result is false.
  bool IsFingerPlacedWell(const unsigned char* stack, bool& present);

  const unsigned char* params = nullptr;  // the calibration block, not owned
  bool bandOk = false, checkAOk = false, checkBOk = false, checkCOk = false, present = false, rowsOk = false,
       textureOk = false;
  int32_t centreSum = 0, sideSum = 0;
  float rowCentre = 0, rowUpperNear = 0, rowUpperFar = 0, rowLowerNear = 0, rowLowerFar = 0;
  uint32_t edgeSum = 0, checkSumA = 0, checkSumB = 0, checkSumC = 0;
  float textureRatio = 0;
};

extern template class R66_PD<264, 208, 4>;
extern R66_PD<264, 208, 4> g_R66_PD;
