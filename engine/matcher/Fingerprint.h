// The minutiae extractor: turns one adapted 500-ppi grey image into a Minutiae template.
// A Fingerprint serves one extraction and owns the image, the borders, the settings and
// the result handed to it. Integer arithmetic only; no threads and no shared state
// besides constant tables.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/matcher/ExtractorUnits.h"
#include "engine/matcher/FingerProcess.h"
#include "engine/matcher/FingerprintBorders.h"
#include "engine/matcher/GrayImage.h"
#include "engine/matcher/Minutiae.h"

// Direction of the frequency vector (a, b) at [16 a + b], 256 steps a half turn, 0 along a.
extern const uint8_t fftTable_lookupAngles[256];
// Q10 prefilter gain by angular distance 0..128 from the dominant direction.
extern const int32_t fftTable_filterCoef[129];
// The finger quality model: weights of the 20 block counters and of the foreground share.
extern const int32_t imQualityWeights[21];

// A block's ridge direction: (-cos, -sin) in Q10.
struct OVect2D {
  int16_t x;
  int16_t y;
};

// Mixes a into b per cell: foreground cells (value 1) take (b * (256 - weight) + a * weight)
// >> 8, the others b. Width is a multiple of 4.
void mixImages(uint8_t* a, const uint8_t* b, int width, int height, const uint8_t* cellMap,
               int cellsX, int weight);

// Wall-clock nanoseconds of the extraction stages, filled when a record is handed over
// (benchmarks); the extraction does not depend on it.
struct ExtractionTimings {
  int64_t frontHalf = 0;      // quality analysis and the filtering passes
  int64_t coresDeltas = 0;
  int64_t thinning = 0;       // binarisation, gap filling and thinning
  int64_t featurePoints = 0;  // feature points, ridge noise and clean-up
  int64_t finalisation = 0;   // minutiae writing, position adjustment and histogram
  int64_t ridges = 0;
};

class Fingerprint {
 public:
  Fingerprint(GrayImage* image, FingerprintBorders* borders);
  ~Fingerprint();
  Fingerprint(const Fingerprint&) = delete;
  Fingerprint& operator=(const Fingerprint&) = delete;

  void setFingerProcess(FingerProcess* settings);
  FingerProcess* getFingerProcess() const { return settings; }
  void setTempDataBuffer(uint8_t* buffer) { tempDataBuffer = buffer; }
  static void getTempDataSize(int width, int height, int* bytes, int* ints);
  int getStatus() const { return status->getStatus(); }
  void setMemoryInitialized(int m) { status->setMemoryInitialized(m); }
  Minutiae* getMinutiae() const { return minutiae; }
  // The record is cleared here and filled by analyzeQuality and analyzeFingerprint.
  void setTimings(ExtractionTimings* t) {
    timings = t;
    if (t) *t = ExtractionTimings{};
  }

  int analyzeQuality();
  void analyzeFingerprint();
  void deleteTempData();

  // Depth-first 4-connected fill of the region holding `value` from start; each pixel's
  // byte serves as its direction counter. Pixels on the image edge bound the fill.
  // Returns the number of pixels set to newValue.
  int fill2(uint8_t* pixels, int* links, int start, uint8_t value, uint8_t newValue);

  // ---- Stages (public so the tests can drive them one at a time) ----
  void initTempData();
  void initialProcessingSteps();
  // Orientation, quality and background.
  void calculateBlockGradients(const uint8_t* pixels, int32_t* s, int32_t* c);
  void calculateOrientations(GrayImage* img, int32_t* intBuf, int mode);
  void decideBackground3(GrayImage* img, const OVect2D* vectors, int32_t* ints, int offset);
  void calculateBlockQuality2(GrayImage* img, int32_t* ints, const OVect2D* vectors);
  void calculateNoiseAndContrast(GrayImage* img, const int32_t* ints, int& noise,
                                 int& contrast);
  void calculateBlockPixelType(int noise, int contrast, int32_t* ints, int offset);
  void decideBackgroundSimple(GrayImage* img, int darkThreshold, int rangeThreshold);
  void decideBackgroundZones(uint8_t* map, int16_t* scratch, int window);
  void calculateAssistedOrientations(GrayImage* a, GrayImage* b, int weight);
  void clearBackgroundInfo();
  static int angleMean1024(int a, int b);
  static void getCellCoordinates(int x, int y, int angle, int& u, int& v);
  static double mod(double a, double b);
  // Ridge frequency.
  void calculateFrequency(const uint8_t* pixels, uint8_t* periods, uint8_t* raw, int mode);
  static int bresenhamLineStats(int x0, int y0, int x1, int y1, const uint8_t* pixels,
                                int stride);
  // Sign pattern of the differences of a profile of n + 1 samples matched to a table of
  // 68 (period, pattern) pairs; 8 times the period found.
  static int caracterizeX_correlation(const int32_t* profile, int n, const uint32_t* table);
  // Prefilters and Gabor filtering.
  static void fftPrefiltering(GrayImage* img, const FingerprintBorders* borders);
  void openingPrefiltering(const uint8_t* src, uint8_t* dst);
  void filtering(uint8_t* dst, const uint8_t* src, const uint8_t* periods, int shift,
                 int interpolation);
  // Image quality and the template histogram.
  int calculateImageQuality(const uint8_t* map, const uint16_t* counters);
  void histogramPeriods(uint8_t* hist21);
  void histogramDominantPeriod(uint8_t* hist21);
  void histogramSmoothness(uint8_t* hist21);
  void histogramMinutiaePairs(uint8_t* hist21);

  // Test-only: runs analyzeFingerprint to the end of the second Gabor pass (step 9) and
  // keeps the working arrays for inspection.
  void analyzeToSecondGabor();

  // Geometry and working arrays.
  int width, height, pixelCount;
  GrayImage* image = nullptr;
  FingerProcess* settings = nullptr;
  uint8_t* tempDataBuffer = nullptr;
  GrayImage* workImage = nullptr;
  int32_t* intBuffer = nullptr;
  GrayImage* savedImage = nullptr;
  int32_t* cellInts = nullptr;
  int blocksX = 0, blocksY = 0, blockCount = 0, cellsX = 0, cellsY = 0, cellCount = 0;
  int wordsX = 0, wordsY = 0, wordCount = 0;
  uint16_t counters[20] = {};
  uint8_t* orientationMap = nullptr;
  OVect2D* orientationVectors = nullptr;
  uint8_t* ridgeBytes = nullptr;
  uint8_t* valleyBytes = nullptr;
  uint8_t* periodMap = nullptr;
  uint8_t* cellMap = nullptr;
  int32_t neighborOffsets[10] = {};
  Minutiae* minutiae = nullptr;
  FingerStatus* status = nullptr;
  FingerprintBorders* borders = nullptr;
  int intCount = 0;
  ExtractionTimings* timings = nullptr;
  // The d bytes before each moved image view (image, workImage) while shifted.
  std::vector<uint8_t> shiftHeads[2];

 private:
  void runToSecondGabor();
  void shiftImages(int direction);
  void exportImage(uint8_t* out, const uint8_t* source, int shiftRight, bool skeleton);
  void exportBlockMaps();
  void freeWorkingData();
  void extractSkeletonsAndMinutiae(uint16_t* ridgeBits);
  void dropCoresDeltasNearUnreliableCells();
  void placementLoop();
  bool tooSmall() const { return cellsX < 5 || cellsY < 5 || width < 17 || height < 17; }
};
