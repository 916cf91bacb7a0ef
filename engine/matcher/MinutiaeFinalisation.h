// The last extraction steps: the feature points of the cleaned skeletons become the
// template's minutiae (positions in the caller's image, angle bytes in 256ths of a turn,
// the type bit set for a ridge ending), then positions and types are refined on the kept
// grey image and near-duplicates dropped.
#pragma once

#include <cstdint>

#include "engine/matcher/GrayImage.h"
#include "engine/matcher/Minutiae.h"

class Fingerprint;

// Writes one feature point (angle in 1024ths of a turn, extractor type 0 ending or 1
// bifurcation) when its translated position keeps two pixels from the template's edges.
void writeFeaturePoint(Fingerprint& f, int x, int y, int angle, int type, int quality);
// The box sum of block quality of the point's cell.
int cellQuality(const Fingerprint& f, int x, int y);

// The noise search of the double path: the first threshold (60 or 50 up to 100 by 10) at
// which the tiles outside the eroded and dilated mask of noise < t hold few points for
// their foreground, or -1. mask (one byte a tile) is left as the last threshold made it.
int findNoisyAreaThreshold(const uint8_t* noise, const int* tileForeground,
                           const int* tilePoints, int tilesX, int tilesY, int n,
                           uint8_t* mask);

// Single skeleton: endings and bifurcations of the ridge skeleton.
void finalizeMinutiae(Fingerprint& f, uint8_t* ridgeSkeleton, uint8_t* cellMap);
// Double skeleton: noise-adaptive removal of cells, then the ridge bifurcations as
// bifurcations and the valley bifurcations as ridge endings.
void finalizeDoubleMinutiae(Fingerprint& f, uint8_t* ridgeSkeleton, uint8_t* valleySkeleton,
                            uint8_t* cellMap, const uint8_t* noise);
// Refines each minutia on image (extractor size, light ridges) and drops near-duplicates.
void adjustMinutiaePositions(const Fingerprint& f, const GrayImage* image, Minutiae* result);
