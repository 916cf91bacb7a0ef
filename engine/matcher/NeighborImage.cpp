/*
 * Turns a thinned fingerprint image into minutiae, in two parallel forms: one where each byte
 * holds a code of the neighbours a pixel connects to, and one with plain 0/1 pixels. Both extract
 * functions trim short line ends, trace branches into point and branch tables, turn short branches
 * into noise per 16x16 tile, and use that noise to drop or grade cells of the cell map. Unless
 * short endings are kept, they trim and trace again before the junctions become minutiae. The
 * tables live in one scratch buffer from the caller, and the image and the cell map are changed in
 * place, so the order of the steps matters.
 */
#include "engine/matcher/NeighborImage.h"

#include <cstring>
#include <vector>

#include "engine/matcher/FeaturePoints.h"
#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/NumericalConstants.h"

namespace {

// Offsets of the code bits 0..7: upper left, above, upper right, left, right, lower left,
// below, lower right.
const int kBitDX[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
// Paired with kBitDX by index: bit 3 is (-1, 0), the pixel to the left. The masks below and in
// insideMask depend on this order.
const int kBitDY[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
// Bits taken out of a code when the previous pixel lies in the direction of bit k: that
// pixel and its two ring neighbours.
const int kArrivalBits[8] = {0x0B, 0x07, 0x16, 0x29, 0x94, 0x68, 0xE0, 0xD0};

// The mask drops everything above the eight neighbour bits before counting.
inline int bitCount8(int v) { return ics_bitcount(static_cast<uint32_t>(v & 0xFF)); }

// The code bits that stay inside the image at (x, y): a code can point nowhere else.
int insideMask(int x, int y, int w, int h) {
  // Each test clears the three bits that point over one edge. At (0, 0) the left and upper bits
  // go, leaving 0xD0: right, below and lower right.
  int m = 0xFF;
  if (x <= 0) m &= ~(0x01 | 0x08 | 0x20);
  if (x >= w - 1) m &= ~(0x04 | 0x10 | 0x80);
  if (y <= 0) m &= ~0x07;
  if (y >= h - 1) m &= ~0xE0;
  return m;
}

// x takes the low 16 bits and y the rest, so (5, 2) is 131077. A packed pixel is never negative
// for image coordinates, which lets -1 stand for no previous pixel.
inline int packed(int x, int y) { return (y << 16) | x; }

// Sixteen pixels share a word, with the leftmost in the lowest bit: x = 35 is bit 3 of word 2 in
// its row.
inline int ridgeBit(const NeighborImageContext& c, const uint16_t* bits, int x, int y) {
  return (bits[y * c.wordsX + (x >> 4)] >> (x & 15)) & 1;
}

// One cell covers 4x4 pixels, so pixel (10, 5) is in cell (2, 1). Callers compare the low four
// bits with 1; the upper four carry the grade that removeNoiseRegions stores.
inline uint8_t cellAt(const NeighborImageContext& c, const uint8_t* cellMap, int x, int y) {
  return cellMap[(y >> 2) * c.cellsX + (x >> 2)];
}

// Typed views into the caller's scratch buffer; nothing here is owned.
struct Tables {
  uint16_t* tileNoise;
  FPoint* points;
  BranchInfo* branches;
};

// Noise tiles first, then points, then branches. This layout has to agree with
// neighborImageScratchBytes, which adds up the same three parts.
Tables tablesOf(const NeighborImageContext& c, uint8_t* scratch) {
  Tables t;
  t.tileNoise = reinterpret_cast<uint16_t*>(scratch);
  t.points = reinterpret_cast<FPoint*>(scratch + tileNoiseBytes(c));
  t.branches = reinterpret_cast<BranchInfo*>(scratch + tileNoiseBytes(c) + kFPointBytes);
  return t;
}

// Angle byte of a junction from its n branch angles (1024ths): the mean direction of the
// branches without the one farthest from the mean of all.
uint8_t junctionAngle(const BranchInfo* br, int n) {
  // For branches at 0, 40 and 512, the first and last cancel and the mean is about 40. The branch
  // at 512 is farthest from it and is dropped, and the mean of 0 and 40 gives about 20.
  int sc = 0, ss = 0;
  for (int i = 0; i < n; ++i) {
    int co, si;
    lookupCosSin(br[i].angle, co, si);
    sc += co, ss += si;
  }
  const int m = lookupAngle(sc, ss);
  int farthest = 0, dMax = -1;
  for (int i = 0; i < n; ++i) {
    const int d = angleDistance(TurnAngle{br[i].angle}, TurnAngle{m});
    if (d > dMax) dMax = d, farthest = i;
  }
  int co, si;
  lookupCosSin(br[farthest].angle, co, si);
  // Subtracting the dropped branch from the sums gives the mean of the others without a second
  // loop.
  return toMinutiaAngle(TurnAngle{lookupAngle(sc - co, ss - si)}, QuarterSteps::Nearest).steps;
}

// Records a junction at (x, y) from its traced branches; false when it has fewer than three.
using BranchTracer = int (*)(const NeighborImageContext&, uint8_t*, int x, int y, int k,
                             int* path, int* length);

// The junction is passed as the previous pixel and the neighbour in direction k as the start, so
// the trace leads away from the junction. The final 0 means nothing is erased.
int traceNeighbour(const NeighborImageContext& c, uint8_t* image, int x, int y, int k,
                   int* path, int* length) {
  return followRidge_neighborImage(c, packed(x, y), packed(x + kBitDX[k], y + kBitDY[k]), image,
                                   c.ridgeFollowLength, path, length, 0);
}

// The same step for the 0/1 image. Both tracers share one signature so that recordJunction can
// serve either image form.
int traceSkeleton(const NeighborImageContext& c, uint8_t* image, int x, int y, int k,
                  int* path, int* length) {
  const SkeletonGeometry g{c.width, c.height, c.cellMap, c.cellsX, c.ridgeFollowLength};
  return followRidge(g, packed(x, y), packed(x + kBitDX[k], y + kBitDY[k]), image,
                     c.ridgeFollowLength, path, length);
}

// Traces every direction set in the code and stores the branches from index b onwards. A junction
// can fill eight entries, while tablesFull looks at b only beforehand, so kBranchInfoScanLimit
// must leave that much room below the table's end.
void recordJunction(const NeighborImageContext& c, FPoint* points, BranchInfo* branches,
                    int& p, int& b, uint8_t* image, int x, int y, int code, int* path,
                    BranchTracer trace) {
  int n = 0;
  for (int k = 0; k < 8; ++k) {
    if (!((code >> k) & 1)) continue;
    int length = 0;
    trace(c, image, x, y, k, path, &length);
    // A trace of one pixel or none is not counted as a branch. The angle of the others runs from
    // the junction to the last pixel traced.
    if (length > 1) {
      const int last = path[length - 1];
      branches[b + n].length = static_cast<uint16_t>(length);
      branches[b + n].angle = static_cast<uint16_t>(lookupAngle((last & 0xFFFF) - x, (last >> 16) - y));
      ++n;
    }
  }
  // p and b have not moved yet, so the branches just written are simply overwritten by the next
  // point.
  if (n < 3) return;
  points[p] = FPoint{static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(b),
                     static_cast<uint8_t>(n), junctionAngle(branches + b, n)};
  b += n;
  ++p;
}

// A point with one branch and angle 0. It only feeds the noise measure, since
// finalizeMinutiaePoints skips points with fewer than three branches.
void recordEnding(FPoint* points, BranchInfo* branches, int& p, int& b, int x, int y,
                  int length) {
  branches[b] = BranchInfo{static_cast<uint16_t>(length), 0};
  points[p] = FPoint{static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(b), 1, 0};
  ++b;
  ++p;
}

// The terminator goes in after the last point, so the point table needs one entry beyond
// kFPointCapacity.
inline bool tablesFull(int p, int b) { return p >= kFPointCapacity || b > kBranchInfoScanLimit; }

// Bits of the eight neighbours of (x, y) in a 0/1 byte image, in code order.
int byteCode(const NeighborImageContext& c, const uint8_t* sk, int x, int y) {
  // Gives a 0/1 pixel the same kind of code the other image form stores, with neighbours outside
  // the image read as unset.
  int code = 0;
  for (int k = 0; k < 8; ++k) {
    const int nx = x + kBitDX[k], ny = y + kBitDY[k];
    if (nx >= 0 && ny >= 0 && nx < c.width && ny < c.height && (sk[ny * c.width + nx] & 1))
      code |= 1 << k;
  }
  return code;
}

void addPenalty(const NeighborImageContext& c, uint16_t* tileNoise, int x, int y, int penalty) {
  if (penalty <= 0) return;
  // Tiles are 16 pixels wide, just like the ridge words, which is why wordsX is the length of a
  // tile row.
  uint16_t& t = tileNoise[(x / 16) + (y / 16) * c.wordsX];
  t = static_cast<uint16_t>(t + penalty);
}

}  // namespace

// Copies pointers and not their targets, so the Fingerprint must outlive the context and changes
// to the cell map show in it. Without settings the lengths and the threshold stay 0 and the flags
// false.
NeighborImageContext neighborImageContext(const Fingerprint& f) {
  NeighborImageContext c{};
  c.width = f.width;
  c.height = f.height;
  c.wordsX = f.wordsX;
  c.wordsY = f.wordsY;
  c.cellMap = f.cellMap;
  c.cellsX = f.cellsX;
  c.cellsY = f.cellsY;
  if (const FingerProcess* s = f.settings) {
    c.ridgeFollowLength = s->ridgeFollowLength;
    c.shortEndingLength = s->shortEndingLength;
    c.noiseRegionThreshold = s->noiseRegionThreshold;
    c.keepShortEndings = s->keepShortEndings != 0;
    c.sortMinutiae = s->sortMinutiae != 0;
  }
  c.borders = f.borders;
  c.minutiae = f.minutiae;
  return c;
}

int tileNoiseBytes(const NeighborImageContext& c) {
  // Two bytes per tile, rounded up to a multiple of four so that the point table behind it stays
  // aligned: 5 by 3 tiles take 30 bytes and get 32.
  return (2 * c.wordsX * c.wordsY + 3) & ~3;
}

int neighborImageScratchBytes(const NeighborImageContext& c) {
  return tileNoiseBytes(c) + kFPointBytes + kBranchInfoCapacity * static_cast<int>(sizeof(BranchInfo));
}

// Walks a line from start and stores its pixels. It returns 2 at a line end, 1 at a junction, and
// 0 when maxLength is reached or the line comes back to start by a step. eraseMode 0 leaves the
// image alone, 1 erases a line that ends or meets a junction in time, and 2 also erases one cut
// off at maxLength or closed into a loop. path needs room for maxLength entries.
int followRidge_neighborImage(const NeighborImageContext& c, int previous, int start,
                              uint8_t* image, int maxLength, int* path, int* length,
                              int eraseMode) {
  const int w = c.width, h = c.height;
  *length = 0;
  int prev = previous;
  int cur = start;
  int result = 0;
  bool erase = false;
  for (;;) {
    // Tested before the pixel is read, so a line of exactly maxLength pixels still reaches its end
    // while a longer one is cut. With a limit of 5 in mode 1, five pixels are erased and six are
    // kept.
    if (*length >= maxLength) {
      result = 0;
      erase = eraseMode == 2;
      break;
    }
    const int x = cur & 0xFFFF, y = cur >> 16;
    const int full = image[y * w + x];
    int code = full & insideMask(x, y, w, h);
    // A previous value of -1 stays negative after the shift, so a walk that starts at a line end
    // has no direction to exclude.
    const bool hasPrev = (prev >> 16) >= 0;
    if (hasPrev) {
      const int dx = (prev & 0xFFFF) - x, dy = (prev >> 16) - y;
      // Arriving from the left (k = 3) clears 0x29: left, upper left and lower left. Without this
      // the walk could turn back, or step sideways to a pixel next to the one it came from.
      for (int k = 0; k < 8; ++k)
        if (kBitDX[k] == dx && kBitDY[k] == dy) code &= ~kArrivalBits[k];
    }
    int stored;
    bool moved = false;
    if (code == 0) {
      // An end: the pixel it was reached from is stored once more; the end stays.
      result = 2;
      stored = hasPrev ? prev : cur;
    } else if (bitCount8(code) == 1) {
      int k = 0;
      while (!((code >> k) & 1)) ++k;
      result = 0;
      stored = cur;
      prev = cur;
      cur = packed(x + kBitDX[k], y + kBitDY[k]);
      moved = true;
    } else if (crossingNumber(full) >= 6) {
      // In mode 0 the junction itself is not stored and the image stays as it is.
      result = 1;
      if (eraseMode == 0) return 1;
      // The junction stays and no longer points back along the erased line.
      image[y * w + x] = static_cast<uint8_t>(code);
      erase = true;
      break;
    } else {
      // A thick spot: on to the neighbour that looks most like a junction.
      int best = -1, bestK = 0;
      // Only a strictly larger value replaces the best, so on a tie the lowest bit wins. The code
      // was masked beforehand, which keeps these reads inside the image.
      for (int k = 0; k < 8; ++k) {
        if (!((code >> k) & 1)) continue;
        const int v = crossingNumber(image[(y + kBitDY[k]) * w + x + kBitDX[k]]);
        if (v > best) best = v, bestK = k;
      }
      result = 0;
      stored = cur;
      prev = cur;
      cur = packed(x + kBitDX[bestK], y + kBitDY[bestK]);
      moved = true;
    }
    // Back at the start. A two-pixel line also lands here: its end stores the pixel it came from,
    // which is the start, so the length stays 1 and callers that ask for 2 ignore the line.
    if (*length >= 1 && stored == start) {
      if (moved && eraseMode != 2) return result;
      erase = eraseMode != 0;
      break;
    }
    path[(*length)++] = stored;
    if (result == 2) {
      erase = eraseMode != 0;
      break;
    }
  }
  // The stored pixels lose their whole code. Another pixel whose code still points at one of them
  // leads to a zero code, which the walk treats as a line end.
  if (erase)
    for (int i = 0; i < *length; ++i) image[(path[i] >> 16) * w + (path[i] & 0xFFFF)] = 0;
  return result;
}

void removeShortEndings_neighborImage(const NeighborImageContext& c, uint8_t* image,
                                      int maxLength) {
  const int w = c.width, h = c.height;
  if (h < 3 || w < 3) return;
  // At least one element even for a limit of 0, so data() points to real storage. The other path
  // buffers do the same.
  std::vector<int> path(maxLength > 0 ? maxLength : 1);
  for (int y = 1; y <= h - 2; ++y)
    for (int x = 1; x <= w - 2; ++x) {
      const int code = image[y * w + x];
      // A single connection marks a line end. Only ends in usable cells start a walk, though the
      // walk itself may leave the cell.
      if (bitCount8(code) != 1 || (cellAt(c, c.cellMap, x, y) & 15) != 1) continue;
      int length = 0;
      // Mode 1 removes a line only if it ends or joins another within maxLength. The image changes
      // during the scan, so later pixels already see the shortened lines.
      followRidge_neighborImage(c, -1, packed(x, y), image, maxLength, path.data(), &length, 1);
    }
}

void detectFeaturePoints_neighborImage(const NeighborImageContext& c, FPoint* points,
                                       BranchInfo* branches, uint8_t* image,
                                       const uint8_t* cellMap) {
  const int w = c.width, h = c.height;
  // p and b are the next free entries of the two tables; each call starts over and replaces the
  // earlier content.
  int p = 0, b = 0;
  std::vector<int> path(c.ridgeFollowLength > 0 ? c.ridgeFollowLength : 1);
  if (h >= 3) {
    // The outer test stops the rows, and the one inside stops a row part-way, because a single row
    // can fill the tables.
    for (int y = 1; y <= h - 2 && !tablesFull(p, b); ++y)
      for (int x = 1; x <= w - 2; ++x) {
        const int code = image[y * w + x];
        if (code == 0 || (cellAt(c, cellMap, x, y) & 15) != 1) continue;
        if (tablesFull(p, b)) break;
        const int bits = bitCount8(code);
        if (bits == 1) {
          int length = 0;
          followRidge_neighborImage(c, -1, packed(x, y), image, c.ridgeFollowLength, path.data(),
                                    &length, 0);
          if (length >= 2) recordEnding(points, branches, p, b, x, y, length);
        } else if (bits >= 3 && crossingNumber(code) >= 6) {
          recordJunction(c, points, branches, p, b, image, x, y, code, path.data(), traceNeighbour);
        }
      }
  }
  // A count of 0 ends the list, and the loops over the points rely on it, so it is written even
  // when nothing was found.
  points[p].count = 0;
}

// Each branch adds what it lacks to ridgeFollowLength. With 20, a junction with branches of 20, 12
// and 5 adds 0 + 8 + 15 = 23 to its tile, and a lone ending of 12 adds 8 x 3 = 24. Without reset
// the sums add to what the tiles already hold.
void detectMinutiaeNoise2(const NeighborImageContext& c, uint16_t* tileNoise, bool reset,
                          const FPoint* points, const BranchInfo* branches) {
  if (reset) std::memset(tileNoise, 0, sizeof(uint16_t) * static_cast<size_t>(c.wordsX * c.wordsY));
  for (const FPoint* q = points; q->count != 0; ++q) {
    int penalty = 0;
    for (int i = 0; i < q->count; ++i) {
      const int len = branches[q->firstBranch + i].length;
      if (len < c.ridgeFollowLength) penalty += c.ridgeFollowLength - len;
    }
    if (q->count == 1) penalty *= 3;
    addPenalty(c, tileNoise, q->x, q->y, penalty);
  }
}

// Smooths the tile noise 1-2-1 down and then across, repeating the edge tiles, and grades each
// cell by the result. An even noise of 100 becomes 400, then 900, and s is 56. With a threshold of
// 80 that gives grade 5 and the cell value 0x51.
void removeNoiseRegions(const NeighborImageContext& c, uint16_t* tileNoise, int threshold) {
  const int tw = c.wordsX, th = c.wordsY;
  if (tw <= 0 || th <= 0) return;
  // Works from a copy, because the loop overwrites tiles that the next row still needs as
  // neighbours.
  std::vector<uint16_t> before(tileNoise, tileNoise + tw * th);
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x) {
      const int up = before[(y > 0 ? y - 1 : y) * tw + x];
      const int down = before[(y < th - 1 ? y + 1 : y) * tw + x];
      tileNoise[y * tw + x] = static_cast<uint16_t>(up + 2 * before[y * tw + x] + down);
    }
  // Copied again, so that the pass across starts from the finished pass down.
  before.assign(tileNoise, tileNoise + tw * th);
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x) {
      const int left = before[y * tw + (x > 0 ? x - 1 : x)];
      const int right = before[y * tw + (x < tw - 1 ? x + 1 : x)];
      tileNoise[y * tw + x] =
          static_cast<uint16_t>(((left + 2 * before[y * tw + x] + right) * 9 + 8) >> 4);
    }
  // 983040 = 15 << 16: q is 15 (threshold - s) / threshold, rounded.
  const int step = threshold != 0 ? 983040 / threshold : 0;
  for (int cy = 0; cy < c.cellsY; ++cy)
    for (int cx = 0; cx < c.cellsX; ++cx) {
      uint8_t& cell = c.cellMap[cy * c.cellsX + cx];
      // Only cells that are exactly 1 are graded, so one that already carries a grade above 0 is
      // left alone by a later call.
      if (cell != 1) continue;
      // Four cells of four pixels span one tile, hence the division by 4.
      const int s = tileNoise[(cx / 4) + (cy / 4) * tw] >> 4;
      if (s > threshold) {
        cell = 0;
        continue;
      }
      int q = ((threshold - s) * step + 32768) >> 16;
      if (q > 15) q = 15;
      // The low four bits stay 1, so the tests with & 15 still accept the cell after it has been
      // graded.
      cell = static_cast<uint8_t>(q <= 0 ? 1 : (q << 4) | 1);
    }
}

