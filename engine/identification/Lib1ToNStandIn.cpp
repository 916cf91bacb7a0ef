// STAND-IN for the identification database, until the database facade replaces this file:
// groups, users and templates kept in memory, templates compared by their shared minutiae.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/identification/ILib1ToN.h"
#include "engine/identification/lib1ToN/IDDefaultParams.h"

namespace {

// Answers the ILib1ToN operations from one process-wide map of groups, in which a record is the
// list of template copies under a (user ID, finger) pair. CreateDB has to make a group before
// anything can be enrolled in it, and the back end from GetInterface needs SetGroupID before it
// can search. Verification, identification and candidate search all go through Minutiae, Score and
// Matches, so one comparison rule decides them. One recursive mutex guards the map, since
// VerifyUser calls VerifyUserExists with it held. Nothing reaches the disk: the groups end with
// the process.
struct Group {
  uint32_t users, fingers, instances, flags;
  std::map<std::pair<std::string, uint32_t>, std::vector<std::vector<unsigned char>>> records;
};

// Used only for the space estimate in CreateDB; the stored copies have their own lengths.
constexpr uint64_t kBytesPerInstance = 512;
constexpr int kMatchShare = 2;  // a match shares at least half of the probe's minutiae

// Recursive because locked operations call other locked ones, and because a notifier called under
// the lock may call back in on the same thread.
std::recursive_mutex g_Lock;
std::map<uint32_t, Group> g_Groups;
// The largest 64-bit value means no limit: no computed size can exceed it until a test sets a
// smaller one.
uint64_t g_FreeSpace = ~uint64_t(0);
IIDEventNotify* g_Notifier = nullptr;
void* g_Payload = nullptr;

// Steps count from 1 again in each call, so {15, 30, 60} reports (1, 15), (2, 30), (3, 60). The
// callers hold g_Lock while the notifier runs, so a slow notifier holds up other threads.
void Notify(std::initializer_list<int> percents) {
  int step = 0;
  for (int p : percents)
    if (g_Notifier != nullptr) g_Notifier->NotifyStatus(++step, p, g_Payload);
}

// The minutiae of a checked record, or an empty list.
std::vector<const unsigned char*> Minutiae(const unsigned char* r, uint32_t length) {
  int32_t n = 0;
  // Passing this check guarantees 30 readable bytes, which the length bytes 8-9 below rely on.
  if (ILib1ToN::CheckTemplate(r, length, n) != ID_OK) return {};
  const uint32_t stated = uint32_t(r[8]) << 8 | r[9];
  // The minutiae start at byte 30, take 6 bytes each and must be followed by 2 more within the
  // stated length: 40 minutiae need 32 + 240 = 272. A record with 0 in bytes 8-9 fails here too
  // and counts as having no minutiae.
  if (stated > length || 32 + 6 * uint64_t(n) > stated) return {};
  std::vector<const unsigned char*> out;
  // The pointers lead into the caller's record, so the list must not outlive it.
  for (int32_t i = 0; i < n; ++i) out.push_back(r + 30 + 6 * i);
  return out;
}

// Counts the minutiae of a that occur in b with all 6 bytes equal; there is no tolerance for shift
// or rotation. A record that Minutiae refuses gives 0.
int32_t Score(const unsigned char* a, uint32_t la, const unsigned char* b, uint32_t lb) {
  int32_t equal = 0;
  for (const unsigned char* m : Minutiae(a, la))
    for (const unsigned char* g : Minutiae(b, lb))
      if (std::memcmp(m, g, 6) == 0) {
        // Stopping at the first hit counts a minutia of a once at most, so the score cannot exceed
        // a's own count.
        ++equal;
        break;
      }
  return equal;
}

bool Matches(const unsigned char* a, uint32_t la, const unsigned char* b, uint32_t lb) {
  const int32_t n = static_cast<int32_t>(Minutiae(a, la).size());
  const int32_t s = Score(a, la, b, lb);
  // With 30 probe minutiae 15 shared ones match (15 * 2 >= 30) and 14 do not; with 31 it takes 16.
  // The limit depends on the first record only, so swapping the arguments can change the answer.
  // Without the n > 0 test an unreadable probe would match everything, as 0 >= 0.
  return n > 0 && s * kMatchShare >= n;
}

// The pointer is into the map: use it only under g_Lock, and not after the group is erased.
Group* FindGroup(uint32_t group) {
  auto it = g_Groups.find(group);
  return it != g_Groups.end() ? &it->second : nullptr;
}

// Keeps the number of its group, not a pointer, and looks the group up again when it needs the
// records, so DeleteDB cannot leave it with a dangling pointer.
class StandInBackEnd : public ILib1ToN {
 public:
  int32_t SetGroupID(uint32_t group) override {
    std::lock_guard<std::recursive_mutex> lock(g_Lock);
    // A failed call leaves the group loaded before it in place.
    if (FindGroup(group) == nullptr) return ID_GROUP_DOES_NOT_EXIST;
    m_Group = group;
    m_bLoaded = true;
    return ID_OK;
  }
  int32_t GetCurrentlyLoadedGroupID(uint32_t& group) override {
    if (!m_bLoaded) return ID_NO_GROUP_LOADED;
    group = m_Group;
    return ID_OK;
  }
  int32_t Identify(const unsigned char* probe, uint32_t probeLength, IDMatchCandidate* candidates,
                   uint32_t& count) override {
    std::lock_guard<std::recursive_mutex> lock(g_Lock);
    Group* g = m_bLoaded ? FindGroup(m_Group) : nullptr;
    if (g == nullptr) return ID_NO_GROUP_LOADED;
    // On entry count is the room in candidates, so zero is refused; on return it is 1 or 0, since
    // only the best record is reported.
    if (candidates == nullptr || count == 0) return ID_PARAMETER;
    IDMatchCandidate best{};
    bool found = false;
    for (auto& entry : g->records)
      for (auto& t : entry.second) {
        const int32_t s = Score(probe, probeLength, t.data(), uint32_t(t.size()));
        // Strictly greater, so among equal scores the first in map order stays: lowest user ID,
        // then lowest finger.
        if (Matches(probe, probeLength, t.data(), uint32_t(t.size())) && (!found || s > best.nScore)) {
          found = true;
          std::memset(&best, 0, sizeof best);
          // The copy stops one byte short, and the memset above has made that last byte the
          // terminator.
          std::strncpy(best.szUserID, entry.first.first.c_str(), sizeof best.szUserID - 1);
          best.nFinger = entry.first.second;
          best.nScore = s;
        }
      }
    if (!found) {
      count = 0;
      return ID_USER_NOT_FOUND;
    }
    candidates[0] = best;
    count = 1;
    return ID_USER_FOUND;
  }
  int32_t IdentifyInternal(const unsigned char*, uint32_t, IDMatchCandidate**, IDMatchCandidate**,
                           IDMatchCandidate**, uint32_t& a, uint32_t& b, uint32_t& c) override {
    // The candidate pointers are left unwritten; the zero counts tell the caller not to read them.
    a = b = c = 0;
    return m_bLoaded ? ID_USER_NOT_FOUND : ID_NO_GROUP_LOADED;
  }
  int32_t GetUserHeaderByLogicalIndex(int16_t index, char* userId, uint32_t& finger,
                                      uint32_t& instances) override;
  int32_t GetTotalNumberOfRecords(uint32_t& count) override {
    std::lock_guard<std::recursive_mutex> lock(g_Lock);
    Group* g = m_bLoaded ? FindGroup(m_Group) : nullptr;
    if (g == nullptr) return ID_NO_GROUP_LOADED;
    // Counts (user, finger) pairs: one user with two fingers enrolled adds 2, however many
    // instances each has.
    count = static_cast<uint32_t>(g->records.size());
    return ID_OK;
  }
  int32_t Flush() override { return m_bLoaded ? ID_OK : ID_NO_GROUP_LOADED; }

