// Every single bit of a small database's group directory and user directories flipped in turn:
// no flip drops a group or a user without a word. After each, the root is refused (13), or the
// group is refused (13), or each user the flip reaches is reported as an unreadable record, or
// nothing is lost at all; a deleted group or user never comes back usable, and nobody is found
// under another's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/identification/ILib1ToN.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace fsys = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr _K600_SENSOR_TYPE kSensor = _K600_SENSOR_TYPE::Tellis;
constexpr uint32_t kOwn = 5, kGone = 6, kMatcher = 7;
const uint32_t kGroups[] = {kOwn, kMatcher};

struct User {
  std::string id;
  uint32_t finger;
  Bytes probe;
  Bytes templates;  // as GetTemplatesByUser hands them out
};

uint32_t Instances(uint32_t group) { return group == kOwn ? 3 : 1; }

Bytes Copies(const Bytes& record, uint32_t n) {
  Bytes out(size_t(ILib1ToN::kSlotSize) * n, 0);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(&out[ILib1ToN::kSlotSize * i], record.data(), record.size());
  return out;
}

// Groups 5 (own, generalised) and 7 (matcher) of four slots, three users each and a fourth
// enrolled and deleted, and group 6 made and deleted between them: every kind of entry and slot.
struct Small {
  testsupport::TempDir root;
  std::map<std::string, Bytes> files;
  std::map<uint32_t, std::vector<User>> users;
  int32_t matcherThreshold = 0;
};

const Small& Database() {
  static Small* d = [] {
    auto* s = new Small;
    idmgrtest::TestFileService fs;
    TarnicV2_SetScoreTransformTable(2);
    ILib1ToN::ResetForTest();
    EXPECT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
    EXPECT_EQ(ILib1ToN::SetRootPath(s->root.path().c_str()), ID_OK);
    EXPECT_EQ(ILib1ToN::CreateDB(kOwn, 4, 1, 3, 9), ID_OK);
    EXPECT_EQ(ILib1ToN::CreateDB(kGone, 4, 1, 3, 9), ID_OK);
    EXPECT_EQ(ILib1ToN::CreateDB(kMatcher, 4, 1, 1, 0x11), ID_OK);
    EXPECT_EQ(ILib1ToN::DeleteDB(kGone), ID_OK);
    for (uint32_t u = 0; u < 3; ++u) s->users[kOwn].push_back({"own" + std::to_string(u), 1 + u, idsearchtest::Finger(9300 + u), {}});
    for (const tarnictest::User& t : tarnictest::MakeUsers(3)) s->users[kMatcher].push_back({t.id, t.finger, t.probe, {}});
    int32_t cross = 0;
    const auto& m = s->users[kMatcher];
    for (size_t a = 0; a < m.size(); ++a)
      for (size_t b = 0; b < m.size(); ++b) {
        int32_t score = 0;
        if (a != b && TarnicIDMgrHelper::GetMatchScore(m[a].probe.data(), uint32_t(m[a].probe.size()), m[b].probe.data(),
                                                       uint32_t(m[b].probe.size()), score) == ID_OK)
          cross = std::max(cross, score);
      }
    s->matcherThreshold = cross;
    for (uint32_t g : kGroups) {
      const uint32_t n = Instances(g);
      std::vector<User>& users = s->users[g];
      const Bytes gone = Copies(users[0].probe, n);
      for (size_t k = 0; k < users.size(); ++k) {
        if (k == 1) {
          // The deleted user's slot lies between two users'.
          EXPECT_EQ(ILib1ToN::EnrollTemplate(g, gone.data(), n, 9, "gone", true), ID_OK);
        }
        const Bytes in = Copies(users[k].probe, n);
        EXPECT_EQ(ILib1ToN::EnrollTemplate(g, in.data(), n, users[k].finger, users[k].id.c_str(), true), ID_OK);
      }
      EXPECT_EQ(ILib1ToN::DeleteUser(g, "gone"), ID_OK);
      for (User& u : users) {
        u.templates.assign(size_t(n) * 2048, 0);
        uint32_t count = 0;
        EXPECT_EQ(ILib1ToN::GetTemplatesByUser(g, u.id.c_str(), u.finger, count, u.templates.data()), ID_OK);
      }
    }
    ILib1ToN::ResetForTest();
    for (const auto& e : fsys::recursive_directory_iterator(s->root.path()))
      if (e.is_regular_file())
        s->files[e.path().lexically_relative(s->root.path()).string()] = testsupport::readFileBytes(e.path());
    TarnicV2_SetScoreTransformTable(0);
    return s;
  }();
  return *d;
}

class FlipSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    Database();
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  }
  void TearDown() override {
    ILib1ToN::ResetForTest();
    TarnicV2_SetScoreTransformTable(0);
  }

  // The database laid out again with one bit of one file flipped.
  void LayOut(const std::string& name, size_t at, uint8_t mask) {
    fsys::remove_all(dir.path());
    fsys::create_directories(dir.path());
    for (const auto& [file, bytes] : Database().files) {
      fsys::create_directories(fsys::path(dir.path() + "/" + file).parent_path());
      Bytes b = bytes;
      if (file == name) b[at] ^= mask;
      idtest::WriteFile(dir.path() + "/" + file, b);
    }
  }

  // Whether what the flipped database answers loses nobody without a word.
  void Check(const std::string& what) {
    SCOPED_TRACE(what);
    ++cases;
    ILib1ToN::ResetForTest();
    ASSERT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
    const int32_t root = ILib1ToN::SetRootPath(dir.path().c_str());
    if (root != ID_OK) {
      EXPECT_EQ(root, ID_FILE);
      ++refused;
      return;
    }
    IDSecurityParameters s{};
    ASSERT_EQ(TarnicIDMgrHelper::GetSecurityParameters(&s), ID_OK);
    s.nWords[8] = uint32_t(Database().matcherThreshold);
    ASSERT_EQ(TarnicIDMgrHelper::SetSecurityParameters(&s), ID_OK);
    // A group listed that is not there is refused as damaged at every use, never taken for a
    // group: the deleted one never comes back usable.
    for (const auto& e : IDMgrHelperBase::m_GIDDirHdrRecs) {
      if (e.first == kOwn || e.first == kMatcher) continue;
      SCOPED_TRACE("listed " + std::to_string(e.first));
      EXPECT_FALSE(fsys::exists(dir.path() + "/Set" + std::to_string(e.first)));
      IDDBMetrics m{};
      m.nGroupID = e.first;
      EXPECT_EQ(ILib1ToN::GetDBMetrics(m), ID_FILE);
      EXPECT_EQ(ILib1ToN::VerifyUserExists(e.first, "gone", 9, false), ID_FILE);
      ++refused;
    }
    for (uint32_t g : kGroups) CheckGroup(g);
  }

  void CheckGroup(uint32_t g) {
    SCOPED_TRACE("group " + std::to_string(g));
    uint32_t flags = 0;
    // A group the flipped listing lost is refused by code, never listed again.
    if (IDMgrHelperBase::FindCachedGroup(g) == nullptr) {
      EXPECT_EQ(ILib1ToN::GetDBFlags(g, flags), ID_FILE) << "the group is gone without a word";
      ++refused;
      return;
    }
    // A group refused as damaged is refused alike by every call, its flags query first.
    const int32_t flagged = ILib1ToN::GetDBFlags(g, flags);
    IDDBMetrics m{};
    m.nGroupID = g;
    const int32_t metrics = ILib1ToN::GetDBMetrics(m);
    if (flagged == ID_FILE) {
      EXPECT_EQ(metrics, ID_FILE);
      EXPECT_EQ(ILib1ToN::GetInterface(kSensor, &fs, g), nullptr);
      ++refused;
      return;
    }
    ASSERT_EQ(flagged, ID_OK) << "the group is gone without a word";
    ASSERT_EQ(metrics, ID_OK);
    const std::vector<User>& users = Database().users.at(g);
    EXPECT_EQ(m.nEnrolledRecords, users.size()) << "a record is gone without a word";
    auto known = [&](const std::string& id, uint32_t finger) {
      for (const User& u : users)
        if (u.id == id && u.finger == finger) return &u;
      return static_cast<const User*>(nullptr);
    };
    const uint32_t n = Instances(g);
    uint32_t unreadable = 0;
    for (int16_t i = 0; i < 6; ++i) {
      char id[32] = {};
      uint32_t finger = 0, count = 0;
      Bytes out(size_t(n) * 2048, 0);
      const int32_t rc = ILib1ToN::GetUserByLogicalIndex(g, i, id, finger, count, out.data());
      if (rc == ID_RECORD_NOT_FOUND) break;
      if (rc == ID_INTERNAL) {
        ++unreadable;
        continue;
      }
      ASSERT_EQ(rc, ID_OK) << i;
      const User* u = known(id, finger);
      ASSERT_NE(u, nullptr) << "index " << i << " names " << id << "/" << finger;
      EXPECT_TRUE(out == u->templates) << u->id << ": not its templates";
    }
    std::set<std::string> missing;
    for (const User& u : users) {
      Bytes out(size_t(n) * 2048, 0);
      uint32_t count = 0;
      const int32_t rc = ILib1ToN::GetTemplatesByUser(g, u.id.c_str(), u.finger, count, out.data());
      if (rc == ID_OK) {
        EXPECT_TRUE(out == u.templates) << u.id;
      } else {
        missing.insert(u.id);
      }
    }
    EXPECT_LE(missing.size(), unreadable) << "a user is gone without a word";
    if (!missing.empty()) ++reported;
    EXPECT_EQ(ILib1ToN::VerifyUserExists(g, "gone", 9, false), ID_USER_NOT_ENROLLED) << "a deleted user is back";
    ILib1ToN* mgr = ILib1ToN::GetInterface(kSensor, &fs, g);
    ASSERT_NE(mgr, nullptr);
    ASSERT_EQ(mgr->SetGroupID(g), ID_OK);
    IDSecurityParameters s{};
    ASSERT_EQ(ILib1ToN::GetSecurityParameters(&s), ID_OK);
    // One user a case, in turn: over a sweep every user is searched for after every kind of flip.
    const User& u = users[cases % users.size()];
    {
      std::vector<IDMatchCandidate> c(std::max(s.nWords[7], 1u));
      uint32_t count = uint32_t(c.size());
      const int32_t rc = mgr->Identify(u.probe.data(), uint32_t(u.probe.size()), c.data(), count);
      if (rc == ID_USER_FOUND) {
        EXPECT_EQ(std::string(c[0].szUserID), u.id);
      } else {
        EXPECT_TRUE(missing.count(u.id)) << u.id << " is not identified (" << rc << ", " << c[0].szUserID << " "
                                         << c[0].nScore << " against " << s.nWords[8] << "), and nothing says why";
      }
    }
    ILib1ToN::Destroy();
  }

  // Every bit of the file in turn.
  void Sweep(const std::string& name) {
    const Bytes& bytes = Database().files.at(name);
    for (size_t at = 0; at < bytes.size(); ++at)
      for (int bit = 0; bit < 8; ++bit) {
        LayOut(name, at, uint8_t(1u << bit));
        Check(name + " byte " + std::to_string(at) + " bit " + std::to_string(bit));
        if (HasFailure()) return;
      }
    std::printf("%s: %zu flips, %d refusals of the root or a group, %d groups reporting unreadable records\n",
                name.c_str(), cases, refused, reported);
  }

  testsupport::TempDir dir;
  idmgrtest::TestFileService fs;
  int refused = 0, reported = 0;
  size_t cases = 0;
};

