// SA frame transfer packets: classification by byte count, header conversion and the K70 SA
// keystream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/RuntimeEntryPoints.h"
#include "engine/usb/FrameKeys.h"
#include "engine/usb/FrameKeystream.h"
#include "engine/usb/frame_keys.h"
#include "engine/usb/XferDataPacket.h"

namespace READER_UNITY_ID {

namespace {

std::vector<uint8_t> R50Header(uint32_t sof) {
  std::vector<uint8_t> h(40);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(0x10 + i);
  h[0] = static_cast<uint8_t>(sof >> 24);
  h[1] = static_cast<uint8_t>(sof >> 16);
  h[2] = static_cast<uint8_t>(sof >> 8);
  h[3] = static_cast<uint8_t>(sof);
  return h;
}

TEST(FramePackets, R50HeadersAreTakenOnlyWithAValidStartOfFrame) {
  for (uint32_t sof : {0x00050000u, 0x12345678u}) {
    R70_SA_FrameHdr hdr;
    const std::vector<uint8_t> h = R50Header(sof);
    EXPECT_TRUE(R50_SA_FrameHdrEndianSwap(hdr, h.data(), h.size()));
    EXPECT_EQ(hdr.SOF(), sof);
    EXPECT_EQ(hdr.Fn(), 0x14151617u);
    EXPECT_EQ(hdr.LEDState(), 0x18191A1Bu);
    EXPECT_EQ(hdr.U16(12), 0x1C1Du);
    EXPECT_EQ(hdr.ACQ_Step(), 0x10 + 26);
    EXPECT_EQ(hdr.U16(27), 0x2B2Cu);
    EXPECT_EQ(hdr.U32(31), 0x2F303132u);
    EXPECT_EQ(hdr.bytes[35], 0x10 + 35);  // copied unchanged
    EXPECT_EQ(hdr.bytes[39], 0);
  }
  R70_SA_FrameHdr bad;
  const std::vector<uint8_t> wrong = R50Header(0x12345679u);
  EXPECT_FALSE(R50_SA_FrameHdrEndianSwap(bad, wrong.data(), wrong.size()));
  EXPECT_EQ(bad.SOF(), 0x12345679u);
  for (size_t i = 4; i < 40; ++i) EXPECT_EQ(bad.bytes[i], 0) << i;
}

TEST(FramePackets, K70SAHeaderMovesByte40AndZeroesBytes4To7) {
  std::vector<uint8_t> h(41);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(0x40 + i);
  h[8] = 0;
  h[9] = 0;
  h[10] = 0x11;
  h[11] = 0x12;
  K89_FrameHdr hdr;
  EXPECT_TRUE(K70_SA_FrameHdrEndianSwap(hdr, h.data(), h.size()));
  EXPECT_EQ(hdr.Fn(), 0x40414243u);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(hdr.bytes[i], 0);
  EXPECT_EQ(hdr.LEDState(), 0x1112u);
  EXPECT_EQ(hdr.bytes[39], 0x40 + 40);
  EXPECT_EQ(hdr.bytes[40], 0);
}

TEST(FramePackets, HeadersShorterThanTheirFormAreRefusedAndLeaveNothing) {
  const std::vector<uint8_t> r50 = R50Header(0x12345678u);
  R70_SA_FrameHdr a;
  a.bytes[5] = 0xEE;
  EXPECT_FALSE(R50_SA_FrameHdrEndianSwap(a, r50.data(), r50.size() - 1));
  for (uint8_t b : a.bytes) EXPECT_EQ(b, 0);
  const std::vector<uint8_t> k70(41, 0x5A);
  K89_FrameHdr k;
  k.bytes[5] = 0xEE;
  EXPECT_FALSE(K70_SA_FrameHdrEndianSwap(k, k70.data(), k70.size() - 1));
  for (uint8_t b : k.bytes) EXPECT_EQ(b, 0);
}

TEST(FramePackets, ClassificationByByteCount) {
  XferDataPacket p(GetServiceProvider(), nullptr, 528, 416);
  EXPECT_EQ(p.GetImageBufferSize(), 219648u);
  struct Case {
    uint32_t bytes;
    uint16_t type;
    bool image;
  };
  std::vector<uint8_t> hdr = R50Header(0x12345678u);
  std::memcpy(p.GetDataBuffer(), hdr.data(), hdr.size());
  const Case cases[] = {{40, XFER_HEADER, false}, {219648, XFER_IMAGE, true}, {219688, XFER_IMAGE_AND_HEADER, true},
                        {100, XFER_NONE, false},  {0, XFER_NONE, false},      {219689, XFER_NONE, false}};
  for (const Case& c : cases) {
    p.SetReceivedForTest(c.bytes);
    EXPECT_EQ(p.GetXferType(), c.type) << c.bytes;
    EXPECT_EQ(p.GetXferStatus(), c.type);
    EXPECT_EQ(p.GetImageBuffer() != nullptr, c.image) << c.bytes;
    EXPECT_EQ(p.GetImageBufferSize(), 219648u);
  }
  // The trailing header of an image is taken whatever its SOF; a bare bad one is nothing.
  std::vector<uint8_t> wrong = R50Header(0xCAFEF00Du);
  std::memcpy(p.GetDataBuffer() + 219648, wrong.data(), wrong.size());
  p.SetReceivedForTest(219688);
  EXPECT_EQ(p.GetXferType(), XFER_IMAGE_AND_HEADER);
  EXPECT_EQ(p.Header().SOF(), 0xCAFEF00Du);
  EXPECT_EQ(p.GetLEDState(), 0x18191A1Bu);
  std::memcpy(p.GetDataBuffer(), wrong.data(), wrong.size());
  p.SetReceivedForTest(40);
  EXPECT_EQ(p.GetXferType(), XFER_NONE);
  p.SetReceivedForTest(100);
  EXPECT_EQ(p.GetDataBuffer()[1], wrong[1]);  // the bytes stay readable

  // With an image of exactly a header's size, the header wins.
  XferDataPacket tiny(GetServiceProvider(), nullptr, 8, 5);
  std::memcpy(tiny.GetDataBuffer(), hdr.data(), hdr.size());
  tiny.SetReceivedForTest(40);
  EXPECT_EQ(tiny.GetXferType(), XFER_HEADER);
  EXPECT_EQ(tiny.GetImageBuffer(), nullptr);

  // ReQueue clears the whole buffer even without an endpoint to queue on.
  std::memset(p.GetDataBuffer(), 0xAB, XferDataPacket::kCapacity);
  EXPECT_FALSE(p.ReQueue());
  for (uint32_t i = 0; i < XferDataPacket::kCapacity; i += 4099) ASSERT_EQ(p.GetDataBuffer()[i], 0) << i;
  EXPECT_EQ(p.GetDataBuffer()[XferDataPacket::kCapacity - 1], 0);
  EXPECT_EQ(p.GetNumBytes(), 0u);
}

std::vector<uint8_t> Scrambled(const std::vector<uint8_t>& plain, uint16_t key) {
  std::vector<uint8_t> ks(plain.size());
  framecrypt::GenerateKeystream(key, ks.data(), ks.size());
  std::vector<uint8_t> out(plain.size());
  for (size_t i = 0; i < plain.size(); ++i) out[i] = static_cast<uint8_t>(plain[i] ^ ks[i]);
  return out;
}

std::vector<uint8_t> Plain(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + i / 600);
  return p;
}

TEST(FramePackets, K70SAImagesDescrambleWithTheStreamKey) {
  framekeys::SetRandomKeySourceForTest(nullptr);
  const uint16_t key = framekeys::K70SAStreamKey();
  // Half-size frames first, then a full-size one with the same key: both in full.
  {
    K70NS::XferDataPacket half(GetServiceProvider(), nullptr, 240, 260);
    const std::vector<uint8_t> plain = Plain(62400);
    std::vector<uint8_t> wire = Scrambled(plain, key);
    std::memcpy(half.GetDataBuffer(), wire.data(), wire.size());
    half.SetReceivedForTest(62400);
    ASSERT_EQ(half.GetXferType(), XFER_IMAGE);
    EXPECT_EQ(std::memcmp(half.GetImageBuffer(), plain.data(), plain.size()), 0);
  }
  K70NS::XferDataPacket full(GetServiceProvider(), nullptr, 480, 752);
  const std::vector<uint8_t> plain = Plain(360960);
  std::vector<uint8_t> wire = Scrambled(plain, key);
  std::memcpy(full.GetDataBuffer(), wire.data(), wire.size());
  full.SetReceivedForTest(360960);
  ASSERT_EQ(full.GetXferType(), XFER_IMAGE);
  EXPECT_EQ(std::memcmp(full.GetImageBuffer(), plain.data(), plain.size()), 0);

  // 21 pixels: five whole words are descrambled, byte 20 stays as received.
  K70NS::XferDataPacket odd(GetServiceProvider(), nullptr, 7, 3);
  const std::vector<uint8_t> p21 = Plain(21);
  std::vector<uint8_t> w21 = Scrambled(p21, key);
  std::memcpy(odd.GetDataBuffer(), w21.data(), 21);
  odd.SetReceivedForTest(21);
  ASSERT_EQ(odd.GetXferType(), XFER_IMAGE);
  EXPECT_EQ(std::memcmp(odd.GetImageBuffer(), p21.data(), 20), 0);
  EXPECT_EQ(odd.GetImageBuffer()[20], w21[20]);

  // Another key gives another stream.
  std::vector<uint8_t> a(64), b(64);
  framecrypt::GenerateKeystream(1, a.data(), a.size());
  framecrypt::GenerateKeystream(2, b.data(), b.size());
  EXPECT_NE(a, b);
}

// The register as described, stepped once per pixel: mask bit b from register bit
// kMaskBits[b], then the register shifted left with the taps' XOR coming in.
std::vector<uint8_t> SteppedKeystream(uint16_t key, size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t r = ((uint32_t{key} << 8) | frame_keys::kSeedLow) & 0xFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    for (unsigned b = 0; b < 8; ++b) out[i] |= static_cast<uint8_t>(((r >> frame_keys::kMaskBits[b]) & 1u) << b);
    uint32_t in = 0;
    for (unsigned t : frame_keys::kTaps) in ^= (r >> (t - 1)) & 1u;
    r = ((r << 1) | in) & 0xFFFFFFu;
  }
  return out;
}

