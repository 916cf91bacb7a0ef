// A kill at any point leaves the group directory and a user directory whole: every listed
// group and every active slot holds what was written for it, and nothing that a finished call
// made visible is missing. Writers are ended inside a write (half of its bytes out) and by
// SIGKILL at seeded moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "engine/identification/lib1ToN/IDDirectory.h"
#include "engine/identification/lib1ToN/IDGroupDirectory.h"
#include "engine/runtime/ByteReader.h"
#include "engine/tests/identification/kill_writer.h"
#include "engine/tests/identification/lib1ton_test_support.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

constexpr uint32_t kUsers = 10, kFingers = 2;

void CreateFiles(const std::string& folder) {
  idtest::WriteFile(folder + "/GroupDir.bin", idtest::GroupDirImage(1, 0, {}));
  FileServiceWin32 fs;
  IDDirectory fresh(&fs);
  fresh.InitNew(1, kFingers, kUsers, kIDFlag1ToN);
  const unsigned char* image;
  uint64_t size;
  fresh.WriteDirectory(image, size);
  idtest::WriteFile(folder + "/Dir.bin", std::vector<unsigned char>(image, image + size));
}

// Both directories of a folder, opened through one file service.
struct Files {
  Files(const std::string& folder, IFileService& fs) : groups(&fs), users(&fs) {
    groups.Init(fs.fopen((folder + "/GroupDir.bin").c_str(), "r+"), false);
    const auto image = testsupport::readFileBytes(folder + "/Dir.bin");
    opened = users.Init(fs.fopen((folder + "/Dir.bin").c_str(), "r+"), image.data(), image.size());
  }
  IDGroupDirectory groups;
  IDDirectory users;
  bool opened;
};

// What the files list: every group with its header, every active slot with its id and finger.
std::string Snapshot(const std::string& folder) {
  FileServiceWin32 fs;
  Files files(folder, fs);
  IDGroupList list;
  if (!files.opened || !files.groups.SyncCopyOfGroupDir(list)) return "unreadable";
  std::ostringstream out;
  for (const IDGroupRecord& g : list)
    out << "g" << g.nGroupID << ":" << g.hdr.nDirectoryVersion << "," << g.hdr.nUsers << "," << g.hdr.nFlags << " ";
  for (const auto& slot : files.users.GetActiveRecords())
    out << "s" << slot.first << ":" << slot.second->szUserID << "/" << int(slot.second->nFinger) << " ";
  return out.str();
}

// The files after a kill during the call from `before` to `after`: every group and slot listed
// is one of the two states' (so it holds all that was written for it), and every one both
// states list is there. A call that frees several slots may have freed some of them.
::testing::AssertionResult Between(const std::string& now, const std::string& before, const std::string& after) {
  auto items = [](const std::string& s) {
    std::istringstream in(s);
    std::set<std::string> out;
    for (std::string w; in >> w;) out.insert(w);
    return out;
  };
  const auto n = items(now), b = items(before), a = items(after);
  for (const std::string& w : n)
    if (!b.count(w) && !a.count(w)) return ::testing::AssertionFailure() << w << " was never written";
  for (const std::string& w : b)
    if (a.count(w) && !n.count(w)) return ::testing::AssertionFailure() << w << " is lost";
  return ::testing::AssertionSuccess();
}

IDDirectoryHdr GroupHdr(uint32_t id) { return {1, 1, kFingers, 100 + id, kIDFlag1ToN, 2048, 2008}; }

// The fixed script: group changes and enrolments mixed, each call flushed.
bool FixedStep(Files& f, int step) {
  uint32_t index, indices[kFingers], count;
  switch (step) {
    case 0: return f.groups.AddGroup(1, GroupHdr(1));
    case 1: return f.groups.AddGroup(2, GroupHdr(2));
    case 2: return f.groups.AddGroup(3, GroupHdr(3));
    case 3: return f.groups.DeleteGroup(2);
    case 4: return f.groups.AddGroup(4, GroupHdr(4));
    case 5: return f.users.EnrollFinger("X", 1, index);
    case 6: return f.users.EnrollFinger("Y", 1, index);
    case 7: return f.users.EnrollFinger("X", 2, index);
    case 8: return f.users.DeleteIndex(1);
    case 9: return f.users.EnrollFinger("Z", 3, index);
    case 10: return f.users.DeleteUser("X", indices, count);
    case 11: return f.users.EnrollFinger("W", 4, index);
    case 12: return f.groups.DeleteGroup(1);
    case 13: return f.groups.AddGroup(5, GroupHdr(5));
    default: return false;
  }
}
constexpr int kFixedSteps = 14;

