// The identification manager's capture-and-match operations: enrolment with its duplicate
// check, verification against a stored user, against a given template and against many, and
// 1:N identification of a live finger or a given template. Each runs on the macro command
// thread and ends with exactly one final status, after everything it allocated is freed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/CaptureSvc.h"
#include "engine/core/IQuintorOneToN.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/TAdapter.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNThread.h"

namespace {

// _K600_OP_ERROR codes the flows give themselves.
constexpr uint32_t STATUS_OK = 0;
// Used both when the capture service returns 4 and when two successive enrolment captures do not
// match.
constexpr uint32_t ERROR_ENROLLMENT_QUALIFICATION = 2;
// Identification ends with this code when the loaded group holds no records at all, not only when
// one user is missing.
constexpr uint32_t ERROR_UID_DOES_NOT_EXIST = 3;
constexpr uint32_t ERROR_SPOOF_DETECTED = 8;
// Match and no match are both completed operations and go out with OP_COMPLETE; only a comparison
// that could not be carried out ends as OP_ERROR.
constexpr uint32_t STATUS_ID_MATCH = 20;
constexpr uint32_t STATUS_ID_NO_MATCH = 21;
constexpr uint32_t ERROR_ID_PARAMETER = 22;
constexpr uint32_t ERROR_ID_DB_NOT_LOADED = 28;
constexpr uint32_t ERROR_ID_FS = 30;
constexpr uint32_t ERROR_ID_INTERNAL = 32;
constexpr uint32_t ERROR_ID_MEM = 33;
constexpr uint32_t STATUS_ID_USER_FOUND = 34;
constexpr uint32_t STATUS_ID_USER_NOT_FOUND = 35;
constexpr uint32_t ERROR_ID_OPERATION_NOT_SUPPORTED = 39;
// Finding the finger is a success for identification but a reason to refuse an enrolment, so
// CheckForDuplicate turns ID_USER_FOUND into this code.
constexpr uint32_t ERROR_ID_DUPLICATE = 41;
constexpr uint32_t ERROR_CAPTURE_TIMEOUT = 48;
constexpr uint32_t ERROR_CAPTURE_LATENT = 49;
constexpr uint32_t ERROR_CAPTURE_CANCELLED = 50;
constexpr uint32_t ERROR_CAPTURE_INTERNAL = 51;

// A template with 7 minutiae is refused and one with 8 is accepted. A live finger that falls short
// ends as ERROR_CAPTURE_LATENT, a template supplied by the host as ERROR_ID_PARAMETER.
constexpr int32_t kMinMinutiae = 8;
// Largest template, in bytes, accepted from a message. VerifyMany applies it twice, before and
// after conversion.
constexpr uint32_t kMaxGivenTemplate = 2048;
constexpr uint32_t kMaxIdentifyMessage = 1048576;
// Only three enrolment capture types exist; later instances are not stored per capture.
constexpr uint32_t kEnrollCaptureTypes = 3;
// Index of the security parameter word that sets how many candidates a 1:N search may return.
constexpr uint32_t kSearchWord = 7;

// The operation's outcome for a capture result that is not 0.
uint32_t CaptureOutcome(uint32_t result) {
  switch (result) {
    case 1: return ERROR_CAPTURE_TIMEOUT;
    case 2: return ERROR_CAPTURE_LATENT;
    case 3: return ERROR_CAPTURE_CANCELLED;
    case 4: return ERROR_ENROLLMENT_QUALIFICATION;
    case 6: return ERROR_SPOOF_DETECTED;
    // Any code not listed, 5 for example, becomes an internal capture error. 0 would land here
    // too, so callers compare with CaptureSvc::kOk first.
    default: return ERROR_CAPTURE_INTERNAL;
  }
}

// A 1:N candidate list, freed with the list; calloc so that a long list costs nothing until
// the database writes it.
struct CandidateList {
  explicit CandidateList(uint32_t n)
      : items(n != 0 ? static_cast<IDMatchCandidate*>(std::calloc(n, sizeof(IDMatchCandidate))) : nullptr),
        count(n) {}
  ~CandidateList() { std::free(items); }
  // Copying is disabled because two lists holding the same pointer would both free it.
  CandidateList(const CandidateList&) = delete;
  CandidateList& operator=(const CandidateList&) = delete;
  // A list of zero entries has a null pointer by design, so only a null pointer with a nonzero
  // count means that memory ran out.
  bool ok() const { return count == 0 || items != nullptr; }
  IDMatchCandidate* items;
  uint32_t count;
};

// Taking the destination as an array reference makes sizeof give 32 rather than the size of a
// pointer. The source must have 32 readable bytes, and an ID keeps at most 31 characters because
// the last byte becomes the terminator.
void CopyUserId(char (&to)[32], const char* from) {
  std::memcpy(to, from, sizeof to);
  to[31] = 0;
}

// Candidate fields of the result from the first candidate; an empty list leaves them cleared.
void TakeFirstCandidate(_JZ50_ID_RESULT& r, const CandidateList& list) {
  // The count is the capacity of the list, not the number of hits. If the search wrote nothing,
  // the zeroed first entry gives an empty user ID, finger 0 and score 0.
  if (list.count == 0 || list.items == nullptr) return;
  CopyUserId(r.szUserID, list.items[0].szUserID);
  r.nFinger = static_cast<uint32_t>(list.items[0].nFinger);
  r.nIDScore = list.items[0].nScore;
}

// -1 marks values this operation did not measure, which a 0 could not do, since 0 is also a
// possible time or score.
void NotMeasured(_JZ50_ID_RESULT& r) { r.nM1Score = r.nM2Score = r.nC1Time = r.nC2Time = -1; }

}  // namespace

