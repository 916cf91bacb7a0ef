// The operation status of the long operations and the acquisition status the host polls.
#pragma once

#include <cstdint>

enum _K600_ACQ_STATUS_TYPE : uint32_t {
  ACQ_DONE = 0,
  ACQ_PROCESSING = 1,
  ACQ_BUSY = 2,
  ACQ_TIMEOUT = 3,
  ACQ_NO_FINGER_PRESENT = 4,
  ACQ_MOVE_FINGER_UP = 5,
  ACQ_MOVE_FINGER_DOWN = 6,
  ACQ_MOVE_FINGER_LEFT = 7,
  ACQ_MOVE_FINGER_RIGHT = 8,
  ACQ_FINGER_POSITION_OK = 9,
  ACQ_CANCELLED_BY_USER = 10,
  ACQ_LATENT_DETECTED = 11,
  ACQ_FINGER_PRESENT = 12,
  ACQ_SPOOF_DETECTED = 13,
  ACQ_ERROR_MATCH = 14,
  ACQ_ERROR_IMAGE = 15,
  ACQ_ERROR_SYSTEM = 16,
  ACQ_ERROR_PARAMETER = 17,
  ACQ_NOOP = 99,
};

// The fixed 32-bit underlying type gives a mode the same width as the `nMode` field below, so it
// can be stored there without loss.
enum _K600_OP_MODE : uint32_t { NO_OP = 0, OP_IN_PROGRESS = 1, OP_ERROR = 2, OP_COMPLETE = 3 };

#pragma pack(push, 1)
// Four 32-bit fields packed without padding make 4 x 4 = 16 bytes; adding or widening one stops
// the build at the assertion below.
struct _K600_OP_STATUS {
  uint32_t eMacroCommand;
  uint32_t nMode;
  uint32_t nParameter;
  uint32_t eAcqStatus;
};
#pragma pack(pop)
static_assert(sizeof(_K600_OP_STATUS) == 16, "operation status");
