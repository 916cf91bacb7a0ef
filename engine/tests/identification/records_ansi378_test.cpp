// ANSI/INCITS 378 utilities and the minutiae record converter, on the published records of the
// two standards and on records built field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/identification/ANSI378Utils.h"
#include "engine/identification/records/ANSI378TemplateUtils.h"
#include "engine/matcher/MinutiaUnits.h"
#include "engine/identification/records/QFXOneToN.h"
#include "engine/identification/records/QFXOneToNLookups.h"
#include "engine/matcher/cbeff_owner.h"
#include "engine/tests/identification/records_test_support.h"

namespace READER_UNITY_ID {

using namespace recordstest;

struct Converted {
  int rc = -1;
  Bytes bytes;
  bool returned = false;
};

Converted Convert(const Bytes& in, int from, int to) {
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  uint32_t length = 0;
  Converted c;
  c.rc = FMR2FMR(in.data(), static_cast<uint32_t>(in.size()), from, 500, 500, to, &out, &length);
  c.returned = out != nullptr;
  if (out != nullptr) c.bytes.assign(out, out + length);
  FMR_Release(out);
  return c;
}

uint32_t MinutiaX(const unsigned char* m) { return (uint32_t(m[0]) & 0x3F) << 8 | m[1]; }
uint32_t MinutiaY(const unsigned char* m) { return (uint32_t(m[2]) & 0x3F) << 8 | m[3]; }

// Offsets of every minutia angle byte of a well-formed record (header 26 for ANSI, 24 for ISO).
std::vector<size_t> AngleOffsets(const Bytes& r, size_t header) {
  std::vector<size_t> out;
  size_t pos = header;
  for (unsigned v = 0; v < r[header - 2]; ++v) {
    const unsigned n = r[pos + 3];
    for (unsigned i = 0; i < n; ++i) out.push_back(pos + 4 + 6 * i + 4);
    pos += 4 + 6 * n;
    pos += 2 + (r[pos] << 8 | r[pos + 1]);
  }
  return out;
}

// The converter's code for bytes read as each form: an empty buffer is a bad argument (1),
// anything else not a record (2) unless said otherwise.
struct Codes {
  int asAnsi = 0, asIso = 0;
};

// Every reader of both forms refuses the bytes, which sit in a heap block of exactly their size.
void ExpectRefusedEverywhere(const Bytes& in, const std::string& what, Codes codes = {}) {
  SCOPED_TRACE(what);
  std::unique_ptr<unsigned char[]> exact(new unsigned char[in.size() ? in.size() : 1]);
  if (!in.empty()) std::memcpy(exact.get(), in.data(), in.size());
  const unsigned char* r = exact.get();
  const uint32_t n = static_cast<uint32_t>(in.size());
  EXPECT_EQ(GetTemplateSize(r, n), 0u);
  uint32_t value = 7;
  EXPECT_FALSE(GetANSIUtils()->GetTemplateSize(r, n, &value));
  EXPECT_EQ(value, 0u);
  EXPECT_FALSE(GetANSIUtils()->GetNumberOfMinutiae(r, n, &value));
  std::unique_ptr<MinutiaeList> list(GetANSIUtils()->GetMinutiaeList(r, n));
  EXPECT_EQ(list->size(), 0u);
  unsigned char out[2048];
  uint32_t length = 0, budget = 512;
  EXPECT_EQ(StripANSITemplate(r, n, out, sizeof out, &length), 2);
  EXPECT_EQ(TruncateANSITemplate(r, n, out, &budget, 1), 2);
  unsigned char* copy = nullptr;
  EXPECT_EQ(GetHeader(r, n, &copy, &length), 2);
  EXPECT_EQ(RemoveExtendedDataSection(r, n, &copy, &length), 2);
  EXPECT_EQ(ANSI378ToPacked(r, n, &copy, &length), 2);
  for (int from : {1, 2})
    for (int to : {1, 2}) {
      unsigned char* converted = reinterpret_cast<unsigned char*>(1);
      const int given = from == 1 ? codes.asAnsi : codes.asIso;
      EXPECT_EQ(FMR2FMR(r, n, from, 500, 500, to, &converted, &length), given != 0 ? given : n == 0 ? 1 : 2)
          << from << to;
      EXPECT_EQ(converted, nullptr);
    }
  unsigned char tpl[8 + 8 * 50];
  uint16_t size = 0;
  EXPECT_EQ(QFXOneToN::ConvertANSI(r, n, 1, 50, tpl, sizeof tpl, &size), 3);
}

TEST(AnsiExample, SizeListStripAndTruncate) {
  const Bytes a = AnsiExample();
  ASSERT_EQ(a.size(), 343u);
  EXPECT_EQ(GetTemplateSize(a.data(), a.size()), 343u);
  uint32_t count = 0;
  EXPECT_TRUE(GetANSIUtils()->GetNumberOfMinutiae(a.data(), a.size(), &count));
  EXPECT_EQ(count, 27u);
  std::unique_ptr<MinutiaeList> list(GetANSIUtils()->GetMinutiaeList(a.data(), a.size()));
  ASSERT_EQ(list->size(), 27u);
  const MinutiaeData& first = *list->begin();
  EXPECT_EQ(first.type, 1);
  EXPECT_EQ(first.x, 100);
  EXPECT_EQ(first.y, 14);
  EXPECT_EQ(first.angle, 112);
  const MinutiaeList copy(*list);
  EXPECT_EQ(copy.size(), 27u);
  EXPECT_EQ(std::memcmp(copy.begin(), list->begin(), 27 * sizeof(MinutiaeData)), 0);

  unsigned char out[2048];
  uint32_t length = 0;
  ASSERT_EQ(StripANSITemplate(a.data(), 343, out, 2048, &length), 0);
  ASSERT_EQ(length, 194u);
  Bytes expected(a.begin(), a.begin() + 194);
  expected[8] = 0x00;
  expected[9] = 0xC2;
  expected[24] = 0x01;
  EXPECT_EQ(Bytes(out, out + 194), expected);
  EXPECT_EQ(StripANSITemplate(a.data(), 343, out, 193, &length), 2);

  uint32_t budget = 512;
  ASSERT_EQ(TruncateANSITemplate(a.data(), 343, out, &budget, 1), 0);
  EXPECT_EQ(budget, 343u);
  EXPECT_EQ(Bytes(out, out + 343), a);
  std::memset(out, 0xAB, sizeof out);
  budget = 342;
  EXPECT_EQ(TruncateANSITemplate(a.data(), 343, out, &budget, 1), 2);
  EXPECT_TRUE(std::all_of(out, out + sizeof out, [](unsigned char c) { return c == 0xAB; }));
}

TEST(AnsiExample, ConvertsToIsoAndBack) {
  const Bytes a = AnsiExample(), iso = IsoExample();
  ASSERT_EQ(iso.size(), 341u);
  const Converted same = Convert(a, 1, 1);
  ASSERT_EQ(same.rc, 0);
  EXPECT_EQ(same.bytes, a);

  const Converted toIso = Convert(a, 1, 2);
  ASSERT_EQ(toIso.rc, 0);
  ASSERT_EQ(toIso.bytes.size(), 341u);
  EXPECT_EQ(Bytes(toIso.bytes.begin() + 8, toIso.bytes.begin() + 12), (Bytes{0, 0, 1, 0x55}));
  const std::vector<size_t> angles = AngleOffsets(iso, 24);
  ASSERT_EQ(angles.size(), 49u);
  int off = 0;
  for (size_t i = 0; i < iso.size(); ++i) {
    if (i >= 8 && i < 12) continue;
    if (std::find(angles.begin(), angles.end(), i) != angles.end() && toIso.bytes[i] != iso[i]) {
      EXPECT_EQ(std::abs(int(toIso.bytes[i]) - int(iso[i])), 1) << i;
      ++off;
      continue;
    }
    EXPECT_EQ(toIso.bytes[i], iso[i]) << i;
  }
  EXPECT_EQ(off, 14);

  const Converted back = Convert(toIso.bytes, 2, 1);
  ASSERT_EQ(back.rc, 0);
  Bytes expected = a;
  std::fill(expected.begin() + 10, expected.begin() + 14, 0);
  EXPECT_EQ(back.bytes, expected);
}

// The published record's length field (bytes 8-11) says 340, its two views and their extended
// data run to 341: the converter names the length field (4) rather than reading a record that
// every other reader delimits differently. Cut to the 340 bytes it states, it is a record cut
// short (2). With the field mended it converts both ways.
TEST(IsoExample, RefusedAsPublishedForItsLengthFieldConvertedOnceItIsMended) {
  const Bytes iso = IsoExample();
  ExpectRefusedEverywhere(iso, "the 341-byte file stating 340", {2, 4});
  ExpectRefusedEverywhere(Bytes(iso.begin(), iso.begin() + 340), "exactly 340 bytes");
  // The same in a larger buffer: the views are whole, the field still disagrees.
  Bytes padded = iso;
  padded.resize(400, 0);
  EXPECT_EQ(Convert(padded, 2, 1).rc, 4);

  Bytes mended = iso;
  mended[11] = 0x55;  // 341
  const Converted same = Convert(mended, 2, 2);
  ASSERT_EQ(same.rc, 0);
  EXPECT_EQ(same.bytes, mended);
  padded = mended;
  padded.resize(400, 0);
  EXPECT_EQ(Convert(padded, 2, 2).bytes, mended);

  const Bytes a = AnsiExample();
  const Converted toAnsi = Convert(mended, 2, 1);
  ASSERT_EQ(toAnsi.rc, 0);
  ASSERT_EQ(toAnsi.bytes.size(), 343u);
  const std::vector<size_t> angles = AngleOffsets(a, 26);
  ASSERT_EQ(angles.size(), 49u);
  int off = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (i >= 10 && i < 14) {
      EXPECT_EQ(toAnsi.bytes[i], 0) << i;
      continue;
    }
    if (std::find(angles.begin(), angles.end(), i) != angles.end() && toAnsi.bytes[i] != a[i]) {
      EXPECT_EQ(std::abs(int(toAnsi.bytes[i]) - int(a[i])), 1) << i;
      ++off;
      continue;
    }
    EXPECT_EQ(toAnsi.bytes[i], a[i]) << i;
  }
  EXPECT_EQ(off, 8);
}

