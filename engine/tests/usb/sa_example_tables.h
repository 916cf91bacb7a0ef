// Example SA acquisition tables: steps 0..last, each image step lit i + 1, one control step
// and the last step.
#pragma once

#include <cstdint>

#include "engine/usb/SIATable.h"

namespace satables {

inline AcqTable ExampleTable(uint16_t control, uint16_t last) {
  AcqTable t;
  for (uint16_t i = 0; i <= last; ++i) {
    Acq_Step s{};
    s.StepIndex = i;
    s.LEDState = i == control ? kAcqControlStep : i == last ? kAcqLastStep : i + 1u;
    t.push_back(s);
  }
  return t;
}

// R50: presence 0-3, control 4, acquisition 5-7, last 8. K70 SA: presence 0-1, control 2,
// acquisition 3-4, last 5.
inline AcqTable LineTable(bool k70) { return k70 ? ExampleTable(2, 5) : ExampleTable(4, 8); }

}  // namespace satables
