// Record queries, metrics and the integrity check of both back ends.
#include <cstring>

#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/IDMgrHelper.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgrHelper.h"

#define QUERY_STUBS(H)                                                                                          \
  int32_t H::VerifyUserExists(uint32_t, const char*, uint32_t, bool) { return ID_INTERNAL; }                   \
  int32_t H::GetUserByLogicalIndex(uint32_t, int16_t, char*, int32_t&, uint32_t&, unsigned char*) {           \
    return ID_INTERNAL;                                                                                         \
  }                                                                                                             \
  int32_t H::GetTemplatesByUser(uint32_t, const char*, uint32_t, uint32_t&, unsigned char*) { return ID_INTERNAL; } \
  int32_t H::GetDBMetrics(IDDBMetrics&) { return ID_INTERNAL; }                                                \
  int32_t H::GetDBFlags(uint32_t, uint32_t&) { return ID_INTERNAL; }                                           \
  int32_t H::GetNumberOfInstancesPerUserRecord(uint32_t, uint32_t&, uint32_t&) { return ID_INTERNAL; }        \
  IDDBMetrics** H::GetActiveGroupsDBMetrics() { return nullptr; }                                               \
  int32_t H::ReleaseGroupDBMetricRecords(IDDBMetrics**) { return ID_INTERNAL; }                                \
  int32_t H::GetTotalNumberOfGroups(int32_t& count) {                                                          \
    count = -1;                                                                                                 \
    return ID_INTERNAL;                                                                                         \
  }                                                                                                             \
  bool H::AnalyzeDataset(uint32_t) { return false; }                                                           \
  uint32_t H::VerifyInstanceRecord(const IDInstanceList&, uint32_t) { return 0xFFFFFFFFu; }                    \
  void H::SetMatchScoreForTest(MatchScoreFn) {}

QUERY_STUBS(IDMgrHelper)
QUERY_STUBS(TarnicIDMgrHelper)
void TarnicIDMgrHelper::SetConvertForTest(ConvertFn) {}

#define MGR_STUBS(M)                                                                                            \
  int32_t M::VerifyUserExists(const char*, uint32_t, bool) { return ID_INTERNAL; }                             \
  int32_t M::GetUserByLogicalIndex(int16_t, char*, int32_t&, uint32_t&, unsigned char*) { return ID_INTERNAL; } \
  int32_t M::GetTemplatesByUser(const char*, uint32_t, uint32_t&, unsigned char*) { return ID_INTERNAL; }      \
  int32_t M::GetDBMetrics(IDDBMetrics&) { return ID_INTERNAL; }                                                \
  int32_t M::GetDBFlags(uint32_t&) { return ID_INTERNAL; }                                                     \
  int32_t M::GetNumberOfInstancesPerUserRecord(uint32_t&, uint32_t&) { return ID_INTERNAL; }                  \
  int32_t M::GetUserHeaderByLogicalIndex(int16_t, char*, uint32_t&, uint32_t&) { return ID_INTERNAL; }        \
  int32_t M::GetTotalNumberOfRecords(uint32_t&) { return ID_INTERNAL; }                                        \
  int32_t M::Flush() { return ID_INTERNAL; }

MGR_STUBS(IDMgr)
MGR_STUBS(TarnicIDMgr)