// Turns the junctions into minutiae and drops the endings. The list must be closed by a zero
// count, and the cells should be graded already, because the grade goes out with each minutia.
void finalizeMinutiaePoints(const NeighborImageContext& c, const FPoint* points,
                            const BranchInfo* branches, const uint8_t* cellMap,
                            const uint16_t* ridgeBits, int /*length*/) {
  for (const FPoint* q = points; q->count != 0; ++q) {
    if (q->count <= 2) continue;
    const uint8_t cell = cellAt(c, cellMap, q->x, q->y);
    // Looked up again because removeNoiseRegions may have cleared the cell after the point was
    // found, which happens when short endings are kept and no second detection runs.
    if ((cell & 15) != 1) continue;
    bool longEnough = true;
    // Every branch must reach 10 pixels. The code-image trace stops at ridgeFollowLength, so a
    // smaller setting there would let no junction through.
    for (int i = 0; i < q->count; ++i)
      if (branches[q->firstBranch + i].length <= 9) longEnough = false;
    if (!longEnough) continue;
    // Without borders the image position is used unchanged.
    int X = q->x, Y = q->y;
    if (c.borders) c.borders->translatePosition(q->x, q->y, X, Y);
    // On a ridge pixel a bifurcation (type 1), on a valley pixel a ridge ending (type 0).
    const int type = ridgeBit(c, ridgeBits, q->x, q->y);
    c.minutiae->addMinutiae(X, Y, q->angle, endingFlagFromExtractorType(type),
                            static_cast<uint8_t>(cell >> 4));
  }
  if (c.sortMinutiae) c.minutiae->sortMinutiae(3);
}

