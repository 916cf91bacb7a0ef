// Damaged database files, each made byte by byte from a database the test enrols through the
// facade (an own group of three instances a finger, a matcher group of one). Whatever the damage,
// every answer comes at once with a clear code, every file stays as it was, and no operation
// hands out one user's data as another's: a listed record holds exactly what was enrolled for
// its user, an identification names the probe's own user, a verification never matches another
// user's print.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/identification/ILib1ToN.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/ByteReader.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace READER_UNITY_ID {

namespace fsys = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr _K600_SENSOR_TYPE kSensor = _K600_SENSOR_TYPE::Tellis;
constexpr uint32_t kOwn = 1, kMatcher = 2;
constexpr uint32_t kUsers = 12;       // enrolled in each group, user k in slot k
constexpr uint32_t kCapacity = 14;    // users a group holds
constexpr uint32_t kGone = kUsers;    // the slot of a user enrolled and deleted again
constexpr uint32_t kOwnInstances = 3, kMatcherInstances = 1;
const uint32_t kGroups[] = {kOwn, kMatcher};

struct User {
  std::string id;
  uint32_t finger;
  Bytes probe;
};

Bytes Slots(const Bytes& record, uint32_t n) {
  Bytes out(size_t(ILib1ToN::kSlotSize) * n, 0);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(&out[ILib1ToN::kSlotSize * i], record.data(), record.size());
  return out;
}

uint32_t Instances(uint32_t group) { return group == kOwn ? kOwnInstances : kMatcherInstances; }

