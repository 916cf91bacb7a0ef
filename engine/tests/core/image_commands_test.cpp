// The image commands on the started engine, through stream 1000.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "engine/core/CmdExecutive.h"
#include "engine/core/ImageCommands.h"
#include "engine/core/SensorInstance.h"
#include "engine/identification/FIRecordAPI.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/DataMgr.h"
#include "engine/tests/core/command_bytes.h"
#include "testsupport/engine/stepped_clock.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// Sends image and barcode command packets to a running engine and checks the reply bytes, along
// with what each command leaves in the data store and the simulated image server. Small builders
// assemble the request, Transact returns the reply, and Store() and App() reach the same sensor
// instance to plant pixels, scores or states beforehand. Replies carry a 12-byte header with the
// payload length at offset 8, then the payload and two closing bytes, so payload fields are read
// from offset 12. The store and application state are shared with the engine, so a test that
// changes the state sets it back to idle before going on.
constexpr uint32_t kComposite = 98560;  // Quenby composite image bytes

// Looks the instance up on every call and does not check it for null, so it is meant for use after
// Start has succeeded.
DataMgr* Store() { return SensorInstance::GetInstance()->GetDataMgr(); }
AppStateObserver* App() { return SensorInstance::GetInstance()->GetAppStateObserver(); }

Bytes_t GetImage(uint32_t type) {
  Bytes_t payload;
  Le32(payload, type);
  return Packet(65, 0, payload);
}

// Values wrap at 256, and the seed shifts every byte: seed 3 gives 3, 10, 17 and seed 5 gives 5,
// 12, 19. Two images with different small seeds therefore differ at index 0 already.
Bytes_t Pattern(size_t n, unsigned seed) {
  Bytes_t b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + seed);
  return b;
}

class ImageCommands : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so the bodies can use the engine
  // without checking it again.
  void SetUp() override { ASSERT_EQ(engine.Start("Quenby"), 0); }
  EngineFixture engine;
};

TEST_F(ImageCommands, GetImageByType) {
  for (uint32_t type : {0u, 14u, 15u})
    EXPECT_EQ(ToHex(engine.Transact(GetImage(type))), "0D 56 E0 00 00 00 A8 00 00 00 00 00 00 00") << type;

  const Bytes_t composite = engine.Transact(GetImage(13));
  // 12 header bytes, 4 for the type, 4 for the size, 98560 pixels and 2 closing bytes make 98582;
  // the pixels start at offset 20.
  ASSERT_EQ(composite.size(), 98582u);
  EXPECT_EQ(U32(composite, 8), 8 + kComposite);
  EXPECT_EQ(U32(composite, 12), 13u);
  EXPECT_EQ(U32(composite, 16), kComposite);

  // No feature vectors: the last spoof score (as the vectors' float) alone.
  Store()->GetSpoofFeatureVectorsSize() = 0;
  Store()->LastSpoofScore() = 420;
  const Bytes_t features =
      engine.Transact(Hex("0D 56 41 00 00 00 00 00 04 00 00 00 12 10 00 00 00 00"));
  // The payload is 12 bytes: the type 0x1012, the size 4, and 00 00 D2 43, which is 420.0 as a
  // little-endian float.
  EXPECT_EQ(ToHex(features),
            "0D 56 41 00 00 00 00 00 0C 00 00 00 12 10 00 00 04 00 00 00 00 00 D2 43 00 00");
}

TEST_F(ImageCommands, SetImageIsReadBackAndShortDataIsRefused) {
  const Bytes_t image = Pattern(kComposite, 3);
  EXPECT_EQ(ToHex(engine.Transact(Packet(66, 13, Sized(image)))),
            "0D 56 42 00 00 00 0D 00 00 00 00 00 00 00");
  const Bytes_t back = engine.Transact(GetImage(13));
  ASSERT_EQ(back.size(), 98582u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin() + 20));

  EXPECT_EQ(ToHex(engine.Transact(Packet(66, 13, Sized(Pattern(kComposite - 1, 5))))), ErrorReply(132));
  // The refused image began with 5 and the stored one with 3, so this one byte tells whether the
  // short data was written.
  EXPECT_EQ(engine.Transact(GetImage(13))[20], image[0]);  // unchanged
}