void extractMinutiae_neighborImage(const NeighborImageContext& c, uint8_t* image,
                                   const uint16_t* ridgeBits, uint8_t* scratch) {
  const Tables t = tablesOf(c, scratch);
  // A limit of 5 clears spurs of up to four pixels in front of a junction, so they do not count as
  // noise in the first pass.
  removeShortEndings_neighborImage(c, image, 5);
  detectFeaturePoints_neighborImage(c, t.points, t.branches, image, c.cellMap);
  detectMinutiaeNoise2(c, t.tileNoise, true, t.points, t.branches);
  // Needs the noise just gathered. It changes the cell map itself, so the steps after it work only
  // in the cells that are left.
  removeNoiseRegions(c, t.tileNoise, c.noiseRegionThreshold);
  if (!c.keepShortEndings) {
    // The second trimming uses the configured length. The points must then be detected again,
    // since the first table still describes lines that may be gone.
    removeShortEndings_neighborImage(c, image, c.shortEndingLength);
    detectFeaturePoints_neighborImage(c, t.points, t.branches, image, c.cellMap);
  }
  finalizeMinutiaePoints(c, t.points, t.branches, c.cellMap, ridgeBits, c.shortEndingLength);
}

// ---- Byte-image and list forms ----

void removeShortEndings(const NeighborImageContext& c, uint8_t* skeleton, int maxLength) {
  const int w = c.width, h = c.height;
  // followRidge takes its image size, cell map and trace length from this bundle instead of the
  // context.
  const SkeletonGeometry g{w, h, c.cellMap, c.cellsX, c.ridgeFollowLength};
  std::vector<int> path(maxLength > 0 ? maxLength : 1);
  for (int y = 1; y <= h - 2; ++y)
    for (int x = 1; x <= w - 2; ++x) {
      uint8_t& px = skeleton[y * w + x];
      if (px == 0 || (cellAt(c, c.cellMap, x, y) & 15) != 1) continue;
      const int cn = calculatePixelValue(skeleton, y * w + x, w, h);
      // A pixel with no connection is cleared directly. The coded form needs no such step, as an
      // isolated pixel already has code 0 there.
      if (cn == 0) {
        px = 0;
      } else if (cn == 1) {
        int length = 0;
        // The erasing is done here and only for a non-zero result. Connections are read from the
        // pixels themselves in this form, so no neighbour needs updating.
        if (followRidge(g, -1, packed(x, y), skeleton, maxLength, path.data(), &length) != 0)
          for (int i = 0; i < length; ++i) skeleton[(path[i] >> 16) * w + (path[i] & 0xFFFF)] = 0;
      }
    }
}

