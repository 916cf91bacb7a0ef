// Record queries, metrics and the integrity check of both back ends. Each helper operation is
// served by its back end's manager when the manager holds the group, from the group's files
// otherwise; the flags and instance queries and the group list answer from the group cache.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/IDMgrHelper.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgrHelper.h"

namespace {

// Serves two roles: the result of an instance check in which no pair failed, and the filler for
// metrics fields that have no value, such as nReserved. Code that adds a meaning must keep real
// scores and counts apart from it.
constexpr uint32_t kNoFailure = 0xFFFFFFFFu;
// A consecutive pair of instances scoring below this is one error of the integrity check.
constexpr int32_t kInstanceMatchThreshold = 20000;

// Null means the real helper is called. The three hooks are process-wide, so a replacement stays
// in force for every group until its setter is called again.
IDMgrHelper::MatchScoreFn g_ownScoreForTest = nullptr;
TarnicIDMgrHelper::MatchScoreFn g_tarnicScoreForTest = nullptr;
TarnicIDMgrHelper::ConvertFn g_convertForTest = nullptr;

// Matcher picks the back end whose scorer compares the pair: true for the matcher side, false for
// the own one. The helpers pass their kMatcherSide here, so one body of checking code serves both.
template <bool Matcher>
int32_t Score(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength, int32_t& score) {
  // This is a plain if, so both branches are compiled for either value of Matcher. The two
  // helpers' GetMatchScore functions and hook types must therefore stay callable with the same
  // arguments.
  if (Matcher) {
    if (g_tarnicScoreForTest != nullptr) return g_tarnicScoreForTest(a, aLength, b, bLength, score);
    return TarnicIDMgrHelper::GetMatchScore(a, aLength, b, bLength, score);
  }
  if (g_ownScoreForTest != nullptr) return g_ownScoreForTest(a, aLength, b, bLength, score);
  return IDMgrHelper::GetMatchScore(a, aLength, b, bLength, score);
}

// Turns one stored matcher record into ANSI-378 bytes in ansi and reports their length through
// size. WriteRecord treats any code other than ID_OK as a failed conversion.
int32_t Convert(const unsigned char* record, uint32_t length, unsigned char* ansi, uint32_t* size) {
  if (g_convertForTest != nullptr) return g_convertForTest(record, length, ansi, size);
  return TarnicIDMgrHelper::PropRecordToANSI378(record, length, ansi, size);
}

// The record's instances into out, one slot of the group's largest template size each, and
// nothing past instances x that size: the own back end's stored 512-byte slots, or the matcher
// back end's user records converted to ANSI-378. Bytes behind a record in its slot are zeroed.
// 21 when a read or a conversion fails, or a record does not fit its slot.
template <bool Matcher>
int32_t WriteRecord(const IDDirectory& d, IDTable& table, uint32_t index, unsigned char* out) {
  const uint32_t n = d.GetNumInstancesPerFinger();
  // Held in 64 bits so that stride * i is computed without 32-bit wrap when the slot address is
  // formed.
  const uint64_t stride = d.GetMaxSize378Template();
  const IDInstanceList* list = table.GetFingerByIndex(index);
  // The caller's buffer is laid out for exactly n slots, so a list of another length is refused
  // before the first byte is written.
  if (list == nullptr || list->size() != n) {
    table.ClearInstanceRecord();
    return ID_INTERNAL;
  }
  int32_t status = ID_OK;
  // One scratch buffer, reused for each instance of the record. The own back end copies straight
  // from the stored bytes and leaves it empty.
  std::vector<unsigned char> ansi(Matcher ? TarnicIDMgrHelper::kANSISlot : 0);
  // Failures leave the loop rather than the function, so the table's record is still cleared
  // below. Slots written before the failure keep their contents, which means out is complete only
  // when the result is ID_OK.
  for (uint32_t i = 0; i < n && status == ID_OK; ++i) {
    const std::vector<unsigned char>& stored = (*list)[i];
    unsigned char* slot = out + stride * i;
    const unsigned char* from = stored.data();
    uint64_t size = stored.size();
    if (Matcher) {
      uint32_t converted = 0;
      // The first failed conversion ends the listing: no slot is handed out unconverted.
      if (Convert(stored.data(), uint32_t(stored.size()), ansi.data(), &converted) != ID_OK ||
          converted > ansi.size()) {
        status = ID_INTERNAL;
        break;
      }
      // The scratch bytes last until the next conversion overwrites them; the copy below happens
      // in the same round.
      from = ansi.data();
      size = converted;
    }
    // Tested before the copy for two reasons: the record must not run into the next slot, and
    // stride - size is unsigned and would wrap to a huge fill length.
    if (size > stride) {
      status = ID_INTERNAL;
      break;
    }
    // With a stride of 512, instance 1 starts at offset 512; if it is 300 bytes long, the
    // remaining 212 bytes of its slot are set to zero.
    std::memcpy(slot, from, size_t(size));
    std::memset(slot + size, 0, size_t(stride - size));
  }
  // list points at what the table loaded for this record, so it is not used past this call.
  table.ClearInstanceRecord();
  return status;
}

// Fills the metrics from an open directory. nGroupID is left alone, because it is the caller's
// input that named the group.
void FillMetrics(const IDDirectory& d, IDDBMetrics& m) {
  m.nUsers = d.GetNumUsers();
  m.nFingersPerUser = d.GetNumFingersPerUser();
  m.nInstancesPerFinger = d.GetNumInstancesPerFinger();
  m.nFlags = d.GetFlags();
  uint32_t distinct = 0;
  // One call yields both numbers: the return value counts active records, and distinct receives
  // the number of different users among them. A user enrolled with two fingers adds two to the
  // first and one to the second.
  m.nEnrolledRecords = d.GetNumActiveRecords(distinct);
  m.nEnrolledUsers = distinct;
  m.nReserved = kNoFailure;
}

// With anyFinger set, finger is ignored and one enrolled finger of the user is enough; otherwise
// the exact pair of user and finger must be in the directory.
int32_t UserExists(const IDDirectory& d, const char* userId, uint32_t finger, bool anyFinger) {
  if (anyFinger) {
    // Room for one index per finger a user may have, and at least one element, so the lookup is
    // handed a real address even if the directory reports zero fingers.
    std::vector<uint32_t> indices(d.GetNumFingersPerUser() > 0 ? d.GetNumFingersPerUser() : 1);
    uint32_t count = 0;
    return d.GetIndicesOfUser(userId, indices.data(), count) && count > 0 ? ID_USER_EXISTS : ID_USER_NOT_ENROLLED;
  }
  uint32_t index = 0;
  return d.GetIndexByUserIDFinID(userId, finger, index) ? ID_USER_EXISTS : ID_USER_NOT_ENROLLED;
}

// The manager halves, over the loaded directory and table.
template <bool Matcher>
int32_t LoadedByLogicalIndex(const IDDirectory* d, IDTable* table, int16_t logical, char* userId, int32_t& finger,
                             uint32_t& instances, unsigned char* templates) {
  if (d == nullptr || table == nullptr) return ID_NOT_INITIALIZED;
  if (templates == nullptr || userId == nullptr) return ID_PARAMETER;
  // The lookup fills locals, and finger and instances are assigned only once the record is found
  // and not damaged. userId goes to the lookup directly, so it may already be written when a later
  // step fails.
  uint32_t physical = 0, f = 0, n = 0;
  if (!d->GetUserByLogicalIndex(logical, physical, userId, f, n)) return ID_RECORD_NOT_FOUND;
  // A damaged record is there but cannot be read.
  if (d->IsDamaged(physical)) return ID_INTERNAL;
  finger = int32_t(f);
  instances = n;
  return WriteRecord<Matcher>(*d, *table, physical, templates);
}

// Same work as LoadedByLogicalIndex, but the record is found by user and finger. The instance
// count comes from the directory's group-wide setting, the same number WriteRecord demands of the
// record.
template <bool Matcher>
int32_t LoadedByUser(const IDDirectory* d, IDTable* table, const char* userId, uint32_t finger, uint32_t& instances,
                     unsigned char* templates) {
  if (d == nullptr || table == nullptr) return ID_NOT_INITIALIZED;
  if (templates == nullptr || userId == nullptr) return ID_PARAMETER;
  uint32_t index = 0;
  if (!d->GetIndexByUserIDFinID(userId, finger, index)) return ID_USER_NOT_ENROLLED;
  instances = d->GetNumInstancesPerFinger();
  return WriteRecord<Matcher>(*d, *table, index, templates);
}

// Answers from the directory alone and reads no templates, so no table has to be loaded. For a
// damaged record the outputs may already be filled when ID_INTERNAL comes back.
int32_t LoadedHeader(const IDDirectory* d, int16_t logical, char* userId, uint32_t& finger, uint32_t& instances) {
  if (d == nullptr) return ID_NOT_INITIALIZED;
  if (userId == nullptr) return ID_PARAMETER;
  uint32_t physical = 0;
  if (!d->GetUserByLogicalIndex(logical, physical, userId, finger, instances)) return ID_RECORD_NOT_FOUND;
  return d->IsDamaged(physical) ? int32_t(ID_INTERNAL) : int32_t(ID_OK);
}

// Without a directory this answers ID_DB_NOT_LOADED, where the other loaded queries answer
// ID_NOT_INITIALIZED; count is then left unchanged.
int32_t LoadedRecordCount(const IDDirectory* d, uint32_t& count) {
  if (d == nullptr) return ID_DB_NOT_LOADED;
  uint32_t distinct = 0;
  count = d->GetNumActiveRecords(distinct);
  return ID_OK;
}

// ---- the helper halves

template <class Helper>
constexpr uint32_t TableOf() {
  // Must name the same table that TableIn returns: this mask decides what OpenGroupFiles opens,
  // and TableIn hands the result to WriteRecord.
  return Helper::kMatcherSide ? kIDTableTarnic : kIDTable378;
}

// The table stays owned by files, so the pointer is good only while that object lives and has not
// been closed.
template <class Helper>
IDTable* TableIn(IDGroupFiles& files) {
  if (Helper::kMatcherSide) return files.tableTarnic.get();
  return files.table378.get();
}

// ManagerForGroup has three outcomes, and the other helper queries follow the same pattern: an
// error code ends the query, ID_OK with a manager hands the query to it, and ID_OK with a null
// manager means the group's files are opened here.
template <class Helper, class Mgr>
int32_t HelperUserExists(uint32_t group, const char* userId, uint32_t finger, bool anyFinger) {
  Mgr* manager = nullptr;
  const int32_t served = Helper::ManagerForGroup(group, manager);
  if (served != ID_OK) return served;
  if (userId == nullptr) return ID_PARAMETER;
  if (manager != nullptr) return manager->VerifyUserExists(userId, finger, anyFinger);
  IDGroupFiles files;
  // A table mask of 0 opens the directory without any template table, which is all an existence
  // check needs.
  const int32_t opened = Helper::OpenGroupFiles(group, 0, files);
  if (opened != ID_OK) return opened;
  return UserExists(*files.directory, userId, finger, anyFinger);
}

// From files, the work takes two opens: first the directory alone to resolve the logical index,
// then the directory with the template table to read the record. A position that does not exist is
// answered without touching the table.
template <class Helper, class Mgr>
int32_t HelperByLogicalIndex(uint32_t group, int16_t logical, char* userId, int32_t& finger, uint32_t& instances,
                             unsigned char* templates) {
  Mgr* manager = nullptr;
  const int32_t served = Helper::ManagerForGroup(group, manager);
  if (served != ID_OK) return served;
  // The manager makes its own null checks, after its stale and loaded tests, so the argument check
  // below applies only to the path through the files.
  if (manager != nullptr) return manager->GetUserByLogicalIndex(logical, userId, finger, instances, templates);
  if (templates == nullptr || userId == nullptr) return ID_PARAMETER;
  IDGroupFiles dir;
  const int32_t opened = Helper::OpenGroupFiles(group, 0, dir);
  if (opened != ID_OK) return opened;
  uint32_t physical = 0, f = 0, n = 0;
  if (!dir.directory->GetUserByLogicalIndex(logical, physical, userId, f, n)) return ID_RECORD_NOT_FOUND;
  if (dir.directory->IsDamaged(physical)) return ID_INTERNAL;
  // The first handle is closed before the group is opened again; only the physical index, the
  // finger and the instance count are carried over in locals.
  dir.Close();
  IDGroupFiles files;
  const int32_t tabled = Helper::OpenGroupFiles(group, TableOf<Helper>(), files);
  if (tabled != ID_OK) return tabled;
  // Set only after the second open has succeeded, so a table that cannot be opened leaves finger
  // and instances as the caller had them.
  finger = int32_t(f);
  instances = n;
  return WriteRecord<Helper::kMatcherSide>(*files.directory, *TableIn<Helper>(files), physical, templates);
}

// Resolves user and finger to a record index with the directory alone, then reopens the group with
// its table, in the same two steps as HelperByLogicalIndex. An unknown user is therefore reported
// before the table is opened.
template <class Helper, class Mgr>
int32_t HelperByUser(uint32_t group, const char* userId, uint32_t finger, uint32_t& instances,
                     unsigned char* templates) {
  Mgr* manager = nullptr;
  const int32_t served = Helper::ManagerForGroup(group, manager);
  if (served != ID_OK) return served;
  if (manager != nullptr) return manager->GetTemplatesByUser(userId, finger, instances, templates);
  if (templates == nullptr || userId == nullptr) return ID_PARAMETER;
  IDGroupFiles dir;
  const int32_t opened = Helper::OpenGroupFiles(group, 0, dir);
  if (opened != ID_OK) return opened;
  uint32_t index = 0;
  if (!dir.directory->GetIndexByUserIDFinID(userId, finger, index)) return ID_USER_NOT_ENROLLED;
  dir.Close();
  IDGroupFiles files;
  const int32_t tabled = Helper::OpenGroupFiles(group, TableOf<Helper>(), files);
  if (tabled != ID_OK) return tabled;
  // Read from the second open, the same directory WriteRecord uses for its slot count, so the
  // number reported and the number of slots written agree.
  instances = files.directory->GetNumInstancesPerFinger();
  return WriteRecord<Helper::kMatcherSide>(*files.directory, *TableIn<Helper>(files), index, templates);
}

// metrics is both input and output: nGroupID must name the group on entry, and the remaining
// fields are filled from the manager's directory or from the files.
template <class Helper, class Mgr>
int32_t HelperMetrics(IDDBMetrics& metrics) {
  const uint32_t group = metrics.nGroupID;
  Mgr* manager = nullptr;
  const int32_t served = Helper::ManagerForGroup(group, manager);
  if (served != ID_OK) return served;
  if (manager != nullptr) return manager->GetDBMetrics(metrics);
  IDGroupFiles files;
  const int32_t opened = Helper::OpenGroupFiles(group, 0, files);
  if (opened != ID_OK) return opened;
  FillMetrics(*files.directory, metrics);
  return ID_OK;
}

template <class Helper, class Mgr>
int32_t HelperFlags(uint32_t group, uint32_t& flags) {
  Mgr* manager = nullptr;
  const int32_t served = Helper::ManagerForGroup(group, manager);
  if (served != ID_OK) return served;
  if (manager != nullptr) return manager->GetDBFlags(flags);
  // The group has to pass JudgeGroup before its cached header is looked up and read; no file of
  // the group is opened in this function.
  if (const int32_t judged = Helper::JudgeGroup(group); judged != ID_OK) return judged;
  const IDDirectoryHdr* hdr = Helper::FindCachedGroup(group);
  flags = hdr->nFlags;
  return ID_OK;
}

// The two outputs give the buffer size for the template queries: instances x largest bytes. With 3
// instances of at most 512 bytes, that is 1536.
template <class Helper, class Mgr>
int32_t HelperInstances(uint32_t group, uint32_t& instances, uint32_t& largest) {
  Mgr* manager = nullptr;
  const int32_t served = Helper::ManagerForGroup(group, manager);
  if (served != ID_OK) return served;
  if (manager != nullptr) return manager->GetNumberOfInstancesPerUserRecord(instances, largest);
  if (const int32_t judged = Helper::JudgeGroup(group); judged != ID_OK) return judged;
  const IDDirectoryHdr* hdr = Helper::FindCachedGroup(group);
  instances = hdr->nInstancesPerFinger;
  largest = hdr->nMaxSize378Template;
  return ID_OK;
}

// Builds a null-terminated array of separately allocated metrics, one for each cached group. The
// caller gives it back through ReleaseGroupDBMetricRecords. A null result means no file service,
// stale state or no memory; having no groups gives an array that holds just the terminator.
template <class Helper>
IDDBMetrics** HelperActiveGroups() {
  if (Helper::m_pFileService == nullptr || IDStale()) return nullptr;
  const IDMgrHelperBase::GroupCache& cache = Helper::m_GIDDirHdrRecs;
  // The extra element is the terminator, and the trailing () sets every pointer to null. The array
  // is thus properly ended at every moment of the loop: 3 groups take 4 pointers, the last of
  // which stays null.
  IDDBMetrics** list = new (std::nothrow) IDDBMetrics*[cache.size() + 1]();
  if (list == nullptr) return nullptr;
  for (size_t k = 0; k < cache.size(); ++k) {
    const IDDirectoryHdr& h = cache[k].second;
    // The cached header has no enrolment counts, so the last three members carry the filler
    // instead of a number. GetDBMetrics supplies the counts for a single group.
    list[k] = new (std::nothrow) IDDBMetrics{cache[k].first, h.nUsers, h.nFingersPerUser, h.nInstancesPerFinger,
                                             h.nFlags,        kNoFailure, kNoFailure, kNoFailure};
    if (list[k] == nullptr) {
      // Entries behind the failed one are still null, so the ordinary release stops here and frees
      // exactly what was allocated.
      Helper::ReleaseGroupDBMetricRecords(list);
      return nullptr;
    }
  }
  return list;
}

// Frees the entries up to the null terminator, then the array. This relies on the layout made by
// HelperActiveGroups, including its use of new and new[].
int32_t ReleaseMetrics(IFileService* files, IDDBMetrics** list) {
  if (list != nullptr) {
    for (IDDBMetrics** p = list; *p != nullptr; ++p) delete *p;
    delete[] list;
  }
  // A list handed out is freed even when the file service has gone since.
  if (files == nullptr) return ID_FS;
  return list == nullptr ? int32_t(ID_PARAMETER) : int32_t(ID_OK);
}

// count is set to -1 before the checks, so a caller can tell a failed query from a back end that
// has 0 groups.
template <class Helper>
int32_t HelperGroupCount(int32_t& count) {
  count = -1;
  if (Helper::m_pFileService == nullptr) return ID_FS;
  if (IDStale()) return ID_FILE;
  count = int32_t(Helper::m_GIDDirHdrRecs.size());
  return ID_OK;
}

// Compares neighbouring instances and stops at the first bad pair, returning its score. Three
// instances give the pairs 0-1 and 1-2; 0-2 is not compared. kNoFailure means that no pair fell
// below the threshold.
template <class Helper>
uint32_t HelperVerifyInstances(const IDInstanceList& instances, uint32_t count) {
  const size_t n = count < instances.size() ? count : instances.size();
  // Written as j + 1 < n because n - 1 would wrap for an empty list. With no instance or just one
  // there is nothing to compare, and the result is kNoFailure.
  for (size_t j = 0; j + 1 < n; ++j) {
    const std::vector<unsigned char>& a = instances[j];
    const std::vector<unsigned char>& b = instances[j + 1];
    int32_t score = 0;
    // A pair that cannot be compared is as bad as one that does not match.
    if (Score<Helper::kMatcherSide>(a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size()), score) != ID_OK)
      return 0;
    // A score of exactly 20000 passes, while 19999 is returned as the failure. Negative scores
    // become 0, since -1 cast to uint32_t would equal kNoFailure and read as success.
    if (score < kInstanceMatchThreshold) return uint32_t(score < 0 ? 0 : score);
  }
  return kNoFailure;
}

