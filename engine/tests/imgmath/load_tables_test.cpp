// Values the library holds before any of its code runs.
#include <gtest/gtest.h>

#include "engine/imgmath/QFXLogScale.h"
#include "engine/imgmath/QFXTimingTable.h"

namespace READER_UNITY_ID {

namespace {

// Read from a static initialiser of this test program, which may run before the library's
// own dynamic initialisers: constant initialisation has already happened.
struct EarlyRead {
  uint32_t scale = SCALE;
  uint32_t scaleBig = SCALEBIG;
  uint32_t samples = LogEntries[39].samples;
};
const EarlyRead gEarly;

TEST(LoadTables, LogScaleConstants) {
  EXPECT_EQ(gSHIFT, 12);
  EXPECT_EQ(SHIFTBIG, 14);
  EXPECT_EQ(gEarly.scale, 4096u);
  EXPECT_EQ(gEarly.scaleBig, 16384u);
  EXPECT_EQ(SCALE, 1u << gSHIFT);
  EXPECT_EQ(SCALEBIG, 1u << SHIFTBIG);
}

TEST(LoadTables, TimingTableStartsEmpty) {
  EXPECT_EQ(kLogEntryCount, 40u);
  EXPECT_EQ(gEarly.samples, 0u);
  for (const LogEntry& e : LogEntries) {
    EXPECT_EQ(e.samples, 0u);
    EXPECT_EQ(e.srcFile, nullptr);
    EXPECT_EQ(e.meanUs, 0.0f);
    EXPECT_EQ(e.sumSqDev, 0.0f);
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
