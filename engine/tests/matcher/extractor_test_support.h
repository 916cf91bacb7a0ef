// Fixtures of the extractor tests: gratings, adapted fixture images and a Fingerprint with
// its working arrays ready for one stage at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/matcher/Fingerprint.h"

namespace extractortest {

// round(128 + 100 cos(2 pi (-x sin t + y cos t) / period + phase)), x the column and y the
// row downward, with the 6 spare rows and bytes the extractor's shift needs.
GrayImage* grating(int width, int height, double thetaDegrees, double period, double phase);
// A uniform image of the given grey, with spare rows and bytes.
GrayImage* uniform(int width, int height, uint8_t value);
// An fpdata fixture adapted as the template builder does (border 24, 6 spare rows).
GrayImage* adaptedFixture(const std::string& name, FingerprintBorders*& borders);

// A Fingerprint over image (borders 0 unless given) with default settings and its working
// arrays allocated, for driving single stages.
std::unique_ptr<Fingerprint> prepared(GrayImage* image, FingerprintBorders* borders = nullptr,
                                      FingerProcess* settings = nullptr);

// Circular distance of two orientation bytes.
int byteDistance(int a, int b);

}  // namespace extractortest
