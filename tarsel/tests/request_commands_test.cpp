// The request handlers against the simulated module: what each sends, answers and changes.
#include "secure_link_fixture.h"
#include "reader_config.h"
#include "reader_settings.h"
#include "reader_state.h"
#include "request_handlers.h"
#include "xmCmd.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

// Calls the request handlers directly, found by name, and checks the three effects of each: the
// result code in the returned object, the frames the simulated module received, and the globals
// that the rest of the service works from. A result of 0 means done, 20 that an argument is
// missing, and 40 that an argument is unusable or the module did not carry out the command. The
// globals are shared between tests, so SetUp puts timers, flags and feedback state at known values
// before each one. It clears the frames last, so that counts start from 0.
class Requests : public SecureLink {
 protected:
  void SetUp() override {
    SecureLink::SetUp();
    defaultLedIdleColour = RED;
    restoreIdleLed = 0;
    restoreIdleLedTimer = 0;
    lastColourSent = NO_COLOUR_DEFINED;
    inhibitReader = inhibitWaitTrans = 0;
    enrolTagTimer = 0;
    // Forgets any feedback still counted as playing; otherwise a template triggered in an earlier
    // test could suppress the first one here.
    resetAvPlaybackForTest();
    setDefaultAvTemplates();
    module_->clearFrames();
  }
  // Runs the handler of `name` with one argument object; the `return` object.
  Json run(const char* name, const Json& params) {
    const RequestEntry* e = findRequestHandler(name);
    EXPECT_NE(e, nullptr);
    Json ret = Json::object();
    e->handler(params, ret);
    return ret;
  }
  // Wraps the argument in the one-element array that most handlers expect as params. The SS_
  // handlers take a bare object instead, so their tests call run() directly.
  Json runOne(const char* name, const Json& arg) { return run(name, Json::array({arg})); }
  // An answer without a `result` member counts as 0.
  static int resultOf(const Json& ret) { return ret.value("result", 0); }
};

TEST_F(Requests, EveryRequestHasAHandler) {
  for (const char* n : {"REQUEST_FIRMWARE_VERSION", "SET_LED_COLOUR", "SET_LED_PATTERN", "ACTIVATE_BUZZER",
                        "ACTIVATE_BUZZER_PATTERN", "REQUEST_CREDENTIAL_ID", "WRITE_CARD_DATA", "RF_FIELD_CONTROL",
                        "AUTONOMOUS_MODE", "REQUEST_BLE_SETTINGS", "SS_CHANGE_MASTERKEY", "SS_KEY_ROLL_SET_MASTERKEY"}) {
    const RequestEntry* e = findRequestHandler(n);
    ASSERT_NE(e, nullptr) << n;
    EXPECT_NE(e->handler, nullptr) << n;
  }
}

TEST_F(Requests, MissingArgumentObjectAnswers20AndSendsNothing) {
  for (const char* n : {"SET_LED_COLOUR", "SET_LED_PATTERN", "ACTIVATE_BUZZER", "ACTIVATE_BUZZER_PATTERN",
                        "REQUEST_CREDENTIAL_ID", "RF_FIELD_CONTROL", "AUTONOMOUS_MODE"})
    EXPECT_EQ(resultOf(run(n, Json::array())), 20) << n;
  EXPECT_EQ(resultOf(run("SS_CHANGE_MASTERKEY", Json::object())), 20);
  // A current key without a newMasterkey is also a missing argument, hence 20 and not 40.
  EXPECT_EQ(resultOf(run("SS_CHANGE_MASTERKEY", Json{{"masterkey", std::string(32, 'A')}})), 20);
  EXPECT_EQ(resultOf(run("SS_KEY_ROLL_SET_MASTERKEY", Json::object())), 20);
  EXPECT_EQ(module_->frameCount(), 0u);
}

