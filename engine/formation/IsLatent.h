// Latent-print check of the Quenby lines: two raw mosaic frames and the finger mask are
// sub-sampled by 4, reduced to green and blue chromaticities, and a horizontal and a
// vertical band through the middle are scored by how strongly the chromaticity steps
// along them against its typical level; eight such features give a linear score, 60 or
// more meaning a print left on the platen.
//
// IsLatent: 0 success; 1 a null pointer (score and flag untouched) or an image too small
// for the bands; 2 no memory; 3 a failed step, a band that does not fit, or a width or
// height that is not a multiple of 4. The score is -1 until all eight features exist.
#pragma once

#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"
#include "engine/imgmath/QFXVector.h"
#include "engine/runtime/QuintorExport.h"

extern "C" {
QUINTOR_API extern int nBorder;
QUINTOR_API unsigned int IsLatent(unsigned char* frame0, unsigned char* frame1, unsigned char* mask,
                                  unsigned int width, unsigned int height, int* score, bool* isLatent);
}

unsigned int GetColorPlanes(QFXMatrix<unsigned char>* frame, QFXCube<unsigned char>* planes);
unsigned int GetROIs(QFXMatrix<unsigned char>* src, QFXMatrix<unsigned char>* horizontal,
                     QFXMatrix<unsigned char>* vertical, unsigned int halfWidth);
unsigned int RGBToChromaticities(QFXCube<unsigned char>* rgb, QFXCube<short>* chroma);
unsigned int StepFilter(QFXMatrix<short>* band, bool transposed);
bool loc_filtera1D(QFXMatrix<short>* src, QFXMatrix<short>* dst);
bool loc_filterb1D(QFXMatrix<short>* src, QFXMatrix<short>* dst);
unsigned int GetFeatures(QFXMatrix<short>* response, QFXMatrix<unsigned char>* maskBand, float& feature);
bool GetMedian(unsigned int* values, unsigned int count, unsigned int& median);
unsigned int GetLatentScore(float* features, int& score, bool& isLatent);
bool GetMaxMedian(unsigned int* values, unsigned int count, unsigned int& maximum, unsigned int& median);
bool Convolve1D(QFXMatrix<short>* src, QFXMatrix<short>* dst, QFXVector<short>* kernel);
bool Convolve1D2(QFXMatrix<short>* src, QFXMatrix<short>* dst, QFXVector<short>* kernel);
