// The ridge block of "QK1" templates, below the template class: packing of first points,
// 13-pixel steps, and a checked walk over records and "RB" sections. Every read is
// checked against the bytes the caller says it may read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/runtime/ByteReader.h"

namespace ridgecodec {

constexpr int kCacheLimit = 3096;    // encoded block
constexpr int kAppendLimit = 2832;   // ridges are appended while the block is shorter
constexpr int kSectionLimit = 3095;  // block and cores-and-deltas section stay below
constexpr int kStepPixels = 13;
constexpr int kForm2Header = 7;
constexpr int kForm1Header = 2;
constexpr int kMaxDecodedPoints = 400;

// First point in pixels, 12 bits each: high nibble y >> 8, low nibble x >> 8, x, y.
void packPoint(uint8_t* p, int x, int y);
void unpackPoint(const uint8_t* p, int* x, int* y);
// One step of `pixels` along a direction in 1024 steps, in 1/1024 pixel.
void stepAlong(int64_t& x, int64_t& y, int direction, int64_t lengthQ10);
// Direction offset of a sequence-class entry in 1024 steps.
inline int classOffset(int32_t entry) { return ((entry + 128) >> 8) & 0x3FF; }

struct Record {
  int offset;      // from the block start
  int size;        // bytes
  int pointCount;  // p
};

struct Block {
  int form = 0;    // 1 or 2
  int length = 0;  // bytes, header included
  int recordCount = 0;
  std::vector<Record> records;
  int sectionsStart = 0;  // form 2: after the records
};

// Walks the block at p (avail bytes may be read): 0, or -1 when a record or section runs
// past the block, or the block past avail.
int parse(const uint8_t* p, size_t avail, Block& block);
// The polyline of one record in 1/1024 pixel: 13-pixel steps (in form 1 the last step of
// the stored length). The record was checked by parse.
void recordPoints(const uint8_t* block, int form, const Record& record,
                  std::vector<IntCouple>& out);
// Cores and deltas of the first version-1 "C" section; false when there is none.
bool readCoreSection(const uint8_t* block, const Block& parsed, std::vector<CoreDelta>& out);

}  // namespace ridgecodec
