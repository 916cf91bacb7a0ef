// Utilities over stored records and scores.
#include <algorithm>
#include <memory>

#include <vector>

#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/Morvex.h"
#include "engine/matcher/MorvexInternal.h"
#include "engine/matcher/NumericalConstants.h"
#include "engine/matcher/ProbeMaps.h"
#include "engine/matcher/RecordSearch.h"
#include "engine/runtime/ByteReader.h"

// (raw, normalised) knots, raw ascending.
extern const float Pexis_scoreLookUpTableAccurate[26];
const float Pexis_scoreLookUpTableAccurate[26] = {
    0.0f,       1000.0f,    81.45551f,  56.9897f,   94.435165f, 52.218487f, 95.68699f,  50.9691f,   99.719604f,
    47.9588f,   101.75461f, 46.9897f,   116.64476f, 37.69551f,  119.0f,     34.841263f, 130.70195f, 26.36012f,
    140.35312f, 19.893608f, 170.04706f, 5.7095866f, 189.5943f,  0.9365095f, 2048.0f,    0.0f};

float Pexis_Normalize(float raw) {
  const float* t = Pexis_scoreLookUpTableAccurate;
  if (!(raw <= 2048.0f)) return 0.0f;  // above the last knot (and NaN)
  // The segment starting at the last knot not above raw; below 0 the first one extends.
  int k = 0;
  while (k < 11 && t[2 * (k + 1)] <= raw) ++k;
  if (raw == t[2 * k]) return t[2 * k + 1];
  const float r0 = t[2 * k];
  const float n0 = t[2 * k + 1];
  const float r1 = t[2 * k + 2];
  const float n1 = t[2 * k + 3];
  return n0 + (raw - r0) * (n1 - n0) / (r1 - r0);
}

int Morvex_GetCriticalPoints(const morvex_data* tpl, Morvex_CRITICAL_POINT* points, int* count) {
  if (!tpl || !tpl->data) return morvex::kBlankTemplate;
  if (!count) return morvex::kInvalidParameter;
  if (!morvex::hasTemplateMagic(tpl)) return morvex::kInvalidData;
  std::unique_ptr<Minutiae> m(Minutiae::loadFromMemory(tpl->data, tpl->length, 2, 1));
  // Magic but not loadable: refused like foreign data.
  if (!m) return morvex::kInvalidData;
  const int n = std::min(m->getCoreDeltaCount(), 16);
  *count = n;
  if (points) {
    const CoreDelta* cd = m->getCoresDeltas();
    for (int i = 0; i < n; ++i) {
      points[i].angle = toIsoAngle(MinutiaAngle{cd[i].angle}).units;
      points[i].reserved = 0;
      points[i].x = static_cast<uint16_t>(cd[i].x);
      points[i].y = static_cast<uint16_t>(cd[i].y);
      points[i].kind = cd[i].kind;
      points[i].reserved2 = 0;
    }
  }
  return morvex::kOk;
}

