/*
 * Puts a QFXOneToN engine behind the IOpalOneToN interface and passes its result codes through
 * MarshalQFXError. A member starts without an engine: InitEnrollment builds and configures one and
 * opens enrolment, the Enroll calls add records under a user id, and FinalizeEnrollment closes
 * enrolment. Until an engine exists, the methods that need one return 9. Identify does more than
 * forward: it collects candidates in a temporary array and splits them into the caller's id and
 * score arrays. The static conversion calls go straight to the engine class and need no member.
 */
#include "engine/identification/OpalOneToN.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/identification/records/QFXOneToN.h"

// The caller owns the new object and gives it back through DestroyMember.
IOpalOneToN* IOpalOneToN::GetNewMember() { return new OpalOneToNImp; }

// Deleting through the interface reaches OpalOneToNImp's destructor because the base destructor is
// virtual. A null member deletes nothing and still returns 1.
uint32_t IOpalOneToN::DestroyMember(IOpalOneToN* member) {
  delete member;
  return 1;
}

void IOpalOneToN::FreeL1NTemplate(unsigned char* tpl) { QFXOneToN::FreeL1NTemplate(tpl); }

uint32_t IOpalOneToN::Convert378(const unsigned char* tpl, uint64_t length, uint32_t tag,
                                 uint16_t maxPairs, unsigned char* out, uint64_t capacity,
                                 uint16_t* size) {
  // The cast to unsigned comes before marshalling, so a negative engine code such as -1 turns into
  // 4294967295 and leaves as 11.
  return MarshalQFXError(
      uint32_t(QFXOneToN::ConvertANSI(tpl, length, tag, maxPairs, out, capacity, size)));
}

uint32_t IOpalOneToN::Convert378(const unsigned char* const tpls[3], const uint64_t lengths[3],
                                 uint32_t tag, uint16_t maxPairs, unsigned char* out,
                                 uint64_t capacity, uint16_t* size) {
  return MarshalQFXError(
      uint32_t(QFXOneToN::ConvertANSI(tpls, lengths, tag, maxPairs, out, capacity, size)));
}

uint32_t IOpalOneToN::Generalize378(const unsigned char* tpls, uint64_t length, uint32_t stride,
                                    uint32_t count, uint32_t tag, uint16_t mft, uint16_t mfu,
                                    uint16_t maxRotation, uint16_t minPairStrength,
                                    unsigned char* out, uint64_t capacity, uint16_t* size) {
  return MarshalQFXError(uint32_t(QFXOneToN::GeneralizeANSI(
      tpls, length, stride, count, tag, mft, mfu, maxRotation, minPairStrength, out, capacity,
      size)));
}

OpalOneToNImp::~OpalOneToNImp() { delete engine_; }

uint32_t OpalOneToNImp::InitEnrollment(const L1NInit* init) {
  // Refused before anything changes, so an engine already set up survives a null init.
  if (init == nullptr) return 3;
  // Kept in the member and not passed to the engine's set-up, since Identify sizes its arrays by
  // it.
  candidateListSize_ = init->candidateListSize;
  // A second set-up replaces the engine and everything it held.
  delete engine_;
  engine_ = new QFXOneToN;
  QFX1NInit q{};
  q.maxAvailableMemory = init->maxAvailableMemory;
  q.maxTemplates = init->maxTemplates;
  q.maxEnrollmentsPerUser = init->maxEnrollmentsPerUser;
  q.maxFeaturesPerTemplate = init->maxFeaturesPerTemplate;
  q.maxFeaturesPerUser = init->maxFeaturesPerUser;
  q.maxRotationAngle = init->maxRotationAngle;
  q.minPairStrength = init->minPairStrength;
  q.debugLevel = init->debugLevel;
  // The scan stops at 255 bytes in case the field has no terminator. A result of 255 means none
  // was found, and the name is then left out altogether instead of being cut. The copy omits the
  // terminator and relies on q{} having cleared the bytes after it.
  const size_t n = strnlen(init->debugFolder, sizeof init->debugFolder);
  if (n <= 254) std::memcpy(q.debugFolder, init->debugFolder, n);
  const int rc = engine_->Init(&q, false);
  // After a failure the engine object stays in place, so a non-null engine_ does not prove that
  // set-up succeeded; Identify therefore asks Initialised() too.
  if (rc != 0) return MarshalQFXError(uint32_t(rc));
  return MarshalQFXError(uint32_t(engine_->Enrolling(true)));
}

uint32_t OpalOneToNImp::FinalizeEnrollment() {
  if (engine_ == nullptr) return 9;
  return MarshalQFXError(uint32_t(engine_->Enrolling(false)));
}

uint32_t OpalOneToNImp::SetCandidateListSize(uint32_t size) {
  candidateListSize_ = size;
  return 0;
}

