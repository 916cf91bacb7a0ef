// The line-independent face of the per-line image processing objects.
#pragma once

#include <cstdint>

#include "engine/runtime/DeviceRecords.h"
#include "engine/runtime/sensor_lines.h"

// Lets callers drive the image processing of a sensor line through one abstract class, without
// knowing which line object is behind it. The operations cover setup, masks, image correction,
// template extraction and matching, and work on buffers the caller passes in. An object is set up
// with one of the Init forms and is closed before it is deleted. Since 0 also stands for an
// operation the line does not have, a caller cannot tell that case from a result of 0.
struct EEPROM_SA_Cal_Format_Type;

// Each operation gives the line object's result, or 0 on a line without that operation.
class IQuintorProc {
 public:
  // Must stay virtual: CloseProc deletes line objects through this base pointer.
  virtual ~IQuintorProc() = default;
  virtual int Init(QNPROC_OPAL_SENSOR_TYPE line, uint32_t a, uint32_t b, int* c, uint32_t d, int e,
                   char* f, uint16_t* g, uint32_t* h, uint32_t* i) = 0;
  // version is a reference, so the caller has to supply a variable for it.
  virtual int Init(QNPROC_OPAL_SENSOR_TYPE line, uint32_t width, uint32_t height, int* distortion,
                   const EEPROM_SA_Cal_Format_Type* cal, unsigned char* model, uint32_t modelSize,
                   uint32_t& version) = 0;
  virtual int IsLatent(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d) = 0;
  virtual int DetectBarcode(unsigned char* a, unsigned char* b, unsigned char* c, unsigned char* d,
                            uint32_t e, uint32_t f, void* g, uint32_t* size) = 0;
  virtual int CreateMask(unsigned char* a, unsigned char* b, unsigned char* c, uint32_t d,
                         uint32_t e, int f) = 0;
  virtual int CreateStaticMask(unsigned char* a, uint32_t b, uint32_t c) = 0;
  virtual int CreateScaledMask(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d,
                               uint32_t e, uint32_t f) = 0;
  virtual int ScaleAndCorrectImages(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d,
                                    unsigned char* e, uint32_t f, uint32_t g, uint32_t h,
                                    unsigned char* i) = 0;
  // A derived class that overrides only one of the overloads hides the other from calls made
  // through the derived type.
  virtual int ScaleAndCorrectImages(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d,
                                    unsigned char* e, uint32_t f, uint32_t g, uint32_t h,
                                    unsigned char* i, _K600_SPOOF_METRICS_V2* j, uint16_t* k) = 0;
  virtual int PreProcess(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d, uint32_t e,
                         unsigned char* f, int* g, uint16_t h) = 0;
  virtual int PreProcess(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d,
                         unsigned char* e, unsigned char* f, uint32_t g, uint32_t h, uint32_t i,
                         unsigned char* j, int& k, uint16_t l, _K600_INTERFACE_CALIBRATION_TYPE* m,
                         _K600_INTERFACE_CONFIGURATION_TYPE* n, unsigned char* o, unsigned char* p,
                         int q) = 0;
  // Has 17 parameters like the overload above, so the compiler chooses by type: the fifth is a
  // number here and a pointer there. Check both when changing an argument.
  virtual int PreProcess(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d, uint32_t e,
                         unsigned char* f, unsigned char* g, uint32_t h, uint32_t i, uint32_t j,
                         unsigned char* k, uint16_t l, _K600_INTERFACE_CONFIGURATION_TYPE* m,
                         unsigned char* n, uint32_t& o, float* p, int* q) = 0;
  virtual int ExtractTemplate(unsigned char* a, uint32_t b, uint32_t c, unsigned char* d,
                              unsigned char* e, uint32_t& f) = 0;
  // MatchStored passes the probe and its size, the gallery and its size, then the address of the
  // score, and takes a non-zero result as success.
  virtual int Match(unsigned char* a, uint32_t b, unsigned char* c, uint32_t d, uint32_t* e) = 0;
  virtual int BorderMask(unsigned char* a, uint32_t b, uint32_t c) = 0;
  virtual int BorderMask(unsigned char* a, uint32_t b, uint32_t c, uint32_t d) = 0;
  virtual int FilterMask(unsigned char* a, unsigned char* b, uint32_t c, uint32_t d, uint32_t e,
                         uint32_t& f) = 0;
  virtual int Close() = 0;
};