TEST(PublishedRecords, PrefixesAndWrongLengthsAreRefused) {
  const Bytes a = AnsiExample();
  Bytes iso = IsoExample();
  iso[11] = 0x55;
  for (const Bytes* r : {&a, static_cast<const Bytes*>(&iso)})
    for (size_t n = 0; n < r->size(); ++n)
      ExpectRefusedEverywhere(Bytes(r->begin(), r->begin() + n), "prefix " + std::to_string(n));
  // Stating one byte less than the views hold names the length field; one more than the bytes
  // given is a record cut short.
  for (int delta : {-1, 1}) {
    Bytes b = a;
    b[9] = static_cast<unsigned char>(b[9] + delta);
    ExpectRefusedEverywhere(b, "ANSI length " + std::to_string(343 + delta), {delta < 0 ? 4 : 2, 2});
  }
}

TEST(MinutiaeConverter, ArgumentsVersionsBlocksAndAngles) {
  const Bytes a = AnsiExample();
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  uint32_t length = 0;
  EXPECT_EQ(FMR2FMR(nullptr, 343, 1, 500, 500, 2, &out, &length), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(FMR2FMR(a.data(), 0, 1, 500, 500, 2, &out, &length), 1);
  EXPECT_EQ(FMR2FMR(a.data(), 343, 3, 500, 500, 2, &out, &length), 1);
  EXPECT_EQ(FMR2FMR(a.data(), 343, 1, 500, 500, 0, &out, &length), 1);
  EXPECT_EQ(FMR2FMR(a.data(), 343, 1, 500, 500, 2, nullptr, &length), 1);
  Bytes other = a;
  other[5] = '3';  // version " 30"
  EXPECT_EQ(Convert(other, 1, 2).rc, 2);
  FMR_Release(nullptr);

  // Core-and-delta blocks (their angles are in each standard's unit) go between the forms;
  // other blocks travel and the lengths follow.
  ViewSpec v;
  v.minutiae = {{1, 10, 20, 179, 40}, {2, 300, 400, 0, 41}};
  const Bytes vendor = Block(0x0101, {1, 2, 3, 4, 5});
  v.extended = Block(0x0002, {9, 9, 9});
  v.extended.insert(v.extended.end(), vendor.begin(), vendor.end());
  const Bytes rec = AnsiRecord({v});
  EXPECT_EQ(Convert(rec, 1, 1).bytes, rec);
  const Converted iso = Convert(rec, 1, 2);
  ASSERT_EQ(iso.rc, 0);
  ASSERT_EQ(iso.bytes.size(), 24u + 4 + 12 + 2 + vendor.size());
  EXPECT_EQ(iso.bytes[24 + 4 + 4], 255);  // 179 x 2 degrees
  EXPECT_EQ(iso.bytes[24 + 16], 0);
  EXPECT_EQ(iso.bytes[24 + 16 + 1], vendor.size());
  EXPECT_EQ(Bytes(iso.bytes.end() - vendor.size(), iso.bytes.end()), vendor);
  // A block running past its view's extended data is no record.
  Bytes broken = rec;
  broken[26 + 4 + 12 + 2 + 3] = 200;
  EXPECT_EQ(Convert(broken, 1, 2).rc, 2);

  // Every ANSI angle survives the trip through the ISO unit.
  ViewSpec all;
  for (uint32_t i = 0; i < 180; ++i) all.minutiae.push_back({1, i, i, i, 0});
  const Bytes round = AnsiRecord({all});
  const Converted there = Convert(round, 1, 2);
  ASSERT_EQ(there.rc, 0);
  const Converted back = Convert(there.bytes, 2, 1);
  ASSERT_EQ(back.rc, 0);
  for (uint32_t i = 0; i < 180; ++i) {
    EXPECT_EQ(ansiFromIso(isoFromAnsi(AnsiAngle{uint8_t(i)}), Halves::Up).units, i);
    EXPECT_EQ(back.bytes[30 + 6 * i + 4], i);
  }
  EXPECT_EQ(pairAngleFromDegrees(Degrees{358}).units, -1);
  EXPECT_EQ(pairAngleFromDegrees(Degrees{180}).units, -128);
}

Converted ConvertAt(const Bytes& in, int from, int to, int xPpi, int yPpi) {
  unsigned char* out = reinterpret_cast<unsigned char*>(1);
  uint32_t length = 0;
  Converted c;
  c.rc = FMR2FMR(in.data(), static_cast<uint32_t>(in.size()), from, xPpi, yPpi, to, &out, &length);
  c.returned = out != nullptr;
  if (out != nullptr) c.bytes.assign(out, out + length);
  FMR_Release(out);
  return c;
}

size_t HeaderSize(int standard) { return standard == 1 ? 26 : 24; }
uint32_t Field(const Bytes& r, size_t at) { return uint32_t(r[at]) << 8 | r[at + 1]; }
// Width, height, x and y resolution of a 2-byte length form header.
uint32_t HeaderField(const Bytes& r, int standard, int k) { return Field(r, HeaderSize(standard) - 10 + 2 * k); }

struct Point {
  uint32_t x, y;
};
// Every minutia position, view after view.
std::vector<Point> Positions(const Bytes& r, int standard) {
  std::vector<Point> out;
  const size_t header = HeaderSize(standard);
  size_t pos = header;
  for (unsigned v = 0; v < r[header - 2]; ++v) {
    const unsigned n = r[pos + 3];
    for (unsigned i = 0; i < n; ++i) out.push_back({MinutiaX(&r[pos + 4 + 6 * i]), MinutiaY(&r[pos + 4 + 6 * i])});
    pos += 4 + 6 * n;
    pos += 2 + Field(r, pos);
  }
  return out;
}

uint32_t Scaled(uint32_t v, uint32_t from, uint32_t to) { return uint32_t(std::lround(double(v) * to / from)); }

// The published records, at 197 pixels per centimetre, taken to 250 ppi (98 per centimetre)
// and back: positions and image size scale to the nearest pixel, the resolutions follow, and
// the way back lands within one pixel. 500 ppi is 197 per centimetre, so at 500 the records
// come back as they are, whatever their positions.
TEST(MinutiaeConverter, PublishedRecordsAtHalfTheResolutionAndBack) {
  Bytes iso = IsoExample();
  iso[11] = 0x55;  // its length field mended, as above
  const Bytes ansi = AnsiExample();
  for (int from : {1, 2}) {
    const Bytes& r = from == 1 ? ansi : iso;
    const std::vector<Point> original = Positions(r, from);
    ASSERT_EQ(original.size(), 49u);
    for (int to : {1, 2}) {
      SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
      const Converted half = ConvertAt(r, from, to, 250, 250);
      ASSERT_EQ(half.rc, 0);
      EXPECT_EQ(HeaderField(half.bytes, to, 0), Scaled(512, 197, 98));
      EXPECT_EQ(HeaderField(half.bytes, to, 1), Scaled(512, 197, 98));
      EXPECT_EQ(HeaderField(half.bytes, to, 2), 98u);
      EXPECT_EQ(HeaderField(half.bytes, to, 3), 98u);
      const std::vector<Point> p = Positions(half.bytes, to);
      ASSERT_EQ(p.size(), original.size());
      for (size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i].x, Scaled(original[i].x, 197, 98)) << i;
        EXPECT_EQ(p[i].y, Scaled(original[i].y, 197, 98)) << i;
      }
      EXPECT_EQ(half.bytes.size(), r.size() + (to == from ? 0 : from == 1 ? -2 : 2));
      // Back to 500 ppi in the original form.
      const Converted back = ConvertAt(half.bytes, to, from, 500, 500);
      ASSERT_EQ(back.rc, 0);
      EXPECT_EQ(HeaderField(back.bytes, from, 2), 197u);
      EXPECT_EQ(HeaderField(back.bytes, from, 3), 197u);
      EXPECT_LE(std::abs(int(HeaderField(back.bytes, from, 0)) - 512), 1);  // 255 at 98 is 512.6
      const std::vector<Point> b = Positions(back.bytes, from);
      ASSERT_EQ(b.size(), original.size());
      for (size_t i = 0; i < b.size(); ++i) {
        EXPECT_LE(std::abs(int(b[i].x) - int(original[i].x)), 1) << i;
        EXPECT_LE(std::abs(int(b[i].y) - int(original[i].y)), 1) << i;
      }
      // At 500 ppi nothing moves.
      const Converted same = ConvertAt(r, from, to, 500, 500);
      ASSERT_EQ(same.rc, 0);
      EXPECT_EQ(Positions(same.bytes, to).size(), original.size());
      for (size_t i = 0; i < original.size(); ++i) EXPECT_EQ(Positions(same.bytes, to)[i].x, original[i].x);
    }
    EXPECT_EQ(ConvertAt(r, from, from, 500, 500).bytes, r);
  }
}

