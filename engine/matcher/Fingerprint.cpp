/*
 * Turns a grey image into a minutiae record by way of normalisation, orientation and period maps,
 * a foreground cell map, one or two filter passes, thinning, feature points and ridge tracing.
 * runToSecondGabor calls analyzeQuality while the status is 0; analyzeFingerprint goes on from
 * there, frees the working arrays and sets status 2. The stages share intBuffer and two pixel
 * buffers in changing roles, as grey pixels, packed bits or skeleton bytes, so their order
 * matters. With shiftImage on, pixels and borders stay moved from initialProcessingSteps until the
 * first filter pass is done.
 */
#include "engine/matcher/Fingerprint.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/imgmath/QFXTimingLog.h"
#include "engine/matcher/BitSkeleton.h"
#include "engine/matcher/CoresDeltas.h"
#include "engine/matcher/FeaturePoints.h"
#include "engine/matcher/ImageAdaptor.h"
#include "engine/matcher/MinutiaeFinalisation.h"
#include "engine/matcher/NeighborImage.h"
#include "engine/matcher/RidgeTracing.h"
#include "engine/matcher/SkeletonCleanup.h"

namespace {

// Rounds a non-negative count up to a multiple of 4: 5 becomes 8, and 8 stays 8.
int align4(int v) { return (v + 3) & ~3; }

// Adds the time since the last mark to *slot when timings are wanted.
class StageClock {
 public:
  explicit StageClock(ExtractionTimings* t) : timings(t), last(now()) {}
  // Time since the last mark that another clock has counted.
  void skip() { last = now(); }
  // Adds to the slot instead of setting it, so a stage marked in several places sums up. The mark
  // also starts the next interval, which lets consecutive marks cover the time without gaps.
  void mark(int64_t ExtractionTimings::*slot) {
    if (!timings) return;
    const int64_t t = now();
    timings->*slot += t - last;
    last = t;
  }

 private:
  static int64_t now() { return static_cast<int64_t>(MonotonicNs()); }
  ExtractionTimings* timings;
  int64_t last;
};

}  // namespace

// Blends b into a inside foreground cells, with weight in 256ths for a, and copies b unchanged
// elsewhere. At weight 80, a = 200 and b = 100 give (100 * 176 + 200 * 80) >> 8 = 131. The result
// replaces a.
void mixImages(uint8_t* a, const uint8_t* b, int width, int height, const uint8_t* cellMap,
               int cellsX, int weight) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* cells = cellMap + (y / 4) * cellsX;
    for (int x = 0; x < width; ++x) {
      const int i = y * width + x;
      if (cells[x / 4] == 1) {
        a[i] = static_cast<uint8_t>((b[i] * (256 - weight) + a[i] * weight) >> 8);
      } else {
        a[i] = b[i];
      }
    }
  }
}

// Takes ownership of the image and of the borders, which the destructor deletes; null borders are
// replaced by a new object for the image size. The three grids round up, so a partial block, cell
// or word at the edge still counts: a width of 256 gives 22 blocks, 64 cells and 16 words.
Fingerprint::Fingerprint(GrayImage* img, FingerprintBorders* b)
    : width(img->getWidth()),
      height(img->getHeight()),
      pixelCount(img->getWidth() * img->getHeight()),
      image(img),
      status(new FingerStatus(0, 0, 0)),
      borders(b ? b : new FingerprintBorders(img->getWidth(), img->getHeight())) {
  blocksX = (width - 1) / 12 + 1;
  blocksY = (height - 1) / 12 + 1;
  blockCount = blocksX * blocksY;
  cellsX = (width - 1) / 4 + 1;
  cellsY = (height - 1) / 4 + 1;
  cellCount = cellsX * cellsY;
  wordsX = (width - 1) / 16 + 1;
  wordsY = (height - 1) / 16 + 1;
}

Fingerprint::~Fingerprint() {
  if (status->isMemoryInitialized()) freeWorkingData();
  delete status;
  delete minutiae;
  delete image;
  delete savedImage;
  delete borders;
  delete settings;
}

