// Enrolment and deletion of user fingers on groups served from their files, both back ends.
//
// Write order of an enrolment, so that a kill at any point leaves no record visible before its
// templates: everything is computed first, the table slots of the free slot the directory will
// claim are written and flushed, and only then is the slot claimed (its active byte last).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

#include "engine/identification/ANSI378Utils.h"
#include "engine/identification/OpalOneToN.h"
#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/IDRootFiles.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/RuntimeEntryPoints.h"

namespace {

constexpr uint32_t kInputSlot = 2048;
constexpr uint32_t kCrossCheckOption = 0x8;

// The stated length of an input slot CheckRecordBounds accepted.
uint32_t Stated(const unsigned char* tpl) { return uint32_t(IDMgrHelper::StatedLength(tpl, kInputSlot)); }

// The limit checks in order. Ids of 32 characters or more and fingers above 255 would be
// stored cut, and nobody could find the record again: they are refused first.
int32_t LimitChecks(const IDDirectory& d, uint32_t instances, uint32_t finger, const char* userId) {
  if (userId == nullptr || ::strnlen(userId, 32) >= 32 || finger > 255) return ID_PARAMETER;
  if (instances != d.GetNumInstancesPerFinger()) return ID_PARAMETER;
  uint32_t index = 0;
  if (d.GetIndexByUserIDFinID(userId, finger, index) && index < d.GetTotalNumFingers()) return ID_USER_EXISTS;
  uint32_t distinct = 0;
  if (d.GetNumActiveRecords(distinct) >= d.GetTotalNumFingers()) return ID_DB_FULL;
  std::vector<uint32_t> indices(d.GetNumFingersPerUser() + 1);
  uint32_t count = 0;
  if (!d.GetIndicesOfUser(userId, indices.data(), count)) return ID_INTERNAL;
  if (count >= d.GetNumFingersPerUser()) return ID_USER_FINGERS_FULL;
  if (count == 0 && distinct >= d.GetNumUsers()) return ID_USERS_FULL;
  return ID_OK;
}

// The cross-check is skipped only on a verification-only group with one instance or with the
// option clear.
bool CrossCheckRuns(uint32_t flags, uint32_t instances, const IDParameters& p) {
  return (instances > 1 && (p.nWords[1] & kCrossCheckOption) != 0) || (flags & kIDFlagVerifyOnly) == 0;
}

// 13, the group to be checked: what the process holds of the root is read again at the next
// call, as a new process would read it.
int32_t Unsettled() {
  IDMgrHelperBase::MarkUnsettled();
  return ID_FILE;
}

// The answer of a directory change that failed: 21 when the slots stand as before, 13 when
// they stand neither as before nor as asked (the group is to be checked).
int32_t FailedChange(const IDDirectory& d) { return d.LastChangeUnsettled() ? Unsettled() : int32_t(ID_INTERNAL); }

// Frees the directory slots of one finger or of every finger of a user; `freed` gets the indices
// of those free now, also when the answer is a failure.
int32_t FreeUserSlots(IDDirectory& d, const char* userId, bool oneFinger, uint32_t finger,
                      std::vector<uint32_t>& freed, uint32_t& count) {
  freed.assign(d.GetNumFingersPerUser() + 1, 0);
  count = 0;
  if (oneFinger) {
    uint32_t index = 0;
    if (!d.DeleteUserFinger(userId, finger, index)) return FailedChange(d);
    if (index >= d.GetTotalNumFingers()) return ID_USER_NOT_ENROLLED;
    freed[0] = index;
    count = 1;
    return ID_OK;
  }
  if (!d.DeleteUser(userId, freed.data(), count)) return FailedChange(d);
  return count == 0 ? int32_t(ID_USER_NOT_ENROLLED) : int32_t(ID_OK);
}

// Once the slots are freed the deletion is done: it is answered so, whatever the overwriting
// of their templates gives. Bytes a failed write or sync leaves stay in a free slot, which the
// next claim of it overwrites; that is logged.
int32_t DeletionDone(int32_t group, bool wiped) {
  if (!wiped) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "group %d: a deleted record's templates could not all be overwritten (a write or sync failed); "
                  "the deletion stands",
                  int(group));
    if (IQNLogger* log = ::GetLogger()) log->Log_String(QNLoggerWarning, "lib1ToN/IDMgrHelper", text);
  }
  return ID_OK;
}

