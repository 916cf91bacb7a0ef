// Processing glue of the Quenby line: each operation calls one image-formation or matcher
// service with the line's fixed settings. The spoof score comes from the generation-10
// composite run through the B9 interface.
#pragma once

#include <cstdint>

#include "engine/runtime/DeviceRecords.h"
#include "engine/runtime/QNMemoryBase.h"

class IQFXCDCorrectionAPI;
class IB9INT16;

class QuenbyProcessDLL : public QN::MemoryBase_1 {
 public:
  QuenbyProcessDLL() = default;
  virtual ~QuenbyProcessDLL();
  QuenbyProcessDLL(const QuenbyProcessDLL&) = delete;
  QuenbyProcessDLL& operator=(const QuenbyProcessDLL&) = delete;

  virtual int Init(uint32_t width, uint32_t height, int* distortion);
  // 1 for a latent print on the platen.
  virtual int IsLatent(unsigned char* stack, uint32_t width, uint32_t height, unsigned char* mask);
  virtual int CreateMask(unsigned char* stack, unsigned char* frame, unsigned char* mask, uint32_t width,
                         uint32_t height, int limit);
  virtual int CreateScaledMask(unsigned char* mask, unsigned char* scaled, uint32_t width, uint32_t height,
                               uint32_t scaledWidth, uint32_t scaledHeight);
  virtual int ScaleAndCorrectImages(unsigned char* stack, uint32_t width, uint32_t height, unsigned char* out,
                                    unsigned char* unused1, uint32_t scaledWidth, uint32_t scaledHeight,
                                    uint32_t unused2, unsigned char* unused3);
  // Not a Quenby operation: 0.
  virtual int ScaleAndCorrectImages(unsigned char* stack, uint32_t width, uint32_t height, unsigned char* out,
                                    unsigned char* unused1, uint32_t scaledWidth, uint32_t scaledHeight,
                                    uint32_t unused2, unsigned char* unused3, _K600_SPOOF_METRICS_V2* metrics,
                                    uint16_t* value);
  virtual int PreProcess(unsigned char* stack, unsigned char* mask, uint32_t width, uint32_t height, uint32_t planes,
                         unsigned char* composite, int* score, uint16_t spoofDetails);
  // Not a Quenby operation: 0.
  virtual int PreProcess(unsigned char* stack, unsigned char* mask, uint32_t width, uint32_t height, uint32_t planes,
                         unsigned char* composite, int* score);
  virtual int ExtractTemplate(unsigned char* image, uint32_t width, uint32_t height, unsigned char* mask,
                              unsigned char* templ, uint32_t& size);
  virtual int Match(unsigned char* probe, uint32_t probeSize, unsigned char* gallery, uint32_t gallerySize,
                    uint32_t* score);
  virtual int BorderMask(unsigned char* mask, uint32_t width, uint32_t height);
  // This line reports no barcode: size 0, result 0. Virtual only so that doubles can record it.
  virtual int DetectBarcode(unsigned char* a, unsigned char* b, unsigned char* c, unsigned char* d, uint32_t e,
                            uint32_t f, void* g, uint32_t* size);

  // Test-only: the services the glue calls (null restores the real ones). Not exported.
  struct Services {
    int (*setScoreTable)(int table);
    IQFXCDCorrectionAPI* (*getCorrection)();
    void (*destroyCorrection)();
    int (*makeMask)(unsigned char* a, unsigned char* b, unsigned char* mask, int width, int height, int limit);
    unsigned int (*isLatent)(unsigned char* a, unsigned char* b, unsigned char* mask, unsigned int width,
                             unsigned int height, int* score, bool* latent);
    IB9INT16* (*getComposite)();
    unsigned int (*destroyComposite)();
    int (*extract)(uint32_t width, uint32_t height, unsigned char* image, unsigned char* templ, uint32_t* size,
                   uint32_t* count);
    int (*match)(const unsigned char* probe, uint32_t probeSize, const unsigned char* gallery, uint32_t gallerySize,
                 int* score, int* raw);
  };
  static void SetServicesForTest(const Services* services);

 private:
  IQFXCDCorrectionAPI* m_pCorrection = nullptr;
};
