// The ridge block of "QK1" templates: encoding of the template's ridges (forms 1 and 2),
// loading, and decoding at 10-pixel spacing for matching.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/NumericalConstants.h"
#include "engine/matcher/RidgeBlockCodec.h"
#include "engine/matcher/RidgeSequenceClasses.h"

using ridgecodec::classOffset;
using ridgecodec::kStepPixels;
using ridgecodec::stepAlong;

namespace {

// Ridge coordinates here are in 1/1024 pixel, so one 13-pixel step is 13312 units.
constexpr int64_t kStepQ10 = int64_t{kStepPixels} << 10;
// Bounds the resampling loop. A longer ridge is cut at 512 points, which is still above the 255
// that a record can hold.
constexpr int kMaxResampled = 512;
constexpr int kMaxRecordPoints = 255;  // the record's point count is one byte

int64_t squared(int64_t dx, int64_t dy) { return dx * dx + dy * dy; }

// A ridge whose spacing is not 13 pixels, rebuilt at 13: each next point lies exactly 13
// pixels from the last, toward the first ridge position more than 13 pixels away.
std::vector<IntCouple> resampleTo13(const Ridge& ridge) {
  // Returns an empty list for a ridge without points. Otherwise the first point is kept exactly
  // and later ones are placed by stepping from the previous output point, so they may lie slightly
  // off the original line.
  std::vector<IntCouple> out;
  const IntCouple* pts = ridge.getPoints();
  if (ridge.getPointCount() < 1) return out;
  out.push_back(pts[0]);
  int64_t search = 0;
  const int64_t end = static_cast<int64_t>(ridge.getLength()) + 4096;
  while (static_cast<int>(out.size()) < kMaxResampled) {
    const IntCouple last = out.back();
    bool found = false;
    int px = 0;
    int py = 0;
    // Probing starts 12.5 pixels past the last search position and moves on by half a pixel. On a
    // straight ridge starting at 0, 12800 and 13312 are not beyond 13 pixels, but 13824 is.
    int64_t d = search + 12800;
    for (; d <= end; d += 512) {
      if (ridge.getPoint(&px, &py, static_cast<int>(d)) != 0) break;
      if (squared(px - static_cast<int64_t>(last.x), py - static_cast<int64_t>(last.y)) >
          kStepQ10 * kStepQ10) {
        found = true;
        break;
      }
    }
    if (!found) break;
    int64_t x = last.x;
    int64_t y = last.y;
    // The found position gives just the direction. The step length is fixed, so the new point does
    // not land on the probe itself.
    stepAlong(x, y, lookupAngle(px - last.x, py - last.y), kStepQ10);
    out.push_back(IntCouple{static_cast<int32_t>(x), static_cast<int32_t>(y)});
    // Backing up one probe avoids skipping ridge: after a hit at 13824 the next search starts from
    // 13312, exactly 13 pixels along a straight ridge.
    search = d - 512;
  }
  return out;
}

// Folds the low eight bits into -128..127, so a turn of 250 steps becomes -6 and small turns to
// either side stay close to zero.
int signedByte(int v) { return static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF)); }

}  // namespace

// Picks the class with the smallest sum of absolute differences from the given changes. Table
// entries are in 1/1024 of a change unit, hence the scaling. With n below 3 the remaining entries
// are ignored, and a tie goes to the lower index.
int Minutiae::getSequenceClass(const int* changes, int n) {
  int best = 0;
  int64_t bestSum = INT64_MAX;
  for (int k = 0; k < kRidgeSequenceClassCount; ++k) {
    int64_t sum = 0;
    for (int j = 0; j < n && j < 3; ++j)
      sum += std::llabs(static_cast<int64_t>(changes[j]) * 1024 - kRidgeSequenceClasses[k][j]);
    if (sum < bestSum) {
      bestSum = sum;
      best = k;
    }
  }
  return best;
}

// Replays a class from a start point and direction, and reports where the path ends and how far it
// strays from the points. The encoder uses this to judge a class before writing it. With n of 0
// the start comes back unchanged with error 0.
void Minutiae::getEncodingParams(int startX, int startY, int startDirection, int n,
                                 int sequenceClass, const IntCouple* points, int* endX,
                                 int* endY, int* lastDirection, int* error) {
  int64_t x = startX;
  int64_t y = startY;
  int direction = startDirection & 1023;
  int64_t err = 0;
  for (int j = 0; j < n && j < 3; ++j) {
    // Offsets count from the start direction, not from the previous step, matching how
    // encodeRecord measures its changes.
    direction = (startDirection - classOffset(kRidgeSequenceClasses[sequenceClass][j])) & 1023;
    stepAlong(x, y, direction, kStepQ10);
    // The error adds up horizontal and vertical distances over the points, in 1/1024 pixel.
    err += std::llabs(x - points[j].x) + std::llabs(y - points[j].y);
  }
  *endX = static_cast<int>(x);
  *endY = static_cast<int>(y);
  *lastDirection = direction;
  *error = static_cast<int>(std::min<int64_t>(err, INT32_MAX));
}

