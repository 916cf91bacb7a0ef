// Image operations of the flat interface: 8-bit BMPs in files and memory, the image quality
// estimate at any resolution, and the crop checks.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/matcher/ColorImage.h"
#include "engine/matcher/GrayImage.h"
#include "engine/matcher/ImageAdaptor.h"
#include "engine/matcher/MorvexInternal.h"
#include "engine/matcher/QualityEstimation.h"
#include "engine/runtime/SecureFiles.h"

using namespace morvex;

namespace {

constexpr int kInvalidValue = 1133;
constexpr int kMinSide = 90;
constexpr int kMaxSide = 1800;

// The decoded image as a new pixel copy in the caller's record.
int handOutImage(const uint8_t* data, size_t size, morvex_fingerprint_image* image) {
  std::unique_ptr<GrayImage> g(GrayImage::loadBMPFromMemory(data, size));
  if (!g) return kInvalidData;
  const size_t n = static_cast<size_t>(g->getWidth()) * static_cast<size_t>(g->getHeight());
  if (n > UINT32_MAX) return kInvalidData;
  uint8_t* copy = Morvex_Malloc(static_cast<uint32_t>(n));
  std::memcpy(copy, g->getImageArray(), n);
  image->width = static_cast<uint32_t>(g->getWidth());
  image->height = static_cast<uint32_t>(g->getHeight());
  image->pixels = copy;
  return kOk;
}

// The caller's image as 8-bit BMP bytes; false for an image without pixels or a size whose
// BMP would not fit the 31-bit lengths of the file headers.
bool bmpBytes(const morvex_fingerprint_image* image, std::vector<uint8_t>& out) {
  if (!image || !image->pixels || image->width == 0 || image->height == 0 ||
      image->width > INT32_MAX || image->height > INT32_MAX)
    return false;
  const int w = static_cast<int>(image->width), h = static_cast<int>(image->height);
  const int64_t length = GrayImage::getBMPLength(w, h);
  if (length > INT32_MAX) return false;
  const GrayImage g(w, h, image->pixels, false);
  out.assign(static_cast<size_t>(length), 0);
  g.saveAsBMPToMemory(out.data());
  return true;
}

// The checks of the quality operations and the 500-dpi image they estimate on. The
// resample step is (resolution x 256) / 500 in 8.8, truncated; a resolution that gives no
// step is refused, and the 500-dpi image is held to the same size limit as the caller's, so
// a low resolution cannot ask for an enormous enlargement.
int qualityImage(int width, int height, int resolution, const uint8_t* pixels,
                 std::unique_ptr<GrayImage>& image) {
  if (width < kMinSide || height < kMinSide) return kImageTooSmall;
  if (width > kMaxSide || height > kMaxSide) return kImageTooBig;
  image.reset(new GrayImage(width, height, const_cast<uint8_t*>(pixels), true));
  if (resolution == 500) return kOk;
  const int64_t step = int64_t{resolution} * 256 / 500;
  if (step <= 0) return kInvalidValue;
  if (int64_t{width} * 256 / step > kMaxSide || int64_t{height} * 256 / step > kMaxSide)
    return kImageTooBig;
  image.reset(ImageAdaptor::resizeImage(image.get(), static_cast<int>(step)));
  return image ? kOk : kInvalidValue;
}

}  // namespace

extern "C" {

int Morvex_LoadBMP(const char* path, morvex_fingerprint_image* image) {
  std::vector<uint8_t> bytes;
  if (securefile::ReadRegular(path, INT32_MAX, bytes) != securefile::ReadResult::Ok)
    return kFileIO;
  if (!image) return kInvalidData;
  try {
    return handOutImage(bytes.data(), bytes.size(), image);
  } catch (const std::bad_alloc&) {
    return kMemory;
  }
}

int Morvex_LoadBMPfromMemory(const morvex_data* bmp, morvex_fingerprint_image* image) {
  if (!bmp || !bmp->data || !image) return kInvalidData;
  try {
    return handOutImage(bmp->data, bmp->length, image);
  } catch (const std::bad_alloc&) {
    return kMemory;
  }
}

int Morvex_SaveBMPtoMemory(const morvex_fingerprint_image* image, morvex_data* out) {
  if (!out) return kInvalidData;
  try {
    std::vector<uint8_t> bytes;
    if (!bmpBytes(image, bytes)) return kInvalidData;
    uint8_t* buffer = Morvex_Malloc(static_cast<uint32_t>(bytes.size()));
    std::memcpy(buffer, bytes.data(), bytes.size());
    out->data = buffer;
    out->length = static_cast<uint32_t>(bytes.size());
    return kOk;
  } catch (const std::bad_alloc&) {
    return kMemory;
  }
}

int Morvex_SaveBMP(const char* path, const morvex_fingerprint_image* image) {
  try {
    std::vector<uint8_t> bytes;
    if (!bmpBytes(image, bytes)) return kInvalidData;
    return securefile::WriteAtomically(path, bytes.data(), bytes.size()) == 0 ? kOk : kFileIO;
  } catch (const std::bad_alloc&) {
    return kMemory;
  }
}

int getImageQuality(int width, int height, int resolution, const uint8_t* pixels, int* quality) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!pixels || !quality) return kAnsiNull;
  std::unique_ptr<GrayImage> image;
  const int rc = qualityImage(width, height, resolution, pixels, image);
  if (rc != kOk) return rc;
  *quality = getFingerprintQuality(image.get());
  return kOk;
}

int Morvex_GetImageQuality(int width, int height, int resolution, const uint8_t* pixels,
                           int* quality) __attribute__((alias("getImageQuality")));

int getImageQualityInfo(int width, int height, int resolution, const uint8_t* pixels,
                        uint8_t* output, uint32_t* size, int* quality) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!pixels || !size) return kAnsiNull;
  std::unique_ptr<GrayImage> image;
  const int rc = qualityImage(width, height, resolution, pixels, image);
  if (rc != kOk) return rc;
  const int64_t needed = ColorImage::getBMPLength(image->getWidth(), image->getHeight());
  const bool fits = output && *size >= needed;
  *size = static_cast<uint32_t>(needed);
  if (!fits && !quality) return kOk;
  int area = 0;
  if (fits) std::memset(output, 0, static_cast<size_t>(needed));  // row padding
  getFingerprintQualityInfo(image.get(), fits ? output : nullptr, needed, &area);
  if (quality) *quality = area;
  return kOk;
}

int Morvex_CropImage(int /*width*/, int /*height*/, const uint8_t* pixels,
                     morvex_fingerprint_image* output) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!pixels || !output) return kAnsiNull;
  // The established operation checks its arguments and crops nothing.
  return kOk;
}

}  // extern "C"
