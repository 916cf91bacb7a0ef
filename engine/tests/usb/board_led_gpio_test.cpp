// LEDs, general-purpose outputs and camera power of the K70 and R70 boards, as the sensor's
// firmware and the LED port expander see them.
#include <thread>

#include "engine/tests/usb/bsp_fixture.h"
#include "engine/usb/BoardLED.h"

namespace READER_UNITY_ID {

namespace {

using bsptest::LedBytes;
using bsptest::TwiWrites;

// Open fills gpio and just one of the two LED pointers; the other stays null, and led() picks the
// board line by that.
class LedTest : public bsptest::ComponentTest {
 protected:
  // The LED and GPIO objects were built on a raw pointer to the board, so they go before the base
  // class destroys it.
  void TearDown() override {
    k70led.reset();
    r70led.reset();
    gpio.reset();
    ComponentTest::TearDown();
  }
  // A failed ASSERT in here leaves only this helper; the calling test runs on.
  void Open(bool r70) {
    OpenBoard(r70);
    if (r70) {
      r70led = std::make_unique<R70LED>(board.get());
      ASSERT_TRUE(r70led->Init());
    } else {
      k70led = std::make_unique<K70LED>(board.get());
      ASSERT_TRUE(k70led->Init());
    }
    gpio = std::make_unique<K70GPIO>(board.get());
    ASSERT_TRUE(gpio->Init());
  }
  // Needs a successful Open first: with both pointers null it would dereference an empty r70led.
  ILED& led() { return k70led ? static_cast<ILED&>(*k70led) : static_cast<ILED&>(*r70led); }
  uint32_t Recorded() { return board->Thread().LEDState(); }

  std::unique_ptr<K70LED> k70led;
  std::unique_ptr<R70LED> r70led;
  std::unique_ptr<K70GPIO> gpio;
};

TEST_F(LedTest, K70RegisterKeepsTheOtherBitsOfEachOperation) {
  Open(false);
  EXPECT_EQ(k70led->Register(), 0);
  struct Step {
    bool (*op)(K70LED&);
    int sent;
  };
  // The steps build on each other, so their order matters. The low three bits hold the state and
  // are replaced as a group, while 0x08 (red) and 0x10 (green) survive a state change: 0x0B
  // becomes 0x0F on Off, then 0x08 on TIR. At the end 0x1C without red gives 0x14.
  const Step steps[] = {
      {[](K70LED& l) { return l.State_2_Enable(); }, 0x03},
      {[](K70LED& l) { return l.User_Red(true); }, 0x0B},
      {[](K70LED& l) { return l.Off(); }, 0x0F},
      {[](K70LED& l) { return l.TIR(); }, 0x08},
      {[](K70LED& l) { return l.State_1_Enable(); }, 0x09},
      {[](K70LED& l) { return l.State_3_Enable(); }, 0x0A},
      {[](K70LED& l) { return l.PD_Enable(); }, 0x0C},
      {[](K70LED& l) { return l.User_Green(true); }, 0x1C},
      {[](K70LED& l) { return l.User_Red(false); }, 0x14},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(s.op(*k70led));
    const auto w = Take();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0][1], 0x35);
    EXPECT_EQ(w[0][10], s.sent);
    EXPECT_EQ(w[0][11], 0);
    EXPECT_EQ(w[0][12], 0);
  }
  EXPECT_FALSE(k70led->Test());
  EXPECT_FALSE(k70led->PCA9554_Detect());
}

// Changing the register and sending it must be one step under contention. Otherwise the red thread
// could compute 0x01, be overtaken by a state 2 write of 0x03, and then send its stale 0x01 last,
// leaving the sensor at odds with the register.
TEST_F(LedTest, TwoThreadsSwitchingKeepRegisterAndSensorInStep) {
  Open(false);
  std::thread red([&] {
    for (int i = 0; i < 100; ++i) k70led->User_Red(i % 2 == 0);
  });
  std::thread state([&] {
    for (int i = 0; i < 100; ++i) (i % 2 == 0) ? k70led->State_1_Enable() : k70led->State_2_Enable();
  });
  red.join();
  state.join();
  // Last red off, last state 2: each write carried the register of its moment.
  EXPECT_EQ(k70led->Register(), 0x03);
  const auto bytes = LedBytes(Take());
  // Two threads of 100 calls each: no write may be dropped or merged, even one that repeats the
  // value before it.
  ASSERT_EQ(bytes.size(), 200u);
  EXPECT_EQ(bytes.back(), 0x03);
}

