// Reset, clear, the outputs and the maintenance commands.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/IdentificationMgr.h"
#include "engine/core/MacroCmdThread.h"
#include "engine/core/SensorInstance.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/usb_ids.h"
#include "engine/tests/core/command_bytes.h"
#include "sim/quintor-sim/SimBoard.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

const Bytes_t kSetCmd = [] {
  Bytes_t record(64, 0);
  Bytes_t payload;
  Le32(payload, 64);
  Append(payload, record);
  return Packet(77, 0, payload);
}();
const std::string kSetCmdDone = "0D 56 4D 00 00 00 00 00 00 00 00 00 00 00";

void SetBoardError(uint32_t flags) {
  DataMgr* store = SensorInstance::GetInstance()->GetDataMgr();
  _K600_INTERFACE_STATUS_TYPE status = store->GetStatus();
  status.Board_Error_Flags = flags;
  store->SetStatus(status);
}

// The application stays busy while the reset runs and is free once the operation status says
// it has ended, by the order of events alone: a command sent while the reset is held is
// refused, the one sent right after the status reads as ended is taken.
TEST(DeviceControl, ResetEndsItsOperationOnceTheMacroThreadHasRun) {
  LineFixture line;
  ASSERT_TRUE(line.initialized());
  MacroCmdThread macro(&line.provider);
  ASSERT_NE(macro.StartThread(), nullptr);
  ASSERT_TRUE(macro.WaitThreadStarted(10000));
  AppStateObserver* app = line.instance()->GetAppStateObserver();

  struct Case {
    bool resetWorks;  // the engine's own provider cannot reset the device
    bool boardError;
    std::string status;  // the operation status words after the reset
  };
  const Case cases[] = {
      {false, false, "C2 00 00 00 02 00 00 00 27 00 00 00 63 00 00 00"},
      {false, true, "C2 00 00 00 02 00 00 00 27 00 00 00 63 00 00 00"},
      {true, false, "C2 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00"},
      {true, true, "C2 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    line.provider.resetResult.store(c.resetWorks);
    line.provider.HoldReset();
    const int before = line.provider.resets.load();
    SetBoardError(c.boardError ? 0x400 : 0);
    EXPECT_EQ(ToHex(line.Transact(Packet(194, 7))), "0D 56 C2 00 00 00 07 00 00 00 00 00 00 00");
    SetBoardError(0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return line.provider.resets.load() == before + 1; }, 10000));
    // The reset runs: busy.
    EXPECT_EQ(ToHex(line.Transact(kSetCmd)), ErrorReply(152));
    EXPECT_EQ(U32(line.Transact(Packet(139, 0)), 16), uint32_t(OP_IN_PROGRESS));
    line.provider.ReleaseReset();

    Bytes_t op;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
          op = line.Transact(Packet(139, 0));
          return op.size() >= 28 && U32(op, 16) != OP_IN_PROGRESS;
        },
        10000));
    // The very next command after the status that says ended is taken.
    EXPECT_EQ(ToHex(line.Transact(kSetCmd)), kSetCmdDone);
    EXPECT_EQ(Head(op, 28).substr(36), c.status);
    EXPECT_EQ(app->GetAppState(), APP_STATE_IDLE);
  }
  macro.PostQuitMessage();
  macro.WaitForCompletion(10000);
}

