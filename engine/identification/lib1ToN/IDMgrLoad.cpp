// Loading a group of the own back end for search: its directory and tables opened, and every
// active record's 1:N templates spread over engine members.
#include <algorithm>
#include <cstring>

#include "engine/identification/lib1ToN/IDMgr.h"

namespace {
constexpr uint32_t kMemberMemory = 0x01000000;  // 16 MiB a member
constexpr uint16_t kMaxFeaturesPerTemplate = 500;
constexpr uint16_t kMaxFeaturesPerUser = 250;
constexpr uint16_t kMinPairStrength = 2;
}  // namespace

void IDMgr::Unload() {
  // The tables read their counts from the directory: they go first.
  delete m_p1ToNTable;
  m_p1ToNTable = nullptr;
  delete m_p378Table;
  m_p378Table = nullptr;
  delete m_pDirectory;
  m_pDirectory = nullptr;
  if (m_ppOneToN != nullptr)
    for (uint32_t k = 0; k < m_nEngines; ++k)
      if (m_ppOneToN[k] != nullptr) IOpalOneToN::DestroyMember(m_ppOneToN[k]);
  delete[] m_ppOneToN;
  m_ppOneToN = nullptr;
  delete[] m_pCandidateListSizes;
  m_pCandidateListSizes = nullptr;
  m_nTemplatesPerEngine = 0;
  m_n1ToNTemplates = 0;
  m_nEngines = 0;
  m_nLoadedGroupID = -1;
}

int32_t IDMgr::SetGroupID(uint32_t group) {
  // A load asked for replaces one that was waiting for the disk.
  Unload();
  m_nReloadGroupID = -1;
  m_bLoadUnread = false;
  if (IDStale()) return ID_FILE;
  void* payload = nullptr;
  IIDEventNotify* notifier = IDMgrHelper::GetNotifier(payload);

  IDGroupFiles files;
  // A damaged group is refused as damaged (13) before anything is sized from it; a file that
  // cannot be read is the disk's failure (21), not a missing group.
  const int32_t opened = IDMgrHelper::OpenGroupFiles(group, kIDTable378 | kIDTable1ToN, files);
  if (opened != ID_OK) return LoadFailed(opened);
  // Records whose stored bytes fail their checks stay out of the members.
  const int32_t checked =
      IDMgrHelper::CheckRecordsAtLoad(*files.directory, {files.table378.get(), files.table1ToN.get()});
  if (checked != ID_OK) return LoadFailed(checked);
  const uint64_t templates = files.directory->GetTotalNumEnrollTemplates();
  const bool verifyOnly = (files.directory->GetFlags() & kIDFlagVerifyOnly) != 0;
  // The members' sizes come first: a load that cannot form them keeps nothing open.
  const uint32_t e = files.directory->GetNumEnrollsPerFinger();
  uint32_t perMember = 0;
  if (!verifyOnly) {
    if (e == 0 || templates > UINT32_MAX) return ID_INTERNAL;
    perMember = m_ConfigParameters.nWords[0] / e * e;
    if (perMember == 0) return ID_INTERNAL;
  }
  m_pDirectory = files.directory.release();
  m_p378Table = files.table378.release();
  if (verifyOnly) {
    // Verification and queries only: identification answers 26.
    m_nLoadedGroupID = int32_t(group);
    return ID_OK;
  }
  m_p1ToNTable = files.table1ToN.release();

  const uint32_t T = uint32_t(templates);
  const std::vector<uint32_t> sizes = IDCandidateListSizes(T, perMember, m_SecurityParameters.nWords[1]);
  const uint32_t M = uint32_t(sizes.size());
  m_ppOneToN = new IOpalOneToN*[M > 0 ? M : 1]();
  m_pCandidateListSizes = new uint32_t[M > 0 ? M : 1]();
  m_nEngines = M;
  m_nTemplatesPerEngine = perMember;
  m_n1ToNTemplates = T;
  uint32_t remaining = T;
  for (uint32_t m = 0; m < M; ++m) {
    m_ppOneToN[m] = IOpalOneToN::GetNewMember();
    if (m_ppOneToN[m] == nullptr) {
      Unload();
      return ID_INTERNAL;
    }
    const uint32_t cap = std::min(remaining, perMember);
    m_pCandidateListSizes[m] = sizes[m];
    L1NInit init;
    std::memset(&init, 0, sizeof init);
    init.maxAvailableMemory = kMemberMemory;
    init.maxTemplates = cap;
    init.maxEnrollmentsPerUser = uint8_t(e);
    init.maxFeaturesPerTemplate = kMaxFeaturesPerTemplate;
    init.maxFeaturesPerUser = kMaxFeaturesPerUser;
    init.maxRotationAngle = uint16_t(m_SecurityParameters.nWords[0]);
    init.minPairStrength = kMinPairStrength;
    init.debugLevel = 0;
    init.candidateListSize = sizes[m];
    if (m_ppOneToN[m]->InitEnrollment(&init) != 0) {
      Unload();
      return ID_INTERNAL;
    }
    remaining -= cap;
  }

  const IDDirectory::ActiveList active = m_pDirectory->GetActiveRecords();
  const uint32_t A = uint32_t(active.size());
  const uint32_t step = std::max(A / 100, 1u);
  for (uint32_t k = 0; k < A; ++k) {
    const uint32_t r = active[k].first;
    const IDInstanceList* instances = m_p1ToNTable->GetFingerByIndex(r);
    if (instances == nullptr) {
      Unload();
      return LoadFailed(ID_INTERNAL);  // the record cannot be read: the disk failed
    }
    // Records are given out by their templates, so a member never holds more than its cap.
    const uint64_t member = uint64_t(r) * e / perMember;
    bool ok = member < M;
    for (size_t i = 0; ok && i < instances->size(); ++i) {
      const std::vector<unsigned char>& tpl = (*instances)[i];
      ok = m_ppOneToN[member]->EnrollL1N(tpl.data(), tpl.size(), r) == 0;
    }
    // The record's buffers go whether or not every template enrolled.
    m_p1ToNTable->ClearInstanceRecord();
    if (!ok) {
      Unload();
      return ID_INTERNAL;
    }
    if (notifier != nullptr && k % step == 0) notifier->NotifyStatus(k, uint32_t(uint64_t(k) * 100 / A), payload);
  }
  m_nLoadedGroupID = int32_t(group);
  return ID_OK;
}