// Callers reject a score strictly above the returned value. At level 2 the limit is 200, so 200
// passes and 201 fails; level 4 is the strictest with 100, and levels not listed get the loosest,
// 800.
int32_t IdentificationMgr::GetSpoofThreshold(uint32_t securityLevel) {
  switch (securityLevel) {
    case 2:
    case 3: return 200;
    case 4: return 100;
    default: return 800;
  }
}

// Without a service provider the clock reads 0 and Since returns 0, so the operations still run
// and merely report no elapsed time.
uint32_t IdentificationMgr::Now() {
  return m_pServiceProvider != nullptr ? m_pServiceProvider->GetTime() : 0;
}

int32_t IdentificationMgr::Since(uint32_t stamp) {
  return m_pServiceProvider != nullptr ? static_cast<int32_t>(m_pServiceProvider->GetDurationMS(stamp)) : 0;
}

int32_t IdentificationMgr::OperationSpoofScore() {
  // -1 stands for no spoof model selected. It lies below every threshold, so it cannot be taken
  // for a spoof.
  if (m_pDataMgr == nullptr || m_pDataMgr->GetCMD()->Select_Spoof_Model == 0) return -1;
  return m_pDataMgr->LastSpoofScore();
}

// ---- enrolment

uint32_t IdentificationMgr::CheckForDuplicate(const unsigned char* tmpl, uint32_t length) {
  // The result is cleared first, so an early return does not leave the candidate of an earlier
  // operation behind.
  m_pDataMgr->ClearIDResult();
  uint32_t records = 0;
  int32_t status = m_pOneToN->GetTotalNumberOfRecords(records);
  if (status != ID_OK) return MarshalError(status);
  // With no records there is nothing to duplicate, so the search is skipped and the enrolment may
  // go on.
  if (records == 0) return STATUS_OK;
  IDSecurityParameters security{};
  status = m_pOneToN->GetSecurityParameters(&security);
  if (status != ID_OK) return MarshalError(status);
  const uint32_t k = security.nWords[kSearchWord];
  if (k == 0) std::printf("\nBigtime error");
  CandidateList list(k);
  if (!list.ok()) return ERROR_ID_MEM;
  // The search runs silent: an enrolment's status shows no search progress.
  if (m_pOneToN->SetNotifier(nullptr, nullptr) != ID_OK) return ERROR_ID_FS;
  // The search gets its own copy of the capacity, so the value used to size the list stays as it
  // was.
  uint32_t count = k;
  const uint32_t start = Now();
  status = m_pOneToN->Identify(tmpl, length, list.items, count);
  const int32_t elapsed = Since(start);
  // The notifier is put back before the search status is examined; otherwise a failed search would
  // leave later operations without progress reports.
  if (m_pOneToN->SetNotifier(this, m_pListener) != ID_OK) return ERROR_ID_FS;
  _JZ50_ID_RESULT& r = *m_pDataMgr->GetIDResult();
  r.eLastStatus = MarshalError(status);
  // Any status other than found or not found means the search did not finish. Only the status is
  // stored then, and the enrolment stops with that error.
  if (status != ID_USER_FOUND && status != ID_USER_NOT_FOUND) return MarshalError(status);
  TakeFirstCandidate(r, list);
  // The last spoof score, whether or not a model is selected.
  r.nSpoofScore = m_pDataMgr->LastSpoofScore();
  r.nIDTime = elapsed;
  NotMeasured(r);
  return status == ID_USER_FOUND ? ERROR_ID_DUPLICATE : STATUS_OK;
}

