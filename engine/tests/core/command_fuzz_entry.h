// The command-packet fuzz entry: arbitrary bytes into the factory (code 0) and the response of
// any object built, and into the host-side response reader of every class the factory
// builds. The libFuzzer target (fuzz/command_packet.cpp) and the ordinary suite run this same
// function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/TransactionBroker.h"

namespace enginetest {

// The codes whose classes the factory builds.
inline const std::vector<uint32_t>& BuiltCommandCodes() {
  static const std::vector<uint32_t> codes = [] {
    std::vector<uint32_t> built;
    for (uint32_t code = TransactionBroker::kFirstCommandCode; code <= TransactionBroker::kLastCommandCode; ++code) {
      std::unique_ptr<ICmd> command(TransactionBroker::NewCommand(code));
      if (command) built.push_back(code);
    }
    return built;
  }();
  return codes;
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
    std::unique_ptr<ICmd> command(TransactionBroker::NewCommand(code));
    if (command->UnpackResponse(data, n)) command->PackChallenge(&out, &outSize);
  }
  return 0;
}

}  // namespace enginetest
