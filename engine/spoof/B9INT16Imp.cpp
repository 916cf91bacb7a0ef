/*
 * Runs one capture through the composite engine and writes its 8-bit image, block quality map and
 * spoof score into the caller's records. IB9Process checks the record and owns a fresh
 * Details_V1INT16; B9Core has the engine fill it first, because the quality map and the score are
 * computed from it. The interface instance and the spoof-details hook are file-wide state, and the
 * memory calls go to pool 0. CalculateMahal uses none of this state.
 */
#include "engine/spoof/B9INT16Imp.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/formation/B10Tables.h"
#include "engine/formation/QFXB10INT16.h"
#include "engine/formation/QFXQualityMap.h"
#include "engine/imgmath/QFXNumeric.h"
#include "engine/runtime/QNMemoryManager.h"
#include "engine/spoof/QFXSpoofVeskINT16.h"

namespace Mahal {
const double B[9] = {65.392799, -4.523493, -0.315381, 4.651076, 9.769477, 2.120755, 3.83089, 0.202401, 1.733357};
// Divisors of the squared differences, so they act as variances, not standard deviations; the root
// is taken once, of the whole sum.
const double S[9] = {32.127499, 6.595358, 3.296205, 1.53728, 1.060869, 0.714627, 0.683528, 0.583229, 0.531704};
}  // namespace Mahal

namespace {

B9INT16Imp* imp = nullptr;
b9seam::SpoofDetailsFn g_spoofDetails = nullptr;

QN::IMemMgr* Pool() { return QN::IMemMgr::GetMemoryManager(0); }

uint32_t SpoofDetails(QFXQuad<short>** bands, QFXMatrix<unsigned char>* mask, int& score) {
  if (g_spoofDetails) return g_spoofDetails(bands, mask, score);
  return QFXSpoofVeskINT16::GetSpoofDetails(bands, mask, score);
}

inline unsigned char ToByte(float v) { return static_cast<unsigned char>(QFX::TruncToInt<uint32_t>(v)); }
// Keeps the low eight bits without clamping: 256 becomes 0 and -1 becomes 255.
inline unsigned char ToByte(short v) { return static_cast<unsigned char>(v); }
inline unsigned char ToByte(unsigned char v) { return v; }

template <class T>
unsigned int Pad(unsigned char* out, const T* in, int outWidth, int outHeight, int inWidth, int inHeight, int column,
                 int row) {
  if (!out || !in || outWidth < 1 || outHeight < 1 || inWidth < 1 || inHeight < 1) return 1;
  const size_t n = static_cast<size_t>(outWidth) * static_cast<size_t>(outHeight);
  std::memset(out, ToByte(in[0]), n);
  for (int64_t k = 0; k < inHeight; ++k) {
    // The sum is 64-bit so that a large offset cannot wrap. With row -2, 5 source rows and 10
    // output rows, k 0 and 1 are skipped and source rows 2 to 4 land in rows 0 to 2.
    const int64_t y = int64_t{row} + k;
    if (y < 0 || y >= outHeight) continue;
    const T* src = in + k * inWidth;
    unsigned char* dst = out + y * outWidth;
    for (int64_t c = 0; c < inWidth; ++c) {
      const int64_t x = int64_t{column} + c;
      if (x >= 0 && x < outWidth) dst[x] = ToByte(src[c]);
    }
  }
  return 1;
}

// Ends a path that computed no score: sets it to -1 and passes the result code through.
unsigned int NoScore(SpoofOut* s, unsigned int r) {
  if (s) s->score = -1;
  return r;
}

}  // namespace

namespace b9seam {
namespace testing {
void SetSpoofDetails(SpoofDetailsFn fn) { g_spoofDetails = fn; }
}  // namespace testing
}  // namespace b9seam

IB9INT16* IB9INT16::GetInterface() {
  if (!imp) imp = new B9INT16Imp;
  return imp;
}

unsigned int IB9INT16::Destroy() {
  delete imp;
  imp = nullptr;
  return 1;
}

unsigned int IB9INT16::InitMem(void* buffer, unsigned long size) {
  // The bound is tested before the cast, which would cut a 64-bit size to its low 32 bits.
  if (size <= static_cast<unsigned long>(INT_MAX)) Pool()->Init(buffer, static_cast<uint32_t>(size));
  return 1;
}

unsigned int IB9INT16::QueryMem(void* text, int size) {
  if (size > 0) Pool()->ExportMemoryMetrics(static_cast<unsigned char*>(text), static_cast<uint32_t>(size));
  return 1;
}

unsigned int IB9INT16::GetCurrentMemory() { return Pool()->GetCurrentMem(); }

unsigned int B9INT16Imp::IB9GetVersion(int* major, int* minor) {
  if (major) *major = 1;
  if (minor) *minor = 0;
  return 1;
}

// Accepts a single type and stores nothing, so IB9Process does not depend on this call.
unsigned int B9INT16Imp::IB9SetProcess(ProcessType type) { return type == ProcessType_B9 ? 1 : 0; }

unsigned int B9INT16Imp::IB9ProcessInternal(ProcStruct*, SpoofOut*) { return 4; }

unsigned int B9INT16Imp::IB9DeleteSpoofOut(SpoofOut* s) {
  if (!s) return 1;
  // The buffers are released with free, so they must come from malloc or its kin. Clearing the
  // pointers afterwards keeps a second call from freeing them twice; the record itself stays the
  // caller's.
  std::free(s->buffer0);
  for (void* b : s->buffers) std::free(b);
  s->buffer0 = nullptr;
  s->score = 0;
  for (void*& b : s->buffers) b = nullptr;
  return 1;
}

