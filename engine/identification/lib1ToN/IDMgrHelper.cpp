#include "engine/identification/lib1ToN/IDMgrHelper.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "engine/identification/lib1ToN/IDDefaultParams.h"
#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/IDRootFiles.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgrHelper.h"

namespace {

constexpr size_t kZeroPiece = 16384;
const char* const kGroupDirName = "GroupDir.bin";
const char* const kDirName = "Dir.bin";
const char* const k378Name = "378Table.bin";
const char* const k1ToNName = "1ToNT.bin";
const char* const kTarnicName = "TarnicPropRecordTable.bin";
const char* const kCheckName = "RecordCheck.bin";

const char* FolderPrefix(IDFolder where) {
  return where == IDFolder::Tmp ? "Tmp" : where == IDFolder::Del ? "Del" : "Set";
}

// A path into its buffer; false (and an empty buffer) when it would be cut.
bool Format(char (&out)[kIDPathSize], const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out, sizeof out, format, args);
  va_end(args);
  if (n < 0 || size_t(n) >= sizeof out) {
    out[0] = '\0';
    return false;
  }
  return true;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

IDDirectoryHdr HeaderOf(const IDDirectory& d) {
  return {1,
          d.GetNumInstancesPerFinger(),
          d.GetNumFingersPerUser(),
          d.GetNumUsers(),
          d.GetFlags(),
          d.GetMaxSize378Template(),
          d.GetMaxSize12NTemplate()};
}

}  // namespace

// ---- shared cache

IDMgrHelperBase::GroupCache IDMgrHelperBase::m_GIDDirHdrRecs;
bool IDMgrHelperBase::m_bRootOpened = false;
std::vector<uint32_t> IDMgrHelperBase::m_RecordsCheckedGroups;
std::vector<uint32_t> IDMgrHelperBase::m_DamagedGroups;
bool IDMgrHelperBase::m_bRejudge = false;
bool IDMgrHelperBase::m_bRejudging = false;

const IDDirectoryHdr* IDMgrHelperBase::FindCachedGroup(uint32_t group) {
  for (const auto& entry : m_GIDDirHdrRecs)
    if (entry.first == group) return &entry.second;
  return nullptr;
}

bool IDMgrHelperBase::IsRecordsChecked(uint32_t group) {
  return std::find(m_RecordsCheckedGroups.begin(), m_RecordsCheckedGroups.end(), group) != m_RecordsCheckedGroups.end();
}

bool IDMgrHelperBase::IsFoundDamaged(uint32_t group) {
  return std::find(m_DamagedGroups.begin(), m_DamagedGroups.end(), group) != m_DamagedGroups.end();
}

void IDMgrHelperBase::ForgetGroup(uint32_t group) {
  for (auto it = m_GIDDirHdrRecs.begin(); it != m_GIDDirHdrRecs.end(); ++it)
    if (it->first == group) {
      m_GIDDirHdrRecs.erase(it);
      break;
    }
  for (std::vector<uint32_t>* ids : {&m_RecordsCheckedGroups, &m_DamagedGroups})
    ids->erase(std::remove(ids->begin(), ids->end(), group), ids->end());
}

int32_t IDMgrHelperBase::CheckRecordsAtLoad(IDDirectory& directory, std::initializer_list<IDTable*> tables) {
  if (directory.Checks() == nullptr) return ID_OK;
  std::vector<uint32_t> active;
  for (const auto& slot : directory.GetActiveRecords()) active.push_back(slot.first);
  for (uint32_t r : active)
    for (IDTable* table : tables) {
      if (table == nullptr) continue;
      const bool read = table->GetFingerByIndex(r) != nullptr;
      table->ClearInstanceRecord();
      if (read) continue;
      if (!table->LastReadWasDamaged()) return ID_INTERNAL;  // the disk failed
      directory.MarkDamaged(r);
      break;
    }
  return ID_OK;
}

bool IDMgrHelperBase::IsGroupLoaded(uint32_t group) {
  if (group > kIDMaxGroupID) return false;
  const int32_t id = int32_t(group);
  return (g_p12N != nullptr && g_p12N->GetGroupID() >= 0 && g_p12N->GetGroupID() == id) ||
         (g_p12NTarnic != nullptr && g_p12NTarnic->GetGroupID() >= 0 && g_p12NTarnic->GetGroupID() == id);
}

void IDMgrHelperBase::UnloadGroups() {
  if (g_p12N != nullptr) g_p12N->UnloadGroup();
  if (g_p12NTarnic != nullptr) g_p12NTarnic->UnloadGroup();
}

uint64_t IDMgrHelperBase::GroupDemand(uint64_t bytesPerRecord, uint32_t users, uint32_t fingers) {
  const uint64_t records = uint64_t(users) * fingers;
  return SaturatingAdd(SaturatingMul(SaturatingAdd(bytesPerRecord, kIDUserIDHdrSize), records), kIDDirectoryHdrSize);
}

// ---- helper state

