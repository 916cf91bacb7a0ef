// Enrolment tables of the own 1:N engine: the budget, the pair hash table, users and entries.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/identification/records/QFXOneToN.h"
#include "engine/identification/records/QFXOneToNLookups.h"
#include "engine/runtime/ByteReader.h"

namespace {

// Number of pool creations still to be refused; at 0 creation runs normally.
std::atomic<int> g_failPoolCreations{0};

}  // namespace

bool QFXCreatePool(CMemPool& pool, uint64_t total, uint32_t elementSize) {
  int left = g_failPoolCreations.load();
  // A failed exchange reloads left, so the loop ends either with the counter at 0 or with one
  // count claimed by this call. With a count of 2, two calls are refused and the third creates its
  // pool, even when threads compete.
  while (left > 0 && !g_failPoolCreations.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) {
    pool.Delete();
    return false;
  }
  return pool.Create(total, elementSize);
}

namespace {

constexpr uint32_t kEntryNodeBytes = 16;
constexpr uint32_t kUserEntryBytes = 24;
// MapEntryToUser takes exactly these sizes from the general pool, whatever sizeof says. A struct
// that outgrew them would run into the next node.
static_assert(sizeof(EntryNode) <= kEntryNodeBytes && sizeof(UserEntry) <= kUserEntryBytes,
              "the budget reserves 16 and 24 bytes");

}  // namespace

namespace qfx1n_test {
void FailPoolCreations(int count) { g_failPoolCreations.store(count); }
}  // namespace qfx1n_test

QFXOneToN::QFXOneToN() = default;

QFXOneToN::~QFXOneToN() {
  std::free(bucketTails_);
  pairs_.DeleteFeatIndex();
  pairs_.DeleteMPairFeat();
  pairs_.DeletePriFeat();
}

uint16_t QFXOneToN::RotationUnits(uint16_t degrees) {
  return static_cast<uint16_t>(std::abs(pairAngleFromDegrees(Degrees{static_cast<int16_t>(degrees)}).units));
}

// Gives the number of live pairs of an entry. 0 means silent, and is also the answer for ids out
// of range. The table has maxTemplates_ + 1 slots because ids start at 1, so maxTemplates_ itself
// is valid.
uint32_t QFXOneToN::Descriptor(uint16_t entryId) const {
  if (descriptors_ == nullptr || entryId > maxTemplates_) return 0;
  return descriptors_[entryId];
}

uint32_t QFXOneToN::BytesUsed() const {
  // The secondary pool holds native SecFeat records; the budget counts 16 bytes a pair.
  const uint64_t pairsTaken = secondaryPool_.HandedOut() / sizeof(SecFeat);
  return static_cast<uint32_t>(generalPool_.HandedOut() + pairsTaken * kSecFeatBudget);
}

