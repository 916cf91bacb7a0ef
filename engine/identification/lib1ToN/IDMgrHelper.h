// The static halves of the two database back ends. Each helper keeps its back end's file
// service, notifier, root and parameters, and serves every group-level operation: through its
// back end's manager when the manager holds the group, from the group's files otherwise. Both
// helpers share one cache of the groups listed in "GroupDir.bin".
//
// The caller runs every database operation on one thread. A process holds its root with an
// exclusive lock from SetRootPath until the root is released (ReleaseGroupIDDirHdrRecs, or
// another root): a second process's SetRootPath answers 25 at once and writes nothing, and no
// path below a root this process does not hold is ever built. The groups loaded from a root go
// with it. Once the lock file at the root is no longer the one locked (removed or replaced),
// every write answers 13 until the root is set again.
//
// A write that answers 13 has left the disk neither as before nor as asked, or could not read
// back what it left: nothing this process holds of the root is believed after it. The next
// call that names a group or the root reads the root again as a new process's SetRootPath does
// (and loads each manager's group again) and answers from that; while the disk cannot be read,
// every such call answers 13. A read error is never taken for a missing file: a file that is
// there but cannot be read answers 21 when nothing was changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/identification/lib1ToN/IDDirectory.h"
#include "engine/identification/lib1ToN/IDGroupDirectory.h"
#include "engine/identification/lib1ToN/IDTables.h"
#include "engine/identification/lib1ToN/IDTypes.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/sensor_lines.h"

class IDMgr;
class TarnicIDMgr;
extern IDMgr* g_p12N;
extern TarnicIDMgr* g_p12NTarnic;

constexpr size_t kIDPathSize = 1024;
// Folders print ids with %d and the loaded id is signed, so larger ids name no group.
constexpr uint32_t kIDMaxGroupID = 2147483647u;
// The longest path under the root, "/Set2147483647/TarnicPropRecordTable.bin" (or the same in
// the folders "Tmp%d" and "Del%d"), needs 40 characters more than the root, and every path must
// fit its 1024-byte buffer.
constexpr size_t kIDMaxRootLength = kIDPathSize - 1 - 40;

// A group's folders: where it lives, where it is made before it is moved into place, and
// where it is moved aside to be deleted.
enum class IDFolder { Set, Tmp, Del };

// The tables a group operation opens beside "Dir.bin".
enum IDGroupTable : uint32_t { kIDTable378 = 0x1, kIDTable1ToN = 0x2, kIDTableTarnic = 0x4 };

// A group opened from its files; the objects close their files when they go.
struct IDGroupFiles {
  std::unique_ptr<IDDirectory> directory;
  std::unique_ptr<ID378Table> table378;
  std::unique_ptr<ID1ToNTable> table1ToN;  // none for verification-only groups
  std::unique_ptr<IDTarnicPropRecordTable> tableTarnic;
  // The tables go before the directory they read their counts from.
  void Close() {
    tableTarnic.reset();
    table1ToN.reset();
    table378.reset();
    directory.reset();
  }
  ~IDGroupFiles() { Close(); }
};

// What each back end's manager keeps of the group it holds: its id, -1 while none is loaded.
class IDLoadedGroup {
 public:
  int32_t GetGroupID() const { return m_nLoadedGroupID; }
  // 17 while none is loaded.
  int32_t LoadedGroupID(uint32_t& group) const {
    if (m_nLoadedGroupID < 0) return ID_DB_NOT_LOADED;
    group = uint32_t(m_nLoadedGroupID);
    return ID_OK;
  }
  // Test-only: the loaded group id, without loading anything.
  void SetLoadedGroupForTest(int32_t group) { m_nLoadedGroupID = group; }
  // The group to load again once the disk reads (-1: none), and whether the last load failed
  // because a file could not be read.
  int32_t GetReloadGroupID() const { return m_nReloadGroupID; }
  void SetReloadGroupID(int32_t group) { m_nReloadGroupID = group; }
  bool LastLoadUnread() const { return m_bLoadUnread; }

