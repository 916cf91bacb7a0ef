/*
 * Parses, cuts, splits, filters and repacks finger minutiae records held as raw bytes. ParseRecord
 * is the gate: the record operations run it first, directly or through ParseShort, and then work
 * from the offsets in the RecordShape it fills rather than walking the bytes again. New one-view
 * records are laid out by OneView, or by CreateFMRRecord when they start from plain coordinates.
 * Buffers handed out through pointer-to-pointer arguments come from malloc or calloc and belong to
 * the caller, who releases them with free. The only state kept between calls is the mask size and
 * disk table of the ANSI378TemplateUtils object, which Initialize must set before
 * GetFilteredMinutiae can work.
 */
#include "engine/identification/records/ANSI378TemplateUtils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/cbeff_owner.h"
#include "engine/runtime/ByteReader.h"

namespace {

// The 26-byte record header plus the first three bytes of the view header, so the count sits at
// offset 29 and the minutiae start at 30.
constexpr uint32_t kShortHeader = 29;  // up to the first view's minutiae count
// Largest stated length that ANSI378ToPacked accepts. A single view of 255 minutiae without
// extended data takes 32 + 6 * 255 = 1562 bytes, so only extended data or further views can push a
// record past it.
constexpr uint32_t kPackedLimit = 2048;

// The top two bits of the first byte hold the minutia type and must be masked off. Bytes 0x41 0x2C
// give type 1 and x = 0x012C = 300.
uint32_t MinutiaX(const unsigned char* m) { return (uint32_t(m[0]) & 0x3F) << 8 | m[1]; }
uint32_t MinutiaY(const unsigned char* m) { return (uint32_t(m[2]) & 0x3F) << 8 | m[3]; }

// Asks for at least one byte, so a null result means that the allocation failed and not that the
// input was empty.
unsigned char* Duplicate(const unsigned char* from, uint32_t n) {
  unsigned char* p = static_cast<unsigned char*>(std::malloc(n == 0 ? 1 : n));
  if (p != nullptr && n != 0) std::memcpy(p, from, n);
  return p;
}

// A record of the 2-byte length form, which every operation but the size queries expects.
bool ParseShort(const unsigned char* record, uint64_t length, ansi378::RecordShape* shape) {
  return ansi378::ParseRecord(record, length, shape) && !shape->longForm;
}

// Header (29 bytes), count, minutiae, extended data length and data; the result states one view.
std::vector<unsigned char> OneView(const unsigned char* header, const unsigned char* minutiae,
                                   uint32_t count, const unsigned char* extended,
                                   uint32_t extendedLength) {
  // The fixed parts add up to 32 bytes: 29 of header, 1 of count and 2 of extended data length.
  // With 40 minutiae and no extended data the record is 32 + 240 = 272 bytes. Callers keep the
  // total within 65535, since it is written to a 2-byte field.
  const uint32_t size = kShortHeader + 1 + 6 * count + 2 + extendedLength;
  std::vector<unsigned char> out(size);
  QN::ByteWriter w(out.data(), out.size());
  w.Bytes(header, kShortHeader).U8(static_cast<unsigned char>(count)).Bytes(minutiae, 6 * size_t(count));
  w.Be16(static_cast<uint16_t>(extendedLength)).Bytes(extended, extendedLength);
  // The copied header still carries the source record's length and view count, so both are
  // overwritten; otherwise ParseRecord would look for bytes and views that are not there.
  w.Be16At(8, static_cast<uint16_t>(size)).U8At(24, 1);
  return out;
}

// Integer square root rounded down, found by counting up; 21 gives 4. The cost grows with the
// root, which is at most the disk radius where Initialize uses it.
int32_t ISqrt(int64_t v) {
  int64_t r = 0;
  while ((r + 1) * (r + 1) <= v) ++r;
  return static_cast<int32_t>(r);
}

ANSI378TemplateUtils g_utils;

}  // namespace