// All checks that need no finger come first, then n captures are taken and each is tested, and the
// database is written once at the end. A failure along the way therefore leaves no partial user
// record.
void IdentificationMgr::EnrollUserFinger(ThreadMessage* message) {
  const uint32_t cmd = CMD_ID_ENROLL_USER_RECORD;
  // The lambda returns nothing, so "return end(code)" reports the final status and leaves in one
  // statement, which keeps it to one status per path.
  auto end = [&](uint32_t code) { EndOperation(cmd, OP_ERROR, code, ACQ_NOOP); };
  m_Cancel.Begin();
  if (message == nullptr || message->payload == nullptr || message->payloadSize < kUserRecordSize)
    return end(ERROR_ID_PARAMETER);
  if (m_pOneToN == nullptr || m_pDataMgr == nullptr) return end(ERROR_ID_INTERNAL);
  _JZ50_ID_USER_RECORD r{};
  QN::ByteReader in(message->payload, message->payloadSize);
  if (!idrecords::Read(in, r)) return end(ERROR_ID_PARAMETER);
  // The ID comes from a message and may fill all 32 bytes, so it is terminated before it is used
  // as a string.
  r.szUserID[31] = 0;
  const uint32_t group = r.nGroupID;

  IDParameters p{};
  int32_t status = m_pOneToN->GetIDParameters(&p);
  if (status != ID_OK) return end(MarshalError(status));
  // Word 0 is the security level that selects the spoof threshold; word 1 holds the policy flags
  // tested below.
  const uint32_t level = p.nWords[0], flags = p.nWords[1];
  uint32_t groupFlags = 0;
  status = m_pOneToN->GetDBFlags(group, groupFlags);
  if (status != ID_OK) return end(MarshalError(status));
  const bool verifyOnly = (groupFlags & DB_INIT_FLAG_VERIFY_ONLY) != 0;
  // A verify-only group is left out because it does not support 1:N search; Identify refuses such
  // a group as well.
  const bool duplicateCheck = !verifyOnly && (flags & FLAG_FAIL_ENROLL_ON_DUPLICATE) != 0;
  if (duplicateCheck) {
    uint32_t loaded = 0;
    status = m_pOneToN->GetCurrentlyLoadedGroupID(loaded);
    if (status != ID_OK) return end(MarshalError(status));
    // The duplicate search runs over the loaded group, so its answer would say nothing about the
    // target group if another one were loaded.
    if (loaded != group) return end(ERROR_ID_DB_NOT_LOADED);
  }
  uint32_t n = 0, largest = 0;
  // n is the number of captures and of slots. A failed lookup gives 0, and
  // ValidateBeforeEnrollment is then asked about that count.
  if (m_pOneToN->GetNumberOfInstancesPerUserRecord(group, n, largest) != ID_OK) n = 0;
  status = m_pOneToN->ValidateBeforeEnrollment(group, n, r.nFinger, r.szUserID);
  if (status != ID_OK) return end(MarshalError(status));
  IDSecurityParameters security{};
  status = m_pOneToN->GetSecurityParameters(&security);
  if (status != ID_OK) return end(MarshalError(status));
  const int32_t threshold = GetSpoofThreshold(level);

  std::unique_ptr<CaptureSvc> capture(new (std::nothrow) CaptureSvc(m_pListener, CMD_ID_ENROLL_USER_RECORD, m_pServiceProvider));
  // The slots lie one after another and start zeroed, so the bytes behind a short template are
  // defined. The extra byte keeps the array from being empty when n is 0.
  std::unique_ptr<unsigned char[]> slots(new (std::nothrow) unsigned char[size_t(n) * kTemplateSlotSize + 1]());
  if (capture == nullptr || slots == nullptr) return end(ERROR_ID_MEM);
  // This runs only after validation and allocation have succeeded, so a request refused earlier
  // does not touch what is stored from previous captures.
  m_pDataMgr->ClearEnrollMemory();
  // The capture service goes before the final status, on every path.
  auto fail = [&](uint32_t code) {
    capture.reset();
    end(code);
  };
  for (uint32_t i = 0; i < n; ++i) {
    // Slot i starts at i times the slot size: with 2048-byte slots the third capture is written at
    // offset 4096.
    unsigned char* slot = slots.get() + size_t(i) * kTemplateSlotSize;
    uint32_t size = 0;
    // Captures are numbered from 1 for the capture service, while 0 is what the verification flows
    // pass.
    const uint32_t result = capture->Capture(slot, size, i + 1, true);
    if (result != CaptureSvc::kOk) return fail(CaptureOutcome(result));
    // For n = 4 the captures with i = 0, 1 and 2 are stored under their own type; the fourth lives
    // only in its slot.
    if (i < kEnrollCaptureTypes &&
        capture->AddEnrollment(static_cast<_K600_CAPTURE_TYPE>(CAPTURE_ENROLL_1 + i)) != CaptureSvc::kOk)
      return fail(ERROR_CAPTURE_INTERNAL);
    // The score counts only if a model is selected and the policy flag is set. The test precedes
    // the template checks, so a spoof is reported as such even when the template is poor as well.
    if (m_pDataMgr->GetCMD()->Select_Spoof_Model != 0 && (flags & FLAG_FAIL_ENROLL_ON_SPOOF) != 0 &&
        m_pDataMgr->LastSpoofScore() > threshold)
      return fail(ERROR_SPOOF_DETECTED);
    int32_t minutiae = 0;
    status = m_pOneToN->CheckTemplate(slot, size, minutiae);
    if (status != ID_OK) return fail(MarshalError(status));
    if (minutiae < kMinMinutiae) return fail(ERROR_CAPTURE_LATENT);
    // Each capture is compared with the one before it, passed as two adjacent slots, so three
    // captures compare 1 with 2 and 2 with 3 but not 1 with 3. Groups that can be searched always
    // get this check; verify-only groups get it only with the qualification flag.
    if (i > 0 && ((flags & FLAG_ENROLLMENT_QUALIFICATION) != 0 || !verifyOnly) &&
        m_pOneToN->DoTemplatesMatch(group, slot - kTemplateSlotSize, 2) != ID_OK)
      return fail(ERROR_ENROLLMENT_QUALIFICATION);
    // Only the first capture is searched for, so a known finger is turned away before the user is
    // asked for more captures.
    if (i == 0 && duplicateCheck) {
      const uint32_t code = CheckForDuplicate(slot, size);
      if (code != STATUS_OK) return fail(code);
    }
  }
  // The capture service is released here for the success path, as fail does for the others, so it
  // is gone before the database write and the final status.
  capture.reset();
  // Stored whole or not at all: a cancel taken up to here ends the enrolment with nothing kept.
  if (!m_Cancel.Close()) return end(ERROR_CAPTURE_CANCELLED);
  // All n slots go to the database in a single call, which is what keeps a record from being
  // stored in part.
  status = m_pOneToN->EnrollTemplate(group, slots.get(), n, r.nFinger, r.szUserID, true);
  if (status != ID_OK) return end(MarshalError(status));
  EndOperation(cmd, OP_COMPLETE, STATUS_OK, ACQ_NOOP);
}