// ridgeBytes and valleyBytes point into pixel buffers owned by the images, so they are cleared and
// not deleted. savedImage is not touched here, and the memory flag is left for the caller to
// reset.
void Fingerprint::freeWorkingData() {
  delete[] intBuffer;
  delete[] periodMap;
  delete[] orientationMap;
  delete[] orientationVectors;
  delete[] cellMap;
  delete workImage;
  delete[] cellInts;
  intBuffer = nullptr;
  periodMap = nullptr;
  orientationMap = nullptr;
  orientationVectors = nullptr;
  cellMap = nullptr;
  workImage = nullptr;
  cellInts = nullptr;
  ridgeBytes = nullptr;
  valleyBytes = nullptr;
}

// Clearing the flag makes a second call do nothing and keeps the destructor from freeing the
// arrays again.
void Fingerprint::deleteTempData() {
  if (status->isMemoryInitialized()) freeWorkingData();
  status->setMemoryInitialized(0);
}

// Takes ownership of the record. Passing the record already held must return early, as the delete
// below would otherwise destroy the one about to be stored.
void Fingerprint::setFingerProcess(FingerProcess* s) {
  if (s == settings) return;
  delete settings;
  settings = s;
}

// Works out sizes without allocating. The int count is the largest need among the stages, because
// they take turns in one buffer. A 256 x 256 image has 4096 cells and 484 blocks, which gives 4096
// + 6 * 484 = 7000 bytes and, with 2 * cells as the largest term, 8192 ints. Either pointer may be
// null.
void Fingerprint::getTempDataSize(int w, int h, int* bytes, int* ints) {
  const int cx = (w - 1) / 4 + 1, cy = (h - 1) / 4 + 1, cells = cx * cy;
  const int wx = (w - 1) / 16 + 1, wy = (h - 1) / 16 + 1;
  const int b = ((h - 1) / 12 + 1) * ((w - 1) / 12 + 1);
  if (bytes) *bytes = align4(align4(cells) + 6 * b);
  if (ints) {
    int n = (20 * cx - 1) / 4 + 1;
    n = std::max(n, (b - 1) / 4 + 1);
    n = std::max(n, (w - 1) / 4 + 1);
    n = std::max(n, 5121);
    n = std::max(n, 2 * cells);
    n = std::max(n, 2 * b);
    // Room for a packed bit plane of 2 * h * wx bytes with more space behind it: the neighbour
    // image path keeps the plane at the start of intBuffer and hands out the bytes after it as
    // scratch.
    n = std::max(n, (2 * wx * wy - 1) / 4 + 1 + 4002 + (2 * h * wx) / 4 + 1);
    n = std::max(n, (2 * h * wx) / 4 + 1);
    *ints = n;
  }
}

// Needs settings to be set, since the neighbour tables are read from there. The arrays start
// zeroed.
void Fingerprint::initTempData() {
  workImage = new GrayImage(width, height, 6);
  cellMap = new uint8_t[cellCount]();
  cellInts = new int32_t[cellCount]();
  orientationVectors = new OVect2D[blockCount]();
  orientationMap = new uint8_t[blockCount]();
  periodMap = new uint8_t[blockCount]();
  getTempDataSize(width, height, nullptr, &intCount);
  intBuffer = new int32_t[intCount]();
  for (int k = 0; k < 10; ++k) {
    // Index distance to a neighbour in a row-major image: with a width of 256, north-east is 1 -
    // 256 = -255.
    neighborOffsets[k] = settings->neighborDX[k] + width * settings->neighborDY[k];
  }
  ridgeBytes = workImage->getImageArray();
  wordCount = wordsX * wordsY;
}

