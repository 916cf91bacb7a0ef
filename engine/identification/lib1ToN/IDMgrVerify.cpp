// Verification and one-to-one matching on both back ends: a probe against a named user's
// records (manager and helper forms), the cross-check of enrolment instances, the score of two
// templates and the best of given templates.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "engine/identification/CoarseMatcher.h"
#include "engine/identification/lib1ToN/IDDefaultParams.h"
#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/imgmath/QFXTimingLog.h"
#include "engine/matcher/TarnicV2.h"

namespace {

// Spacing of the instances in the contiguous buffer that both DoTemplatesMatch forms take:
// instance i starts at byte 2048 * i, so instance 3 starts at 6144.
constexpr uint32_t kSlot2048 = 2048;
// Bit tested in nWords[1] of the parameters. When it is set, one score above the threshold is not
// enough: at least half of a record's ranked scores, rounded up, must exceed it.
constexpr uint32_t kMajorityRule = 0x20;

// Asks the helper for its notifier on every call, so nothing is cached between two steps. Without
// a notifier the step is dropped, and verification goes on the same way.
template <class Helper>
void NotifyThrough(uint32_t step, uint32_t percent) {
  void* payload = nullptr;
  if (IIDEventNotify* n = Helper::GetNotifier(payload)) n->NotifyStatus(step, percent, payload);
}

// The stated length of a record of `length` bytes CheckRecordBounds accepted.
uint32_t Stated(const unsigned char* tpl, uint32_t length) { return uint32_t(IDMgrHelper::StatedLength(tpl, length)); }

// The user's records to verify against, then the probe's check: 7 for no record, the check's
// error, 10 for a probe without minutiae.
int32_t UserRecords(const IDDirectory& d, const char* userId, int32_t& finger, bool anyFinger,
                    const unsigned char* probe, uint32_t probeLength, std::vector<uint32_t>& indices) {
  indices.clear();
  if (anyFinger) {
    // Cleared so that a caller who asked for any finger does not keep its input value as an answer
    // when the call fails before RunRecords names one.
    finger = -1;
    // At least one element, so that data() can be passed on even when the directory states zero
    // fingers per user.
    std::vector<uint32_t> found(std::max<uint32_t>(d.GetNumFingersPerUser(), 1));
    uint32_t count = 0;
    if (!d.GetIndicesOfUser(userId, found.data(), count) || count == 0) return ID_USER_NOT_ENROLLED;
    // The count is capped at the buffer's size: a count of 12 with room for 10 copies 10 indices.
    indices.assign(found.begin(), found.begin() + std::min<size_t>(count, found.size()));
  } else {
    uint32_t index = 0;
    // The negative test comes before the cast, since -1 as uint32_t would be finger 4294967295.
    // The index is also held against the directory's total before anything uses it.
    if (finger < 0 || !d.GetIndexByUserIDFinID(userId, uint32_t(finger), index) || index >= d.GetTotalNumFingers())
      return ID_USER_NOT_ENROLLED;
    indices.push_back(index);
  }
  int32_t minutiae = 0;
  // The probe is examined only after the user was found, so an unknown user is reported as not
  // enrolled even when the probe is bad too.
  const int32_t checked = IDMgrHelper::CheckTemplate(probe, minutiae, probeLength);
  if (checked != ID_OK) return checked;
  // The matchers read the probe within its stated length: that must lie within the buffer.
  if (IDMgrHelper::CheckRecordBounds(probe, probeLength) != ID_OK) return ID_PARAMETER;
  // A readable probe with no minutiae is no error. It ends here as a plain non-match and no record
  // is loaded for it.
  if (minutiae == 0) return ID_NO_MATCH;
  return ID_OK;
}

// One record's instances as the matcher reads them.
struct Gallery {
  // Borrowed pointers: into the table's instance list on the own back end, into converted on the
  // matcher back end. The first kind must not be used after ClearInstanceRecord, and a copied
  // Gallery of the second kind would still point into the original's buffers.
  std::vector<const unsigned char*> records;
  // Runs parallel to records: lengths[i] belongs to records[i].
  std::vector<uint32_t> lengths;
  std::vector<std::vector<unsigned char>> converted;  // matcher back end
};

// What RunRecords needs to know about a back end, so that the loop over the records is written
// once. The pointers are borrowed, and the functions capture the probe by address, so files, table
// and probe must outlive the run. OwnRun and TarnicRun fill the fields by position: a new or moved
// field has to be matched in both.
struct VerifyRun {
  const IDDirectory* directory;
  IDTable* table;
  // Kept in 64 bits and compared strictly: a score equal to the threshold does not count as
  // verifying.
  int64_t threshold;  // the score a verifying instance exceeds
  bool majority;
  bool helperStep6;  // the helper notifies (6, 90) after every ranking
  std::function<void(uint32_t, uint32_t)> notify;
  // false: the record cannot be prepared, a ranking error (11).
  std::function<bool(const IDInstanceList&, Gallery&)> prepare;
  // 0, or the back end's status of a ranking error; scores best first.
  std::function<int32_t(const Gallery&, std::vector<int32_t>&)> rank;
  // Set where the ranking's scores are not calibrated: 0 and whether a record that verified
  // on them verifies on the calibrated 1:1 score too, or the error that stops the loop.
  std::function<int32_t(const Gallery&, bool&)> confirm;
};

// Takes the records in the order of indices: load the instances, prepare, rank, count the scores
// above the threshold, confirm. The first verified record or the first error ends the loop. finger
// and score are read as well as written: callers pass score as -1, so that a first best score of 0
// already names a finger.
int32_t RunRecords(const VerifyRun& r, const std::vector<uint32_t>& indices, int32_t& finger, int32_t& score) {
  const uint32_t n = uint32_t(indices.size());
  // Overall progress in percent for record k of n when the given part of its work is done: with n
  // = 4, k = 1 and part 0.4 it is floor(1.4 * 100 / 4) = 35.
  auto at = [n](uint32_t k, double part) { return uint32_t(std::floor((double(k) + part) * 100.0 / double(n))); };
  int32_t status = ID_NO_MATCH;
  for (uint32_t k = 0; k < n; ++k) {
    r.notify(2, at(k, 0.25));
    const IDInstanceList* instances = r.table->GetFingerByIndex(indices[k]);
    // The index came from the directory, so a record without instances means that directory and
    // table disagree. That is reported as an internal error, not as a non-match.
    if (instances == nullptr || instances->empty()) {
      // Each way out of an iteration, this one included, clears the table's instance record first.
      // A new return added to the loop has to do the same.
      r.table->ClearInstanceRecord();
      return ID_INTERNAL;
    }
    r.notify(4, at(k, 0.4));
    Gallery g;
    const bool prepared = r.prepare(*instances, g);
    r.notify(5, at(k, 0.45));
    std::vector<int32_t> scores;
    // A record that could not be prepared is never ranked; it takes the same error path as a
    // failed ranking.
    const int32_t ranked = prepared ? r.rank(g, scores) : int32_t(ID_PARAMETER);
    r.notify(6, r.helperStep6 ? 90 : at(k, 0.9));
    // An empty ranking without an error code counts as a failure too. Past this point scores[0]
    // exists.
    if (ranked != ID_OK || scores.empty()) {
      r.notify(8, at(k, 1));
      r.table->ClearInstanceRecord();
      return ranked != ID_OK ? ranked : int32_t(ID_PARAMETER);
    }
    const uint32_t m = uint32_t(scores.size());
    // Scores come best first, so counting can stop at the first one that is not above the
    // threshold. With 900, 700, 300 and a threshold of 500, p ends at 2.
    uint32_t p = 0;
    while (p < m && scores[p] > r.threshold) ++p;
    r.notify(7, at(k, 0.95));
    // Under the majority rule five scores need (5 + 1) / 2 = 3 above the threshold and four need
    // 2. Without the rule a single one is enough.
    status = (p == 0 || (r.majority && p < (m + 1) / 2)) ? ID_NO_MATCH : ID_MATCH;
    // Runs only for a record that already verified on its ranking scores, and can only take that
    // match back. The matcher back end leaves confirm empty and skips this.
    if (status == ID_MATCH && r.confirm) {
      bool confirmed = false;
      const int32_t code = r.confirm(g, confirmed);
      if (code != ID_OK) {
        r.notify(8, at(k, 1));
        r.table->ClearInstanceRecord();
        return code;
      }
      if (!confirmed) status = ID_NO_MATCH;
    }
    // The highest best score so far names the finger; a verified record names its own, so a
    // caller is never told of a finger that did not verify.
    if (scores[0] > score || status == ID_MATCH) {
      // Score and finger are replaced together, so they describe the same record. With a threshold
      // of 500, a first record scoring 800 that fails confirmation is reported at first; a second
      // one that verifies with 600 then replaces both values, although 600 is lower.
      char id[32] = {};
      uint32_t f = 0;
      if (!r.directory->GetUserIDFinIDByIndex(indices[k], id, f)) {
        r.table->ClearInstanceRecord();
        return ID_INTERNAL;
      }
      score = scores[0];
      finger = int32_t(f);
    }
    r.notify(8, at(k, 1));
    r.table->ClearInstanceRecord();
    // Leaves the loop with status still ID_MATCH. Without the break a later record would overwrite
    // it.
    if (status == ID_MATCH) break;
  }
  // Every record before the last one handled was a non-match, so the last status speaks for the
  // whole run.
  return status;
}

// Own back end: each instance within its 512-byte slot, ranked by the coarse matcher with its
// constructed parameters.
VerifyRun OwnRun(const IDDirectory* d, IDTable* table, const unsigned char* probe, uint32_t probeLength,
                 const IDSecurityParameters& s, const IDParameters& p, bool helper,
                 std::function<void(uint32_t, uint32_t)> notify) {
  VerifyRun r{d,      table, IDDefaultParams::OwnMatchThreshold(s), (p.nWords[1] & kMajorityRule) != 0,
              helper, std::move(notify), {}, {}, {}};
  // The gallery points straight into the table's slots and copies nothing, so the instance list
  // has to stay loaded until rank and confirm are done.
  r.prepare = [](const IDInstanceList& list, Gallery& g) {
    for (const std::vector<unsigned char>& slot : list) {
      g.records.push_back(slot.data());
      // A slot vector may be longer than the record area; the stated length never goes beyond
      // kSlotSize.
      g.lengths.push_back(uint32_t(std::min<size_t>(slot.size(), ID378Table::kSlotSize)));
    }
    return true;
  };
  r.rank = [probe](const Gallery& g, std::vector<int32_t>& scores) -> int32_t {
    CoarseMatcher matcher;
    // MatchWithGallery gets record pointers but no lengths, so the slot size is given to the
    // matcher as its limit beforehand.
    matcher.SetRecordLimit(ID378Table::kSlotSize);
    const uint32_t m = uint32_t(g.records.size());
    // Goes in as the number of scores wanted, here all of them, and comes back as the number
    // delivered. The resize below drops the unfilled tail, which would otherwise count in the
    // majority rule.
    uint32_t count = m;
    scores.assign(m, 0);
    std::vector<uint32_t> positions(m);
    const int32_t code = matcher.MatchWithGallery(probe, g.records.data(), m, count, scores.data(), positions.data());
    if (code != 0) return IDMgrHelper::MarshalCMErr(uint16_t(code));
    scores.resize(count);
    return ID_OK;
  };
  // The coarse scores rate strangers of other sensors above every level's threshold.
  r.confirm = [probe, probeLength](const Gallery& g, bool& confirmed) {
    return IDMgrHelper::ConfirmCalibrated(probe, probeLength, g.records.data(), g.lengths.data(),
                                          uint32_t(g.records.size()), confirmed);
  };
  return r;
}

// Stored user records converted back to ANSI-378, each into its own buffer; false when one
// cannot be.
bool ConvertStored(const unsigned char* const* stored, const uint32_t* lengths, uint32_t n, Gallery& g) {
  // All buffers are created at full size before a pointer into them is taken. They start zeroed,
  // so the bytes behind a shorter converted record are defined.
  g.converted.assign(n, std::vector<unsigned char>(TarnicIDMgrHelper::kANSISlot, 0));
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t size = 0;
    if (TarnicIDMgrHelper::PropRecordToANSI378(stored[i], lengths[i], g.converted[i].data(), &size) != ID_OK)
      return false;
    g.records.push_back(g.converted[i].data());
    // The whole buffer's size is passed on, not the converted size. TarnicScore later takes the
    // length the record itself states, once it has been checked against this bound.
    g.lengths.push_back(TarnicIDMgrHelper::kANSISlot);
  }
  return true;
}

