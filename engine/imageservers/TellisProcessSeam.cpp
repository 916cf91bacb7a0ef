/*
 * Passes calls from the Tellis processing object on to image formation, the spoof pipeline, the
 * matcher adapter and the work clock. Most methods hand their arguments over unchanged and return
 * what comes back; the spoof run and the diagnostics lookup add steps and null handling of their
 * own. Callers get the active object from Current(), so replacing it redirects every later call
 * made that way. The preprocessing object is obtained and destroyed in separate calls, whereas the
 * spoof run does both for its two interfaces.
 */
#include "engine/imageservers/TellisProcessSeam.h"

#include "engine/formation/CropperImageINT16.h"
#include "engine/formation/MaskFilters.h"
#include "engine/formation/MaskGenerationINT16.h"
#include "engine/formation/QFXCDCorrectionAPI.h"
#include "engine/formation/QFXPreProcAPI.h"
#include "engine/imageservers/ImageServerCommon.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/spoof/ProcINT16Imp.h"

namespace tellisproc {

namespace {
Seam g_Plain;
// Not owned and not locked: a replacement seam must outlive its use, and a swap must not overlap
// with calls on other threads.
Seam* g_pSeam = &g_Plain;
}  // namespace

Seam& Current() { return *g_pSeam; }
void SetSeamForTest(Seam* seam) { g_pSeam = seam != nullptr ? seam : &g_Plain; }

int Seam::CreateScaleImages(unsigned width, unsigned height, unsigned sets, int dropLast,
                            char* calibration, unsigned short* scaleImages, unsigned* sizeA,
                            unsigned* sizeB) {
  return QFXPreProcAPI::PreProc_CreateScaleImages(width, height, sets, dropLast, calibration,
                                                  scaleImages, sizeA, sizeB);
}

IQFXPreProcAPI* Seam::GetPreProc() { return GetQFXPreProc(nullptr); }
void Seam::DestroyPreProc() { DestroyQFXPreProc(); }

unsigned Seam::FilterMask(unsigned char* in, unsigned char* out, unsigned cols, unsigned rows,
                          unsigned factor, unsigned* area) {
  return QFXFilterMask(in, out, cols, rows, factor, area);
}

int Seam::MakeMask(unsigned char* frameA, unsigned char* frameB, unsigned char* mask, int width,
                   int height, int limit) {
  return MakeMaskINT16(frameA, frameB, mask, width, height, limit);
}

void Seam::DestroyCDCorrection() { DestroyQFXCDCorrectionAPI(); }

uint32_t Seam::RunSpoofPipeline(ProcData* data, eSpoofData* spoof, unsigned dpi, unsigned width,
                                unsigned height, unsigned procWidth, unsigned procHeight) {
  // The mask processor gets its resolution and sizes before the pipeline starts. If there is none,
  // the pipeline still runs.
  IMaskProcINT16* masks = IMaskProcINT16::GetInterface();
  if (masks != nullptr) masks->Initialize(true, dpi, width, height, procWidth, procHeight);
  IProcINT16* pipeline = IProcINT16::GetInterface();
  // 3 is the result when no pipeline could be obtained; otherwise the pipeline's own result is
  // returned.
  const uint32_t result = pipeline != nullptr ? pipeline->Process(data, spoof) : 3;
  // The result is already held in a local, so both interfaces can go, in the reverse of the order
  // they were obtained.
  IProcINT16::Destroy();
  IMaskProcINT16::Destroy();
  return result;
}

int Seam::SetScoreTransformTable(int table) { return TarnicV2_SetScoreTransformTable(table); }

int Seam::Extract(uint32_t width, uint32_t height, const unsigned char* image, unsigned char* templ,
                  uint32_t* size, uint32_t* second) {
  return TarnicV2_Extract(width, height, image, templ, size, second);
}

int Seam::Match(const unsigned char* probe, uint32_t probeSize, const unsigned char* gallery,
                uint32_t gallerySize, int* score, int* second) {
  return TarnicV2_Match(probe, probeSize, gallery, gallerySize, score, second);
}

uint64_t Seam::NowMs() { return WorkClockMs(); }

_K600_SYSTEM_DIAGNOSTICS* Seam::Diagnostics(ISensorInstance* instance) {
  DataMgr* data = instance != nullptr ? instance->GetDataMgr() : nullptr;
  return data != nullptr ? data->GetDiag() : nullptr;
}

}  // namespace tellisproc