// The image content moves 6 pixels up and left of the block grid (direction +1) or back
// (-1). The pixel buffers keep their place: the bytes move instead of the pointer, and the
// d bytes before the moved view are kept aside so that moving back restores them.
void Fingerprint::shiftImages(int direction) {
  // Six rows and six pixels as one distance in bytes, 1542 for a width of 256. Both buffers must
  // have at least this much room beyond pixelCount, as either direction writes there.
  const int d = 6 * (width + 1);
  GrayImage* both[2] = {image, workImage};
  for (GrayImage* img : both) {
    uint8_t* p = img->getImageArray();
    if (direction > 0) {
      // Repeats the last d bytes behind the image first, so that the move below has defined pixels
      // to pull into the tail of the view.
      for (int k = 0; k < d; ++k) p[pixelCount + k] = p[pixelCount + k - d];
      std::memmove(p, p + d, static_cast<size_t>(pixelCount));
    } else {
      // Leaves the first d bytes as they were in the moved view; the caller must then copy
      // shiftHeads over them.
      std::memmove(p + d, p, static_cast<size_t>(pixelCount));
    }
  }
  if (direction > 0) {
    // Opposite borders change by opposite amounts, so the width and height between them stay the
    // same in both positions.
    borders->setBorders(borders->getTopBorder() - 6, borders->getBottomBorder() + 6,
                        borders->getLeftBorder() - 6, borders->getRightBorder() + 6);
  } else {
    borders->setBorders(borders->getTopBorder() + 6, borders->getBottomBorder() - 6,
                        borders->getLeftBorder() + 6, borders->getRightBorder() - 6);
  }
}

// Prepares the pixels and computes the first orientation and period maps. Afterwards workImage
// holds the normalised image, and pixels and borders are still shifted if shiftImage is on;
// runToSecondGabor moves them back.
void Fingerprint::initialProcessingSteps() {
  if (!status->isMemoryInitialized()) {
    initTempData();
    status->setMemoryInitialized(1);
  }
  uint8_t* src = image->getImageArray();
  uint8_t* work = workImage->getImageArray();
  std::memcpy(work, src, static_cast<size_t>(pixelCount));
  if (settings->openingPrefilter) {
    openingPrefiltering(src, work);
    image->normalizeGlobaly(image, settings->normMean, settings->normVariance, 256, 4000,
                            width / 4, height / 4);
  }
  workImage->normalize(workImage, settings->fftPrefilter ? 160 : 96, settings->normVariance,
                       256, 4000, width / 4, height / 4);
  // Copied before the shift, so savedImage keeps the unshifted pixel positions in which it is
  // later mixed and used to adjust the minutiae.
  if (settings->keepNormalizedImage) {
    delete savedImage;
    savedImage = new GrayImage(width, height);
    std::memcpy(savedImage->getImageArray(), work, static_cast<size_t>(pixelCount));
  }
  if (settings->shiftImage) {
    // The original keeps the d bytes before the moved view; save them for the way back.
    const int d = 6 * (width + 1);
    shiftHeads[0].assign(src, src + d);
    shiftHeads[1].assign(work, work + d);
    shiftImages(1);
  }
  // The source buffer serves as a backup of the normalised pixels while workImage is filtered. At
  // the default mix of 151, a filtered 200 over a normalised 100 gives (200 * 151 + 100 * 105) >>
  // 8 = 158.
  if (settings->fftPrefilter) {
    std::memcpy(src, work, static_cast<size_t>(pixelCount));
    fftPrefiltering(workImage, borders);
    const int mix = settings->fftMix;
    for (int i = 0; i < pixelCount; ++i) {
      work[i] = static_cast<uint8_t>((work[i] * mix + src[i] * (256 - mix)) >> 8);
    }
  }
  calculateOrientations(workImage, intBuffer, 1);
  calculateFrequency(work, periodMap, reinterpret_cast<uint8_t*>(intBuffer), 1);
  // The mixed image was wanted for the two maps alone; later stages go on with the normalised
  // pixels.
  if (settings->fftPrefilter) std::memcpy(work, src, static_cast<size_t>(pixelCount));
}