// Zeros over a record's slots of the table; false when they cannot be written.
bool ZeroRecord(IDTable* table, uint32_t index) {
  if (table == nullptr) return true;
  const std::vector<unsigned char> zeros(size_t(table->GetSlotSize()) * table->GetSlotsPerRecord(), 0);
  return table->AddFinger(zeros.data(), table->GetSlotsPerRecord(), index);
}

// Claims the slot whose table slots were written; the claim must land on that slot. A claim
// that failed took no slot, so none is freed: slot 0 belongs to someone else. A claim that
// stands on disk although a write failed is the enrolment done; one that stands neither way
// keeps its records, which a slot in use may name (13).
int32_t Claim(IDDirectory& d, const char* userId, uint32_t finger, uint32_t p,
              std::initializer_list<IDTable*> written) {
  uint32_t claimed = 0;
  const bool enrolled = d.EnrollFinger(userId, finger, claimed);
  if (enrolled && claimed == p) return ID_OK;
  if (enrolled) {
    if (!d.DeleteIndex(claimed)) return FailedChange(d);
  } else if (d.LastChangeUnsettled()) {
    return Unsettled();
  }
  for (IDTable* t : written) ZeroRecord(t, p);
  return ID_INTERNAL;
}

// Every instance cut to a 512-byte slot of cut (zeros behind it); 11 for a record that
// overruns its input slot, cannot be cut or does not begin "FMR" and 0.
int32_t CutInstances(const unsigned char* templates, uint32_t instances, std::vector<unsigned char>& cut) {
  cut.assign(size_t(ID378Table::kSlotSize) * instances, 0);
  for (uint32_t i = 0; i < instances; ++i) {
    const unsigned char* tpl = templates + uint64_t(kInputSlot) * i;
    if (IDMgrHelper::CheckRecordBounds(tpl, kInputSlot) != ID_OK) return ID_PARAMETER;
    uint32_t size = 0;
    unsigned char* slot = &cut[size_t(ID378Table::kSlotSize) * i];
    if (!IDMgr::Truncate378(ID378Table::kSlotSize, tpl, Stated(tpl), slot, size)) return ID_PARAMETER;
    if (std::memcmp(slot, "FMR\0", 4) != 0) return ID_PARAMETER;
  }
  return ID_OK;
}

// The group's files for an enrolment. A table that does not open answers 16 where the
// enrolment first needs it, after the checks; tablesMissing tells the caller.
template <class Helper>
int32_t OpenForEnrolment(uint32_t group, uint32_t tables, IDGroupFiles& files, bool& tablesMissing) {
  tablesMissing = false;
  const int32_t opened = Helper::OpenGroupFiles(group, tables, files);
  if (opened != ID_DB_DOESNT_EXIST || Helper::OpenGroupFiles(group, 0, files) != ID_OK) return opened;
  tablesMissing = true;
  return ID_OK;
}

template <class Helper>
int32_t Validate(uint32_t group, uint32_t instances, uint32_t finger, const char* userId) {
  typename Helper::Manager* manager = nullptr;
  const int32_t served = Helper::ManagerForGroup(group, manager);
  if (served != ID_OK) return served;
  if (manager != nullptr) {
    if (manager->GetDirectory() == nullptr) return ID_NOT_INITIALIZED;
    return LimitChecks(*manager->GetDirectory(), instances, finger, userId);
  }
  IDGroupFiles files;
  const int32_t opened = Helper::OpenGroupFiles(group, 0, files);
  if (opened != ID_OK) return opened;
  return LimitChecks(*files.directory, instances, finger, userId);
}

