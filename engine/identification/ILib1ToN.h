// The identification database's one entry point. The static operations route every call to
// the helper of the right back end: by the group's flags, by the back end of the last
// GetInterface, or to both (the own helper first). ILib1ToN is also the abstract base of the
// two managers, each holding one loaded group. Results are IDStatus codes, 0 for success.
//
// Nothing is locked: the caller runs every database operation on one thread.
#pragma once

#include <cstdint>

#include "engine/identification/lib1ToN/IDTypes.h"
#include "engine/runtime/sensor_lines.h"

class IDMgr;
class TarnicIDMgr;
// The back end of the last GetInterface (true: the matcher back end); it routes every
// operation that names no group. The managers are created on demand by GetInterface.
extern bool g_UseTarnicOneToN;
extern IDMgr* g_p12N;
extern TarnicIDMgr* g_p12NTarnic;

class ILib1ToN {
 public:
  static constexpr uint32_t kSlotSize = 2048;

  virtual ~ILib1ToN() = default;
  // Back-end operations.
  virtual int32_t SetGroupID(uint32_t group) = 0;
  // 17 when no group is loaded.
  virtual int32_t GetCurrentlyLoadedGroupID(uint32_t& group) = 0;
  // 5 with candidates best first, 6 when none matches.
  virtual int32_t Identify(const unsigned char* probe, uint32_t probeLength,
                           IDMatchCandidate* candidates, uint32_t& count) = 0;
  virtual int32_t IdentifyInternal(const unsigned char* probe, uint32_t probeLength,
                                   IDMatchCandidate** first, IDMatchCandidate** second,
                                   IDMatchCandidate** third, uint32_t& firstCount,
                                   uint32_t& secondCount, uint32_t& thirdCount) = 0;
  // userId receives at most 32 bytes.
  virtual int32_t GetUserHeaderByLogicalIndex(int16_t index, char* userId, uint32_t& finger,
                                              uint32_t& instances) = 0;
  virtual int32_t GetTotalNumberOfRecords(uint32_t& count) = 0;
  virtual int32_t Flush() = 0;

  // The manager of the group's back end (created when there is none; an existing one is
  // returned unchanged), or null, with nothing changed, when the group's flags cannot be read.
  static ILib1ToN* GetInterface(_K600_SENSOR_TYPE sensor, IFileService* files, uint32_t group);
  // Deletes the manager of the last choice only; false when there is none.
  static bool Destroy();
  // The group's flags read by last choice; matcher gets bit 0x10. Its failure code as is.
  static int32_t GetDBFlagForGroup(uint32_t group, bool& matcher);

  static int32_t SetFileService(_K600_SENSOR_TYPE sensor, IFileService* files);
  // Holds the root for this process until it is released (25 at once, nothing written, when
  // another process holds it) and reads its groups, finishing what a kill left.
  static int32_t SetRootPath(const char* folder);
  static int32_t SetNotifier(IIDEventNotify* notifier, void* payload);
  // Empties the group cache and lets the root go.
  static int32_t ReleaseMemForStaticFuncs();
  static int32_t SetIDParameters(_K600_SENSOR_TYPE sensor, IDParameters* parameters);
  static int32_t GetIDParameters(IDParameters* parameters);
  static int32_t SetSecurityParameters(IDSecurityParameters* parameters);
  static int32_t GetSecurityParameters(IDSecurityParameters* parameters);
  static int32_t SetConfigParameters(IDConfigParameters* parameters);
  static int32_t GetConfigParameters(IDConfigParameters* parameters);
  static int32_t VerifyUser_MultiFinger(uint32_t group, const char* userId, uint32_t finger,
                                        const unsigned char* probe, uint32_t probeLength,
                                        IDMatchCandidate* candidate);
  // Templates at a stride of the group's largest template size (GetNumberOfInstancesPerUserRecord
  // sizes the buffer: instances x that size); userId receives at most 32 bytes.
  static int32_t GetUserByLogicalIndex(uint32_t group, int16_t index, char* userId,
                                       uint32_t& finger, uint32_t& instances,
                                       unsigned char* templates);
  static int32_t GetTemplatesByUser(uint32_t group, const char* userId, uint32_t finger,
                                    uint32_t& instances, unsigned char* templates);
  static int32_t GetDBMetrics(IDDBMetrics& metrics);
  static int32_t GetDBFlags(uint32_t group, uint32_t& flags);
  static int32_t GetNumberOfInstancesPerUserRecord(uint32_t group, uint32_t& instances,
                                                   uint32_t& largestTemplate);
  // A null-terminated list of every cached group's metrics (empty, not null, for none); null
  // without a file service. The caller gives it back to ReleaseGroupDBMetricRecords.
  static IDDBMetrics** GetActiveGroupsDBMetrics();
  static int32_t ReleaseGroupDBMetricRecords(IDDBMetrics** list);
  // -1 and 19 without a file service.
  static int32_t GetTotalNumberOfGroups(int32_t& count);
  static int32_t GetMatchScore(const unsigned char* a, uint32_t aLength, const unsigned char* b,
                               uint32_t bLength, int32_t& score);
  static int32_t CreateDB(uint32_t group, uint32_t users, uint32_t fingersPerUser,
                          uint32_t instancesPerFinger, uint32_t flags);
  static int32_t DeleteDB(uint32_t group);
  static int32_t ValidateBeforeEnrollment(uint32_t group, uint32_t instances, uint32_t finger,
                                          const char* userId);
  // Templates in 2048-byte slots; flush is false for host-stored templates.
  static int32_t EnrollTemplate(uint32_t group, const unsigned char* templates, uint32_t count,
                                uint32_t finger, const char* userId, bool flush);
  static int32_t DeleteUser(uint32_t group, const char* userId);
  static int32_t DeleteUserFinger(uint32_t group, const char* userId, uint32_t finger);
  static int32_t VerifyUserExists(uint32_t group, const char* userId, uint32_t finger, bool anyFinger);
  static int32_t VerifyUser(uint32_t group, const char* userId, uint32_t& finger,
                            const unsigned char* probe, uint32_t probeLength, int32_t& score,
                            bool anyFinger);
  static int32_t GetMatchCandidate(const unsigned char* probe, uint32_t probeLength,
                                   const unsigned char* const* templates, const uint32_t* lengths,
                                   uint32_t count, IDMatchCandidate* candidate);
  // templates holds count 2048-byte slots.
  static int32_t DoTemplatesMatch(uint32_t group, const unsigned char* templates, uint32_t count);
  // 0 and the minutiae count (byte 29) for an "FMR" record of at least 30 bytes; 11 and -1
  // otherwise.
  static int32_t CheckTemplate(const unsigned char* record, uint32_t length, int32_t& minutiae);

  // Test-only: both managers deleted, both helpers and the last choice as in a fresh process.
  // Not exported.
  static void ResetForTest();
};
