// The pair-vote search of the own 1:N engine: probe pairs vote for enrolled entries whose pairs
// agree in rotation and translation; median filters turn the votes into ranked candidates.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/identification/records/QFXOneToN.h"
#include "engine/identification/records/QFXOneToNLookups.h"

// Completed searches and enrolments of the process; they number the debug files.
std::atomic<uint32_t> g_nMatchNum{0};
std::atomic<uint32_t> g_nEnrollNum{0};

namespace {

// Half-widths of the filter windows for the three passes in BuildMatchTable. Each pass is tighter
// than the one before, so the early medians only have to be roughly right.
constexpr int16_t kCloseX[3] = {200, 100, 25};
constexpr int16_t kCloseY[3] = {200, 100, 25};
constexpr int16_t kCloseA[3] = {28, 14, 7};

// Nodes come from the matching pool and are never freed singly; they go when EndSearch deletes the
// pool.
struct GroupNode {
  uint16_t entryId;
  GroupNode* next;
};

// Works on a copy, so that whatever GetMedian does to its input, the vote arrays stay matched by
// index. The scratch buffer must hold n values.
int32_t MedianOf(const int16_t* values, uint32_t n, int16_t* scratch) {
  std::memcpy(scratch, values, n * sizeof(int16_t));
  return QFXOneToN::GetMedian(scratch, n);
}

}  // namespace

bool QFXOneToN::ConsiderEntry(int8_t enrolledDirection, int32_t xe, int32_t ye,
                              int8_t probeDirection, int32_t xp, int32_t yp, uint16_t maxRotation,
                              int16_t* rotation, int16_t* xShift, int16_t* yShift) {
  // Directions are taken as unsigned bytes on a circle of 256 steps, and the difference is wrapped
  // to the short way round. Enrolled 250 against probe 10 gives 240, which becomes -16.
  int32_t d = int32_t(uint8_t(enrolledDirection)) - int32_t(uint8_t(probeDirection));
  if (d < -128) d += 256;
  if (d >= 129) d -= 256;
  // The limit is exclusive: a difference equal to maxRotation is refused.
  if ((d < 0 ? -d : d) >= int32_t(maxRotation)) return false;
  int16_t c = 0, s = 0;
  LookupCosSin(static_cast<int16_t>(d), &c, &s);
  // Arithmetic shifts of small 32-bit values.
  const int32_t x = (xe * 1024 - (c * xp + s * yp) + 512) >> 10;
  // Sine and cosine are on a scale of 1024, so adding 512 before the shift by 10 rounds to the
  // nearest unit: 1536 becomes 2.
  const int32_t y = (ye * 1024 - (c * yp - s * xp) + 512) >> 10;
  // The outputs are written only past this point; a refused pair leaves them untouched.
  if (x < -kShiftLimit || x > kShiftLimit || y < -kShiftLimit || y > kShiftLimit) return false;
  *rotation = static_cast<int16_t>(d);
  *xShift = static_cast<int16_t>(x);
  *yShift = static_cast<int16_t>(y);
  return true;
}

// Sets up empty vote tables, dropping those of an earlier search first. Returns 9 when the engine
// is not initialised and 1 when memory runs out.
int QFXOneToN::BeginSearch() {
  EndSearch();
  if (!initialised_) return 9;
  if (!QFXCreatePool(matchingPool_, matchingPoolSize_, 1)) return 1;
  // Entry ids index these arrays directly and may equal maxTemplates_, hence one element more.
  const uint64_t n = uint64_t(maxTemplates_) + 1;
  voteLists_ = static_cast<VoteEntry**>(matchingPool_.GetMemory(n * sizeof(VoteEntry*)));
  voteTails_ = static_cast<VoteEntry**>(matchingPool_.GetMemory(n * sizeof(VoteEntry*)));
  // The byte size is rounded up to a multiple of 8: 101 counters take 202 bytes and ask for 208.
  voteCounts_ = static_cast<uint16_t*>(matchingPool_.GetMemory((n * 2 + 7) / 8 * 8));
  if (voteLists_ == nullptr || voteTails_ == nullptr || voteCounts_ == nullptr) {
    EndSearch();
    return 1;
  }
  // The pool comes cleared from Create.
  return 0;
}

// The lists live in the pool, so every pointer into it is cleared along with it. Results must be
// copied out before this call.
void QFXOneToN::EndSearch() {
  matchingPool_.Delete();
  voteLists_ = voteTails_ = nullptr;
  voteCounts_ = nullptr;
  matchList_ = nullptr;
  entriesWithVotes_ = matchEntries_ = 0;
}

