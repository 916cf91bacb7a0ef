// The identification database's files as its loader reads them: a root written from the input
// into a folder of its own, then everything a caller does through the facade (the root set,
// every group listed and queried, loaded and searched, and optionally a user enrolled and
// deleted), with the properties a caller relies on checked as it goes.
//
// Input: one byte of choices, then files, each a name byte, a 3-byte little-endian length and
// that many bytes. Names 0 to 14 are the five files of groups 1 to 3 ("Set<g>/Dir.bin",
// "378Table.bin", "1ToNT.bin", "TarnicPropRecordTable.bin", "RecordCheck.bin"), 15
// "GroupDir.bin", 16 "GroupDir.tmp", 17 the probe (an ANSI-378 record) that searches and
// verifications use. A later file of a name replaces an earlier one. Choice bit 0 enrols the
// probe into each group that loads and searches again; bit 1 deletes the first listed user.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/identification/ILib1ToN.h"
#include "engine/runtime/FileServiceWin32.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr _K600_SENSOR_TYPE kSensor = _K600_SENSOR_TYPE::Tellis;
const char* const kGroupFiles[] = {"Dir.bin", "378Table.bin", "1ToNT.bin", "TarnicPropRecordTable.bin",
                                   "RecordCheck.bin"};
constexpr int kNames = 17, kProbe = 17;
FileServiceWin32* g_files = nullptr;

// A property a caller relies on does not hold: stop here, as a crash would.
void Require(bool holds) {
  if (!holds) __builtin_trap();
}

