// A database root across processes and kills: one process holds it at a time (a second one's
// SetRootPath answers 25 at once and writes nothing), a link or a copied folder is never taken
// for a group, what a kill inside a group's creation or deletion leaves is finished or removed
// by the next SetRootPath (and logged), a missing or damaged group directory never empties the
// database, and trailing bytes of the group directory follow one rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/identification/ILib1ToN.h"
#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgrHelper.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/ByteReader.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"
#include "testsupport/child_process.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace fsys = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr _K600_SENSOR_TYPE kSensor = _K600_SENSOR_TYPE::Tellis;
constexpr uint32_t kOwn = 1, kMatcher = 2;

Bytes Copies(const Bytes& record, uint32_t n) {
  Bytes out(size_t(ILib1ToN::kSlotSize) * n, 0);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(&out[ILib1ToN::kSlotSize * i], record.data(), record.size());
  return out;
}

std::string SetOf(const std::string& root, uint32_t group, const std::string& name = "") {
  return root + "/Set" + std::to_string(group) + (name.empty() ? "" : "/" + name);
}

// Every file under the root, by its path below it.
std::map<std::string, Bytes> Files(const std::string& root) {
  std::map<std::string, Bytes> files;
  for (const auto& e : fsys::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[e.path().lexically_relative(root).string()] = testsupport::readFileBytes(e.path());
  return files;
}

// Every name below the root, links and folders too.
std::set<std::string> Names(const std::string& root) {
  std::set<std::string> names;
  for (const auto& e : fsys::recursive_directory_iterator(root)) names.insert(e.path().lexically_relative(root).string());
  return names;
}

// A fresh process's database on the root, answered as the facade answers.
int32_t Open(IFileService& fs, const std::string& root) {
  ILib1ToN::ResetForTest();
  EXPECT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
  return ILib1ToN::SetRootPath(root.c_str());
}

std::set<uint32_t> Listed() {
  std::set<uint32_t> ids;
  for (const auto& e : IDMgrHelperBase::m_GIDDirHdrRecs) ids.insert(e.first);
  return ids;
}

bool Noted(const std::string& text) {
  for (const std::string& n : IDMgrHelperBase::m_RootNotes)
    if (n.find(text) != std::string::npos) return true;
  return false;
}

std::string AllNotes() {
  std::string all;
  for (const std::string& n : IDMgrHelperBase::m_RootNotes) all += n + "\n";
  return all;
}

// Whether the group's files open as its back end's, and it loads.
bool Usable(IFileService& fs, uint32_t group) {
  uint32_t flags = 0;
  if (ILib1ToN::GetDBFlags(group, flags) != ID_OK) return false;
  ILib1ToN* mgr = ILib1ToN::GetInterface(kSensor, &fs, group);
  const bool loads = mgr != nullptr && mgr->SetGroupID(group) == ID_OK;
  ILib1ToN::Destroy();
  return loads;
}

// ---- two processes on one root

// The own finger and the matcher record of writer `name`'s k-th user.
Bytes OwnFinger(const std::string& name, uint32_t k) { return idsearchtest::Finger((name == "a" ? 7000 : 8000) + k); }

// Run by the tests below in a child process; does nothing in the suite itself. Mode "write":
// SetRootPath, then (once the go file is there, when one is named) groups made and users
// enrolled into groups 1 and 2, every answer on its own line. Mode "hold": SetRootPath, then
// wait to be killed.
TEST(RootProcesses, Child) {
  const char* root = std::getenv("ID_ROOT_CHILD_DIR");
  const char* mode = std::getenv("ID_ROOT_CHILD_MODE");
  const char* nameEnv = std::getenv("ID_ROOT_CHILD_NAME");
  if (root == nullptr || mode == nullptr || nameEnv == nullptr) GTEST_SKIP() << "runs only as the tests' child";
  const std::string name = nameEnv;
  const char* go = std::getenv("ID_ROOT_CHILD_GO");
  const uint32_t count = uint32_t(std::strtoul(std::getenv("ID_ROOT_CHILD_COUNT") ? std::getenv("ID_ROOT_CHILD_COUNT") : "8", nullptr, 10));
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  const std::vector<tarnictest::User> users =
      tarnictest::MakeUsers(count, 2, synth::kHeldOutMasters + (name == "a" ? 6100 : 6300));
  FileServiceWin32 fs;
  ILib1ToN::ResetForTest();
  ILib1ToN::SetFileService(kSensor, &fs);
  std::printf("root %d\n", int(ILib1ToN::SetRootPath(root)));
  std::fflush(stdout);
  if (std::string(mode) == "hold") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (go != nullptr)
    for (int waited = 0; waited < 3000 && !fsys::exists(go); ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const uint32_t base = name == "a" ? 100 : 200;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t group = base + k;
    std::printf("create %u %d\n", group,
                int(ILib1ToN::CreateDB(group, 4, 1, 1, k % 2 == 0 ? 12u : 0x11u)));
    const std::string id = name + std::to_string(k);
    const Bytes own = Copies(OwnFinger(name, k), 3);
    std::printf("enrol %u %s %d\n", kOwn, id.c_str(), int(ILib1ToN::EnrollTemplate(kOwn, own.data(), 3, 1, id.c_str(), true)));
    const Bytes matcher = Copies(users[k].probe, 1);
    std::printf("enrol %u %s %d\n", kMatcher, id.c_str(),
                int(ILib1ToN::EnrollTemplate(kMatcher, matcher.data(), 1, 2, id.c_str(), true)));
    std::fflush(stdout);
  }
  std::printf("end\n");
  std::fflush(stdout);
  ILib1ToN::ResetForTest();
  TarnicV2_SetScoreTransformTable(0);
}

testsupport::ChildProcess::Options ChildOptions(const std::string& root, const std::string& mode,
                                                 const std::string& name, const std::string& out,
                                                 const std::string& go = "") {
  testsupport::ChildProcess::Options o;
  o.argv = {"/proc/self/exe", "--gtest_filter=RootProcesses.Child"};
  o.env = {{"ID_ROOT_CHILD_DIR", root}, {"ID_ROOT_CHILD_MODE", mode}, {"ID_ROOT_CHILD_NAME", name}};
  if (!go.empty()) o.env["ID_ROOT_CHILD_GO"] = go;
  o.outPath = out;
  return o;
}

// The answers a writer child gave: "root", then "create <group>" and "enrol <group> <user>".
std::map<std::string, int> Answers(const std::string& output) {
  std::map<std::string, int> answers;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "root") {
      int rc = -1;
      words >> rc;
      answers["root"] = rc;
    } else if (kind == "create") {
      std::string group;
      int rc = -1;
      words >> group >> rc;
      answers["create " + group] = rc;
    } else if (kind == "enrol") {
      std::string group, user;
      int rc = -1;
      words >> group >> user >> rc;
      answers["enrol " + group + " " + user] = rc;
    }
  }
  return answers;
}