// Lengths around the generator's blocks of steps and a whole frame, bytes past the end left.
TEST(FramePackets, KeystreamIsTheRegisterSteppedOncePerPixel) {
  const uint16_t keys[] = {0, 1, 0xFFFF, frame_keys::kK70StartKey, frame_keys::kK70SAStreamKey};
  const size_t lengths[] = {0, 1, 16, 17, 18, 35, 4099, 360960};
  for (uint16_t key : keys) {
    for (size_t n : lengths) {
      std::vector<uint8_t> got(n + 3, 0xC3);
      framecrypt::GenerateKeystream(key, got.data(), n);
      const std::vector<uint8_t> want = SteppedKeystream(key, n);
      ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << "key " << key << ", " << n << " pixels";
      for (size_t i = n; i < n + 3; ++i) ASSERT_EQ(got[i], 0xC3) << "key " << key << ", " << n << " pixels";
    }
  }
}

// An endpoint that completes each queued read with the next scripted message (or a failure
// that wrote part of one), as the worker would have written it into the buffer.
class ScriptedEndpoint final : public CCyUSBEndPoint {
 public:
  ScriptedEndpoint() : CCyUSBEndPoint(nullptr, nullptr) {}
  unsigned char* BeginDataXfer(unsigned char* buffer, int, _OVERLAPPED*) override {
    queued = buffer;
    return reinterpret_cast<unsigned char*>(&queued);
  }
  bool FinishDataXfer(unsigned char*, int& length, _OVERLAPPED*, unsigned char* context, CCyIsoPktInfo*) override {
    if (context == nullptr) return true;
    const std::vector<uint8_t> m = messages.front();
    messages.erase(messages.begin());
    if (!m.empty()) std::memcpy(queued, m.data(), m.size());  // an empty one has no data pointer
    length = static_cast<int>(m.size());
    const bool ok = !failNext;
    failNext = false;
    return ok;
  }
  unsigned char* queued = nullptr;
  std::vector<std::vector<uint8_t>> messages;
  bool failNext = false;
};