 private:
  uint32_t m_Group = 0;
  // A flag of its own, because 0 is a valid group number and cannot mean "none"; m_Group counts
  // only while this is true.
  bool m_bLoaded = false;
};

// One back end serves all groups. Destroy and ResetForTest delete it, which invalidates the
// pointers GetInterface has handed out.
std::unique_ptr<StandInBackEnd> g_BackEnd;
// The own database's defaults (the legacy security set at level 3), as the facade starts
// with: a zero candidate-list length would leave every search without a candidate.
IDParameters g_IDParameters = IDDefaultParams::GetIDParameters();
IDSecurityParameters g_Security = IDDefaultParams::GetLegacySecurityParameters(3);
IDConfigParameters g_Config = IDDefaultParams::GetIDConfigParameters();
// Records only whether a service was given. The ID parameters need it; the security and config
// parameters do not.
bool g_bFileService = false;

// The target must have 32 bytes: all are cleared and at most 31 filled, so the result is
// terminated. A 40-character ID comes back as its first 31 characters.
void CopyUserId(char* to, const std::string& from) {
  std::memset(to, 0, 32);
  std::memcpy(to, from.data(), from.size() < 31 ? from.size() : 31);
}

// The record at a logical index, in the stand-in's record order.
const std::pair<const std::pair<std::string, uint32_t>, std::vector<std::vector<unsigned char>>>*
RecordAt(Group& g, int16_t index) {
  if (index < 0) return nullptr;
  int16_t i = 0;
  // Map order is by user ID, then finger, so enrolling or deleting a record can shift the index of
  // those after it. An index is good only until the next change.
  for (auto& entry : g.records)
    if (i++ == index) return &entry;
  return nullptr;
}

// Instance i goes to out + i * stride, so with a stride of 512 three instances need 1536 bytes.
// Longer templates are cut at the stride; after a shorter one the rest of its place keeps what the
// caller had there.
void WriteTemplates(const std::vector<std::vector<unsigned char>>& stored, uint32_t stride,
                    unsigned char* out) {
  for (size_t i = 0; i < stored.size(); ++i) {
    const size_t n = stored[i].size() < stride ? stored[i].size() : stride;
    std::memcpy(out + i * stride, stored[i].data(), n);
  }
}

// A template's own length: its stated length when it is a record, else the whole slot.
uint32_t SlotRecordLength(const unsigned char* slot) {
  // Bytes 01 10 give 272; 00 00 or anything above 2048 gives the whole 2048-byte slot. The result
  // never passes the slot's end, whatever the bytes hold.
  const uint32_t stated = uint32_t(slot[8]) << 8 | slot[9];
  return stated != 0 && stated <= ILib1ToN::kSlotSize ? stated : ILib1ToN::kSlotSize;
}

}  // namespace

