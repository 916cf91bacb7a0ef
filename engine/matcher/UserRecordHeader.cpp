// User record headers of every type, type detection and the in-place readers.
#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/matcher/UserRecord.h"
#include "engine/matcher/cbeff_owner.h"
#include "engine/runtime/ByteReader.h"

namespace userrecord {

// The first two tests leave only major 2 with a minor below 3, so the rest look at the minor
// alone. Examples: 1.0 gives 0, 2.1 gives 1 + 2 = 3, 2.2 gives 19 and 2.3 gives 25. The vector
// sizes 2 and 8 exclude each other. The SearchUserRecord contains... tests draw the same version
// limits and have to change together with these.
int versionFlags(int major, int minor) {
  if (major > 2 || (major == 2 && minor >= 3)) return 1 + 8 + 16;
  if (major < 2) return 0;
  if (minor == 0) return 1;
  if (minor == 1) return 1 + 2;
  return 1 + 2 + 16;
}

}  // namespace userrecord

namespace {

// Indexed by record type. The ANSI entries (2 and 4) are those of the short form; a header with
// the 32-bit length takes 30 bytes.
constexpr int kHeaderSizes[10] = {24, 24, 26, 24, 26, 24, 38, 24, 24, 15};
// Follows the 4-byte total of a type 6 record; 4 + 12 = 16 puts the inner "FMR" at offset 16,
// where detection looks for it.
constexpr uint8_t kBirHeader[12] = {1, 4, 3, 2, 1, 1, 100, 1, 8, 0, 0, 0};

// The size is tested before the compare, so a record too short for the text is just no match and
// nothing past its end is read.
bool at(const uint8_t* b, size_t size, size_t offset, const char* text, size_t n) {
  return offset + n <= size && std::memcmp(b + offset, text, n) == 0;
}

// Too large a dimension is cut to the limit, not refused: 65535 becomes 3000. Clamping comes
// before the narrowing cast, which would otherwise wrap the value.
uint16_t clampDimension(int v) {
  return static_cast<uint16_t>(std::max(0, std::min(v, userrecord::kMaxDimension)));
}

// Standard version characters: the first counts as tens unless it is a blank. None read (a
// failed span) is version 0.0; the caller refuses the header.
void standardVersion(const uint8_t* c, int* major, int* minor) {
  // Three characters are used: " 20" gives 0 + 2 and 0, so 2.0; "030" gives 0 * 10 + 3 and 0, so
  // 3.0.
  if (c == nullptr) {
    *major = *minor = 0;
    return;
  }
  *major = (c[0] == ' ' ? 0 : (c[0] - '0') * 10) + (c[1] - '0');
  *minor = c[2] - '0';
}

}  // namespace

UserRecordHdr::UserRecordHdr(uint8_t compliance_, uint16_t id, uint16_t width_, uint16_t height_,
                             uint16_t xRes, uint16_t yRes)
    : compliance(compliance_),
      equipmentId(id),
      xResolution(xRes),
      yResolution(yRes),
      width(width_),
      height(height_) {}

int UserRecordHdr::getHeaderSize(int type) {
  return type >= 0 && type <= 9 ? kHeaderSizes[type] : 0;
}

// Reports the base layout only: 4, 5, 7 and 8 share their leading bytes with 2, 3 and 1 and are
// not told apart here. A caller that knows the exact type goes to loadKnownTemplateType.
int UserRecordHdr::detectTemplateType(int* type, const uint8_t* b, size_t size) {
  if (!type || !b) return -1;
  if (at(b, size, 0, "FMR\0", 4)) {
    // Both standards start alike at this version, so bytes 8-9 decide. ANSI keeps a 16-bit length
    // there, ISO the upper half of a 32-bit one: for 300 bytes ANSI has 0x012C at 8, ISO has 0 at
    // 8 and 0x012C at 10.
    if (at(b, size, 4, " 20\0", 4)) {
      if (size < 10) return -1;
      *type = QN::ByteReader(b, size).Be16At(8) != 0 ? 2 : 3;
      return 0;
    }
    if (at(b, size, 4, "030\0", 4)) {
      *type = 9;
      return 0;
    }
    return -1;
  }
  // The fourth byte is compared too; the terminating zero is what separates this form from "QKRS".
  if (at(b, size, 0, "QKR\0", 4)) {
    *type = 0;
    return 0;
  }
  if (at(b, size, 0, "QKRS", 4)) {
    *type = 1;
    return 0;
  }
  // This form opens with its length, not with a fixed text, so it is recognised by the inner
  // record: "FM" at 16 and the version digits at 21, after the blank at 20.
  if (at(b, size, 16, "FM", 2) && at(b, size, 21, "11", 2)) {
    *type = 6;
    return 0;
  }
  return -1;
}

