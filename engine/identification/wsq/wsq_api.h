// The exported WSQ entry points. Buffers come from malloc and go back through
// Opal_Release (or free). One encode or decode runs at a time in the process.
#pragma once

#include <cstdint>

#include "engine/runtime/QuintorExport.h"

extern "C" {

// (out buffer, out length, pixels, width, height, depth, resolution, comment, bit rate).
QUINTOR_API int wsq_encode_mem(unsigned char** odata, int* olen, const unsigned char* idata, int width, int height,
                               int depth, int ppi, const char* comment_text, float r_bitrate);
QUINTOR_API int wsq_decode_mem(unsigned char** odata, int* ow, int* oh, int* od, int* oppi, int* lossyflag,
                               const unsigned char* idata, int ilen);

QUINTOR_API int Opal_Encode_WSQ(unsigned char* image, int width, int height, int depth, int ppi,
                                unsigned char** stream, int* length, float bitrate);
QUINTOR_API int Opal_Decode_WSQ(unsigned char** image, int* width, int* height, int* depth, int* ppi, int* lossy,
                                const unsigned char* stream, int length);
QUINTOR_API void Opal_Release(void* buffer);

}
