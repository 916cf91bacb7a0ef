// The template model: construction, ownership, minutiae lists and their orders.
#include "engine/matcher/Minutiae.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/matcher/TemplateContainers.h"

// A capacity of zero or less allocates nothing and is stored as 0, so views and empty templates
// start with null arrays. Otherwise the points are left unset until written, while the type bytes
// start at zero.
Minutiae::Minutiae(int w, int h, int cap)
    : minutiaeTypes(nullptr),
      minutiaePoints(nullptr),
      count(0),
      fingerprintInfo(nullptr),
      fingerprintInfoCount(0),
      width(w),
      height(h),
      lookupColumns(0),
      lookupRows(0),
      gridColumns(0),
      gridRows(0),
      capacity(cap > 0 ? cap : 0),
      fingerQuality(0),
      fingerPosition(0),
      precalcMask(0),
      lookupStarts(nullptr),
      lookupList(nullptr),
      ridgeCells(nullptr),
      extendedRidgeCells(nullptr),
      closestMinutiae(nullptr),
      closestWidth(kClosestWidth),
      coresDeltas(nullptr),
      coreDeltaCount(0),
      featureVectors(nullptr),
      extendedFeatureVectors(nullptr),
      ridges(nullptr),
      ridgeCount(0),
      histValues(nullptr),
      ridgeBlock(nullptr),
      ridgeBlockLength(0),
      minutiaeMap(nullptr),
      featureMap(nullptr),
      ownsFeatureMap(false),
      coresMap(nullptr),
      coresMapCount(0),
      borrowed(0) {
  if (capacity > 0) {
    minutiaePoints = new MinutiaePoint[static_cast<size_t>(capacity)];
    // One bit per minutia, rounded up to whole bytes: capacity 8 gives 1 byte, capacity 9 gives 2.
    const int bytes = (capacity - 1) / 8 + 1;
    minutiaeTypes = new uint8_t[static_cast<size_t>(bytes)]();
  }
}

// The five arrays that can be borrowed go through their release methods, which check the borrow
// bits; the feature map has its own ownership flag, and the rest are always owned. Null pointers
// need no test, as delete[] ignores them.
Minutiae::~Minutiae() {
  delete[] lookupStarts;
  delete[] lookupList;
  releaseRidgeObjects();
  releaseRidgeTables();
  delete[] closestMinutiae;
  delete[] fingerprintInfo;
  releaseHist();
  delete[] coresDeltas;
  releaseFeatures();
  delete[] extendedFeatureVectors;
  releasePoints();
  releaseTypes();
  releaseRidgeBlock();
  freeConvexHullPoints();
  delete[] minutiaeMap;
  if (ownsFeatureMap) delete[] featureMap;
  delete[] coresMap;
}

// Each release frees an array only when the template owns it, and forgets it either way.
void Minutiae::releaseTypes() {
  if (!(borrowed & kBorrowTypes)) delete[] minutiaeTypes;
  minutiaeTypes = nullptr;
  // The bit must be cleared with the pointer: an owned array stored here later would otherwise be
  // taken for borrowed and leak.
  borrowed &= ~kBorrowTypes;
}
void Minutiae::releasePoints() {
  if (!(borrowed & kBorrowPoints)) delete[] minutiaePoints;
  minutiaePoints = nullptr;
  borrowed &= ~kBorrowPoints;
}
void Minutiae::releaseFeatures() {
  if (!(borrowed & kBorrowFeatures)) delete[] featureVectors;
  featureVectors = nullptr;
  borrowed &= ~kBorrowFeatures;
}
void Minutiae::releaseHist() {
  if (!(borrowed & kBorrowHist)) delete[] histValues;
  histValues = nullptr;
  borrowed &= ~kBorrowHist;
}
void Minutiae::releaseRidgeBlock() {
  if (!(borrowed & kBorrowRidgeBlock)) delete[] ridgeBlock;
  ridgeBlock = nullptr;
  ridgeBlockLength = 0;
  borrowed &= ~kBorrowRidgeBlock;
}
// Only the first ridgeCount slots of the list hold ridges. Nulling the list also makes
// hasRidgeList false, which differs from having an empty list.
void Minutiae::releaseRidgeObjects() {
  if (ridges) {
    for (int i = 0; i < ridgeCount; ++i) delete ridges[i];
    delete[] ridges;
  }
  ridges = nullptr;
  ridgeCount = 0;
}
void Minutiae::releaseRidgeTables() {
  delete[] ridgeCells;
  ridgeCells = nullptr;
  delete[] extendedRidgeCells;
  extendedRidgeCells = nullptr;
}