// Detection looks at b itself and parsing at b + *offset, so the two see the same header when
// *offset is 0. *type is stored before parsing and stays set if parsing then fails.
int UserRecordHdr::load(int* type, int* views, int* blocks, int64_t* length, int* major,
                        int* minor, const uint8_t* b, size_t size, int* offset) {
  int detected = -1;
  if (detectTemplateType(&detected, b, size) != 0) return -1;
  if (type) *type = detected;
  return loadKnownTemplateType(detected, views, blocks, length, major, minor, b, size, offset);
}

// The output arguments and *offset change only after every check has passed, but the members are
// filled during the switch, so a header whose load failed may hold a mix of old and new values.
// The output pointers may be null; offset may not.
int UserRecordHdr::loadKnownTemplateType(int type, int* views, int* blocks, int64_t* length,
                                         int* major, int* minor, const uint8_t* b, size_t size,
                                         int* offset) {
  // A negative offset has to be refused before the cast, which would turn it into a huge unsigned
  // value.
  if (!b || !offset || *offset < 0) return -1;
  const size_t o = static_cast<size_t>(*offset);
  if (o > size) return -1;
  const uint8_t* h = b + o;
  const size_t avail = size - o;
  // The reader starts at the header, so field positions below count from there, not from b.
  QN::ByteReader in(h, avail);
  int64_t stated = 0;
  int headerEnd = 0;
  int nViews = 0;
  int nBlocks = 0;
  int vMajor = 0;
  int vMinor = 0;
  switch (type) {
    case 0:
    case 1:
    case 8: {
      if (avail < 24) return -1;
      vMajor = in.U8At(4) - '0';
      vMinor = in.U8At(5) - '0';
      stated = static_cast<int64_t>(in.Be32At(6));
      if (stated > INT32_MAX) return -1;  // a negative length
      nViews = in.U8At(10);
      nBlocks = in.U8At(11);
      compliance = in.U8At(12);
      equipmentId = in.Le16At(14);
      xResolution = in.Le16At(16);
      yResolution = in.Le16At(18);
      width = clampDimension(in.Le16At(20));
      height = clampDimension(in.Le16At(22));
      headerEnd = 24;
      break;
    }
    case 2:
    case 4: {
      if (avail < 26) return -1;
      standardVersion(in.SpanAt(4, 3), &vMajor, &vMinor);
      stated = in.Be16At(8);
      // p is the offset just past the length field. A zero 16-bit length means that the real one
      // follows in 32 bits, which moves every later field by four: the view count is at 24 or 28
      // and the header ends at 26 or 30.
      int p = 10;
      if (stated == 0) {
        if (avail < 30) return -1;
        stated = static_cast<int64_t>(in.Be32At(10));
        p = 14;
      }
      // Four bits of compliance sit above twelve bits of equipment id: 0x1234 gives 1 and 0x234.
      // The four bytes skipped at p are the product owner and version, which ANSIRecord reads.
      const int equipment = in.Be16At(p + 4);
      compliance = static_cast<uint8_t>(equipment >> 12);
      equipmentId = static_cast<uint16_t>(equipment & 0x0FFF);
      width = clampDimension(in.Be16At(p + 6));
      height = clampDimension(in.Be16At(p + 8));
      xResolution = static_cast<uint16_t>(in.Be16At(p + 10));
      yResolution = static_cast<uint16_t>(in.Be16At(p + 12));
      nViews = in.U8At(p + 14);
      headerEnd = p + 16;
      break;
    }
    case 3:
    case 5:
    case 7: {
      if (avail < 24) return -1;
      standardVersion(in.SpanAt(4, 3), &vMajor, &vMinor);
      stated = static_cast<int64_t>(in.Be32At(8));
      const int equipment = in.Be16At(12);
      compliance = static_cast<uint8_t>(equipment >> 12);
      equipmentId = static_cast<uint16_t>(equipment & 0x0FFF);
      width = clampDimension(in.Be16At(14));
      height = clampDimension(in.Be16At(16));
      xResolution = static_cast<uint16_t>(in.Be16At(18));
      yResolution = static_cast<uint16_t>(in.Be16At(20));
      nViews = in.U8At(22);
      headerEnd = 24;
      break;
    }
    case 6: {
      if (avail < 38) return -1;
      // Little-endian, unlike the fields of the inner record, and counted from the start of the
      // 16-byte biometric header.
      stated = static_cast<int64_t>(in.Le32At(0));
      standardVersion(in.SpanAt(20, 3), &vMajor, &vMinor);
      const int equipment = in.Be16At(26);
      compliance = static_cast<uint8_t>(equipment >> 12);
      equipmentId = static_cast<uint16_t>(equipment & 0x0FFF);
      width = clampDimension(in.Be16At(28));
      height = clampDimension(in.Be16At(30));
      xResolution = static_cast<uint16_t>(in.Be16At(32));
      yResolution = static_cast<uint16_t>(in.Be16At(34));
      nViews = in.U8At(36) + 1;  // two view slots follow
      headerEnd = 38;
      break;
    }
    case 9: {
      if (avail < 15) return -1;
      standardVersion(in.SpanAt(4, 3), &vMajor, &vMinor);
      stated = static_cast<int64_t>(in.Be32At(8));
      // The view count has 16 bits here. This header carries no dimensions, resolution or
      // equipment id, so those members keep the values they had.
      nViews = in.Be16At(12);
      certification = in.U8At(14);
      headerEnd = 15;
      break;
    }
    default:
      return -1;
  }
  if (!in.Ok()) return -1;
  // The stated length never exceeds the bytes given, and the header lies inside it.
  if (stated > static_cast<int64_t>(avail) || stated < headerEnd) return -1;
  if (views) *views = nViews;
  if (blocks) *blocks = nBlocks;
  if (length) *length = stated;
  if (major) *major = vMajor;
  if (minor) *minor = vMinor;
  *offset += headerEnd;
  return 0;
}