// A root with own group 1 (3 instances) and matcher group 2 (1 instance), made and let go.
void MakeTwoGroups(const std::string& root) {
  idmgrtest::TestFileService fs;
  ASSERT_EQ(Open(fs, root), ID_OK);
  ASSERT_EQ(ILib1ToN::CreateDB(kOwn, 64, 1, 3, 12), ID_OK);
  ASSERT_EQ(ILib1ToN::CreateDB(kMatcher, 64, 1, 1, 0x15), ID_OK);
  ILib1ToN::ResetForTest();
}

TEST(RootProcesses, TwoWritersAtOnceNeverMixTheirWrites) {
  testsupport::TempDir dir;
  const std::string root = dir.file("root");
  MakeTwoGroups(root);
  const std::string go = dir.file("go");
  testsupport::ChildProcess::Options oa = ChildOptions(root, "write", "a", dir.file("a.log"), go);
  testsupport::ChildProcess::Options ob = ChildOptions(root, "write", "b", dir.file("b.log"), go);
  testsupport::ChildProcess a(oa), b(ob);
  ASSERT_TRUE(a.waitForLine("root", 60000).has_value()) << a.output();
  ASSERT_TRUE(b.waitForLine("root", 60000).has_value()) << b.output();
  idtest::WriteFile(go, {'g', 'o'});
  // Neither waits for the other: both end by themselves.
  const auto ea = a.waitExit(120000), eb = b.waitExit(120000);
  ASSERT_TRUE(ea.has_value() && eb.has_value());
  EXPECT_EQ(testsupport::ChildProcess::exitCode(*ea), 0) << a.output();
  EXPECT_EQ(testsupport::ChildProcess::exitCode(*eb), 0) << b.output();
  const auto answersA = Answers(a.output()), answersB = Answers(b.output());
  ASSERT_TRUE(answersA.count("root") && answersB.count("root"));
  // Exactly one holds the root; the other is told so and writes nothing.
  EXPECT_EQ(std::set<int>({answersA.at("root"), answersB.at("root")}), (std::set<int>{ID_OK, ID_GROUP_LOADED}));

  idmgrtest::TestFileService fs;
  ASSERT_EQ(Open(fs, root), ID_OK);
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  for (const auto* answers : {&answersA, &answersB}) {
    const std::string name = answers == &answersA ? "a" : "b";
    const bool holder = answers->at("root") == ID_OK;
    const std::vector<tarnictest::User> users =
        tarnictest::MakeUsers(8, 2, synth::kHeldOutMasters + (name == "a" ? 6100 : 6300));
    for (const auto& [what, rc] : *answers) {
      SCOPED_TRACE(name + ": " + what + " answered " + std::to_string(rc));
      if (what == "root") continue;
      if (!holder) {
        EXPECT_NE(rc, ID_OK);
      }
      std::istringstream words(what);
      std::string kind, user;
      uint32_t group = 0;
      words >> kind >> group >> user;
      if (kind == "create") {
        // Every group made is listed and whole; none other is.
        EXPECT_EQ(Usable(fs, group), rc == ID_OK);
        if (rc != ID_OK) {
          EXPECT_FALSE(fsys::exists(fsys::symlink_status(SetOf(root, group))));
        }
        continue;
      }
      // Every enrolment answered 0 is there holding its own templates, and no other is.
      const uint32_t k = uint32_t(std::stoul(user.substr(1)));
      const uint32_t finger = group == kOwn ? 1 : 2;
      EXPECT_EQ(ILib1ToN::VerifyUserExists(group, user.c_str(), finger, false),
                rc == ID_OK ? ID_USER_EXISTS : ID_USER_NOT_ENROLLED);
      if (rc != ID_OK) continue;
      const Bytes& probe = group == kOwn ? OwnFinger(name, k) : users[k].probe;
      int32_t score = 0;
      uint32_t f = finger;
      EXPECT_EQ(ILib1ToN::VerifyUser(group, user.c_str(), f, probe.data(), uint32_t(probe.size()), score, false),
                ID_MATCH);
      Bytes out(size_t(group == kOwn ? 3 : 1) * 2048, 0);
      uint32_t n = 0;
      ASSERT_EQ(ILib1ToN::GetTemplatesByUser(group, user.c_str(), finger, n, out.data()), ID_OK);
      if (group == kOwn) {
        Bytes cut(512, 0);
        uint32_t size = 0;
        ASSERT_TRUE(IDMgr::Truncate378(512, probe.data(), uint32_t(probe.size()), cut.data(), size));
        for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(std::equal(cut.begin(), cut.end(), out.begin() + 512 * i));
      }
    }
  }
  // Nothing else was enrolled.
  for (uint32_t group : {kOwn, kMatcher}) {
    IDDBMetrics m{};
    m.nGroupID = group;
    ASSERT_EQ(ILib1ToN::GetDBMetrics(m), ID_OK);
    uint32_t enrolled = 0;
    for (const auto* answers : {&answersA, &answersB})
      for (const auto& [what, rc] : *answers)
        if (rc == ID_OK && what.rfind("enrol " + std::to_string(group) + " ", 0) == 0) ++enrolled;
    EXPECT_EQ(m.nEnrolledRecords, enrolled) << group;
  }
  ILib1ToN::ResetForTest();
  TarnicV2_SetScoreTransformTable(0);
}

TEST(RootProcesses, AHeldRootAnswers25AtOnceAndIsNotWritten) {
  testsupport::TempDir dir;
  const std::string root = dir.file("root");
  MakeTwoGroups(root);
  idmgrtest::TestFileService fs;
  ASSERT_EQ(Open(fs, root), ID_OK);
  const Bytes own = Copies(idsearchtest::Finger(7500), 3);
  ASSERT_EQ(ILib1ToN::EnrollTemplate(kOwn, own.data(), 3, 1, "held", true), ID_OK);
  const auto before = Files(root);
  {
    testsupport::ChildProcess child(ChildOptions(root, "write", "a", dir.file("a.log")));
    const auto status = child.waitExit(120000);
    ASSERT_TRUE(status.has_value()) << child.output();
    EXPECT_EQ(testsupport::ChildProcess::exitCode(*status), 0) << child.output();
    const auto answers = Answers(child.output());
    ASSERT_TRUE(answers.count("root")) << child.output();
    EXPECT_EQ(answers.at("root"), ID_GROUP_LOADED);
    EXPECT_EQ(answers.size(), 1u + 3 * 8) << child.output();
    for (const auto& [what, rc] : answers)
      if (what != "root") {
        EXPECT_NE(rc, ID_OK) << what;
      }
  }
  EXPECT_TRUE(Files(root) == before) << "the second process wrote to the root";
  EXPECT_EQ(ILib1ToN::VerifyUserExists(kOwn, "held", 1, false), ID_USER_EXISTS);

  // Once this process lets the root go, another takes it.
  ASSERT_EQ(ILib1ToN::ReleaseMemForStaticFuncs(), ID_OK);
  EXPECT_EQ(ILib1ToN::CreateDB(9, 4, 1, 1, 12), ID_FILE);  // no root is held any more
  {
    testsupport::ChildProcess child(ChildOptions(root, "hold", "a", dir.file("hold.log")));
    ASSERT_TRUE(child.waitForLine("root", 60000).has_value()) << child.output();
    EXPECT_EQ(Answers(child.output()).at("root"), ID_OK);
    EXPECT_EQ(Open(fs, root), ID_GROUP_LOADED);
    EXPECT_TRUE(Listed().empty());
    // A holder killed lets the root go with it.
    child.signal(SIGKILL);
    ASSERT_TRUE(child.waitExit(20000).has_value());
  }
  EXPECT_EQ(Open(fs, root), ID_OK);
  EXPECT_EQ(Listed(), (std::set<uint32_t>{kOwn, kMatcher}));
  ILib1ToN::ResetForTest();
}

