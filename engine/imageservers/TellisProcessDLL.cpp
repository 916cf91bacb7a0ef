/*
 * Turns the four raw planes of a capture into scaled, corrected planes, a spoof score and a
 * template, and compares templates. The heavy work is done behind tellisproc::Current(); the code
 * here checks arguments, lays out buffers and converts results. Init supplies the diagnostics
 * record and has the scale images made that ScaleAndCorrectImages later takes. The corrected
 * planes and masks of that step are the input of PreProcess. Several of the calls underneath
 * report success as 0, while the stages here return 1 for success.
 */
#include "engine/imageservers/TellisProcessDLL.h"

#include <cstring>
#include <new>

#include "engine/formation/QFXPreProcAPI.h"
#include "engine/imageservers/ProcDataBinWriter.h"
#include "engine/imageservers/TellisPD.h"
#include "engine/imageservers/TellisProcessSeam.h"
#include "engine/runtime/ByteReader.h"
#include "engine/spoof/ProcINT16Imp.h"

namespace {

constexpr uint32_t kPlanes = 4;
constexpr uint32_t kColourValues = 12;
constexpr uint32_t kFeatureCount = 887;
// Diagnostics fields of the three stages.
constexpr uint32_t kDiagScale = 64, kDiagPreProcess = 66, kDiagExtract = 68;

}  // namespace

TellisProcessDLL::~TellisProcessDLL() { tellisproc::Current().DestroyCDCorrection(); }

// Writes elapsed milliseconds as 16 bits at a byte offset of the diagnostics record, so a stage of
// up to 32767 ms can be represented. Without a record the timing is dropped.
void TellisProcessDLL::StoreTime(uint32_t offset, uint64_t started) {
  if (m_pDiag == nullptr) return;
  const int16_t ms = static_cast<int16_t>(tellisproc::Current().NowMs() - started);
  std::memcpy(reinterpret_cast<unsigned char*>(m_pDiag) + offset, &ms, sizeof ms);
}

int TellisProcessDLL::Init(uint32_t width, uint32_t height, uint32_t flatFieldPlanes, int dropLast,
                           char* calibration, uint16_t* scaleImages, uint32_t* outA,
                           uint32_t* outB) {
  tellisproc::Seam& seam = tellisproc::Current();
  seam.SetScoreTransformTable(3);  // the Tellis line at full size
  m_pDiag = seam.Diagnostics(m_pInstance);
  // CreateScaleImages gives 0 on success, and the comparison turns that into 1.
  return seam.CreateScaleImages(width, height, flatFieldPlanes, dropLast, calibration, scaleImages,
                                outA, outB) == 0;
}

int TellisProcessDLL::IsLatent(unsigned char*, uint32_t, uint32_t, unsigned char*) { return 0; }

int TellisProcessDLL::CreateMask(unsigned char* frameA, unsigned char* frameB, unsigned char* mask,
                                 uint32_t width, uint32_t height, int threshold) {
  tellisproc::Current().MakeMask(frameA, frameB, mask, static_cast<int>(width),
                                 static_cast<int>(height), threshold);
  return 1;
}

int TellisProcessDLL::FilterMask(unsigned char* in, unsigned char* out, uint32_t width,
                                 uint32_t height, uint32_t factor, uint32_t& count) {
  return static_cast<int>(tellisproc::Current().FilterMask(in, out, width, height, factor, &count));
}

int TellisProcessDLL::BorderMask(unsigned char* mask, uint32_t width, uint32_t height,
                                 uint32_t border) {
  if (mask == nullptr) return 1;
  // Widened to 64 bits so that 2 * b and the row offsets cannot wrap.
  const uint64_t w = width, h = height, b = border;
  if (2 * b >= h) {
    // The borders meet: the first 2b rows, but never past the mask.
    std::memset(mask, 0, static_cast<size_t>((2 * b < h ? 2 * b : h) * w));
    return 1;
  }
  std::memset(mask, 0, static_cast<size_t>(b * w));
  std::memset(mask + (h - b) * w, 0, static_cast<size_t>(b * w));
  // With a border of 8 and a width of 5, side is 5 and each memset clears the whole row; without
  // the cap, row + (w - side) would point before the row.
  const uint64_t side = b < w ? b : w;  // never past a row's end
  for (uint64_t y = b; y < h - b; ++y) {
    unsigned char* row = mask + y * w;
    std::memset(row, 0, static_cast<size_t>(side));
    std::memset(row + (w - side), 0, static_cast<size_t>(side));
  }
  return 1;
}

