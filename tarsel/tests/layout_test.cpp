// The service's time enters in one file: every clock it reads, every pause and the tick's
// timer are in timers.cpp, so that one test clock steps every interval the service measures.
#include <gtest/gtest.h>

#include "testsupport/time_uses.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

TEST(TarselLayout, OnlyTheTimersTakeTimeFromTheSystem) {
  testsupport::expectTimeTakenOnlyIn("tarsel/src", {"timers.cpp"}, 20);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
