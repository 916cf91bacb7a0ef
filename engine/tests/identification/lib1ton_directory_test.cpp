// The identification database's records and its two directory files: the group directory
// "GroupDir.bin" and a group's user directory "Dir.bin", on the real file service over
// temporary folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "engine/identification/lib1ToN/IDDirectory.h"
#include "engine/identification/lib1ToN/IDGroupDirectory.h"
#include "engine/runtime/ByteReader.h"
#include "engine/tests/identification/lib1ton_test_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

using idtest::Entry;
using idtest::GroupDirImage;

TEST(IDRecords, CandidateAndParameterLayouts) {
  IDMatchCandidate c;
  // The fill makes untouched bytes differ from cleared memory, so each value checked below must
  // have been written by IDEmptyCandidate itself.
  std::memset(&c, 0x55, sizeof c);
  IDEmptyCandidate(c);
  EXPECT_STREQ(c.szUserID, "-1");
  EXPECT_EQ(c.nFinger, -1);
  EXPECT_EQ(c.nScore, -1);
  // These sizes are pinned because a field added, removed or widened would shift what follows it;
  // bFinalCoarseStage at 36 leaves 36 bytes of fields in front of it.
  EXPECT_EQ(sizeof(IDSecurityParameters), 40u);
  EXPECT_EQ(offsetof(IDSecurityParameters, bFinalCoarseStage), 36u);
  EXPECT_EQ(sizeof(IDDBMetrics), 32u);
}

TEST(IDRecords, SensorFamiliesAndLargestTemplateSize) {
  const struct {
    // Held as a raw number and cast at the call, so values such as 0xFFFFFFFF can be tried too.
    // The families are not ranges: 8 and 10 are RQXX while 9 between them falls back to Legacy.
    uint32_t sensor;
    IDSensorFamily family;
  } sensors[] = {{0, IDSensorFamily::Legacy},  {3, IDSensorFamily::RQXX}, {8, IDSensorFamily::RQXX},
                 {10, IDSensorFamily::RQXX},   {4, IDSensorFamily::K7X},  {5, IDSensorFamily::K7X},
                 {1, IDSensorFamily::Legacy},  {9, IDSensorFamily::Legacy}, {0xFFFFFFFF, IDSensorFamily::Legacy}};
  for (const auto& s : sensors)
    EXPECT_EQ(IDSensorFamilyOf(static_cast<_K600_SENSOR_TYPE>(s.sensor)), s.family) << s.sensor;
  // No single bit decides the size. Bit 8 gives 512 together with bit 1 (9) or bit 4 (12), but 8
  // alone and 13, which has all three bits, stay at 2048.
  for (uint32_t flags : {0u, 1u, 4u, 8u, 13u, 17u, 20u}) EXPECT_EQ(IDMax378TemplateSize(flags), 2048u) << flags;
  EXPECT_EQ(IDMax378TemplateSize(9), 512u);
  EXPECT_EQ(IDMax378TemplateSize(12), 512u);
}

// ---------------------------------------------------------------- group directory

class GroupDirectory : public ::testing::Test {
 protected:
  std::string Path() const { return dir.file("GroupDir.bin"); }
  // Writes the image and opens it as the group directory.
  IDGroupDirectory& Open(const std::vector<unsigned char>& image) {
    // The image replaces the whole file first, because mode "r+" opens an existing file for update
    // and neither creates nor truncates it.
    idtest::WriteFile(Path(), image);
    gd.reset(new IDGroupDirectory(&fs));
    FILE* f = fs.fopen(Path().c_str(), "r+");
    EXPECT_NE(f, nullptr);
    gd->Init(f, false);
    return *gd;
  }
  // Ids come back in the order the directory lists them, which the tests compare with the order of
  // entries in the file.
  std::vector<uint32_t> Listed() {
    IDGroupList list;
    EXPECT_TRUE(gd->SyncCopyOfGroupDir(list));
    std::vector<uint32_t> ids;
    for (const auto& g : list) ids.push_back(g.nGroupID);
    return ids;
  }
  // (count, active bytes of every entry) as the file now holds them.
  std::pair<uint32_t, std::vector<int>> OnDisk() {
    // Reads the file afresh instead of asking gd, so a change still held in memory or in a stream
    // buffer would show up as a difference.
    const auto bytes = testsupport::readFileBytes(Path());
    std::vector<int> active;
    QN::ByteReader in(bytes.data(), bytes.size());
    // A free entry is given as its id negated, so {10, 13, -12} is two active groups and a freed
    // one that still holds 12. The bound skips an incomplete last entry: in a file of 50 bytes the
    // entry at 8 fits, the one at 44 would end at 80 and is left out.
    for (size_t at = kIDGroupDirHdrSize; at + kIDGroupDirEntrySize <= bytes.size(); at += kIDGroupDirEntrySize)
      active.push_back(bytes[at] ? int(in.Le32At(at + 4)) : -int(in.Le32At(at + 4)));
    return {in.Le32At(4), active};
  }
  // Only the user count varies, so a test can recognise by nUsers which group's header it got
  // back.
  static IDDirectoryHdr Hdr(uint32_t users) { return {1, 3, 2, users, 9, 512, 2008}; }