// Whatever the order of long and short transfers, failed ones and buffers handed on from
// packets gone before, what a finished packet shows is what it received and zeros after it.
TEST(FramePackets, AFinishedPacketHoldsItsTransferAndZerosAfterIt) {
  ScriptedEndpoint ep;
  const uint32_t image = 528 * 416;
  using Bytes = std::vector<uint8_t>;
  auto fill = [](size_t n, uint8_t v) { return Bytes(n, v); };
  auto check = [&](XferDataPacket& p, const Bytes& got, const std::string& what) {
    const unsigned char* d = p.GetDataBuffer();
    ASSERT_TRUE(std::equal(got.begin(), got.end(), d)) << what;
    for (size_t i = got.size(); i < XferDataPacket::kCapacity; ++i) ASSERT_EQ(d[i], 0) << what << ", byte " << i;
  };
  // Runs of transfers through one packet, seen whole only after the last of each.
  const std::vector<std::vector<Bytes>> runs = {
      {fill(image + 40, 0x11), fill(40, 0x22)},
      {fill(image, 0x33), fill(image, 0x44), fill(7, 0x55)},
      {fill(3, 0x66), fill(image, 0x67)},
      {fill(XferDataPacket::kCapacity, 0x77), fill(0, 0)},
      {fill(image + 40, 0x78), fill(40, 0x79), fill(image, 0x7A), fill(41, 0x7B)}};
  for (int round = 0; round < 3; ++round) {  // later rounds get the buffers of earlier packets
    std::vector<std::unique_ptr<XferDataPacket>> ring;
    for (int i = 0; i < 4; ++i) ring.push_back(std::make_unique<XferDataPacket>(GetServiceProvider(), &ep, 528, 416));
    check(*ring[0], {}, "a new packet");
    XferDataPacket& p = *ring[1];
    ASSERT_TRUE(p.BeginXfer());
    for (size_t r = 0; r < runs.size(); ++r) {
      for (const Bytes& m : runs[r]) {
        ep.messages = {m};
        ASSERT_TRUE(p.FinishXfer());
        EXPECT_EQ(p.GetNumBytes(), m.size());
        EXPECT_EQ(p.GetImageBuffer() != nullptr, m.size() == image || m.size() == image + 40);
        // The received bytes are in place before anything is cleared.
        ASSERT_TRUE(std::equal(m.begin(), m.end(), ep.queued));
        if (&m == &runs[r].back()) check(p, m, "run " + std::to_string(r));
        p.ReQueue();
      }
    }
    // A failed read: its bytes stay, the stale ones after them do not; the next one is clean.
    ep.messages = {fill(image, 0x88)};
    ASSERT_TRUE(p.FinishXfer());
    p.ReQueue();
    ep.messages = {fill(20, 0x99)};
    ep.failNext = true;
    EXPECT_FALSE(p.FinishXfer());
    check(p, fill(20, 0x99), "after a failed transfer");
    p.ReQueue();
    ep.messages = {fill(image + 40, 0xA0)};
    ASSERT_TRUE(p.FinishXfer());
    p.ReQueue();
    ep.messages = {fill(10, 0xAA)};
    ASSERT_TRUE(p.FinishXfer());
    check(p, fill(10, 0xAA), "after the failure");
    // A packet not queued (no endpoint) reads as zeros at once after ReQueue.
    XferDataPacket loose(GetServiceProvider(), nullptr, 528, 416);
    std::memset(loose.GetDataBuffer(), 0xCD, XferDataPacket::kCapacity);
    EXPECT_FALSE(loose.ReQueue());
    check(loose, {}, "an unqueued packet");
    // A read queued but never collected when the packet goes.
    ring[2]->BeginXfer();
    std::memset(ep.queued, 0xBB, XferDataPacket::kCapacity);
  }
}

