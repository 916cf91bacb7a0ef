#include "engine/imageservers/QuenbyProcessDLL.h"

// Stand-ins until the Quenby pipeline lands: Init succeeds, nothing is processed.

int QuenbyProcessDLL::Init(uint32_t, uint32_t, int*) { return 1; }
int QuenbyProcessDLL::IsLatent(unsigned char*, uint32_t, uint32_t, unsigned char*) { return 0; }
int QuenbyProcessDLL::CreateMask(unsigned char*, unsigned char*, unsigned char*, uint32_t, uint32_t,
                                 int) {
  return 0;
}
int QuenbyProcessDLL::CreateScaledMask(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t,
                                       uint32_t) {
  return 0;
}
int QuenbyProcessDLL::ScaleAndCorrectImages(unsigned char*, uint32_t, uint32_t, unsigned char*,
                                            unsigned char*, uint32_t, uint32_t, uint32_t,
                                            unsigned char*) {
  return 0;
}
int QuenbyProcessDLL::ScaleAndCorrectImages(unsigned char*, uint32_t, uint32_t, unsigned char*,
                                            unsigned char*, uint32_t, uint32_t, uint32_t,
                                            unsigned char*, _K600_SPOOF_METRICS_V2*, uint16_t*) {
  return 0;
}
int QuenbyProcessDLL::PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t,
                                 unsigned char*, int*, uint16_t) {
  return 0;
}
int QuenbyProcessDLL::PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t,
                                 unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t,
                                 unsigned char*, int&, uint16_t, _K600_INTERFACE_CALIBRATION_TYPE*,
                                 _K600_INTERFACE_CONFIGURATION_TYPE*, unsigned char*,
                                 unsigned char*, int) {
  return 0;
}
int QuenbyProcessDLL::ExtractTemplate(unsigned char*, uint32_t, uint32_t, unsigned char*,
                                      unsigned char*, uint32_t&) {
  return 0;
}
int QuenbyProcessDLL::Match(unsigned char*, uint32_t, unsigned char*, uint32_t, uint32_t*) {
  return 0;
}
int QuenbyProcessDLL::BorderMask(unsigned char*, uint32_t, uint32_t) { return 0; }
int QuenbyProcessDLL::DetectBarcode(unsigned char*, unsigned char*, unsigned char*, unsigned char*,
                                    uint32_t, uint32_t, void*, uint32_t* size) {
  if (size != nullptr) *size = 0;
  return 0;
}