  // Members are destroyed in reverse order: gd goes first, while the file service it points to and
  // the folder holding its file still exist. Keep gd last.
  testsupport::TempDir dir;
  FileServiceWin32 fs;
  std::unique_ptr<IDGroupDirectory> gd;
};

TEST_F(GroupDirectory, NewDirectoryAndTheFirstGroup) {
  IDGroupDirHdr hdr;
  IDGroupDirectory fresh(&fs);
  // InitNew only fills the header; the test writes those 8 bytes itself and opens the result, and
  // an empty directory is just version 1 and count 0.
  ASSERT_TRUE(fresh.InitNew(hdr));
  unsigned char head[8];
  idfile::Write(head, sizeof head, hdr);
  Open(std::vector<unsigned char>(head, head + 8));
  EXPECT_EQ(testsupport::readFileBytes(Path()), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(gd->AddGroup(5, Hdr(100)));
  const auto bytes = testsupport::readFileBytes(Path());
  // One header of 8 bytes and one entry of 36: active byte, three reserved bytes, the id, then the
  // seven words of the group's own directory header. Numbers are little-endian, so D8 07 is
  // 0x07D8, or 2008.
  ASSERT_EQ(bytes.size(), 44u);
  const std::vector<uint8_t> expected = {1, 0, 0, 0, 1, 0, 0, 0,            // version, count
                                         1, 0, 0, 0, 5, 0, 0, 0,            // active, reserved, id
                                         1, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 100, 0, 0, 0,
                                         9, 0, 0, 0, 0, 2, 0, 0, 0xD8, 7, 0, 0};
  EXPECT_EQ(bytes, expected);
  // Starts at a value that cannot be right, so the 0 expected below shows the lookup really set
  // it.
  uint32_t entry = 99;
  IDDirectoryHdr got{};
  ASSERT_TRUE(gd->GetGroupIDDirHdr(5, entry, got));
  EXPECT_EQ(entry, 0u);
  EXPECT_EQ(got.nUsers, 100u);
  EXPECT_EQ(got.nMaxSize12NTemplate, 2008u);
}

TEST_F(GroupDirectory, FreeEntriesAreReusedAndDeletionLeavesAFreeEntry) {
  // [A, B free, C], count 2: D takes entry 1; deleting C leaves [A, D, C free].
  Open(GroupDirImage(1, 2, {{1, 10}, {0, 11}, {1, 12}}));
  ASSERT_TRUE(gd->AddGroup(13, Hdr(7)));
  EXPECT_EQ(OnDisk(), (std::pair<uint32_t, std::vector<int>>{3, {10, 13, 12}}));
  // Deleting lowers the count from 3 to 2 and clears the active byte, but the entry keeps its
  // place and its id.
  ASSERT_TRUE(gd->DeleteGroup(12));
  EXPECT_EQ(OnDisk(), (std::pair<uint32_t, std::vector<int>>{2, {10, 13, -12}}));
  EXPECT_EQ(Listed(), (std::vector<uint32_t>{10, 13}));
  uint32_t entry;
  IDDirectoryHdr hdr;
  ASSERT_TRUE(gd->GetGroupIDDirHdr(13, entry, hdr));
  EXPECT_EQ(entry, 1u);
  EXPECT_EQ(hdr.nUsers, 7u);
  // Entry 2 still carries id 12, but a free entry does not count as the group: the lookup fails,
  // and so does a second deletion.
  EXPECT_FALSE(gd->GetGroupIDDirHdr(12, entry, hdr));
  EXPECT_FALSE(gd->DeleteGroup(12));
}

TEST_F(GroupDirectory, TheOnlyGroupDeletedThenAddedAgainAtEntryZero) {
  Open(GroupDirImage(1, 0, {}));
  ASSERT_TRUE(gd->AddGroup(1, Hdr(10)));
  ASSERT_TRUE(gd->DeleteGroup(1));
  // The file does not shrink when its last group goes. The free entry stays, and the next group
  // overwrites it, so group 2 ends up alone at entry 0 and not behind a leftover.
  EXPECT_EQ(OnDisk(), (std::pair<uint32_t, std::vector<int>>{0, {-1}}));
  int32_t n = 5;
  ASSERT_TRUE(gd->GetNumActiveGroups(n));
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(gd->AddGroup(2, Hdr(10)));
  EXPECT_EQ(OnDisk(), (std::pair<uint32_t, std::vector<int>>{1, {2}}));
}

TEST_F(GroupDirectory, ACountThatDisagreesHidesNothingAndIsMended) {
  // Overstated by one: every active entry once, nothing read beyond the file.
  Open(GroupDirImage(1, 3, {{1, 1}, {0, 2}, {1, 3}}));
  EXPECT_EQ(Listed(), (std::vector<uint32_t>{1, 3}));
  // Left below the active entries by a kill: all three listed; the next group counts 4.
  Open(GroupDirImage(1, 1, {{1, 1}, {1, 2}, {1, 3}}));
  EXPECT_EQ(Listed(), (std::vector<uint32_t>{1, 2, 3}));
  int32_t n;
  ASSERT_TRUE(gd->GetNumActiveGroups(n));
  EXPECT_EQ(n, 3);
  // The new count comes from the active entries found, 3 + 1 = 4, not from the stored count, which
  // would have given 2.
  ASSERT_TRUE(gd->AddGroup(4, Hdr(1)));
  EXPECT_EQ(OnDisk(), (std::pair<uint32_t, std::vector<int>>{4, {1, 2, 3, 4}}));
  // A torn entry at the end of the file (it goes out free) is not an entry.
  auto image = GroupDirImage(1, 1, {{1, 1}});
  // Six bytes after the first entry make the file 50 bytes long, too short for a second entry,
  // which would need 80.
  image.insert(image.end(), {0, 0, 0, 0, 9, 0});
  Open(image);
  EXPECT_EQ(Listed(), (std::vector<uint32_t>{1}));
  ASSERT_TRUE(gd->AddGroup(9, Hdr(1)));
  EXPECT_EQ(OnDisk(), (std::pair<uint32_t, std::vector<int>>{2, {1, 9}}));
  // The new entry was written at 44, over the torn bytes; put after them it would have made the
  // file 86 bytes long.
  EXPECT_EQ(testsupport::readFileBytes(Path()).size(), 8u + 2 * 36);
}

TEST_F(GroupDirectory, DuplicateTestCoversOnlyTheEntriesItExamines) {
  // Entry 0 carrying the id is refused; one behind the first free entry is not seen.
  Open(GroupDirImage(1, 2, {{1, 4}, {0, 5}, {1, 6}}));
  EXPECT_FALSE(gd->AddGroup(4, Hdr(1)));
  ASSERT_TRUE(gd->AddGroup(6, Hdr(1)));
  EXPECT_EQ(OnDisk(), (std::pair<uint32_t, std::vector<int>>{3, {4, 6, 6}}));
  // With no free entry to stop at, the scan reaches every entry and finds 5 in the middle one.
  Open(GroupDirImage(1, 3, {{1, 4}, {1, 5}, {1, 6}}));
  EXPECT_FALSE(gd->AddGroup(5, Hdr(1)));
}

TEST_F(GroupDirectory, ShortOrForeignFilesFailEveryOperation) {
  // One image is a byte short of the 8-byte header, the other is complete but has version 2. Their
  // sizes, 7 and 44, tell them apart in the trace.
  for (const auto& image : {std::vector<unsigned char>(7, 0), GroupDirImage(2, 1, {{1, 1}})}) {
    SCOPED_TRACE(image.size());
    Open(image);
    int32_t n = 5;
    IDGroupDirHdr hdr;
    IDDirectoryHdr dhdr;
    uint32_t entry;
    IDGroupList list;
    EXPECT_FALSE(gd->GetNumActiveGroups(n));
    // On failure the count is set to -1, so a caller cannot take an old value, here 5, for an
    // answer.
    EXPECT_EQ(n, -1);
    EXPECT_FALSE(gd->GetGroupDirHdr(hdr));
    EXPECT_FALSE(gd->GetGroupIDDirHdr(1, entry, dhdr));
    EXPECT_EQ(gd->GetActiveGroups(), nullptr);
    EXPECT_FALSE(gd->SyncCopyOfGroupDir(list));
    EXPECT_FALSE(gd->AddGroup(3, Hdr(1)));
    EXPECT_FALSE(gd->DeleteGroup(1));
    // A refused file is also left byte for byte as it was, even by the add and the delete.
    EXPECT_EQ(testsupport::readFileBytes(Path()), image);
  }
}

TEST_F(GroupDirectory, ActiveGroupsListIsRebuiltEachCall) {
  Open(GroupDirImage(1, 2, {{1, 1}, {1, 2}}));
  const IDGroupList* first = gd->GetActiveGroups();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size(), 2u);
  ASSERT_TRUE(gd->DeleteGroup(1));
  // The list is asked for again after the deletion, and first is not read past this point, since a
  // call rebuilds the list.
  const IDGroupList* second = gd->GetActiveGroups();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].nGroupID, 2u);
  // The header has to move up together with its id: 102 is the user count the image holds for
  // group 2.
  EXPECT_EQ((*second)[0].hdr.nUsers, 102u);
}