TEST(RootLock, TheLockFileIsARegularFileOfTheRootNeverALink) {
  testsupport::TempDir dir;
  idmgrtest::TestFileService fs;
  const std::string root = dir.file("root");
  fsys::create_directory(root);
  const std::string target = dir.file("target");
  idtest::WriteFile(target, {'x'});
  fsys::create_symlink(target, root + "/IDDB.lock");
  EXPECT_EQ(Open(fs, root), ID_FILE);
  EXPECT_EQ(ILib1ToN::CreateDB(1, 4, 1, 1, 12), ID_FILE);
  EXPECT_EQ(Names(root), (std::set<std::string>{"IDDB.lock"}));
  EXPECT_EQ(testsupport::readFile(target), "x");
  fsys::remove(root + "/IDDB.lock");
  fsys::create_directory(root + "/IDDB.lock");
  EXPECT_EQ(Open(fs, root), ID_FILE);
  EXPECT_EQ(Names(root), (std::set<std::string>{"IDDB.lock"}));
  // A second name of a file outside the root, as a database file with one is refused.
  fsys::remove(root + "/IDDB.lock");
  fsys::create_hard_link(target, root + "/IDDB.lock");
  EXPECT_EQ(Open(fs, root), ID_FILE);
  EXPECT_EQ(ILib1ToN::CreateDB(1, 4, 1, 1, 12), ID_FILE);
  EXPECT_EQ(Names(root), (std::set<std::string>{"IDDB.lock"}));
  EXPECT_EQ(testsupport::readFile(target), "x");
  ILib1ToN::ResetForTest();
}

// ---- a root refused

// A file service whose reads of "GroupDir.bin" fail while `failing` is set.
class GroupDirUnreadable : public idmgrtest::TestFileService {
 public:
  FILE* fopen(const char* path, const char* mode) override {
    FILE* f = TestFileService::fopen(path, mode);
    const std::string p = path != nullptr ? path : "";
    if (f != nullptr && p.size() >= 12 && p.compare(p.size() - 12, 12, "GroupDir.bin") == 0) groupDirs.insert(f);
    return f;
  }
  int fclose(FILE* file) override {
    groupDirs.erase(file);
    return TestFileService::fclose(file);
  }
  size_t fread(void* buffer, size_t size, size_t count, FILE* file) override {
    if (failing && groupDirs.count(file) != 0) return 0;
    return TestFileService::fread(buffer, size, count, file);
  }
  bool failing = false;
  std::set<FILE*> groupDirs;
};

// Whatever refused the root (a group listed twice, a read error on the group directory, its lock
// held elsewhere), every call that would write answers as after a lock refusal and nothing
// under the root changes, until a SetRootPath succeeds.
TEST(RootRefused, TakesNoWriteOfAnyKindUntilItIsSetAgain) {
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  const tarnictest::User matcherUser = tarnictest::MakeUsers(1)[0];
  const Bytes own = Copies(idsearchtest::Finger(7600), 3), matcher = Copies(matcherUser.probe, 1);
  testsupport::TempDir dir;
  const std::string root = dir.file("root"), gd = root + "/GroupDir.bin";
  GroupDirUnreadable fs;
  ASSERT_EQ(Open(fs, root), ID_OK);
  ASSERT_EQ(ILib1ToN::CreateDB(5, 4, 1, 3, 12), ID_OK);
  ASSERT_EQ(ILib1ToN::CreateDB(6, 4, 1, 1, 0x11), ID_OK);
  ASSERT_EQ(ILib1ToN::CreateDB(8, 4, 1, 3, 12), ID_OK);
  ASSERT_EQ(ILib1ToN::EnrollTemplate(5, own.data(), 3, 1, "five", true), ID_OK);
  ASSERT_EQ(ILib1ToN::EnrollTemplate(6, matcher.data(), 1, 2, "six", true), ID_OK);
  ILib1ToN::ResetForTest();
  const Bytes listing = testsupport::readFileBytes(gd);
  // What each write answers, through the facade and straight to either helper.
  auto writes = [&] {
    return std::vector<int32_t>{ILib1ToN::CreateDB(10, 4, 1, 3, 12),
                                ILib1ToN::CreateDB(11, 4, 1, 1, 0x11),
                                ILib1ToN::DeleteDB(6),
                                ILib1ToN::DeleteDB(8),
                                ILib1ToN::EnrollTemplate(5, own.data(), 3, 1, "late", true),
                                ILib1ToN::DeleteUser(6, "six"),
                                ILib1ToN::DeleteUserFinger(5, "five", 1),
                                IDMgrHelper::DeleteDB(5),
                                TarnicIDMgrHelper::DeleteDB(6),
                                IDMgrHelper::EnrollTemplate(5, own.data(), 3, 1, "late", true),
                                TarnicIDMgrHelper::EnrollTemplate(6, matcher.data(), 1, 2, "late", true),
                                IDMgrHelper::DeleteUser(5, "five"),
                                TarnicIDMgrHelper::DeleteUserFinger(6, "six", 2)};
  };
  const std::vector<int32_t> afterLockRefusal = {ID_FILE, ID_FILE, ID_FILE, ID_FILE, ID_DB_DOESNT_EXIST,
                                                 ID_DB_DOESNT_EXIST, ID_DB_DOESNT_EXIST, ID_FILE, ID_FILE,
                                                 ID_DB_DOESNT_EXIST, ID_DB_DOESNT_EXIST, ID_DB_DOESNT_EXIST,
                                                 ID_DB_DOESNT_EXIST};
  struct Cause {
    const char* name;
    int32_t answer;
    std::function<void()> make, mend;
  };
  int held = -1;
  const Cause causes[] = {
      {"a group listed twice", ID_FILE,
       [&] {
         Bytes twice = listing;
         QN::ByteWriter(&twice[48], 4).Le32(5);  // entry 1's id
         idtest::WriteFile(gd, twice);
       },
       [&] { idtest::WriteFile(gd, listing); }},
      {"a read error on the group directory", ID_FILE, [&] { fs.failing = true; }, [&] { fs.failing = false; }},
      {"its lock held elsewhere", ID_GROUP_LOADED,
       [&] {
         held = ::open((root + "/IDDB.lock").c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(held, 0);
         ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
       },
       [&] { ::close(held); }},
  };
  for (const Cause& c : causes) {
    SCOPED_TRACE(c.name);
    c.make();
    if (HasFatalFailure()) return;
    const auto before = Files(root);
    const auto names = Names(root);
    EXPECT_EQ(Open(fs, root), c.answer);
    EXPECT_EQ(writes(), afterLockRefusal);
    EXPECT_TRUE(Files(root) == before) << "a refused root was written";
    EXPECT_EQ(Names(root), names);
    c.mend();
    // Set again, the root takes writes.
    ASSERT_EQ(Open(fs, root), ID_OK);
    EXPECT_EQ(ILib1ToN::VerifyUserExists(6, "six", 2, false), ID_USER_EXISTS);
    EXPECT_EQ(ILib1ToN::CreateDB(10, 4, 1, 3, 12), ID_OK);
    EXPECT_EQ(ILib1ToN::DeleteDB(10), ID_OK);
    ILib1ToN::ResetForTest();
  }
  TarnicV2_SetScoreTransformTable(0);
}

// ---- links and folders that are not the group's

// A damaged group answers 13 to the flags query too, so the facade hands out no manager for it;
// either back end's manager refuses to load it.
void ExpectNotLoaded(IFileService& fs, uint32_t group) {
  uint32_t flags = 0;
  EXPECT_EQ(ILib1ToN::GetDBFlags(group, flags), ID_FILE);
  EXPECT_EQ(ILib1ToN::GetInterface(kSensor, &fs, group), nullptr);
  IDMgr own(kSensor, &fs);
  TarnicIDMgr matcher(kSensor, &fs);
  EXPECT_EQ(own.SetGroupID(group), ID_FILE);
  EXPECT_EQ(matcher.SetGroupID(group), ID_FILE);
}

class RootGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
    ASSERT_EQ(Open(fs, root.path()), ID_OK);
    // Groups 5 and 7 alike on each back end, so that only the files tell them apart.
    for (uint32_t g : {5u, 7u}) ASSERT_EQ(ILib1ToN::CreateDB(g, 4, 1, 3, 12), ID_OK);
    for (uint32_t g : {15u, 17u}) ASSERT_EQ(ILib1ToN::CreateDB(g, 4, 1, 1, 0x11), ID_OK);
    for (uint32_t k = 0; k < 2; ++k) {
      const Bytes own = Copies(idsearchtest::Finger(7700 + k), 3);
      ASSERT_EQ(ILib1ToN::EnrollTemplate(7, own.data(), 3, 1, ("seven" + std::to_string(k)).c_str(), true), ID_OK);
      const Bytes m = Copies(matcherUsers[k].probe, 1);
      ASSERT_EQ(ILib1ToN::EnrollTemplate(17, m.data(), 1, 2, ("seventeen" + std::to_string(k)).c_str(), true), ID_OK);
    }
  }
  void TearDown() override {
    ILib1ToN::ResetForTest();
    TarnicV2_SetScoreTransformTable(0);
  }
  // Every way of reading the group refuses it as damaged, and nobody of group `other` is found
  // through it.
  void ExpectRefused(uint32_t group, const std::string& otherUser, uint32_t finger) {
    SCOPED_TRACE("group " + std::to_string(group));
    ASSERT_EQ(Open(fs, root.path()), ID_OK);
    EXPECT_EQ(ILib1ToN::VerifyUserExists(group, otherUser.c_str(), finger, false), ID_FILE);
    char id[32];
    uint32_t f = 0, n = 0;
    Bytes out(3 * 2048);
    EXPECT_EQ(ILib1ToN::GetUserByLogicalIndex(group, 0, id, f, n, out.data()), ID_FILE);
    IDDBMetrics m{};
    m.nGroupID = group;
    EXPECT_EQ(ILib1ToN::GetDBMetrics(m), ID_FILE);
    ExpectNotLoaded(fs, group);
  }
  testsupport::TempDir root;
  idmgrtest::TestFileService fs;
  const std::vector<tarnictest::User> matcherUsers = tarnictest::MakeUsers(2);
};

