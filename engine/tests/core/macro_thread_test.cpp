// The macro command thread on a line's sensor instance: its set-up, the device reset, the
// busy flag and the messages it drops.
#include <gtest/gtest.h>

#include "engine/core/ICmd.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/MacroCmdThread.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/tests/core/protocol_fixture.h"

using namespace enginetest;

namespace {

ThreadMessage* Message(uint32_t type, uint32_t payloadSize = 0) {
  ThreadMessage* m = new ThreadMessage;
  m->type = type;
  if (payloadSize != 0) {
    m->payload = new unsigned char[payloadSize]();
    m->payloadSize = payloadSize;
  }
  return m;
}

TEST(MacroThread, ResetDropsQuitAndTheBusyFlag) {
  LineFixture::Options o;
  o.pipe = false;
  o.imageServer = false;
  LineFixture line(o);
  ASSERT_TRUE(line.initialized());
  IdentificationMgr* manager = line.instance()->GetIdentificationMgr();
  AppStateObserver* app = line.instance()->GetAppStateObserver();
  MacroCmdThread macro(&line.provider);
  ASSERT_NE(macro.StartThread(), nullptr);
  ASSERT_TRUE(macro.WaitThreadStarted(10000));
  // The manager took the configuration's database value and limits first.
  EXPECT_EQ(manager->GetIDConfigValue(), 1000u);
  EXPECT_EQ(manager->GetIdentifyLimit(), 4000u);
  EXPECT_EQ(manager->GetVerifyLimit(), 200000u);

  manager->UpdateSystemStatus(121, OP_COMPLETE, 20, ACQ_DONE, false);
  IThreadObserver* registry = IThreadObserver::GetThreadObserver();
  // Blocking sends come back only once the thread released their completion semaphore.
  ASSERT_TRUE(registry->SendThreadMessageBlock(ThreadType::MacroCommand, Message(CMD_RESET), 10000));
  EXPECT_EQ(line.provider.resets.load(), 1);
  EXPECT_EQ(line.provider.resetSemaphore.load(), macro.GetQueueSemaphore());
  EXPECT_TRUE(line.provider.busyDuringReset.load());
  EXPECT_FALSE(app->GetMacroCmdBrokerState());
  // The reset ends its own operation: a device that reset reports it complete and idle.
  _K600_OP_STATUS status;
  manager->GetSystemStatus(status);
  EXPECT_EQ(status.eMacroCommand, 194u);
  EXPECT_EQ(status.nMode, uint32_t(OP_COMPLETE));
  EXPECT_EQ(status.nParameter, 0u);
  EXPECT_EQ(status.eAcqStatus, uint32_t(ACQ_DONE));
  EXPECT_EQ(app->GetAppState(), APP_STATE_IDLE);

  for (uint32_t type : {121u, 0x2001u, 7u})
    EXPECT_TRUE(registry->SendThreadMessageBlock(ThreadType::MacroCommand, Message(type, 16), 10000)) << type;
  EXPECT_EQ(line.provider.resets.load(), 1);
  EXPECT_FALSE(app->GetMacroCmdBrokerState());
  EXPECT_FALSE(macro.IsCompleted());

  ASSERT_TRUE(registry->SendThreadMessage(ThreadType::MacroCommand, Message(kThreadMsgQuit)));
  EXPECT_TRUE(macro.WaitForCompletion(10000));
  EXPECT_FALSE(app->GetMacroCmdBrokerState());
}

}  // namespace
