/*
 * Runs published example records and generated templates through the conversion calls and checks
 * sizes, bytes and result codes. Data takes two routes: record to record (ANSI to ANSI or ISO,
 * single views, merges, cuts) and template to vendor record and back. Output goes either into a
 * caller's buffer, with a size that is capacity on entry and length on return, or into a
 * morvex_data that the library fills and Morvex_FreeData releases. Expected lengths follow from
 * the record layout, so a change of layout touches many of the numbers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/Morvex.h"
#include "engine/matcher/UserRecord.h"
#include "engine/matcher/cbeff_owner.h"
#include "morvex_test_support.h"

namespace READER_UNITY_ID {

using morvextest::annexB2;
using morvextest::handle;
using morvextest::isoC2;
using templatetest::hex;

namespace {

class MorvexConversion : public morvextest::Initialised {};

// The Morvex_ConvertTo calls take the record header from their caller; each such call here passes
// this one.
const morvex_user_record_header kHeader{181, 0, 0, 197, 197, 0, 0};

// Output of a two-call writer: the size query, then the write.
template <typename Call>
std::vector<uint8_t> twoCalls(Call call, int expected = 0) {
  // The size starts at 0 and the query's result is not checked, because some writers answer a call
  // without room with an error code while still setting the size. Only the second call has to
  // return the expected code, and the result is cut to the length it reports.
  uint32_t size = 0;
  call(&size, nullptr);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(call(&size, out.data()), expected);
  out.resize(size);
  return out;
}

// A view is a 4-byte header, 6 bytes per minutia and a 2-byte extended data length. View 0 starts
// after the 26-byte record header, so with 27 minutiae view 1 starts at 26 + 4 + 162 + 2 = 194.
int minutiaOffset(int view, int i) { return view == 0 ? 26 + 4 + 6 * i : 194 + 4 + 6 * i; }

TEST_F(MorvexConversion, AnsiExampleToAnsiAgain) {
  const std::vector<uint8_t> b2 = annexB2();
  const std::vector<uint8_t> out = twoCalls([&](uint32_t* size, uint8_t* buffer) {
    return Morvex_ConvertTemplate(0, b2.data(), b2.size(), 0, size, buffer);
  });
  // 26 for the record header, 168 for view 0 and 4 + 22 * 6 + 2 = 138 for view 1. The source has
  // 343 bytes; the 11 bytes beyond this layout are not carried over.
  ASSERT_EQ(out.size(), 332u);
  // The last two bytes are the record length, high byte first: 014C is 332, the new length and not
  // the source's.
  EXPECT_EQ(hex(out.data(), 10), "46 4D 52 00 20 32 30 00 01 4C");
  EXPECT_EQ((out[10] << 8) | out[11], kCbeffProductOwner);
  EXPECT_NE(kCbeffProductOwner, 0);
  EXPECT_EQ(hex(out.data() + 12, 2), "00 17");
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 14, out.begin() + 26),
            std::vector<uint8_t>(b2.begin() + 14, b2.begin() + 26));
  // The header of view 1: finger position 2, view number 1 in the high half of the second byte,
  // quality 70 and 22 minutiae.
  EXPECT_EQ(hex(out.data() + 194, 4), "02 10 46 16");
  // Every minutia byte as given, except the type code 00 of minutiae 12 and 15 of view 0,
  // which is read as a bifurcation and written as 10.
  for (int view = 0; view < 2; ++view) {
    for (int i = 0; i < (view == 0 ? 27 : 22); ++i) {
      const int o = minutiaOffset(view, i);
      std::vector<uint8_t> expected(b2.begin() + o, b2.begin() + o + 6);
      if (view == 0 && (i == 12 || i == 15)) {
        EXPECT_EQ(expected[0] >> 6, 0) << i;
        // The type sits in the top two bits, above the high bits of x, so setting 0x80 turns code
        // 00 into 10 and leaves x alone.
        expected[0] |= 0x80;
      }
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + o, out.begin() + o + 6), expected) << view << " " << i;
    }
  }
  EXPECT_EQ(out[minutiaOffset(0, 0)] >> 6, 1);  // an ending is code 01
  uint32_t size = 0;
  // kDetect is refused as an output type with 1101.
  EXPECT_EQ(Morvex_ConvertTemplate(0, b2.data(), b2.size(), userrecord::kDetect, &size, nullptr), 1101);
  // An output type of 7 returns 0 but produces nothing. The 99 put in beforehand shows that the
  // size is really set to 0, so a caller has to look at the size as well as the result.
  size = 99;
  EXPECT_EQ(Morvex_ConvertTemplate(0, b2.data(), b2.size(), 7, &size, nullptr), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Morvex_ConvertTemplate(1, b2.data(), b2.size(), 0, &size, nullptr), 1135);  // not ISO
  EXPECT_EQ(Morvex_ConvertTemplate(0, nullptr, 0, 0, &size, nullptr), 1121);
  EXPECT_EQ(translateToTemplateType(2), 6);
  EXPECT_EQ(translateToTemplateType(5), userrecord::kDetect);
}

TEST_F(MorvexConversion, AnsiExampleToIsoMatchesTheIsoExample) {
  const std::vector<uint8_t> b2 = annexB2();
  const std::vector<uint8_t> iso = twoCalls([&](uint32_t* size, uint8_t* buffer) {
    return ANSI_ConvertToISO(b2.data(), b2.size(), size, buffer);
  });
  // Two bytes fewer than the ANSI form, because the ISO record header has 24 bytes instead of 26.
  // The views keep their layout.
  ASSERT_EQ(iso.size(), 330u);
  int type = -1;
  ASSERT_EQ(UserRecordHdr::detectTemplateType(&type, iso.data(), iso.size()), 0);
  EXPECT_EQ(type, 3);
  const std::vector<uint8_t> c2 = isoC2();
  for (int i = 0; i < 27 + 22; ++i) {
    // The first minutiae start at 24 + 4 = 28. View 1 starts at 28 + 162 + 2 = 192, so its
    // minutiae start at 196, and index 27 is its first.
    const int o = i < 27 ? 28 + 6 * i : 196 + 6 * (i - 27);
    // Positions as given; the example's "other" code 00 is a bifurcation, written 10.
    EXPECT_EQ(hex(iso.data() + o + 1, 3), hex(c2.data() + o + 1, 3)) << i;
    // The top two bits of this byte are the type, so the high part of x is compared without them.
    EXPECT_EQ(iso[o] & 0x3F, c2[o] & 0x3F) << i;
    EXPECT_EQ(iso[o] >> 6, (c2[o] >> 6) == 1 ? 1 : 2) << i;
    EXPECT_EQ(iso[o + 5], c2[o + 5]) << i;                           // quality
    // ANSI angles count in steps of 2 degrees and ISO angles in steps of 360/256, so a converted
    // angle can round to the neighbour of the published one. ANSI 80 is 160 degrees, or 113.8 ISO
    // steps.
    const int d = std::abs(iso[o + 4] - c2[o + 4]);
    EXPECT_LE(d, 1) << i;
  }
}

TEST_F(MorvexConversion, ViewsMergesAndParameters) {
  const std::vector<uint8_t> b2 = annexB2();
  std::vector<uint8_t> view1(400);
  uint32_t viewSize = static_cast<uint32_t>(view1.size());
  ASSERT_EQ(ANSI_GetFingerView(b2.data(), b2.size(), 1, &viewSize, view1.data()), 0);
  // One view in a record of its own: 26 + 4 + 22 * 6 + 2. The size went in as the room of 400 and
  // came back as the length.
  ASSERT_EQ(viewSize, 164u);
  view1.resize(viewSize);
  int value = 0;
  EXPECT_EQ(ANSI_GetTemplateParameter(view1.data(), view1.size(), 10, &value), 0);
  // Parameter 10 is the finger position of the record's first view: 2 here, but 7 for the whole
  // example, whose first view is another finger.
  EXPECT_EQ(value, 2);
  int count = 0;
  EXPECT_EQ(ANSI_GetMinutiae(view1.data(), view1.size(), nullptr, &count), 0);
  EXPECT_EQ(count, 22);
  uint32_t size = 0;
  std::vector<uint8_t> room(400);
  size = room.size();
  // The example has views 0 and 1, so both 2 and -1 are out of range.
  EXPECT_EQ(ANSI_GetFingerView(b2.data(), b2.size(), 2, &size, room.data()), 1101);
  EXPECT_EQ(ANSI_GetFingerView(b2.data(), b2.size(), -1, &size, room.data()), 1101);

  const std::vector<uint8_t> merged = twoCalls([&](uint32_t* s, uint8_t* buffer) {
    return ANSI_MergeTemplates(b2.data(), b2.size(), b2.data(), b2.size(), s, buffer);
  });
  // The record header appears once and the 306 bytes of views twice: 26 + 2 * 306.
  ASSERT_EQ(merged.size(), 638u);
  EXPECT_EQ(ANSI_GetTemplateParameter(merged.data(), merged.size(), 5, &value), 0);
  EXPECT_EQ(value, 4);

  struct Case {
    int parameter, result, value;
  };
  const Case cases[] = {{0, 0, 66}, {1, 0, 0x11}, {2, 0, 343}, {3, 0, 0},   {4, 0, 181},
                        {5, 0, 2},  {10, 0, 7},   {11, 0, 0},  {12, 0, 90}, {6, 1101, -1},
                        {9, 1101, -1}, {13, 1101, -1}};
  for (const Case& c : cases) {
    // Resetting to -1 before each call shows that a refused parameter leaves the caller's value
    // untouched.
    value = -1;
    EXPECT_EQ(ANSI_GetTemplateParameter(b2.data(), b2.size(), c.parameter, &value), c.result) << c.parameter;
    EXPECT_EQ(value, c.value) << c.parameter;
  }
  std::vector<uint8_t> noViews = b2;
  // Byte 24 of an ANSI header is the number of views. At 0 the header still reads, but view
  // parameters have no view to come from and return 1137, while the minutiae call returns 1138.
  noViews[24] = 0;
  EXPECT_EQ(ANSI_GetTemplateParameter(noViews.data(), noViews.size(), 12, &value), 1137);
  EXPECT_EQ(ANSI_GetMinutiae(noViews.data(), noViews.size(), nullptr, &count), 1138);

  std::vector<uint8_t> edited = b2;
  // The record length cannot be set. The call fails with 1136 but has already rewritten the record
  // in its plain form, so an error from this function does not mean the buffer is unchanged.
  EXPECT_EQ(ANSI_SetTemplateParameter(edited.data(), edited.size(), 2, 5), 1136);
  EXPECT_EQ(ANSI_GetTemplateParameter(edited.data(), edited.size(), 2, &value), 0);
  EXPECT_EQ(value, 332);  // still rewritten as type 2
  edited = b2;
  EXPECT_EQ(ANSI_SetTemplateParameter(edited.data(), edited.size(), 12, 50), 0);
  // The quality is the third byte of the view header; 32 is 50. Position and second byte stay.
  EXPECT_EQ(hex(edited.data() + 26, 3), "07 00 32");
  EXPECT_EQ(ANSI_GetTemplateParameter(edited.data(), edited.size(), 2, &value), 0);
  // A successful set shortens the record as well: the buffer keeps 343 bytes while the length
  // field says 332.
  EXPECT_EQ(value, 332);
  EXPECT_EQ(ANSI_SetTemplateParameter(edited.data(), edited.size(), 4, 0x123), 0);
  EXPECT_EQ(ANSI_GetTemplateParameter(edited.data(), edited.size(), 4, &value), 0);
  EXPECT_EQ(value, 0x123);
  EXPECT_EQ(ANSI_SetTemplateParameter(edited.data(), edited.size(), 7, 0), 1101);
  EXPECT_EQ(ANSI_SetTemplateParameter(noViews.data(), noViews.size(), 10, 1), 1137);
}

TEST_F(MorvexConversion, MinutiaeOfRecordsAndTemplates) {
  const std::vector<uint8_t> b2 = annexB2();
  std::vector<morvex_minutiae> list(255);
  // The marker shows that the call leaves the reserved field alone. The second list needs the same
  // fill, or the memcmp further down would differ in that field.
  for (morvex_minutiae& m : list) m.reserved = 0xA5;
  int count = 0;
  ASSERT_EQ(ANSI_GetMinutiae(b2.data(), b2.size(), list.data(), &count), 0);
  EXPECT_EQ(count, 27);
  EXPECT_EQ(list[0].angle, 80);
  EXPECT_EQ(list[0].x, 100);
  EXPECT_EQ(list[0].y, 14);
  EXPECT_EQ(list[0].type, 1);
  EXPECT_EQ(list[0].quality, 90);
  EXPECT_EQ(list[0].reserved, 0xA5);
  // Minutia 12 carries type code 00 in the record and is reported as 0, where the ending at index
  // 0 is reported as 1.
  EXPECT_EQ(list[12].type, 0);
  EXPECT_EQ(ANSI_GetMinutiae(b2.data(), 5, nullptr, nullptr), 0);  // nothing asked, nothing read
  EXPECT_EQ(ANSI_GetMinutiae(nullptr, 0, nullptr, &count), 1121);

  morvex_data view{0, nullptr};
  ASSERT_EQ(Morvex_LoadFingerView(b2.data(), b2.size(), 0, &view, nullptr), 0);
  std::vector<morvex_minutiae> fromTemplate(255);
  for (morvex_minutiae& m : fromTemplate) m.reserved = 0xA5;
  ASSERT_EQ(Morvex_GetMinutiae(&view, fromTemplate.data(), &count), 0);
  EXPECT_EQ(count, 27);
  // Reading the record directly and reading the template loaded from it must agree in every byte,
  // so a change to one reader has to be made in the other too.
  EXPECT_EQ(std::memcmp(fromTemplate.data(), list.data(), 27 * sizeof(morvex_minutiae)), 0);
  int quality = 0;
  EXPECT_EQ(Morvex_GetTemplateQuality(&view, &quality), 0);
  EXPECT_EQ(quality, 90);
  EXPECT_EQ(Morvex_GetSearchTemplateQuality(&view, &quality), 0);
  int area = -1;
  EXPECT_EQ(Morvex_GetFingerArea(&view, &area), 0);
  EXPECT_EQ(area, 0);
  int major = 0, minor = 0;
  EXPECT_EQ(Morvex_ReadTemplateVersion(&view, &major, &minor), 0);
  EXPECT_EQ(major * 10 + minor, 23);
  Morvex_FreeData(&view);
  morvex_data empty{0, nullptr};
  // An empty handle and a handle of the wrong kind are told apart: 3841 for no data, 15 for an
  // ANSI record where a template is expected.
  EXPECT_EQ(Morvex_GetMinutiae(&empty, nullptr, &count), 3841);
  EXPECT_EQ(Morvex_GetTemplateQuality(&empty, &quality), 3841);
  morvex_data record{static_cast<uint32_t>(b2.size()), const_cast<uint8_t*>(b2.data())};
  EXPECT_EQ(Morvex_GetMinutiae(&record, nullptr, &count), 15);
  EXPECT_EQ(Morvex_GetFingerArea(&record, &area), 15);
  EXPECT_EQ(Morvex_ReadTemplateVersion(&record, &major, &minor), 15);
}

TEST_F(MorvexConversion, TemplateToVendorRecordAndBack) {
  templatetest::Spec spec;
  spec.minutiae = 45;
  spec.ridges = 20;
  spec.coresDeltas = 2;
  std::unique_ptr<Minutiae> original = templatetest::makeTemplate(spec);
  const uint8_t hist[21] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6};
  original->setHistValuesWithoutVersion(hist);
  original->setFingerQuality(77);
  std::vector<uint8_t> bytes = templatetest::saved(*original);
  morvex_data tpl = handle(bytes);
  const std::vector<uint8_t> record = twoCalls([&](uint32_t* size, uint8_t* buffer) {
    if (!buffer) {
      // The query passes a one-byte array with capacity 0 in place of a null buffer. Nothing is
      // written to it, because the writer compares the needed length with the capacity first.
      uint8_t none[1];
      *size = 0;
      return Morvex_ConvertToPropANSI(&tpl, kHeader, 3, 1, size, none);
    }
    return Morvex_ConvertToPropANSI(&tpl, kHeader, 3, 1, size, buffer);
  });
  ASSERT_GT(record.size(), 26u);
  // The quality byte is 0 although the template's finger quality was set to 77.
  EXPECT_EQ(hex(record.data() + 26, 3), "03 01 00");  // position, attribute, quality 0
  morvex_data back{0, nullptr};
  ASSERT_EQ(ANSI_ConvertToPropTemplate(record.data(), record.size(), &back), 0);
  // The ridge block has to be asked for by flag here, since it is compared further down.
  std::unique_ptr<Minutiae> t(Minutiae::loadFromMemory(back.data, back.length, Minutiae::kLoadRidgeBlock, 1));
  ASSERT_TRUE(t);
  ASSERT_EQ(t->getCount(), original->getCount());
  for (int i = 0; i < t->getCount(); ++i) {
    const MinutiaePoint& a = original->getMinutia(i);
    const MinutiaePoint& b = t->getMinutia(i);
    EXPECT_EQ(b.x(), a.x());
    EXPECT_EQ(b.y(), a.y());
    EXPECT_EQ(b.quality(), a.quality());
    // Angles cannot all survive: 256 steps are mapped to 180 ANSI values of 2 degrees. The
    // expected angle is therefore the original sent through the same two conversions, not the
    // original itself.
    EXPECT_EQ(b.angle(), fromAnsiAngle(toAnsiAngle(MinutiaAngle{a.angle()})).steps) << i;
    EXPECT_EQ(t->isEnding(i), original->isEnding(i));
  }
  ASSERT_TRUE(t->getHistValues());
  // One version byte and the 21 values.
  EXPECT_EQ(std::memcmp(t->getHistValues(), original->getHistValues(), 22), 0);
  ASSERT_EQ(t->getRidgeBlockLength(), original->getRidgeBlockLength());
  EXPECT_EQ(std::memcmp(t->getRidgeBlock(), original->getRidgeBlock(), t->getRidgeBlockLength()), 0);
  // The handle is filled anew by each conversion, so it is released before every reuse.
  Morvex_FreeData(&back);
  // The ISO entry point also accepts the vendor record in ANSI form.
  EXPECT_EQ(ISO_ConvertToPropTemplate(record.data(), record.size(), &back), 0);
  Morvex_FreeData(&back);

  // The vendor ISO form converts back too; the plain forms do not.
  const std::vector<uint8_t> propIso = twoCalls([&](uint32_t* size, uint8_t* buffer) {
    uint8_t none[1];
    return Morvex_ConvertToPropISO(&tpl, kHeader, 3, 1, size, buffer ? buffer : none);
  });
  EXPECT_EQ(ISO_ConvertToPropTemplate(propIso.data(), propIso.size(), &back), 0);
  Morvex_FreeData(&back);
  const std::vector<uint8_t> b2 = annexB2();
  EXPECT_EQ(ANSI_ConvertToPropTemplate(b2.data(), b2.size(), &back), 15);
  EXPECT_EQ(ANSI_ConvertToPropTemplate(nullptr, 0, &back), 5);

  std::vector<uint8_t> other = bytes;
  // A template whose third byte differs is not recognised, and the writer refuses it with 15.
  other[2] = '2';
  morvex_data otherHandle = handle(other);
  uint32_t size = 4096;
  std::vector<uint8_t> room(size);
  EXPECT_EQ(Morvex_ConvertToPropANSI(&otherHandle, kHeader, 0, 0, &size, room.data()), 15);
  EXPECT_EQ(Morvex_ConvertToPropANSI(nullptr, kHeader, 0, 0, &size, room.data()), 1121);

  // Refreshing and re-writing templates.
  morvex_data fresh{0, nullptr};
  ASSERT_EQ(Morvex_UpdateSearchTemplateVersion(&tpl, &fresh), 0);
  // Refreshing a template that is already current gives the same bytes in a new allocation.
  EXPECT_EQ(std::vector<uint8_t>(fresh.data, fresh.data + fresh.length), bytes);
  Morvex_FreeData(&fresh);
  ASSERT_EQ(Morvex_ConvertProprietaryTemplate(&tpl, 1, 200, &fresh), 0);
  EXPECT_LE(fresh.length, 200u);
  Morvex_FreeData(&fresh);
  // A limit of 0 bytes cannot hold a template and returns 2, where a limit of 200 gave one that
  // fits.
  EXPECT_EQ(Morvex_ConvertProprietaryTemplate(&tpl, 0, 0, &fresh), 2);
  // The kind-0 path leaves the caller's template as it was.
  const std::vector<uint8_t> before = bytes;
  size = room.size();
  EXPECT_EQ(Morvex_MakeANSITemplate(&tpl, &size, room.data()), 2);
  EXPECT_EQ(bytes, before);
}

TEST_F(MorvexConversion, RemoveMinutiaeKeepsTheNearestToTheCentroid) {
  const std::vector<uint8_t> b2 = annexB2();
  uint32_t size = 0;
  EXPECT_EQ(ANSI_RemoveMinutiae(b2.data(), b2.size(), 20, &size, nullptr), 0);
  EXPECT_EQ(size, 342u);
  std::vector<uint8_t> out(342, 0xCC);
  // Unlike the converters, this call returns 0 even when the capacity is too small, so success
  // alone does not mean that the buffer was filled.
  size = 0;
  EXPECT_EQ(ANSI_RemoveMinutiae(b2.data(), b2.size(), 20, &size, out.data()), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(342, 0xCC));  // capacity 0: nothing written
  size = 342;
  ASSERT_EQ(ANSI_RemoveMinutiae(b2.data(), b2.size(), 20, &size, out.data()), 0);
  std::unique_ptr<UserRecord> cut(UserRecord::loadKnownTemplateType(out.data(), out.size(), 4));
  std::unique_ptr<UserRecord> full(UserRecord::load(b2.data(), b2.size()));
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->getFingerViewCount(), 2);
  for (int v = 0; v < 2; ++v) {
    Minutiae* expected = full->getFingerView(v)->getMinutiae();
    // Each view is cut on its own, from 27 and from 22 down to 20. The same cut on the loaded view
    // gives the expected minutiae, and comparing index by index checks their order too.
    expected->removeMinutiae(20);
    const Minutiae* got = cut->getFingerView(v)->getMinutiae();
    ASSERT_EQ(got->getCount(), 20);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(got->getMinutia(i).x(), expected->getMinutia(i).x()) << v << " " << i;
      EXPECT_EQ(got->getMinutia(i).y(), expected->getMinutia(i).y()) << v << " " << i;
    }
  }
  // One view of 40 minutiae cut to 20: 120 bytes fewer.
  templatetest::Spec spec;
  spec.minutiae = 40;
  std::vector<uint8_t> bytes = morvextest::templateBytes(spec);
  morvex_data tpl = handle(bytes);
  std::vector<uint8_t> one(2048);
  size = one.size();
  ASSERT_EQ(Morvex_ConvertToANSI(&tpl, kHeader, 1, 0, &size, one.data()), 0);
  one.resize(size);
  // A cut to 40 removes nothing and serves as the baseline. The difference of the two queries
  // leaves just the 20 dropped minutiae at 6 bytes each.
  uint32_t all = 0, twenty = 0;
  ASSERT_EQ(ANSI_RemoveMinutiae(one.data(), one.size(), 40, &all, nullptr), 0);
  ASSERT_EQ(ANSI_RemoveMinutiae(one.data(), one.size(), 20, &twenty, nullptr), 0);
  EXPECT_EQ(all - twenty, 120u);
}

TEST_F(MorvexConversion, WritersWithoutRoomWriteNothing) {
  templatetest::Spec spec;
  spec.ridges = 10;
  std::vector<uint8_t> bytes = morvextest::templateBytes(spec);
  morvex_data tpl = handle(bytes);
  using Writer = int (*)(const morvex_data*, morvex_user_record_header, uint8_t, uint8_t, uint32_t*, uint8_t*);
  // Plain and vendor writers in both formats follow one rule: with one byte too few they return 2,
  // report the needed length and leave the buffer alone, so a caller can allocate and retry.
  for (Writer w : {Morvex_ConvertToPropANSI, Morvex_ConvertToANSI, Morvex_ConvertToISO, Morvex_ConvertToPropISO}) {
    uint32_t size = 2048;
    std::vector<uint8_t> room(size);
    ASSERT_EQ(w(&tpl, kHeader, 1, 0, &size, room.data()), 0);
    const uint32_t needed = size;
    std::vector<uint8_t> small(needed - 1, 0xCC);
    size = static_cast<uint32_t>(small.size());
    EXPECT_EQ(w(&tpl, kHeader, 1, 0, &size, small.data()), 2);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(small, std::vector<uint8_t>(needed - 1, 0xCC));
  }
  const std::vector<uint8_t> b2 = annexB2();
  // One byte less than the 164 of this view. This call reports missing room as 1120, not 2, but
  // also returns the needed size and writes nothing.
  std::vector<uint8_t> small(163, 0xCC);
  uint32_t size = static_cast<uint32_t>(small.size());
  EXPECT_EQ(ANSI_GetFingerView(b2.data(), b2.size(), 1, &size, small.data()), 1120);
  EXPECT_EQ(size, 164u);
  EXPECT_EQ(small, std::vector<uint8_t>(163, 0xCC));
  // An ISO record rewritten as ANSI grows by two bytes: the record's own room is too small.
  std::vector<uint8_t> iso(330);
  size = 330;
  ASSERT_EQ(ANSI_ConvertToISO(b2.data(), b2.size(), &size, iso.data()), 0);
  const std::vector<uint8_t> before = iso;
  EXPECT_EQ(ANSI_SetTemplateParameter(iso.data(), iso.size(), 12, 10), 1120);
  EXPECT_EQ(iso, before);
}

}  // namespace

}  // namespace READER_UNITY_ID