TEST_F(RootGroups, ALinkInPlaceOfAGroupFolderIsRefusedOnBothBackEnds) {
  for (uint32_t g : {5u, 15u}) {
    fsys::remove_all(SetOf(root.path(), g));
    fsys::create_directory_symlink("Set" + std::to_string(g + 2), SetOf(root.path(), g));
  }
  ExpectRefused(5, "seven0", 1);
  ExpectRefused(15, "seventeen0", 2);
  // Deleting the group removes the link, never what it names.
  const auto seven = Files(SetOf(root.path(), 7)), seventeen = Files(SetOf(root.path(), 17));
  for (uint32_t g : {5u, 15u}) EXPECT_EQ(ILib1ToN::DeleteDB(g), ID_OK);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(SetOf(root.path(), 5))));
  EXPECT_TRUE(Files(SetOf(root.path(), 7)) == seven);
  EXPECT_TRUE(Files(SetOf(root.path(), 17)) == seventeen);
  EXPECT_EQ(ILib1ToN::VerifyUserExists(7, "seven0", 1, false), ID_USER_EXISTS);
}

TEST_F(RootGroups, ALinkInPlaceOfAGroupsFileIsRefused) {
  for (const char* name : {"Dir.bin", "378Table.bin", "RecordCheck.bin"}) {
    SCOPED_TRACE(name);
    const std::string path = SetOf(root.path(), 5, name);
    const std::string kept = root.path() + "/kept";
    fsys::rename(path, kept);
    fsys::create_symlink("../Set7/" + std::string(name), path);
    ASSERT_EQ(Open(fs, root.path()), ID_OK);
    EXPECT_NE(ILib1ToN::VerifyUserExists(5, "seven0", 1, false), ID_USER_EXISTS);
    ExpectNotLoaded(fs, 5);
    ExpectRefused(5, "seven0", 1);
    fsys::remove(path);
    fsys::rename(kept, path);
  }
  ASSERT_EQ(Open(fs, root.path()), ID_OK);
  EXPECT_TRUE(Usable(fs, 5));
}

TEST_F(RootGroups, AFolderCopiedOverAnotherGroupsIsRefused) {
  for (uint32_t g : {5u, 15u}) {
    fsys::remove_all(SetOf(root.path(), g));
    fsys::copy(SetOf(root.path(), g + 2), SetOf(root.path(), g), fsys::copy_options::recursive);
  }
  ExpectRefused(5, "seven0", 1);
  ExpectRefused(15, "seventeen0", 2);
  EXPECT_TRUE(Usable(fs, 7));
  EXPECT_TRUE(Usable(fs, 17));
}

TEST_F(RootGroups, AGroupDirectoryThatIsALinkOrAFolderIsRefusedAndLeftAsItIs) {
  const std::string gd = root.path() + "/GroupDir.bin";
  const std::string elsewhere = root.path() + "/elsewhere.bin";
  fsys::rename(gd, elsewhere);
  fsys::create_symlink("elsewhere.bin", gd);
  auto names = Names(root.path());
  auto files = Files(root.path());
  EXPECT_EQ(Open(fs, root.path()), ID_FILE);
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(Names(root.path()), names);
  EXPECT_TRUE(Files(root.path()) == files);
  // A folder in its place, and then a file cut to 7 bytes in place of that: refused alike,
  // with nothing left behind for the next start to take.
  fsys::remove(gd);
  fsys::create_directory(gd);
  names = Names(root.path());
  EXPECT_EQ(Open(fs, root.path()), ID_FILE);
  EXPECT_EQ(Names(root.path()), names);
  fsys::remove(gd);
  Bytes cut = testsupport::readFileBytes(elsewhere);
  cut.resize(7);
  idtest::WriteFile(gd, cut);
  files = Files(root.path());
  EXPECT_EQ(Open(fs, root.path()), ID_FILE);
  EXPECT_EQ(Open(fs, root.path()), ID_FILE);
  EXPECT_TRUE(Files(root.path()) == files);
  // Put back whole, every group is there again.
  fsys::rename(elsewhere, gd);
  ASSERT_EQ(Open(fs, root.path()), ID_OK);
  EXPECT_EQ(Listed(), (std::set<uint32_t>{5, 7, 15, 17}));
}