namespace ansi378 {

// Walks the whole record and writes the shape only when everything fits, so a refusal leaves the
// caller's shape as it was. One view with two minutiae and no extended data must state 26 + 4 + 12
// + 2 = 44 bytes.
bool ParseRecord(const unsigned char* r, uint64_t length, RecordShape* shape) {
  if (r == nullptr || shape == nullptr || length < 26 || std::memcmp(r, "FMR\0", 4) != 0)
    return false;
  RecordShape s;
  // Every field is read inside the stated length, which lies inside the bytes given.
  QN::ByteReader in(r, length > SIZE_MAX ? SIZE_MAX : size_t(length));
  uint64_t stated = in.Be16At(8);
  s.header = 26;
  // A zero in the 2-byte length field marks the long form. Its 4-byte length at offset 10 makes
  // the header four bytes longer, so at least 30 bytes must be present before it is read.
  if (stated == 0) {
    if (length < 30) return false;
    stated = in.Be32At(10);
    s.header = 30;
    s.longForm = true;
  }
  if (stated > length || stated < s.header) return false;
  s.stated = static_cast<uint32_t>(stated);
  // The view count is the second to last header byte in both forms: offset 24 in the short one, 28
  // in the long one.
  s.views = in.U8At(s.header - 2);
  if (s.views == 0) return false;
  uint64_t pos = s.header;
  for (uint32_t v = 0; v < s.views; ++v) {
    // Each view needs its 4-byte view header, whose last byte is the minutiae count, before that
    // count can be read.
    if (pos + 4 > stated) return false;
    const uint32_t n = in.U8At(size_t(pos) + 3);
    const uint64_t minutiae = pos + 4;
    pos = minutiae + 6 * uint64_t(n);
    // The 2-byte extended data length is present even when there is no extended data, so it has to
    // fit behind the minutiae.
    if (pos + 2 > stated) return false;
    const uint32_t e = in.Be16At(size_t(pos));
    pos += 2;
    const uint64_t end = pos + e;
    if (end > stated) return false;
    // Extended data is a run of (type, length >= 4) blocks filling it exactly.
    for (uint64_t b = pos; b < end;) {
      if (b + 4 > end) return false;
      const uint32_t bl = in.Be16At(size_t(b) + 2);
      // A block length counts its own 4-byte head. Refusing anything smaller also makes the loop
      // end, because a length of 0 would never move b forward.
      if (bl < 4 || b + bl > end) return false;
      b += bl;
    }
    // Only the first view's layout is kept. Later views are checked for fit, but the operations
    // below either carry them along as raw bytes or drop them.
    if (v == 0) {
      s.count = n;
      s.minutiae = static_cast<uint32_t>(minutiae);
      s.extLength = e;
      s.firstViewEnd = static_cast<uint32_t>(end);
    }
    pos = end;
  }
  // Bytes between the last view and the stated end are refused; bytes after the stated end are not
  // looked at.
  if (!in.Ok() || pos != stated) return false;
  *shape = s;
  return true;
}

}  // namespace ansi378

// Accepts both length forms. 0 can stand for a refusal because an accepted record states at least
// its header size.
uint32_t GetTemplateSize(const unsigned char* record, uint64_t length) {
  ansi378::RecordShape s;
  return ansi378::ParseRecord(record, length, &s) ? s.stated : 0;
}

int GetHeader(const unsigned char* record, uint64_t length, unsigned char** out,
              uint32_t* outLength) {
  ansi378::RecordShape s;
  if (out == nullptr || outLength == nullptr || !ParseShort(record, length, &s)) return 2;
  unsigned char* copy = Duplicate(record, kShortHeader);
  if (copy == nullptr) return 2;
  *out = copy;
  *outLength = kShortHeader;
  return 0;
}

// A view without minutiae is a success with a null pointer and length 0, so callers must test the
// return code and not the pointer.
int GetMinutiaeData(const unsigned char* record, uint64_t length, unsigned char** out,
                    uint32_t* outLength) {
  ansi378::RecordShape s;
  if (out == nullptr || outLength == nullptr || !ParseShort(record, length, &s)) return 2;
  *out = nullptr;
  *outLength = 6 * s.count;
  if (s.count == 0) return 0;
  *out = Duplicate(record + s.minutiae, 6 * s.count);
  return *out == nullptr ? 2 : 0;
}

// As with GetMinutiaeData, no extended data is a success with a null pointer. The data ends where
// the first view ends, so its start is found by stepping back from there.
int GetExtendedData(const unsigned char* record, uint64_t length, unsigned char** out,
                    uint32_t* outLength) {
  ansi378::RecordShape s;
  if (out == nullptr || outLength == nullptr || !ParseShort(record, length, &s)) return 2;
  *out = nullptr;
  *outLength = s.extLength;
  if (s.extLength == 0) return 0;
  *out = Duplicate(record + s.firstViewEnd - s.extLength, s.extLength);
  return *out == nullptr ? 2 : 0;
}