// Defined outside the class because it needs CopyUserId and RecordAt, which are declared after it.
int32_t StandInBackEnd::GetUserHeaderByLogicalIndex(int16_t index, char* userId, uint32_t& finger,
                                                    uint32_t& instances) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  Group* g = m_bLoaded ? FindGroup(m_Group) : nullptr;
  if (g == nullptr) return ID_NO_GROUP_LOADED;
  auto* r = RecordAt(*g, index);
  if (r == nullptr || userId == nullptr) return ID_RECORD_NOT_FOUND;
  CopyUserId(userId, r->first.first);
  finger = r->first.second;
  instances = static_cast<uint32_t>(r->second.size());
  return ID_OK;
}

void ILib1ToN::SetFreeSpaceForTest(uint64_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  g_FreeSpace = bytes;
}

// Puts the shared state back to its starting values, so one test's groups, notifier or space limit
// cannot affect the next.
void ILib1ToN::ResetForTest() {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  g_Groups.clear();
  g_BackEnd.reset();
  g_FreeSpace = ~uint64_t(0);
  g_Notifier = nullptr;
  g_Payload = nullptr;
  g_bFileService = false;
  g_IDParameters = IDDefaultParams::GetIDParameters();
  g_Security = IDDefaultParams::GetLegacySecurityParameters(3);
  g_Config = IDDefaultParams::GetIDConfigParameters();
}

// The group only has to exist; it is not loaded here. A new back end has no group and one already
// there keeps its own, so the caller follows with SetGroupID.
ILib1ToN* ILib1ToN::GetInterface(_K600_SENSOR_TYPE, IFileService*, uint32_t group) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  if (FindGroup(group) == nullptr) return nullptr;
  if (!g_BackEnd) g_BackEnd.reset(new StandInBackEnd);
  return g_BackEnd.get();
}