TEST_F(RootGroups, AMissingGroupDirectoryIsMadeAgainFromTheGroupFolders) {
  fsys::remove(root.path() + "/GroupDir.bin");
  ASSERT_EQ(Open(fs, root.path()), ID_OK);
  EXPECT_EQ(Listed(), (std::set<uint32_t>{5, 7, 15, 17}));
  EXPECT_TRUE(Noted("no group directory: made anew with the 4 whole group folders")) << AllNotes();
  for (uint32_t k = 0; k < 2; ++k) {
    EXPECT_EQ(ILib1ToN::VerifyUserExists(7, ("seven" + std::to_string(k)).c_str(), 1, false), ID_USER_EXISTS);
    EXPECT_EQ(ILib1ToN::VerifyUserExists(17, ("seventeen" + std::to_string(k)).c_str(), 2, false), ID_USER_EXISTS);
  }
  for (uint32_t g : {5u, 7u, 15u, 17u}) EXPECT_TRUE(Usable(fs, g)) << g;
  for (uint32_t g : {5u, 7u}) EXPECT_EQ(ILib1ToN::CreateDB(g, 4, 1, 3, 12), ID_DB_EXISTS);
  // A folder whose files do not verify is left unlisted, as it is, and said.
  fsys::remove(root.path() + "/GroupDir.bin");
  idtest::WriteFile(SetOf(root.path(), 7, "378Table.bin"), Bytes(100, 0));
  const auto seven = Files(SetOf(root.path(), 7));
  ASSERT_EQ(Open(fs, root.path()), ID_OK);
  EXPECT_EQ(Listed(), (std::set<uint32_t>{5, 15, 17}));
  EXPECT_TRUE(Noted("group 7 is not listed, holds users and its files do not verify: left as it is")) << AllNotes();
  EXPECT_TRUE(Files(SetOf(root.path(), 7)) == seven);
  EXPECT_FALSE(fsys::exists(root.path() + "/GroupDir.tmp"));
}

TEST_F(RootGroups, BytesBehindTheLastEntryFollowOneRule) {
  const std::string gd = root.path() + "/GroupDir.bin";
  const Bytes whole = testsupport::readFileBytes(gd);
  for (uint8_t fill : {uint8_t(0x00), uint8_t(0xAB)}) {
    for (size_t extra : {1u, 13u, 35u}) {
      SCOPED_TRACE(std::to_string(extra) + " bytes of " + std::to_string(fill));
      Bytes longer = whole;
      longer.insert(longer.end(), extra, fill);
      idtest::WriteFile(gd, longer);
      EXPECT_EQ(Open(fs, root.path()), ID_OK);
      EXPECT_EQ(Listed(), (std::set<uint32_t>{5, 7, 15, 17}));
      EXPECT_EQ(testsupport::readFileBytes(gd), longer);
    }
  }
  // A whole entry behind them is read and checked as any other: one of 0xAB bytes is refused.
  Bytes longer = whole;
  longer.insert(longer.end(), 36, 0xAB);
  idtest::WriteFile(gd, longer);
  EXPECT_EQ(Open(fs, root.path()), ID_FILE);
  longer.resize(whole.size() + 36, 0);
  std::fill(longer.begin() + std::ptrdiff_t(whole.size()), longer.end(), 0);
  idtest::WriteFile(gd, longer);
  EXPECT_EQ(Open(fs, root.path()), ID_OK);
  EXPECT_EQ(Listed(), (std::set<uint32_t>{5, 7, 15, 17}));
}

TEST_F(RootGroups, AGroupDirectoryCutInsideOrBehindAnEntryRefusesTheGroupsWithUsersItLost) {
  const std::string gd = root.path() + "/GroupDir.bin";
  const Bytes whole = testsupport::readFileBytes(gd);
  ASSERT_EQ(whole.size(), 8u + 4 * 36);
  // Cut inside entry 1, behind entry 0 and inside entry 3 (entries 5, 7, 15, 17): a lost group
  // without users (15) is listed again as a creation cut short; one with users (7, 17) is not
  // a state any step of the database leaves, and is refused by code, never listed again.
  struct Case {
    size_t cut;
    std::set<uint32_t> listed, refused;
  };
  const Case cases[] = {{8u + 36 + 20, {5, 15}, {7, 17}}, {8u + 36, {5, 15}, {7, 17}}, {8u + 3 * 36 + 1, {5, 7, 15}, {17}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("cut to " + std::to_string(c.cut));
    Bytes bytes = whole;
    bytes.resize(c.cut);
    idtest::WriteFile(gd, bytes);
    ASSERT_EQ(Open(fs, root.path()), ID_OK);
    EXPECT_EQ(Listed(), c.listed);
    EXPECT_EQ(Noted("group 15 is not listed but its files are whole: listed"), c.cut < 8u + 2 * 36) << AllNotes();
    EXPECT_TRUE(Noted("group 17 is not listed but holds users: left as it is, refused as damaged")) << AllNotes();
    for (uint32_t g : c.refused) {
      EXPECT_FALSE(Usable(fs, g)) << g;
      uint32_t flags = 0;
      EXPECT_EQ(ILib1ToN::GetDBFlags(g, flags), ID_FILE) << g;
      EXPECT_EQ(ILib1ToN::CreateDB(g, 4, 1, 3, 12), ID_FILE) << g;
    }
    EXPECT_EQ(ILib1ToN::VerifyUserExists(17, "seventeen1", 2, false), ID_FILE);
    for (uint32_t g : c.listed) EXPECT_TRUE(Usable(fs, g)) << g;
    idtest::WriteFile(gd, whole);
  }
}

// Every use of a damaged group answers 13 and changes nothing; it cannot be made over, and
// once deleted it can be made again.
void ExpectDamaged(IFileService& fs, uint32_t group, const Bytes& templates, uint32_t instances, uint32_t finger) {
  SCOPED_TRACE("group " + std::to_string(group));
  EXPECT_EQ(ILib1ToN::EnrollTemplate(group, templates.data(), instances, finger, "new", true), ID_FILE);
  EXPECT_EQ(ILib1ToN::ValidateBeforeEnrollment(group, instances, finger, "new"), ID_FILE);
  EXPECT_EQ(ILib1ToN::VerifyUserExists(group, "new", finger, true), ID_FILE);
  IDDBMetrics m{};
  m.nGroupID = group;
  EXPECT_EQ(ILib1ToN::GetDBMetrics(m), ID_FILE);
  uint32_t flags = 0, n = 0, largest = 0;
  EXPECT_EQ(ILib1ToN::GetDBFlags(group, flags), ID_FILE);
  EXPECT_EQ(ILib1ToN::GetNumberOfInstancesPerUserRecord(group, n, largest), ID_FILE);
  ExpectNotLoaded(fs, group);
  EXPECT_EQ(ILib1ToN::CreateDB(group, 4, 1, instances, instances == 3 ? 12 : 0x11), ID_FILE);
}

TEST_F(RootGroups, AListedGroupWithoutItsDirectoryFileOrFolderIsRefusedNeverDeleted) {
  const std::string r = root.path();
  fsys::remove(SetOf(r, 7, "Dir.bin"));
  fsys::remove_all(SetOf(r, 17));
  const auto seven = Files(SetOf(r, 7));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    IDMgrHelperBase::m_RootNotes.clear();
    ASSERT_EQ(Open(fs, r), ID_OK);
    EXPECT_EQ(Listed(), (std::set<uint32_t>{5, 7, 15, 17}));
    EXPECT_TRUE(Noted("group 7 is listed but its Dir.bin is missing: refused as damaged")) << AllNotes();
    EXPECT_TRUE(Noted("group 17 is listed but its folder is missing: refused as damaged")) << AllNotes();
    ExpectDamaged(fs, 7, Copies(idsearchtest::Finger(7790), 3), 3, 1);
    ExpectDamaged(fs, 17, Copies(matcherUsers[0].probe, 1), 1, 2);
    EXPECT_TRUE(Files(SetOf(r, 7)) == seven);
    EXPECT_FALSE(fsys::exists(SetOf(r, 17)));
  }
  for (uint32_t g : {7u, 17u}) {
    EXPECT_EQ(ILib1ToN::DeleteDB(g), ID_OK);
    EXPECT_EQ(ILib1ToN::CreateDB(g, 4, 1, g == 7 ? 3 : 1, g == 7 ? 12 : 0x11), ID_OK);
    EXPECT_TRUE(Usable(fs, g));
  }
  EXPECT_TRUE(Usable(fs, 5));
}