// Prints its findings to standard output. The return value tells whether the check could be run,
// not whether the group is sound: true comes back even when errors were counted.
template <class Helper>
bool HelperAnalyze(uint32_t group) {
  if (Helper::m_pFileService == nullptr) return false;
  // Both back ends check the group's 378 table.
  IDGroupFiles files;
  if (Helper::OpenGroupFiles(group, kIDTable378, files) != ID_OK) return false;
  IDDirectory& d = *files.directory;
  const uint32_t n = d.GetNumInstancesPerFinger();
  const IDDirectory::ActiveList active = d.GetActiveRecords();
  d.Display();
  std::printf("\n\n");
  // Each damaged record is one error.
  uint32_t examined = 0, errors = d.GetNumDamagedRecords();
  // Each pass handles one active record and adds at most one error, for a failed read or for a
  // failed comparison of its instances.
  for (const auto& record : active) {
    const IDInstanceList* list = files.table378->GetFingerByIndex(record.first);
    if (list == nullptr) {
      ++errors;  // unreadable: one error, and the check goes on
      continue;
    }
    // A running total of templates, including those of the current record. The corruption message
    // prints this total, not the directory index.
    examined += uint32_t(list->size());
    bool corrupt = false;
    // An ANSI-378 record begins with the letters FMR. The length is tested first, so the
    // comparison does not read past a shorter template.
    for (const std::vector<unsigned char>& tpl : *list)
      if (tpl.size() < 3 || std::memcmp(tpl.data(), "FMR", 3) != 0) corrupt = true;
    if (corrupt) std::printf("\n *** Template Corruption, record %d", int(examined));
    // Only this comparison raises the error count for a record that could be read; the corruption
    // flag leads to a printed line and leaves the count alone.
    if (Helper::VerifyInstanceRecord(*list, n) != kNoFailure) ++errors;
    // Releases this record's templates before the next is read; list must not be used after this.
    files.table378->ClearInstanceRecord();
  }
  std::printf("\n *** Template Match Status:  %d errors found.", int(errors));
  std::fflush(stdout);
  return true;
}

}  // namespace

