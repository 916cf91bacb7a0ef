// Template creation from images: one pipeline (wrap, settings, adaptation, extraction,
// serialisation) behind every creator of the flat interface.
#include "engine/matcher/TemplateCreation.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "engine/matcher/Fingerprint.h"
#include "engine/matcher/ImageAdaptor.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MorvexInternal.h"
#include "engine/matcher/UserRecord.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/SecureFiles.h"

using namespace morvex;

namespace {

constexpr int kDefaultBudget = 8192;
constexpr int kOutputPointer = 6;
constexpr uint32_t kOptionNoCoresDeltas = 1;
constexpr uint32_t kOptionPresetB = 2;
constexpr uint32_t kOptionPresetA = 4;
constexpr uint32_t kOptionRefused = 8;
constexpr uint32_t kOptionBackground = 16;
constexpr uint16_t kResolution500 = 197;  // pixels per centimetre

// One hook per thread: it affects only extractions run on the thread that set it.
thread_local templatecreation::testing::ExtractionHook tHook;

// What one extraction is given besides its settings.
struct Input {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  // Passed on to GrayImage with the pixels. The proprietary creators leave it off;
  // createTemplate_internalEx2 turns it on.
  bool copyPixels = false;
  int mode = 0;
  int resolution = 500;
  uint32_t options = 0;
  void* adaptationArgument = nullptr;
  const uint8_t* mask = nullptr;  // one byte per input pixel
  const morvex_minutiae* minutiae = nullptr;
  int minutiaeCount = 0;
  // Optional working memory for the extractor; among the creators here only
  // Morvex_InternalCreateTemplate supplies it.
  uint8_t* scratch = nullptr;
};

// The extractor after its run, and the template that stands in for its result.
struct Extraction {
  std::unique_ptr<Fingerprint> extractor;
  std::unique_ptr<Minutiae> substitute;
  // The pointer is borrowed from this object, so the Extraction must outlive its use. A substitute
  // takes precedence over the extractor's own result.
  Minutiae* minutiae() const { return substitute ? substitute.get() : extractor->getMinutiae(); }
  // The settings are reached through the extractor because extract hands them over to it; results
  // such as fingerClass are read back this way.
  FingerProcess* settings() const { return extractor->getFingerProcess(); }
};

// The settings of step 1 that every Morvex_ creator with options shares.
void applyCreationOptions(FingerProcess* s, int mode, uint32_t options, uint8_t* skeleton, uint8_t* binary) {
  s->outSkeletonImage = skeleton;
  s->outBinaryImage = binary;
  if (options & kOptionNoCoresDeltas) s->coresAndDeltas = 0;
  if (options & kOptionBackground) s->backgroundOffset = 400;
  // 256 stands for a scale of 1, and mode 6, the mode that goes through adapt1000DPIImage, gets
  // 512, twice that.
  s->scale256 = mode == 6 ? 512 : 256;
}

// The caller's per-pixel mask as the adapted image's 4 x 4 block grid: rows and columns
// 2, 6, 10, ... sample it, shifted by the borders.
uint8_t* blockMask(const uint8_t* mask, int width, int height, const GrayImage& adapted,
                   const FingerprintBorders& borders) {
  // Rounds up to whole blocks: a width of 101 gives (100 >> 2) + 1 = 26 columns.
  const int gx = ((adapted.getWidth() - 1) >> 2) + 1;
  const int gy = ((adapted.getHeight() - 1) >> 2) + 1;
  // The trailing parentheses zero the grid, so blocks that no sample reaches stay 0. The caller
  // owns the array, and extract stores it in the settings as cellMask.
  uint8_t* grid = new uint8_t[static_cast<size_t>(gx) * gy]();
  // The first sample lies at row and column 2, so a smaller image has none and the grid stays
  // empty.
  if (width < 3 || height < 3) return grid;
  for (int y = 2; y < height; y += 4) {
    for (int x = 2; x < width; x += 4) {
      if (!mask[static_cast<size_t>(y) * width + x]) continue;
      // With a left border of 8, the sample at x = 6 lands in column (6 + 8) >> 2 = 3. Samples
      // that the borders push outside the grid are dropped below.
      const int bx = (x + borders.getLeftBorder()) >> 2;
      const int by = (y + borders.getTopBorder()) >> 2;
      if (bx >= 0 && by >= 0 && bx < gx && by < gy) grid[static_cast<size_t>(by) * gx + bx] = 1;
    }
  }
  return grid;
}

// Adapts and extracts; takes the settings. 11 when the image is missing or adaptation
// refuses it (nothing is extracted then).
int extract(const Input& in, FingerProcess* settings, Extraction& out) {
  // Takes the settings at once, so the early returns free them.
  std::unique_ptr<FingerProcess> owned(settings);
  // The area is computed in 64 bits: 50,000 x 50,000 would overflow an int, and is refused here.
  if (!in.pixels || in.width <= 0 || in.height <= 0 ||
      static_cast<int64_t>(in.width) * in.height > INT32_MAX)
    return kInvalidParameter;
  GrayImage* image = new GrayImage(in.width, in.height, const_cast<uint8_t*>(in.pixels), in.copyPixels);
  FingerprintBorders* borders = nullptr;
  // Takes image and borders by reference and may replace the image or leave either pointer null.
  // Its return value says nothing about that, so both pointers are tested afterwards.
  adaptToProcessingMode(in.mode, in.resolution, image, borders, settings, in.options, in.adaptationArgument);
  if (!image || !borders) {
    delete image;
    delete borders;
    return kInvalidParameter;
  }
  // At other resolutions the image is rescaled, and the caller's pixel coordinates would no longer
  // fit it, so the mask and the preset minutiae are ignored there.
  if (in.resolution == 500) {
    if (in.mask) {
      delete[] settings->cellMask;
      settings->cellMask = blockMask(in.mask, in.width, in.height, *image, *borders);
    }
    if (in.minutiae && in.minutiaeCount > 0) {
      // More than 255 preset minutiae are cut to the first 255. Each takes four 16-bit values: x,
      // y, angle and type.
      const int n = std::min(in.minutiaeCount, 255);
      delete[] settings->presetMinutiae;
      settings->presetMinutiae = new uint16_t[static_cast<size_t>(n) * 4];
      for (int i = 0; i < n; ++i) {
        const morvex_minutiae& m = in.minutiae[i];
        uint16_t* e = settings->presetMinutiae + 4 * i;
        // Coordinates are stored as given; unlike the mask samples, they are not shifted by the
        // borders here.
        e[0] = m.x;
        e[1] = m.y;
        e[2] = fromIsoAngle(IsoAngle{m.angle}).steps;  // the interface's angles turn the other way
        // Only the lowest bit of the type is kept, so type 2 is stored as 0 and type 3 as 1.
        e[3] = m.type & 1;
      }
      settings->presetMinutiaeCount = n;
    }
  }
  out.extractor = std::make_unique<Fingerprint>(image, borders);
  out.extractor->setTempDataBuffer(in.scratch);
  // The extractor takes over the settings here, after the last early return. The raw pointer is
  // still used for the hook call below.
  out.extractor->setFingerProcess(owned.release());
  // The hook sees the adapted image, the borders and the settings. If it returns a template, the
  // analysis is skipped; a null result lets the extractor run as usual.
  if (tHook) out.substitute.reset(tHook(*image, *out.extractor->borders, *settings));
  if (!out.substitute) {
    out.extractor->analyzeQuality();
    out.extractor->analyzeFingerprint();
  }
  return out.minutiae() ? kOk : kMemory;
}

// Serialises a template of the kind within the budget into a new buffer; 2 on failure.
int handOut(Minutiae& m, int kind, int budget, morvex_data* out) {
  // The full size for this kind, which the budget may then cut down. Nothing is stored in out
  // unless saving succeeds.
  const int full = m.getTemplateLength(kind, true, true, false, 2);
  const int length = std::min(full, budget);
  if (full < 1 || length < 1) return kMemory;
  // At least 12 bytes, because the length field read back below occupies bytes 10 and 11.
  const uint32_t allocated = static_cast<uint32_t>(std::max(length, 12));
  uint8_t* buffer = Morvex_Malloc(allocated);
  if (m.saveToMemory(buffer, kind, budget) != 0) {
    Morvex_Free(buffer);
    return kMemory;
  }
  // The length comes from the written template's own field, high byte first, and not from the
  // estimate, so it can be smaller than the allocation. The caller must release the buffer with
  // the matcher's free functions.
  out->length = QN::ByteReader(buffer, allocated).Be16At(10);
  out->data = buffer;
  return kOk;
}

// The proprietary creators' common tail: extraction and the template of the kind.
int createProprietary(const morvex_fingerprint_image* image, const Input& base, FingerProcess* settings,
                      int kind, int maxSize, morvex_data* out) {
  // Takes the settings at entry, so they are freed on each early return as well.
  std::unique_ptr<FingerProcess> owned(settings);
  // A missing output pointer is reported ahead of a missing image. After that out is cleared, so a
  // failure leaves it empty.
  if (!out) return kOutputPointer;
  out->length = 0;
  out->data = nullptr;
  if (!image) return kInvalidParameter;
  // The caller's input carries the mode, resolution and options; only the pixels and dimensions
  // are filled in from the image.
  Input in = base;
  in.pixels = image->pixels;
  // The dimensions are unsigned, and 3,000,000,000 would turn negative as an int, so they are
  // capped before the conversion.
  in.width = static_cast<int>(std::min<uint32_t>(image->width, INT32_MAX));
  in.height = static_cast<int>(std::min<uint32_t>(image->height, INT32_MAX));
  Extraction e;
  const int rc = extract(in, owned.release(), e);
  if (rc != kOk) return rc;
  // A size of 0 or below means the default budget of 8,192 bytes.
  return handOut(*e.minutiae(), kind, maxSize > 0 ? maxSize : kDefaultBudget, out);
}

int saveBmpFile(const char* path, const GrayImage& image) {
  // An image without a BMP size gives -1, which the caller reports as a file error.
  const int64_t n = image.getBMPLength();
  if (n <= 0) return -1;
  std::vector<uint8_t> bytes(static_cast<size_t>(n), 0);
  image.saveAsBMPToMemory(bytes.data());
  return securefile::WriteAtomically(path, bytes.data(), bytes.size());
}

}  // namespace

