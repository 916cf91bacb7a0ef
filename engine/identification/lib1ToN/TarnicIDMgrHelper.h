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
};
