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
                                       uint32_t fingers, uint32_t instances);
  // The table of a new group, with notifications 3 and 4; the flags change nothing on disk.
  static bool CreateTables(const IDDirectory& directory, uint32_t group);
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
};