// ---- own back end

int32_t IDMgrHelper::VerifyUserExists(uint32_t group, const char* userId, uint32_t finger, bool anyFinger) {
  return HelperUserExists<IDMgrHelper, IDMgr>(group, userId, finger, anyFinger);
}
int32_t IDMgrHelper::GetUserByLogicalIndex(uint32_t group, int16_t index, char* userId, int32_t& finger,
                                           uint32_t& instances, unsigned char* templates) {
  return HelperByLogicalIndex<IDMgrHelper, IDMgr>(group, index, userId, finger, instances, templates);
}
int32_t IDMgrHelper::GetTemplatesByUser(uint32_t group, const char* userId, uint32_t finger, uint32_t& instances,
                                        unsigned char* templates) {
  return HelperByUser<IDMgrHelper, IDMgr>(group, userId, finger, instances, templates);
}
int32_t IDMgrHelper::GetDBMetrics(IDDBMetrics& metrics) { return HelperMetrics<IDMgrHelper, IDMgr>(metrics); }
int32_t IDMgrHelper::GetDBFlags(uint32_t group, uint32_t& flags) {
  return HelperFlags<IDMgrHelper, IDMgr>(group, flags);
}
int32_t IDMgrHelper::GetNumberOfInstancesPerUserRecord(uint32_t group, uint32_t& instances, uint32_t& largest) {
  return HelperInstances<IDMgrHelper, IDMgr>(group, instances, largest);
}
IDDBMetrics** IDMgrHelper::GetActiveGroupsDBMetrics() { return HelperActiveGroups<IDMgrHelper>(); }
// The file service is passed in just for the result code; the memory is freed with or without it.
int32_t IDMgrHelper::ReleaseGroupDBMetricRecords(IDDBMetrics** list) { return ReleaseMetrics(m_pFileService, list); }
int32_t IDMgrHelper::GetTotalNumberOfGroups(int32_t& count) { return HelperGroupCount<IDMgrHelper>(count); }
bool IDMgrHelper::AnalyzeDataset(uint32_t group) { return HelperAnalyze<IDMgrHelper>(group); }
uint32_t IDMgrHelper::VerifyInstanceRecord(const IDInstanceList& instances, uint32_t count) {
  return HelperVerifyInstances<IDMgrHelper>(instances, count);
}
// Reaches VerifyInstanceRecord, and through it AnalyzeDataset. Passing nullptr brings back the
// real scorer.
void IDMgrHelper::SetMatchScoreForTest(MatchScoreFn fn) { g_ownScoreForTest = fn; }