int RemoveExtendedDataSection(const unsigned char* record, uint64_t length, unsigned char** out,
                              uint32_t* outLength) {
  ansi378::RecordShape s;
  if (out == nullptr || outLength == nullptr || !ParseShort(record, length, &s)) return 2;
  // Only the first view's extended data goes; later views move up behind it.
  const uint32_t size = s.stated - s.extLength;
  unsigned char* r = static_cast<unsigned char*>(std::malloc(size));
  if (r == nullptr) return 2;
  // With 10 minutiae and 20 bytes of extended data the minutiae end at 90, the extended length
  // sits at 90 and its data runs from 92 to 112. The bytes from 112 on then move to 92.
  const uint32_t extStart = s.firstViewEnd - s.extLength;
  std::memcpy(r, record, extStart);
  std::memcpy(r + extStart, record + s.firstViewEnd, s.stated - s.firstViewEnd);
  // Both length fields must follow the move: the record length at 8, and the extended data length,
  // now 0, just in front of the removed section.
  QN::ByteWriter(r, size).Be16At(8, static_cast<uint16_t>(size)).Be16At(extStart - 2, 0);
  *out = r;
  *outLength = size;
  return 0;
}

// Returns 1 for success and 0 for refusal, the reverse of the neighbouring functions that answer 0
// for success. The header is copied as given except for the length and the view count.
int CreateANSITemplate(const unsigned char* header, uint32_t headerLength,
                       const unsigned char* minutiae, uint32_t count,
                       const unsigned char* extended, uint32_t extendedLength,
                       unsigned char** out, uint32_t* outLength) {
  if (header == nullptr || out == nullptr || outLength == nullptr || headerLength != kShortHeader ||
      count > 255 || (count != 0 && minutiae == nullptr) ||
      (extendedLength != 0 && extended == nullptr))
    return 0;
  // Added up in 64 bits so that a huge extendedLength cannot wrap past the limit check. The 3 is
  // the count byte plus the 2-byte extended data length.
  const uint64_t size = uint64_t(headerLength) + 6 * uint64_t(count) + extendedLength + 3;
  if (size > 0xFFFF) return 0;
  const std::vector<unsigned char> r = OneView(header, minutiae, count, extended, extendedLength);
  unsigned char* copy = Duplicate(r.data(), static_cast<uint32_t>(r.size()));
  if (copy == nullptr) return 0;
  *out = copy;
  *outLength = static_cast<uint32_t>(r.size());
  return 1;
}

// Writes the first view alone, without extended data, into the caller's buffer. The result is
// built in a separate vector first, so out may be the record itself.
int StripANSITemplate(const unsigned char* record, uint32_t length, unsigned char* out,
                      uint32_t capacity, uint32_t* outLength) {
  ansi378::RecordShape s;
  if (out == nullptr || outLength == nullptr || !ParseShort(record, length, &s)) return 2;
  const uint32_t size = 32 + 6 * s.count;
  if (size > capacity) return 2;
  const std::vector<unsigned char> r = OneView(record, record + s.minutiae, s.count, nullptr, 0);
  std::memcpy(out, r.data(), size);
  *outLength = size;
  return 0;
}

void SortMinutiaeCoordinates(unsigned char* minutiae, uint32_t n) {
  if (minutiae == nullptr || n == 0) return;
  int64_t sx = 0, sy = 0;
  for (uint32_t i = 0; i < n; ++i) {
    sx += MinutiaX(minutiae + 6 * i);
    sy += MinutiaY(minutiae + 6 * i);
  }
  // The mean is truncated to whole units, and the distances depend on that: x values 10 and 13
  // give 11, not 11.5.
  const int64_t cx = sx / n, cy = sy / n;
  std::vector<int64_t> d(n);
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t dx = cx - MinutiaX(minutiae + 6 * i), dy = cy - MinutiaY(minutiae + 6 * i);
    d[i] = (dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy);
  }
  uint32_t first = 0;
  for (uint32_t i = 1; i < n; ++i)
    if (d[i] < d[first]) first = i;
  unsigned char tmp[6];
  // This swap affects the order of ties. Distances 5, 5, 3 for a, b, c become c, b, a, where a
  // plain stable sort would give c, a, b. Since the budget cut keeps the front of the list, the
  // swap can decide which of two equally distant minutiae survives.
  if (first != 0) {
    std::memcpy(tmp, minutiae, 6);
    std::memcpy(minutiae, minutiae + 6 * first, 6);
    std::memcpy(minutiae + 6 * first, tmp, 6);
    // The distances have to move with their minutiae, since the loop below compares d and never
    // recomputes it.
    std::swap(d[0], d[first]);
  }
  for (uint32_t i = 1; i < n; ++i) {
    const int64_t key = d[i];
    std::memcpy(tmp, minutiae + 6 * i, 6);
    uint32_t j = i;
    // The strict comparison leaves equal distances in the order they have after the swap.
    while (j > 0 && d[j - 1] > key) {
      d[j] = d[j - 1];
      std::memcpy(minutiae + 6 * j, minutiae + 6 * (j - 1), 6);
      --j;
    }
    d[j] = key;
    std::memcpy(minutiae + 6 * j, tmp, 6);
  }
}