// Every converted record against the probe, best score first.
int32_t RankConverted(const unsigned char* probe, uint32_t probeLength, const Gallery& g, std::vector<int32_t>& scores) {
  const uint32_t m = uint32_t(g.records.size());
  // Asks for all m scores, because the majority rule in RunRecords needs the full list and not
  // just the best. An empty gallery is refused by TarnicMatchWithGallery with ID_PARAMETER.
  uint32_t count = m;
  scores.assign(m, 0);
  std::vector<uint32_t> indices(m);
  const int32_t code = TarnicIDMgrHelper::TarnicMatchWithGallery(probe, probeLength, g.records.data(), g.lengths.data(),
                                                                 m, count, scores.data(), indices.data());
  if (code != ID_OK) return code;
  scores.resize(count);
  return ID_OK;
}

// Matcher back end: each stored record converted back to ANSI-378 into its own buffer.
VerifyRun TarnicRun(const IDDirectory* d, IDTable* table, const unsigned char* probe, uint32_t probeLength,
                    const IDSecurityParameters& s, const IDParameters& p, bool helper,
                    std::function<void(uint32_t, uint32_t)> notify) {
  // confirm stays empty here: the ranking already uses the calibrated score of TarnicScore, the
  // same one that ConfirmCalibrated would compute.
  VerifyRun r{d,      table, IDDefaultParams::MatcherMatchThreshold(s), (p.nWords[1] & kMajorityRule) != 0,
              helper, std::move(notify), {}, {}, {}};
  r.prepare = [](const IDInstanceList& list, Gallery& g) {
    std::vector<const unsigned char*> stored;
    std::vector<uint32_t> lengths;
    for (const std::vector<unsigned char>& record : list) {
      stored.push_back(record.data());
      lengths.push_back(uint32_t(record.size()));
    }
    // The list's records are only read during the conversion. Ranking then works on the gallery's
    // own buffers.
    return ConvertStored(stored.data(), lengths.data(), uint32_t(list.size()), g);
  };
  r.rank = [probe, probeLength](const Gallery& g, std::vector<int32_t>& scores) {
    return RankConverted(probe, probeLength, g, scores);
  };
  return r;
}