 protected:
  // A failed load's answer: 13 for damage, 21 when a file could not be read (so remembered),
  // 16 for anything else.
  int32_t LoadFailed(int32_t status) {
    m_bLoadUnread = status == ID_INTERNAL;
    return status == ID_FILE || status == ID_INTERNAL ? status : int32_t(ID_DB_DOESNT_EXIST);
  }

  int32_t m_nLoadedGroupID = -1;
  int32_t m_nReloadGroupID = -1;
  bool m_bLoadUnread = false;
};

class IDMgrHelperBase {
 public:
  // (group id, copy of its directory header), in the order of "GroupDir.bin".
  typedef std::vector<std::pair<uint32_t, IDDirectoryHdr>> GroupCache;
  static GroupCache m_GIDDirHdrRecs;

  // The listed groups that keep "RecordCheck.bin" (marked so in "GroupDir.bin"): for them a
  // missing check file is a missing file, not a group made before checks.
  static std::vector<uint32_t> m_RecordsCheckedGroups;

  // What SetRootPath found left by a kill or by damage, and what it did, as logged.
  static std::vector<std::string> m_RootNotes;
  // Whether the root held was opened: a root refused lists nothing, and its folders are not
  // told apart from absent groups.
  static bool m_bRootOpened;

  // The listed groups whose files were found not to be what the database writes (by the
  // root's opening or by a use): refused (13) until the root is set again or they are deleted.
  static std::vector<uint32_t> m_DamagedGroups;

  static const IDDirectoryHdr* FindCachedGroup(uint32_t group);
  static bool IsRecordsChecked(uint32_t group);
  static bool IsFoundDamaged(uint32_t group);
  static void ForgetGroup(uint32_t group);
  // A group folder by its names alone, against the header listed for it: 13 unless it is a
  // folder holding a regular "Dir.bin" of exactly its slots, a check file of its size (or none,
  // for a group made before checks), and every table there of exactly its records. No byte is
  // read.
  static int32_t JudgeFolder(const std::string& folder, const IDDirectoryHdr& hdr, bool recordsChecked);
  // At load, with the group's record checks: every record in use read once from each table and
  // marked damaged in the directory when it fails its check, so that the search never holds
  // it. 21 when a record cannot be read at all.
  static int32_t CheckRecordsAtLoad(IDDirectory& directory, std::initializer_list<IDTable*> tables);
  // Whether either back end's manager holds the group loaded.
  static bool IsGroupLoaded(uint32_t group);
  // A write answered 13: what this process holds of the root is read again at the next call.
  static void MarkUnsettled() { m_bRejudge = true; }
  // 0 when nothing is to be read again, or when the root and the managers' groups have been
  // read again (as SetRootPath and SetGroupID read them); 13 while the disk cannot be read.
  static int32_t Rejudge();
  // Both managers left without a group: a group loaded from a root this process lets go
  // would go on reading and writing it under whoever holds it next.
  static void UnloadGroups();
  // The demand of a new group in bytes, in 64 bits and saturated; bytesPerRecord excludes the
  // 34-byte directory slot.
  static uint64_t GroupDemand(uint64_t bytesPerRecord, uint32_t users, uint32_t fingers);
  // The check value of the group's entry in "GroupDir.bin" as it is listed.
  static uint32_t EntryValue(uint32_t group, const IDDirectoryHdr& hdr, bool recordsChecked);

  // The root made whole and its groups read. A group directory that cannot be read, is not a
  // regular file or lists a group twice is refused (13) before anything is written. What a kill
  // inside CreateDB or DeleteDB leaves is finished or removed: a folder being made (removed), a
  // folder being deleted (removed, the group unlisted), a group folder not listed that holds no
  // user (listed when its files verify as that group's, else removed). Nothing else is
  // written: a group folder with users that the group directory does not list is no step of
  // the database's own (its listing was changed), and it is left unlisted and refused at
  // every use (13) until it is deleted. A listed group whose folder or "Dir.bin" is gone is
  // damage, not a deletion: it stays listed, as it is, and every use of it answers 13 until it
  // is deleted. A missing group directory is made anew from every whole group folder, never
  // empty over groups that are there. Every such step is logged.
  static int32_t OpenRoot(IFileService* files, const char* root, bool matcherSide, IDGroupList& groups);
  // Whether a root is set and held.
  static bool HoldsRoot(const char* root);
  // The lock let go, every loaded group unloaded and both helpers left without a root.
  static void ReleaseRoot();
  // A group folder, or a link or file in its place, removed without following a link; true
  // when nothing is left in its place. A folder's "Dir.bin" goes first, and a name that cannot
  // be removed ends it: a folder left holds its users whole or none.
  static bool RemoveFolder(IFileService* files, const std::string& path);
  // The one rule for a folder a creation may have left (Tmp<id>, or Set<id> the listing does
  // not name): nothing is enrolled before a group is listed, so one that holds users, or whose
  // "Dir.bin" cannot be read, is no creation's and is never removed. Nothing is written.
  static bool HoldsUsers(IFileService* files, const std::string& folder, uint32_t group);
  // Whether a folder holds nothing but the names of a group's files.
  static bool HoldsOnlyGroupFiles(const std::string& folder);

