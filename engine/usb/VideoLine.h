// The two video lines that share the board support, the image acquisition, the EEPROM and
// the camera code: K70 (Tellis) and R70 (Quenby).
#pragma once

enum class VideoLine { K70, R70 };
