#include "engine/matcher/MatcherUtils.h"

uint32_t rand31_next(uint32_t* seed) {
  const uint32_t s = *seed;
  // 16807 * s split at bit 16: the high part's overflow past bit 31 folds back in,
  // since 2^31 == 1 modulo 2^31 - 1.
  const uint32_t hi = static_cast<uint32_t>(static_cast<int32_t>(s) >> 16) * 16807u;
  uint32_t lo = (s & 0xFFFFu) * 16807u;
  lo += ((hi & 0x7FFFu) << 16) + (hi >> 15);
  if (static_cast<int32_t>(lo) < 0) lo -= 0x7FFFFFFFu;
  *seed = lo;
  return lo;
}
