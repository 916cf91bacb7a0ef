/*
 * Fetches the reader's settings from the device server over MQTT and turns each value into globals
 * that the polling code uses. downloadSettings asks for one key after another through
 * getReaderSettings, which waits for the matching reply and hands its value to applyReaderSetting.
 * A failed lookup stops the pass, and the next pass starts again at the first key once
 * retryGetSettingsTimer has run out. triggerAvTemplate plays light and sound templates and leaves
 * it to checkReader to bring back the idle colour.
 */
#include <cstdio>
#include <string>

#include "xmSnmp.h"
#include "mqtt_link.h"
#include "reader_commands.h"
#include "reader_config.h"
#include "reader_poll.h"
#include "reader_settings.h"
#include "reader_state.h"
#include "timers.h"

namespace tarsel {
namespace {

// Type of the template played last; triggerAvTemplate compares it while the LED countdown runs, to
// keep a repeat from restarting the pattern.
int g_lastAvType = 0;

// Indexed by ReaderSettingSelector, so the order must follow the enum values 0 to 8.
const char* const kKeys[] = {
    "READER_MODE_AUTHENTICATION.modeName", "READER_SETTINGS.ledIdleColour",  "SYSTEM_CONFIGURATION.autonomousModeEnabled",
    "SYSTEM_CONFIGURATION.av",             "READER_SETTINGS.antiPassback",   "SYSTEM_CONFIGURATION.cards",
    "SYSTEM_CONFIGURATION.ble",            "READER_SETTINGS.siteCode",       "READER_SETTINGS.enforceDravoPacs",
};

// Twelve hex digits: four for the total and two for each other value, cut to their low bits. (0,
// 20, 10, 1, 2) gives 0000140A0102, and an alternate time of 300 (0x12C) goes out as 2C.
std::string patternText(int total, int alternate, int initial, int alternateState, int initialState) {
  char text[24];
  std::snprintf(text, sizeof text, "%04X%02X%02X%02X%02X", static_cast<unsigned>(total) & 0xFFFFu,
                static_cast<unsigned>(alternate) & 0xFFu, static_cast<unsigned>(initial) & 0xFFu,
                static_cast<unsigned>(alternateState) & 0xFFu, static_cast<unsigned>(initialState) & 0xFFu);
  return text;
}

// An empty list leaves both slots unused, and a list of one fills just the first. An entry that is
// not a string counts as ONE_TO_ONE_TEMPLATE_ON_CARD, which is also what a list of three or more
// gives in slot 0.
void applyReaderMode(const Json& value) {
  tarselMode[0] = MODE_NOT_USED;
  tarselMode[1] = MODE_NOT_USED;
  auto modeOf = [](const Json& v) { return v.is_string() ? getReaderMode(v.get<std::string>()) : ONE_TO_ONE_TEMPLATE_ON_CARD; };
  if (value.is_array() && value.size() <= 2) {
    for (size_t i = 0; i < value.size(); ++i) tarselMode[i] = modeOf(value[i]);
  } else {
    tarselMode[0] = modeOf(value);  // one name, or a list too long to be one
  }
}

bool applyLedIdleColour(const Json& value) {
  if (!value.is_string()) return false;
  const int colour = getColour(value.get<std::string>());
  // A colour asked for before the first download stays the idle colour.
  if (!configDownloaded && lastColourSent != NO_COLOUR_DEFINED) defaultLedIdleColour = lastColourSent;
  else defaultLedIdleColour = colour;
  return true;
}

void applyAvSettings(const Json& value) {
  struct {
    const char* name;
    AUDIO_VISUAL_TEMPLATE* dest;
  } const templates[] = {{"powerupComplete", &powerupComplete},
                         {"dravoCredentialReadSuccess", &dravoCredentialReadSuccess},
                         {"credentialReadSuccess", &credentialReadSuccess},
                         {"antiPassback", &antiPassbackTemplate},
                         {"enrollmentMode", &enrollmentMode},
                         {"dravoCredentialReadFail", &dravoCredentialReadFail}};
  for (const auto& t : templates)
    if (const Json* m = member(value, t.name)) {
      // The type tells templates apart in triggerAvTemplate, so it is kept whatever the download
      // writes over the rest.
      const int type = t.dest->type;
      extractAvTemplate(*m, *t.dest);
      t.dest->type = type;
    }
}

void applyAntiPassback(const Json& value) {
  bool enabled = false;
  if (!boolMember(value, "enabled", enabled)) return;
  if (!enabled) {
    antiPassbackDelay = 0;
    return;
  }
  const Json* delay = member(value, "delay");
  if (delay != nullptr && delay->is_number_integer()) {
    const int64_t ms = delay->get<int64_t>();
    // Milliseconds become 10 ms ticks, so 1500 is stored as 150; a negative or too large delay
    // keeps the former value.
    if (ms >= 0 && ms / 10 <= INT32_MAX) antiPassbackDelay = static_cast<int>(ms / 10);
  }
}

// A switch absent from the value keeps its present state, which bringUp presets to all kinds
// enabled and Mifare not reversed.
void applyCards(const Json& value) {
  bool flag = false;
  if (const Json* d = member(value, "dravo"))
    if (boolMember(*d, "enabled", flag)) enableDravo = flag;
  if (const Json* m = member(value, "mifare")) {
    if (boolMember(*m, "enabled", flag)) enableMifare = flag;
    if (boolMember(*m, "reverse", flag)) reverseMifare = flag;
  }
  if (const Json* t = member(value, "tenlo"))
    if (boolMember(*t, "enabled", flag)) enableTenlo = flag;
}

void applyBle(const Json& value) {
  bool tapIn = false, pivotPass = false;
  boolMember(value, "tapInEnabled", tapIn);
  boolMember(value, "pivotPassEnabled", pivotPass);
  enableBle = (tapIn || pivotPass) ? 1 : 0;
  readBleConfig(downloadBleSettings);
}

}  // namespace

// False makes getReaderSettings report a failure, so downloadSettings tries again later. Mode,
// template, anti-passback, card and BLE values give true even where parts of them were skipped, so
// an odd form there does not hold up the download.
bool applyReaderSetting(int selector, const Json& value) {
  switch (selector) {
    case READER_MODE: applyReaderMode(value); break;
    case LED_IDLE_COLOUR: return applyLedIdleColour(value);
    case AUTONOMOUS_MODE: {
      if (!value.is_boolean()) return false;
      const bool on = value.get<bool>();
      switchAutonomousMode(on);
      autonomousModeOn = on ? 1 : 0;
      break;
    }
    case AV_SETTINGS: applyAvSettings(value); break;
    case AV_APB_DELAY: applyAntiPassback(value); break;
    case IGNORE_CARDS_LIST: applyCards(value); break;
    case BLE_SETTINGS: applyBle(value); break;
    case SITE_CODE:
      if (!value.is_string()) return false;
      sitecodeStr = value.get<std::string>().substr(0, SITE_CODE_MAX);
      break;
    case ENFORCE_DRAVO_PACS: {
      bool on = false;
      if (!boolMember(value, "enabled", on)) return false;
      enforceDravoPacs = on ? 1 : 0;
      break;
    }
    default: return false;
  }
  return true;
}

void resetAvPlaybackForTest() { g_lastAvType = 0; }

const char* readerSettingKey(int selector) {
  return selector >= READER_MODE && selector <= ENFORCE_DRAVO_PACS ? kKeys[selector] : "";
}

int getReaderSettings(int selector) {
  const std::string key = readerSettingKey(selector);
  if (key.empty()) return 0;
  Json request = createFixedRequest("tarsel/response", "dovane/request");
  request["name"] = "CONFIGURATION_LOOKUP";
  request["attributes"] = Json{{"key", Json{{"name", key}}}};
  sendMessageMqtt("dovane/request", request.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (getResponse(request, T_50_MS) != 1) return 0;
  const Json& reply = mqttResponseQue.front();
  int result = 0;
  const Json* attributes = member(reply, "attributes");
  const Json* keyObject = attributes != nullptr ? member(*attributes, "key") : nullptr;
  const Json* name = keyObject != nullptr ? member(*keyObject, "name") : nullptr;
  const Json* value = attributes != nullptr ? member(*attributes, "value") : nullptr;
  // The echoed key must contain the one asked for, so a late answer to an earlier lookup is not
  // applied to this selector.
  if (name != nullptr && name->is_string() && name->get<std::string>().find(key) != std::string::npos && value != nullptr) {
    const Json copy = *value;  // the ring slot is released below
    result = applyReaderSetting(selector, copy) ? 1 : 0;
  }
  mqttResponseQue.release();
  return result;
}

void downloadSettings() {
  if (stopQuery || retryGetSettingsTimer != 0) return;
  const int order[] = {LED_IDLE_COLOUR, AUTONOMOUS_MODE,   AV_SETTINGS, AV_APB_DELAY,
                       IGNORE_CARDS_LIST, BLE_SETTINGS, READER_MODE, ENFORCE_DRAVO_PACS};
  for (int selector : order) {
    if (getReaderSettings(selector) != 1) {
      retryGetSettingsTimer = T_5000_MS;
      return;
    }
  }
  // The site code is optional: its result is ignored, so a missing one does not cause a retry.
  getReaderSettings(SITE_CODE);
  // Played only now, because AV_SETTINGS may have changed the template.
  triggerAvTemplate(powerupComplete);
  retryGetSettingsTimer = 0;
  stopQuery = 1;
  configDownloaded = 1;
}

void triggerAvTemplate(AUDIO_VISUAL_TEMPLATE t) {
  if (restoreIdleLedTimer != 0 && t.type == g_lastAvType) return;  // still showing
  if (t.led.enabled) {
    sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SET_LED_COLOUR_PATTERN,
                      patternText(0, t.led.alternateTime, t.led.initialTime, t.led.alternateState, t.led.initialState));
    restoreIdleLed = 1;
    // The pattern went out with total 0 and its end is timed here: a totalDuration of 3 becomes 30
    // ticks, after which checkReader sends the idle colour.
    restoreIdleLedTimer = static_cast<uint32_t>(t.led.totalDuration > 0 ? t.led.totalDuration : 0) * 10;
  }
  if (t.audio.enabled)
    sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, ACTIVATE_BUZZER_PATTERN,
                      patternText(t.audio.totalDuration, t.audio.alternateTime, t.audio.initialTime, t.audio.alternateState,
                                  t.audio.initialState));
  g_lastAvType = t.type;
}

}  // namespace tarsel
