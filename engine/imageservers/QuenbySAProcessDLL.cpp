/*
 * Prepares, scores and matches finger images for one sensor line, using the correction, colour,
 * mask, spoof and matcher libraries. Init comes first: it sets up the correction interface, turns
 * the calibration record into two factors and takes over the optional spoof model. After that the
 * image steps run on two planes stored back to back, from mask and scaling through PreProcess to
 * template extraction and matching. PreProcess relies on the factors and model buffers that Init
 * left in the object. Results are 1 or 0, where some steps give 1 even when they had nothing to
 * work on.
 */
#include "engine/imageservers/QuenbySAProcessDLL.h"

#include <cstring>

#include "engine/formation/IsLatent.h"
#include "engine/formation/MaskGenerationINT16.h"
#include "engine/formation/QFXCDCorrectionAPI.h"
#include "engine/imgmath/QFXHeap.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/spoof/ProcMINT16Imp.h"
#include "engine/spoof/QFXColorTransformINT16.h"
#include "engine/spoof/QFXESpoofPredictINT16.h"

namespace {
// While this is set, PreProcess neither fetches nor destroys the real pipeline.
uint32_t (*g_pipeline)(ProcDataM*, eSpoofData*) = nullptr;
constexpr int kR6XScoreTable = 1;
// The native plane count has to agree with the two entries of calFactor, since both go to the
// colour transform together.
constexpr uint32_t kNativePlanes = 2, kLevels = 3;
}  // namespace

// The hook is one global without a lock, so it affects all objects and should be set before any
// PreProcess runs.
void quenbysa::testing::SetPipeline(uint32_t (*process)(ProcDataM*, eSpoofData*)) { g_pipeline = process; }

// Only the number of set bits in 7..4 counts, not their position, so 0x10 and 0x80 both give 2.0.
// For 0x35 two high bits give 4 and the low bits give 1 + 5/16, so the factor is 5.25.
float QuenbySAProcessDLL::GainFactor(uint32_t g) {
  const int doublings = ((g >> 7) & 1) + ((g >> 6) & 1) + ((g >> 5) & 1) + ((g >> 4) & 1);
  return static_cast<float>(1 << doublings) * (1.0f + static_cast<float>(g & 15) / 16.0f);
}

// The correction interface and the colour transform are released through calls that take no
// object, so this ends them for the whole process and not just for one holder.
QuenbySAProcessDLL::~QuenbySAProcessDLL() {
  DestroyQFXCDCorrectionAPI();
  cdApi = nullptr;
  ReleaseSpoofModelBuffers();
  QFXColorTransformINT16::ReleaseMem();
}

// The steps are ordered so that a null calibration still leaves score table and correction set up,
// although the result is 0. Without a model the result is 1, and PreProcess then works only with a
// spoof selector of 0.
int QuenbySAProcessDLL::Init(uint32_t width, uint32_t height, int* distortion, const EEPROM_SA_Cal_Format_Type* cal,
                             unsigned char* model, uint32_t modelSize, uint32_t& version) {
  TarnicV2_SetScoreTransformTable(kR6XScoreTable);
  cdApi = GetQFXCDCorrectionAPI();
  // A failed correction set-up shows later as uncorrected (cleared) planes.
  if (cdApi != nullptr) cdApi->CDInit(static_cast<int>(width), static_cast<int>(height), distortion);
  if (cal == nullptr) return 0;
  // Entry 0 of the calibration arrays is not used. A gain code of 0x13 with an exposure of 100
  // gives 2 * (1 + 3/16) * 100 = 237.5. PreProcess builds its capture factors by the same formula,
  // so the two can be compared.
  calFactor[0] = GainFactor(cal->Gain_Codes[1]) * static_cast<float>(cal->Exposure[1]);
  calFactor[1] = GainFactor(cal->Gain_Codes[2]) * static_cast<float>(cal->Exposure[2]);
  QFXColorTransformINT16::Initialize(cal->Color_Cal, sizeof cal->Color_Cal, kNativePlanes, calFactor);
  if (model != nullptr && modelSize != 0) {
    if (!ParseSpoofModel(model, modelSize, version)) {
      ReleaseSpoofModelBuffers();
      return 0;
    }
  }
  return 1;
}