// Returns 3 without settings, 1 when the budget or a pool fails, and 4 when the configuration
// cannot be written. initialised_ is cleared first, so after an early failure the enrolment calls
// answer 9. Running it again forgets the enrolled users and entries.
int QFXOneToN::Init(const QFX1NInit* init, bool fixedUserCount) {
  initialised_ = 0;
  if (init == nullptr) return 3;
  // Entry ids beyond 14 bits cannot be keyed.
  if (init->maxTemplates > kMaxEntryId) return 1;
  const uint32_t T = init->maxTemplates;
  const uint32_t E = init->maxEnrollmentsPerUser;
  maxTemplates_ = static_cast<uint16_t>(T);
  maxAvailableMemory_ = init->maxAvailableMemory;
  maxFeaturesPerTemplate_ = init->maxFeaturesPerTemplate;
  maxFeaturesPerUser_ = init->maxFeaturesPerUser;
  minPairStrength_ = init->minPairStrength;
  maxEnrollmentsPerUser_ = static_cast<uint16_t>(E);
  debugLevel_ = init->debugLevel;
  maxRotation_ = RotationUnits(init->maxRotationAngle);
  maxRotationDegrees_ = init->maxRotationAngle;
  std::memset(debugFolder_, 0, sizeof debugFolder_);
  // A folder name longer than 254 characters is dropped whole rather than cut; the folder then
  // stays empty.
  const size_t folderLength = strnlen(init->debugFolder, sizeof init->debugFolder);
  if (folderLength <= 254) std::memcpy(debugFolder_, init->debugFolder, folderLength);

  etSize_ = kETSize;
  // Whole users only: 1000 templates at 3 per user give 333. With E of 0 the division is avoided
  // and there is no room for any user, so ValidateUserID answers 7.
  const uint32_t U = fixedUserCount ? kFixedUsers : (E == 0 ? 0 : T / E);
  maxUsers_ = static_cast<uint16_t>(U);

  // With T below 2^14 none of these terms wraps in 32 bits.
  const uint32_t usersTable = U * (kUserEntryBytes + kEntryNodeBytes * E);
  // 8 bytes for each bucket head, then 12 for each entry slot: an 8-byte pointer and a 4-byte
  // descriptor. For T = 1000 and E = 10 the users take 100 * (24 + 160) = 18400 bytes and the
  // entry slots 12012.
  const uint32_t G = usersTable + etSize_ * 8 + (T + 1) * 12;
  const uint32_t A = 275000 + 12 * uint32_t(maxFeaturesPerTemplate_);
  const uint32_t S = T * 250 * kSecFeatBudget;
  // Above 500 templates the pair budget A is taken out of the matching share, so W is just T *
  // 6656; up to 500 it comes on top. The subtraction cannot go below zero: T = 501 gives 3334656,
  // while A is at most 1061420.
  const uint32_t M = T * 6656 - (T > 500 ? A : 0);
  const uint32_t W = A + M;
  const uint32_t P = G + S;
  // The sum is made in 64 bits so that it cannot wrap below the limit. No pool has been touched
  // yet at this point.
  if (uint64_t(P) + W > maxAvailableMemory_) return 1;
  matchingPoolSize_ = M;
  peakStatic_ = P;
  generalBudget_ = G;
  secondaryBudget_ = S;
  pairsBudget_ = A;

  // The general pool has 8 spare bytes: the descriptors are padded to keep the pointers that
  // follow them aligned.
  const uint64_t generalBytes = uint64_t(G) + 8;
  // Sized by the native record, unlike S, so this pool may take more real memory than the budget
  // states.
  const uint64_t secondaryBytes = uint64_t(T) * 250 * sizeof(SecFeat);
  // A repeated Init with the same sizes keeps the pool and frees its contents instead of creating
  // it again.
  if (generalPool_.TotalSize() == generalBytes && generalPool_.ElementSize() == 1 &&
      generalBytes != 0) {
    generalPool_.Free();
  } else if (!QFXCreatePool(generalPool_, generalBytes, 1)) {
    return 1;
  }
  if (secondaryPool_.TotalSize() == secondaryBytes && secondaryBytes != 0) {
    secondaryPool_.Free();
  } else if (!QFXCreatePool(secondaryPool_, secondaryBytes, sizeof(SecFeat))) {
    return 1;
  }

  enrolmentTable_ = static_cast<SecFeat**>(generalPool_.GetMemory(uint64_t(etSize_) * 8));
  featuresTable_ = static_cast<SecFeat**>(generalPool_.GetMemory(uint64_t(T + 1) * 8));
  // Rounded up to a multiple of 8, because the user and entry nodes taken later hold pointers. For
  // T = 1000, 4004 bytes become 4008; the extra is at most 4 bytes and fits the spare ones.
  descriptors_ = static_cast<uint32_t*>(generalPool_.GetMemory((uint64_t(T + 1) * 4 + 7) / 8 * 8));
  if (enrolmentTable_ == nullptr || featuresTable_ == nullptr || descriptors_ == nullptr) return 1;
  // Null heads mark empty buckets and zero descriptors mark silent entries, so AddEntry and
  // Descriptor depend on this clearing.
  std::memset(enrolmentTable_, 0, size_t(etSize_) * sizeof(SecFeat*));
  std::memset(featuresTable_, 0, size_t(T + 1) * sizeof(SecFeat*));
  std::memset(descriptors_, 0, size_t(T + 1) * 4);
  // If Init runs while enrolling is on, the tails must be forgotten along with the heads, or they
  // would point into the previous contents.
  if (bucketTails_ != nullptr) std::memset(bucketTails_, 0, size_t(etSize_) * sizeof(SecFeat*));
  users_ = currentUser_ = lastUser_ = nullptr;

  MPairFeatParam p;
  pairs_.GetMPairFeatParam(&p);
  p.maxPairs = maxFeaturesPerTemplate_;
  pairs_.SetMPairFeatParam(p);

  lastEntryId_ = 0;
  bucketsInUse_ = 0;
  usersCount_ = 0;
  diag_ = QFX1NDiag{};
  diag_.bytesUsed = BytesUsed();
  diag_.bytesFree = peakStatic_ - diag_.bytesUsed;
  // Set before the configuration is written, so after code 4 the engine is still usable.
  initialised_ = 1;
  if (debugLevel_ != 0 && WriteConfiguration() != 0) return 4;
  return 0;
}

