#include "engine/formation/CropperImageINT16.h"

namespace {
CropperImageINT16* pinstance = nullptr;
}

IMaskProcINT16* IMaskProcINT16::GetInterface() {
  if (pinstance == nullptr) pinstance = new CropperImageINT16();
  return pinstance;
}

void IMaskProcINT16::Destroy() {
  delete pinstance;
  pinstance = nullptr;
}

int CropperImageINT16::ScaleImageStack(unsigned char*, unsigned char*, int) { return -1; }
int CropperImageINT16::MakePartialMasks(unsigned char*, unsigned char*, int) { return -1; }