namespace {

// One record of p points (1/1024 pixel) appended to out.
void encodeRecord(const IntCouple* pts, int p, int lastSegmentPixels, int form,
                  std::vector<uint8_t>& out) {
  // The caller must pass p of at least 2, because form 2 reads pts[1] for the first direction.
  // encodeRidgeBlock passes at least 3.
  uint8_t packed[3];
  // Rounds to the nearest whole pixel: 1536 units, or 1.5 pixels, becomes 2.
  const int x0 = (pts[0].x + 512) >> 10;
  const int y0 = (pts[0].y + 512) >> 10;
  ridgecodec::packPoint(packed, x0, y0);
  // Form 1 stores the count, the last segment's length, the packed start and one absolute
  // direction per segment, which makes p + 4 bytes: 24 for 20 points.
  if (form == 1) {
    out.push_back(static_cast<uint8_t>(p));
    out.push_back(static_cast<uint8_t>(std::min(std::max(lastSegmentPixels, 0), 255)));
    out.insert(out.end(), packed, packed + 3);
    for (int s = 0; s < p - 1; ++s) {
      const int a = lookupAngle(pts[s + 1].x - pts[s].x, pts[s + 1].y - pts[s].y);
      out.push_back(toMinutiaAngle(TurnAngle{a}, QuarterSteps::Nearest).steps);
    }
    return;
  }
  // Form 2 leaves out the last segment's length, so a reader has to take all segments as full
  // 13-pixel steps.
  out.push_back(static_cast<uint8_t>(p));
  out.insert(out.end(), packed, packed + 3);
  // The writer follows the path a reader will rebuild, starting from the packed point.
  int64_t rx = int64_t{0} + (static_cast<int64_t>(std::max(0, std::min(x0, 4095))) << 10);
  int64_t ry = int64_t{0} + (static_cast<int64_t>(std::max(0, std::min(y0, 4095))) << 10);
  const MinutiaAngle d0 = toMinutiaAngle(
      TurnAngle{lookupAngle(static_cast<int>(pts[1].x - rx), static_cast<int>(pts[1].y - ry))}, QuarterSteps::Nearest);
  out.push_back(d0.steps);
  int direction = toTurnAngle(d0).steps;  // the reader starts from the written byte
  int idx = 1;
  while (idx < p) {
    // A pass tries to cover up to three points with one class byte and falls back to a single turn
    // for one point.
    const int n = std::min(3, p - idx);
    int changes[3] = {0, 0, 0};
    // The trial path moves on a copy, since rx and ry may advance only by what is really written.
    int64_t tx = rx;
    int64_t ty = ry;
    for (int j = 0; j < n; ++j) {
      const int measured = lookupAngle(static_cast<int>(pts[idx + j].x - tx),
                                       static_cast<int>(pts[idx + j].y - ty));
      stepAlong(tx, ty, measured, kStepQ10);
      // Rounded, a half up, as the stored ridge blocks were encoded.
      changes[j] = signedByte(toMinutiaAngle(TurnAngle{direction - measured}, QuarterSteps::Nearest).steps);
    }
    // In the final group, a last change more than 30 steps from the one before is replaced by it:
    // 2, 5, 40 becomes 2, 5, 5. Otherwise one outlying end point could pull the class away from
    // the others.
    if (idx + n == p && n >= 2 && std::abs(changes[n - 1] - changes[n - 2]) > 30)
      changes[n - 1] = changes[n - 2];
    const int k = Minutiae::getSequenceClass(changes, n);
    int ex = 0;
    int ey = 0;
    int last = 0;
    int error = 0;
    Minutiae::getEncodingParams(static_cast<int>(rx), static_cast<int>(ry), direction, n, k,
                                pts + idx, &ex, &ey, &last, &error);
    // The class is accepted if the summed error is under 1.75 pixels (1792 / 1024). A lone last
    // point is written as a turn. Position and direction then come from the replayed path, so
    // later groups correct its error instead of adding to it.
    if (n > 1 && error < 1792) {
      out.push_back(static_cast<uint8_t>(k));
      rx = ex;
      ry = ey;
      direction = last;
      idx += n;
    } else {
      // One turn to the nearest 64th, a half up, as the stored ridge blocks were encoded.
      const CoarseAngle v = toCoarseAngle(MinutiaAngle{static_cast<uint8_t>(changes[0])}, QuarterSteps::Nearest);
      // Single turns take byte values 192 to 255, so class indexes must stay below 192. The
      // direction follows the rounded turn, as a reader's will, and the points after this one are
      // measured afresh from the new position.
      out.push_back(static_cast<uint8_t>(192 + v.steps));
      direction = (direction - toTurnAngle(v).steps) & 1023;
      stepAlong(rx, ry, direction, kStepQ10);
      ++idx;
    }
  }
}

}  // namespace

