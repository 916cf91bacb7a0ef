// Calibrated scores: raw matcher scores (0..1001 and beyond) onto 0..100,000, one curve per
// sensor family and template mix for 1:1, and one per enrolment count for 1:N. Pure
// functions; each writes the calibrated score through `out` and returns the value before
// the cap, which callers ignore.
#pragma once

#include <cstdint>

uint32_t TarnicR6XScoreTransform(uint32_t raw, uint32_t* out);
uint32_t TarnicR6XMixedScoreTransform(uint32_t raw, uint32_t* out);
uint32_t TarnicR7XScoreTransform(uint32_t raw, uint32_t* out);
uint32_t TarnicR7XMixedScoreTransform(uint32_t raw, uint32_t* out);
uint32_t TarnicTellisFullScoreTransform(uint32_t raw, uint32_t* out);
uint32_t TarnicTellisCroppedScoreTransform(uint32_t raw, uint32_t* out);
uint32_t TarnicRQXXScoreTransform_1ToN_1Enrolls(uint32_t raw, uint32_t* out);
uint32_t TarnicRQXXScoreTransform_1ToN_2Enrolls(uint32_t raw, uint32_t* out);
uint32_t TarnicRQXXScoreTransform_1ToN_3Enrolls(uint32_t raw, uint32_t* out);

// Calibration tables (generated, tools/gen): entry i is the score of raw i + 1.
extern const uint16_t R7X_Mixed_Score_Table[117];
extern const uint16_t R6X_Mixed_Score_Table[114];
extern const uint16_t R6X_Score_Table[104];
extern const uint16_t R7X_Score_Table[106];
extern const uint16_t Tellis_Full_Sized_Score_Table[127];
extern const uint16_t Tellis_Cropped_Score_Table[113];