TEST_F(Requests, LedColourSendsTheNumberAndRecordsIt) {
  // Both are primed with non-zero values so that the test can see the colour command cancel a
  // pending return to the idle colour.
  restoreIdleLed = 1;
  restoreIdleLedTimer = 50;
  EXPECT_EQ(resultOf(runOne("SET_LED_COLOUR", {{"colour", "GREEN"}})), 0);
  // The last byte is the colour number: 02 for GREEN here, and 01 below, where DEFAULT resolves to
  // the RED that SetUp put in defaultLedIdleColour.
  EXPECT_EQ(module_->plainBodies().back(), "A605A003860102");
  EXPECT_EQ(lastColourSent, GREEN);
  EXPECT_EQ(restoreIdleLed, 0);
  EXPECT_EQ(restoreIdleLedTimer.load(), 0u);
  EXPECT_EQ(resultOf(runOne("SET_LED_COLOUR", {{"colour", "DEFAULT"}})), 0);
  EXPECT_EQ(module_->plainBodies().back(), "A605A003860101");  // the idle colour
  module_->setSilent(true);
  EXPECT_EQ(resultOf(runOne("SET_LED_COLOUR", {{"colour", "BLUE"}})), 40);
  EXPECT_EQ(lastColourSent, BLUE);  // recorded even when refused
}