// Keeps an owned copy of the block. The old block is released before the copy, so the source must
// not lie inside it; a length of zero or less just leaves no block.
void Minutiae::setRidgeBlock(const uint8_t* block, int length) {
  releaseRidgeBlock();
  if (length <= 0) return;
  ridgeBlock = new uint8_t[static_cast<size_t>(length)];
  std::memcpy(ridgeBlock, block, static_cast<size_t>(length));
  ridgeBlockLength = length;
}

// Without type bits every minutia reads as not an ending. The index is not checked.
bool Minutiae::isEnding(int i) const {
  return minutiaeTypes != nullptr && getBit(minutiaeTypes, i) != 0;
}

// Leaves count alone, so a slot written at or beyond it stays unseen until setMinutiaeCount raises
// the count.
void Minutiae::setMinutiae(int index, int x, int y, uint8_t angle, bool ending,
                           uint8_t quality) {
  // Views hold capacity 0, so no caller's bytes are ever written here.
  if (index < 0 || index >= capacity) return;
  minutiaePoints[index].set(x, y, angle, quality);
  setBit(minutiaeTypes, index, ending);
}

void Minutiae::addMinutiae(int x, int y, uint8_t angle, bool ending, uint8_t quality) {
  if (count < capacity) {
    setMinutiae(count, x, y, angle, ending, quality);
    ++count;
    return;
  }
  if (quality == 0) return;
  // A view has a count but capacity 0, so the smaller of the two keeps the search off borrowed
  // points.
  const int slots = std::min(count, capacity);
  for (int i = 0; i < slots; ++i) {
    // The first lower quality is taken, not the lowest: with 40, 20, 10 stored, a new 30 replaces
    // the 20.
    if (minutiaePoints[i].quality() < quality) {
      setMinutiae(i, x, y, angle, ending, quality);
      return;
    }
  }
}

namespace {

// A minutia together with its type bit, so that sorting moves both. The key serves the centroid
// order only.
struct Entry {
  MinutiaePoint point;
  int ending;
  int32_t key;
};

}  // namespace