// The helper form over the group's files.
template <class Helper, class Mgr>
int32_t HelperVerify(uint32_t group, const char* userId, int32_t& finger, const unsigned char* probe,
                     uint32_t probeLength, int32_t& score, bool anyFinger) {
  // Set before anything can fail, so each error return leaves -1 and RunRecords starts from the
  // value it expects.
  score = -1;
  Mgr* manager = nullptr;
  const int32_t served = Helper::ManagerForGroup(group, manager);
  if (served != ID_OK) return served;
  if (probe == nullptr || userId == nullptr) return ID_PARAMETER;
  // A manager that serves the group does the whole job with its own directory and table, and the
  // files are not opened here.
  if (manager != nullptr) return manager->VerifyUser(userId, finger, probe, probeLength, score, anyFinger);
  NotifyThrough<Helper>(1, 0);
  IDGroupFiles dir;
  // The first opening asks for no table. The user is looked up and the probe checked on the
  // directory alone, so an unknown user or a bad probe is refused before the record table is
  // opened.
  const int32_t opened = Helper::OpenGroupFiles(group, 0, dir);
  if (opened != ID_OK) return opened;
  std::vector<uint32_t> indices;
  const int32_t found = UserRecords(*dir.directory, userId, finger, anyFinger, probe, probeLength, indices);
  if (found != ID_OK) return found;
  // The directory-only files are closed before the group is opened again with its table.
  dir.Close();
  const bool matcher = Helper::kMatcherSide;
  IDGroupFiles files;
  const int32_t tabled = Helper::OpenGroupFiles(group, matcher ? kIDTableTarnic : kIDTable378, files);
  if (tabled != ID_OK) return tabled;
  auto notify = [](uint32_t step, uint32_t percent) { NotifyThrough<Helper>(step, percent); };
  // The run holds raw pointers into files, which therefore has to stay in scope until RunRecords
  // returns. Both branches are compiled for both helpers, so each helper must offer the same
  // parameter members.
  const VerifyRun run = matcher ? TarnicRun(files.directory.get(), files.tableTarnic.get(), probe, probeLength,
                                            Helper::g_SecurityParameters, Helper::g_IDParameters, true, notify)
                                : OwnRun(files.directory.get(), files.table378.get(), probe, probeLength,
                                         Helper::g_SecurityParameters, Helper::g_IDParameters, true, notify);
  return RunRecords(run, indices, finger, score);
}

