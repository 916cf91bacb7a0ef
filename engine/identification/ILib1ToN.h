// The identification database facade the engine's identification manager calls. Results are
// IDStatus codes, 0 for success.
#pragma once

#include <cstdint>

#include "engine/core/sensor_lines.h"
#include "engine/identification/lib1ToN/IDTypes.h"

class ILib1ToN {
 public:
  static constexpr uint32_t kSlotSize = 2048;

  virtual ~ILib1ToN() = default;
  // Back-end operations.
  virtual int32_t SetGroupID(uint32_t group) = 0;
  virtual int32_t GetCurrentlyLoadedGroupID(uint32_t& group) = 0;
  // 5 with candidates best first, 6 when none matches, 21 with no group loaded.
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

  static ILib1ToN* GetInterface(_K600_SENSOR_TYPE sensor, IFileService* files, uint32_t group);
  static bool Destroy();
  static int32_t SetFileService(_K600_SENSOR_TYPE sensor, IFileService* files);
  static int32_t SetRootPath(const char* folder);
  static int32_t SetNotifier(IIDEventNotify* notifier, void* payload);
  static int32_t ReleaseMemForStaticFuncs();
  // 19 without a file service, 11 for a null record.
  static int32_t SetIDParameters(_K600_SENSOR_TYPE sensor, IDParameters* parameters);
  static int32_t GetIDParameters(IDParameters* parameters);
  static int32_t SetSecurityParameters(IDSecurityParameters* parameters);
  static int32_t GetSecurityParameters(IDSecurityParameters* parameters);
  static int32_t SetConfigParameters(IDConfigParameters* parameters);
  static int32_t GetConfigParameters(IDConfigParameters* parameters);
  static int32_t VerifyUser_MultiFinger(uint32_t group, const char* userId, uint32_t finger,
                                        const unsigned char* probe, uint32_t probeLength,
                                        IDMatchCandidate* candidate);
  // Templates as ANSI-378 records at a stride of the group's largest template size; userId
  // receives at most 32 bytes.
  static int32_t GetUserByLogicalIndex(uint32_t group, int16_t index, char* userId,
                                       uint32_t& finger, uint32_t& instances,
                                       unsigned char* templates);
  static int32_t GetTemplatesByUser(uint32_t group, const char* userId, uint32_t finger,
                                    uint32_t& instances, unsigned char* templates);
  // 16 when the group does not exist.
  static int32_t GetDBMetrics(IDDBMetrics& metrics);
  static int32_t GetDBFlags(uint32_t group, uint32_t& flags);
  static int32_t GetNumberOfInstancesPerUserRecord(uint32_t group, uint32_t& instances,
                                                   uint32_t& largestTemplate);
  // A null-terminated list of every active group's metrics, or null when there is none.
  static IDDBMetrics** GetActiveGroupsDBMetrics();
  static void ReleaseGroupDBMetricRecords(IDDBMetrics** list);
  static int32_t GetTotalNumberOfGroups(uint32_t& count);
  static int32_t GetMatchScore(const unsigned char* a, uint32_t aLength, const unsigned char* b,
                               uint32_t bLength, int32_t& score);
  static int32_t CreateDB(uint32_t group, uint32_t users, uint32_t fingersPerUser,
                          uint32_t instancesPerFinger, uint32_t flags);
  static int32_t DeleteDB(uint32_t group);
  static int32_t ValidateBeforeEnrollment(uint32_t group, uint32_t instances, uint32_t finger,
                                          const char* userId);
  // Templates in 2048-byte slots; fromCapture is false for host-stored templates.
  static int32_t EnrollTemplate(uint32_t group, const unsigned char* templates, uint32_t count,
                                uint32_t finger, const char* userId, bool fromCapture);
  static int32_t DeleteUser(uint32_t group, const char* userId);
  static int32_t DeleteUserFinger(uint32_t group, const char* userId, uint32_t finger);
  static int32_t VerifyUserExists(uint32_t group, const char* userId, uint32_t finger, bool anyFinger);
  static int32_t VerifyUser(uint32_t group, const char* userId, uint32_t& finger,
                            const unsigned char* probe, uint32_t probeLength, int32_t& score,
                            bool anyFinger);
  static int32_t GetMatchCandidate(const unsigned char* probe, uint32_t probeLength,
                                   const unsigned char* const* templates, const uint32_t* lengths,
                                   uint32_t count, IDMatchCandidate* candidate);
  static int32_t DoTemplatesMatch(uint32_t group, const unsigned char* templates, uint32_t count);
  // 0 and the minutiae count (byte 29) for an "FMR" record; 11 and -1 otherwise.
  static int32_t CheckTemplate(const unsigned char* record, uint32_t length, int32_t& minutiae);

  // Test-only: the free bytes the stand-in reports for its folder, and a full reset.
  static void SetFreeSpaceForTest(uint64_t bytes);
  static void ResetForTest();
};
