// The enumerations the SDK's interface passes to the engine are the engine's own: its
// headers and the interface in one unit, one type and one value each.
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

#include "engine/core/CmdExecutive.h"
#include "engine/runtime/DataMgr.h"
#include "platform/zylink/K600.h"

namespace READER_UNITY_ID {

namespace {

TEST(SdkTypes, TriggerModesOptionsAndCaptureTypesAreTheEngines) {
  using SetOption = uint32_t (CmdExecutive::*)(_K600_OPTION_TYPE, const unsigned char*, uint32_t);
  static_assert(std::is_same<decltype(&CmdExecutive::SetOption), SetOption>::value, "the engine's option type");
  using SetTrigger = uint32_t (CmdExecutive::*)(_K600_TRIGGER_MODE);
  static_assert(std::is_same<decltype(&CmdExecutive::SetTrigger), SetTrigger>::value, "the engine's trigger mode");
  using SetScore = bool (DataMgr::*)(_K600_CAPTURE_TYPE, int32_t);
  static_assert(std::is_same<decltype(&DataMgr::SetCapturedSpoofScore), SetScore>::value, "the engine's capture type");
  EXPECT_EQ(OPTION_SET_TEMPLATE_MODE, 4u);
  EXPECT_EQ(OPTION_SET_WSQ_COMPRESSION_RATIO, 5u);
  EXPECT_EQ(OPTION_SET_LATENT_DETECTION_MODE, 4097u);
  EXPECT_EQ(OPTION_SET_FORCE_FINGER_LIFT_MODE, 8194u);
  EXPECT_EQ(TRIGGER_FINGER_DETECT, 4u);
  EXPECT_EQ(CANCEL_VERIFICATION, 153u);
  EXPECT_EQ(CAPTURE_VERIFY, 16u);
  EXPECT_EQ(CAPTURE_ENROLL_3, 35u);
}

}  // namespace

}  // namespace READER_UNITY_ID