// Consecutive pairs of instances in slots of the given size, scored by score(a, b, out).
int32_t PairsMatch(const unsigned char* instances, uint32_t count, uint32_t slot, int64_t threshold,
                   const std::function<int32_t(const unsigned char*, const unsigned char*, int32_t&)>& score) {
  // Fewer than two instances have nothing to disagree about. This test comes before the null
  // check, so a null buffer with a count of 0 or 1 is accepted.
  if (count < 2) return ID_OK;
  if (instances == nullptr) return ID_PARAMETER;
  // Only neighbours are compared: three instances give the pairs (0, 1) and (1, 2), not (0, 2).
  // The first failing pair decides the result.
  for (uint32_t i = 0; i + 1 < count; ++i) {
    int32_t s = 0;
    // Widened to 64 bits before multiplying, so that the offset does not wrap for a large count.
    // The buffer must hold count slots in full.
    const int32_t code = score(instances + uint64_t(slot) * i, instances + uint64_t(slot) * (i + 1), s);
    if (code != ID_OK) return code;
    // Here a score equal to the threshold passes, unlike in verification, where it has to be
    // exceeded.
    if (s < threshold) return ID_ENROLLMENTS_DO_NOT_MATCH;
  }
  return ID_OK;
}

// TarnicV2_Match of two records within their lengths: 0 and the transformed score, or 11.
int32_t TarnicScore(const unsigned char* a, uint32_t aLength, const unsigned char* b, uint32_t bLength,
                    int32_t& score) {
  score = 0;
  // Both records have to pass this check first, since Stated may only be asked about a record that
  // CheckRecordBounds accepted.
  if (IDMgrHelper::CheckRecordBounds(a, aLength) != ID_OK || IDMgrHelper::CheckRecordBounds(b, bLength) != ID_OK)
    return ID_PARAMETER;
  int calibrated = 0, raw = 0;
  // The matcher call signals success with 1. Its raw score is fetched because the call returns
  // both, but only the calibrated one is passed on.
  if (TarnicV2_Match(a, Stated(a, aLength), b, Stated(b, bLength), &calibrated, &raw) != 1) return ID_PARAMETER;
  score = calibrated;
  return ID_OK;
}

}  // namespace

// Scores the probe against each record in turn and keeps the maximum. It starts at 0, so a result
// below zero is never reported. One record that cannot be scored fails the whole call, even if an
// earlier one scored well.
int32_t IDMgrHelper::BestCalibratedScore(const unsigned char* probe, uint32_t probeLength,
                                         const unsigned char* const* records, const uint32_t* lengths, uint32_t n,
                                         int32_t& best) {
  best = 0;
  if (records == nullptr || lengths == nullptr || n == 0) return ID_PARAMETER;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t s = 0;
    if (TarnicScore(probe, probeLength, records[i], lengths[i], s) != ID_OK) return ID_PARAMETER;
    best = std::max(best, s);
  }
  return ID_OK;
}

// The second opinion behind the coarse matcher. One record above kOwnLeastCalibratedScore is
// enough, and a best score equal to it does not confirm. confirmed is cleared first, so it is
// false on every error return.
int32_t IDMgrHelper::ConfirmCalibrated(const unsigned char* probe, uint32_t probeLength,
                                       const unsigned char* const* records, const uint32_t* lengths, uint32_t n,
                                       bool& confirmed) {
  confirmed = false;
  int32_t best = 0;
  const int32_t code = BestCalibratedScore(probe, probeLength, records, lengths, n, best);
  if (code != ID_OK) return code;
  confirmed = best > IDDefaultParams::kOwnLeastCalibratedScore;
  return ID_OK;
}

// ---- own back end ----

