// Placeholder of composite generation 11 until it is built: every run fails with 4 and
// writes nothing, so no capture is scored from a composite that was never made.
#pragma once

#include "engine/core/QNMemoryBase.h"
#include "engine/formation/CompositeRecords.h"

class QFXB11INT16 : public QN::MemoryBase_1 {
 public:
  unsigned Process(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details);
};
