// The service's time enters in one file: every clock it reads, every pause and the frame
// timer's descriptor are in time_source.cpp, so that a test's clock reaches every wait it steps.
#include <gtest/gtest.h>

#include "testsupport/time_uses.h"

namespace READER_UNITY_ID {
namespace {

TEST(VarnelLayout, OnlyTheTimeSourceTakesTimeFromTheSystem) {
  testsupport::expectTimeTakenOnlyIn("varnel/src", {"time_source.h", "time_source.cpp"}, 40);
}

}  // namespace
}  // namespace READER_UNITY_ID