// Deletion from the files; 25 while either manager holds the group. The freed records' table
// slots are overwritten with zeros, so a deleted person's templates do not stay on disk.
template <class Helper>
int32_t Delete(uint32_t group, const char* userId, bool oneFinger, uint32_t finger) {
  typename Helper::Manager* manager = nullptr;
  const int32_t served = Helper::ManagerForGroup(group, manager);
  if (served != ID_OK) return served;
  if (!idroot::WriteAllowed()) return ID_FILE;
  if (IDMgrHelperBase::IsGroupLoaded(group)) return ID_GROUP_LOADED;
  if (userId == nullptr) return ID_PARAMETER;
  IDGroupFiles files;
  const int32_t opened = Helper::OpenGroupFiles(
      group, Helper::kMatcherSide ? uint32_t(kIDTableTarnic) : uint32_t(kIDTable378 | kIDTable1ToN), files);
  if (opened != ID_OK) return opened;
  IDDirectory& d = *files.directory;
  std::vector<uint32_t> freed;
  uint32_t count = 0;
  const int32_t status = FreeUserSlots(d, userId, oneFinger, finger, freed, count);
  // Whatever the answer, the slots free now do not keep a deleted person's templates.
  bool wiped = true;
  for (uint32_t k = 0; k < count && k < freed.size(); ++k)
    for (IDTable* t : {static_cast<IDTable*>(files.table378.get()), static_cast<IDTable*>(files.table1ToN.get()),
                       static_cast<IDTable*>(files.tableTarnic.get())})
      wiped = ZeroRecord(t, freed[k]) && wiped;
  return status != ID_OK ? status : DeletionDone(int32_t(group), wiped);
}

}  // namespace

bool IDMgr::Truncate378(uint32_t maxSize, const unsigned char* tpl, uint32_t length, unsigned char* out,
                        uint32_t& size) {
  size = 0;
  if (tpl == nullptr || out == nullptr) return false;
  std::vector<unsigned char> work(kInputSlot, 0);
  uint32_t stripped = 0;
  if (StripANSITemplate(tpl, length, work.data(), kInputSlot, &stripped) != 0) return false;
  uint32_t budget = maxSize;
  if (TruncateANSITemplate(work.data(), stripped, out, &budget, 1) != 0) return false;
  size = budget;
  return true;
}

// ---- own back end ----

int32_t IDMgrHelper::ValidateBeforeEnrollment(uint32_t group, uint32_t instances, uint32_t finger,
                                              const char* userId) {
  return Validate<IDMgrHelper>(group, instances, finger, userId);
}

int32_t IDMgrHelper::EnrollTemplate(uint32_t group, const unsigned char* templates, uint32_t instances,
                                    uint32_t finger, const char* userId, bool flush) {
  IDMgr* manager = nullptr;
  const int32_t served = ManagerForGroup(group, manager);
  if (served != ID_OK) return served;
  if (!idroot::WriteAllowed()) return ID_FILE;  // the root's lock is no longer this process's
  if (templates == nullptr) return ID_PARAMETER;
  if (manager != nullptr) return manager->EnrollTemplate(templates, instances, finger, userId, flush);
  IDGroupFiles files;
  bool tablesMissing = false;
  const int32_t opened = OpenForEnrolment<IDMgrHelper>(group, kIDTable378 | kIDTable1ToN, files, tablesMissing);
  if (opened != ID_OK) return opened;
  IDDirectory& d = *files.directory;
  // The files path compares the count before cutting.
  if (instances != d.GetNumInstancesPerFinger() || instances == 0) return ID_PARAMETER;
  std::vector<unsigned char> cut;
  const int32_t prepared = CutInstances(templates, instances, cut);
  if (prepared != ID_OK) return prepared;
  if (CrossCheckRuns(d.GetFlags(), instances, g_IDParameters)) {
    const int32_t matched = DoTruncatedTemplatesMatch(cut.data(), instances);
    if (matched != ID_OK) return matched;
  }
  const int32_t limits = LimitChecks(d, instances, finger, userId);
  if (limits != ID_OK) return limits;
  if (tablesMissing) return ID_DB_DOESNT_EXIST;
  uint32_t p = 0;
  if (!d.FindFreeSlot(p)) return ID_INTERNAL;
  // The 1:N templates before anything is written.
  const bool search = (d.GetFlags() & kIDFlagVerifyOnly) == 0;
  const uint32_t E = d.GetNumEnrollsPerFinger();
  std::vector<unsigned char> l1n(size_t(ID1ToNTable::kSlotSize) * E, 0);
  if (search) {
    if (files.table1ToN == nullptr) return ID_DB_DOESNT_EXIST;
    uint16_t size = 0;
    uint32_t code = 0;
    if (d.DoGeneralize()) {
      code = IOpalOneToN::Generalize378(cut.data(), cut.size(), ID378Table::kSlotSize, instances, p, 500, 250,
                                        uint16_t(g_SecurityParameters.nWords[3]), 2, l1n.data(), l1n.size(), &size);
    } else {
      for (uint32_t i = 0; i < E && code == 0; ++i)
        code = IOpalOneToN::Convert378(&cut[size_t(ID378Table::kSlotSize) * i], ID378Table::kSlotSize, p, 250,
                                       &l1n[size_t(ID1ToNTable::kSlotSize) * i], ID1ToNTable::kSlotSize, &size);
    }
    if (code != 0) return MarshalL1NErr(uint16_t(code > 0xFFFF ? 0xFFFF : code));
  }
  // Table slots first, each flushed; a failure leaves the slot free with its slots zeroed.
  if (!files.table378->AddFinger(cut.data(), instances, p)) {
    ZeroRecord(files.table378.get(), p);
    return ID_INTERNAL;
  }
  if (search && !files.table1ToN->AddFinger(l1n.data(), E, p)) {
    ZeroRecord(files.table378.get(), p);
    ZeroRecord(files.table1ToN.get(), p);
    return ID_INTERNAL;
  }
  return Claim(d, userId, finger, p, {files.table378.get(), files.table1ToN.get()});
}

