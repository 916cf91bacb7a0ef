// State of the reader link, the poll and the settings, shared by the main-thread parts
// of the service (poll loop, request and event handling, settings).
#pragma once

#include <cstdint>
#include <string>

namespace tarsel {

enum colourEnum {
  NO_COLOUR_DEFINED = -1,
  BLACK = 0,
  RED = 1,
  GREEN = 2,
  AMBER = 3,
  BLUE = 4,
  MAGENTA = 5,
  CYAN = 6,
  WHITE = 7,
  TRANSPARENT = 8,
  DEFAULT_COLOUR = 9,
};

enum readerModeEnum {
  MODE_NOT_USED = -1,
  ONE_TO_ONE_TEMPLATE_ON_CARD = 0,
  ONE_TO_ONE_TEMPLATE_ON_DEVICE = 1,
  ONE_TO_N = 2,
  CARD_ONLY = 3,
};

enum AvTemplateType {
  DRAVO_READ_TEMPLATE = 1,
  OTHER_MEDIA_READ_TEMPLATE = 2,
  EXT_CONNECTION_TEMPLATE = 3,
  ANTI_PASSBACK_TEMPLATE = 4,
  RF_ACTIVITY_TEMPLATE = 5,
  DRAVO_GENERAL_FAIL = 6,
};

struct AV_PATTERN {
  int32_t enabled = 0;
  int32_t totalDuration = 0;
  int32_t alternateTime = 0;
  int32_t initialTime = 0;
  int32_t alternateState = 0;
  int32_t initialState = 0;
};

struct AUDIO_VISUAL_TEMPLATE {
  AV_PATTERN led;
  AV_PATTERN audio;
  int32_t type = 0;
};

constexpr int ES_PROFILE_ADF = 1;
constexpr int CUSTOM_PROFILE_ADF = 2;
constexpr int DRAVO_TYPE = 7;
constexpr int TENLO_TYPE = 3;
constexpr int INCOMPLETE_READ = -1;
constexpr int NO_DATA = 0;
constexpr size_t SITE_CODE_MAX = 12;
constexpr size_t BIO_DATA_LEN = 4096;

// Poll and link.
extern int readerFound;
extern int numFails;
extern uint64_t lastCardNum;
// Serial number (CSN value) of the card last reported, 0 when none or from BLE.
extern uint64_t lastCardCsn;
extern int cardInField;
extern int failFindCard;
extern int inhibitReader;
extern int inhibitWaitTrans;
extern int autonomousModeOn;
extern int tarselMode[2];
extern int adfProfile;
extern int restoreIdleLed;
extern int lastColourSent;
extern std::string bioData;

// Settings (defaults until the download from the device server).
extern int enableDravo;
extern int enableMifare;
extern int enableTenlo;
extern int reverseMifare;
extern int enableBle;
extern int enforceDravoPacs;
extern int antiPassbackDelay;
extern int defaultLedIdleColour;
extern int configDownloaded;
extern int stopQuery;
extern std::string sitecodeStr;

extern AUDIO_VISUAL_TEMPLATE powerupComplete;
extern AUDIO_VISUAL_TEMPLATE dravoCredentialReadSuccess;
extern AUDIO_VISUAL_TEMPLATE credentialReadSuccess;
extern AUDIO_VISUAL_TEMPLATE antiPassbackTemplate;
extern AUDIO_VISUAL_TEMPLATE enrollmentMode;
extern AUDIO_VISUAL_TEMPLATE dravoCredentialReadFail;

// The device the module is on (chosen at the first initialisation).
extern std::string readerDevice;

}  // namespace tarsel