TEST(MinutiaeConverter, ResolutionEdges) {
  // 197 per centimetre at 500 ppi keeps even the largest position; 98 at 250 is not 250/500 of it.
  ViewSpec v;
  v.minutiae = {{1, 16383, 16383, 10, 1}, {2, 0, 1, 20, 2}, {1, 300, 7, 30, 3}, {1, 8191, 500, 40, 4}};
  const Bytes r = AnsiRecord({v});
  EXPECT_EQ(ConvertAt(r, 1, 1, 500, 500).bytes, r);
  const Converted twice = ConvertAt(r, 1, 2, 500, 1000);  // 394 per centimetre: y doubles
  ASSERT_EQ(twice.rc, 1);  // 16383 doubled passes 14 bits
  EXPECT_FALSE(twice.returned);
  ViewSpec small;
  small.minutiae = {{1, 100, 100, 10, 1}, {2, 3, 8191, 20, 2}, {1, 5, 1, 30, 3}};
  const Bytes s = AnsiRecord({small});
  const Converted tall = ConvertAt(s, 1, 2, 500, 1000);
  ASSERT_EQ(tall.rc, 0);
  EXPECT_EQ(HeaderField(tall.bytes, 2, 0), 512u);
  EXPECT_EQ(HeaderField(tall.bytes, 2, 1), 1024u);
  EXPECT_EQ(HeaderField(tall.bytes, 2, 2), 197u);
  EXPECT_EQ(HeaderField(tall.bytes, 2, 3), 394u);
  const std::vector<Point> p = Positions(tall.bytes, 2);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].x, 100u);
  EXPECT_EQ(p[0].y, 200u);
  EXPECT_EQ(p[1].y, 16382u);
  EXPECT_EQ(p[2].y, 2u);
  // Type bits, angles (in the target's unit) and qualities travel unchanged.
  EXPECT_EQ(tall.bytes[28] >> 6, 1);
  EXPECT_EQ(tall.bytes[34] >> 6, 2);
  EXPECT_EQ(tall.bytes[28 + 5], 1);
  EXPECT_EQ(tall.bytes[28 + 4], isoFromAnsi(AnsiAngle{10}).units);

  // Resolutions that are no whole pixel per centimetre, or that the header cannot state.
  for (int bad : {0, -500, 1, 166461, INT32_MAX}) {
    EXPECT_EQ(ConvertAt(s, 1, 2, bad, 500).rc, 1) << bad;
    EXPECT_EQ(ConvertAt(s, 1, 2, 500, bad).rc, 1) << bad;
  }
  EXPECT_EQ(ConvertAt(s, 1, 1, 2, 2).rc, 0);  // 0.79 per centimetre: 1
  EXPECT_EQ(ConvertAt(s, 1, 1, 166458, 166458).rc, 1);  // 65535 per centimetre: a position passes 14 bits

  // A record stating no resolution has nothing to scale from: its pixels and its 0 stay.
  Bytes unknown = s;
  unknown[20] = unknown[21] = unknown[22] = unknown[23] = 0;
  const Converted kept = ConvertAt(unknown, 1, 1, 250, 250);
  ASSERT_EQ(kept.rc, 0);
  EXPECT_EQ(kept.bytes, unknown);
}

