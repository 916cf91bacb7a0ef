// What crosses the identification database's interface: the sensor type it is given, the
// group flags, the records of results and parameters, the status codes, and the two
// interfaces the caller supplies (file access and progress notices).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "engine/runtime/IFileService.h"
#include "engine/runtime/sensor_lines.h"

// Group flags, fixed when a group is created and kept in its directory header.
constexpr uint32_t kIDFlag1ToN = 0x1;          // searched 1:N
constexpr uint32_t kIDFlagVerifyOnly = 0x4;    // no 1:N table, no search gallery
constexpr uint32_t kIDFlagGeneralize = 0x8;    // one merged 1:N template per finger
constexpr uint32_t kIDFlagMatcherBackEnd = 0x10;

constexpr uint32_t kIDMax1ToNTemplateSize = 2008;
// The largest ANSI-378 template a group keeps: 512 for the flags words 9 and 12, else 2048.
constexpr uint32_t IDMax378TemplateSize(uint32_t flags) { return flags == 9 || flags == 12 ? 512 : 2048; }

// Which table of default security parameters a sensor type selects.
enum class IDSensorFamily { Legacy, RQXX, K7X };
IDSensorFamily IDSensorFamilyOf(_K600_SENSOR_TYPE sensor);

enum IDStatus : uint32_t {
  ID_OK = 0,
  ID_DB_TOO_LARGE = 1,
  ID_DB_EXISTS = 2,
  ID_USER_EXISTS = 3,               // also the found answer of VerifyUserExists
  ID_USER_FINGERS_FULL = 4,
  ID_USER_FOUND = 5,
  ID_USER_NOT_FOUND = 6,
  ID_USER_NOT_ENROLLED = 7,
  ID_USER_MULTI_FINGERS_NOT_FOUND = 8,
  ID_MATCH = 9,
  ID_NO_MATCH = 10,
  ID_PARAMETER = 11,
  ID_GENERAL = 12,                  // a 1:N engine failure without a code of its own
  ID_FILE = 13,                     // not a version-1 directory; root unreadable; no file service
  ID_NOT_INITIALIZED = 14,          // the manager has no group loaded
  ID_DB_FULL = 15,
  ID_DB_DOESNT_EXIST = 16,
  ID_DB_NOT_LOADED = 17,
  ID_RECORD_NOT_FOUND = 18,
  ID_FS = 19,                       // no file service set
  ID_CREATE_FAIL = 20,
  ID_INTERNAL = 21,                 // a read, write, allocation or conversion failed
  ID_MEM = 22,
  ID_ENROLLMENTS_DO_NOT_MATCH = 23,
  ID_USERS_FULL = 24,
  ID_GROUP_LOADED = 25,
  ID_NO_SEARCH = 26,                // identification on a verification-only group
  ID_NOT_ENOUGH_SPACE = 27,

  // The engine core's names for some of these.
  ID_GROUP_EXISTS = ID_DB_EXISTS,
  ID_USER_UNKNOWN = ID_USER_NOT_ENROLLED,
  ID_GROUP_DOES_NOT_EXIST = ID_DB_DOESNT_EXIST,
  ID_NO_GROUP_LOADED = ID_INTERNAL,
  ID_INSTANCES_DO_NOT_MATCH = ID_ENROLLMENTS_DO_NOT_MATCH,
};

// One result of an identification or verification.
struct IDMatchCandidate {
  char szUserID[32];
  int32_t nFinger;
  int32_t nScore;
};
static_assert(sizeof(IDMatchCandidate) == 40 && offsetof(IDMatchCandidate, nFinger) == 32 &&
              offsetof(IDMatchCandidate, nScore) == 36, "IDMatchCandidate is a 40-byte record");
// The empty candidate: user id "-1", finger and score -1.
void IDEmptyCandidate(IDMatchCandidate& c);

// The description of one group.
struct IDDBMetrics {
  uint32_t nGroupID;
  uint32_t nUsers;
  uint32_t nFingersPerUser;
  uint32_t nInstancesPerFinger;
  uint32_t nFlags;
  uint32_t nEnrolledUsers;
  uint32_t nEnrolledRecords;
  uint32_t nReserved;  // always 0xFFFFFFFF
};
static_assert(sizeof(IDDBMetrics) == 32, "IDDBMetrics is eight words");

// Nine words and a flag byte; word 7 is the number of candidates an identification returns,
// word 8 the match-score threshold.
struct IDSecurityParameters {
  uint32_t nWords[9];
  uint8_t bFinalCoarseStage;
};
static_assert(sizeof(IDSecurityParameters) == 40 && offsetof(IDSecurityParameters, bFinalCoarseStage) == 36,
              "IDSecurityParameters is a 40-byte record");

// Word 0 the security level (0 to 4), word 1 option bits, words 2 to 4 kept for the caller.
struct IDParameters {
  uint32_t nWords[5];
};
static_assert(sizeof(IDParameters) == 20, "IDParameters is five words");

// Word 0 the capacity of one 1:N engine in templates, words 1 to 3 kept for the caller.
struct IDConfigParameters {
  uint32_t nWords[4];
};
static_assert(sizeof(IDConfigParameters) == 16, "IDConfigParameters is four words");

// Progress notices, called synchronously from long database operations.
class IIDEventNotify {
 public:
  virtual void NotifyStatus(uint32_t step, uint32_t percent, void* payload) = 0;

 protected:
  ~IIDEventNotify() = default;
};

typedef IFileService IQuintorOneToN_FileService;
typedef IIDEventNotify IQuintorOneToN_IIDEventNotify;