// Writes the chain length of each occupied bucket to lengths, in bucket order. The caller must
// provide room for up to 30 * 60 * 60 = 108000 values. On a null argument or before Init the
// outputs stay untouched.
void QFXOneToN::GetETMetrics(uint32_t* shortest, uint32_t* longest, float* median,
                             uint32_t* occupied, uint32_t* lengths) const {
  if (!initialised_ || shortest == nullptr || longest == nullptr || median == nullptr ||
      occupied == nullptr || lengths == nullptr)
    return;
  uint32_t n = 0;
  for (uint32_t d = 0; d < 30; ++d)
    for (uint32_t a1 = 0; a1 < 60; ++a1)
      for (uint32_t a2 = 0; a2 < 60; ++a2) {
        // The same index as 5, 6 and 6 bits side by side: d = 2, a1 = 3, a2 = 5 gives 8192 + 192 +
        // 5 = 8389. The highest value reached is 122619, and the table must be larger than that.
        const uint32_t h = d * 4096 + a1 * 64 + a2;
        uint32_t len = 0;
        for (const SecFeat* s = enrolmentTable_[h]; s != nullptr; s = s->next) ++len;
        if (len != 0) lengths[n++] = len;
      }
  *occupied = n;
  *shortest = *longest = 0;
  *median = 0;
  if (n == 0) return;
  // Sorted in a copy, so lengths keeps its bucket order. For the lengths 2 and 3 the median is (2
  // + 3 + 1) >> 1 = 3.
  std::vector<uint32_t> sorted(lengths, lengths + n);
  std::sort(sorted.begin(), sorted.end());
  *shortest = sorted.front();
  *longest = sorted.back();
  // The median's rounding: halves of an even count round up.
  *median = n % 2 == 1 ? float(sorted[n / 2])
                       : float((uint64_t(sorted[n / 2 - 1]) + sorted[n / 2] + 1) >> 1);
}

// Switches the tail table on or off for bulk enrolment. While it is on, AddEntry appends without
// walking the chain. Asking for the current state again changes nothing.
int QFXOneToN::Enrolling(bool on) {
  if (!initialised_) return 9;
  if (on && !enrolling_) {
    bucketTails_ = static_cast<SecFeat**>(std::calloc(etSize_, sizeof(SecFeat*)));
    if (bucketTails_ == nullptr) return 1;
    // Tails of what is already chained, so appends keep the enrolment order.
    for (uint32_t h = 0; h < etSize_; ++h)
      for (SecFeat* s = enrolmentTable_[h]; s != nullptr; s = s->next) bucketTails_[h] = s;
    // Set after the tails are complete, because AddEntry follows bucketTails_ as soon as this flag
    // is on.
    enrolling_ = 1;
  } else if (!on && enrolling_) {
    std::free(bucketTails_);
    bucketTails_ = nullptr;
    enrolling_ = 0;
  }
  return 0;
}

// Hands out ids 1 to maxTemplates_ in order, then answers 7. Ids are not taken back, so an
// enrolment that fails later still uses one up.
int QFXOneToN::GetEntryID(uint16_t* entryId) {
  if (lastEntryId_ == maxTemplates_) return 7;
  *entryId = ++lastEntryId_;
  return 0;
}