// A seeded script whose next call depends only on what the calls before it did.
class RandomScript {
 public:
  explicit RandomScript(uint32_t seed) : rng_(seed) {}
  bool Step(Files& f) {
    uint32_t index, indices[kFingers], count;
    const uint32_t pick = rng_() % 100;
    if (pick < 20) return f.groups.AddGroup(nextGroup_, GroupHdr(nextGroup_)) && groups_.insert(nextGroup_++).second;
    if (pick < 35) {
      if (groups_.empty()) return true;
      auto it = groups_.begin();
      std::advance(it, rng_() % groups_.size());
      const uint32_t id = *it;
      groups_.erase(it);
      return f.groups.DeleteGroup(id);
    }
    const std::string user = "user" + std::to_string(rng_() % 12);
    const uint32_t finger = rng_() % 3;
    if (pick < 75) {
      uint32_t free;
      if (f.users.GetIndexByUserIDFinID(user.c_str(), finger, index) || !f.users.FindFreeSlot(free)) return true;
      return f.users.EnrollFinger(user.c_str(), finger, index) && f.users.FlushDirectory();
    }
    if (pick < 85) return f.users.DeleteUser(user.c_str(), indices, count) && f.users.FlushDirectory();
    const auto& active = f.users.GetActiveRecords();
    if (active.empty()) return true;
    return f.users.DeleteIndex(active[rng_() % active.size()].first) && f.users.FlushDirectory();
  }

 private:
  std::mt19937 rng_;
  std::set<uint32_t> groups_;
  uint32_t nextGroup_ = 1;
};

// The count in "GroupDir.bin" against its active entries.
std::pair<uint32_t, uint32_t> CountAndActive(const std::string& folder) {
  const auto bytes = testsupport::readFileBytes(folder + "/GroupDir.bin");
  uint32_t active = 0;
  for (size_t at = 8; at + 36 <= bytes.size(); at += 36) active += bytes[at] != 0;
  return {bytes.size() >= 8 ? QN::ByteReader(bytes.data(), bytes.size()).Le32At(4) : ~0u, active};
}

// After a kill: a further group is added, and the count is right again.
void ExpectCountMendedByTheNextWrite(const std::string& folder) {
  FileServiceWin32 fs;
  Files files(folder, fs);
  ASSERT_TRUE(files.groups.AddGroup(0xFFFFFFF0u, GroupHdr(0)));  // an id the scripts never reach
  const auto counted = CountAndActive(folder);
  EXPECT_EQ(counted.first, counted.second);
}

TEST(IDKill, EndedInsideAnyWriteTheFilesStayWhole) {
  // The states after each call, and how many writes each call has made by its end.
  testsupport::TempDir replica;
  CreateFiles(replica.path());
  std::vector<std::string> states{Snapshot(replica.path())};
  std::vector<int> writesAfter{0};
  {
    idtest::FaultyFileService fs;
    Files files(replica.path(), fs);
    for (int step = 0; step < kFixedSteps; ++step) {
      ASSERT_TRUE(FixedStep(files, step)) << step;
      states.push_back(Snapshot(replica.path()));
      writesAfter.push_back(fs.writes);
    }
  }
  ASSERT_GE(writesAfter.back(), 30);
  killtest::KillInsideEachWrite(
      writesAfter, CreateFiles,
      [](const std::string& folder, int n) {
        idtest::FaultyFileService fs;
        fs.killAtWrite = n;
        Files files(folder, fs);
        for (int step = 0; step < kFixedSteps; ++step) FixedStep(files, step);
      },
      [&states](const std::string& folder, size_t done) {
        const std::string now = Snapshot(folder);
        EXPECT_TRUE(Between(now, states[done], states[done + 1]))
            << "after " << done << " calls: " << now << "\nthen: " << states[done] << "\nnext: " << states[done + 1];
        ExpectCountMendedByTheNextWrite(folder);
      });
}

// Run by the test below in a child process; does nothing in the suite itself.
TEST(IDKill, WriterChild) {
  const char* folder = std::getenv("ID_KILL_WRITER_DIR");
  const char* seed = std::getenv("ID_KILL_WRITER_SEED");
  if (folder == nullptr || seed == nullptr) GTEST_SKIP() << "the writer runs only as the kill test's child";
  FileServiceWin32 fs;
  Files files(folder, fs);
  RandomScript script(uint32_t(std::strtoul(seed, nullptr, 10)));
  killtest::ReportEachCall(1000000, [&](size_t) { return script.Step(files); });
}

TEST(IDKill, KilledAtSeededMomentsTheFilesStayWhole) {
  for (uint32_t seed : {11u, 22u, 33u, 44u, 55u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testsupport::TempDir dir;
    CreateFiles(dir.path());
    const int last = static_cast<int>(killtest::KillWriterAtSeededMoment(
        "IDKill.WriterChild", {{"ID_KILL_WRITER_DIR", dir.path()}, {"ID_KILL_WRITER_SEED", std::to_string(seed)}},
        dir.file("writer.log"), seed));
    // The same script replayed to the last call reported done, and one more.
    testsupport::TempDir replica;
    CreateFiles(replica.path());
    std::string before, after;
    {
      FileServiceWin32 fs;
      Files files(replica.path(), fs);
      RandomScript script(seed);
      for (int step = 1; step <= last; ++step) ASSERT_TRUE(script.Step(files));
      before = Snapshot(replica.path());
      ASSERT_TRUE(script.Step(files));
      after = Snapshot(replica.path());
    }
    const std::string now = Snapshot(dir.path());
    EXPECT_TRUE(Between(now, before, after))
        << "after " << last << " calls: " << now << "\nthen: " << before << "\nnext: " << after;
    ExpectCountMendedByTheNextWrite(dir.path());
  }
}

}  // namespace READER_UNITY_ID
