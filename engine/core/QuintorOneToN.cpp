/*
 * Puts an object interface in front of the static and per-group functions of ILib1ToN, and exports
 * access to that object and to the image processing object. Calls that name their group, or need
 * none, go straight to the static side. The rest go through one shared pointer to the loaded
 * group, which Init fills and Destroy empties, and return ID_NO_GROUP_LOADED while it is null. The
 * exports find an interface by its id, create its object on the first query and delete it when its
 * count falls to 0. Querying does not count as a reference, so a host calls AddRef itself.
 */
#include "engine/core/QuintorOneToN.h"

#include <cstring>

#include "engine/core/SensorInstance.h"
#include "engine/identification/ILib1ToN.h"
#include "engine/imageservers/QuintorProcINT16.h"

// Null stands for "no group loaded". The group object is not deleted through this pointer;
// ILib1ToN::Destroy takes it down.
std::atomic<ILib1ToN*> QuintorOneToN::m_pCurrentLoadedGroup{nullptr};

namespace {
// Held as a signed 32-bit value so that it has the same type as the database's own status in the
// conditional returns below.
constexpr int32_t kNoGroup = ID_NO_GROUP_LOADED;
}  // namespace

// True tells only that some group is loaded. With group 3 loaded, a call for group 5 returns true
// and 3 remains, so a caller that cares asks GetCurrentlyLoadedGroupID.
bool QuintorOneToN::Init(_K600_SENSOR_TYPE sensor, IQuintorOneToN_FileService* files, uint32_t group) {
  // A loaded group stays whatever id is asked for: callers Destroy first.
  if (m_pCurrentLoadedGroup.load() != nullptr) return true;
  ILib1ToN* loaded = ILib1ToN::GetInterface(sensor, files, group);
  // A failed load stores null as well, which keeps the state at "no group" and lets a later Init
  // try again.
  m_pCurrentLoadedGroup.store(loaded);
  return loaded != nullptr;
}

// The exchange reads and clears the pointer in one step, so of two overlapping calls just one sees
// the group and tears it down. Clearing comes first, so that a call starting during the teardown
// already gets ID_NO_GROUP_LOADED. With nothing loaded this does nothing and still returns true.
bool QuintorOneToN::Destroy() {
  if (m_pCurrentLoadedGroup.exchange(nullptr) != nullptr) ILib1ToN::Destroy();
  return true;
}

