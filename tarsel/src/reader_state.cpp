/*
 * Defines the shared state with its start-up values; they are plain globals without locking, so
 * access belongs on the main thread.
 */
#include "reader_state.h"

namespace tarsel {

int readerFound = 0;
int numFails = 0;
uint64_t lastCardNum = 0;
uint64_t lastCardCsn = 0;
int cardInField = 0;
int failFindCard = 0;
int inhibitReader = 0;
int inhibitWaitTrans = 0;
int autonomousModeOn = 0;
int tarselMode[2] = {MODE_NOT_USED, MODE_NOT_USED};
int adfProfile = CUSTOM_PROFILE_ADF;
int restoreIdleLed = 0;
int lastColourSent = NO_COLOUR_DEFINED;
std::string bioData;

int enableDravo = 1;
int enableMifare = 1;
int enableTenlo = 1;
int reverseMifare = 0;
int enableBle = 1;
int enforceDravoPacs = 0;
int antiPassbackDelay = 200;
int defaultLedIdleColour = RED;
int configDownloaded = 0;
int stopQuery = 0;
std::string sitecodeStr;

// These start zeroed, with `enabled` 0 in both patterns, until setDefaultAvTemplates fills them;
// that call also sets antiPassbackDelay and defaultLedIdleColour again.
AUDIO_VISUAL_TEMPLATE powerupComplete;
AUDIO_VISUAL_TEMPLATE dravoCredentialReadSuccess;
AUDIO_VISUAL_TEMPLATE credentialReadSuccess;
AUDIO_VISUAL_TEMPLATE antiPassbackTemplate;
AUDIO_VISUAL_TEMPLATE enrollmentMode;
AUDIO_VISUAL_TEMPLATE dravoCredentialReadFail;

std::string readerDevice;

}  // namespace tarsel
