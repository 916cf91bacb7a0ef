// The object face of the identification database, in a fixed slot order: outside callers
// obtain it through the exported QueryInterface and call it by slot.
#pragma once

#include <cstdint>

#include "engine/identification/lib1ToN/IDTypes.h"
#include "engine/runtime/sensor_lines.h"

// Declares the abstract operations on enrolled templates: setup and parameters, group creation and
// deletion, enrollment, verification, identification and metrics. It holds no state; an
// implementation keeps the loaded group between calls. Many methods name their group in the first
// argument, while the later ones, such as Identify and Flush, work on the loaded group, so Init or
// SetGroupID has to come first for those. Results come back through references and pointers beside
// an int32_t status. Adding, removing or reordering a virtual method shifts the slots behind it
// and breaks callers that were built against the old order.
class IQuintorOneToN {
 public:
  // Being virtual, it lets an object be deleted through this interface. It also takes its place at
  // the head of the slot order, so it can't be dropped or moved.
  virtual ~IQuintorOneToN() = default;
  // Loads the group when none is loaded; true when a group is loaded afterwards.
  virtual bool Init(_K600_SENSOR_TYPE sensor, IQuintorOneToN_FileService* files, uint32_t group) = 0;
  // Unloads the loaded group, if any; always true.
  virtual bool Destroy() = 0;
  virtual int32_t ReleaseMemForStaticFuncs() = 0;
  virtual int32_t SetFileService(_K600_SENSOR_TYPE sensor, IQuintorOneToN_FileService* files) = 0;
  virtual int32_t SetNotifier(IQuintorOneToN_IIDEventNotify* notifier, void* payload) = 0;
  virtual int32_t SetRootPath(const char* folder) = 0;
  // The pointer is not const, so an implementation may write to the caller's structure even in
  // this setter.
  virtual int32_t SetIDParameters(_K600_SENSOR_TYPE sensor, IDParameters* parameters) = 0;
  virtual int32_t GetIDParameters(IDParameters* parameters) = 0;
  virtual int32_t SetSecurityParameters(IDSecurityParameters* parameters) = 0;
  virtual int32_t GetSecurityParameters(IDSecurityParameters* parameters) = 0;
  virtual int32_t SetConfigParameters(IDConfigParameters* parameters) = 0;
  virtual int32_t GetConfigParameters(IDConfigParameters* parameters) = 0;
  // All five arguments are uint32_t, so swapped values compile silently. Their order matches the
  // first five words of _JZ50_DB_INIT_STRUCT.
  virtual int32_t CreateDB(uint32_t group, uint32_t users, uint32_t fingersPerUser,
                           uint32_t instancesPerFinger, uint32_t flags) = 0;
  virtual int32_t DeleteDB(uint32_t group) = 0;
  // The finger comes before the user id here and in EnrollTemplate, but after it in the delete and
  // verify methods.
  virtual int32_t ValidateBeforeEnrollment(uint32_t group, uint32_t instances, uint32_t finger,
                                           const char* userId) = 0;
  // The templates come as one flat buffer with a count and no lengths, so both sides must agree on
  // the distance between them.
  virtual int32_t EnrollTemplate(uint32_t group, const unsigned char* templates, uint32_t count,
                                 uint32_t finger, const char* userId, bool fromCapture) = 0;
  virtual int32_t DeleteUser(uint32_t group, const char* userId) = 0;
  virtual int32_t DeleteUserFinger(uint32_t group, const char* userId, uint32_t finger) = 0;
  virtual int32_t VerifyUser_MultiFinger(uint32_t group, const char* userId, uint32_t finger,
                                         const unsigned char* probe, uint32_t probeLength,
                                         IDMatchCandidate* candidate) = 0;
  virtual int32_t VerifyUserExists(uint32_t group, const char* userId, uint32_t finger,
                                   bool anyFinger) = 0;
  // The finger is a reference here, unlike in VerifyUser_MultiFinger, so the call may change it. A
  // caller that loops should set it again before each call.
  virtual int32_t VerifyUser(uint32_t group, const char* userId, uint32_t& finger,
                             const unsigned char* probe, uint32_t probeLength, int32_t& score,
                             bool anyFinger) = 0;
  // userId receives at most 32 bytes; templates at a stride of the group's largest size.
  virtual int32_t GetUserByLogicalIndex(uint32_t group, int16_t index, char* userId,
                                        uint32_t& finger, uint32_t& instances,
                                        unsigned char* templates) = 0;
  // No buffer size is passed, so the caller must provide room for all the instances beforehand.
  virtual int32_t GetTemplatesByUser(uint32_t group, const char* userId, uint32_t finger,
                                     uint32_t& instances, unsigned char* templates) = 0;
  virtual int32_t GetDBMetrics(IDDBMetrics& metrics) = 0;
  virtual int32_t GetDBFlags(uint32_t group, uint32_t& flags) = 0;
  // These two outputs give the room GetUserByLogicalIndex needs: 3 instances with a largest
  // template of 2048 bytes take 3 * 2048 = 6144 bytes.
  virtual int32_t GetNumberOfInstancesPerUserRecord(uint32_t group, uint32_t& instances,
                                                    uint32_t& largestTemplate) = 0;
  // A null-terminated list, or null; freed with ReleaseGroupDBMetricRecords.
  virtual IDDBMetrics** GetActiveGroupsDBMetrics() = 0;
  virtual int32_t ReleaseGroupDBMetricRecords(IDDBMetrics** list) = 0;
  virtual int32_t GetTotalNumberOfGroups(uint32_t& count) = 0;
  virtual int32_t GetMatchScore(const unsigned char* a, uint32_t aLength, const unsigned char* b,
                                uint32_t bLength, int32_t& score) = 0;
  // Here templates is an array of pointers with a parallel array of lengths, both count entries
  // long, unlike the flat buffer of DoTemplatesMatch.
  virtual int32_t GetMatchCandidate(const unsigned char* probe, uint32_t probeLength,
                                    const unsigned char* const* templates, const uint32_t* lengths,
                                    uint32_t count, IDMatchCandidate* candidate) = 0;
  virtual int32_t DoTemplatesMatch(uint32_t group, const unsigned char* templates, uint32_t count) = 0;
  virtual int32_t CheckTemplate(const unsigned char* record, uint32_t length, int32_t& minutiae) = 0;
  // The loaded group's own operations; 21 when no group is loaded.
  virtual int32_t SetGroupID(uint32_t group) = 0;
  virtual int32_t GetCurrentlyLoadedGroupID(uint32_t& group) = 0;
  // No separate capacity is passed for candidates, so the array's size must be agreed through
  // count or beforehand.
  virtual int32_t Identify(const unsigned char* probe, uint32_t probeLength,
                           IDMatchCandidate* candidates, uint32_t& count) = 0;
  // The three lists come back through double pointers, so the implementation chooses their
  // storage, while Identify works with an array the caller supplies.
  virtual int32_t IdentifyInternal(const unsigned char* probe, uint32_t probeLength,
                                   IDMatchCandidate** first, IDMatchCandidate** second,
                                   IDMatchCandidate** third, uint32_t& firstCount,
                                   uint32_t& secondCount, uint32_t& thirdCount) = 0;
  // The index is 16 bits wide, but GetTotalNumberOfRecords counts in 32. A loop counter of 40000
  // would arrive here as -25536, so keep indices at or below 32767.
  virtual int32_t GetUserHeaderByLogicalIndex(int16_t index, char* userId, uint32_t& finger,
                                              uint32_t& instances) = 0;
  virtual int32_t GetTotalNumberOfRecords(uint32_t& count) = 0;
  virtual int32_t Flush() = 0;
};