// Creates default settings if none were given, runs the first stages and decides which cells are
// foreground. It returns 0 on both paths; the outcome is in the status and the maps.
int Fingerprint::analyzeQuality() {
  StageClock clock(timings);
  if (!settings) settings = new FingerProcess();
  // Too small a cell map for the stages (5 x 5 cells): no stage runs and the template
  // stays empty.
  if (tooSmall()) {
    status->setStatus(1);
    return 0;
  }
  initialProcessingSteps();
  workImage->medianFilter(24);
  workImage->medianFilter(24);
  // These modes change the settings record itself, and the 15 is added again with each run, so a
  // record carried over to another extraction brings the raised threshold along.
  if (settings->classify || settings->placementMode) {
    settings->backgroundOffset = 400;
    settings->rangeThreshold += 15;
  }
  // A caller's mask replaces the background decision. It must hold cellCount bytes, one per 4 x 4
  // cell.
  if (settings->cellMask) {
    std::memcpy(cellMap, settings->cellMask, static_cast<size_t>(cellCount));
    GrayImage::dilateArray3(cellMap, cellsX, cellsY, 1);
  } else if (settings->simpleBackground) {
    decideBackgroundSimple(workImage, settings->darkThreshold, settings->rangeThreshold);
  } else {
    decideBackground3(workImage, orientationVectors, cellInts, settings->backgroundOffset);
  }
  decideBackgroundZones(cellMap, reinterpret_cast<int16_t*>(intBuffer), 9);
  if (settings->openingPrefilter) {
    uint8_t* work = workImage->getImageArray();
    const uint8_t* src = image->getImageArray();
    // The weights 100 and 156 add up to 256, so the brightness range is kept: 200 in work and 100
    // in src give 139.
    for (int i = 0; i < pixelCount; ++i) {
      work[i] = static_cast<uint8_t>((work[i] * 100 + src[i] * 156) >> 8);
    }
  }
  status->setStatus(1);
  clock.mark(&ExtractionTimings::frontHalf);
  return 0;
}

// Runs everything up to the filtered image, which ends up in image whether one or two passes were
// made. The minutiae object is created before the size check, so a too small image still yields an
// empty record.
void Fingerprint::runToSecondGabor() {
  if (status->getStatus() == 0) analyzeQuality();
  if (!minutiae) {
    minutiae = new Minutiae(width - borders->getLeftBorder() - borders->getRightBorder(),
                            height - borders->getTopBorder() - borders->getBottomBorder(),
                            settings->maxMinutiae);
    // One capture record with its defaults.
    minutiae->allocateFingerprintInfo(1);
  }
  if (tooSmall() || !status->isMemoryInitialized()) return;
  if (settings->localNormalization) workImage->normalizeLocaly(intBuffer);
  const int q = calculateImageQuality(cellMap, counters);
  // The quality is raised to at least 1, so an analysed image does not report 0 from a zero or
  // negative result.
  minutiae->setFingerQuality(static_cast<uint8_t>(std::max(q, 1)));
  filtering(image->getImageArray(), workImage->getImageArray(), periodMap,
            settings->gaborShift1, settings->secondPass ? 0 : 1);
  // The move back comes after the first filter pass and before savedImage is mixed in, because
  // savedImage was never shifted.
  if (settings->shiftImage) {
    shiftImages(-1);
    const int d = 6 * (width + 1);
    std::memcpy(image->getImageArray(), shiftHeads[0].data(), static_cast<size_t>(d));
    std::memcpy(workImage->getImageArray(), shiftHeads[1].data(), static_cast<size_t>(d));
    // Moves both cell arrays one row down and one cell right, which is cellsX + 1 entries. The
    // entries that would pass the end are dropped, and the first cellsX + 1 keep their old values.
    const int n = cellCount - cellsX - 1;
    if (n > 0) {
      std::memmove(cellMap + cellsX + 1, cellMap, static_cast<size_t>(n));
      std::memmove(cellInts + cellsX + 1, cellInts, static_cast<size_t>(n) * sizeof(int32_t));
    }
  }
  if (settings->keepNormalizedImage && savedImage) {
    uint8_t* s = savedImage->getImageArray();
    const uint8_t* f = image->getImageArray();
    // The setting counts in 16ths: 7 gives m = 112, so the saved image keeps 144/256 of itself and
    // takes 112/256 of the filtered one. Values from 0 to 16 keep both weights non-negative.
    const int m = 16 * settings->savedImageMix;
    for (int i = 0; i < pixelCount; ++i) {
      s[i] = static_cast<uint8_t>((s[i] * (256 - m) + f[i] * m) >> 8);
    }
  }
  // The first result is blended with workImage, orientations and periods are computed again from
  // the blend, and the second filter runs on these better maps.
  if (settings->secondPass) {
    mixImages(image->getImageArray(), workImage->getImageArray(), width, height, cellMap,
              cellsX, settings->mixWeight);
    calculateOrientations(image, intBuffer, 2);
    if (settings->coresAndDeltas) {
      StageClock clock(timings);
      calculateCoresAndDeltas2(orientationContext(*this), image, minutiae);
      clock.mark(&ExtractionTimings::coresDeltas);
      // The clock in analyzeFingerprint runs across this stage too, so its time is taken out of
      // frontHalf to keep it from counting in both slots.
      if (timings) timings->frontHalf -= timings->coresDeltas;
    }
    calculateFrequency(image->getImageArray(), periodMap, reinterpret_cast<uint8_t*>(intBuffer),
                       2);
    filtering(workImage->getImageArray(), image->getImageArray(), periodMap,
              settings->gaborShift2, 1);
    if (settings->outFilteredImage) {
      exportImage(settings->outFilteredImage, workImage->getImageArray(), 0, false);
    }
    if (settings->outForegroundMap || settings->outOrientationMap) exportBlockMaps();
    // The second pass left its result in workImage. Swapping the pointers puts it in image, where
    // the single pass leaves its own, so the code after this needs no case distinction.
    std::swap(image, workImage);
  }
  // The shift by 7 keeps the top bit, so filtered values of 128 and above export as 255 and lower
  // ones as 0.
  if (settings->outBinaryImage) {
    exportImage(settings->outBinaryImage, image->getImageArray(), 7, false);
  }
}