// Core-and-delta positions scale with the minutiae within one form; a block of another layout
// cannot follow the record to a new resolution and is left out; other blocks travel as they are.
TEST(MinutiaeConverter, CoreAndDeltaPositionsScale) {
  ViewSpec v = GridView(5);
  // One core with its angle (type 01), one delta with three angles; the reserved top bits kept.
  const Bytes coreDelta = Block(0x0002, {0x41, 0x40, 100, 0x00, 200, 33, 0x41, 0x01, 0x2C, 0x00, 0x32, 1, 2, 3});
  const Bytes vendor = Block(0x0101, {1, 2, 3, 4, 5});
  v.extended = coreDelta;
  v.extended.insert(v.extended.end(), vendor.begin(), vendor.end());
  const Bytes r = AnsiRecord({v});
  const size_t ext = 26 + 4 + 6 * 5 + 2;
  EXPECT_EQ(ConvertAt(r, 1, 1, 500, 500).bytes, r);
  const Converted half = ConvertAt(r, 1, 1, 250, 250);
  ASSERT_EQ(half.rc, 0);
  ASSERT_EQ(half.bytes.size(), r.size());
  const unsigned char* c = &half.bytes[ext + 4];
  EXPECT_EQ(c[0], 0x41);
  EXPECT_EQ(Field(half.bytes, ext + 5), 0x4000u | Scaled(100, 197, 98));
  EXPECT_EQ(Field(half.bytes, ext + 7), Scaled(200, 197, 98));
  EXPECT_EQ(c[5], 33);
  EXPECT_EQ(c[6], 0x41);
  EXPECT_EQ(Field(half.bytes, ext + 11), Scaled(300, 197, 98));
  EXPECT_EQ(Field(half.bytes, ext + 13), Scaled(50, 197, 98));
  EXPECT_EQ(Bytes(c + 11, c + 14), (Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(half.bytes.end() - vendor.size(), half.bytes.end()), vendor);

  // A block whose counts do not fill it exactly is left out at a new resolution, kept at the old.
  ViewSpec odd = GridView(5);
  odd.extended = Block(0x0002, {0x41, 0x00, 10, 0x00, 20, 5, 0x00, 9});
  const Bytes o = AnsiRecord({odd});
  EXPECT_EQ(ConvertAt(o, 1, 1, 500, 500).bytes, o);
  const Converted dropped = ConvertAt(o, 1, 1, 250, 250);
  ASSERT_EQ(dropped.rc, 0);
  EXPECT_EQ(dropped.bytes.size(), o.size() - odd.extended.size());
  EXPECT_EQ(Field(dropped.bytes, ext - 2), 0u);
}

TEST(MinutiaeConverter, LongLengthFormFrom65536Bytes) {
  std::vector<ViewSpec> views;
  for (int i = 0; i < 44; ++i) views.push_back(GridView(250));
  const Bytes big = AnsiRecord(views, true);
  ASSERT_GT(big.size(), 65536u);
  EXPECT_EQ(GetTemplateSize(big.data(), big.size()), big.size());
  std::unique_ptr<MinutiaeList> list(GetANSIUtils()->GetMinutiaeList(big.data(), big.size()));
  EXPECT_EQ(list->size(), 250u);  // count read at 33
  const Converted iso = Convert(big, 1, 2);
  ASSERT_EQ(iso.rc, 0);
  EXPECT_EQ(iso.bytes.size(), big.size() - 6);
  const Converted back = Convert(iso.bytes, 2, 1);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.bytes.size(), big.size());
  EXPECT_EQ(back.bytes[8], 0);
  EXPECT_EQ(back.bytes[9], 0);
  // The 2-byte form operations refuse it.
  unsigned char out[2048];
  uint32_t length = 0, budget = 512;
  EXPECT_EQ(StripANSITemplate(big.data(), uint32_t(big.size()), out, sizeof out, &length), 2);
  EXPECT_EQ(TruncateANSITemplate(big.data(), uint32_t(big.size()), out, &budget, 1), 2);
}

