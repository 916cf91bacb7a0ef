/*
 * Writes a root with two filled groups, reads such a root back as a set of text lines and compares
 * those sets, so that a test can judge what an interrupted operation left. Populate enrols through
 * the helpers, Observe starts again on the same folder and turns what it finds into lines, and
 * Between weighs one such result against those from before and after the operation. The managers
 * and the group list are process-wide, so Populate and Observe reset them first and last. Observe
 * also writes: its trial group kFresh stays on the root.
 */
#include "engine/tests/identification/lib1ton_disk_states.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <sstream>

#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/IDRecordChecks.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "engine/tests/identification/lib1ton_search_support.h"
#include "engine/tests/identification/tarnic_identify_support.h"

namespace diskstate {

Bytes OwnProbe(uint32_t seed) { return idsearchtest::Finger(seed); }

Bytes MatcherProbe(uint32_t user) {
  // Built on the first call and shared by later ones. The index is not checked, so user has to be
  // below 4.
  static const std::vector<tarnictest::User> users = tarnictest::MakeUsers(4);
  return users[user].probe;
}

Bytes OwnInput(uint32_t seed) {
  const Bytes f = OwnProbe(seed);
  return idmgrtest::Slots({f, f, f});
}

Bytes MatcherInput(uint32_t user) {
  const Bytes p = MatcherProbe(user);
  return idmgrtest::Slots({p, p, p});
}

int32_t EnrolOwn(const char* user, uint32_t finger, uint32_t seed) {
  const Bytes in = OwnInput(seed);
  return IDMgrHelper::EnrollTemplate(kOwn, in.data(), 3, finger, user, true);
}

int32_t EnrolMatcher(const char* user, uint32_t finger, uint32_t which) {
  const Bytes in = MatcherInput(which);
  return TarnicIDMgrHelper::EnrollTemplate(kMatcher, in.data(), 3, finger, user, true);
}

void Populate(const std::string& root) {
  FileServiceWin32 fs;
  idmgrtest::ResetAll();
  ASSERT_EQ(idmgrtest::StartBoth(&fs, root), ID_OK);
  // Three users of two fingers make six slots. Three are filled below, which leaves room to add as
  // well as records to delete.
  ASSERT_EQ(IDMgrHelper::CreateDB(kOwn, 3, 2, 3, kOwnFlags), ID_OK);
  ASSERT_EQ(TarnicIDMgrHelper::CreateDB(kMatcher, 3, 2, 3, kMatcherFlags), ID_OK);
  ASSERT_EQ(EnrolOwn("alice", 1, 11), ID_OK);
  ASSERT_EQ(EnrolOwn("alice", 2, 12), ID_OK);
  ASSERT_EQ(EnrolOwn("bob", 1, 13), ID_OK);
  ASSERT_EQ(EnrolMatcher("carol", 1, 0), ID_OK);
  ASSERT_EQ(EnrolMatcher("carol", 2, 1), ID_OK);
  ASSERT_EQ(EnrolMatcher("dave", 1, 2), ID_OK);
  // StartBoth was given the address of the local fs, so the reset has to come before this function
  // returns.
  idmgrtest::ResetAll();
}

std::set<std::string> Observe(const std::string& root) {
  NoSync quick;
  FileServiceWin32 fs;
  std::set<std::string> out;
  idmgrtest::ResetAll();
  const int32_t opened = idmgrtest::StartBoth(&fs, root);
  if (opened != ID_OK) {
    // A root that does not open gives this one line, which Between rejects unless one of the two
    // states failed with the same number.
    out.insert("root answers " + std::to_string(opened));
    idmgrtest::ResetAll();
    return out;
  }
  std::set<std::string> folders;
  for (const auto& entry : IDMgrHelperBase::m_GIDDirHdrRecs) {
    const uint32_t g = entry.first;
    const IDDirectoryHdr& h = entry.second;
    // Noted before the group's files are opened, so a listed group that fails to open is not also
    // reported as left behind.
    folders.insert("Set" + std::to_string(g));
    std::ostringstream group;
    group << "group " << g << ": " << h.nUsers << "x" << h.nFingersPerUser << "x" << h.nInstancesPerFinger << " flags "
          << h.nFlags;
    out.insert(group.str());
    const bool matcher = (h.nFlags & kIDFlagMatcherBackEnd) != 0;
    IDGroupFiles files;
    const int32_t status = matcher ? TarnicIDMgrHelper::OpenGroupFiles(g, kIDTableTarnic, files)
                                   : IDMgrHelper::OpenGroupFiles(g, kIDTable378 | kIDTable1ToN, files);
    if (status != ID_OK) {
      out.insert("group " + std::to_string(g) + " opens with " + std::to_string(status));
      continue;
    }
    if (files.directory->GetNumDamagedRecords() != 0) out.insert("group " + std::to_string(g) + " has damaged records");
    for (const auto& slot : files.directory->GetActiveRecords()) {
      std::ostringstream record;
      record << "group " << g << " " << slot.second->szUserID << "/" << int(slot.second->nFinger) << ":";
      for (IDTable* t : {static_cast<IDTable*>(files.table378.get()), static_cast<IDTable*>(files.table1ToN.get()),
                         static_cast<IDTable*>(files.tableTarnic.get())}) {
        // Tables that were not opened are null: an own group's line carries two digests, a matcher
        // group's one.
        if (t == nullptr) continue;
        const IDInstanceList* list = t->GetFingerByIndex(slot.first);
        uint32_t crc = IDRecordChecks::kCrcStart;
        if (list == nullptr) {
          record << " unreadable";
          continue;
        }
        // The digest runs on through the finger's instances in order, so it covers them all with
        // one number.
        for (const auto& instance : *list) crc = IDRecordChecks::CrcAdd(crc, instance.data(), instance.size());
        record << " " << std::hex << crc << std::dec;
      }
      out.insert(record.str());
    }
  }
  // Nothing but the listed groups' folders and the root's own files stays behind.
  if (DIR* dir = ::opendir(root.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && name != "GroupDir.bin" && name != "IDDB.lock" && folders.count(name) == 0)
        out.insert("left behind: " + name);
    }
    ::closedir(dir);
  }
  // The root takes writes: a new group is made and enrolled into.
  if (IDMgrHelper::CreateDB(kFresh, 2, 2, 3, kOwnFlags) != ID_OK) out.insert("no group can be made");
  const Bytes in = OwnInput(99);
  if (IDMgrHelper::EnrollTemplate(kFresh, in.data(), 3, 1, "eve", true) != ID_OK) out.insert("no user can be enrolled");
  idmgrtest::ResetAll();
  return out;
}

std::string Show(const std::set<std::string>& items) {
  std::string s;
  for (const std::string& i : items) s += "\n  " + i;
  return s;
}

// With before {A, B} and after {B, C}, the states {B}, {A, B} and {A, B, C} pass. {A} fails as
// "lost: B" and {B, D} as "never written: D". On success why is left untouched.
bool Between(const std::set<std::string>& now, const std::set<std::string>& before,
             const std::set<std::string>& after, std::string& why) {
  for (const std::string& i : now)
    if (before.count(i) == 0 && after.count(i) == 0) {
      why = "never written: " + i;
      return false;
    }
  for (const std::string& i : before)
    if (after.count(i) != 0 && now.count(i) == 0) {
      why = "lost: " + i;
      return false;
    }
  return true;
}

void LoadOwn(IFileService* fs) {
  g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, fs);
  ASSERT_EQ(g_p12N->SetGroupID(kOwn), ID_OK);
}

void LoadMatcher(IFileService* fs) {
  g_p12NTarnic = new TarnicIDMgr(_K600_SENSOR_TYPE::Tellis, fs);
  ASSERT_EQ(g_p12NTarnic->SetGroupID(kMatcher), ID_OK);
}

}  // namespace diskstate
