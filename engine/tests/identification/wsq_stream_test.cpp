// The encoder's stream, the decoder's syntax and failures, the byte, marker, Huffman and
// list utilities, and the exported entry points.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/identification/wsq/wsq.h"
#include "engine/identification/wsq/wsq_api.h"
#include "engine/identification/wsq/wsq_fet.h"
#include "engine/tests/identification/wsq_test_support.h"

namespace READER_UNITY_ID {

using namespace wsq;
using wsqtest::Image;
using wsqtest::segments;

// Pins the codec to exact bytes, return codes and messages. Many tests take one good stream of
// 101_1.tif, cut or patch it at segment offsets and decode the result. img101 and stream101 build
// the image and its stream once and share them read-only, so a test that alters the stream works
// on a copy. Positions such as segs[5] rely on the marker order that StreamOf101_1 checks. Other
// tests drive the bit reader, the name/value lists, the exported entry points, concurrent use and
// the fuzz seeds.
const Image& img101() {
  static const Image img = wsqtest::loadFixture("101_1.tif");
  return img;
}

// The static is filled on first use and then shared by reference. The encoder's return code is
// dropped here, so StreamOf101_1 asserts that the bytes are not empty.
const std::vector<uint8_t>& stream101() {
  static const std::vector<uint8_t> s = wsqtest::encode(img101()).bytes;
  return s;
}

// Digits must come in whole pairs, because p moves on by two and would step over the terminator
// after a lone digit. Spaces may stand between pairs.
std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    // The two-character string stops strtoul after one byte; given the raw pointer it would read
    // an unspaced run of digits as a single number.
    out.push_back(static_cast<uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return out;
}

// The size is tested first, so a stream too short to hold the wanted bytes gives false and is not
// read past its end.
bool startsWith(const std::vector<uint8_t>& s, size_t at, const std::vector<uint8_t>& want) {
  return s.size() >= at + want.size() && std::equal(want.begin(), want.end(), s.begin() + static_cast<long>(at));
}

// Besides returning the code, this checks on each call that an image comes back exactly when the
// code is 0. It captures stderr itself, and googletest allows one capture at a time, so it must
// not be called inside another capture.
int decodeRc(const std::vector<uint8_t>& s) {
  testing::internal::CaptureStderr();
  const wsqtest::Decoded d = wsqtest::decode(s);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.returned, d.rc == 0);
  return d.rc;
}

// nth counts from 0 and drops only on a matching marker, since && skips the decrement otherwise. A
// missing marker gives npos, which must not be used as an offset.
size_t find(const std::vector<wsqtest::Segment>& segs, uint16_t marker, int nth = 0) {
  for (const auto& s : segs)
    if (s.marker == marker && nth-- == 0) return s.at;
  return std::string::npos;
}

