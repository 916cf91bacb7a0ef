// The 1:1 verification operations of the flat interface: records (ANSI, ISO or proprietary
// user records) with the rigid minutiae matcher, proprietary templates with the elastic one.
// Every operation that reads record bytes takes their length; a record that does not read
// within it gives 1135 (ANSI_) or 15 (Morvex_). Rotation limits are in degrees, converted to
// 1/256 turn by (degrees x 32) / 45. Scores are written only where the result says so.
#pragma once

#include <cstdint>

#include "engine/matcher/Morvex.h"

extern "C" {

QUINTOR_API int ANSI_VerifyMatch(const uint8_t* probe, uint32_t probeLength, const uint8_t* gallery,
                                 uint32_t galleryLength, int maxRotation, int* score);
QUINTOR_API int ANSI_VerifyMatchEx(const uint8_t* probe, uint32_t probeLength, int probeView,
                                   const uint8_t* gallery, uint32_t galleryLength, int galleryView,
                                   int maxRotation, int* score);
QUINTOR_API int Morvex_VerifyANSIMatch(const uint8_t* probe, uint32_t probeLength, const uint8_t* gallery,
                                       uint32_t galleryLength, int maxRotation, int* score);
QUINTOR_API int Morvex_VerifyANSIMatchEx(const uint8_t* probe, uint32_t probeLength, int probeView,
                                         const uint8_t* gallery, uint32_t galleryLength, int galleryView,
                                         int maxRotation, int* score);
// Optional outputs may be null.
QUINTOR_API int Morvex_VerifyMatch(const morvex_data* probe, const morvex_data* gallery, int maxRotation,
                                   int mode, int* score, int* translationX, int* translationY,
                                   int* rotation);
// The same operation.
QUINTOR_API int Morvex_VerifyMatch_searchTemplates(const morvex_data* probe, const morvex_data* gallery,
                                                   int maxRotation, int mode, int* score,
                                                   int* translationX, int* translationY, int* rotation);
QUINTOR_API int Morvex_InternalVerifyMatch(const morvex_data* probe, const morvex_data* gallery,
                                           int maxRotation, int mode, int* score, int kind,
                                           int* translationX, int* translationY, int* rotation);

}  // extern "C"

// The common form of the ANSI_ operations with the best hypothesis's outputs (each may be
// null; the index and class arrays take 256 entries).
int verifyMatchEx_internal(const uint8_t* probe, uint32_t probeLength, int probeView, const uint8_t* gallery,
                           uint32_t galleryLength, int galleryView, int maxRotation, int* score,
                           int* translationX, int* translationY, int* rotation, int* pairCount,
                           uint8_t* probeIndexes, uint8_t* galleryIndexes, uint8_t* pairClasses);