// There is no capacity argument: the caller must have room at *offset for the whole header, up to
// 38 bytes. total is written as given and must already count the header. Except in type 9, view
// counts are cut to 8 bits, so 256 would be stored as 0. *offset moves only on success.
int UserRecordHdr::save(int type, int views, int blocks, int total, int major, int minor,
                        uint8_t* b, int* offset) const {
  if (!b || !offset) return -1;
  // The inverse of the split in loading: 1 and 0x234 give 0x1234, and higher bits are dropped. The
  // proprietary forms store both values unpacked.
  const int equipment = ((compliance & 0x0F) << 12) | (equipmentId & 0x0FFF);
  auto u16 = [](int v) { return static_cast<uint16_t>(v); };
  auto u8 = [](int v) { return static_cast<uint8_t>(v); };
  // Each header is written whole into the bytes its form takes, and no further.
  size_t size = 0;
  switch (type) {
    case 0:
    case 1:
    case 8: {
      // Type 8 stands for exactly one version, so whatever the caller passed is replaced.
      if (type == 8) {
        major = 2;
        minor = 1;
      }
      // The assignment inside the argument also sets how far *offset advances at the end; the
      // other cases do the same.
      QN::ByteWriter h(b + *offset, size = 24);
      h.Bytes(type == 0 ? "QKR\0" : "QKRS", 4).U8(u8('0' + major)).U8(u8('0' + minor));
      h.Be32(static_cast<uint32_t>(total)).U8(u8(views)).U8(u8(blocks)).U8(compliance).U8(0);
      h.Le16(u16(equipmentId)).Le16(u16(xResolution)).Le16(u16(yResolution)).Le16(u16(width)).Le16(u16(height));
      if (!h.Ok()) return -1;
      break;
    }
    case 2:
    case 4: {
      // 65535 is the largest total the 16-bit field holds. From 65536 on, a zero goes there and
      // the 32-bit length follows, the form that loading recognises by that zero. The total must
      // then include the four extra bytes.
      const bool wide = total >= 0x10000;
      QN::ByteWriter h(b + *offset, size = wide ? 30 : 26);
      h.Bytes("FMR\0", 4).U8(' ').U8(u8('0' + major)).U8(u8('0' + minor)).U8(0);
      if (wide)
        h.Be16(0).Be32(static_cast<uint32_t>(total));
      else
        h.Be16(u16(total));
      h.Be16(kCbeffProductOwner).Be16(0x0017).Be16(u16(equipment)).Be16(u16(width)).Be16(u16(height));
      h.Be16(u16(xResolution)).Be16(u16(yResolution)).U8(u8(views)).U8(0);
      if (!h.Ok()) return -1;
      break;
    }
    case 3:
    case 5:
    case 7: {
      QN::ByteWriter h(b + *offset, size = 24);
      h.Bytes("FMR\0", 4).U8(' ').U8(u8('0' + major)).U8(u8('0' + minor)).U8(0);
      h.Be32(static_cast<uint32_t>(total)).Be16(u16(equipment)).Be16(u16(width)).Be16(u16(height));
      h.Be16(u16(xResolution)).Be16(u16(yResolution)).U8(u8(views)).U8(0);
      if (!h.Ok()) return -1;
      break;
    }
    case 6: {
      QN::ByteWriter h(b + *offset, size = 38);
      h.Le32(static_cast<uint32_t>(total)).Bytes(kBirHeader, sizeof kBirHeader).Bytes("FMR\0 11\0", 8);
      // The inner length leaves out the biometric header: a total of 300 is stored as 284.
      // Equipment, resolution and the byte behind the view count are constants in this form, not
      // taken from the members or arguments.
      h.Be16(u16(total - 16)).Be16(0).Be16(u16(width)).Be16(u16(height)).Be16(0x03E8).Be16(0x03E8);
      h.U8(1).U8(0);
      if (!h.Ok()) return -1;
      break;
    }
    case 9: {
      QN::ByteWriter h(b + *offset, size = 15);
      // With version 3.0 this yields "030", the only characters detection accepts for type 9.
      h.Bytes("FMR\0", 4).U8('0').U8(u8('0' + major)).U8(u8('0' + minor)).U8(0);
      h.Be32(static_cast<uint32_t>(total)).Be16(u16(views)).U8(0);
      if (!h.Ok()) return -1;
      break;
    }
    default:
      return -1;
  }
  *offset += static_cast<int>(size);
  return 0;
}