IOpalOneToN* IDMgr::MemberOf(uint32_t p, uint32_t E) const {
  if (m_ppOneToN == nullptr || m_nTemplatesPerEngine == 0) return nullptr;
  const uint64_t k = uint64_t(p) * E / m_nTemplatesPerEngine;
  return k < m_nEngines ? m_ppOneToN[k] : nullptr;
}

// The loaded group: the serving member enrols the finger before the 1:N slot it yields is
// written, and the slot is claimed last; a failure after the member step drops p from it.
int32_t IDMgr::EnrollTemplate(const unsigned char* templates, uint32_t instances, uint32_t finger,
                              const char* userId, bool flush) {
  if (IDStale()) return ID_FILE;
  if (m_pDirectory == nullptr || m_p378Table == nullptr) return ID_NOT_INITIALIZED;
  if (templates == nullptr) return ID_PARAMETER;
  IDDirectory& d = *m_pDirectory;
  // The manager cuts before it compares the count; a count no group can have is refused
  // first so that the cut buffer stays bounded.
  if (instances == 0 || instances > 255) return ID_PARAMETER;
  std::vector<unsigned char> cut;
  const int32_t prepared = CutInstances(templates, instances, cut);
  if (prepared != ID_OK) return prepared;
  if (instances != d.GetNumInstancesPerFinger()) return ID_PARAMETER;
  if (CrossCheckRuns(d.GetFlags(), instances, m_IDParameters)) {
    const int32_t matched = IDMgrHelper::DoTruncatedTemplatesMatch(cut.data(), instances);
    if (matched != ID_OK) return matched;
  }
  const int32_t limits = LimitChecks(d, instances, finger, userId);
  if (limits != ID_OK) return limits;
  uint32_t p = 0;
  if (!d.FindFreeSlot(p)) return ID_INTERNAL;
  const bool search = (d.GetFlags() & kIDFlagVerifyOnly) == 0;
  const uint32_t E = d.GetNumEnrollsPerFinger();
  IOpalOneToN* const member = search ? MemberOf(p, E) : nullptr;
  if (search && (member == nullptr || m_p1ToNTable == nullptr)) return ID_NOT_INITIALIZED;
  if (!m_p378Table->AddFinger(cut.data(), instances, p)) {
    ZeroRecord(m_p378Table, p);
    return ID_INTERNAL;
  }
  int32_t status = ID_OK;
  if (search) {
    std::vector<unsigned char> l1n(size_t(ID1ToNTable::kSlotSize) * E, 0);
    uint32_t code = 0;
    uint16_t size = 0;
    if (d.DoGeneralize()) {
      // The member generalises with the rotation it was set up with (word 0).
      code = member->Enroll378(cut.data(), cut.size(), ID378Table::kSlotSize, instances, p, l1n.data(), l1n.size(),
                               &size);
    } else {
      for (uint32_t i = 0; i < E && i < instances && code == 0; ++i) {
        unsigned char* slot = &l1n[size_t(ID1ToNTable::kSlotSize) * i];
        code = IOpalOneToN::Convert378(&cut[size_t(ID378Table::kSlotSize) * i], ID378Table::kSlotSize, p, 250,
                                       slot, ID1ToNTable::kSlotSize, &size);
        if (code == 0) code = member->EnrollL1N(slot, ID1ToNTable::kSlotSize, p);
      }
    }
    if (code != 0) status = IDMgrHelper::MarshalL1NErr(uint16_t(code > 0xFFFF ? 0xFFFF : code));
    if (status == ID_OK && !m_p1ToNTable->AddFinger(l1n.data(), E, p)) status = ID_INTERNAL;
  }
  const bool written = status == ID_OK;
  if (written) status = Claim(d, userId, finger, p, {m_p378Table, m_p1ToNTable});
  if (status != ID_OK) {
    // Not searched unless the slot is in use, as a load from the disk finds it.
    if (member != nullptr) member->DeactivateUser(p);
    if (!written) {
      ZeroRecord(m_p378Table, p);
      ZeroRecord(m_p1ToNTable, p);
    }
    d.FlushDirectory();
    return status;
  }
  if (flush) {
    d.FlushDirectory();
    m_p378Table->FlushTable();
    if (m_p1ToNTable != nullptr) m_p1ToNTable->FlushTable();
  }
  return ID_OK;
}