// On entry budget is the number of bytes out can take; on success it becomes the number written.
// Mode 2 drops the first view's extended data before measuring, while modes 0 and 1 both keep it.
// A record that fits is copied with all its views, but one that must be cut comes out with the
// first view alone.
int TruncateANSITemplate(const unsigned char* record, uint32_t length, unsigned char* out,
                         uint32_t* budget, int mode) {
  if (budget == nullptr) return 2;
  ansi378::RecordShape s;
  if (out == nullptr || mode < 0 || mode > 2 || !ParseShort(record, length, &s)) {
    *budget = 0;
    return 2;
  }
  std::vector<unsigned char> work(record, record + s.stated);
  if (mode == 2 && s.extLength != 0) {
    unsigned char* stripped = nullptr;
    uint32_t strippedLength = 0;
    if (RemoveExtendedDataSection(record, length, &stripped, &strippedLength) != 0) {
      *budget = 0;
      return 2;
    }
    work.assign(stripped, stripped + strippedLength);
    std::free(stripped);
    // The stripped copy has a new length and first view end, so the old shape no longer describes
    // work.
    ParseShort(work.data(), work.size(), &s);
  }
  if (s.stated <= *budget) {
    std::memcpy(out, work.data(), s.stated);
    *budget = s.stated;
    return 0;
  }
  // Signed arithmetic, because a budget below the fixed 32 bytes must turn negative instead of
  // wrapping. Without extended data a budget of 398 gives (398 - 32) / 6 = 61 minutiae and passes,
  // while 397 gives 60 and is refused.
  int64_t k = (int64_t(*budget) - 32 - int64_t(s.extLength)) / 6;
  // Never cut below 61 minutiae.
  if (k <= 60) return 2;
  // The room can exceed the count when later views made the record too long; the first view is
  // then kept whole.
  if (k > int64_t(s.count)) k = s.count;
  std::vector<unsigned char> minutiae(work.begin() + s.minutiae,
                                      work.begin() + s.minutiae + 6 * s.count);
  // Puts the minutiae nearest the mean first, so that taking the first k drops those farthest out.
  // The result is left in that order, not in the record's.
  SortMinutiaeCoordinates(minutiae.data(), s.count);
  const std::vector<unsigned char> r =
      OneView(work.data(), minutiae.data(), static_cast<uint32_t>(k),
              work.data() + s.firstViewEnd - s.extLength, s.extLength);
  std::memcpy(out, r.data(), r.size());
  *budget = static_cast<uint32_t>(r.size());
  return 0;
}

// Each minutia lands in two parts, one of left and right and one of top and bottom, so the four
// parts together hold it twice. The offsets shift the dividing point away from the mean.
int SplitANSITemplate(const unsigned char* record, uint64_t length, int xOffset, int yOffset,
                      unsigned char** left, unsigned char** right, unsigned char** top,
                      unsigned char** bottom, int* centreX, int* centreY) {
  if (centreX != nullptr) *centreX = 0;
  if (centreY != nullptr) *centreY = 0;
  ansi378::RecordShape s;
  if (left == nullptr || right == nullptr || top == nullptr || bottom == nullptr ||
      centreX == nullptr || centreY == nullptr || !ParseShort(record, length, &s))
    return 2;
  const unsigned char* m = record + s.minutiae;
  int64_t sx = 0, sy = 0;
  for (uint32_t i = 0; i < s.count; ++i) {
    sx += MinutiaX(m + 6 * i);
    sy += MinutiaY(m + 6 * i);
  }
  // An empty view has no mean; its centre is the offsets alone.
  const int64_t cx = (s.count ? sx / s.count : 0) + xOffset;
  const int64_t cy = (s.count ? sy / s.count : 0) + yOffset;
  std::vector<unsigned char> parts[4];
  for (uint32_t i = 0; i < s.count; ++i) {
    const unsigned char* p = m + 6 * i;
    // A coordinate equal to the centre goes right or bottom. With x values 10 and 11 the mean is
    // 10, so both go right and the left part is an empty but valid view.
    auto& h = MinutiaX(p) < cx ? parts[0] : parts[1];
    auto& v = MinutiaY(p) < cy ? parts[2] : parts[3];
    h.insert(h.end(), p, p + 6);
    v.insert(v.end(), p, p + 6);
  }
  unsigned char** outs[4] = {left, right, top, bottom};
  const unsigned char* ext = record + s.firstViewEnd - s.extLength;
  for (int i = 0; i < 4; ++i) {
    uint32_t partLength = 0;
    *outs[i] = nullptr;
    // Every part gets the source's header and a full copy of the first view's extended data. No
    // part can outgrow the source record, so the 65535 limit is not reached here.
    if (CreateANSITemplate(record, kShortHeader, parts[i].data(),
                           static_cast<uint32_t>(parts[i].size() / 6), ext, s.extLength,
                           outs[i], &partLength) != 1) {
      // All or nothing: the parts already built are freed and cleared, so the caller has nothing
      // to release after a 6.
      for (int j = 0; j <= i; ++j) {
        std::free(*outs[j]);
        *outs[j] = nullptr;
      }
      return 6;
    }
  }
  *centreX = static_cast<int>(cx);
  *centreY = static_cast<int>(cy);
  return 0;
}