TEST_F(RootGroups, AFileWithASecondNameIsRefusedAsALinkIs) {
  testsupport::TempDir elsewhere;
  const std::string r = root.path(), outside = elsewhere.file("copy");
  struct Case {
    uint32_t group, other;
    const char* name;
  };
  const Case cases[] = {{5, 7, "378Table.bin"},  {5, 7, "Dir.bin"}, {5, 7, "RecordCheck.bin"},
                        {15, 17, "TarnicPropRecordTable.bin"}, {15, 17, "Dir.bin"}};
  for (const Case& c : cases) {
    for (const bool toOther : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (toOther ? " named also in the other group" : " named also outside"));
      const std::string path = SetOf(r, c.group, c.name), kept = r + "/kept";
      fsys::rename(path, kept);
      if (toOther) {
        fsys::create_hard_link(SetOf(r, c.other, c.name), path);
      } else {
        fsys::copy_file(kept, outside);
        fsys::create_hard_link(outside, path);
      }
      const auto other = Files(SetOf(r, c.other));
      const Bytes copy = toOther ? Bytes() : testsupport::readFileBytes(outside);
      ASSERT_EQ(Open(fs, r), ID_OK);
      const bool own = c.group == 5;
      const Bytes t = own ? Copies(idsearchtest::Finger(7791), 3) : Copies(matcherUsers[1].probe, 1);
      EXPECT_EQ(ILib1ToN::EnrollTemplate(c.group, t.data(), own ? 3 : 1, own ? 1 : 2, "new", true), ID_FILE);
      ExpectNotLoaded(fs, c.group);
      EXPECT_TRUE(Files(SetOf(r, c.other)) == other);
      if (!toOther) {
        EXPECT_EQ(testsupport::readFileBytes(outside), copy);
      }
      fsys::remove(path);
      fsys::remove(outside);
      fsys::rename(kept, path);
      // The other group's file has one name again, and holds its users as before.
      ASSERT_EQ(Open(fs, r), ID_OK);
      EXPECT_EQ(ILib1ToN::VerifyUserExists(c.other, own ? "seven0" : "seventeen0", own ? 1 : 2, false), ID_USER_EXISTS);
    }
  }
  ASSERT_EQ(Open(fs, r), ID_OK);
  for (uint32_t g : {5u, 7u, 15u, 17u}) EXPECT_TRUE(Usable(fs, g)) << g;
}

TEST_F(RootGroups, AGroupFolderThatCannotBeListedAgainIsReportedByCode) {
  const std::string r = root.path();
  const std::string checks = SetOf(r, 7, "RecordCheck.bin");
  // Without a group directory: group 7's check file naming another group (its id byte
  // flipped), or a table of the wrong size.
  for (const char* damage : {"check file of another group", "table cut"}) {
    SCOPED_TRACE(damage);
    ASSERT_EQ(Open(fs, r), ID_OK);
    const Bytes whole378 = testsupport::readFileBytes(SetOf(r, 7, "378Table.bin"));
    const Bytes wholeChecks = testsupport::readFileBytes(checks);
    if (std::string(damage) == "table cut") {
      idtest::WriteFile(SetOf(r, 7, "378Table.bin"), Bytes(whole378.begin(), whole378.begin() + 1000));
    } else {
      Bytes flipped = wholeChecks;
      ASSERT_EQ(flipped.at(40), 7);  // the group id, behind mark, version, count and header
      flipped[40] ^= 0x02;
      idtest::WriteFile(checks, flipped);
    }
    ILib1ToN::ResetForTest();
    fsys::remove(r + "/GroupDir.bin");
    const auto seven = Files(SetOf(r, 7));
    ASSERT_EQ(Open(fs, r), ID_OK);
    EXPECT_EQ(Listed(), (std::set<uint32_t>{5, 15, 17}));
    EXPECT_TRUE(Noted("group 7 is not listed, holds users and its files do not verify: left as it is")) << AllNotes();
    ExpectDamaged(fs, 7, Copies(idsearchtest::Finger(7792), 3), 3, 1);
    uint32_t flags = 0;
    EXPECT_EQ(ILib1ToN::GetDBFlags(7, flags), ID_FILE);
    EXPECT_TRUE(Files(SetOf(r, 7)) == seven);
    // Put back whole, the group is not listed again beside the listing made without it: it
    // stays refused. Made anew without that listing, it is listed with its users.
    idtest::WriteFile(SetOf(r, 7, "378Table.bin"), whole378);
    idtest::WriteFile(checks, wholeChecks);
    const Bytes listing = testsupport::readFileBytes(r + "/GroupDir.bin");
    ASSERT_EQ(Open(fs, r), ID_OK);
    EXPECT_EQ(Listed(), (std::set<uint32_t>{5, 15, 17})) << AllNotes();
    EXPECT_TRUE(Noted("group 7 is not listed but holds users: left as it is, refused as damaged")) << AllNotes();
    EXPECT_EQ(ILib1ToN::GetDBFlags(7, flags), ID_FILE);
    EXPECT_EQ(testsupport::readFileBytes(r + "/GroupDir.bin"), listing);
    fsys::remove(r + "/GroupDir.bin");
    ASSERT_EQ(Open(fs, r), ID_OK);
    EXPECT_EQ(Listed(), (std::set<uint32_t>{5, 7, 15, 17})) << AllNotes();
    EXPECT_EQ(ILib1ToN::VerifyUserExists(7, "seven1", 1, false), ID_USER_EXISTS);
  }
  // Deleted, it can be made again.
  Bytes flipped = testsupport::readFileBytes(checks);
  flipped.at(40) ^= 0x02;
  idtest::WriteFile(checks, flipped);
  ILib1ToN::ResetForTest();
  fsys::remove(r + "/GroupDir.bin");
  ASSERT_EQ(Open(fs, r), ID_OK);
  ASSERT_EQ(Listed(), (std::set<uint32_t>{5, 15, 17}));
  EXPECT_EQ(ILib1ToN::DeleteDB(7), ID_OK);
  uint32_t flags = 0;
  EXPECT_EQ(ILib1ToN::GetDBFlags(7, flags), ID_DB_DOESNT_EXIST);
  EXPECT_EQ(ILib1ToN::CreateDB(7, 4, 1, 3, 12), ID_OK);
  EXPECT_TRUE(Usable(fs, 7));
}