namespace {

constexpr int kFastViewHeader = 36;
constexpr int kFastEntry = 52;
constexpr int kFastEntries = 9;
constexpr int kFastNeighbours = 16;

int64_t fastRecordSize(const std::vector<StoredView>& views) {
  int64_t size = 2;
  for (const StoredView& v : views)
    if (v.count >= 6) size += kFastViewHeader + kFastEntry * std::min(v.count, kFastEntries);
  return size;
}

// One selected minutia's entry: feature-map addresses, index, angle and the prototype numbers
// of its nearest neighbours (the same descriptors as the extended feature vectors).
void writeFastEntry(const StoredView& v, int m, QN::ByteWriter& e) {
  const MinutiaePoint* p = reinterpret_cast<const MinutiaePoint*>(v.points);
  const uint8_t* fv = v.featureVectors + static_cast<size_t>(m) * 12;
  for (int k = 0; k < 4; ++k) {
    // Truncated, as the mass matcher reads the probe's feature map.
    const int rowCode = toCoarseAngle(MinutiaAngle{fv[3 * k + 2]}, QuarterSteps::Floor).steps;
    const int columnCode = toCoarseAngle(MinutiaAngle{fv[3 * k + 1]}, QuarterSteps::Floor).steps;
    e.Le32(static_cast<uint32_t>(fv[3 * k] * 4096 + rowCode * 64 + columnCode));
  }
  e.U8(static_cast<uint8_t>(m)).U8(p[m].angle()).U8(0).U8(0);
  // Neighbours by squared distance (at most 65,535), equal ones by the lower index.
  std::vector<uint32_t> keys;
  keys.reserve(static_cast<size_t>(v.count));
  for (int j = 0; j < v.count; ++j) {
    if (j == m) continue;
    const int64_t dx = p[m].x() - p[j].x();
    const int64_t dy = p[m].y() - p[j].y();
    const int64_t d2 = std::min<int64_t>(dx * dx + dy * dy, 65535);
    keys.push_back(static_cast<uint32_t>((d2 << 8) | static_cast<uint32_t>(j)));
  }
  std::sort(keys.begin(), keys.end());
  for (int k = 0; k < kFastNeighbours; ++k) {
    int number = 0;
    if (static_cast<size_t>(k) < keys.size()) {
      const int j = static_cast<int>(keys[static_cast<size_t>(k)] & 0xFF);
      const int d2 = static_cast<int>(keys[static_cast<size_t>(k)] >> 8);
      const TurnAngle D{lookupAngle((p[m].x() - p[j].x()) * 256, (p[m].y() - p[j].y()) * 256)};
      // Truncated, as in the extended feature vectors; stored fast records hold what it picks.
      const MinutiaAngle direction = relativeDirection(D, MinutiaAngle{p[m].angle()}, QuarterSteps::Floor);
      const uint8_t descriptor[3] = {static_cast<uint8_t>(iSqrt65536(d2)), direction.steps,
                                     static_cast<uint8_t>(p[m].angle() - p[j].angle())};
      number = FvPrototypes::findClosestPrototype(descriptor);
      // Prototype 0 is stored as 4, as readers of fast records expect.
      if (number == 0) number = 4;
      if (number < 0) number = 0;
    }
    e.Le16(static_cast<uint16_t>(number));
  }
}

}  // namespace

int Morvex_GetFastRecord(const uint8_t* record, uint32_t length, uint8_t* output, int* size) {
  if (!size) return morvex::kInvalidData;
  std::vector<StoredView> views;
  if (!checkStoredRecord(record, length, &views)) return morvex::kInvalidData;
  const int64_t needed = fastRecordSize(views);
  if (!output || *size < needed) {
    *size = static_cast<int>(needed);
    return morvex::kOk;
  }
  *size = static_cast<int>(needed);
  // Measured above from the same views: every field lands inside the `needed` bytes.
  QN::ByteWriter out(output, static_cast<size_t>(needed));
  int qualifying = 0;
  for (const StoredView& v : views) qualifying += v.count >= 6 ? 1 : 0;
  out.U8(static_cast<uint8_t>(qualifying)).U8(0);
  bool missingHist = false;
  for (const StoredView& v : views) {
    if (v.count < 6) continue;
    const int entries = std::min(v.count, kFastEntries);
    out.Be16(static_cast<uint16_t>(kFastViewHeader + kFastEntry * entries));
    out.U8(static_cast<uint8_t>(v.position)).U8(static_cast<uint8_t>(v.count));
    out.Le32(v.offset + 6).Le32(v.offset + 6 + 6 * static_cast<uint32_t>(v.count));
    out.U8(static_cast<uint8_t>(v.quality)).U8(static_cast<uint8_t>(entries));
    // Histogram values only where the record carries them and their block is version 1.
    if (v.hist && v.hist[0] == 1) {
      out.Bytes(v.hist, 22);
    } else {
      out.Bytes(nullptr, 22);
      missingHist = true;
    }
    std::vector<int> order(static_cast<size_t>(v.count));
    Minutiae::sortByLocalMatchingSuitability(order.data(), v.count, reinterpret_cast<const MinutiaePoint*>(v.points),
                                             v.featureVectors, nullptr);
    for (int k = 0; k < entries; ++k) writeFastEntry(v, order[static_cast<size_t>(k)], out);
  }
  if (!out.Ok()) return morvex::kInvalidData;
  return missingHist ? morvex::kVersion : morvex::kOk;
}
