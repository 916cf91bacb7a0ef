// The pieces of a capture image message that the capture events and the enrolment answer
// share: the JPEG of a grey finger image, made in memory, and a template's minutiae.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace zylinkcapture {

constexpr int kJpegQuality = 10;

// A baseline RGB JPEG of width x height pixels (3 bytes each, row after row) at `quality`;
// empty when the image is empty or the encoder fails.
std::vector<unsigned char> EncodeRgbJpeg(const unsigned char* rgb, uint32_t width, uint32_t height, int quality);
// {"data": the JPEG of the grey image, "width", "height", "type": "image/jpeg", "quality": 10}.
nlohmann::json CaptureObject(const unsigned char* grey, uint32_t width, uint32_t height);
// One {"type", "x", "y", "rotation" (radians)} per minutia of the record, read within
// `length` bytes; empty for a record without minutiae or one that does not hold what it states.
nlohmann::json MinutiaeArray(const unsigned char* tmpl, uint64_t length);
// Whether width x height grey pixels fit one reply of the SDK, which no larger image can
// arrive in.
bool ImageFits(uint32_t width, uint32_t height);

}  // namespace zylinkcapture
