/*
 * Takes user records through reading, building, version changes, conversion, damage and files, all
 * by way of the flat interface. Many tests start from the published example record, cut a view out
 * of it with viewTemplate and wrap it again with makeRecord. Output sizes follow a two-call
 * pattern: a call with a null output reports the size, then a second call fills a buffer, with the
 * size argument giving the room on entry. Damaged inputs are made by changing bytes at fixed
 * offsets, so a change of the record layout has to be carried into those offsets as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MinutiaUnits.h"
#include "engine/matcher/Morvex.h"
#include "engine/matcher/UserRecord.h"
#include "engine/matcher/cbeff_owner.h"
#include "morvex_test_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

using morvextest::annexB2;
using morvextest::handle;
using morvextest::isoC2;
using templatetest::hex;

namespace {

// Each test runs between a fresh Morvex_Init and a Morvex_Terminate, because operations used here
// answer 10 or 1116 without it.
class MorvexRecords : public morvextest::Initialised {};

// None of these values is the 512 that a record made from the example view carries as width and
// height, so the sizes must come from the templates.
const morvex_user_record_header kHeader{181, 0, 0, 197, 197, 0, 0};

std::vector<uint8_t> viewTemplate(const std::vector<uint8_t>& record, int index) {
  // The library allocates the view, so it is copied into a vector and released here. EXPECT is
  // used because ASSERT would need a function that returns void.
  morvex_data out{0, nullptr};
  EXPECT_EQ(Morvex_LoadFingerView(record.data(), record.size(), index, &out, nullptr), 0);
  std::vector<uint8_t> bytes(out.data, out.data + out.length);
  Morvex_FreeData(&out);
  return bytes;
}

std::vector<uint8_t> makeRecord(std::vector<std::vector<uint8_t>>& templates,
                                const std::vector<morvex_data>& blocks = {}) {
  std::vector<morvex_data> handles;
  std::vector<uint8_t> info;
  for (std::vector<uint8_t>& t : templates) {
    // The handle only points into the caller's vector, so the templates must stay alive and
    // unchanged until both calls below are done.
    handles.push_back(handle(t));
    // Two info bytes go with each view. The first is the finger position, 7 as in the example
    // record, which lets a view read back from a made record compare equal.
    info.push_back(7);
    info.push_back(0);
  }
  uint32_t size = 0;
  // With no output the call returns 2 and stores the needed size, so 2 is the expected answer here
  // and not a failure.
  EXPECT_EQ(Morvex_MakeUserRecord(handles.data(), static_cast<int>(handles.size()), info.data(),
                                  kHeader, 2, 0, blocks.data(), static_cast<uint8_t>(blocks.size()),
                                  nullptr, &size),
            2);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(Morvex_MakeUserRecord(handles.data(), static_cast<int>(handles.size()), info.data(),
                                  kHeader, 2, 0, blocks.data(), static_cast<uint8_t>(blocks.size()),
                                  out.data(), &size),
            0);
  return out;
}

TEST_F(MorvexRecords, RecordInfoAndFingerViews) {
  const std::vector<uint8_t> b2 = annexB2();
  morvex_user_record_header h{};
  // A marker value: the call fills the other header fields but must leave this one as the caller
  // set it, which is checked below.
  h.reserved = 0xEE;
  uint32_t version[2] = {0, 0};
  int views = 0, blocks = -1, length = 0;
  ASSERT_EQ(Morvex_GetUserRecordInfo(b2.data(), b2.size(), &h, version, &views, &blocks, &length), 0);
  EXPECT_EQ(version[0] * 10 + version[1], 20u);
  EXPECT_EQ(views, 2);
  EXPECT_EQ(blocks, 0);
  EXPECT_EQ(length, 343);
  EXPECT_EQ(h.captureEquipmentId, 181);
  EXPECT_EQ(h.xResolution, 197);
  EXPECT_EQ(h.width, 512);
  EXPECT_EQ(h.reserved, 0xEE);
  const std::vector<uint8_t> junk(64, 'z');
  EXPECT_EQ(Morvex_GetUserRecordInfo(junk.data(), junk.size(), &h, nullptr, nullptr, nullptr, nullptr), 15);
  EXPECT_EQ(Morvex_GetUserRecordLength(b2.data(), b2.size(), &length), 0);
  EXPECT_EQ(length, 343);
  // The record states 343 bytes, so one byte less is refused instead of being reported as a
  // shorter record.
  EXPECT_EQ(Morvex_GetUserRecordLength(b2.data(), 342, &length), 15);
  EXPECT_EQ(Morvex_GetUserRecordLength(junk.data(), junk.size(), &length), 15);

  morvex_data out{0, nullptr};
  uint8_t info[2] = {0xFF, 0xFF};
  ASSERT_EQ(Morvex_LoadFingerView(b2.data(), b2.size(), 0, &out, info), 0);
  ASSERT_EQ(out.length, 526u);
  // The first three bytes are "QK1", and the last two shown, 02 0E, are the template's length:
  // 0x020E = 526.
  EXPECT_EQ(hex(out.data, 12), "51 4B 31 1B 52 00 A2 00 02 03 02 0E");
  EXPECT_EQ(info[0], 7);
  EXPECT_EQ(info[1], 0);
  Morvex_FreeData(&out);
  // The record holds views 0 and 1. An index outside them is a bad parameter, 11, while unreadable
  // bytes are bad data, 15.
  EXPECT_EQ(Morvex_LoadFingerView(b2.data(), b2.size(), 2, &out, info), 11);
  EXPECT_EQ(Morvex_LoadFingerView(b2.data(), b2.size(), -1, &out, info), 11);
  EXPECT_EQ(Morvex_LoadFingerView(junk.data(), junk.size(), 0, &out, info), 15);
}

TEST_F(MorvexRecords, MakeUserRecordFromAViewTemplate) {
  std::vector<std::vector<uint8_t>> templates = {viewTemplate(annexB2(), 0)};
  const std::vector<uint8_t> record = makeRecord(templates);
  // 24 bytes of header, 520 of view and 22 of version block make 566.
  ASSERT_EQ(record.size(), 566u);
  // Bytes 6 to 9 hold the total length with the high byte first, 0x236 = 566, and byte 10 the view
  // count. The fields from byte 14 on have the low byte first: B5 00 is 181, C5 00 is 197 and 00
  // 02 is 512.
  EXPECT_EQ(hex(record.data(), 24),
            "51 4B 52 53 32 33 00 00 02 36 01 01 00 00 B5 00 C5 00 C5 00 00 02 00 02");
  // The view starts with position 7. Its length is in its fourth and fifth bytes, 0x0208 = 520, so
  // the next part begins at 24 + 520 = 544.
  EXPECT_EQ(hex(record.data() + 24, 6), "07 00 5A 02 08 1B");
  EXPECT_EQ(hex(record.data() + 544, 22),
            "44 42 01 01 00 00 00 16 00 00 00 00 02 00 00 00 00 00 00 00 45 42");
  int offset = 0;
  // The call returns where the view starts and moves the offset to the first byte after it, ready
  // for the next call.
  EXPECT_EQ(SearchUserRecord::getNextFingerView(record.data(), record.size(), &offset, nullptr, nullptr), 24);
  EXPECT_EQ(offset, 544);
  // The view comes back as the same template.
  EXPECT_EQ(viewTemplate(record, 0), templates[0]);

  // Views of different sizes fit the largest width and height.
  templatetest::Spec a;
  a.width = 300;
  a.height = 400;
  templatetest::Spec b = a;
  b.width = 350;
  b.height = 380;
  std::vector<std::vector<uint8_t>> sized = {morvextest::templateBytes(a), morvextest::templateBytes(b)};
  const std::vector<uint8_t> both = makeRecord(sized);
  int w = 0, h = 0;
  // Width comes from the second template and height from the first, giving 350 x 400, a size that
  // neither of them has.
  SearchUserRecord::getDimension(both.data(), both.size(), &w, &h);
  EXPECT_EQ(w, 350);
  EXPECT_EQ(h, 400);

  // A template without the "QK1" magic is refused.
  std::vector<uint8_t> bad = templates[0];
  bad[2] = '2';
  morvex_data badHandle = handle(bad);
  const uint8_t info[2] = {1, 0};
  uint32_t size = 0;
  // The refusal already comes from the sizing call, which would otherwise have returned 2.
  EXPECT_EQ(Morvex_MakeUserRecord(&badHandle, 1, info, kHeader, 2, 0, nullptr, 0, nullptr, &size), 15);
}

TEST_F(MorvexRecords, DowngradeDropsDataBlocksAndWritesVersion21) {
  uint8_t block[64];
  // On entry this is the room in the block, on return the bytes really used.
  uint32_t blockSize = sizeof block;
  ASSERT_EQ(Morvex_MakePluginDataBlock(reinterpret_cast<const uint8_t*>("p"), 1, 9, 1, 2, 3, 4, 5, block, &blockSize), 0);
  const std::vector<morvex_data> blocks = {{blockSize, block}, {blockSize, block}};
  templatetest::Spec spec;
  spec.minutiae = 30;
  spec.ridges = 6;
  std::vector<std::vector<uint8_t>> templates = {morvextest::templateBytes(spec)};
  const std::vector<uint8_t> record = makeRecord(templates, blocks);
  int views = 0, count = 0;
  ASSERT_EQ(Morvex_GetUserRecordInfo(record.data(), record.size(), nullptr, nullptr, &views, &count, nullptr), 0);
  EXPECT_EQ(count, 3);  // two plug-in blocks and the version block
  uint32_t size = 0;
  // This sizing call returns 0, as do those of the update, the block loading and the conversion,
  // whereas making, importing and loading a record return 2.
  ASSERT_EQ(Morvex_DowngradeUserRecordVersion(record.data(), record.size(), nullptr, &size, 2, 1), 0);
  std::vector<uint8_t> old(size);
  ASSERT_EQ(Morvex_DowngradeUserRecordVersion(record.data(), record.size(), old.data(), &size, 2, 1), 0);
  uint32_t version[2] = {0, 0};
  ASSERT_EQ(Morvex_GetUserRecordInfo(old.data(), old.size(), nullptr, version, &views, &count, nullptr), 0);
  EXPECT_EQ(version[0] * 10 + version[1], 21u);
  EXPECT_EQ(views, 1);
  // The version block goes as well as the two plug-in blocks, so none of the three is left.
  EXPECT_EQ(count, 0);
  // Of the two targets tried, 2.1 is accepted and 2.2 is refused as a bad parameter, not as bad
  // data.
  EXPECT_EQ(Morvex_DowngradeUserRecordVersion(record.data(), record.size(), old.data(), &size, 2, 2), 11);
  // Back to 2.3 through the update, and through the import of the type-8 bytes.
  ASSERT_EQ(Morvex_UpdateUserRecordVersion(old.data(), old.size(), nullptr, &size), 0);
  std::vector<uint8_t> current(size);
  ASSERT_EQ(Morvex_UpdateUserRecordVersion(old.data(), old.size(), current.data(), &size), 0);
  int major = 0, minor = 0;
  EXPECT_EQ(Morvex_ReadUserRecordVersion(current.data(), current.size(), &major, &minor), 0);
  EXPECT_EQ(major * 10 + minor, 23);
  // Answering 2 means the bytes were recognised and only the output is lacking; bytes that cannot
  // be read give 15.
  EXPECT_EQ(Morvex_ImportUserRecord(old.data(), old.size(), userrecord::kDetect, nullptr, &size), 2);

  // Data blocks by index.
  EXPECT_EQ(Morvex_LoadDataBlock(record.data(), record.size(), 0, nullptr, &size), 0);
  EXPECT_EQ(size, blockSize);
  std::vector<uint8_t> first(size);
  EXPECT_EQ(Morvex_LoadDataBlock(record.data(), record.size(), 0, first.data(), &size), 0);
  EXPECT_EQ(first, std::vector<uint8_t>(block, block + blockSize));
  // Three blocks have the indexes 0 to 2, so 3 is the first one outside.
  EXPECT_EQ(Morvex_LoadDataBlock(record.data(), record.size(), 3, first.data(), &size), 11);
  EXPECT_EQ(Morvex_LoadDataBlock(record.data(), record.size(), -1, first.data(), &size), 11);
  int type = 0;
  EXPECT_EQ(Morvex_GetDataBlockType(block, blockSize, &type), 0);
  EXPECT_EQ(type, 2);
}

TEST_F(MorvexRecords, PluginDataBlocks) {
  uint32_t size = 0;
  ASSERT_EQ(Morvex_MakePluginDataBlock(reinterpret_cast<const uint8_t*>("xyz"), 3, 0x1234, 1, 2, 3, 4, 5, nullptr, &size), 0);
  // 22 bytes before the payload, 3 of payload and 4 after it.
  ASSERT_EQ(size, 29u);
  std::vector<uint8_t> block(size);
  ASSERT_EQ(Morvex_MakePluginDataBlock(reinterpret_cast<const uint8_t*>("xyz"), 3, 0x1234, 1, 2, 3, 4, 5, block.data(), &size), 0);
  // The id is stored high byte first. The first of the five small values, 1, is stored behind the
  // other four, so the stored order differs from the argument order.
  EXPECT_EQ(hex(block.data() + 12, 10), "12 34 02 03 04 05 01 00 00 00");
  int offset = 0, length = 0;
  uint16_t id = 0;
  uint8_t a = 0, b = 0, c = 0, d = 0, e = 0;
  ASSERT_EQ(Morvex_ReadPluginDataBlock(block.data(), block.size(), &offset, &length, &id, &a, &b, &c, &d, &e), 0);
  EXPECT_EQ(offset, 22);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(std::memcmp(block.data() + offset, "xyz", 3), 0);
  EXPECT_EQ(id, 0x1234);
  // The five values become the digits of one number, which proves that each returns to its own
  // argument despite the stored order.
  EXPECT_EQ(a * 10000 + b * 1000 + c * 100 + d * 10 + e, 12345);
  EXPECT_EQ(Morvex_MakePluginDataBlock(nullptr, 0, 1, 0, 0, 0, 0, 0, nullptr, nullptr), 15);
  block[3] = 1;  // another content type
  EXPECT_EQ(Morvex_ReadPluginDataBlock(block.data(), block.size(), &offset, &length, &id, &a, &b, &c, &d, &e), 15);
  EXPECT_EQ(Morvex_ReadPluginDataBlock(block.data(), block.size() - 1, &offset, &length, &id, &a, &b, &c, &d, &e), 15);
}

TEST_F(MorvexRecords, BadRecordsGiveEachOperationsCode) {
  const std::vector<uint8_t> b2 = annexB2();
  std::vector<std::vector<uint8_t>> templates = {viewTemplate(b2, 0)};
  const std::vector<uint8_t> type1 = makeRecord(templates);
  std::vector<std::vector<uint8_t>> bad;
  bad.emplace_back(b2.begin(), b2.end() - 1);  // cut by one byte
  std::vector<uint8_t> views3 = type1;
  // Byte 10 now announces three views where the record has one.
  views3[10] = 3;
  bad.push_back(views3);
  std::vector<uint8_t> block15 = type1;
  // The low byte of the block's length: 15 in place of 22 ends the block before its real end.
  block15[544 + 7] = 15;
  bad.push_back(block15);
  std::vector<uint8_t> blockPast = type1;
  // A length of 64 would end the block at 544 + 64 = 608, beyond the 566 bytes of the record.
  blockPast[544 + 7] = 0x40;
  bad.push_back(blockPast);
  std::vector<uint8_t> viewPast = type1;
  viewPast[24 + 3] = 0x04;  // a view length of 1,032 bytes
  bad.push_back(viewPast);
  std::vector<uint8_t> statedPast = type1;
  // The stated total becomes 567, one more than the bytes given.
  statedPast[9] += 1;
  bad.push_back(statedPast);
  for (size_t i = 0; i < bad.size(); ++i) {
    // Exact copies, so a read past the bytes lands outside the allocation.
    const std::vector<uint8_t> bytes = bad[i];
    // Ample room, so that a refusal is due to the record and not to a small buffer.
    uint32_t size = 4096;
    std::vector<uint8_t> out(size);
    morvex_data view{0, nullptr};
    int count = 0;
    EXPECT_EQ(Morvex_LoadFingerView(bytes.data(), bytes.size(), 0, &view, nullptr), 15) << i;
    EXPECT_EQ(Morvex_ImportUserRecord(bytes.data(), bytes.size(), userrecord::kDetect, out.data(), &size), 15) << i;
    // The same damage gives 15 from the record operations and 1135 from the template operations,
    // Morvex_ConvertTemplate among them.
    EXPECT_EQ(ANSI_GetMinutiae(bytes.data(), bytes.size(), nullptr, &count), 1135) << i;
    EXPECT_EQ(Morvex_ConvertTemplate(5, bytes.data(), bytes.size(), 0, &size, out.data()), 1135) << i;
    EXPECT_EQ(ANSI_RemoveMinutiae(bytes.data(), bytes.size(), 10, &size, out.data()), 1135) << i;
  }
  // A standard view announced but missing is skipped: the views before it stay.
  std::vector<uint8_t> b2views3 = b2;
  // Byte 24 is the view count of the standard record, which really holds two. A type-1 record with
  // a wrong view count is refused as a whole instead.
  b2views3[24] = 3;
  int count = 0;
  EXPECT_EQ(ANSI_GetTemplateParameter(b2views3.data(), b2views3.size(), 5, &count), 0);
  EXPECT_EQ(count, 2);
}

TEST_F(MorvexRecords, Iso2011RepresentationMustEndWhereItSays) {
  const std::vector<uint8_t> b2 = annexB2();
  uint32_t size = 0;
  ASSERT_EQ(Morvex_ConvertTemplate(0, b2.data(), b2.size(), 4, &size, nullptr), 0);
  std::vector<uint8_t> y2011(size);
  ASSERT_EQ(Morvex_ConvertTemplate(0, b2.data(), b2.size(), 4, &size, y2011.data()), 0);
  // 15 bytes of header, 34 for each of the two representations and 6 for each of their 27 and 22
  // minutiae: 377 in all.
  ASSERT_EQ(size, 15u + 2 * 34 + 6 * (27 + 22));
  int count = 0;
  EXPECT_EQ(ANSI_GetTemplateParameter(y2011.data(), y2011.size(), 5, &count), 0);
  EXPECT_EQ(count, 2);
  std::vector<uint8_t> longer = y2011;
  // The representation starts at 15 with a four-byte length, high byte first, so this is its
  // lowest byte. The call still succeeds, but neither view is counted, not even the intact second
  // one.
  longer[15 + 3] += 1;  // the first representation says one byte more than it holds
  EXPECT_EQ(ANSI_GetTemplateParameter(longer.data(), longer.size(), 5, &count), 0);
  EXPECT_EQ(count, 0);
  std::vector<uint8_t> field = y2011;
  field[15 + 30] = 0x40;  // no known minutiae form
  // The representation is dropped, not reported as damage, so the template counts as one without a
  // finger view.
  EXPECT_EQ(ANSI_GetMinutiae(field.data(), field.size(), nullptr, &count), 1138);
}

TEST_F(MorvexRecords, RecordFiles) {
  testsupport::TempDir dir;
  std::vector<std::vector<uint8_t>> templates = {viewTemplate(annexB2(), 0)};
  const std::vector<uint8_t> record = makeRecord(templates);
  const std::string path = dir.file("user.rec");
  ASSERT_EQ(Morvex_SaveUserRecord(path.c_str(), 1, record.data(), record.size()), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read and write the file; the mask removes the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  uint32_t size = 0;
  EXPECT_EQ(Morvex_LoadUserRecord(path.c_str(), nullptr, &size), 2);
  std::vector<uint8_t> back(size);
  ASSERT_EQ(Morvex_LoadUserRecord(path.c_str(), back.data(), &size), 0);
  EXPECT_EQ(back, record);
  // To memory: type 1 as stored, other types converted.
  std::vector<uint8_t> copy(record.size() + 8, 0);
  size = static_cast<uint32_t>(copy.size());
  ASSERT_EQ(Morvex_SaveUserRecordtoMemory(copy.data(), &size, 1, record.data(), record.size()), 0);
  EXPECT_EQ(size, record.size());
  EXPECT_TRUE(std::equal(record.begin(), record.end(), copy.begin()));
  // The call before replaced the size with the record's length, so the full room has to be stated
  // again.
  size = static_cast<uint32_t>(copy.size());
  ASSERT_EQ(Morvex_SaveUserRecordtoMemory(copy.data(), &size, 2, record.data(), record.size()), 0);
  // One view with 27 minutiae: 26 + 6 + 162 = 194 bytes, beginning with "FMR" and a zero byte.
  EXPECT_EQ(size, 26u + 6 + 6 * 27);
  EXPECT_EQ(hex(copy.data(), 4), "46 4D 52 00");

  // A link at the path is replaced, never followed.
  const std::string target = dir.file("elsewhere");
  { FILE* f = std::fopen(target.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  const std::string link = dir.file("link.rec");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Loading refuses the link itself, although its target exists and can be read.
  EXPECT_EQ(Morvex_LoadUserRecord(link.c_str(), nullptr, &size), 3842);
  ASSERT_EQ(Morvex_SaveUserRecord(link.c_str(), 2, record.data(), record.size()), 0);
  EXPECT_EQ(templatetest::readFile(target), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));
  struct stat lst;
  // lstat looks at the path itself; stat would follow a link that was still there and report on
  // its target.
  ASSERT_EQ(lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISREG(lst.st_mode));
  EXPECT_EQ(lst.st_mode & 0777, 0600u);

  EXPECT_EQ(Morvex_LoadUserRecord(dir.file("missing").c_str(), nullptr, &size), 3842);
  // A directory gives the same I/O code as a missing file.
  EXPECT_EQ(Morvex_LoadUserRecord(dir.path().c_str(), nullptr, &size), 3842);
  EXPECT_EQ(Morvex_SaveUserRecord(dir.file("no/such/folder").c_str(), 1, record.data(), record.size()), 3842);
  // Path and record are both good here, so the 15 is due to type 0 alone.
  EXPECT_EQ(Morvex_SaveUserRecord(path.c_str(), 0, record.data(), record.size()), 15);  // type 0
  EXPECT_EQ(Morvex_SaveUserRecordtoMemory(back.data(), &size, 0, record.data(), record.size()), 15);
}

}  // namespace

}  // namespace READER_UNITY_ID
