// The matcher adapter's flat entry points, as the engine core calls them. Every record comes
// with the byte count the caller holds.
#pragma once

#include <cstdint>

extern "C" {
int TarnicV2_Init();
int TarnicV2_Close();
// 1 with both scores set when the records could be compared; 0 with both scores 0 otherwise
// (no score table selected, a record that is not ANSI/INCITS 378 or shorter than it states).
int TarnicV2_Match(const unsigned char* probe, uint32_t probeLength, const unsigned char* gallery,
                   uint32_t galleryLength, int* calibratedScore, int* rawScore);
// 1 to 4 select a score table and give 1; anything else clears the selection and gives 0.
int TarnicV2_SetScoreTransformTable(int table);
void TarnicV2_SetExtractorOptions(uint32_t options);
}

// Test-only view of the stand-in's state. Not exported.
uint32_t TarnicV2StandInExtractorOptions();