// Prepares MapEntryToUser: currentUser_ becomes the user's node or null, and lastUser_ the end of
// the list when the user is new. Both must stay as they are until the entry is mapped. Answers 8
// when the user is full and 7 when there is no room for another user or entry.
int QFXOneToN::ValidateUserID(uint32_t userId, uint16_t* entryId) {
  currentUser_ = lastUser_ = nullptr;
  for (UserEntry* u = users_; u != nullptr; u = u->next) {
    lastUser_ = u;
    if (u->userId == userId) {
      currentUser_ = u;
      if (u->entries >= maxEnrollmentsPerUser_) return 8;
      return GetEntryID(entryId);
    }
  }
  if (usersCount_ >= maxUsers_) return 7;
  return GetEntryID(entryId);
}

// Appends the pair to the end of bucket h, so chains stay in enrolment order. h must be below
// etSize_; the callers check that.
void QFXOneToN::AddEntry(uint32_t h, SecFeat* s) {
  s->next = nullptr;
  if (enrolmentTable_[h] == nullptr) {
    enrolmentTable_[h] = s;
    ++bucketsInUse_;
  } else if (enrolling_) {
    // A bucket with a head also has a tail while enrolling_ is set, since both are updated
    // together.
    bucketTails_[h]->next = s;
  } else {
    SecFeat* t = enrolmentTable_[h];
    while (t->next != nullptr) t = t->next;
    t->next = s;
  }
  if (enrolling_) bucketTails_[h] = s;
}

// Records the entry under the user found by the last ValidateUserID call, or creates the user. The
// nodes come from the general pool and belong to it.
int QFXOneToN::MapEntryToUser(uint32_t userId, uint16_t entryId) {
  auto* node = static_cast<EntryNode*>(generalPool_.GetMemory(kEntryNodeBytes));
  if (node == nullptr) return 1;
  node->entryId = entryId;
  node->next = nullptr;
  if (currentUser_ != nullptr) {
    // n ends as the chain length including the new node. With two entries present it starts at 1,
    // becomes 2 before the walk and 3 after one step.
    uint32_t n = 1;
    EntryNode* e = currentUser_->first;
    if (e == nullptr) {
      currentUser_->first = node;
    } else {
      for (++n; e->next != nullptr; e = e->next) ++n;
      e->next = node;
    }
    currentUser_->entries = n;
    return 0;
  }
  auto* user = static_cast<UserEntry*>(generalPool_.GetMemory(kUserEntryBytes));
  if (user == nullptr) return 1;
  user->userId = userId;
  user->entries = 1;
  user->first = node;
  user->next = nullptr;
  if (users_ == nullptr)
    users_ = user;
  else
    lastUser_->next = user;
  ++usersCount_;
  return 0;
}

// A bucket index out of range is answered with 3, as it comes from the caller's template.
int QFXOneToN::EnrollL1N(const unsigned char* tpl, uint64_t length, uint32_t userId) {
  if (!initialised_) return 9;
  if (tpl == nullptr) return 3;
  uint16_t entry = 0;
  int rc = ValidateUserID(userId, &entry);
  if (rc != 0) return rc;
  return EnrolTemplate(entry, tpl, length, userId, 3);
}

// Chains the pairs of a ready template and then maps the entry. entry must come from
// ValidateUserID, called just before for the same user. The descriptor is 0 until the chaining is
// done, so a partly enrolled entry stays silent.
int QFXOneToN::EnrolTemplate(uint16_t entry, const unsigned char* tpl, uint64_t length,
                             uint32_t userId, int badIndexCode) {
  int rc = 0;
  descriptors_[entry] = 0;
  L1NTplHdr header{};
  const unsigned char* records = nullptr;
  if (ReadL1NTemplate(tpl, length, &header, &records) != 0) return 3;
  // One block for the whole template: its records are at the same time the nodes of the bucket
  // chains, so it must stay in place as long as the tables are used.
  auto* s = static_cast<SecFeat*>(secondaryPool_.GetMemory(header.count));
  if (s == nullptr) return 1;
  featuresTable_[entry] = s;
  for (uint32_t i = 0; i < header.count; ++i) {
    L1NTplData d{};
    if (!GetL1NPair(records, header.count, i, d)) return 3;
    int8_t direction = 0;
    uint16_t x = 0, y = 0;
    UnpackSecFeat(d.secFeat, &direction, &x, &y);
    s[i].key = GetSecFeatHash(x, y, entry);
    s[i].next = nullptr;
    s[i].direction = direction;
    // Pairs chained before this stay, silent under descriptor 0.
    if (d.hashIdx >= etSize_) return badIndexCode;
    AddEntry(d.hashIdx, &s[i]);
  }
  descriptors_[entry] = header.count;
  rc = MapEntryToUser(userId, entry);
  if (rc != 0) {
    // Without a user the entry could not be resolved by FindUser, so it is silenced again.
    descriptors_[entry] = 0;
    return rc;
  }
  ++diag_.templates;
  return 0;
}