template <class B, class M> IFileService* IDMgrHelperCommon<B, M>::m_pFileService = nullptr;
template <class B, class M> IIDEventNotify* IDMgrHelperCommon<B, M>::m_pEventNotify = nullptr;
template <class B, class M> void* IDMgrHelperCommon<B, M>::m_pPayload = nullptr;
template <class B, class M> char IDMgrHelperCommon<B, M>::m_strDBFolder[kIDPathSize] = {};
template <class B, class M> char IDMgrHelperCommon<B, M>::m_strFileName[kIDPathSize] = {};
template <class B, class M> IDParameters IDMgrHelperCommon<B, M>::g_IDParameters = {};
template <class B, class M> IDSecurityParameters IDMgrHelperCommon<B, M>::g_SecurityParameters = {};
template <class B, class M> IDConfigParameters IDMgrHelperCommon<B, M>::g_ConfigParameters = {};

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::SetFileService(_K600_SENSOR_TYPE sensor, IFileService* files) {
  if (m_pFileService == nullptr) {
    g_IDParameters = IDDefaultParams::GetIDParameters();
    g_SecurityParameters = IDDefaultParams::GetSecurityParameters(sensor, B::kByFamily, 3);
    g_ConfigParameters = IDDefaultParams::GetIDConfigParameters();
  }
  m_pFileService = files;
  return ID_OK;
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::SetNotifier(IIDEventNotify* notifier, void* payload) {
  m_pEventNotify = notifier;
  m_pPayload = payload;
  return ID_OK;
}

template <class B, class M>
IIDEventNotify* IDMgrHelperCommon<B, M>::GetNotifier(void*& payload) {
  payload = m_pPayload;
  return m_pEventNotify;
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::ReleaseGroupIDDirHdrRecs() {
  m_GIDDirHdrRecs.clear();
  m_RecordsCheckedGroups.clear();
  m_DamagedGroups.clear();
  // The database is shut down: its root goes too, and another process may take it.
  ReleaseRoot();
  return ID_OK;
}

template <class B, class M>
void IDMgrHelperCommon<B, M>::ResetForTest() {
  m_pFileService = nullptr;
  m_pEventNotify = nullptr;
  m_pPayload = nullptr;
  m_strDBFolder[0] = m_strFileName[0] = '\0';
  g_IDParameters = {};
  g_SecurityParameters = {};
  g_ConfigParameters = {};
  m_GIDDirHdrRecs.clear();
  m_RecordsCheckedGroups.clear();
  m_DamagedGroups.clear();
  m_RootNotes.clear();
  ReleaseRoot();
}

template <class B, class M>
void IDMgrHelperCommon<B, M>::Notify(uint32_t step, uint32_t percent) {
  if (m_pEventNotify != nullptr) m_pEventNotify->NotifyStatus(step, percent, m_pPayload);
}

// ---- files

template <class B, class M>
bool IDMgrHelperCommon<B, M>::OpenFile(const char* path, FILE*& file) {
  file = m_pFileService != nullptr && path != nullptr ? m_pFileService->fopen(path, "r+") : nullptr;
  return file != nullptr;
}

template <class B, class M>
void IDMgrHelperCommon<B, M>::CloseFile(FILE* file) {
  if (file != nullptr && m_pFileService != nullptr) m_pFileService->fclose(file);
}

template <class B, class M>
int64_t IDMgrHelperCommon<B, M>::GetFileSize(FILE* file) {
  if (file == nullptr || m_pFileService == nullptr) return -1;
  const long at = m_pFileService->ftell(file);
  if (at < 0 || m_pFileService->fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = m_pFileService->ftell(file);
  if (m_pFileService->fseek(file, at, SEEK_SET) != 0) return -1;
  return end;
}

template <class B, class M>
bool IDMgrHelperCommon<B, M>::ReadFileStream(const char* path, std::vector<unsigned char>& buffer, uint64_t& size) {
  buffer.clear();
  size = 0;
  FILE* file;
  if (!OpenFile(path, file)) return false;
  const int64_t length = GetFileSize(file);
  bool ok = length >= 1;
  if (ok) {
    buffer.assign(size_t(length), 0);
    ok = m_pFileService->fread(buffer.data(), buffer.size(), 1, file) == 1;
  }
  CloseFile(file);
  if (!ok) {
    buffer.clear();
    return false;
  }
  size = uint64_t(length);
  return true;
}

template <class B, class M>
bool IDMgrHelperCommon<B, M>::WriteFile(const char* path, const unsigned char* data, uint64_t size) {
  if (m_pFileService == nullptr || path == nullptr || !idroot::WriteAllowed()) return false;
  FILE* file = m_pFileService->fopen(path, "w+");
  if (file == nullptr) return false;
  bool ok = true;
  if (data != nullptr) {
    ok = size == 0 || m_pFileService->fwrite(data, size_t(size), 1, file) == 1;
  } else {
    static const unsigned char zeros[kZeroPiece] = {};
    // Nothing more is written after a failed piece.
    for (uint64_t left = size / kZeroPiece; ok && left > 0; --left)
      ok = m_pFileService->fwrite(zeros, kZeroPiece, 1, file) == 1;
    if (ok && size % kZeroPiece != 0) ok = m_pFileService->fwrite(zeros, size_t(size % kZeroPiece), 1, file) == 1;
  }
  // On the disk before any name or slot comes to stand for it.
  if (ok && !idroot::SyncFile(m_pFileService, file)) ok = false;
  // A close that cannot flush loses what was written.
  if (m_pFileService->fclose(file) != 0) ok = false;
  return ok;
}

template <class B, class M>
bool IDMgrHelperCommon<B, M>::RootPath(const char* name) {
  // Nothing below a root this process does not hold.
  if (!HoldsRoot(m_strDBFolder)) return false;
  return Format(m_strFileName, "%s/%s", m_strDBFolder, name);
}

template <class B, class M>
bool IDMgrHelperCommon<B, M>::GroupPath(uint32_t group, const char* name, IDFolder where) {
  // Only ids that print as themselves with %d reach a path.
  if (!HoldsRoot(m_strDBFolder) || group > kIDMaxGroupID) return false;
  if (name == nullptr) return Format(m_strFileName, "%s/%s%d", m_strDBFolder, FolderPrefix(where), int(group));
  return Format(m_strFileName, "%s/%s%d/%s", m_strDBFolder, FolderPrefix(where), int(group), name);
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::PlainFile() {
  switch (idroot::KindOf(m_strFileName)) {
    case idroot::Kind::File: return ID_OK;
    case idroot::Kind::Link: return ID_FILE;
    case idroot::Kind::Unknown: return ID_INTERNAL;  // the name cannot be looked at: a disk error
    default: return ID_DB_DOESNT_EXIST;
  }
}

template <class B, class M>
bool IDMgrHelperCommon<B, M>::CreateSetFolder(uint32_t group, IDFolder where) {
  return m_pFileService != nullptr && idroot::WriteAllowed() && GroupPath(group, nullptr, where) &&
         m_pFileService->mkdir(m_strFileName) != 0;
}

// ---- root

template <class B, class M>
void IDMgrHelperCommon<B, M>::CopyRoot(const char* root) {
  std::memcpy(m_strDBFolder, root, std::strlen(root) + 1);
}

namespace {

// 25 when another process holds the root, 13 when its lock cannot be taken; then no root is
// left set in this process.
int32_t TakeRoot(const char* root) {
  switch (idroot::RootLock::Acquire(root)) {
    case idroot::RootLock::kHeld: return ID_OK;
    case idroot::RootLock::kHeldElsewhere:
      IDMgrHelperBase::ReleaseRoot();
      return ID_GROUP_LOADED;
    default:
      IDMgrHelperBase::ReleaseRoot();
      return ID_FILE;
  }
}

}  // namespace

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::SetRootFolder(const char* root) {
  if (root == nullptr || root[0] == '\0' || std::strlen(root) > kIDMaxRootLength) return ID_PARAMETER;
  UnloadGroups();  // a root set anew starts with nothing loaded from the one before
  const int32_t taken = TakeRoot(root);
  if (taken != ID_OK) return taken;
  CopyRoot(root);
  return ID_OK;
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::SetRootPath(const char* root) {
  if (m_pFileService == nullptr) return ID_FS;
  if (root == nullptr || root[0] == '\0' || std::strlen(root) > kIDMaxRootLength) return ID_PARAMETER;
  // Nothing stays loaded from the root before, even when it is this one again: the cache is
  // read anew, and what a group was loaded from may have been finished or refused since.
  UnloadGroups();
  m_bRejudge = false;  // read anew below
  m_bRootOpened = false;
  m_GIDDirHdrRecs.clear();
  m_RecordsCheckedGroups.clear();
  m_DamagedGroups.clear();
  const bool made = idroot::KindOf(root) == idroot::Kind::Missing;
  m_pFileService->mkdir(root);  // whatever it answers; the lock file lies in it
  if (made) idroot::SyncFolder(idroot::ParentOf(root).c_str());
  // A second process never waits for the root and never writes to it.
  const int32_t taken = TakeRoot(root);
  if (taken != ID_OK) return taken;
  CopyRoot(root);
  // A damaged directory lists nothing and stays as it is.
  const int32_t opened = ReadRoot();
  if (opened != ID_OK) {
    // A root refused takes no write of any kind until it is set again: it is let go, as a
    // lock refused leaves it.
    ReleaseRoot();
    return opened;
  }
  return ID_OK;
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::ReadRoot() {
  m_bRootOpened = false;
  m_GIDDirHdrRecs.clear();
  m_RecordsCheckedGroups.clear();
  m_DamagedGroups.clear();
  IDGroupList list;
  const int32_t opened = OpenRoot(m_pFileService, m_strDBFolder, B::kMatcherSide, list);
  if (opened != ID_OK) return opened;
  for (const IDGroupRecord& g : list) {
    m_GIDDirHdrRecs.emplace_back(g.nGroupID, g.hdr);
    if (g.bRecordsChecked) m_RecordsCheckedGroups.push_back(g.nGroupID);
  }
  m_bRootOpened = true;
  // Each listed group judged once here, its directory and check file read against its
  // listing, so that every call answers a damaged group as damaged from the start.
  for (const IDGroupRecord& g : list) {
    IDGroupFiles files;
    OpenGroupFiles(g.nGroupID, 0, files);
  }
  return ID_OK;
}

// ---- creation and deletion

template <class B, class M>
bool IDMgrHelperCommon<B, M>::CreateIDDirectory(IDDirectory* directory, uint32_t group, uint32_t users,
                                                 uint32_t fingers, uint32_t instances, uint32_t flags,
                                                 IDFolder where) {
  const unsigned char* image;
  uint64_t size;
  return directory != nullptr && CreateSetFolder(group, where) &&
         directory->InitNew(instances, fingers, users, flags) && directory->WriteDirectory(image, size) &&
         GroupPath(group, kDirName, where) && WriteFile(m_strFileName, image, size);
}

template <class B, class M>
bool IDMgrHelperCommon<B, M>::AddToGroupDir(IDDirectory* directory, IDGroupDirectory* groups, uint32_t group,
                                             bool* opened) {
  if (opened != nullptr) *opened = false;
  if (directory == nullptr || groups == nullptr) return false;
  // No group directory is made here: one that is gone is made again, from the group folders,
  // by the next SetRootPath.
  FILE* file = nullptr;
  if (!RootPath(kGroupDirName) || PlainFile() != ID_OK || !OpenFile(m_strFileName, file)) return false;
  if (opened != nullptr) *opened = true;
  groups->Init(file, B::kMatcherSide);
  const IDDirectoryHdr hdr = HeaderOf(*directory);
  // Every group made here keeps its record checks.
  if (!groups->AddGroup(group, hdr, true)) return false;
  m_GIDDirHdrRecs.emplace_back(group, hdr);
  m_RecordsCheckedGroups.push_back(group);
  return true;
}

template <class B, class M>
bool IDMgrHelperCommon<B, M>::CreateRecordChecks(const IDDirectory& directory, uint32_t group, IDFolder where) {
  uint64_t templates = 0, oneToN = 0;
  B::RecordBytes(directory, templates, oneToN);
  const IDDirectoryHdr hdr = HeaderOf(directory);
  const std::vector<unsigned char> image =
      IDRecordChecks::NewImage(hdr, group, EntryValue(group, hdr, true), templates, oneToN);
  return GroupPath(group, kCheckName, where) && WriteFile(m_strFileName, image.data(), image.size());
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::CreateDB(uint32_t group, uint32_t users, uint32_t fingers, uint32_t instances,
                                          uint32_t flags) {
  if (m_pFileService == nullptr || IDStale() || !HoldsRoot(m_strDBFolder) || !idroot::WriteAllowed()) return ID_FILE;
  // A group of no records could hold nothing.
  if (instances == 0 || instances > kIDMaxInstancesPerFinger || users == 0 || fingers == 0 || group > kIDMaxGroupID)
    return ID_PARAMETER;
  if (IsGroupLoaded(group)) return ID_DB_EXISTS;
  // The id as every call judges it: a group listed whole exists; a damaged one, or anything
  // unlisted in its folder's place, is refused as at every other use, and nothing is made over it.
  if (const int32_t judged = JudgeGroup(group); judged != ID_DB_DOESNT_EXIST)
    return judged == ID_OK ? int32_t(ID_DB_EXISTS) : judged;
  if (m_pFileService->checkfreespace(m_strDBFolder) < B::Demand(users, fingers, instances, flags))
    return ID_NOT_ENOUGH_SPACE;
  Notify(1, 15);
  // The group is made whole in a folder of its own, moved into place in one rename, and listed
  // last: a kill leaves that folder (removed by the next SetRootPath) or a whole group not yet
  // listed (listed then), never a group that can be neither used nor made. Each step is on the
  // disk before the next, so a power cut leaves the same.
  auto removeMade = [group] {
    if (GroupPath(group, nullptr, IDFolder::Tmp)) RemoveFolder(m_pFileService, m_strFileName);
  };
  // What an earlier creation left goes, unless it holds users: then it is no creation's.
  if (!GroupPath(group, nullptr, IDFolder::Tmp) || HoldsUsers(m_pFileService, m_strFileName, group)) return ID_FILE;
  removeMade();
  bool ok, placed = false, opened = false;
  IDDirectoryHdr hdr{};
  {
    IDDirectory directory(m_pFileService);
    ok = CreateIDDirectory(&directory, group, users, fingers, instances, flags, IDFolder::Tmp);
    hdr = HeaderOf(directory);
    if (ok) {
      Notify(2, 30);
      ok = B::CreateTables(directory, group, IDFolder::Tmp);
    }
    if (ok) ok = CreateRecordChecks(directory, group, IDFolder::Tmp);
    if (ok && GroupPath(group, nullptr, IDFolder::Tmp)) {
      const std::string made = m_strFileName;
      ok = idroot::SyncFolder(made.c_str()) && GroupPath(group, nullptr) &&
           (placed = idroot::Rename(made.c_str(), m_strFileName)) && idroot::SyncFolder(m_strDBFolder);
    }
    if (ok) {
      IDGroupDirectory groups(m_pFileService);
      ok = AddToGroupDir(&directory, &groups, group, &opened);
    }
  }
  if (!ok) {
    removeMade();
    // A group directory that did not open does not name the group.
    const int32_t undone = DeleteGroup(group, opened || !placed);
    // Before its folder was in place, nothing of the group is listed or found: what is left of
    // the folder being made holds no user, and the next opening removes it.
    if (!placed || undone == ID_OK) return ID_CREATE_FAIL;
    // The folder in its place, or listed, and neither can be taken back: the group stands,
    // whole, as the next process finds it. Or the listing cannot be read: 13, the group is to
    // be checked, and the root is read again at the next call.
    if (undone != ID_INTERNAL) {
      MarkUnsettled();
      return ID_FILE;
    }
    m_GIDDirHdrRecs.emplace_back(group, hdr);
    m_RecordsCheckedGroups.push_back(group);
  }
  Notify(5, 100);
  return ID_OK;
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::DeleteDB(uint32_t group) {
  if (m_pFileService == nullptr) return ID_FS;
  // Whether the group is listed is asked of the root as read again, not of what was held.
  if (IDStale()) return ID_FILE;
  return DeleteGroup(group, FindCachedGroup(group) != nullptr);
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::DeleteGroup(uint32_t group, bool listed) {
  if (m_pFileService == nullptr) return ID_FS;
  if (IDStale()) return ID_FILE;
  // Neither back end's loaded group is deleted under it.
  if (IsGroupLoaded(group)) return ID_GROUP_LOADED;
  // Without a root held nothing is written, as for every other write.
  if (!HoldsRoot(m_strDBFolder) || !idroot::WriteAllowed()) return ID_FILE;
  if (group > kIDMaxGroupID) return ID_DB_DOESNT_EXIST;
  // The deletion is of the id, with every user under it: a folder a creation left (Tmp<id>,
  // users and all) goes first, so that no folder keeps the id from CreateDB afterwards. One
  // that keeps its "Dir.bin" is as it was (21); without it, it holds no user, and what the disk
  // left of it the next opening removes. One kept by a file of no group's is a failure (13).
  // Once its users went, a later step that changes nothing is no longer "as before" (13).
  bool madeGone = false;
  if (GroupPath(group, nullptr, IDFolder::Tmp)) {
    const std::string made = m_strFileName, madeDir = made + "/" + kDirName;
    const bool users = idroot::KindOf(madeDir.c_str()) != idroot::Kind::Missing;
    if (!RemoveFolder(m_pFileService, made)) {
      idroot::SyncFolder(m_strDBFolder);
      if (idroot::KindOf(madeDir.c_str()) != idroot::Kind::Missing) return ID_INTERNAL;
      if (!HoldsOnlyGroupFiles(made)) {
        MarkUnsettled();
        return ID_FILE;
      }
    }
    madeGone = users;
  }
  auto unchanged = [madeGone]() -> int32_t {
    if (!madeGone) return ID_INTERNAL;
    MarkUnsettled();
    return ID_FILE;
  };
  // The folder is moved aside in one rename, the group unlisted, and its files removed last: a
  // kill leaves a listed group without its folder or a folder no group lists, both finished by
  // the next SetRootPath, never a listed group half deleted. Each step is on the disk before
  // the next, and all of them before the answer, so a power cut leaves the same.
  IDFolder from = IDFolder::Set;
  std::string set, aside;
  if (GroupPath(group, nullptr)) {
    set = m_strFileName;
    const idroot::Kind kind = idroot::KindOf(set.c_str());
    if (kind == idroot::Kind::Folder && GroupPath(group, nullptr, IDFolder::Del)) {
      aside = m_strFileName;
      RemoveFolder(m_pFileService, aside);  // what an earlier deletion left
      // A folder that cannot be moved aside stays where it was, its group whole and listed.
      if (!idroot::Rename(set.c_str(), aside.c_str())) return unchanged();
      from = IDFolder::Del;
      idroot::SyncFolder(m_strDBFolder);
    } else if (kind != idroot::Kind::Folder && kind != idroot::Kind::Missing) {
      RemoveFolder(m_pFileService, set);  // a link goes, never what it names
    }
  }
  // The group unlisted, as the disk says afterwards: an entry that cannot be cleared, or a
  // group directory that is there but does not open, keeps the group whole where it was (21).
  // A group directory that is not there lists nothing. A folder that cannot be put back stays
  // aside, which the next opening finishes as a deletion cut short: the group is deleted then.
  int32_t listing = ID_OK;
  FILE* file = nullptr;
  if (listed && RootPath(kGroupDirName) && PlainFile() == ID_OK) {
    if (!OpenFile(m_strFileName, file)) {
      listing = ID_INTERNAL;
    } else {
      IDGroupDirectory groups(m_pFileService);
      groups.Init(file, B::kMatcherSide);
      if (!groups.DeleteGroup(group)) {
        IDGroupList listed;
        if (!groups.SyncCopyOfGroupDir(listed)) {
          listing = ID_FILE;
        } else {
          for (const IDGroupRecord& g : listed)
            if (g.nGroupID == group) listing = ID_INTERNAL;
        }
      }
    }
  }
  if (listing == ID_FILE) {
    // Whether the entry went cannot be read back: a folder moved aside stays there, so that the
    // next reading of the root finishes the deletion either way, and this process reads the
    // root again at its next call. Put back, it could stand unlisted with its users.
    MarkUnsettled();
    return ID_FILE;
  }
  if (listing != ID_OK) {
    if (from == IDFolder::Del && idroot::Rename(aside.c_str(), set.c_str())) {
      idroot::SyncFolder(m_strDBFolder);
      return unchanged();
    }
    if (from == IDFolder::Set) return unchanged();
  }
  ForgetGroup(group);
  // Every back end removes all four names, without following a link in the folder's place. A
  // folder left aside beside its listing stays whole: it is what tells the next opening to
  // finish the deletion.
  const bool plain = listing == ID_OK && GroupPath(group, nullptr, from) &&
                     idroot::KindOf(m_strFileName) == idroot::Kind::Folder;
  const char* const names[] = {kDirName, k1ToNName, k378Name, kTarnicName};
  for (int k = 0; k < 4; ++k) {
    if (plain && GroupPath(group, names[k], from)) m_pFileService->remove(m_strFileName);
    Notify(B::kDeleteSteps[k][0], B::kDeleteSteps[k][1]);
  }
  if (plain && GroupPath(group, kCheckName, from)) m_pFileService->remove(m_strFileName);
  if (plain && GroupPath(group, nullptr, from)) m_pFileService->rmdir(m_strFileName);
  if (HoldsRoot(m_strDBFolder)) idroot::SyncFolder(m_strDBFolder);
  Notify(B::kDeleteSteps[4][0], B::kDeleteSteps[4][1]);
  Notify(B::kDeleteSteps[5][0], B::kDeleteSteps[5][1]);
  // Nothing may stay in the group folder's place once the deletion answers 0: that would keep
  // the id refused (a link that could not be removed).
  if (GroupPath(group, nullptr) && idroot::KindOf(m_strFileName) != idroot::Kind::Missing) {
    MarkUnsettled();
    return ID_FILE;
  }
  return ID_OK;
}

// ---- serving

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::ManagerForGroup(uint32_t group, M*& manager) {
  manager = nullptr;
  if (m_pFileService == nullptr) return ID_FS;
  if (IDStale()) return ID_FILE;
  M* m = B::Instance();
  if (m != nullptr && m->GetGroupID() >= 0 && group <= kIDMaxGroupID && m->GetGroupID() == int32_t(group)) manager = m;
  return ID_OK;
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::UnlistedGroup(uint32_t group) {
  if (!m_bRootOpened || !GroupPath(group, nullptr)) return ID_DB_DOESNT_EXIST;
  if (idroot::KindOf(m_strFileName) != idroot::Kind::Missing) return ID_FILE;
  // A folder a creation left holds no user, and goes; one with users (or that cannot be read)
  // is no creation's and keeps its users until DeleteDB of the id.
  if (!GroupPath(group, nullptr, IDFolder::Tmp)) return ID_DB_DOESNT_EXIST;
  return HoldsUsers(m_pFileService, m_strFileName, group) ? int32_t(ID_FILE) : int32_t(ID_DB_DOESNT_EXIST);
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::JudgeGroup(uint32_t group) {
  if (IDStale()) return ID_FILE;
  if (!HoldsRoot(m_strDBFolder)) return ID_DB_DOESNT_EXIST;
  const IDDirectoryHdr* listed = FindCachedGroup(group);
  if (listed == nullptr) return UnlistedGroup(group);
  // A listed id no folder can have is damage too.
  if (IsFoundDamaged(group) || !GroupPath(group, nullptr)) return ID_FILE;
  return JudgeFolder(m_strFileName, *listed, IsRecordsChecked(group));
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::OpenGroupFiles(uint32_t group, uint32_t tables, IDGroupFiles& files) {
  files.Close();
  if (m_pFileService == nullptr) return ID_FS;
  const int32_t judged = JudgeGroup(group);
  if (judged != ID_OK) return judged;
  // Every file of the group is held against the group directory's copy of its header; what
  // does not agree is damage, and the group is answered so from now on.
  const IDDirectoryHdr expected = *FindCachedGroup(group);
  auto damaged = [&] {
    files.Close();
    if (!IsFoundDamaged(group)) m_DamagedGroups.push_back(group);
    return int32_t(ID_FILE);
  };
  if (!GroupPath(group, kDirName)) return ID_DB_DOESNT_EXIST;
  if (const int32_t plain = PlainFile(); plain != ID_OK) return plain;
  // The file is there: one that cannot be read or opened is a disk error (nothing was changed),
  // never a missing group.
  std::vector<unsigned char> image;
  uint64_t size;
  if (!ReadFileStream(m_strFileName, image, size)) return ID_INTERNAL;
  FILE* file;
  if (!OpenFile(m_strFileName, file)) return ID_INTERNAL;
  files.directory.reset(new IDDirectory(m_pFileService));
  if (files.directory == nullptr) {
    CloseFile(file);
    return ID_MEM;
  }
  if (!files.directory->Init(file, image.data(), size) || !idfile::SameHeader(HeaderOf(*files.directory), expected))
    return damaged();
  const int32_t checked = AttachRecordChecks(group, expected, image, *files.directory);
  if (checked == ID_FILE) return damaged();
  if (checked != ID_OK) {
    files.Close();
    return checked;
  }
  // A table is opened only when it is exactly the records the header gives: any other size
  // would put a record where another's bytes lie.
  auto open = [&](IDTable& table, const char* name) -> int32_t {
    FILE* f;
    if (!GroupPath(group, name)) return ID_DB_DOESNT_EXIST;
    if (const int32_t plain = PlainFile(); plain != ID_OK) return plain;
    if (!OpenFile(m_strFileName, f)) return ID_INTERNAL;
    table.Init(f, m_strFileName, files.directory.get());
    const int64_t length = GetFileSize(f);
    if (length < 0) return ID_INTERNAL;
    return uint64_t(length) == table.GetTableSize() ? int32_t(ID_OK) : int32_t(ID_FILE);
  };
  int32_t status = ID_OK;
  if (status == ID_OK && (tables & kIDTable378) != 0) {
    files.table378.reset(new ID378Table(m_pFileService));
    status = files.table378 == nullptr ? int32_t(ID_MEM) : open(*files.table378, k378Name);
  }
  if (status == ID_OK && (tables & kIDTable1ToN) != 0 && (files.directory->GetFlags() & kIDFlagVerifyOnly) == 0) {
    files.table1ToN.reset(new ID1ToNTable(m_pFileService));
    status = files.table1ToN == nullptr ? int32_t(ID_MEM) : open(*files.table1ToN, k1ToNName);
  }
  if (status == ID_OK && (tables & kIDTableTarnic) != 0) {
    files.tableTarnic.reset(new IDTarnicPropRecordTable(m_pFileService));
    status = files.tableTarnic == nullptr ? int32_t(ID_MEM) : open(*files.tableTarnic, kTarnicName);
  }
  if (status == ID_FILE) return damaged();
  if (status != ID_OK) files.Close();
  return status;
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::AttachRecordChecks(uint32_t group, const IDDirectoryHdr& expected,
                                                    const std::vector<unsigned char>& image, IDDirectory& directory) {
  FILE* file = nullptr;
  if (!GroupPath(group, kCheckName)) return ID_DB_DOESNT_EXIST;
  const int32_t plain = PlainFile();
  if (plain == ID_FILE) return ID_FILE;
  // Missing only for a group made before checks (JudgeFolder refuses the others).
  if (plain == ID_INTERNAL) return ID_INTERNAL;
  if (plain != ID_OK) return IsRecordsChecked(group) ? int32_t(ID_FILE) : int32_t(ID_OK);
  if (!OpenFile(m_strFileName, file)) return ID_INTERNAL;
  std::unique_ptr<IDRecordChecks> checks(new IDRecordChecks(m_pFileService));
  if (checks == nullptr) {
    CloseFile(file);
    return ID_MEM;
  }
  // Its size is known from the header before anything is read or allocated.
  const int64_t size = GetFileSize(file);
  const bool sized = size >= 0 && (uint64_t(size) == IDRecordChecks::FileSize(expected, 1) ||
                                   uint64_t(size) == IDRecordChecks::FileSize(expected, 2));
  std::vector<unsigned char> bytes(sized ? size_t(size) : 0);
  if (size < 0 || (sized && (m_pFileService->fseek(file, 0, SEEK_SET) != 0 ||
                             m_pFileService->fread(bytes.data(), bytes.size(), 1, file) != 1))) {
    checks->Init(file, nullptr, 0, expected);  // takes the handle over to close it
    return ID_INTERNAL;
  }
  if (!checks->Init(file, sized ? bytes.data() : nullptr, sized ? uint64_t(size) : 0, expected)) return ID_FILE;
  // A file that names its group must name this one, listed as it was made: a folder copied
  // over another, or a listing changed in "GroupDir.bin", is not this group.
  if (checks->Version() >= 2 &&
      (checks->GroupID() != group || checks->EntryValue() != EntryValue(group, expected, IsRecordsChecked(group))))
    return ID_FILE;
  directory.AttachChecks(std::move(checks), image.data());
  return ID_OK;
}

// ---- parameters

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::SetIDParameters(_K600_SENSOR_TYPE sensor, IDParameters* p) {
  if (m_pFileService == nullptr) return ID_FS;
  if (p == nullptr || p->nWords[0] >= 5) return ID_PARAMETER;
  if (M* m = B::Instance()) {
    const int32_t r = m->SetIDParameters(sensor, p);
    if (r != ID_OK) return r;
  }
  g_IDParameters = *p;
  // The new level's set replaces any security values set before.
  g_SecurityParameters = IDDefaultParams::GetSecurityParameters(sensor, B::kByFamily, p->nWords[0]);
  return ID_OK;
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::GetIDParameters(IDParameters* p) {
  if (m_pFileService == nullptr) return ID_FS;
  if (p == nullptr) return ID_PARAMETER;
  *p = g_IDParameters;
  return ID_OK;
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::SetSecurityParameters(IDSecurityParameters* p) {
  if (m_pFileService == nullptr) return ID_FS;
  // Word 7, the number of candidates, must leave room for one.
  if (p == nullptr || p->nWords[7] == 0) return ID_PARAMETER;
  if (M* m = B::Instance()) {
    const int32_t r = m->SetSecurityParameters(p);
    if (r != ID_OK) return r;
  }
  g_SecurityParameters = *p;
  return ID_OK;
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::GetSecurityParameters(IDSecurityParameters* p) {
  if (m_pFileService == nullptr) return ID_FS;
  if (p == nullptr) return ID_PARAMETER;
  *p = g_SecurityParameters;
  return ID_OK;
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::SetConfigParameters(IDConfigParameters* p) {
  if (m_pFileService == nullptr) return ID_FS;
  if (p == nullptr) return ID_PARAMETER;
  if (M* m = B::Instance()) {
    const int32_t r = m->SetConfigParameters(p);
    if (r != ID_OK) return r;
  }
  g_ConfigParameters = *p;
  return ID_OK;
}

template <class B, class M>
int32_t IDMgrHelperCommon<B, M>::GetConfigParameters(IDConfigParameters* p) {
  if (m_pFileService == nullptr) return ID_FS;
  if (p == nullptr) return ID_PARAMETER;
  *p = g_ConfigParameters;
  return ID_OK;
}

// ---- the own back end

const uint32_t IDMgrHelper::kDeleteSteps[6][2] = {{1, 20}, {2, 40}, {3, 60}, {3, 60}, {4, 80}, {5, 100}};

uint64_t IDMgrHelper::Demand(uint32_t users, uint32_t fingers, uint32_t instances, uint32_t flags) {
  const uint64_t l = (flags & kIDFlagVerifyOnly) != 0 ? 0
                     : (flags & kIDFlagGeneralize) != 0 ? kIDMax1ToNTemplateSize
                                                        : uint64_t(instances) * kIDMax1ToNTemplateSize;
  return GroupDemand(l + uint64_t(instances) * ID378Table::kSlotSize, users, fingers);
}

bool IDMgrHelper::Create378DB(ID378Table* table, uint32_t group, uint32_t users, uint32_t fingers, uint32_t instances,
                              IDFolder where) {
  const unsigned char* buffer;
  uint64_t size;
  return table != nullptr && table->InitNew(instances, fingers, users) && table->WriteTable(buffer, size) &&
         GroupPath(group, k378Name, where) && WriteFile(m_strFileName, nullptr, size);
}

bool IDMgrHelper::Create1ToNDB(ID1ToNTable* table, uint32_t group, uint32_t users, uint32_t fingers, uint32_t enrolls,
                               IDFolder where) {
  const unsigned char* buffer;
  uint64_t size;
  return table != nullptr && table->InitNew(enrolls, fingers, users) && table->WriteTable(buffer, size) &&
         GroupPath(group, k1ToNName, where) && WriteFile(m_strFileName, nullptr, size);
}

void IDMgrHelper::RecordBytes(const IDDirectory& d, uint64_t& templates, uint64_t& oneToN) {
  templates = uint64_t(d.GetNumInstancesPerFinger()) * ID378Table::kSlotSize;
  oneToN = (d.GetFlags() & kIDFlagVerifyOnly) != 0 ? 0 : uint64_t(d.GetNumEnrollsPerFinger()) * ID1ToNTable::kSlotSize;
}

bool IDMgrHelper::CreateTables(const IDDirectory& d, uint32_t group, IDFolder where) {
  {
    ID378Table table(m_pFileService);
    if (!Create378DB(&table, group, d.GetNumUsers(), d.GetNumFingersPerUser(), d.GetNumInstancesPerFinger(), where))
      return false;
  }
  Notify(3, 60);
  if ((d.GetFlags() & kIDFlagVerifyOnly) == 0) {
    ID1ToNTable table(m_pFileService);
    if (!Create1ToNDB(&table, group, d.GetNumUsers(), d.GetNumFingersPerUser(), d.GetNumEnrollsPerFinger(), where))
      return false;
  }
  Notify(4, 80);
  return true;
}

// ---- the matcher back end

const uint32_t TarnicIDMgrHelper::kDeleteSteps[6][2] = {{1, 20}, {2, 40}, {3, 50}, {4, 60}, {5, 80}, {6, 100}};

uint64_t TarnicIDMgrHelper::Demand(uint32_t users, uint32_t fingers, uint32_t instances, uint32_t) {
  return GroupDemand(uint64_t(instances) * IDTarnicPropRecordTable::kSlotSize, users, fingers);
}

bool TarnicIDMgrHelper::CreateTarnicPropRecordDB(IDTarnicPropRecordTable* table, uint32_t group, uint32_t users,
                                                 uint32_t fingers, uint32_t instances, IDFolder where) {
  const unsigned char* buffer;
  uint64_t size;
  return table != nullptr && table->InitNew(instances, fingers, users) && table->WriteTable(buffer, size) &&
         GroupPath(group, kTarnicName, where) && WriteFile(m_strFileName, nullptr, size);
}

void TarnicIDMgrHelper::RecordBytes(const IDDirectory& d, uint64_t& templates, uint64_t& oneToN) {
  templates = uint64_t(d.GetNumInstancesPerFinger()) * IDTarnicPropRecordTable::kSlotSize;
  oneToN = 0;
}

bool TarnicIDMgrHelper::CreateTables(const IDDirectory& d, uint32_t group, IDFolder where) {
  {
    IDTarnicPropRecordTable table(m_pFileService);
    if (!CreateTarnicPropRecordDB(&table, group, d.GetNumUsers(), d.GetNumFingersPerUser(),
                                  d.GetNumInstancesPerFinger(), where))
      return false;
  }
  Notify(3, 60);
  Notify(4, 80);
  return true;
}

template class IDMgrHelperCommon<IDMgrHelper, IDMgr>;
template class IDMgrHelperCommon<TarnicIDMgrHelper, TarnicIDMgr>;

// ---- reading the root again after a write answered 13

namespace {

// The manager's group loaded again, as a new process would load it; false while a file of it
// cannot be read (the group is then loaded again at the next call).
template <class Mgr>
bool Reload(Mgr* manager, int32_t group) {
  if (manager == nullptr || group < 0) return true;
  const int32_t loaded = manager->SetGroupID(uint32_t(group));
  // Anything else (damaged, gone, refused) leaves it unloaded, as a new process's load does.
  if (loaded == ID_OK || !manager->LastLoadUnread()) return true;
  manager->SetReloadGroupID(group);
  return false;
}

template <class Mgr>
int32_t GroupToReload(const Mgr* manager) {
  if (manager == nullptr) return -1;
  return manager->GetGroupID() >= 0 ? manager->GetGroupID() : manager->GetReloadGroupID();
}

}  // namespace

int32_t IDMgrHelperBase::Rejudge() {
  if (!m_bRejudge || m_bRejudging) return ID_OK;
  m_bRejudging = true;
  m_bRejudge = false;
  // Nothing read before stays: the groups are loaded again after the root is read again.
  const int32_t own = GroupToReload(g_p12N), matcher = GroupToReload(g_p12NTarnic);
  UnloadGroups();
  int32_t read = ID_OK;
  if (IDMgrHelper::m_pFileService != nullptr && HoldsRoot(IDMgrHelper::m_strDBFolder)) {
    read = IDMgrHelper::ReadRoot();
  } else if (TarnicIDMgrHelper::m_pFileService != nullptr && HoldsRoot(TarnicIDMgrHelper::m_strDBFolder)) {
    read = TarnicIDMgrHelper::ReadRoot();
  }
  bool whole = read == ID_OK;
  if (whole) {
    whole = Reload(g_p12N, own);
    whole = Reload(g_p12NTarnic, matcher) && whole;
  } else {
    if (g_p12N != nullptr) g_p12N->SetReloadGroupID(own);
    if (g_p12NTarnic != nullptr) g_p12NTarnic->SetReloadGroupID(matcher);
  }
  m_bRejudge = !whole;
  m_bRejudging = false;
  return whole ? int32_t(ID_OK) : int32_t(ID_FILE);
}
