// Result codes of the peripheral engine; the caller maps each to its reply.
#pragma once

enum RETURN_STATUS {
  RET_RESERVED_MIN = 0,
  RET_HEADER_TOO_SMALL = 1,  // frame shorter than its own fixed fields: dropped
  RET_MSG_TOO_SMALL = 2,
  RET_MSG_TOO_BIG = 3,
  RET_MSG_HAVE_HEADER = 4,
  RET_OK = 5,
  RET_OK_REPLAY_LAST = 6,
  RET_BAD_SOM = 7,
  RET_BAD_CHECKSUM = 8,
  RET_BAD_SEQ = 9,
  RET_BAD_ADDRESS = 10,
  RET_CALLBACK_NOT_SET = 11,
  RET_BAD_SCB = 12,
  RET_SECURITY_REQUIRED = 13,
  RET_SCB_KEY_NOT_SET = 14,
  RET_BAD_MAC = 15,
  RET_BAD_PARAMETER = 16,
  RET_RESERVED_MAX = 17,
};
