// The matcher's fingerprint template in memory: image size, finger quality and position,
// up to capacity minutiae with one type bit each (set = ridge ending), traced ridges,
// cores and deltas, the extractor's histogram block, and the tables that matching
// precalculates. Its byte form is the "QK1" template (header and ridge block big-endian,
// minutiae and feature vectors little-endian), written and read field by field.
//
// A template owns its arrays, or borrows some of them from bytes the caller keeps alive
// (the views over stored templates); it frees only what it owns. No virtual operations;
// plain new and delete. Failures are -1 or null.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/matcher/FingerprintInfo.h"
#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/Ridge.h"

// One minutia, 6 bytes in memory and in templates: x, y (16 bits, little-endian, signed
// where arithmetic is done), angle (256 steps a turn), quality (0 = not measured).
class GenericTransformation;
class MinutiaeNeuralMatcher;
class MinutiaeNeuralMatcher3;
struct HypothesisWork;
struct BestHypothesis;
struct MatchOutputs;
class GridApprox;
struct TranslationRotationParams;
struct RidgeSimilarity;

struct MinutiaePoint {
  uint8_t raw[6];

  int16_t x() const { return static_cast<int16_t>(raw[0] | (raw[1] << 8)); }
  int16_t y() const { return static_cast<int16_t>(raw[2] | (raw[3] << 8)); }
  uint8_t angle() const { return raw[4]; }
  uint8_t quality() const { return raw[5]; }
  void setX(int v) {
    raw[0] = static_cast<uint8_t>(v);
    raw[1] = static_cast<uint8_t>(v >> 8);
  }
  void setY(int v) {
    raw[2] = static_cast<uint8_t>(v);
    raw[3] = static_cast<uint8_t>(v >> 8);
  }
  void set(int x, int y, uint8_t angle, uint8_t quality) {
    setX(x);
    setY(y);
    raw[4] = angle;
    raw[5] = quality;
  }
};
static_assert(sizeof(MinutiaePoint) == 6, "6-byte minutiae");

// A core (kind 1) or delta (kind 2).
struct CoreDelta {
  int16_t x;
  int16_t y;
  uint8_t kind;
  uint8_t angle;  // 256 steps a turn
  uint8_t extraFlag;
  uint8_t extra[32];
};

// The convex hull of the minutiae.
struct ConvexHull {
  int16_t* points = nullptr;        // x, y pairs
  int32_t* inverseLengths = nullptr;  // 65536 / edge length, edge i from point i to i + 1
  int32_t centerX = 0;
  int32_t centerY = 0;
  int32_t count = 0;
};

class Minutiae {
 public:
  enum PrecalcFlag : uint32_t {
    kFeatureVectors = 1,
    kRidges = 2,            // ridges decoded again, and the ridge cells
    kMinutiaeLookup = 4,
    kLoadRidgeBlock = 8,    // loaders only
    kExtendedFeatureVectors = 16,
    kConvexHull = 32,
    kClosestMinutiae = 64,
    kExtendedRidges = 128,
  };
  static constexpr int kMaxRidges = 256;
  static constexpr int kClosestWidth = 20;
  static constexpr int kHistSize = 22;
  static constexpr int kMaxStoredSize = 3000;

  Minutiae(int width, int height, int capacity);
  ~Minutiae();
  Minutiae(const Minutiae&) = delete;
  Minutiae& operator=(const Minutiae&) = delete;

  // ---- Model ----
  uint8_t getFingerQuality() const { return fingerQuality; }
  void setFingerQuality(uint8_t q) { fingerQuality = q; }
  uint8_t getFingerPosition() const { return fingerPosition; }
  void setFingerPosition(uint8_t p) { fingerPosition = p; }
  int getWidth() const { return width; }
  int getHeight() const { return height; }
  void setDimensions(int w, int h) {
    width = w;
    height = h;
  }
  int getCount() const { return count; }
  int getMinutiaeCount() const { return count; }
  int getCapacity() const { return capacity; }
  const MinutiaePoint* getMinutiaePoints() const { return minutiaePoints; }
  const MinutiaePoint& getMinutia(int i) const { return minutiaePoints[i]; }
  const uint8_t* getMinutiaeTypes() const { return minutiaeTypes; }
  bool isEnding(int i) const;

