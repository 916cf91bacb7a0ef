/*
 * Adapts image correction, masking, spoof scoring and matching to one class, reaching the
 * underlying libraries through a table of function pointers that S() looks up at each call. Init
 * fetches the correction object that CreateScaledMask and both halves of ScaleAndCorrectImages'
 * output depend on, so it has to run before them; without it they still succeed but deliver
 * cleared buffers. The other operations keep no state between calls. Results follow one
 * convention: 1 for done, 0 for refused or failed, with IsLatent using the same values for its yes
 * or no answer.
 */
#include "engine/imageservers/QuenbyProcessDLL.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "engine/formation/IsLatent.h"
#include "engine/formation/MaskGenerationINT16.h"
#include "engine/formation/QFXCDCorrectionAPI.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/spoof/B9INT16Imp.h"

namespace {

// These forwarders give the table plain functions with exactly the signatures its fields declare,
// even where a library's own parameter types differ slightly.
int RealSetScoreTable(int table) { return TarnicV2_SetScoreTransformTable(table); }
IQFXCDCorrectionAPI* RealGetCorrection() { return GetQFXCDCorrectionAPI(); }
void RealDestroyCorrection() { DestroyQFXCDCorrectionAPI(); }
IB9INT16* RealGetComposite() { return IB9INT16::GetInterface(); }
unsigned int RealDestroyComposite() { return IB9INT16::Destroy(); }
int RealExtract(uint32_t width, uint32_t height, unsigned char* image, unsigned char* templ, uint32_t* size,
                uint32_t* count) {
  return TarnicV2_Extract(width, height, image, templ, size, count);
}
int RealMatch(const unsigned char* probe, uint32_t probeSize, const unsigned char* gallery, uint32_t gallerySize,
              int* score, int* raw) {
  return TarnicV2_Match(probe, probeSize, gallery, gallerySize, score, raw);
}

// The initialisers are matched to the fields of Services by position, so a new or moved field must
// change in both places. At namespace scope IsLatent names the free function, not the class
// method.
const QuenbyProcessDLL::Services kReal{RealSetScoreTable, RealGetCorrection, RealDestroyCorrection, MakeMaskINT16,
                                       IsLatent,          RealGetComposite,  RealDestroyComposite,  RealExtract,
                                       RealMatch};
// Points at a constant table from the start, so S() has something valid to dereference even before
// a test installs its own.
std::atomic<const QuenbyProcessDLL::Services*> g_pServices{&kReal};

const QuenbyProcessDLL::Services& S() { return *g_pServices.load(); }

// Width of the border BorderMask clears.
constexpr uint32_t kBorder = 8;

}  // namespace

// Only the pointer is kept, so a test's table must outlive every call made through it. An object
// that lives across a swap gets its correction from one table and releases it through the other.
void QuenbyProcessDLL::SetServicesForTest(const Services* services) {
  g_pServices.store(services != nullptr ? services : &kReal);
}

// An object whose Init never obtained a correction must not ask for its release, hence the null
// test.
QuenbyProcessDLL::~QuenbyProcessDLL() {
  if (m_pCorrection != nullptr) S().destroyCorrection();
  m_pCorrection = nullptr;
}

// Returns 1 even when no correction is available. The distortion words are then not used, and the
// scaling methods leave zeros in their outputs.
int QuenbyProcessDLL::Init(uint32_t width, uint32_t height, int* distortion) {
  S().setScoreTable(2);  // the R7X family's score table
  m_pCorrection = S().getCorrection();
  if (m_pCorrection != nullptr)
    m_pCorrection->CDInit(static_cast<int>(width), static_cast<int>(height), distortion);
  return 1;
}

int QuenbyProcessDLL::IsLatent(unsigned char* stack, uint32_t width, uint32_t height, unsigned char* mask) {
  if (stack == nullptr) return 0;
  int score = 0;
  bool latent = false;
  // The second image plane starts right after the first: for 100 by 200 pixels it is at stack +
  // 20000. The cast to size_t comes before the multiplication so that large sizes do not wrap in
  // 32 bits. The answer is taken from the flag alone, which stays false unless the service sets
  // it.
  S().isLatent(stack, stack + static_cast<size_t>(width) * height, mask, width, height, &score, &latent);
  return latent ? 1 : 0;
}

int QuenbyProcessDLL::CreateMask(unsigned char* stack, unsigned char* frame, unsigned char* mask, uint32_t width,
                                 uint32_t height, int limit) {
  S().makeMask(stack, frame, mask, static_cast<int>(width), static_cast<int>(height), limit);
  return 1;
}

int QuenbyProcessDLL::CreateScaledMask(unsigned char* mask, unsigned char* scaled, uint32_t width, uint32_t height,
                                       uint32_t scaledWidth, uint32_t scaledHeight) {
  if (scaled == nullptr) return 0;
  // Clearing first means that a missing correction or mask gives an all-zero result instead of old
  // buffer contents.
  std::memset(scaled, 0, static_cast<size_t>(scaledWidth) * scaledHeight);
  if (m_pCorrection != nullptr && mask != nullptr)
    m_pCorrection->CDProcessMask(mask, static_cast<int>(width), static_cast<int>(height), scaled,
                                 static_cast<int>(scaledWidth), static_cast<int>(scaledHeight));
  // The border is cleared after scaling, because CDProcessMask writes into the same buffer and
  // could set border pixels again.
  BorderMask(scaled, scaledWidth, scaledHeight);
  return 1;
}

