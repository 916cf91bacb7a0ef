/*
 * Decodes the ridge block of a template and holds the small packing steps it is built from. parse
 * walks the block, checks the extent of records and sections and notes where the records lie and
 * the sections start. recordPoints and readCoreSection then follow those offsets without repeating
 * the checks, so they need the unchanged bytes of a block for which parse returned 0.
 */
#include "engine/matcher/RidgeBlockCodec.h"

#include <algorithm>
#include <cstring>

#include "engine/matcher/NumericalConstants.h"
#include "engine/matcher/RidgeSequenceClasses.h"

namespace ridgecodec {

void packPoint(uint8_t* p, int x, int y) {
  x = std::max(0, std::min(x, 4095));
  y = std::max(0, std::min(y, 4095));
  // The high nibbles share the first byte: x = 300, y = 515 packs to 0x21, 44, 3.
  p[0] = static_cast<uint8_t>(((y >> 8) << 4) | (x >> 8));
  p[1] = static_cast<uint8_t>(x & 0xFF);
  p[2] = static_cast<uint8_t>(y & 0xFF);
}

void unpackPoint(const uint8_t* p, int* x, int* y) {
  *x = ((p[0] & 0x0F) << 8) | p[1];
  *y = ((p[0] >> 4) << 8) | p[2];
}

void stepAlong(int64_t& x, int64_t& y, int direction, int64_t lengthQ10) {
  int c = 0;
  int s = 0;
  lookupCosSin(direction, c, s);
  // x and y carry over to the next step, so the rounding of each step adds up along a ridge.
  x += (lengthQ10 * c) >> 10;
  y += (lengthQ10 * s) >> 10;
}

namespace {

// Bytes of a form-2 record at p within avail; -1 when it runs past.
int form2RecordSize(const uint8_t* p, size_t avail) {
  if (avail < 5) return -1;
  const int steps = p[0] > 1 ? p[0] - 1 : 0;
  size_t at = 5;
  int covered = 0;
  while (covered < steps) {
    if (at >= avail) return -1;
    // A code below 192 stands for three steps, a larger one for a single step. The last group may
    // cover more than is left: 6 points need 5 steps, which two group codes satisfy, so the record
    // takes 7 bytes.
    covered += p[at] < 192 ? 3 : 1;
    ++at;
  }
  return static_cast<int>(at);
}

int form1RecordSize(const uint8_t* p, size_t avail) {
  if (avail < 1) return -1;
  // Point count, last step length, 3 bytes of first point and one direction per step: 3 points
  // take 7 bytes.
  const size_t size = static_cast<size_t>(p[0]) + 4;
  return size <= avail ? static_cast<int>(size) : -1;
}

}  // namespace

int parse(const uint8_t* p, size_t avail, Block& block) {
  block = Block();
  if (!p || avail < 2) return -1;
  QN::ByteReader in(p, avail);
  const int first = in.Be16At(0);
  // The first word tells the forms apart: below 0x2000 it is a form-1 record count, otherwise the
  // count plus 0x2000, so 0x2005 is form 2 with 5 records.
  if (first < 0x2000) {
    block.form = 1;
    block.recordCount = first;
    uint64_t at = kForm1Header;
    for (int r = 0; r < first; ++r) {
      const int size = form1RecordSize(p + at, avail - at);
      if (size < 0) return -1;
      block.records.push_back(Record{static_cast<int>(at), size, p[at]});
      at += static_cast<uint64_t>(size);
    }
    // Form 1 stores no length; the block ends where its records end.
    block.length = static_cast<int>(at);
    block.sectionsStart = block.length;
    return 0;
  }
  block.form = 2;
  block.recordCount = first - 0x2000;
  if (avail < kForm2Header) return -1;
  const int length = in.Be16At(3);
  if (length < kForm2Header || static_cast<size_t>(length) > avail) return -1;
  block.length = length;
  uint64_t at = kForm2Header;
  for (int r = 0; r < block.recordCount; ++r) {
    // Bounded by the stored length, not by avail. No accepted record ends past length, so this
    // unsigned difference cannot wrap.
    const int size = form2RecordSize(p + at, static_cast<size_t>(length - at));
    if (size < 0) return -1;
    block.records.push_back(Record{static_cast<int>(at), size, p[at]});
    at += static_cast<uint64_t>(size);
  }
  block.sectionsStart = static_cast<int>(at);
  // Sections: "RB", length from the R to the end of the trailer, kind, version, items.
  while (at + 2 <= static_cast<uint64_t>(length) && p[at] == 'R' && p[at + 1] == 'B') {
    if (at + 4 > static_cast<uint64_t>(length)) return -1;
    const int sectionLength = in.Be16At(at + 2);
    // Zero ends the walk without an error, while 1 to 10 fail the block: 7 bytes of head and a
    // 4-byte trailer are the least a section holds, which also covers the reads up to at + 6.
    if (sectionLength == 0) break;
    if (sectionLength < 11 || at + sectionLength > static_cast<uint64_t>(length)) return -1;
    if (p[at + 4] == 'C' && p[at + 5] == 1) {
      // Items must stop before the trailer. An item takes 7 bytes, and 32 more when its last byte
      // is not 0.
      const uint64_t end = at + sectionLength - 4;
      uint64_t item = at + 7;
      for (int i = 0; i < p[at + 6]; ++i) {
        if (item + 7 > end) return -1;
        item += 7;
        if (p[item - 1] != 0) {
          if (item + 32 > end) return -1;
          item += 32;
        }
      }
    }
    at += static_cast<uint64_t>(sectionLength);
  }
  return 0;
}

void recordPoints(const uint8_t* block, int form, const Record& record,
                  std::vector<IntCouple>& out) {
  out.clear();
  const uint8_t* r = block + record.offset;
  const int p = r[0];
  if (p < 1) return;
  int x0 = 0;
  int y0 = 0;
  int64_t x = 0;
  int64_t y = 0;
  if (form == 1) {
    unpackPoint(r + 2, &x0, &y0);
    x = static_cast<int64_t>(x0) << 10;
    y = static_cast<int64_t>(y0) << 10;
    out.push_back(IntCouple{static_cast<int32_t>(x), static_cast<int32_t>(y)});
    for (int s = 0; s < p - 1; ++s) {
      const int len = s == p - 2 ? r[1] : kStepPixels;
      stepAlong(x, y, toTurnAngle(MinutiaAngle{r[5 + s]}).steps, static_cast<int64_t>(len) << 10);
      out.push_back(IntCouple{static_cast<int32_t>(x), static_cast<int32_t>(y)});
    }
    return;
  }
  unpackPoint(r + 1, &x0, &y0);
  x = static_cast<int64_t>(x0) << 10;
  y = static_cast<int64_t>(y0) << 10;
  out.push_back(IntCouple{static_cast<int32_t>(x), static_cast<int32_t>(y)});
  int direction = toTurnAngle(MinutiaAngle{r[4]}).steps;
  const int steps = p - 1;
  int covered = 0;
  int at = 5;
  while (covered < steps) {
    const int code = r[at++];
    if (code < 192) {
      const int start = direction;
      for (int j = 0; j < 3 && covered < steps; ++j, ++covered) {
        // The three entries are taken from the direction at the start of the group, not from the
        // step before. Start 100 with offsets 10, 20 and 1014 gives 90, 80 and 110; the next code
        // then starts from 110.
        direction = (start - classOffset(kRidgeSequenceClasses[code][j])) & 1023;
        stepAlong(x, y, direction, kStepPixels << 10);
        out.push_back(IntCouple{static_cast<int32_t>(x), static_cast<int32_t>(y)});
      }
    } else {
      direction = (direction - toTurnAngle(CoarseAngle{static_cast<uint8_t>(code - 192)}).steps) & 1023;
      stepAlong(x, y, direction, kStepPixels << 10);
      out.push_back(IntCouple{static_cast<int32_t>(x), static_cast<int32_t>(y)});
      ++covered;
    }
  }
}

// Repeats the section walk of parse, so a change to the layout has to be made in both. out is
// cleared only once a section is found and is unchanged when the result is false.
bool readCoreSection(const uint8_t* p, const Block& parsed, std::vector<CoreDelta>& out) {
  if (parsed.form != 2) return false;
  uint64_t at = static_cast<uint64_t>(parsed.sectionsStart);
  const uint64_t length = static_cast<uint64_t>(parsed.length);
  QN::ByteReader in(p, static_cast<size_t>(length));
  while (at + 4 <= length && p[at] == 'R' && p[at + 1] == 'B') {
    const int sectionLength = in.Be16At(at + 2);
    if (sectionLength == 0) break;
    if (p[at + 4] == 'C' && p[at + 5] == 1) {
      out.clear();
      uint64_t item = at + 7;
      for (int i = 0; i < p[at + 6]; ++i) {
        CoreDelta cd;
        std::memset(&cd, 0, sizeof cd);
        cd.kind = p[item];
        // The cast restores the sign: 0xFFFF becomes -1.
        cd.x = static_cast<int16_t>(in.Be16At(item + 1));
        cd.y = static_cast<int16_t>(in.Be16At(item + 3));
        cd.angle = p[item + 5];
        cd.extraFlag = p[item + 6];
        item += 7;
        if (cd.extraFlag != 0) {
          std::memcpy(cd.extra, p + item, 32);
          item += 32;
        }
        out.push_back(cd);
      }
      return true;
    }
    at += static_cast<uint64_t>(sectionLength);
  }
  return false;
}

}  // namespace ridgecodec
