// A folder left with users under an id the root does not list (a creation's folder "Tmp<id>",
// or "Set<id>" whose listing is gone) is answered alike by every call that names the id: 13,
// the group is to be checked, and nothing reaches or changes its users. DeleteDB of the id is
// the way out: it removes the folder with its users and answers 0, or answers a failure and
// leaves it; afterwards the id is made again. A folder moved aside by a deletion ("Del<id>") is
// finished by the root's opening.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/identification/ILib1ToN.h"
#include "engine/tests/identification/lib1ton_disk_states.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace fsys = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr uint32_t kId = 5;
constexpr uint32_t kOwnGroupFlags = kIDFlag1ToN;

// Every file under a folder, by its name below it.
std::map<std::string, Bytes> FilesUnder(const std::string& folder) {
  std::map<std::string, Bytes> out;
  if (!fsys::exists(folder)) return out;
  for (const auto& e : fsys::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fsys::relative(e.path(), folder).string()] = testsupport::readFileBytes(e.path().string());
  return out;
}

// What every call that names the id answers, in one line each.
std::vector<std::string> Answers(uint32_t id) {
  const Bytes own = diskstate::OwnInput(32);
  std::vector<std::string> out;
  auto add = [&out](const char* call, int32_t rc) { out.push_back(std::string(call) + " " + std::to_string(rc)); };
  uint32_t flags = 0, instances = 0, largest = 0, finger = 1;
  add("GetDBFlags", ILib1ToN::GetDBFlags(id, flags));
  add("own GetDBFlags", IDMgrHelper::GetDBFlags(id, flags));
  add("matcher GetDBFlags", TarnicIDMgrHelper::GetDBFlags(id, flags));
  add("GetNumberOfInstancesPerUserRecord", ILib1ToN::GetNumberOfInstancesPerUserRecord(id, instances, largest));
  add("VerifyUserExists", ILib1ToN::VerifyUserExists(id, "u0", 0, true));
  add("own VerifyUserExists", IDMgrHelper::VerifyUserExists(id, "u0", 0, true));
  add("matcher VerifyUserExists", TarnicIDMgrHelper::VerifyUserExists(id, "u0", 0, true));
  add("ValidateBeforeEnrollment", ILib1ToN::ValidateBeforeEnrollment(id, 3, 1, "u1"));
  add("own EnrollTemplate", IDMgrHelper::EnrollTemplate(id, own.data(), 3, 1, "u1", true));
  Bytes templates(3 * 2048);
  char user[32] = {};
  add("GetUserByLogicalIndex", ILib1ToN::GetUserByLogicalIndex(id, 0, user, finger, instances, templates.data()));
  add("GetTemplatesByUser", ILib1ToN::GetTemplatesByUser(id, "u0", 1, instances, templates.data()));
  IDDBMetrics metrics{};
  metrics.nGroupID = id;
  add("own GetDBMetrics", IDMgrHelper::GetDBMetrics(metrics));
  add("own DeleteUser", IDMgrHelper::DeleteUser(id, "u0"));
  add("matcher DeleteUserFinger", TarnicIDMgrHelper::DeleteUserFinger(id, "u0", 1));
  IDMgr manager(_K600_SENSOR_TYPE::Tellis, IDMgrHelper::m_pFileService);
  add("own SetGroupID", manager.SetGroupID(id));
  return out;
}

std::vector<std::string> AllAnswer(int32_t rc) {
  std::vector<std::string> out;
  for (const char* call :
       {"GetDBFlags", "own GetDBFlags", "matcher GetDBFlags", "GetNumberOfInstancesPerUserRecord", "VerifyUserExists",
        "own VerifyUserExists", "matcher VerifyUserExists", "ValidateBeforeEnrollment", "own EnrollTemplate",
        "GetUserByLogicalIndex", "GetTemplatesByUser", "own GetDBMetrics", "own DeleteUser",
        "matcher DeleteUserFinger", "own SetGroupID"})
    out.push_back(std::string(call) + " " + std::to_string(rc));
  return out;
}