int TellisProcessDLL::Create_Static_Mask(unsigned char* mask, uint32_t width, uint32_t height) {
  // The ellipse depends on the size alone, so an object without provider and without PD_Init will
  // do.
  TellisPD pd(nullptr);
  pd.Create_Static_Mask(mask, width, height);
  return 1;
}

// Returns the position after the copied bytes, so that calls can be chained through a buffer, or
// nullptr when the reader refuses to copy n bytes.
const unsigned char* TellisProcessDLL::Unpack(void* destination, const unsigned char* source,
                                              size_t available, uint32_t n) {
  QN::ByteReader in(source, available);
  return in.Copy(destination, n) ? source + n : nullptr;
}

int TellisProcessDLL::ScaleAndCorrectImages(unsigned char* raw, uint32_t width, uint32_t height,
                                            unsigned char* corrected, unsigned char* nativeMask,
                                            uint32_t procWidth, uint32_t procHeight, uint32_t dpi,
                                            unsigned char* scaledMask,
                                            _K600_SPOOF_METRICS_V2* metrics,
                                            uint16_t* scaleImages) {
  tellisproc::Seam& seam = tellisproc::Current();
  const uint64_t started = seam.NowMs();
  IQFXPreProcAPI* preproc = seam.GetPreProc();
  // No preprocessor: leave before anything is written, the stage time included.
  if (preproc == nullptr) return 0;
  // Initialises the preprocessor with the present nativeMask, scales that mask and filters the
  // result in place. It returns the filtered area and has to run again whenever nativeMask
  // changes.
  auto scaleMask = [&]() {
    preproc->PreProc_Init(width, height, nativeMask, kPlanes, dpi, 500, 3);
    preproc->PreProc_CBRRF(nativeMask, width, height, scaledMask, procWidth, procHeight);
    uint32_t area = 0;
    seam.FilterMask(scaledMask, scaledMask, procWidth, procHeight, 4, &area);
    return area;
  };
  // The fallback overwrites the caller's nativeMask, so the correction below and any later stage
  // given that buffer work with the ellipse. The area of the second run is not tested.
  if (scaleMask() < kMinMaskArea) {
    // Too little finger after scaling: the static ellipse instead of failing.
    Create_Static_Mask(nativeMask, width, height);
    scaleMask();
  }
  // Comes after the last scaleMask call, which rewrites scaledMask and would undo the cleared
  // border.
  BorderMask(scaledMask, procWidth, procHeight, 8);
  const uint64_t rawPlane = uint64_t{width} * height;
  // Planes lie back to back, at native size in raw and at processing size in corrected. For 624 x
  // 400 a raw plane is 249600 bytes, and plane 3 starts at byte 748800.
  const uint64_t procPlane = uint64_t{procWidth} * procHeight;
  bool result = false;
  for (uint32_t p = 0; p < kPlanes; ++p) {
    result = ScaleAndCorrectSingle(raw + p * rawPlane, width, height, corrected + p * procPlane,
                                   procWidth, procHeight, nativeMask, p, preproc, metrics,
                                   scaleImages);
    // The first plane that fails ends the loop, but the preprocessor is still destroyed and the
    // time stored.
    if (!result) break;
  }
  seam.DestroyPreProc();
  StoreTime(kDiagScale, started);
  return result ? 1 : 0;
}