// Rebuilds the cached block from the ridge list and returns its length. The old block is released
// first, so a missing ridge list gives -1 and leaves nothing cached. A form other than 1 is
// treated as 2.
int Minutiae::encodeRidgeBlock(int form) {
  releaseRidgeBlock();
  if (!ridges) return -1;
  form = form == 1 ? 1 : 2;
  // The header is reserved as zeros and filled in last, when the count and total length are known.
  std::vector<uint8_t> block(form == 2 ? ridgecodec::kForm2Header : ridgecodec::kForm1Header, 0);
  int kept = 0;
  int64_t total = 0;
  std::vector<uint8_t> record;
  for (int i = 0; i < ridgeCount && static_cast<int>(block.size()) < ridgecodec::kAppendLimit; ++i) {
    const Ridge* ridge = ridges[i];
    if (ridge->getPointCount() < 4) continue;
    std::vector<IntCouple> pts;
    int lastQ10;
    if (ridge->getSpacing() != kStepPixels) {
      pts = resampleTo13(*ridge);
      // Resampling can shorten the list, so the four-point minimum is checked again.
      if (pts.size() < 4) continue;
      const int64_t dx = pts[pts.size() - 1].x - static_cast<int64_t>(pts[pts.size() - 2].x);
      const int64_t dy = pts[pts.size() - 1].y - static_cast<int64_t>(pts[pts.size() - 2].y);
      lastQ10 = iSqrt(static_cast<int>(std::min<int64_t>(squared(dx, dy), INT32_MAX)));
    } else {
      pts.assign(ridge->getPoints(), ridge->getPoints() + ridge->getPointCount());
      lastQ10 = ridge->getLength() - ridge->getCoordinate(ridge->getPointCount() - 2);
    }
    int p = static_cast<int>(pts.size());
    int lastPixels = (lastQ10 + 512) >> 10;
    // A last segment of 10 pixels or less is dropped, because a reader would stretch it to 13.
    // Points at 0, 13, 26 and 35 pixels leave three, ending on a full step.
    if (lastQ10 <= 10 * 1024) {
      --p;
      lastPixels = kStepPixels;
    }
    if (p > kMaxRecordPoints) {
      p = kMaxRecordPoints;
      lastPixels = kStepPixels;
    }
    record.clear();
    encodeRecord(pts.data(), p, lastPixels, form, record);
    // A record that does not fit is skipped rather than ending the loop, since a shorter ridge
    // further on may still fit.
    if (block.size() + record.size() > static_cast<size_t>(ridgecodec::kCacheLimit)) continue;
    block.insert(block.end(), record.begin(), record.end());
    ++kept;
    // Counts 13 pixels per point, not per segment: 20 points add 260. The header keeps the low 16
    // bits of the sum.
    total += int64_t{kStepPixels} * p;
  }
  if (form == 2) {
    const int items = std::min(coreDeltaCount, 255);
    // Seven opening bytes, seven per item and four closing bytes: two items take 25. The section
    // is written even with no items, and left out whole if it would reach the limit.
    const size_t sectionLength = static_cast<size_t>(7 * (items + 1) + 4);
    if (block.size() + sectionLength < static_cast<size_t>(ridgecodec::kSectionLimit)) {
      const size_t at = block.size();
      block.resize(at + sectionLength, 0);
      QN::ByteWriter s(block.data() + at, sectionLength);
      s.U8('R').U8('B').Be16(static_cast<uint16_t>(sectionLength)).U8('C').U8(1).U8(static_cast<uint8_t>(items));
      for (int i = 0; i < items; ++i) {
        s.U8(coresDeltas[i].kind).Be16(static_cast<uint16_t>(coresDeltas[i].x));
        s.Be16(static_cast<uint16_t>(coresDeltas[i].y)).U8(coresDeltas[i].angle);
        s.U8(0);  // no extra data is written
      }
      s.Be16(static_cast<uint16_t>(sectionLength)).U8('E').U8('R');
    }
    // Adding 0x2000 to the count marks form 2, so 40 ridges give 0x2028. addPaddingToRidgeInfo
    // tests for this value.
    QN::ByteWriter(block.data(), block.size())
        .Be16At(0, static_cast<uint16_t>(0x2000 + kept))
        .U8At(2, 1)
        .Be16At(3, static_cast<uint16_t>(block.size()))
        .Be16At(5, static_cast<uint16_t>(total & 0xFFFF));
  } else {
    QN::ByteWriter(block.data(), block.size()).Be16At(0, static_cast<uint16_t>(kept));
  }
  setRidgeBlock(block.data(), static_cast<int>(block.size()));
  return ridgeBlockLength;
}