// Appends a vote to its entry's list in order of arrival. Returns 4 without a table or for an id
// out of range, 1 when the pool is exhausted, and 0 also for a vote dropped at the cap.
int QFXOneToN::AddToVoteTable(int16_t rotation, int16_t xShift, int16_t yShift,
                              uint16_t entryId) {
  if (voteLists_ == nullptr || entryId > maxTemplates_) return 4;
  // Votes beyond an entry's 500th are not recorded: one dense entry must not fail the search.
  if (voteCounts_[entryId] >= kMaxVotes) return 0;
  auto* v = static_cast<VoteEntry*>(matchingPool_.GetMemory(sizeof(VoteEntry)));
  if (v == nullptr) return 1;
  v->rotation = rotation;
  v->x = xShift;
  v->y = yShift;
  v->next = nullptr;
  if (voteLists_[entryId] == nullptr) {
    voteLists_[entryId] = v;
    ++entriesWithVotes_;
  } else {
    voteTails_[entryId]->next = v;
  }
  voteTails_[entryId] = v;
  ++voteCounts_[entryId];
  return 0;
}

// Each probe pair is looked up in eight buckets, and every stored pair there that ConsiderEntry
// accepts votes for its entry. The first error ends the build.
int QFXOneToN::BuildVoteTable(const FeatIndex* index, const MPairFeat* features, uint32_t count) {
  MPairFeatParam param;
  pairs_.GetMPairFeatParam(&param);
  for (uint32_t j = 0; j < count; ++j) {
    uint32_t buckets[8];
    if (GetHashIdxsForARegion(index[j], param, buckets) != 0) return 4;
    // A bucket named twice is scanned twice.
    for (uint32_t h : buckets) {
      if (h >= etSize_) continue;
      for (const SecFeat* s = enrolmentTable_[h]; s != nullptr; s = s->next) {
        uint16_t x = 0, y = 0, entry = 0;
        UnpackSecFeatHash(s->key, &x, &y, &entry);
        // Skipping entries without descriptors also keeps the divisor of the score in
        // BuildMatchTable from being zero.
        if (entry > maxTemplates_ || descriptors_[entry] == 0) continue;
        int16_t r = 0, dx = 0, dy = 0;
        if (!ConsiderEntry(s->direction, x, y, features[j].direction, features[j].x,
                           features[j].y, maxRotation_, &r, &dx, &dy))
          continue;
        const int rc = AddToVoteTable(r, dx, dy, entry);
        if (rc != 0) return rc;
      }
    }
  }
  return 0;
}

// Keeps the list in descending score. A new entry goes behind those of equal score, so ties stay
// in the order they were added.
void QFXOneToN::AddToMatchTable(MatchEntry* m) {
  MatchEntry** at = &matchList_;
  while (*at != nullptr && (*at)->score >= m->score) at = &(*at)->next;
  m->next = *at;
  *at = m;
}