int CompareTemplates(const unsigned char* a, uint64_t aLength, const unsigned char* b,
                     uint64_t bLength) {
  ansi378::RecordShape sa, sb;
  if (!ansi378::ParseRecord(a, aLength, &sa) || !ansi378::ParseRecord(b, bLength, &sb)) return 2;
  if (sa.count != sb.count) return 5;
  const unsigned char* ma = a + sa.minutiae;
  const unsigned char* mb = b + sb.minutiae;
  // Coordinates must fit nine bits in both records. This is checked for the whole list before the
  // second loop prints anything.
  for (uint32_t i = 0; i < sa.count; ++i) {
    if (MinutiaX(ma + 6 * i) > 511 || MinutiaY(ma + 6 * i) > 511 || MinutiaX(mb + 6 * i) > 511 ||
        MinutiaY(mb + 6 * i) > 511)
      return 7;
  }
  for (uint32_t i = 0; i < sa.count; ++i) {
    const unsigned char* p = ma + 6 * i;
    const unsigned char* q = mb + 6 * i;
    if (MinutiaX(p) != MinutiaX(q)) std::fputs("\nERROR", stdout);
    if (MinutiaY(p) != MinutiaY(q)) std::fputs("\nERROR", stdout);
    if (p[4] != q[4]) std::fputs("\nERROR", stdout);
  }
  return 0;
}

int CreateFMRRecord(const MinutiaeCoordinatesA* coordinates, uint32_t n, unsigned char** out,
                    uint32_t* outLength) {
  if (out == nullptr || outLength == nullptr || n > 255 || (n != 0 && coordinates == nullptr))
    return 0;
  const uint32_t size = 32 + 6 * n;
  // Zeroed memory matters here: the last two bytes are never written and stand as an extended data
  // length of 0.
  unsigned char* r = static_cast<unsigned char*>(std::calloc(size, 1));
  if (r == nullptr) return 0;
  QN::ByteWriter w(r, size);
  w.Bytes("FMR\0 20\0", 8).Be16(static_cast<uint16_t>(size)).Be16(kCbeffProductOwner);
  w.Be16(kCbeffMinutiaeProductType).Be16(0).Be16(512).Be16(512);
  // The header states pixels per centimetre: 500 ppi is 197.
  w.Be16(197).Be16(197).U8(1).Bytes(nullptr, 4).U8(static_cast<unsigned char>(n));
  for (uint32_t i = 0; i < n; ++i) {
    // Masking to 14 bits keeps the type bits above each x at 0. The final byte of each minutia is
    // written as 0 too.
    w.Be16(static_cast<uint16_t>(coordinates[i].x & 0x3FFF)).Be16(static_cast<uint16_t>(coordinates[i].y & 0x3FFF));
    w.U8(static_cast<unsigned char>(coordinates[i].angle)).U8(0);
  }
  *out = r;
  *outLength = size;
  return 1;
}

