// The engine's application state holder.
#include <gtest/gtest.h>

#include <vector>

#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/POSIXServiceProvider.h"

namespace READER_UNITY_ID {

namespace {

// Lets the tests hand over states as plain numbers, 0xFFFFFFFF among them, without needing an
// enumerator for each.
ApplicationState S(uint32_t v) { return static_cast<ApplicationState>(v); }

// A listener that logs each state it is told. With an observer set it also reads the state back
// inside the callback, and with a shared order vector several recorders log their ids into one
// sequence, which shows who was called first. Both pointers are borrowed, so their targets must
// outlive the recorder.
struct Recorder : IAppListener {
  explicit Recorder(AppStateObserver* o = nullptr, std::vector<int>* order = nullptr, int id = 0)
      : observer(o), order(order), id(id) {}
  void OnAppStateChanged(ApplicationState state) override {
    seen.push_back(state);
    if (order != nullptr) order->push_back(id);
    // Reading the state from a listener must not wait on the notifier's own semaphore.
    if (observer != nullptr) readBack.push_back(observer->GetAppState());
  }
  AppStateObserver* observer;
  std::vector<int>* order;
  int id;
  std::vector<uint32_t> seen;
  std::vector<uint32_t> readBack;
};

// Stands in for the identification manager's status refresh.
struct Refresh : IAppStatusRefresh {
  explicit Refresh(AppStateObserver& o) : observer(o) {}
  void RefreshSystemStatus() override {
    ++calls;
    // Zero means "write nothing", so this fake cannot be used to set state 0.
    if (setTo != 0) observer.SetAppState(S(setTo));  // runs outside the semaphore
  }
  AppStateObserver& observer;
  int calls = 0;
  uint32_t setTo = 0;
};

class AppStateTest : public ::testing::Test {
 protected:
  POSIXServiceProvider provider;
  // Declared after the provider it points to, so it is built later and destroyed earlier.
  AppStateObserver observer{&provider};
};

TEST_F(AppStateTest, NotifiedStateIsReadBackAfterTheStatusRefresh) {
  Refresh refresh(observer);
  observer.SetStatusRefresh(&refresh);
  EXPECT_EQ(observer.GetAppState(), APP_STATE_IDLE);
  EXPECT_TRUE(observer.NotifyEvent(S(5)));
  EXPECT_EQ(observer.GetAppState(), 5u);
  // Each of the two GetAppState calls ran one refresh, and NotifyEvent in between added none.
  EXPECT_EQ(refresh.calls, 2);
  // What the refresh writes is what the read sees: the refresh comes first.
  refresh.setTo = 6;
  EXPECT_EQ(observer.GetAppState(), 6u);
}

TEST_F(AppStateTest, ListenersAreToldLaterNotificationsInSubscriptionOrder) {
  std::vector<int> order;
  Recorder first(&observer, &order, 1), second(nullptr, &order, 2), third(nullptr, &order, 3);
  // Sent before anyone subscribes: the state is stored but not replayed to later subscribers,
  // hence the empty log below.
  observer.NotifyEvent(S(5));
  observer.Subscribe(&first);
  observer.Subscribe(&second);
  observer.Subscribe(&third);
  EXPECT_TRUE(first.seen.empty());
  observer.NotifyEvent(S(12));
  EXPECT_EQ(first.seen, std::vector<uint32_t>{12});
  EXPECT_EQ(first.readBack, std::vector<uint32_t>{12});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  observer.SetAppState(S(3));  // stores without telling anyone
  EXPECT_EQ(first.seen.size(), 1u);
  observer.Unsubscribe(&second);
  order.clear();
  // State 0 is announced like any other value, and removing the middle listener keeps the order of
  // the rest.
  observer.NotifyEvent(S(0));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST_F(AppStateTest, CommGovernorTimeoutByState) {
  // Indexed by state: 3 gives 16, while 0, 7 to 10 and 12 give 0.
  const uint32_t expected[13] = {0, 50, 50, 16, 50, 50, 50, 0, 0, 0, 0, 50, 0};
  for (uint32_t state = 0; state <= 12; ++state) {
    observer.SetAppState(S(state));
    EXPECT_EQ(observer.GetCommGovernorTimeout(), expected[state]) << state;
  }
  // A value beyond the table falls back to 0 too.
  observer.SetAppState(S(0xFFFFFFFF));
  EXPECT_EQ(observer.GetCommGovernorTimeout(), 0u);
}

TEST_F(AppStateTest, MacroBrokerFlagAndBusyCount) {
  EXPECT_FALSE(observer.GetMacroCmdBrokerState());
  EXPECT_TRUE(observer.ReportMacroCmdBrokerState(true));
  EXPECT_TRUE(observer.GetMacroCmdBrokerState());
  EXPECT_TRUE(observer.ReportMacroCmdBrokerState(false));
  EXPECT_FALSE(observer.GetMacroCmdBrokerState());
  // Neither broker report moved the busy count.
  EXPECT_EQ(observer.GetBusyCount(), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
