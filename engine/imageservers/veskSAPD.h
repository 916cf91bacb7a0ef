// The Quenby SA server's handle on the placement check: it keeps the presence-detection
// block taken from the sensor's calibration and runs the process-wide detector on a stack.
#pragma once

#include "engine/imageservers/R66_PD.h"
#include "engine/usb/EEPROMRecords.h"

class IXServiceProvider;

class veskSAPD {
 public:
  explicit veskSAPD(IXServiceProvider* provider = nullptr) : m_pProvider(provider) {}
  ~veskSAPD();
  veskSAPD(const veskSAPD&) = delete;
  veskSAPD& operator=(const veskSAPD&) = delete;

  // Copies the record's first 46 bytes into a new block and points the detector at it.
  // A block whose windows leave the 264 x 208 stack is logged and not kept (null).
  unsigned char* Initialize(const EEPROM_SA_Cal_Format_Type* cal);
  bool CheckFingerPlacedWell(const unsigned char* stack);
  const unsigned char* Block() const { return m_pBlock; }

 private:
  void Release();

  IXServiceProvider* m_pProvider;
  unsigned char* m_pBlock = nullptr;
};
