// The standard-records fuzz target's seeds, replayed by the suite through the same entry; the
// published records among them behave as their own tests say.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/identification/records/ANSI378TemplateUtils.h"
#include "engine/identification/records/FIRecord.h"
#include "engine/tests/identification/records_test_support.h"
#include "fuzz/standard_records.h"

namespace READER_UNITY_ID {

TEST(StandardRecordsFuzzSeeds, EverySeedRunsThroughEveryReader) {
  const std::filesystem::path dir =
      std::filesystem::path(READER_TESTDATA_DIR) / ".." / "fuzz" / "seeds" / "standard_records";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const recordstest::Bytes b = recordstest::ReadBytes(entry.path().string());
    ASSERT_FALSE(b.empty()) << entry.path();
    fuzzrecords::RunStandardRecords(b.data(), b.size());
    ++seen;
  }
  EXPECT_GE(seen, 7);
  const recordstest::Bytes ansi = recordstest::ReadBytes((dir / "ansi378-annexB2.fmr").string());
  EXPECT_EQ(GetTemplateSize(ansi.data(), ansi.size()), 343u);
  const recordstest::Bytes fir = recordstest::ReadBytes((dir / "fir-ansi-16x8.fir").string());
  FIRecord r;
  EXPECT_EQ(r.FIRecordUnpack(fir.data(), fir.size(), OPAL_FIR_ANSI), 0);
}

}  // namespace READER_UNITY_ID