namespace {
// The same two bytes as a form 1 block with a count of zero.
const uint8_t kNoRidgeList[2] = {0, 0};
}

// A cached block wins whatever its form; the requested form matters only when the block has to be
// encoded now.
int Minutiae::encodedRidgeBlockLength(int form) {
  if (ridgeBlock) return ridgeBlockLength;
  if (!ridges) return 2;
  return encodeRidgeBlock(form);
}

int Minutiae::saveRidgeInfo(uint8_t* buffer, int* position, int form) {
  // This has to run before the copy, because it may create the block that is copied.
  const int length = encodedRidgeBlockLength(form);
  if (length < 0) return -1;
  // With a null buffer the position still advances, so a caller can measure first and write
  // afterwards. The buffer must have room for the whole length.
  if (buffer) std::memcpy(buffer + *position, ridgeBlock ? ridgeBlock : kNoRidgeList,
                          static_cast<size_t>(length));
  *position += length;
  return 0;
}

int Minutiae::addPaddingToRidgeInfo(uint8_t* buffer, int* position, int blockLength, int pad) {
  if (!buffer || !position || blockLength < 0 || pad < 0) return -1;
  uint8_t* block = buffer + *position;
  std::memset(block + blockLength, 0, static_cast<size_t>(pad));
  // Form 2 carries its own length, which must grow to cover the padding: 900 bytes with 3 of
  // padding becomes 903. Form 1 has no such field.
  if (blockLength >= ridgecodec::kForm2Header &&
      QN::ByteReader(block, static_cast<size_t>(blockLength)).Be16At(0) >= 0x2000)
    QN::ByteWriter(block, static_cast<size_t>(blockLength)).Be16At(3, static_cast<uint16_t>(blockLength + pad));
  *position += blockLength + pad;
  return 0;
}

int Minutiae::readRidgeInfoLength(const uint8_t* p, size_t size) {
  ridgecodec::Block block;
  if (ridgecodec::parse(p, size, block) != 0) return -1;
  return block.length;
}

int Minutiae::loadRidgeInfo(const uint8_t* bytes, size_t size, int* position, int length) {
  if (!bytes || !position || *position < 0 || length < 2) return -1;
  // The sum is formed in 64 bits so that it cannot wrap before the comparison with size.
  if (static_cast<uint64_t>(*position) + static_cast<uint64_t>(length) > size) return -1;
  const uint8_t* p = bytes + *position;
  ridgecodec::Block block;
  if (ridgecodec::parse(p, static_cast<size_t>(length), block) != 0) return -1;
  // Form 2 is cached as it stands, without building ridges. The position moves by the given
  // length, which also skips bytes after the block's own end.
  if (block.form == 2) {
    setRidgeBlock(p, block.length);
    *position += length;
    return 0;
  }
  // Form 1 becomes 13-pixel ridges, cached again in form 2. An empty form-1 block is what a
  // template without a ridge list writes, and reads back as one.
  releaseRidgeObjects();
  releaseRidgeTables();
  releaseRidgeBlock();
  if (block.recordCount == 0) {
    *position += length;
    return 0;
  }
  createRidgeList();
  const int64_t maxX = static_cast<int64_t>(std::max(width - 1, 0)) << 10;
  const int64_t maxY = static_cast<int64_t>(std::max(height - 1, 0)) << 10;
  std::vector<IntCouple> pts;
  for (const ridgecodec::Record& r : block.records) {
    if (ridgeCount >= kMaxRidges) break;
    ridgecodec::recordPoints(p, 1, r, pts);
    if (pts.empty()) continue;
    if (pts.size() > static_cast<size_t>(ridgecodec::kMaxDecodedPoints))
      pts.resize(ridgecodec::kMaxDecodedPoints);
    // Points are held inside the image, whose last valid coordinate is width - 1 or height - 1 in
    // pixels.
    for (IntCouple& q : pts) {
      q.x = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(q.x, maxX)));
      q.y = static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(q.y, maxY)));
    }
    // Spacing 13 lets encodeRidgeBlock take these points directly, without resampling.
    ridges[ridgeCount++] = new Ridge(static_cast<int>(pts.size()), pts.data(), 13, 5041);
  }
  if (encodeRidgeBlock(2) < 0) return -1;
  *position += length;
  return 0;
}

