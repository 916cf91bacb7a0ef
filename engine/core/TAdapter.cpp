/*
 * Template records pass through here on their way into or out of ANSI/INCITS 378: AdaptTo378 goes
 * in, ConvertFrom378 comes back, and the caller's mode picks the other format. Each buffer handed
 * out is also kept in m_Buffers, which the destructor frees, so a returned pointer is borrowed:
 * the caller must neither free it nor use it once the adapter is gone.
 */
#include "engine/core/TAdapter.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/identification/ANSI378Utils.h"

namespace {
constexpr int kAnsi = 1;
constexpr int kIso = 2;
constexpr int kResolution = 500;
std::atomic<void (*)()> g_ConversionHook{nullptr};

void ConversionStarts() {
  if (void (*hook)() = g_ConversionHook.load()) hook();
}
}  // namespace

void TAdapter::SetConversionHookForTest(void (*hook)()) { g_ConversionHook.store(hook); }

TAdapter::~TAdapter() {
  // Every buffer here came from the process heap (the converter's and our own alike).
  for (unsigned char* b : m_Buffers) std::free(b);
}

bool TAdapter::Track(unsigned char* buffer) {
  m_Buffers.push_back(buffer);
  return true;
}

// A zero size still allocates one byte, because malloc(0) may return null and would look like a
// failure here.
bool TAdapter::AllocateAndTrack(unsigned char** out, uint32_t size) {
  if (out == nullptr) return false;
  unsigned char* b = static_cast<unsigned char*>(std::malloc(size != 0 ? size : 1));
  if (b == nullptr) return false;
  *out = b;
  return Track(b);
}

bool TAdapter::AdaptTo378(uint32_t mode, const unsigned char* source, uint32_t length,
                          unsigned char** out, uint32_t* outLength) {
  if (out == nullptr || outLength == nullptr || source == nullptr) return false;
  ConversionStarts();
  int from = 0;
  // The mode names the format of the source. ANSI input is also run through FMR2FMR, with ANSI on
  // both sides, not copied as in ConvertFrom378.
  if (mode == kTemplateAnsi378) from = kAnsi;
  else if (mode == kTemplateIsoNormal) from = kIso;
  else return false;
  unsigned char* converted = nullptr;
  uint32_t n = 0;
  if (FMR2FMR(source, length, from, kResolution, kResolution, kAnsi, &converted, &n) != 0 ||
      converted == nullptr)
    return false;
  Track(converted);
  *out = converted;
  *outLength = n;
  return true;
}

bool TAdapter::ConvertFrom378(uint32_t mode, const unsigned char* source, uint32_t length,
                              unsigned char** out, uint32_t* outLength) {
  if (out == nullptr || outLength == nullptr || source == nullptr) return false;
  ConversionStarts();
  if (mode == kTemplateAnsi378) {
    // The limit is inclusive: 2048 bytes are copied, 2049 fail before anything is allocated. The
    // ISO branch below does not apply it.
    if (length > kMaxCopy) return false;
    unsigned char* copy = nullptr;
    if (!AllocateAndTrack(&copy, length)) return false;
    if (length != 0) std::memcpy(copy, source, length);
    *out = copy;
    *outLength = length;
    return true;
  }
  if (mode != kTemplateIsoNormal) return false;
  unsigned char* converted = nullptr;
  uint32_t n = 0;
  if (FMR2FMR(source, length, kAnsi, kResolution, kResolution, kIso, &converted, &n) != 0 ||
      converted == nullptr)
    return false;
  Track(converted);
  *out = converted;
  *outLength = n;
  return true;
}