bool ILib1ToN::Destroy() {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  const bool had = g_BackEnd != nullptr;
  g_BackEnd.reset();
  return had;
}

int32_t ILib1ToN::SetFileService(_K600_SENSOR_TYPE, IFileService* files) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  // The pointer itself is not kept, so the service need not outlive this call.
  g_bFileService = files != nullptr;
  return ID_OK;
}
int32_t ILib1ToN::SetRootPath(const char* folder) { return folder != nullptr ? ID_OK : ID_PARAMETER; }

int32_t ILib1ToN::SetNotifier(IIDEventNotify* notifier, void* payload) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  g_Notifier = notifier;
  g_Payload = payload;
  return ID_OK;
}

int32_t ILib1ToN::CreateDB(uint32_t group, uint32_t users, uint32_t fingersPerUser,
                           uint32_t instancesPerFinger, uint32_t flags) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  if (FindGroup(group) != nullptr) return ID_GROUP_EXISTS;
  // Widening the first factor makes the whole product 64-bit: 100,000 users x 10 fingers x 10
  // instances x 512 is 5,120,000,000, which would wrap in 32 bits.
  const uint64_t size = uint64_t(users) * fingersPerUser * instancesPerFinger * kBytesPerInstance;
  if (size > g_FreeSpace) return ID_NOT_ENOUGH_SPACE;
  // Stored before the notifications, so a notifier that calls back in already finds the group.
  g_Groups[group] = Group{users, fingersPerUser, instancesPerFinger, flags, {}};
  Notify({15, 30, 60, 80, 100});
  return ID_OK;
}

int32_t ILib1ToN::DeleteDB(uint32_t group) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  if (g_Groups.erase(group) == 0) return ID_GROUP_DOES_NOT_EXIST;
  Notify({20, 40, 60, 80, 100});
  return ID_OK;
}

int32_t ILib1ToN::ValidateBeforeEnrollment(uint32_t group, uint32_t instances, uint32_t finger,
                                           const char* userId) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  Group* g = FindGroup(group);
  if (g == nullptr) return ID_GROUP_DOES_NOT_EXIST;
  if (userId == nullptr || instances == 0 || instances > g->instances) return ID_PARAMETER;
  // Looks for this exact finger; the same user with another finger enrolled still gets ID_OK.
  return g->records.count({userId, finger}) != 0 ? ID_USER_EXISTS : ID_OK;
}

// Replaces whatever the user and finger had: enrolling three instances and then one leaves one. It
// does not report an existing record, so a caller that must not overwrite asks
// ValidateBeforeEnrollment first.
int32_t ILib1ToN::EnrollTemplate(uint32_t group, const unsigned char* templates, uint32_t count,
                                 uint32_t finger, const char* userId, bool) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  Group* g = FindGroup(group);
  if (g == nullptr) return ID_GROUP_DOES_NOT_EXIST;
  if (templates == nullptr || userId == nullptr || count == 0 || count > g->instances)
    return ID_PARAMETER;
  std::vector<std::vector<unsigned char>> stored;
  for (uint32_t i = 0; i < count; ++i) {
    // The step is the full slot although only the record's stated length is copied: a 272-byte
    // record in slot 1 is read from offset 2048 and stored as 272 bytes.
    const unsigned char* slot = templates + size_t(i) * kSlotSize;
    stored.emplace_back(slot, slot + SlotRecordLength(slot));
  }
  // Stored at once, from a capture or from the host alike.
  g->records[{userId, finger}] = std::move(stored);
  return ID_OK;
}

int32_t ILib1ToN::DeleteUser(uint32_t group, const char* userId) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  Group* g = FindGroup(group);
  if (g == nullptr) return ID_GROUP_DOES_NOT_EXIST;
  bool any = false;
  for (auto it = g->records.begin(); it != g->records.end();) {
    if (userId != nullptr && it->first.first == userId) {
      // erase returns the next entry; incrementing the erased iterator instead would be undefined.
      // The walk is needed because a user has one entry per finger.
      it = g->records.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any ? ID_OK : ID_USER_UNKNOWN;
}

int32_t ILib1ToN::DeleteUserFinger(uint32_t group, const char* userId, uint32_t finger) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  Group* g = FindGroup(group);
  if (g == nullptr) return ID_GROUP_DOES_NOT_EXIST;
  if (userId == nullptr) return ID_PARAMETER;
  return g->records.erase({userId, finger}) != 0 ? ID_OK : ID_USER_UNKNOWN;
}