int32_t IDMgr::VerifyUser(const char* userId, int32_t& finger, const unsigned char* probe, uint32_t probeLength,
                          int32_t& score, bool anyFinger) {
  // Tested before score is touched: with a stale manager the caller's score keeps its value, while
  // later errors leave -1.
  if (IDStale()) return ID_FILE;
  score = -1;
  if (m_pDirectory == nullptr || m_p378Table == nullptr) return ID_NOT_INITIALIZED;
  if (probe == nullptr || userId == nullptr) return ID_PARAMETER;
  Notify(1, 0);
  std::vector<uint32_t> indices;
  const int32_t found = UserRecords(*m_pDirectory, userId, finger, anyFinger, probe, probeLength, indices);
  if (found != ID_OK) return found;
  // The notify lambda captures this, which is fine because the run lives only for this call. The
  // false selects step 6 progress scaled per record instead of the fixed 90.
  const VerifyRun run = OwnRun(m_pDirectory, m_p378Table, probe, probeLength, m_SecurityParameters, m_IDParameters,
                               false, [this](uint32_t step, uint32_t percent) { Notify(step, percent); });
  return RunRecords(run, indices, finger, score);
}

namespace {

// The multi-finger search over the kept records' instances (coarse matcher, words 3 to 7).
int32_t MultiFinger(const IDDirectory& d, ID378Table& table, const IDSecurityParameters& s, const char* userId,
                    int32_t excluded, const unsigned char* probe, uint32_t probeLength, IDMatchCandidate& c) {
  // Sized like the buffer in UserRecords; the loop below stops at the smaller of count and this
  // size.
  std::vector<uint32_t> all(std::max<uint32_t>(d.GetNumFingersPerUser(), 1));
  uint32_t count = 0;
  if (!d.GetIndicesOfUser(userId, all.data(), count) || count == 0) return ID_USER_NOT_ENROLLED;
  std::vector<uint32_t> kept;
  for (uint32_t k = 0; k < count && k < all.size(); ++k) {
    char id[32] = {};
    uint32_t f = 0;
    if (!d.GetUserIDFinIDByIndex(all[k], id, f)) return ID_INTERNAL;
    // Compared in 64 bits, so an excluded value of -1 excludes nothing instead of matching finger
    // 4294967295.
    if (int64_t(f) != int64_t(excluded)) kept.push_back(all[k]);
  }
  // The user is enrolled, but with the excluded finger only, which has its own result code.
  if (kept.empty()) return ID_USER_MULTI_FINGERS_NOT_FOUND;
  if (IDMgrHelper::CheckRecordBounds(probe, probeLength) != ID_OK) return ID_PARAMETER;
  // The set owns the record bytes and the gallery only points into them, so it has to live until
  // the confirmation at the end.
  const std::unique_ptr<ID378TemplateSet> set = table.GetTemplatesByIndex(kept.data(), uint32_t(kept.size()));
  if (set == nullptr || set->GetCandidateCount() != kept.size()) return ID_INTERNAL;
  // The gallery is flat: instance i of kept record r sits at r * n + i. With n = 3, position 7 is
  // instance 1 of record 2, which is why positions are divided by n below.
  const uint32_t n = set->GetSlotsPerRecord();
  std::vector<const unsigned char*> gallery;
  for (uint32_t r = 0; r < kept.size(); ++r) {
    const std::vector<unsigned char>& buffer = set->GetCandidate(r);
    // Every slot pointer handed to the matcher needs a full slot behind it, so a short buffer is
    // refused before pointers are formed.
    if (buffer.size() < size_t(ID378Table::kSlotSize) * n) return ID_INTERNAL;
    for (uint32_t i = 0; i < n; ++i) gallery.push_back(buffer.data() + size_t(ID378Table::kSlotSize) * i);
  }
  CoarseMatcher matcher;
  matcher.SetParameters(s.nWords[3], s.nWords[4], s.nWords[5]);
  matcher.SetRecordLimit(ID378Table::kSlotSize);
  // Word 7 goes in as the number of candidates wanted and comes back as the number found. The two
  // result buffers are sized from the value before the call.
  uint32_t found = s.nWords[7];
  std::vector<int32_t> scores(std::max<uint32_t>(found, 1));
  std::vector<uint32_t> positions(scores.size());
  const int32_t code = matcher.GetFinalMatchFromGallery(probe, gallery.data(), uint32_t(gallery.size()), s.nWords[6],
                                                        found, scores.data(), positions.data());
  if (code != 0) return IDMgrHelper::MarshalCMErr(uint16_t(code));
  // The test for n also guards the divisions by n that follow.
  if (found == 0 || n == 0) return ID_NO_MATCH;
  uint32_t f = 0;
  char id[32] = {};
  if (!d.GetUserIDFinIDByIndex(kept[positions[0] / n], id, f)) return ID_INTERNAL;
  // The candidate is filled before the threshold is applied, so a caller sees the best finger and
  // its score even when the answer is ID_NO_MATCH.
  std::memcpy(c.szUserID, id, sizeof id);
  c.szUserID[sizeof c.szUserID - 1] = 0;
  c.nFinger = int32_t(f);
  c.nScore = scores[0];
  if (scores[0] <= IDDefaultParams::OwnMatchThreshold(s)) return ID_NO_MATCH;
  // The coarse score picks the record; its own instances must verify the probe calibrated.
  const size_t first = size_t(positions[0] / n) * n;
  // Continuing the example, position 7 with n = 3 gives first = 6, so gallery entries 6 to 8 are
  // confirmed: all instances of the chosen record and none of another finger.
  const std::vector<uint32_t> lengths(n, ID378Table::kSlotSize);
  bool confirmed = false;
  const int32_t checked = IDMgrHelper::ConfirmCalibrated(probe, probeLength, gallery.data() + first, lengths.data(), n,
                                                         confirmed);
  if (checked != ID_OK) return checked;
  return confirmed ? ID_MATCH : ID_NO_MATCH;
}

}  // namespace