TEST(TemplateUtilities, TruncationKeepsTheMinutiaeNearestTheCentre) {
  ViewSpec v = GridView(100, 21);
  const Bytes stripped = AnsiRecord({v});
  ASSERT_EQ(stripped.size(), 632u);
  int64_t sx = 0, sy = 0;
  for (const Minutia& m : v.minutiae) {
    sx += m.x;
    sy += m.y;
  }
  const int64_t cx = sx / 100, cy = sy / 100;
  auto distance = [&](uint32_t x, uint32_t y) { return std::abs(cx - x) + std::abs(cy - y); };

  unsigned char out[2048];
  uint32_t budget = 512;
  ASSERT_EQ(TruncateANSITemplate(stripped.data(), 632, out, &budget, 1), 0);
  ASSERT_EQ(budget, 512u);
  EXPECT_EQ(out[29], 80);
  EXPECT_EQ(out[24], 1);
  EXPECT_EQ(GetTemplateSize(out, budget), 512u);
  std::vector<int64_t> kept, all;
  for (int i = 0; i < 80; ++i) kept.push_back(distance(MinutiaX(out + 30 + 6 * i), MinutiaY(out + 30 + 6 * i)));
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  for (const Minutia& m : v.minutiae) all.push_back(distance(m.x, m.y));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(kept, std::vector<int64_t>(all.begin(), all.begin() + 80));

  for (uint32_t b : {400u, 399u}) {
    budget = b;
    ASSERT_EQ(TruncateANSITemplate(stripped.data(), 632, out, &budget, 1), 0) << b;
    EXPECT_EQ(out[29], 61) << b;
    EXPECT_EQ(budget, 32u + 6 * 61);
  }
  std::memset(out, 0x5A, sizeof out);
  budget = 397;
  EXPECT_EQ(TruncateANSITemplate(stripped.data(), 632, out, &budget, 1), 2);
  EXPECT_EQ(out[0], 0x5A);
  budget = 512;
  EXPECT_EQ(TruncateANSITemplate(stripped.data(), 632, out, &budget, 3), 2);
  EXPECT_EQ(budget, 0u);
}