// ---- verification

void IdentificationMgr::VerifyAgainstUser(uint32_t command, const _JZ50_ID_USER_RECORD& record,
                                          const unsigned char* probe, uint32_t length,
                                          int32_t spoofScore) {
  // With the any-finger value the search is not tied to one finger. The result therefore reports
  // the local variable as it stands after the call rather than the finger requested.
  const bool anyFinger = record.nFinger == kAnyFinger;
  uint32_t finger = record.nFinger;
  int32_t score = 0;
  const uint32_t start = Now();
  const int32_t status = m_pOneToN->VerifyUser(record.nGroupID, record.szUserID, finger, probe,
                                               length, score, anyFinger);
  _JZ50_ID_RESULT& r = *m_pDataMgr->GetIDResult();
  // Time and status are stored before the status is judged, so a failed comparison still leaves
  // both in the result, but no user ID or score.
  r.nIDTime = Since(start);
  r.eLastStatus = MarshalError(status);
  if (status != ID_MATCH && status != ID_NO_MATCH) {
    EndOperation(command, OP_ERROR, MarshalError(status), ACQ_NOOP);
    return;
  }
  // Reached for a match and for no match alike, so the host also gets the score of a rejected
  // finger.
  CopyUserId(r.szUserID, record.szUserID);
  r.nFinger = finger;
  r.nIDScore = score;
  r.nSpoofScore = spoofScore;
  NotMeasured(r);
  EndOperation(command, OP_COMPLETE, status == ID_MATCH ? STATUS_ID_MATCH : STATUS_ID_NO_MATCH, ACQ_NOOP);
}

// The stored user is looked up before the capture, so nobody is asked for a finger that could not
// be compared. After it come the cancel check, the spoof policy and the template check, and
// VerifyAgainstUser sends the final status.
void IdentificationMgr::Verify(ThreadMessage* message) {
  const uint32_t cmd = CMD_ID_VERIFY_USER_RECORD;
  auto end = [&](uint32_t code) { EndOperation(cmd, OP_ERROR, code, ACQ_NOOP); };
  m_Cancel.Begin();
  if (m_pOneToN == nullptr || m_pDataMgr == nullptr) return end(ERROR_ID_INTERNAL);
  m_pDataMgr->ClearIDResult();
  if (message == nullptr || message->payload == nullptr || message->payloadSize < kUserRecordSize)
    return end(ERROR_ID_PARAMETER);
  _JZ50_ID_USER_RECORD r{};
  QN::ByteReader in(message->payload, message->payloadSize);
  if (!idrecords::Read(in, r)) return end(ERROR_ID_PARAMETER);
  r.szUserID[31] = 0;
  const bool anyFinger = r.nFinger == kAnyFinger;
  int32_t status = m_pOneToN->VerifyUserExists(r.nGroupID, r.szUserID, r.nFinger, anyFinger);
  if (status != ID_USER_EXISTS) return end(MarshalError(status));

  unsigned char probe[DataMgr::kTemplateSize];
  uint32_t size = 0;
  {
    // The block limits the life of the capture service: on success it is destroyed before the
    // cancel check and the matching.
    CaptureSvc capture(m_pListener, CMD_ID_VERIFY_USER_RECORD, m_pServiceProvider);
    const uint32_t result = capture.Capture(probe, size, 0, false);
    if (result != CaptureSvc::kOk) return end(CaptureOutcome(result));
  }
  // A cancel taken up to this point ends the operation before anything is compared.
  if (!m_Cancel.Close()) return end(ERROR_CAPTURE_CANCELLED);
  const int32_t spoof = OperationSpoofScore();
  if (m_pDataMgr->GetCMD()->Select_Spoof_Model != 0) {
    IDParameters p{};
    status = m_pOneToN->GetIDParameters(&p);
    if (status != ID_OK) return end(MarshalError(status));
    if ((p.nWords[1] & FLAG_FAIL_VERIFY_ON_SPOOF) != 0) {
      IDSecurityParameters security{};
      status = m_pOneToN->GetSecurityParameters(&security);
      if (status != ID_OK) return end(MarshalError(status));
      // The score was read before the parameters, and the limit depends on the level in word 0: at
      // level 4 a score of 101 ends the verification here.
      if (spoof > GetSpoofThreshold(p.nWords[0])) return end(ERROR_SPOOF_DETECTED);
    }
  }
  int32_t minutiae = 0;
  status = m_pOneToN->CheckTemplate(probe, size, minutiae);
  if (status != ID_OK) return end(MarshalError(status));
  // A weak live capture is reported as a latent print, so the caller can tell it from a bad
  // request.
  if (minutiae < kMinMinutiae) return end(ERROR_CAPTURE_LATENT);
  VerifyAgainstUser(cmd, r, probe, size, spoof);
}

