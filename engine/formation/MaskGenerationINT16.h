// Finger masks: which pixels of a frame the finger covers, from two raw frames of one capture
// under different lighting (or from one frame, or from block values of a stack), with the
// placement metric that tells when a finger has come to rest.
//
// Every mask is one byte per pixel of the frame's size and orientation, 1 finger and 0
// background, made at half resolution (or on 8 x 8 blocks) and enlarged by nearest
// neighbour. A null mask buffer sends the mask to a dropped temporary.
#pragma once

#include <cstdint>

#include "engine/imgmath/QFXNumeric.h"
#include "engine/runtime/QuintorExport.h"

// Tellis and Quenby lines: the clipped difference of the frames thresholded at 90/128 of its
// Otsu level, a cleared frame of 8 half-resolution pixels, regions above 200 half-resolution
// pixels. Returns the set half-resolution pixels, or 0 when the mask has fewer than 5000 set
// pixels; 0 with the mask untouched for a null frame. Histogram bins above 255 are never
// asked for, whatever the limit.
int MakeMaskINT16(unsigned char* frameA, unsigned char* frameB, unsigned char* mask, int width, int height,
                  int limit);
// Quenby SA line: the two-frame sum against a level fitted under the background peak (the
// histogram slope as fall-back), eroded and filtered; below 25,000 half-resolution pixels the
// static mask. Returns 0; 1 with the mask untouched for a null frame or no work memory.
int MakeR66MaskINT16(const unsigned char* frameA, const unsigned char* frameB, unsigned char* mask, int width,
                     int height);
// All ones but a frame of 10 pixels. 0; 1 for a null mask or a failed enlargement.
int MakeR66StaticMaskINT16(unsigned char* mask, int width, int height);

// The Otsu level of hist[0 .. bins - 1]; bin 0 takes no part in the class statistics.
// size is not read.
int GetOtsuThresholdINT(int bins, unsigned int* hist, int size);
// Least-squares quadratic through (i, y[i]), i < n, by cofactors without the determinant:
// coef = D x (a, b, c), scaled down together when they pass 64 bits (the vertex
// -coef[1] / (2 coef[0]) is kept). Returns coef[0].
long poly2fit(const unsigned int* y, unsigned char n, long* coef);
// Index of the first largest v[i], from <= i <= to; from when from + 1 > to.
int findmax(unsigned int* v, int from, int to);
// Clears a frame `border` pixels wide, never outside the image.
void add_border(unsigned char* image, int cols, int rows, int border);
// The fall-back level of the Quenby SA mask from its 256-bin histogram: 2 without a zero
// crossing of the smoothed slope, else the crossing + 6.
QFX::Float128 R66SlopeLevel(const unsigned int* hist);

// Mean absolute change of the local contrast of diagonal pixel pairs on an 80 x 96 grid
// (rows 48 .. 365, columns 48 .. 429), in 1/8192. 1; 0 with *metric = -1 for a null frame or
// a frame narrower than 430 columns or shorter than 366 rows.
int GetMMetricINT16(unsigned char* frameA, unsigned char* frameB, unsigned int width, unsigned int height,
                    int* metric);
// At rest: successive metrics within 50 of each other.
int CheckFingerStable(int a, int b);
int CheckFingerStable(int a, int b, int c);

extern "C" {
// One frame's diagonal contrast thresholded under its histogram peak inside rect
// {x_lo, x_hi, y_lo, y_hi} (half-resolution, exclusive); 0, or 1 when the rectangle's
// interior was used instead (also for a null frame or rect, which leave the mask untouched).
QUINTOR_API int MakeQuenbyMaskINT16(unsigned char* mask, unsigned char* frame, unsigned int width,
                                    unsigned int height, unsigned int* rect);
// A coarse mask on 8 x 8 blocks of planes 0 .. 2 against the reference, where gate is set.
// Returns the set pixels of the mask; 0 with the mask untouched for a null plane or gate.
QUINTOR_API unsigned int MakeWrenfoldMaskINT16(unsigned char* stack, unsigned char* gate, unsigned char* reference,
                                               unsigned char* mask, int width, int height, int extra);
// The finger's centre on the 8 x 8 block grid from planeA - planeB where gate is set; x and y
// hold the width and height on entry and the centroid on return. Returns the area in pixels.
QUINTOR_API uint64_t EstimateCentroid(unsigned char* planeA, unsigned char* gate, unsigned char* planeB, int& x,
                                      int& y);
}  // extern "C"

// Sets the 3 x 3 block of out around every 1 of in at least two pixels inside rect's margin.
void SmoothMaskEdge(unsigned char* in, unsigned char* out, unsigned int cols, unsigned int rows, unsigned int* rect);
// Five-point running median; the two values at each end are copied, and all of them for
// fewer than five. in and out may be the same.
template <class T>
void medfilt1D_5(T* in, T* out, int n);