// Follows each stored polyline in 10-pixel steps, toward the polyline point 10 pixels
// further along, the last step shortened to what remains.
int Minutiae::decodeRidgesForMatching(const uint8_t* p, size_t available) {
  // Parsing comes before the releases, so a rejected block leaves the current ridges in place.
  ridgecodec::Block block;
  if (ridgecodec::parse(p, available, block) != 0) return -1;
  releaseRidgeObjects();
  releaseRidgeTables();
  // An empty form-1 block stands for a template without a ridge list.
  if (block.form == 1 && block.recordCount == 0) return block.length;
  createRidgeList();
  const int64_t maxX = static_cast<int64_t>(std::max(width - 1, 0)) << 10;
  const int64_t maxY = static_cast<int64_t>(std::max(height - 1, 0)) << 10;
  auto clampPoint = [&](int64_t& x, int64_t& y) {
    x = std::max<int64_t>(0, std::min(x, maxX));
    y = std::max<int64_t>(0, std::min(y, maxY));
  };
  std::vector<IntCouple> poly;
  std::vector<IntCouple> out;
  for (const ridgecodec::Record& r : block.records) {
    if (ridgeCount >= kMaxRidges) break;
    ridgecodec::recordPoints(p, block.form, r, poly);
    if (poly.empty()) continue;
    // A temporary ridge over the polyline, used to find positions by distance along it.
    const Ridge line(static_cast<int>(poly.size()), poly.data(), 13, 5041);
    const int64_t length = line.getLength();
    out.clear();
    int64_t x = poly[0].x;
    int64_t y = poly[0].y;
    clampPoint(x, y);
    out.push_back(IntCouple{static_cast<int32_t>(x), static_cast<int32_t>(y)});
    for (int64_t k = 1; static_cast<int>(out.size()) < ridgecodec::kMaxDecodedPoints; ++k) {
      const int64_t arc = k * 10240;
      int tx = 0;
      int ty = 0;
      int64_t stepQ10 = 10240;
      if (arc >= length) {
        // For a 35-pixel line, three steps of 10 are followed by one of 5 toward the last point. A
        // zero-length line stops here with just its start.
        stepQ10 = length - (k - 1) * 10240;
        if (stepQ10 <= 0) break;
        tx = poly.back().x;
        ty = poly.back().y;
      } else if (line.getPoint(&tx, &ty, static_cast<int>(arc)) != 0) {
        break;
      }
      // The direction is taken from the current output point, so drift gathered on a bend is
      // steered back toward the line.
      stepAlong(x, y, lookupAngle(static_cast<int>(tx - x), static_cast<int>(ty - y)), stepQ10);
      clampPoint(x, y);
      out.push_back(IntCouple{static_cast<int32_t>(x), static_cast<int32_t>(y)});
      if (arc >= length) break;
    }
    // Clamping can pin points at the image edge, where they repeat. A ridge with fewer than two
    // real moves is dropped.
    int moved = 0;
    for (size_t i = 1; i < out.size(); ++i)
      if (out[i].x != out[i - 1].x || out[i].y != out[i - 1].y) ++moved;
    if (moved > 1) ridges[ridgeCount++] = new Ridge(static_cast<int>(out.size()), out.data(), 10, 6554);
  }
  std::vector<CoreDelta> items;
  // A section that is present replaces the current list, even when it is empty; without one the
  // list stays as it was.
  if (ridgecodec::readCoreSection(p, block, items)) {
    clearCoresDeltas();
    if (!items.empty()) {
      coresDeltas = new CoreDelta[items.size()];
      std::memcpy(coresDeltas, items.data(), sizeof(CoreDelta) * items.size());
      coreDeltaCount = static_cast<int>(items.size());
    }
  }
  return block.length;
}