 protected:
  static void Note(const std::string& text);
  static bool m_bRejudge;
  static bool m_bRejudging;
};

// Whether what this process held must be read again and cannot be: every call that names a
// group or the root then answers 13.
inline bool IDStale() { return IDMgrHelperBase::Rejudge() != ID_OK; }

// The shared body of the two helpers; Back is the helper class itself, Mgr its manager.
template <class Back, class Mgr>
class IDMgrHelperCommon : public IDMgrHelperBase {
 public:
  static IFileService* m_pFileService;
  static IIDEventNotify* m_pEventNotify;
  static void* m_pPayload;
  static char m_strDBFolder[kIDPathSize];
  static char m_strFileName[kIDPathSize];
  static IDParameters g_IDParameters;
  static IDSecurityParameters g_SecurityParameters;
  static IDConfigParameters g_ConfigParameters;

  static int32_t SetFileService(_K600_SENSOR_TYPE sensor, IFileService* files);
  static int32_t SetNotifier(IIDEventNotify* notifier, void* payload);
  static IIDEventNotify* GetNotifier(void*& payload);
  // The group cache emptied and the root let go.
  static int32_t ReleaseGroupIDDirHdrRecs();

  static bool OpenFile(const char* path, FILE*& file);
  static void CloseFile(FILE* file);
  // -1 for a null handle; the handle's position is kept.
  static int64_t GetFileSize(FILE* file);
  // The whole file; false when it cannot be opened or read whole, or is empty.
  static bool ReadFileStream(const char* path, std::vector<unsigned char>& buffer, uint64_t& size);
  // A new file of the data, or of size zeros when data is null; true only when every write
  // and the close succeeded.
  static bool WriteFile(const char* path, const unsigned char* data, uint64_t size);
  static bool CreateSetFolder(uint32_t group, IDFolder where = IDFolder::Set);

  // The root taken (25 when another process holds it, 13 when its lock cannot be had) and
  // opened (OpenRoot); the cache then holds its groups.
  static int32_t SetRootPath(const char* root);
  // The root taken and copied, without reading it, for the manager's member: 25 when another
  // process holds it.
  static int32_t SetRootFolder(const char* root);
  // The root held read (OpenRoot) into the cache, each listed group judged once: 0, or the
  // opening's failure with the cache left empty.
  static int32_t ReadRoot();
  static int32_t CreateDB(uint32_t group, uint32_t users, uint32_t fingers, uint32_t instances, uint32_t flags);
  static int32_t DeleteDB(uint32_t group);
  // A new group's files are written in its folder "Tmp%d" (where), which is moved into place
  // whole before the group is listed.
  static bool CreateIDDirectory(IDDirectory* directory, uint32_t group, uint32_t users, uint32_t fingers,
                                uint32_t instances, uint32_t flags, IDFolder where = IDFolder::Set);
  // opened, when given, tells whether the group directory was opened to be written.
  static bool AddToGroupDir(IDDirectory* directory, IDGroupDirectory* groups, uint32_t group,
                            bool* opened = nullptr);
  // "RecordCheck.bin" of a new group: every record zero, every slot free, the group's id and
  // the value of its listing.
  static bool CreateRecordChecks(const IDDirectory& directory, uint32_t group, IDFolder where = IDFolder::Set);