// ---- what a kill leaves, by this version and the one before

TEST_F(RootGroups, WhatAKilledCreationOrDeletionLeftIsFinishedOrRemoved) {
  const std::string r = root.path();
  auto unlist = [&](uint32_t group) {
    IDGroupDirectory groups(&fs);
    groups.Init(fs.fopen((r + "/GroupDir.bin").c_str(), "r+"), false);
    ASSERT_TRUE(groups.DeleteGroup(group));
  };
  ASSERT_EQ(ILib1ToN::CreateDB(30, 4, 1, 3, 12), ID_OK);
  ASSERT_EQ(ILib1ToN::CreateDB(31, 4, 1, 3, 12), ID_OK);
  ASSERT_EQ(ILib1ToN::CreateDB(32, 4, 1, 1, 0x11), ID_OK);
  ASSERT_EQ(ILib1ToN::CreateDB(33, 4, 1, 3, 12), ID_OK);
  ASSERT_EQ(ILib1ToN::CreateDB(34, 4, 1, 3, 12), ID_OK);
  ASSERT_EQ(ILib1ToN::CreateDB(35, 4, 1, 3, 12), ID_OK);
  ILib1ToN::ResetForTest();
  // This version's creation: its folder being made, and the whole group moved into place but
  // not yet listed.
  fsys::rename(SetOf(r, 30), r + "/Tmp30");
  fsys::remove(r + "/Tmp30/RecordCheck.bin");
  unlist(30);
  unlist(31);
  // This version's deletion: moved aside but still listed, and unlisted but not yet removed.
  fsys::rename(SetOf(r, 32), r + "/Del32");
  fsys::rename(SetOf(r, 33), r + "/Del33");
  unlist(33);
  // The version before: a creation with Dir.bin and part of its table but no check file. A
  // listed group without Dir.bin, or without its folder, is not this version's deletion: it is
  // damage, reported and left listed as it is.
  fsys::create_directory(SetOf(r, 36));
  fsys::copy_file(SetOf(r, 34, "Dir.bin"), SetOf(r, 36, "Dir.bin"));
  idtest::WriteFile(SetOf(r, 36, "378Table.bin"), Bytes(16384, 0));
  fsys::remove(SetOf(r, 34, "Dir.bin"));
  fsys::remove_all(SetOf(r, 35));
  const auto left34 = Files(SetOf(r, 34));

  ASSERT_EQ(Open(fs, r), ID_OK);
  EXPECT_EQ(Listed(), (std::set<uint32_t>{5, 7, 15, 17, 31, 34, 35})) << AllNotes();
  for (const char* note : {"group 30 was being made (a creation cut short): its folder Tmp30 removed",
                           "group 31 is not listed but its files are whole: listed",
                           "group 32 was being deleted (a deletion cut short): its folder Del32 removed",
                           "group 32 is listed without its folder (a deletion cut short): unlisted",
                           "group 33 was being deleted (a deletion cut short): its folder Del33 removed",
                           "group 34 is listed but its Dir.bin is missing: refused as damaged",
                           "group 35 is listed but its folder is missing: refused as damaged",
                           "group 36 is not listed and holds no user (a creation cut short): removed"})
    EXPECT_TRUE(Noted(note)) << note << "\n" << AllNotes();
  EXPECT_TRUE(Usable(fs, 31));
  EXPECT_TRUE(Files(SetOf(r, 34)) == left34);
  std::set<std::string> top;
  for (const auto& e : fsys::directory_iterator(r)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"GroupDir.bin", "IDDB.lock", "Set5", "Set7", "Set15", "Set17", "Set31", "Set34"}));
  // Every one of them can be made again (the damaged ones once deleted), and nothing more is
  // found at the next start.
  for (uint32_t g : {34u, 35u}) {
    EXPECT_EQ(ILib1ToN::CreateDB(g, 4, 1, 3, 12), ID_FILE) << g;
    EXPECT_EQ(ILib1ToN::DeleteDB(g), ID_OK) << g;
  }
  for (uint32_t g : {30u, 32u, 33u, 34u, 35u, 36u}) EXPECT_EQ(ILib1ToN::CreateDB(g, 4, 1, 3, 12), ID_OK) << g;
  IDMgrHelperBase::m_RootNotes.clear();
  ASSERT_EQ(ILib1ToN::SetRootPath(r.c_str()), ID_OK);
  EXPECT_TRUE(IDMgrHelperBase::m_RootNotes.empty()) << AllNotes();
}

// ---- kills at random moments inside creation and deletion

// The group ops of a kill test's writer: from the groups listed at its start, a seeded run of
// creations and deletions over ids 1 to 12 on both back ends, large enough that each takes a
// while. Each op is announced before it begins and after it ends.