unsigned int B9INT16Imp::IB9InitMem(void* buffer, unsigned long size) {
  if (size <= static_cast<unsigned long>(INT_MAX)) Pool()->Init(buffer, static_cast<uint32_t>(size));
  return 0;
}

unsigned int B9INT16Imp::PadImage(unsigned char* out, const float* in, int ow, int oh, int iw, int ih, int c, int r) {
  return Pad(out, in, ow, oh, iw, ih, c, r);
}
unsigned int B9INT16Imp::PadImage(unsigned char* out, const short* in, int ow, int oh, int iw, int ih, int c, int r) {
  return Pad(out, in, ow, oh, iw, ih, c, r);
}
unsigned int B9INT16Imp::PadImage(unsigned char* out, const unsigned char* in, int ow, int oh, int iw, int ih, int c,
                                  int r) {
  return Pad(out, in, ow, oh, iw, ih, c, r);
}

unsigned int B9INT16Imp::IB9Process(ProcStruct* p, SpoofOut* spoofOut) {
  if (!p || !p->stack || !p->image || !p->mask || p->height < 1 || p->width < 1 || p->planeCount < 1 ||
      p->planeCount > 11)
    return 3;
  auto* details = new (std::nothrow) Details_V1INT16;
  if (!details) return NoScore(spoofOut, 1);
  const unsigned int r = B9Core(p, details, spoofOut);
  // A failed score still gives 0 from B9Core, so the image is written then too, while a failed
  // quality map suppresses it. The pixels are read from details, so the copy comes before its
  // teardown.
  if (r == 0 && details->output) {
    PadImage(p->image, details->output->real, p->width, p->height, static_cast<int>(details->output->cols),
             static_cast<int>(details->output->rows), details->outputColumnOffset, details->outputRowOffset);
  }
  details->DestroyYHYL();
  delete details;
  return r <= 3 ? r : 4;
}

unsigned int B9Core(ProcStruct* p, Details_V1INT16* details, SpoofOut* spoofOut) {
  if (!p || !details) return NoScore(spoofOut, 3);
  Config_V1INT16 config(p->width, p->height, p->planeCount, p->levelCount, p->mask);
  config.generateMask = 0;
  config.droppedPlane = p->droppedPlane;
  config.requestValue = p->spareIndex;
  config.spoofDetailsWanted = p->wantSpoofDetails;
  config.qualityMapWanted = p->wantQualityMap;

  if (p->droppedPlane != -1) {
    // Out of range, or the only plane: refused with the stack as it was.
    if (p->droppedPlane < 0 || p->droppedPlane >= p->planeCount || p->planeCount < 2) return NoScore(spoofOut, 3);
    const size_t plane = static_cast<size_t>(p->width) * static_cast<size_t>(p->height);
    const size_t kept = static_cast<size_t>(p->planeCount - 1);
    // The kept planes are packed to the front of the caller's own stack: with 4 planes and
    // droppedPlane 1, planes 0, 2 and 3 end in slots 0, 1 and 2, and slot 3 keeps its old bytes.
    auto* tmp = static_cast<unsigned char*>(std::malloc(kept * plane));
    if (!tmp) return NoScore(spoofOut, 1);
    size_t k = 0;
    for (int32_t q = 0; q < p->planeCount; ++q) {
      if (q == p->droppedPlane) continue;
      std::memcpy(tmp + k * plane, p->stack + static_cast<size_t>(q) * plane, plane);
      ++k;
    }
    std::memcpy(p->stack, tmp, kept * plane);
    std::free(tmp);
    // Both counts must drop: config took its copy before the packing and would still include the
    // stale last slot.
    p->planeCount -= 1;
    config.planeCount = static_cast<uint32_t>(p->planeCount);
  }

  auto* b10 = new QFXB10INT16;
  if (!b10) return NoScore(spoofOut, 1);
  unsigned int r = b10->Process(p->stack, &config, details);
  delete b10;

  if (p->wantQualityMap) {
    if (r != 0) return NoScore(spoofOut, r);
    QFXQualityMap map;
    r = map.GetQualityMap(p->qualityMap, details);
  }
  // A score failure does not fail the capture: the result stays 0 and the score becomes -1.
  if (r == 0 && p->wantSpoofDetails && spoofOut) {
    int s = -1;
    const uint32_t sr = SpoofDetails(details->levelBands, config.mask, s);
    spoofOut->score = sr == 0 ? s : -1;
    return 0;
  }
  return NoScore(spoofOut, r);
}

float CalculateMahal(unsigned char* features) {
  if (!features) return -1.0f;
  float x[48];
  // Features start 8 bytes apart, so the last is read at byte 376 and the buffer needs at least
  // 380 bytes; memcpy lets it have any alignment.
  for (int i = 0; i < 48; ++i) std::memcpy(&x[i], features + 8 * i, sizeof(float));
  float sum = 0.0f;
  for (int j = 0; j < 9; ++j) {
    float y = 0.0f;
    // Each addition is done in double and rounded back to float, so other types or another order
    // can change the last digits.
    for (int i = 0; i < 48; ++i) y = static_cast<float>(static_cast<double>(y) + Mahal::M[j][i] * static_cast<double>(x[i]));
    // For j = 0, a projection of 67.392799 gives d = 2 and adds 4 / 32.127499, about 0.1245, to
    // the sum.
    const float d = static_cast<float>(static_cast<double>(y) - Mahal::B[j]);
    if (Mahal::S[j] == 0.0) return -1.0f;
    sum += static_cast<float>(static_cast<double>(d * d) / Mahal::S[j]);
  }
  return std::sqrt(sum);
}
