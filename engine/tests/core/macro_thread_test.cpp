// The macro command thread on a line's sensor instance: its set-up, the device reset, the
// busy flag and the messages it drops.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "engine/core/ICmd.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/MacroCmdThread.h"
#include "engine/core/OpStatus.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/tests/core/protocol_fixture.h"

namespace READER_UNITY_ID {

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

// Every final status the manager stores, with the macro thread's busy flag as it stood at that
// moment (the hook runs on the writing thread, before any reader can see the status).
struct FinalStatus {
  uint32_t command;
  uint32_t mode;
  bool macroBusy;
};
std::atomic<AppStateObserver*> g_App{nullptr};
std::mutex g_FinalLock;
std::vector<FinalStatus> g_Finals;

void RecordFinal(const _K600_OP_STATUS& s) {
  if (s.nMode != OP_COMPLETE && s.nMode != OP_ERROR) return;
  AppStateObserver* app = g_App.load();
  std::lock_guard<std::mutex> lock(g_FinalLock);
  g_Finals.push_back({s.eMacroCommand, s.nMode, app != nullptr && app->GetMacroCmdBrokerState()});
}

// A host that reads "done" may send the next command at once: by then the macro thread must
// no longer count as busy, or a cancel or trigger-off is refused with 152.
TEST(MacroThread, EveryOperationEndsItsBusyStateBeforeItsStatusSaysDone) {
  LineFixture::Options o;
  o.pipe = false;
  o.imageServer = false;
  LineFixture line(o);
  ASSERT_TRUE(line.initialized());
  AppStateObserver* app = line.instance()->GetAppStateObserver();
  g_App.store(app);
  IdentificationMgr::SetStatusHookForTest(RecordFinal);
  MacroCmdThread macro(&line.provider);
  ASSERT_NE(macro.StartThread(), nullptr);
  ASSERT_TRUE(macro.WaitThreadStarted(10000));
  IThreadObserver* registry = IThreadObserver::GetThreadObserver();

  struct Case {
    uint32_t type;
    uint32_t payloadSize;
    bool resetWorks;
    uint32_t mode;
  };
  // Each ends at once: a refused record, groups that do not exist, nothing loaded, resets.
  const Case cases[] = {
      {CMD_ID_CREATE_DB, 32, true, OP_ERROR},  {CMD_ID_SET_WORKING_DB, 4, true, OP_ERROR},
      {CMD_ID_IDENTIFY, 0, true, OP_ERROR},    {CMD_ID_IDENTIFY_378, 16, true, OP_ERROR},
      {CMD_ID_VERIFY_378, 0, true, OP_ERROR},  {CMD_ID_VERIFY_MANY, 0, true, OP_ERROR},
      {CMD_RESET, 0, true, OP_COMPLETE},       {CMD_RESET, 0, false, OP_ERROR},
  };
  for (const Case& c : cases) {
    line.provider.resetResult.store(c.resetWorks);
    {
      std::lock_guard<std::mutex> lock(g_FinalLock);
      g_Finals.clear();
    }
    ASSERT_TRUE(registry->SendThreadMessageBlock(ThreadType::MacroCommand, Message(c.type, c.payloadSize), 10000))
        << c.type;
    std::lock_guard<std::mutex> lock(g_FinalLock);
    ASSERT_EQ(g_Finals.size(), 1u) << c.type;
    EXPECT_EQ(g_Finals[0].command, c.type);
    EXPECT_EQ(g_Finals[0].mode, c.mode) << c.type;
    EXPECT_FALSE(g_Finals[0].macroBusy) << "type " << c.type << " said done while the macro thread was busy";
    // Its completion comes after the busy state ended, too.
    EXPECT_FALSE(app->GetMacroCmdBrokerState()) << c.type;
  }
  // A dropped message ends no operation, yet is complete only once the thread is idle again.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(registry->SendThreadMessageBlock(ThreadType::MacroCommand, Message(7), 10000));
    ASSERT_FALSE(app->GetMacroCmdBrokerState()) << "pass " << i;
  }

  ASSERT_TRUE(registry->SendThreadMessage(ThreadType::MacroCommand, Message(kThreadMsgQuit)));
  EXPECT_TRUE(macro.WaitForCompletion(10000));
  IdentificationMgr::SetStatusHookForTest(nullptr);
  g_App.store(nullptr);
}

}  // namespace

}  // namespace READER_UNITY_ID
