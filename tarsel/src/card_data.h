// Data objects read from a card.
#pragma once

#include <string>

namespace tarsel {

struct CardTemplates {
  int bioDataLen = 0;  // INCOMPLETE_READ -1, NO_DATA 0, else bytes in bioData
  std::string template1;
  std::string template2;
};

// Reads the biometric application of a Dravo card.
CardTemplates readDravoBio();

}  // namespace tarsel