bool TellisProcessDLL::ScaleAndCorrectSingle(unsigned char* raw, uint32_t width, uint32_t height,
                                             unsigned char* corrected, uint32_t procWidth,
                                             uint32_t procHeight, unsigned char* nativeMask,
                                             uint32_t plane, IQFXPreProcAPI* preproc,
                                             _K600_SPOOF_METRICS_V2* metrics,
                                             uint16_t* scaleImages) {
  if (preproc == nullptr) return false;
  // Planes 0 to 2 need both metrics and scaleImages. Mind the two similar names: PreProc_CBRFF
  // takes the scale image and header, PreProc_CBRRF at the end takes neither.
  if (plane <= 2) {
    if (metrics == nullptr || scaleImages == nullptr) return false;
    // Cleared before the correction, so a plane that fails does not keep the metrics of an earlier
    // capture.
    TellisSpoofRecord::ClearPlane(metrics, plane);
    unsigned short header[3];
    TellisSpoofRecord::ReadGrayPatch(metrics, header);
    // scaleImages is a uint16_t pointer, so the plane offset counts pixels and not bytes.
    const int r = preproc->PreProc_CBRFF(raw, nativeMask, width, height,
                                         scaleImages + uint64_t{width} * height * plane, header,
                                         corrected, procWidth, procHeight);
    if (r != 0) return false;
    TellisSpoofRecord::StorePlane(preproc, metrics, plane);
    return true;
  }
  // The TIR plane: no flat field, no metrics.
  return preproc->PreProc_CBRRF(raw, width, height, corrected, procWidth, procHeight) == 0;
}

int TellisProcessDLL::PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t,
                                 unsigned char*, int*, uint16_t) {
  return 0;
}

// Gathers the buffers, calibration and model for the spoof pipeline and runs it. The score is
// written only on success; on failure the caller's variable keeps its value.
int TellisProcessDLL::PreProcess(unsigned char* raw, unsigned char* nativeMask, uint32_t width,
                                 uint32_t height, unsigned char* corrected,
                                 unsigned char* scaledMask, uint32_t procWidth,
                                 uint32_t procHeight, uint32_t, unsigned char* processed,
                                 int& score, uint16_t spoofModel,
                                 _K600_INTERFACE_CALIBRATION_TYPE* calibration,
                                 _K600_INTERFACE_CONFIGURATION_TYPE* configuration,
                                 unsigned char* modelFile, unsigned char* features,
                                 int modelSize) {
  tellisproc::Seam& seam = tellisproc::Current();
  const uint64_t started = seam.NowMs();
  if (calibration == nullptr || configuration == nullptr) return false;
  ProcData* data = new (std::nothrow) ProcData;
  eSpoofData* spoof = new (std::nothrow) eSpoofData;
  SpoofModelSet models;
  // Every exit after the allocations has to call this. It also copes with a failed allocation,
  // since deleting a null pointer does nothing.
  auto release = [&]() {
    delete data;
    delete spoof;
    models.Release();
  };
  // The comma runs release() first and then returns false.
  if (data == nullptr || spoof == nullptr) return release(), false;

  data->width = static_cast<int32_t>(width);
  data->height = static_cast<int32_t>(height);
  data->planeCount = kPlanes;
  data->levelCount = 3;
  data->nativeDpi = configuration->Native_DPI;
  // ProcData is given the caller's buffers by pointer, and they have to stay valid until the
  // pipeline and the dump are done.
  data->rawPlanes = raw;
  data->rawMask = nativeMask;
  data->procWidth = static_cast<int32_t>(procWidth);
  data->procHeight = static_cast<int32_t>(procHeight);
  data->imageStack = corrected;
  data->procMask = scaledMask;
  data->compositeImage = processed;
  data->excludedPlane = -1;
  data->secondPlaneIndex = -1;
  data->maskLevelImages = 0;
  data->reserved0 = 0;
  data->procWidthAgain = static_cast<int32_t>(procWidth);
  data->procHeightAgain = static_cast<int32_t>(procHeight);
  data->reserved1 = 2;
  data->reservedByte = 0;
  // spoofModel acts here as a switch only. Even with 0 the model file must still be readable, or
  // the call fails further down.
  data->spoofEnabled = spoofModel != 0;

  QN::ByteReader cal(calibration, sizeof *calibration);
  cal.Seek(kColorCalOffset);
  const unsigned char* mark = cal.Span(8);
  unsigned char colourCal[kColourValues];
  // Twelve little-endian 16-bit values follow the 8-byte mark, and the low byte of each is kept:
  // 0x0134 becomes 0x34. The signed 16-bit calibration values come right after, so the order of
  // the two loops is fixed.
  for (unsigned char& v : colourCal) v = static_cast<unsigned char>(cal.Le16());
  for (int32_t& v : data->calibrationValues) v = static_cast<int16_t>(cal.Le16());
  // Ok() is tested once for all the reads above and comes first, so mark is compared only after
  // they have succeeded.
  if (!cal.Ok() || std::memcmp(mark, "COLORCAL", 8) != 0) return release(), false;
  data->colourCalPresent = true;
  // Points to a local array, which is valid because data is used and deleted within this call.
  data->colourCal = colourCal;
  data->colourCalLength = kColourValues;
  data->exposures[0] = configuration->State1_Exposure;
  data->exposures[1] = configuration->State2_Exposure;
  data->exposures[2] = configuration->State3_Exposure;
  data->exposures[3] = configuration->State4_Exposure;
  data->spoofModelFile = modelFile;
  data->qualityMapEnabled = false;
  data->qualityMap = nullptr;

  if (features == nullptr) return release(), false;
  // The caller's buffer must hold 887 floats, 3548 bytes, and be aligned for float, as it is used
  // through a float pointer below.
  std::memset(features, 0, kFeatureCount * sizeof(float));
  spoof->features = reinterpret_cast<float*>(features);
  spoof->featureCount = kFeatureCount;
  spoof->rawScore = -1.0f;

  // The reader checks the size of three sections before it copies anything.
  if (modelSize < 0 ||
      ReadTellisSpoofModel(modelFile, static_cast<uint64_t>(modelSize), models) != 0)
    return release(), false;
  // Borrowed from models, so models.Release() must wait until the pipeline and the dump no longer
  // need them.
  spoof->models = models.models;
  spoof->modelLength = models.modelLength;
  spoof->scoreTables = models.tables;
  spoof->tableLength = static_cast<int32_t>(models.tableLength);
  spoof->score = 0;

  if (seam.RunSpoofPipeline(data, spoof, configuration->Native_DPI, width, height, procWidth,
                            procHeight) != 0)
    return release(), false;

  ProcDataBinWriter writer;
  if (writer.IsProcDataRequested()) writer.WriteData(ProcDataBinWriter::kDumpName, data, spoof);

  // Has to be read before release() deletes spoof.
  score = spoof->score;
  StoreTime(kDiagPreProcess, started);
  release();
  return true;
}