// The old model is dropped before the new one is read, so a refused image leaves no model at all.
// The version is written only on success.
bool QuenbySAProcessDLL::ParseSpoofModel(unsigned char* model, uint32_t size, uint32_t& version) {
  ReleaseSpoofModelBuffers();
  // The spoof core's reader checks the image size against the headers before any CRC or copy.
  SpoofModelSet set;
  if (ReadQuenbySASpoofModel(model, size, set) != 0) return false;
  models = set.models;
  scoreTables = set.tables;
  modelLength = set.modelLength;
  tableLength = set.tableLength;
  version = set.version;
  set.models = set.tables = nullptr;  // the buffers are this object's now
  return true;
}

// Pointers and lengths are reset together, which lets Init, ParseSpoofModel and the destructor
// call this repeatedly.
void QuenbySAProcessDLL::ReleaseSpoofModelBuffers() {
  if (models != nullptr) {
    QFX::FreeBuffer(models);
    models = nullptr;
    modelLength = 0;
  }
  if (scoreTables != nullptr) {
    QFX::FreeBuffer(scoreTables);
    scoreTables = nullptr;
    tableLength = 0;
  }
}

// A result of 0 means either not latent or no planes. The score is not passed on.
int QuenbySAProcessDLL::IsLatent(unsigned char* planes, uint32_t w, uint32_t h, unsigned char* mask) {
  if (planes == nullptr) return 0;
  int score = -1;
  bool latent = false;
  ::IsLatent(planes, planes + static_cast<size_t>(w) * h, mask, w, h, &score, &latent);
  return latent ? 1 : 0;
}

// The second plane is found w * h bytes after the first, so the separate second pointer and the
// threshold are ignored. With null planes the mask stays unwritten and the result is still 1.
int QuenbySAProcessDLL::CreateMask(unsigned char* planes, unsigned char*, unsigned char* mask, uint32_t w, uint32_t h,
                                   int) {
  if (planes == nullptr) return 1;
  MakeR66MaskINT16(planes, planes + static_cast<size_t>(w) * h, mask, static_cast<int>(w), static_cast<int>(h));
  return 1;
}

int QuenbySAProcessDLL::CreateStaticMask(unsigned char* mask, uint32_t w, uint32_t h) {
  // The helper reports success as 0, which is turned round here to this class's 1.
  return MakeR66StaticMaskINT16(mask, static_cast<int>(w), static_cast<int>(h)) == 0 ? 1 : 0;
}

int QuenbySAProcessDLL::CreateScaledMask(unsigned char* mask, unsigned char* scaledMask, uint32_t w, uint32_t h,
                                         uint32_t W, uint32_t H) {
  if (scaledMask == nullptr) return 1;
  // Clearing first means that a missing mask or correction interface yields an all-zero scaled
  // mask, not old contents.
  std::memset(scaledMask, 0, static_cast<size_t>(W) * H);
  if (cdApi != nullptr && mask != nullptr) {
    cdApi->CDProcessMask(mask, static_cast<int>(w), static_cast<int>(h), scaledMask, static_cast<int>(W),
                         static_cast<int>(H));
  }
  return 1;
}

// The output needs room for four planes of W * H bytes. For 100 x 50 a plane is 5000 bytes, 20000
// are cleared, and the correction's second output starts at byte 10000.
int QuenbySAProcessDLL::ScaleAndCorrectImages(unsigned char* planes, uint32_t w, uint32_t h, unsigned char* out,
                                              unsigned char*, uint32_t W, uint32_t H) {
  if (out == nullptr) return 1;
  const size_t plane = static_cast<size_t>(W) * H;
  std::memset(out, 0, 4 * plane);
  if (cdApi != nullptr && planes != nullptr) {
    cdApi->CDProcess(planes, static_cast<int>(w), static_cast<int>(h), static_cast<int>(kNativePlanes), out,
                     out + 2 * plane, static_cast<int>(W), static_cast<int>(H));
  }
  return 1;
}

// This form does no work on this line and leaves its arguments untouched.
int QuenbySAProcessDLL::ScaleAndCorrectImages(unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char*,
                                              uint32_t, uint32_t, uint32_t, unsigned char*, _K600_SPOOF_METRICS_V2*,
                                              uint16_t*) {
  return 0;
}