// Layout: a marker byte, the count, the ninth bits of x and y for four minutiae per byte, then
// three low bytes per minutia. Five minutiae take 2 + 2 + 15 = 19 bytes.
int PackMinutia(unsigned char** out, const MinutiaeCoordinatesA* coordinates, uint32_t n,
                uint32_t* outSize) {
  if (out == nullptr || outSize == nullptr || n > 255 || (n != 0 && coordinates == nullptr))
    return 2;
  // One byte more than needed when n is a multiple of 4, including 0. UnpackMinutia uses the same
  // formula, so the two must change together or the low bytes are read from the wrong place.
  const uint32_t highBytes = n / 4 + 1;
  const uint32_t size = 2 + highBytes + 3 * n;
  unsigned char* p = static_cast<unsigned char*>(std::calloc(size, 1));
  if (p == nullptr) return 2;
  p[0] = 1;
  p[1] = static_cast<unsigned char>(n);
  unsigned char* low = p + 2 + highBytes;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t j = i % 4;
    // Pairs fill the byte from the top: minutia 0 uses bits 7 and 6, minutia 3 bits 1 and 0. An x
    // of 300 stores 1 here and 44 below. Higher bits are lost, so values above 511 do not survive
    // packing.
    p[2 + i / 4] |= static_cast<unsigned char>(((coordinates[i].x >> 8) & 1) << (7 - 2 * j) |
                                               ((coordinates[i].y >> 8) & 1) << (6 - 2 * j));
    low[3 * i] = static_cast<unsigned char>(coordinates[i].x);
    low[3 * i + 1] = static_cast<unsigned char>(coordinates[i].y);
    low[3 * i + 2] = static_cast<unsigned char>(coordinates[i].angle);
  }
  *out = p;
  *outSize = size;
  return 0;
}

int UnpackMinutia(const unsigned char* packed, uint64_t length, MinutiaeCoordinatesA** out,
                  uint32_t* n) {
  if (packed == nullptr || out == nullptr || n == nullptr || length < 2) return 2;
  const uint32_t count = packed[1];
  const uint32_t highBytes = count / 4 + 1;
  // The length is checked against the count the data itself claims before anything past the first
  // two bytes is read. Extra bytes at the end are tolerated.
  if (2 + uint64_t(highBytes) + 3 * uint64_t(count) > length) return 2;
  *out = nullptr;
  *n = 0;
  // An empty list is a success with a null pointer, which PackedToANSI378 can pass on because
  // CreateFMRRecord accepts null when n is 0.
  if (count == 0) return 0;
  auto* c = static_cast<MinutiaeCoordinatesA*>(std::malloc(sizeof(MinutiaeCoordinatesA) * count));
  if (c == nullptr) return 2;
  const unsigned char* low = packed + 2 + highBytes;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t j = i % 4;
    const uint32_t high = packed[2 + i / 4];
    c[i].x = static_cast<uint16_t>(low[3 * i] + 256 * ((high >> (7 - 2 * j)) & 1));
    c[i].y = static_cast<uint16_t>(low[3 * i + 1] + 256 * ((high >> (6 - 2 * j)) & 1));
    c[i].angle = low[3 * i + 2];
  }
  *out = c;
  *n = count;
  return 0;
}

int ANSI378ToPacked(const unsigned char* record, uint64_t length, unsigned char** packed,
                    uint32_t* size) {
  ansi378::RecordShape s;
  if (packed == nullptr || size == nullptr || !ParseShort(record, length, &s) ||
      s.stated > kPackedLimit)
    return 2;
  std::vector<MinutiaeCoordinatesA> list(s.count);
  for (uint32_t i = 0; i < s.count; ++i) {
    const unsigned char* m = record + s.minutiae + 6 * i;
    const uint32_t x = MinutiaX(m), y = MinutiaY(m);
    // Clamped to 511, since packing would otherwise cut off the upper bits and turn 600 into 88.
    // The type bits and the last byte of each minutia have no place in the packed form and are
    // dropped.
    list[i] = {static_cast<uint16_t>(x > 511 ? 511 : x), static_cast<uint16_t>(y > 511 ? 511 : y),
               m[4]};
  }
  unsigned char* p = nullptr;
  uint32_t pSize = 0;
  if (PackMinutia(&p, list.data(), s.count, &pSize) != 0) return 2;
  MinutiaeCoordinatesA* back = nullptr;
  uint32_t backCount = 0;
  // The packed bytes are unpacked again and compared with the list. On a mismatch the answer is 7,
  // yet the buffer is still handed over and the caller must free it.
  int rc = UnpackMinutia(p, pSize, &back, &backCount) == 0 && backCount == s.count ? 0 : 7;
  for (uint32_t i = 0; rc == 0 && i < backCount; ++i)
    if (back[i].x != list[i].x || back[i].y != list[i].y || back[i].angle != list[i].angle) rc = 7;
  std::free(back);
  *packed = p;
  *size = pSize;
  return rc;
}