TEST(WsqEncoder, StreamOf101_1) {
  const std::vector<uint8_t>& s = stream101();
  ASSERT_FALSE(s.empty());
  EXPECT_LE(s.size(), 388u * 374u);
  const std::string text =
      "NIST_COM 9\nPIX_WIDTH 388\nPIX_HEIGHT 374\nPIX_DEPTH 8\nPPI 500\nLOSSY 1\nCOLORSPACE GRAY\n"
      "COMPRESSION WSQ\nWSQ_BITRATE 0.750000";
  ASSERT_EQ(text.size(), 120u);
  // The comment's length field 0x7A is 122: its own two bytes and the 120 of text. With the two
  // markers in front, the text starts at 6 and ends at 126.
  EXPECT_TRUE(startsWith(s, 0, hex("FF A0 FF A8 00 7A")));
  EXPECT_EQ(std::string(s.begin() + 6, s.begin() + 126), text);
  // Filter lengths 9 and 7 are followed by half of each symmetric filter, 5 + 4 coefficients of
  // six bytes: sign, decimal scale and a 32-bit integer. The first, 00 09 32D3262E, is 852698670 /
  // 10^9 = 0.852698670.
  EXPECT_TRUE(startsWith(s, 126, hex("FF A4 00 3A 09 07 00 09 32 D3 26 2E 00 0A E0 F3 1A DE 01 0A 41 EF F1 C0 01 0B "
                                     "8E 27 65 30 00 0B E1 79 A4 46 00 09 2E FF 55 E7 01 0A F9 33 D1 4C 01 0B F2 87 "
                                     "1F 8E 00 0A 26 77 DA 14")));
  // The filter segment takes 2 marker bytes and a length of 0x3A = 58, so the next one starts at
  // 126 + 60.
  const size_t dqt = 186;
  // The length 0x185 = 389 is 2 length bytes, 3 bytes for the bin centre and 64 subband entries of
  // 6 bytes.
  EXPECT_TRUE(startsWith(s, dqt, hex("FF A5 01 85 02 00 2C")));
  // Entries start 7 bytes into the segment. The last four of the 64 are written as zeros.
  for (size_t i = dqt + 7 + 60 * 6; i < dqt + 7 + 64 * 6; ++i) EXPECT_EQ(s[i], 0) << i;
  const size_t sof = dqt + 2 + 389;
  // The frame header gives height before width: 0x0176 = 374, then 0x0184 = 388.
  std::vector<uint8_t> want = hex("FF A2 00 11 00 FF 01 76 01 84 02 56 3A 04 43 10 02");
  // The software number is appended high byte first from its constant, so the expected bytes
  // follow a change of that constant.
  want.push_back(static_cast<uint8_t>(WSQ_SOFTWARE_NUMBER >> 8));
  want.push_back(static_cast<uint8_t>(WSQ_SOFTWARE_NUMBER));
  EXPECT_TRUE(startsWith(s, sof, want));
  const auto segs = segments(s);
  std::vector<uint16_t> order;
  for (const auto& g : segs) order.push_back(g.marker);
  // The first block has a Huffman table of its own; the second and third share the next one, which
  // is why no table stands between the last two blocks.
  EXPECT_EQ(order, (std::vector<uint16_t>{SOI_WSQ, COM_WSQ, DTT_WSQ, DQT_WSQ, SOF_WSQ, DHT_WSQ, SOB_WSQ, DHT_WSQ,
                                          SOB_WSQ, SOB_WSQ, EOI_WSQ}));
  for (const auto& g : segs) {
    if (g.marker == DHT_WSQ) {
      // Offset 4 is the first byte after the marker and the length. In a table segment it is the
      // table's id, in a block header the id of the table to use.
      EXPECT_EQ(s[g.at + 4], g.at == segs[5].at ? 0 : 1);
    }
    if (g.marker != SOB_WSQ) continue;
    EXPECT_EQ(s[g.at + 4], g.at == segs[6].at ? 0 : 1);
    // Coded data starts after the 5-byte block header. A 0xFF in it must be followed by a stuffed
    // 0x00, or a reader would take the pair for a marker.
    for (size_t i = g.at + 5; i < g.end; ++i)
      if (s[i] == 0xFF) {
        EXPECT_EQ(s[i + 1], 0x00) << i;
      }
  }
  // No code of either table is all ones.
  for (int t = 0; t < 2; ++t) {
    const size_t at = segs[t == 0 ? 5 : 7].at;
    HUFFCODE* sizes;
    int last;
    // The 16 code-length counts start at offset 5, after the marker, length and id.
    // build_huffsizes allocates the size list, which is freed below.
    ASSERT_EQ(build_huffsizes(&sizes, &last, &s[at + 5], MAX_HUFFCOUNTS_WSQ), 0);
    build_huffcodes(sizes);
    EXPECT_EQ(check_huffcodes_wsq(sizes, last), 0);
    std::free(sizes);
  }
}