TEST_F(LedTest, LedControlSelectsRecordsAndHandsOnTheState) {
  struct Case {
    bool r70;
    unsigned code;
    bool result;
    int state;  // recorded; -1: unchanged
    int sent;   // K70: LED register code bits; R70: expander output; -1: nothing
  };
  const Case cases[] = {
      {false, 0, true, 10, 1},   {false, 10, true, 10, 1},  {false, 1, true, 11, 3},  {false, 11, true, 11, 3},
      {false, 3, true, 3, 4},    {false, 4, true, 14, 7},   {false, 12, true, 12, 2}, {false, 13, true, 13, 0},
      {false, 2, false, -1, -1}, {false, 5, false, -1, -1}, {false, 9, false, -1, -1}, {false, 14, false, -1, -1},
      {true, 0, true, 10, 0x89}, {true, 1, true, 11, 0x8A}, {true, 3, true, 3, 0x9C},  {true, 4, true, 14, 0x88},
      {true, 2, false, -1, -1},  {true, 10, false, -1, -1}, {true, 12, false, -1, -1}, {true, 13, false, -1, -1},
  };
  bool open = false, openR70 = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.r70 ? "R70 " : "K70 ") + std::to_string(c.code));
    // The rows are grouped by board, so a rig is built only at the first K70 row and the first R70
    // row. TearDown comes first because the framework has already run SetUp once.
    if (!open || openR70 != c.r70) {
      TearDown();
      SetUp();
      Open(c.r70);
      open = true;
      openR70 = c.r70;
    }
    // Sets a known starting state, recorded as 14, so that a refused code shows as still 14. Code
    // 4 records 14 as well; there the result and the value sent make the difference.
    board->Thread().Set_LED_State(SENSOR_LED_NONE);
    // The counter runs on across rows, so only its growth within this row counts.
    const int offsBefore = board->camera.videoOffs;
    Take();
    EXPECT_EQ(led().LED_Control(c.code), c.result);
    EXPECT_EQ(static_cast<int>(Recorded()), c.state < 0 ? 14 : c.state);
    const auto w = Take();
    if (c.sent < 0) {
      EXPECT_TRUE(w.empty());
    } else if (c.r70) {
      EXPECT_EQ(TwiWrites(w, 0x70), (std::vector<std::pair<int, int>>{{1, c.sent}}));
      EXPECT_EQ(board->camera.videoOffs - offsBefore, c.code == 4 ? 1 : 0);
    } else {
      const auto bytes = LedBytes(w);
      ASSERT_EQ(bytes.size(), 1u);
      // Only the state bits are compared; the user LED bits lie above them.
      EXPECT_EQ(bytes[0] & 7, c.sent);
    }
  }
}

TEST_F(LedTest, R70BoardHasNoThirdStateTirOrUserLeds) {
  Open(true);
  EXPECT_FALSE(r70led->State_3_Enable());
  EXPECT_FALSE(r70led->TIR());
  EXPECT_FALSE(r70led->User_Red(true));
  EXPECT_FALSE(r70led->User_Green(true));
  EXPECT_FALSE(r70led->User_LED(1, true));
  // Nothing was taken since Open, so the empty record covers the Init calls as well as the five
  // refusals.
  EXPECT_TRUE(Take().empty());
  // An expander that refuses: the state operation says so.
  rig->expander->failAt(1);
  EXPECT_FALSE(r70led->State_1_Enable());
}

TEST_F(LedTest, FailedWritesAreReportedAndTheCopiesStillFollow) {
  Open(false);
  rig->firmware->setFault(usbsim::SensorFirmwareModel::Fault::Stall, 0, 1);
  EXPECT_FALSE(k70led->State_1_Enable());
  // The register holds what was last asked for, not what the sensor accepted.
  EXPECT_EQ(k70led->Register(), 1);
  rig->firmware->setFault(usbsim::SensorFirmwareModel::Fault::Stall, 0, 1);
  EXPECT_FALSE(k70led->LED_Control(0));
  EXPECT_EQ(Recorded(), 10u);  // recorded and handed on all the same
  rig->firmware->setFault(usbsim::SensorFirmwareModel::Fault::Stall, 0, 1);
  EXPECT_FALSE(gpio->Write(1, false));
  EXPECT_EQ(gpio->State(), 0x08);
  rig->firmware->setFault(usbsim::SensorFirmwareModel::Fault::None);
  usbconsole::TakeErrForTest();
}

