// "-D Tellis" with no server installed through the seam: the boot manager builds the line's
// own image server, which starts and takes the host's trigger.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/BootMgr.h"
#include "engine/core/SensorInstance.h"
#include "engine/imageservers/TellisImageServerCntThread.h"
#include "engine/runtime/QNThread.h"
#include "engine/tests/core/protocol_fixture.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

TEST(BootTellisServer, TellisStartsItsOwnImageServer) {
  EngineFixture engine;
  BootMgr::SetImageServerFactory(nullptr);
  ASSERT_EQ(engine.Start("Tellis"), 0);
  EXPECT_TRUE(engine.WaitLog("Image Server Thread started successfully"));
  EXPECT_TRUE(EngineFixture::ServersAsked().empty());  // the seam was not asked
  IThreadObserver* registry = SensorInstance::GetInstance()->GetThreadObserver();
  ASSERT_NE(registry, nullptr);
  auto* server = dynamic_cast<TellisImageServerCntThread*>(registry->GetThreadByType(ThreadType::ImageServer));
  ASSERT_NE(server, nullptr);
  // ARM_TRIGGER 1 reaches it: presence detection, which the host reads as busy.
  const Bytes_t arm = Hex("0D 56 47 00 00 00 01 00 00 00 00 00 00 00");
  EXPECT_EQ(ToHex(engine.Transact(arm)), ToHex(arm));
  const Bytes_t acq = Hex("0D 56 48 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(testsupport::waitUntil([&] { return U32(engine.Transact(acq), 12) == 2; }, 5000));
  engine.Shutdown();
  EXPECT_TRUE(engine.WaitLog("Quintor Shut Down Successfully"));
}

}  // namespace

}  // namespace READER_UNITY_ID
