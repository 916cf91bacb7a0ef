// The 1:N interface over the database facade, and the exported access to the engine's two
// object interfaces by their 24-byte ids.
#pragma once

#include <atomic>

#include "engine/core/IQuintorOneToN.h"
#include "engine/runtime/QNMemoryBase.h"
#include "engine/runtime/QuintorExport.h"

// A forward declaration is enough, since the class holds just a pointer to it; users of this
// header need not include the database's own.
class ILib1ToN;

// Adds no data of its own to an object, because its one member is static: creating or deleting an
// object neither loads nor unloads a group. The order for group-bound calls is Init, the calls,
// then Destroy, and Destroy must also come before an Init meant to switch to another group.
class QuintorOneToN : public IQuintorOneToN, public QN::MemoryBase_1 {
 public:
  QuintorOneToN() = default;
  ~QuintorOneToN() override = default;

  // False means that the group could not be loaded; the object remains usable for another attempt.
  bool Init(_K600_SENSOR_TYPE sensor, IQuintorOneToN_FileService* files, uint32_t group) override;
  // The result carries no information: it is true with or without a loaded group. The effect
  // reaches each object of this class, since they share the group.
  bool Destroy() override;
  int32_t ReleaseMemForStaticFuncs() override;
  int32_t SetFileService(_K600_SENSOR_TYPE sensor, IQuintorOneToN_FileService* files) override;
  int32_t SetNotifier(IQuintorOneToN_IIDEventNotify* notifier, void* payload) override;
  int32_t SetRootPath(const char* folder) override;
  int32_t SetIDParameters(_K600_SENSOR_TYPE sensor, IDParameters* parameters) override;
  int32_t GetIDParameters(IDParameters* parameters) override;
  int32_t SetSecurityParameters(IDSecurityParameters* parameters) override;
  int32_t GetSecurityParameters(IDSecurityParameters* parameters) override;
  int32_t SetConfigParameters(IDConfigParameters* parameters) override;
  int32_t GetConfigParameters(IDConfigParameters* parameters) override;
  // Takes an explicit group id and does not change which group is loaded; working on the new
  // database through the group-bound calls still takes an Init.
  int32_t CreateDB(uint32_t group, uint32_t users, uint32_t fingersPerUser,
                   uint32_t instancesPerFinger, uint32_t flags) override;
  int32_t DeleteDB(uint32_t group) override;
  int32_t ValidateBeforeEnrollment(uint32_t group, uint32_t instances, uint32_t finger,
                                   const char* userId) override;
  int32_t EnrollTemplate(uint32_t group, const unsigned char* templates, uint32_t count,
                         uint32_t finger, const char* userId, bool fromCapture) override;
  int32_t DeleteUser(uint32_t group, const char* userId) override;
  int32_t DeleteUserFinger(uint32_t group, const char* userId, uint32_t finger) override;
  int32_t VerifyUser_MultiFinger(uint32_t group, const char* userId, uint32_t finger,
                                 const unsigned char* probe, uint32_t probeLength,
                                 IDMatchCandidate* candidate) override;
  int32_t VerifyUserExists(uint32_t group, const char* userId, uint32_t finger,
                           bool anyFinger) override;
  int32_t VerifyUser(uint32_t group, const char* userId, uint32_t& finger,
                     const unsigned char* probe, uint32_t probeLength, int32_t& score,
                     bool anyFinger) override;
  // No buffer sizes are passed, so `userId` and `templates` must already have room for what the
  // database writes.
  int32_t GetUserByLogicalIndex(uint32_t group, int16_t index, char* userId, uint32_t& finger,
                                uint32_t& instances, unsigned char* templates) override;
  int32_t GetTemplatesByUser(uint32_t group, const char* userId, uint32_t finger,
                             uint32_t& instances, unsigned char* templates) override;
  int32_t GetDBMetrics(IDDBMetrics& metrics) override;
  int32_t GetDBFlags(uint32_t group, uint32_t& flags) override;
  int32_t GetNumberOfInstancesPerUserRecord(uint32_t group, uint32_t& instances,
                                            uint32_t& largestTemplate) override;
  IDDBMetrics** GetActiveGroupsDBMetrics() override;
  int32_t ReleaseGroupDBMetricRecords(IDDBMetrics** list) override;
  // `count` is unsigned while the database counts signed, so 0xFFFFFFFF has to be read as "could
  // not count" and not as a number of groups.
  int32_t GetTotalNumberOfGroups(uint32_t& count) override;
  int32_t GetMatchScore(const unsigned char* a, uint32_t aLength, const unsigned char* b,
                        uint32_t bLength, int32_t& score) override;
  int32_t GetMatchCandidate(const unsigned char* probe, uint32_t probeLength,
                            const unsigned char* const* templates, const uint32_t* lengths,
                            uint32_t count, IDMatchCandidate* candidate) override;
  int32_t DoTemplatesMatch(uint32_t group, const unsigned char* templates, uint32_t count) override;
  int32_t CheckTemplate(const unsigned char* record, uint32_t length, int32_t& minutiae) override;
  // From here to Flush the calls need a loaded group. Without one they return ID_NO_GROUP_LOADED
  // and leave their output arguments unwritten.
  int32_t SetGroupID(uint32_t group) override;
  int32_t GetCurrentlyLoadedGroupID(uint32_t& group) override;
  int32_t Identify(const unsigned char* probe, uint32_t probeLength, IDMatchCandidate* candidates,
                   uint32_t& count) override;
  // Fills three candidate lists, each with its own count, where Identify has a single one; the
  // lists come back through pointers to pointers, not in an array the caller supplies.
  int32_t IdentifyInternal(const unsigned char* probe, uint32_t probeLength,
                           IDMatchCandidate** first, IDMatchCandidate** second,
                           IDMatchCandidate** third, uint32_t& firstCount, uint32_t& secondCount,
                           uint32_t& thirdCount) override;
  int32_t GetUserHeaderByLogicalIndex(int16_t index, char* userId, uint32_t& finger,
                                      uint32_t& instances) override;
  int32_t GetTotalNumberOfRecords(uint32_t& count) override;
  int32_t Flush() override;

 private:
  // Shared by every object: the manager's and the exported one see the same group. Atomic,
  // since the command-pipe and macro threads both read it.
  static std::atomic<ILib1ToN*> m_pCurrentLoadedGroup;
};

// The ids of the two exported interfaces, compared over all 24 bytes.
extern const unsigned char IID_OPAL_QUINTOR_PREPROCESS[24];
// Constants at namespace scope are private to their source file by default in C++; the extern
// declarations here are what let other files link to the definitions.
extern const unsigned char IID_OPAL_ONE_TO_N[24];

extern "C" {
// 1 and the interface in *out for a known id; 0 otherwise, *out untouched.
QUINTOR_API int QueryInterface(const unsigned char* iid, void** out);
// Gives 1 for a known id and 0 otherwise. A successful QueryInterface has not counted anything
// yet, so this call is what makes the later Release match.
QUINTOR_API int AddRef(const unsigned char* iid);
// 1 while still referenced; 0 when just destroyed, for an unknown id, or at 0 without object.
QUINTOR_API int Release(const unsigned char* iid);
}