// The 0/1 counterpart of detectFeaturePoints_neighborImage. It fills the same tables with the same
// zero-count terminator, so the noise and finalizing steps work on either result.
void detectFeaturePoints(const NeighborImageContext& c, FPoint* points, BranchInfo* branches,
                         uint8_t* skeleton, const uint8_t* cellMap) {
  const int w = c.width, h = c.height;
  const SkeletonGeometry g{w, h, c.cellMap, c.cellsX, c.ridgeFollowLength};
  int p = 0, b = 0;
  std::vector<int> path(c.ridgeFollowLength > 0 ? c.ridgeFollowLength : 1);
  if (h >= 3) {
    for (int y = 1; y <= h - 2 && !tablesFull(p, b); ++y)
      for (int x = 1; x <= w - 2; ++x) {
        if (!(skeleton[y * w + x] & 1) || (cellAt(c, cellMap, x, y) & 15) != 1) continue;
        if (tablesFull(p, b)) break;
        // This form stores no codes, so the code is worked out only for pixels that are set and
        // lie in usable cells.
        const int code = byteCode(c, skeleton, x, y);
        const int bits = bitCount8(code);
        if (bits == 1) {
          int length = 0;
          followRidge(g, -1, packed(x, y), skeleton, c.ridgeFollowLength, path.data(), &length);
          if (length >= 2) recordEnding(points, branches, p, b, x, y, length);
        } else if (bits >= 3 && calculatePixelValue(skeleton, y * w + x, w, h) >= 3) {
          recordJunction(c, points, branches, p, b, skeleton, x, y, code, path.data(), traceSkeleton);
        }
      }
  }
  points[p].count = 0;
}

