// Local inputs and outputs: the tamper switch through its input-event FIFO,
// its latch and the local transaction queue, the GPIO mirror, the Wiegand
// thread's role, relay, buzzer and status-LED state, and the bank mappings.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "brevane/cont.h"
#include "brevane/xmAux.h"
#include "brevane/xmBuzzer.h"
#include "brevane/xmGpio.h"
#include "brevane/xmInput.h"
#include "brevane/xmRelay.h"
#include "brevane/xmStatus.h"
#include "brevane/xmTables.h"
#include "brevane/xmTermCmd.h"
#include "brevane/xmTrans.h"
#include "brevane/xmWiegand.h"
#include "reader_fixture.h"
#include "sim/brevane-inputs/input_events.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

using testsupport::readFile;
using testsupport::waitUntil;

void writeFile(const std::string& path, const std::string& text) {
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  std::ofstream f(path);
  f << text;
}

class InputsTest : public test::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    root_ = dir_.path() + "/root";
    tamperFifo_ = root_ + "/dev/input/by-path/platform-anti_tamper-event";
    mirror_ = root_ + "/sys/class/gpio/gpio225/value";
    ASSERT_TRUE(::sim::brevaneinputs::makeEventFifo(tamperFifo_));
    writeFile(mirror_, "0");
    tamper = 0;  // the switch as an earlier test in this process left it goes
    tamperActivated = 0;
    startReader();
    // The poll scheduler would serve the local queue as terminal 0's transactions.
    setPollingStopped(true);
  }
  void press(int value) {
    // The thread may not have opened its end yet.
    ASSERT_TRUE(waitUntil(
        [&] { return ::sim::brevaneinputs::writeEvent(tamperFifo_, ::sim::brevaneinputs::kEvSw, 7, value); }, 5000));
    ASSERT_TRUE(waitUntil([&] { return tamper == (value ? 1 : 0); }, 5000));
  }
  // The tamper thread reads the FIFO write after write: once a harmless event written after
  // the others has been read as well, everything before it has been handled.
  void waitEventsHandled() {
    ASSERT_TRUE(waitUntil([&] { return ::sim::brevaneinputs::unreadBytes(tamperFifo_) == 0; }, 5000));
    ASSERT_TRUE(::sim::brevaneinputs::writeEvent(tamperFifo_, ::sim::brevaneinputs::kEvSw, 8, 0));
    ASSERT_TRUE(waitUntil([&] { return ::sim::brevaneinputs::unreadBytes(tamperFifo_) == 0; }, 5000));
  }
  // One 100 ms step of the tick and one main-loop pass.
  void step() {
    tamperTimer();
    mainLoopPass();
  }
  std::string root_, tamperFifo_, mirror_;
};

TEST_F(InputsTest, TamperIsMirroredAndQueuedOncePerActivation) {
  initialiseInputs();
  initialiseWiegand();  // reader role: GPIO 225 set up and at 1
  EXPECT_EQ(readFile(mirror_), "1");
  mainLoopPass();  // the switch is seen released once
  press(1);
  EXPECT_TRUE(waitUntil([&] { return readFile(mirror_) == "1"; }, 5000));
  step();
  EXPECT_EQ(transCount, 1);
  EXPECT_EQ(transBuf[0][1], kTamperCode);
  EXPECT_EQ(transPendingTimer, 15);
  step();  // held: still one
  step();
  EXPECT_EQ(transCount, 1);
  press(0);
  EXPECT_TRUE(waitUntil([&] { return readFile(mirror_) == "0"; }, 5000));
  step();  // the latch reports the activation once more
  step();
  EXPECT_EQ(transCount, 1);
  press(1);
  step();
  EXPECT_EQ(transCount, 2);
  // Other codes and short writes change nothing.
  ASSERT_TRUE(::sim::brevaneinputs::writeEvent(tamperFifo_, ::sim::brevaneinputs::kEvSw, 8, 0));
  ASSERT_TRUE(::sim::brevaneinputs::writeEvents(tamperFifo_, ::sim::brevaneinputs::eventRecord(5, 7, 0).substr(0, 20)));
  waitEventsHandled();
  EXPECT_EQ(tamper, 1);
}

TEST_F(InputsTest, ATamperActiveAtStartIsReportedOnlyAfterARelease) {
  tamper = 1;
  step();
  step();
  EXPECT_EQ(transCount, 0);
  tamper = 0;
  step();  // latched once more
  step();
  tamper = 1;
  step();
  EXPECT_EQ(transCount, 1);
}

TEST_F(InputsTest, TheLatchCatchesOnlyWhatLastsUntilATick) {
  tamper = 1;
  tamper = 0;  // shorter than the gap to the next tick
  tamperTimer();
  EXPECT_EQ(readTamperSwitch(), 0);
  tamper = 1;
  tamperTimer();
  tamper = 0;
  EXPECT_EQ(readTamperSwitch(), 1);
  EXPECT_EQ(readTamperSwitch(), 0);
}

TEST_F(InputsTest, AFullLocalQueueLosesItsOldestAndExpires) {
  mainLoopPass();
  for (int i = 0; i < 6; ++i) {
    tamper = 1;
    step();
    tamper = 0;
    step();
    step();
  }
  EXPECT_EQ(transCount, 4);
  EXPECT_EQ(transHead, transTail);
  decrementTransBuffer();
  EXPECT_EQ(transCount, 3);
  transPendingTimer = 0;
  mainLoopPass();
  EXPECT_EQ(transCount, 0);
}