TEST_F(GroupDirectory, AFailedWriteListsNoHalfGroup) {
  idtest::FaultyFileService faulty;
  // Each pass makes another of the first three writes of AddGroup fail. Whichever it is, the call
  // must report failure and the directory must still list one group.
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    idtest::WriteFile(Path(), GroupDirImage(1, 1, {{1, 1}}));
    // The number of the failing write is counted from here, so the counter goes back to zero in
    // each pass.
    faulty.writes = 0;
    faulty.failWrite = failing;
    IDGroupDirectory g(&faulty);
    g.Init(faulty.fopen(Path().c_str(), "r+"), false);
    EXPECT_FALSE(g.AddGroup(2, Hdr(1)));
    IDGroupList list;
    ASSERT_TRUE(g.SyncCopyOfGroupDir(list));
    EXPECT_EQ(list.size(), 1u);
  }
}

// ---------------------------------------------------------------- user directory

class UserDirectory : public ::testing::Test {
 protected:
  std::string Path() const { return dir.file("Dir.bin"); }
  // A new directory written to "Dir.bin" and opened from it.
  IDDirectory& Create(uint32_t instances, uint32_t fingers, uint32_t users, uint32_t flags,
                      IFileService* files = nullptr) {
    // The new directory is built in memory with no file attached. Its image is copied to disk
    // while fresh still exists, because the pointer WriteDirectory hands out is not the caller's
    // to free or keep.
    IDDirectory fresh(&fs);
    EXPECT_TRUE(fresh.InitNew(instances, fingers, users, flags));
    const unsigned char* image;
    uint64_t size;
    EXPECT_TRUE(fresh.WriteDirectory(image, size));
    idtest::WriteFile(Path(), std::vector<unsigned char>(image, image + size));
    return Open(files);
  }
  IDDirectory& Open(IFileService* files = nullptr) {
    if (files == nullptr) files = &fs;
    // This buffer ends when Open returns while d lives on, so the directory must not depend on it
    // after Init.
    const auto bytes = testsupport::readFileBytes(Path());
    d.reset(new IDDirectory(files));
    EXPECT_TRUE(d->Init(files->fopen(Path().c_str(), "r+"), bytes.data(), bytes.size()));
    return *d;
  }
  IDUserIDHdr SlotOnDisk(uint32_t i) {
    const auto bytes = testsupport::readFileBytes(Path());
    IDUserIDHdr s{};
    // Slots of 34 bytes follow the 28-byte header: 32 for the id, then the active byte and the
    // finger. Slot 2 therefore starts at 96.
    idfile::Read(&bytes[28 + 34 * i], bytes.size() - (28 + 34 * i), s);
    return s;
  }
  uint32_t Enroll(const char* id, uint32_t finger) {
    // No directory in these tests has 999 slots, so an index left unset by a failed enrolment is
    // easy to see.
    uint32_t index = 999;
    EXPECT_TRUE(d->EnrollFinger(id, finger, index));
    return index;
  }