TEST(TemplateUtilities, CentreOrderSwapsTheFirstMinimumToTheFront) {
  // Distances from the mean (11, 11): 3, 3, 2. The swap puts the third first and the first
  // last; a plain stable sort would keep the first before the second.
  ViewSpec v;
  v.minutiae = {{1, 13, 10, 1, 0}, {1, 10, 13, 2, 0}, {1, 10, 10, 3, 0}};
  Bytes r = AnsiRecord({v});
  SortMinutiaeCoordinates(&r[30], 3);
  EXPECT_EQ(r[30 + 4], 3);
  EXPECT_EQ(r[36 + 4], 2);
  EXPECT_EQ(r[42 + 4], 1);
}

TEST(TemplateUtilities, ExtendedDataThroughStripTruncateAndRemoval) {
  ViewSpec v = GridView(70);
  v.extended = Block(0x0101, Bytes(20, 7));
  const Bytes r = AnsiRecord({v});
  const uint32_t n = static_cast<uint32_t>(r.size());  // 32 + 420 + 24 = 476
  unsigned char out[2048];
  for (int mode : {0, 1}) {
    uint32_t budget = n;
    ASSERT_EQ(TruncateANSITemplate(r.data(), n, out, &budget, mode), 0);
    EXPECT_EQ(Bytes(out, out + budget), r);
  }
  uint32_t budget = n - 10;
  ASSERT_EQ(TruncateANSITemplate(r.data(), n, out, &budget, 2), 0);  // fits once removed
  EXPECT_EQ(budget, 32u + 420);
  EXPECT_EQ(out[29], 70);
  uint32_t length = 0;
  ASSERT_EQ(StripANSITemplate(r.data(), n, out, sizeof out, &length), 0);
  EXPECT_EQ(length, 32u + 6 * 70);
  EXPECT_EQ(out[length - 2], 0);
  EXPECT_EQ(out[length - 1], 0);

  // On a two-view record only the first view's extended data goes; the second view follows.
  ViewSpec second = GridView(5);
  second.extended = Block(0x0101, {1, 2, 3});
  const Bytes two = AnsiRecord({v, second});
  unsigned char* removed = nullptr;
  ASSERT_EQ(RemoveExtendedDataSection(two.data(), two.size(), &removed, &length), 0);
  EXPECT_EQ(length, two.size() - 24);
  EXPECT_EQ(GetTemplateSize(removed, length), length);
  const size_t secondView = 4 + 30 + 2 + 7;
  EXPECT_EQ(Bytes(removed + length - secondView, removed + length),
            Bytes(two.end() - secondView, two.end()));
  std::free(removed);

  unsigned char* ext = nullptr;
  ASSERT_EQ(GetExtendedData(two.data(), two.size(), &ext, &length), 0);
  EXPECT_EQ(Bytes(ext, ext + length), v.extended);
  std::free(ext);
  unsigned char* minutiae = nullptr;
  ASSERT_EQ(GetMinutiaeData(two.data(), two.size(), &minutiae, &length), 0);
  EXPECT_EQ(length, 420u);
  std::free(minutiae);

  // Split: four one-view parts with the whole extended data.
  unsigned char *left, *right, *top, *bottom;
  int cx = 0, cy = 0;
  ASSERT_EQ(SplitANSITemplate(two.data(), two.size(), 0, 0, &left, &right, &top, &bottom, &cx, &cy), 0);
  int total = 0;
  for (unsigned char* part : {left, right}) {
    const uint32_t size = uint32_t(part[8]) << 8 | part[9];
    EXPECT_EQ(GetTemplateSize(part, size), size);
    EXPECT_EQ(part[24], 1);
    EXPECT_EQ(Bytes(part + size - 24, part + size), v.extended);
    total += part[29];
  }
  EXPECT_EQ(total, 70);
  EXPECT_EQ(top[29] + bottom[29], 70);
  for (int i = 0; i < left[29]; ++i) EXPECT_LT(int(MinutiaX(left + 30 + 6 * i)), cx);
  for (unsigned char* part : {left, right, top, bottom}) std::free(part);
  EXPECT_EQ(SplitANSITemplate(nullptr, 0, 0, 0, &left, &right, &top, &bottom, &cx, &cy), 2);
  EXPECT_EQ(cx, 0);
}