// Stops before binarisation and, unlike analyzeFingerprint, leaves the working arrays allocated
// until deleteTempData or the destructor frees them.
void Fingerprint::analyzeToSecondGabor() { runToSecondGabor(); }

// Completes the extraction. Placement mode ends with a score and skips the minutiae; otherwise
// skeletons, histograms and ridges follow. Even when the image is too small the status becomes 2.
void Fingerprint::analyzeFingerprint() {
  StageClock clock(timings);
  runToSecondGabor();
  clock.mark(&ExtractionTimings::frontHalf);
  if (!tooSmall() && status->isMemoryInitialized()) {
    uint16_t* ridgeBits = reinterpret_cast<uint16_t*>(intBuffer);
    const BitPlaneGeometry g{width, height, wordsX, cellMap, cellsX};
    // Set again here because the swap of the second pass may have exchanged the two images since
    // initTempData.
    ridgeBytes = image->getImageArray();
    valleyBytes = workImage->getImageArray();
    image->binarizeAndPackToBitArray(ridgeBits);
    if (!settings->neighborImagePath) applyBackgroundMaskBits(g, ridgeBits);
    fillDoubleGapsMedianBits(g, ridgeBits);
    if (settings->classify) {
      curvatureAnalysis(orientationContext(*this), intBuffer, 1, nullptr, &settings->fingerClass);
    }
    if (settings->placementMode) {
      placementLoop();
    } else {
      clock.mark(&ExtractionTimings::thinning);
      extractSkeletonsAndMinutiae(ridgeBits);
      // extractSkeletonsAndMinutiae times its own stages, so that interval is dropped here and not
      // counted twice.
      clock.skip();
      uint8_t hist[21] = {};
      histogramPeriods(hist);
      histogramDominantPeriod(hist);
      histogramSmoothness(hist);
      clock.mark(&ExtractionTimings::finalisation);
      if (settings->neighborImagePath) {
        removeOneSkeletonBits(g, workImage->getImageArray(), ridgeBits);
        detectRidges_neighborImage(*this, workImage->getImageArray(), intBuffer);
      } else {
        // Removes the crossing numbers from bits 4 to 7, leaving the plain 0/1 skeleton that the
        // ridge walk expects.
        for (int i = 0; i < pixelCount; ++i) ridgeBytes[i] &= 1;
        detectRidges(*this, ridgeBytes, intBuffer);
      }
      clock.mark(&ExtractionTimings::ridges);
      if (settings->keepNormalizedImage && savedImage) {
        adjustMinutiaePositions(*this, savedImage, minutiae);
        delete savedImage;
        savedImage = nullptr;
      }
      // Preset minutiae take the place of the extracted ones, at most 255 of them. An entry is
      // four 16-bit values: x, y, type and a flag tested for non-zero, so the array must hold four
      // times the count.
      if (settings->presetMinutiae) {
        const int n = std::min(settings->presetMinutiaeCount, 255);
        minutiae->setMinutiaeCount(n);
        const uint16_t* e = settings->presetMinutiae;
        for (int i = 0; i < minutiae->getMinutiaeCount(); ++i, e += 4) {
          // Preset type flags are in the template's form already.
          minutiae->setMinutiae(i, e[0], e[1], static_cast<uint8_t>(e[2]), e[3] != 0, 0);
        }
      }
      // Runs last so that the pair histogram describes the final list, after position changes and
      // presets.
      histogramMinutiaePairs(hist);
      minutiae->setHistValuesWithoutVersion(hist);
      clock.mark(&ExtractionTimings::finalisation);
    }
  }
  if (status->isMemoryInitialized()) freeWorkingData();
  status->setStatus(2);
  status->setMemoryInitialized(0);
}