int PackedToANSI378(const unsigned char* packed, uint64_t length, unsigned char** out,
                    uint32_t* outLength) {
  if (out == nullptr || outLength == nullptr) return 2;
  MinutiaeCoordinatesA* list = nullptr;
  uint32_t n = 0;
  if (UnpackMinutia(packed, length, &list, &n) != 0) return 2;
  const int built = CreateFMRRecord(list, n, out, outLength);
  std::free(list);
  return built == 1 ? 0 : 5;
}

// ---- MinutiaeList

MinutiaeList::MinutiaeList(const unsigned char* record, uint64_t length) {
  ansi378::RecordShape s;
  if (!ansi378::ParseRecord(record, length, &s) || s.count == 0) return;
  items_ = static_cast<MinutiaeData*>(std::malloc(sizeof(MinutiaeData) * s.count));
  if (items_ == nullptr) return;
  // The count is set only after the allocation succeeded, so a failure leaves begin and end equal.
  count_ = s.count;
  for (uint32_t i = 0; i < count_; ++i) {
    const unsigned char* m = record + s.minutiae + 6 * i;
    items_[i].angle = static_cast<int32_t>(toDegrees(AnsiAngle{m[4]}).value);
    items_[i].type = m[0] >> 6;
    items_[i].x = static_cast<int32_t>(MinutiaX(m));
    items_[i].y = static_cast<int32_t>(MinutiaY(m));
  }
}

MinutiaeList::MinutiaeList(const MinutiaeList& other) : IMinutiaeList(), QN::MemoryBase_1() {
  CopyFrom(other);
}

MinutiaeList& MinutiaeList::operator=(const MinutiaeList& other) {
  // Self-assignment must be skipped, because freeing items_ first would destroy the source. If the
  // copy cannot be allocated, the target ends up empty instead of keeping its old items.
  if (this != &other) {
    std::free(items_);
    items_ = nullptr;
    count_ = 0;
    CopyFrom(other);
  }
  return *this;
}

void MinutiaeList::CopyFrom(const MinutiaeList& other) {
  if (other.count_ == 0) return;
  items_ = static_cast<MinutiaeData*>(std::malloc(sizeof(MinutiaeData) * other.count_));
  if (items_ == nullptr) return;
  std::memcpy(items_, other.items_, sizeof(MinutiaeData) * other.count_);
  count_ = other.count_;
}

MinutiaeList::~MinutiaeList() { std::free(items_); }

// ---- ANSI378TemplateUtils

ANSI378TemplateUtils::~ANSI378TemplateUtils() {
  std::free(rowStart_);
  std::free(rowWidth_);
}

// Can be called again to change the mask size or the disk; the old tables are freed. The lock
// keeps a filter run from reading them meanwhile.
int ANSI378TemplateUtils::Initialize(int maskWidth, int maskHeight, int diskDiameter) {
  std::lock_guard<std::mutex> hold(lock_);
  maskWidth_ = maskWidth < 0 ? 0 : maskWidth;
  maskHeight_ = maskHeight < 0 ? 0 : maskHeight;
  const int32_t d = diskDiameter < 0 ? 0 : diskDiameter;
  // The diameter is made odd so that the disk has a centre pixel: 10 and 11 both give radius 5 and
  // diameter 11.
  diameter_ = 2 * (d / 2) + 1;
  radius_ = d / 2;
  std::free(rowStart_);
  std::free(rowWidth_);
  const size_t rows = size_t(2) * size_t(radius_) + 1;
  rowStart_ = static_cast<int32_t*>(std::malloc(rows * sizeof(int32_t)));
  rowWidth_ = static_cast<int32_t*>(std::malloc(rows * sizeof(int32_t)));
  if (rowStart_ == nullptr || rowWidth_ == nullptr) {
    // Both tables are dropped together. GetFilteredMinutiae treats a null rowStart_ as not
    // initialised and returns false, so it never sees half a disk.
    std::free(rowStart_);
    std::free(rowWidth_);
    rowStart_ = rowWidth_ = nullptr;
    return 1;
  }
  const int64_t r = radius_;
  for (int64_t dy = r; dy >= -r; --dy) {
    // One entry per disk row, with dy = r in row 0. For r = 5 the row at dy = 3 has half = 4, so
    // it starts 4 left of the centre and is 9 pixels wide.
    const int32_t half = ISqrt(r * r - dy * dy);
    rowStart_[r - dy] = -half;
    rowWidth_[r - dy] = 2 * half + 1;
  }
  return 1;
}

// The leading :: in the body is needed to reach the free function; without it the name would
// resolve to this method.
bool ANSI378TemplateUtils::GetTemplateSize(const unsigned char* record, uint64_t length,
                                           uint32_t* size) {
  if (size == nullptr) return false;
  *size = ::GetTemplateSize(record, length);
  return *size != 0;
}

