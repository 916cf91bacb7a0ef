// Minutiae of the neighbour image: every skeleton pixel holds its neighbour code (bit 0
// upper left, 1 above, 2 upper right, 3 left, 4 right, 5 lower left, 6 below, 7 lower
// right; 0 off the skeleton). Valley and midway ridge lines share the image; a junction on
// a ridge pixel is a bifurcation, one on a valley pixel a ridge ending. Positions are
// packed (y << 16) | x; a previous position with negative y means there is none.
#pragma once

#include <cstdint>

#include "engine/matcher/FingerprintBorders.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/TemplateContainers.h"

class Fingerprint;

// One feature point of the compact tables (8 bytes); count 0 ends the table.
struct FPoint {
  uint16_t x;
  uint16_t y;
  uint16_t firstBranch;  // index into the BranchInfo table
  uint8_t count;         // branches; 1 for an end point
  uint8_t angle;         // 256ths of a turn; 0 for an end point
};
static_assert(sizeof(FPoint) == 8, "8-byte feature point records");

struct BranchInfo {
  uint16_t length;  // path entries of the branch's trace
  uint16_t angle;   // 1024ths of a turn; 0 for an end point
};
static_assert(sizeof(BranchInfo) == 4, "4-byte branch records");

// The scratch area: tile noise, then kFPointBytes of FPoint, then the branch table.
constexpr int kFPointCapacity = 999;
constexpr int kFPointBytes = 8000;
constexpr int kBranchInfoCapacity = 2003;
constexpr int kBranchInfoScanLimit = 1995;

// What the path reads of the extractor: geometry, cell map, settings and the result.
struct NeighborImageContext {
  int width;
  int height;
  int wordsX;  // (width - 1) / 16 + 1, also the tiles of a row
  int wordsY;
  uint8_t* cellMap;  // one byte per 4 x 4 cell
  int cellsX;
  int cellsY;
  int ridgeFollowLength = 32;
  int shortEndingLength = 10;
  int noiseRegionThreshold = 131;
  bool keepShortEndings = false;
  bool sortMinutiae = true;
  const FingerprintBorders* borders = nullptr;  // null: positions kept as they are
  Minutiae* minutiae = nullptr;
};
// The context of a Fingerprint with its settings and result.
NeighborImageContext neighborImageContext(const Fingerprint& f);

// Bytes of the tile-noise part of the scratch area (2 bytes a tile, up to a multiple of 4).
int tileNoiseBytes(const NeighborImageContext& c);
// Scratch bytes the path needs in all.
int neighborImageScratchBytes(const NeighborImageContext& c);

// Follows a line from start; path receives at most maxLength entries. eraseMode 0 never
// erases, 1 erases after a junction or an end, 2 in every case. Returns 0 for the length
// limit or a return to start, 1 for a junction, 2 for an end.
int followRidge_neighborImage(const NeighborImageContext& c, int previous, int start,
                              uint8_t* image, int maxLength, int* path, int* length,
                              int eraseMode);
void removeShortEndings_neighborImage(const NeighborImageContext& c, uint8_t* image,
                                      int maxLength);
void detectFeaturePoints_neighborImage(const NeighborImageContext& c, FPoint* points,
                                       BranchInfo* branches, uint8_t* image,
                                       const uint8_t* cellMap);
void detectMinutiaeNoise2(const NeighborImageContext& c, uint16_t* tileNoise, bool reset,
                          const FPoint* points, const BranchInfo* branches);
void removeNoiseRegions(const NeighborImageContext& c, uint16_t* tileNoise, int threshold);
// Writes the junctions as minutiae; the length argument is not used.
void finalizeMinutiaePoints(const NeighborImageContext& c, const FPoint* points,
                            const BranchInfo* branches, const uint8_t* cellMap,
                            const uint16_t* ridgeBits, int length);
// The whole path; scratch holds neighborImageScratchBytes bytes.
void extractMinutiae_neighborImage(const NeighborImageContext& c, uint8_t* image,
                                   const uint16_t* ridgeBits, uint8_t* scratch);

// Byte-image (0/1 skeleton) and list forms of the same path; nothing in the extractor
// calls them.
void extractMinutiae(const NeighborImageContext& c, uint8_t* skeleton,
                     const uint16_t* ridgeBits, uint8_t* scratch);
void detectFeaturePoints(const NeighborImageContext& c, FPoint* points,
                         BranchInfo* branches, uint8_t* skeleton, const uint8_t* cellMap);
void removeShortEndings(const NeighborImageContext& c, uint8_t* skeleton, int maxLength);
void detectMinutiaeNoise(const NeighborImageContext& c, uint16_t* tileNoise, bool reset,
                         const VectorArray* endings, const VectorArray* bifurcations);
