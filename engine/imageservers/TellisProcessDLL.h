// Processing object of the Tellis line: flat-field scaling of the four frames with the
// finger mask, the spoof pipeline over them, and template extraction and matching through
// the matcher adapter. Stage times go to the diagnostics record (bytes 64, 66 and 68).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/DeviceRecords.h"
#include "engine/runtime/QNMemoryBase.h"

class IQFXPreProcAPI;
class ISensorInstance;

class TellisProcessDLL : public QN::MemoryBase_1 {
 public:
  // The instance whose diagnostics record Init binds (none without one).
  explicit TellisProcessDLL(ISensorInstance* instance = nullptr) : m_pInstance(instance) {}
  virtual ~TellisProcessDLL();
  TellisProcessDLL(const TellisProcessDLL&) = delete;
  TellisProcessDLL& operator=(const TellisProcessDLL&) = delete;

  // Selects the Tellis score table and builds the scale images; true when they were built.
  virtual int Init(uint32_t width, uint32_t height, uint32_t flatFieldPlanes, int dropLast,
                   char* calibration, uint16_t* scaleImages, uint32_t* outA, uint32_t* outB);
  // Inert on this line: 0.
  virtual int IsLatent(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d);
  virtual int CreateMask(unsigned char* frameA, unsigned char* frameB, unsigned char* mask,
                         uint32_t width, uint32_t height, int threshold);
  // The last plane's result; false as soon as one plane could not be scaled.
  virtual int ScaleAndCorrectImages(unsigned char* raw, uint32_t width, uint32_t height,
                                    unsigned char* corrected, unsigned char* nativeMask,
                                    uint32_t procWidth, uint32_t procHeight, uint32_t dpi,
                                    unsigned char* scaledMask, _K600_SPOOF_METRICS_V2* metrics,
                                    uint16_t* scaleImages);
  // Inert on this line: 0.
  virtual int PreProcess(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d, uint32_t e,
                         unsigned char* f, int* g, uint16_t h);
  // The spoof pipeline over one capture; false (score untouched) when it could not run.
  virtual int PreProcess(unsigned char* raw, unsigned char* nativeMask, uint32_t width,
                         uint32_t height, unsigned char* corrected, unsigned char* scaledMask,
                         uint32_t procWidth, uint32_t procHeight, uint32_t planes,
                         unsigned char* processed, int& score, uint16_t spoofModel,
                         _K600_INTERFACE_CALIBRATION_TYPE* calibration,
                         _K600_INTERFACE_CONFIGURATION_TYPE* configuration,
                         unsigned char* modelFile, unsigned char* features, int modelSize);
  virtual int ExtractTemplate(unsigned char* image, uint32_t width, uint32_t height,
                              unsigned char* mask, unsigned char* templ, uint32_t& size);
  // Both sizes go to the adapter, which checks the records against them.
  virtual int Match(unsigned char* probe, uint32_t probeSize, unsigned char* gallery,
                    uint32_t gallerySize, uint32_t* score);
  virtual int BorderMask(unsigned char* mask, uint32_t width, uint32_t height, uint32_t border);
  virtual int FilterMask(unsigned char* in, unsigned char* out, uint32_t width, uint32_t height,
                         uint32_t factor, uint32_t& count);
  // This line never finds a barcode: 0 with size 0.
  virtual int DetectBarcode(unsigned char* a, unsigned char* b, unsigned char* c, unsigned char* d,
                            uint32_t e, uint32_t f, void* g, uint32_t* size);

  // Plane p of a capture; false when its scaling failed.
  bool ScaleAndCorrectSingle(unsigned char* raw, uint32_t width, uint32_t height,
                             unsigned char* corrected, uint32_t procWidth, uint32_t procHeight,
                             unsigned char* nativeMask, uint32_t plane, IQFXPreProcAPI* preproc,
                             _K600_SPOOF_METRICS_V2* metrics, uint16_t* scaleImages);
  int Create_Static_Mask(unsigned char* mask, uint32_t width, uint32_t height);
  // n bytes of the `available` at source, and the byte after them; null (destination
  // untouched) when fewer are there.
  static const unsigned char* Unpack(void* destination, const unsigned char* source, size_t available,
                                     uint32_t n);

  // Where "COLORCAL" stands in the calibration record, and the mask area below which the
  // static mask takes over.
  static constexpr uint32_t kColorCalOffset = 1408;
  static constexpr uint32_t kMinMaskArea = 30664;

 private:
  void StoreTime(uint32_t offset, uint64_t started);

  _K600_SYSTEM_DIAGNOSTICS* m_pDiag = nullptr;
  ISensorInstance* m_pInstance;
};
