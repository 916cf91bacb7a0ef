#include "engine/imageservers/TellisProcessDLL.h"

// Stand-ins until the Tellis pipeline lands: nothing is processed, every result is 0.

int TellisProcessDLL::Init(uint32_t, uint32_t, uint32_t, int, char*, uint16_t*, uint32_t*,
                           uint32_t*) {
  return 0;
}
int TellisProcessDLL::IsLatent(unsigned char*, uint32_t, uint32_t, unsigned char*) { return 0; }
int TellisProcessDLL::CreateMask(unsigned char*, unsigned char*, unsigned char*, uint32_t, uint32_t,
                                 int) {
  return 0;
}
int TellisProcessDLL::ScaleAndCorrectImages(unsigned char*, uint32_t, uint32_t, unsigned char*,
                                            unsigned char*, uint32_t, uint32_t, uint32_t,
                                            unsigned char*, _K600_SPOOF_METRICS_V2*, uint16_t*) {
  return 0;
}
int TellisProcessDLL::PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t,
                                 unsigned char*, int*, uint16_t) {
  return 0;
}
int TellisProcessDLL::PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t,
                                 unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t,
                                 unsigned char*, int&, uint16_t, _K600_INTERFACE_CALIBRATION_TYPE*,
                                 _K600_INTERFACE_CONFIGURATION_TYPE*, unsigned char*,
                                 unsigned char*, int) {
  return 0;
}
int TellisProcessDLL::ExtractTemplate(unsigned char*, uint32_t, uint32_t, unsigned char*,
                                      unsigned char*, uint32_t&) {
  return 0;
}
int TellisProcessDLL::Match(unsigned char*, uint32_t, unsigned char*, uint32_t, uint32_t*) {
  return 0;
}
int TellisProcessDLL::BorderMask(unsigned char*, uint32_t, uint32_t, uint32_t) { return 0; }
int TellisProcessDLL::FilterMask(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t,
                                 uint32_t&) {
  return 0;
}
int TellisProcessDLL::DetectBarcode(unsigned char*, unsigned char*, unsigned char*, unsigned char*,
                                    uint32_t, uint32_t, void*, uint32_t* size) {
  if (size != nullptr) *size = 0;
  return 0;
}
