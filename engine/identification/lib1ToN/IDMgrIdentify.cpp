// Identification on the own back end: the members' candidate lists ranked together, then the
// candidates' ANSI-378 instances ranked again by the coarse matcher in two passes, and the
// decision.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/identification/CoarseMatcher.h"
#include "engine/identification/lib1ToN/IDDefaultParams.h"
#include "engine/identification/lib1ToN/IDMgr.h"

namespace {

struct Ranked {
  uint32_t index;  // directory index
  int32_t score;
};

}  // namespace

bool IDMgr::LookupCandidate(uint32_t index, IDMatchCandidate& c) const {
  if (m_bFailLookupForTest) return false;
  uint32_t finger = 0;
  char id[sizeof c.szUserID] = {};
  if (!m_pDirectory->GetUserIDFinIDByIndex(index, id, finger)) return false;
  std::memcpy(c.szUserID, id, sizeof id);
  c.szUserID[sizeof c.szUserID - 1] = 0;
  c.nFinger = int32_t(finger);
  return true;
}

int32_t IDMgr::ConfirmRecord(const unsigned char* probe, uint32_t probeLength, uint32_t index) const {
  const std::unique_ptr<ID378TemplateSet> set = m_p378Table->GetTemplatesByIndex(&index, 1);
  if (set == nullptr || set->GetCandidateCount() != 1) return ID_INTERNAL;
  const uint32_t n = set->GetSlotsPerRecord();
  const std::vector<unsigned char>& buffer = set->GetCandidate(0);
  if (n == 0 || buffer.size() < size_t(ID378Table::kSlotSize) * n) return ID_INTERNAL;
  std::vector<const unsigned char*> instances;
  for (uint32_t i = 0; i < n; ++i) instances.push_back(buffer.data() + size_t(ID378Table::kSlotSize) * i);
  const std::vector<uint32_t> lengths(n, ID378Table::kSlotSize);
  bool confirmed = false;
  const int32_t code = IDMgrHelper::ConfirmCalibrated(probe, probeLength, instances.data(), lengths.data(), n, confirmed);
  if (code != ID_OK) return code;
  return confirmed ? ID_USER_FOUND : ID_USER_NOT_FOUND;
}

int32_t IDMgr::GatherCandidates(const unsigned char* probe, uint32_t probeLength, std::vector<uint32_t>& ranked,
                                std::vector<int32_t>& scores) const {
  ranked.clear();
  scores.clear();
  uint64_t room = 0;
  for (uint32_t m = 0; m < m_nEngines; ++m) room += std::max(m_pCandidateListSizes[m], 2u);
  std::vector<uint32_t> ids(room);
  std::vector<int32_t> got(room);
  uint64_t total = 0;
  for (uint32_t m = 0; m < m_nEngines; ++m) {
    uint32_t n = 0;
    const uint32_t code = m_ppOneToN[m]->Identify(probe, probeLength, ids.data() + total, got.data() + total, &n);
    if (code != 0) return IDMgrHelper::MarshalL1NErr(uint16_t(code > 0xFFFF ? 0xFFFF : code));
    // A member never returns more than its list; the rest of the room is another member's.
    total += std::min<uint64_t>(n, std::max(m_pCandidateListSizes[m], 2u));
  }
  // 64-bit keys hold every 1:N score and position; equal scores put the later position first.
  std::vector<int64_t> keys(total);
  for (uint64_t j = 0; j < total; ++j) keys[j] = int64_t(uint64_t(int64_t(got[j])) << 32 | j);
  std::sort(keys.begin(), keys.end());
  ranked.resize(total);
  scores.resize(total);
  for (uint64_t k = 0; k < total; ++k) {
    const int64_t key = keys[total - 1 - k];
    scores[k] = int32_t(key >> 32);
    ranked[k] = ids[uint32_t(key)];
  }
  // A clear winner is kept alone (word 2 compared wide: above 2^31 it is no winner's score).
  if (total > 1 && int64_t(scores[0]) > int64_t(m_SecurityParameters.nWords[2])) {
    ranked.resize(1);
    scores.resize(1);
  }
  return ID_OK;
}