int32_t IDMgr::VerifyUserExists(const char* userId, uint32_t finger, bool anyFinger) {
  // Stale state is tested ahead of the pointers, so ID_FILE takes precedence over
  // ID_NOT_INITIALIZED and ID_PARAMETER. The manager queries below keep this order.
  if (IDStale()) return ID_FILE;
  if (m_pDirectory == nullptr) return ID_NOT_INITIALIZED;
  if (userId == nullptr) return ID_PARAMETER;
  return UserExists(*m_pDirectory, userId, finger, anyFinger);
}
int32_t IDMgr::GetUserByLogicalIndex(int16_t index, char* userId, int32_t& finger, uint32_t& instances,
                                     unsigned char* templates) {
  if (IDStale()) return ID_FILE;
  // false selects the copy of stored 378 slots without conversion, read from the 378 table.
  return LoadedByLogicalIndex<false>(m_pDirectory, m_p378Table, index, userId, finger, instances, templates);
}
int32_t IDMgr::GetTemplatesByUser(const char* userId, uint32_t finger, uint32_t& instances, unsigned char* templates) {
  if (IDStale()) return ID_FILE;
  return LoadedByUser<false>(m_pDirectory, m_p378Table, userId, finger, instances, templates);
}
int32_t IDMgr::GetDBMetrics(IDDBMetrics& metrics) {
  if (IDStale()) return ID_FILE;
  if (m_pDirectory == nullptr) return ID_NOT_INITIALIZED;
  FillMetrics(*m_pDirectory, metrics);
  return ID_OK;
}
int32_t IDMgr::GetDBFlags(uint32_t& flags) {
  if (IDStale()) return ID_FILE;
  if (m_pDirectory == nullptr) return ID_NOT_INITIALIZED;
  flags = m_pDirectory->GetFlags();
  return ID_OK;
}
// Gives the same two numbers as the helper query, here from the loaded directory. Callers need
// them before GetTemplatesByUser or GetUserByLogicalIndex, which take no buffer length.
int32_t IDMgr::GetNumberOfInstancesPerUserRecord(uint32_t& instances, uint32_t& largest) {
  if (IDStale()) return ID_FILE;
  if (m_pDirectory == nullptr) return ID_NOT_INITIALIZED;
  instances = m_pDirectory->GetNumInstancesPerFinger();
  largest = m_pDirectory->GetMaxSize378Template();
  return ID_OK;
}
int32_t IDMgr::GetUserHeaderByLogicalIndex(int16_t index, char* userId, uint32_t& finger, uint32_t& instances) {
  if (IDStale()) return ID_FILE;
  return LoadedHeader(m_pDirectory, index, userId, finger, instances);
}
int32_t IDMgr::GetTotalNumberOfRecords(uint32_t& count) {
  if (IDStale()) return ID_FILE;
  return LoadedRecordCount(m_pDirectory, count);
}
// Each pointer is tested on its own, because a verify-only group is loaded without a 1:N table.
// With nothing loaded there is nothing to flush, and the answer is still ID_OK.
int32_t IDMgr::Flush() {
  if (IDStale()) return ID_FILE;
  if (m_pDirectory != nullptr) m_pDirectory->FlushDirectory();
  if (m_p378Table != nullptr) m_p378Table->FlushTable();
  if (m_p1ToNTable != nullptr) m_p1ToNTable->FlushTable();
  return ID_OK;
}