TEST_F(ImageCommands, CompositeImageWithItsSpoofScore) {
  unsigned char* stored = Store()->GetImage(static_cast<_K600_IMAGE_TYPE>(13));
  // 251 does not divide 256, so the pattern is not aligned to byte-sized offsets and a shifted
  // copy shows up; index 300 holds 49.
  for (uint32_t i = 0; i < kComposite; ++i) stored[i] = static_cast<unsigned char>(i % 251);
  Store()->LastSpoofScore() = -5;
  const Bytes_t reply = engine.Transact(Packet(67, 0));
  ASSERT_EQ(reply.size(), 14u + 8 + kComposite);
  // Here the score travels as a signed integer, FB FF FF FF for -5, ahead of the image size
  // 0x18100 (98560). The payload length 0x18108 covers both fields and the pixels.
  EXPECT_EQ(Head(reply, 20), "0D 56 43 00 00 00 00 00 08 81 01 00 FB FF FF FF 00 81 01 00");
  EXPECT_EQ(reply[20 + 300], 300 % 251);

  App()->SetAppState(static_cast<ApplicationState>(6));
  EXPECT_EQ(ToHex(engine.Transact(Packet(67, 0))), ErrorReply(152));
  App()->SetAppState(APP_STATE_IDLE);

  for (const Bytes_t& payload : {Sized({}), Sized(Pattern(kComposite, 1))})
    EXPECT_EQ(ToHex(engine.Transact(Packet(68, 0, payload))), ErrorReply(135));
}

// Writes the first word in little-endian order and leaves the rest zero; the second loop bound
// keeps blocks under four bytes from being overrun.
Bytes_t ProcessBlock(uint32_t size, uint32_t first) {
  Bytes_t block(size);
  for (int i = 0; i < 4 && i < static_cast<int>(size); ++i) block[i] = static_cast<unsigned char>(first >> (8 * i));
  return Sized(block);
}

TEST_F(ImageCommands, ProcessIsHandedOverBeforeTheReply) {
  simserver::SimImageServer* server = EngineFixture::Server();
  // One byte short with the accepted kind, then the accepted length with another kind: each
  // condition is tried alone, and neither request may reach the server.
  EXPECT_EQ(ToHex(engine.Transact(Packet(87, 0, ProcessBlock(4111, 3)))), ErrorReply(152));
  EXPECT_EQ(ToHex(engine.Transact(Packet(87, 0, ProcessBlock(4112, 2)))), ErrorReply(152));
  EXPECT_TRUE(server->Instructions().empty());

  // With a slow server, a reply sent without waiting for the hand-over would find the instruction
  // list still empty below.
  server->SetHandlingDelay(100);
  EXPECT_EQ(ToHex(engine.Transact(Packet(87, 0, ProcessBlock(4112, 3)))),
            "0D 56 57 00 00 00 00 00 00 00 00 00 00 00");
  // The server has taken it by the time the host reads the reply.
  const auto ins = server->Instructions();
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].code, 87);
  EXPECT_EQ(Store()->GetProcessData()->Kind, 3u);

  // A server that never takes the message: refused once the limit has passed on the stepped
  // clock.
  server->SetHandlingDelay(0);
  server->SetTakingMessages(false);
  {
    SteppedClock clock;
    // The transaction waits inside the call, so the clock has to be moved while it runs.
    EXPECT_EQ(clock.StepDuring(1000, [&] { return ToHex(engine.Transact(Packet(87, 0, ProcessBlock(4112, 3)))); }),
              ErrorReply(152));
  }
  server->SetTakingMessages(true);

  // A block longer than the packet is not read past it: unrecognised.
  Bytes_t lying = Packet(87, 0, ProcessBlock(16, 3));
  // The size field is at offset 12, so these bytes make it claim 0x1010 (4112), an accepted
  // length, while 16 bytes follow.
  lying[12] = 0x10;
  lying[13] = 0x10;
  EXPECT_EQ(ToHex(engine.Transact(lying)), ErrorReply(0));
}