namespace templatecreation {
namespace testing {
// An empty function removes the hook again, since extract tests it before calling.
void SetExtractionHook(ExtractionHook hook) { tHook = std::move(hook); }
}  // namespace testing
}  // namespace templatecreation

// Brings the image to the form the extractor works on and replaces it in place. The result is 0 on
// each path, so callers judge success by image and borders, and must pass borders in as null.
int adaptToProcessingMode(int mode, int resolution, GrayImage*& image, FingerprintBorders*& borders,
                          FingerProcess* settings, uint32_t options, void* adaptationArgument) {
  const int border = ImageAdaptor::getBorderSize(static_cast<int>(options));
  // Only the two preset bits get through: options 23 passes 6 on. The other bits are handled in
  // applyCreationOptions.
  settings->applyOptionFlags(static_cast<int>(options & (kOptionPresetA | kOptionPresetB)));
  if (mode == 4) settings->backgroundOffset = 400;
  // The settings have been changed by this point even when there is no image.
  if (!image) return 0;
  // Mode 6 has an adaptation of its own and returns before the resolution is looked at.
  if (mode == 6) {
    image = ImageAdaptor::adapt1000DPIImage(image, 6, borders);
    return 0;
  }
  if (resolution != 500) {
    // 8.8 fixed point, truncated toward zero.
    const int step = static_cast<int>((static_cast<int64_t>(resolution) * 256) / 500);
    // The step relates the input resolution to 500 dpi: 1,000 dpi gives 512 and 300 dpi gives 153,
    // cut from 153.6. The source image is deleted once the resized one exists, and a failed resize
    // leaves image null for the caller to notice.
    GrayImage* resized = ImageAdaptor::resizeImageBicubic(image, step);
    delete image;
    image = resized;
    if (!image) return 0;
  }
  image = ImageAdaptor::adaptImage(image, border, 6, borders, adaptationArgument);
  return 0;
}

