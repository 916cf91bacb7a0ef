// Opening a database root: the group directory read, the group folders held against it, and
// what a kill inside a group's creation or deletion left finished or removed.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/identification/lib1ToN/IDMgrHelper.h"
#include "engine/identification/lib1ToN/IDRecordChecks.h"
#include "engine/identification/lib1ToN/IDRootFiles.h"
#include "engine/identification/lib1ToN/TarnicIDMgrHelper.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/RuntimeEntryPoints.h"

std::vector<std::string> IDMgrHelperBase::m_RootNotes;

namespace {

using idroot::Kind;
using idroot::KindOf;

const char* const kGroupDirName = "GroupDir.bin";
const char* const kGroupDirTmpName = "GroupDir.tmp";
const char* const kGroupFileNames[] = {"Dir.bin", "1ToNT.bin", "378Table.bin", "TarnicPropRecordTable.bin",
                                       "RecordCheck.bin"};
constexpr size_t kMaxNotes = 64;

// "<prefix><id>" with the id as %d prints it (no sign, no leading zero), else false.
bool FolderId(const std::string& name, const char* prefix, uint32_t& id) {
  const size_t n = std::strlen(prefix);
  if (name.size() <= n || name.compare(0, n, prefix) != 0 || name.size() > n + 10) return false;
  const std::string digits = name.substr(n);
  if (digits.find_first_not_of("0123456789") != std::string::npos || (digits.size() > 1 && digits[0] == '0'))
    return false;
  const uint64_t v = std::stoull(digits);
  if (v > kIDMaxGroupID) return false;
  id = uint32_t(v);
  return true;
}

std::string Folder(const std::string& root, const char* prefix, uint32_t id) {
  return root + "/" + prefix + std::to_string(id);
}

int64_t SizeOf(IFileService* files, FILE* file) {
  const long at = files->ftell(file);
  if (at < 0 || files->fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = files->ftell(file);
  return files->fseek(file, at, SEEK_SET) == 0 ? end : -1;
}

// The whole regular file (never through a link); false when it is not one or cannot be read.
bool ReadWhole(IFileService* files, const std::string& path, std::vector<unsigned char>& bytes) {
  bytes.clear();
  if (KindOf(path.c_str()) != Kind::File) return false;
  FILE* f = files->fopen(path.c_str(), "r+");
  if (f == nullptr) return false;
  const int64_t size = SizeOf(files, f);
  bool ok = size >= 0;
  if (ok && size > 0) {
    bytes.assign(size_t(size), 0);
    ok = files->fseek(f, 0, SEEK_SET) == 0 && files->fread(bytes.data(), bytes.size(), 1, f) == 1;
  }
  files->fclose(f);
  if (!ok) bytes.clear();
  return ok;
}

int64_t RegularFileSize(IFileService* files, const std::string& path) {
  if (KindOf(path.c_str()) != Kind::File) return -1;
  FILE* f = files->fopen(path.c_str(), "r+");
  if (f == nullptr) return -1;
  const int64_t size = SizeOf(files, f);
  files->fclose(f);
  return size;
}

// What an unlisted group folder is: a whole group (its files verify as this group's), what
// is left of a creation (no user in it), or something holding users that does not verify.
enum class FolderState { kWhole, kRemnant, kDamaged };

struct Inspected {
  FolderState state = FolderState::kRemnant;
  IDDirectoryHdr hdr{};
  bool checked = false;
  bool users = false;  // a slot in use
};

Inspected InspectFolder(IFileService* files, const std::string& folder, uint32_t group) {
  Inspected out;
  std::vector<unsigned char> image;
  const std::string dirPath = folder + "/Dir.bin";
  const Kind dirKind = KindOf(dirPath.c_str());
  if (dirKind == Kind::Missing) return out;  // a creation's first file not yet written
  if (!ReadWhole(files, dirPath, image)) {
    out.state = FolderState::kDamaged;
    return out;
  }
  // Whether any slot of the image, as far as it goes, looks in use.
  auto anyInUse = [&image] {
    for (size_t at = kIDDirectoryHdrSize + kIDActiveByteOffset; at < image.size(); at += kIDUserIDHdrSize)
      if (image[at] != 0) return true;
    return false;
  };
  FILE* f = files->fopen(dirPath.c_str(), "r+");
  if (f == nullptr) {
    out.state = FolderState::kDamaged;
    return out;
  }
  IDDirectory directory(files);
  if (!directory.Init(f, image.data(), image.size())) {
    out.state = anyInUse() ? FolderState::kDamaged : FolderState::kRemnant;
    return out;
  }
  const IDDirectoryHdr hdr{1,
                           directory.GetNumInstancesPerFinger(),
                           directory.GetNumFingersPerUser(),
                           directory.GetNumUsers(),
                           directory.GetFlags(),
                           directory.GetMaxSize378Template(),
                           directory.GetMaxSize12NTemplate()};
  bool whole = true;
  // The check file, when there is one, must be this header's, and name this group.
  const std::string checkPath = folder + "/RecordCheck.bin";
  const Kind checkKind = KindOf(checkPath.c_str());
  bool checked = false;
  if (checkKind != Kind::Missing) {
    std::vector<unsigned char> bytes;
    FILE* cf = ReadWhole(files, checkPath, bytes) ? files->fopen(checkPath.c_str(), "r+") : nullptr;
    std::unique_ptr<IDRecordChecks> checks(new IDRecordChecks(files));
    if (cf == nullptr || !checks->Init(cf, bytes.data(), bytes.size(), hdr) ||
        (checks->Version() >= 2 &&
         (checks->GroupID() != group || checks->EntryValue() != IDMgrHelperBase::EntryValue(group, hdr, true)))) {
      whole = false;
    } else {
      checked = true;
      directory.AttachChecks(std::move(checks), image.data());
    }
  }
  // The tables, each exactly the records the header gives.
  const uint64_t records = uint64_t(hdr.nUsers) * hdr.nFingersPerUser;
  auto sized = [&](const char* name, uint64_t slotBytes) {
    const int64_t size = RegularFileSize(files, folder + "/" + name);
    return size >= 0 && uint64_t(size) == records * slotBytes;
  };
  if ((hdr.nFlags & kIDFlagMatcherBackEnd) != 0) {
    whole = whole && sized("TarnicPropRecordTable.bin", uint64_t(hdr.nInstancesPerFinger) * IDTarnicPropRecordTable::kSlotSize);
  } else {
    whole = whole && sized("378Table.bin", uint64_t(hdr.nInstancesPerFinger) * ID378Table::kSlotSize);
    if ((hdr.nFlags & kIDFlagVerifyOnly) == 0)
      whole = whole && sized("1ToNT.bin", uint64_t(directory.GetNumEnrollsPerFinger()) * ID1ToNTable::kSlotSize);
  }
  uint32_t distinct = 0;
  const bool users = directory.GetNumActiveRecords(distinct) > 0;
  out.hdr = hdr;
  out.checked = checked;
  out.users = users;
  out.state = whole ? FolderState::kWhole : users ? FolderState::kDamaged : FolderState::kRemnant;
  return out;
}

std::vector<unsigned char> NewGroupDirectory(const std::vector<IDGroupRecord>& groups) {
  std::vector<unsigned char> image(kIDGroupDirHdrSize + size_t(kIDGroupDirEntrySize) * groups.size(), 0);
  idfile::Write(image.data(), image.size(), IDGroupDirHdr{1, uint32_t(groups.size())});
  for (size_t k = 0; k < groups.size(); ++k) {
    IDGroupDirEntry e{1, groups[k].nGroupID, groups[k].hdr};
    e.bRecordsChecked = groups[k].bRecordsChecked ? 1 : 0;
    const size_t at = kIDGroupDirHdrSize + size_t(kIDGroupDirEntrySize) * k;
    idfile::Write(image.data() + at, image.size() - at, e);
  }
  return image;
}

// The whole new group directory through its temporary file, on the disk before it is renamed
// over the old name, and the rename on the disk before the answer; a failure leaves no
// temporary file.
bool WriteGroupDirectory(IFileService* files, const std::string& root, const std::vector<unsigned char>& image) {
  const std::string tmp = root + "/" + kGroupDirTmpName, gd = root + "/" + kGroupDirName;
  const Kind tmpKind = KindOf(tmp.c_str());
  if (!idroot::WriteAllowed() || (tmpKind != Kind::Missing && tmpKind != Kind::File)) return false;
  FILE* f = files->fopen(tmp.c_str(), "w+");
  bool ok = f != nullptr;
  if (ok) {
    ok = files->fwrite(image.data(), image.size(), 1, f) == 1 && idroot::SyncFile(files, f);
    ok = files->fclose(f) == 0 && ok;
  }
  ok = ok && idroot::RenameOver(tmp.c_str(), gd.c_str()) && idroot::SyncFolder(root.c_str());
  if (!ok && KindOf(tmp.c_str()) == Kind::File) files->remove(tmp.c_str());
  return ok;
}

}  // namespace

int32_t IDMgrHelperBase::JudgeFolder(const std::string& folder, const IDDirectoryHdr& hdr, bool recordsChecked) {
  uint64_t size = 0;
  // Never through a link, in the folder's place or a file's: what it names is not this group's.
  if (KindOf(folder.c_str()) != Kind::Folder) return ID_FILE;
  const uint64_t slots = uint64_t(hdr.nUsers) * hdr.nFingersPerUser;
  if (KindOf((folder + "/Dir.bin").c_str(), size) != Kind::File || size != kIDDirectoryHdrSize + slots * kIDUserIDHdrSize)
    return ID_FILE;
  switch (KindOf((folder + "/RecordCheck.bin").c_str(), size)) {
    case Kind::Missing:
      if (recordsChecked) return ID_FILE;  // only a group made before checks has none
      break;
    case Kind::File:
      if (size != IDRecordChecks::FileSize(hdr, 1) && size != IDRecordChecks::FileSize(hdr, 2)) return ID_FILE;
      break;
    default: return ID_FILE;
  }
  // A table that is there holds exactly the records the header gives, and the tables of one
  // back end at least are all there: a group without them can be used by neither.
  const struct {
    const char* name;
    uint64_t recordBytes;
  } tables[] = {{"378Table.bin", uint64_t(hdr.nInstancesPerFinger) * ID378Table::kSlotSize},
                {"1ToNT.bin", uint64_t(idfile::EnrollsPerFinger(hdr)) * ID1ToNTable::kSlotSize},
                {"TarnicPropRecordTable.bin", uint64_t(hdr.nInstancesPerFinger) * IDTarnicPropRecordTable::kSlotSize}};
  bool present[3] = {};
  for (size_t k = 0; k < 3; ++k) {
    const Kind kind = KindOf((folder + "/" + tables[k].name).c_str(), size);
    if (kind != Kind::Missing && (kind != Kind::File || size != slots * tables[k].recordBytes)) return ID_FILE;
    present[k] = kind == Kind::File;
  }
  const bool ownTables = present[0] && (present[1] || (hdr.nFlags & kIDFlagVerifyOnly) != 0);
  return ownTables || present[2] ? int32_t(ID_OK) : int32_t(ID_FILE);
}

bool IDMgrHelperBase::HoldsUsers(IFileService* files, const std::string& folder, uint32_t group) {
  if (KindOf(folder.c_str()) != Kind::Folder) return false;
  const Inspected seen = InspectFolder(files, folder, group);
  return seen.users || seen.state == FolderState::kDamaged;
}

bool IDMgrHelperBase::HoldsOnlyGroupFiles(const std::string& folder) {
  std::vector<std::string> names;
  if (!idroot::ListNames(folder.c_str(), names)) return false;
  for (const std::string& name : names)
    if (std::find_if(std::begin(kGroupFileNames), std::end(kGroupFileNames),
                     [&name](const char* ours) { return name == ours; }) == std::end(kGroupFileNames))
      return false;
  return true;
}

uint32_t IDMgrHelperBase::EntryValue(uint32_t group, const IDDirectoryHdr& hdr, bool recordsChecked) {
  IDGroupDirEntry e{1, group, hdr};
  e.bRecordsChecked = recordsChecked ? 1 : 0;
  unsigned char bytes[kIDGroupDirEntrySize];
  idfile::Write(bytes, sizeof bytes, e);
  return IDRecordChecks::Crc(bytes, sizeof bytes);
}

bool IDMgrHelperBase::HoldsRoot(const char* root) {
  return root != nullptr && root[0] != '\0' && idroot::RootLock::Holds(root);
}

void IDMgrHelperBase::ReleaseRoot() {
  UnloadGroups();
  idroot::RootLock::Release();
  m_bRejudge = false;
  m_bRootOpened = false;
  IDMgrHelper::m_strDBFolder[0] = '\0';
  TarnicIDMgrHelper::m_strDBFolder[0] = '\0';
}

void IDMgrHelperBase::Note(const std::string& text) {
  // Both helpers open the root: what the first left as it is, the second finds again.
  if (std::find(m_RootNotes.begin(), m_RootNotes.end(), text) != m_RootNotes.end()) return;
  if (IQNLogger* log = ::GetLogger()) log->Log_String(QNLoggerWarning, "lib1ToN/IDMgrHelper", text.c_str());
  if (m_RootNotes.size() >= kMaxNotes) m_RootNotes.erase(m_RootNotes.begin());
  m_RootNotes.push_back(text);
}

bool IDMgrHelperBase::RemoveFolder(IFileService* files, const std::string& path) {
  if (KindOf(path.c_str()) == Kind::Missing) return true;
  if (!idroot::WriteAllowed()) return false;
  switch (KindOf(path.c_str())) {
    case Kind::Folder:
      // Dir.bin first, and nothing more after a name that stays: a folder without it holds no
      // user, and one that keeps it is as it was.
      for (const char* name : kGroupFileNames) {
        const std::string file = path + "/" + name;
        if (KindOf(file.c_str()) == Kind::Missing) continue;
        files->remove(file.c_str());
        if (KindOf(file.c_str()) != Kind::Missing) return false;
      }
      files->rmdir(path.c_str());
      break;
    default:
      files->remove(path.c_str());  // a link itself, never what it names
  }
  return KindOf(path.c_str()) == Kind::Missing;
}

int32_t IDMgrHelperBase::OpenRoot(IFileService* files, const char* rootPath, bool matcherSide, IDGroupList& groups) {
  groups.clear();
  if (files == nullptr || rootPath == nullptr) return ID_FILE;
  const std::string root = rootPath;
  const std::string gd = root + "/" + kGroupDirName, tmp = root + "/" + kGroupDirTmpName;

  // 1. Read only: a root refused here is left exactly as it was.
  bool missing = false;
  IDGroupList listed;
  switch (KindOf(gd.c_str())) {
    case Kind::Missing: missing = true; break;
    case Kind::File: {
      FILE* f = files->fopen(gd.c_str(), "r+");
      if (f == nullptr) return ID_FILE;
      const int64_t size = SizeOf(files, f);
      IDGroupDirectory directory(files);
      directory.Init(f, matcherSide);
      if (size >= 0 && size < int64_t(kIDGroupDirHdrSize)) {
        // Shorter than its header beside the whole temporary file of an earlier version's making,
        // which only a kill inside that leaves: there is none yet.
        std::vector<unsigned char> made;
        unsigned char empty[kIDGroupDirHdrSize];
        idfile::Write(empty, sizeof empty, IDGroupDirHdr{1, 0});
        if (!ReadWhole(files, tmp, made) || made.size() != sizeof empty || std::memcmp(made.data(), empty, sizeof empty) != 0)
          return ID_FILE;
        missing = true;
      } else if (!directory.SyncCopyOfGroupDir(listed)) {
        return ID_FILE;
      }
      break;
    }
    default: return ID_FILE;  // a link, a folder, anything but a file
  }
  std::set<uint32_t> listedIds;
  for (const IDGroupRecord& g : listed)
    if (!listedIds.insert(g.nGroupID).second) return ID_FILE;  // no writer lists a group twice
  std::vector<std::string> names;
  if (!idroot::ListNames(root.c_str(), names)) return ID_FILE;
  std::set<uint32_t> sets, made, aside;
  for (const std::string& name : names) {
    uint32_t id = 0;
    if (FolderId(name, "Set", id)) sets.insert(id);
    if (FolderId(name, "Tmp", id)) made.insert(id);
    if (FolderId(name, "Del", id)) aside.insert(id);
  }

  // 2. What is to be done.
  std::vector<uint32_t> unlist;
  std::vector<std::string> remove;
  std::vector<IDGroupRecord> add;
  char text[256];
  for (const IDGroupRecord& g : listed) {
    const uint32_t id = g.nGroupID;
    const Kind kind = id <= kIDMaxGroupID && sets.count(id) != 0 ? KindOf(Folder(root, "Set", id).c_str()) : Kind::Missing;
    // Only what this engine's deletion leaves is finished: the folder moved aside to Del<id>.
    // Anything else missing is damage, refused at every use (13) and never deleted here.
    if (kind == Kind::Missing && aside.count(id) != 0) {
      std::snprintf(text, sizeof text, "group %u is listed without its folder (a deletion cut short): unlisted", id);
      unlist.push_back(id);
    } else if (kind == Kind::Missing) {
      std::snprintf(text, sizeof text, "group %u is listed but its folder is missing: refused as damaged", id);
    } else if (kind == Kind::Folder && KindOf((Folder(root, "Set", id) + "/Dir.bin").c_str()) == Kind::Missing) {
      std::snprintf(text, sizeof text, "group %u is listed but its Dir.bin is missing: refused as damaged", id);
    } else {
      continue;
    }
    Note(text);
  }
  for (uint32_t id : made) {
    // Nothing is enrolled into a folder being made: one that holds users is no creation's.
    if (HoldsUsers(files, Folder(root, "Tmp", id), id)) {
      std::snprintf(text, sizeof text, "Tmp%u holds users but no group is being made in it: left as it is", id);
    } else {
      std::snprintf(text, sizeof text, "group %u was being made (a creation cut short): its folder Tmp%u removed", id, id);
      remove.push_back(Folder(root, "Tmp", id));
    }
    Note(text);
  }
  for (uint32_t id : aside) {
    std::snprintf(text, sizeof text, "group %u was being deleted (a deletion cut short): its folder Del%u removed", id, id);
    Note(text);
    remove.push_back(Folder(root, "Del", id));
  }
  for (uint32_t id : sets) {
    if (listedIds.count(id) != 0) continue;
    const std::string folder = Folder(root, "Set", id);
    if (KindOf(folder.c_str()) != Kind::Folder) {
      std::snprintf(text, sizeof text, "Set%u is not a folder and no group is listed for it: left as it is", id);
      Note(text);
      continue;
    }
    const Inspected seen = InspectFolder(files, folder, id);
    switch (seen.state) {
      case FolderState::kWhole:
        // Beside a group directory that reads, only a creation cut short leaves a whole
        // folder unlisted, and it holds no user yet. One with users is missing from a
        // listing that was changed (an entry's id or active byte, its count): listing it
        // again would write beside the wrong entry, so it is left and refused by code.
        if (!missing && seen.users) {
          std::snprintf(text, sizeof text, "group %u is not listed but holds users: left as it is, refused as damaged",
                        id);
          break;
        }
        std::snprintf(text, sizeof text, "group %u is not listed but its files are whole: listed", id);
        add.push_back({id, seen.hdr, seen.checked});
        break;
      case FolderState::kRemnant:
        std::snprintf(text, sizeof text, "group %u is not listed and holds no user (a creation cut short): removed", id);
        remove.push_back(folder);
        break;
      case FolderState::kDamaged:
        std::snprintf(text, sizeof text, "group %u is not listed, holds users and its files do not verify: left as it is",
                      id);
        break;
    }
    Note(text);
  }

  // 3. The group directory first, the folders after: a kill in between leaves a state this
  // finishes again.
  if (missing) {
    if (!WriteGroupDirectory(files, root, NewGroupDirectory(add))) return ID_FILE;
    if (!add.empty()) {
      std::snprintf(text, sizeof text, "no group directory: made anew with the %zu whole group folders", add.size());
      Note(text);
    }
  } else {
    if (!unlist.empty() || !add.empty()) {
      if (KindOf(gd.c_str()) != Kind::File) return ID_FILE;
      FILE* f = files->fopen(gd.c_str(), "r+");
      if (f == nullptr) return ID_FILE;
      IDGroupDirectory directory(files);
      directory.Init(f, matcherSide);
      for (uint32_t id : unlist)
        if (!directory.DeleteGroup(id)) return ID_FILE;
      for (const IDGroupRecord& g : add)
        if (!directory.AddGroup(g.nGroupID, g.hdr, g.bRecordsChecked)) return ID_FILE;
    }
    // An earlier version's making, killed after the directory was whole, left its temporary file.
    if (KindOf(tmp.c_str()) == Kind::File) files->remove(tmp.c_str());
  }
  for (const std::string& folder : remove) RemoveFolder(files, folder);
  // Best effort: a removal the disk loses is made again by the next opening.
  if (!remove.empty()) idroot::SyncFolder(root.c_str());

  // 4. The listing as it stands now.
  if (KindOf(gd.c_str()) != Kind::File) return ID_FILE;
  FILE* f = files->fopen(gd.c_str(), "r+");
  if (f == nullptr) return ID_INTERNAL;
  IDGroupDirectory directory(files);
  directory.Init(f, matcherSide);
  return directory.SyncCopyOfGroupDir(groups) ? int32_t(ID_OK) : int32_t(ID_FILE);
}
