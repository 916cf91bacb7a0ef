// The own 1:N engine's static services: hash indices of pair bins, the median, and the L1N
// template (8-byte header, then 8 bytes a pair, little-endian) made from an ANSI-378 record.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/identification/QFXOneToNTypes.h"
#include "engine/identification/records/PairFeatureTypes.h"
#include "engine/identification/records/QFXANSI2Pairs.h"

struct L1NTplHdr {
  uint32_t tag;
  uint16_t count;
  uint8_t version;
  uint8_t zero;
};

struct L1NTplData {
  uint32_t hashIdx;
  uint32_t secFeat;  // PackSecFeat word
};

class QFXOneToN {
 public:
  static constexpr uint32_t kMaxReadPairs = 3000;

  static int GetHashIdx(const FeatIndex& f, uint32_t* index);
  // The eight indices searched for a probe pair: distance +0/+1 (held in range), then each
  // angle bin +0/+1 (wrapped).
  static int GetHashIdxsForARegion(const FeatIndex& f, const MPairFeatParam& p, uint32_t out[8]);
  // (2 r_d)(2 r_1)(2 r_2) indices, offsets 1 - r .. r; -1 when they do not fit the capacity or
  // the parameters have no bins.
  static int GetHashIdxsForARegion(const FeatIndex& f, const MPairFeatParam& p, int32_t rd,
                                   int32_t r1, int32_t r2, uint32_t* out, uint32_t capacity);
  static int32_t GetMedian(int16_t* values, uint32_t n);

  // Engine codes: 0, 1 no memory / no room, 3 invalid record or arguments, 4 a step failed.
  // out must hold 8 + 8 x maxPairs bytes (capacity below that: 3).
  static int ConvertANSI(const unsigned char* record, uint64_t length, uint32_t tag,
                         uint16_t maxPairs, unsigned char* out, uint64_t capacity, uint16_t* size);
  static int ConvertANSI(const unsigned char* const records[3], const uint64_t lengths[3],
                         uint32_t tag, uint16_t maxPairs, unsigned char* out, uint64_t capacity,
                         uint16_t* size);
  static void FreeL1NTemplate(unsigned char* tpl);
  static int CreateANSITriplet(const unsigned char* const records[3], unsigned char** out);
  static int GetQFXOneToNErr(int code) { return code > 5 ? 6 : code; }

  // The engine's enrolment reader: 0 with the header and the first pair record, 3 for version
  // other than 1, more than 3000 pairs or pairs past the length.
  static int ReadL1NTemplate(const unsigned char* tpl, uint64_t length, L1NTplHdr* header,
                             const unsigned char** pairs);
  // Pair i of the `count` pairs ReadL1NTemplate handed out and checked; false, out
  // untouched, when i is not below count.
  static bool GetL1NPair(const unsigned char* pairs, uint32_t count, uint32_t i, L1NTplData& out);

  // ---- the engine behind one member: enrolment tables within a memory budget.
  static constexpr uint32_t kETSize = 126781;
  static constexpr uint32_t kFixedUsers = 370;
  // Entry ids live in 14 bits of the pair key.
  static constexpr uint32_t kMaxEntryId = 16383;
  static constexpr uint32_t kSecFeatBudget = 16;  // bytes a pair in the budget

  QFXOneToN();
  ~QFXOneToN();
  QFXOneToN(const QFXOneToN&) = delete;
  QFXOneToN& operator=(const QFXOneToN&) = delete;

  int Init(const QFX1NInit* init, bool fixedUserCount);
  int Enrolling(bool on);
  // Every template and record comes with its byte count.
  int EnrollL1N(const unsigned char* tpl, uint64_t length, uint32_t userId);
  int EnrollANSI(const unsigned char* record, uint64_t length, uint32_t userId, uint32_t* count,
                 unsigned char** tpl, uint16_t* size);
  int EnrollANSI(const unsigned char* const records[3], const uint64_t lengths[3],
                 uint32_t userId, uint32_t* count, unsigned char** tpl, uint16_t* size);
  int EnrollANSI(const unsigned char* record, uint64_t length, uint32_t userId, uint32_t* count);
  int EnrollPacked(const unsigned char* packed, uint64_t length, uint32_t userId,
                   uint32_t* count, unsigned char** tpl, uint16_t* size);
  int DeactivateUser(uint32_t userId);
  int GetDiagnostics(QFX1NDiag* diag);
  int FindUser(uint16_t entryId, uint32_t* userId, uint8_t* position) const;