// Adds up how far the scores exceed 3300. Round 0 may fall short without ending the loop; from
// round 1 on the first score not above 3300 stops it. Scores 5300, 4300 and 3000 give 2000 + 1000
// = 3000, halved to 1500, and a placement score of 15. The cap at 10000 limits the result to 100.
void Fingerprint::placementLoop() {
  const OrientationContext c = orientationContext(*this);
  int sum = 0;
  for (int k = 0; k < 5; ++k) {
    int score = 0;
    curvatureAnalysis(c, intBuffer, k, &score,
                      (k == 1 && settings->classify) ? &settings->fingerClass : nullptr);
    const int d = score - 3300;
    if (k == 0) {
      if (d >= 0) sum += d;
      continue;
    }
    if (d <= 0) break;
    sum += d;
  }
  settings->placementScore = std::min(sum >> 1, 10000) / 100;
}

// A core or delta with an unreliable cell within three cells of it goes.
void Fingerprint::dropCoresDeltasNearUnreliableCells() {
  const int n = minutiae->getCoreDeltaCount();
  if (n == 0) return;
  std::vector<CoreDelta> all(minutiae->getCoresDeltas(), minutiae->getCoresDeltas() + n);
  minutiae->clearCoresDeltas();
  for (const CoreDelta& cd : all) {
    // The stored (caller's) coordinates index the cell map, as the extraction always did.
    const int cx = cd.x / 4, cy = cd.y / 4;
    bool reliable = true;
    for (int y = cy - 3; y <= cy + 3 && reliable; ++y)
      for (int x = cx - 3; x <= cx + 3; ++x) {
        // Cells outside the map are passed over, so lying near the image edge does not by itself
        // remove a point.
        if (x < 0 || y < 0 || x >= cellsX || y >= cellsY) continue;
        // Only the low four bits are compared, so flags in the upper bits do not make a cell
        // unreliable.
        if ((cellMap[y * cellsX + x] & 15) != 1) {
          reliable = false;
          break;
        }
      }
    if (reliable) minutiae->addCoreDelta(cd.x, cd.y, cd.kind, cd.angle);
  }
}