// The host supplies the probe, so no finger is captured and no cancel window is opened.
// VerifyAgainstUser gets -1 as the spoof score because none was measured.
void IdentificationMgr::Verify378(ThreadMessage* message) {
  const uint32_t cmd = CMD_ID_VERIFY_378;
  auto end = [&](uint32_t code) { EndOperation(cmd, OP_ERROR, code, ACQ_NOOP); };
  if (m_pOneToN == nullptr || m_pDataMgr == nullptr) return end(ERROR_ID_INTERNAL);
  m_pDataMgr->ClearIDResult();
  // User record plus four-byte length; the template starts right behind them.
  const uint32_t header = kUserRecordSize + 4;
  if (message == nullptr || message->payload == nullptr || message->payloadSize < header)
    return end(ERROR_ID_PARAMETER);
  _JZ50_ID_USER_RECORD r{};
  QN::ByteReader in(message->payload, message->payloadSize);
  const bool read = idrecords::Read(in, r);
  r.szUserID[31] = 0;
  // The length is read even if the record failed, and the combined test below covers both. With
  // 500 bytes left in the message a length of 500 passes and 501 is refused, while bytes beyond
  // the stated length are ignored.
  const uint32_t length = in.Le32();
  // The stated length must also lie within the message.
  if (!read || !in.Ok() || length > kMaxGivenTemplate || length > in.Remaining())
    return end(ERROR_ID_PARAMETER);
  const unsigned char* tmpl = message->payload + header;
  int32_t minutiae = 0;
  const int32_t status = m_pOneToN->CheckTemplate(tmpl, length, minutiae);
  if (status != ID_OK) return end(MarshalError(status));
  if (minutiae < kMinMinutiae) return end(ERROR_ID_PARAMETER);
  VerifyAgainstUser(cmd, r, tmpl, length, -1);
}