// ID_USER_EXISTS, not ID_OK, is the positive answer, and callers must compare with it.
int32_t ILib1ToN::VerifyUserExists(uint32_t group, const char* userId, uint32_t finger,
                                   bool anyFinger) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  Group* g = FindGroup(group);
  if (g == nullptr) return ID_GROUP_DOES_NOT_EXIST;
  if (userId == nullptr) return ID_PARAMETER;
  for (auto& entry : g->records)
    if (entry.first.first == userId && (anyFinger || entry.first.second == finger))
      return ID_USER_EXISTS;
  return ID_USER_UNKNOWN;
}

int32_t ILib1ToN::VerifyUser(uint32_t group, const char* userId, uint32_t& finger,
                             const unsigned char* probe, uint32_t probeLength, int32_t& score,
                             bool anyFinger) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  // The lock is held throughout, so the repeated call gives the same answer, and FindGroup below
  // cannot return null. On this path finger and score stay as the caller had them.
  if (VerifyUserExists(group, userId, finger, anyFinger) != ID_USER_EXISTS)
    return VerifyUserExists(group, userId, finger, anyFinger);
  score = 0;
  for (auto& entry : FindGroup(group)->records) {
    if (entry.first.first != userId || (!anyFinger && entry.first.second != finger)) continue;
    // The first matching template ends the search, even if a later one would score higher. finger
    // is overwritten only on a match, which is how an anyFinger caller learns which one it was.
    for (auto& t : entry.second)
      if (Matches(probe, probeLength, t.data(), uint32_t(t.size()))) {
        finger = entry.first.second;
        score = Score(probe, probeLength, t.data(), uint32_t(t.size()));
        return ID_MATCH;
      }
  }
  return ID_NO_MATCH;
}

int32_t ILib1ToN::GetMatchCandidate(const unsigned char* probe, uint32_t probeLength,
                                    const unsigned char* const* templates, const uint32_t* lengths,
                                    uint32_t count, IDMatchCandidate* candidate) {
  if (templates == nullptr || lengths == nullptr || candidate == nullptr || count == 0 ||
      count > 16384)
    return ID_PARAMETER;
  int32_t n = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (CheckTemplate(templates[i], lengths[i], n) != ID_OK) return ID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  Notify({20});
  uint32_t best = 0;
  // Starting at -1 lets the first template win even with a score of 0, so best is always a real
  // position. Scores 4, 9, 9 give position 1, the earlier of the equals.
  int32_t bestScore = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t s = Score(probe, probeLength, templates[i], lengths[i]);
    if (s > bestScore) {
      bestScore = s;
      best = i;
    }
  }
  Notify({60});
  std::memset(candidate, 0, sizeof *candidate);
  // There is no user ID here, so the position in templates is returned as decimal text: position 1
  // becomes "1". The candidate is filled in for ID_NO_MATCH as well.
  const std::string id = std::to_string(best);
  std::strncpy(candidate->szUserID, id.c_str(), sizeof candidate->szUserID - 1);
  candidate->nScore = bestScore;
  // Testing the best alone is enough: the limit depends on the probe only, so if the highest score
  // misses it, all the others do too.
  const bool match = Matches(probe, probeLength, templates[best], lengths[best]);
  Notify({80});
  return match ? ID_MATCH : ID_NO_MATCH;
}

