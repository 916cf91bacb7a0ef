#include "engine/imageservers/QuenbySAProcessDLL.h"

// Stand-ins until the Quenby SA pipeline lands: nothing is processed, every result is 0.

int QuenbySAProcessDLL::Init(uint32_t, uint32_t, int*, const EEPROM_SA_Cal_Format_Type*,
                             unsigned char*, uint32_t, uint32_t&) {
  return 0;
}
int QuenbySAProcessDLL::IsLatent(unsigned char*, uint32_t, uint32_t, unsigned char*) { return 0; }
int QuenbySAProcessDLL::CreateMask(unsigned char*, unsigned char*, unsigned char*, uint32_t,
                                   uint32_t, int) {
  return 0;
}
int QuenbySAProcessDLL::CreateStaticMask(unsigned char*, uint32_t, uint32_t) { return 0; }
int QuenbySAProcessDLL::CreateScaledMask(unsigned char*, unsigned char*, uint32_t, uint32_t,
                                         uint32_t, uint32_t) {
  return 0;
}
int QuenbySAProcessDLL::ScaleAndCorrectImages(unsigned char*, uint32_t, uint32_t, unsigned char*,
                                              unsigned char*, uint32_t, uint32_t, uint32_t,
                                              unsigned char*) {
  return 0;
}
int QuenbySAProcessDLL::ScaleAndCorrectImages(unsigned char*, uint32_t, uint32_t, unsigned char*,
                                              unsigned char*, uint32_t, uint32_t, uint32_t,
                                              unsigned char*, _K600_SPOOF_METRICS_V2*, uint16_t*) {
  return 0;
}
int QuenbySAProcessDLL::PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t,
                                   unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t,
                                   unsigned char*, uint16_t, _K600_INTERFACE_CONFIGURATION_TYPE*,
                                   unsigned char*, uint32_t&, float*, int*) {
  return 0;
}
int QuenbySAProcessDLL::ExtractTemplate(unsigned char*, uint32_t, uint32_t, unsigned char*,
                                        unsigned char*, uint32_t&) {
  return 0;
}
int QuenbySAProcessDLL::Match(unsigned char*, uint32_t, unsigned char*, uint32_t, uint32_t*) {
  return 0;
}
int QuenbySAProcessDLL::DetectBarcode(unsigned char*, unsigned char*, unsigned char*,
                                      unsigned char*, uint32_t, uint32_t, void*, uint32_t* size) {
  if (size != nullptr) *size = 0;
  return 0;
}
