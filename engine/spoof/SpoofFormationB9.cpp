// The generation-9 composite and its quality map as the Tellis spoof pipeline reaches them.
#include "engine/formation/QFXB9INT16.h"
#include "engine/formation/QFXQualityMap.h"
#include "engine/spoof/SpoofFormationSeam.h"

namespace spoofseam {

unsigned ProductionRunB9(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details) {
  QFXB9INT16* b9 = new QFXB9INT16();
  if (b9 == nullptr) return 1;
  const unsigned r = b9->Process(stack, config, details);
  delete b9;
  return r;
}

unsigned ProductionQualityMap(unsigned char* out, Details_V1INT16* details) {
  QFXQualityMap map;
  return map.GetQualityMap(out, details);
}

}  // namespace spoofseam