int32_t ILib1ToN::DoTemplatesMatch(uint32_t group, const unsigned char* templates, uint32_t count) {
  {
    // The lock covers only the group lookup; the comparisons below read the caller's memory alone.
    std::lock_guard<std::recursive_mutex> lock(g_Lock);
    if (FindGroup(group) == nullptr) return ID_GROUP_DOES_NOT_EXIST;
  }
  if (templates == nullptr) return ID_PARAMETER;
  // Compares neighbours only: three templates are tested as 0-1 and 1-2, not 0-2. A count of 0 or
  // 1 has no pair and succeeds.
  for (uint32_t i = 1; i < count; ++i) {
    const unsigned char* a = templates + size_t(i - 1) * kSlotSize;
    const unsigned char* b = templates + size_t(i) * kSlotSize;
    if (!Matches(a, SlotRecordLength(a), b, SlotRecordLength(b))) return ID_INSTANCES_DO_NOT_MATCH;
  }
  return ID_OK;
}

int32_t ILib1ToN::CheckTemplate(const unsigned char* record, uint32_t length, int32_t& minutiae) {
  minutiae = -1;
  // The length test must come before the reads, as byte 29 is the last one used. Whether the
  // minutiae fit the record is left to Minutiae, so ID_OK here does not mean they can be read.
  if (record == nullptr || length < 30 || std::memcmp(record, "FMR", 3) != 0) return ID_PARAMETER;
  minutiae = record[29];
  return ID_OK;
}

// The groups stay: they go only with DeleteDB, ResetForTest or the process.
int32_t ILib1ToN::ReleaseMemForStaticFuncs() { return ID_OK; }

int32_t ILib1ToN::SetIDParameters(_K600_SENSOR_TYPE, IDParameters* parameters) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  // Tested before the pointer, so a null argument without a file service gives ID_FS, not
  // ID_PARAMETER.
  if (!g_bFileService) return ID_FS;
  if (parameters == nullptr) return ID_PARAMETER;
  g_IDParameters = *parameters;
  return ID_OK;
}

int32_t ILib1ToN::GetIDParameters(IDParameters* parameters) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  if (!g_bFileService) return ID_FS;
  if (parameters == nullptr) return ID_PARAMETER;
  *parameters = g_IDParameters;
  return ID_OK;
}

int32_t ILib1ToN::SetSecurityParameters(IDSecurityParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  g_Security = *p;
  return ID_OK;
}

int32_t ILib1ToN::GetSecurityParameters(IDSecurityParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  *p = g_Security;
  return ID_OK;
}

int32_t ILib1ToN::SetConfigParameters(IDConfigParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  g_Config = *p;
  return ID_OK;
}

int32_t ILib1ToN::GetConfigParameters(IDConfigParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  *p = g_Config;
  return ID_OK;
}

int32_t ILib1ToN::VerifyUser_MultiFinger(uint32_t group, const char* userId, uint32_t finger,
                                         const unsigned char* probe, uint32_t probeLength,
                                         IDMatchCandidate* candidate) {
  if (candidate == nullptr) return ID_PARAMETER;
  int32_t score = 0;
  // With anyFinger true the given finger does not narrow the search; the local copy receives the
  // finger that matched.
  const int32_t rc = VerifyUser(group, userId, finger, probe, probeLength, score, true);
  IDEmptyCandidate(*candidate);
  // A null userId cannot get here, since VerifyUser returns ID_PARAMETER for it. In the other
  // cases the candidate is still emptied.
  if (rc == ID_MATCH) {
    std::strncpy(candidate->szUserID, userId, sizeof candidate->szUserID - 1);
    candidate->nFinger = static_cast<int32_t>(finger);
    candidate->nScore = score;
  }
  return rc;
}

int32_t ILib1ToN::GetUserByLogicalIndex(uint32_t group, int16_t index, char* userId,
                                        uint32_t& finger, uint32_t& instances,
                                        unsigned char* templates) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  Group* g = FindGroup(group);
  if (g == nullptr) return ID_GROUP_DOES_NOT_EXIST;
  auto* r = RecordAt(*g, index);
  if (r == nullptr || userId == nullptr || templates == nullptr) return ID_RECORD_NOT_FOUND;
  CopyUserId(userId, r->first.first);
  finger = r->first.second;
  instances = static_cast<uint32_t>(r->second.size());
  // The stride is the size GetNumberOfInstancesPerUserRecord reports, so a buffer of its instances
  // x that size is large enough: EnrollTemplate stores no more instances than the group allows.
  WriteTemplates(r->second, IDMax378TemplateSize(g->flags), templates);
  return ID_OK;
}

