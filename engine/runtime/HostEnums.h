// Enumerations the host passes to the sensor: finger positions, trigger modes, options and the
// capture types of the per-capture slots. The SDK's interface (platform/zylink/K600.h) takes them from here.
#pragma once

#include <cstdint>

// The finger and palm positions of a finger image record; the bridge names the values.
enum _K600_FINGER_PALM_POSITION : uint32_t {};

enum _K600_TRIGGER_MODE : uint32_t {
  TRIGGER_OFF = 0,
  TRIGGER_ON = 1,
  TRIGGER_MOTION_ON = 2,
  TRIGGER_MOTION_OFF = 3,
  TRIGGER_FINGER_DETECT = 4,
  TRIGGER_BARCODE_ON = 5,
  TRIGGER_HYBRID_ON = 6,
  CANCEL_VERIFICATION = 153,
  TRIGGER_LAST = 154,
};

// The engine acts on 4, 5 and 4097 itself; the others are the SDK's.
enum _K600_OPTION_TYPE : uint32_t {
  OPTION_PD_LEVEL = 1,
  OPTION_SET_TWO = 2,
  OPTION_SET_THREE = 3,
  OPTION_SET_TEMPLATE_MODE = 4,
  OPTION_SET_WSQ_COMPRESSION_RATIO = 5,
  OPTION_SET_LATENT_DETECTION_MODE = 4097,
  OPTION_SET_FORCE_FINGER_LIFT_MODE = 8194,
  OPTION_SET_RESTORE_FILESYSTEM = 20480,
};

enum _K600_CAPTURE_TYPE : uint32_t {
  CAPTURE_IMAGE = 0,
  CAPTURE_VERIFY = 16,
  CAPTURE_ENROLL_1 = 33,
  CAPTURE_ENROLL_2 = 34,
  CAPTURE_ENROLL_3 = 35,
};
