// "-D R50" and "-D Tellis-10" with no server installed through the seam: the boot manager
// builds the SA lines' own image servers, which start on the simulated stream board and take
// the host's trigger, cancel and the board's error events.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/BootMgr.h"
#include "engine/core/SensorInstance.h"
#include "engine/imageservers/QuenbySAImageServerCntThread.h"
#include "engine/imageservers/TellisSAImageServerCntThread.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/QNThread.h"
#include "engine/tests/core/protocol_fixture.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

const Bytes_t kAcqStatus = Hex("0D 56 48 00 00 00 00 00 00 00 00 00 00 00");

Bytes_t Arm(int trigger) {
  Bytes_t b = Hex("0D 56 47 00 00 00 00 00 00 00 00 00 00 00");
  b[6] = static_cast<uint8_t>(trigger);
  return b;
}

QuenbySAImageServerCntThread* Server() {
  IThreadObserver* registry = SensorInstance::GetInstance()->GetThreadObserver();
  return registry != nullptr
             ? dynamic_cast<QuenbySAImageServerCntThread*>(registry->GetThreadByType(ThreadType::ImageServer))
             : nullptr;
}

TEST(BootSAServer, R50StartsItsServerWhichArmsCancelsAndReportsBoardErrors) {
  EngineFixture engine;
  BootMgr::SetImageServerFactory(nullptr);
  ASSERT_EQ(engine.Start("R50"), 0);
  EXPECT_TRUE(engine.WaitLog("Image Server Thread started successfully"));
  QuenbySAImageServerCntThread* server = Server();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(dynamic_cast<TellisSAImageServerCntThread*>(server), nullptr);
  // The model version of "eMSPM.bin" from the asset manager.
  EXPECT_EQ(SensorInstance::GetInstance()->GetDataMgr()->GetInterfaceConfiguration()->Spoof_Rev, 9);
  EXPECT_EQ(ToHex(engine.Transact(Arm(1))), ToHex(Arm(1)));
  EXPECT_TRUE(testsupport::waitUntil([&] { return U32(engine.Transact(kAcqStatus), 12) == 2; }, 5000));
  engine.Transact(Arm(0));
  EXPECT_TRUE(testsupport::waitUntil([&] { return U32(engine.Transact(kAcqStatus), 12) == 10; }, 5000));
  // An error event from the board's thread ends in the system error.
  engine.Transact(Arm(1));
  EXPECT_TRUE(testsupport::waitUntil([&] { return U32(engine.Transact(kAcqStatus), 12) == 2; }, 5000));
  // An error event from the board's thread ends in the system error (19). The error mode
  // marks the board in the status record, so the broker then answers every command but
  // RESET and GET_STATUS with its internal error.
  server->cbEventOccured(13, nullptr);
  AppStateObserver* app = SensorInstance::GetInstance()->GetAppStateObserver();
  EXPECT_TRUE(testsupport::waitUntil([&] { return static_cast<uint32_t>(app->GetAppState()) == 19; }, 5000));
  EXPECT_EQ(server->GetMode(), Mode_BSP_Error);
  EXPECT_EQ(SensorInstance::GetInstance()->GetDataMgr()->GetStatus().Board_Error_Flags, kBoardErrorFlag);
  EXPECT_EQ(ToHex(engine.Transact(kAcqStatus)), "0D 56 E0 00 00 00 84 00 00 00 00 00 00 00");
  engine.Shutdown();
  EXPECT_TRUE(engine.WaitLog("Quintor Shut Down Successfully"));
}

TEST(BootSAServer, TellisTenArmsWithoutCapturing) {
  EngineFixture engine;
  BootMgr::SetImageServerFactory(nullptr);
  ASSERT_EQ(engine.Start("Tellis-10"), 0);
  EXPECT_TRUE(engine.WaitLog("Image Server Thread started successfully"));
  auto* server = dynamic_cast<TellisSAImageServerCntThread*>(Server());
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->proc, nullptr);
  EXPECT_EQ(ToHex(engine.Transact(Arm(1))), ToHex(Arm(1)));
  EXPECT_TRUE(testsupport::waitUntil([&] { return U32(engine.Transact(kAcqStatus), 12) == 2; }, 5000));
  engine.Shutdown();
  EXPECT_TRUE(engine.WaitLog("Quintor Shut Down Successfully"));
}

}  // namespace

}  // namespace READER_UNITY_ID
