// Fixed-point lookups of the own 1:N engine: angles in 256 units a turn, sines and cosines in
// Q10, lengths in Q10 pixels; the packed words of its secondary features.
#pragma once

#include <cstdint>

#include "engine/matcher/MinutiaUnits.h"

extern const int16_t PreCalAng[361];   // index degrees + 180; as pairAngleFromDegrees gives them
extern const int16_t PreCalSin[65];
extern const uint32_t PreCalTan[64];
extern const float DistBins[30];

uint32_t newton_sqrt(uint32_t n);
uint32_t LookupSqrt(uint32_t n, uint32_t* root);
int16_t LookupATan2(int32_t y, int32_t x, int16_t* angle);
float LookupATan2(float y, float x, float* angle);
void LookupCosSin(int16_t angle, int16_t* cosine, int16_t* sine);
void LookupCosSin(int16_t degrees, float* cosine, float* sine);
int32_t Round(float v);
void GetDistIndex(float distance, uint8_t* index);

uint32_t PackSecFeat(int8_t direction, uint16_t x, uint16_t y);
void UnpackSecFeat(uint32_t word, int8_t* direction, uint16_t* x, uint16_t* y);
uint32_t GetSecFeatHash(uint16_t x, uint16_t y, uint16_t entry);
void UnpackSecFeatHash(uint32_t key, uint16_t* x, uint16_t* y, uint16_t* entry);
uint32_t PackVoteEntryDeltas(int16_t rotation, int16_t x, int16_t y);
void UnpackVoteEntryDeltas(uint32_t word, int16_t* rotation, int16_t* x, int16_t* y);
int Display_Timing(uint32_t, const char*);