bool ANSI378TemplateUtils::GetNumberOfMinutiae(const unsigned char* record, uint64_t length,
                                               uint32_t* count) {
  if (count == nullptr) return false;
  *count = 0;
  ansi378::RecordShape s;
  if (!ansi378::ParseRecord(record, length, &s)) return false;
  *count = s.count;
  return true;
}

// Keeps the minutiae of the first view whose whole disk lies on the mask's foreground. Both length
// forms are accepted. Minutiae coordinates are used directly as mask pixels, so the two must share
// the same scale and origin.
bool ANSI378TemplateUtils::GetFilteredMinutiae(unsigned char* record, uint64_t length,
                                               unsigned char* mask, uint64_t maskLength) {
  std::lock_guard<std::mutex> hold(lock_);
  ansi378::RecordShape s;
  if (record == nullptr || mask == nullptr || rowStart_ == nullptr ||
      !ansi378::ParseRecord(record, length, &s))
    return false;
  const int64_t w = maskWidth_, h = maskHeight_, r = radius_;
  if (uint64_t(w) * uint64_t(h) > maskLength) return false;
  if (w * h > 0) {
    // The top left pixel defines the background and is read before its row is rewritten. It always
    // ends up 0, so a mask that has been through here once gives the same result when used again.
    const unsigned char background = mask[0];
    for (int64_t y = 0; y < h; ++y) {
      unsigned char* row = mask + y * w;
      int64_t first = -1, last = -1;
      for (int64_t x = 0; x < w; ++x) {
        if (row[x] != background) {
          if (first < 0) first = x;
          last = x;
        }
      }
      // Fills each row from its first to its last foreground pixel, closing the gaps between them:
      // 0 0 7 0 7 0 becomes 0 0 1 1 1 0.
      for (int64_t x = 0; x < w; ++x) row[x] = (first >= 0 && x >= first && x <= last) ? 1 : 0;
    }
  }
  unsigned char* m = record + s.minutiae;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < s.count; ++i) {
    const int64_t x = MinutiaX(m + 6 * i), y = MinutiaY(m + 6 * i);
    // The square around the disk must lie within the mask. This also keeps every index in the
    // loops below in range, and with an empty mask it rejects every minutia.
    bool inside = x - r >= 0 && x + r <= w - 1 && y - r >= 0 && y + r <= h - 1;
    for (int64_t row = 0; inside && row <= 2 * r; ++row) {
      const int64_t yy = y + (r - row);
      for (int64_t c = 0; c < rowWidth_[row]; ++c) {
        if (mask[yy * w + x + rowStart_[row] + c] != 1) {
          inside = false;
          break;
        }
      }
    }
    if (inside) {
      // Survivors close up in their original order. kept never passes i, so no minutia is
      // overwritten before it has been tested.
      if (kept != i) std::memmove(m + 6 * kept, m + 6 * i, 6);
      ++kept;
    }
  }
  const uint32_t removed = s.count - kept;
  if (removed == 0) return true;
  // Everything behind the minutiae (extended data, further views) moves up, so the record holds
  // the length it states; the freed tail is zeroed.
  const uint32_t oldEnd = s.minutiae + 6 * s.count;
  // The source and target ranges may overlap, hence memmove. It must run before the tail is
  // cleared, or the last bytes of the record would be lost.
  std::memmove(m + 6 * kept, record + oldEnd, s.stated - oldEnd);
  std::memset(record + s.stated - 6 * removed, 0, 6 * removed);
  const uint32_t size = s.stated - 6 * removed;
  QN::ByteWriter out(record, s.stated);
  if (s.longForm)
    out.Be32At(10, size);
  else
    out.Be16At(8, static_cast<uint16_t>(size));
  // The count byte lies directly in front of the minutiae in both forms: offset 29 in the short
  // one, 33 in the long one.
  out.U8At(s.minutiae - 1, static_cast<unsigned char>(kept));
  return true;
}

// The caller owns the returned list. A refused record gives an empty list, not a null pointer.
MinutiaeList* ANSI378TemplateUtils::GetMinutiaeList(const unsigned char* record,
                                                    uint64_t length) {
  return new MinutiaeList(record, length);
}

// Hands out the one shared object, which callers must not delete; the interface's protected
// destructor prevents that.
IANSI378TemplateUtils* GetANSIUtils() { return &g_utils; }

// Nothing is freed here: the shared object lives until the process ends.
int Release() { return 1; }