// Extracts pairs from a minutiae record, enrols them and writes them out as an L1N template in one
// pass. Once the pairs are extracted, each return path must free the feature index.
int QFXOneToN::EnrollFromMinutiae(bool packed, const unsigned char* bytes, uint64_t length,
                                  uint32_t userId, uint32_t* count, unsigned char** tpl,
                                  uint16_t* size) {
  if (!initialised_) return 9;
  if (bytes == nullptr) return 3;
  // The length is tested first, so the comparison does not read past a short record.
  if (!packed && (length < 4 || std::memcmp(bytes, "FMR\0", 4) != 0)) return 3;
  uint16_t entry = 0;
  int rc = ValidateUserID(userId, &entry);
  if (rc != 0) return rc;
  descriptors_[entry] = 0;
  uint32_t n = 0;
  FeatIndex* index = nullptr;
  SecFeat* s = nullptr;
  // The secondary pool is passed in because the pair records must outlive FreeFeatIndex: the
  // feature table and the bucket chains keep pointing at them.
  rc = packed ? pairs_.Packed2Pairs(bytes, length, entry, &n, &index, &s, &secondaryPool_, false)
              : pairs_.ANSI2Pairs(bytes, length, entry, &n, &index, &s, &secondaryPool_, false);
  if (rc != 0) {
    pairs_.FreeFeatIndex();
    return GetQFXOneToNErr(rc);
  }
  featuresTable_[entry] = s;
  if (count != nullptr) *count = n;
  // The template is sized for the configured maximum, not for n, and the unused tail stays zero. A
  // maximum of 250 gives 2008 bytes; 8190 pairs are the most that 16 bits can state.
  const uint32_t C = maxFeaturesPerTemplate_ != 0 ? maxFeaturesPerTemplate_ : n;
  const uint32_t bytesOut = 8 + 8 * C;
  // The size is stated in 16 bits.
  if (bytesOut > 0xFFFF || n > C) {
    pairs_.FreeFeatIndex();
    return 3;
  }
  // From here the buffer belongs to the caller, who must release it even if a later step returns
  // an error.
  auto* out = static_cast<unsigned char*>(std::calloc(bytesOut, 1));
  if (out == nullptr) {
    pairs_.FreeFeatIndex();
    return 1;
  }
  *tpl = out;
  *size = static_cast<uint16_t>(bytesOut);
  // n <= C pairs: all inside the template.
  QN::ByteWriter w(out, bytesOut);
  // Fills 7 of the 8 header bytes; the last one stays 0 from calloc.
  w.Le32(userId).Le16(static_cast<uint16_t>(n)).U8(1);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t h = 0;
    GetHashIdx(index[i], &h);
    if (h >= etSize_) {
      pairs_.FreeFeatIndex();
      return 4;
    }
    AddEntry(h, &s[i]);
    uint16_t x = 0, y = 0;
    // The key also holds the entry id, which is left out: the template must not depend on the slot
    // it was enrolled in.
    UnpackSecFeatHash(s[i].key, &x, &y, nullptr);
    // Pair i takes 8 bytes after the header: for i = 2 the bucket index is at 24 and the packed
    // pair at 28.
    w.Le32At(8 + 8 * size_t(i), h).Le32At(12 + 8 * size_t(i), PackSecFeat(s[i].direction, x, y));
  }
  descriptors_[entry] = n;
  rc = MapEntryToUser(userId, entry);
  if (rc != 0) {
    pairs_.FreeFeatIndex();
    descriptors_[entry] = 0;
    return rc;
  }
  ++diag_.templates;
  // Needs the feature index, so it must come before the index is freed.
  WriteFeatureData(index, n, entry);
  pairs_.FreeFeatIndex();
  return 0;
}