// A K70 SA packet whose image is smaller than the pixel count of the packet made last
// descrambles that count in place: past its image the zeros it holds become keystream.
TEST(FramePackets, K70SADescrambleBeyondTheImageWorksOnZeros) {
  ScriptedEndpoint ep;
  const uint16_t key = framekeys::K70SAStreamKey();
  std::vector<uint8_t> ks(360960);
  framecrypt::GenerateKeystream(key, ks.data(), ks.size());
  for (int round = 0; round < 2; ++round) {
    K70NS::XferDataPacket half(GetServiceProvider(), &ep, 240, 260);
    ASSERT_TRUE(half.BeginXfer());
    ep.messages = {std::vector<uint8_t>(K70NS::XferDataPacket::kCapacity, 0x5C)};
    ASSERT_TRUE(half.FinishXfer());  // stale bytes all over the buffer
    half.ReQueue();
    K70NS::XferDataPacket full(GetServiceProvider(), nullptr, 480, 752);
    const std::vector<uint8_t> plain = Plain(62400);
    ep.messages = {Scrambled(plain, key)};
    ASSERT_TRUE(half.FinishXfer());
    ASSERT_EQ(half.GetXferType(), XFER_IMAGE);
    const unsigned char* d = half.GetDataBuffer();
    ASSERT_EQ(std::memcmp(d, plain.data(), plain.size()), 0);
    for (size_t i = plain.size(); i < ks.size(); ++i) ASSERT_EQ(d[i], ks[i]) << i;
  }
}

