// The database facade: each static operation goes to the helper of one back end, chosen by
// the group's flags, by the last GetInterface, or to both.
#include "engine/identification/ILib1ToN.h"

#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/IDMgrHelper.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgrHelper.h"

// Routes calls between two back ends and owns the lifetime of their managers, g_p12N and
// g_p12NTarnic. GetInterface reads a group's flags, records the choice in g_UseTarnicOneToN and
// makes that manager if there is none; Destroy and the last-choice operations follow this choice
// until another GetInterface or ResetForTest. Operations on a group's records look up its flags
// first, and that lookup itself goes through the helper last chosen. Set-up calls reach both
// helpers, so either back end can be chosen afterwards.
bool g_UseTarnicOneToN = false;

namespace {

// Each router calls f with the helper class to use, as an empty object: f(IDMgrHelper{}).
template <class F>
auto ByLastChoice(F f) {
  // The helper object carries only its type. The return type is deduced because one caller returns
  // a pointer list rather than a result code, so both helpers must return the same type for a
  // given call.
  return g_UseTarnicOneToN ? f(TarnicIDMgrHelper{}) : f(IDMgrHelper{});
}

// GetDBFlagForGroup's failure is returned as is, without calling either helper.
template <class F>
int32_t ByGroup(uint32_t group, F f) {
  bool matcher = false;
  const int32_t flagged = ILib1ToN::GetDBFlagForGroup(group, matcher);
  if (flagged != ID_OK) return flagged;
  return matcher ? f(TarnicIDMgrHelper{}) : f(IDMgrHelper{});
}

// The own helper first; its failure is returned without calling the matcher helper.
template <class F>
int32_t ToBoth(F f) {
  // On success f runs twice with the same arguments. When only the matcher helper fails, its code
  // is returned and what the own helper did stays done.
  const int32_t own = f(IDMgrHelper{});
  return own != ID_OK ? own : f(TarnicIDMgrHelper{});
}

// The parameter is taken by value so that decltype(h) is the helper class itself, through which
// the static method is named. Capturing by reference lets output arguments reach the caller's
// variables; the routers call the lambda before they return, so those references stay valid.
#define HELPER(call) [&](auto h) { return decltype(h)::call; }

// The back end that holds the group loaded: 1 own, 2 matcher, 0 neither.
int HolderOf(uint32_t group) {
  // Checked before the casts below: as int32_t, 0xFFFFFFFF would become -1 and equal the id of a
  // manager that reports -1.
  if (group > kIDMaxGroupID) return 0;
  if (g_p12N != nullptr && g_p12N->GetGroupID() == int32_t(group)) return 1;
  if (g_p12NTarnic != nullptr && g_p12NTarnic->GetGroupID() == int32_t(group)) return 2;
  return 0;
}

}  // namespace

int32_t ILib1ToN::GetDBFlagForGroup(uint32_t group, bool& matcher) {
  // Cleared first, so a failed lookup leaves false and not the caller's old value.
  matcher = false;
  uint32_t flags = 0;
  const int32_t rc = GetDBFlags(group, flags);
  if (rc == ID_OK) matcher = (flags & kIDFlagMatcherBackEnd) != 0;
  return rc;
}

// The group only selects the back end: it is not handed to the manager, so loading it is a
// separate SetGroupID call. When the flags cannot be read the result is null, and the earlier
// choice and both managers stay as they were. The returned object belongs to the global pointer
// and is released through Destroy, not by the caller.
ILib1ToN* ILib1ToN::GetInterface(_K600_SENSOR_TYPE sensor, IFileService* files, uint32_t group) {
  uint32_t flags = 0;
  if (GetDBFlags(group, flags) != ID_OK) return nullptr;
  g_UseTarnicOneToN = (flags & kIDFlagMatcherBackEnd) != 0;
  // An existing manager keeps the sensor type and file service it was made with.
  if (g_UseTarnicOneToN) {
    // The constructor copies the helper's current parameters, so those set before this point reach
    // the new manager. A manager of the other back end is left alive, and both can exist at once.
    if (g_p12NTarnic == nullptr) g_p12NTarnic = new TarnicIDMgr(sensor, files);
    return g_p12NTarnic;
  }
  if (g_p12N == nullptr) g_p12N = new IDMgr(sensor, files);
  return g_p12N;
}

// Deletes only the manager of the last choice and leaves the choice itself unchanged. For example,
// after GetInterface for an own group and then for a matcher group, the first Destroy deletes the
// matcher manager and a second returns false, though the own manager still exists.
bool ILib1ToN::Destroy() {
  if (g_UseTarnicOneToN) {
    if (g_p12NTarnic == nullptr) return false;
    delete g_p12NTarnic;
    // Cleared so that GetInterface makes a new manager and HolderOf does not read a deleted one.
    g_p12NTarnic = nullptr;
    return true;
  }
  if (g_p12N == nullptr) return false;
  delete g_p12N;
  g_p12N = nullptr;
  return true;
}

