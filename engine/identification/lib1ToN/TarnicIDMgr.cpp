#include "engine/identification/lib1ToN/TarnicIDMgr.h"

#include <cstring>

#include "engine/identification/lib1ToN/IDDefaultParams.h"

TarnicIDMgr* g_p12NTarnic = nullptr;

TarnicIDMgr::TarnicIDMgr(_K600_SENSOR_TYPE sensor, IFileService* files) : m_SensorType(sensor), m_pFileService(files) {
  std::memset(m_strPath, 0, sizeof m_strPath);
  // The manager's file service replaces the helper's.
  TarnicIDMgrHelper::SetFileService(sensor, files);
  m_IDParameters = TarnicIDMgrHelper::g_IDParameters;
  m_SecurityParameters = TarnicIDMgrHelper::g_SecurityParameters;
  m_ConfigParameters = TarnicIDMgrHelper::g_ConfigParameters;
}

TarnicIDMgr::~TarnicIDMgr() { Unload(); }

int32_t TarnicIDMgr::SetRootPath(const char* root) { return TarnicIDMgrHelper::SetRootFolder(root); }

int32_t TarnicIDMgr::GetCurrentlyLoadedGroupID(uint32_t& group) {
  if (m_nLoadedGroupID < 0) return ID_DB_NOT_LOADED;
  group = uint32_t(m_nLoadedGroupID);
  return ID_OK;
}

int32_t TarnicIDMgr::Identify(const unsigned char*, uint32_t, IDMatchCandidate*, uint32_t& count) {
  count = 0;
  return ID_INTERNAL;
}

int32_t TarnicIDMgr::IdentifyInternal(const unsigned char*, uint32_t, IDMatchCandidate** first, IDMatchCandidate** second,
                                IDMatchCandidate** third, uint32_t& firstCount, uint32_t& secondCount,
                                uint32_t& thirdCount) {
  if (first != nullptr) *first = nullptr;
  if (second != nullptr) *second = nullptr;
  if (third != nullptr) *third = nullptr;
  firstCount = secondCount = thirdCount = 0;
  return ID_INTERNAL;
}

int32_t TarnicIDMgr::GetUserHeaderByLogicalIndex(int16_t, char*, uint32_t&, uint32_t&) { return ID_INTERNAL; }

int32_t TarnicIDMgr::GetTotalNumberOfRecords(uint32_t&) { return ID_INTERNAL; }

int32_t TarnicIDMgr::Flush() { return ID_INTERNAL; }

int32_t TarnicIDMgr::SetIDParameters(_K600_SENSOR_TYPE sensor, IDParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  m_IDParameters = *p;
  IDSecurityParameters security = IDDefaultParams::GetSecurityParameters(sensor, TarnicIDMgrHelper::kByFamily, p->nWords[0]);
  return SetSecurityParameters(&security);
}

int32_t TarnicIDMgr::GetIDParameters(IDParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  *p = m_IDParameters;
  return ID_OK;
}

int32_t TarnicIDMgr::SetSecurityParameters(IDSecurityParameters* p) {
  // Word 7 is the number of candidates an identification returns: none is no search.
  if (p == nullptr || p->nWords[7] == 0) return ID_PARAMETER;
  m_SecurityParameters = *p;
  return ID_OK;
}

int32_t TarnicIDMgr::GetSecurityParameters(IDSecurityParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  *p = m_SecurityParameters;
  return ID_OK;
}

int32_t TarnicIDMgr::SetConfigParameters(IDConfigParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  // A member's capacity changes only at the next group load.
  m_ConfigParameters = *p;
  return ID_OK;
}

int32_t TarnicIDMgr::GetConfigParameters(IDConfigParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  *p = m_ConfigParameters;
  return ID_OK;
}