// Takes one of three routes: the neighbour image of the inverted plane, a single ridge skeleton,
// or ridge and valley skeletons together. ridgeBits lies in intBuffer and is thinned in place on
// the last two.
void Fingerprint::extractSkeletonsAndMinutiae(uint16_t* ridgeBits) {
  StageClock clock(timings);
  const BitPlaneGeometry g{width, height, wordsX, cellMap, cellsX};
  // The second bit plane lives in the image's pixel buffer until the skeletons unpack.
  uint16_t* secondBits = reinterpret_cast<uint16_t*>(image->getImageArray());
  if (settings->neighborImagePath) {
    binarizeNegImageBits(g, ridgeBits, secondBits);
    thinningBits(g, secondBits, 1);
    workImage->unpackBitNeighborArray(secondBits);
    clock.mark(&ExtractionTimings::thinning);
    extractMinutiae_neighborImage(neighborImageContext(*this), workImage->getImageArray(),
                                  ridgeBits,
                                  reinterpret_cast<uint8_t*>(intBuffer) + 2 * height * wordsX);
    clock.mark(&ExtractionTimings::featurePoints);
    return;
  }
  const SkeletonGeometry sg{width, height, cellMap, cellsX, settings->ridgeFollowLength};
  const CleanupContext cc = cleanupContext(*this);
  const int follow = settings->ridgeFollowLength;
  const int spur = settings->shortEndingLength;
  if (!settings->doubleSkeleton) {
    thinningBits(g, ridgeBits, -1);
    image->unpackBitArray(ridgeBits);
    clock.mark(&ExtractionTimings::thinning);
    VectorArray* endings = newFeaturePointList();
    VectorArray* bifurcations = newFeaturePointList();
    calculatePixelValues(sg, ridgeBytes, false);
    getFeaturePoints(sg, endings, bifurcations, ridgeBytes);
    filterFeaturePoints(cc, &endings, &bifurcations, ridgeBytes, nullptr, spur, false);
    clock.mark(&ExtractionTimings::featurePoints);
    finalizeMinutiae(*this, ridgeBytes, cellMap);
    clock.mark(&ExtractionTimings::finalisation);
    // filterFeaturePoints receives the lists by address, so the pointers to free are those the
    // variables hold now, not copies taken earlier.
    freeFeaturePoints(endings);
    freeFeaturePoints(bifurcations);
    return;
  }
  binarizeNegImageBits(g, ridgeBits, secondBits);
  applyBackgroundMaskBits(g, secondBits);
  thinningBits(g, ridgeBits, -1);
  thinningBits(g, secondBits, -1);
  // This must come before the ridge plane is unpacked: secondBits occupies the pixel buffer of
  // image, which the next call overwrites.
  workImage->unpackBitArray(secondBits);
  image->unpackBitArray(ridgeBits);
  clock.mark(&ExtractionTimings::thinning);

  VectorArray* ridgeEndings = newFeaturePointList();
  VectorArray* ridgeBifurcations = newFeaturePointList();
  // Marking comes first, as getFeaturePoints reads the crossing numbers from the upper bits of the
  // bytes.
  calculatePixelValues(sg, ridgeBytes, false);
  getFeaturePoints(sg, ridgeEndings, ridgeBifurcations, ridgeBytes);
  updateFeaturePointsInfo(sg, ridgeEndings, follow, ridgeBytes);
  updateFeaturePointsInfo(sg, ridgeBifurcations, follow, ridgeBytes);
  if (settings->coresAndDeltas) dropCoresDeltasNearUnreliableCells();
  // Eight direction counts and one noise entry per 16 x 16 pixel word block. Both skeletons go
  // through the same arrays, and the noise entries are read again when the minutiae are finalised.
  std::vector<uint8_t> directionCounts(static_cast<size_t>(8 * wordCount));
  std::vector<uint8_t> noise(static_cast<size_t>(wordCount));
  detectRidgeNoise(cc, ridgeBytes, directionCounts.data(), noise.data(), true);
  detectRidgeNoise(cc, valleyBytes, directionCounts.data(), noise.data(), false);
  removeNoiseRidgeRegions(cc, directionCounts.data(), noise.data(), 110);
  filterFeaturePoints(cc, &ridgeEndings, &ridgeBifurcations, ridgeBytes, valleyBytes, spur, false);

  VectorArray* valleyEndings = newFeaturePointList();
  VectorArray* valleyBifurcations = newFeaturePointList();
  calculatePixelValues(sg, valleyBytes, false);
  getFeaturePoints(sg, valleyEndings, valleyBifurcations, valleyBytes);
  updateFeaturePointsInfo(sg, valleyEndings, follow, valleyBytes);
  updateFeaturePointsInfo(sg, valleyBifurcations, follow, valleyBytes);
  filterFeaturePoints(cc, &valleyEndings, &valleyBifurcations, valleyBytes, nullptr, spur, true);
  // Exported after the ridge cleanup and before finalisation, with the crossing numbers still in
  // the upper bits; exportImage masks them off.
  if (settings->outSkeletonImage) exportImage(settings->outSkeletonImage, ridgeBytes, 0, true);
  clock.mark(&ExtractionTimings::featurePoints);
  finalizeDoubleMinutiae(*this, ridgeBytes, valleyBytes, cellMap, noise.data());
  clock.mark(&ExtractionTimings::finalisation);
  freeFeaturePoints(ridgeEndings);
  freeFeaturePoints(ridgeBifurcations);
  freeFeaturePoints(valleyEndings);
  freeFeaturePoints(valleyBifurcations);
}