// Compares a live finger with one template from the host, without using the user database. It
// completes with STATUS_OK once a comparison has run, whatever the score.
void IdentificationMgr::VerifyTemplate378(ThreadMessage* message) {
  const uint32_t cmd = CMD_VERIFY_378;
  auto end = [&](uint32_t code) { EndOperation(cmd, OP_ERROR, code, ACQ_NOOP); };
  m_Cancel.Begin();
  if (m_pOneToN == nullptr || m_pDataMgr == nullptr) return end(ERROR_ID_INTERNAL);
  m_pDataMgr->ClearIDResult();
  // The reference is kept over the whole operation, so values stored step by step, such as the
  // capture time, remain in the result even if a later step fails.
  _JZ50_ID_RESULT& r = *m_pDataMgr->GetIDResult();
  r.eLastStatus = 0;
  std::memset(r.szUserID, 0, sizeof r.szUserID);
  r.nFinger = 0;
  r.nIDScore = r.nM1Score = r.nM2Score = r.nSpoofScore = 0;
  r.nIDTime = r.nC1Time = r.nC2Time = 0;
  if (message == nullptr || message->payload == nullptr || message->payloadSize > kMaxGivenTemplate)
    return end(ERROR_ID_PARAMETER);
  const unsigned char* stored = message->payload;
  // The whole payload is the template and its length is the message size; no length prefix is read
  // here.
  const uint32_t storedLength = message->payloadSize;
  int32_t minutiae = 0;
  int32_t status = m_pOneToN->CheckTemplate(stored, storedLength, minutiae);
  if (status != ID_OK) return end(MarshalError(status));
  // The host's template is checked before the capture, so a bad one costs the user no finger
  // placement.
  if (minutiae < kMinMinutiae) return end(ERROR_ID_PARAMETER);

  unsigned char probe[DataMgr::kTemplateSize];
  uint32_t size = 0;
  {
    CaptureSvc capture(m_pListener, CMD_VERIFY_378, m_pServiceProvider);
    const uint32_t start = Now();
    const uint32_t result = capture.Capture(probe, size, 0, false);
    if (result != CaptureSvc::kOk) return end(CaptureOutcome(result));
    // This flow measures the capture time by itself and stores it in nC1Time, which other flows
    // mark as not measured.
    r.nC1Time = Since(start);
  }
  if (!m_Cancel.Close()) return end(ERROR_CAPTURE_CANCELLED);
  // The score is recorded, never judged: the host decides on nIDScore.
  r.nSpoofScore = OperationSpoofScore();
  status = m_pOneToN->CheckTemplate(probe, size, minutiae);
  if (status != ID_OK) return end(MarshalError(status));
  if (minutiae < kMinMinutiae) return end(ERROR_CAPTURE_LATENT);
  const uint32_t start = Now();
  int calibrated = 0, raw = 0;
  bool compared = false;
  // The matcher is closed only if its initialisation succeeded, and a failed initialisation leaves
  // compared false, which leads to the same error as a failed match.
  if (TarnicV2_Init() == 1) {
    compared = TarnicV2_Match(probe, size, stored, storedLength, &calibrated, &raw) == 1;
    TarnicV2_Close();
  }
  r.nIDTime = Since(start);
  if (!compared) {
    // A match that did not run is a failure with no score, never a completion.
    r.nIDScore = -1;
    return end(ERROR_ID_INTERNAL);
  }
  // Only the calibrated score is reported; the raw one is received because the matcher call
  // delivers both.
  r.nIDScore = calibrated;
  EndOperation(cmd, OP_COMPLETE, STATUS_OK, ACQ_NOOP);
}

// The payload is a count, that many four-byte lengths, and then the templates back to back. Every
// template is converted and checked before the capture, so one bad entry refuses the request
// before a finger is asked for.
void IdentificationMgr::VerifyMany(ThreadMessage* message) {
  const uint32_t cmd = CMD_ID_VERIFY_MANY;
  auto end = [&](uint32_t code) { EndOperation(cmd, OP_ERROR, code, ACQ_NOOP); };
  m_Cancel.Begin();
  if (m_pOneToN == nullptr || m_pDataMgr == nullptr) return end(ERROR_ID_INTERNAL);
  m_pDataMgr->ClearIDResult();
  if (message == nullptr || message->payload == nullptr || message->payloadSize < 4)
    return end(ERROR_ID_PARAMETER);
  const unsigned char* p = message->payload;
  const uint64_t available = message->payloadSize;
  QN::ByteReader in(p, message->payloadSize);
  const uint32_t n = in.Le32();
  // Counts and lengths are measured in 64 bits against the message.
  if (!in.Ok() || 4 * uint64_t(n) > in.Remaining()) return end(ERROR_ID_PARAMETER);
  // Two positions move in step: the reader walks the lengths while offset walks the template
  // bytes. With n = 2 and lengths 100 and 200, offset starts at 12, moves to 112 and ends at 312.
  uint64_t offset = 4 + 4 * uint64_t(n);
  std::vector<const unsigned char*> templates;
  std::vector<uint32_t> lengths;
  // It is declared outside the loop so that it is still alive when the converted templates are
  // matched; this function does not free the pointers it gets from it.
  TAdapter adapter;
  const uint32_t mode = m_pDataMgr->GetTemplateMode();
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t length = in.Le32();
    // The sum is 64-bit, so a large length cannot wrap and seem to fit. The length is checked
    // before the bytes are handed to the adapter.
    if (length > kMaxGivenTemplate || offset + length > available) return end(ERROR_ID_PARAMETER);
    unsigned char* converted = nullptr;
    uint32_t convertedLength = 0;
    if (!adapter.AdaptTo378(mode, p + offset, length, &converted, &convertedLength) ||
        convertedLength > kMaxGivenTemplate)
      return end(ERROR_ID_PARAMETER);
    int32_t minutiae = 0;
    const int32_t status = m_pOneToN->CheckTemplate(converted, convertedLength, minutiae);
    if (status != ID_OK) return end(MarshalError(status));
    if (minutiae < kMinMinutiae) return end(ERROR_ID_PARAMETER);
    templates.push_back(converted);
    // The converted length is kept, because it may differ from the one in the message; offset
    // below still advances by the message's length.
    lengths.push_back(convertedLength);
    offset += length;
  }

  unsigned char probe[DataMgr::kTemplateSize];
  uint32_t size = 0;
  {
    CaptureSvc capture(m_pListener, CMD_ID_VERIFY_MANY, m_pServiceProvider);
    const uint32_t result = capture.Capture(probe, size, 0, false);
    if (result != CaptureSvc::kOk) return end(CaptureOutcome(result));
  }
  if (!m_Cancel.Close()) return end(ERROR_CAPTURE_CANCELLED);
  const int32_t spoof = OperationSpoofScore();
  int32_t status = ID_OK;
  if (m_pDataMgr->GetCMD()->Select_Spoof_Model != 0) {
    IDParameters params{};
    status = m_pOneToN->GetIDParameters(&params);
    if (status != ID_OK) return end(MarshalError(status));
    if ((params.nWords[1] & FLAG_FAIL_VERIFY_ON_SPOOF) != 0 && spoof > GetSpoofThreshold(params.nWords[0]))
      return end(ERROR_SPOOF_DETECTED);
  }
  int32_t minutiae = 0;
  status = m_pOneToN->CheckTemplate(probe, size, minutiae);
  if (status != ID_OK) return end(MarshalError(status));
  if (minutiae < kMinMinutiae) return end(ERROR_CAPTURE_LATENT);
  IDMatchCandidate candidate{};
  const uint32_t start = Now();
  // Each pass of the loop either adds one entry or ends the operation, so n equals the size of
  // both lists. A request with n = 0 passes null for both.
  status = m_pOneToN->GetMatchCandidate(probe, size, templates.empty() ? nullptr : templates.data(),
                                        lengths.empty() ? nullptr : lengths.data(), n, &candidate);
  _JZ50_ID_RESULT& r = *m_pDataMgr->GetIDResult();
  r.nIDTime = Since(start);
  r.eLastStatus = MarshalError(status);
  if (status != ID_MATCH && status != ID_NO_MATCH) return end(MarshalError(status));
  CopyUserId(r.szUserID, candidate.szUserID);
  // The templates come from the message rather than from a stored user, so there is no finger
  // number to report.
  r.nFinger = 0;
  r.nIDScore = candidate.nScore;
  r.nSpoofScore = spoof;
  NotMeasured(r);
  EndOperation(cmd, OP_COMPLETE, status == ID_MATCH ? STATUS_ID_MATCH : STATUS_ID_NO_MATCH, ACQ_NOOP);
}

