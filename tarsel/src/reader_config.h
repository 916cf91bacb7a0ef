// The settings download from the device server, one dotted key at a time.
#pragma once

#include "mqtt_link.h"

namespace tarsel {

enum ReaderSettingSelector {
  READER_MODE = 0,
  LED_IDLE_COLOUR = 1,
  AUTONOMOUS_MODE = 2,
  AV_SETTINGS = 3,
  AV_APB_DELAY = 4,
  IGNORE_CARDS_LIST = 5,
  BLE_SETTINGS = 6,
  SITE_CODE = 7,
  ENFORCE_DRAVO_PACS = 8,
};

// The dotted key a selector looks up.
const char* readerSettingKey(int selector);
// 1 when the value arrived and was applied, 0 otherwise.
int getReaderSettings(int selector);
// Applies one looked-up value; false when it is not of the form the selector takes.
bool applyReaderSetting(int selector, const Json& value);

// Test hook: the type last played is forgotten.
void resetAvPlaybackForTest();

}  // namespace tarsel
