// Group creation and deletion survive a kill at any point: after the root is set again every
// listed group has all its files at full size, every finished creation is listed, and what the
// killed operation left is finished or removed, so no folder but the listed groups' is left
// and every other id is made again at once. Writers are ended inside each write in turn, and by
// SIGKILL at seeded moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "engine/runtime/ByteReader.h"
#include "engine/tests/identification/kill_writer.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "testsupport/child_process.h"
#include "testsupport/files.h"

namespace READER_UNITY_ID {

namespace fsys = std::filesystem;

struct Op {
  bool create;
  bool matcher;
  uint32_t group, users, fingers, instances, flags;
};

int32_t RunOp(const Op& op) {
  if (op.create)
    return op.matcher ? TarnicIDMgrHelper::CreateDB(op.group, op.users, op.fingers, op.instances, op.flags)
                      : IDMgrHelper::CreateDB(op.group, op.users, op.fingers, op.instances, op.flags);
  return op.matcher ? TarnicIDMgrHelper::DeleteDB(op.group) : IDMgrHelper::DeleteDB(op.group);
}

// Both back ends, with and without a 1:N table, and deletions of each.
const std::vector<Op> kFixedScript{
    {true, false, 1, 4, 2, 3, 9},     {true, false, 2, 4, 2, 3, 12},  {true, true, 3, 4, 2, 3, 0x11},
    {false, false, 1, 0, 0, 0, 0},    {true, true, 4, 4, 2, 3, 0x15}, {false, true, 3, 0, 0, 0, 0},
    {true, false, 5, 4, 2, 1, 1},     {false, true, 2, 0, 0, 0, 0},
};

// A seeded script; the groups it creates are large enough for a kill to land inside a table.
std::vector<Op> SeededScript(uint32_t seed, size_t steps) {
  std::mt19937 rng(seed);
  std::vector<Op> ops;
  std::vector<Op> live;
  uint32_t next = 1;
  while (ops.size() < steps) {
    if (!live.empty() && rng() % 3 == 0) {
      const size_t k = rng() % live.size();
      ops.push_back({false, rng() % 2 == 0, live[k].group, 0, 0, 0, 0});
      live.erase(live.begin() + std::ptrdiff_t(k));
    } else {
      const bool matcher = rng() % 2 == 0;
      const uint32_t ownFlags[] = {9, 12, 1}, matcherFlags[] = {0x11, 0x15};
      const uint32_t flags = matcher ? matcherFlags[rng() % 2] : ownFlags[rng() % 3];
      ops.push_back({true, matcher, next++, 40, 2, 3, flags});
      live.push_back(ops.back());
    }
  }
  return ops;
}

// The groups listed after the first `done` operations.
std::map<uint32_t, Op> Listed(const std::vector<Op>& ops, size_t done) {
  std::map<uint32_t, Op> groups;
  for (size_t k = 0; k < done && k < ops.size(); ++k)
    if (ops[k].create)
      groups[ops[k].group] = ops[k];
    else
      groups.erase(ops[k].group);
  return groups;
}

uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const uint64_t size = fsys::file_size(path, ec);
  return ec ? ~uint64_t(0) : size;
}

// Whether the group's files are all there at full size, with a version-1 directory.
bool Whole(const std::string& root, uint32_t group, const IDDirectoryHdr& h) {
  const std::string set = root + "/Set" + std::to_string(group) + "/";
  const uint64_t records = uint64_t(h.nUsers) * h.nFingersPerUser;
  const auto dir = testsupport::readFileBytes(set + "Dir.bin");
  if (dir.size() != 28 + 34 * records || QN::ByteReader(dir.data(), dir.size()).Le32At(0) != 1) return false;
  if ((h.nFlags & kIDFlagMatcherBackEnd) != 0) return FileSize(set + "TarnicPropRecordTable.bin") == records * h.nInstancesPerFinger * 2440;
  if (FileSize(set + "378Table.bin") != records * h.nInstancesPerFinger * 512) return false;
  if ((h.nFlags & kIDFlagVerifyOnly) != 0) return true;
  const uint64_t enrolls = (h.nFlags & kIDFlagGeneralize) != 0 && h.nInstancesPerFinger > 1 ? 1 : h.nInstancesPerFinger;
  return FileSize(set + "1ToNT.bin") == records * enrolls * 2008;
}

// The checks after a kill during operation `killed` (ops before it finished): once the root is
// set again, every listed group is whole, every finished operation holds, the one under way is
// done or not, and nothing else is left in the root; every id not listed is made again at once.
void CheckAfterKill(const std::string& root, const std::vector<Op>& ops, size_t killed) {
  SCOPED_TRACE("killed in operation " + std::to_string(killed));
  FileServiceWin32 fs;
  idmgrtest::ResetAll();
  ASSERT_EQ(idmgrtest::StartBoth(&fs, root), ID_OK);
  const auto before = Listed(ops, killed), after = Listed(ops, killed + 1);
  std::set<uint32_t> listed;
  for (const auto& entry : IDMgrHelperBase::m_GIDDirHdrRecs) {
    const uint32_t g = entry.first;
    EXPECT_TRUE(listed.insert(g).second) << "listed twice: " << g;
    EXPECT_TRUE(before.count(g) || after.count(g)) << "never created: " << g;
    EXPECT_TRUE(Whole(root, g, entry.second)) << "group " << g << " is not whole";
  }
  for (const auto& g : before)
    if (after.count(g.first)) {
      EXPECT_TRUE(listed.count(g.first)) << "finished creation lost: " << g.first;
    }
  std::set<std::string> names, expected{"GroupDir.bin", "IDDB.lock"};
  for (uint32_t g : listed) expected.insert("Set" + std::to_string(g));
  for (const auto& e : fsys::directory_iterator(root)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, expected);
  std::set<uint32_t> ids;
  for (const Op& o : ops) ids.insert(o.group);
  for (uint32_t g : ids) {
    if (listed.count(g)) continue;
    const Op& o = *std::find_if(ops.begin(), ops.end(), [g](const Op& x) { return x.create && x.group == g; });
    EXPECT_EQ(RunOp(o), ID_OK) << g;
    EXPECT_TRUE(Whole(root, g, *IDMgrHelperBase::FindCachedGroup(g)));
  }
  idmgrtest::ResetAll();
}

