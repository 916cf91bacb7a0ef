// The matcher back end's helper: the shared helper body over the proprietary record table.
#pragma once

#include "engine/identification/lib1ToN/IDMgrHelper.h"

class TarnicIDMgrHelper : public IDMgrHelperCommon<TarnicIDMgrHelper, TarnicIDMgr> {
 public:
  typedef TarnicIDMgr Manager;
  static Manager* Instance() { return g_p12NTarnic; }
  static constexpr bool kByFamily = true;
  static constexpr bool kMatcherSide = true;
  static const uint32_t kDeleteSteps[6][2];

  static int32_t ReleaseTarnicIDMgrHelper() { return ReleaseGroupIDDirHdrRecs(); }
  static uint64_t Demand(uint32_t users, uint32_t fingers, uint32_t instances, uint32_t flags);
  static bool CreateTarnicPropRecordDB(IDTarnicPropRecordTable* table, uint32_t group, uint32_t users,
                                       uint32_t fingers, uint32_t instances, IDFolder where = IDFolder::Set);
  // The table of a new group, with notifications 3 and 4; the flags change nothing on disk.
  static bool CreateTables(const IDDirectory& directory, uint32_t group, IDFolder where = IDFolder::Set);
  // The bytes of one record of the record table (and 0: no 1:N table).
  static void RecordBytes(const IDDirectory& directory, uint64_t& templates, uint64_t& oneToN);
  // View 0 of a user record of `length` bytes as an ANSI-378 record into ansi, which holds
  // kANSISlot bytes; size (may be null) gets its length. 14 for a null pointer, 21 when the
  // matcher does not start, 11 when the view or the header cannot be read or the record does
  // not fit (nothing is written then). The matcher is left initialised.
  static constexpr uint32_t kANSISlot = 2048;
  static int32_t PropRecordToANSI378(const unsigned char* record, uint32_t length, unsigned char* ansi,
                                     uint32_t* size = nullptr);

  static int32_t VerifyUser(uint32_t group, const char* userId, int32_t& finger, const unsigned char* probe,
                            uint32_t probeLength, int32_t& score, bool anyFinger);
  // The matcher back end has no multi-finger verification: always 21.
  static int32_t VerifyUser_MultiFinger(uint32_t group, const char* userId, int32_t excluded,
                                        const unsigned char* probe, uint32_t probeLength,
                                        IDMatchCandidate* candidate);
  static int32_t DoTemplatesMatch(const unsigned char* instances, uint32_t count);
  // Enrolment of one finger's instances (2048-byte slots) and deletion of users' fingers.
  static int32_t ValidateBeforeEnrollment(uint32_t group, uint32_t instances, uint32_t finger, const char* userId);
  static int32_t EnrollTemplate(uint32_t group, const unsigned char* templates, uint32_t instances, uint32_t finger,
                                const char* userId, bool flush);
  static int32_t DeleteUser(uint32_t group, const char* userId);
  static int32_t DeleteUserFinger(uint32_t group, const char* userId, uint32_t finger);
  // 0 and the transformed score, or 11 and 0 when the matcher fails.
  static int32_t GetMatchScore(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength,
                               int32_t& score);
  // The best of the templates as user id "<index>", finger -1.
  static int32_t GetMatchCandidate(const unsigned char* probe, uint32_t probeLength,
                                   const unsigned char* const* templates, const uint32_t* lengths, uint32_t count,
                                   IDMatchCandidate* candidate);
  // The best count of n templates (1 to 16384), scores and indices best first; equal scores
  // put the higher index first.
  static int32_t TarnicMatchWithGallery(const unsigned char* probe, uint32_t probeLength,
                                        const unsigned char* const* templates, const uint32_t* lengths, uint32_t n,
                                        uint32_t& count, int32_t* scores, uint32_t* indices);
  // The best 1:1 score of the probe against n stored user records, each converted back to
  // ANSI-378 as verification reads it: 0 and the score; 21 when a stored record does not
  // convert; 11 when the probe cannot be matched.
  static int32_t BestStoredScore(const unsigned char* probe, uint32_t probeLength,
                                 const unsigned char* const* records, const uint32_t* lengths, uint32_t n,
                                 int32_t& best);

  // Record queries and metrics: through the manager when it holds the group, from the files
  // otherwise (19 without a file service). Template output is instances x the group's largest
  // template size (GetNumberOfInstancesPerUserRecord) bytes; nothing is written past it.
  // 3 when the user (any finger) or the user-finger is enrolled, else 7.
  static int32_t VerifyUserExists(uint32_t group, const char* userId, uint32_t finger, bool anyFinger);
  // The enrolled record of that logical index (in-use slots counted in physical order from 0;
  // 18 for none); userId receives 32 bytes.
  static int32_t GetUserByLogicalIndex(uint32_t group, int16_t index, char* userId, int32_t& finger,
                                       uint32_t& instances, unsigned char* templates);
  // 7 when the user-finger is not enrolled.
  static int32_t GetTemplatesByUser(uint32_t group, const char* userId, uint32_t finger, uint32_t& instances,
                                    unsigned char* templates);
  // The group is the record's first word; the last word gets 0xFFFFFFFF.
  static int32_t GetDBMetrics(IDDBMetrics& metrics);
  // From the loaded directory or the group cache, never from a file (16 when neither knows it).
  static int32_t GetDBFlags(uint32_t group, uint32_t& flags);
  static int32_t GetNumberOfInstancesPerUserRecord(uint32_t group, uint32_t& instances, uint32_t& largest);
  // Every cached group's metrics as a null-terminated array of new records (empty, not null,
  // for an empty cache; null without a file service), given back to ReleaseGroupDBMetricRecords.
  static IDDBMetrics** GetActiveGroupsDBMetrics();
  static int32_t ReleaseGroupDBMetricRecords(IDDBMetrics** list);
  // count -1 unless 0 and the number of cached groups.
  static int32_t GetTotalNumberOfGroups(int32_t& count);
  // Diagnostic on standard output: the header, each record whose instances do not begin "FMR",
  // and the number of records failing VerifyInstanceRecord. False when the group cannot be read.
  static bool AnalyzeDataset(uint32_t group);
  // The first score below 20000 of instance j against j + 1 (j < count - 1), else 0xFFFFFFFF.
  static uint32_t VerifyInstanceRecord(const IDInstanceList& instances, uint32_t count);
  // Test-only: the score VerifyInstanceRecord uses (null: GetMatchScore).
  typedef int32_t (*MatchScoreFn)(const unsigned char*, uint32_t, const unsigned char*, uint32_t, int32_t&);
  static void SetMatchScoreForTest(MatchScoreFn fn);
  // Test-only: the conversion template output uses (null: PropRecordToANSI378).
  typedef int32_t (*ConvertFn)(const unsigned char*, uint32_t, unsigned char*, uint32_t*);
  static void SetConvertForTest(ConvertFn fn);
};

extern template class IDMgrHelperCommon<TarnicIDMgrHelper, TarnicIDMgr>;