TEST(DeviceControl, ClearEmptiesTheCaptureData) {
  EngineFixture engine;
  ASSERT_EQ(engine.Start("Quenby"), 0);
  DataMgr* store = SensorInstance::GetInstance()->GetDataMgr();
  const unsigned char bytes[4] = {1, 2, 3, 4};
  ASSERT_TRUE(store->SetCapturedTemplateData(CAPTURE_VERIFY, bytes, 4));
  store->GetIDResult()->eLastStatus = 20;
  store->GetIDResult()->nIDScore = 77;

  const Bytes_t clear = Hex("0D 56 FC 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(engine.Transact(clear)), ToHex(clear));
  unsigned char buffer[DataMgr::kTemplateSize];
  uint32_t size = sizeof buffer;
  EXPECT_FALSE(store->GetCapturedTemplateData(CAPTURE_VERIFY, buffer, size) && size != 0);
  // The cleared identification result: STATUS_NO_OP, user "-1", finger 0, seven times -1.
  const _JZ50_ID_RESULT* r = store->GetIDResult();
  EXPECT_EQ(r->eLastStatus, 255u);
  EXPECT_EQ(std::string(r->szUserID), "-1");
  EXPECT_EQ(r->nFinger, 0u);
  for (int32_t v : {r->nIDScore, r->nM1Score, r->nM2Score, r->nSpoofScore, r->nIDTime, r->nC1Time, r->nC2Time})
    EXPECT_EQ(v, -1);
}

TEST(DeviceControl, OutputsOnTheirOwnBoardOnly) {
  {
    EngineFixture engine;
    ASSERT_EQ(engine.Start("Quenby"), 0);
    auto* board = static_cast<simboard::SimBSP*>(SensorInstance::GetInstance()->GetBSP());
    EXPECT_EQ(ToHex(engine.Transact(Hex("0D 56 62 00 00 00 00 00 01 00 00 00 03 00 00"))),
              "0D 56 62 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(ToHex(engine.Transact(Packet(98, 0, {0xFE}))), "0D 56 62 00 00 00 00 00 00 00 00 00 00 00");
    using W = std::pair<unsigned char, bool>;
    EXPECT_EQ(board->gpioWrites, (std::vector<W>{{1, true}, {2, true}, {1, false}, {2, true}}));

    // Outputs are driven without the busy check.
    SensorInstance::GetInstance()->GetAppStateObserver()->SetAppState(static_cast<ApplicationState>(6));
    EXPECT_EQ(ToHex(engine.Transact(Packet(98, 0, {0}))), "0D 56 62 00 00 00 00 00 00 00 00 00 00 00");
    SensorInstance::GetInstance()->GetAppStateObserver()->SetAppState(APP_STATE_IDLE);

    board->gpioWrites.clear();
    board->dsm.DSM_Product_Id = usb_ids::kTellisProductId;
    EXPECT_EQ(ToHex(engine.Transact(Packet(98, 0, {3}))), ErrorReply(135));
    EXPECT_TRUE(board->gpioWrites.empty());
  }
  EngineFixture engine;
  ASSERT_EQ(engine.Start("R50"), 0);
  EXPECT_EQ(ToHex(engine.Transact(Packet(98, 0, {3}))), ErrorReply(135));
}

TEST(DeviceControl, MaintenanceCommandsAreNotSupported) {
  EngineFixture engine;
  ASSERT_EQ(engine.Start("Quenby"), 0);
  Bytes_t comport4, comport8;
  Le32(comport4, 4);
  Le32(comport4, 115200);
  Le32(comport8, 8);
  Le32(comport8, 115200);
  Le32(comport8, 0);
  Bytes_t lyingFirmware;
  Le32(lyingFirmware, 10485761);
  Append(lyingFirmware, Bytes_t(16, 1));
  struct Case {
    Bytes_t challenge;
    int status;
  };
  const Case cases[] = {
      {Hex("0D 56 63 00 00 00 00 00 00 00 00 00 00 00"), 135},
      {Packet(86, 0, comport4), 135},
      {Packet(86, 0, comport8), 0},
      {Packet(162, 0, Sized(Bytes_t(1000, 0x5A))), 135},
      {Packet(162, 0, lyingFirmware), 0},
      {Packet(192, 0), 135},
      {Packet(196, 0), 135},
      {Packet(197, 0), 135},
      {Packet(198, 0), 135},
      {Packet(195, 0), 0},
      {Packet(201, 0, Bytes_t(12, 0)), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ToHex(engine.Transact(c.challenge)), ErrorReply(c.status)) << ToHex(c.challenge);
  // While the board is not ready only the reset and the status pass the gate; unrecognised
  // packets answer 132 too.
  SetBoardError(0x400);
  EXPECT_EQ(ToHex(engine.Transact(Packet(195, 0))), ErrorReply(132));
  EXPECT_EQ(ToHex(engine.Transact(Packet(201, 0, Bytes_t(12, 0)))), ErrorReply(132));
  EXPECT_EQ(ToHex(engine.Transact(Packet(192, 0))), ErrorReply(132));
  SetBoardError(0);
}

}  // namespace

}  // namespace READER_UNITY_ID
