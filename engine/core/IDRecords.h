// The identification records the commands carry and the manager takes, read and written
// field by field in their little-endian order.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/core/ICmd.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/DeviceRecords.h"

// Lays out fixed-size records and moves them through byte streams with one Write and Read overload
// per record type. A Write sends the fields in wire order and reports the writer's state once, at
// the end. The matching Read takes the same order into a zeroed local, so the caller's record is
// either replaced whole or left alone. The order of calls in a pair is the wire layout, so both
// halves must change together, along with the size constant that callers use to step over the
// record.
constexpr uint32_t kUserRecordSize = 44;
// Templates travel in slots of this size whatever their real length, so a user record with 3
// instances takes 44 + 3 * 2048 = 6188 payload bytes.
constexpr uint32_t kTemplateSlotSize = 2048;
constexpr uint32_t kDBInitSize = 32;
constexpr uint32_t kDBMetricsSize = 28;
constexpr uint32_t kIDParametersSize = 20;
// 4 for the status, 32 for the user id, 4 for the finger and 7 * 4 for the scores and times make
// 68.
constexpr uint32_t kIDResultSize = 68;

struct _JZ50_ID_USER_RECORD {
  uint32_t nGroupID;
  // All 32 bytes travel as they are, and reading adds no terminator; check HasTerminator before
  // using this as a C string.
  char szUserID[32];
  uint32_t nFinger;  // 0xFFFFFFFF: any finger of the user
  // In the commands that carry templates this is the number of slots following the record, so a
  // received value must be checked against the bytes present before it sizes anything.
  uint32_t nInstances;
};

struct _JZ50_TEMPLATE_INSTANCE {
  unsigned char p378Template[kTemplateSlotSize];
};

struct _JZ50_DB_INIT_STRUCT {
  uint32_t nGroupID;
  uint32_t nUsers;
  uint32_t nFingersPerUser;
  uint32_t nInstancesPerFinger;
  uint32_t nFlags;
  uint32_t nReserved_0;
  uint32_t nReserved_1;
  uint32_t nReserved_2;
};

struct _JZ50_DB_METRICS {
  uint32_t nGroupID;
  uint32_t nMaxUsers;
  uint32_t nFingersPerUser;
  uint32_t nInstancesPerFinger;
  int32_t nFlags;
  int32_t nCurEnrolledUserFingers;
  int32_t nCurEnrolledUsers;
};

// The database metrics of the last capture (command 133): four little-endian words.
struct _K600_DB_METRICS {
  int32_t nNumUserRecordsOnDrive;
  int32_t nNumUserRecordsFreeEstimate;
  int32_t nLastMatchScore;
  int32_t nLastSpoofScore;
};

// Database flags of a group.
constexpr uint32_t DB_INIT_FLAG_ID_DEFAULT = 0x1;
// The flags are separate bits and can be combined: 0x4 | 0x10 gives 0x14.
constexpr uint32_t DB_INIT_FLAG_VERIFY_ONLY = 0x4;
constexpr uint32_t DB_INIT_FLAG_OWN_BACK_END = 0x8;
constexpr uint32_t DB_INIT_FLAG_ID_ENHANCED = 0x10;

constexpr uint32_t kAnyFinger = 0xFFFFFFFF;

