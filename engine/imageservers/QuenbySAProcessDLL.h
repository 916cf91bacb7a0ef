// Processing object of the Quenby SA line: finger masks, scaling with colour and distortion
// correction, the composite with its spoof score through the line's spoof pipeline, the
// latent check, and templates through the matcher adapter. It owns the line's spoof model.
#pragma once

#include <cstdint>

#include "engine/runtime/DeviceRecords.h"
#include "engine/runtime/QNMemoryBase.h"
#include "engine/usb/EEPROMRecords.h"

class IQFXCDCorrectionAPI;
struct ProcDataM;
struct eSpoofData;

class QuenbySAProcessDLL : public QN::MemoryBase_1 {
 public:
  QuenbySAProcessDLL() = default;
  virtual ~QuenbySAProcessDLL();
  QuenbySAProcessDLL(const QuenbySAProcessDLL&) = delete;
  QuenbySAProcessDLL& operator=(const QuenbySAProcessDLL&) = delete;

  virtual int Init(uint32_t width, uint32_t height, int* distortion, const EEPROM_SA_Cal_Format_Type* cal,
                   unsigned char* model, uint32_t modelSize, uint32_t& version);
  virtual int IsLatent(unsigned char* planes, uint32_t w, uint32_t h, unsigned char* mask);
  virtual int CreateMask(unsigned char* planes, unsigned char* second, unsigned char* mask, uint32_t w, uint32_t h,
                         int threshold);
  virtual int CreateStaticMask(unsigned char* mask, uint32_t w, uint32_t h);
  virtual int CreateScaledMask(unsigned char* mask, unsigned char* scaledMask, uint32_t w, uint32_t h, uint32_t W,
                               uint32_t H);
  virtual int ScaleAndCorrectImages(unsigned char* planes, uint32_t w, uint32_t h, unsigned char* out,
                                    unsigned char* unused, uint32_t W, uint32_t H);
  virtual int ScaleAndCorrectImages(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d, unsigned char* e,
                                    uint32_t f, uint32_t g, uint32_t h, unsigned char* i, _K600_SPOOF_METRICS_V2* j,
                                    uint16_t* k);
  virtual int PreProcess(unsigned char* planes, unsigned char* mask, uint32_t w, uint32_t h, uint32_t n,
                         unsigned char* scaledPlanes, unsigned char* scaledMask, uint32_t W, uint32_t H,
                         uint32_t scaledCount, unsigned char* composite, uint16_t spoofSelector,
                         _K600_INTERFACE_CONFIGURATION_TYPE* config, unsigned char* featureVectors,
                         uint32_t& featureCount, float* rawScore, int* score);
  virtual int ExtractTemplate(unsigned char* image, uint32_t W, uint32_t H, unsigned char* mask,
                              unsigned char* templ, uint32_t& size);
  virtual int Match(unsigned char* probe, uint32_t probeSize, unsigned char* gallery, uint32_t gallerySize,
                    uint32_t* score);
  virtual int DetectBarcode(unsigned char* a, unsigned char* b, unsigned char* c, unsigned char* d, uint32_t e,
                            uint32_t f, void* g, uint32_t* size);

  bool ParseSpoofModel(unsigned char* model, uint32_t size, uint32_t& version);
  void ReleaseSpoofModelBuffers();

  // Factor of an 8-bit gain code: bits 7..4 each double, bits 3..0 add sixteenths.
  static float GainFactor(uint32_t code);

  float calFactor[2] = {0.0f, 0.0f};
  IQFXCDCorrectionAPI* cdApi = nullptr;
  unsigned char* models = nullptr;
  unsigned char* scoreTables = nullptr;
  uint32_t modelLength = 0;
  uint32_t tableLength = 0;
};

namespace quenbysa {
// The feature room the spoof pipeline is given by the line's server.
constexpr uint32_t kFeatureRoom = 1000;
namespace testing {
// Test-only: runs in place of the spoof pipeline's Process (null: the pipeline). Not exported.
void SetPipeline(uint32_t (*process)(ProcDataM* data, eSpoofData* spoof));
}  // namespace testing
}  // namespace quenbysa
