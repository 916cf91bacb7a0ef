// What the Tellis processing object calls outside itself: image formation, the spoof
// pipeline, the matcher adapter, the clock and the diagnostics record. The plain seam calls
// the real code; unit tests put their own in its place to hand the object chosen areas and
// results. Not exported.
#pragma once

#include <cstdint>

#include "engine/runtime/DeviceRecords.h"

class IQFXPreProcAPI;
class ISensorInstance;
struct ProcData;
struct eSpoofData;

namespace tellisproc {

class Seam {
 public:
  virtual ~Seam() = default;

  // Image formation.
  virtual int CreateScaleImages(unsigned width, unsigned height, unsigned sets, int dropLast,
                                char* calibration, unsigned short* scaleImages, unsigned* sizeA,
                                unsigned* sizeB);
  virtual IQFXPreProcAPI* GetPreProc();
  virtual void DestroyPreProc();
  virtual unsigned FilterMask(unsigned char* in, unsigned char* out, unsigned cols, unsigned rows,
                              unsigned factor, unsigned* area);
  virtual int MakeMask(unsigned char* frameA, unsigned char* frameB, unsigned char* mask,
                       int width, int height, int limit);
  virtual void DestroyCDCorrection();

  // The spoof pipeline with its mask processor, each obtained and destroyed within the call.
  virtual uint32_t RunSpoofPipeline(ProcData* data, eSpoofData* spoof, unsigned dpi,
                                    unsigned width, unsigned height, unsigned procWidth,
                                    unsigned procHeight);

  // Matcher adapter.
  virtual int SetScoreTransformTable(int table);
  virtual int Extract(uint32_t width, uint32_t height, const unsigned char* image,
                      unsigned char* templ, uint32_t* size, uint32_t* second);
  virtual int Match(const unsigned char* probe, uint32_t probeSize, const unsigned char* gallery,
                    uint32_t gallerySize, int* score, int* second);

  // Milliseconds of the clock the image servers time their work on (the stages are timed on
  // it, as the whole processing is), and the diagnostics record of the instance the stage
  // times go to (may be null).
  virtual uint64_t NowMs();
  virtual _K600_SYSTEM_DIAGNOSTICS* Diagnostics(ISensorInstance* instance);
};

// The seam in use.
Seam& Current();
// Test-only: the seam to use (null restores the plain one). Not exported.
void SetSeamForTest(Seam* seam);

}  // namespace tellisproc