int QFXOneToN::EnrollANSI(const unsigned char* record, uint64_t length, uint32_t userId,
                          uint32_t* count, unsigned char** tpl, uint16_t* size) {
  if (tpl == nullptr || size == nullptr) return initialised_ ? 3 : 9;
  return EnrollFromMinutiae(false, record, length, userId, count, tpl, size);
}

int QFXOneToN::EnrollANSI(const unsigned char* const records[3], const uint64_t lengths[3],
                          uint32_t userId, uint32_t* count, unsigned char** tpl, uint16_t* size) {
  if (!initialised_) return 9;
  if (records == nullptr || lengths == nullptr) return 3;
  for (int i = 0; i < 3; ++i)
    if (records[i] == nullptr || lengths[i] < 4 || std::memcmp(records[i], "FMR\0", 4) != 0)
      return 3;
  return EnrollANSI(records[0], lengths[0], userId, count, tpl, size);
}

int QFXOneToN::EnrollANSI(const unsigned char* record, uint64_t length, uint32_t userId,
                          uint32_t* count) {
  unsigned char* tpl = nullptr;
  uint16_t size = 0;
  const int rc = EnrollFromMinutiae(false, record, length, userId, count, &tpl, &size);
  // Released whatever the result, because a template may exist even when the enrolment failed.
  FreeL1NTemplate(tpl);
  return rc;
}

int QFXOneToN::EnrollPacked(const unsigned char* packed, uint64_t length, uint32_t userId,
                            uint32_t* count, unsigned char** tpl, uint16_t* size) {
  if (tpl == nullptr || size == nullptr) return initialised_ ? 3 : 9;
  return EnrollFromMinutiae(true, packed, length, userId, count, tpl, size);
}

// Silences the user's entries and unlinks the user. The pairs stay in their chains, and neither
// the entry ids nor the user count are given back. The same id enrolled again starts as a new user
// with new entries.
int QFXOneToN::DeactivateUser(uint32_t userId) {
  if (!initialised_) return 9;
  UserEntry* previous = nullptr;
  UserEntry* u = users_;
  while (u != nullptr && u->userId != userId) {
    previous = u;
    u = u->next;
  }
  if (u == nullptr) return 10;
  for (EntryNode* e = u->first; e != nullptr; e = e->next) descriptors_[e->entryId] = 0;
  if (previous == nullptr)
    users_ = u->next;
  else
    previous->next = u->next;
  return 0;
}

// Searches the linked users for the entry. position counts from 1 in the user's enrolment order.
// Entries of a deactivated user are no longer found and give 4. Both outputs are optional.
int QFXOneToN::FindUser(uint16_t entryId, uint32_t* userId, uint8_t* position) const {
  for (const UserEntry* u = users_; u != nullptr; u = u->next) {
    uint32_t pos = 1;
    for (const EntryNode* e = u->first; e != nullptr; e = e->next, ++pos) {
      if (e->entryId == entryId) {
        if (userId != nullptr) *userId = u->userId;
        if (position != nullptr) *position = static_cast<uint8_t>(pos);
        return 0;
      }
    }
  }
  return 4;
}

// Refreshes the figures that are not kept up to date during enrolment. The template count is kept
// by the enrolment methods and is not lowered by DeactivateUser.
int QFXOneToN::GetDiagnostics(QFX1NDiag* diag) {
  if (!initialised_) return 9;
  if (diag == nullptr) return 3;
  diag_.buckets = bucketsInUse_;
  diag_.users = usersCount_;
  diag_.bytesUsed = BytesUsed();
  diag_.bytesFree = peakStatic_ - diag_.bytesUsed;
  diag_.bytesLost = static_cast<uint32_t>(generalPool_.Lost() + secondaryPool_.Lost());
  *diag = diag_;
  return 0;
}