// Takes entries from most votes to fewest, filters each one's votes around their medians and
// scores what is left. The vote cap in AddToVoteTable is what keeps the counts within the group
// arrays and the vote arrays below.
int QFXOneToN::BuildMatchTable(uint32_t probePairs, uint32_t wanted) {
  if (voteLists_ == nullptr) return 4;
  // Groups 1 .. 500 by vote count, each in ascending entry id.
  GroupNode* heads[kMaxVotes + 1] = {};
  GroupNode* tails[kMaxVotes + 1] = {};
  for (uint32_t id = 1; id <= maxTemplates_; ++id) {
    const uint32_t c = voteCounts_[id];
    if (c == 0) continue;
    auto* g = static_cast<GroupNode*>(matchingPool_.GetMemory(sizeof(GroupNode)));
    if (g == nullptr) return 1;
    g->entryId = static_cast<uint16_t>(id);
    g->next = nullptr;
    if (heads[c] == nullptr)
      heads[c] = g;
    else
      tails[c]->next = g;
    tails[c] = g;
  }
  int16_t X[kMaxVotes], Y[kMaxVotes], A[kMaxVotes], C[kMaxVotes], S[kMaxVotes], T[kMaxVotes];
  uint32_t best = 0;
  for (uint32_t c = kMaxVotes; c >= 1; --c) {
    for (const GroupNode* g = heads[c]; g != nullptr; g = g->next) {
      uint32_t v = 0;
      for (const VoteEntry* e = voteLists_[g->entryId]; e != nullptr && v < c; e = e->next, ++v) {
        X[v] = e->x;
        Y[v] = e->y;
        A[v] = e->rotation;
        LookupCosSin(e->rotation, &C[v], &S[v]);
      }
      for (int p = 0; p < 3 && v != 0; ++p) {
        const int32_t mX = MedianOf(X, v, T);
        const int32_t mY = MedianOf(Y, v, T);
        const int32_t mC = MedianOf(C, v, T);
        const int32_t mS = MedianOf(S, v, T);
        // The centre angle is derived from the median sine and cosine, not from the median of the
        // rotations.
        const int32_t mA = LookupATan2(mS, mC, nullptr);
        if (debugLevel_ == 4) {
          const int32_t medians[5] = {mX, mY, mC, mS, mA};
          WritePassDumps(uint32_t(p + 1), X, Y, A, C, S, v, medians);
        }
        uint32_t kept = 0;
        for (uint32_t k = 0; k < v; ++k) {
          // Window edges count as inside: with a median x of 40, the last pass keeps 15 to 65.
          // Survivors are packed to the front in place, which works because kept never runs ahead
          // of k.
          if (X[k] < mX - kCloseX[p] || X[k] > mX + kCloseX[p] || Y[k] < mY - kCloseY[p] ||
              Y[k] > mY + kCloseY[p] || A[k] < mA - kCloseA[p] || A[k] > mA + kCloseA[p])
            continue;
          X[kept] = X[k];
          Y[kept] = Y[k];
          A[kept] = A[k];
          C[kept] = C[k];
          S[kept] = S[k];
          ++kept;
        }
        v = kept;
      }
      const uint32_t inliers = v;
      auto* m = static_cast<MatchEntry*>(matchingPool_.GetMemory(sizeof(MatchEntry)));
      if (m == nullptr) return 1;
      m->entryId = g->entryId;
      // Inliers are weighed against the pairs of both sides: 30 inliers with 60 enrolled and 60
      // probe pairs give 6144000 / 120 = 51200. The product stays within 32 bits, as inliers
      // cannot exceed 500. An entry that lost all its votes is still listed, with score 0.
      m->score = static_cast<uint32_t>(inliers * 204800u / (descriptors_[g->entryId] + probePairs));
      m->next = nullptr;
      AddToMatchTable(m);
      ++matchEntries_;
      if (inliers > best) best = inliers;
      // An entry with c votes cannot have more than c inliers, so once c is below the best inlier
      // count, no later entry can beat that count. The search still goes on until enough entries
      // are listed.
      if (c < best && matchEntries_ >= wanted) return 0;
    }
  }
  return 0;
}

// On entry count holds the room in candidates, on success the number written; on failure it is
// unchanged. Candidates are per template, so a user with several templates can appear more than
// once.
int QFXOneToN::MatchANSI(const unsigned char* probe, uint64_t length, MatchCandidate* candidates,
                         uint32_t* count) {
  if (!initialised_) return 9;
  if (probe == nullptr || length < 4 || std::memcmp(probe, "FMR\0", 4) != 0 || count == nullptr ||
      (*count != 0 && candidates == nullptr))
    return 3;
  int rc = BeginSearch();
  if (rc != 0) return rc;
  uint32_t n = 0;
  FeatIndex* index = nullptr;
  MPairFeat* features = nullptr;
  rc = pairs_.ANSI2Pairs(probe, length, &n, &index, &features, true);
  if (rc != 0) {
    rc = GetQFXOneToNErr(rc);
  } else {
    rc = BuildVoteTable(index, features, n);
    // Without votes the match list stays empty and the search succeeds with no candidates.
    if (rc == 0 && entriesWithVotes_ != 0) rc = BuildMatchTable(n, *count);
  }
  if (rc == 0) {
    uint32_t written = 0;
    for (const MatchEntry* m = matchList_; m != nullptr && written < *count; m = m->next) {
      MatchCandidate c{};
      if (FindUser(m->entryId, &c.userId, &c.position) != 0) continue;
      c.score = m->score;
      candidates[written++] = c;
    }
    *count = written;
    // Counted before the dumps are written, since the number names their files.
    ++g_nMatchNum;
    WriteSearchDumps(index, features, n);
  }
  // Reached after failures too, so pair buffers and pool are released on every path past
  // BeginSearch. The dumps above still need them.
  pairs_.FreeFeatIndex();
  pairs_.FreeMPairFeat();
  EndSearch();
  return rc;
}

int QFXOneToN::MatchANSI(const unsigned char* probe, uint64_t length, uint32_t* userId,
                         int32_t* score) {
  if (!initialised_) return 9;
  if (userId == nullptr || score == nullptr) return 3;
  *userId = 0;
  *score = 0;
  MatchCandidate c{};
  uint32_t count = 1;
  const int rc = MatchANSI(probe, length, &c, &count);
  // A return of 0 does not mean a match: with no candidate, user and score stay 0. No score
  // threshold is applied here, so the caller must judge the score.
  if (rc == 0 && count == 1) {
    *userId = c.userId;
    *score = static_cast<int32_t>(c.score);
  }
  return rc;
}