// ---- identification

void IdentificationMgr::Identify(ThreadMessage*) {
  // This flow captures a finger and then hands the search to Identify378 as a message of its own.
  // The final status on that path comes from Identify378, so nothing may be reported after the
  // call.
  const uint32_t cmd = CMD_ID_IDENTIFY;
  auto end = [&](uint32_t code) { EndOperation(cmd, OP_ERROR, code, ACQ_NOOP); };
  m_Cancel.Begin();
  if (m_pOneToN == nullptr || m_pDataMgr == nullptr) return end(ERROR_ID_INTERNAL);
  m_pDataMgr->ClearIDResult();
  if (!m_bLoaded) return end(ERROR_ID_DB_NOT_LOADED);
  uint32_t group = 0, groupFlags = 0;
  int32_t status = m_pOneToN->GetCurrentlyLoadedGroupID(group);
  if (status == ID_OK) status = m_pOneToN->GetDBFlags(group, groupFlags);
  if (status != ID_OK) return end(MarshalError(status));
  // A verify-only group cannot be searched, and this is settled before a finger is requested.
  if ((groupFlags & DB_INIT_FLAG_VERIFY_ONLY) != 0) return end(ERROR_ID_OPERATION_NOT_SUPPORTED);
  uint32_t records = 0;
  status = m_pOneToN->GetTotalNumberOfRecords(records);
  if (status != ID_OK) return end(MarshalError(status));
  // An empty group is never searched, nor is a finger captured for it.
  if (records == 0) return end(ERROR_UID_DOES_NOT_EXIST);

  unsigned char* captured = nullptr;
  uint32_t* sizes = nullptr;
  {
    CaptureSvc capture(m_pListener, CMD_ID_IDENTIFY, m_pServiceProvider);
    const uint32_t result = capture.CapturePrint(1, 0, &captured, &sizes, false);
    if (result != CaptureSvc::kOk) return end(CaptureOutcome(result));
  }
  // The two arrays handed back by the capture now belong to these pointers, so every later return
  // releases them.
  std::unique_ptr<unsigned char[]> templates(captured);
  std::unique_ptr<uint32_t[]> lengths(sizes);
  if (!m_Cancel.Close()) return end(ERROR_CAPTURE_CANCELLED);
  const uint32_t length = lengths[0];
  if (m_pDataMgr->GetCMD()->Select_Spoof_Model != 0) {
    IDParameters p{};
    status = m_pOneToN->GetIDParameters(&p);
    if (status != ID_OK) return end(MarshalError(status));
    if ((p.nWords[1] & FLAG_FAIL_IDENTIFY_ON_SPOOF) != 0) {
      IDSecurityParameters security{};
      status = m_pOneToN->GetSecurityParameters(&security);
      if (status != ID_OK) return end(MarshalError(status));
      // The spoof policy is applied here, before the hand-over; Identify378 only records the
      // score.
      if (m_pDataMgr->LastSpoofScore() > GetSpoofThreshold(p.nWords[0])) return end(ERROR_SPOOF_DETECTED);
    }
  }
  int32_t minutiae = 0;
  status = m_pOneToN->CheckTemplate(templates.get(), length, minutiae);
  if (status != ID_OK) return end(MarshalError(status));
  if (minutiae < kMinMinutiae) return end(ERROR_CAPTURE_LATENT);
  // This is only an outer bound on the copy below; the 2048-byte limit for a searchable template
  // is applied in Identify378.
  if (length > kMaxIdentifyMessage) return end(ERROR_ID_INTERNAL);
  ThreadMessage* search = new (std::nothrow) ThreadMessage;
  unsigned char* copy = new (std::nothrow) unsigned char[length != 0 ? length : 1];
  if (search == nullptr || copy == nullptr) {
    // Either allocation may have failed alone, so both are deleted; deleting a null pointer does
    // nothing.
    delete search;
    delete[] copy;
    return end(ERROR_ID_MEM);
  }
  std::memcpy(copy, templates.get(), length);
  templates.reset();
  lengths.reset();
  // The type tells Identify378 that the template came from a live capture, so it reports under
  // CMD_ID_IDENTIFY and stores the spoof score.
  search->type = CMD_ID_IDENTIFY;
  search->payload = copy;
  search->payloadSize = length;
  Identify378(search);
  // Identify378 does not free its message, so the search message is released here.
  BaseThread::FreeMessage(search);
}