TEST(WsqEncoder, CommentsAndLossyFlag) {
  // Plain text gets a comment segment of its own, placed after the codec's list in segs[1].
  const auto hello = wsqtest::encode(img101(), 0.75f, "hello");
  ASSERT_EQ(hello.rc, 0);
  const auto segs = segments(hello.bytes);
  ASSERT_EQ(segs[2].marker, COM_WSQ);
  EXPECT_EQ(std::string(hello.bytes.begin() + segs[2].at + 4, hello.bytes.begin() + segs[2].end), "hello");
  // Text that is itself a NIST_COM list is merged with the codec's items, so no second comment
  // segment appears and the filter table follows at once.
  const auto nist = wsqtest::encode(img101(), 0.75f, "NIST_COM 2\nLOSSY 1\nFOO bar");
  ASSERT_EQ(nist.rc, 0);
  const auto s2 = segments(nist.bytes);
  EXPECT_EQ(s2[2].marker, DTT_WSQ);
  const std::string text(nist.bytes.begin() + s2[1].at + 4, nist.bytes.begin() + s2[1].end);
  // The count includes the NIST_COM item itself: the codec's usual nine items and FOO make 10. The
  // caller's items keep their places and the missing ones are appended.
  EXPECT_EQ(text.rfind("NIST_COM 10\nLOSSY 1\nFOO bar\nPIX_WIDTH 388", 0), 0u) << text;
  // An unset request keeps a set flag, with the warning.
  FET* f = nullptr;
  ASSERT_EQ(string2fet(&f, "NIST_COM 2\nLOSSY 1"), 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(combine_nistcom(&f, 388, 374, 8, 500, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING : combine_nistcom : request to unset lossy flag ignored\n");
  char* v = nullptr;
  ASSERT_EQ(lookupfet(&v, "LOSSY", f), 1);
  EXPECT_STREQ(v, "1");
  std::free(v);
  // The flag moves one way: a request of 1 raises a stored 0, while the request of 0 above left a
  // stored 1 alone.
  updatefet_ret("LOSSY", "0", f);
  ASSERT_EQ(combine_nistcom(&f, 388, 374, 8, 500, 1), 0);
  ASSERT_EQ(lookupfet(&v, "LOSSY", f), 1);
  EXPECT_STREQ(v, "1");
  std::free(v);
  freefet(f);
}

TEST(WsqEncoder, RefusedInputs) {
  const Image& img = img101();
  std::vector<uint8_t> one(1);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const struct {
    int width, height, depth;
    float rate;
    int want;
  } cases[] = {{96, 374, 8, 0.75f, -61},     {388, 96, 8, 0.75f, -61},  {32768, 200, 8, 0.75f, -61},
               {0, 374, 8, 0.75f, -61},      {3000, 3000, 8, 0.75f, -62}, {388, 374, 16, 0.75f, -64},
               {388, 374, 8, nan, -63},      {388, 374, 8, inf, -63},   {388, 374, 8, 0.0f, -63},
               {388, 374, 8, -1.0f, -63},    {388, 374, 8, 256.0f, -63}};
  for (const auto& c : cases) {
    unsigned char* out = nullptr;
    int len = 1234;
    testing::internal::CaptureStderr();
    // Sizes above the fixture's 388 x 374 get a one-byte buffer, so the encoder must refuse them
    // before it reads a pixel.
    const int rc = wsq_encode_mem(&out, &len, c.width * c.height <= 388 * 374 ? img.pixels.data() : one.data(), c.width,
                                  c.height, c.depth, 500, nullptr, c.rate);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.want) << c.width << "x" << c.height << " " << c.rate;
    EXPECT_EQ(out, nullptr);
    // A refused call leaves both outputs as they were: the pointer stays null and the length keeps
    // its marker value 1234.
    EXPECT_EQ(len, 1234);
  }
  unsigned char* out = nullptr;
  int len = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(wsq_encode_mem(nullptr, &len, img.pixels.data(), 388, 374, 8, 500, nullptr, 0.75f), -60);
  EXPECT_EQ(wsq_encode_mem(&out, &len, nullptr, 388, 374, 8, 500, nullptr, 0.75f), -60);
  testing::internal::GetCapturedStderr();
}

TEST(WsqEncoder, FailuresReturnNothing) {
  // With all pixels at 200 the image has no variation to code, and the encoder gives -1.
  Image blank{388, 374, std::vector<uint8_t>(388 * 374, 200)};
  testing::internal::CaptureStderr();
  auto e = wsqtest::encode(blank);
  // A rate whose stream passes width x height bytes, and one whose block passes the
  // Huffman buffer.
  auto full = wsqtest::encode(img101(), 12.0f);
  auto huge = wsqtest::encode(img101(), 20.0f);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(e.rc, -1);
  EXPECT_FALSE(e.returned);
  EXPECT_TRUE(full.rc == -32 || full.rc == -33) << full.rc;
  EXPECT_FALSE(full.returned);
  EXPECT_EQ(huge.rc, -65);
  EXPECT_FALSE(huge.returned);
  // The allocation in the message is 388 x 374 = 145112 bytes. The text is matched with the
  // spelling the codec prints.
  EXPECT_NE(err.find("buffer overlow : alloc = 145112"), std::string::npos) << err;
}

TEST(WsqEncoder, LongZeroRunsAreSplit) {
  std::vector<int16_t> block(70000, 0);
  block.push_back(3);
  int* counts = nullptr;
  // A run holds at most 65535 zeros, so 70000 become two runs, both counted under symbol 106. The
  // value 3 is counted at 180 + 3 = 183. Entry 256 stands for no symbol in the block; its count of
  // 1 is the reserved entry known from JPEG code construction, which keeps the all-ones code
  // unused.
  ASSERT_EQ(count_block(&counts, MAX_HUFFCOUNTS_WSQ, block.data(), static_cast<int>(block.size()), 74, 100), 0);
  EXPECT_EQ(counts[106], 2);  // 65535 and 4465
  EXPECT_EQ(counts[183], 1);
  EXPECT_EQ(counts[256], 1);
  std::free(counts);
}

// This covers the header values that must survive a round trip on the whole fixture set; pixels
// are not compared here.
TEST(WsqDecoder, OurStreamsOfEveryFixture) {
  for (const std::string& name : wsqtest::fixtureNames()) {
    const auto e = wsqtest::encode(wsqtest::loadFixture(name));
    ASSERT_EQ(e.rc, 0) << name;
    const auto d = wsqtest::decode(e.bytes);
    ASSERT_EQ(d.rc, 0) << name;
    EXPECT_EQ(d.width, 388);
    EXPECT_EQ(d.height, 374);
    EXPECT_EQ(d.depth, 8);
    EXPECT_EQ(d.lossy, 1);
    EXPECT_EQ(d.ppi, 500);
  }
}

TEST(WsqDecoder, ResolutionFromTheComment) {
  const auto& s = stream101();
  const auto segs = segments(s);
  // Without the comment segment the image still decodes, and the resolution is reported as -1 for
  // unknown.
  const auto none = wsqtest::without(s, segs[1].at, segs[1].end);
  const auto d = wsqtest::decode(none);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.ppi, -1);
  const std::string text = "NIST_COM 3\nPIX_WIDTH 388\nPIX_HEIGHT 374";
  // Offset 2 is just behind the start marker. A NIST_COM list that lacks PPI altogether is an
  // error, unlike a stream with no list.
  auto noppi = wsqtest::withSegment(none, 2, wsqtest::segmentBytes(COM_WSQ, std::vector<uint8_t>(text.begin(), text.end())));
  testing::internal::CaptureStderr();
  EXPECT_EQ(wsqtest::decode(noppi).rc, -2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR : extractfet_ret : feature PPI not found\n");
  // A PPI item with a name but no value counts as unknown and gives -1, not a failure.
  const std::string empty = "NIST_COM 2\nPPI";
  auto emptyppi = wsqtest::withSegment(none, 2, wsqtest::segmentBytes(COM_WSQ, std::vector<uint8_t>(empty.begin(), empty.end())));
  EXPECT_EQ(wsqtest::decode(emptyppi).ppi, -1);
}

TEST(WsqDecoder, StuffedBytesAndTables) {
  const uint8_t coded[] = {0xFF, 0x00, 0x80, 0xFF, 0xA1};
  const uint8_t* p = coded;
  int bits = 0;
  uint8_t code = 0;
  uint16_t v = 0, marker = 0;
  // The 0x00 after 0xFF is stuffing and is swallowed with it, so the next bit read is the top bit
  // of 0x80.
  ASSERT_EQ(getc_nextbits_wsq(&v, &marker, &p, coded + 5, &bits, &code, 8), 0);
  EXPECT_EQ(v, 0xFF);
  ASSERT_EQ(getc_nextbits_wsq(&v, &marker, &p, coded + 5, &bits, &code, 1), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(getc_nextbits_wsq(&v, &marker, &p, coded + 5, &bits, &code, 7), 0);
  // Seven bits used up 0x80. Clearing marker shows that it is the next call, a one-bit request
  // standing on FF A1, that reports the end marker.
  marker = 0;
  ASSERT_EQ(getc_nextbits_wsq(&v, &marker, &p, coded + 5, &bits, &code, 1), 0);
  EXPECT_EQ(marker, EOI_WSQ);
  const uint8_t marker_in_field[] = {0xFF, 0xA3};
  p = marker_in_field;
  bits = 0;
  testing::internal::CaptureStderr();
  // The same kind of marker met while reading an 8-bit field is an error, where a one-bit request
  // may end on it.
  EXPECT_EQ(getc_nextbits_wsq(&v, &marker, &p, marker_in_field + 2, &bits, &code, 8), -41);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: getc_nextbits_wsq : No stuffed zeros\n");

  // Table 0 twice in one segment, and in two segments.
  std::vector<uint8_t> def = {0, 1};
  def.resize(17, 0);
  def.push_back(7);
  std::vector<uint8_t> twice = def;
  twice.insert(twice.end(), def.begin(), def.end());
  DHT_TABLE dht[MAX_DHT_TABLES] = {};
  auto seg = wsqtest::segmentBytes(DHT_WSQ, twice);
  p = seg.data() + 2;
  testing::internal::CaptureStderr();
  // A second definition of the same id is refused within one segment but accepted from a later
  // segment, as the loop below shows.
  EXPECT_EQ(getc_huffman_table_wsq(dht, &p, seg.data() + seg.size()), -2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR : getc_huffman_table_wsq : huffman table ID = 0 already defined\n");
  // The failed call had already defined table 0, so the tables are cleared before the next case.
  std::memset(dht, 0, sizeof dht);
  auto once = wsqtest::segmentBytes(DHT_WSQ, def);
  for (int i = 0; i < 2; ++i) {
    p = once.data() + 2;
    EXPECT_EQ(getc_huffman_table_wsq(dht, &p, once.data() + once.size()), 0);
  }
  EXPECT_EQ(dht[0].tabdef, 1);
  EXPECT_EQ(dht[0].huffvalues[0], 7);

  // A block naming table 5 when 0 and 1 are defined.
  auto s = stream101();
  const auto segs = segments(s);
  // segs[6] is the first block header and its byte 4 names the table. The id itself is within
  // range, but nothing has defined it.
  s[segs[6].at + 4] = 5;
  EXPECT_EQ(decodeRc(s), -51);
}

TEST(WsqDecoder, SkipNeedsAByteAfterTheSegment) {
  // The length 4 counts its own two bytes, so AA BB ends exactly at the buffer's end. Skipping
  // fails there, and succeeds once one more byte follows, with p left on that byte.
  const uint8_t exact[] = {0x00, 0x04, 0xAA, 0xBB};
  const uint8_t* p = exact;
  testing::internal::CaptureStderr();
  EXPECT_EQ(getc_skip_marker_segment(COM_WSQ, &p, exact + 4), -2);
  testing::internal::GetCapturedStderr();
  const uint8_t longer[] = {0x00, 0x04, 0xAA, 0xBB, 0xFF};
  p = longer;
  EXPECT_EQ(getc_skip_marker_segment(COM_WSQ, &p, longer + 5), 0);
  EXPECT_EQ(p, longer + 4);
}

TEST(WsqDecoder, MalformedStreamsFailWithTheirCodes) {
  const auto& s = stream101();
  const auto segs = segments(s);
  const size_t dtt = find(segs, DTT_WSQ), dqt = find(segs, DQT_WSQ), sof = find(segs, SOF_WSQ);
  const size_t dht0 = find(segs, DHT_WSQ), sob1 = find(segs, SOB_WSQ, 1);
  // Each patch overwrites bytes in a fresh copy, so the stream keeps its size and the offsets
  // found above stay valid.
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    auto out = s;
    for (size_t i = 0; i < bytes.size(); ++i) out[at + i] = bytes[i];
    return out;
  };
  // The same restart segment gives three different codes depending on where it stands: -89 before
  // the frame header, -90 before the first block and -93 between blocks.
  const std::vector<uint8_t> drt = wsqtest::segmentBytes(DRT_WSQ, {0, 16});
  // Sixteen counts of 255 add up to 4080 symbols, above the 256 a table can hold. The count is
  // refused with -2 although the id 9 is out of range too, which on its own gives -69.
  std::vector<uint8_t> bigcounts = {9};
  bigcounts.resize(17, 255);
  // Three codes of length 1 cannot exist, since one bit gives two. The counts alone look harmless,
  // so this is caught when the code set is checked.
  std::vector<uint8_t> impossible = {0, 3};
  impossible.resize(17, 0);
  impossible.insert(impossible.end(), {1, 2, 3});
  std::vector<uint8_t> id8 = {8, 1};
  // Apart from its id the table is well formed, so the failure comes from the id 8.
  id8.resize(17, 0);
  id8.push_back(1);
  const struct {
    const char* what;
    std::vector<uint8_t> stream;
    int want;
  } cases[] = {
      {"no SOI", patched(0, {0xFF, 0xA1}), -88},
      {"restart before the frame", wsqtest::withSegment(s, sof, drt), -89},
      {"restart before the first block", wsqtest::withSegment(s, dht0, drt), -90},
      {"restart between blocks", wsqtest::withSegment(s, sob1, drt), -93},
      {"frame width 0", patched(sof + 8, {0, 0}), -67},
      {"frame width 96", patched(sof + 8, {0, 96}), -67},
      {"frame height 32768", patched(sof + 6, {0x80, 0}), -67},
      {"even low-pass filter", patched(dtt + 4, {8}), -68},
      {"high-pass of 9 taps", patched(dtt + 5, {9}), -68},
      {"DTT length", patched(dtt + 2, {0, 0x30}), -98},
      {"DQT length", patched(dqt + 2, {0x01, 0x80}), -98},
      {"segment past the end", patched(dqt + 2, {0xFF, 0xF0}), -40},
      {"counts above 256", wsqtest::withSegment(s, dht0, wsqtest::segmentBytes(DHT_WSQ, bigcounts)), -2},
      {"impossible code set", wsqtest::withSegment(s, dht0, wsqtest::segmentBytes(DHT_WSQ, impossible)), -69},
      {"table id 8", wsqtest::withSegment(s, dht0, wsqtest::segmentBytes(DHT_WSQ, id8)), -69},
      {"no DQT", wsqtest::without(s, dqt, dqt + 391), -92},
      {"no DTT", wsqtest::without(s, dtt, dtt + 60), -95},
      {"cut short", std::vector<uint8_t>(s.begin(), s.begin() + static_cast<long>(s.size() / 2)), -39},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeRc(c.stream), c.want) << c.what;
}

TEST(WsqDecoder, CorruptStreamsNeverOverrun) {
  // Every cut and seeded byte flips: a negative code or an image, never a fault (the
  // sanitizer build checks the memory).
  const auto& s = stream101();
  // Cuts are taken every 37 bytes from 0, so the empty stream is among them and must fail as well.
  for (size_t cut = 0; cut < s.size(); cut += 37) {
    const std::vector<uint8_t> head(s.begin(), s.begin() + static_cast<long>(cut));
    EXPECT_LT(decodeRc(head), 0) << cut;
  }
  // The fixed start value makes the 300 damaged streams the same on each run, so a failure can be
  // reproduced.
  uint64_t state = 47;
  for (int i = 0; i < 300; ++i) {
    auto t = s;
    for (int k = 0; k < 4; ++k) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The byte position comes from the high bits of the state and the bit to flip from bits 20
      // to 22; the low bits of such a generator repeat with short periods.
      t[(state >> 33) % t.size()] ^= static_cast<uint8_t>(1u << ((state >> 20) & 7));
    }
    // The code is ignored because some flips still decode, but decodeRc goes on checking that the
    // code and the returned image agree.
    decodeRc(t);
  }
  // More values than the coded subbands hold: a second copy of block 3.
  const auto segs = segments(s);
  const size_t sob2 = find(segs, SOB_WSQ, 2);
  // The last segment is the end marker, so the one before it is the third block. Its copy goes in
  // at last.end, ahead of the end marker.
  const auto& last = segs[segs.size() - 2];
  const std::vector<uint8_t> extra(s.begin() + static_cast<long>(sob2), s.begin() + static_cast<long>(last.end));
  EXPECT_EQ(decodeRc(wsqtest::withSegment(s, last.end, extra)), -66);
}

TEST(WsqDecoder, InvalidSymbolsAndLongCodes) {
  // A table of one 1-bit code for symbol 0 (not in the alphabet), and one whose codes
  // are all longer than the data.
  auto s = stream101();
  const auto segs = segments(s);
  std::vector<uint8_t> t0 = {0, 1};
  t0.resize(17, 0);
  t0.push_back(0);
  // Removing segs[5] moves nothing in front of it, so the replacement table can go in at the same
  // offset and the block still finds a table 0.
  auto sym0 = wsqtest::withSegment(wsqtest::without(s, segs[5].at, segs[5].end), segs[5].at, wsqtest::segmentBytes(DHT_WSQ, t0));
  EXPECT_EQ(decodeRc(sym0), -52);
  std::vector<uint8_t> t1 = {0};
  t1.resize(17, 0);
  // Index 16 holds the count of 16-bit codes, because index 0 is the id. Data without 16 zero bits
  // in a row at a code's start matches nothing.
  t1[16] = 1;  // one 16-bit code: "0000000000000000"
  t1.push_back(180);
  auto s16 = wsqtest::withSegment(wsqtest::without(s, segs[5].at, segs[5].end), segs[5].at, wsqtest::segmentBytes(DHT_WSQ, t1));
  EXPECT_EQ(decodeRc(s16), -52);
}

TEST(WsqHuffman, EqualCountsPickTheLargerSymbol) {
  // Three symbols tie at the lowest count, 5. The larger ones win, 12 and then 9, and symbols with
  // a count of 0 are passed over. This tie rule shapes the code lengths and so the stream's bytes.
  int freq[257] = {};
  freq[3] = 5;
  freq[9] = 5;
  freq[12] = 5;
  freq[40] = 7;
  int a, b;
  find_least_freq(&a, &b, freq, 256);
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 9);
  // The sign is (-1)^n: 1 for even and -1 for odd numbers, negative ones included.
  EXPECT_EQ(int_sign(0), 1);
  EXPECT_EQ(int_sign(1), -1);
  EXPECT_EQ(int_sign(-3), -1);
  EXPECT_EQ(int_sign(4), 1);
  EXPECT_EQ(int_sign(5), -1);
  const short b1[16] = {0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, b2[16] = {5, 1};
  // The total is the data, a fixed 512 and the counts from index 1 on: 1 + 2 + 3 + 9 from b1 and 1
  // from b2. The 5 in b2[0] is not added.
  EXPECT_EQ(image_size(100, b1, b2), 100 + 512 + 6 + 9 + 1);
}

TEST(WsqSupport, ProcessEndingFormsReturn) {
  testing::internal::CaptureStderr();
  // These forms report and return to the caller instead of ending the process. A null part is left
  // out of the message.
  EXPECT_EQ(fatalerr("a", "b", "c"), 1);
  EXPECT_EQ(fatalerr("a", nullptr, nullptr), 1);
  FET* f = allocfet(2);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(deletefet("missing", f), -2);
  EXPECT_EQ(extractfet("missing", f), nullptr);
  freefet(f);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: a: b: c\n"), std::string::npos);
  EXPECT_NE(err.find("ERROR: a\n"), std::string::npos);
  EXPECT_NE(err.find("ERROR : deletefet_ret : feature missing not found\n"), std::string::npos);
}

TEST(WsqLists, GrowthTextFormsAndUpdates) {
  for (int cap : {10, 200}) {
    FET* f = nullptr;
    ASSERT_EQ(allocfet_ret(&f, cap), 0);
    // The loop adds one item more than the capacity, which forces one growth: 10 becomes 20, but
    // 200 becomes 220, so the list does not simply double.
    for (int i = 0; i <= cap; ++i) ASSERT_EQ(updatefet_ret(("N" + std::to_string(i)).c_str(), "v", f), 0);
    EXPECT_EQ(f->alloc, cap == 10 ? 20 : 220);
    EXPECT_EQ(f->num, cap + 1);
    freefet(f);
  }
  FET* f = nullptr;
  // Extra spaces before a value are dropped, an empty line is skipped, and a name alone is stored
  // with a null value.
  ASSERT_EQ(string2fet(&f, "NAME  two words\n\nLONE"), 0);
  ASSERT_EQ(f->num, 2);
  EXPECT_STREQ(f->values[0], "two words");
  EXPECT_EQ(f->values[1], nullptr);
  char* text = nullptr;
  ASSERT_EQ(fet2string(&text, f), 0);
  // An item without a value is written as its name and a space, and no newline follows the last
  // item.
  EXPECT_STREQ(text, "NAME two words\nLONE ");
  std::free(text);
  // Deleting moves the later items down and nulls the slot left at the end.
  ASSERT_EQ(deletefet_ret("NAME", f), 0);
  EXPECT_STREQ(f->names[0], "LONE");
  EXPECT_EQ(f->names[1], nullptr);
  freefet(f);
  FET* two = nullptr;
  ASSERT_EQ(allocfet_ret(&two, 2), 0);
  updatefet_ret("A", "1", two);
  updatefet_ret("B", "2", two);
  ASSERT_EQ(fet2string(&text, two), 0);
  EXPECT_STREQ(text, "A 1\nB 2");
  std::free(text);
  freefet(two);
  // Items above 511 bytes are refused.
  const std::string longname(512, 'x');
  testing::internal::CaptureStderr();
  EXPECT_EQ(string2fet(&f, (longname + " 1").c_str()), -3);
  EXPECT_EQ(string2fet(&f, ("N " + longname).c_str()), -3);
  EXPECT_EQ(string2fet(&f, " value"), -2);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(string2fet(&f, (std::string(511, 'y') + " " + std::string(511, 'z')).c_str()), 0);
  freefet(f);
}

TEST(WsqComments, AddPrintAndCodecLists) {
  const auto& s = stream101();
  uint8_t* out = nullptr;
  int len = 0;
  ASSERT_EQ(add_comment_wsq(&out, &len, s.data(), static_cast<int>(s.size()), "added"), 0);
  std::vector<uint8_t> t(out, out + len);
  std::free(out);
  // The growth is the marker and length, 4 bytes, and the 5 of the text. The new segment lands
  // after the existing comment.
  EXPECT_EQ(t.size(), s.size() + 4 + 5);
  const auto segs = segments(t);
  EXPECT_EQ(segs[2].marker, COM_WSQ);
  EXPECT_EQ(std::string(t.begin() + segs[2].at + 4, t.begin() + segs[2].end), "added");
  EXPECT_EQ(wsqtest::decode(t).rc, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(add_comment_wsq(&out, &len, s.data(), static_cast<int>(s.size()), ""), -2);
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(print_comments_wsq(t.data(), static_cast<int>(t.size())), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("WSQ_BITRATE 0.750000\nadded\n"), std::string::npos) << printed;
  FET* f = nullptr;
  // The sampling factors of the three components are written as h,v pairs joined by colons.
  const int h[] = {2, 1, 1}, v[] = {2, 1, 1};
  ASSERT_EQ(combine_jpegl_nistcom(&f, 10, 10, 24, 500, 0, 3, h, v, 1, 4), 0);
  char* hv = nullptr;
  ASSERT_EQ(extractfet_ret(&hv, "HV_FACTORS", f), 0);
  EXPECT_STREQ(hv, "2,2:1,1:1,1");
  std::free(hv);
  ASSERT_EQ(del_jpegl_nistcom(f), 0);
  // lookupfet reports a missing item with 0 and no message, so this shows that the codec's items
  // were removed.
  EXPECT_EQ(lookupfet(&hv, "COMPRESSION", f), 0);
  freefet(f);
  f = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(combine_jpegb_nistcom(&f, 10, 10, 24, 500, 1, "CMYK", 3, 0, 90), -2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR : combine_jpegb_nistcom : unknown/unsupported colorspace = CMYK\n");
  // The colour space is refused before a list is handed back, so there is nothing to free.
  EXPECT_EQ(f, nullptr);
}

TEST(WsqComments, NumbersAreWrittenInTheCLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because a later setlocale call may overwrite the string it returned.
  const std::string saved = old ? old : "C";
  // German uses a decimal comma, so a number formatted in the current locale would read 0,727273
  // and not match.
  const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  FET* f = nullptr;
  ASSERT_EQ(combine_wsq_nistcom(&f, 1, 1, 8, 500, 1, 8.0f / 11.0f), 0);
  char* v = nullptr;
  ASSERT_EQ(extractfet_ret(&v, "WSQ_BITRATE", f), 0);
  EXPECT_STREQ(v, "0.727273");
  std::free(v);
  freefet(f);
  // The locale belongs to the whole process and would otherwise leak into later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!comma) GTEST_LOG_(INFO) << "no comma locale on this machine; checked in the C locale";
}

TEST(WsqEntryPoints, EncodeDecodeRelease) {
  const Image& img = img101();
  std::vector<uint8_t> px = img.pixels;
  // A non-null start value makes the later pointer checks meaningful: they show that the call
  // itself wrote the pointer.
  unsigned char* s = reinterpret_cast<unsigned char*>(1);
  int n = 0;
  ASSERT_EQ(Opal_Encode_WSQ(px.data(), 388, 374, 8, 500, &s, &n, 0.75f), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s[0], 0xFF);
  EXPECT_EQ(s[1], 0xA0);
  unsigned char* image = reinterpret_cast<unsigned char*>(1);
  int w = 0, h = 0, d = 0, ppi = 0, lossy = 0;
  ASSERT_EQ(Opal_Decode_WSQ(&image, &w, &h, &d, &ppi, &lossy, s, n), 0);
  EXPECT_EQ(w, 388);
  EXPECT_EQ(h, 374);
  EXPECT_EQ(d, 8);
  EXPECT_EQ(ppi, 500);
  EXPECT_EQ(lossy, 1);
  Opal_Release(image);
  Opal_Release(s);
  Opal_Release(nullptr);
  // On refusal the exported encoder sets the stream pointer to null and leaves the length alone,
  // whereas wsq_encode_mem leaves both untouched.
  for (int width : {0, 96}) {
    s = reinterpret_cast<unsigned char*>(1);
    n = 4321;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Opal_Encode_WSQ(px.data(), width, 374, 8, 500, &s, &n, 0.75f), -61);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(n, 4321);
  }
  image = reinterpret_cast<unsigned char*>(1);
  testing::internal::CaptureStderr();
  // Raw pixels carry no start marker, so decoding must fail and clear the image pointer.
  EXPECT_LT(Opal_Decode_WSQ(&image, &w, &h, &d, &ppi, &lossy, px.data(), 100), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(image, nullptr);
  // The executive's call: a bit rate of 8 / 11.
  ASSERT_EQ(Opal_Encode_WSQ(px.data(), 388, 374, 8, 500, &s, &n, 8.0f / 11.0f), 0);
  const std::string all(s, s + n);
  EXPECT_NE(all.find("WSQ_BITRATE 0.727273"), std::string::npos);
  ASSERT_EQ(Opal_Decode_WSQ(&image, &w, &h, &d, &ppi, &lossy, s, n), 0);
  EXPECT_EQ(d, 8);
  EXPECT_EQ(ppi, 500);
  Opal_Release(image);
  Opal_Release(s);
}

TEST(WsqEntryPoints, ConcurrentEncodesGiveTheSameBytes) {
  const char* names[] = {"101_1.tif", "102_3.tif", "105_7.tif", "110_8.tif"};
  std::vector<Image> imgs;
  std::vector<std::vector<uint8_t>> serial;
  for (const char* n : names) {
    imgs.push_back(wsqtest::loadFixture(n));
    serial.push_back(wsqtest::encode(imgs.back()).bytes);
  }
  // The four slots exist before the threads start and each thread writes its own, so no lock is
  // needed.
  std::vector<std::vector<uint8_t>> parallel(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < 3; ++r) {
        auto e = wsqtest::encode(imgs[t]);
        auto d = wsqtest::decode(e.bytes);
        // Round 0 stores the bytes. A later round that differs or fails to decode empties the
        // slot, and it stays empty because further bytes differ from it too; the comparison after
        // the join then fails.
        if (r == 0 || e.bytes != parallel[t] || d.rc != 0) parallel[t] = r == 0 ? e.bytes : std::vector<uint8_t>{};
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(parallel[t], serial[t]) << names[t];
}

// The fuzz target's seeds, replayed by the suite: every one a stream that decodes.
TEST(WsqDecoder, FuzzSeedsDecode) {
  const char* src = std::getenv("READER_SOURCE_DIR");
  // An environment variable that is unset or empty falls back to the parent of the test data
  // directory.
  const std::string dir = std::string(src && *src ? src : READER_TESTDATA_DIR "/..") + "/fuzz/seeds/wsq_decode";
  int seen = 0;
  for (const std::string& name : wsqtest::fixtureNames()) {
    for (const std::string& file : {name.substr(0, name.size() - 4) + ".wsq", name.substr(0, name.size() - 4) + ".var.wsq"}) {
      const auto s = wsqtest::readBytes(dir + "/" + file);
      ASSERT_FALSE(s.empty()) << file;
      EXPECT_EQ(decodeRc(s), 0) << file;
      ++seen;
    }
  }
  // Two seeds for each of the 80 fixtures. The count catches a fixture list that came back short,
  // with which the loop would pass unnoticed.
  EXPECT_EQ(seen, 160);
}

}  // namespace READER_UNITY_ID
