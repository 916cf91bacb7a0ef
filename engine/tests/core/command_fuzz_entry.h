// The command-packet fuzz entry: arbitrary bytes into the factory (code 0) and the response of
// any object built, and into every built class's host-side response reader. The libFuzzer
// target (fuzz/command_packet.cpp) and the ordinary suite run this same function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/DeviceRecordCommands.h"
#include "engine/core/SpoofCommands.h"
#include "engine/core/TransactionBroker.h"

namespace enginetest {

// The codes whose classes the entry exercises.
inline const std::vector<uint32_t>& BuiltCommandCodes() {
  static const std::vector<uint32_t> codes = {73, 74, 76, 77, 97, 145, 150, 151, 224};
  return codes;
}

inline ICmd* NewCommandOfCode(uint32_t code) {
  switch (code) {
    case CMD_GET_CONFIG: return new Atomic_Get_Config;
    case CMD_GET_STATUS: return new Atomic_Get_Status;
    case CMD_GET_CMD: return new Atomic_Get_Cmd;
    case CMD_SET_CMD: return new Atomic_Set_Cmd;
    case CMD_SPOOF_GET_TEMPLATE: return new Atomic_Spoof_Get_Template;
    case CMD_GET_SYSTEM_STATE: return new Atomic_Get_System_State;
    case CMD_GET_SPOOF_DETAILS: return new Atomic_Get_Spoof_Details;
    case CMD_GET_SPOOF_DETAILS_V2: return new Atomic_Get_Spoof_Details_V2;
    default: return new Atomic_Error;
  }
}

inline int CommandPacketFuzzEntry(const uint8_t* data, size_t size) {
  // The engine's receive buffer holds 1 MiB; nothing longer arrives.
  const uint32_t n = static_cast<uint32_t>(size > kMaxPacketSize ? kMaxPacketSize : size);
  unsigned char* out = nullptr;
  uint32_t outSize = 0;
  if (std::unique_ptr<ICmd> command{TransactionBroker::GetCmdContainer(0, data, n)}) {
    command->PackResponse(&out, &outSize);
  }
  for (uint32_t code : BuiltCommandCodes()) {
    std::unique_ptr<ICmd> command(NewCommandOfCode(code));
    if (command->UnpackResponse(data, n)) command->PackChallenge(&out, &outSize);
  }
  return 0;
}

}  // namespace enginetest