TEST_F(InputsTest, ControllerRoleNeitherMirrorsNorRunsTheWiegandThread) {
  setStoredMode(1);
  writeFile(mirror_, "7");
  initialiseInputs();
  initialiseWiegand();
  EXPECT_EQ(readFile(mirror_), "7");
  press(1);
  waitEventsHandled();
  EXPECT_EQ(readFile(mirror_), "7");
}

TEST_F(InputsTest, RelayGoesOffThroughTheRelayDeviceWhenItsTimerEnds) {
  std::string relay = root_ + "/dev/output/relay";
  writeFile(relay, "1");
  initialiseRelay();
  relayState = 1;
  relayTimer = 3;
  relayTimers();
  relayTimers();
  EXPECT_EQ(relayState, 1);
  relayTimers();
  EXPECT_EQ(relayState, 0);
  EXPECT_EQ(readFile(relay), "0");
  // An absolute time in service seconds; a stalled timer waits.
  writeFile(relay, "1");
  relayState = 1;
  longSeconds = 100000;
  relayTimer = 100005;
  relayTimers();
  EXPECT_EQ(relayState, 1);
  longSeconds = 100005;
  stallRelayTimer = 1;
  relayTimers();
  EXPECT_EQ(relayState, 1);
  stallRelayTimer = 0;
  relayTimers();
  EXPECT_EQ(relayState, 0);
  EXPECT_EQ(relayTimer, 0);
}

TEST_F(InputsTest, RelayPinFallsBackToSysfsWithoutTheDevice) {
  writeFile(root_ + "/sys/class/gpio/export", "");
  writeFile(root_ + "/sys/class/gpio/gpio231/direction", "");
  writeFile(root_ + "/sys/class/gpio/gpio231/value", "1");
  gpioInit(kRelayPin, true);
  EXPECT_EQ(readFile(root_ + "/sys/class/gpio/export"), "231");
  EXPECT_EQ(readFile(root_ + "/sys/class/gpio/gpio231/direction"), "out");
  gpioSetValue(kRelayPin, 0);
  EXPECT_EQ(readFile(root_ + "/sys/class/gpio/gpio231/value"), "0");
}

TEST_F(InputsTest, BuzzerCountsDownToZero) {
  initialiseBuzzer();
  buzzerTimer = 2;
  buzzerTimers();
  buzzerTimers();
  buzzerTimers();
  EXPECT_EQ(buzzerTimer, 0);
}

TEST_F(InputsTest, StatusLedStatesTimerAndFlash) {
  initialiseStatusLed();
  EXPECT_EQ(statusLoaded, 1);
  EXPECT_EQ(statusRed, 0xFFFFFFu);
  setStatusLed(12, 2);
  EXPECT_EQ(statusRed, 0xA00A00u);
  EXPECT_EQ(statusTimer, 2);
  // The state already loaded changes nothing, not even the timer.
  setStatusLed(12, 50);
  EXPECT_EQ(statusTimer, 2);
  statusLedTimers();
  statusLedTimers();
  EXPECT_EQ(statusLoaded, 1);  // back to the idle state
  EXPECT_EQ(statusTimer, 0);
  setStatusLed(13, 5);  // no such state
  EXPECT_EQ(statusLoaded, 1);
  setStatusLedDefault(2);
  EXPECT_EQ(statusGreen, 0xFFFFFFu);
  setStatusLed(3, kStatusHold);
  for (int i = 0; i < 12; ++i) statusLedTimers();
  EXPECT_EQ(statusTimer, kStatusHold);
  EXPECT_EQ(statusRed, 0xC3C3C3u);  // F0F0F0 rotated left twice
  setStatusLed(0, 0);  // back to the idle state
  EXPECT_EQ(statusLoaded, 2);
}

TEST(InputNumbering, BanksAndMasksOfTheHardwareTypes) {
  EXPECT_EQ(getInputNumber(8, 1, 0x04), 7);
  EXPECT_EQ(getInputNumber(8, 0, 0x10), 0);
  EXPECT_EQ(getInputNumber(8, 0, 0x08), 4);
  EXPECT_EQ(getInputNumber(8, 2, 0x01), 13);
  EXPECT_EQ(getInputNumber(8, 3, 0x20), 5);
  EXPECT_EQ(getInputNumber(3, 0, 0x20), 6);
  EXPECT_EQ(getInputNumber(3, 0, 0x00), 0);
  uint8_t bank = 9, mask = 9;
  getInputBankMask(8, 13, &bank, &mask);
  EXPECT_EQ(bank, 2);
  EXPECT_EQ(mask, 1);
  getInputBankMask(8, 7, &bank, &mask);
  EXPECT_EQ(bank, 1);
  EXPECT_EQ(mask, 4);
  getInputBankMask(3, 3, &bank, &mask);
  EXPECT_EQ(bank, 0);
  EXPECT_EQ(mask, 4);
  getInputBankMask(3, 0, &bank, &mask);  // no input 0: no bit
  EXPECT_EQ(mask, 0);
  uint8_t extra = 9;
  EXPECT_EQ(getRelayBankMask(14, 0x3A52, &bank, &mask, &extra), 0x3A5u);
  EXPECT_EQ(bank, 2);
  EXPECT_EQ(mask, 0xA5);
  EXPECT_EQ(extra, 3);
  EXPECT_EQ(getRelayBankMask(8, 0x1234, &bank, &mask, &extra), 8u);
  EXPECT_EQ(bank, 0x34);
  EXPECT_EQ(mask, 0);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