int32_t IDMgr::DeleteUser(const char* userId) { return DeleteLoaded(userId, false, 0); }

int32_t IDMgr::DeleteUserFinger(const char* userId, uint32_t finger) { return DeleteLoaded(userId, true, finger); }

int32_t IDMgr::DeleteLoaded(const char* userId, bool oneFinger, uint32_t finger) {
  if (IDStale()) return ID_FILE;
  if (m_pDirectory == nullptr) return ID_NOT_INITIALIZED;
  IDDirectory& d = *m_pDirectory;
  const bool search = (d.GetFlags() & kIDFlagVerifyOnly) == 0;
  if (search && (m_ppOneToN == nullptr || m_nEngines == 0 || m_nTemplatesPerEngine == 0)) return ID_NOT_INITIALIZED;
  if (userId == nullptr) return ID_PARAMETER;
  // The user's slots before: every one no longer in use afterwards (freed, or read back
  // damaged) leaves the members, as a load from the disk would leave it out.
  std::vector<uint32_t> slots(d.GetNumFingersPerUser() + 1, 0);
  uint32_t held = 0;
  if (oneFinger) {
    held = d.GetIndexByUserIDFinID(userId, finger, slots[0]) ? 1 : 0;
  } else {
    d.GetIndicesOfUser(userId, slots.data(), held);
  }
  std::vector<uint32_t> freed;
  uint32_t count = 0;
  const int32_t status = FreeUserSlots(d, userId, oneFinger, finger, freed, count);
  const uint32_t E = d.GetNumEnrollsPerFinger();
  for (uint32_t k = 0; search && k < held; ++k) {
    const uint32_t p = slots[k];
    char id[32];
    uint32_t f = 0;
    if (d.GetUserIDFinIDByIndex(p, id, f)) continue;
    if (IOpalOneToN* member = MemberOf(p, E)) member->DeactivateUser(p);
  }
  // A deleted person's templates do not stay on disk.
  bool wiped = true;
  for (uint32_t k = 0; k < count && k < freed.size(); ++k) {
    wiped = ZeroRecord(m_p378Table, freed[k]) && wiped;
    wiped = ZeroRecord(m_p1ToNTable, freed[k]) && wiped;
  }
  wiped = d.FlushDirectory() && wiped;
  return status != ID_OK ? status : DeletionDone(m_nLoadedGroupID, wiped);
}

int32_t IDMgrHelper::DeleteUser(uint32_t group, const char* userId) {
  return Delete<IDMgrHelper>(group, userId, false, 0);
}

int32_t IDMgrHelper::DeleteUserFinger(uint32_t group, const char* userId, uint32_t finger) {
  return Delete<IDMgrHelper>(group, userId, true, finger);
}

// ---- matcher back end ----

int32_t TarnicIDMgrHelper::ValidateBeforeEnrollment(uint32_t group, uint32_t instances, uint32_t finger,
                                                    const char* userId) {
  return Validate<TarnicIDMgrHelper>(group, instances, finger, userId);
}