TEST_F(Requests, BadArgumentsAnswer40AndSendNothing) {
  // The limits are tested one past the end: 65536 for a duration held in two bytes, 256 for a time
  // or state held in one. The other rows give a wrong type, a zero or negative value, or leave out
  // a member that is needed, such as the mode when RF_FIELD_CONTROL has state 1.
  struct Case {
    const char* name;
    Json arg;
  } const cases[] = {
      {"SET_LED_COLOUR", Json::object()},
      {"SET_LED_COLOUR", {{"colour", 2}}},
      {"SET_LED_PATTERN", {{"totalDuration", 65536}, {"alternateTime", 1}, {"initialTime", 2}, {"alternateColour", "RED"}, {"initialColour", "RED"}}},
      {"SET_LED_PATTERN", {{"totalDuration", 30}, {"alternateTime", 256}, {"initialTime", 2}, {"alternateColour", "RED"}, {"initialColour", "RED"}}},
      {"SET_LED_PATTERN", {{"totalDuration", "30"}, {"alternateTime", 1}, {"initialTime", 2}, {"alternateColour", "RED"}, {"initialColour", "RED"}}},
      {"SET_LED_PATTERN", {{"totalDuration", -1}, {"alternateTime", 1}, {"initialTime", 2}, {"alternateColour", "RED"}, {"initialColour", "RED"}}},
      {"SET_LED_PATTERN", {{"totalDuration", 30}, {"alternateTime", 1}, {"initialTime", 2}, {"alternateColour", 4}, {"initialColour", "RED"}}},
      {"ACTIVATE_BUZZER", {{"state", 256}}},
      {"ACTIVATE_BUZZER", {{"state", true}}},
      {"ACTIVATE_BUZZER_PATTERN", {{"totalDuration", 10}, {"alternateTime", 1}, {"initialTime", 2}, {"alternateState", 300}, {"initialState", 1}}},
      {"REQUEST_CREDENTIAL_ID", {{"timeout", 0}}},
      {"REQUEST_CREDENTIAL_ID", {{"timeout", "5"}}},
      {"REQUEST_CREDENTIAL_ID", {{"timeout", -5}}},
      {"RF_FIELD_CONTROL", {{"state", "0"}}},
      {"RF_FIELD_CONTROL", {{"state", 1}}},
      {"AUTONOMOUS_MODE", {{"enable", 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resultOf(runOne(c.name, c.arg)), 40) << c.name << " " << c.arg.dump();
    // A refused timeout must not leave the enrolment wait armed.
    EXPECT_EQ(enrolTagTimer.load(), 0u) << c.name;
  }
  // Counted once after the loop, so a frame from any one of the rows fails the test.
  EXPECT_EQ(module_->frameCount(), 0u);
}

TEST_F(Requests, LedPatternSendsItsParametersAndArmsTheIdleRestore) {
  const Json arg = {{"totalDuration", 30}, {"alternateTime", 1}, {"initialTime", 2}, {"alternateColour", "BLUE"},
                    {"initialColour", "GREEN"}};
  EXPECT_EQ(resultOf(runOne("SET_LED_PATTERN", arg)), 0);
  // The parameters can be read off the frame: 8002001E is the duration 30, 81020001 and 82020002
  // are the alternate and initial times, 830104 is BLUE and 840102 is GREEN.
  EXPECT_EQ(module_->plainBodies().back(), "A616A114A0128002001E8102000182020002830104840102");
  EXPECT_EQ(restoreIdleLed, 1);
  // The timer counts ten ticks per unit of totalDuration, so 30 gives 300.
  EXPECT_EQ(restoreIdleLedTimer.load(), 300u);
  Json partial = arg;
  partial.erase("initialColour");
  // Drops the frame of the full pattern, so that the count of 0 below speaks for the partial one
  // alone. A missing member ends the handler quietly with 0, while a member of the wrong type
  // gives 40.
  module_->clearFrames();
  EXPECT_EQ(resultOf(runOne("SET_LED_PATTERN", partial)), 0);  // stops at the missing member
  EXPECT_EQ(module_->frameCount(), 0u);
}

TEST_F(Requests, BuzzerAndItsPattern) {
  // Set first to show that a plain buzzer command cancels the pending idle restore too.
  restoreIdleLed = 1;
  EXPECT_EQ(resultOf(runOne("ACTIVATE_BUZZER", {{"state", 1}})), 0);
  EXPECT_EQ(module_->plainBodies().back(), "A605A003870101");
  EXPECT_EQ(restoreIdleLed, 0);
  const Json arg = {{"totalDuration", 9}, {"alternateTime", 1}, {"initialTime", 2}, {"alternateState", 0}, {"initialState", 1}};
  EXPECT_EQ(resultOf(runOne("ACTIVATE_BUZZER_PATTERN", arg)), 0);
  // Same layout as the LED pattern, but the inner tag is A1 instead of A0, and the last two values
  // are buzzer states, not colours.
  EXPECT_EQ(module_->plainBodies().back(), "A616A114A112800200098102000182020002830100840101");
  module_->setSilent(true);
  EXPECT_EQ(resultOf(runOne("ACTIVATE_BUZZER", {{"state", 0}})), 40);
  EXPECT_EQ(resultOf(runOne("ACTIVATE_BUZZER_PATTERN", arg)), 40);
}

TEST_F(Requests, CredentialWaitArmsTheTimers) {
  EXPECT_EQ(resultOf(runOne("REQUEST_CREDENTIAL_ID", {{"timeout", 5}})), 0);
  // The timeout is multiplied by 100, so 5 gives 500. The idle restore gets the same 500, so the
  // light returns to idle when the wait runs out.
  EXPECT_EQ(enrolTagTimer.load(), 500u);
  EXPECT_EQ(restoreIdleLedTimer.load(), 500u);
  EXPECT_EQ(restoreIdleLed, 1);
  EXPECT_TRUE(pendingRciResponse);
  EXPECT_EQ(pollCardTimer.load(), POLL_CARD_INTERVAL);
  // The enrolment feedback: amber over the idle colour.
  EXPECT_EQ(module_->plainBodies().back(), "A616A114A012800200008102000282020002830103840101");
  // Ends the wait by hand. This class's SetUp does not reset pendingRciResponse, so it would
  // otherwise still be set in the next test.
  enrolTagTimer = 0;
  pendingRciResponse = false;
}

TEST_F(Requests, RfFieldControlsThePolling) {
  // Resume: a refusal reply beginning BE 07 still counts as done.
  inhibitReader = inhibitWaitTrans = 1;
  // State 0 has to clear both flags: either one left at 1 would still hold back or end the
  // polling.
  EXPECT_EQ(resultOf(runOne("RF_FIELD_CONTROL", {{"state", 0}})), 0);
  EXPECT_EQ(inhibitReader, 0);
  EXPECT_EQ(inhibitWaitTrans, 0);
  // Stop now.
  EXPECT_EQ(resultOf(runOne("RF_FIELD_CONTROL", {{"state", 1}, {"mode", 0}})), 0);
  EXPECT_EQ(module_->plainBodies().back(), "A0028E00");
  EXPECT_EQ(inhibitReader, 1);
  EXPECT_EQ(inhibitWaitTrans, 0);
  // Stop after the next card: nothing sent.
  module_->clearFrames();
  // Mode 1 only sets inhibitWaitTrans and leaves the field on for now. inhibitReader is still 1
  // from the step before, so it is not checked here.
  EXPECT_EQ(resultOf(runOne("RF_FIELD_CONTROL", {{"state", 1}, {"mode", 1}})), 0);
  EXPECT_EQ(module_->frameCount(), 0u);
  EXPECT_EQ(inhibitWaitTrans, 1);
  // With no reply at all, both directions that send a command answer 40.
  module_->setSilent(true);
  EXPECT_EQ(resultOf(runOne("RF_FIELD_CONTROL", {{"state", 0}})), 40);
  EXPECT_EQ(resultOf(runOne("RF_FIELD_CONTROL", {{"state", 1}, {"mode", 0}})), 40);
}

TEST_F(Requests, AutonomousModeFollowsTheModule) {
  EXPECT_EQ(resultOf(runOne("AUTONOMOUS_MODE", {{"enable", true}})), 0);
  EXPECT_EQ(module_->plainBodies().back(), "A0028400");
  EXPECT_EQ(autonomousModeOn, 1);
  EXPECT_EQ(resultOf(runOne("AUTONOMOUS_MODE", {{"enable", false}})), 0);
  EXPECT_EQ(autonomousModeOn, 0);
  module_->setSilent(true);
  EXPECT_EQ(resultOf(runOne("AUTONOMOUS_MODE", {{"enable", true}})), 40);
  // The flag follows only a command the module answered, so it keeps the 0 from the step before.
  EXPECT_EQ(autonomousModeOn, 0);
}

TEST_F(Requests, FirmwareVersionListsWhatAnswered) {
  module_->setCoreVersion(4, 3);
  Json result = Json::array();
  // Called directly because this handler appends to an array, whereas run() hands over an object.
  findRequestHandler("REQUEST_FIRMWARE_VERSION")->handler(Json::array(), result);
  ASSERT_EQ(result.size(), 1u);
  // Compares the dumped text, so the order of the members is checked as well as their values. The
  // core version 4, 3 set above appears as "0403".
  EXPECT_EQ(result[0].dump(), R"({"tarsel Version":"tarsel reader V2.05","Tarsel SAM Version":"0107",)"
                              R"("Tarsel Core Version":"0403","Core Serial Number":"SIMCORE-000123",)"
                              R"("SAM Serial Number":"53414D000000000012345678","ADF Profile":"CUSTOM"})");
  // Silent to the version commands, and the SNMP read refused (a silent module would keep
  // command 53 waiting for a minute).
  module_->setSilentTo({1, 58, 62});
  // Gives the simulated SAM other keys, which is what makes the read be refused.
  module_->sam().setKeys(std::vector<uint8_t>(16, 0x0F), std::vector<uint8_t>(16, 0x0F));
  result = Json::array();
  findRequestHandler("REQUEST_FIRMWARE_VERSION")->handler(Json::array(), result);
  // Items that got no answer are left out, not reported as empty; the two that remain do not
  // depend on these replies.
  EXPECT_EQ(result[0].dump(), R"({"tarsel Version":"tarsel reader V2.05","ADF Profile":"CUSTOM"})");
}

TEST_F(Requests, KeyRollMasterKeyTakesTheLowBytes) {
  Json key = Json::array();
  for (int i = 0; i < 15; ++i) key.push_back(i);
  // Fifteen numbers are one short of a key. With a string as the sixteenth the length is right but
  // the element is not a number; neither attempt may store anything.
  EXPECT_EQ(resultOf(run("SS_KEY_ROLL_SET_MASTERKEY", {{"masterkey", key}})), 40);
  key.push_back("x");
  EXPECT_EQ(resultOf(run("SS_KEY_ROLL_SET_MASTERKEY", {{"masterkey", key}})), 40);
  EXPECT_FALSE(SecureSession_HasMasterkey());
  key[15] = 300;
  EXPECT_EQ(resultOf(run("SS_KEY_ROLL_SET_MASTERKEY", {{"masterkey", key}})), 0);
  ASSERT_TRUE(SecureSession_HasMasterkey());
  // 300 is 0x12C, and only the low byte 0x2C is kept, so an element above 255 is cut down and not
  // refused.
  EXPECT_EQ(SecureSession_GetMasterkeyPtr()[15], 0x2C);
  EXPECT_EQ(SecureSession_GetMasterkeyPtr()[3], 3);
  // The key is only stored on this side; nothing goes to the module.
  EXPECT_EQ(module_->frameCount(), 0u);
}

TEST_F(Requests, MasterKeyChange) {
  // Read from the simulator, so the test starts from the key the module really holds.
  const std::string current = bytesToHex(module_->session().masterKey().data(), 16);
  const std::string next = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
  // Without a session on the module: nothing to change, answered 0.
  EXPECT_EQ(resultOf(run("SS_CHANGE_MASTERKEY", {{"masterkey", current}, {"newMasterkey", next}})), 0);
  EXPECT_EQ(module_->frameCount(), 0u);
  // From here on the arguments are checked: thirty hex digits make 15 bytes, one short of a key,
  // and are refused before anything is sent.
  SecureSession_SetIsSupported(true);
  EXPECT_EQ(resultOf(run("SS_CHANGE_MASTERKEY", {{"masterkey", current}, {"newMasterkey", next.substr(0, 30)}})), 40);
  EXPECT_EQ(resultOf(run("SS_CHANGE_MASTERKEY", {{"masterkey", current}, {"newMasterkey", 5}})), 40);
  EXPECT_EQ(module_->frameCount(), 0u);
  // Has to come before the successful change, because after it `next` would be the right current
  // key.
  EXPECT_EQ(resultOf(run("SS_CHANGE_MASTERKEY", {{"masterkey", next}, {"newMasterkey", current}})), 40);  // wrong key
  EXPECT_EQ(resultOf(run("SS_CHANGE_MASTERKEY", {{"masterkey", current}, {"newMasterkey", next}})), 0);
  EXPECT_EQ(bytesToHex(module_->session().masterKey().data(), 16), next);
  uint8_t base[16];
  // Both ends must hold the same base key after the change, or the next session could not be set
  // up.
  ASSERT_TRUE(getBaseKey(base));
  EXPECT_EQ(std::vector<uint8_t>(base, base + 16), module_->session().baseKey());
}

TEST_F(Requests, FeedbackIsNotRestartedWhileItsLightShows) {
  triggerAvTemplate(credentialReadSuccess);
  const size_t afterFirst = module_->frameCount();
  EXPECT_EQ(afterFirst, 2u);  // light and sound
  // The same template again while its light still shows sends no frames at all, neither light nor
  // sound.
  triggerAvTemplate(credentialReadSuccess);
  EXPECT_EQ(module_->frameCount(), afterFirst);
  triggerAvTemplate(antiPassbackTemplate);  // another type plays at once
  // One frame more, where the first template took two.
  EXPECT_EQ(module_->frameCount(), afterFirst + 1);
  EXPECT_EQ(restoreIdleLedTimer.load(), 80u);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
