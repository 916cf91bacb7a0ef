// Applying the looked-up settings, selector by selector.
#include "secure_link_fixture.h"
#include "reader_config.h"
#include "reader_settings.h"
#include "reader_state.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

// Feeds JSON values to applyReaderSetting, one selector at a time, and checks the globals it
// writes. The return value tells whether the value was accepted: a number for a colour, for
// example, gives false. The globals outlive a test, so SetUp resets those that steer the colour
// and feedback cases, and some tests put others back themselves. Frames are cleared last in SetUp,
// so a frame count covers only what the test itself caused.
class ReaderConfig : public SecureLink {
 protected:
  void SetUp() override {
    SecureLink::SetUp();
    configDownloaded = 0;
    lastColourSent = NO_COLOUR_DEFINED;
    setDefaultAvTemplates();
    module_->clearFrames();
  }
};

TEST_F(ReaderConfig, KeysInTheirSelectorOrder) {
  EXPECT_STREQ(readerSettingKey(READER_MODE), "READER_MODE_AUTHENTICATION.modeName");
  EXPECT_STREQ(readerSettingKey(ENFORCE_DRAVO_PACS), "READER_SETTINGS.enforceDravoPacs");
  EXPECT_STREQ(readerSettingKey(SITE_CODE), "READER_SETTINGS.siteCode");
  // A selector outside the table yields an empty string, not a null pointer; EXPECT_STREQ tells
  // the two apart.
  EXPECT_STREQ(readerSettingKey(9), "");
}

TEST_F(ReaderConfig, ReaderModes) {
  struct Case {
    Json value;
    int m0, m1;
  } const cases[] = {
      {Json::array({"ONE_TO_N", "CARD_ONLY"}), ONE_TO_N, CARD_ONLY},
      {Json::array(), MODE_NOT_USED, MODE_NOT_USED},
      {"CARD_ONLY", CARD_ONLY, MODE_NOT_USED},
      {Json::array({"ONE_TO_N", "CARD_ONLY", "ONE_TO_N"}), ONE_TO_ONE_TEMPLATE_ON_CARD, MODE_NOT_USED},
      {Json::array({"NONSENSE"}), ONE_TO_ONE_TEMPLATE_ON_CARD, MODE_NOT_USED},
  };
  // A list that is too long is rejected whole: three known names give the same fallback as one
  // unknown name, ONE_TO_ONE_TEMPLATE_ON_CARD with the second slot unused. An empty list is
  // different and clears both slots. Even the fallback cases return true.
  for (const auto& c : cases) {
    ASSERT_TRUE(applyReaderSetting(READER_MODE, c.value));
    EXPECT_EQ(tarselMode[0], c.m0) << c.value.dump();
    EXPECT_EQ(tarselMode[1], c.m1) << c.value.dump();
  }
}

TEST_F(ReaderConfig, IdleColour) {
  defaultLedIdleColour = GREEN;
  for (const char* keep : {"IDLE", "DEFAULT"}) {
    ASSERT_TRUE(applyReaderSetting(LED_IDLE_COLOUR, keep));
    EXPECT_EQ(defaultLedIdleColour, GREEN) << keep;
  }
  ASSERT_TRUE(applyReaderSetting(LED_IDLE_COLOUR, "CYAN"));
  EXPECT_EQ(defaultLedIdleColour, CYAN);
  // A colour asked for before the first download wins over the configured one.
  lastColourSent = BLUE;
  ASSERT_TRUE(applyReaderSetting(LED_IDLE_COLOUR, "RED"));
  EXPECT_EQ(defaultLedIdleColour, BLUE);
  // Once a download is on record, lastColourSent no longer overrides: the same call that gave BLUE
  // above now gives RED.
  configDownloaded = 1;
  ASSERT_TRUE(applyReaderSetting(LED_IDLE_COLOUR, "RED"));
  EXPECT_EQ(defaultLedIdleColour, RED);
  EXPECT_FALSE(applyReaderSetting(LED_IDLE_COLOUR, 3));
  EXPECT_EQ(module_->frameCount(), 0u);  // not sent here
}