void ILib1ToN::ResetForTest() {
  delete g_p12N;
  g_p12N = nullptr;
  delete g_p12NTarnic;
  g_p12NTarnic = nullptr;
  g_UseTarnicOneToN = false;
  IDMgrHelper::ResetForTest();
  TarnicIDMgrHelper::ResetForTest();
}

// ---- set-up, to both

int32_t ILib1ToN::SetFileService(_K600_SENSOR_TYPE sensor, IFileService* files) {
  return ToBoth(HELPER(SetFileService(sensor, files)));
}

int32_t ILib1ToN::SetRootPath(const char* folder) { return ToBoth(HELPER(SetRootPath(folder))); }

int32_t ILib1ToN::SetNotifier(IIDEventNotify* notifier, void* payload) {
  return ToBoth(HELPER(SetNotifier(notifier, payload)));
}

int32_t ILib1ToN::SetIDParameters(_K600_SENSOR_TYPE sensor, IDParameters* parameters) {
  return ToBoth(HELPER(SetIDParameters(sensor, parameters)));
}

int32_t ILib1ToN::SetSecurityParameters(IDSecurityParameters* parameters) {
  return ToBoth(HELPER(SetSecurityParameters(parameters)));
}

int32_t ILib1ToN::SetConfigParameters(IDConfigParameters* parameters) {
  return ToBoth(HELPER(SetConfigParameters(parameters)));
}

// ---- by last choice

int32_t ILib1ToN::GetIDParameters(IDParameters* parameters) {
  return ByLastChoice(HELPER(GetIDParameters(parameters)));
}

int32_t ILib1ToN::GetSecurityParameters(IDSecurityParameters* parameters) {
  return ByLastChoice(HELPER(GetSecurityParameters(parameters)));
}

int32_t ILib1ToN::GetConfigParameters(IDConfigParameters* parameters) {
  return ByLastChoice(HELPER(GetConfigParameters(parameters)));
}

// The choice is spelt out because the two release methods have different names, which one HELPER
// call cannot express.
int32_t ILib1ToN::ReleaseMemForStaticFuncs() {
  return g_UseTarnicOneToN ? TarnicIDMgrHelper::ReleaseTarnicIDMgrHelper() : IDMgrHelper::ReleaseIDMgrHelper();
}

// Must not go through ByGroup: that router gets the flags from here by way of GetDBFlagForGroup,
// and the calls would never end.
int32_t ILib1ToN::GetDBFlags(uint32_t group, uint32_t& flags) { return ByLastChoice(HELPER(GetDBFlags(group, flags))); }

int32_t ILib1ToN::GetDBMetrics(IDDBMetrics& metrics) { return ByLastChoice(HELPER(GetDBMetrics(metrics))); }

IDDBMetrics** ILib1ToN::GetActiveGroupsDBMetrics() { return ByLastChoice(HELPER(GetActiveGroupsDBMetrics())); }

// Call this before a GetInterface that changes the back end, so the list goes back to the helper
// that made it.
int32_t ILib1ToN::ReleaseGroupDBMetricRecords(IDDBMetrics** list) {
  return ByLastChoice(HELPER(ReleaseGroupDBMetricRecords(list)));
}

int32_t ILib1ToN::GetTotalNumberOfGroups(int32_t& count) { return ByLastChoice(HELPER(GetTotalNumberOfGroups(count))); }

int32_t ILib1ToN::CheckTemplate(const unsigned char* record, uint32_t length, int32_t& minutiae) {
  // The helpers take the minutiae output before the length, the reverse of this method's order.
  return ByLastChoice(HELPER(CheckTemplate(record, minutiae, length)));
}

int32_t ILib1ToN::VerifyUser_MultiFinger(uint32_t group, const char* userId, uint32_t finger,
                                         const unsigned char* probe, uint32_t probeLength,
                                         IDMatchCandidate* candidate) {
  return ByLastChoice(HELPER(VerifyUser_MultiFinger(group, userId, int32_t(finger), probe, probeLength, candidate)));
}

// The group's own back end whenever the cache lists it or a manager holds it, so its files
// are never removed by the other back end; otherwise the last choice. The helpers refuse a
// group either manager holds (25).
int32_t ILib1ToN::DeleteDB(uint32_t group) {
  // The back end is chosen from the root as read again after a write answered 13.
  if (IDStale()) return ID_FILE;
  // Asked of the common base rather than through GetDBFlags, so the answer does not depend on the
  // last choice.
  if (const IDDirectoryHdr* cached = IDMgrHelperBase::FindCachedGroup(group))
    return (cached->nFlags & kIDFlagMatcherBackEnd) != 0 ? TarnicIDMgrHelper::DeleteDB(group)
                                                         : IDMgrHelper::DeleteDB(group);
  switch (HolderOf(group)) {
    case 1: return IDMgrHelper::DeleteDB(group);
    case 2: return TarnicIDMgrHelper::DeleteDB(group);
    default: return ByLastChoice(HELPER(DeleteDB(group)));
  }
}