// Serves two callers: the host's own template, and the capture passed on by Identify. The database
// checks are repeated because the first caller has not been through them.
void IdentificationMgr::Identify378(ThreadMessage* message) {
  // A null message falls to CMD_ID_IDENTIFY_378, so even that failure is reported under a definite
  // command.
  const uint32_t cmd = message != nullptr && message->type == CMD_ID_IDENTIFY ? CMD_ID_IDENTIFY : CMD_ID_IDENTIFY_378;
  auto end = [&](uint32_t code) { EndOperation(cmd, OP_ERROR, code, ACQ_NOOP); };
  if (m_pOneToN == nullptr || m_pDataMgr == nullptr) return end(ERROR_ID_INTERNAL);
  m_pDataMgr->ClearIDResult();
  if (!m_bLoaded) return end(ERROR_ID_DB_NOT_LOADED);
  uint32_t group = 0, groupFlags = 0;
  int32_t status = m_pOneToN->GetCurrentlyLoadedGroupID(group);
  if (status == ID_OK) status = m_pOneToN->GetDBFlags(group, groupFlags);
  if (status != ID_OK) return end(MarshalError(status));
  if ((groupFlags & DB_INIT_FLAG_VERIFY_ONLY) != 0) return end(ERROR_ID_OPERATION_NOT_SUPPORTED);
  uint32_t records = 0;
  status = m_pOneToN->GetTotalNumberOfRecords(records);
  if (status != ID_OK) return end(MarshalError(status));
  if (records == 0) return end(ERROR_UID_DOES_NOT_EXIST);
  if (message == nullptr || message->payload == nullptr || message->payloadSize > kMaxGivenTemplate)
    return end(ERROR_ID_PARAMETER);
  const unsigned char* tmpl = message->payload;
  const uint32_t length = message->payloadSize;
  int32_t minutiae = 0;
  status = m_pOneToN->CheckTemplate(tmpl, length, minutiae);
  if (status != ID_OK) return end(MarshalError(status));
  if (minutiae < kMinMinutiae) return end(ERROR_ID_PARAMETER);
  IDSecurityParameters security{};
  status = m_pOneToN->GetSecurityParameters(&security);
  if (status != ID_OK) return end(MarshalError(status));
  const uint32_t k = security.nWords[kSearchWord];
  if (k == 0) std::printf("\nBigtime error");
  CandidateList list(k);
  if (!list.ok()) return end(ERROR_ID_MEM);
  uint32_t count = k;
  const uint32_t start = Now();
  status = m_pOneToN->Identify(tmpl, length, list.items, count);
  // The time is taken straight after the search, so it does not include filling in the result.
  const int32_t elapsed = Since(start);
  _JZ50_ID_RESULT& r = *m_pDataMgr->GetIDResult();
  // A template from the host has no spoof score, hence -1. Score and status are stored before the
  // status is judged, so they are there after a failed search too.
  r.nSpoofScore = cmd == CMD_ID_IDENTIFY ? OperationSpoofScore() : -1;
  r.eLastStatus = MarshalError(status);
  if (status != ID_USER_FOUND && status != ID_USER_NOT_FOUND) return end(MarshalError(status));
  TakeFirstCandidate(r, list);
  r.nIDTime = elapsed;
  NotMeasured(r);
  // Not finding the user is a completed search, so it is reported with OP_COMPLETE and its own
  // code.
  EndOperation(cmd, OP_COMPLETE, status == ID_USER_FOUND ? STATUS_ID_USER_FOUND : STATUS_ID_USER_NOT_FOUND,
               ACQ_NOOP);
}