int32_t IDMgr::VerifyUser_MultiFinger(const char* userId, int32_t excluded, const unsigned char* probe,
                                      uint32_t probeLength, IDMatchCandidate* candidate) {
  if (IDStale()) return ID_FILE;
  if (candidate == nullptr) return ID_PARAMETER;
  // Emptied before the remaining checks, so that an error return does not leave an earlier result
  // in the caller's candidate.
  IDEmptyCandidate(*candidate);
  if (m_pDirectory == nullptr || m_p378Table == nullptr) return ID_NOT_INITIALIZED;
  if (probe == nullptr || userId == nullptr) return ID_PARAMETER;
  return MultiFinger(*m_pDirectory, *m_p378Table, m_SecurityParameters, userId, excluded, probe, probeLength,
                     *candidate);
}

int32_t IDMgrHelper::VerifyUser(uint32_t group, const char* userId, int32_t& finger, const unsigned char* probe,
                                uint32_t probeLength, int32_t& score, bool anyFinger) {
  return HelperVerify<IDMgrHelper, IDMgr>(group, userId, finger, probe, probeLength, score, anyFinger);
}

int32_t IDMgrHelper::VerifyUser_MultiFinger(uint32_t group, const char* userId, int32_t excluded,
                                            const unsigned char* probe, uint32_t probeLength,
                                            IDMatchCandidate* candidate) {
  IDMgr* manager = nullptr;
  const int32_t served = ManagerForGroup(group, manager);
  if (served != ID_OK) return served;
  if (probe == nullptr || userId == nullptr || candidate == nullptr) return ID_PARAMETER;
  // The manager empties the candidate itself; the direct path below has to do it here, before
  // opening the files.
  if (manager != nullptr) return manager->VerifyUser_MultiFinger(userId, excluded, probe, probeLength, candidate);
  IDEmptyCandidate(*candidate);
  IDGroupFiles files;
  const int32_t opened = OpenGroupFiles(group, kIDTable378, files);
  if (opened != ID_OK) return opened;
  return MultiFinger(*files.directory, *files.table378, g_SecurityParameters, userId, excluded, probe, probeLength,
                     *candidate);
}

namespace {

// One matcher serves all pairs. The lambda holds it by reference, which works because PairsMatch
// has finished before the matcher goes out of scope. The limit equals the slot size, since
// MatchWithANSI378 is given no lengths.
int32_t CoarsePairs(const unsigned char* instances, uint32_t count, uint32_t slot) {
  CoarseMatcher matcher;
  matcher.SetRecordLimit(slot);
  return PairsMatch(instances, count, slot, int64_t(IDMgrHelper::g_SecurityParameters.nWords[8]),
                    [&matcher](const unsigned char* a, const unsigned char* b, int32_t& s) -> int32_t {
                      const int32_t code = matcher.MatchWithANSI378(a, b, s);
                      return code != 0 ? IDMgrHelper::MarshalCMErr(uint16_t(code)) : int32_t(ID_OK);
                    });
}

}  // namespace

int32_t IDMgrHelper::DoTemplatesMatch(const unsigned char* instances, uint32_t count) {
  if (m_pFileService == nullptr) return ID_FS;
  return CoarsePairs(instances, count, kSlot2048);
}

// The same comparison as DoTemplatesMatch, but on instances packed at kSlotSize. With the wrong
// one of the two, every instance after the first would be read from a wrong offset.
int32_t IDMgrHelper::DoTruncatedTemplatesMatch(const unsigned char* instances, uint32_t count) {
  if (m_pFileService == nullptr) return ID_FS;
  return CoarsePairs(instances, count, ID378Table::kSlotSize);
}

int32_t IDMgrHelper::GetMatchScore(const unsigned char* a, uint32_t aLength, const unsigned char* b,
                                   uint32_t bLength, int32_t& score) {
  score = 0;
  if (m_pFileService == nullptr) return ID_FS;
  // The coarse matcher takes bare pointers, so both lengths have to be checked here. It then runs
  // with its constructed parameters, not with the configured words 3 to 5.
  if (CheckRecordBounds(a, aLength) != ID_OK || CheckRecordBounds(b, bLength) != ID_OK) return ID_PARAMETER;
  const CoarseMatcher matcher;
  const int32_t code = matcher.MatchWithANSI378(a, b, score);
  if (code != 0) {
    // The matcher writes straight into the caller's score, so the value is cleared again when the
    // match failed.
    score = 0;
    return MarshalCMErr(uint16_t(code));
  }
  return ID_OK;
}