extern "C" {

// Kind 1 with the full set of options. The two image buffers are optional and are only stored in
// the settings here.
int Morvex_CreateSearchTemplateEx2(const morvex_fingerprint_image* image, morvex_data* out, int maxSize, int mode,
                                   int resolution, uint8_t* outSkeletonImage, uint8_t* outBinaryImage,
                                   uint32_t options) {
  auto settings = std::make_unique<FingerProcess>();
  applyCreationOptions(settings.get(), mode, options, outSkeletonImage, outBinaryImage);
  if (!initialised()) return kNotInitialised;
  // A budget from 1 to 767 is refused while 768 is accepted; 0 or a negative value passes and
  // becomes the default in createProprietary.
  if ((maxSize >= 1 && maxSize <= 767) || (options & kOptionRefused)) return kInvalidParameter;
  Input in;
  in.mode = mode;
  in.resolution = resolution;
  in.options = options;
  return createProprietary(image, in, settings.release(), 1, maxSize, out);
}

// Adds a mask and preset minutiae to the search template; the size and option checks are made in
// Morvex_InternalCreateTemplateEx.
int Morvex_CreateSearchTemplateEx3(const morvex_fingerprint_image* image, const uint8_t* mask,
                                   const morvex_minutiae* minutiae, int minutiaeCount, morvex_data* out,
                                   int maxSize, int mode, int resolution, uint8_t* outSkeletonImage,
                                   uint8_t* outBinaryImage, uint32_t options) {
  return Morvex_InternalCreateTemplateEx(image, mask, minutiae, minutiaeCount, out, maxSize, mode, resolution, 1,
                                         outSkeletonImage, outBinaryImage, options);
}

int Morvex_CreateSearchTemplateEx(const morvex_fingerprint_image* image, morvex_data* out, int maxSize, int mode,
                                  int resolution) {
  // Options 0 sets neither preset and leaves cores, deltas and the background offset as the
  // settings have them.
  return Morvex_CreateSearchTemplateEx2(image, out, maxSize, mode, resolution, nullptr, nullptr, 0);
}

int Morvex_CreateSearchTemplate(const morvex_fingerprint_image* image, morvex_data* out, int mode,
                                int resolution) {
  if (!initialised()) return kNotInitialised;
  Input in;
  in.mode = mode;
  in.resolution = resolution;
  // These settings are used as constructed, without applyCreationOptions; only
  // adaptToProcessingMode still adjusts them.
  return createProprietary(image, in, new FingerProcess(), 1, kDefaultBudget, out);
}

int Morvex_CreateLimitedSearchTemplate(const morvex_fingerprint_image* image, morvex_data* out, int maxSize,
                                       int mode, int resolution) {
  if (!initialised()) return kNotInitialised;
  // The same lower limit as in Morvex_CreateSearchTemplateEx2, with 0 again meaning the default
  // budget.
  if (maxSize >= 1 && maxSize <= 767) return kInvalidParameter;
  Input in;
  in.mode = mode;
  in.resolution = resolution;
  return createProprietary(image, in, new FingerProcess(), 1, maxSize, out);
}

int Morvex_CreateTemplate(const morvex_fingerprint_image* image, morvex_data* out, int mode, int resolution) {
  if (!initialised()) return kNotInitialised;
  Input in;
  in.mode = mode;
  in.resolution = resolution;
  // Kind 0 instead of 1, with the default budget, so no size check is needed.
  return createProprietary(image, in, new FingerProcess(), 0, kDefaultBudget, out);
}

int Morvex_CreateTemplateEx(const morvex_fingerprint_image* image, morvex_data* out, int maxSize, int mode,
                            int resolution) {
  return Morvex_CreateTemplateEx2(image, out, maxSize, mode, resolution, nullptr, nullptr, 0);
}

int Morvex_CreateTemplateEx2(const morvex_fingerprint_image* image, morvex_data* out, int maxSize, int mode,
                             int resolution, uint8_t* outSkeletonImage, uint8_t* outBinaryImage,
                             uint32_t options) {
  auto settings = std::make_unique<FingerProcess>();
  applyCreationOptions(settings.get(), mode, options, outSkeletonImage, outBinaryImage);
  if (!initialised()) return kNotInitialised;
  // Kind 0 accepts budgets from 200 bytes, where kind 1 needs 768.
  if ((maxSize >= 1 && maxSize <= 199) || (options & kOptionRefused)) return kInvalidParameter;
  Input in;
  in.mode = mode;
  in.resolution = resolution;
  in.options = options;
  return createProprietary(image, in, settings.release(), 0, maxSize, out);
}

int Morvex_InternalCreateTemplate(const morvex_fingerprint_image* image, morvex_data* out, int kind,
                                  FingerProcess* settings, int maxSize, int mode, int resolution,
                                  void* adaptationArgument, uint32_t options, uint8_t* scratch) {
  // Takes ownership of the caller's settings, which are therefore freed even when a check below
  // refuses the call.
  std::unique_ptr<FingerProcess> owned(settings);
  if (!initialised()) return kNotInitialised;
  // The lower limit depends on the kind; a kind other than 0 or 1 has none here.
  if (maxSize > 0 && ((kind == 1 && maxSize < 768) || (kind == 0 && maxSize < 200))) return kInvalidParameter;
  if (options & kOptionRefused) return kInvalidParameter;
  // Only settings made here get applyCreationOptions. A caller that passes its own must have set
  // the mode and option fields already, though the preset bits are still applied during
  // adaptation.
  if (!owned) {
    owned = std::make_unique<FingerProcess>();
    applyCreationOptions(owned.get(), mode, options, nullptr, nullptr);
  }
  Input in;
  in.mode = mode;
  in.resolution = resolution;
  in.options = options;
  in.adaptationArgument = adaptationArgument;
  in.scratch = scratch;
  return createProprietary(image, in, owned.release(), kind, maxSize, out);
}

// The common route for templates with a mask or preset minutiae, for either kind. Both take effect
// only at 500 dpi, as extract decides.
int Morvex_InternalCreateTemplateEx(const morvex_fingerprint_image* image, const uint8_t* mask,
                                    const morvex_minutiae* minutiae, int minutiaeCount, morvex_data* out,
                                    int maxSize, int mode, int resolution, int kind, uint8_t* outSkeletonImage,
                                    uint8_t* outBinaryImage, uint32_t options) {
  auto settings = std::make_unique<FingerProcess>();
  applyCreationOptions(settings.get(), mode, options, outSkeletonImage, outBinaryImage);
  if (!initialised()) return kNotInitialised;
  if (maxSize > 0 && ((kind == 1 && maxSize < 768) || (kind == 0 && maxSize < 200))) return kInvalidParameter;
  if (options & kOptionRefused) return kInvalidParameter;
  Input in;
  in.mode = mode;
  in.resolution = resolution;
  in.options = options;
  in.mask = mask;
  in.minutiae = minutiae;
  in.minutiaeCount = minutiaeCount;
  return createProprietary(image, in, settings.release(), kind, maxSize, out);
}

// Runs a whole extraction with classification switched on and reads the class from the settings
// the extractor holds; the template itself is discarded. patternClass is written only on success.
int Morvex_GetIAFISClass(const morvex_fingerprint_image* image, int mode, int resolution, int* patternClass) {
  if (!initialised()) return kNotInitialised;
  if (!image || !patternClass) return kInvalidParameter;
  auto settings = std::make_unique<FingerProcess>();
  settings->classify = 1;
  settings->coresAndDeltas = 0;
  // Fills the first three members, pixels, width and height; the rest keep their defaults.
  Input in{image->pixels, static_cast<int>(std::min<uint32_t>(image->width, INT32_MAX)),
           static_cast<int>(std::min<uint32_t>(image->height, INT32_MAX))};
  in.mode = mode;
  in.resolution = resolution;
  Extraction e;
  const int rc = extract(in, settings.release(), e);
  if (rc != kOk) return rc;
  *patternClass = e.settings()->fingerClass;
  return kOk;
}

int Morvex_GetPlacementScore(const morvex_fingerprint_image* image, int mode, int resolution, int* score) {
  if (!initialised()) return kNotInitialised;
  if (!image || !score) return kInvalidParameter;
  auto settings = std::make_unique<FingerProcess>();
  // Turns on the placement result, which is read from the settings after the extraction in the
  // same way as the pattern class.
  settings->placementMode = 1;
  settings->coresAndDeltas = 0;
  Input in{image->pixels, static_cast<int>(std::min<uint32_t>(image->width, INT32_MAX)),
           static_cast<int>(std::min<uint32_t>(image->height, INT32_MAX))};
  in.mode = mode;
  in.resolution = resolution;
  // Preset A reaches the settings through adaptToProcessingMode, since applyCreationOptions is not
  // called here.
  in.options = kOptionPresetA;
  Extraction e;
  const int rc = extract(in, settings.release(), e);
  if (rc != kOk) return rc;
  *score = e.settings()->placementScore;
  return kOk;
}

int ANSI_CreateTemplate(int width, int height, const uint8_t* pixels, uint8_t* output, uint32_t* size) {
  // Same as ANSI_CreateTemplate2 at 500 dpi; both ask for record type 2 in mode 0 and pass no file
  // paths.
  return createTemplate_internal(2, width, height, 0, 500, pixels, nullptr, output, size, nullptr, nullptr,
                                 nullptr);
}

int ANSI_CreateTemplate2(int width, int height, const uint8_t* pixels, int resolution, uint8_t* output,
                         uint32_t* size) {
  return createTemplate_internal(2, width, height, 0, resolution, pixels, nullptr, output, size, nullptr, nullptr,
                                 nullptr);
}

int ANSI_CreateTemplateEx() { return 1123; }

}  // extern "C"