// ---- by the flags argument

int32_t ILib1ToN::CreateDB(uint32_t group, uint32_t users, uint32_t fingersPerUser, uint32_t instancesPerFinger,
                           uint32_t flags) {
  // The flags argument decides because the group is yet to be made. The last choice is not
  // changed, so operations that follow it need a GetInterface for the new group.
  return (flags & kIDFlagMatcherBackEnd) != 0
             ? TarnicIDMgrHelper::CreateDB(group, users, fingersPerUser, instancesPerFinger, flags)
             : IDMgrHelper::CreateDB(group, users, fingersPerUser, instancesPerFinger, flags);
}

// ---- always the matcher back end

int32_t ILib1ToN::GetMatchScore(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength,
                                int32_t& score) {
  return TarnicIDMgrHelper::GetMatchScore(a, aLength, b, bLength, score);
}

int32_t ILib1ToN::GetMatchCandidate(const unsigned char* probe, uint32_t probeLength,
                                    const unsigned char* const* templates, const uint32_t* lengths, uint32_t count,
                                    IDMatchCandidate* candidate) {
  return TarnicIDMgrHelper::GetMatchCandidate(probe, probeLength, templates, lengths, count, candidate);
}

// ---- by the group's flags

int32_t ILib1ToN::ValidateBeforeEnrollment(uint32_t group, uint32_t instances, uint32_t finger, const char* userId) {
  return ByGroup(group, HELPER(ValidateBeforeEnrollment(group, instances, finger, userId)));
}

int32_t ILib1ToN::EnrollTemplate(uint32_t group, const unsigned char* templates, uint32_t count, uint32_t finger,
                                 const char* userId, bool flush) {
  // The last choice need not match the group: with the own back end chosen, its helper is asked
  // for the flags, and if they carry the matcher bit the matcher helper does the enrolment.
  return ByGroup(group, HELPER(EnrollTemplate(group, templates, count, finger, userId, flush)));
}

int32_t ILib1ToN::DeleteUser(uint32_t group, const char* userId) {
  return ByGroup(group, HELPER(DeleteUser(group, userId)));
}

int32_t ILib1ToN::DeleteUserFinger(uint32_t group, const char* userId, uint32_t finger) {
  return ByGroup(group, HELPER(DeleteUserFinger(group, userId, finger)));
}

int32_t ILib1ToN::VerifyUserExists(uint32_t group, const char* userId, uint32_t finger, bool anyFinger) {
  return ByGroup(group, HELPER(VerifyUserExists(group, userId, finger, anyFinger)));
}

int32_t ILib1ToN::VerifyUser(uint32_t group, const char* userId, uint32_t& finger, const unsigned char* probe,
                             uint32_t probeLength, int32_t& score, bool anyFinger) {
  // The helpers number fingers signed.
  int32_t f = int32_t(finger);
  const int32_t rc = ByGroup(group, HELPER(VerifyUser(group, userId, f, probe, probeLength, score, anyFinger)));
  // Copied back whatever the result. If the flags could not be read, no helper ran and the
  // caller's number is unchanged.
  finger = uint32_t(f);
  return rc;
}

int32_t ILib1ToN::GetUserByLogicalIndex(uint32_t group, int16_t index, char* userId, uint32_t& finger,
                                        uint32_t& instances, unsigned char* templates) {
  // A signed local is needed because the helper's int32_t reference cannot bind to the caller's
  // unsigned variable.
  int32_t f = int32_t(finger);
  const int32_t rc = ByGroup(group, HELPER(GetUserByLogicalIndex(group, index, userId, f, instances, templates)));
  finger = uint32_t(f);
  return rc;
}

int32_t ILib1ToN::GetTemplatesByUser(uint32_t group, const char* userId, uint32_t finger, uint32_t& instances,
                                     unsigned char* templates) {
  return ByGroup(group, HELPER(GetTemplatesByUser(group, userId, finger, instances, templates)));
}

// Call this before fetching templates to size the buffer. On the matcher back end, 3 instances
// with a largest template of 2048 bytes need 3 x 2048 = 6144 bytes.
int32_t ILib1ToN::GetNumberOfInstancesPerUserRecord(uint32_t group, uint32_t& instances, uint32_t& largestTemplate) {
  return ByGroup(group, HELPER(GetNumberOfInstancesPerUserRecord(group, instances, largestTemplate)));
}

int32_t ILib1ToN::DoTemplatesMatch(uint32_t group, const unsigned char* templates, uint32_t count) {
  // The group serves only to pick the helper and is not passed on, yet a group whose flags cannot
  // be read still fails before any comparison.
  return ByGroup(group, HELPER(DoTemplatesMatch(templates, count)));
}