// Moves points and type bits only; other tables keep their order. Borrowed arrays are left
// unsorted, since the result is written back in place.
void Minutiae::sortMinutiae(int step) {
  if (count <= 0 || (borrowed & (kBorrowPoints | kBorrowTypes))) return;
  if (step < 1) step = 1;
  int32_t sx = 0;
  int32_t sy = 0;
  for (int i = 0; i < count; ++i) {
    // Summing unsigned makes an overflow wrap instead of being undefined; the squared distances
    // below do the same.
    sx = static_cast<int32_t>(static_cast<uint32_t>(sx) + static_cast<uint32_t>(minutiaePoints[i].x()));
    sy = static_cast<int32_t>(static_cast<uint32_t>(sy) + static_cast<uint32_t>(minutiaePoints[i].y()));
  }
  const int32_t cx = sx / count;
  const int32_t cy = sy / count;
  std::vector<Entry> list(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int32_t dx = minutiaePoints[i].x() - cx;
    const int32_t dy = minutiaePoints[i].y() - cy;
    const uint32_t key = static_cast<uint32_t>(dx) * static_cast<uint32_t>(dx) +
                         static_cast<uint32_t>(dy) * static_cast<uint32_t>(dy);
    list[i] = Entry{minutiaePoints[i], getBit(minutiaeTypes, i), static_cast<int32_t>(key)};
  }
  // Stable, so minutiae at equal distance keep their earlier order.
  std::stable_sort(list.begin(), list.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  int out = 0;
  // Takes every step-th entry, then starts again one further on: 7 sorted entries with step 3 come
  // out as 0, 3, 6, 1, 4, 2, 5. Step 1, or a step of at least count, gives the plain sorted order.
  for (int start = 0; start < step && out < count; ++start) {
    for (int k = start; k < count; k += step) {
      minutiaePoints[out] = list[k].point;
      setBit(minutiaeTypes, out, list[k].ending != 0);
      ++out;
    }
  }
}

void Minutiae::setMinutiaeCount(int n) { count = std::clamp(n, 0, capacity); }

// When nothing has to go, the order stays untouched. With borrowed arrays the sort does nothing,
// so the first n in stored order remain.
void Minutiae::removeMinutiae(int n) {
  if (n < 0) n = 0;
  if (count > n) {
    sortMinutiae(1);
    count = n;
  }
}

namespace {

// Three-way comparison of the coordinate orders.
int compareByMode(int mode, const MinutiaePoint& a, const MinutiaePoint& b) {
  int d = 0;
  switch (mode) {
    case 2: d = a.x() - b.x(); break;
    case 3: d = b.x() - a.x(); break;
    case 4: d = a.y() - b.y(); break;
    case 5: d = b.y() - a.y(); break;
    default: return 0;
  }
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

}  // namespace

int sortOrderFnc(int mode, const MinutiaePoint& a, const MinutiaePoint& b) {
  return compareByMode(mode, a, b);
}

// Secondary 1 is refused because centroid distance is no mode of compareByMode. Primary 4 with
// secondary 3 sorts by rising y, and equal y by falling x. An empty or borrowed list returns 0
// unsorted.
int Minutiae::sortMinutiaeEx(int primary, int secondary) {
  if (primary < 1 || primary > 5) return -1;
  if (secondary == 1 || secondary < 0 || secondary > 5) return -1;
  if (primary == 1) {
    sortMinutiae(1);
    return 0;
  }
  if (count <= 0 || (borrowed & (kBorrowPoints | kBorrowTypes))) return 0;
  std::vector<Entry> list(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) list[i] = Entry{minutiaePoints[i], getBit(minutiaeTypes, i), 0};
  std::stable_sort(list.begin(), list.end(), [&](const Entry& a, const Entry& b) {
    const int c = compareByMode(primary, a.point, b.point);
    if (c != 0) return c < 0;
    return compareByMode(secondary, a.point, b.point) < 0;
  });
  for (int i = 0; i < count; ++i) {
    minutiaePoints[i] = list[i].point;
    setBit(minutiaeTypes, i, list[i].ending != 0);
  }
  return 0;
}

int Minutiae::getTotalRidgeLength() const {
  int total = 0;
  // The fraction is dropped per ridge, before adding: two lengths of 1536 give 1 + 1 = 2, not 3.
  for (int i = 0; i < ridgeCount; ++i) total += ridges[i]->getLength() >> 10;
  return total;
}

// Frees the previous records, so pointers to them become invalid. The template keeps ownership of
// the array returned, which is null for n of zero or less.
FingerprintInfo* Minutiae::allocateFingerprintInfo(int n) {
  delete[] fingerprintInfo;
  fingerprintInfo = n > 0 ? new FingerprintInfo[static_cast<size_t>(n)] : nullptr;
  fingerprintInfoCount = n > 0 ? n : 0;
  return fingerprintInfo;
}

void Minutiae::setHistValuesWithoutVersion(const uint8_t* values21) {
  releaseHist();
  histValues = new uint8_t[kHistSize];
  histValues[0] = 1;
  std::memcpy(histValues + 1, values21, kHistSize - 1);
}

// The array grows by one each time, so pointers from getCoresDeltas do not outlive a call.
// Coordinates are narrowed to 16 bits, and the extra fields are zeroed.
int Minutiae::addCoreDelta(int x, int y, uint8_t kind, uint8_t angle) {
  CoreDelta* grown = new CoreDelta[static_cast<size_t>(coreDeltaCount) + 1];
  if (coreDeltaCount > 0)
    std::memcpy(grown, coresDeltas, sizeof(CoreDelta) * static_cast<size_t>(coreDeltaCount));
  CoreDelta& item = grown[coreDeltaCount];
  std::memset(&item, 0, sizeof item);
  item.x = static_cast<int16_t>(x);
  item.y = static_cast<int16_t>(y);
  item.kind = kind;
  item.angle = angle;
  delete[] coresDeltas;
  coresDeltas = grown;
  ++coreDeltaCount;
  // A cached ridge block carries the old cores and deltas.
  if (ridges != nullptr) releaseRidgeBlock();
  return 0;
}

void Minutiae::clearCoresDeltas() {
  delete[] coresDeltas;
  coresDeltas = nullptr;
  coreDeltaCount = 0;
}

// All 256 slots are allocated at once, so addRidge never has to move the list.
void Minutiae::createRidgeList() {
  if (!ridges) ridges = new Ridge*[kMaxRidges]();
}

int Minutiae::addRidge(Ridge* ridge) {
  createRidgeList();
  if (ridgeCount >= kMaxRidges) return -1;
  ridges[ridgeCount++] = ridge;
  // The cached block and the cell tables describe the old set of ridges, so they are dropped to be
  // built anew.
  releaseRidgeBlock();
  releaseRidgeTables();
  return 0;
}

int Minutiae::addRidge(int n, const IntCouple* points) {
  Ridge* ridge = new Ridge(n, points, 13, 5041);
  if (addRidge(ridge) != 0) {
    // A refused ridge still belongs to the caller, which here is this method.
    delete ridge;
    return -1;
  }
  return 0;
}

void Minutiae::freeRidges() {
  releaseRidgeObjects();
  releaseRidgeTables();
  releaseRidgeBlock();
}

void Minutiae::clearProperties() {
  // Borrowed arrays are forgotten, never freed: they lie in the caller's bytes. An array
  // the template owns is freed rather than leaked.
  releaseFeatures();
  releaseTypes();
  releasePoints();
  releaseHist();
  releaseRidgeBlock();
  count = 0;
  // Capacity 0 makes setMinutiae and addMinutiae store nothing from now on. Ridges, cores and
  // deltas, and the other tables stay.
  capacity = 0;
}

void Minutiae::clearAssociations() { clearProperties(); }