// ---------------------------------------------------------------- in-place readers

bool SearchUserRecord::isValidHeader(const uint8_t* r, size_t size) {
  // Passing this check guarantees 24 bytes, which is why the readers below index the header fields
  // directly.
  return r && size >= 24 && std::memcmp(r, "QKRS", 4) == 0;
}

int SearchUserRecord::getVersion(const uint8_t* r, size_t size, int* major, int* minor) {
  if (!isValidHeader(r, size)) return -1;
  if (major) *major = r[4] - '0';
  if (minor) *minor = r[5] - '0';
  return 0;
}

namespace {

bool searchVersion(const uint8_t* r, size_t size, int* major, int* minor) {
  return SearchUserRecord::getVersion(r, size, major, minor) == 0;
}

}  // namespace

bool SearchUserRecord::containsMinutiaeType(const uint8_t* r, size_t size) {
  int major = 0, minor = 0;
  return searchVersion(r, size, &major, &minor) && major > 1;
}

// Present from 2.2 on, matching flag 16 of versionFlags.
bool SearchUserRecord::containsHistValues(const uint8_t* r, size_t size) {
  int major = 0, minor = 0;
  return searchVersion(r, size, &major, &minor) && (major > 2 || (major == 2 && minor > 1));
}

// Only 2.1 and 2.2 have the 6-byte vectors; from 2.3 on containsLargeFVectors holds instead, so
// the two are never both true.
bool SearchUserRecord::containsSmallFVectors(const uint8_t* r, size_t size) {
  int major = 0, minor = 0;
  return searchVersion(r, size, &major, &minor) && major == 2 && (minor == 1 || minor == 2);
}

bool SearchUserRecord::containsLargeFVectors(const uint8_t* r, size_t size) {
  int major = 0, minor = 0;
  return searchVersion(r, size, &major, &minor) && (major > 2 || (major == 2 && minor > 2));
}

