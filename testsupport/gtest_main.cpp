// The test programs' main: GoogleTest's, but a test whose suite or environment failed to set
// up ends the program as a failure before it runs. GoogleTest would list such tests as
// skipped, and ctest reports a test whose output names a skip as skipped, not failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class SetUpFailureEndsTheRun : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& test) override {
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    const testing::TestSuite* suite = run.current_test_suite();
    if (!run.ad_hoc_test_result().Failed() && (suite == nullptr || !suite->ad_hoc_test_result().Failed())) return;
    std::fflush(stdout);
    std::fprintf(stderr, "%s.%s: the set-up of its suite or environment failed (above); the run ends.\n",
                 test.test_suite_name(), test.name());
    std::fflush(stderr);
    std::_Exit(1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new SetUpFailureEndsTheRun);
  return RUN_ALL_TESTS();
}