int32_t IDMgrHelper::GetMatchCandidate(const unsigned char* probe, uint32_t probeLength,
                                       const unsigned char* const* templates, const uint32_t* lengths, uint32_t count,
                                       IDMatchCandidate* candidate) {
  if (m_pFileService == nullptr) return ID_FS;
  if (candidate == nullptr) return ID_PARAMETER;
  IDEmptyCandidate(*candidate);
  Notify(1, 20);
  if (templates == nullptr || lengths == nullptr || CheckRecordBounds(probe, probeLength) != ID_OK) return ID_PARAMETER;
  // The limit is tested before the loop over the templates, so an excessive count costs no work.
  if (count == 0 || count > CoarseMatcher::nMaxTemplates) return ID_PARAMETER;
  // All templates are checked before the search starts, because the search receives pointers
  // without lengths. A single bad one refuses the whole call.
  for (uint32_t i = 0; i < count; ++i)
    if (CheckRecordBounds(templates[i], lengths[i]) != ID_OK) return ID_PARAMETER;
  CoarseMatcher matcher;
  matcher.SetParameters(g_SecurityParameters.nWords[3], g_SecurityParameters.nWords[4], g_SecurityParameters.nWords[5]);
  // Only the best candidate is wanted, so score and position are single variables passed as arrays
  // of one element.
  uint32_t found = 1;
  int32_t score = 0;
  uint32_t position = 0;
  const int32_t code =
      matcher.GetFinalMatchFromGallery(probe, templates, count, g_SecurityParameters.nWords[6], found, &score, &position);
  if (code != 0) return MarshalCMErr(uint16_t(code));
  Notify(2, 60);
  if (found == 0) return ID_NO_MATCH;
  Notify(3, 80);
  // Given templates have no user, so the position in the caller's array is written as text: the
  // fourth template yields "3". It is set before the threshold test and so remains readable after
  // a non-match.
  std::snprintf(candidate->szUserID, sizeof candidate->szUserID, "%d", int(position));
  candidate->nScore = score;
  // The position is held against count before it is used as an offset into templates and lengths.
  if (score <= IDDefaultParams::OwnMatchThreshold(g_SecurityParameters) || position >= count) return ID_NO_MATCH;
  bool confirmed = false;
  // Only the chosen template is confirmed: both arrays are advanced to its position and a count of
  // 1 is passed.
  const int32_t checked = ConfirmCalibrated(probe, probeLength, templates + position, lengths + position, 1, confirmed);
  if (checked != ID_OK) return checked;
  return confirmed ? ID_MATCH : ID_NO_MATCH;
}

// ---- matcher back end ----

int32_t TarnicIDMgr::VerifyUser(const char* userId, int32_t& finger, const unsigned char* probe,
                                uint32_t probeLength, int32_t& score, bool anyFinger) {
  if (IDStale()) return ID_FILE;
  score = -1;
  if (m_pDirectory == nullptr || m_pRecordTable == nullptr) return ID_NOT_INITIALIZED;
  if (probe == nullptr || userId == nullptr) return ID_PARAMETER;
  NotifyThrough<TarnicIDMgrHelper>(1, 0);
  std::vector<uint32_t> indices;
  const int32_t found = UserRecords(*m_pDirectory, userId, finger, anyFinger, probe, probeLength, indices);
  if (found != ID_OK) return found;
  // Progress goes through the helper's notifier. Since confirm is not set on this back end, the
  // threshold and the majority rule alone decide.
  const VerifyRun run = TarnicRun(m_pDirectory, m_pRecordTable, probe, probeLength, m_SecurityParameters,
                                  m_IDParameters, false, NotifyThrough<TarnicIDMgrHelper>);
  return RunRecords(run, indices, finger, score);
}

int32_t TarnicIDMgr::VerifyUser_MultiFinger(const char* userId, int32_t excluded, const unsigned char* probe,
                                            uint32_t, IDMatchCandidate* candidate) {
  if (IDStale()) return ID_FILE;
  if (candidate == nullptr) return ID_PARAMETER;
  IDEmptyCandidate(*candidate);
  if (m_pDirectory == nullptr || m_pRecordTable == nullptr) return ID_NOT_INITIALIZED;
  if (probe == nullptr || userId == nullptr) return ID_PARAMETER;
  std::vector<uint32_t> all(std::max<uint32_t>(m_pDirectory->GetNumFingersPerUser(), 1));
  uint32_t count = 0;
  if (!m_pDirectory->GetIndicesOfUser(userId, all.data(), count) || count == 0) return ID_USER_NOT_ENROLLED;
  std::vector<uint32_t> kept;
  for (uint32_t k = 0; k < count && k < all.size(); ++k) {
    char id[32] = {};
    uint32_t f = 0;
    if (!m_pDirectory->GetUserIDFinIDByIndex(all[k], id, f)) return ID_INTERNAL;
    if (int64_t(f) != int64_t(excluded)) kept.push_back(all[k]);
  }
  if (kept.empty()) return ID_USER_MULTI_FINGERS_NOT_FOUND;
  // The other fingers' records are read, and nothing matches them.
  const std::unique_ptr<IDTarnicPropRecordSet> set =
      m_pRecordTable->GetTemplatesByIndex(kept.data(), uint32_t(kept.size()));
  if (set == nullptr) return ID_INTERNAL;
  return ID_MATCH;
}

int32_t TarnicIDMgrHelper::VerifyUser(uint32_t group, const char* userId, int32_t& finger,
                                      const unsigned char* probe, uint32_t probeLength, int32_t& score,
                                      bool anyFinger) {
  return HelperVerify<TarnicIDMgrHelper, TarnicIDMgr>(group, userId, finger, probe, probeLength, score, anyFinger);
}

int32_t TarnicIDMgrHelper::VerifyUser_MultiFinger(uint32_t, const char*, int32_t, const unsigned char*, uint32_t,
                                                  IDMatchCandidate*) {
  return ID_INTERNAL;
}

