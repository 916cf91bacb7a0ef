// Coprocessor inputs: decoding of input states and the handling of transactions.
#include "lpc.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "config.h"
#include "fake_peer.h"
#include "sbus.h"

namespace READER_UNITY_ID {

using varneltest::FakeCoprocessor;
using varneltest::replyTo;

// Checks how a change mask and a state byte become an input's code and text, and how transactions
// fetched from a scripted coprocessor reach the LPC callbacks. The decoding test needs no peer.
// The fixture tests queue hex replies, let LPC poll the fake peer, then compare the recorded
// callbacks or the frames sent. Callbacks and system mode are process-wide, so the fixture sets
// the callbacks before each test and resets both afterwards.
TEST(DigitalInputs, ChangeMaskAndStateByteDecodeEachInput) {
  struct Case {
    DigitalInput::INPUT_NAME input;
    // The expected values follow from one bit pair per input: DOS uses mask bit 0x01 and state
    // bits 0x11, REX uses mask bit 0x02 and state bits 0x22 shifted down by one. State 0x12 thus
    // gives DOS 0x10 = 16 and REX 0x02 >> 1 = 1.
    uint8_t mask, state;
    bool changed;
    int code;
    const char* text;
  } cases[] = {
      {DigitalInput::DOS, 0x01, 0x10, true, 16, "High R"},
      {DigitalInput::REX, 0x01, 0x10, false, 0, "Inactive"},
      {DigitalInput::REX, 0x02, 0x02, true, 1, "Active"},
      // A door change together with an exit change: both count as changed.
      {DigitalInput::DOS, 0x03, 0x12, true, 16, "High R"},
      {DigitalInput::REX, 0x03, 0x12, true, 1, "Active"},
      {DigitalInput::DOS, 0xFF, 0x00, true, 0, "Open Circuit"},
      {DigitalInput::DOS, 0x02, 0x01, false, 1, "Low R"},
      {DigitalInput::DOS, 0x00, 0x11, false, 17, "Closed Circuit"},
      // Exit codes the input does not know still have a text.
      {DigitalInput::REX, 0x02, 0x20, true, 16, "Undefined"},
      {DigitalInput::REX, 0x02, 0x22, true, 17, "Undefined"},
  };
  for (const auto& c : cases) {
    DigitalInput d(c.input, c.mask, c.state);
    EXPECT_EQ(d.getChanged(), c.changed) << int(c.mask) << " " << int(c.state);
    EXPECT_EQ(d.getCode(), c.code);
    EXPECT_EQ(d.CodeString(), c.text);
    EXPECT_EQ(d.getNumber(), c.input == DigitalInput::DOS ? 1 : 2);
    EXPECT_EQ(d.Name(), c.input == DigitalInput::DOS ? "DOS" : "REX");
  }
  EXPECT_THROW(DigitalInput(DigitalInput::LAST, 0, 0).CodeString(), std::runtime_error);
}

class Transactions : public ::testing::Test {
 protected:
  void SetUp() override {
    SBus::init();
    LPC::event_digital_input = [this](DigitalInput d) { events.push_back("input " + d.Name() + " " + std::to_string(d.getCode())); };
    LPC::event_powerfail = [this](int s) { events.push_back("psu " + std::to_string(s)); };
    // The index passed here counts from 0 (DOS 0, REX 1), unlike getNumber(), which gives 1 and 2.
    LPC::pd_set_input = [this](int i, int c) { events.push_back("pd input " + std::to_string(i) + " " + std::to_string(c)); };
    LPC::pd_set_power_fail = [this](bool f) { events.push_back(std::string("pd power ") + (f ? "1" : "0")); };
    peer = std::make_unique<FakeCoprocessor>(root.coprocessor(), [this](const std::string& f) {
      std::lock_guard<std::mutex> lock(mu);
      // Characters 4 and 5 of the frame hold the command. Only command 16 consumes the script;
      // others get a bare success reply, so setup commands cannot use up queued transactions.
      if (f.substr(4, 2) != "16") return replyTo(f, "00");
      // An exhausted script answers with count 00, which ends the loop in fetchTransactions().
      std::string data = "00";
      if (!script.empty()) {
        data = script.front();
        script.pop_front();
      }
      return replyTo(f, "00", data);
    });
  }
  void TearDown() override {
    // The peer goes first because its handler uses the script and mutex; the callbacks are cleared
    // because they capture this fixture.
    peer.reset();
    LPC::event_digital_input = nullptr;
    LPC::event_powerfail = nullptr;
    LPC::pd_set_input = nullptr;
    LPC::pd_set_power_fail = nullptr;
    Config::getInstance().systemMode = READER;
  }
  void queue(std::initializer_list<const char*> replies) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto r : replies) script.push_back(r);
  }

  varneltest::Root root;
  std::mutex mu;
  std::deque<std::string> script;
  std::unique_ptr<FakeCoprocessor> peer;
  std::vector<std::string> events;
};

TEST_F(Transactions, ReaderModeHandsBothInputsToThePeripheralAndPublishesChanges) {
  Config::getInstance().systemMode = READER;
  // In the first reply 02 is the count, 42 the type, 01 the mask and the final 10 the state. REX
  // is unchanged, so it reaches the peripheral but is not published. In the second, status byte 00
  // is reported as power fail 1.
  queue({"024201000010", "014500"});
  LPC::fetchTransactions();
  EXPECT_EQ(events, (std::vector<std::string>{"pd input 0 16", "input DOS 16", "pd input 1 0", "pd power 1", "psu 1"}));
  EXPECT_EQ(peer->frames().size(), 3u) << "fetches until the count is 0";
}

TEST_F(Transactions, ControllerModeOnlyPublishes) {
  Config::getInstance().systemMode = CONTR;
  queue({"014203000012", "014501"});
  LPC::fetchTransactions();
  EXPECT_EQ(events, (std::vector<std::string>{"input DOS 16", "input REX 1", "psu 0"}));
}

TEST_F(Transactions, ShortOrUnknownRepliesAreDropped) {
  Config::getInstance().systemMode = READER;
  // Each reply stops before its type is complete: 0142010000 lacks the state byte, and 0145 lacks
  // the status byte.
  for (const char* reply : {"", "01", "014201", "0142010000", "0145"}) {
    queue({reply});
    EXPECT_EQ(LPC::CheckTransactions(), 0) << reply;
  }
  queue({"0143"});  // another type: counted, not used
  EXPECT_EQ(LPC::CheckTransactions(), 1);
  EXPECT_TRUE(events.empty());
}

TEST_F(Transactions, LineSpeedCommands) {
  // The expected parameter is the rate divided by 1200, in hex: 9600 gives 08 and 115200 gives 60.
  for (int rate : {9600, 19200, 38400, 115200}) LPC::set485BaudRate(rate);
  EXPECT_THROW(LPC::set485BaudRate(57600), std::runtime_error);
  LPC::setInputs();
  auto frames = peer->frames();
  // Four rates plus setInputs() make five frames, so the rejected 57600 must throw before anything
  // is sent.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].substr(4), "1108");
  EXPECT_EQ(frames[1].substr(4), "1110");
  EXPECT_EQ(frames[2].substr(4), "1120");
  EXPECT_EQ(frames[3].substr(4), "1160");
  EXPECT_EQ(frames[4].substr(4), "15030303000300");
}

}  // namespace READER_UNITY_ID