  // Chain lengths of the buckets of distance bins 0-29 and angle bins 0-59 (lengths has room for
  // 108,000); nothing is written when the engine is not initialised.
  void GetETMetrics(uint32_t* shortest, uint32_t* longest, float* median, uint32_t* occupied,
                    uint32_t* lengths) const;
  bool Initialised() const { return initialised_ != 0; }
  uint16_t MaxRotation() const { return maxRotation_; }
  uint16_t MaxUsers() const { return maxUsers_; }
  uint32_t MatchingPoolSize() const { return matchingPoolSize_; }
  uint32_t PeakStaticMemory() const { return peakStatic_; }
  uint32_t Descriptor(uint16_t entryId) const;
  uint16_t LastEntryId() const { return lastEntryId_; }
  SecFeat* Bucket(uint32_t h) const { return enrolmentTable_ ? enrolmentTable_[h] : nullptr; }
  const UserEntry* Users() const { return users_; }

  // ---- the search.
  static constexpr uint32_t kMaxVotes = 500;
  static constexpr int32_t kShiftLimit = 299;

  int MatchANSI(const unsigned char* probe, uint64_t length, MatchCandidate* candidates,
                uint32_t* count);
  int MatchANSI(const unsigned char* probe, uint64_t length, uint32_t* userId, int32_t* score);
  static bool ConsiderEntry(int8_t enrolledDirection, int32_t xe, int32_t ye,
                            int8_t probeDirection, int32_t xp, int32_t yp, uint16_t maxRotation,
                            int16_t* rotation, int16_t* xShift, int16_t* yShift);
  // The search's steps, public so that tests can feed chosen votes: BeginSearch sets up the
  // matching pool and the vote lists, EndSearch releases them.
  int BeginSearch();
  int AddToVoteTable(int16_t rotation, int16_t xShift, int16_t yShift, uint16_t entryId);
  int BuildMatchTable(uint32_t probePairs, uint32_t wanted);
  const MatchEntry* MatchList() const { return matchList_; }
  void EndSearch();

  // ---- generalisation of a finger's instances. Record i lies at records + i x stride; the
  // records occupy length bytes. out must hold 8 + 8 x max features per user bytes.
  static int GeneralizeANSI(const unsigned char* records, uint64_t length, uint32_t stride,
                            uint32_t n, uint32_t tag, uint16_t maxFeaturesPerTemplate,
                            uint16_t maxFeaturesPerUser, uint16_t maxRotationDegrees,
                            uint16_t minPairStrength, unsigned char* out, uint64_t capacity,
                            uint16_t* size);
  int GeneralizeANSI(const unsigned char* records, uint64_t length, uint32_t stride, uint32_t n,
                     uint32_t tag, uint32_t* count, unsigned char* out, uint64_t capacity,
                     uint16_t* size);
  // Generalises the records with the engine's limits and enrols the result for the user.
  int EnrollANSI(const unsigned char* records, uint64_t length, uint32_t stride, uint32_t n,
                 uint32_t userId, uint32_t* count, unsigned char* out, uint64_t capacity,
                 uint16_t* size);
  static int AlignPairs(const std::vector<uint32_t>& keys, const MPairFeat* acc,
                        const FeatIndex* probeIndex, MPairFeat* probe, uint32_t count,
                        const MPairFeatParam& param, uint16_t maxRotation);
  static int GetBestAlignParams(const int16_t* x, const int16_t* y, const int16_t* rotation,
                                const int16_t* cosine, const int16_t* sine, uint32_t count,
                                int32_t* xShift, int32_t* yShift, int16_t* angle);
  static int GenerateBestFitPairs(MPairFeat* pairs, uint32_t count, int32_t xShift,
                                  int32_t yShift, int16_t rotation);
  // Appends through the extractor's bins; the accumulated arrays hold room pairs.
  static int FusePairs(std::vector<uint32_t>* keys, PriFeat* accP, MPairFeat* accM, uint32_t room,
                       const FeatIndex* probeIndex, const PriFeat* probeP, const MPairFeat* probeM,
                       uint32_t count, const MPairFeatParam& param, const QFXANSI2Pairs& bins);

  // ---- debug files, written only when a debug level is set: 2 the vote and match tables of
  // each search, 3 the pair features of each enrolment and probe, 4 the scoring passes; any
  // level also the configuration text at Init. All go into the debug folder.
  // 0; 4 for a null folder or one of 255 characters or more (the level is set all the same).
  int SetDebugLevel(const char* folder, uint32_t level);
  uint32_t DebugLevel() const { return debugLevel_; }
  // 0, or -1 when not initialised or the file cannot be written.
  int WriteEnrollmentTable(const char* folder, uint32_t number) const;
  int WriteDescriptorsTable(const char* folder) const;
  // 0, or -1 when the file cannot be written (the vote table also without a search running).
  int WriteVoteTable(const char* path) const;
  int WriteMatchTable(const char* path) const;
  static int WriteMatchTable(const char* path, const MatchCandidate* candidates, uint32_t count);
  // The two enrolment files of the entry's pairs, at level 3.
  void WriteFeatureData(const FeatIndex* index, uint32_t count, uint16_t entryId);