int32_t IDMgr::FinalStage(const unsigned char* probe, const std::vector<uint32_t>& ranked, bool internal,
                          FinalResult& out) const {
  std::vector<uint32_t>& records = out.records;
  records = ranked;
  // A record found through several instances is matched once.
  if (!m_pDirectory->DoGeneralize()) {
    std::sort(records.begin(), records.end());
    records.erase(std::unique(records.begin(), records.end()), records.end());
  }
  const std::unique_ptr<ID378TemplateSet> set = m_p378Table->GetTemplatesByIndex(records.data(), uint32_t(records.size()));
  if (set == nullptr || set->GetCandidateCount() != records.size()) return ID_INTERNAL;
  const uint32_t n = set->GetSlotsPerRecord();
  out.instances = n;
  if (!internal) Notify(3, 35);
  std::vector<const unsigned char*> gallery;
  gallery.reserve(size_t(records.size()) * n);
  for (uint32_t r = 0; r < records.size(); ++r) {
    const std::vector<unsigned char>& buffer = set->GetCandidate(r);
    if (buffer.size() < size_t(ID378Table::kSlotSize) * n) return ID_INTERNAL;
    for (uint32_t i = 0; i < n; ++i) gallery.push_back(buffer.data() + size_t(ID378Table::kSlotSize) * i);
  }
  const uint32_t G = uint32_t(gallery.size());
  if (!internal) Notify(4, 40);
  CoarseMatcher matcher;
  matcher.SetParameters(m_SecurityParameters.nWords[3], m_SecurityParameters.nWords[4], m_SecurityParameters.nWords[5]);
  // Stored records are read only within their 512-byte slots.
  matcher.SetRecordLimit(ID378Table::kSlotSize);
  uint32_t F = m_SecurityParameters.nWords[7];
  out.scores.assign(std::max<uint32_t>(F, 1), 0);
  out.positions.assign(std::max<uint32_t>(F, 1), 0);
  int32_t code;
  if (internal) {
    out.allScores.assign(std::max<uint32_t>(G, 1), 0);
    out.allPositions.assign(std::max<uint32_t>(G, 1), 0);
    code = matcher.GetFinalMatchFromGalleryInternal(probe, gallery.data(), G, m_SecurityParameters.nWords[6],
                                                    out.allScores.data(), out.allPositions.data(), F,
                                                    out.scores.data(), out.positions.data());
    out.allScores.resize(code == 0 ? G : 0);
    out.allPositions.resize(code == 0 ? G : 0);
  } else {
    code = matcher.GetFinalMatchFromGallery(probe, gallery.data(), G, m_SecurityParameters.nWords[6], F,
                                            out.scores.data(), out.positions.data());
  }
  if (code != 0) return IDMgrHelper::MarshalCMErr(uint16_t(code));
  out.scores.resize(F);
  out.positions.resize(F);
  return ID_OK;
}

void IDMgr::Notify(uint32_t step, uint32_t percent) const {
  void* payload = nullptr;
  if (IIDEventNotify* n = IDMgrHelper::GetNotifier(payload)) n->NotifyStatus(step, percent, payload);
}

int32_t IDMgr::Identify(const unsigned char* probe, uint32_t probeLength, IDMatchCandidate* candidates,
                        uint32_t& count) {
  if (IDStale()) return ID_FILE;
  count = 0;
  const IDSecurityParameters& w = m_SecurityParameters;
  if (candidates != nullptr)
    for (uint32_t k = 0; k < w.nWords[7]; ++k) IDEmptyCandidate(candidates[k]);
  if (m_pDirectory == nullptr || m_p378Table == nullptr) return ID_DB_NOT_LOADED;
  if ((m_pDirectory->GetFlags() & kIDFlagVerifyOnly) != 0) return ID_NO_SEARCH;
  if (m_ppOneToN == nullptr) return ID_NOT_INITIALIZED;
  if (probe == nullptr || candidates == nullptr) return ID_PARAMETER;
  int32_t minutiae = 0;
  const int32_t checked = IDMgrHelper::CheckTemplate(probe, minutiae, probeLength);
  if (checked != ID_OK) return checked;
  if (minutiae == 0) return ID_USER_NOT_FOUND;
  Notify(1, 2);
  if (m_nEngines == 0) return ID_USER_NOT_FOUND;

  std::vector<uint32_t> ranked;
  std::vector<int32_t> scores;
  const int32_t gathered = GatherCandidates(probe, probeLength, ranked, scores);
  if (gathered != ID_OK) return gathered;
  if (ranked.empty()) return ID_USER_NOT_FOUND;
  Notify(2, 30);

  if (w.bFinalCoarseStage == 0) {
    const uint32_t n = std::min<uint32_t>(uint32_t(ranked.size()), w.nWords[7]);
    for (uint32_t k = 0; k < n; ++k) {
      // A candidate without its user is never reported.
      if (!LookupCandidate(ranked[k], candidates[k])) {
        IDEmptyCandidate(candidates[k]);
        count = k;
        return ID_INTERNAL;
      }
      candidates[k].nScore = scores[k];
      count = k + 1;
    }
    if (int64_t(scores[0]) < int64_t(w.nWords[2])) return ID_USER_NOT_FOUND;
    // The 1:N score is no calibrated score: the best candidate's own instances decide.
    return ConfirmRecord(probe, probeLength, ranked[0]);
  }

  FinalResult final;
  const int32_t staged = FinalStage(probe, ranked, false, final);
  if (staged != ID_OK) return staged;
  Notify(5, 90);
  const uint32_t F = uint32_t(final.scores.size());
  for (uint32_t k = 0; k < F; ++k) {
    if (!LookupCandidate(final.records[final.positions[k] / final.instances], candidates[k])) {
      IDEmptyCandidate(candidates[k]);
      count = k;
      return ID_INTERNAL;
    }
    candidates[k].nScore = final.scores[k];
    count = k + 1;
  }
  // As many agreeing results as the group has instances of a finger, up to word 7: a group of
  // one instance a finger can then identify at all. A clear 1:N winner leaves a gallery of one
  // record, so that is also all the results asked of it.
  // No result names nobody: found needs at least one.
  const uint32_t agreeing = std::max(std::min(w.nWords[7], final.instances), 1u);
  bool found = F >= agreeing && final.scores[0] > IDDefaultParams::OwnMatchThreshold(w);
  for (uint32_t k = 1; found && k < std::min(agreeing, F); ++k)
    found = candidates[k].nFinger == candidates[0].nFinger &&
            std::strncmp(candidates[k].szUserID, candidates[0].szUserID, sizeof candidates[0].szUserID) == 0;
  if (!found) return ID_USER_NOT_FOUND;
  // The coarse score orders and gates; strangers of other sensors clear it at every level, so
  // the named record's own instances must verify the probe on the calibrated 1:1 score.
  const int32_t answer = ConfirmRecord(probe, probeLength, final.records[final.positions[0] / final.instances]);
  if (answer == ID_USER_FOUND) Notify(6, 100);
  return answer;
}

