// The command protocol through stream 1000, with expected bytes from the protocol's tables.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/core/ZylinkInstance.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/QNMemoryManager.h"
#include "engine/tests/core/protocol_fixture.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// Sends hand-built packets down the fixture's pipe and checks the raw reply bytes. A packet is two
// magic bytes, a four-byte code, a two-byte argument, a four-byte payload length, the payload and
// two trailing bytes, with numbers low byte first. Replies share that layout, and an error reply
// has code E0 and its status where the argument sits. Tests that need another condition change the
// application state, the data manager or the simulated server directly, send again, and read back
// to see whether a refused command left anything behind.
const Bytes_t kErrorStatus0 = Hex("0D 56 E0 00 00 00 00 00 00 00 00 00 00 00");
const Bytes_t kGetStatus = Hex("0D 56 4A 00 00 00 00 00 00 00 00 00 00 00");
const Bytes_t kGetConfig = Hex("0D 56 49 00 00 00 00 00 04 00 00 00 80 00 00 00 00 00");
const Bytes_t kGetCmd = Hex("0D 56 4C 00 00 00 00 00 00 00 00 00 00 00");
// The argument bytes 49 98 are there to be found again in the reply's header.
const Bytes_t kGetSystemState = Hex("0D 56 91 00 00 00 49 98 00 00 00 00 00 00");

// Clamped to the size of b, so a reply that is too short gives a failed comparison instead of a
// read past its end.
Bytes_t Head(const Bytes_t& b, size_t n) { return Bytes_t(b.begin(), b.begin() + std::min(n, b.size())); }

// The size field is separate from the record's real length, so a caller can state either freely. A
// 64-byte record gives payload 4 + 64 = 68 (44 00 00 00) and a packet of 12 + 68 + 2 = 82 bytes.
Bytes_t SetCmd(const Bytes_t& record, uint32_t sizeField = 64) {
  Bytes_t p = Hex("0D 56 4D 00 00 00 00 00");
  const uint32_t payload = 4 + static_cast<uint32_t>(record.size());
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<unsigned char>(payload >> (8 * i)));
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<unsigned char>(sizeField >> (8 * i)));
  p.insert(p.end(), record.begin(), record.end());
  // The two trailing bytes are not counted in the payload length.
  p.push_back(0);
  p.push_back(0);
  return p;
}

// The Quenby line's command record without a device file.
Bytes_t QuenbyCommandRecord() {
  Bytes_t r = Hex("00 00 0A 00 00 00 00 00 00 00 00 00 01 00 01 00 01 00 01 00 01 00 01 00 01 00 00 00");
  // The literal covers the first 28 bytes; the rest of the 64 is zero but for the two bytes set
  // below. Byte 2 is the low byte of TimeOut, here 10.
  r.resize(64, 0);
  r[42] = 0x40;
  r[50] = 0x06;
  return r;
}

// googletest constructs this class anew for each TEST_F, so each test talks to its own
// LineFixture.
class CommandPipe : public ::testing::Test {
 protected:
  LineFixture line;
};

// Code field 0x10049 has 49 in its low half, so it is refused only if all four bytes are compared.
// With length FFFFFFFF, a 32-bit sum with the 14 framing bytes would wrap to 13, less than the 16
// bytes sent, and the packet would seem complete.
TEST_F(CommandPipe, UnrecognisedPacketsGetTheErrorReplyAndThePipeGoesOn) {
  ASSERT_TRUE(line.initialized());
  const struct {
    const char* what;
    Bytes_t packet;
  } cases[] = {
      {"code 5", Hex("0D 56 05 00 00 00 00 00 00 00 00 00 00 00")},
      {"code 16", Hex("0D 56 10 00 00 00 00 00 00 00 00 00 00 00")},
      {"code 17", Hex("0D 56 11 00 00 00 00 00 00 00 00 00 00 00")},
      {"code 195", Hex("0D 56 C3 00 00 00 00 00 00 00 00 00 00 00")},
      {"code 201", Hex("0D 56 C9 00 00 00 00 00 00 00 00 00 00 00")},
      {"code 224", Hex("0D 56 E0 00 00 00 00 00 00 00 00 00 00 00")},
      {"wrong magic", Hex("0D 57 4A 00 00 00 00 00 00 00 00 00 00 00")},
      {"declares more payload than it carries", Hex("0D 56 4A 00 00 00 00 00 10 00 00 00 00 00")},
      {"GET_CONFIG payload cut short", Hex("0D 56 49 00 00 00 00 00 04 00 00 00 80 00")},
      {"shorter than a header", Hex("0D 56 4A 00 00 00 00 00 00 00")},
      {"one byte", Hex("0D")},
      {"code field 0x10049", Hex("0D 56 49 00 01 00 00 00 04 00 00 00 80 00 00 00 00 00")},
      {"lying length near 4 GiB", Hex("0D 56 4D 00 00 00 00 00 FF FF FF FF 40 00 00 00")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(line.Transact(c.packet)), ToHex(kErrorStatus0)) << c.what;
    // A good command after each bad one shows that the pipe is still in step and no leftover bytes
    // are taken for the next packet.
    EXPECT_EQ(Head(line.Transact(kGetStatus), 4), Hex("0D 56 4A 00")) << "after " << c.what;
  }
}