  // Degrees (signed 16 bits) into rotation units: the magnitude of the direction they turn to.
  static uint16_t RotationUnits(uint16_t degrees);

 private:
  int GetEntryID(uint16_t* entryId);
  int ValidateUserID(uint32_t userId, uint16_t* entryId);
  void AddEntry(uint32_t h, SecFeat* s);
  int MapEntryToUser(uint32_t userId, uint16_t entryId);
  int EnrollFromMinutiae(bool packed, const unsigned char* bytes, uint64_t length,
                         uint32_t userId, uint32_t* count, unsigned char** tpl, uint16_t* size);
  uint32_t BytesUsed() const;
  static int Generalize(QFXANSI2Pairs& ex, const unsigned char* records, uint64_t length,
                        uint32_t stride, uint32_t n, uint32_t tag, uint16_t maxFeaturesPerTemplate,
                        uint16_t maxFeaturesPerUser, uint16_t maxRotation,
                        uint16_t minPairStrength, unsigned char* out, uint64_t capacity,
                        uint16_t* size, uint32_t* count);
  int EnrolTemplate(uint16_t entry, const unsigned char* tpl, uint64_t length, uint32_t userId,
                    int badIndexCode);
  int BuildVoteTable(const FeatIndex* index, const MPairFeat* features, uint32_t count);
  void AddToMatchTable(MatchEntry* m);
  int WriteConfiguration() const;
  void WriteSearchDumps(const FeatIndex* index, const MPairFeat* features, uint32_t count) const;
  void WritePassDumps(uint32_t pass, const int16_t* x, const int16_t* y, const int16_t* a,
                      const int16_t* c, const int16_t* s, uint32_t n, const int32_t medians[5]) const;

  SecFeat** enrolmentTable_ = nullptr;
  SecFeat** bucketTails_ = nullptr;
  UserEntry* users_ = nullptr;
  uint32_t* descriptors_ = nullptr;
  SecFeat** featuresTable_ = nullptr;
  UserEntry* currentUser_ = nullptr;
  UserEntry* lastUser_ = nullptr;
  uint8_t initialised_ = 0;
  uint8_t enrolling_ = 0;
  uint16_t lastEntryId_ = 0;
  uint32_t bucketsInUse_ = 0;
  uint32_t usersCount_ = 0;
  uint32_t debugLevel_ = 0;
  char debugFolder_[255] = {};
  CMemPool generalPool_;
  CMemPool secondaryPool_;
  QFXANSI2Pairs pairs_;
  uint32_t maxAvailableMemory_ = 16000000;
  uint16_t maxRotation_ = 32;
  uint16_t minPairStrength_ = 0;
  uint16_t maxUsers_ = 333;
  uint16_t maxEnrollmentsPerUser_ = 3;
  uint16_t maxTemplates_ = 3000;
  uint32_t etSize_ = 122620;
  uint16_t maxFeaturesPerTemplate_ = 0;
  uint16_t maxFeaturesPerUser_ = 0;
  uint32_t matchingPoolSize_ = 0;
  uint32_t peakStatic_ = 0;
  uint16_t maxRotationDegrees_ = 0;  // as given, for the configuration text
  uint32_t generalBudget_ = 0;
  uint32_t secondaryBudget_ = 0;
  uint32_t pairsBudget_ = 0;
  QFX1NDiag diag_ = {};
  // Search state, alive from BeginSearch to EndSearch.
  CMemPool matchingPool_;
  VoteEntry** voteLists_ = nullptr;
  VoteEntry** voteTails_ = nullptr;
  uint16_t* voteCounts_ = nullptr;
  MatchEntry* matchList_ = nullptr;
  uint32_t entriesWithVotes_ = 0;
  uint32_t matchEntries_ = 0;
};

// Debug-file writers. WriteBinFile creates or replaces the file (0 or -1); ApendBinFile writes
// at the start of an existing regular file without truncating it (0 or -1); WriteToFile writes
// folder/name (1 when written, 0 otherwise); writeOneToNFeats writes 6 bytes a pair (direction
// in degrees, midpoint x, y) to folder/name (0 or -1).
int WriteBinFile(const char* path, const void* buffer, uint32_t size);
int ApendBinFile(const char* path, const void* buffer, uint32_t size);
int WriteToFile(const char* folder, const char* name, const void* buffer, uint32_t size);
int writeOneToNFeats(const MPairFeat* pairs, uint32_t count, const char* folder, const char* name);

// Every pool of the engine is created here, so that a test can make creation fail.
bool QFXCreatePool(CMemPool& pool, uint64_t total, uint32_t elementSize);

// Test seam: the engine's next pool creations fail (count of failures to inject).
namespace qfx1n_test {
void FailPoolCreations(int count);
}