// From here to CheckTemplate the calls go to static functions of ILib1ToN. They are forwarded
// whether or not Init has loaded a group, and the database's status comes back unchanged.
int32_t QuintorOneToN::ReleaseMemForStaticFuncs() { return ILib1ToN::ReleaseMemForStaticFuncs(); }
int32_t QuintorOneToN::SetFileService(_K600_SENSOR_TYPE sensor, IQuintorOneToN_FileService* files) {
  return ILib1ToN::SetFileService(sensor, files);
}
int32_t QuintorOneToN::SetNotifier(IQuintorOneToN_IIDEventNotify* notifier, void* payload) {
  return ILib1ToN::SetNotifier(notifier, payload);
}
int32_t QuintorOneToN::SetRootPath(const char* folder) { return ILib1ToN::SetRootPath(folder); }
int32_t QuintorOneToN::SetIDParameters(_K600_SENSOR_TYPE sensor, IDParameters* parameters) {
  return ILib1ToN::SetIDParameters(sensor, parameters);
}
int32_t QuintorOneToN::GetIDParameters(IDParameters* p) { return ILib1ToN::GetIDParameters(p); }
int32_t QuintorOneToN::SetSecurityParameters(IDSecurityParameters* p) {
  return ILib1ToN::SetSecurityParameters(p);
}
int32_t QuintorOneToN::GetSecurityParameters(IDSecurityParameters* p) {
  return ILib1ToN::GetSecurityParameters(p);
}
int32_t QuintorOneToN::SetConfigParameters(IDConfigParameters* p) { return ILib1ToN::SetConfigParameters(p); }
int32_t QuintorOneToN::GetConfigParameters(IDConfigParameters* p) { return ILib1ToN::GetConfigParameters(p); }
int32_t QuintorOneToN::CreateDB(uint32_t group, uint32_t users, uint32_t fingersPerUser,
                                uint32_t instancesPerFinger, uint32_t flags) {
  return ILib1ToN::CreateDB(group, users, fingersPerUser, instancesPerFinger, flags);
}
int32_t QuintorOneToN::DeleteDB(uint32_t group) { return ILib1ToN::DeleteDB(group); }
int32_t QuintorOneToN::ValidateBeforeEnrollment(uint32_t group, uint32_t instances, uint32_t finger,
                                                const char* userId) {
  return ILib1ToN::ValidateBeforeEnrollment(group, instances, finger, userId);
}
int32_t QuintorOneToN::EnrollTemplate(uint32_t group, const unsigned char* templates, uint32_t count,
                                      uint32_t finger, const char* userId, bool fromCapture) {
  return ILib1ToN::EnrollTemplate(group, templates, count, finger, userId, fromCapture);
}
int32_t QuintorOneToN::DeleteUser(uint32_t group, const char* userId) {
  return ILib1ToN::DeleteUser(group, userId);
}
int32_t QuintorOneToN::DeleteUserFinger(uint32_t group, const char* userId, uint32_t finger) {
  return ILib1ToN::DeleteUserFinger(group, userId, finger);
}
int32_t QuintorOneToN::VerifyUser_MultiFinger(uint32_t group, const char* userId, uint32_t finger,
                                              const unsigned char* probe, uint32_t probeLength,
                                              IDMatchCandidate* candidate) {
  return ILib1ToN::VerifyUser_MultiFinger(group, userId, finger, probe, probeLength, candidate);
}
int32_t QuintorOneToN::VerifyUserExists(uint32_t group, const char* userId, uint32_t finger,
                                        bool anyFinger) {
  return ILib1ToN::VerifyUserExists(group, userId, finger, anyFinger);
}
// `finger` travels by reference down to the database, unlike in VerifyUserExists, so the caller's
// variable may hold another value afterwards.
int32_t QuintorOneToN::VerifyUser(uint32_t group, const char* userId, uint32_t& finger,
                                  const unsigned char* probe, uint32_t probeLength, int32_t& score,
                                  bool anyFinger) {
  return ILib1ToN::VerifyUser(group, userId, finger, probe, probeLength, score, anyFinger);
}
// Names its group and uses the static side, whereas GetUserHeaderByLogicalIndex below has no group
// argument and reads the loaded one.
int32_t QuintorOneToN::GetUserByLogicalIndex(uint32_t group, int16_t index, char* userId,
                                             uint32_t& finger, uint32_t& instances,
                                             unsigned char* templates) {
  return ILib1ToN::GetUserByLogicalIndex(group, index, userId, finger, instances, templates);
}
int32_t QuintorOneToN::GetTemplatesByUser(uint32_t group, const char* userId, uint32_t finger,
                                          uint32_t& instances, unsigned char* templates) {
  return ILib1ToN::GetTemplatesByUser(group, userId, finger, instances, templates);
}
int32_t QuintorOneToN::GetDBMetrics(IDDBMetrics& metrics) { return ILib1ToN::GetDBMetrics(metrics); }
int32_t QuintorOneToN::GetDBFlags(uint32_t group, uint32_t& flags) {
  return ILib1ToN::GetDBFlags(group, flags);
}
int32_t QuintorOneToN::GetNumberOfInstancesPerUserRecord(uint32_t group, uint32_t& instances,
                                                         uint32_t& largestTemplate) {
  return ILib1ToN::GetNumberOfInstancesPerUserRecord(group, instances, largestTemplate);
}
IDDBMetrics** QuintorOneToN::GetActiveGroupsDBMetrics() { return ILib1ToN::GetActiveGroupsDBMetrics(); }
int32_t QuintorOneToN::ReleaseGroupDBMetricRecords(IDDBMetrics** list) {
  return ILib1ToN::ReleaseGroupDBMetricRecords(list);
}
int32_t QuintorOneToN::GetTotalNumberOfGroups(uint32_t& count) {
  // The database counts signed: -1 (0xFFFFFFFF here) when it cannot count.
  int32_t n = -1;
  // `n` starts at -1 so that a call which fails without writing it still yields 0xFFFFFFFF.
  // `count` is written whatever the status, so callers look at the status before using it as a
  // number.
  const int32_t status = ILib1ToN::GetTotalNumberOfGroups(n);
  count = static_cast<uint32_t>(n);
  return status;
}
int32_t QuintorOneToN::GetMatchScore(const unsigned char* a, uint32_t aLength, const unsigned char* b,
                                     uint32_t bLength, int32_t& score) {
  return ILib1ToN::GetMatchScore(a, aLength, b, bLength, score);
}
int32_t QuintorOneToN::GetMatchCandidate(const unsigned char* probe, uint32_t probeLength,
                                         const unsigned char* const* templates,
                                         const uint32_t* lengths, uint32_t count,
                                         IDMatchCandidate* candidate) {
  return ILib1ToN::GetMatchCandidate(probe, probeLength, templates, lengths, count, candidate);
}
int32_t QuintorOneToN::DoTemplatesMatch(uint32_t group, const unsigned char* templates, uint32_t count) {
  return ILib1ToN::DoTemplatesMatch(group, templates, count);
}
int32_t QuintorOneToN::CheckTemplate(const unsigned char* record, uint32_t length, int32_t& minutiae) {
  return ILib1ToN::CheckTemplate(record, length, minutiae);
}

