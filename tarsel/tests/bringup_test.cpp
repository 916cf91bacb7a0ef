// Reader bring-up in process: the 35 s ready wait after an answered baud-rate change,
// with the tick forced to fail so that the countdowns follow the service's clock, which the
// test steps quickly through that wait.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "reader_poll.h"
#include "reader_state.h"
#include "serial_port.h"
#include "sim/readermodule/reader_module_sim.h"
#include "stepped_clock.h"
#include "testsupport/pty_pair.h"
#include "testsupport/temp_dir.h"
#include "timers.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

TEST(BringUp, ReadyWaitEndsWithoutTheTick) {
  // The first bring-up of a process starts the tick and picks the port; later ones do neither.
  static bool ran = false;
  if (ran) GTEST_SKIP() << "the first bring-up runs once per process";
  ran = true;
  testsupport::PtyPair pty;
  testsupport::TempDir dir;
  std::ofstream(dir.file("cmdline")) << "productId=21\n";
  setenv("TARSEL_PROC_CMDLINE", dir.file("cmdline").c_str(), 1);
  setenv("TARSEL_READER_UART", pty.slaveName().c_str(), 1);
  setenv("TARSEL_RGMII_SYMBOL", dir.file("absent").c_str(), 1);
  sim::ReaderModuleSim module(pty.masterFd());
  module.setSilentTo({});  // this module answers the baud-rate change

  forceTickFailureForTest(true);
  tarseltest::SteppedClock clock;
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  // 100 ms every millisecond while the ready wait runs: 35 s pass in 0.35 s or more.
  clock.stepWhile([] { return waitTarselReadyTimer != 0; }, 100, [] { initialiseReader(); });
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("FATAL: the 10 ms tick cannot be started"), std::string::npos) << err;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));

  EXPECT_EQ(readerFound, 1);
  EXPECT_EQ(readerDevice, pty.slaveName());
  const auto frames = module.frames();
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames[0], "000F440144000000A507A405800301C2004A15");
  EXPECT_EQ(frames[1], "000A440144000000A50286007369");
  EXPECT_EQ(frames[2], "000A440A44000000A002830051D0");
  EXPECT_EQ(adfProfile, ES_PROFILE_ADF);  // core version 3.x answers 80 02 03
  EXPECT_EQ(retryGetSettingsTimer.load() <= T_2000_MS, true);
  EXPECT_EQ(restoreIdleLed, 1);

  // The countdowns keep following the clock in the poll loop.
  pollCardTimer = 0;
  sameTagTimer = 50;
  clock.step(490);
  timersPump();
  EXPECT_EQ(sameTagTimer.load(), 1u);
  clock.step(10);
  timersPump();
  EXPECT_EQ(sameTagTimer.load(), 0u);

  closeReaderPort();
  forceTickFailureForTest(false);
  unsetenv("TARSEL_PROC_CMDLINE");
  unsetenv("TARSEL_READER_UART");
  unsetenv("TARSEL_RGMII_SYMBOL");
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