// ---- matcher back end

int32_t TarnicIDMgrHelper::VerifyUserExists(uint32_t group, const char* userId, uint32_t finger, bool anyFinger) {
  return HelperUserExists<TarnicIDMgrHelper, TarnicIDMgr>(group, userId, finger, anyFinger);
}
int32_t TarnicIDMgrHelper::GetUserByLogicalIndex(uint32_t group, int16_t index, char* userId, int32_t& finger,
                                                 uint32_t& instances, unsigned char* templates) {
  return HelperByLogicalIndex<TarnicIDMgrHelper, TarnicIDMgr>(group, index, userId, finger, instances, templates);
}
int32_t TarnicIDMgrHelper::GetTemplatesByUser(uint32_t group, const char* userId, uint32_t finger,
                                              uint32_t& instances, unsigned char* templates) {
  return HelperByUser<TarnicIDMgrHelper, TarnicIDMgr>(group, userId, finger, instances, templates);
}
int32_t TarnicIDMgrHelper::GetDBMetrics(IDDBMetrics& metrics) {
  return HelperMetrics<TarnicIDMgrHelper, TarnicIDMgr>(metrics);
}
int32_t TarnicIDMgrHelper::GetDBFlags(uint32_t group, uint32_t& flags) {
  return HelperFlags<TarnicIDMgrHelper, TarnicIDMgr>(group, flags);
}
int32_t TarnicIDMgrHelper::GetNumberOfInstancesPerUserRecord(uint32_t group, uint32_t& instances, uint32_t& largest) {
  return HelperInstances<TarnicIDMgrHelper, TarnicIDMgr>(group, instances, largest);
}
IDDBMetrics** TarnicIDMgrHelper::GetActiveGroupsDBMetrics() { return HelperActiveGroups<TarnicIDMgrHelper>(); }
int32_t TarnicIDMgrHelper::ReleaseGroupDBMetricRecords(IDDBMetrics** list) {
  return ReleaseMetrics(m_pFileService, list);
}
int32_t TarnicIDMgrHelper::GetTotalNumberOfGroups(int32_t& count) { return HelperGroupCount<TarnicIDMgrHelper>(count); }
// Reads the group's 378 table like the own back end, but its pairs are scored by the matcher
// side's GetMatchScore.
bool TarnicIDMgrHelper::AnalyzeDataset(uint32_t group) { return HelperAnalyze<TarnicIDMgrHelper>(group); }
uint32_t TarnicIDMgrHelper::VerifyInstanceRecord(const IDInstanceList& instances, uint32_t count) {
  return HelperVerifyInstances<TarnicIDMgrHelper>(instances, count);
}
void TarnicIDMgrHelper::SetMatchScoreForTest(MatchScoreFn fn) { g_tarnicScoreForTest = fn; }
// Replaces the conversion used when WriteRecord serves this back end's template queries; nullptr
// restores the real one.
void TarnicIDMgrHelper::SetConvertForTest(ConvertFn fn) { g_convertForTest = fn; }