int TellisProcessDLL::ExtractTemplate(unsigned char* image, uint32_t width, uint32_t height,
                                      unsigned char*, unsigned char* templ, uint32_t& size) {
  tellisproc::Seam& seam = tellisproc::Current();
  const uint64_t started = seam.NowMs();
  uint32_t extracted = 0, second = 0;
  const int ok = seam.Extract(width, height, image, templ, &extracted, &second);
  StoreTime(kDiagExtract, started);
  // Set on failure as well, and then 0 if Extract wrote no size. The incoming value of size is not
  // read.
  size = extracted;
  return ok == 1;
}

// The return value tells whether the seam's Match gave 1. The score goes out separately and no
// threshold is applied here, so the caller decides what counts as a match.
int TellisProcessDLL::Match(unsigned char* probe, uint32_t probeSize, unsigned char* gallery,
                            uint32_t gallerySize, uint32_t* score) {
  int calibrated = 0, second = 0;
  const int ok = tellisproc::Current().Match(probe, probeSize, gallery, gallerySize, &calibrated,
                                             &second);
  if (score != nullptr) *score = static_cast<uint32_t>(calibrated);
  return ok == 1;
}

int TellisProcessDLL::DetectBarcode(unsigned char*, unsigned char*, unsigned char*, unsigned char*,
                                    uint32_t, uint32_t, void*, uint32_t* size) {
  // The size is zeroed so that a caller reading it sees an empty result along with the 0 returned.
  if (size != nullptr) *size = 0;
  return 0;
}
