// The own 1:N engine's static services: hash indices of pair bins, the median, and the L1N
// template (8-byte header, then 8 bytes a pair, little-endian) made from an ANSI-378 record.
#pragma once

#include <cstdint>

#include "engine/identification/records/PairFeatureTypes.h"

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
  static L1NTplData GetL1NPair(const unsigned char* pairs, uint32_t i);
};