int QuenbyProcessDLL::ScaleAndCorrectImages(unsigned char* stack, uint32_t width, uint32_t height, unsigned char* out,
                                            unsigned char*, uint32_t scaledWidth, uint32_t scaledHeight, uint32_t,
                                            unsigned char*) {
  if (out == nullptr) return 0;
  // The output holds four scaled planes, in two pairs. With a 400 by 500 target a plane is 200000
  // bytes, the second pair begins at byte 400000, and the caller must supply 800000 bytes.
  const size_t plane = static_cast<size_t>(scaledWidth) * scaledHeight;
  std::memset(out, 0, 4 * plane);
  if (m_pCorrection != nullptr && stack != nullptr)
    m_pCorrection->CDProcess(stack, static_cast<int>(width), static_cast<int>(height), 2, out, out + 2 * plane,
                             static_cast<int>(scaledWidth), static_cast<int>(scaledHeight));
  return 1;
}

int QuenbyProcessDLL::ScaleAndCorrectImages(unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char*,
                                            uint32_t, uint32_t, uint32_t, unsigned char*, _K600_SPOOF_METRICS_V2*,
                                            uint16_t*) {
  return 0;
}

int QuenbyProcessDLL::PreProcess(unsigned char* stack, unsigned char* mask, uint32_t width, uint32_t height,
                                 uint32_t, unsigned char* composite, int* score, uint16_t spoofDetails) {
  // The record only borrows the caller's stack, composite and mask, so these must stay valid until
  // IB9Process returns.
  auto record = std::make_unique<ProcStruct>();
  record->width = static_cast<int32_t>(width);
  record->height = static_cast<int32_t>(height);
  record->planeCount = 4;  // both corrected pairs, whatever the caller's plane count
  record->levelCount = 3;
  record->stack = stack;
  record->image = composite;
  record->mask = mask;
  record->droppedPlane = -1;
  record->spareIndex = -1;
  record->wantSpoofDetails = spoofDetails != 0 ? 1 : 0;
  record->wantQualityMap = 0;
  record->qualityMap = nullptr;
  auto spoof = std::make_unique<SpoofOut>();
  spoof->score = 0;  // a cleared record: a run that rejects it leaves 0
  IB9INT16* b9 = S().getComposite();
  // Any nonzero start value would do: if no composite interface is obtained, the result stays
  // nonzero and the call ends as a failure with score -1.
  unsigned int result = 4;
  if (b9 != nullptr) {
    b9->IB9SetProcess(ProcessType_B9);
    result = b9->IB9Process(record.get(), spoof.get());
  }
  // Runs on success and failure alike. The score can still be read afterwards because the spoof
  // record belongs to this function, not to the interface.
  S().destroyComposite();
  // A rejected or failed run has no score: the caller must not store one.
  if (result != 0) {
    if (score != nullptr) *score = -1;
    return 0;
  }
  if (score != nullptr) *score = spoof->score;
  return 1;
}

int QuenbyProcessDLL::PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t, unsigned char*, int*) {
  return 0;
}

int QuenbyProcessDLL::ExtractTemplate(unsigned char* image, uint32_t width, uint32_t height, unsigned char*,
                                      unsigned char* templ, uint32_t& size) {
  uint32_t extracted = 0, count = 0;
  const int r = S().extract(width, height, image, templ, &extracted, &count);
  // The size is written on failure too, so the caller sees 0 or whatever the extractor reported,
  // not its own earlier value.
  size = extracted;
  return r != 0 ? 1 : 0;
}

int QuenbyProcessDLL::Match(unsigned char* probe, uint32_t probeSize, unsigned char* gallery, uint32_t gallerySize,
                            uint32_t* score) {
  int calibrated = 0, raw = 0;
  // Gallery templates come from the host: the adapter checks both records against their sizes.
  const int r = S().match(probe, probeSize, gallery, gallerySize, &calibrated, &raw);
  // On failure the caller's score is left as it was, so it must check the return value before
  // using it.
  if (r == 0) return 0;
  if (score != nullptr) *score = static_cast<uint32_t>(calibrated);
  return 1;
}

int QuenbyProcessDLL::BorderMask(unsigned char* mask, uint32_t width, uint32_t height) {
  if (mask == nullptr) return 0;
  // A mask smaller than two borders is all border.
  if (width < 2 * kBorder || height < 2 * kBorder) {
    std::memset(mask, 0, static_cast<size_t>(width) * height);
    return 1;
  }
  std::memset(mask, 0, static_cast<size_t>(width) * kBorder);
  std::memset(mask + static_cast<size_t>(width) * (height - kBorder), 0, static_cast<size_t>(width) * kBorder);
  // The bands above and below are done, so only the rows between them need their sides cleared. A
  // 20 by 20 mask keeps columns 8 to 11 of rows 8 to 11; at height 16 the two bands meet and the
  // loop does not run.
  for (uint32_t r = kBorder; r < height - kBorder; ++r) {
    unsigned char* row = mask + static_cast<size_t>(r) * width;
    std::memset(row, 0, kBorder);
    std::memset(row + width - kBorder, 0, kBorder);
  }
  return 1;
}

int QuenbyProcessDLL::DetectBarcode(unsigned char*, unsigned char*, unsigned char*, unsigned char*, uint32_t, uint32_t,
                                    void*, uint32_t* size) {
  if (size != nullptr) *size = 0;
  return 0;
}