  // Appends while count < capacity; when full, replaces the first stored minutia of
  // strictly lower quality (a quality of 0 is dropped).
  void addMinutiae(int x, int y, uint8_t angle, bool ending, uint8_t quality);
  // Overwrites slot index (below capacity), type bit included.
  void setMinutiae(int index, int x, int y, uint8_t angle, bool ending, uint8_t quality);
  // By distance from the centroid, written back interleaved by step.
  void sortMinutiae(int step);
  // Keeps the n minutiae closest to the centroid.
  void removeMinutiae(int n);
  // Sets the count to n, clamped to 0..capacity; slots beyond the old count keep what
  // setMinutiae wrote there.
  void setMinutiaeCount(int n);
  // Primary 1 (centroid), 2/3 x up/down, 4/5 y up/down; secondary 0 or 2..5. 0 or -1.
  int sortMinutiaeEx(int primary, int secondary);
  int getTotalRidgeLength() const;

  // Capture information: an owned array of records.
  FingerprintInfo* allocateFingerprintInfo(int n);
  FingerprintInfo* getFingerprintInfo() const { return fingerprintInfo; }
  int getFingerprintInfoCount() const { return fingerprintInfoCount; }

  // Histogram block: version byte 1, then the extractor's 21 values.
  void setHistValuesWithoutVersion(const uint8_t* values21);
  const uint8_t* getHistValues() const { return histValues; }

  // Cores and deltas.
  int addCoreDelta(int x, int y, uint8_t kind, uint8_t angle);
  int getCoreDeltaCount() const { return coreDeltaCount; }
  const CoreDelta* getCoresDeltas() const { return coresDeltas; }
  void clearCoresDeltas();

  // Ridges: at most 256, each owned. createRidgeList makes an empty list (a template
  // without a list stores no ridge records at all).
  void createRidgeList();
  bool hasRidgeList() const { return ridges != nullptr; }
  // Takes ownership; -1 (caller keeps it) when 256 are held.
  int addRidge(Ridge* ridge);
  // A 13-pixel ridge from points in 1/1024 pixel, as the extractor traces them.
  int addRidge(int n, const IntCouple* points);
  int getRidgeCount() const { return ridgeCount; }
  Ridge* getRidge(int i) const { return ridges[i]; }
  // Destroys the ridges, the list and the cached ridge block.
  void freeRidges();

  // Forgets the borrowed feature vectors, type bits, minutiae, histogram and ridge block.
  void clearProperties();

  // ---- "QK1" template (kind 1; kind 0 is only recognised and queried) ----
  int saveToMemory(uint8_t* buffer, int kind);
  // Within maxLength bytes (8192 when there is no limit); the object is left unchanged.
  int saveToMemory(uint8_t* buffer, int kind, int maxLength);
  // A 0600 file, written as a temporary in the same folder and renamed into place.
  int save(const char* path, int kind);
  int getTemplateLength(int kind, bool withTypes, bool withHist, bool shortVectors, int form);
  int saveHeader(uint8_t* buffer, int kind, int* position);
  int saveMinutiaeInfo(uint8_t* buffer, int kind, int* position, bool withTypes, bool withHist,
                       bool shortVectors);
  int saveHistValues(uint8_t* buffer, int* position) const;
  int saveRidgeInfo(uint8_t* buffer, int* position, int form);
  static int addPaddingToRidgeInfo(uint8_t* buffer, int* position, int ridgeBlockLength,
                                   int padCount);
  int getMinutiaeInfoLength(int kind, bool withTypes, bool withHist, bool shortVectors) const;
  const uint8_t* getRidgeBlock() const { return ridgeBlock; }
  int getRidgeBlockLength() const { return ridgeBlockLength; }

  // Loaders take the byte count they may read; the header's length must lie within it.
  static Minutiae* loadFromMemory(const uint8_t* bytes, size_t size, int flags, int kind);
  static Minutiae* loadFromMemory(const uint8_t* bytes, size_t size, int kind);
  static Minutiae* load(const char* path, int flags, int kind);
  static Minutiae* load(const char* path, int kind);
  // Version flags: 1 type bits, 2 6-byte vectors, 8 12-byte vectors, 16 histogram values.
  int loadMinutiaeInfo(const uint8_t* bytes, size_t size, int kind, int* position,
                       int versionFlags);
  int loadHistValues(const uint8_t* bytes, size_t size, int* position);
  int loadRidgeInfo(const uint8_t* bytes, size_t size, int* position, int length);

