/*
 * Keeps the manager's identification, security and configuration parameters and shares the
 * security settings out to the engine members that hold the loaded templates. The constructor
 * starts from copies of the helper's global sets, and the setters then change this object's
 * copies. New identification parameters also replace the security parameters, and each accepted
 * security set recomputes every member's candidate list size from the templates that member holds.
 */
#include "engine/identification/lib1ToN/IDMgr.h"

#include <algorithm>
#include <cstring>

#include "engine/identification/lib1ToN/IDDefaultParams.h"

IDMgr* g_p12N = nullptr;

std::vector<uint32_t> IDCandidateListSizes(uint32_t templates, uint32_t perMember, uint32_t word1) {
  std::vector<uint32_t> sizes;
  // With zero templates a member, remaining would never shrink and the loop below would not end.
  if (perMember == 0) return sizes;
  for (uint32_t remaining = templates; remaining > 0;) {
    const uint32_t n = std::min(remaining, perMember);
    remaining -= n;
    // Takes word1 hundredths of the member's templates, rounded to nearest, in 64 bits so the
    // product cannot overflow. 2500 templates at 1000 a member with word1 10 give 100, 100 and 50;
    // a member of 1005 gives 10100 / 100 = 101.
    const uint64_t size = (uint64_t(n) * word1 + 50) / 100;
    sizes.push_back(size < 2 ? 2 : size > UINT32_MAX ? UINT32_MAX : uint32_t(size));
  }
  return sizes;
}

IDMgr::IDMgr(_K600_SENSOR_TYPE sensor, IFileService* files) : m_SensorType(sensor), m_pFileService(files) {
  std::memset(m_strPath, 0, sizeof m_strPath);
  // The manager's file service replaces the helper's.
  IDMgrHelper::SetFileService(sensor, files);
  m_IDParameters = IDMgrHelper::g_IDParameters;
  m_SecurityParameters = IDMgrHelper::g_SecurityParameters;
  m_ConfigParameters = IDMgrHelper::g_ConfigParameters;
}

IDMgr::~IDMgr() { Unload(); }

// Takes ownership of the array and its members, so the array must come from new[]. The old members
// are destroyed first, while m_nEngines still counts them. The list sizes start at 0 until
// SetSecurityParameters fills them.
void IDMgr::AttachMembersForTest(IOpalOneToN** members, uint32_t count, uint32_t templates, uint32_t perMember) {
  if (m_ppOneToN != nullptr)
    for (uint32_t k = 0; k < m_nEngines; ++k)
      if (m_ppOneToN[k] != nullptr) IOpalOneToN::DestroyMember(m_ppOneToN[k]);
  delete[] m_ppOneToN;
  delete[] m_pCandidateListSizes;
  m_ppOneToN = members;
  m_nEngines = count;
  m_pCandidateListSizes = new uint32_t[count > 0 ? count : 1]();
  m_n1ToNTemplates = templates;
  m_nTemplatesPerEngine = perMember;
}

int32_t IDMgr::SetRootPath(const char* root) { return IDMgrHelper::SetRootFolder(root); }

int32_t IDMgr::GetCurrentlyLoadedGroupID(uint32_t& group) {
  // A stale state answers ID_FILE and leaves group as it was.
  if (IDStale()) return ID_FILE;
  return LoadedGroupID(group);
}

int32_t IDMgr::SetIDParameters(_K600_SENSOR_TYPE sensor, IDParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  m_IDParameters = *p;
  // The security set is derived from word 0 and replaces the one held, so a caller's own security
  // parameters must be set after this call.
  IDSecurityParameters security = IDDefaultParams::GetSecurityParameters(sensor, IDMgrHelper::kByFamily, p->nWords[0]);
  return SetSecurityParameters(&security);
}

int32_t IDMgr::GetIDParameters(IDParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  *p = m_IDParameters;
  return ID_OK;
}

int32_t IDMgr::SetSecurityParameters(IDSecurityParameters* p) {
  // Word 7 is the number of candidates an identification returns: none is no search.
  if (p == nullptr || p->nWords[7] == 0) return ID_PARAMETER;
  m_SecurityParameters = *p;
  // Without members the parameters are only stored.
  if (m_ppOneToN != nullptr && m_pCandidateListSizes != nullptr) {
    const std::vector<uint32_t> sizes = IDCandidateListSizes(m_n1ToNTemplates, m_nTemplatesPerEngine, p->nWords[1]);
    for (uint32_t k = 0; k < m_nEngines; ++k) {
      // A member past the loaded templates still gets the smallest list.
      const uint32_t size = k < sizes.size() ? sizes[k] : 2;
      // The size is recorded even where the member is null. With 1500 templates, 1000 a member and
      // three members, sizes has two entries and the third member gets 2.
      m_pCandidateListSizes[k] = size;
      if (m_ppOneToN[k] != nullptr) m_ppOneToN[k]->SetCandidateListSize(size);
    }
  }
  return ID_OK;
}

int32_t IDMgr::GetSecurityParameters(IDSecurityParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  *p = m_SecurityParameters;
  return ID_OK;
}

int32_t IDMgr::SetConfigParameters(IDConfigParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  // A member's capacity changes only at the next group load.
  m_ConfigParameters = *p;
  return ID_OK;
}

int32_t IDMgr::GetConfigParameters(IDConfigParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  *p = m_ConfigParameters;
  return ID_OK;
}