const std::string& Root() {
  static const std::string root = [] {
    char pattern[] = "/tmp/iddb-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return root;
}

std::string NameOf(int k) {
  if (k == 15) return "GroupDir.bin";
  if (k == 16) return "GroupDir.tmp";
  return "Set" + std::to_string(k / 5 + 1) + "/" + kGroupFiles[k % 5];
}

// The root holds exactly the input's files.
void LayOut(const std::map<int, std::vector<uint8_t>>& files) {
  for (int k = 0; k < kNames; ++k) std::remove((Root() + "/" + NameOf(k)).c_str());
  for (int g = 1; g <= 3; ++g) ::mkdir((Root() + "/Set" + std::to_string(g)).c_str(), 0700);
  for (const auto& f : files) {
    if (f.first >= kNames) continue;
    FILE* out = std::fopen((Root() + "/" + NameOf(f.first)).c_str(), "wb");
    if (out == nullptr) continue;
    if (!f.second.empty()) std::fwrite(f.second.data(), 1, f.second.size(), out);
    std::fclose(out);
  }
}

struct Listed {
  std::string id;
  uint32_t finger;
};

// Listings and lookups from the files (or the manager holding the group); with verify, the
// first listed user verified against the probe.
std::vector<Listed> Query(uint32_t group, const std::vector<uint8_t>& probe, bool verify) {
  std::vector<Listed> listed;
  uint32_t flags = 0, instances = 0, largest = 0;
  ILib1ToN::GetDBFlags(group, flags);
  IDDBMetrics metrics{};
  metrics.nGroupID = group;
  ILib1ToN::GetDBMetrics(metrics);
  if (ILib1ToN::GetNumberOfInstancesPerUserRecord(group, instances, largest) != ID_OK) return listed;
  // What a caller sizes its template buffer by is a size a group can have.
  Require(instances >= 1 && instances <= 255 && (largest == 512 || largest == 2048));
  // Exactly that much, so that a write past it is seen.
  std::vector<uint8_t> out(size_t(instances) * largest);
  for (int16_t i = 0; i < 64; ++i) {
    char id[32] = {};
    uint32_t finger = 0, n = 0;
    const int32_t rc = ILib1ToN::GetUserByLogicalIndex(group, i, id, finger, n, out.data());
    if (rc == ID_RECORD_NOT_FOUND || (rc != ID_OK && rc != ID_INTERNAL)) break;
    if (rc != ID_OK) continue;
    Require(n == instances && std::memchr(id, 0, sizeof id) != nullptr);
    listed.push_back({id, finger});
  }
  for (const Listed& l : listed) {
    uint32_t n = 0;
    if (ILib1ToN::GetTemplatesByUser(group, l.id.c_str(), l.finger, n, out.data()) == ID_OK) Require(n == instances);
    ILib1ToN::VerifyUserExists(group, l.id.c_str(), l.finger, false);
  }
  if (verify && !probe.empty() && !listed.empty()) {
    uint32_t finger = listed[0].finger;
    int32_t score = 0;
    ILib1ToN::VerifyUser(group, listed[0].id.c_str(), finger, probe.data(), uint32_t(probe.size()), score, true);
  }
  return listed;
}

void Search(ILib1ToN* mgr, const std::vector<uint8_t>& probe) {
  IDSecurityParameters s{};
  ILib1ToN::GetSecurityParameters(&s);
  std::vector<IDMatchCandidate> candidates(s.nWords[7] > 0 && s.nWords[7] < 64 ? s.nWords[7] : 1);
  if (!probe.empty()) {
    uint32_t count = uint32_t(candidates.size());
    const int32_t rc = mgr->Identify(probe.data(), uint32_t(probe.size()), candidates.data(), count);
    Require(count <= candidates.size());
    if (rc == ID_USER_FOUND) Require(std::memchr(candidates[0].szUserID, 0, sizeof candidates[0].szUserID) != nullptr);
  }
  uint32_t records = 0;
  mgr->GetTotalNumberOfRecords(records);
  for (int16_t i = 0; i < 64; ++i) {
    char id[32] = {};
    uint32_t finger = 0, n = 0;
    const int32_t rc = mgr->GetUserHeaderByLogicalIndex(i, id, finger, n);
    if (rc == ID_RECORD_NOT_FOUND || rc == ID_NOT_INITIALIZED) break;
  }
  mgr->Flush();
}

void Group(uint32_t group, uint8_t choices, const std::vector<uint8_t>& probe) {
  const std::vector<Listed> listed = Query(group, probe, true);
  ILib1ToN* mgr = ILib1ToN::GetInterface(kSensor, g_files, group);
  if (mgr == nullptr) return;
  uint32_t instances = 0, largest = 0;
  if (mgr->SetGroupID(group) == ID_OK) {
    Search(mgr, probe);
    Query(group, probe, false);
    if ((choices & 1) != 0 && !probe.empty() && probe.size() <= ILib1ToN::kSlotSize &&
        ILib1ToN::GetNumberOfInstancesPerUserRecord(group, instances, largest) == ID_OK) {
      std::vector<uint8_t> in(size_t(instances) * ILib1ToN::kSlotSize, 0);
      for (uint32_t i = 0; i < instances; ++i) std::memcpy(&in[size_t(ILib1ToN::kSlotSize) * i], probe.data(), probe.size());
      if (ILib1ToN::EnrollTemplate(group, in.data(), instances, 7, "fuzz", true) == ID_OK) Search(mgr, probe);
    }
  }
  ILib1ToN::Destroy();
  if ((choices & 2) != 0 && !listed.empty()) {
    ILib1ToN::DeleteUserFinger(group, listed[0].id.c_str(), listed[0].finger);
    Query(group, probe, false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FileServiceWin32* files = [] {
    fuzzsupport::QuietLibraryOutput();
    return g_files = new FileServiceWin32;
  }();
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t choices = data[0];
  std::map<int, std::vector<uint8_t>> parts;
  for (size_t at = 1; at + 4 <= size;) {
    const int name = data[at];
    const size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8 | size_t(data[at + 3]) << 16;
    at += 4;
    const size_t take = length < size - at ? length : size - at;
    parts[name].assign(data + at, data + at + take);
    at += take;
  }
  LayOut(parts);
  const auto probe = parts.find(kProbe);
  const std::vector<uint8_t> noProbe;
  const std::vector<uint8_t>& p = probe != parts.end() ? probe->second : noProbe;

  ILib1ToN::ResetForTest();
  ILib1ToN::SetFileService(kSensor, files);
  if (ILib1ToN::SetRootPath(Root().c_str()) == ID_OK) {
    int32_t count = 0;
    ILib1ToN::GetTotalNumberOfGroups(count);
    if (IDDBMetrics** list = ILib1ToN::GetActiveGroupsDBMetrics()) ILib1ToN::ReleaseGroupDBMetricRecords(list);
  }
  for (uint32_t group = 1; group <= 3; ++group) Group(group, choices, p);
  ILib1ToN::ReleaseMemForStaticFuncs();
  ILib1ToN::ResetForTest();
  return 0;
}
