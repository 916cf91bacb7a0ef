// STAND-IN for the template utilities, the minutiae-record converter and the finger image
// records, until the standard-records code replaces this file. Just enough for the engine
// core: a one-view strip, a budget cut that keeps the first minutiae, a same-standard copy
// and an uncompressed record header with the pixels.
#include <cstdlib>
#include <cstring>

#include "engine/identification/ANSI378Utils.h"
#include "engine/identification/FIRecordAPI.h"

namespace {

// Bytes before the first minutia. Each minutia takes 6 bytes and two closing bytes follow, so 10
// minutiae make 30 + 60 + 2 = 92.
constexpr uint32_t kMinutiaeStart = 30;

// Minutiae count of an "FMR" record that holds what it states, or -1.
int CheckedMinutiae(const unsigned char* r, uint32_t length, uint32_t* stated) {
  // The least length of 32 makes the fixed offsets read below lie inside the buffer.
  if (r == nullptr || length < kMinutiaeStart + 2 || std::memcmp(r, "FMR\0", 4) != 0) return -1;
  const uint32_t s = uint32_t(r[8]) << 8 | r[9];
  const uint32_t n = r[29];
  // The stated length may be shorter than the buffer but not longer, and must cover all the
  // minutiae it counts.
  if (s > length || uint64_t(kMinutiaeStart) + 6 * n + 2 > s) return -1;
  if (stated != nullptr) *stated = s;
  return static_cast<int>(n);
}

// Copies header and leading minutiae, then corrects the length, view count and minutiae count to
// fit. The caller checks the room in out, and the buffers must not overlap.
void WriteOneView(unsigned char* out, const unsigned char* in, uint32_t minutiae) {
  const uint32_t size = kMinutiaeStart + 6 * minutiae + 2;
  std::memcpy(out, in, kMinutiaeStart + 6 * minutiae);
  out[8] = static_cast<unsigned char>(size >> 8);
  out[9] = static_cast<unsigned char>(size);
  out[24] = 1;
  out[29] = static_cast<unsigned char>(minutiae);
  out[size - 2] = out[size - 1] = 0;
}

}  // namespace

// Drops everything after the first view's minutiae: a 300-byte record with 40 minutiae becomes 272
// bytes. A record that does not fit is refused, not cut.
int StripANSITemplate(const unsigned char* record, uint32_t length, unsigned char* out,
                      uint32_t capacity, uint32_t* outLength) {
  const int n = CheckedMinutiae(record, length, nullptr);
  if (n < 0 || out == nullptr || outLength == nullptr) return 2;
  const uint32_t size = kMinutiaeStart + 6 * uint32_t(n) + 2;
  if (size > capacity) return 2;
  WriteOneView(out, record, static_cast<uint32_t>(n));
  *outLength = size;
  return 0;
}

// On entry budget is the room in bytes, on success the size written. Only mode 1 is accepted.
int TruncateANSITemplate(const unsigned char* record, uint32_t length, unsigned char* out,
                         uint32_t* budget, int mode) {
  uint32_t stated = 0;
  const int n = CheckedMinutiae(record, length, &stated);
  if (n < 0 || out == nullptr || budget == nullptr || mode != 1) return 2;
  // A record within budget is copied whole, including data behind the first view's minutiae.
  if (stated <= *budget) {
    std::memcpy(out, record, stated);
    *budget = stated;
    return 0;
  }
  // Below 38 bytes not even one minutia would fit.
  if (*budget < kMinutiaeStart + 2 + 6) return 2;
  // A budget of 100 leaves 68 bytes for minutiae, so 11 are kept and 98 bytes written.
  uint32_t keep = (*budget - kMinutiaeStart - 2) / 6;
  // Needed when data behind the minutiae made the record too long: there may be fewer minutiae
  // than the budget allows.
  if (keep > uint32_t(n)) keep = static_cast<uint32_t>(n);
  WriteOneView(out, record, keep);
  *budget = kMinutiaeStart + 6 * keep + 2;
  return 0;
}

// On success the caller owns the copy and gives it back through FMR_Release; on failure out is
// null if it could be set.
int FMR2FMR(const unsigned char* in, uint32_t inLength, int inStandard, int, int, int outStandard,
            unsigned char** out, uint32_t* outLength) {
  if (out == nullptr) return 1;
  *out = nullptr;
  if (in == nullptr || inLength == 0 || outLength == nullptr) return 1;
  // The stand-in converts nothing: it copies a record into its own standard.
  if (inStandard != outStandard || (inStandard != 1 && inStandard != 2)) return 1;
  unsigned char* copy = static_cast<unsigned char*>(std::malloc(inLength));
  if (copy == nullptr) return 1;
  std::memcpy(copy, in, inLength);
  *out = copy;
  *outLength = inLength;
  return 0;
}

void FMR_Release(unsigned char* record) { std::free(record); }

int FIRecordAPI::GetFIRecord(const unsigned char* image, uint32_t width, uint32_t height,
                             uint32_t bitsPerPixel, _K600_FIR_RECORD_TYPE type,
                             _K600_FINGER_PALM_POSITION position, uint32_t, unsigned char** out,
                             uint32_t& size) {
  // Width and height are stored in two bytes each, so larger values cannot be represented.
  if (image == nullptr || width == 0 || height == 0 || width > 0xFFFF || height > 0xFFFF)
    return 2;
  if (out == nullptr || bitsPerPixel != 8) return 8;
  const uint32_t header = type == FIR_ANSI ? 36 : 32;
  // Computed in 64 bits, because the product of two 32-bit sizes would wrap before the sum.
  const uint64_t total = uint64_t(header) + 14 + uint64_t(width) * height;
  unsigned char* r = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(total), 1));
  if (r == nullptr) return 8;
  std::memcpy(r, "FIR\0", 4);
  std::memcpy(r + 4, type == FIR_ANSI ? "010\0" : "010\0", 4);
  // Six bytes, most significant first.
  for (int i = 0; i < 6; ++i) r[8 + i] = static_cast<unsigned char>(total >> (8 * (5 - i)));
  r[header] = static_cast<unsigned char>(position);
  r[header + 4] = static_cast<unsigned char>(width >> 8);
  r[header + 5] = static_cast<unsigned char>(width);
  r[header + 6] = static_cast<unsigned char>(height >> 8);
  r[header + 7] = static_cast<unsigned char>(height);
  std::memcpy(r + header + 14, image, size_t(width) * height);
  *out = r;
  // Fits in 32 bits: the largest sides allowed give 4294836225 pixels plus at most 50 header
  // bytes.
  size = static_cast<uint32_t>(total);
  return 0;
}