TEST(MgrKill, EndedInsideAnyWriteCreationAndDeletionStayWhole) {
  // How many writes each operation has made by its end.
  std::vector<int> writesAfter{0};
  {
    testsupport::TempDir replica;
    idtest::FaultyFileService fs;
    idmgrtest::ResetAll();
    ASSERT_EQ(idmgrtest::StartBoth(&fs, replica.path()), 0);
    fs.writes = 0;
    for (const Op& op : kFixedScript) {
      ASSERT_EQ(RunOp(op), ID_OK);
      writesAfter.push_back(fs.writes);
    }
    idmgrtest::ResetAll();
  }
  ASSERT_GE(writesAfter.back(), 20);
  killtest::KillInsideEachWrite(
      writesAfter,
      [](const std::string& folder) {
        FileServiceWin32 fs;
        idmgrtest::ResetAll();
        ASSERT_EQ(idmgrtest::StartBoth(&fs, folder), 0);
        idmgrtest::ResetAll();
      },
      [](const std::string& folder, int n) {
        idtest::FaultyFileService fs;
        idmgrtest::StartBoth(&fs, folder);
        fs.writes = 0;
        fs.killAtWrite = n;
        for (const Op& op : kFixedScript) RunOp(op);
      },
      [](const std::string& folder, size_t done) { CheckAfterKill(folder, kFixedScript, done); });
}

// The first start makes the group directory through its temporary file: a kill inside any
// write of it, or of the first group's creation, leaves a root that the next start opens (never
// a short directory it must refuse), the temporary file gone, and only a whole group listed.
TEST(MgrKill, EndedInsideTheFirstStartTheRootStillOpens) {
  const Op op{true, false, 1, 4, 2, 3, 9};
  std::vector<int> writesAfter{0};
  {
    testsupport::TempDir replica;
    idtest::FaultyFileService fs;
    idmgrtest::ResetAll();
    ASSERT_EQ(idmgrtest::StartBoth(&fs, replica.path()), 0);
    writesAfter.push_back(fs.writes);
    ASSERT_EQ(RunOp(op), ID_OK);
    writesAfter.push_back(fs.writes);
    idmgrtest::ResetAll();
  }
  ASSERT_EQ(writesAfter[1], 1);  // the temporary file, renamed into place
  killtest::KillInsideEachWrite(
      writesAfter, [](const std::string&) {},
      [&](const std::string& folder, int n) {
        idtest::FaultyFileService fs;
        fs.killAtWrite = n;
        idmgrtest::StartBoth(&fs, folder);
        RunOp(op);
      },
      [&](const std::string& folder, size_t done) {
        FileServiceWin32 fs;
        idmgrtest::ResetAll();
        ASSERT_EQ(idmgrtest::StartBoth(&fs, folder), ID_OK);
        EXPECT_FALSE(fsys::exists(folder + "/GroupDir.tmp"));
        const IDDirectoryHdr* listed = IDMgrHelperBase::FindCachedGroup(op.group);
        EXPECT_LE(IDMgrHelperBase::m_GIDDirHdrRecs.size(), 1u);
        if (listed != nullptr) {
          EXPECT_TRUE(Whole(folder, op.group, *listed));
        } else {
          EXPECT_LT(done, 2u) << "a finished creation is lost";
          EXPECT_EQ(IDMgrHelper::DeleteDB(op.group), ID_OK);
          EXPECT_EQ(RunOp(op), ID_OK);
        }
        idmgrtest::ResetAll();
      });
}

// Run by the test below in a child process; does nothing in the suite itself.
TEST(MgrKill, WriterChild) {
  const char* folder = std::getenv("ID_MGR_KILL_DIR");
  const char* seed = std::getenv("ID_MGR_KILL_SEED");
  if (folder == nullptr || seed == nullptr) GTEST_SKIP() << "the writer runs only as the kill test's child";
  FileServiceWin32 fs;
  idmgrtest::ResetAll();
  ASSERT_EQ(idmgrtest::StartBoth(&fs, folder), 0);
  const auto ops = SeededScript(uint32_t(std::strtoul(seed, nullptr, 10)), 400);
  killtest::ReportEachCall(ops.size(), [&](size_t k) { return RunOp(ops[k]) == ID_OK; });
}

TEST(MgrKill, KilledAtSeededMomentsCreationAndDeletionStayWhole) {
  for (uint32_t seed : {11u, 22u, 33u, 44u, 55u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testsupport::TempDir dir;
    const std::string logPath = dir.path() + ".log";
    const size_t last = killtest::KillWriterAtSeededMoment(
        "MgrKill.WriterChild", {{"ID_MGR_KILL_DIR", dir.path()}, {"ID_MGR_KILL_SEED", std::to_string(seed)}}, logPath,
        seed);
    std::remove(logPath.c_str());
    CheckAfterKill(dir.path(), SeededScript(seed, last + 1), last);
  }
}

}  // namespace READER_UNITY_ID
