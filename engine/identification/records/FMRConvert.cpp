// Conversion between the ANSI/INCITS 378-2004 and ISO/IEC 19794-2:2005 finger minutiae
// records. Both forms carry resolution in the header (pixels per centimetre) and minutiae in
// pixels; the header layout, the angle unit and the extended data differ. A record is brought
// to the resolution asked for by scaling everything measured in pixels.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/identification/ANSI378Utils.h"
#include "engine/matcher/MinutiaUnits.h"
#include "engine/runtime/ByteReader.h"

namespace {

constexpr int kAnsi = 1;
constexpr int kIso = 2;
constexpr int kBadArguments = 1;
constexpr int kNotARecord = 2;
constexpr int kNoMemory = 3;
constexpr int kLengthDisagrees = 4;
constexpr uint32_t kCoreDeltaBlock = 0x0002;
constexpr uint32_t kMaxCoordinate = 0x3FFF;

// A big-endian field appended to v.
void PutBe16(std::vector<unsigned char>& v, uint32_t x) {
  v.resize(v.size() + 2);
  QN::ByteWriter(v.data() + v.size() - 2, 2).Be16(static_cast<uint16_t>(x));
}

struct Block {
  uint32_t type;
  const unsigned char* bytes;  // the whole block, type and length included
  uint32_t length;
};

struct View {
  const unsigned char* head;  // position, view/impression, quality, count
  const unsigned char* minutiae;
  uint32_t count;
  std::vector<Block> blocks;
};

struct Record {
  const unsigned char* fields;  // capture equipment .. resolutions: 10 bytes
  const unsigned char* product = nullptr;  // ANSI only
  uint32_t views = 0;
  unsigned char reserved = 0;
  std::vector<View> list;
};

// 0 for exactly one well-formed record of the named form; 2 for bytes that are not one (bad
// header, fewer bytes than the record states, views running past the bytes given); 4 when the
// views are whole within the bytes given but do not end where the record's length field says.
int Parse(const unsigned char* r, uint64_t length, int standard, Record* out) {
  if (length < 24 || std::memcmp(r, "FMR\0 20\0", 8) != 0) return kNotARecord;
  QN::ByteReader in(r, length > SIZE_MAX ? SIZE_MAX : size_t(length));
  uint64_t stated = 0, pos = 0;
  if (standard == kAnsi) {
    if (length < 26) return kNotARecord;
    stated = in.Be16At(8);
    uint32_t base = 10;
    if (stated == 0) {
      if (length < 30) return kNotARecord;
      stated = in.Be32At(10);
      base = 14;
    }
    out->product = r + base;
    out->fields = r + base + 4;
    out->views = in.U8At(base + 14);
    out->reserved = in.U8At(base + 15);
    pos = base + 16;
  } else {
    stated = in.Be32At(8);
    out->fields = r + 12;
    out->views = in.U8At(22);
    out->reserved = in.U8At(23);
    pos = 24;
  }
  if (!in.Ok() || stated > length) return kNotARecord;
  if (stated < pos) return kLengthDisagrees;
  // The views are walked within the bytes given, so that a wrong length field is told apart
  // from a record cut short; only a record ending where it says it ends is taken.
  for (uint32_t v = 0; v < out->views; ++v) {
    if (pos + 4 > length) return kNotARecord;
    View view;
    view.head = r + pos;
    view.count = in.U8At(size_t(pos) + 3);
    view.minutiae = r + pos + 4;
    pos += 4 + 6 * uint64_t(view.count);
    if (pos + 2 > length) return kNotARecord;
    const uint64_t end = pos + 2 + in.Be16At(size_t(pos));
    if (end > length) return kNotARecord;
    for (pos += 2; pos < end;) {
      if (pos + 4 > end) return kNotARecord;
      const uint32_t bl = in.Be16At(size_t(pos) + 2);
      if (bl < 4 || pos + bl > end) return kNotARecord;
      view.blocks.push_back({in.Be16At(size_t(pos)), r + pos, bl});
      pos += bl;
    }
    if (!in.Ok()) return kNotARecord;
    out->list.push_back(std::move(view));
  }
  if (pos != stated) return kLengthDisagrees;
  return 0;
}

unsigned char ConvertAngle(unsigned char a, int from, int to) {
  if (from == to) return a;
  if (from == kAnsi) return isoFromAnsi(AnsiAngle{a}).units;
  return ansiFromIso(IsoAngle{a}, Halves::Up).units;
}

// Pixels per inch as the header's pixels per centimetre, to the nearest.
uint32_t PerCentimetre(int perInch) { return uint32_t((uint64_t(perInch) * 100 + 127) / 254); }

// One axis from the record's resolution to the one asked for. A record stating no resolution
// (0) has nothing to scale from and keeps its pixels.
struct Axis {
  uint32_t from = 0, to = 0;
  bool Scales() const { return from != 0 && from != to; }
  // Rounded to nearest; false when the result passes the limit.
  bool Apply(uint32_t v, uint32_t limit, uint32_t* out) const {
    if (!Scales()) {
      *out = v;
      return true;
    }
    const uint64_t s = (2 * uint64_t(v) * to + from) / (2 * uint64_t(from));
    if (s > limit) return false;
    *out = uint32_t(s);
    return true;
  }
  uint32_t Resolution() const { return from == 0 ? 0 : to; }
};

struct Scale {
  Axis x, y;
  bool Any() const { return x.Scales() || y.Scales(); }
};

// A 14-bit coordinate field (two reserved bits above it kept) at b[at], scaled in place; false
// when the result passes 14 bits or the field passes the bytes.
bool ScaleField(std::vector<unsigned char>& b, size_t at, const Axis& axis) {
  QN::ByteReader in(b.data(), b.size());
  const uint32_t word = in.Be16At(at);
  uint32_t v = 0;
  if (!in.Ok() || !axis.Apply(word & kMaxCoordinate, kMaxCoordinate, &v)) return false;
  return QN::ByteWriter(b.data(), b.size()).Be16At(at, static_cast<uint16_t>((word & ~kMaxCoordinate) | v)).Ok();
}

// A core-and-delta block with its positions scaled: cores (count in the low 4 bits of the
// first byte, angle present when the top two bits are 01) then deltas (count in the low 6
// bits, three angles when the top bits are 01). 1 scaled, 0 a layout not read (the block then
// cannot follow the record to a new resolution), -1 a position past 14 bits.
int ScaleCoreDelta(std::vector<unsigned char>& b, const Scale& scale) {
  size_t at = 4;
  auto items = [&](uint32_t countMask, size_t plain, size_t angled) -> int {
    if (at >= b.size()) return 0;
    const uint32_t info = b[at++];
    const size_t size = (info >> 6) == 1 ? angled : plain;
    for (uint32_t i = 0; i < (info & countMask); ++i, at += size) {
      if (at + size > b.size()) return 0;
      if (!ScaleField(b, at, scale.x) || !ScaleField(b, at + 2, scale.y)) return -1;
    }
    return 1;
  };
  int r = items(0x0F, 4, 5);
  if (r != 1) return r;
  r = items(0x3F, 4, 7);
  if (r != 1) return r;
  return at == b.size() ? 1 : 0;
}

int Views(const Record& in, int from, int to, const Scale& scale, std::vector<unsigned char>* v) {
  for (const View& view : in.list) {
    v->insert(v->end(), view.head, view.head + 4);
    for (uint32_t i = 0; i < view.count; ++i) {
      const unsigned char* m = view.minutiae + 6 * i;
      const size_t at = v->size();
      v->insert(v->end(), m, m + 4);
      if (!ScaleField(*v, at, scale.x) || !ScaleField(*v, at + 2, scale.y)) return kBadArguments;
      v->push_back(ConvertAngle(m[4], from, to));
      v->push_back(m[5]);
    }
    // Core-and-delta angles follow each standard's own unit; no layout of ours converts them.
    // Ridge counts name minutiae by index and other blocks are opaque: they travel as they are.
    std::vector<unsigned char> ext;
    for (const Block& b : view.blocks) {
      std::vector<unsigned char> bytes(b.bytes, b.bytes + b.length);
      if (b.type == kCoreDeltaBlock) {
        if (from != to) continue;
        if (scale.Any()) {
          const int r = ScaleCoreDelta(bytes, scale);
          if (r < 0) return kBadArguments;
          if (r == 0) continue;
        }
      }
      ext.insert(ext.end(), bytes.begin(), bytes.end());
    }
    PutBe16(*v, static_cast<uint32_t>(ext.size()));
    v->insert(v->end(), ext.begin(), ext.end());
  }
  return 0;
}

}  // namespace