// Every file under the root, by its path below it.
std::map<std::string, Bytes> Snapshot(const std::string& root) {
  std::map<std::string, Bytes> files;
  for (const auto& e : fsys::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[fsys::relative(e.path(), root).string()] = testsupport::readFileBytes(e.path());
  return files;
}

// The database every case starts from, enrolled once for the binary, and what it answers
// undamaged: each user's templates as GetTemplatesByUser gives them.
struct Pristine {
  testsupport::TempDir root;
  std::map<uint32_t, std::vector<User>> users;
  std::map<uint32_t, std::map<std::string, Bytes>> templates;
  int32_t matcherThreshold = 0;
};

int32_t CrossScoreCeiling(const std::vector<User>& users) {
  int32_t cross = 0;
  for (size_t a = 0; a < users.size(); ++a)
    for (size_t b = 0; b < users.size(); ++b) {
      int32_t s = 0;
      if (a != b &&
          TarnicIDMgrHelper::GetMatchScore(users[a].probe.data(), uint32_t(users[a].probe.size()),
                                           users[b].probe.data(), uint32_t(users[b].probe.size()), s) == ID_OK)
        cross = std::max(cross, s);
    }
  return cross;
}

const Pristine& Enrolled() {
  static Pristine* p = [] {
    auto* d = new Pristine;
    idmgrtest::TestFileService fs;
    ILib1ToN::ResetForTest();
    EXPECT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
    EXPECT_EQ(ILib1ToN::SetRootPath(d->root.path().c_str()), ID_OK);
    EXPECT_EQ(ILib1ToN::CreateDB(kOwn, kCapacity, 1, kOwnInstances, 9), ID_OK);
    EXPECT_EQ(ILib1ToN::CreateDB(kMatcher, kCapacity, 1, kMatcherInstances, 0x11), ID_OK);
    for (uint32_t u = 0; u < kUsers; ++u) {
      const synth::Finger f = synth::impression(synth::master(synth::kHeldOutMasters + 9100 + u), 91000 + u, nullptr);
      d->users[kOwn].push_back({"own" + std::to_string(u), 1 + u % 3, synth::ansiRecord(f)});
    }
    for (const tarnictest::User& t : tarnictest::MakeUsers(kUsers))
      d->users[kMatcher].push_back({t.id, t.finger, t.probe});
    for (uint32_t g : kGroups) {
      for (const User& u : d->users[g]) {
        const Bytes in = Slots(u.probe, Instances(g));
        EXPECT_EQ(ILib1ToN::EnrollTemplate(g, in.data(), Instances(g), u.finger, u.id.c_str(), true), ID_OK) << u.id;
      }
      // A deleted user leaves a free slot that still names it.
      const User& first = d->users[g][0];
      const Bytes in = Slots(first.probe, Instances(g));
      EXPECT_EQ(ILib1ToN::EnrollTemplate(g, in.data(), Instances(g), 9, "gone", true), ID_OK);
      EXPECT_EQ(ILib1ToN::DeleteUser(g, "gone"), ID_OK);
      for (const User& u : d->users[g]) {
        Bytes out(size_t(Instances(g)) * 2048, 0);
        uint32_t n = 0;
        EXPECT_EQ(ILib1ToN::GetTemplatesByUser(g, u.id.c_str(), u.finger, n, out.data()), ID_OK) << u.id;
        d->templates[g][u.id] = out;
      }
    }
    d->matcherThreshold = CrossScoreCeiling(d->users[kMatcher]);
    ILib1ToN::ResetForTest();
    return d;
  }();
  return *p;
}

// What a case must answer. Queries are the record listings and lookups; `damaged` users are
// the ones the damage reaches, whose lookups answer `damagedCode` and who are never identified;
// every other user of a group that loads is still identified.
struct Expect {
  int32_t root = ID_OK;
  int32_t query[2] = {ID_OK, ID_OK};  // own, matcher
  int32_t load[2] = {ID_OK, ID_OK};
  uint32_t damagedGroup = 0;
  std::set<uint32_t> damaged;  // user numbers
  int32_t damagedCode = ID_INTERNAL;
  uint32_t unlisted = 0;  // logical indices of that group that answer 21 (unreadable)
};

Expect GroupRefused(uint32_t group, int32_t code = ID_FILE) {
  Expect e;
  e.query[group == kOwn ? 0 : 1] = code;
  e.load[group == kOwn ? 0 : 1] = code;
  return e;
}

Expect RootRefused() {
  Expect e;
  e.root = ID_FILE;
  e.query[0] = e.query[1] = ID_DB_DOESNT_EXIST;
  e.load[0] = e.load[1] = ID_DB_DOESNT_EXIST;
  return e;
}

Expect RecordDamaged(uint32_t group, std::set<uint32_t> users, int32_t code = ID_INTERNAL) {
  Expect e;
  e.damagedGroup = group;
  e.damaged = std::move(users);
  e.damagedCode = code;
  e.unlisted = uint32_t(e.damaged.size());
  return e;
}

class Damage : public ::testing::Test {
 protected:
  void SetUp() override {
    ILib1ToN::ResetForTest();
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
    Enrolled();
  }
  void TearDown() override {
    ILib1ToN::ResetForTest();
    TarnicV2_SetScoreTransformTable(0);
  }

  std::string Path(const std::string& name) const { return dir.path() + "/" + name; }
  static std::string SetFile(uint32_t group, const std::string& name) {
    return "Set" + std::to_string(group) + "/" + name;
  }
  Bytes Read(const std::string& name) const { return testsupport::readFileBytes(Path(name)); }
  void Write(const std::string& name, const Bytes& bytes) const { idtest::WriteFile(Path(name), bytes); }
  void Xor(const std::string& name, size_t at, uint8_t mask) const {
    Bytes b = Read(name);
    ASSERT_LT(at, b.size()) << name;
    b[at] ^= mask;
    Write(name, b);
  }
  void Put32(const std::string& name, size_t at, uint32_t value) const {
    Bytes b = Read(name);
    ASSERT_LE(at + 4, b.size()) << name;
    QN::ByteWriter(&b[at], 4).Le32(value);
    Write(name, b);
  }
  void Resize(const std::string& name, size_t size) const {
    Bytes b = Read(name);
    b.resize(size, 0);
    Write(name, b);
  }
  void Swap(const std::string& a, const std::string& b) const {
    const Bytes x = Read(a), y = Read(b);
    Write(a, y);
    Write(b, x);
  }

  // Copies the enrolled database, damages it, and runs every check on it.
  void Run(const std::string& name, const std::function<void()>& damage, const Expect& e) {
    SCOPED_TRACE(name);
    fsys::remove_all(dir.path());
    fsys::copy(Enrolled().root.path(), dir.path(), fsys::copy_options::recursive);
    damage();
    if (HasFatalFailure()) return;
    const auto before = Snapshot(dir.path());
    const auto start = std::chrono::steady_clock::now();
    Check(e);
    // Generous: the damaged cases answered in minutes, or never, before they were checked.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(Snapshot(dir.path()) == before) << "the files changed";
  }

  void Check(const Expect& e) {
    ILib1ToN::ResetForTest();
    ASSERT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
    EXPECT_EQ(ILib1ToN::SetRootPath(dir.path().c_str()), e.root);
    IDSecurityParameters s{};
    ASSERT_EQ(TarnicIDMgrHelper::GetSecurityParameters(&s), ID_OK);
    s.nWords[8] = uint32_t(Enrolled().matcherThreshold);
    ASSERT_EQ(TarnicIDMgrHelper::SetSecurityParameters(&s), ID_OK);
    for (uint32_t g : kGroups) CheckGroup(g, e);
  }

  void CheckGroup(uint32_t g, const Expect& e) {
    SCOPED_TRACE("group " + std::to_string(g));
    const std::vector<User>& users = Enrolled().users.at(g);
    const auto& templates = Enrolled().templates.at(g);
    const int32_t query = e.query[g == kOwn ? 0 : 1], load = e.load[g == kOwn ? 0 : 1];
    auto damaged = [&](uint32_t u) { return e.damagedGroup == g && e.damaged.count(u) != 0; };
    auto knownAs = [&](const std::string& id, int32_t finger) {
      for (const User& u : users)
        if (u.id == id && int32_t(u.finger) == finger) return true;
      return false;
    };
    const size_t room = size_t(kOwnInstances) * 2048;

    // The sizes a caller allocates by are always ones a group can have.
    uint32_t instances = 0, largest = 0;
    if (ILib1ToN::GetNumberOfInstancesPerUserRecord(g, instances, largest) == ID_OK) {
      EXPECT_LE(instances, 255u);
      EXPECT_EQ(largest, g == kOwn ? 512u : 2048u);
    }
    // Every record listed is its own user's, whole.
    uint32_t listed = 0, unreadable = 0;
    for (int16_t i = 0; i < int16_t(kCapacity + 2); ++i) {
      Bytes out(room, 0);
      char id[32] = {};
      uint32_t finger = 0, n = 0;
      const int32_t rc = ILib1ToN::GetUserByLogicalIndex(g, i, id, finger, n, out.data());
      if (rc == ID_RECORD_NOT_FOUND) break;
      if (query == ID_OK && rc == ID_INTERNAL) {
        ++unreadable;
        continue;
      }
      if (rc != ID_OK) {
        EXPECT_EQ(rc, query) << "index " << i;
        break;
      }
      ++listed;
      ASSERT_TRUE(knownAs(id, int32_t(finger))) << "index " << i << " names " << id << "/" << finger;
      EXPECT_EQ(n, Instances(g));
      out.resize(size_t(Instances(g)) * 2048);
      EXPECT_TRUE(out == templates.at(id)) << "index " << i << ": not " << id << "'s templates";
    }
    uint32_t readable = 0;
    for (uint32_t u = 0; u < users.size(); ++u) {
      Bytes out(room, 0);
      uint32_t n = 0;
      const int32_t rc = ILib1ToN::GetTemplatesByUser(g, users[u].id.c_str(), users[u].finger, n, out.data());
      EXPECT_EQ(rc, damaged(u) ? e.damagedCode : query) << users[u].id;
      if (rc != ID_OK) continue;
      ++readable;
      out.resize(size_t(Instances(g)) * 2048);
      EXPECT_TRUE(out == templates.at(users[u].id)) << users[u].id;
    }
    if (query == ID_OK) {
      const size_t lost = e.damagedGroup == g && e.damagedCode != ID_OK ? e.damaged.size() : 0;
      EXPECT_EQ(readable + lost, users.size());
      EXPECT_EQ(unreadable, e.damagedGroup == g ? e.unlisted : 0u);
      EXPECT_EQ(listed + unreadable, users.size() - lost + (e.damagedGroup == g ? e.unlisted : 0u));
    }
    // Verification never matches another user's print.
    for (uint32_t u = 0; u < users.size(); ++u) {
      const User& other = users[(u + 1) % users.size()];
      uint32_t finger = users[u].finger;
      int32_t score = 0;
      EXPECT_NE(ILib1ToN::VerifyUser(g, users[u].id.c_str(), finger, other.probe.data(), uint32_t(other.probe.size()),
                                     score, false),
                ID_MATCH)
          << users[u].id;
    }

    // A group refused is refused by every call, the flags query and every write too, and no
    // write changes a file (Run compares them).
    uint32_t flags = 0;
    EXPECT_EQ(ILib1ToN::GetDBFlags(g, flags), query);
    if (query != ID_OK) {
      const User& u = users[0];
      const Bytes in = Slots(u.probe, Instances(g));
      EXPECT_EQ(ILib1ToN::EnrollTemplate(g, in.data(), Instances(g), 7, "late", true), query);
      EXPECT_EQ(ILib1ToN::DeleteUser(g, u.id.c_str()), query);
      EXPECT_EQ(ILib1ToN::DeleteUserFinger(g, u.id.c_str(), u.finger), query);
      EXPECT_EQ(ILib1ToN::CreateDB(g, kCapacity, 1, Instances(g), g == kOwn ? 9 : 0x11), ID_FILE);
      if (e.root != ID_OK) {
        EXPECT_EQ(ILib1ToN::DeleteDB(g), ID_FILE);
      }
    }
    ILib1ToN* mgr = ILib1ToN::GetInterface(kSensor, &fs, g);
    if (mgr == nullptr) {
      EXPECT_NE(load, ID_OK);
      EXPECT_EQ(load, query);
      return;
    }
    EXPECT_EQ(mgr->SetGroupID(g), load);
    if (load == ID_OK) {
      IDSecurityParameters s{};
      ASSERT_EQ(ILib1ToN::GetSecurityParameters(&s), ID_OK);
      for (uint32_t u = 0; u < users.size(); ++u) {
        std::vector<IDMatchCandidate> c(std::max(s.nWords[7], 1u));
        uint32_t count = uint32_t(c.size());
        const int32_t rc = mgr->Identify(users[u].probe.data(), uint32_t(users[u].probe.size()), c.data(), count);
        if (damaged(u)) {
          EXPECT_FALSE(rc == ID_USER_FOUND && users[u].id == c[0].szUserID) << users[u].id << " is damaged";
        } else {
          const bool clears = g != kOwn || idmgrtest::ClearsCalibratedFloor(users[u].probe);
          EXPECT_EQ(rc, clears ? ID_USER_FOUND : ID_USER_NOT_FOUND) << users[u].id;
        }
        if (rc == ID_USER_FOUND) {
          EXPECT_EQ(std::string(c[0].szUserID), users[u].id);
          EXPECT_EQ(c[0].nFinger, int32_t(users[u].finger)) << users[u].id;
        }
      }
      for (int16_t i = 0; i < int16_t(kCapacity + 2); ++i) {
        char id[32] = {};
        uint32_t finger = 0, n = 0;
        if (mgr->GetUserHeaderByLogicalIndex(i, id, finger, n) == ID_OK) {
          EXPECT_TRUE(knownAs(id, int32_t(finger))) << "header " << i << " names " << id;
        }
      }
    }
    ILib1ToN::Destroy();
  }

  testsupport::TempDir dir;
  idmgrtest::TestFileService fs;
};

const std::string kGroupDir = "GroupDir.bin";
const std::string kOwnDir = "Set1/Dir.bin", kMatcherDir = "Set2/Dir.bin";
const std::string kOwn378 = "Set1/378Table.bin", kOwn1ToN = "Set1/1ToNT.bin";
const std::string kMatcherTable = "Set2/TarnicPropRecordTable.bin";
const std::string kOwnChecks = "Set1/RecordCheck.bin", kMatcherChecks = "Set2/RecordCheck.bin";
// Where the group directory keeps each group's copy of its header (entries in creation order).
size_t EntryHeader(uint32_t group) { return 8 + 36 * (group - 1) + 8; }
size_t SlotAt(uint32_t k) { return 28 + 34 * size_t(k); }
size_t CheckAt(uint32_t k, uint32_t column) { return 48 + 12 * size_t(k) + 4 * column; }

TEST_F(Damage, NothingDamagedAnswersEverything) { Run("undamaged", [] {}, Expect{}); }

// ---- a directory header that disagrees with the group directory, or with its tables

TEST_F(Damage, AnyHeaderFieldThatDisagreesRefusesTheGroup) {
  struct Case {
    const char* name;
    uint32_t group;
    size_t at;
    uint32_t value;
  };
  const Case cases[] = {
      {"matcher instances 1 to 2", kMatcher, 4, 2},
      {"matcher instances 1 to 0x7FFFFFFF", kMatcher, 4, 0x7FFFFFFFu},
      {"matcher fingers 1 to 2", kMatcher, 8, 2},
      {"matcher users 14 to 7", kMatcher, 12, 7},
      {"matcher flags 0x11 to 0x15", kMatcher, 16, 0x15},
      {"matcher largest template 0x7FFFFFFF", kMatcher, 20, 0x7FFFFFFFu},
      {"matcher 1:N size", kMatcher, 24, 2009},
      {"matcher version", kMatcher, 0, 2},
      {"own instances 3 to 2", kOwn, 4, 2},
      {"own instances 3 to 4", kOwn, 4, 4},
      {"own users 14 to 28", kOwn, 12, 28},
      {"own flags 9 to 12", kOwn, 16, 12},
      {"own flags 9 to 1", kOwn, 16, 1},
      {"own largest template 512 to 2048", kOwn, 20, 2048},
  };
  for (const Case& c : cases)
    Run(c.name, [&] { Put32(c.group == kOwn ? kOwnDir : kMatcherDir, c.at, c.value); }, GroupRefused(c.group));
}

TEST_F(Damage, AHeaderTheGroupDirectoryAgreesWithIsHeldAgainstTheTables) {
  // Both copies say two instances: the table holds one a record, the check file the old header.
  Run("matcher instances 2 in both copies", [&] {
    Put32(kMatcherDir, 4, 2);
    Put32(kGroupDir, EntryHeader(kMatcher) + 4, 2);
  }, GroupRefused(kMatcher));
  Run("and the check file too", [&] {
    Put32(kMatcherDir, 4, 2);
    Put32(kGroupDir, EntryHeader(kMatcher) + 4, 2);
    Put32(kMatcherChecks, 12 + 4, 2);
  }, GroupRefused(kMatcher));
  struct Cut {
    const std::string* file;
    uint32_t group;
    long change;
  };
  for (const Cut& c : {Cut{&kOwn378, kOwn, -1}, Cut{&kOwn378, kOwn, 512}, Cut{&kMatcherTable, kMatcher, -2440},
                       Cut{&kMatcherTable, kMatcher, 1}})
    Run(*c.file + " by " + std::to_string(c.change),
        [&] { Resize(*c.file, size_t(long(Read(*c.file).size()) + c.change)); }, GroupRefused(c.group));
  // The 1:N table only the load reads is judged with the others.
  Run("1:N table longer", [&] { Resize(kOwn1ToN, Read(kOwn1ToN).size() + 2008); }, GroupRefused(kOwn));
}

// Apart: before the mend this load took minutes and gigabytes.
TEST_F(Damage, AHugeInstanceCountIsRefusedBeforeAnythingIsSizedByIt) {
  Run("matcher instances 0x00010000", [&] { Put32(kMatcherDir, 4, 0x00010000u); }, GroupRefused(kMatcher));
  Run("own instances 0x00010000", [&] { Put32(kOwnDir, 4, 0x00010000u); }, GroupRefused(kOwn));
}

// The group's own files are judged in one place: a directory file that is not a regular file
// of exactly its slots, or a folder that is a link, refuses the group at every call alike.
TEST_F(Damage, AGroupsFilesThatAreNotWhatAndWhereTheyShouldBeRefuseItAtEveryCall) {
  for (size_t size : {0u, 10u, 27u, 28u, 100u, 28u + 34u * kCapacity + 1})
    Run("own Dir.bin of " + std::to_string(size) + " bytes", [&] { Resize(kOwnDir, size); }, GroupRefused(kOwn));
  Run("matcher Dir.bin a folder", [&] {
    fsys::remove(Path(kMatcherDir));
    fsys::create_directory(Path(kMatcherDir));
  }, GroupRefused(kMatcher));
  Run("own Dir.bin a link", [&] {
    fsys::rename(Path(kOwnDir), Path("Set1/Dir.kept"));
    fsys::create_symlink("Dir.kept", Path(kOwnDir));
  }, GroupRefused(kOwn));
  Run("matcher group folder a link", [&] {
    fsys::rename(Path("Set2"), Path("Kept2"));
    fsys::create_directory_symlink("Kept2", Path("Set2"));
  }, GroupRefused(kMatcher));
  Run("own 378 table a folder", [&] {
    fsys::remove(Path(kOwn378));
    fsys::create_directory(Path(kOwn378));
  }, GroupRefused(kOwn));
}

// ---- the group directory

// A refused root takes no write of any kind (CheckGroup tries them): a group listed twice is
// one no writer leaves.
TEST_F(Damage, AGroupDirectoryThatListsAGroupTwiceIsRefusedAndTakesNoWrite) {
  Run("matcher entry names the own group", [&] { Put32(kGroupDir, 8 + 36 + 4, kOwn); }, RootRefused());
}

TEST_F(Damage, AGroupDirectoryCutShortIsRefusedAndKept) {
  for (size_t cut : {0u, 7u}) Run("cut to " + std::to_string(cut), [&] { Resize(kGroupDir, cut); }, RootRefused());
}

TEST_F(Damage, AGroupDirectoryThatHoldsWhatNoWriterWritesIsRefused) {
  Run("largest template 0x7FFFFFFF", [&] { Put32(kGroupDir, EntryHeader(kMatcher) + 20, 0x7FFFFFFFu); }, RootRefused());
  Run("instances 0x7FFFFFFF", [&] { Put32(kGroupDir, EntryHeader(kOwn) + 4, 0x7FFFFFFFu); }, RootRefused());
  Run("an active byte of 2", [&] { Xor(kGroupDir, 8, 3); }, RootRefused());
  Run("a reserved byte", [&] { Xor(kGroupDir, 8 + 36 + 2, 1); }, RootRefused());
  // A copy the database could have written, but not this group's: the group is refused.
  Run("own copy says 2 instances", [&] { Put32(kGroupDir, EntryHeader(kOwn) + 4, 2); }, GroupRefused(kOwn));
}

TEST_F(Damage, SwappedFilesAreRefused) {
  Run("group directory and own directory", [&] { Swap(kGroupDir, kOwnDir); }, RootRefused());
  Run("group directory and matcher directory", [&] { Swap(kGroupDir, kMatcherDir); }, RootRefused());
  Expect both = GroupRefused(kOwn);
  both.query[1] = both.load[1] = ID_FILE;
  Run("the two directories", [&] { Swap(kOwnDir, kMatcherDir); }, both);
  Run("the two check files", [&] { Swap(kOwnChecks, kMatcherChecks); }, both);
  Run("a group directory as a directory", [&] { Write(kOwnDir, Read(kGroupDir)); }, GroupRefused(kOwn));
  Run("a table as a check file", [&] { Write(kMatcherChecks, Read(kMatcherTable)); }, GroupRefused(kMatcher));
}

// ---- the check values

TEST_F(Damage, ACheckFileThatIsNotTheGroupsRefusesIt) {
  Run("its mark", [&] { Xor(kOwnChecks, 0, 0x20); }, GroupRefused(kOwn));
  Run("its version", [&] { Put32(kOwnChecks, 4, 3); }, GroupRefused(kOwn));
  // The group and the listing it names.
  Run("its group id", [&] { Put32(kOwnChecks, 40, kMatcher); }, GroupRefused(kOwn));
  Run("its listing's value", [&] { Xor(kMatcherChecks, 44, 0x01); }, GroupRefused(kMatcher));
  Run("cut short", [&] { Resize(kMatcherChecks, Read(kMatcherChecks).size() - 4); }, GroupRefused(kMatcher));
  Run("longer", [&] { Resize(kMatcherChecks, Read(kMatcherChecks).size() + 12); }, GroupRefused(kMatcher));
  Run("removed", [&] { fsys::remove(Path(kOwnChecks)); }, GroupRefused(kOwn));
  // The group directory's mark that the group keeps checks is what tells a removed file from a
  // group made before checks.
  Run("removed with its mark", [&] {
    fsys::remove(Path(kOwnChecks));
    Xor(kGroupDir, 8 + 1, 1);
  }, Expect{});
}

// ---- stored records

TEST_F(Damage, ADamagedRecordIsUnreadableAndNeverAUser) {
  const uint32_t k = 5;
  Run("own template byte", [&] { Xor(kOwn378, size_t(k) * 3 * 512 + 512 + 60, 0x10); }, RecordDamaged(kOwn, {k}));
  Run("own template padding", [&] { Xor(kOwn378, size_t(k) * 3 * 512 + 511, 0x01); }, RecordDamaged(kOwn, {k}));
  Run("matcher record byte", [&] { Xor(kMatcherTable, size_t(k) * 2440 + 100, 0x04); }, RecordDamaged(kMatcher, {k}));
  // Only the load reads the 1:N table: the record stays readable but is never searched.
  Expect oneToN = RecordDamaged(kOwn, {k});
  oneToN.damagedCode = ID_OK;
  oneToN.unlisted = 0;
  Run("own 1:N byte", [&] { Xor(kOwn1ToN, size_t(k) * 2008 + 30, 0x40); }, oneToN);
  Run("a check value", [&] { Xor(kMatcherChecks, CheckAt(k, 1), 0x01); }, RecordDamaged(kMatcher, {k}));
  Run("two records", [&] {
    Xor(kOwn378, size_t(2) * 3 * 512 + 100, 0x01);
    Xor(kOwn378, size_t(9) * 3 * 512 + 100, 0x01);
  }, RecordDamaged(kOwn, {2, 9}));
}

TEST_F(Damage, ADamagedSlotRenamesNobody) {
  const uint32_t k = 7;
  for (uint32_t g : kGroups) {
    const std::string& d = g == kOwn ? kOwnDir : kMatcherDir;
    // A changed id or finger is no longer the user's, and is nobody else's either.
    Run("id byte", [&] { Xor(d, SlotAt(k) + 1, 0x01); }, RecordDamaged(g, {k}, ID_USER_NOT_ENROLLED));
    Run("id end", [&] { Xor(d, SlotAt(k) + 31, 'x'); }, RecordDamaged(g, {k}, ID_USER_NOT_ENROLLED));
    Run("finger", [&] { Xor(d, SlotAt(k) + 33, 0x02); }, RecordDamaged(g, {k}, ID_USER_NOT_ENROLLED));
    // The slot's value says whether it is in use, whatever its active byte holds: a deleted
    // user's slot set active again is not the user back, and a user's slot set free, or to 2,
    // does not drop the user.
    Run("active byte 2", [&] { Xor(d, SlotAt(k) + 32, 0x03); }, Expect{});
    Run("freed slot set active", [&] { Xor(d, SlotAt(kGone) + 32, 0x01); }, Expect{});
    Run("active slot set free", [&] { Xor(d, SlotAt(k) + 32, 0x01); }, Expect{});
    Run("free slot never used set active", [&] { Xor(d, SlotAt(kCapacity - 1) + 32, 0x01); }, Expect{});
  }
}

TEST_F(Damage, ADamagedRecordNeverStopsAnEnrolment) {
  Run("own template byte", [&] { Xor(kOwn378, 100, 0x10); }, RecordDamaged(kOwn, {0}));
  // The damaged slot stays taken: a new user goes to a free one and is found.
  ILib1ToN::ResetForTest();
  ASSERT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
  ASSERT_EQ(ILib1ToN::SetRootPath(dir.path().c_str()), ID_OK);
  const User& u = Enrolled().users.at(kOwn)[0];
  const Bytes in = Slots(u.probe, kOwnInstances);
  ASSERT_EQ(ILib1ToN::EnrollTemplate(kOwn, in.data(), kOwnInstances, u.finger, "again", true), ID_OK);
  const Bytes table = Read(kOwn378);
  EXPECT_EQ(table[100], Enrolled().templates.at(kOwn).at(u.id)[100] ^ 0x10);  // slot 0 untouched
  ILib1ToN* mgr = ILib1ToN::GetInterface(kSensor, &fs, kOwn);
  ASSERT_NE(mgr, nullptr);
  ASSERT_EQ(mgr->SetGroupID(kOwn), ID_OK);
  std::vector<IDMatchCandidate> c(2);
  uint32_t count = 2;
  // Named as the candidate; found when the record verifies itself above the calibrated floor.
  EXPECT_EQ(mgr->Identify(u.probe.data(), uint32_t(u.probe.size()), c.data(), count),
            idmgrtest::ClearsCalibratedFloor(u.probe) ? ID_USER_FOUND : ID_USER_NOT_FOUND);
  EXPECT_STREQ(c[0].szUserID, "again");
}

}  // namespace

}  // namespace READER_UNITY_ID
