// tovelink's BER tag-length-value readers and INTEGER decoders over arbitrary bytes.
//
// Input: one byte that picks a tag to search for and the length of a tag path, the path, then
// the BER bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tovelink/tovelink.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLibraryOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0xFFFF) return 0;
  const size_t pathLength = data[0] & 0x07;
  if (1 + pathLength > size) return 0;
  std::vector<u1> path(data + 1, data + 1 + pathLength);
  path.push_back(0);
  // Exact-size copies: a read past the end is caught.
  const std::vector<u1> ber(data + 1 + pathLength, data + size);
  const u2 length = static_cast<u2>(ber.size());

  // Element by element, as the readers are used on replies.
  {
    std::vector<u1> b(ber);
    u1* cursor = b.data();
    u2 remaining = length;
    for (int i = 0; i < 1024 && remaining > 0; ++i) {
      if (tlv_readTag(&cursor, &remaining) < 0) break;
      const int32_t n = tlv_readLength(&cursor, &remaining);
      if (n < 0 || n > remaining) break;
      asn1_integerAsU4(cursor, static_cast<u2>(n));
      asn1_integerAsU2(cursor, static_cast<u2>(n));
      asn1_integerAsU1(cursor, static_cast<u2>(n));
      asn1_booleanAsU1(cursor, static_cast<u2>(n));
      asn1_integerCompare(cursor, static_cast<u2>(n), b.data(), length);
      if (n <= 64) {
        std::vector<u1> oid((9 * static_cast<size_t>(n) + 8) / 8 + 1);
        asn1_buildOIDValue(cursor, static_cast<u2>(n), oid.data());
      }
      if (!tlv_skip(static_cast<u2>(n), &cursor, &remaining)) break;
    }
  }
  // Every element in document order, and the tag the first byte names.
  for (const u2 tag : {static_cast<u2>(TLV_ANY_TAG), static_cast<u2>(data[0] | 0x01)}) {
    std::vector<u1> b(ber);
    u1* cursor = b.data();
    u2 remaining = length;
    for (int i = 0; i < 1024 && remaining > 0; ++i)
      if (tlv_search(&cursor, &remaining, tag) < 0) break;
  }
  {
    std::vector<u1> b(ber);
    u1* cursor = b.data();
    u2 remaining = length;
    tlv_nestedTagSearch(&cursor, &remaining, path.data());
  }
  return 0;
}