namespace {

// The matcher back end's enrolment into the directory and record table (null: it did not
// open); p gets the slot.
int32_t TarnicEnrol(IDDirectory& d, IDTarnicPropRecordTable* table, const unsigned char* templates,
                    uint32_t instances, uint32_t finger, const char* userId, uint32_t& p) {
  if (instances != d.GetNumInstancesPerFinger() || instances == 0) return ID_PARAMETER;
  for (uint32_t i = 0; i < instances; ++i)
    if (IDMgrHelper::CheckRecordBounds(templates + uint64_t(kInputSlot) * i, kInputSlot) != ID_OK)
      return ID_PARAMETER;
  if (CrossCheckRuns(d.GetFlags(), instances, TarnicIDMgrHelper::g_IDParameters)) {
    const int32_t matched = TarnicIDMgrHelper::DoTemplatesMatch(templates, instances);
    if (matched != ID_OK) return matched;
  }
  const int32_t limits = LimitChecks(d, instances, finger, userId);
  if (limits != ID_OK) return limits;
  if (table == nullptr) return ID_DB_DOESNT_EXIST;
  if (!d.FindFreeSlot(p)) return ID_INTERNAL;
  const uint32_t S = IDTarnicPropRecordTable::kSlotSize;
  std::vector<unsigned char> records(size_t(S) * instances, 0);
  for (uint32_t i = 0; i < instances; ++i) {
    const unsigned char* tpl = templates + uint64_t(kInputSlot) * i;
    unsigned char* record = nullptr;
    uint32_t size = 0;
    const int32_t converted = TarnicIDMgr::ANSI378ToProp(tpl, Stated(tpl), record, size);
    const bool fits = converted == ID_OK && record != nullptr && size <= S;
    if (fits) std::memcpy(&records[size_t(S) * i], record, size);
    std::free(record);
    // A record the matcher refuses for what it holds, or whose user record outgrows a slot, is
    // a bad record as on the own back end, not a failure of the database.
    if (converted == ID_PARAMETER || (converted == ID_OK && size > S)) return ID_PARAMETER;
    if (!fits) return ID_INTERNAL;
  }
  if (!table->AddFinger(records.data(), instances, p)) {
    ZeroRecord(table, p);
    return ID_INTERNAL;
  }
  return Claim(d, userId, finger, p, {table});
}

}  // namespace

int32_t TarnicIDMgrHelper::EnrollTemplate(uint32_t group, const unsigned char* templates, uint32_t instances,
                                          uint32_t finger, const char* userId, bool flush) {
  TarnicIDMgr* manager = nullptr;
  const int32_t served = ManagerForGroup(group, manager);
  if (served != ID_OK) return served;
  if (!idroot::WriteAllowed()) return ID_FILE;  // the root's lock is no longer this process's
  if (templates == nullptr) return ID_PARAMETER;
  if (manager != nullptr) return manager->EnrollTemplate(templates, instances, finger, userId, flush);
  IDGroupFiles files;
  bool tablesMissing = false;
  const int32_t opened = OpenForEnrolment<TarnicIDMgrHelper>(group, kIDTableTarnic, files, tablesMissing);
  if (opened != ID_OK) return opened;
  uint32_t p = 0;
  return TarnicEnrol(*files.directory, files.tableTarnic.get(), templates, instances, finger, userId, p);
}

int32_t TarnicIDMgr::EnrollTemplate(const unsigned char* templates, uint32_t instances, uint32_t finger,
                                    const char* userId, bool flush) {
  if (IDStale()) return ID_FILE;
  if (m_pDirectory == nullptr || m_pRecordTable == nullptr) return ID_NOT_INITIALIZED;
  if (templates == nullptr) return ID_PARAMETER;
  const uint32_t g = m_nGalleryCount;
  uint32_t p = 0;
  const int32_t enrolled = TarnicEnrol(*m_pDirectory, m_pRecordTable, templates, instances, finger, userId, p);
  if (enrolled != ID_OK) return enrolled;
  const bool searched = (m_pDirectory->GetFlags() & kIDFlagVerifyOnly) == 0;
  if (searched) {
    // The new records join the gallery at once; an entry that cannot be made undoes the claim.
    const IDInstanceList* list = m_pRecordTable->GetFingerByIndex(p);
    bool ok = list != nullptr && list->size() == instances && uint64_t(g) + instances <= m_nGallerySlots;
    std::vector<unsigned char*> entries;
    for (uint32_t i = 0; ok && i < instances; ++i) {
      unsigned char* entry = new (std::nothrow) unsigned char[IDTarnicPropRecordTable::kSlotSize];
      ok = entry != nullptr;
      if (ok) {
        std::memcpy(entry, (*list)[i].data(), IDTarnicPropRecordTable::kSlotSize);
        entries.push_back(entry);
      }
    }
    m_pRecordTable->ClearInstanceRecord();
    if (!ok) {
      for (unsigned char* e : entries) delete[] e;
      if (!m_pDirectory->DeleteIndex(p)) {
        // In use on disk but not in the gallery: not searched until the group is checked.
        m_pDirectory->MarkDamaged(p);
        return Unsettled();
      }
      ZeroRecord(m_pRecordTable, p);
      m_pDirectory->FlushDirectory();
      return ID_INTERNAL;
    }
    m_pRecordIndices[g / instances] = p;
    for (uint32_t i = 0; i < instances; ++i) m_ppGallery[g + i] = entries[i];
    // Damaged records count in the directory but are not in the gallery.
    m_nGalleryCount = g + instances;
  }
  if (flush) {
    m_pDirectory->FlushDirectory();
    m_pRecordTable->FlushTable();
  }
  return ID_OK;
}

