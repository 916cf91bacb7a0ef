/*
 * Supplies the settings record with its constant tables, its two option presets, the release of
 * its owned buffers and the 12-pixel block count by which a caller's maps are laid out.
 */
#include "engine/matcher/FingerProcess.h"

const int32_t Constants_DX_1[10] = {1, 1, 0, -1, -1, -1, 0, 1, 1, 1};
const int32_t Constants_DY_1[10] = {0, -1, -1, -1, 0, 1, 1, 1, 0, -1};
const int32_t Constants_lp1[5] = {1, 1, 1, 1, 1};
const int32_t Constants_lp2[5] = {1, 4, 4, 4, 1};
const int32_t Constants_lp3[5] = {1, 4, 12, 4, 1};

// Rows 0 and 4 share one table, as do rows 1 and 3, so the kernel is symmetric; its 25 weights add
// up to 60.
FingerProcess::FingerProcess()
    : periodKernelRows{Constants_lp1, Constants_lp2, Constants_lp3, Constants_lp2,
                       Constants_lp1} {}

FingerProcess::~FingerProcess() {
  delete[] presetMinutiae;
  delete[] cellMask;
}

void FingerProcess::applyOptionFlags(int flags) {
  if (flags & 0x4) {
    fftPrefilter = 0;
    localNormalization = 0;
    openingPrefilter = 0;
    keepNormalizedImage = 0;
    noiseRegionThreshold = 150;
    simpleBackground = 1;
    darkThreshold = 92;
    rangeThreshold = 27;
    rowSubsampling = 1;
    neighborImagePath = 1;
    checkerboardPeriod = 1;
    unreadFlag5 = 1;
    keepShortEndings = 1;
    sortMinutiae = 0;
    mixWeight = 250;
    gaborOffset = 119;
    gaborShift1 = 5;
    gaborShift2 = 11;
  }
  if (flags & 0x2) {
    fftPrefilter = 1;
    localNormalization = 0;
    openingPrefilter = 0;
    keepNormalizedImage = 1;
    noiseRegionThreshold = 30;
    simpleBackground = 1;
    darkThreshold = 92;
    rangeThreshold = 27;
    rowSubsampling = 1;
    neighborImagePath = 1;
    checkerboardPeriod = 1;
    unreadFlag5 = 1;
    keepShortEndings = 1;
    sortMinutiae = 0;
    mixWeight = 100;
    gaborOffset = 136;
    gaborShift1 = 7;
    gaborShift2 = 6;
    // The one field that flag 0x4 leaves alone: with 0x4 by itself the mix keeps its earlier
    // value, 151 by default.
    fftMix = 170;
  }
}

// Rounds up, so 12 pixels give 1 block and 13 give 2; a null pointer skips that result.
void FingerProcess::getBlockDimensions(int width, int height, int* bx, int* by) {
  if (bx) *bx = (width - 1) / 12 + 1;
  if (by) *by = (height - 1) / 12 + 1;
}