int QuenbySAProcessDLL::PreProcess(unsigned char* planes, unsigned char* mask, uint32_t w, uint32_t h, uint32_t n,
                                   unsigned char* scaledPlanes, unsigned char* scaledMask, uint32_t W, uint32_t H,
                                   uint32_t scaledCount, unsigned char* composite, uint16_t spoofSelector,
                                   _K600_INTERFACE_CONFIGURATION_TYPE* config, unsigned char* featureVectors,
                                   uint32_t& featureCount, float* rawScore, int* score) {
  // Scoring needs both buffers; with selector 0 the composite can be made without a model.
  if (spoofSelector != 0 && (models == nullptr || scoreTables == nullptr)) return 0;
  if (config == nullptr) return 0;
  // The Dark_Exposure fields are read as gain codes here. The array is local, so the pipeline may
  // use captureFactors only during the call.
  const float capture[2] = {GainFactor(config->State1_Dark_Exposure) * static_cast<float>(config->State1_Exposure),
                            GainFactor(config->State2_Dark_Exposure) * static_cast<float>(config->State2_Exposure)};
  ProcDataM data;
  data.width = w;
  data.height = h;
  data.planeCount = n;
  data.levelCount = kLevels;
  data.rawPlanes = planes;
  data.rawMask = mask;
  data.procWidth = W;
  data.procHeight = H;
  data.stackPlaneCount = scaledCount;
  data.imageStack = scaledPlanes;
  data.procMask = scaledMask;
  data.compositeImage = composite;
  data.spoofEnabled = spoofSelector != 0;
  data.glueFlag = true;
  data.calibrationFactors = calFactor;
  data.captureFactors = capture;
  data.models = models;

  eSpoofData spoof;
  // The feature buffer is used as floats, so the caller must supply it with float alignment.
  spoof.features = reinterpret_cast<float*>(featureVectors);
  // The count goes both ways: the caller's value enters the pipeline and the pipeline's value is
  // handed back below.
  spoof.featureCount = featureCount;
  spoof.rawScore = 0.0f;
  spoof.score = 0;
  spoof.models = models;
  spoof.modelLength = modelLength;
  spoof.scoreTables = scoreTables;
  spoof.tableLength = static_cast<int32_t>(tableLength);

  uint32_t r;
  if (g_pipeline != nullptr) {
    r = g_pipeline(&data, &spoof);
  } else {
    IProcMINT16* pipeline = IProcMINT16::GetInterface();
    // The pipeline reports success as 0, so a missing interface is given 1 to count as a failure.
    r = pipeline != nullptr ? pipeline->Process(&data, &spoof) : 1;
  }
  // The outputs are copied even when the pipeline failed; callers must look at the return value
  // first.
  featureCount = spoof.featureCount;
  if (rawScore != nullptr) *rawScore = spoof.rawScore;
  if (score != nullptr) *score = spoof.score;
  if (g_pipeline == nullptr) IProcMINT16::Destroy();
  return r == 0 ? 1 : 0;
}

// The matcher is opened and closed around each call. If it does not open, size keeps its old
// value; otherwise size is written even when extraction fails.
int QuenbySAProcessDLL::ExtractTemplate(unsigned char* image, uint32_t W, uint32_t H, unsigned char*,
                                        unsigned char* templ, uint32_t& size) {
  if (TarnicV2_Init() == 0) return 0;
  uint32_t extracted = 0, proprietary = 0;
  const int r = TarnicV2_Extract(W, H, image, templ, &extracted, &proprietary);
  TarnicV2_Close();
  size = extracted;
  return r != 0 ? 1 : 0;
}

// The return value carries only the adapter's status; the calibrated score goes out separately and
// the raw one is dropped.
int QuenbySAProcessDLL::Match(unsigned char* probe, uint32_t probeSize, unsigned char* gallery, uint32_t gallerySize,
                              uint32_t* score) {
  if (TarnicV2_Init() == 0) return 0;
  int calibrated = 0, raw = 0;
  // The adapter checks both records against the sizes held for them.
  const int r = TarnicV2_Match(probe, probeSize, gallery, gallerySize, &calibrated, &raw);
  TarnicV2_Close();
  if (score != nullptr) *score = static_cast<uint32_t>(calibrated);
  return r != 0 ? 1 : 0;
}

// This line reports no barcode, and size is zeroed so that a caller never reads an old length.
int QuenbySAProcessDLL::DetectBarcode(unsigned char*, unsigned char*, unsigned char*, unsigned char*, uint32_t,
                                      uint32_t, void*, uint32_t* size) {
  if (size != nullptr) *size = 0;
  return 0;
}