int32_t TarnicIDMgr::VerifyUserExists(const char* userId, uint32_t finger, bool anyFinger) {
  if (IDStale()) return ID_FILE;
  if (m_pDirectory == nullptr) return ID_NOT_INITIALIZED;
  if (userId == nullptr) return ID_PARAMETER;
  return UserExists(*m_pDirectory, userId, finger, anyFinger);
}
int32_t TarnicIDMgr::GetUserByLogicalIndex(int16_t index, char* userId, int32_t& finger, uint32_t& instances,
                                           unsigned char* templates) {
  if (IDStale()) return ID_FILE;
  // true makes WriteRecord convert each record of m_pRecordTable, so callers receive ANSI-378
  // slots as they do from IDMgr.
  return LoadedByLogicalIndex<true>(m_pDirectory, m_pRecordTable, index, userId, finger, instances, templates);
}
int32_t TarnicIDMgr::GetTemplatesByUser(const char* userId, uint32_t finger, uint32_t& instances,
                                        unsigned char* templates) {
  if (IDStale()) return ID_FILE;
  return LoadedByUser<true>(m_pDirectory, m_pRecordTable, userId, finger, instances, templates);
}
int32_t TarnicIDMgr::GetDBMetrics(IDDBMetrics& metrics) {
  if (IDStale()) return ID_FILE;
  if (m_pDirectory == nullptr) return ID_NOT_INITIALIZED;
  FillMetrics(*m_pDirectory, metrics);
  return ID_OK;
}
int32_t TarnicIDMgr::GetDBFlags(uint32_t& flags) {
  if (IDStale()) return ID_FILE;
  if (m_pDirectory == nullptr) return ID_NOT_INITIALIZED;
  flags = m_pDirectory->GetFlags();
  return ID_OK;
}
int32_t TarnicIDMgr::GetNumberOfInstancesPerUserRecord(uint32_t& instances, uint32_t& largest) {
  if (IDStale()) return ID_FILE;
  if (m_pDirectory == nullptr) return ID_NOT_INITIALIZED;
  instances = m_pDirectory->GetNumInstancesPerFinger();
  // The limit is for the converted ANSI-378 template, not for the stored record, since WriteRecord
  // uses it as the slot size after conversion.
  largest = m_pDirectory->GetMaxSize378Template();
  return ID_OK;
}
int32_t TarnicIDMgr::GetUserHeaderByLogicalIndex(int16_t index, char* userId, uint32_t& finger,
                                                 uint32_t& instances) {
  if (IDStale()) return ID_FILE;
  return LoadedHeader(m_pDirectory, index, userId, finger, instances);
}
int32_t TarnicIDMgr::GetTotalNumberOfRecords(uint32_t& count) {
  if (IDStale()) return ID_FILE;
  return LoadedRecordCount(m_pDirectory, count);
}
// This manager has one table beside its directory, so there are two flushes where IDMgr has three.
int32_t TarnicIDMgr::Flush() {
  if (IDStale()) return ID_FILE;
  if (m_pDirectory != nullptr) m_pDirectory->FlushDirectory();
  if (m_pRecordTable != nullptr) m_pRecordTable->FlushTable();
  return ID_OK;
}
