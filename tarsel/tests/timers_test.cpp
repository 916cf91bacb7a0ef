// Countdowns, the monotonic fallback, alarms, product and core-version information.
#include <gtest/gtest.h>

#include <fstream>

#include "product_info.h"
#include "stepped_clock.h"
#include "testsupport/temp_dir.h"
#include "timers.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

int g_fired = 0;
void onAlarm() { ++g_fired; }

TEST(Countdowns, TickLowersOnlyNonZeroTimers) {
  sameTagTimer = 2;
  pollCardTimer = 0;
  apbDelayTimer = 1;
  timer_handler();
  EXPECT_EQ(sameTagTimer.load(), 1u);
  EXPECT_EQ(pollCardTimer.load(), 0u);
  EXPECT_EQ(apbDelayTimer.load(), 0u);
  timersAdvance(5);
  EXPECT_EQ(sameTagTimer.load(), 0u);
}

TEST(Countdowns, FailedTickFollowsTheServicesClock) {
  tarseltest::SteppedClock clock;
  forceTickFailureForTest(true);
  EXPECT_EQ(start_timer(TICK_MS, timer_handler), 1);
  EXPECT_TRUE(tickFallbackActive());
  enrolTagTimer = T_1000_MS;
  clock.step(995);
  timersPump();
  EXPECT_EQ(enrolTagTimer.load(), 1u);  // 99 whole ticks
  clock.step(5);
  timersPump();
  EXPECT_EQ(enrolTagTimer.load(), 0u);
  forceTickFailureForTest(false);
}

// A clock put in or taken away does not take the countdowns with it: they go on from its time.
TEST(Countdowns, ChangingTheClockKeepsTheCountdowns) {
  forceTickFailureForTest(true);
  EXPECT_EQ(start_timer(TICK_MS, timer_handler), 1);
  sameTagTimer = T_2000_MS;
  {
    tarseltest::SteppedClock clock;  // far behind the monotonic clock
    timersPump();
    EXPECT_EQ(sameTagTimer.load(), T_2000_MS);
    clock.step(10);
    timersPump();
    EXPECT_EQ(sameTagTimer.load(), T_2000_MS - 1);
  }
  timersPump();  // the monotonic clock again
  EXPECT_GE(sameTagTimer.load(), T_2000_MS - 10);
  forceTickFailureForTest(false);
  sameTagTimer = 0;
}

TEST(Countdowns, RealTickCountsDown) {
  ASSERT_EQ(start_timer(TICK_MS, timer_handler), 0);
  EXPECT_FALSE(tickFallbackActive());
  mqttResponseTimer = 3;
  for (int i = 0; i < 500 && mqttResponseTimer != 0; ++i) msDelay(1);
  EXPECT_EQ(mqttResponseTimer.load(), 0u);
  stop_timer();
}

TEST(Alarms, TwoSlotsFireOnceAtTheirSecond) {
  tarseltest::SteppedClock clock;
  clock.step(1000 - tarseltest::SteppedClock::nowMs() % 1000);  // at the start of a second
  g_fired = 0;
  Alarms_Init();
  int a = 0, b = 0, c = 0;
  EXPECT_EQ(Alarms_Set(&a, 2, onAlarm), 0);
  EXPECT_EQ(Alarms_Set(&b, 5, nullptr), 0);
  EXPECT_EQ(Alarms_Set(&c, 1, nullptr), 1);  // both slots taken
  EXPECT_TRUE(Alarms_IsActive(&a));
  EXPECT_FALSE(Alarms_IsActive(&c));
  clock.step(1999);
  Alarms_Update();
  EXPECT_EQ(g_fired, 0);
  clock.step(1);
  Alarms_Update();
  Alarms_Update();
  EXPECT_EQ(g_fired, 1);
  EXPECT_FALSE(Alarms_IsActive(&a));
  EXPECT_TRUE(Alarms_IsActive(&b));
  EXPECT_EQ(Alarms_Set(&c, 1, nullptr), 0);  // the freed slot is taken again
  // The same null identity makes either alarm count for both reports.
  Alarms_Init();
  Alarms_Set(nullptr, 2, nullptr);
  EXPECT_TRUE(Alarms_IsActive(nullptr));
}

TEST(ProductInfo, ProductCodeFromTheKernelCommandLine) {
  testsupport::TempDir dir;
  const std::string path = dir.file("cmdline");
  setenv("TARSEL_PROC_CMDLINE", path.c_str(), 1);
  EXPECT_EQ(MainBaordInfo_Init(), 0);  // no file
  std::ofstream(path) << "console=ttyS0 quiet\n";
  EXPECT_EQ(MainBaordInfo_Init(), 0);  // no productId
  struct {
    const char* code;
    uint32_t product;
  } const cases[] = {{"21", TV90R}, {"16", KELDO62A}, {"13", QEV}, {"44", QEV2}, {"99", TV90R}, {"4", TV90R}};
  for (const auto& c : cases) {
    std::ofstream(path) << "root=/dev/mmcblk0\nconsole=ttyS0 productId=" << c.code << "\n";
    EXPECT_EQ(MainBaordInfo_Init(), 1) << c.code;
    EXPECT_EQ(ProductInfo_GetName(), c.product) << c.code;
  }
  unsetenv("TARSEL_PROC_CMDLINE");
}

TEST(ProductInfo, CoreVersionFromTheReplyBody) {
  const std::string body = "BD168A14A012" "80020402" "8106" "414243444546" "820400000000";
  const CoreGetVersionInfoResponse_t v = ProcessCoreGetVersionInfoResponse(body.c_str(), body.size());
  EXPECT_EQ(v.versionMajor, 4);
  EXPECT_EQ(v.versionMinor, 2);
  EXPECT_EQ(v.firmwareId[0], 'A');
  EXPECT_EQ(v.firmwareId[5], 'F');
  // A short reply reads as zeros past its end.
  const CoreGetVersionInfoResponse_t s = ProcessCoreGetVersionInfoResponse("BD02", 4);
  EXPECT_EQ(s.versionMajor, 0);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