TEST_F(LedTest, GpioLinesAreActiveLowBitsOfTheirOwnRegister) {
  Open(false);
  k70led->State_1_Enable();
  Take();
  struct Case {
    unsigned line;
    bool level;
    bool result;
    int sent;  // -1: nothing
  };
  const Case cases[] = {
      {2, false, true, 0x10}, {1, false, true, 0x18}, {2, true, true, 0x08}, {1, true, true, 0x00},
      {4, true, true, -1},    {8, false, true, -1},   {16, true, true, -1},  {32, true, true, -1},
      {0, true, false, -1},   {3, true, false, -1},   {5, true, false, -1},  {7, false, false, -1},
      {9, true, false, -1},   {15, true, false, -1},  {17, true, false, -1}, {31, true, false, -1},
      {33, true, false, -1},  {64, true, false, -1},  {255, true, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(gpio->Write(static_cast<unsigned char>(c.line), c.level), c.result);
    const auto bytes = LedBytes(Take());
    if (c.sent < 0) {
      EXPECT_TRUE(bytes.empty());
    } else {
      EXPECT_EQ(bytes, std::vector<int>{c.sent});
    }
  }
  // An arbitrary marker: a refused read must leave the caller's byte alone.
  unsigned char value = 0x5A;
  EXPECT_FALSE(gpio->Read(1, &value));
  EXPECT_EQ(value, 0x5A);
}

TEST_F(LedTest, CameraPowerSequencesAndReset) {
  Open(true);
  ASSERT_TRUE(r70led->Camera_Power_On());
  auto w = Take();
  // Commands gives one entry per packet, so cmds[i] and w[i] describe the same packet.
  const auto cmds = bsptest::Commands(w);
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], 0x33);
  EXPECT_EQ(w[0][7], 0xFF);
  EXPECT_EQ(cmds[1], 0x27);
  EXPECT_EQ(w[1][7], 0xC2);
  EXPECT_EQ(TwiWrites(w, 0x70), (std::vector<std::pair<int, int>>{{0, 0x01}, {1, 0x80}, {2, 0x00}, {3, 0x00}}));
  EXPECT_EQ(bsptest::OfCommand(w, 0x2E).size(), 34u);
  EXPECT_EQ(board->camera.detects, 1);

  // Each examined step stops the power-up: an expander refusal, a camera not found.
  rig->expander->failAt(2);
  // The refusal count starts at failAt, not at the four expander writes of the first power-up.
  EXPECT_FALSE(r70led->Camera_Power_On());
  EXPECT_EQ(TwiWrites(Take(), 0x70).size(), 2u);  // the refused second one is the last sent
  board->camera.detectResult = false;
  EXPECT_FALSE(r70led->Camera_Power_On());
  // Drops the packets of the failed power-up, so that the power-off below is seen alone.
  Take();

  ASSERT_TRUE(r70led->Camera_Power_Off());
  w = Take();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0][1], 0x27);
  // Power-up sent 0xC2 to the same port; power-off clears only bit 0x02.
  EXPECT_EQ(w[0][7], 0xC0);

  // A reset whose power-down write fails powers nothing up again.
  board->camera.detectResult = true;
  rig->firmware->setFault(usbsim::SensorFirmwareModel::Fault::Stall, 0, 1);
  EXPECT_FALSE(r70led->Camera_Reset());
  rig->firmware->setFault(usbsim::SensorFirmwareModel::Fault::None);
  w = Take();
  // 0x33 is the first command of a power-up, so its absence shows that none began; the false
  // result alone could also come from a later step.
  EXPECT_TRUE(bsptest::OfCommand(w, 0x33).empty());
  // The failed reset leaves nothing behind that blocks the next one.
  EXPECT_TRUE(r70led->Camera_Reset());
  usbconsole::TakeErrForTest();
}

}  // namespace

}  // namespace READER_UNITY_ID