TEST_F(CommandPipe, ShuttingDownAnswers166AndRunsNothing) {
  ASSERT_TRUE(line.initialized());
  auto* host = dynamic_cast<ZylinkHostThread*>(
      IThreadObserver::GetThreadObserver()->GetThreadByType(ThreadType::ZylinkHost));
  ASSERT_NE(host, nullptr);
  host->GetTransceiver()->SetQuintorShuttingDown(true);
  // Copied by value: GetCMD returns a pointer into the store, which would show any change on both
  // sides of the comparison.
  _K600_INTERFACE_COMMAND_TYPE before = *line.instance()->GetDataMgr()->GetCMD();
  EXPECT_EQ(ToHex(line.Transact(kGetStatus)), "0D 56 E0 00 00 00 A6 00 00 00 00 00 00 00");
  Bytes_t record = QuenbyCommandRecord();
  // TimeOut 0x33 is 51, unlike the 10 of the default record, so a SET_CMD that ran despite the A6
  // (166) reply would show in the store.
  record[2] = 0x33;
  EXPECT_EQ(ToHex(line.Transact(SetCmd(record))), "0D 56 E0 00 00 00 A6 00 00 00 00 00 00 00");
  EXPECT_EQ(line.instance()->GetDataMgr()->GetCMD()->TimeOut, before.TimeOut);
  host->GetTransceiver()->SetQuintorShuttingDown(false);
}

