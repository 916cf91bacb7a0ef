// Conversion between the ANSI/INCITS 378-2004 and ISO/IEC 19794-2:2005 finger minutiae
// records. Both forms carry resolution in the header and minutiae in pixels, so only the header
// layout, the angle unit and the extended data change.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/identification/ANSI378Utils.h"
#include "engine/identification/records/MinutiaAngles.h"

namespace {

constexpr int kAnsi = 1;
constexpr int kIso = 2;
constexpr uint32_t kCoreDeltaBlock = 0x0002;

uint32_t Be16(const unsigned char* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void PutBe16(std::vector<unsigned char>& v, uint32_t x) {
  v.push_back(static_cast<unsigned char>(x >> 8));
  v.push_back(static_cast<unsigned char>(x));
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

// False unless the bytes are exactly one well-formed record of the named form.
bool Parse(const unsigned char* r, uint64_t length, int standard, Record* out) {
  if (length < 24 || std::memcmp(r, "FMR\0 20\0", 8) != 0) return false;
  uint64_t stated = 0, pos = 0;
  if (standard == kAnsi) {
    if (length < 26) return false;
    stated = Be16(r + 8);
    uint32_t base = 10;
    if (stated == 0) {
      if (length < 30) return false;
      stated = Be32(r + 10);
      base = 14;
    }
    out->product = r + base;
    out->fields = r + base + 4;
    out->views = r[base + 14];
    out->reserved = r[base + 15];
    pos = base + 16;
  } else {
    stated = Be32(r + 8);
    out->fields = r + 12;
    out->views = r[22];
    out->reserved = r[23];
    pos = 24;
  }
  if (stated > length || stated < pos) return false;
  for (uint32_t v = 0; v < out->views; ++v) {
    if (pos + 4 > stated) return false;
    View view;
    view.head = r + pos;
    view.count = r[pos + 3];
    view.minutiae = r + pos + 4;
    pos += 4 + 6 * uint64_t(view.count);
    if (pos + 2 > stated) return false;
    const uint64_t end = pos + 2 + Be16(r + pos);
    if (end > stated) return false;
    for (pos += 2; pos < end;) {
      if (pos + 4 > end) return false;
      const uint32_t bl = Be16(r + pos + 2);
      if (bl < 4 || pos + bl > end) return false;
      view.blocks.push_back({Be16(r + pos), r + pos, bl});
      pos += bl;
    }
    out->list.push_back(std::move(view));
  }
  return pos == stated;
}

unsigned char ConvertAngle(unsigned char a, int from, int to) {
  if (from == to) return a;
  if (from == kAnsi) return records::ToIso(records::AnsiAngle{a}).value;
  return records::ToAnsi(records::IsoAngle{a}).value;
}

std::vector<unsigned char> Views(const Record& in, int from, int to) {
  std::vector<unsigned char> v;
  for (const View& view : in.list) {
    v.insert(v.end(), view.head, view.head + 4);
    for (uint32_t i = 0; i < view.count; ++i) {
      const unsigned char* m = view.minutiae + 6 * i;
      v.insert(v.end(), m, m + 4);
      v.push_back(ConvertAngle(m[4], from, to));
      v.push_back(m[5]);
    }
    // Core-and-delta angles follow each standard's own unit; no layout of ours converts them.
    std::vector<unsigned char> ext;
    for (const Block& b : view.blocks)
      if (from == to || b.type != kCoreDeltaBlock) ext.insert(ext.end(), b.bytes, b.bytes + b.length);
    PutBe16(v, static_cast<uint32_t>(ext.size()));
    v.insert(v.end(), ext.begin(), ext.end());
  }
  return v;
}

}  // namespace

int FMR2FMR(const unsigned char* in, uint32_t inLength, int inStandard, int, int, int outStandard,
            unsigned char** out, uint32_t* outLength) {
  if (out != nullptr) *out = nullptr;
  if (in == nullptr || inLength == 0 || out == nullptr || outLength == nullptr ||
      (inStandard != kAnsi && inStandard != kIso) || (outStandard != kAnsi && outStandard != kIso))
    return 1;
  Record rec;
  if (!Parse(in, inLength, inStandard, &rec)) return 2;
  const std::vector<unsigned char> views = Views(rec, inStandard, outStandard);
  std::vector<unsigned char> r(in, in + 8);
  if (outStandard == kIso) {
    const uint64_t size = 24 + uint64_t(views.size());
    if (size > 0xFFFFFFFFu) return 2;
    PutBe16(r, static_cast<uint32_t>(size >> 16));
    PutBe16(r, static_cast<uint32_t>(size));
  } else {
    uint64_t size = 26 + uint64_t(views.size());
    if (size >= 65536) {
      size += 4;
      if (size > 0xFFFFFFFFu) return 2;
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
  r.insert(r.end(), rec.fields, rec.fields + 10);
  r.push_back(static_cast<unsigned char>(rec.views));
  r.push_back(rec.reserved);
  r.insert(r.end(), views.begin(), views.end());
  unsigned char* copy = static_cast<unsigned char*>(std::malloc(r.size()));
  if (copy == nullptr) return 3;
  std::memcpy(copy, r.data(), r.size());
  *out = copy;
  *outLength = static_cast<uint32_t>(r.size());
  return 0;
}

void FMR_Release(unsigned char* record) { std::free(record); }