TEST_F(ReaderConfig, AntiPassbackTakesEnabledAndDelay) {
  struct Case {
    Json value;
    int ticks;
  } const cases[] = {
      {{{"enabled", true}, {"delay", 1999}}, 199},
      {{{"enabled", false}, {"delay", 1999}}, 0},
      {{{"enabled", true}, {"delay", 1500}}, 150},
      {{{"enabled", true}}, 150},  // no delay: unchanged
  };
  // The delay is divided by ten and truncated, so 1999 gives 199, not 200. The order of the rows
  // matters: the last one has no delay and expects the 150 left by the row before it.
  for (const auto& c : cases) {
    applyReaderSetting(AV_APB_DELAY, c.value);
    EXPECT_EQ(antiPassbackDelay, c.ticks) << c.value.dump();
  }
}

TEST_F(ReaderConfig, CardsBleSiteCodeAndEnforcedPacs) {
  ASSERT_TRUE(applyReaderSetting(IGNORE_CARDS_LIST, {{"dravo", {{"enabled", false}}},
                                                     {"mifare", {{"enabled", true}, {"reverse", true}}},
                                                     {"tenlo", {{"enabled", false}}}}));
  EXPECT_EQ(enableDravo, 0);
  EXPECT_EQ(enableMifare, 1);
  EXPECT_EQ(reverseMifare, 1);
  EXPECT_EQ(enableTenlo, 0);
  // Put back by hand, because this class's SetUp does not reset the card flags.
  enableDravo = enableTenlo = 1;
  reverseMifare = 0;

  // Starts at 1 so that the change to 0 can be seen.
  enableBle = 1;
  ASSERT_TRUE(applyReaderSetting(BLE_SETTINGS, {{"tapInEnabled", false}, {"pivotPassEnabled", false}}));
  EXPECT_EQ(enableBle, 0);
  ASSERT_TRUE(applyReaderSetting(BLE_SETTINGS, {{"pivotPassEnabled", true}}));
  EXPECT_EQ(enableBle, 1);

  // Sixteen characters go in and the first twelve are kept.
  ASSERT_TRUE(applyReaderSetting(SITE_CODE, "ABCDEFGHIJKLMNOP"));
  EXPECT_EQ(sitecodeStr, "ABCDEFGHIJKL");
  sitecodeStr.clear();

  EXPECT_FALSE(applyReaderSetting(ENFORCE_DRAVO_PACS, Json::object()));
  ASSERT_TRUE(applyReaderSetting(ENFORCE_DRAVO_PACS, {{"enabled", true}}));
  EXPECT_EQ(enforceDravoPacs, 1);
  enforceDravoPacs = 0;
}

TEST_F(ReaderConfig, FeedbackTemplatesKeepTheirType) {
  const Json av = {{"powerupComplete", {{"led", {{"enabled", false}}}}},
                   {"antiPassback", {{"led", {{"pattern", {{"totalDuration", 12}, {"initialColour", "WHITE"}}}}}}}};
  ASSERT_TRUE(applyReaderSetting(AV_SETTINGS, av));
  // The JSON is merged into the default templates: it names no type, so the type set by
  // setDefaultAvTemplates must survive. Note that initialColour lands in the field initialState.
  EXPECT_EQ(powerupComplete.led.enabled, 0);
  EXPECT_EQ(powerupComplete.type, EXT_CONNECTION_TEMPLATE);
  EXPECT_EQ(antiPassbackTemplate.led.totalDuration, 12);
  EXPECT_EQ(antiPassbackTemplate.led.initialState, WHITE);
  EXPECT_EQ(antiPassbackTemplate.type, ANTI_PASSBACK_TEMPLATE);
}

TEST_F(ReaderConfig, AutonomousModeIsSetWhateverTheModuleSays) {
  module_->setSilent(true);
  // The setting takes effect without an answer from the module, whereas the AUTONOMOUS_MODE
  // request under the same silence answers 40 and leaves the flag alone.
  ASSERT_TRUE(applyReaderSetting(AUTONOMOUS_MODE, true));
  EXPECT_EQ(autonomousModeOn, 1);
  ASSERT_TRUE(applyReaderSetting(AUTONOMOUS_MODE, false));
  EXPECT_EQ(autonomousModeOn, 0);
  EXPECT_FALSE(applyReaderSetting(AUTONOMOUS_MODE, "yes"));
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