// This and the calls down to Flush act on the loaded group object. Each reads the shared pointer
// once into a local, so the null test and the call use the same value even if Destroy clears the
// member in between.
int32_t QuintorOneToN::SetGroupID(uint32_t group) {
  ILib1ToN* g = m_pCurrentLoadedGroup.load();
  return g != nullptr ? g->SetGroupID(group) : kNoGroup;
}
// Without a loaded group `group` is not written, so its value means something only after the
// status has been checked.
int32_t QuintorOneToN::GetCurrentlyLoadedGroupID(uint32_t& group) {
  ILib1ToN* g = m_pCurrentLoadedGroup.load();
  return g != nullptr ? g->GetCurrentlyLoadedGroupID(group) : kNoGroup;
}
// `count` goes by reference to the group; when none is loaded, neither it nor the candidates are
// touched, and a caller must not read old contents as a result.
int32_t QuintorOneToN::Identify(const unsigned char* probe, uint32_t probeLength,
                                IDMatchCandidate* candidates, uint32_t& count) {
  ILib1ToN* g = m_pCurrentLoadedGroup.load();
  return g != nullptr ? g->Identify(probe, probeLength, candidates, count) : kNoGroup;
}
int32_t QuintorOneToN::IdentifyInternal(const unsigned char* probe, uint32_t probeLength,
                                        IDMatchCandidate** first, IDMatchCandidate** second,
                                        IDMatchCandidate** third, uint32_t& firstCount,
                                        uint32_t& secondCount, uint32_t& thirdCount) {
  ILib1ToN* g = m_pCurrentLoadedGroup.load();
  return g != nullptr ? g->IdentifyInternal(probe, probeLength, first, second, third, firstCount,
                                            secondCount, thirdCount)
                      : kNoGroup;
}
int32_t QuintorOneToN::GetUserHeaderByLogicalIndex(int16_t index, char* userId, uint32_t& finger,
                                                   uint32_t& instances) {
  ILib1ToN* g = m_pCurrentLoadedGroup.load();
  return g != nullptr ? g->GetUserHeaderByLogicalIndex(index, userId, finger, instances)
                      : kNoGroup;
}
// An empty group and a missing one differ here: the missing one shows in the status, and `count`
// then keeps its earlier value.
int32_t QuintorOneToN::GetTotalNumberOfRecords(uint32_t& count) {
  ILib1ToN* g = m_pCurrentLoadedGroup.load();
  return g != nullptr ? g->GetTotalNumberOfRecords(count) : kNoGroup;
}
int32_t QuintorOneToN::Flush() {
  ILib1ToN* g = m_pCurrentLoadedGroup.load();
  return g != nullptr ? g->Flush() : kNoGroup;
}

// ---- exported access

const unsigned char IID_OPAL_QUINTOR_PREPROCESS[24] = {
    0xDE, 0x79, 0x8E, 0xDB, 0x00, 0x00, 0x00, 0x00, 0xD8, 0x16, 0x13, 0x48,
    0x97, 0x61, 0xF3, 0x38, 0x76, 0xF2, 0xCC, 0x06, 0x00, 0x00, 0x00, 0x00};