TEST_F(ImageCommands, FingerImageRecord) {
  unsigned char* stored = Store()->GetImage(static_cast<_K600_IMAGE_TYPE>(13));
  for (uint32_t i = 0; i < kComposite; ++i) stored[i] = static_cast<unsigned char>(i * 13);
  Bytes_t payload;
  Le32(payload, FIR_ANSI);
  Le32(payload, 2);
  const Bytes_t reply = engine.Transact(Packet(101, 0, payload));

  const _K600_INTERFACE_CONFIGURATION_TYPE* k = Store()->GetInterfaceConfiguration();
  unsigned char* record = nullptr;
  uint32_t size = 0;
  // The expected record is built directly from the same pixels, dimensions and position, then
  // compared byte for byte with the one in the reply. The caller owns the returned buffer and
  // releases it with free.
  ASSERT_EQ(FIRecordAPI::GetFIRecord(stored, k->Composite_Image_Size_X, k->Composite_Image_Size_Y, 8,
                                     FIR_ANSI, static_cast<_K600_FINGER_PALM_POSITION>(2), 0, &record, size),
            0);
  ASSERT_EQ(reply.size(), 18u + size);
  EXPECT_EQ(U32(reply, 12), size);
  EXPECT_EQ(std::memcmp(reply.data() + 16, record, size), 0);
  std::free(record);

  Bytes_t unknown;
  Le32(unknown, 7);  // no such standard
  Le32(unknown, 2);
  EXPECT_EQ(ToHex(engine.Transact(Packet(101, 0, unknown))), ErrorReply(132));
  App()->SetAppState(static_cast<ApplicationState>(1));
  EXPECT_EQ(ToHex(engine.Transact(Packet(101, 0, payload))), ErrorReply(152));
  App()->SetAppState(APP_STATE_IDLE);
}

TEST(ImageCommandAccessors, RecordTypeAndPositionKeepTheirLimits) {
  Atomic_Get_FIR_Image cmd;
  EXPECT_EQ(cmd.GetFIRType(), 255u);
  EXPECT_TRUE(cmd.SetFIRType(FIR_ISO));
  // 255 is the initial value yet cannot be set, and a refused call leaves the earlier type in
  // place.
  EXPECT_FALSE(cmd.SetFIRType(static_cast<_K600_FIR_RECORD_TYPE>(255)));
  EXPECT_EQ(cmd.GetFIRType(), FIR_ISO);
  EXPECT_TRUE(cmd.SetFingerType(static_cast<_K600_FINGER_PALM_POSITION>(36)));
  EXPECT_FALSE(cmd.SetFingerType(static_cast<_K600_FINGER_PALM_POSITION>(37)));
  EXPECT_EQ(cmd.GetFingerType(), 36u);
}

TEST_F(ImageCommands, Barcodes) {
  EXPECT_EQ(ToHex(engine.Transact(Packet(169, 0))), "0D 56 A9 00 00 00 01 00 04 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(engine.Transact(Packet(168, 0))), ErrorReply(0));
}

// Starts its own engine because the fixture always starts the other line.
TEST(ImageCommandLines, TheQuenbySALineRefusesImagesAndBarcodes) {
  EngineFixture engine;
  ASSERT_EQ(engine.Start("R50"), 0);
  EXPECT_EQ(ToHex(engine.Transact(Packet(169, 0))), ErrorReply(135));
  // Taking the size from this line's own store rules out a wrong length as the reason for the
  // refusal.
  const size_t composite = SensorInstance::GetInstance()->GetDataMgr()->GetCompositeImageSize();
  EXPECT_EQ(ToHex(engine.Transact(Packet(66, 13, Sized(Bytes_t(composite, 1))))), ErrorReply(132));
}

}  // namespace

}  // namespace READER_UNITY_ID
