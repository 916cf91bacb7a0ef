/*
 * Builds and reads the compact pair templates of the 1:N engine. Conversion lets QFXANSI2Pairs
 * extract pair features from an ANSI record, then stores two words a pair: the hash index of its
 * bins, and its direction and position packed together. Reading takes two steps: ReadL1NTemplate
 * checks the header and yields a pointer to the pairs, and GetL1NPair decodes them one at a time
 * against the checked count.
 */
#include "engine/identification/records/QFXOneToN.h"

#include <cstdlib>
#include <cstring>

#include "engine/identification/records/QFXANSI2Pairs.h"
#include "engine/identification/records/QFXOneToNLookups.h"
#include "engine/runtime/ByteReader.h"

namespace {

constexpr uint32_t kHeader = 8;
constexpr uint32_t kPair = 8;
// The size output is 16 bits: 8 + 8 x 8190 is the largest template it can state.
constexpr uint32_t kMaxConvertPairs = (0xFFFF - kHeader) / kPair;

}  // namespace

int QFXOneToN::ConvertANSI(const unsigned char* record, uint64_t length, uint32_t tag,
                           uint16_t maxPairs, unsigned char* out, uint64_t capacity,
                           uint16_t* size) {
  if (record == nullptr || length < 4 || std::memcmp(record, "FMR\0", 4) != 0 || out == nullptr ||
      size == nullptr || maxPairs > kMaxConvertPairs)
    return 3;
  const uint64_t needed = kHeader + uint64_t(kPair) * maxPairs;
  if (capacity < needed) return 3;
  QFXANSI2Pairs* pairs = new QFXANSI2Pairs;
  if (pairs == nullptr) return 1;
  MPairFeatParam p;
  // Reading the parameters, changing maxPairs and writing them back keeps the extractor's other
  // settings; this has to come before ANSI2Pairs runs.
  pairs->GetMPairFeatParam(&p);
  p.maxPairs = maxPairs;
  pairs->SetMPairFeatParam(p);
  uint32_t count = 0;
  FeatIndex* index = nullptr;
  MPairFeat* features = nullptr;
  const int rc = pairs->ANSI2Pairs(record, length, &count, &index, &features, false);
  if (rc != 0) {
    pairs->FreeFeatIndex();
    pairs->FreeMPairFeat();
    delete pairs;
    return GetQFXOneToNErr(rc);
  }
  QN::ByteWriter w(out, capacity > SIZE_MAX ? SIZE_MAX : size_t(capacity));
  w.Bytes(nullptr, static_cast<size_t>(needed));
  w.Le32At(0, tag).Le16At(4, static_cast<uint16_t>(count)).U8At(6, 1).U8At(7, 0);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t hash = 0;
    GetHashIdx(index[i], &hash);
    w.Le32At(kHeader + size_t(kPair) * i, hash);
    w.Le32At(kHeader + size_t(kPair) * i + 4, PackSecFeat(features[i].direction, features[i].x, features[i].y));
  }
  // The extractor releases both arrays, so this waits until the loop has read index[i] and
  // features[i].
  pairs->FreeFeatIndex();
  pairs->FreeMPairFeat();
  delete pairs;
  if (!w.Ok()) return 3;  // more pairs than the template has room for
  *size = static_cast<uint16_t>(kHeader + kPair * count);
  return 0;
}

int QFXOneToN::ConvertANSI(const unsigned char* const records[3], const uint64_t lengths[3],
                           uint32_t tag, uint16_t maxPairs, unsigned char* out, uint64_t capacity,
                           uint16_t* size) {
  if (records == nullptr || lengths == nullptr) return 3;
  return ConvertANSI(records[0], lengths[0], tag, maxPairs, out, capacity, size);
}

// Uses free(), so tpl must come from malloc or its relatives, not from new.
void QFXOneToN::FreeL1NTemplate(unsigned char* tpl) { std::free(tpl); }

int QFXOneToN::CreateANSITriplet(const unsigned char* const*, unsigned char**) { return 0; }

int QFXOneToN::ReadL1NTemplate(const unsigned char* tpl, uint64_t length, L1NTplHdr* header,
                               const unsigned char** pairs) {
  QN::ByteReader in(tpl, length > SIZE_MAX ? SIZE_MAX : size_t(length));
  const L1NTplHdr h{in.Le32(), in.Le16(), in.U8(), in.U8()};  // in order
  // Remaining() counts what follows the 8 header bytes: a count of 3 needs at least 24 more, and
  // surplus bytes are accepted.
  if (!in.Ok() || h.version != 1 || h.count > kMaxReadPairs ||
      uint64_t(kPair) * h.count > in.Remaining())
    return 3;
  if (header != nullptr) *header = h;
  // Points into tpl rather than at a copy, so the caller's buffer must outlive the reads through
  // GetL1NPair.
  if (pairs != nullptr) *pairs = tpl + kHeader;
  return 0;
}

bool QFXOneToN::GetL1NPair(const unsigned char* pairs, uint32_t count, uint32_t i, L1NTplData& out) {
  QN::ByteReader in(pairs, size_t(kPair) * count);
  in.Seek(size_t(kPair) * i);
  const L1NTplData d{in.Le32(), in.Le32()};  // in order
  if (in.Ok()) out = d;
  return in.Ok();
}