int32_t TarnicIDMgrHelper::DoTemplatesMatch(const unsigned char* instances, uint32_t count) {
  if (m_pFileService == nullptr) return ID_FS;
  return PairsMatch(instances, count, kSlot2048, int64_t(g_SecurityParameters.nWords[8]),
                    [](const unsigned char* a, const unsigned char* b, int32_t& s) -> int32_t {
                      Stopwatch watch;
                      // Both sides get the slot size as their bound, and TarnicScore reduces it to
                      // each record's stated length. The code is kept in a variable so that the
                      // time is logged before returning, on failure as well.
                      const int32_t code = TarnicScore(a, kSlot2048, b, kSlot2048, s);
                      LogTime("XPlat/QFXINT16/Packages/lib1ToN/src/TarnicIDMgrHelper", 1553, "DoTemplatesMatch",
                              "Match", "", int64_t(watch.interval()));
                      return code;
                    });
}

int32_t TarnicIDMgrHelper::GetMatchScore(const unsigned char* a, uint32_t aLength, const unsigned char* b,
                                         uint32_t bLength, int32_t& score) {
  score = 0;
  if (m_pFileService == nullptr) return ID_FS;
  return TarnicScore(a, aLength, b, bLength, score);
}

// Scores every template, then delivers the best count of them with their positions in the input.
// count goes in as the number wanted and comes back no larger than n. The two output arrays must
// have room for that many entries.
int32_t TarnicIDMgrHelper::TarnicMatchWithGallery(const unsigned char* probe, uint32_t probeLength,
                                                  const unsigned char* const* templates, const uint32_t* lengths,
                                                  uint32_t n, uint32_t& count, int32_t* scores, uint32_t* indices) {
  if (templates == nullptr || lengths == nullptr || scores == nullptr || indices == nullptr) return ID_PARAMETER;
  if (CheckRecordBounds(probe, probeLength) != ID_OK) return ID_PARAMETER;
  count = std::min(count, n);
  // The upper limit also keeps each index within the low bits of the sort key.
  if (n == 0 || n > CoarseMatcher::nMaxTemplates) return ID_PARAMETER;
  // 64-bit keys: the same order as (score << 14) + i, without overflow for any score.
  std::vector<int64_t> keys(n);
  for (uint32_t i = 0; i < n; ++i) {
    int32_t s = 0;
    if (TarnicScore(probe, probeLength, templates[i], lengths[i], s) != ID_OK) return ID_PARAMETER;
    // One integer carries score and index. With 14 index bits, score 3 at index 5 gives 3 * 16384
    // + 5 = 49157. Multiplying also handles a negative score, for which a left shift is undefined
    // before C++20.
    keys[i] = int64_t(s) * (int64_t(1) << CoarseMatcher::nTemplateBits) + i;
  }
  std::sort(keys.begin(), keys.end());
  for (uint32_t k = 0; k < count; ++k) {
    // The keys are sorted ascending and read from the end, best first. Of two equal scores the one
    // with the higher index comes first.
    const int64_t key = keys[n - 1 - k];
    // Undoes the packing: 49157 >> 14 is 3 and the low 14 bits are 5. A negative score comes back
    // intact as well, because the index was added to a multiple of 16384.
    scores[k] = int32_t(key >> CoarseMatcher::nTemplateBits);
    indices[k] = uint32_t(key & int64_t(CoarseMatcher::nMaxTemplates - 1));
  }
  return ID_OK;
}

// For records in stored form, which are converted before scoring. A failed conversion returns
// ID_INTERNAL, so it can be told apart from a refused probe, which returns ID_PARAMETER.
int32_t TarnicIDMgrHelper::BestStoredScore(const unsigned char* probe, uint32_t probeLength,
                                           const unsigned char* const* records, const uint32_t* lengths, uint32_t n,
                                           int32_t& best) {
  best = 0;
  if (records == nullptr || lengths == nullptr || n == 0) return ID_PARAMETER;
  Gallery g;
  if (!ConvertStored(records, lengths, n, g)) return ID_INTERNAL;
  std::vector<int32_t> scores;
  const int32_t code = RankConverted(probe, probeLength, g, scores);
  if (code != ID_OK) return code;
  if (scores.empty()) return ID_PARAMETER;
  best = scores[0];
  return ID_OK;
}

int32_t TarnicIDMgrHelper::GetMatchCandidate(const unsigned char* probe, uint32_t probeLength,
                                             const unsigned char* const* templates, const uint32_t* lengths,
                                             uint32_t count, IDMatchCandidate* candidate) {
  if (m_pFileService == nullptr) return ID_FS;
  if (candidate == nullptr) return ID_PARAMETER;
  IDEmptyCandidate(*candidate);
  Notify(1, 20);
  uint32_t found = 1;
  int32_t score = 0;
  uint32_t index = 0;
  // Asking for one result still scores every template. A null array, a count of 0 or one above the
  // limit is refused inside this call.
  const int32_t code = TarnicMatchWithGallery(probe, probeLength, templates, lengths, count, found, &score, &index);
  if (code != ID_OK) return code;
  Notify(2, 60);
  if (found == 0) return ID_NO_MATCH;
  Notify(3, 80);
  std::snprintf(candidate->szUserID, sizeof candidate->szUserID, "%d", int(index));
  candidate->nScore = score;
  // The calibrated score is compared directly, with no second confirmation as on the own back end.
  return score > IDDefaultParams::MatcherMatchThreshold(g_SecurityParameters) ? ID_MATCH : ID_NO_MATCH;
}