TEST_F(CommandPipe, GetStatusCarriesTheArgumentAndTheBoardErrorFlag) {
  ASSERT_TRUE(line.initialized());
  Bytes_t reply = line.Transact(kGetStatus);
  // 12 header bytes, a payload of 0x24 = 36 (a four-byte size and a 32-byte record) and two
  // trailing bytes make 50.
  ASSERT_EQ(reply.size(), 50u);
  EXPECT_EQ(Head(reply, 16), Hex("0D 56 4A 00 00 00 00 00 24 00 00 00 20 00 00 00"));
  Bytes_t withArgument = kGetStatus;
  withArgument[6] = 5;
  reply = line.Transact(withArgument);
  EXPECT_EQ(Bytes_t(reply.begin() + 6, reply.begin() + 8), Hex("05 00"));

  line.server()->SetBoardError();
  reply = line.Transact(kGetStatus);
  ASSERT_EQ(reply.size(), 50u);
  // Offset 18 is two bytes into the record, after the header and the size word; 00 04 reads as
  // 0x0400. With that flag up GET_STATUS still answers, while the other two commands get 0x84 =
  // 132.
  EXPECT_EQ(Bytes_t(reply.begin() + 18, reply.begin() + 20), Hex("00 04"));
  EXPECT_EQ(ToHex(line.Transact(kGetConfig)), "0D 56 E0 00 00 00 84 00 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(line.Transact(kGetCmd)), "0D 56 E0 00 00 00 84 00 00 00 00 00 00 00");
}

// Neither zero nor FFFFFFFF changes the answer: 12 + 128 + 2 = 142 bytes. Unlike GET_STATUS, the
// payload has no size word in front, so its length is 0x80 itself.
TEST_F(CommandPipe, GetConfigIgnoresTheRequestedSize) {
  ASSERT_TRUE(line.initialized());
  for (const char* size : {"80 00 00 00", "00 00 00 00", "FF FF FF FF"}) {
    Bytes_t packet = kGetConfig;
    const Bytes_t s = Hex(size);
    std::copy(s.begin(), s.end(), packet.begin() + 12);
    const Bytes_t reply = line.Transact(packet);
    ASSERT_EQ(reply.size(), 142u) << size;
    EXPECT_EQ(Head(reply, 12), Hex("0D 56 49 00 00 00 00 00 80 00 00 00"));
    EXPECT_EQ(Bytes_t(reply.end() - 2, reply.end()), Hex("00 00"));
  }
}

TEST_F(CommandPipe, GetCmdAndSetCmd) {
  ASSERT_TRUE(line.initialized());
  Bytes_t reply = line.Transact(kGetCmd);
  ASSERT_EQ(reply.size(), 82u);
  EXPECT_EQ(Head(reply, 16), Hex("0D 56 4C 00 00 00 00 00 44 00 00 00 40 00 00 00"));
  EXPECT_EQ(ToHex(Bytes_t(reply.begin() + 16, reply.begin() + 80)), ToHex(QuenbyCommandRecord()));

  Bytes_t changed = QuenbyCommandRecord();
  changed[2] = 0x1E;  // TimeOut 30
  EXPECT_EQ(ToHex(line.Transact(SetCmd(changed))), "0D 56 4D 00 00 00 00 00 00 00 00 00 00 00");
  reply = line.Transact(kGetCmd);
  EXPECT_EQ(ToHex(Bytes_t(reply.begin() + 16, reply.begin() + 80)), ToHex(changed));

  // Built on the accepted record, so the crop level is the only new difference and the cause of
  // the 0x86 = 134 reply.
  Bytes_t crop = changed;
  crop[46] = 1;  // Select_Crop_Level
  EXPECT_EQ(ToHex(line.Transact(SetCmd(crop))), "0D 56 E0 00 00 00 86 00 00 00 00 00 00 00");
  // Record and size field agree here, so it is the size itself, one below or one above 64, that is
  // refused.
  for (uint32_t size : {63u, 65u}) {
    Bytes_t record = crop;
    record.resize(size, 0);
    EXPECT_EQ(ToHex(line.Transact(SetCmd(record, size))), ToHex(kErrorStatus0)) << size;
  }
  // Still the record with TimeOut 30: none of the three refused writes reached the store.
  reply = line.Transact(kGetCmd);
  EXPECT_EQ(ToHex(Bytes_t(reply.begin() + 16, reply.begin() + 80)), ToHex(changed));

  // State 3 counts as busy, and a record that would be accepted when idle gets 0x98 = 152.
  line.instance()->GetAppStateObserver()->SetAppState(static_cast<ApplicationState>(3));
  EXPECT_EQ(ToHex(line.Transact(SetCmd(QuenbyCommandRecord()))), "0D 56 E0 00 00 00 98 00 00 00 00 00 00 00");
  line.instance()->GetAppStateObserver()->SetAppState(APP_STATE_IDLE);
}

TEST_F(CommandPipe, GetSystemStateReportsThePools) {
  ASSERT_TRUE(line.initialized());
  const Bytes_t reply = line.Transact(kGetSystemState);
  ASSERT_EQ(reply.size(), 102u);
  EXPECT_EQ(Head(reply, 12), Hex("0D 56 91 00 00 00 49 98 58 00 00 00"));
  // The three pool counters start 44 bytes into the 88-byte payload, four bytes each, so they lie
  // at reply offsets 56, 60 and 64.
  for (int pool = 0; pool < 3; ++pool)
    EXPECT_EQ(U32(reply, 12 + 44 + 4 * pool), QN::IMemMgr::GetMemoryManager(pool)->GetCurrentMem());
}

TEST_F(CommandPipe, SpoofCommands) {
  ASSERT_TRUE(line.initialized());
  Bytes_t reply = line.Transact(Hex("0D 56 97 00 00 00 00 00 00 00 00 00 00 00"));
  ASSERT_EQ(reply.size(), 894u);
  EXPECT_EQ(Head(reply, 12), Hex("0D 56 97 00 00 00 00 00 70 03 00 00"));
  // No spoof run has happened yet, so the whole 880-byte (0x370) record is zero.
  EXPECT_EQ(Bytes_t(reply.begin() + 12, reply.end() - 2), Bytes_t(880, 0));
  for (const char* code : {"96", "61"})
    EXPECT_EQ(ToHex(line.Transact(Hex(std::string("0D 56 ") + code + " 00 00 00 00 00 00 00 00 00 00 00"))),
              "0D 56 E0 00 00 00 87 00 00 00 00 00 00 00")
        << code;
  line.instance()->GetAppStateObserver()->SetAppState(static_cast<ApplicationState>(3));
  EXPECT_EQ(ToHex(line.Transact(Hex("0D 56 97 00 00 00 00 00 00 00 00 00 00 00"))),
            "0D 56 E0 00 00 00 98 00 00 00 00 00 00 00");
  line.instance()->GetAppStateObserver()->SetAppState(APP_STATE_IDLE);
}

TEST_F(CommandPipe, SpoofDetailsV2CarriesTheStoresRecord) {
  ASSERT_TRUE(line.initialized());
  _K600_SPOOF_METRICS_V2* metrics = line.instance()->GetDataMgr()->GetSpoofMetrics();
  // The eight bytes of each sum differ from one another and the low byte counts up with i, so a
  // swapped byte order or a shifted element would show.
  for (int i = 0; i < 96; ++i) metrics->Sums[i] = 0x0102030405060700ull + unsigned(i);
  metrics->Values[3] = 0xA1B2C3D4;
  metrics->Calibration_Block[0] = 0x5A;
  const Bytes_t reply = line.Transact(Hex("0D 56 97 00 00 00 00 00 00 00 00 00 00 00"));
  ASSERT_EQ(reply.size(), 894u);
  EXPECT_EQ(Bytes_t(reply.begin() + 12, reply.end() - 2), Bytes(*metrics));
}

TEST_F(CommandPipe, BackToBackChallengesArePacedOnlyWhileAnOperationRuns) {
  ASSERT_TRUE(line.initialized());
  AppStateObserver* app = line.instance()->GetAppStateObserver();
  for (uint32_t state : {0u, 7u, 8u, 9u}) {
    app->SetAppState(static_cast<ApplicationState>(state));
    // Forgets the pauses of the previous state, so the count below belongs to this round alone.
    line.provider.ClearSleeps();
    // Both packets are written before a reply is read, so the second command follows the first
    // with no host delay between them.
    line.Write(kGetStatus);
    line.Write(kGetCmd);
    EXPECT_EQ(Head(line.Read(), 4), Hex("0D 56 4A 00")) << state;
    EXPECT_EQ(Head(line.Read(), 4), Hex("0D 56 4C 00")) << state;
    EXPECT_EQ(line.provider.SleepsOf(ZylinkInstance::kPaceMs), 0) << state;
  }
  app->SetAppState(static_cast<ApplicationState>(3));
  line.provider.ClearSleeps();
  // Taken before the first write, so the interval contains the whole pause; only a lower bound is
  // checked, as a slow machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  line.Write(kGetStatus);
  line.Write(kGetCmd);
  EXPECT_EQ(Head(line.Read(), 4), Hex("0D 56 4A 00"));
  EXPECT_EQ(Head(line.Read(), 4), Hex("0D 56 4C 00"));
  // The second reply is written only after the pause that follows the first.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ZylinkInstance::kPaceMs));
  EXPECT_GE(line.provider.SleepsOf(ZylinkInstance::kPaceMs), 1);
  app->SetAppState(APP_STATE_IDLE);
}

TEST(CommandPipeLife, ShutdownStopsAndReapsTheInstance) {
  LineFixture line;
  ASSERT_TRUE(line.initialized());
  ASSERT_EQ(Head(line.Transact(kGetStatus), 4), Hex("0D 56 4A 00"));
  IThread* host = IThreadObserver::GetThreadObserver()->GetThreadByType(ThreadType::ZylinkHost);
  ASSERT_NE(host, nullptr);
  host->PostQuitMessage();
  // The log lines and thread lists are looked at only after the host thread has completed; before
  // that they could still change.
  ASSERT_TRUE(host->WaitForCompletion(10000));
  EXPECT_TRUE(line.provider.logger.Has("ZylinkInstance: Stopping Thread Normally"));
  EXPECT_TRUE(line.provider.logger.Has("ZylinkInstance::Close"));
  EXPECT_TRUE(ZylinkInstance::m_ThreadList.empty());
  EXPECT_EQ(IThreadObserver::GetThreadObserver()->GetThreadByType(ThreadType::ZylinkInst), nullptr);
}

}  // namespace

}  // namespace READER_UNITY_ID