int SearchUserRecord::getFingerViewCount(const uint8_t* r, size_t size) {
  return isValidHeader(r, size) ? r[10] : -1;
}

int SearchUserRecord::getDataBlockCount(const uint8_t* r, size_t size) {
  return isValidHeader(r, size) ? r[11] : -1;
}

// The stated length as stored, not compared with size; getNextFingerView takes the smaller of the
// two.
int64_t SearchUserRecord::getSize(const uint8_t* r, size_t size) {
  return isValidHeader(r, size) ? static_cast<int64_t>(QN::ByteReader(r, size).Be32At(6)) : -1;
}

int SearchUserRecord::getDimension(const uint8_t* r, size_t size, int* width, int* height) {
  if (!isValidHeader(r, size)) return -1;
  if (width) *width = std::min<int>(QN::ByteReader(r, size).Le16At(20), userrecord::kMaxDimension);
  if (height) *height = std::min<int>(QN::ByteReader(r, size).Le16At(22), userrecord::kMaxDimension);
  return 0;
}

// Returns the start of the current view and moves *offset past it, so passing the same variable
// again walks the views from an initial 0. The view count in the header is not consulted: the
// caller has to limit the calls by getFingerViewCount. On -1 no output is changed.
int SearchUserRecord::getNextFingerView(const uint8_t* r, size_t size, int* offset, int* position,
                                        int* quality) {
  if (!isValidHeader(r, size) || !offset || *offset < 0) return -1;
  const int64_t limit = std::min<int64_t>(static_cast<int64_t>(size), getSize(r, size));
  const int64_t o = *offset == 0 ? 24 : *offset;
  // The fixed part of a view must fit before its length bytes are read.
  if (o + 6 > limit) return -1;
  // The length has 15 bits and the top bit is masked off: 0x81 0x2C gives 0x012C, 300. Lengths
  // below 6 are refused below, so each successful call moves forward and a walk cannot stall on a
  // zero length.
  const int length = ((r[o + 3] & 0x7F) << 8) | r[o + 4];
  if (length < 6 || o + length > limit) return -1;
  if (position) *position = r[o];
  if (quality) *quality = r[o + 2];
  *offset = static_cast<int>(o + length);
  return static_cast<int>(o);
}

// Follows the same short and long length forms as header loading, giving 10 or 14 in *after. The
// result is not checked against size, and *after is left alone on -1.
int64_t ANSIRecord::readSize(const uint8_t* r, size_t size, int* after) {
  if (!r || size < 10) return -1;
  const int64_t shortLength = QN::ByteReader(r, size).Be16At(8);
  if (shortLength != 0) {
    if (after) *after = 10;
    return shortLength;
  }
  if (size < 14) return -1;
  if (after) *after = 14;
  return static_cast<int64_t>(QN::ByteReader(r, size).Be32At(10));
}

int64_t ANSIRecord::getSize(const uint8_t* r, size_t size) { return readSize(r, size, nullptr); }

int ANSIRecord::getProductOwner(const uint8_t* r, size_t size) {
  int after = 0;
  // A valid length proves only the bytes up to after, so the owner's two bytes need their own
  // check.
  if (readSize(r, size, &after) < 0 || static_cast<size_t>(after) + 2 > size) return -1;
  return QN::ByteReader(r, size).Be16At(after);
}

int ANSIRecord::getProductVersion(const uint8_t* r, size_t size) {
  int after = 0;
  // The version lies behind the two owner bytes, at 12 or 16, hence four bytes are required.
  if (readSize(r, size, &after) < 0 || static_cast<size_t>(after) + 4 > size) return -1;
  return QN::ByteReader(r, size).Be16At(after + 2);
}

// ISO has a single form, a 32-bit length at 8, so the next field is at 12 for any record size.
int64_t ISORecord::readSize(const uint8_t* r, size_t size, int* after) {
  if (!r || size < 12) return -1;
  if (after) *after = 12;
  return static_cast<int64_t>(QN::ByteReader(r, size).Be32At(8));
}

int64_t ISORecord::getSize(const uint8_t* r, size_t size) { return readSize(r, size, nullptr); }
