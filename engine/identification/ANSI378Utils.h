// ANSI/INCITS 378 template utilities the engine core calls: strip to the first view, cut to a
// byte budget, convert between the ANSI and ISO minutiae records.
#pragma once

#include <cstdint>

#include "engine/runtime/QuintorExport.h"

// 0 with the stripped record (header, first view, minutiae, no extended data, one view) in
// out; 2 for a record that does not hold what it states, or does not fit capacity.
QUINTOR_API int StripANSITemplate(const unsigned char* record, uint32_t length, unsigned char* out,
                      uint32_t capacity, uint32_t* outLength);
// Modes 0-2: at most *budget bytes into out, *budget set to the length written; 2 on bad
// input or a budget that would leave 60 minutiae or fewer (output untouched).
QUINTOR_API int TruncateANSITemplate(const unsigned char* record, uint32_t length, unsigned char* out,
                         uint32_t* budget, int mode);
// Standards: 1 ANSI/INCITS 378, 2 ISO/IEC 19794-2. The resolutions asked for are in pixels per
// inch; the output states them in its own unit (pixels per centimetre, to the nearest: 500 is
// 197) and every position and the image size are scaled from the record's resolution to that,
// rounded to nearest (a record stating resolution 0 keeps its pixels). 0 with a malloc'd record
// in *out; otherwise 1 bad arguments (a resolution of no whole pixel per centimetre or above
// 16 bits, or one at which a position no longer fits its 14 bits), 2 not a well-formed record of
// the named form, 3 no memory, 4 a record whose length field disagrees with the views it holds;
// and *out null.
QUINTOR_API int FMR2FMR(const unsigned char* in, uint32_t inLength, int inStandard, int xResolution,
            int yResolution, int outStandard, unsigned char** out, uint32_t* outLength);
QUINTOR_API void FMR_Release(unsigned char* record);
