// What the two spoof pipelines use of image formation, behind one interface: the
// composites, the quality map, the mask processor and the second-generation partial masks
// of the correction. Production forwards to the owners; tests put doubles behind it.
// Internal to the library.
#pragma once

#include <cstdint>

#include "engine/formation/CompositeRecords.h"

namespace spoofseam {

struct Area {
  short x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x0, y0 inclusive; x1, y1 exclusive
};

class Formation {
 public:
  virtual ~Formation() = default;
  // Composite generations 9 and 11: 0 or the composite's code.
  virtual unsigned RunB9(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details) = 0;
  virtual unsigned RunB11(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details) = 0;
  virtual unsigned QualityMap(unsigned char* out, Details_V1INT16* details) = 0;
  // The mask processor: 0 on success.
  virtual int MakePartialMasks(unsigned char* mask, unsigned char* out, int p) = 0;
  virtual int ScaleImageStack(unsigned char* in, unsigned char* out, int planes) = 0;
  // The correction's partial masks; false from HasCorrection2 when the correction object
  // does not provide its second generation.
  virtual bool HasCorrection2() = 0;
  virtual bool CDInit2(const unsigned char* mask, int Ws, int Hs, int W, int H, const int* rects, int p) = 0;
  virtual void CDMakePartialMask2(const unsigned char* mask, int W, int H, unsigned char* out, int p) = 0;
  virtual Area GetScaledMapProcessArea(unsigned i) = 0;
  virtual void CDProcessMask2(const unsigned char* src, int Ws, int Hs, unsigned char* dst, int W, int H,
                              const Area& area) = 0;
  virtual void CDRelease2() = 0;
};

// The formation in use: the production one unless a test installed another.
Formation& Current();

// The production generation-9 composite and quality map, as Current() reaches them.
unsigned ProductionRunB9(unsigned char* stack, Config_V1INT16* config, Details_V1INT16* details);
unsigned ProductionQualityMap(unsigned char* out, Details_V1INT16* details);

namespace testing {
// Test-only: installs f (not owned); null restores production.
void Install(Formation* f);
}  // namespace testing

}  // namespace spoofseam