// Writes a 0 or 255 mask of the foreground, cut to the area inside the borders. out must have room
// for the width times height of that cut image, and stays untouched if no cut image results.
void Fingerprint::exportImage(uint8_t* out, const uint8_t* source, int shiftRight,
                              bool skeleton) {
  GrayImage* img = new GrayImage(width, height);
  uint8_t* p = img->getImageArray();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int i = y * width + x;
      const uint8_t cell = cellMap[(y / 4) * cellsX + x / 4];
      const bool fg = skeleton ? (cell & 15) == 1 : cell == 1;
      p[i] = fg ? static_cast<uint8_t>(skeleton ? (source[i] & 1) : (source[i] >> shiftRight))
                : 0;
    }
  }
  // The inverse of scale256 in 256ths, capped at 256: 320 gives 204, while 256 and smaller values
  // give 256 and skip the resize. The lower bound of 1 prevents a division by zero.
  const int s = std::min(65536 / std::max(settings->scale256, 1), 256);
  if (s != 256) {
    GrayImage* resized = ImageAdaptor::resizeImage(img, s);
    delete img;
    img = resized;
  }
  GrayImage* cut = img ? ImageAdaptor::removeBorder(img, 0, borders->getTopBorder(),
                                                    borders->getBottomBorder(),
                                                    borders->getLeftBorder(),
                                                    borders->getRightBorder())
                       : nullptr;
  delete img;
  if (!cut) return;
  uint8_t* c = cut->getImageArray();
  const int n = cut->getWidth() * cut->getHeight();
  for (int i = 0; i < n; ++i) out[i] = c[i] ? 255 : 0;
  delete cut;
}

// Samples the cell and orientation maps at the centre of each caller block. px and py are working
// image positions in 256ths of a pixel, so >> 10 yields a 4-pixel cell and >> 8 a pixel. With s =
// 204 and no border, block 2 has its centre at 30, and 30 * 204 = 6120 gives cell 5 and, from
// pixel 23, block 1.
void Fingerprint::exportBlockMaps() {
  const int s = std::min(65536 / std::max(settings->scale256, 1), 256);
  for (int by = 0; by < settings->outBlocksY; ++by) {
    for (int bx = 0; bx < settings->outBlocksX; ++bx) {
      const int px = (borders->getLeftBorder() + 6 + 12 * bx) * s;
      const int py = (borders->getTopBorder() + 6 + 12 * by) * s;
      const int cx = std::clamp(px >> 10, 0, cellsX - 1);
      const int cy = std::clamp(py >> 10, 0, cellsY - 1);
      const int bcx = std::clamp((px >> 8) / 12, 0, blocksX - 1);
      const int bcy = std::clamp((py >> 8) / 12, 0, blocksY - 1);
      const int o = by * settings->outBlocksX + bx;
      if (settings->outForegroundMap) {
        settings->outForegroundMap[o] = cellMap[cy * cellsX + cx] == 1 ? 255 : 0;
      }
      if (settings->outOrientationMap) {
        settings->outOrientationMap[o] = orientationMap[bcy * blocksX + bcx];
      }
    }
  }
}

// Fills the 4-connected region of value around start without recursion and returns its pixel
// count. links needs an entry for every pixel and holds the way back. start must contain value,
// and newValue must differ from it, or finished pixels would be entered again.
int Fingerprint::fill2(uint8_t* pixels, int* links, int start, uint8_t value, uint8_t newValue) {
  // Directions east, north, west, south; a step that would leave the image is not taken.
  const int dx[4] = {1, 0, -1, 0};
  const int dy[4] = {0, -1, 0, 1};
  int count = 0;
  links[start] = -1;
  int cur = start;
  while (cur != -1) {
    // The pixel itself counts the directions tried: value + 1 means east, value + 4 south, and
    // value + 5 finished. The cast keeps k right when the byte wraps past 255.
    pixels[cur] = static_cast<uint8_t>(pixels[cur] + 1);
    const int k = static_cast<uint8_t>(pixels[cur] - value - 1);
    if (k > 3) {
      pixels[cur] = newValue;
      ++count;
      cur = links[cur];
      continue;
    }
    const int x = cur % width + dx[k], y = cur / width + dy[k];
    if (x < 0 || x >= width || y < 0 || y >= height) continue;
    const int next = y * width + x;
    // Pixels in progress or finished no longer equal value, so they are not entered twice.
    if (pixels[next] == value) {
      links[next] = cur;
      cur = next;
    }
  }
  return count;
}