class Leftover : public idmgrtest::MgrFixture {
 protected:
  std::string At(const std::string& name) const { return root.path() + "/" + name; }
  // The id's group of one user, made and deleted, its folder put back under `as`.
  void Leave(const std::string& as) {
    ASSERT_EQ(IDMgrHelper::CreateDB(kId, 2, 2, 3, kOwnGroupFlags), ID_OK);
    const Bytes in = diskstate::OwnInput(31);
    ASSERT_EQ(IDMgrHelper::EnrollTemplate(kId, in.data(), 3, 1, "u0", true), ID_OK);
    fsys::copy(At("Set5"), At("kept"), fsys::copy_options::recursive);
    ASSERT_EQ(IDMgrHelper::DeleteDB(kId), ID_OK);
    fsys::rename(At("kept"), At(as));
  }
  void Reopen() {
    idmgrtest::ResetAll();
    ASSERT_EQ(idmgrtest::StartBoth(&fs, root.path()), ID_OK);
  }
  // After DeleteDB of the id: nothing of it is left, every call answers it as absent, and it
  // is made again.
  void ExpectGoneAndMadeAgain() {
    for (const char* name : {"Set5", "Tmp5", "Del5"}) EXPECT_FALSE(fsys::exists(At(name))) << name;
    EXPECT_EQ(Answers(kId), AllAnswer(ID_DB_DOESNT_EXIST));
    EXPECT_EQ(ILib1ToN::CreateDB(kId, 2, 2, 3, kOwnGroupFlags), ID_OK);
    const Bytes in = diskstate::OwnInput(33);
    EXPECT_EQ(ILib1ToN::EnrollTemplate(kId, in.data(), 3, 1, "u2", true), ID_OK);
    EXPECT_EQ(ILib1ToN::VerifyUserExists(kId, "u0", 0, true), ID_USER_NOT_ENROLLED);
    // A fresh process finds the id so.
    Reopen();
    EXPECT_EQ(ILib1ToN::VerifyUserExists(kId, "u2", 1, false), ID_USER_EXISTS);
    EXPECT_EQ(ILib1ToN::VerifyUserExists(kId, "u0", 0, true), ID_USER_NOT_ENROLLED);
    EXPECT_FALSE(fsys::exists(At("Tmp5")));
  }
};

TEST_F(Leftover, AFolderWithUsersIsAnsweredAlikeUntilDeleteDBRemovesIt) {
  struct Case {
    const char* folder;
    bool reopen;  // as a fresh process finds it, or as this process goes on after it
  };
  for (const Case c : {Case{"Tmp5", true}, Case{"Tmp5", false}, Case{"Set5", true}, Case{"Set5", false}}) {
    SCOPED_TRACE(std::string(c.folder) + (c.reopen ? ", root set again" : ", same process"));
    Leave(c.folder);
    if (HasFatalFailure()) return;
    if (c.reopen) Reopen();
    const auto kept = FilesUnder(At(c.folder));
    ASSERT_FALSE(kept.empty());
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Answers(kId), AllAnswer(ID_FILE));
      EXPECT_EQ(ILib1ToN::CreateDB(kId, 2, 2, 3, kOwnGroupFlags), ID_FILE);
      EXPECT_EQ(TarnicIDMgrHelper::CreateDB(kId, 2, 2, 3, kIDFlagMatcherBackEnd), ID_FILE);
      EXPECT_EQ(ILib1ToN::GetInterface(_K600_SENSOR_TYPE::Tellis, &fs, kId), nullptr);
      EXPECT_EQ(FilesUnder(At(c.folder)), kept);
    }
    EXPECT_EQ(ILib1ToN::DeleteDB(kId), ID_OK);
    ExpectGoneAndMadeAgain();
    ASSERT_EQ(IDMgrHelper::DeleteDB(kId), ID_OK);
  }
}