// Follows the same order of steps as extractMinutiae_neighborImage, on 0/1 pixels; a change to the
// order in one belongs in the other too.
void extractMinutiae(const NeighborImageContext& c, uint8_t* skeleton,
                     const uint16_t* ridgeBits, uint8_t* scratch) {
  const Tables t = tablesOf(c, scratch);
  removeShortEndings(c, skeleton, 5);
  detectFeaturePoints(c, t.points, t.branches, skeleton, c.cellMap);
  detectMinutiaeNoise2(c, t.tileNoise, true, t.points, t.branches);
  removeNoiseRegions(c, t.tileNoise, c.noiseRegionThreshold);
  if (!c.keepShortEndings) {
    removeShortEndings(c, skeleton, c.shortEndingLength);
    detectFeaturePoints(c, t.points, t.branches, skeleton, c.cellMap);
  }
  finalizeMinutiaePoints(c, t.points, t.branches, c.cellMap, ridgeBits, c.shortEndingLength);
}

// The same measure as detectMinutiaeNoise2, taken from two point lists instead of the tables.
// Either list may be null and is then skipped.
void detectMinutiaeNoise(const NeighborImageContext& c, uint16_t* tileNoise, bool reset,
                         const VectorArray* endings, const VectorArray* bifurcations) {
  if (reset) std::memset(tileNoise, 0, sizeof(uint16_t) * static_cast<size_t>(c.wordsX * c.wordsY));
  for (const VectorArray* list : {endings, bifurcations}) {
    if (!list) continue;
    for (int i = 0; i < list->getSize(); ++i) {
      const FeaturePoint* q = featurePointAt(list, i);
      int penalty = 0;
      for (int k = 0; k < q->branchCount; ++k)
        if (q->branches[k]->steps < c.ridgeFollowLength)
          penalty += c.ridgeFollowLength - q->branches[k]->steps;
      // Endings count three times, as they do in the table form. The list's pointer decides this,
      // not the number of branches.
      if (list == endings) penalty *= 3;
      addPenalty(c, tileNoise, q->x, q->y, penalty);
    }
  }
}