int32_t IDMgr::IdentifyInternal(const unsigned char* probe, uint32_t probeLength, IDMatchCandidate** first,
                                IDMatchCandidate** second, IDMatchCandidate** third, uint32_t& firstCount,
                                uint32_t& secondCount, uint32_t& thirdCount) {
  if (IDStale()) return ID_FILE;
  if (first != nullptr) *first = nullptr;
  if (third != nullptr) *third = nullptr;
  firstCount = thirdCount = 0;
  if (m_pDirectory == nullptr || m_p378Table == nullptr) return ID_DB_NOT_LOADED;
  if ((m_pDirectory->GetFlags() & kIDFlagVerifyOnly) != 0) return ID_NO_SEARCH;
  if (m_ppOneToN == nullptr) return ID_NOT_INITIALIZED;
  if (probe == nullptr || first == nullptr || second == nullptr || third == nullptr) return ID_PARAMETER;
  if (m_nEngines == 0) return ID_USER_NOT_FOUND;
  std::vector<uint32_t> ranked;
  std::vector<int32_t> scores;
  const int32_t gathered = GatherCandidates(probe, probeLength, ranked, scores);
  if (gathered != ID_OK) return gathered;
  if (ranked.empty()) return ID_USER_NOT_FOUND;

  // Lists the caller frees with free().
  auto allocate = [](size_t n) {
    return static_cast<IDMatchCandidate*>(std::calloc(n > 0 ? n : 1, sizeof(IDMatchCandidate)));
  };
  IDMatchCandidate* one = allocate(ranked.size());
  if (one == nullptr) return ID_MEM;
  for (size_t k = 0; k < ranked.size(); ++k) {
    // A record that cannot be read stays an empty candidate with its score.
    if (!LookupCandidate(ranked[k], one[k])) IDEmptyCandidate(one[k]);
    one[k].nScore = scores[k];
  }
  *first = one;
  firstCount = uint32_t(ranked.size());

  FinalResult final;
  const int32_t staged = FinalStage(probe, ranked, true, final);
  if (staged != ID_OK) return staged;
  const uint32_t G = uint32_t(final.allScores.size()), F = uint32_t(final.scores.size());
  IDMatchCandidate* two = allocate(G);
  IDMatchCandidate* three = allocate(F);
  if (two == nullptr || three == nullptr) {
    std::free(two);
    std::free(three);
    return ID_MEM;
  }
  *second = two;
  secondCount = G;
  *third = three;
  thirdCount = F;
  for (uint32_t k = 0; k < G; ++k) {
    if (!LookupCandidate(final.records[final.allPositions[k] / final.instances], two[k])) return ID_INTERNAL;
    two[k].nScore = final.allScores[k];
  }
  for (uint32_t k = 0; k < F; ++k) {
    if (!LookupCandidate(final.records[final.positions[k] / final.instances], three[k])) return ID_INTERNAL;
    three[k].nScore = final.scores[k];
  }
  if (F == 0 || final.scores[0] <= IDDefaultParams::OwnMatchThreshold(m_SecurityParameters))
    return ID_USER_NOT_FOUND;
  return ConfirmRecord(probe, probeLength, final.records[final.positions[0] / final.instances]);
}