int32_t ILib1ToN::GetTemplatesByUser(uint32_t group, const char* userId, uint32_t finger,
                                     uint32_t& instances, unsigned char* templates) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  Group* g = FindGroup(group);
  if (g == nullptr) return ID_GROUP_DOES_NOT_EXIST;
  if (userId == nullptr || templates == nullptr) return ID_PARAMETER;
  auto it = g->records.find({userId, finger});
  if (it == g->records.end()) return ID_USER_UNKNOWN;
  instances = static_cast<uint32_t>(it->second.size());
  WriteTemplates(it->second, IDMax378TemplateSize(g->flags), templates);
  return ID_OK;
}

namespace {
void FillMetrics(uint32_t id, const Group& g, IDDBMetrics& m) {
  m.nGroupID = id;
  m.nUsers = g.users;
  m.nFingersPerUser = g.fingers;
  m.nInstancesPerFinger = g.instances;
  m.nFlags = g.flags;
  // The map serves as a set: a user with three fingers is three records but one enrolled user.
  std::map<std::string, int> users;
  for (auto& entry : g.records) users[entry.first.first] = 1;
  m.nEnrolledUsers = static_cast<uint32_t>(users.size());
  m.nEnrolledRecords = static_cast<uint32_t>(g.records.size());
  m.nReserved = 0xFFFFFFFF;
}
}  // namespace

int32_t ILib1ToN::GetDBMetrics(IDDBMetrics& metrics) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  Group* g = FindGroup(metrics.nGroupID);
  if (g == nullptr) return ID_GROUP_DOES_NOT_EXIST;
  // nGroupID is the input that selects the group; it is passed by value, so filling the same
  // structure cannot disturb it.
  FillMetrics(metrics.nGroupID, *g, metrics);
  return ID_OK;
}

int32_t ILib1ToN::GetDBFlags(uint32_t group, uint32_t& flags) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  Group* g = FindGroup(group);
  if (g == nullptr) return ID_GROUP_DOES_NOT_EXIST;
  flags = g->flags;
  return ID_OK;
}

int32_t ILib1ToN::GetNumberOfInstancesPerUserRecord(uint32_t group, uint32_t& instances,
                                                    uint32_t& largestTemplate) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  Group* g = FindGroup(group);
  if (g == nullptr) return ID_GROUP_DOES_NOT_EXIST;
  // The group's limit per finger, not what a given user has enrolled, so a buffer sized from it
  // fits any record.
  instances = g->instances;
  largestTemplate = IDMax378TemplateSize(g->flags);
  return ID_OK;
}

IDDBMetrics** ILib1ToN::GetActiveGroupsDBMetrics() {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  if (g_Groups.empty()) return nullptr;
  // One entry more than there are groups, for the null that ReleaseGroupDBMetricRecords walks to.
  // The entries are copies and do not follow later changes.
  IDDBMetrics** list = new IDDBMetrics*[g_Groups.size() + 1];
  size_t i = 0;
  for (auto& entry : g_Groups) {
    list[i] = new IDDBMetrics{};
    FillMetrics(entry.first, entry.second, *list[i]);
    ++i;
  }
  list[i] = nullptr;
  return list;
}

void ILib1ToN::ReleaseGroupDBMetricRecords(IDDBMetrics** list) {
  if (list == nullptr) return;
  // Frees the entries first, as the array holding their pointers is needed to reach them.
  for (IDDBMetrics** p = list; *p != nullptr; ++p) delete *p;
  delete[] list;
}

int32_t ILib1ToN::GetTotalNumberOfGroups(uint32_t& count) {
  std::lock_guard<std::recursive_mutex> lock(g_Lock);
  count = static_cast<uint32_t>(g_Groups.size());
  return ID_OK;
}

int32_t ILib1ToN::GetMatchScore(const unsigned char* a, uint32_t aLength, const unsigned char* b,
                                uint32_t bLength, int32_t& score) {
  // The raw count, without the half-share rule of Matches. Records that cannot be read also give
  // ID_OK, with a score of 0.
  score = Score(a, aLength, b, bLength);
  return ID_OK;
}
