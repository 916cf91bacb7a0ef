// Processing object of the Quenby SA line. Until its pipeline is built every operation gives 0.
#pragma once

#include <cstdint>

#include "engine/core/DeviceRecords.h"
#include "engine/core/QNMemoryBase.h"

struct EEPROM_SA_Cal_Format_Type;

class QuenbySAProcessDLL : public QN::MemoryBase_1 {
 public:
  QuenbySAProcessDLL() = default;
  virtual ~QuenbySAProcessDLL() = default;
  virtual int Init(uint32_t width, uint32_t height, int* distortion,
                   const EEPROM_SA_Cal_Format_Type* cal, unsigned char* model, uint32_t modelSize,
                   uint32_t& version);
  virtual int IsLatent(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d);
  virtual int CreateMask(unsigned char* a, unsigned char* b, unsigned char* c, uint32_t d,
                         uint32_t e, int f);
  virtual int CreateStaticMask(unsigned char* a, uint32_t b, uint32_t c);
  virtual int CreateScaledMask(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d,
                               uint32_t e, uint32_t f);
  virtual int ScaleAndCorrectImages(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d,
                                    unsigned char* e, uint32_t f, uint32_t g, uint32_t h,
                                    unsigned char* i);
  virtual int ScaleAndCorrectImages(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d,
                                    unsigned char* e, uint32_t f, uint32_t g, uint32_t h,
                                    unsigned char* i, _K600_SPOOF_METRICS_V2* j, uint16_t* k);
  virtual int PreProcess(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d, uint32_t e,
                         unsigned char* f, unsigned char* g, uint32_t h, uint32_t i, uint32_t j,
                         unsigned char* k, uint16_t l, _K600_INTERFACE_CONFIGURATION_TYPE* m,
                         unsigned char* n, uint32_t& o, float* p, int* q);
  virtual int ExtractTemplate(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d,
                              unsigned char* e, uint32_t& f);
  virtual int Match(unsigned char* a, uint32_t b, unsigned char* c, uint32_t d, uint32_t* e);
  virtual int DetectBarcode(unsigned char* a, unsigned char* b, unsigned char* c, unsigned char* d,
                            uint32_t e, uint32_t f, void* g, uint32_t* size);
};