  // The serving pattern: 19 without a file service; else the manager when it holds the group
  // (the caller answers through it, or 25 for a deletion), or null and 0.
  static int32_t ManagerForGroup(uint32_t group, Mgr*& manager);
  // The group's "Dir.bin", its record checks and the tables asked for (no 1:N table for a
  // verification-only group), each checked before anything in it is used: 16 when the group is
  // not listed or a file is missing; 21 when a file that is there cannot be opened or read (the
  // disk failed; it is not taken for damage or absence); 13, the damaged-file answer, when "Dir.bin"
  // is not a directory the database writes, its header differs in any field from the group
  // directory's copy, a table file is not the size the header gives, or the check file is not
  // this group's (another group's id, or a listing that is not the group's). A link in the
  // place of the folder or of a file is 13 too, never followed. The files are only read.
  static int32_t OpenGroupFiles(uint32_t group, uint32_t tables, IDGroupFiles& files);
  // How the group stands, the one judgement every call that names a group answers from before
  // it reads anything: 16 without a root held, or for a group neither listed nor left in a
  // folder (UnlistedGroup); 13 for a listed group found damaged or whose folder fails
  // JudgeFolder, or while the root cannot be read again after a write answered 13; else 0.
  // Only names are looked at, and an unlisted id's "Tmp" folder.
  static int32_t JudgeGroup(uint32_t group);
  // The answer for a group the listing does not name: 13 when the root was opened and anything
  // lies in the group folder's place (a folder SetRootPath could not list, left as it is), or
  // its folder "Tmp%d" holds users (or cannot be read), so that neither is used nor taken for
  // absent until DeleteDB of the id removes it; else 16.
  static int32_t UnlistedGroup(uint32_t group);

  // count -1 and 11 unless the record begins "FMR"; else 0 and the first view's minutiae
  // count (byte 29). A buffer shorter than 30 bytes is refused like one without the magic.
  static int32_t CheckTemplate(const unsigned char* tpl, int32_t& count, uint64_t length = UINT64_MAX) {
    count = -1;
    if (tpl == nullptr || length < 30 || tpl[0] != 'F' || tpl[1] != 'M' || tpl[2] != 'R') return ID_PARAMETER;
    count = tpl[29];
    return ID_OK;
  }
  // The 1:N engine's codes as database statuses.
  static int32_t MarshalL1NErr(uint16_t code) {
    static const int32_t table[12] = {ID_OK,      ID_MEM,      ID_INTERNAL, ID_PARAMETER,
                                      ID_INTERNAL, ID_GENERAL,  ID_GENERAL,  ID_DB_FULL,
                                      ID_INTERNAL, ID_NOT_INITIALIZED, ID_USER_NOT_ENROLLED, ID_GENERAL};
    return code < 12 ? table[code] : int32_t(ID_GENERAL);
  }

  static int32_t SetIDParameters(_K600_SENSOR_TYPE sensor, IDParameters* p);
  static int32_t GetIDParameters(IDParameters* p);
  static int32_t SetSecurityParameters(IDSecurityParameters* p);
  static int32_t GetSecurityParameters(IDSecurityParameters* p);
  static int32_t SetConfigParameters(IDConfigParameters* p);
  static int32_t GetConfigParameters(IDConfigParameters* p);

  // Test-only: back to the state of a fresh process (the shared cache included).
  static void ResetForTest();

 protected:
  // "%s/Set%d" (name null) or "%s/Set%d/<name>" into m_strFileName; false when it does not fit
  // or no root is set.

 public:
  // 0 when the record begins "FMR" and a zero and its stated length lies within length bytes;
  // else 11.
  static int32_t CheckRecordBounds(const unsigned char* tpl, uint64_t length) {
    if (tpl == nullptr || length < 30 || tpl[0] != 'F' || tpl[1] != 'M' || tpl[2] != 'R' || tpl[3] != 0)
      return ID_PARAMETER;
    const uint64_t stated = StatedLength(tpl, length);
    return stated >= 30 && stated <= length ? int32_t(ID_OK) : int32_t(ID_PARAMETER);
  }
  // The length a record of `length` bytes states in its 16-bit or, when that is 0, its 32-bit
  // field; 0 when the field is not all there.
  static uint64_t StatedLength(const unsigned char* tpl, uint64_t length) {
    QN::ByteReader in(tpl, length > SIZE_MAX ? SIZE_MAX : size_t(length));
    const uint64_t stated = in.Be16At(8);
    return stated != 0 ? stated : in.Be32At(10);
  }