const unsigned char IID_OPAL_ONE_TO_N[24] = {
    0x41, 0xF1, 0xC3, 0x45, 0x00, 0x00, 0x00, 0x00, 0x52, 0x48, 0x45, 0x4A,
    0xA0, 0x6F, 0x05, 0x5D, 0xCB, 0x90, 0x9A, 0x87, 0x00, 0x00, 0x00, 0x00};

namespace {

// The host's processing object outlives engine starts and stops: each initialisation binds
// the instance the engine runs then.
class HostQuintorProc final : public QuintorProcINT16 {
 public:
  // The instance is bound before the base initialisation runs, so that the base does not start
  // with one from an earlier engine run. The using-declaration below keeps this override from
  // hiding other Init overloads of the base.
  int Init(QNPROC_OPAL_SENSOR_TYPE line, uint32_t a, uint32_t b, int* c, uint32_t d, int e, char* f,
           uint16_t* g, uint32_t* h, uint32_t* i) override {
    SetSensorInstance(SensorInstance::GetInstance());
    return QuintorProcINT16::Init(line, a, b, c, d, e, f, g, h, i);
  }
  using QuintorProcINT16::Init;
};

// At most one object of each kind exists at a time. Neither the pointers nor the counts are locked
// or atomic; they rely on the host calling the exports from one thread.
QuintorProcINT16* g_pQuintorProcINT16 = nullptr;
QuintorOneToN* g_pQuintorOneToN = nullptr;
// The two interfaces are counted apart, so releasing one never ends the other.
uint32_t referenceCount = 0;
uint32_t referenceCountOneToN = 0;

enum class Known { None, Proc, OneToN };

// A null id is sorted out before memcmp, which would read through it. Any other id must have 24
// readable bytes, as the comparison may run over the full length.
Known Which(const unsigned char* iid) {
  if (iid == nullptr) return Known::None;
  if (std::memcmp(iid, IID_OPAL_QUINTOR_PREPROCESS, 24) == 0) return Known::Proc;
  if (std::memcmp(iid, IID_OPAL_ONE_TO_N, 24) == 0) return Known::OneToN;
  return Known::None;
}

}  // namespace

extern "C" int QueryInterface(const unsigned char* iid, void** out) {
  const Known which = Which(iid);
  if (which == Known::None || out == nullptr) return 0;
  *out = nullptr;
  if (which == Known::Proc) {
    if (g_pQuintorProcINT16 == nullptr) g_pQuintorProcINT16 = new HostQuintorProc;
    *out = static_cast<IQuintorProc*>(g_pQuintorProcINT16);
  } else {
    // The cast below selects the IQuintorOneToN part of the object. The class has a second base
    // and a void pointer carries no type, so the host must be given exactly the address it will
    // use as that interface.
    if (g_pQuintorOneToN == nullptr) g_pQuintorOneToN = new QuintorOneToN;
    *out = static_cast<IQuintorOneToN*>(g_pQuintorOneToN);
  }
  return 1;
}

// The result is 1 for a known id, not the new count. No object is needed: a reference may be
// counted before the first query.
extern "C" int AddRef(const unsigned char* iid) {
  switch (Which(iid)) {
    case Known::Proc: ++referenceCount; return 1;
    case Known::OneToN: ++referenceCountOneToN; return 1;
    default: return 0;
  }
}

extern "C" int Release(const unsigned char* iid) {
  const Known which = Which(iid);
  if (which == Known::None) return 0;
  // Unsigned on purpose: a release at 0 wraps and leaves the object alive.
  uint32_t& count = which == Known::Proc ? referenceCount : referenceCountOneToN;
  // After two AddRef calls the first release takes 2 to 1 and returns 1; the second takes 1 to 0
  // and goes on to delete.
  if (--count != 0) return 1;
  if (which == Known::Proc) {
    delete g_pQuintorProcINT16;
    // Reset so that the next query builds a new object instead of handing out the deleted one.
    g_pQuintorProcINT16 = nullptr;
  } else {
    // Only the interface object goes. The group pointer is static and the destructor is defaulted,
    // so a loaded group stays loaded until Destroy is called.
    delete g_pQuintorOneToN;
    g_pQuintorOneToN = nullptr;
  }
  return 0;
}
