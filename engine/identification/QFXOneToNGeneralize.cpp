// Generalisation of a finger's instances: every further instance is aligned onto the first by
// the search's pair vote; its pairs confirm the reference's or are added, and the pairs seen often
// enough form one L1N template.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/identification/records/QFXOneToN.h"
#include "engine/identification/records/QFXOneToNLookups.h"
#include "engine/runtime/ByteReader.h"

namespace {

// Half widths of the window around the medians for each pass of GetBestAlignParams; they narrow as
// outlying votes drop out.
constexpr int16_t kCloseX[3] = {200, 100, 25};
constexpr int16_t kCloseY[3] = {200, 100, 25};
constexpr int16_t kCloseA[3] = {28, 14, 7};
// Positions of accumulated pairs have 15 bits in the key.
constexpr uint32_t kMaxAccumulated = 32768;

// Works on a copy, since the five vote arrays must keep their common order.
int32_t MedianOf(const std::vector<int16_t>& v, std::vector<int16_t>& scratch) {
  scratch.assign(v.begin(), v.end());
  return QFXOneToN::GetMedian(scratch.data(), static_cast<uint32_t>(scratch.size()));
}

// Hash indices of a region, ascending and without repeats.
uint32_t RegionIndices(const FeatIndex& f, const MPairFeatParam& param, int32_t r, uint32_t* out,
                       uint32_t capacity) {
  // A region has 2r cells along each of three axes: 8 for r = 1 and 216 for r = 3, the sizes of
  // the callers' arrays. On an error the pair simply has no candidates.
  if (QFXOneToN::GetHashIdxsForARegion(f, param, r, r, r, out, capacity) != 0) return 0;
  const uint32_t n = uint32_t(2 * r) * uint32_t(2 * r) * uint32_t(2 * r);
  // Repeats must go: a cell visited twice would vote twice, or raise the strength of one pair
  // twice.
  std::sort(out, out + n);
  return static_cast<uint32_t>(std::unique(out, out + n) - out);
}

// Keys (sorted) whose hash index is h: [first, last).
std::pair<size_t, size_t> KeysOf(const std::vector<uint32_t>& keys, uint32_t h) {
  // A key is the hash index above 15 bits of position, so index 2 covers 65536 to 98303. The
  // bounds are 64-bit because the end of the highest 17-bit index, 131071, is 2^32 and would wrap
  // to 0.
  const uint64_t lo = uint64_t(h) << 15;
  const auto first = std::lower_bound(keys.begin(), keys.end(), lo,
                                      [](uint32_t k, uint64_t v) { return k < v; });
  const auto last = std::lower_bound(first, keys.end(), lo + kMaxAccumulated,
                                     [](uint32_t k, uint64_t v) { return k < v; });
  return {size_t(first - keys.begin()), size_t(last - keys.begin())};
}

bool HasMagic(const unsigned char* r, uint64_t length) {
  return r != nullptr && length >= 4 && std::memcmp(r, "FMR\0", 4) == 0;
}

}  // namespace