 protected:
  // DeleteDB; without listed, the group directory does not name the group (the cache, read
  // from it, does not, or a creation could not open it), and it is not opened.
  static int32_t DeleteGroup(uint32_t group, bool listed);
  static bool GroupPath(uint32_t group, const char* name, IDFolder where = IDFolder::Set);
  static bool RootPath(const char* name);
  static void CopyRoot(const char* root);
  static void Notify(uint32_t step, uint32_t percent);
  // Whether the group exists in the cache, in a manager, or as anything in its folder's place.
  static bool GroupExists(uint32_t group);
  // 0 for a regular file at m_strFileName, 13 for a link, 21 when the name cannot be looked at,
  // 16 for none or anything else.
  static int32_t PlainFile();
  // The group's record checks onto its directory (image: what Init read): 0 also for a group
  // made before checks that has none, 13 when a checked group's file is missing or it is not
  // this group's, 21 when it cannot be opened or read.
  static int32_t AttachRecordChecks(uint32_t group, const IDDirectoryHdr& expected,
                                    const std::vector<unsigned char>& image, IDDirectory& directory);
};

class IDMgrHelper : public IDMgrHelperCommon<IDMgrHelper, IDMgr> {
 public:
  typedef IDMgr Manager;
  static Manager* Instance() { return g_p12N; }
  static constexpr bool kByFamily = false;
  static constexpr bool kMatcherSide = false;
  static const uint32_t kDeleteSteps[6][2];

  static int32_t ReleaseIDMgrHelper() { return ReleaseGroupIDDirHdrRecs(); }
  // The coarse matcher's codes as database statuses.
  static int32_t MarshalCMErr(uint16_t code) {
    static const int32_t table[5] = {ID_OK, ID_MEM, ID_INTERNAL, ID_PARAMETER, ID_INTERNAL};
    return code < 5 ? table[code] : int32_t(ID_GENERAL);
  }
  static uint64_t Demand(uint32_t users, uint32_t fingers, uint32_t instances, uint32_t flags);
  static bool Create378DB(ID378Table* table, uint32_t group, uint32_t users, uint32_t fingers, uint32_t instances,
                          IDFolder where = IDFolder::Set);
  static bool Create1ToNDB(ID1ToNTable* table, uint32_t group, uint32_t users, uint32_t fingers, uint32_t enrolls,
                           IDFolder where = IDFolder::Set);
  // The tables of a new group, with notifications 3 and 4.