uint32_t OpalOneToNImp::EnrollL1N(const unsigned char* tpl, uint64_t length, uint32_t userId) {
  if (engine_ == nullptr) return 9;
  return MarshalQFXError(uint32_t(engine_->EnrollL1N(tpl, length, userId)));
}

uint32_t OpalOneToNImp::Enroll378A(const unsigned char* packed, uint64_t length, uint32_t userId,
                                   unsigned char** tpl, uint16_t* size) {
  if (engine_ == nullptr) return 9;
  // The engine wants a place to store this value; the interface does not report it, so it is
  // dropped on return.
  uint32_t pairs = 0;
  return MarshalQFXError(uint32_t(engine_->EnrollPacked(packed, length, userId, &pairs, tpl, size)));
}

uint32_t OpalOneToNImp::Enroll378(const unsigned char* tpls, uint64_t length, uint32_t stride,
                                  uint32_t count, uint32_t userId, unsigned char* out,
                                  uint64_t capacity, uint16_t* size) {
  if (engine_ == nullptr) return 9;
  uint32_t pairs = 0;
  return MarshalQFXError(uint32_t(
      engine_->EnrollANSI(tpls, length, stride, count, userId, &pairs, out, capacity, size)));
}

uint32_t OpalOneToNImp::Enroll378(const unsigned char* tpl, uint64_t length, uint32_t userId,
                                  unsigned char** out, uint16_t* size) {
  if (engine_ == nullptr) return 9;
  uint32_t pairs = 0;
  return MarshalQFXError(uint32_t(engine_->EnrollANSI(tpl, length, userId, &pairs, out, size)));
}

uint32_t OpalOneToNImp::Enroll378(const unsigned char* const tpls[3], const uint64_t lengths[3],
                                  uint32_t userId, unsigned char** out, uint16_t* size) {
  if (engine_ == nullptr) return 9;
  uint32_t pairs = 0;
  return MarshalQFXError(uint32_t(engine_->EnrollANSI(tpls, lengths, userId, &pairs, out, size)));
}

uint32_t OpalOneToNImp::DeactivateUser(uint32_t userId) {
  if (engine_ == nullptr) return 9;
  return MarshalQFXError(uint32_t(engine_->DeactivateUser(userId)));
}

// Returns 9 without a ready engine, 3 for a missing output pointer and 1 when the temporary array
// cannot be allocated. The outputs are written only after the match succeeds, so a failed call
// leaves them as they were.
uint32_t OpalOneToNImp::Identify(const unsigned char* probe, uint64_t length, uint32_t* userIds,
                                 int32_t* scores, uint32_t* count) {
  if (engine_ == nullptr || !engine_->Initialised()) return 9;
  // With a list size of 0 the two arrays may be null, but count is still required.
  if (count == nullptr || (candidateListSize_ != 0 && (userIds == nullptr || scores == nullptr)))
    return 3;
  MatchCandidate* room = nullptr;
  if (candidateListSize_ != 0) {
    room = new (std::nothrow) MatchCandidate[candidateListSize_];
    if (room == nullptr) return 1;
  }
  // Goes in as the room available and comes back as the number of candidates. The copy loop below
  // depends on it not exceeding candidateListSize_.
  uint32_t found = candidateListSize_;
  const int rc = engine_->MatchANSI(probe, length, room, &found);
  if (rc != 0) {
    delete[] room;
    return MarshalQFXError(uint32_t(rc));
  }
  *count = found;
  // The whole list is cleared, not just the part filled: with a size of 5 and 2 found, slots 2 to
  // 4 read as 0.
  if (candidateListSize_ != 0) {
    std::memset(userIds, 0, sizeof(uint32_t) * candidateListSize_);
    std::memset(scores, 0, sizeof(int32_t) * candidateListSize_);
  }
  for (uint32_t i = 0; i < found; ++i) {
    userIds[i] = room[i].userId;
    scores[i] = static_cast<int32_t>(room[i].score);
  }
  delete[] room;
  return 0;
}

uint32_t OpalOneToNImp::GetDiagnostics(L1NDiag* diag) {
  if (engine_ == nullptr) return 9;
  return MarshalQFXError(uint32_t(engine_->GetDiagnostics(diag)));
}

uint32_t OpalOneToNImp::WriteEnrollmentTable(const char* folder, uint32_t number) {
  if (engine_ == nullptr) return 9;
  // The engine answers 0 or -1 here, so a failure of whatever cause becomes 11.
  return engine_->WriteEnrollmentTable(folder, number) == 0 ? 0 : 11;
}

uint32_t OpalOneToNImp::SetDebugLevel(const char* folder, uint32_t level) {
  if (engine_ == nullptr) return 9;
  return MarshalQFXError(uint32_t(engine_->SetDebugLevel(folder, level)));
}