TEST_F(FlipSweep, NothingFlippedLosesNothing) {
  LayOut("GroupDir.bin", 0, 0);
  for (int k = 0; k < 3; ++k) Check("unflipped");
  EXPECT_EQ(refused + reported, 0);
}

TEST_F(FlipSweep, EveryBitOfTheGroupDirectory) {
  ASSERT_EQ(Database().files.at("GroupDir.bin").size(), 8u + 3 * 36);
  Sweep("GroupDir.bin");
}

// What lies under the root: every folder, and every file with its bytes.
std::map<std::string, Bytes> Tree(const std::string& root) {
  std::map<std::string, Bytes> tree;
  for (const auto& e : fsys::recursive_directory_iterator(root))
    tree[e.path().lexically_relative(root).string()] =
        e.is_regular_file() ? testsupport::readFileBytes(e.path()) : Bytes{};
  return tree;
}

// A flipped id is no step of the database's own: the opening writes nothing, the listed id
// without a folder and the group folder no entry names are both refused at every use.
TEST_F(FlipSweep, EveryIdBitOfEveryEntryOpensWithoutWriting) {
  const Bytes& gd = Database().files.at("GroupDir.bin");
  size_t flips = 0;
  for (size_t entry = 0; 8 + 36 * (entry + 1) <= gd.size(); ++entry)
    for (size_t at = 8 + 36 * entry + 4; at < 8 + 36 * entry + 8; ++at)
      for (int bit = 0; bit < 8; ++bit, ++flips) {
        SCOPED_TRACE("byte " + std::to_string(at) + " bit " + std::to_string(bit));
        LayOut("GroupDir.bin", at, uint8_t(1u << bit));
        const auto before = Tree(dir.path());
        ILib1ToN::ResetForTest();
        ASSERT_EQ(ILib1ToN::SetFileService(kSensor, &fs), ID_OK);
        const int32_t root = ILib1ToN::SetRootPath(dir.path().c_str());
        EXPECT_TRUE(root == ID_OK || root == ID_FILE) << root;
        EXPECT_TRUE(Tree(dir.path()) == before) << "the opening wrote";
        if (root != ID_OK) continue;
        for (uint32_t g : kGroups) {
          uint32_t flags = 0;
          if (IDMgrHelperBase::FindCachedGroup(g) == nullptr) {
            EXPECT_EQ(ILib1ToN::GetDBFlags(g, flags), ID_FILE) << g;
          }
        }
        for (const auto& e : IDMgrHelperBase::m_GIDDirHdrRecs) {
          uint32_t flags = 0;
          if (e.first != kOwn && e.first != kMatcher) {
            EXPECT_EQ(ILib1ToN::GetDBFlags(e.first, flags), ID_FILE) << e.first;
          }
        }
        if (HasFailure()) return;
      }
  EXPECT_EQ(flips, 3u * 4 * 8);
}

TEST_F(FlipSweep, EveryBitOfTheOwnGroupsDirectory) { Sweep("Set5/Dir.bin"); }

TEST_F(FlipSweep, EveryBitOfTheMatcherGroupsDirectory) { Sweep("Set7/Dir.bin"); }

}  // namespace

}  // namespace READER_UNITY_ID
