/*
 * Translates colour and reader-mode names to enum numbers, switches the module's autonomous mode
 * and sets the default feedback. A name's position in its array is its number, so both arrays must
 * keep the order of the enums. The switch and the defaults reach the module through the shared
 * buffer cmdTarsel.
 */
#include "reader_settings.h"

#include <cstdio>

#include "reader_commands.h"
#include "timers.h"

namespace tarsel {

const char* const colourArray[10] = {"BLACK", "RED",  "GREEN", "AMBER",       "BLUE",
                                     "MAGENTA", "CYAN", "WHITE", "TRANSPARENT", "DEFAULT"};
const char* const readerMode[4] = {"ONE_TO_ONE_TEMPLATE_ON_CARD", "ONE_TO_ONE_TEMPLATE_ON_DEVICE", "ONE_TO_N", "CARD_ONLY"};

int getColour(const std::string& name) {
  // Index 9 stays out of the loop, so "DEFAULT" falls through to the idle colour instead of
  // returning 9.
  for (int i = BLACK; i <= TRANSPARENT; ++i)
    if (name == colourArray[i]) return i;
  return defaultLedIdleColour;
}

int getReaderMode(const std::string& name) {
  for (int i = ONE_TO_ONE_TEMPLATE_ON_CARD; i <= CARD_ONLY; ++i)
    if (name == readerMode[i]) return i;
  return ONE_TO_ONE_TEMPLATE_ON_CARD;
}

int switchAutonomousMode(bool enable) {
  const int code = enable ? RESUME_AUTONOMOUS_MODE : SWITCH_AUTONOMOUS_MODE_OFF;
  if (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, code, "") != CMD_OK) return 0;
  // Set only once the module has accepted, so a refusal leaves the flag as it was.
  autonomousModeOn = enable ? 1 : 0;
  msDelay(100);
  return 1;
}

namespace {

AUDIO_VISUAL_TEMPLATE makeTemplate(int type, AV_PATTERN led, AV_PATTERN audio) {
  AUDIO_VISUAL_TEMPLATE t;
  t.led = led;
  t.audio = audio;
  t.type = type;
  return t;
}

}  // namespace

void setDefaultAvTemplates() {
  defaultLedIdleColour = RED;
  char parm[8];
  std::snprintf(parm, sizeof parm, "%02X", static_cast<unsigned>(defaultLedIdleColour));
  sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SET_LED_COLOUR, parm);
  // Copied by value: a later change of defaultLedIdleColour does not reach the templates. In {1,
  // 10, 6, 5, 2, 5} the last four mean GREEN as alternate state for 6 and MAGENTA as initial state
  // for 5.
  const int idle = defaultLedIdleColour;
  powerupComplete = makeTemplate(EXT_CONNECTION_TEMPLATE, {1, 10, 1, 9, 2, 2}, {0, 9, 1, 2, 0, 1});
  dravoCredentialReadSuccess = makeTemplate(DRAVO_READ_TEMPLATE, {1, 10, 6, 5, 2, 5}, {1, 8, 2, 2, 0, 1});
  credentialReadSuccess = makeTemplate(OTHER_MEDIA_READ_TEMPLATE, {1, 10, 6, 5, idle, 2}, {1, 9, 4, 5, 0, 1});
  antiPassbackTemplate = makeTemplate(ANTI_PASSBACK_TEMPLATE, {1, 8, 1, 2, 4, idle}, {0, 9, 1, 2, 0, 1});
  enrollmentMode = makeTemplate(RF_ACTIVITY_TEMPLATE, {1, 10, 2, 2, 3, idle}, {0, 9, 1, 2, 0, 1});
  dravoCredentialReadFail = makeTemplate(DRAVO_GENERAL_FAIL, {1, 10, 5, 5, idle, 0}, {1, 8, 2, 4, 0, 1});
  antiPassbackDelay = 200;
}

}  // namespace tarsel
