// Processing object of the Tellis line. Until its pipeline is built every operation gives 0.
#pragma once

#include <cstdint>

#include "engine/core/DeviceRecords.h"
#include "engine/core/QNMemoryBase.h"

class TellisProcessDLL : public QN::MemoryBase_1 {
 public:
  TellisProcessDLL() = default;
  virtual ~TellisProcessDLL() = default;
  virtual int Init(uint32_t a, uint32_t b, uint32_t c, int d, char* e, uint16_t* f, uint32_t* g,
                   uint32_t* h);
  virtual int IsLatent(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d);
  virtual int CreateMask(unsigned char* a, unsigned char* b, unsigned char* c, uint32_t d,
                         uint32_t e, int f);
  virtual int ScaleAndCorrectImages(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d,
                                    unsigned char* e, uint32_t f, uint32_t g, uint32_t h,
                                    unsigned char* i, _K600_SPOOF_METRICS_V2* j, uint16_t* k);
  virtual int PreProcess(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d, uint32_t e,
                         unsigned char* f, int* g, uint16_t h);
  virtual int PreProcess(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d,
                         unsigned char* e, unsigned char* f, uint32_t g, uint32_t h, uint32_t i,
                         unsigned char* j, int& k, uint16_t l, _K600_INTERFACE_CALIBRATION_TYPE* m,
                         _K600_INTERFACE_CONFIGURATION_TYPE* n, unsigned char* o, unsigned char* p,
                         int q);
  virtual int ExtractTemplate(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d,
                              unsigned char* e, uint32_t& f);
  virtual int Match(unsigned char* a, uint32_t b, unsigned char* c, uint32_t d, uint32_t* e);
  virtual int BorderMask(unsigned char* a, uint32_t b, uint32_t c, uint32_t d);
  virtual int FilterMask(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d, uint32_t e,
                         uint32_t& f);
  // No line detects barcodes: the size is 0.
  virtual int DetectBarcode(unsigned char* a, unsigned char* b, unsigned char* c, unsigned char* d,
                            uint32_t e, uint32_t f, void* g, uint32_t* size);
};
