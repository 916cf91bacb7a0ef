// Template creation from grey fingerprint images: every creator wraps the image, chooses the
// extraction settings, adapts the image to the processing mode and resolution, runs the
// minutiae extractor and serialises its result, as a "QK1" template (Morvex_ creators) or
// as a one-view standard record (ANSI_ creators).
//
// Option flags: 1 clears the cores-and-deltas detection, 2 selects extraction preset B,
// 4 preset A (B after A when both are set), 8 is refused, 16 raises the background offset
// to 400. The two image outputs of the Ex2 forms receive the skeleton and the binarised
// image in the caller's geometry; they may be null.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/matcher/Morvex.h"

class FingerProcess;
class FingerprintBorders;
class GrayImage;
class Minutiae;

extern "C" {

QUINTOR_API int Morvex_CreateSearchTemplate(const morvex_fingerprint_image* image, morvex_data* out, int mode,
                                            int resolution);
QUINTOR_API int Morvex_CreateLimitedSearchTemplate(const morvex_fingerprint_image* image, morvex_data* out,
                                                   int maxSize, int mode, int resolution);
QUINTOR_API int Morvex_CreateSearchTemplateEx(const morvex_fingerprint_image* image, morvex_data* out,
                                              int maxSize, int mode, int resolution);
// maxSize 0 or below: the 8,192-byte budget.
QUINTOR_API int Morvex_CreateSearchTemplateEx2(const morvex_fingerprint_image* image, morvex_data* out,
                                               int maxSize, int mode, int resolution, uint8_t* outSkeletonImage,
                                               uint8_t* outBinaryImage, uint32_t options);
// mask: one byte per image pixel (may be null); minutiae in the interface's form. Both are
// used only at 500 dpi.
QUINTOR_API int Morvex_CreateSearchTemplateEx3(const morvex_fingerprint_image* image, const uint8_t* mask,
                                               const morvex_minutiae* minutiae, int minutiaeCount,
                                               morvex_data* out, int maxSize, int mode, int resolution,
                                               uint8_t* outSkeletonImage, uint8_t* outBinaryImage,
                                               uint32_t options);
// Kind-0 templates, which the template writer does not write: these end with 2.
QUINTOR_API int Morvex_CreateTemplate(const morvex_fingerprint_image* image, morvex_data* out, int mode,
                                      int resolution);
QUINTOR_API int Morvex_CreateTemplateEx(const morvex_fingerprint_image* image, morvex_data* out, int maxSize,
                                        int mode, int resolution);
QUINTOR_API int Morvex_CreateTemplateEx2(const morvex_fingerprint_image* image, morvex_data* out, int maxSize,
                                         int mode, int resolution, uint8_t* outSkeletonImage,
                                         uint8_t* outBinaryImage, uint32_t options);
// settings: used as given when not null (ownership passes); scratch: handed to the
// extractor, which only stores it.
QUINTOR_API int Morvex_InternalCreateTemplate(const morvex_fingerprint_image* image, morvex_data* out, int kind,
                                              FingerProcess* settings, int maxSize, int mode, int resolution,
                                              void* adaptationArgument, uint32_t options, uint8_t* scratch);
QUINTOR_API int Morvex_InternalCreateTemplateEx(const morvex_fingerprint_image* image, const uint8_t* mask,
                                                const morvex_minutiae* minutiae, int minutiaeCount,
                                                morvex_data* out, int maxSize, int mode, int resolution, int kind,
                                                uint8_t* outSkeletonImage, uint8_t* outBinaryImage,
                                                uint32_t options);
QUINTOR_API int Morvex_GetIAFISClass(const morvex_fingerprint_image* image, int mode, int resolution,
                                     int* patternClass);
QUINTOR_API int Morvex_GetPlacementScore(const morvex_fingerprint_image* image, int mode, int resolution,
                                         int* score);

// Standard records (type 2) of one view. size: in the capacity of output, out the record's
// size; a record that does not fit gives 1120 with the size stored and nothing written.
QUINTOR_API int ANSI_CreateTemplate(int width, int height, const uint8_t* pixels, uint8_t* output,
                                    uint32_t* size);
QUINTOR_API int ANSI_CreateTemplate2(int width, int height, const uint8_t* pixels, int resolution,
                                     uint8_t* output, uint32_t* size);
QUINTOR_API int ANSI_CreateTemplateEx();

}  // extern "C"

// Prepares an image for extraction: presets of the options, the settings of the mode, the
// 1,000-dpi adaptation (mode 6) or resampling to 500 dpi, then the border. image is replaced
// (null when adaptation refuses it); always 0.
int adaptToProcessingMode(int mode, int resolution, GrayImage*& image, FingerprintBorders*& borders,
                          FingerProcess* settings, uint32_t options, void* adaptationArgument);

// The record creators' common forms. Debug paths and the drawing path may be null; the
// debug images are 8-bit BMPs of the input size, the drawing a 24-bit BMP, each written as
// a 0600 file through a temporary renamed into place.
int createTemplate_internal(int type, int width, int height, int mode, int resolution, const uint8_t* pixels,
                            void* ignored, uint8_t* output, uint32_t* size, const char* skeletonPath,
                            const char* binaryPath, const char* drawingPath);
int createTemplate_internalEx(int type, int width, int height, int mode, int resolution, int quality,
                              int position, int attribute, const uint8_t* pixels, void* ignored, uint8_t* output,
                              uint32_t* size, const char* skeletonPath, const char* binaryPath,
                              const char* drawingPath);
int createTemplate_internal2(int type, int width, int height, int mode, int resolution, const uint8_t* pixels,
                             void* ignored, uint8_t* output, uint32_t* size);
// quality 0: the template's own. blocksX and blocksY (may be null): in the caller's block
// grid, out the image's 12-pixel block counts; the block maps are filled only when the
// caller's grid holds the image's. settingValue: the most minutiae the extractor keeps.
int createTemplate_internalEx2(int type, int width, int height, int mode, int resolution, void* adaptationArgument,
                               int quality, int position, int attribute, int settingValue, const uint8_t* pixels,
                               void* ignored, uint8_t* output, uint32_t* size, uint8_t* outSkeletonImage,
                               uint8_t* outBinaryImage, int* blocksX, int* blocksY, uint8_t* orientationMap,
                               uint8_t* foregroundMap, uint32_t options);

namespace templatecreation {
namespace testing {
// Test-only: called on this thread with the adapted image, its borders and the final
// settings just before extraction. A non-null result (owned by the pipeline from then on)
// replaces the extractor's template and the extractor does not run.
using ExtractionHook =
    std::function<Minutiae*(const GrayImage& adapted, const FingerprintBorders& borders, const FingerProcess& s)>;
void SetExtractionHook(ExtractionHook hook);
}  // namespace testing
}  // namespace templatecreation