  // Queries over stored bytes; -1 for too few bytes or another kind.
  static int getMinutiaePointsIndex(const uint8_t* t, size_t size, int kind);
  static int getFeatureVectorsIndex(const uint8_t* t, size_t size, int kind);
  static int getMinutiaeTypesIndex(const uint8_t* t, size_t size, int kind);
  static int getHistValuesIndex(const uint8_t* t, size_t size, int kind);
  static int getHistValuesSize() { return kHistSize; }
  static int getHistValuesEndIndex(const uint8_t* t, size_t size, int kind);
  static int getRidgeStructureIndex(const uint8_t* t, size_t size, int kind);
  static int readMinutiaeCount(const uint8_t* t, size_t size, int kind);
  static int readDimensionsAndQuality(const uint8_t* t, size_t size, int kind, int* width,
                                      int* height, int* quality);
  static int readTemplateVersion(const uint8_t* t, size_t size, int kind, int* major, int* minor);
  static int readTemplateLength(const uint8_t* t, size_t size, int kind);
  static int readSearchTemplate_containsMinutiaeType(const uint8_t* t, size_t size);
  static int readSearchTemplate_containsHistValues(const uint8_t* t, size_t size);
  // Length of the ridge block at p, checked against the size; -1 when it runs past it.
  static int readRidgeInfoLength(const uint8_t* p, size_t size);
  static bool isCorrespondingTemplateType(const uint8_t* t, size_t size, int kind);
  static int getHeaderLength(int kind) { return kind == 0 ? 8 : 12; }
  static int getTemplateQuality(const uint8_t* t, size_t size, int kind);
  static int readTotalRidgeLength(const uint8_t* t, size_t size, int kind);
  // Kind-0 minutia: 4 bytes; returns x & 0x7FF.
  static int encodeProprietaryMinutiae(uint8_t* out, int x, int y, uint8_t angle, bool ending);
  // Writer choices of a version.
  static void getTemplateSettings(int major, int minor, bool* withTypes, int* ridgeForm,
                                  bool* withHist, bool* shortVectors);
  // Steps of the ridge block writer: the class nearest to up to three changes, and the
  // path it rebuilds (end position, last direction, summed |dx| + |dy| error).
  static int getSequenceClass(const int* changes, int count);
  static void getEncodingParams(int startX, int startY, int startDirection, int count,
                                int sequenceClass, const IntCouple* points, int* endX, int* endY,
                                int* lastDirection, int* error);

  // Views without copying; each checks the bytes it points into.
  int setPropertiesFromTemplate(const uint8_t* t, size_t size);
  static Minutiae* quickLoadFromFingerView(const uint8_t* view, size_t size, int width,
                                           int height, bool withTypes, bool withHist);
  int associateSearchFingerViewPositions(const uint8_t* view, size_t size, bool withTypes,
                                         bool withHist);
  void clearAssociations();

  // ---- Precalculation ----
  // Builds the tables the flags ask for that are still missing; ridges come from the ridge
  // block at *position of the template bytes (size bytes), or from the cached block.
  int precalculateInfo(uint32_t flags, const uint8_t* bytes = nullptr, size_t size = 0,
                       int* position = nullptr);
  int precalculateClosestMinutiae();
  int precalculateFeatureVectors();
  int precalculateExtendedFeatureVectors();
  int precalculateMinutiaeLookupTable();
  int precalculateRidges();
  int precalculateExtendedRidges();
  int precalculateConvexHullPoints();
  int precalculateConvexHullPoints(int n, const int16_t* points, bool withEdgeLengths);
  void freeConvexHullPoints();
  bool isInsideConvexHull(int x, int y, int scale) const;
  int convexHullDistance(int x, int y, int scale) const;
  int convexHullDistancePrecise(int x, int y, int scale) const;

  // ---- Probe maps of the fast record search (ProbeMaps.cpp) ----
  int precalculateMinutiaeMap();
  void freeMinutiaeMap();
  // In buffer + view * 2 MiB when a buffer is given (the caller's), else in its own block.
  int precalculateMinutiaeFeatureMap2(int view, uint8_t* buffer);
  // The same map in two steps, so that several workers can share the filling: the block
  // (and the extended feature vectors) first, then each of `slices` fills (and clears) the
  // planes p with p % slices == slice. Every cell ends as in one pass.
  int prepareMinutiaeFeatureMap2(int view, uint8_t* buffer);
  void fillMinutiaeFeatureMap2(int slice, int slices);
  // A non-null external flag leaves a map in a caller's buffer unfreed.
  void freeMinutiaeFeatureMap2(const uint8_t* external);
  void freeCoresMinutiaeMap();
  const uint32_t* getMinutiaeMap() const { return reinterpret_cast<const uint32_t*>(minutiaeMap); }
  int getMinutiaeMapWidth() const { return minutiaeMapColumns; }
  int getMinutiaeMapHeight() const { return minutiaeMapRows; }
  const uint32_t* getFeatureMap() const { return reinterpret_cast<const uint32_t*>(featureMap); }
  int getCoresMapCount() const { return coresMapCount; }
  // The fast mass matcher with this view as the gallery (FastMassMatcher.cpp); maximum
  // rotation in 1/256 turn. 0 or at least 125.
  int massIdentifyAuxFnc_MinutiaeMatchFastVersion3_no_sse(const Minutiae* probe, int maxRotation,
                                                          uint16_t* scratch, int seeds, int spread) const;

