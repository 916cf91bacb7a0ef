// The flat B9 entries: generation 9 on one stack, returning the 8-bit image only, and the
// memory functions over pool 0. Exported; nothing inside the engine calls them.
#pragma once

#include <cstdint>

#include "engine/formation/B9Records.h"
#include "engine/runtime/QuintorExport.h"

namespace B9 {

// 1 success, 0 composite failed (image holds what the run left), 0xFFFFFFFF invalid input
// (nothing written). A null mask makes the whole frame finger.
QUINTOR_API unsigned int IB9Process_B9(ProcStruct* p, SpoofOut* spoofOut);
QUINTOR_API unsigned int GetVer_B9(unsigned int* major, unsigned int* minor);
QUINTOR_API unsigned int GetProcessingVersion_B9(unsigned int* version);
// *required = a * b * c * 15 in 64 bits; *other = 0.
QUINTOR_API unsigned int SetMemConfig_B9(unsigned int a, unsigned int b, unsigned int c, unsigned int d,
                                         unsigned int e, unsigned long* required, unsigned long* other);
// Pool 0 over the buffer; a size beyond 2^31 - 1 leaves the pool untouched.
QUINTOR_API unsigned int InitMem_B9(void* buffer, unsigned long size, void* unusedBuffer, unsigned long unusedSize);
QUINTOR_API unsigned int Initialize_B9(void* buffer, unsigned int size);
QUINTOR_API unsigned int QueryMem_B9(char* text, unsigned int size);
QUINTOR_API unsigned int GetPeakMemory_B9();
QUINTOR_API unsigned int GetCurrentMemory_B9();
QUINTOR_API unsigned int Close_B9();
QUINTOR_API unsigned int PadImage_B9(unsigned char* out, unsigned char* in, unsigned int a, unsigned int b,
                                     unsigned int c, unsigned int d, unsigned int e, unsigned int f);
QUINTOR_API unsigned int B9UnitTest_B9();

}  // namespace B9
