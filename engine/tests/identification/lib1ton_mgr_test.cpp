// The database managers and helpers: group creation and deletion on disk with their progress,
// the free-space demand, the existence checks, the root, the file helpers and the parameters.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "engine/identification/lib1ToN/IDDefaultParams.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "testsupport/files.h"

namespace READER_UNITY_ID {

namespace fsys = std::filesystem;
using idmgrtest::CachedIds;
using idmgrtest::MgrFixture;
// Drives group creation, deletion, opening and parameter setting through the helpers of both back
// ends and compares the results on disk, in the cached group list and in the reported progress.
// Create, Delete and Notify choose the back end by a flag, so that one test body can run over
// both. The helpers keep static state, share one group list and were handed the address of a
// test's file service, so a reset has to come before StartBoth and again before that service goes.
// MgrFixture does this for its tests; the plain tests do it themselves. Faults are injected by the
// file service, counted from the last time its counters were cleared.
typedef std::vector<std::pair<uint32_t, uint32_t>> Steps;

// Pairs of step number and percentage, in the order a notifier receives them. A creation that
// fails stops partway through this list and continues with a deletion's steps.
const Steps kCreateSteps{{1, 15}, {2, 30}, {3, 60}, {4, 80}, {5, 100}};
// Step 3 is expected twice: the comparison is of whole sequences, so a repeated report counts as
// much as a missing one.
const Steps kOwnDeleteSteps{{1, 20}, {2, 40}, {3, 60}, {3, 60}, {4, 80}, {5, 100}};
// The matcher back end reports six steps where the other has five distinct ones, so the two
// deletions cannot share a list.
const Steps kMatcherDeleteSteps{{1, 20}, {2, 40}, {3, 50}, {4, 60}, {5, 80}, {6, 100}};
// The file names a group folder may hold, over both back ends. Tests walk the full list, so that a
// file which should not have been made is noticed as well.
const char* const kNames[] = {"Dir.bin", "378Table.bin", "1ToNT.bin", "TarnicPropRecordTable.bin"};

int32_t Create(bool matcher, uint32_t group, uint32_t users, uint32_t fingers, uint32_t instances, uint32_t flags) {
  return matcher ? TarnicIDMgrHelper::CreateDB(group, users, fingers, instances, flags)
                 : IDMgrHelper::CreateDB(group, users, fingers, instances, flags);
}
int32_t Delete(bool matcher, uint32_t group) {
  return matcher ? TarnicIDMgrHelper::DeleteDB(group) : IDMgrHelper::DeleteDB(group);
}
// Each helper keeps its own notifier, so it has to be set on the back end under test. The caller
// must clear it before the notifier goes out of scope.
void Notify(bool matcher, IIDEventNotify* n) {
  if (matcher)
    TarnicIDMgrHelper::SetNotifier(n, nullptr);
  else
    IDMgrHelper::SetNotifier(n, nullptr);
}

// The mask belongs to the whole process, so the destructor puts the old one back even when a
// failing ASSERT leaves the test early.
struct UmaskScope {
  explicit UmaskScope(mode_t m) : old(::umask(m)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

// An empty group directory is its 8-byte header alone: version 1, then a count of 0, both
// little-endian. Other tests build on this size, adding 36 bytes for a listed group.
TEST_F(MgrFixture, FreshRootHoldsAnEmptyGroupDirectory) {
  EXPECT_EQ(testsupport::readFileBytes(root.path() + "/GroupDir.bin"), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(IDMgrHelperBase::m_GIDDirHdrRecs.empty());
}

TEST_F(MgrFixture, CreateDBWritesZeroFilledFilesOfTheDemandedSizes) {
  struct Case {
    bool matcher;
    uint32_t flags;
    std::map<std::string, uint64_t> files;
    uint64_t demand;
  };
  // 100 users x 2 fingers make 200 records, so "Dir.bin" is 28 + 34 x 200 = 6828 bytes and
  // "378Table.bin" 200 x 3 x 512 = 307200. "1ToNT.bin" is 200 x 2008 = 401600 with flags 9, which
  // keep one template a finger, but 200 x 3 x 2008 = 1204800 with flags 1. The matcher's table is
  // 200 x 3 x 2440 = 1464000.
  const Case cases[] = {
      {false, 9, {{"Dir.bin", 6828}, {"378Table.bin", 307200}, {"1ToNT.bin", 401600}}, 715628},
      {false, 12, {{"Dir.bin", 6828}, {"378Table.bin", 307200}}, 314028},
      {false, 1, {{"Dir.bin", 6828}, {"378Table.bin", 307200}, {"1ToNT.bin", 1204800}}, 1518828},
      {true, 0x11, {{"Dir.bin", 6828}, {"TarnicPropRecordTable.bin", 1464000}}, 1470828},
  };
  // With nothing masked, the 0600 and 0700 modes checked below must come from the creation itself
  // and not from the mask of whoever runs the tests.
  UmaskScope open(0);
  uint32_t group = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags));
    // One byte short must be refused before anything is made; exactly the demand must be enough.
    // Together the two calls fix the comparison at its boundary.
    fs.freeSpace = c.demand - 1;
    EXPECT_EQ(Create(c.matcher, group, 100, 2, 3, c.flags), ID_NOT_ENOUGH_SPACE);
    EXPECT_FALSE(fsys::exists(Set(group)));
    // Ids start at 7 and rise by one a case, so group - 7 is the number of groups made by the
    // earlier cases. The refused one must not have joined them.
    EXPECT_EQ(CachedIds().size(), size_t(group - 7));
    fs.freeSpace = c.demand;
    ASSERT_EQ(Create(c.matcher, group, 100, 2, 3, c.flags), ID_OK);
    uint64_t total = 0;
    for (const char* name : kNames) {
      const std::string path = Set(group, name);
      const auto want = c.files.find(name);
      if (want == c.files.end()) {
        EXPECT_FALSE(fsys::exists(path)) << name;
        continue;
      }
      const auto bytes = testsupport::readFileBytes(path);
      EXPECT_EQ(bytes.size(), want->second) << name;
      total += bytes.size();
      // "Dir.bin" is left out because it carries a header with the version and the group's
      // dimensions; the tables start as plain zeros.
      if (std::string(name) != "Dir.bin") {
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), std::ptrdiff_t(bytes.size())) << name;
      }
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    struct stat st;
    ASSERT_EQ(::stat(Set(group).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The demand is the directory and the tables.
    EXPECT_EQ(total, c.demand);
    ASSERT_FALSE(IDMgrHelperBase::m_GIDDirHdrRecs.empty());
    EXPECT_EQ(IDMgrHelperBase::m_GIDDirHdrRecs.back().first, group);
    const IDDirectoryHdr& h = IDMgrHelperBase::m_GIDDirHdrRecs.back().second;
    // The 378 template size recorded is 512 for flags 9 and 12 and 2048 for the other two cases.
    // The flags 1 table still has 512 bytes an entry, so its file size cannot be worked out from
    // this field.
    EXPECT_EQ((std::vector<uint32_t>{h.nDirectoryVersion, h.nInstancesPerFinger, h.nFingersPerUser, h.nUsers,
                                     h.nFlags, h.nMaxSize378Template, h.nMaxSize12NTemplate}),
              (std::vector<uint32_t>{1, 3, 2, 100, c.flags, c.flags == 9 || c.flags == 12 ? 512u : 2048u, 2008}));
    // One entry of 36 bytes a group: after group 7 the file has 8 + 36 = 44 bytes, after group 10
    // it has 8 + 36 x 4 = 152.
    EXPECT_EQ(fsys::file_size(root.path() + "/GroupDir.bin"), 8u + 36u * (group - 6));
    ++group;
  }
}

TEST_F(MgrFixture, DemandIsSixtyFourBitAndMeasuredOnTheRoot) {
  // 65,536 x 65,536 records wrap to 0 in 32 bits, a demand of 28 bytes.
  fs.freeSpace = uint64_t(1) << 40;
  // Counted in 64 bits, 2^32 records need 2^41 bytes for the 378 table alone, twice the 2^40 bytes
  // reported as free. The directory by itself, at 34 bytes a record, would still have fitted.
  EXPECT_EQ(IDMgrHelper::CreateDB(7, 65536, 65536, 1, 12), ID_NOT_ENOUGH_SPACE);
  EXPECT_EQ(TarnicIDMgrHelper::CreateDB(8, 65536, 65536, 1, 0x11), ID_NOT_ENOUGH_SPACE);
  // A demand too large for 64 bits stays at the highest value. If it wrapped to a small number,
  // the free-space check would let the group through.
  EXPECT_EQ(IDMgrHelperBase::GroupDemand(~uint64_t(0) / 2, 0xFFFFFFFFu, 0xFFFFFFFFu), ~uint64_t(0));
  EXPECT_FALSE(fsys::exists(Set(7)));
}

TEST(MgrFreeSpace, ARootOnASmallFileSystemRefusesWhatOnlyAnotherHolds) {
  FileServiceWin32 real;
  // Two file systems are measured so that the refusal can be told apart: the group must be too big
  // for the one that holds the root, yet fit the other.
  const uint64_t shm = real.checkfreespace("/dev/shm"), local = real.checkfreespace("/usr/local");
  struct stat a, b;
  // A matcher group a little larger than /dev/shm's free space.
  const uint64_t users = shm / (3 * 2440 + 34) / 2 + 16;
  // The user count is narrowed here before its range is tested; a count above 32 bits skips the
  // test below, so the wrong demand is never relied on.
  const uint64_t demand = TarnicIDMgrHelper::Demand(uint32_t(users), 2, 3, 0x11);
  // The two stat calls stand first because the device numbers are read from what they fill in.
  // Unless the other file system has more room than the demand, a refusal would not show which of
  // the two was measured.
  if (::stat("/dev/shm", &a) != 0 || ::stat("/usr/local", &b) != 0 || a.st_dev == b.st_dev || shm == 0 ||
      users > 0xFFFFFFFFu || local <= demand)
    GTEST_SKIP() << "no separate file system at /dev/shm smaller than /usr/local's free space";
  ASSERT_GT(demand, shm);
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/dev/shm/idmgr-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  idmgrtest::ResetAll();
  ASSERT_EQ(idmgrtest::StartBoth(&real, root), 0);
  EXPECT_EQ(TarnicIDMgrHelper::CreateDB(7, uint32_t(users), 2, 3, 0x11), ID_NOT_ENOUGH_SPACE);
  EXPECT_FALSE(fsys::exists(root + "/Set7"));
  // The helpers were started on this root with the address of the local file service, so they are
  // reset before either goes away.
  idmgrtest::ResetAll();
  fsys::remove_all(root);
}

// The same sequence is expected whether a group was there or not: deleting group 9, which was
// never made, answers ID_OK and reports the full list of steps.
TEST_F(MgrFixture, ProgressOfCreationAndDeletion) {
  for (bool matcher : {false, true}) {
    SCOPED_TRACE(matcher ? "matcher" : "own");
    idmgrtest::Progress p;
    Notify(matcher, &p);
    ASSERT_EQ(Create(matcher, 7, 10, 2, 3, matcher ? 0x11 : 9), ID_OK);
    EXPECT_EQ(p.seen, kCreateSteps);
    p.seen.clear();
    EXPECT_EQ(Delete(matcher, 7), ID_OK);
    EXPECT_EQ(p.seen, matcher ? kMatcherDeleteSteps : kOwnDeleteSteps);
    p.seen.clear();
    EXPECT_EQ(Delete(matcher, 9), ID_OK);  // never existed
    EXPECT_EQ(p.seen, matcher ? kMatcherDeleteSteps : kOwnDeleteSteps);
    // The recorder lives only for this round of the loop, so the helper must let go of it before
    // the round ends.
    Notify(matcher, nullptr);
    // Without a notifier nothing is reported and the work is the same.
    EXPECT_EQ(Create(matcher, 7, 10, 2, 3, matcher ? 0x11 : 9), ID_OK);
    EXPECT_EQ(Delete(matcher, 7), ID_OK);
  }
}

// A creation that fails must take back what it made. The notifier sees the creation's steps up to
// the failure and then a complete deletion. The cases fail at the directory, at the first table,
// at the second table and at the group directory, so that each has a different number of steps
// before the turn.
TEST_F(MgrFixture, AFailedTableWriteUndoesTheGroup) {
  struct Case {
    bool matcher;
    uint32_t flags;
    int failWrite;  // write 1 is "Dir.bin", write 2 the first piece of the first table
    std::string failOpen;
    Steps before;
  };
  const Case cases[] = {
      {false, 9, 2, "", {{1, 15}, {2, 30}}},
      {true, 0x11, 2, "", {{1, 15}, {2, 30}}},
      {false, 9, 0, "1ToNT.bin", {{1, 15}, {2, 30}, {3, 60}}},
      {false, 9, 1, "", {{1, 15}}},
      {false, 9, 0, "GroupDir.bin", {{1, 15}, {2, 30}, {3, 60}, {4, 80}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.failWrite) + c.failOpen);
    Notify(c.matcher, &progress);
    progress.seen.clear();
    // failWrite is compared with the running count of writes, so the count starts at zero again
    // for each case; otherwise write 2 would already have passed.
    fs.writes = 0;
    fs.failWrite = c.failWrite;
    // A suffix fails each open of a path ending in it, during the undoing too. In the last case
    // the group must therefore vanish while "GroupDir.bin" cannot be opened.
    fs.failOpenSuffix = c.failOpen;
    EXPECT_EQ(Create(c.matcher, 7, 10, 2, 3, c.flags), ID_CREATE_FAIL);
    Steps want = c.before;
    for (auto s : c.matcher ? kMatcherDeleteSteps : kOwnDeleteSteps) want.push_back(s);
    EXPECT_EQ(progress.seen, want);
    fs.failWrite = 0;
    fs.failOpenSuffix.clear();
    EXPECT_FALSE(fsys::exists(Set(7)));
    EXPECT_TRUE(CachedIds().empty());
    // Just the header is left: the failed creation added no entry, not even a freed one.
    EXPECT_EQ(fsys::file_size(root.path() + "/GroupDir.bin"), 8u);
    Notify(c.matcher, nullptr);
  }
}

TEST_F(MgrFixture, ExistingGroupsAreNeverCreatedAnew) {
  ASSERT_EQ(IDMgrHelper::CreateDB(7, 10, 2, 3, 9), ID_OK);
  // Listed in the cache though its folder is gone: damaged, as every use answers it.
  fsys::remove_all(Set(7));
  EXPECT_EQ(IDMgrHelper::CreateDB(7, 10, 2, 3, 9), ID_FILE);
  EXPECT_EQ(TarnicIDMgrHelper::CreateDB(7, 10, 2, 3, 0x11), ID_FILE);
  // Deletion works although the folder is already gone, which is how a damaged entry is cleared so
  // that the id can be used again.
  EXPECT_EQ(IDMgrHelper::DeleteDB(7), ID_OK);

  // A group directory that lost the group: the next start lists its whole folder again.
  ASSERT_EQ(IDMgrHelper::CreateDB(7, 10, 2, 3, 9), ID_OK);
  std::map<std::string, std::vector<uint8_t>> before;
  for (const char* name : kNames)
    if (fsys::exists(Set(7, name))) before[name] = testsupport::readFileBytes(Set(7, name));
  // Writes a valid directory that lists nothing while folder Set7 is still whole. The start must
  // then find the group by its folder and not trust the empty list.
  idtest::WriteFile(root.path() + "/GroupDir.bin", idtest::GroupDirImage(1, 0, {}));
  ASSERT_EQ(idmgrtest::StartBoth(&fs, root.path()), 0);
  EXPECT_EQ(CachedIds(), std::vector<uint32_t>{7});
  for (bool matcher : {false, true}) EXPECT_EQ(Create(matcher, 7, 10, 2, 3, matcher ? 0x11 : 9), ID_DB_EXISTS);
  // The refused creations must not have touched the group, so its files are compared byte for byte
  // with the copies taken before the restart.
  for (const auto& f : before) EXPECT_EQ(testsupport::readFileBytes(Set(7, f.first)), f.second) << f.first;
  // Nothing is made over whatever lies in a group folder's place, listed or not; unlisted, it is
  // refused as every other use refuses it.
  idtest::WriteFile(Set(8), {1, 2, 3});
  // An empty folder and a plain file are two ways for the place to be taken without a group in it.
  // Both answer ID_FILE and not ID_DB_EXISTS, since neither can be opened as a group.
  fsys::create_directory(Set(9));
  for (bool matcher : {false, true}) {
    EXPECT_EQ(Create(matcher, 8, 10, 2, 3, matcher ? 0x11 : 9), ID_FILE);
    EXPECT_EQ(Create(matcher, 9, 10, 2, 3, matcher ? 0x11 : 9), ID_FILE);
  }
  EXPECT_EQ(testsupport::readFileBytes(Set(8)), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(fsys::is_empty(Set(9)));
}

TEST_F(MgrFixture, ALinkAtADirectoryIsNotFollowed) {
  const std::string target = root.path() + "/target";
  idtest::WriteFile(target, {1, 2, 3});
  fsys::create_directory(Set(7));
  // The link stands where creation would write its directory. Following it would overwrite the
  // target's three bytes, which are read back afterwards.
  fsys::create_symlink(target, Set(7, "Dir.bin"));
  EXPECT_EQ(IDMgrHelper::CreateDB(7, 10, 2, 3, 9), ID_FILE);
  EXPECT_EQ(testsupport::readFileBytes(target), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(fsys::is_symlink(Set(7, "Dir.bin")));
  EXPECT_TRUE(CachedIds().empty());
  // A link where a group is made, or moved aside to be deleted, goes itself: what it names is
  // never written or removed.
  const std::string elsewhere = root.path() + "/elsewhere";
  fsys::create_directory(elsewhere);
  idtest::WriteFile(elsewhere + "/Dir.bin", {4, 5, 6});
  fsys::create_directory_symlink(elsewhere, root.path() + "/Tmp8");
  fsys::create_directory_symlink(elsewhere, root.path() + "/Del8");
  ASSERT_EQ(IDMgrHelper::CreateDB(8, 10, 2, 3, 9), ID_OK);
  ASSERT_EQ(IDMgrHelper::DeleteDB(8), ID_OK);
  EXPECT_EQ(testsupport::readFileBytes(elsewhere + "/Dir.bin"), (std::vector<uint8_t>{4, 5, 6}));
  // symlink_status looks at the link itself. A plain exists() follows it, so a leftover link to
  // the still existing folder and a real leftover folder would look alike, and a dangling link
  // would look like nothing at all.
  for (const char* name : {"/Set8", "/Tmp8", "/Del8"}) EXPECT_FALSE(fsys::exists(fsys::symlink_status(root.path() + name))) << name;
  // A link in a group's place is removed by its deletion, never what it names.
  fsys::create_directory_symlink(elsewhere, Set(9));
  ASSERT_EQ(IDMgrHelper::DeleteDB(9), ID_OK);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(Set(9))));
  EXPECT_EQ(testsupport::readFileBytes(elsewhere + "/Dir.bin"), (std::vector<uint8_t>{4, 5, 6}));
}

TEST_F(MgrFixture, RefusedArguments) {
  for (bool matcher : {false, true}) {
    const uint32_t flags = matcher ? 0x11 : 9;
    EXPECT_EQ(Create(matcher, 7, 10, 2, 0, flags), ID_PARAMETER);
    EXPECT_EQ(Create(matcher, 7, 0, 2, 3, flags), ID_PARAMETER);
    EXPECT_EQ(Create(matcher, 7, 10, 0, 3, flags), ID_PARAMETER);
    // 2147483648 is the first id past the signed 32-bit range, in which the managers report the
    // loaded group with -1 for none. Creation calls it a bad parameter, while deletion just says
    // there is no such group.
    EXPECT_EQ(Create(matcher, 2147483648u, 10, 2, 3, flags), ID_PARAMETER);
    EXPECT_EQ(Create(matcher, 0xFFFFFFFFu, 10, 2, 3, flags), ID_PARAMETER);
    EXPECT_EQ(Delete(matcher, 2147483648u), ID_DB_DOESNT_EXIST);
    // The highest id allowed, with the smallest dimensions allowed. It is deleted again so that
    // the second back end can create the same id.
    EXPECT_EQ(Create(matcher, 2147483647u, 1, 1, 1, flags), ID_OK);
    EXPECT_TRUE(fsys::exists(root.path() + "/Set2147483647/Dir.bin"));
    EXPECT_EQ(Delete(matcher, 2147483647u), ID_OK);
  }
  // Two groups were created and deleted, yet there is room for one entry: a deletion leaves the 36
  // bytes in place and the next creation uses them again.
  EXPECT_EQ(fsys::file_size(root.path() + "/GroupDir.bin"), 8u + 36u);
  EXPECT_TRUE(CachedIds().empty());
}

// Without a file service CreateDB answers ID_FILE, the 13 of the name, and the other calls answer
// ID_FS, the 19. A caller cannot test for one code alone.
TEST(MgrNoFileService, HelpersAnswer19AndCreateDB13) {
  idmgrtest::ResetAll();
  IDParameters id{};
  IDSecurityParameters sec{};
  IDConfigParameters cfg{};
  IDMgr* m;
  EXPECT_EQ(IDMgrHelper::CreateDB(7, 10, 2, 3, 9), ID_FILE);
  EXPECT_EQ(TarnicIDMgrHelper::CreateDB(7, 10, 2, 3, 0x11), ID_FILE);
  // The calls in the braces run in order before the loop body is first entered, so a changed
  // answer shows as a failed comparison without naming the call it came from.
  for (int32_t r : {IDMgrHelper::SetRootPath("/tmp"), IDMgrHelper::DeleteDB(7), TarnicIDMgrHelper::DeleteDB(7),
                    IDMgrHelper::SetIDParameters(_K600_SENSOR_TYPE::Tellis, &id), IDMgrHelper::GetIDParameters(&id),
                    TarnicIDMgrHelper::SetSecurityParameters(&sec), TarnicIDMgrHelper::GetSecurityParameters(&sec),
                    IDMgrHelper::SetConfigParameters(&cfg), TarnicIDMgrHelper::GetConfigParameters(&cfg),
                    IDMgrHelper::ManagerForGroup(7, m)})
    EXPECT_EQ(r, ID_FS);
  IDGroupFiles files;
  EXPECT_EQ(IDMgrHelper::OpenGroupFiles(7, kIDTable378, files), ID_FS);
}

// Both helpers must respect a group held by either manager, since they work on the same folders.
// The test marks the group as loaded without reading it, so only the check for a holder is
// exercised.
TEST_F(MgrFixture, NoDeletionWhileEitherManagerHoldsTheGroup) {
  ASSERT_EQ(IDMgrHelper::CreateDB(7, 10, 2, 3, 9), ID_OK);
  for (bool heldByMatcher : {false, true}) {
    SCOPED_TRACE(heldByMatcher ? "matcher manager" : "own manager");
    if (heldByMatcher) {
      g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
      g_p12NTarnic->SetLoadedGroupForTest(7);
    } else {
      g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
      g_p12N->SetLoadedGroupForTest(7);
    }
    EXPECT_EQ(IDMgrHelper::DeleteDB(7), ID_GROUP_LOADED);
    EXPECT_EQ(TarnicIDMgrHelper::DeleteDB(7), ID_GROUP_LOADED);
    EXPECT_EQ(IDMgrHelper::CreateDB(7, 10, 2, 3, 9), ID_DB_EXISTS);
    for (const char* name : {"Dir.bin", "378Table.bin", "1ToNT.bin"}) EXPECT_TRUE(fsys::exists(Set(7, name)));
    // Only the manager of the helper's own back end serves the group.
    IDMgr* own;
    TarnicIDMgr* matcher;
    ASSERT_EQ(IDMgrHelper::ManagerForGroup(7, own), ID_OK);
    ASSERT_EQ(TarnicIDMgrHelper::ManagerForGroup(7, matcher), ID_OK);
    // The call succeeds in both cases; a null manager means only that this back end does not hold
    // the group. Callers therefore have to check the pointer besides the result.
    EXPECT_EQ(own, heldByMatcher ? nullptr : g_p12N);
    EXPECT_EQ(matcher, heldByMatcher ? g_p12NTarnic : nullptr);
    // The reset deletes the manager that held the group, so that the next round has one holder
    // only. The start afterwards lists group 7 again from the disk.
    idmgrtest::ResetAll();
    ASSERT_EQ(idmgrtest::StartBoth(&fs, root.path()), 0);
  }
  EXPECT_EQ(IDMgrHelper::DeleteDB(7), ID_OK);
  EXPECT_FALSE(fsys::exists(Set(7)));
  EXPECT_TRUE(CachedIds().empty());
  // The entry's 36 bytes stay after the deletion. The restart below shows that such a freed entry
  // is not taken for a group.
  EXPECT_EQ(fsys::file_size(root.path() + "/GroupDir.bin"), 8u + 36u);
  ASSERT_EQ(idmgrtest::StartBoth(&fs, root.path()), 0);
  EXPECT_TRUE(CachedIds().empty());
}

TEST_F(MgrFixture, EitherBackEndRemovesAllFourNames) {
  for (bool matcher : {false, true}) {
    ASSERT_EQ(IDMgrHelper::CreateDB(7, 10, 2, 3, 9), ID_OK);
    ASSERT_EQ(IDMgrHelper::CreateDB(8, 10, 2, 3, 9), ID_OK);
    // A group of one back end is given a table of the other. Deletion has to know the foreign name
    // too, since a leftover file would keep the folder from being removed.
    idtest::WriteFile(Set(7, "TarnicPropRecordTable.bin"), {0});
    EXPECT_EQ(Delete(matcher, 7), ID_OK);
    EXPECT_FALSE(fsys::exists(Set(7)));
    EXPECT_EQ(CachedIds(), std::vector<uint32_t>{8});
    EXPECT_EQ(Delete(!matcher, 8), ID_OK);
  }
}

TEST_F(MgrFixture, GroupsAreServedFromTheirFiles) {
  ASSERT_EQ(IDMgrHelper::CreateDB(7, 10, 2, 3, 9), ID_OK);
  ASSERT_EQ(IDMgrHelper::CreateDB(8, 10, 2, 3, 12), ID_OK);
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(9, 10, 2, 3, 0x11), ID_OK);
  IDGroupFiles files;
  ASSERT_EQ(IDMgrHelper::OpenGroupFiles(7, kIDTable378 | kIDTable1ToN, files), ID_OK);
  EXPECT_EQ(files.directory->GetNumUsers(), 10u);
  EXPECT_NE(files.table378, nullptr);
  EXPECT_NE(files.table1ToN, nullptr);
  // A verification-only group has no 1:N table to open.
  ASSERT_EQ(IDMgrHelper::OpenGroupFiles(8, kIDTable378 | kIDTable1ToN, files), ID_OK);
  // The table was asked for and the call still succeeds, so whoever opens a group must test the
  // pointer and not rely on the result.
  EXPECT_EQ(files.table1ToN, nullptr);
  ASSERT_EQ(TarnicIDMgrHelper::OpenGroupFiles(9, kIDTableTarnic, files), ID_OK);
  EXPECT_NE(files.tableTarnic, nullptr);
  // A missing table is damage; a missing, empty or foreign directory.
  fsys::remove(Set(7, "1ToNT.bin"));
  EXPECT_EQ(IDMgrHelper::OpenGroupFiles(7, kIDTable378 | kIDTable1ToN, files), ID_FILE);
  // The object still held group 9's files from the call before. A failed open leaves it without a
  // directory, so stale files cannot be read as the new group's.
  EXPECT_EQ(files.directory, nullptr);
  EXPECT_EQ(IDMgrHelper::OpenGroupFiles(6, 0, files), ID_DB_DOESNT_EXIST);
  EXPECT_EQ(IDMgrHelper::OpenGroupFiles(2147483648u, 0, files), ID_DB_DOESNT_EXIST);
  auto dir = testsupport::readFileBytes(Set(8, "Dir.bin"));
  // The first byte is the low byte of the directory's version. With 2 in it the file keeps its
  // right size and differs in nothing but the version.
  dir[0] = 2;
  idtest::WriteFile(Set(8, "Dir.bin"), dir);
  EXPECT_EQ(IDMgrHelper::OpenGroupFiles(8, 0, files), ID_FILE);
  // Found damaged, it stays so for every call until the root is set again.
  uint32_t flags = 0;
  EXPECT_EQ(IDMgrHelper::GetDBFlags(8, flags), ID_FILE);
  dir[0] = 1;
  idtest::WriteFile(Set(8, "Dir.bin"), dir);
  // The file is correct again on disk, but the verdict is remembered. Repairing a group folder
  // therefore needs the root to be set again, as the next lines do.
  EXPECT_EQ(IDMgrHelper::OpenGroupFiles(8, 0, files), ID_FILE);
  ASSERT_EQ(idmgrtest::StartBoth(&fs, root.path()), 0);
  EXPECT_EQ(IDMgrHelper::OpenGroupFiles(8, 0, files), ID_OK);
  // An empty directory is damage too.
  idtest::WriteFile(Set(8, "Dir.bin"), {});
  // The group opened without complaint just before, so the directory is examined at each opening
  // and not just when the root is set.
  EXPECT_EQ(IDMgrHelper::OpenGroupFiles(8, 0, files), ID_FILE);
}

TEST_F(MgrFixture, NotifierAndRelease) {
  // Only the address is used, to see the context pointer come back unchanged; the value is never
  // read.
  int payload;
  void* back = nullptr;
  EXPECT_EQ(TarnicIDMgrHelper::SetNotifier(&progress, &payload), ID_OK);
  EXPECT_EQ(TarnicIDMgrHelper::GetNotifier(back), &progress);
  EXPECT_EQ(back, &payload);
  // The notifier was set on the matcher's helper alone, so the other helper must still have none.
  EXPECT_EQ(IDMgrHelper::GetNotifier(back), nullptr);
  ASSERT_EQ(IDMgrHelper::CreateDB(7, 1, 1, 1, 12), ID_OK);
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(8, 1, 1, 1, 0x11), ID_OK);
  EXPECT_EQ(CachedIds(), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(TarnicIDMgrHelper::ReleaseTarnicIDMgrHelper(), ID_OK);
  // Group 7 was made by the other helper and disappears as well: the list is shared, and releasing
  // either helper empties it for both. The files stay, so the next start lists both groups again.
  EXPECT_TRUE(CachedIds().empty());
  ASSERT_EQ(idmgrtest::StartBoth(&fs, root.path()), ID_OK);
  EXPECT_EQ(CachedIds(), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(IDMgrHelper::ReleaseIDMgrHelper(), ID_OK);
  EXPECT_TRUE(CachedIds().empty());
}

TEST_F(MgrFixture, FileHelpers) {
  const std::string empty = root.path() + "/empty";
  idtest::WriteFile(empty, {});
  std::vector<unsigned char> buffer;
  uint64_t size = 5;
  // An empty file is a failure, just like a missing one, so a successful read has at least one
  // byte.
  EXPECT_FALSE(IDMgrHelper::ReadFileStream(empty.c_str(), buffer, size));
  EXPECT_FALSE(IDMgrHelper::ReadFileStream((root.path() + "/none").c_str(), buffer, size));
  idtest::WriteFile(empty, {4, 5, 6});
  ASSERT_TRUE(TarnicIDMgrHelper::ReadFileStream(empty.c_str(), buffer, size));
  EXPECT_EQ(buffer, (std::vector<unsigned char>{4, 5, 6}));
  EXPECT_EQ(size, 3u);
  // reads + 1 picks the very next read. The buffer still holds three bytes from the success before
  // and must come back empty, so that a failed read leaves no old content.
  fs.failRead = fs.reads + 1;
  EXPECT_FALSE(IDMgrHelper::ReadFileStream(empty.c_str(), buffer, size));
  EXPECT_TRUE(buffer.empty());

  const std::string zeros = root.path() + "/zeros";
  fs.writeSizes.clear();
  ASSERT_TRUE(IDMgrHelper::WriteFile(zeros.c_str(), nullptr, 40000));
  // Data goes out in pieces of at most 16384 bytes: 40000 is two full pieces and a rest of 7232. A
  // null source is allowed together with a size.
  EXPECT_EQ(fs.writeSizes, (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_EQ(fsys::file_size(zeros), 40000u);
  fs.writeSizes.clear();
  fs.writes = 0;
  fs.failWrite = 2;
  EXPECT_FALSE(IDMgrHelper::WriteFile(zeros.c_str(), nullptr, 40000));
  // The service logs a size before it fails the write, so two entries mean that the second piece
  // was tried and the third was not.
  EXPECT_EQ(fs.writeSizes, (std::vector<size_t>{16384, 16384}));
  fs.failWrite = 0;

  EXPECT_EQ(IDMgrHelper::GetFileSize(nullptr), -1);
  FILE* file;
  ASSERT_TRUE(IDMgrHelper::OpenFile(empty.c_str(), file));
  // The position is moved off the start first, so that the checks can show that measuring the size
  // puts it back where it was.
  ASSERT_EQ(fs.fseek(file, 2, SEEK_SET), 0);
  EXPECT_EQ(IDMgrHelper::GetFileSize(file), 3);
  EXPECT_EQ(fs.ftell(file), 2);
  IDMgrHelper::CloseFile(file);
  IDMgrHelper::CloseFile(nullptr);
  EXPECT_TRUE(IDMgrHelper::CreateSetFolder(12));
  EXPECT_TRUE(fsys::is_directory(Set(12)));
}

TEST_F(MgrFixture, RootPath) {
  // 983 characters in folders of at most 200.
  std::string longest = root.path();
  while (longest.size() < 983) {
    const size_t left = 983 - longest.size() - 1;
    // A folder name of 200 needs a slash as well. With 201 characters left, taking 200 would leave
    // room for a slash and no name after it; taking 150 leaves 51, which the next round fills with
    // a slash and 50 characters.
    longest += "/" + std::string(left > 200 && left < 202 ? 150 : std::min<size_t>(left, 200), 'r');
  }
  ASSERT_EQ(longest.size(), 983u);
  // Only the parent is created here, so the success below shows that SetRootPath makes the last
  // folder itself.
  fsys::create_directories(fsys::path(longest).parent_path());
  EXPECT_EQ(IDMgrHelper::SetRootPath(longest.c_str()), ID_OK);
  // The longest id on the longest root gives the longest paths to build, so the length limit has
  // to leave room for both.
  EXPECT_EQ(IDMgrHelper::CreateDB(2147483647u, 1, 1, 1, 12), ID_OK);
  EXPECT_EQ(TarnicIDMgrHelper::SetRootPath(longest.c_str()), ID_OK);
  EXPECT_EQ(TarnicIDMgrHelper::DeleteDB(2147483647u), ID_OK);
  const std::string tooLong = longest + "r";
  for (const char* bad : {tooLong.c_str(), "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(IDMgrHelper::SetRootPath(bad), ID_PARAMETER);
    EXPECT_EQ(TarnicIDMgrHelper::SetRootPath(bad), ID_PARAMETER);
  }
  IDMgr own(_K600_SENSOR_TYPE::Tellis, &fs);
  TarnicIDMgr matcher(_K600_SENSOR_TYPE::Tellis, &fs);
  EXPECT_EQ(own.SetRootPath(nullptr), ID_PARAMETER);
  EXPECT_EQ(matcher.SetRootPath(tooLong.c_str()), ID_PARAMETER);
  // Setting the root through a manager lands in its helper's static folder, so the two cannot work
  // on different roots.
  EXPECT_EQ(own.SetRootPath(root.path().c_str()), ID_OK);
  EXPECT_STREQ(IDMgrHelper::m_strDBFolder, root.path().c_str());

  // A group directory cut short is damaged and left as it is, unless beside it lies the whole
  // temporary file of an earlier version's making, which only a kill inside that leaves: it is
  // then made anew from the group folders, never empty over a group that is there. An
  // unusable one is refused.
  const std::string gd = root.path() + "/GroupDir.bin", tmp = root.path() + "/GroupDir.tmp";
  ASSERT_EQ(IDMgrHelper::CreateDB(7, 1, 1, 1, 12), ID_OK);
  const auto listed = testsupport::readFileBytes(gd);
  // 0, 4 and 7 bytes are all shorter than the 8-byte header: nothing at all, the version alone,
  // and one byte too few.
  for (size_t cut : {0u, 4u, 7u}) {
    auto bytes = idtest::GroupDirImage(1, 0, {});
    bytes.resize(cut);
    idtest::WriteFile(gd, bytes);
    EXPECT_EQ(IDMgrHelper::SetRootPath(root.path().c_str()), ID_FILE);
    // Refusing must not repair: the damaged bytes are the same afterwards, so the state found
    // stays there to be looked at.
    EXPECT_EQ(testsupport::readFileBytes(gd), bytes);
    EXPECT_FALSE(fsys::exists(tmp));
    // The same cut directory is now accepted, and the only change is the complete temporary file
    // beside it. Group 7 comes back from its folder, and the rebuilt file equals the one saved
    // before the damage.
    idtest::WriteFile(tmp, idtest::GroupDirImage(1, 0, {}));
    EXPECT_EQ(IDMgrHelper::SetRootPath(root.path().c_str()), ID_OK);
    EXPECT_EQ(CachedIds(), std::vector<uint32_t>{7});
    EXPECT_EQ(testsupport::readFileBytes(gd), listed);
    EXPECT_FALSE(fsys::exists(tmp));
  }
  idtest::WriteFile(gd, idtest::GroupDirImage(1, 1, {{1, 7}}));
  ASSERT_EQ(IDMgrHelper::SetRootPath(root.path().c_str()), ID_OK);
  EXPECT_EQ(CachedIds(), std::vector<uint32_t>{7});
  idtest::WriteFile(gd, idtest::GroupDirImage(2, 0, {}));
  EXPECT_EQ(IDMgrHelper::SetRootPath(root.path().c_str()), ID_FILE);
  EXPECT_TRUE(CachedIds().empty());
  // A directory of version 2 keeps its 8 bytes: an unknown version is refused and not written over
  // with a fresh version 1 list.
  EXPECT_EQ(testsupport::readFileBytes(gd).size(), 8u);

  // No group directory and none can be made (its temporary file cannot be written): 13, and
  // no temporary file is left; made but it cannot be opened: 21.
  for (auto failing : {std::make_pair(std::string("GroupDir.tmp"), ID_FILE),
                       std::make_pair(std::string("GroupDir.bin"), ID_INTERNAL)}) {
    fsys::remove(gd);
    // Matching by suffix tells the two stages apart. Failing the .tmp name stops the making;
    // failing the .bin name lets the file be made and put in place and stops the opening that
    // follows.
    fs.failOpenSuffix = failing.first;
    EXPECT_EQ(IDMgrHelper::SetRootPath(root.path().c_str()), failing.second);
    EXPECT_TRUE(CachedIds().empty());
    EXPECT_FALSE(fsys::exists(tmp));
  }
  fs.failOpenSuffix.clear();
  // Here the temporary file opens but its first write fails. Neither name may be left, or the next
  // start would find a half-made directory.
  fs.failWrite = fs.writes + 1;
  fsys::remove(gd);
  EXPECT_EQ(IDMgrHelper::SetRootPath(root.path().c_str()), ID_FILE);
  EXPECT_FALSE(fsys::exists(tmp));
  EXPECT_FALSE(fsys::exists(gd));
  fs.failWrite = 0;
}

// ---- parameters

TEST(MgrParameters, DefaultsByBackEndAndSensor) {
  struct Case {
    _K600_SENSOR_TYPE sensor;
    uint32_t own, matcher;  // level 3 thresholds
  };
  // The own back end's threshold is 32500 whatever the sensor, while the matcher's depends on it.
  // Values without a name are covered too: 7 gets the same 32500 as None, and 8 the same 26368 as
  // the Quenby pair.
  const Case cases[] = {
      {_K600_SENSOR_TYPE::Tellis, 32500, 27584},     {_K600_SENSOR_TYPE::TellisCRSN, 32500, 27584},
      {_K600_SENSOR_TYPE::Quenby, 32500, 26368},     {_K600_SENSOR_TYPE::QuenbySA, 32500, 26368},
      {_K600_SENSOR_TYPE::None, 32500, 32500},       {_K600_SENSOR_TYPE(7), 32500, 32500},
      {_K600_SENSOR_TYPE(8), 32500, 26368},
  };
  FileServiceWin32 fs;
  for (const Case& c : cases) {
    SCOPED_TRACE(uint32_t(c.sensor));
    idmgrtest::ResetAll();
    IDMgrHelper::SetFileService(c.sensor, &fs);
    TarnicIDMgrHelper::SetFileService(c.sensor, &fs);
    IDSecurityParameters own, matcher;
    ASSERT_EQ(IDMgrHelper::GetSecurityParameters(&own), ID_OK);
    ASSERT_EQ(TarnicIDMgrHelper::GetSecurityParameters(&matcher), ID_OK);
    EXPECT_EQ(own.nWords[8], c.own);
    EXPECT_EQ(matcher.nWords[8], c.matcher);
    // The first eight words do not depend on sensor or back end; only word 8, the threshold,
    // differs between the sets.
    EXPECT_EQ((std::vector<uint32_t>(own.nWords, own.nWords + 8)),
              (std::vector<uint32_t>{45, 1, 8000, 180, 10, 0, 1, 2}));
    EXPECT_EQ(own.bFinalCoarseStage, 1);
    IDParameters id;
    IDConfigParameters cfg;
    ASSERT_EQ(TarnicIDMgrHelper::GetIDParameters(&id), ID_OK);
    ASSERT_EQ(IDMgrHelper::GetConfigParameters(&cfg), ID_OK);
    EXPECT_EQ(std::vector<uint32_t>(id.nWords, id.nWords + 5), (std::vector<uint32_t>{3, 24, 0, 0, 0}));
    // Word 0 is the number of templates a member takes, so 1000 is the split that the loading
    // tests start from.
    EXPECT_EQ(std::vector<uint32_t>(cfg.nWords, cfg.nWords + 4), (std::vector<uint32_t>{1000, 0, 0, 0}));
  }
  idmgrtest::ResetAll();
}

TEST(MgrParameters, FamilyTablesByLevel) {
  const uint32_t legacy[] = {15000, 25000, 29000, 32500, 33000, 29000, 29000};
  const uint32_t rqxx[] = {21676, 22833, 25331, 26368, 29259, 25331, 25331};
  const uint32_t k7x[] = {24146, 25218, 27167, 27584, 28141, 27167, 27167};
  for (uint32_t level : {0u, 1u, 2u, 3u, 4u, 5u, 1000u}) {
    // Levels 0 to 5 have a place of their own in the lists above; anything higher falls to the
    // last place, which in each table equals levels 2 and 5.
    const uint32_t i = level > 5 ? 6 : level;
    EXPECT_EQ(IDDefaultParams::GetLegacySecurityParameters(level).nWords[8], legacy[i]);
    EXPECT_EQ(IDDefaultParams::GetRQXXSecurityParameters(level).nWords[8], rqxx[i]);
    EXPECT_EQ(IDDefaultParams::GetK7XSecurityParameters(level).nWords[8], k7x[i]);
    // Tellis with false gives the legacy table, although the matcher's defaults for that sensor
    // come from the K7X one. The sensor alone does not decide the family.
    EXPECT_EQ(IDDefaultParams::GetSecurityParameters(_K600_SENSOR_TYPE::Tellis, false, level).nWords[8], legacy[i]);
    const IDSecurityParameters p = IDDefaultParams::GetK7XSecurityParameters(level);
    // Level 4 differs in more than its threshold: words 1 and 4 are doubled as well, and word 1
    // also scales the members' candidate lists.
    EXPECT_EQ(p.nWords[1], level == 4 ? 2u : 1u);
    EXPECT_EQ(p.nWords[4], level == 4 ? 20u : 10u);
  }
}

TEST(MgrParameters, SettingThroughHelpersAndManagers) {
  FileServiceWin32 fs;
  idmgrtest::ResetAll();
  IDMgrHelper::SetFileService(_K600_SENSOR_TYPE::QuenbySA, &fs);
  TarnicIDMgrHelper::SetFileService(_K600_SENSOR_TYPE::QuenbySA, &fs);
  // Level 0 is a valid level and not a request for the default: the thresholds become 15000 and
  // 21676, the first entries of the two families.
  IDParameters id{{0, 24, 0, 0, 0}};
  ASSERT_EQ(IDMgrHelper::SetIDParameters(_K600_SENSOR_TYPE::QuenbySA, &id), ID_OK);
  ASSERT_EQ(TarnicIDMgrHelper::SetIDParameters(_K600_SENSOR_TYPE::QuenbySA, &id), ID_OK);
  IDSecurityParameters own, matcher;
  IDMgrHelper::GetSecurityParameters(&own);
  TarnicIDMgrHelper::GetSecurityParameters(&matcher);
  EXPECT_EQ(own.nWords[8], 15000u);
  EXPECT_EQ(matcher.nWords[8], 21676u);

  // Refused: level 5, null records, no candidates; nothing changes.
  IDParameters five{{5, 1, 2, 3, 4}};
  EXPECT_EQ(IDMgrHelper::SetIDParameters(_K600_SENSOR_TYPE::QuenbySA, &five), ID_PARAMETER);
  EXPECT_EQ(TarnicIDMgrHelper::SetIDParameters(_K600_SENSOR_TYPE::QuenbySA, nullptr), ID_PARAMETER);
  IDSecurityParameters none = own;
  none.nWords[7] = 0;
  // The threshold is changed along with the refused word, so a setter that stored part of the
  // record before refusing it would be caught by the 15000 below.
  none.nWords[8] = 1;
  EXPECT_EQ(IDMgrHelper::SetSecurityParameters(&none), ID_PARAMETER);
  EXPECT_EQ(TarnicIDMgrHelper::SetSecurityParameters(&none), ID_PARAMETER);
  EXPECT_EQ(IDMgrHelper::GetSecurityParameters(nullptr), ID_PARAMETER);
  EXPECT_EQ(IDMgrHelper::SetConfigParameters(nullptr), ID_PARAMETER);
  IDParameters idNow;
  IDSecurityParameters now;
  IDMgrHelper::GetIDParameters(&idNow);
  IDMgrHelper::GetSecurityParameters(&now);
  EXPECT_EQ(idNow.nWords[0], 0u);
  EXPECT_EQ(now.nWords[8], 15000u);
  EXPECT_EQ(now.nWords[7], 2u);

  // Level 4, then a later SetFileService keeps the values.
  IDParameters four{{4, 24, 0, 0, 0}};
  ASSERT_EQ(TarnicIDMgrHelper::SetIDParameters(_K600_SENSOR_TYPE::QuenbySA, &four), ID_OK);
  // A different sensor is passed on purpose. The threshold stays 29259, the level 4 value chosen
  // under QuenbySA, so replacing the file service does not load defaults again.
  TarnicIDMgrHelper::SetFileService(_K600_SENSOR_TYPE::Tellis, &fs);
  TarnicIDMgrHelper::GetSecurityParameters(&matcher);
  EXPECT_EQ(matcher.nWords[1], 2u);
  EXPECT_EQ(matcher.nWords[4], 20u);
  EXPECT_EQ(matcher.nWords[8], 29259u);

  // Security values set before the ID parameters are lost.
  IDSecurityParameters custom = own;
  custom.nWords[8] = 12345;
  ASSERT_EQ(IDMgrHelper::SetSecurityParameters(&custom), ID_OK);
  // Setting the ID parameters loads the level's whole security set, here level 0 with 15000.
  // Custom security values must therefore be set after them.
  ASSERT_EQ(IDMgrHelper::SetIDParameters(_K600_SENSOR_TYPE::QuenbySA, &id), ID_OK);
  IDMgrHelper::GetSecurityParameters(&now);
  EXPECT_EQ(now.nWords[8], 15000u);

  // A new manager starts from the helper's values, set while none existed.
  custom.nWords[8] = 23456;
  IDConfigParameters cfg{{500, 1, 2, 3}};
  ASSERT_EQ(IDMgrHelper::SetSecurityParameters(&custom), ID_OK);
  ASSERT_EQ(IDMgrHelper::SetConfigParameters(&cfg), ID_OK);
  // The manager is made only after both sets were stored, so it has to copy the helper's values
  // when it is constructed.
  g_p12N = new IDMgr(_K600_SENSOR_TYPE::QuenbySA, &fs);
  g_p12N->GetSecurityParameters(&now);
  EXPECT_EQ(now.nWords[8], 23456u);
  IDConfigParameters cfgNow;
  g_p12N->GetConfigParameters(&cfgNow);
  EXPECT_EQ(cfgNow.nWords[0], 500u);

  // Changes reach the manager; the helpers' getters read their own copy.
  ASSERT_EQ(IDMgrHelper::SetIDParameters(_K600_SENSOR_TYPE::QuenbySA, &four), ID_OK);
  g_p12N->GetSecurityParameters(&now);
  EXPECT_EQ(now.nWords[8], 33000u);
  custom.nWords[8] = 777;
  // Values travel one way: a helper's setter also updates its manager, but a change made on the
  // manager stays there. The helper goes on answering 33000, the level 4 value.
  ASSERT_EQ(g_p12N->SetSecurityParameters(&custom), ID_OK);
  IDMgrHelper::GetSecurityParameters(&now);
  EXPECT_EQ(now.nWords[8], 33000u);
  EXPECT_EQ(g_p12N->SetSecurityParameters(&none), ID_PARAMETER);
  g_p12N->GetSecurityParameters(&now);
  EXPECT_EQ(now.nWords[8], 777u);
  g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::QuenbySA, &fs);
  EXPECT_EQ(g_p12NTarnic->SetSecurityParameters(&none), ID_PARAMETER);
  EXPECT_EQ(g_p12NTarnic->SetSecurityParameters(&custom), ID_OK);
  // Deletes both global managers, which were constructed with the address of the local file
  // service, before that service goes out of scope.
  idmgrtest::ResetAll();
}

TEST(MgrParameters, AManagerReplacesItsHelpersFileService) {
  testsupport::TempDir root;
  idmgrtest::TestFileService first, second;
  idmgrtest::ResetAll();
  ASSERT_EQ(idmgrtest::StartBoth(&first, root.path()), 0);
  // Constructing a manager also hands its file service to the helper of the same back end. The
  // counts below show later creations writing through the second service.
  g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, &second);
  EXPECT_EQ(IDMgr::GetInstance(), g_p12N);
  EXPECT_EQ(g_p12N->GetGroupID(), -1);
  uint32_t loaded;
  EXPECT_EQ(g_p12N->GetCurrentlyLoadedGroupID(loaded), ID_DB_NOT_LOADED);
  // The start has already written through the first service, so both counts are cleared to leave
  // just the writes of the two creations.
  first.writes = second.writes = 0;
  ASSERT_EQ(IDMgrHelper::CreateDB(7, 1, 1, 1, 12), ID_OK);
  EXPECT_EQ(first.writes, 0);
  EXPECT_GT(second.writes, 0);
  // The other back end keeps its own.
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(8, 1, 1, 1, 0x11), ID_OK);
  EXPECT_GT(first.writes, 0);
  // Both services are locals that managers or helpers have been given, so everything is reset
  // while they still exist.
  idmgrtest::ResetAll();
}

// A member that only remembers its candidate list size.
class SizeMember : public IOpalOneToN {
 public:
  // Counts living members through an int that outlasts them, so that the test can see who destroys
  // them after the manager is gone.
  explicit SizeMember(int* alive) : alive_(alive) { ++*alive_; }
  ~SizeMember() override { --*alive_; }
  uint32_t SetCandidateListSize(uint32_t size) override {
    // The parameter hides the field of the same name, so this-> is needed for the value to be
    // stored.
    this->size = size;
    return 0;
  }
  // The remaining overrides exist only so that the class can be instantiated; each does nothing
  // and returns 0.
  uint32_t InitEnrollment(const L1NInit*) override { return 0; }
  uint32_t FinalizeEnrollment() override { return 0; }
  uint32_t EnrollL1N(const unsigned char*, uint64_t, uint32_t) override { return 0; }
  uint32_t Enroll378A(const unsigned char*, uint64_t, uint32_t, unsigned char**, uint16_t*) override { return 0; }
  uint32_t Enroll378(const unsigned char*, uint64_t, uint32_t, uint32_t, uint32_t, unsigned char*, uint64_t,
                     uint16_t*) override { return 0; }
  uint32_t Enroll378(const unsigned char*, uint64_t, uint32_t, unsigned char**, uint16_t*) override { return 0; }
  uint32_t Enroll378(const unsigned char* const[3], const uint64_t[3], uint32_t, unsigned char**,
                     uint16_t*) override { return 0; }
  uint32_t DeactivateUser(uint32_t) override { return 0; }
  uint32_t Identify(const unsigned char*, uint64_t, uint32_t*, int32_t*, uint32_t*) override { return 0; }
  uint32_t GetDiagnostics(L1NDiag*) override { return 0; }
  uint32_t WriteEnrollmentTable(const char*, uint32_t) override { return 0; }
  uint32_t SetDebugLevel(const char*, uint32_t) override { return 0; }
  uint32_t size = 0;

 private:
  int* alive_;
};

TEST(MgrParameters, SecurityParametersSizeTheMembersLists) {
  FileServiceWin32 fs;
  idmgrtest::ResetAll();
  int alive = 0;
  {
    IDMgr manager(_K600_SENSOR_TYPE::Tellis, &fs);
    // The manager takes over this array and the three members in it, so the test must not delete
    // them. The second array keeps typed pointers for reading the sizes.
    IOpalOneToN** members = new IOpalOneToN*[3];
    SizeMember* m[3];
    for (int k = 0; k < 3; ++k) members[k] = m[k] = new SizeMember(&alive);
    manager.AttachMembersForTest(members, 3, 2500, 1000);
    IDSecurityParameters p = IDDefaultParams::GetLegacySecurityParameters(3);
    // 2500 templates at 1000 a member give 1000, 1000 and 500. Word 1 multiplies one percent of
    // each: 10, 10, 5 at first, then 20, 20, 10 on the same members, without a load in between.
    for (uint32_t word1 : {1u, 2u}) {
      p.nWords[1] = word1;
      ASSERT_EQ(manager.SetSecurityParameters(&p), ID_OK);
      EXPECT_EQ((std::vector<uint32_t>{m[0]->size, m[1]->size, m[2]->size}),
                (std::vector<uint32_t>{10 * word1, 10 * word1, 5 * word1}));
    }
    // Through the helper, and from the new level's set.
    g_p12N = &manager;
    IDParameters four{{4, 24, 0, 0, 0}};
    ASSERT_EQ(IDMgrHelper::SetIDParameters(_K600_SENSOR_TYPE::Tellis, &four), ID_OK);
    // Level 4 brings word 1 = 2 with it, so the last member with its 500 templates gets 5 x 2 =
    // 10.
    EXPECT_EQ(m[2]->size, 10u);
    // The manager is a local, but ResetAll deletes whatever the global points to. It has to be
    // cleared here, or the object would be destroyed twice.
    g_p12N = nullptr;
    EXPECT_EQ(alive, 3);
  }
  // The destructor destroyed every member.
  EXPECT_EQ(alive, 0);
  idmgrtest::ResetAll();
}

TEST(MgrParameters, CandidateListSizes) {
  struct Case {
    uint32_t templates, perMember, word1;
    std::vector<uint32_t> sizes;
  };
  // The sizes fit one percent of a member's templates times word 1, and never less than 2: 120
  // templates give 2, and so does a word 1 of 0. No templates, or none allowed a member, give an
  // empty list without a division by zero. The last case would overflow 32 bits and is held at the
  // highest value.
  const Case cases[] = {
      {2500, 1000, 1, {10, 10, 5}}, {2500, 1000, 2, {20, 20, 10}}, {120, 1000, 1, {2}},
      {0, 1000, 1, {}},             {10, 0, 1, {}},                {3000, 1000, 0, {2, 2, 2}},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, {0xFFFFFFFFu}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IDCandidateListSizes(c.templates, c.perMember, c.word1), c.sizes) << c.templates << "/" << c.word1;
}

// The base's slot order, read from the Itanium ABI form of pointers to virtual members
// (1 + the slot's byte offset); the destructor's two entries come first.
TEST(MgrInterface, VirtualSlotsInOrder) {
  // Generic, so that one lambda takes members of any signature. On a 64-bit build slot 2 lies at
  // byte offset 16 and is stored as 17; taking off 1 and dividing by 8 gives 2 again.
  auto slot = [](auto member) {
    uintptr_t words[2];
    // The copy below takes two words, and only the first is used for the slot. On a platform with
    // another layout of such pointers this stops the build, if the size differs.
    static_assert(sizeof member == sizeof words, "a pointer to member is two words");
    std::memcpy(words, &member, sizeof words);
    return (words[0] - 1) / sizeof(void*);
  };
  // Slots 0 and 1 belong to the destructor, so the first method is at 2. Adding a virtual method
  // to the base anywhere but at the end moves those after it and breaks this list.
  EXPECT_EQ(slot(&ILib1ToN::SetGroupID), 2u);
  EXPECT_EQ(slot(&ILib1ToN::GetCurrentlyLoadedGroupID), 3u);
  EXPECT_EQ(slot(&ILib1ToN::Identify), 4u);
  EXPECT_EQ(slot(&ILib1ToN::IdentifyInternal), 5u);
  EXPECT_EQ(slot(&ILib1ToN::GetUserHeaderByLogicalIndex), 6u);
  EXPECT_EQ(slot(&ILib1ToN::GetTotalNumberOfRecords), 7u);
  EXPECT_EQ(slot(&ILib1ToN::Flush), 8u);
  // The managers keep the base's slots: their members are reached through it.
  ILib1ToN* m = new IDMgr(_K600_SENSOR_TYPE::Tellis, nullptr);
  uint32_t group;
  EXPECT_EQ(m->GetCurrentlyLoadedGroupID(group), ID_DB_NOT_LOADED);
  // Deleting through the base pointer relies on the virtual destructor, whose two entries lead the
  // slots counted above.
  delete m;
  // Constructing the manager also passed its null file service on to the helper, so the static
  // state is reset for the tests that follow.
  idmgrtest::ResetAll();
}

}  // namespace READER_UNITY_ID