  testsupport::TempDir dir;
  FileServiceWin32 fs;
  std::unique_ptr<IDDirectory> d;
};

TEST_F(UserDirectory, NewImageHeaderAndSize) {
  IDDirectory fresh(&fs);
  ASSERT_TRUE(fresh.InitNew(3, 2, 100, 9));
  const unsigned char* image;
  uint64_t size;
  ASSERT_TRUE(fresh.WriteDirectory(image, size));
  // A slot belongs to one finger of one user, so 2 x 100 = 200 slots and 28 + 34 x 200 = 6828
  // bytes. Instances add no slots; they only multiply the templates, 3 x 200 = 600.
  ASSERT_EQ(size, 6828u);
  IDDirectoryHdr h;
  idfile::Read(image, size_t(size), h);
  const uint32_t words[7] = {h.nDirectoryVersion, h.nInstancesPerFinger, h.nFingersPerUser, h.nUsers,
                             h.nFlags, h.nMaxSize378Template, h.nMaxSize12NTemplate};
  EXPECT_EQ(std::vector<uint32_t>(words, words + 7), (std::vector<uint32_t>{1, 3, 2, 100, 9, 512, 2008}));
  EXPECT_TRUE(std::all_of(image + 28, image + size, [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(fresh.GetTotalNumTemplates(), 600u);
  EXPECT_TRUE(fresh.DoGeneralize());
  EXPECT_EQ(fresh.GetNumEnrollsPerFinger(), 1u);
  // InitNew on the same object starts over with the new flags: with 1 instead of 9 the templates
  // are larger, nothing is generalized, and all 600 instances count as enrolled templates.
  ASSERT_TRUE(fresh.InitNew(3, 2, 100, 1));
  EXPECT_EQ(fresh.GetMaxSize378Template(), 2048u);
  EXPECT_FALSE(fresh.DoGeneralize());
  EXPECT_EQ(fresh.GetTotalNumEnrollTemplates(), 600u);
  // A directory with no instances per finger is refused at creation.
  EXPECT_FALSE(fresh.InitNew(0, 2, 100, 9));
}

TEST_F(UserDirectory, InitRefusesAnImageThatIsNotItsHeadersSlots) {
  Create(1, 2, 3, 9);
  auto bytes = testsupport::readFileBytes(Path());
  IDDirectory a(&fs);
  // Each attempt uses a new object, so an earlier refusal cannot influence it, and passes no file,
  // so the image alone is judged. Six slots make it 232 bytes; one less or one more is refused.
  EXPECT_FALSE(a.Init(nullptr, bytes.data(), bytes.size() - 1));
  IDDirectory b(&fs);
  EXPECT_FALSE(b.Init(nullptr, bytes.data(), bytes.size() + 1));
  IDDirectory c(&fs);
  EXPECT_FALSE(c.Init(nullptr, bytes.data(), 27));
  bytes[0] = 2;
  IDDirectory e(&fs);
  EXPECT_FALSE(e.Init(nullptr, bytes.data(), bytes.size()));
  // Counts whose product passes 32 bits.
  QN::ByteWriter(bytes.data(), bytes.size()).Le32At(0, 1).Le32At(8, 0x10000).Le32At(12, 0x10000);
  // The version is 1 again, so only the counts can be at fault: 0x10000 x 0x10000 is 2^32, which a
  // 32-bit product would turn into 0.
  IDDirectory f(&fs);
  EXPECT_FALSE(f.Init(nullptr, bytes.data(), bytes.size()));
}

TEST_F(UserDirectory, EnrolmentTakesTheLowestFreeSlot) {
  Create(1, 1, 6, 1);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(Enroll(("u" + std::to_string(i)).c_str(), 1), i);
  // Now slots 2 and 5 are free. The lower one must be handed out first, and only then the one
  // never used.
  ASSERT_TRUE(d->DeleteIndex(2));
  uint32_t next;
  ASSERT_TRUE(d->FindFreeSlot(next));
  EXPECT_EQ(next, 2u);
  EXPECT_EQ(Enroll("new", 4), 2u);
  EXPECT_EQ(Enroll("more", 4), 5u);
  uint32_t none;
  EXPECT_FALSE(d->FindFreeSlot(none));
  EXPECT_FALSE(d->EnrollFinger("full", 1, none));
  // The file holds what memory holds.
  Open();
  char id[32];
  uint32_t finger;
  ASSERT_TRUE(d->GetUserIDFinIDByIndex(2, id, finger));
  EXPECT_STREQ(id, "new");
  EXPECT_EQ(finger, 4u);
  uint32_t physical, instances;
  ASSERT_TRUE(d->GetUserByLogicalIndex(5, physical, id, finger, instances));
  EXPECT_EQ(physical, 5u);
  EXPECT_FALSE(d->GetUserByLogicalIndex(6, physical, id, finger, instances));
  EXPECT_FALSE(d->GetUserByLogicalIndex(-1, physical, id, finger, instances));
}

TEST_F(UserDirectory, RecordsAndDistinctUsers) {
  Create(1, 2, 4, 1);
  Enroll("X", 1);
  Enroll("Y", 1);
  Enroll("X", 2);
  uint32_t distinct = 0;
  EXPECT_EQ(d->GetNumActiveRecords(distinct), 3u);
  EXPECT_EQ(distinct, 2u);
  // Room for two indices is enough because the directory was created with two fingers per user; a
  // user can fill one slot for each.
  uint32_t indices[2], count = 0;
  ASSERT_TRUE(d->GetIndicesOfUser("X", indices, count));
  ASSERT_EQ(count, 2u);
  // X owns slots 0 and 2 with Y between them, so the search has to go on past the first match and
  // past other users.
  EXPECT_EQ(indices[0], 0u);
  EXPECT_EQ(indices[1], 2u);
  const auto& active = d->GetActiveRecords();
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[1].first, 1u);
  EXPECT_STREQ(active[1].second->szUserID, "Y");
  ASSERT_TRUE(d->DeleteUser("X", indices, count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(d->GetNumActiveRecords(distinct), 1u);
  EXPECT_EQ(distinct, 1u);
  // A deleted slot keeps its id and finger; only its active byte is cleared.
  const IDUserIDHdr slot = SlotOnDisk(2);
  EXPECT_EQ(slot.bActive, 0);
  EXPECT_STREQ(slot.szUserID, "X");
  EXPECT_EQ(slot.nFinger, 2);
  EXPECT_EQ(Enroll("Z", 1), 0u);  // the cursor went back
  // Deleting an unknown user is a success that frees nothing; only the count tells it from a real
  // deletion.
  ASSERT_TRUE(d->DeleteUser("nobody", indices, count));
  EXPECT_EQ(count, 0u);
}

TEST_F(UserDirectory, IdsAndFingersAreStoredCut) {
  Create(1, 1, 3, 1);
  const std::string id32(32, 'a');
  const uint32_t index = Enroll(id32.c_str(), 256);
  // The 32-byte field keeps its last byte for the terminator, so 31 characters survive. The finger
  // is one byte, and 256 is 0x100, whose low byte is 0.
  EXPECT_EQ(SlotOnDisk(index).szUserID, std::string(31, 'a'));
  EXPECT_EQ(SlotOnDisk(index).nFinger, 0);
  uint32_t found = 7;
  // Lookups compare the arguments uncut with what was stored. The full id misses the 31 characters
  // kept, and finger 256 misses the stored 0, so only the cut values find the record.
  EXPECT_FALSE(d->GetIndexByUserIDFinID(id32.c_str(), 256, found));
  EXPECT_EQ(found, 3u);  // the slot count, set before the search
  EXPECT_FALSE(d->GetIndexByUserIDFinID(std::string(31, 'a').c_str(), 256, found));
  EXPECT_TRUE(d->GetIndexByUserIDFinID(std::string(31, 'a').c_str(), 0, found));
  EXPECT_EQ(found, index);
  // A slot whose id fills all 32 bytes on disk reads as its first 31.
  auto bytes = testsupport::readFileBytes(Path());
  // Slot 1 was never enrolled; its id and active byte are set directly in the file, leaving no
  // terminator within the 32 bytes.
  std::memset(&bytes[28 + 34], 'b', 32);
  bytes[28 + 34 + 32] = 1;
  idtest::WriteFile(Path(), bytes);
  Open();
  char out[32];
  uint32_t finger;
  ASSERT_TRUE(d->GetUserIDFinIDByIndex(1, out, finger));
  EXPECT_EQ(std::string(out), std::string(31, 'b'));
}

TEST_F(UserDirectory, DeletingWhatIsNotEnrolled) {
  Create(1, 2, 2, 1);
  Enroll("X", 1);
  uint32_t index = 0;
  // A finger that is not enrolled is no error. The index then equals the slot count, 2 fingers x 2
  // users = 4, which is one past the last slot and so means that nothing was freed.
  EXPECT_TRUE(d->DeleteUserFinger("X", 2, index));
  EXPECT_EQ(index, 4u);
  EXPECT_TRUE(d->DeleteUserFinger("X", 1, index));
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(d->DeleteIndex(0));  // already free
  EXPECT_FALSE(d->DeleteIndex(4));
  // InitNew attaches no file, so each change is refused even though the slot exists and is free: a
  // change that cannot be stored is not made in memory either.
  IDDirectory unattached(&fs);
  ASSERT_TRUE(unattached.InitNew(1, 1, 1, 1));
  EXPECT_FALSE(unattached.EnrollFinger("X", 1, index));
  EXPECT_FALSE(unattached.DeleteIndex(0));
  EXPECT_FALSE(unattached.DeleteUserFinger("X", 1, index));
}

TEST_F(UserDirectory, AFailedSlotWriteLeavesTheSlotAsItWas) {
  idtest::FaultyFileService faulty;
  Create(1, 1, 3, 1, &faulty);
  faulty.writes = 0;
  uint32_t index;
  ASSERT_TRUE(d->EnrollFinger("keep", 1, index));  // writes 1 and 2
  ASSERT_TRUE(d->DeleteIndex(0));                  // write 3
  // Enrolment failing at its slot write, then at its active byte, then at the flush.
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    // Both counters restart in each pass, since the failing write or flush is numbered from here.
    // The flush chosen is the second, after both writes have gone through.
    faulty.writes = faulty.flushes = 0;
    faulty.failWrite = step == 0 ? 1 : step == 1 ? 2 : 0;
    faulty.failFlush = step == 2 ? 2 : 0;
    EXPECT_FALSE(d->EnrollFinger("lost", 2, index));
    faulty.failWrite = faulty.failFlush = 0;
    char id[32];
    uint32_t finger;
    // Memory must agree with the disk after the failure: slot 0 is not active, the id is not
    // found, and the slot is offered again, so the next pass starts from the same state.
    EXPECT_FALSE(d->GetUserIDFinIDByIndex(0, id, finger));
    EXPECT_FALSE(d->GetIndexByUserIDFinID("lost", 2, index));
    uint32_t next;
    ASSERT_TRUE(d->FindFreeSlot(next));
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(SlotOnDisk(0).bActive, 0);
  }
  // A deletion whose write fails keeps the record.
  ASSERT_TRUE(d->EnrollFinger("stay", 1, index));
  faulty.writes = 0;
  faulty.failWrite = 1;
  EXPECT_FALSE(d->DeleteIndex(index));
  // failWrite is still 1, so resetting the counter makes the first write of DeleteUser fail as
  // well. The count drops from 9 to 0 because no slot was freed.
  faulty.writes = 0;
  uint32_t freed[1], count = 9;
  EXPECT_FALSE(d->DeleteUser("stay", freed, count));
  EXPECT_EQ(count, 0u);
  faulty.failWrite = 0;
  uint32_t found;
  // After two failed deletions the record is still found in memory and still active on disk.
  EXPECT_TRUE(d->GetIndexByUserIDFinID("stay", 1, found));
  EXPECT_EQ(SlotOnDisk(found).bActive, 1);
  d.reset();  // it closes its file through the service, which ends with this test
}

TEST_F(UserDirectory, DisplayPrintsTheHeader) {
  Create(3, 2, 100, 9);
  // Capture starts after the directory is set up, so only what Display prints is compared. The
  // match is exact: four of the seven header fields, and no newline at the end.
  testing::internal::CaptureStdout();
  d->Display();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n *** Header Info *\nm_DBHdr->nDirectoryVersion:\t1\nm_DBHdr->nInstancesPerFinger:\t3"
            "\nm_DBHdr->nFingersPerUser:\t2\nm_DBHdr->nUsers:\t\t100");
}

}  // namespace READER_UNITY_ID