namespace {

// Sides from 90 to 1,800 pixels are accepted, both ends included, so 89 is too small and 1,801 too
// big. The initialisation check comes first, so its code hides the other errors.
int checkImage(int width, int height, const uint8_t* pixels) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!pixels) return kAnsiNull;
  if (width < 90 || height < 90) return kImageTooSmall;
  if (width > 1800 || height > 1800) return kImageTooBig;
  return kOk;
}

}  // namespace

// Extracts the image, writes a proprietary template of kind 1, loads it again as a view and writes
// that view as a record of the requested type. Matcher errors on the way are turned into the ANSI
// codes.
int createTemplate_internalEx2(int type, int width, int height, int mode, int resolution, void* adaptationArgument,
                               int quality, int position, int attribute, int settingValue, const uint8_t* pixels,
                               void* /*ignored*/, uint8_t* output, uint32_t* size, uint8_t* outSkeletonImage,
                               uint8_t* outBinaryImage, int* blocksX, int* blocksY, uint8_t* orientationMap,
                               uint8_t* foregroundMap, uint32_t options) {
  const int checked = checkImage(width, height, pixels);
  if (checked != kOk) return checked;
  if (!size) return kAnsiNull;
  auto settings = std::make_unique<FingerProcess>();
  applyCreationOptions(settings.get(), mode, options, outSkeletonImage, outBinaryImage);
  // Values outside 1 to 255 leave the settings' own limit in place.
  if (settingValue >= 1 && settingValue <= 255) settings->maxMinutiae = settingValue;
  // On entry the two counts say how large the caller's maps are; on return they hold the
  // dimensions needed. If 40 x 50 blocks are needed and 40 x 40 are offered, the maps are not
  // filled but the record is still created.
  if (blocksX && blocksY) {
    int bx = 0, by = 0;
    FingerProcess::getBlockDimensions(width, height, &bx, &by);
    if (*blocksX >= bx && *blocksY >= by) {
      settings->outBlocksX = bx;
      settings->outBlocksY = by;
      settings->outOrientationMap = orientationMap;
      settings->outForegroundMap = foregroundMap;
    }
    *blocksX = bx;
    *blocksY = by;
  }
  // The final true asks GrayImage for a copy of the pixels, unlike the proprietary creators.
  Input in{pixels, width, height, true};
  in.mode = mode;
  in.resolution = resolution;
  in.options = options;
  in.adaptationArgument = adaptationArgument;
  Extraction e;
  if (extract(in, settings.release(), e) != kOk) return kAnsiMemory;
  // The template is written and reopened so that the view carries its encoded ridge block.
  morvex_data tpl{0, nullptr};
  if (handOut(*e.minutiae(), 1, kDefaultBudget, &tpl) != kOk) return kAnsiMemory;
  // Declared before record, so the template bytes are freed only after the record and its view are
  // gone.
  std::unique_ptr<uint8_t, void (*)(uint8_t*)> hold(tpl.data, [](uint8_t* p) { Morvex_Free(p); });
  Minutiae* m = Minutiae::loadFromMemory(tpl.data, tpl.length, Minutiae::kLoadRidgeBlock, 1);
  if (!m) return kAnsiMemory;
  // A quality of 0 or below means none was given, and the loaded template's own value is used.
  const uint8_t q = static_cast<uint8_t>(quality > 0 ? quality : m->getFingerQuality());
  UserRecord record;
  record.addFingerView(new FingerView(m, static_cast<uint8_t>(position), static_cast<uint8_t>(attribute), q, true));
  // The record states 500 dpi whatever resolution came in, because the adaptation has already
  // rescaled the image.
  record.getHeader().setXResolution(kResolution500);
  record.getHeader().setYResolution(kResolution500);
  return writeRecord(record, type, output, size) == 0 ? kOk : kAnsiMemory;
}

