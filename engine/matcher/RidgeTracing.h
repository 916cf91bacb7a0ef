// The ridge lines of the template: the skeleton is cut at its junctions, every line is
// followed end to end, cut where it turns back or runs through poor cells, and each long
// enough piece is resampled every 13 pixels into a Ridge (points in 1/1024 pixel of the
// caller's image). Path entries are (y << 16) | x; 0 marks a cut.
#pragma once

#include <cstdint>

#include "engine/matcher/Minutiae.h"

class Fingerprint;

// Room the path buffer needs: 4096 entries, the 0 behind them and 512 resampled points.
constexpr int kRidgePathInts = 4096 + 1 + 2 * 512;

void detectRidges(const Fingerprint& f, uint8_t* skeleton, int32_t* path);
void detectRidges_neighborImage(const Fingerprint& f, uint8_t* neighbourImage, int32_t* path);
// Clears a (2r + 1)-square round every junction pixel, in raster order.
void clearBifurcations(const Fingerprint& f, uint8_t* skeleton, int radius);
void clearBifurcations_neighborImage(const Fingerprint& f, uint8_t* neighbourImage, int radius);
void addRidges(const Fingerprint& f, Minutiae* result, uint8_t* skeleton, int32_t* path);
void addRidges_neighborImage(const Fingerprint& f, Minutiae* result, uint8_t* neighbourImage,
                             int32_t* path);
void processRidge(const Fingerprint& f, int32_t* path, int count, const uint8_t* cellMap);
// The last three arguments of the original form are not used and are left out.
void resampleAndStoreRidge(const Fingerprint& f, const int32_t* path, int count,
                           Minutiae* result, int32_t* scratch);