namespace idrecords {

// Taking the array by reference keeps sizeof at 32; a pointer parameter would search only the
// pointer's size. An empty id passes, while 32 non-zero characters fail.
inline bool HasTerminator(const char (&id)[32]) { return std::memchr(id, 0, sizeof id) != nullptr; }

// The writers are false when the buffer ends before the record does; the readers store the
// record only when all of it is there.
inline bool Write(QN::ByteWriter& out, const _JZ50_ID_USER_RECORD& r) {
  // This puts the group at offset 0, the id at 4, the finger at 36 and the instance count at 40.
  out.Le32(r.nGroupID).Bytes(r.szUserID, 32).Le32(r.nFinger).Le32(r.nInstances);
  return out.Ok();
}
inline bool Read(QN::ByteReader& in, _JZ50_ID_USER_RECORD& r) {
  _JZ50_ID_USER_RECORD t{};
  t.nGroupID = in.Le32();
  in.Copy(t.szUserID, 32);
  t.nFinger = in.Le32();
  t.nInstances = in.Le32();
  if (in.Ok()) r = t;
  return in.Ok();
}

inline bool Write(QN::ByteWriter& out, const _JZ50_DB_INIT_STRUCT& r) {
  // The order of this array, not of the struct, sets the wire order. The reserved words are sent
  // with whatever they hold.
  const uint32_t w[8] = {r.nGroupID, r.nUsers, r.nFingersPerUser, r.nInstancesPerFinger,
                         r.nFlags, r.nReserved_0, r.nReserved_1, r.nReserved_2};
  for (uint32_t v : w) out.Le32(v);
  return out.Ok();
}
inline bool Read(QN::ByteReader& in, _JZ50_DB_INIT_STRUCT& r) {
  _JZ50_DB_INIT_STRUCT t{};
  uint32_t* w[8] = {&t.nGroupID, &t.nUsers, &t.nFingersPerUser, &t.nInstancesPerFinger,
                    &t.nFlags, &t.nReserved_0, &t.nReserved_1, &t.nReserved_2};
  for (uint32_t* v : w) *v = in.Le32();
  if (in.Ok()) r = t;
  return in.Ok();
}

inline bool Write(QN::ByteWriter& out, const _JZ50_DB_METRICS& r) {
  out.Le32(r.nGroupID).Le32(r.nMaxUsers).Le32(r.nFingersPerUser).Le32(r.nInstancesPerFinger);
  // The cast keeps the bit pattern: -1 goes out as 0xFFFFFFFF and the cast in Read turns it back
  // into -1.
  out.Le32(static_cast<uint32_t>(r.nFlags));
  out.Le32(static_cast<uint32_t>(r.nCurEnrolledUserFingers));
  out.Le32(static_cast<uint32_t>(r.nCurEnrolledUsers));
  return out.Ok();
}
inline bool Read(QN::ByteReader& in, _JZ50_DB_METRICS& r) {
  _JZ50_DB_METRICS t{};
  t.nGroupID = in.Le32();
  t.nMaxUsers = in.Le32();
  t.nFingersPerUser = in.Le32();
  t.nInstancesPerFinger = in.Le32();
  t.nFlags = static_cast<int32_t>(in.Le32());
  t.nCurEnrolledUserFingers = static_cast<int32_t>(in.Le32());
  t.nCurEnrolledUsers = static_cast<int32_t>(in.Le32());
  if (in.Ok()) r = t;
  return in.Ok();
}

inline bool Write(QN::ByteWriter& out, const _JZ50_ID_PARAMETERS& r) {
  out.Le32(r.nSecurityLevel).Le32(r.nFlags).Le32(r.nParm2).Le32(r.nParm3).Le32(r.nParm4);
  return out.Ok();
}
inline bool Read(QN::ByteReader& in, _JZ50_ID_PARAMETERS& r) {
  _JZ50_ID_PARAMETERS t{};
  t.nSecurityLevel = in.Le32();
  t.nFlags = in.Le32();
  t.nParm2 = in.Le32();
  t.nParm3 = in.Le32();
  t.nParm4 = in.Le32();
  if (in.Ok()) r = t;
  return in.Ok();
}

inline bool Write(QN::ByteWriter& out, const _JZ50_ID_RESULT& r) {
  out.Le32(r.eLastStatus).Bytes(r.szUserID, 32).Le32(r.nFinger);
  const int32_t w[7] = {r.nIDScore, r.nM1Score, r.nM2Score, r.nSpoofScore,
                        r.nIDTime,  r.nC1Time,  r.nC2Time};
  for (int32_t v : w) out.Le32(static_cast<uint32_t>(v));
  return out.Ok();
}
inline bool Read(QN::ByteReader& in, _JZ50_ID_RESULT& r) {
  _JZ50_ID_RESULT t{};
  t.eLastStatus = in.Le32();
  in.Copy(t.szUserID, 32);
  t.nFinger = in.Le32();
  int32_t* w[7] = {&t.nIDScore, &t.nM1Score, &t.nM2Score, &t.nSpoofScore,
                   &t.nIDTime,  &t.nC1Time,  &t.nC2Time};
  for (int32_t* v : w) *v = static_cast<int32_t>(in.Le32());
  if (in.Ok()) r = t;
  return in.Ok();
}

}  // namespace idrecords