// The word-wide descrambling against the byte loop it replaced, out of place and in place, at
// every offset of the source, keystream and destination within a word: whole words only,
// bytes past them untouched.
TEST(FramePackets, XorWordsMatchesTheByteLoop) {
  const size_t lengths[] = {0, 1, 3, 4, 5, 15, 16, 17, 31, 63, 64, 65, 67, 127, 128, 131, 4099, 219648, 249603};
  std::vector<uint8_t> ks(249603 + 8), src(249603 + 8);
  framecrypt::GenerateKeystream(frame_keys::kK70StartKey, ks.data(), ks.size());
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 31 + i / 251);
  for (size_t n : lengths) {
    for (size_t off = 0; off < 4; ++off) {
      std::vector<uint8_t> want(n + 8, 0x5A);
      for (size_t i = 0; i < (n & ~size_t{3}); ++i) want[off + i] = static_cast<uint8_t>(src[off + i] ^ ks[3 - off + i]);
      for (size_t i = n & ~size_t{3}; i < n; ++i) want[off + i] = 0x5A;
      std::vector<uint8_t> out(n + 8, 0x5A);
      framecrypt::XorWords(src.data() + off, out.data() + off, ks.data() + 3 - off, n);
      ASSERT_EQ(out, want) << n << " bytes at offset " << off;
      std::vector<uint8_t> inPlace(src.begin(), src.begin() + static_cast<long>(n + 8));
      framecrypt::XorWords(inPlace.data() + off, inPlace.data() + off, ks.data() + 3 - off, n);
      for (size_t i = 0; i < n + 8; ++i) {
        const bool inWord = i >= off && i < off + (n & ~size_t{3});
        ASSERT_EQ(inPlace[i], inWord ? want[i] : src[i]) << n << " bytes at offset " << off << ", byte " << i;
      }
    }
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
