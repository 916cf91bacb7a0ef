// A member of the identification database's own 1:N back end: one engine behind a thin
// interface that remembers the candidate list size and translates the engine's codes.
#pragma once

#include <cstdint>

#include "engine/identification/QFXOneToNTypes.h"
#include "engine/runtime/QNMemoryBase.h"

// A forward declaration is enough for a pointer member, but deleting needs the full type, which is
// why the destructor is defined in the .cpp.
class QFXOneToN;

// Settings read by InitEnrollment, which copies them one by one, so the caller's struct need not
// outlive the call.
struct L1NInit {
  uint32_t maxAvailableMemory;
  uint32_t maxTemplates;
  uint8_t maxEnrollmentsPerUser;
  uint16_t maxFeaturesPerTemplate;
  uint16_t maxFeaturesPerUser;
  uint16_t maxRotationAngle;
  uint16_t minPairStrength;
  // Holds up to 254 characters and a terminator. Text that fills all 255 bytes is ignored, not
  // shortened.
  char debugFolder[255];
  uint32_t debugLevel;
  uint32_t candidateListSize;
};

using L1NDiag = QFX1NDiag;

// Engine codes 0 to 10 pass unchanged; larger ones become 11.
inline uint32_t MarshalQFXError(uint32_t code) { return code > 10 ? 11 : code; }

// Every record and template comes with its byte count.
class IOpalOneToN : public QN::MemoryBase_1 {
 public:
  // Pair with DestroyMember. The other static calls below need no member and no set-up.
  static IOpalOneToN* GetNewMember();
  static uint32_t DestroyMember(IOpalOneToN* member);
  static void FreeL1NTemplate(unsigned char* tpl);
  static uint32_t Convert378(const unsigned char* tpl, uint64_t length, uint32_t tag,
                             uint16_t maxPairs, unsigned char* out, uint64_t capacity,
                             uint16_t* size);
  // Takes three templates with a length for each, where the overload above takes one; the
  // remaining arguments are the same.
  static uint32_t Convert378(const unsigned char* const tpls[3], const uint64_t lengths[3],
                             uint32_t tag, uint16_t maxPairs, unsigned char* out,
                             uint64_t capacity, uint16_t* size);
  // Reads count records from one block, a stride apart, and writes one result into the caller's
  // buffer of capacity bytes.
  static uint32_t Generalize378(const unsigned char* tpls, uint64_t length, uint32_t stride,
                                uint32_t count, uint32_t tag, uint16_t maxFeaturesPerTemplate,
                                uint16_t maxFeaturesPerUser, uint16_t maxRotation,
                                uint16_t minPairStrength, unsigned char* out, uint64_t capacity,
                                uint16_t* size);

  // Call this before the other methods that use the engine. Calling it again discards the enrolled
  // records along with the old engine.
  virtual uint32_t InitEnrollment(const L1NInit* init) = 0;
  virtual uint32_t FinalizeEnrollment() = 0;
  // May be called at any time and takes effect at the next Identify, but InitEnrollment overwrites
  // the value with the one in its settings.
  virtual uint32_t SetCandidateListSize(uint32_t size) = 0;
  virtual uint32_t EnrollL1N(const unsigned char* tpl, uint64_t length, uint32_t userId) = 0;
  virtual uint32_t Enroll378A(const unsigned char* packed, uint64_t length, uint32_t userId,
                              unsigned char** tpl, uint16_t* size) = 0;
  // The three overloads differ in input and in who supplies the output. This one reads count
  // records a stride apart and fills a caller's buffer; the next two, for one template and for
  // three, hand back a pointer through out.
  virtual uint32_t Enroll378(const unsigned char* tpls, uint64_t length, uint32_t stride,
                             uint32_t count, uint32_t userId, unsigned char* out,
                             uint64_t capacity, uint16_t* size) = 0;
  virtual uint32_t Enroll378(const unsigned char* tpl, uint64_t length, uint32_t userId,
                             unsigned char** out, uint16_t* size) = 0;
  virtual uint32_t Enroll378(const unsigned char* const tpls[3], const uint64_t lengths[3],
                             uint32_t userId, unsigned char** out, uint16_t* size) = 0;
  virtual uint32_t DeactivateUser(uint32_t userId) = 0;
  // Both arrays must have room for the current candidate list size, not just for the expected
  // hits, because the unused slots are zeroed. On success count receives the number of candidates
  // found.
  virtual uint32_t Identify(const unsigned char* probe, uint64_t length, uint32_t* userIds,
                            int32_t* scores, uint32_t* count) = 0;
  virtual uint32_t GetDiagnostics(L1NDiag* diag) = 0;
  // Number 0 selects the plain file name; other values are added to it as a suffix.
  virtual uint32_t WriteEnrollmentTable(const char* folder, uint32_t number) = 0;
  virtual uint32_t SetDebugLevel(const char* folder, uint32_t level) = 0;
  virtual ~IOpalOneToN() = default;
};

class OpalOneToNImp : public IOpalOneToN {
 public:
  OpalOneToNImp() = default;
  // Copying is ruled out because the destructor deletes engine_, and two copies would delete the
  // same engine twice.
  OpalOneToNImp(const OpalOneToNImp&) = delete;
  OpalOneToNImp& operator=(const OpalOneToNImp&) = delete;

  uint32_t InitEnrollment(const L1NInit* init) override;
  uint32_t FinalizeEnrollment() override;
  uint32_t SetCandidateListSize(uint32_t size) override;
  uint32_t EnrollL1N(const unsigned char* tpl, uint64_t length, uint32_t userId) override;
  uint32_t Enroll378A(const unsigned char* packed, uint64_t length, uint32_t userId,
                      unsigned char** tpl, uint16_t* size) override;
  uint32_t Enroll378(const unsigned char* tpls, uint64_t length, uint32_t stride, uint32_t count,
                     uint32_t userId, unsigned char* out, uint64_t capacity,
                     uint16_t* size) override;
  uint32_t Enroll378(const unsigned char* tpl, uint64_t length, uint32_t userId,
                     unsigned char** out, uint16_t* size) override;
  uint32_t Enroll378(const unsigned char* const tpls[3], const uint64_t lengths[3],
                     uint32_t userId, unsigned char** out, uint16_t* size) override;
  uint32_t DeactivateUser(uint32_t userId) override;
  uint32_t Identify(const unsigned char* probe, uint64_t length, uint32_t* userIds,
                    int32_t* scores, uint32_t* count) override;
  uint32_t GetDiagnostics(L1NDiag* diag) override;
  uint32_t WriteEnrollmentTable(const char* folder, uint32_t number) override;
  uint32_t SetDebugLevel(const char* folder, uint32_t level) override;
  ~OpalOneToNImp() override;

 private:
  // Owned by this object. Null until the first InitEnrollment, which is what the return code 9
  // reports.
  QFXOneToN* engine_ = nullptr;
  // Number of slots Identify allocates, clears and offers to the engine. At 0 it passes a null
  // array.
  uint32_t candidateListSize_ = 0;
};
