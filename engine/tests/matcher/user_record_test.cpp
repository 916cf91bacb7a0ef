/*
 * Exercises fingerprint records by type number: recognising them from their leading bytes, reading
 * the standards' example records, writing generated ones and reading those back. Round trips go
 * from generated templates to a record of views, then through a size query and a save into bytes,
 * and back through a load. The small helpers turn refusals into -1, a null pointer or an empty
 * vector, so that the tests can assert on them directly. Data blocks are also tested on their own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/UserRecord.h"
#include "morvex_test_support.h"

namespace READER_UNITY_ID {

using morvextest::annexB2;
using morvextest::isoC2;
using templatetest::hex;

namespace {

int detect(const std::vector<uint8_t>& bytes) {
  int type = -1;
  // Type 0 is a valid answer, so a refusal has to be -1 rather than 0.
  return UserRecordHdr::detectTemplateType(&type, bytes.data(), bytes.size()) == 0 ? type : -1;
}

std::unique_ptr<UserRecord> load(const std::vector<uint8_t>& bytes, int type = userrecord::kDetect) {
  return std::unique_ptr<UserRecord>(UserRecord::loadKnownTemplateType(bytes.data(), bytes.size(), type));
}

std::vector<uint8_t> written(UserRecord& r, int type) {
  const int size = r.getSize(type);
  std::vector<uint8_t> out(size > 0 ? static_cast<size_t>(size) : 0);
  // The size query and the save must agree to the byte; a refusal or a different count gives an
  // empty vector, so an empty result means that either step failed.
  if (size <= 0 || r.save(type, out.data(), out.size()) != size) out.clear();
  return out;
}

// A record of one view per template, each owned by its view.
std::unique_ptr<UserRecord> recordOf(const std::vector<templatetest::Spec>& specs) {
  std::unique_ptr<UserRecord> r(new UserRecord());
  uint8_t position = 1;
  for (const templatetest::Spec& spec : specs) {
    Minutiae* m = templatetest::makeTemplate(spec).release();
    m->setFingerQuality(60);
    FingerView* v = new FingerView(m, position++, 0, 60, true);
    // The record takes the view over only when it accepts it; a refused view is still the caller's
    // to delete, and its template goes with it.
    if (r->addFingerView(v) < 0) delete v;
  }
  return r;
}

TEST(UserRecordFormat, DetectsTypesInOrder) {
  std::vector<uint8_t> b2 = annexB2();
  EXPECT_EQ(detect(b2), 2);
  std::vector<uint8_t> zeroLength = b2;
  zeroLength[8] = zeroLength[9] = 0;
  EXPECT_EQ(detect(zeroLength), 3);
  EXPECT_EQ(detect(isoC2()), 3);
  std::vector<uint8_t> qkr = {'Q', 'K', 'R', 0, '1', '0'};
  EXPECT_EQ(detect(qkr), 0);
  std::vector<uint8_t> qkrs = {'Q', 'K', 'R', 'S', '2', '3'};
  EXPECT_EQ(detect(qkrs), 1);
  std::vector<uint8_t> bir(40, 0);
  // Here the FMR mark sits 16 bytes in, behind a zeroed lead, and that gives type 6 instead of one
  // of the types with FMR at offset 0.
  std::memcpy(bir.data() + 16, "FMR\0 11\0", 8);
  EXPECT_EQ(detect(bir), 6);
  std::vector<uint8_t> y2011 = b2;
  std::memcpy(y2011.data() + 4, "030\0", 4);
  EXPECT_EQ(detect(y2011), 9);
  std::vector<uint8_t> otherVersion = b2;
  // Turns version " 20" into " 10", which is not recognised.
  otherVersion[5] = '1';
  EXPECT_EQ(detect(otherVersion), -1);
  EXPECT_EQ(detect(std::vector<uint8_t>(40, 'x')), -1);
  EXPECT_EQ(detect(std::vector<uint8_t>(b2.begin(), b2.begin() + 9)), -1);  // no length field
}

TEST(UserRecordFormat, ReadsTheAnsiExampleRecord) {
  const std::vector<uint8_t> b2 = annexB2();
  std::unique_ptr<UserRecord> r = load(b2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->getFingerViewCount(), 2);
  UserRecordHdr& h = r->getHeader();
  EXPECT_EQ(h.getWidth(), 512);
  EXPECT_EQ(h.getHeight(), 512);
  EXPECT_EQ(h.getXResolution(), 197);
  EXPECT_EQ(h.getYResolution(), 197);
  EXPECT_EQ(h.getCaptureEquipmentId(), 181);
  EXPECT_EQ(h.getCompliance(), 0);
  EXPECT_EQ(r->getVersionMajor() * 10 + r->getVersionMinor(), 20);
  struct View {
    int position, quality, count;
  };
  const View views[] = {{7, 90, 27}, {2, 70, 22}};
  for (int i = 0; i < 2; ++i) {
    FingerView* v = r->getFingerView(i);
    EXPECT_EQ(v->getPosition(), views[i].position);
    EXPECT_EQ(v->getQuality(), views[i].quality);
    EXPECT_EQ(v->getMinutiae()->getCount(), views[i].count);
    EXPECT_FALSE(v->hasLoadedRidgeBlock());
  }
  // The first minutia: ANSI byte 56 is template direction 176; a set type bit is an ending.
  const Minutiae* m = r->getFingerView(0)->getMinutiae();
  EXPECT_EQ(m->getMinutia(0).x(), 100);
  EXPECT_EQ(m->getMinutia(0).y(), 14);
  EXPECT_EQ(m->getMinutia(0).angle(), 176);
  EXPECT_TRUE(m->isEnding(0));
  // Template directions count 256 to the turn and run the other way from ANSI's 2-degree steps:
  // 256 - 176 = 80, and 80 * 360 / 256 = 112.5 degrees, which is 56 steps.
  EXPECT_EQ(toAnsiAngle(MinutiaAngle{m->getMinutia(0).angle()}).units, 56);
  // 26 header bytes, views of 4 + 27 * 6 + 2 = 168 and 4 + 22 * 6 + 2 = 138 bytes, and 11 bytes of
  // extended data make 343.
  EXPECT_EQ(UserRecord::getRecordSize(b2.data(), b2.size()), 343);
  // Named as the vendor form, a view without the vendor block fails the record.
  EXPECT_FALSE(load(b2, 4));
  EXPECT_FALSE(load(b2, 3));
  EXPECT_EQ(ANSIRecord::getProductOwner(b2.data(), b2.size()), 0x42);
  EXPECT_EQ(ANSIRecord::getProductVersion(b2.data(), b2.size()), 0x11);
}

TEST(UserRecordFormat, IsoExampleKeepsOnlyTheViewInsideItsStatedLength) {
  // Stated 340 bytes, 341 given: the second view's extended data ends at 341 and is skipped.
  const std::vector<uint8_t> c2 = isoC2();
  ASSERT_EQ(c2.size(), 341u);
  std::unique_ptr<UserRecord> iso = load(c2);
  ASSERT_TRUE(iso);
  EXPECT_EQ(ISORecord::getSize(c2.data(), c2.size()), 340);
  ASSERT_EQ(iso->getFingerViewCount(), 1);
  std::unique_ptr<UserRecord> ansi = load(annexB2());
  const Minutiae* a = ansi->getFingerView(0)->getMinutiae();
  const Minutiae* b = iso->getFingerView(0)->getMinutiae();
  ASSERT_EQ(b->getCount(), a->getCount());
  for (int i = 0; i < a->getCount(); ++i) {
    EXPECT_EQ(b->getMinutia(i).x(), a->getMinutia(i).x()) << i;
    EXPECT_EQ(b->getMinutia(i).y(), a->getMinutia(i).y()) << i;
    EXPECT_EQ(b->getMinutia(i).quality(), a->getMinutia(i).quality()) << i;
    EXPECT_EQ(b->isEnding(i), a->isEnding(i)) << i;
    // The subtraction is cut to 8 bits so that it wraps: a difference of -1 shows as 255. One unit
    // of slack covers the rounding between ANSI's 2-degree steps and ISO's 256 to the turn.
    const int d = static_cast<uint8_t>(b->getMinutia(i).angle() - a->getMinutia(i).angle());
    EXPECT_TRUE(d <= 1 || d >= 255) << i;
  }
  // With one byte fewer the stated length no longer fits what is given.
  EXPECT_FALSE(load(std::vector<uint8_t>(c2.begin(), c2.begin() + 339)));
}

TEST(UserRecordFormat, EveryTypeIsItsSizeAndReadsBack) {
  templatetest::Spec first;
  // 60 is above the 52 minutiae that type 6 keeps per view and 31 is below, so both sides of that
  // limit are met.
  first.minutiae = 60;
  first.ridges = 12;
  first.coresDeltas = 2;
  templatetest::Spec second = first;
  second.seed = 7;
  second.minutiae = 31;
  for (int type = 1; type <= 9; ++type) {
    std::unique_ptr<UserRecord> r = recordOf({first, second, second});
    r->addDataBlock(new DataBlock(1, reinterpret_cast<const uint8_t*>("\x02\x00\0\0\0\0"), 6));
    const std::vector<uint8_t> bytes = written(*r, type);
    ASSERT_FALSE(bytes.empty()) << type;
    // A capacity of one byte less is refused.
    std::vector<uint8_t> small(bytes.size() - 1);
    EXPECT_EQ(r->save(type, small.data(), small.size()), -1) << type;
    // Type 8 reads as type 1 of version 2.1: it is never named.
    std::unique_ptr<UserRecord> back = load(bytes, type == 8 ? userrecord::kDetect : type);
    ASSERT_TRUE(back) << type;
    // Type 6 gives back two of the three views, the first two in order.
    const int views = type == 6 ? 2 : 3;
    ASSERT_EQ(back->getFingerViewCount(), views) << type;
    // Data blocks survive only in type 1; the other types drop them without failing the save.
    EXPECT_EQ(back->getDataBlockCount(), type == 1 ? 1 : 0) << type;
    for (int i = 0; i < views; ++i) {
      const Minutiae* in = r->getFingerView(i)->getMinutiae();
      const Minutiae* out = back->getFingerView(i)->getMinutiae();
      const int expected = type == 6 ? std::min(in->getCount(), 52) : in->getCount();
      EXPECT_EQ(out->getCount(), expected) << type << " view " << i;
      EXPECT_EQ(back->getFingerView(i)->getPosition(), r->getFingerView(i)->getPosition());
      if (UserRecord::hasRidgeData(type)) {
        ASSERT_TRUE(out->getRidgeBlock()) << type;
        EXPECT_EQ(hex(out->getRidgeBlock(), 7).substr(0, 2), "20") << type;
      }
    }
    if (type == 1) {
      // Every proprietary view starts at an even offset.
      int offset = 0;
      for (int i = 0; i < views; ++i) {
        // Returns where a view starts and moves offset past it, so repeated calls walk the record
        // from offset 0; the first view follows the 24-byte header.
        const int at = SearchUserRecord::getNextFingerView(bytes.data(), bytes.size(), &offset, nullptr, nullptr);
        ASSERT_GE(at, 24);
        EXPECT_EQ(at % 2, 0);
      }
    }
  }
  // Type 0 cannot be written: its minutiae block version is refused.
  std::unique_ptr<UserRecord> r = recordOf({first});
  EXPECT_EQ(r->getSize(0), -1);
  std::vector<uint8_t> room(4096);
  EXPECT_EQ(r->save(0, room.data(), room.size()), -1);
}

TEST(UserRecordFormat, ProprietaryRecordLayout) {
  templatetest::Spec spec;
  spec.minutiae = 30;
  spec.ridges = 5;
  std::unique_ptr<UserRecord> r = recordOf({spec});
  r->addDataBlock(new DataBlock(2, reinterpret_cast<const uint8_t*>("abcd"), 4));
  const std::vector<uint8_t> bytes = written(*r, 1);
  int offset = 0;
  EXPECT_EQ(SearchUserRecord::getNextFingerView(bytes.data(), bytes.size(), &offset, nullptr, nullptr), 24);
  // The call left offset at the end of the view, so subtracting the header gives the view's
  // length.
  const int view = offset - 24;
  EXPECT_EQ(bytes.size(), static_cast<size_t>(24 + view + 16 + 4));
  EXPECT_EQ(SearchUserRecord::getSize(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(hex(bytes.data() + 24 + view, 4), "44 42 01 02");
  EXPECT_TRUE(SearchUserRecord::containsLargeFVectors(bytes.data(), bytes.size()));
  EXPECT_TRUE(SearchUserRecord::containsHistValues(bytes.data(), bytes.size()));

  // Type 8: the 2.1 form, without data blocks, read as type 1 of version 2.1 (flags 1 + 2).
  const std::vector<uint8_t> v21 = written(*r, 8);
  EXPECT_EQ(hex(v21.data(), 6), "51 4B 52 53 32 31");
  EXPECT_EQ(v21[11], 0);
  EXPECT_EQ(v21[24 + 3] & 0x80, 0x80);
  std::unique_ptr<UserRecord> back = load(v21);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getVersionMajor() * 10 + back->getVersionMinor(), 21);
  EXPECT_EQ(userrecord::versionFlags(2, 1), 1 + 2);
  EXPECT_EQ(userrecord::versionFlags(2, 3), 1 + 8 + 16);
  EXPECT_EQ(userrecord::versionFlags(1, 9), 0);
  EXPECT_EQ(back->getFingerView(0)->getMinutiae()->getCount(), 30);
  EXPECT_TRUE(SearchUserRecord::containsSmallFVectors(v21.data(), v21.size()));

  // Sizes above 3000 are read as 3000.
  std::vector<uint8_t> wide = bytes;
  // Little-endian at offset 20: A0 0F is 0x0FA0.
  wide[20] = 0xA0;  // 4000
  wide[21] = 0x0F;
  UserRecordHdr h;
  int offset2 = 0;
  ASSERT_EQ(h.load(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, wide.data(), wide.size(), &offset2), 0);
  EXPECT_EQ(h.getWidth(), 3000);
  EXPECT_EQ(offset2, 24);
  int w = 0;
  SearchUserRecord::getDimension(wide.data(), wide.size(), &w, nullptr);
  EXPECT_EQ(w, 3000);
}

TEST(UserRecordFormat, Type6SlotsAndViewSizes) {
  templatetest::Spec spec;
  spec.minutiae = 70;
  std::unique_ptr<UserRecord> r = recordOf({spec});
  const std::vector<uint8_t> bytes = written(*r, 6);
  // 52 slots of 5 bytes: 38 + 4 + 260 + 4 = 306 bytes in all, and the other 18 of the 70 minutiae
  // are left out.
  ASSERT_EQ(bytes.size(), static_cast<size_t>(38 + 4 + 5 * 52 + 4));
  EXPECT_EQ(hex(bytes.data() + bytes.size() - 4, 4), "00 00 65 00");
  EXPECT_EQ(r->getFingerView(0)->getMinutiae()->getCount(), 70);  // the template keeps all
  std::unique_ptr<UserRecord> back = load(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getFingerViewCount(), 1);
  // No stored length is reported for this type: the answer is 0 although 306 bytes were written.
  EXPECT_EQ(UserRecord::getRecordSize(bytes.data(), bytes.size()), 0);

  // A view of another size is refused and the record keeps its views.
  templatetest::Spec wider = spec;
  wider.width += 10;
  Minutiae* other = templatetest::makeTemplate(wider).release();
  // Being refused, the view never passes to the record, so it can live on the stack; it owns the
  // template and frees it at the end of the test.
  FingerView view(other, 3, 0, 50, true);
  EXPECT_EQ(r->addFingerView(&view), -1);
  EXPECT_EQ(r->getFingerViewCount(), 1);
}

TEST(UserRecordFormat, LongAnsiRecordCountsItsLongLength) {
  // 43 views of 255 minutiae: 26 + 43 * 1536 = 66,074 bytes, 4 more for the long length.
  templatetest::Spec spec;
  spec.minutiae = 255;
  std::vector<templatetest::Spec> specs(43, spec);
  std::unique_ptr<UserRecord> r = recordOf(specs);
  ASSERT_EQ(r->getFingerViewCount(), 43);
  // 43 is the smallest count that overflows 16 bits at this view size: 42 views make 26 + 42 *
  // 1536 = 64,538, still below 65,536.
  EXPECT_EQ(r->getSize(2), 66078);
  const std::vector<uint8_t> bytes = written(*r, 2);
  ASSERT_EQ(bytes.size(), 66078u);
  // A zero 2-byte length, then the real one in four big-endian bytes: 0x0001021E = 66,078.
  EXPECT_EQ(hex(bytes.data() + 8, 6), "00 00 00 01 02 1E");
  // Detection tells ANSI from ISO by the 2-byte length alone: a long ANSI record, whose 2-byte
  // length is 0, reads as ISO.
  EXPECT_EQ(detect(bytes), 3);
}

TEST(UserRecordFormat, DataBlocks) {
  DataBlock block(7, reinterpret_cast<const uint8_t*>("xyz"), 3);
  uint32_t size = 0;
  // A null buffer asks for the size alone: 16 frame bytes plus 3 of content.
  block.serialize(nullptr, &size);
  ASSERT_EQ(size, 19u);
  std::vector<uint8_t> bytes(size);
  block.serialize(bytes.data(), &size);
  // Two letters, version, content type, then the total length big-endian (0x13 = 19), four zero
  // bytes, the content at offset 12, two zero bytes and the closing letters.
  EXPECT_EQ(hex(bytes.data(), bytes.size()), "44 42 01 07 00 00 00 13 00 00 00 00 78 79 7A 00 00 45 42");
  int offset = 0;
  std::unique_ptr<DataBlock> back(DataBlock::deserialize(bytes.data(), bytes.size(), &offset));
  ASSERT_TRUE(back);
  EXPECT_EQ(offset, 19);
  EXPECT_EQ(back->getDataBlockSize(), 3);
  EXPECT_EQ(back->getDataBlockContentType(), 7);
  // Refused: a length below the frame, a length past the bytes, a version above 1, no "EB".
  for (int variant = 0; variant < 4; ++variant) {
    std::vector<uint8_t> bad = bytes;
    // The low byte of the length is at offset 7: 15 is one below the 16-byte frame, 20 one past
    // the 19 bytes given.
    if (variant == 0) bad[7] = 15;
    if (variant == 1) bad[7] = 20;
    if (variant == 2) bad[2] = 2;
    if (variant == 3) bad[18] = 'X';
    // The earlier read moved the offset to 19; each attempt must start at the block's first byte.
    offset = 0;
    EXPECT_FALSE(DataBlock::deserialize(bad.data(), bad.size(), &offset)) << variant;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
