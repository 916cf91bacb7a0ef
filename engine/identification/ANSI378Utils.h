// ANSI/INCITS 378 template utilities the engine core calls: strip to the first view, cut to a
// byte budget, convert between the ANSI and ISO minutiae records.
#pragma once

#include <cstdint>

// 0 with the stripped record (header, first view, minutiae, no extended data) in out;
// 2 for a record that is not "FMR", is shorter than it states, or does not fit capacity.
int StripANSITemplate(const unsigned char* record, uint32_t length, unsigned char* out,
                      uint32_t capacity, uint32_t* outLength);
// Mode 1: at most *budget bytes into out, *budget set to the length written; non-zero on bad
// input or when no minutia would fit.
int TruncateANSITemplate(const unsigned char* record, uint32_t length, unsigned char* out,
                         uint32_t* budget, int mode);
// Standards: 1 ANSI/INCITS 378, 2 ISO/IEC 19794-2. 0 with a malloc'd record in *out;
// otherwise non-zero and *out null.
int FMR2FMR(const unsigned char* in, uint32_t inLength, int inStandard, int xResolution,
            int yResolution, int outStandard, unsigned char** out, uint32_t* outLength);
void FMR_Release(unsigned char* record);