// Finds the shift and rotation that most votes agree on: medians are taken three times, and after
// the first two the votes far from them are dropped. With X votes of 10, 12 and 900 the first
// median is 12, and its window of 200 removes 900. No votes give zero shift and rotation.
int QFXOneToN::GetBestAlignParams(const int16_t* x, const int16_t* y, const int16_t* rotation,
                                  const int16_t* cosine, const int16_t* sine, uint32_t count,
                                  int32_t* xShift, int32_t* yShift, int16_t* angle) {
  *xShift = *yShift = 0;
  *angle = 0;
  if (count == 0) return 0;
  std::vector<int16_t> X, Y, A, C, S, scratch;
  try {
    X.assign(x, x + count);
    Y.assign(y, y + count);
    A.assign(rotation, rotation + count);
    C.assign(cosine, cosine + count);
    S.assign(sine, sine + count);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  for (int p = 0; p < 3; ++p) {
    const int32_t mX = MedianOf(X, scratch), mY = MedianOf(Y, scratch);
    const int32_t mC = MedianOf(C, scratch), mS = MedianOf(S, scratch);
    // The angle comes from the medians of sine and cosine, because a median of the raw angles
    // would be wrong where they wrap around.
    const int16_t mA = LookupATan2(mS, mC, nullptr);
    *xShift = mX;
    *yShift = mY;
    *angle = mA;
    // The last medians are the result, so no further filtering is needed.
    if (p == 2) break;
    // The survivors are moved to the front of all five arrays together, so index k keeps meaning
    // one vote.
    size_t kept = 0;
    for (size_t k = 0; k < X.size(); ++k) {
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
    // If no vote lies near the medians, the present estimate stands and no median of an empty list
    // is taken.
    if (kept == 0) break;
    for (auto* v : {&X, &Y, &A, &C, &S}) v->resize(kept);
  }
  return 0;
}

// Moves the probe's pairs into the reference's frame, in place: positions are rotated about the
// origin and then shifted, and directions turn by the same angle.
int QFXOneToN::GenerateBestFitPairs(MPairFeat* pairs, uint32_t count, int32_t xShift,
                                    int32_t yShift, int16_t rotation) {
  int16_t c = 0, s = 0;
  LookupCosSin(rotation, &c, &s);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t x = pairs[i].x, y = pairs[i].y;
    // Fixed point with 10 fraction bits; 512 is one half and rounds to nearest. With c = 1024, s =
    // 0, x = 100 and a shift of 5 the sum is 108032, which gives 105.
    int32_t nx = (c * x + s * y + xShift * 1024 + 512) >> 10;
    int32_t ny = (c * y - s * x + yShift * 1024 + 512) >> 10;
    // Coordinates are unsigned, so a negative result is held at 0 instead of wrapping to a large
    // value.
    pairs[i].x = static_cast<uint16_t>(std::max(nx, 0));
    pairs[i].y = static_cast<uint16_t>(std::max(ny, 0));
    // The direction stays an angle byte.
    pairs[i].direction = static_cast<int8_t>(static_cast<uint8_t>(
        uint32_t(uint8_t(pairs[i].direction)) + uint32_t(int32_t(rotation))));
  }
  return 0;
}

// Collects votes from probe pairs that share a hash cell with an accumulated pair, then moves the
// probe by the transform they agree on. keys must be sorted, because KeysOf searches them by
// bisection.
int QFXOneToN::AlignPairs(const std::vector<uint32_t>& keys, const MPairFeat* acc,
                          const FeatIndex* probeIndex, MPairFeat* probe, uint32_t count,
                          const MPairFeatParam& param, uint16_t maxRotation) {
  // Votes are capped at twice the accumulated pairs, for example 600 for 300 keys. The cap is
  // tested before each vote, so the reserved arrays do not grow after this point.
  const size_t room = 2 * keys.size();
  std::vector<int16_t> X, Y, A, C, S;
  try {
    for (auto* v : {&X, &Y, &A, &C, &S}) v->reserve(room);
  } catch (const std::bad_alloc&) {
    return 1;
  }
  for (uint32_t j = 0; j < count && X.size() < room; ++j) {
    uint32_t idx[8];
    const uint32_t m = RegionIndices(probeIndex[j], param, 1, idx, 8);
    for (uint32_t t = 0; t < m && X.size() < room; ++t) {
      const auto range = KeysOf(keys, idx[t]);
      for (size_t k = range.first; k < range.second && X.size() < room; ++k) {
        // The low 15 bits of a key are the pair's position in the accumulated arrays.
        const uint32_t p = keys[k] & (kMaxAccumulated - 1);
        int16_t r = 0, dx = 0, dy = 0;
        if (!ConsiderEntry(acc[p].direction, acc[p].x, acc[p].y, probe[j].direction, probe[j].x,
                           probe[j].y, maxRotation, &r, &dx, &dy))
          continue;
        int16_t c = 0, s = 0;
        // Sine and cosine are kept for each vote so that the rotation can be averaged without a
        // break at the wrap.
        LookupCosSin(r, &c, &s);
        X.push_back(dx);
        Y.push_back(dy);
        A.push_back(r);
        C.push_back(c);
        S.push_back(s);
      }
    }
  }
  int32_t tx = 0, ty = 0;
  int16_t r = 0;
  // Without votes the transform is zero.
  const int rc = GetBestAlignParams(X.data(), Y.data(), A.data(), C.data(), S.data(),
                                    static_cast<uint32_t>(X.size()), &tx, &ty, &r);
  if (rc != 0) return rc;
  return GenerateBestFitPairs(probe, count, tx, ty, r);
}

// Compares the aligned probe with the accumulated pairs: matches gain strength, the others are
// added. keys must be sorted on entry and are no longer sorted once a pair has been added.
int QFXOneToN::FusePairs(std::vector<uint32_t>* keys, PriFeat* accP, MPairFeat* accM,
                         uint32_t room, const FeatIndex* probeIndex, const PriFeat* probeP,
                         const MPairFeat* probeM, uint32_t count, const MPairFeatParam& param,
                         const QFXANSI2Pairs& bins) {
  // Additions wait until the comparison is over. Adding at once would break the order KeysOf needs
  // and let pairs of the same instance confirm each other.
  std::vector<uint32_t> unmatched;
  for (uint32_t j = 0; j < count; ++j) {
    uint32_t idx[216];
    const uint32_t m = RegionIndices(probeIndex[j], param, 3, idx, 216);
    bool matched = false;
    for (uint32_t t = 0; t < m; ++t) {
      const auto range = KeysOf(*keys, idx[t]);
      for (size_t k = range.first; k < range.second; ++k) {
        const uint32_t p = (*keys)[k] & (kMaxAccumulated - 1);
        const int64_t dl = int64_t(probeP[j].length) - int64_t(accP[p].length);
        const int32_t da = int32_t(uint8_t(probeP[j].angle1)) - int32_t(uint8_t(accP[p].angle1));
        const int32_t dx = int32_t(probeM[j].x) - int32_t(accM[p].x);
        const int32_t dy = int32_t(probeM[j].y) - int32_t(accM[p].y);
        int32_t d = int32_t(uint8_t(probeM[j].direction)) - int32_t(uint8_t(accM[p].direction));
        // Takes the shorter way round the circle of 256: directions 250 and 4 differ by 246, which
        // becomes -10.
        if (d < -128) d += 256;
        if (d > 128) d -= 256;
        int16_t c = 0, s = 0;
        LookupCosSin(static_cast<int16_t>(d), &c, &s);
        // All limits must hold together: length, first angle, both coordinates within 9, and the
        // sine of the direction difference.
        if ((dl < 0 ? -dl : dl) >= 20480 || (da < 0 ? -da : da) > 6 || (dx < 0 ? -dx : dx) > 9 ||
            (dy < 0 ? -dy : dy) > 9 || (s < 0 ? -s : s) >= 204)
          continue;
        // The strength byte saturates rather than wrap a well-confirmed pair to nothing.
        if (accP[p].strength < 255) ++accP[p].strength;
        // The search goes on after a match, so one probe pair can confirm several accumulated
        // ones. Likewise one instance can raise a pair more than once, so strength is not strictly
        // a count of instances.
        matched = true;
      }
    }
    if (!matched) unmatched.push_back(j);
  }
  for (uint32_t j : unmatched) {
    const size_t q = keys->size();
    // A position must fit 15 bits and lie inside the arrays; the remaining unmatched pairs are
    // dropped.
    if (q >= kMaxAccumulated || q >= room) break;
    accP[q] = probeP[j];
    accP[q].strength = 1;
    accM[q] = probeM[j];
    FeatIndex f{};
    bins.GetIndicesByPriFeatures(probeP[j], &f, false);
    uint32_t h = 0;
    GetHashIdx(f, &h);
    // keys->size() is also the next free position, so each added pair needs exactly one key. Index
    // 2 at position 5 gives 65541.
    keys->push_back(h << 15 | static_cast<uint32_t>(q));
  }
  return 0;
}

// The first instance is the reference. Each further one is extracted, aligned and fused in turn,
// and at most mfu pairs are written to out. *size stays 0 on an error.
int QFXOneToN::Generalize(QFXANSI2Pairs& ex, const unsigned char* records, uint64_t length,
                          uint32_t stride, uint32_t n, uint32_t tag, uint16_t mft, uint16_t mfu,
                          uint16_t maxRotation, uint16_t minStrength, unsigned char* out,
                          uint64_t capacity, uint16_t* size, uint32_t* count) {
  if (size != nullptr) *size = 0;
  // n is tested before n - 1 is formed. The last test makes each record start inside the buffer:
  // with a stride of 500 and three records, length must exceed 1000.
  if (records == nullptr || n == 0 || out == nullptr || size == nullptr ||
      capacity < 8 + 8 * uint64_t(mfu) || uint64_t(stride) * (n - 1) >= length)
    return 3;
  auto recordAt = [&](uint32_t i, uint64_t* len) {
    const uint64_t at = uint64_t(stride) * i;
    *len = std::min<uint64_t>(n > 1 ? stride : length, length - at);
    return records + at;
  };
  // Run after each extraction, once its pairs have been copied or fused. pri, idx and mpf must not
  // be used after it.
  auto freePools = [&]() {
    ex.FreeFeatIndex();
    ex.FreeMPairFeat();
    ex.FreePriFeat();
  };
  uint64_t len = 0;
  const unsigned char* r0 = recordAt(0, &len);
  uint32_t n0 = 0;
  PriFeat* pri = nullptr;
  FeatIndex* idx = nullptr;
  MPairFeat* mpf = nullptr;
  int rc = ex.ANSI2Pairs(r0, len, &n0, &pri, &idx, &mpf, false);
  if (rc != 0) {
    freePools();
    return GetQFXOneToNErr(rc);
  }
  // Room for a full extraction of each instance, for example 750 for 250 pairs and three
  // instances, but at least for the first one's pairs when mft is small or 0.
  const uint64_t room = std::max<uint64_t>(uint64_t(mft) * n, n0);
  std::vector<PriFeat> accP;
  std::vector<MPairFeat> accM;
  std::vector<uint32_t> keys;
  try {
    // Resized rather than reserved, because FusePairs writes new pairs by index. keys only
    // reserves: its size tells how many places are taken.
    accP.resize(room);
    accM.resize(room);
    keys.reserve(std::min<uint64_t>(room, kMaxAccumulated));
  } catch (const std::bad_alloc&) {
    freePools();
    return 1;
  }
  for (uint32_t i = 0; i < n0 && i < kMaxAccumulated; ++i) {
    accP[i] = pri[i];
    accP[i].strength = 1;
    accM[i] = mpf[i];
    uint32_t h = 0;
    GetHashIdx(idx[i], &h);
    keys.push_back(h << 15 | i);
  }
  freePools();
  MPairFeatParam param;
  ex.GetMPairFeatParam(&param);
  for (uint32_t k = 1; k < n; ++k) {
    // The keys arrive in extraction order at first, and later with the pairs added by FusePairs at
    // the end, so they are sorted before each search.
    std::sort(keys.begin(), keys.end());
    const unsigned char* rk = recordAt(k, &len);
    uint32_t nk = 0;
    rc = ex.ANSI2Pairs(rk, len, &nk, &pri, &idx, &mpf, true);
    if (rc != 0) {
      freePools();
      return GetQFXOneToNErr(rc);
    }
    // Alignment must come first: FusePairs compares coordinates directly, which makes sense only
    // in the reference's frame.
    rc = AlignPairs(keys, accM.data(), idx, mpf, nk, param, maxRotation);
    if (rc == 0)
      rc = FusePairs(&keys, accP.data(), accM.data(), static_cast<uint32_t>(room), idx, pri, mpf,
                     nk, param, ex);
    freePools();
    if (rc != 0) return rc;
  }
  // At most mfu pairs, inside the capacity checked above.
  QN::ByteWriter w(out, capacity > SIZE_MAX ? SIZE_MAX : size_t(capacity));
  w.Bytes(nullptr, 8 + 8 * size_t(mfu));
  uint32_t written = 0;
  // Pairs are taken in key order, not by strength, so when more than mfu qualify the later ones
  // are left out. Pairs added by the last instance stand at the end.
  for (size_t i = 0; i < keys.size() && written < mfu; ++i) {
    const uint32_t p = keys[i] & (kMaxAccumulated - 1);
    // Strength starts at 1, so with a minimum of 2 a pair seen once and not confirmed is left out.
    if (accP[p].strength < minStrength) continue;
    // Shifting out the position leaves the bucket index: 65541 >> 15 is 2.
    w.Le32At(8 + 8 * size_t(written), keys[i] >> 15);
    w.Le32At(12 + 8 * size_t(written), PackSecFeat(accM[p].direction, accM[p].x, accM[p].y));
    ++written;
  }
  // Written last because the count is known only now. The layout is that of EnrollFromMinutiae,
  // and *size covers just the written pairs: three give 32 bytes.
  w.Le32At(0, tag).Le16At(4, static_cast<uint16_t>(written)).U8At(6, 1).U8At(7, 0);
  *size = static_cast<uint16_t>(8 + 8 * written);
  if (count != nullptr) *count = written;
  return 0;
}

// Uses an extractor of its own and takes its settings as arguments, the rotation in degrees, so it
// does not depend on Init.
int QFXOneToN::GeneralizeANSI(const unsigned char* records, uint64_t length, uint32_t stride,
                              uint32_t n, uint32_t tag, uint16_t mft, uint16_t mfu,
                              uint16_t maxRotationDegrees, uint16_t minPairStrength,
                              unsigned char* out, uint64_t capacity, uint16_t* size) {
  if (size != nullptr) *size = 0;
  if (records == nullptr) return 3;
  QFXANSI2Pairs* ex = new QFXANSI2Pairs;
  if (ex == nullptr) return 1;
  MPairFeatParam p;
  ex->GetMPairFeatParam(&p);
  p.maxPairs = mft;
  ex->SetMPairFeatParam(p);
  const int rc = Generalize(*ex, records, length, stride, n, tag, mft, mfu,
                            RotationUnits(maxRotationDegrees), minPairStrength, out, capacity,
                            size, nullptr);
  delete ex;
  return rc;
}

// Uses the engine's extractor with the limits, rotation and strength set by Init.
int QFXOneToN::GeneralizeANSI(const unsigned char* records, uint64_t length, uint32_t stride,
                              uint32_t n, uint32_t tag, uint32_t* count, unsigned char* out,
                              uint64_t capacity, uint16_t* size) {
  if (!initialised_) return 9;
  return Generalize(pairs_, records, length, stride, n, tag, maxFeaturesPerTemplate_,
                    maxFeaturesPerUser_, maxRotation_, minPairStrength_, out, capacity, size,
                    count);
}

// Generalises the instances into the caller's buffer and enrols the result, with userId as its
// tag. The entry id is taken first, so a failed generalisation uses one up and leaves it silent.
int QFXOneToN::EnrollANSI(const unsigned char* records, uint64_t length, uint32_t stride,
                          uint32_t n, uint32_t userId, uint32_t* count, unsigned char* out,
                          uint64_t capacity, uint16_t* size) {
  if (!initialised_) return 9;
  if (!HasMagic(records, length)) return 3;
  uint16_t entry = 0;
  int rc = ValidateUserID(userId, &entry);
  if (rc != 0) return rc;
  descriptors_[entry] = 0;
  uint16_t s = 0;
  rc = GeneralizeANSI(records, length, stride, n, userId, count, out, capacity, &s);
  if (rc != 0) return rc;
  // Set before the enrolment, so the caller can still use the template in out if EnrolTemplate
  // fails.
  if (size != nullptr) *size = s;
  // Here a bucket index out of range gives 4 instead of 3, as the template was built by the engine
  // and not supplied by the caller.
  return EnrolTemplate(entry, out, s, userId, 4);
}