// The issue's own sequence: a listed group beside a copy of its folder in Tmp<id>. The group
// answers as listed; its deletion takes both, and the id is made again.
TEST_F(Leftover, DeletingAGroupTakesItsCreationFolderWithIt) {
  ASSERT_EQ(IDMgrHelper::CreateDB(kId, 2, 2, 3, kOwnGroupFlags), ID_OK);
  const Bytes in = diskstate::OwnInput(31);
  ASSERT_EQ(IDMgrHelper::EnrollTemplate(kId, in.data(), 3, 1, "u0", true), ID_OK);
  fsys::copy(At("Set5"), At("Tmp5"), fsys::copy_options::recursive);
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "root set again" : "same process");
    if (reopen) Reopen();
    uint32_t flags = 0;
    EXPECT_EQ(ILib1ToN::GetDBFlags(kId, flags), ID_OK);
    EXPECT_EQ(ILib1ToN::VerifyUserExists(kId, "u0", 1, false), ID_USER_EXISTS);
    EXPECT_EQ(ILib1ToN::CreateDB(kId, 2, 2, 3, kOwnGroupFlags), ID_DB_EXISTS);
  }
  EXPECT_EQ(ILib1ToN::DeleteDB(kId), ID_OK);
  ExpectGoneAndMadeAgain();
}

// A folder DeleteDB cannot remove whole is a failure, never 0: here a file of no group's in
// Tmp<id> keeps it. Its users went with its "Dir.bin", so the id is absent afterwards.
TEST_F(Leftover, AFolderThatCannotBeRemovedIsAFailure) {
  Leave("Tmp5");
  if (HasFatalFailure()) return;
  Reopen();
  idtest::WriteFile(At("Tmp5/notes.txt"), Bytes(10, 'x'));
  EXPECT_EQ(ILib1ToN::DeleteDB(kId), ID_FILE);
  EXPECT_TRUE(fsys::exists(At("Tmp5/notes.txt")));
  EXPECT_FALSE(fsys::exists(At("Tmp5/Dir.bin")));
  EXPECT_EQ(Answers(kId), AllAnswer(ID_DB_DOESNT_EXIST));
  EXPECT_EQ(ILib1ToN::CreateDB(kId, 2, 2, 3, kOwnGroupFlags), ID_OK);
  EXPECT_EQ(ILib1ToN::VerifyUserExists(kId, "u0", 0, true), ID_USER_NOT_ENROLLED);
}

// A folder a deletion moved aside is the deletion cut short: the root's opening finishes it,
// listed or not, and the id is absent.
TEST_F(Leftover, AFolderMovedAsideIsFinishedByTheOpening) {
  Leave("Del5");
  if (HasFatalFailure()) return;
  Reopen();
  EXPECT_FALSE(fsys::exists(At("Del5")));
  ExpectGoneAndMadeAgain();
  // Listed, with its folder aside.
  ASSERT_EQ(IDMgrHelper::CreateDB(kId + 1, 2, 2, 3, kOwnGroupFlags), ID_OK);
  const Bytes in = diskstate::OwnInput(34);
  ASSERT_EQ(IDMgrHelper::EnrollTemplate(kId + 1, in.data(), 3, 1, "u3", true), ID_OK);
  idmgrtest::ResetAll();
  fsys::rename(At("Set6"), At("Del6"));
  ASSERT_EQ(idmgrtest::StartBoth(&fs, root.path()), ID_OK);
  EXPECT_FALSE(fsys::exists(At("Del6")));
  uint32_t flags = 0;
  EXPECT_EQ(ILib1ToN::GetDBFlags(kId + 1, flags), ID_DB_DOESNT_EXIST);
  EXPECT_EQ(ILib1ToN::CreateDB(kId + 1, 2, 2, 3, kOwnGroupFlags), ID_OK);
}

}  // namespace READER_UNITY_ID