TEST(TemplateUtilities, PackingAndRecordBuilders) {
  std::vector<MinutiaeCoordinatesA> c = {{300, 5, 10}, {7, 511, 20}, {256, 256, 30}, {1, 2, 179}, {511, 0, 90}};
  for (uint32_t n : {4u, 5u}) {
    unsigned char* packed = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(PackMinutia(&packed, c.data(), n, &size), 0);
    EXPECT_EQ(size, n == 4 ? 16u : 19u);
    MinutiaeCoordinatesA* back = nullptr;
    uint32_t m = 0;
    ASSERT_EQ(UnpackMinutia(packed, size, &back, &m), 0);
    ASSERT_EQ(m, n);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(back[i].x, c[i].x);
      EXPECT_EQ(back[i].y, c[i].y);
      EXPECT_EQ(back[i].angle, c[i].angle);
    }
    EXPECT_EQ(UnpackMinutia(packed, size - 1, &back, &m), 2);
    std::free(back);
    std::free(packed);
  }

  unsigned char* record = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CreateFMRRecord(c.data(), 5, &record, &length), 1);
  EXPECT_EQ(length, 62u);
  EXPECT_EQ(GetTemplateSize(record, length), 62u);
  EXPECT_EQ(record[10] << 8 | record[11], kCbeffProductOwner);
  EXPECT_EQ(record[12] << 8 | record[13], 0x0017);
  EXPECT_EQ(record[24], 1);
  EXPECT_EQ(record[30] >> 6, 0);
  // 500 pixels per inch, stated in the header's unit; the converter at 500 ppi leaves it whole.
  for (int at : {20, 22}) EXPECT_EQ(record[at] << 8 | record[at + 1], 197) << at;
  const Converted at500 = Convert(Bytes(record, record + length), 1, 1);
  ASSERT_EQ(at500.rc, 0);
  EXPECT_EQ(at500.bytes, Bytes(record, record + length));
  unsigned char* packed = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(ANSI378ToPacked(record, length, &packed, &size), 0);
  unsigned char* rebuilt = nullptr;
  uint32_t rebuiltLength = 0;
  ASSERT_EQ(PackedToANSI378(packed, size, &rebuilt, &rebuiltLength), 0);
  EXPECT_EQ(Bytes(rebuilt, rebuilt + rebuiltLength), Bytes(record, record + length));
  EXPECT_EQ(CompareTemplates(record, length, rebuilt, rebuiltLength), 0);
  std::free(rebuilt);
  std::free(packed);
  std::free(record);

  ViewSpec far;
  far.minutiae = {{1, 700, 20, 4, 0}, {1, 20, 600, 5, 0}};
  const Bytes r = AnsiRecord({far});
  ASSERT_EQ(ANSI378ToPacked(r.data(), r.size(), &packed, &size), 0);
  MinutiaeCoordinatesA* back = nullptr;
  uint32_t m = 0;
  ASSERT_EQ(UnpackMinutia(packed, size, &back, &m), 0);
  EXPECT_EQ(back[0].x, 511);
  EXPECT_EQ(back[1].y, 511);
  std::free(back);
  std::free(packed);
  EXPECT_EQ(CompareTemplates(r.data(), r.size(), r.data(), r.size()), 7);
  const Bytes three = AnsiRecord({GridView(3)});
  EXPECT_EQ(CompareTemplates(r.data(), r.size(), three.data(), three.size()), 5);
  // Above the 2048-byte slot the packed form is refused.
  const Bytes large = AnsiRecord({GridView(255), GridView(100)});
  ASSERT_GT(large.size(), 2048u);
  EXPECT_EQ(ANSI378ToPacked(large.data(), large.size(), &packed, &size), 2);
}