int FMR2FMR(const unsigned char* in, uint32_t inLength, int inStandard, int xResolution, int yResolution,
            int outStandard, unsigned char** out, uint32_t* outLength) {
  if (out != nullptr) *out = nullptr;
  if (in == nullptr || inLength == 0 || out == nullptr || outLength == nullptr ||
      (inStandard != kAnsi && inStandard != kIso) || (outStandard != kAnsi && outStandard != kIso))
    return kBadArguments;
  Scale scale;
  scale.x.to = xResolution > 0 ? PerCentimetre(xResolution) : 0;
  scale.y.to = yResolution > 0 ? PerCentimetre(yResolution) : 0;
  if (scale.x.to == 0 || scale.y.to == 0 || scale.x.to > 0xFFFF || scale.y.to > 0xFFFF) return kBadArguments;
  Record rec;
  if (const int rc = Parse(in, inLength, inStandard, &rec)) return rc;
  // Header fields after the capture equipment: width, height, x and y resolution.
  std::vector<unsigned char> fields(rec.fields, rec.fields + 10);
  QN::ByteReader given(fields.data(), fields.size());
  scale.x.from = given.Be16At(6);
  scale.y.from = given.Be16At(8);
  uint32_t width = 0, height = 0;
  if (!scale.x.Apply(given.Be16At(2), 0xFFFF, &width) || !scale.y.Apply(given.Be16At(4), 0xFFFF, &height))
    return kBadArguments;
  QN::ByteWriter(fields.data(), fields.size())
      .Be16At(2, static_cast<uint16_t>(width))
      .Be16At(4, static_cast<uint16_t>(height))
      .Be16At(6, static_cast<uint16_t>(scale.x.Resolution()))
      .Be16At(8, static_cast<uint16_t>(scale.y.Resolution()));
  std::vector<unsigned char> views;
  if (const int rc = Views(rec, inStandard, outStandard, scale, &views)) return rc;
  std::vector<unsigned char> r(in, in + 8);
  if (outStandard == kIso) {
    const uint64_t size = 24 + uint64_t(views.size());
    if (size > 0xFFFFFFFFu) return kNotARecord;
    PutBe16(r, static_cast<uint32_t>(size >> 16));
    PutBe16(r, static_cast<uint32_t>(size));
  } else {
    uint64_t size = 26 + uint64_t(views.size());
    if (size >= 65536) {
      size += 4;
      if (size > 0xFFFFFFFFu) return kNotARecord;
      PutBe16(r, 0);
      PutBe16(r, static_cast<uint32_t>(size >> 16));
      PutBe16(r, static_cast<uint32_t>(size));
    } else {
      PutBe16(r, static_cast<uint32_t>(size));
    }
    // An ISO record names no product; ours is not claimed for it.
    static const unsigned char kNoProduct[4] = {0, 0, 0, 0};
    const unsigned char* product = rec.product != nullptr ? rec.product : kNoProduct;
    r.insert(r.end(), product, product + 4);
  }
  r.insert(r.end(), fields.begin(), fields.end());
  r.push_back(static_cast<unsigned char>(rec.views));
  r.push_back(rec.reserved);
  r.insert(r.end(), views.begin(), views.end());
  unsigned char* copy = static_cast<unsigned char*>(std::malloc(r.size()));
  if (copy == nullptr) return kNoMemory;
  std::memcpy(copy, r.data(), r.size());
  *out = copy;
  *outLength = static_cast<uint32_t>(r.size());
  return 0;
}

void FMR_Release(unsigned char* record) { std::free(record); }