  uint32_t getPrecalculationMask() const { return precalcMask; }
  const uint8_t* getClosestMinutiae() const { return closestMinutiae; }
  const uint8_t* getFeatureVectors() const { return featureVectors; }
  const uint8_t* getExtendedFeatureVectors() const { return extendedFeatureVectors; }
  const uint16_t* getLookupStarts() const { return lookupStarts; }
  const uint8_t* getLookupList() const { return lookupList; }
  int getLookupColumns() const { return lookupColumns; }
  int getLookupRows() const { return lookupRows; }
  int getGridColumns() const { return gridColumns; }
  int getGridRows() const { return gridRows; }
  // Per 12-pixel cell two (ridge, point) slots; 0xFFFF free.
  const uint16_t* getRidgeCells() const { return ridgeCells; }
  // Per 12-pixel cell 16 entries {x/4, y/4, cos, sin, direction, ridge, point}; x -1 free.
  const int16_t* getExtendedRidgeCells() const { return extendedRidgeCells; }
  const ConvexHull& getConvexHull() const { return hull; }

  static int vectorDiff(const uint8_t* a, const uint8_t* b);
  static int vectorDiff2(const uint8_t* a, const uint8_t* b);
  static void vectorDiff2Extended(const uint8_t* a, const uint8_t* b, int8_t* similarity,
                                  int count);
  // The same with b also given as its 16 entries' distances, first and second angles, 16
  // bytes each (vectorColumns), which a caller comparing one b with many a's makes once.
  static void vectorDiff2Extended(const uint8_t* a, const uint8_t* b, const uint8_t* bColumns,
                                  int8_t* similarity, int count);
  static void vectorColumns(const uint8_t* b, uint8_t* columns48);
  static int descriptorDiff(const uint8_t* a, const uint8_t* b);
  static void sortByLocalMatchingSuitability(int* out, int count, const MinutiaePoint* points,
                                             const uint8_t* featureVectors,
                                             const uint8_t* unused);
  static bool isCompatiblePosition(int a, int b);

  // ---- Rigid minutiae matching (MinutiaeMatching.cpp) ----
  // This template is the probe. Raw score >= 0; outputs and arguments in MinutiaeMatching.h.
  int matchMinutiae(Minutiae* gallery, int maxRotation, int mode, int candidateCount, int* translationX,
                    int* translationY, int* rotation, int* pairCount, uint8_t* probeIndexes,
                    uint8_t* galleryIndexes, uint8_t* pairClasses, IntCouple* topList,
                    int topCapacity, int* topCount, MinutiaeNeuralMatcher3* finalModel);
  // One hypothesis: pairs, penalties, lines and score; publishes it when it beats *bestScore.
  int evaluateTransformation(const GenericTransformation& T, const GenericTransformation& inverse,
                             HypothesisWork& work, BestHypothesis* best, MatchOutputs* outputs,
                             MinutiaeNeuralMatcher* network, int* pairCount, int* bestScore,
                             int* score);

  // ---- Elastic matching (ElasticMatching.cpp, RidgeCorrespondence.cpp) ----
  // This template is the probe: precalculated with ridge cells (50), the gallery with the
  // minutiae lookup and extended ridge cells (180). Normalised score 0..1001.
  int elasticMatch(Minutiae* gallery, int maxRotation, int mode, int* translationX, int* translationY,
                   int* rotation);
  int elasticMatch(Minutiae* gallery, int maxRotation, int mode, int* translationX, int* translationY,
                   int* rotation, int candidateCount);
  int elasticMatch_Fnc_getSimilarity(Minutiae* gallery, int maxRotation, int hypothesisCount, int meanX,
                                     int meanY, const TranslationRotationParams* hypotheses, GridApprox* grid,
                                     int mode, MinutiaeNeuralMatcher3* finalModel);
  int elasticMatch_Fnc(Minutiae* gallery, int maxRotation, int mode, int* translationX, int* translationY,
                       int* rotation, int candidateCount, GridApprox* grid, bool symmetric);
  int alignRidges(Minutiae* gallery, GridApprox* grid, uint8_t* pointFlags);
  // 1 when it seeded at least one grid point.
  int findRidgeCorrespondenceFast3(int gx, int gy, Minutiae* gallery, GridApprox* grid, Ridge** galleryRidges,
                                   const int16_t* galleryExtendedCells, uint8_t* pointFlags, int angleTolerance,
                                   int scoreLimit, int followTolerance);
  int findRidgeSimilarityFast2(int meanX, int meanY, Minutiae* gallery, GridApprox* grid,
                               const int16_t* galleryExtendedCells, RidgeSimilarity* out, int64_t ellipseLimit,
                               bool growGrid, uint8_t* matchedMap);