int32_t TarnicIDMgrHelper::DeleteUser(uint32_t group, const char* userId) {
  return Delete<TarnicIDMgrHelper>(group, userId, false, 0);
}

int32_t TarnicIDMgrHelper::DeleteUserFinger(uint32_t group, const char* userId, uint32_t finger) {
  return Delete<TarnicIDMgrHelper>(group, userId, true, finger);
}

// The loaded group: the freed records leave the gallery at once, so the next Identify cannot
// name a deleted user, and their slots are zeroed as on the files path.
int32_t TarnicIDMgr::DeleteUser(const char* userId) { return DeleteLoaded(userId, false, 0); }

int32_t TarnicIDMgr::DeleteUserFinger(const char* userId, uint32_t finger) {
  return DeleteLoaded(userId, true, finger);
}

int32_t TarnicIDMgr::DeleteLoaded(const char* userId, bool oneFinger, uint32_t finger) {
  if (IDStale()) return ID_FILE;
  if (m_pDirectory == nullptr || m_pRecordTable == nullptr) return ID_NOT_INITIALIZED;
  if (userId == nullptr) return ID_PARAMETER;
  std::vector<uint32_t> freed;
  uint32_t count = 0;
  const int32_t status = FreeUserSlots(*m_pDirectory, userId, oneFinger, finger, freed, count);
  freed.resize(std::min<size_t>(count, freed.size()));
  // Also after a failed write: slots freed before it have left the directory, and slots read
  // back damaged are not searched. Only free ones are wiped: a damaged one may be in use.
  for (uint32_t p : DropInactiveFromGallery())
    if (!m_pDirectory->IsDamaged(p) && std::find(freed.begin(), freed.end(), p) == freed.end()) freed.push_back(p);
  bool wiped = true;
  for (uint32_t p : freed) wiped = ZeroRecord(m_pRecordTable, p) && wiped;
  wiped = m_pDirectory->FlushDirectory() && wiped;
  if (status != ID_OK) return status;
  return DeletionDone(m_nLoadedGroupID, wiped);
}

std::vector<uint32_t> TarnicIDMgr::DropInactiveFromGallery() {
  std::vector<uint32_t> dropped;
  const uint32_t n = m_pDirectory != nullptr ? m_pDirectory->GetNumInstancesPerFinger() : 0;
  if (m_ppGallery == nullptr || m_pRecordIndices == nullptr || n == 0) return dropped;
  std::vector<bool> active(m_pDirectory->GetTotalNumFingers(), false);
  for (const auto& slot : m_pDirectory->GetActiveRecords()) active[slot.first] = true;
  const uint32_t records = m_nGalleryCount / n;
  uint32_t kept = 0;
  for (uint32_t a = 0; a < records; ++a) {
    const uint32_t p = m_pRecordIndices[a];
    if (p >= active.size() || !active[p]) {
      dropped.push_back(p);
      for (uint32_t i = 0; i < n; ++i) {
        delete[] m_ppGallery[uint64_t(a) * n + i];
        m_ppGallery[uint64_t(a) * n + i] = nullptr;
      }
      continue;
    }
    if (kept != a) {
      for (uint32_t i = 0; i < n; ++i) {
        m_ppGallery[uint64_t(kept) * n + i] = m_ppGallery[uint64_t(a) * n + i];
        m_ppGallery[uint64_t(a) * n + i] = nullptr;
      }
      m_pRecordIndices[kept] = p;
    }
    ++kept;
  }
  m_nGalleryCount = kept * n;
  return dropped;
}