TEST(TemplateUtilities, StatedLengthPastTheSlotIsRefused) {
  Bytes slot(2048, 0);
  const Bytes r = AnsiRecord({GridView(10)});
  std::copy(r.begin(), r.end(), slot.begin());
  slot[8] = 3000 >> 8;
  slot[9] = 3000 & 0xFF;
  EXPECT_EQ(GetTemplateSize(slot.data(), slot.size()), 0u);
  uint32_t count = 1;
  EXPECT_FALSE(GetANSIUtils()->GetNumberOfMinutiae(slot.data(), slot.size(), &count));
  std::unique_ptr<MinutiaeList> list(GetANSIUtils()->GetMinutiaeList(slot.data(), slot.size()));
  EXPECT_EQ(list->size(), 0u);
  // The same record with its true length reads in its zero-padded slot.
  std::copy(r.begin(), r.end(), slot.begin());
  EXPECT_EQ(GetTemplateSize(slot.data(), slot.size()), r.size());
}

TEST(TemplateUtilities, MaskFilterKeepsTheRecordWhole) {
  ViewSpec v;
  v.minutiae = {{1, 50, 50, 1, 0}, {1, 3, 50, 2, 0}, {1, 60, 60, 3, 0}, {1, 95, 20, 4, 0}};
  v.extended = Block(0x0101, {9, 8, 7, 6});
  ViewSpec second = GridView(2);
  Bytes r = AnsiRecord({v, second});
  const size_t before = r.size();
  // Background 0 with a filled square from 10 to 89 in both directions.
  Bytes mask(100 * 100, 0);
  for (int y = 10; y < 90; ++y)
    for (int x = 10; x < 90; ++x) mask[y * 100 + x] = 200;
  ASSERT_EQ(GetANSIUtils()->Initialize(100, 100, 10), 1);
  EXPECT_FALSE(GetANSIUtils()->GetFilteredMinutiae(r.data(), r.size(), mask.data(), mask.size() - 1));
  ASSERT_TRUE(GetANSIUtils()->GetFilteredMinutiae(r.data(), r.size(), mask.data(), mask.size()));
  EXPECT_EQ(mask[0], 0);
  EXPECT_EQ(mask[50 * 100 + 50], 1);
  const uint32_t size = GetTemplateSize(r.data(), r.size());
  EXPECT_EQ(size, before - 12);
  EXPECT_EQ(r[29], 2);
  EXPECT_EQ(r[30 + 4], 1);
  EXPECT_EQ(r[36 + 4], 3);
  unsigned char* ext = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(GetExtendedData(r.data(), size, &ext, &length), 0);
  EXPECT_EQ(Bytes(ext, ext + length), v.extended);
  std::free(ext);
  EXPECT_TRUE(std::all_of(r.begin() + size, r.end(), [](unsigned char c) { return c == 0; }));
}

TEST(TemplateUtilities, OneViewBuilders) {
  const Bytes a = AnsiExample();
  unsigned char* header = nullptr;
  uint32_t headerLength = 0;
  ASSERT_EQ(GetHeader(a.data(), a.size(), &header, &headerLength), 0);
  ASSERT_EQ(headerLength, 29u);
  EXPECT_EQ(header[24], 2);
  unsigned char* built = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CreateANSITemplate(header, 29, &a[30], 27, nullptr, 0, &built, &length), 1);
  EXPECT_EQ(length, 194u);
  EXPECT_EQ(built[24], 1);
  unsigned char out[2048];
  uint32_t stripped = 0;
  ASSERT_EQ(StripANSITemplate(a.data(), 343, out, sizeof out, &stripped), 0);
  EXPECT_EQ(Bytes(built, built + length), Bytes(out, out + stripped));
  std::free(built);
  EXPECT_EQ(CreateANSITemplate(header, 28, &a[30], 27, nullptr, 0, &built, &length), 0);
  std::free(header);
  EXPECT_EQ(Release(), 1);
}

}  // namespace READER_UNITY_ID
