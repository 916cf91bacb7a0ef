// The matcher adapter: the narrow entry into the matcher for the engine core, the sensor
// lines' processing and the identification database. 500-dpi captures become ANSI/INCITS
// 378 records of at most 2,048 bytes, matched 1:1 within 180 degrees; type-1 user records
// are searched 1:N within 60 degrees. Scores are calibrated to 0..100,000 by the selected
// sensor family. Results: 1 success, 0 failure.
//
// Every record comes with the byte count the caller holds; no field of a record is read
// past it. Every operation holds the matcher's bracket lock from its Morvex_Init to its
// Morvex_Terminate, so overlapping operations never end each other's initialised state.
#pragma once

#include <cstdint>
#include <mutex>

#include "engine/runtime/QuintorExport.h"

extern "C" {
QUINTOR_API int TarnicV2_Init();
QUINTOR_API int TarnicV2_Close();
// 1 to 4 select a score family (R6X, R7X, Tellis full-size, Tellis cropped) and give 1;
// anything else clears the selection and gives 0.
QUINTOR_API int TarnicV2_SetScoreTransformTable(int table);
QUINTOR_API void TarnicV2_SetExtractorOptions(uint32_t options);
// The matcher's major version; 1.
QUINTOR_API int TarnicV2_GPV(uint32_t* major);
// width x height 8-bit grey pixels at 500 dpi. output holds 2,048 bytes; outputSize gets the
// record's size, templateSize the proprietary template's. 0 when the capture yields fewer
// than 8 minutiae or cannot be extracted.
QUINTOR_API int TarnicV2_Extract(uint32_t width, uint32_t height, const unsigned char* pixels,
                                 unsigned char* output, uint32_t* outputSize, uint32_t* templateSize);
// 1 with both scores set when the records could be compared; 0 with both scores 0 otherwise
// (no score table selected, a record that is not a readable minutiae record).
QUINTOR_API int TarnicV2_Match(const unsigned char* probe, uint32_t probeLength, const unsigned char* gallery,
                               uint32_t galleryLength, int* calibratedScore, int* rawScore);
// 1:N over type-1 user records with one candidate; enrolments per finger pick the transform
// of selections 1 and 2 (1, 2, anything else three). An empty gallery answers index 0 and
// the transform of raw 0.
QUINTOR_API int TarnicV2_SearchRecord(int speed, const unsigned char* probe, uint32_t probeLength,
                                      const unsigned char* const* gallery, const uint32_t* galleryLengths,
                                      int galleryCount, int enrolments, int* bestIndex, int* calibratedScore);
// An ANSI/INCITS 378 record as a one-view type-1 user record (version 2.0) into output of
// `capacity` bytes; a record that does not fit gives 0 and writes nothing.
QUINTOR_API int TarnicV2_ANSI378ToProp(const unsigned char* record, uint32_t length, unsigned char* output,
                                       uint32_t capacity, uint32_t* size);
// New buffers (released with free) of the other standard form.
QUINTOR_API int Tarnic2_ANSI378ToISO(const unsigned char* record, uint32_t size, unsigned char** out,
                                     uint32_t* outSize);
QUINTOR_API int Tarnic2_ISOToANSI378(const unsigned char* record, uint32_t size, unsigned char** out,
                                     uint32_t* outSize);
// 1:N over ANSI records in consecutive 2,048-byte slots; both outputs start at -1.
QUINTOR_API int TarnicV2_Search(int speed, const unsigned char* probe, uint32_t probeLength,
                                const unsigned char* gallery, int galleryCount, int enrolments, int* bestIndex,
                                int* calibratedScore);
}

// The matcher's bracket lock: held from Morvex_Init to Morvex_Terminate by every adapter
// operation, and by every other engine user that brackets matcher work the same way. Not
// recursive: release it before calling an adapter entry point.
std::mutex& MatcherBracketLock();