int createTemplate_internal(int type, int width, int height, int mode, int resolution, const uint8_t* pixels,
                            void* ignored, uint8_t* output, uint32_t* size, const char* skeletonPath,
                            const char* binaryPath, const char* drawingPath) {
  // The three zeros leave quality to be measured and set position and attribute to 0.
  return createTemplate_internalEx(type, width, height, mode, resolution, 0, 0, 0, pixels, ignored, output, size,
                                   skeletonPath, binaryPath, drawingPath);
}

// Wraps createTemplate_internalEx2 with up to three optional files: the skeleton, the binary image
// and a drawing of the minutiae. A null path skips its file.
int createTemplate_internalEx(int type, int width, int height, int mode, int resolution, int quality,
                              int position, int attribute, const uint8_t* pixels, void* ignored, uint8_t* output,
                              uint32_t* size, const char* skeletonPath, const char* binaryPath,
                              const char* drawingPath) {
  // Tested here as well as in the inner call, so that no image is allocated from dimensions that
  // would be refused.
  const int checked = checkImage(width, height, pixels);
  if (checked != kOk) return checked;
  const size_t n = static_cast<size_t>(width) * height;
  std::unique_ptr<GrayImage> skeleton(skeletonPath ? new GrayImage(width, height) : nullptr);
  std::unique_ptr<GrayImage> binary(binaryPath ? new GrayImage(width, height) : nullptr);
  // Cleared because the images are saved even when the extraction stops before filling them.
  if (skeleton) std::memset(skeleton->getImageArray(), 0, n);
  if (binary) std::memset(binary->getImageArray(), 0, n);
  const int rc = createTemplate_internalEx2(
      type, width, height, mode, resolution, nullptr, quality, position, attribute, 255, pixels, ignored, output,
      size, skeleton ? skeleton->getImageArray() : nullptr, binary ? binary->getImageArray() : nullptr, nullptr,
      nullptr, nullptr, nullptr, kOptionPresetA);
  // Both images are saved before rc is examined, so a failed creation still produces them, and a
  // file error is returned in place of rc.
  if (skeleton && saveBmpFile(skeletonPath, *skeleton) != 0) return kAnsiFileIO;
  if (binary && saveBmpFile(binaryPath, *binary) != 0) return kAnsiFileIO;
  // The drawing needs a finished record, so it is made only after success.
  if (rc != kOk || !drawingPath) return rc;
  uint32_t length = 0;
  // Called without a buffer to learn the BMP size; 0 means it could not be drawn. The second call
  // below fills a buffer of that size.
  drawMinutiae_internal(output, *size, width, height, pixels, nullptr, &length);
  if (length == 0) return kAnsiFileIO;
  std::vector<uint8_t> bmp(length);
  if (drawMinutiae_internal(output, *size, width, height, pixels, bmp.data(), &length) != kOk ||
      securefile::WriteAtomically(drawingPath, bmp.data(), length) != 0)
    return kAnsiFileIO;
  return kOk;
}

// The variant without files: the same defaults as createTemplate_internal, with all three paths
// null.
int createTemplate_internal2(int type, int width, int height, int mode, int resolution, const uint8_t* pixels,
                             void* ignored, uint8_t* output, uint32_t* size) {
  return createTemplate_internalEx(type, width, height, mode, resolution, 0, 0, 0, pixels, ignored, output, size,
                                   nullptr, nullptr, nullptr);
}
