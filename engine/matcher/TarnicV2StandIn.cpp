// STAND-IN for the matcher adapter, until the adapter over the real matcher replaces this
// file. Its score is the number of minutiae the two records share byte for byte.
#include <atomic>
#include <cstring>

#include "engine/matcher/TarnicV2.h"

namespace {

// Zero means no table is selected, and TarnicV2_Match then returns 0.
std::atomic<int> g_Table{0};
std::atomic<uint32_t> g_ExtractorOptions{0};

constexpr uint32_t kHeader = 26;
constexpr uint32_t kMinutiaeStart = 30;
constexpr uint32_t kMinutiaSize = 6;

// Minutiae count of a checked one-view record, or -1.
int Minutiae(const unsigned char* r, uint32_t length) {
  // The smallest record is 32 bytes, 30 before the minutiae and 2 after them; checking that first
  // keeps the reads below in range.
  if (r == nullptr || length < kMinutiaeStart + 2 || std::memcmp(r, "FMR\0", 4) != 0) return -1;
  // Bytes 8 and 9 hold the total length, high byte first, and byte 29 the count. Ten minutiae need
  // 30 + 60 + 2 = 92 bytes, which must fit the stated length, which in turn must fit the caller's.
  const uint32_t stated = uint32_t(r[8]) << 8 | r[9];
  const uint32_t n = r[kHeader + 3];
  if (stated > length || uint64_t(kMinutiaeStart) + kMinutiaSize * n + 2 > stated) return -1;
  return static_cast<int>(n);
}

}  // namespace

extern "C" int TarnicV2_Init() { return 1; }
extern "C" int TarnicV2_Close() { return 1; }

extern "C" int TarnicV2_SetScoreTransformTable(int table) {
  const bool ok = table >= 1 && table <= 4;
  g_Table.store(ok ? table : 0);
  return ok ? 1 : 0;
}

extern "C" void TarnicV2_SetExtractorOptions(uint32_t options) { g_ExtractorOptions.store(options); }

uint32_t TarnicV2StandInExtractorOptions() { return g_ExtractorOptions.load(); }

// Each probe minutia counts once if any gallery minutia has the same 6 bytes, hence the break.
// With table 3, 12 shared minutiae give a raw score of 12 and a calibrated score of 360.
extern "C" int TarnicV2_Match(const unsigned char* probe, uint32_t probeLength,
                              const unsigned char* gallery, uint32_t galleryLength,
                              int* calibratedScore, int* rawScore) {
  if (calibratedScore != nullptr) *calibratedScore = 0;
  if (rawScore != nullptr) *rawScore = 0;
  const int table = g_Table.load();
  const int np = Minutiae(probe, probeLength);
  const int ng = Minutiae(gallery, galleryLength);
  if (table == 0 || np < 0 || ng < 0) return 0;
  int equal = 0;
  for (int i = 0; i < np; ++i) {
    const unsigned char* m = probe + kMinutiaeStart + kMinutiaSize * i;
    for (int j = 0; j < ng; ++j) {
      if (std::memcmp(m, gallery + kMinutiaeStart + kMinutiaSize * j, kMinutiaSize) == 0) {
        ++equal;
        break;
      }
    }
  }
  if (rawScore != nullptr) *rawScore = equal;
  if (calibratedScore != nullptr) *calibratedScore = equal * 10 * table;
  return 1;
}