// A root without its group directory, holding another group's folder (of the matcher back end,
// without users) in the place of group 1, group 1 itself in Tmp1, and what deletions and a
// creation left: each back end's helper, whichever opens the root first, judges it alike and
// removes no folder that holds users.
TEST_F(RootGroups, BothBackEndsJudgeAFolderInAnotherGroupsPlaceAlike) {
  const std::string r = root.path();
  ASSERT_EQ(ILib1ToN::CreateDB(1, 4, 1, 3, 12), ID_OK);
  const Bytes own = Copies(idsearchtest::Finger(7800), 3);
  ASSERT_EQ(ILib1ToN::EnrollTemplate(1, own.data(), 3, 1, "one0", true), ID_OK);
  for (uint32_t g : {3u, 4u}) ASSERT_EQ(ILib1ToN::CreateDB(g, 4, 1, 3, 12), ID_OK);
  ILib1ToN::ResetForTest();
  fsys::rename(SetOf(r, 1), r + "/Tmp1");
  fsys::rename(SetOf(r, 15), SetOf(r, 1));
  fsys::rename(SetOf(r, 3), r + "/Del3");
  fsys::rename(SetOf(r, 4), r + "/Del4");
  fsys::rename(SetOf(r, 5), r + "/Tmp5");
  fsys::remove(r + "/GroupDir.bin");
  testsupport::TempDir copy;
  fsys::copy(r, copy.path(), fsys::copy_options::recursive);
  const auto tmp1 = Files(r + "/Tmp1");

  auto openWith = [&](const std::string& at, bool matcher) {
    ILib1ToN::ResetForTest();
    EXPECT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
    const int32_t rc = matcher ? TarnicIDMgrHelper::SetRootPath(at.c_str()) : IDMgrHelper::SetRootPath(at.c_str());
    std::set<std::string> names = Names(at);
    names.erase("IDDB.lock");
    return std::make_pair(rc, names);
  };
  const auto ownFirst = openWith(r, false);
  const auto thenMatcher = openWith(r, true);
  const auto matcherFirst = openWith(copy.path(), true);
  const auto thenOwn = openWith(copy.path(), false);
  EXPECT_EQ(ownFirst.first, ID_OK);
  EXPECT_EQ(matcherFirst.first, ID_OK);
  EXPECT_EQ(ownFirst.second, matcherFirst.second) << AllNotes();
  EXPECT_EQ(ownFirst.second, thenMatcher.second) << AllNotes();
  EXPECT_EQ(matcherFirst.second, thenOwn.second) << AllNotes();
  EXPECT_TRUE(fsys::exists(r + "/Tmp1") && Files(r + "/Tmp1") == tmp1);
}

TEST(RootKill, WriterChild) {
  const char* root = std::getenv("ID_ROOT_KILL_DIR");
  const char* seed = std::getenv("ID_ROOT_KILL_SEED");
  if (root == nullptr || seed == nullptr) GTEST_SKIP() << "runs only as the kill test's child";
  FileServiceWin32 fs;
  ILib1ToN::ResetForTest();
  ILib1ToN::SetFileService(kSensor, &fs);
  if (ILib1ToN::SetRootPath(root) != ID_OK) return;
  std::set<uint32_t> live = Listed();
  std::mt19937 rng(uint32_t(std::strtoul(seed, nullptr, 10)));
  std::printf("start\n");
  std::fflush(stdout);
  for (int step = 0; step < 400; ++step) {
    const uint32_t id = 1 + rng() % 12;
    const bool create = live.count(id) == 0;
    const uint32_t flags[] = {9, 12, 0x11, 0x15};
    const uint32_t f = flags[rng() % 4];
    std::printf("begin %s %u\n", create ? "create" : "delete", id);
    std::fflush(stdout);
    const int32_t rc = create ? ILib1ToN::CreateDB(id, 120, 2, 3, f) : ILib1ToN::DeleteDB(id);
    if (rc != ID_OK) {
      std::printf("failed %d\n", int(rc));
      std::fflush(stdout);
      return;
    }
    if (create) live.insert(id); else live.erase(id);
    std::printf("done\n");
    std::fflush(stdout);
  }
}

TEST(RootKill, KilledAtRandomMomentsInsideCreationAndDeletionEveryGroupIsWholeOrAbsent) {
  testsupport::TempDir dir;
  const std::string root = dir.file("root");
  FileServiceWin32 fs;
  ASSERT_EQ(Open(fs, root), ID_OK);
  // A group no op touches, with a user, must come through every kill as it was.
  ASSERT_EQ(ILib1ToN::CreateDB(99, 4, 1, 3, 12), ID_OK);
  const Bytes kept = Copies(idsearchtest::Finger(7900), 3);
  ASSERT_EQ(ILib1ToN::EnrollTemplate(99, kept.data(), 3, 1, "kept", true), ID_OK);
  const auto keptFiles = Files(SetOf(root, 99));
  ILib1ToN::ResetForTest();
  std::set<uint32_t> listed{99};
  std::mt19937 rng(85);
  int inside = 0, remnants = 0;
  constexpr int kKills = 120;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const std::string log = dir.file("writer" + std::to_string(kill % 2) + ".log");
    testsupport::ChildProcess::Options o;
    o.argv = {"/proc/self/exe", "--gtest_filter=RootKill.WriterChild"};
    o.env = {{"ID_ROOT_KILL_DIR", root}, {"ID_ROOT_KILL_SEED", std::to_string(1000 + kill)}};
    o.outPath = log;
    std::string output;
    {
      testsupport::ChildProcess writer(o);
      ASSERT_TRUE(writer.waitForLine("start", 30000).has_value()) << writer.output();
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
      writer.signal(SIGKILL);
      const auto status = writer.waitExit(20000);
      ASSERT_TRUE(status.has_value() && WIFSIGNALED(*status)) << writer.output();
      output = writer.output();
    }
    // The ops the writer finished, and the one it was inside.
    std::istringstream lines(output);
    std::string kind, op;
    uint32_t group = 0, inFlight = 0;
    bool open = false, creating = false;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      words >> kind;
      ASSERT_NE(kind, "failed") << output;
      if (kind == "begin") {
        words >> op >> group;
        open = true;
        inFlight = group;
        creating = op == "create";
      } else if (kind == "done") {
        open = false;
        if (creating) listed.insert(inFlight); else listed.erase(inFlight);
      }
    }
    inside += open ? 1 : 0;
    bool left = false;
    for (const auto& e : fsys::directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      left = left || name.rfind("Tmp", 0) == 0 || name.rfind("Del", 0) == 0;
    }
    IDMgrHelperBase::m_RootNotes.clear();
    ASSERT_EQ(Open(fs, root), ID_OK) << output;
    remnants += left ? 1 : 0;
    if (left) {
      EXPECT_FALSE(IDMgrHelperBase::m_RootNotes.empty()) << "what the kill left was not said";
    }
    // The op under way is done or not; every other group is as the finished ops left it.
    std::set<uint32_t> now = Listed();
    if (open) {
      if (now.count(inFlight)) listed.insert(inFlight); else listed.erase(inFlight);
    }
    EXPECT_EQ(now, listed) << AllNotes() << output;
    // Every group listed is whole; nothing else is left in the root.
    for (uint32_t g : now) EXPECT_TRUE(Usable(fs, g)) << g << "\n" << AllNotes();
    std::set<std::string> top, expected{"GroupDir.bin", "IDDB.lock"};
    for (uint32_t g : now) expected.insert("Set" + std::to_string(g));
    for (const auto& e : fsys::directory_iterator(root)) top.insert(e.path().filename().string());
    EXPECT_EQ(top, expected) << AllNotes();
    EXPECT_TRUE(Files(SetOf(root, 99)) == keptFiles);
    if (HasFailure()) break;
    ILib1ToN::ResetForTest();
  }
  // Nearly every moment falls inside an op: the writer runs them back to back.
  EXPECT_GE(inside, 100);
  std::printf("%d kills, %d inside an op, %d left a folder being made or deleted\n", kKills, inside, remnants);
  ASSERT_EQ(Open(fs, root), ID_OK);
  EXPECT_EQ(ILib1ToN::VerifyUserExists(99, "kept", 1, false), ID_USER_EXISTS);
  ILib1ToN::ResetForTest();
}

}  // namespace

}  // namespace READER_UNITY_ID