  // ---- ANSI/INCITS 378 and ISO/IEC 19794-2 minutiae blocks ----
  // Forms: 1 (6 bytes, pixels), 2 (5 bytes, 0.01 mm), 3 (3 bytes, 0.1 mm), 4 (5 bytes).
  int getMinutiaeSize_ANSI_ISO(int form) const;
  // Writes the block at *position (getMinutiaeSize_ANSI_ISO bytes); 0, or -1 for an
  // unknown form.
  int saveMinutiae_ANSI_ISO(uint8_t* buffer, int form, int* position, bool ansiUnits) const;
  // Reads a block of at most size - *position bytes through addMinutiae; 0 or -1.
  int loadMinutiae_ANSI_ISO(const uint8_t* buffer, size_t size, int form, int* position,
                            bool ansiUnits);

 private:
  enum Borrowed : uint32_t {
    kBorrowTypes = 1,
    kBorrowPoints = 2,
    kBorrowFeatures = 4,
    kBorrowHist = 8,
    kBorrowRidgeBlock = 16,
  };
  int typeBytes(int n) const { return n > 0 ? (n - 1) / 8 + 1 : 0; }
  int storedCount() const { return count < 255 ? count : 255; }
  void releaseTypes();
  void releasePoints();
  void releaseFeatures();
  void releaseHist();
  void releaseRidgeBlock();
  void releaseRidgeObjects();
  void releaseRidgeTables();
  void setRidgeBlock(const uint8_t* block, int length);
  // Encodes and caches the ridge block when there is none; its length.
  int encodedRidgeBlockLength(int form);
  int encodeRidgeBlock(int form);
  int writeWhole(uint8_t* buffer, int n, const uint8_t* block, int blockLength);
  int decodeRidgesForMatching(const uint8_t* block, size_t available);
  int bindView(const uint8_t* view, size_t size, bool withTypes, bool withHist);

  uint8_t* minutiaeTypes;
  MinutiaePoint* minutiaePoints;
  int32_t count;
  FingerprintInfo* fingerprintInfo;
  int32_t fingerprintInfoCount;
  int32_t width;
  int32_t height;
  int32_t lookupColumns;
  int32_t lookupRows;
  int32_t gridColumns;
  int32_t gridRows;
  int32_t capacity;
  uint8_t fingerQuality;
  uint8_t fingerPosition;
  uint32_t precalcMask;
  uint16_t* lookupStarts;
  uint8_t* lookupList;
  uint16_t* ridgeCells;
  int16_t* extendedRidgeCells;
  uint8_t* closestMinutiae;
  int32_t closestWidth;
  CoreDelta* coresDeltas;
  int32_t coreDeltaCount;
  uint8_t* featureVectors;
  uint8_t* extendedFeatureVectors;
  Ridge** ridges;
  int32_t ridgeCount;
  uint8_t* histValues;
  uint8_t* ridgeBlock;
  int32_t ridgeBlockLength;
  ConvexHull hull;
  // Probe maps of the fast search; the feature map may lie in a caller's buffer.
  uint8_t* minutiaeMap;
  uint8_t* featureMap;
  bool ownsFeatureMap;
  int32_t* coresMap;
  int32_t coresMapCount;
  int32_t minutiaeMapColumns = 0;
  int32_t minutiaeMapRows = 0;
  uint32_t borrowed;
};

// Comparisons with no caller in the engine, kept for the matchers: the coordinate orders
// as a three-way comparison (2 x up, 3 x down, 4 y up, 5 y down, else 0), pairs of 32-bit
// values by their second value (qsort style), and the hull's direction order of offsets.
int sortOrderFnc(int mode, const MinutiaePoint& a, const MinutiaePoint& b);
int compareCoupleIDFunction(const void* a, const void* b);
int compareCoupleIDFunctionDown(const void* a, const void* b);
int compareAnglesFunction(const IntCouple& a, const IntCouple& b);
