// Reader settings: colour and reader-mode names, feedback templates and their defaults,
// the autonomous-mode switch, and the settings download from the device server.
#pragma once

#include <string>

#include "reader_state.h"

namespace tarsel {

extern const char* const colourArray[10];
extern const char* const readerMode[4];

// The colour of an exact name among 0..8; "DEFAULT" and unknown names give the idle colour.
int getColour(const std::string& name);
// The mode of an exact name; an unknown name gives ONE_TO_ONE_TEMPLATE_ON_CARD.
int getReaderMode(const std::string& name);
// 1 when the module took the switch, 0 when it refused.
int switchAutonomousMode(bool enable);
// Idle colour red (sent to the module), the six default templates, anti-passback 2 s.
void setDefaultAvTemplates();
// Plays a feedback template.
void triggerAvTemplate(AUDIO_VISUAL_TEMPLATE avTemplate);
// One step of the settings download, when due.
void downloadSettings();

}  // namespace tarsel