  // Verification from the group's files, or through the manager when it holds the group. The
  // probe is read within probeLength and its own stated length.
  static int32_t VerifyUser(uint32_t group, const char* userId, int32_t& finger, const unsigned char* probe,
                            uint32_t probeLength, int32_t& score, bool anyFinger);
  static int32_t VerifyUser_MultiFinger(uint32_t group, const char* userId, int32_t excluded,
                                        const unsigned char* probe, uint32_t probeLength,
                                        IDMatchCandidate* candidate);
  // Each consecutive pair of the instances must score at least word 8 (23 otherwise); every
  // instance lies within its slot of 2048 (or 512) bytes.
  static int32_t DoTemplatesMatch(const unsigned char* instances, uint32_t count);
  static int32_t DoTruncatedTemplatesMatch(const unsigned char* instances, uint32_t count);
  // Enrolment of one finger's instances (2048-byte slots) and deletion of users' fingers.
  static int32_t ValidateBeforeEnrollment(uint32_t group, uint32_t instances, uint32_t finger, const char* userId);
  static int32_t EnrollTemplate(uint32_t group, const unsigned char* templates, uint32_t instances, uint32_t finger,
                                const char* userId, bool flush);
  static int32_t DeleteUser(uint32_t group, const char* userId);
  static int32_t DeleteUserFinger(uint32_t group, const char* userId, uint32_t finger);
  static int32_t GetMatchScore(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength,
                               int32_t& score);
  static int32_t GetMatchCandidate(const unsigned char* probe, uint32_t probeLength,
                                   const unsigned char* const* templates, const uint32_t* lengths, uint32_t count,
                                   IDMatchCandidate* candidate);
  // The best calibrated 1:1 score (TarnicV2_Match) of the probe against n records, each read
  // within its length: 0 and the score; 11 when a pair cannot be scored (no score family
  // chosen, or a record the matcher cannot read).
  static int32_t BestCalibratedScore(const unsigned char* probe, uint32_t probeLength,
                                     const unsigned char* const* records, const uint32_t* lengths, uint32_t n,
                                     int32_t& best);
  // Whether the probe's best calibrated score against the n records exceeds the own back
  // end's calibrated floor: 0 and the answer, or BestCalibratedScore's error.
  static int32_t ConfirmCalibrated(const unsigned char* probe, uint32_t probeLength,
                                   const unsigned char* const* records, const uint32_t* lengths, uint32_t n,
                                   bool& confirmed);
  static bool CreateTables(const IDDirectory& directory, uint32_t group, IDFolder where = IDFolder::Set);
  // The bytes of one record of the ANSI-378 table and of the 1:N table (0: none).
  static void RecordBytes(const IDDirectory& directory, uint64_t& templates, uint64_t& oneToN);

  // Record queries and metrics: through the manager when it holds the group, from the files
  // otherwise (19 without a file service). Template output is instances x the group's largest
  // template size (GetNumberOfInstancesPerUserRecord) bytes; nothing is written past it.
  // 3 when the user (any finger) or the user-finger is enrolled, else 7.
  static int32_t VerifyUserExists(uint32_t group, const char* userId, uint32_t finger, bool anyFinger);
  // The enrolled record of that logical index (in-use slots counted in physical order from 0;
  // 18 for none); userId receives 32 bytes.
  static int32_t GetUserByLogicalIndex(uint32_t group, int16_t index, char* userId, int32_t& finger,
                                       uint32_t& instances, unsigned char* templates);
  // 7 when the user-finger is not enrolled.
  static int32_t GetTemplatesByUser(uint32_t group, const char* userId, uint32_t finger, uint32_t& instances,
                                    unsigned char* templates);
  // The group is the record's first word; the last word gets 0xFFFFFFFF.
  static int32_t GetDBMetrics(IDDBMetrics& metrics);
  // From the loaded directory or the group cache, never from a file's bytes: 16 when neither
  // knows it, 13 for a listed group without its folder or "Dir.bin", as every other use answers.
  static int32_t GetDBFlags(uint32_t group, uint32_t& flags);
  static int32_t GetNumberOfInstancesPerUserRecord(uint32_t group, uint32_t& instances, uint32_t& largest);
  // Every cached group's metrics as a null-terminated array of new records (empty, not null,
  // for an empty cache; null without a file service), given back to ReleaseGroupDBMetricRecords.
  static IDDBMetrics** GetActiveGroupsDBMetrics();
  static int32_t ReleaseGroupDBMetricRecords(IDDBMetrics** list);
  // count -1 unless 0 and the number of cached groups.
  static int32_t GetTotalNumberOfGroups(int32_t& count);
  // Diagnostic on standard output: the header, each record whose instances do not begin "FMR",
  // and the number of records failing VerifyInstanceRecord. False when the group cannot be read.
  static bool AnalyzeDataset(uint32_t group);
  // The first score below 20000 of instance j against j + 1 (j < count - 1), else 0xFFFFFFFF.
  static uint32_t VerifyInstanceRecord(const IDInstanceList& instances, uint32_t count);
  // Test-only: the score VerifyInstanceRecord uses (null: GetMatchScore).
  typedef int32_t (*MatchScoreFn)(const unsigned char*, uint32_t, const unsigned char*, uint32_t, int32_t&);
  static void SetMatchScoreForTest(MatchScoreFn fn);
};

// The shared statics are defined once, with the two instantiations, in IDMgrHelper.cpp.
extern template class IDMgrHelperCommon<IDMgrHelper, IDMgr>;
