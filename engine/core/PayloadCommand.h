// The shape most command classes share: a bare header by default, and helpers that build a
// packet of a given payload length and read fields bounded by the received payload.
#pragma once

#include <cstdint>

#include "engine/core/CaptureCommands.h"

class PayloadCommand : public BareCommand {
 public:
  PayloadCommand(uint32_t code, uint32_t challengeSize, uint32_t responseSize) : BareCommand(code) {
    m_nChallengeBufferSize = challengeSize;
    m_nResponseBufferSize = responseSize;
  }

 protected:
  // The payload of a new packet of that payload length; null when it would pass 1 MiB.
  unsigned char* StartChallenge(uint64_t payload) {
    if (payload + kPacketOverhead > kMaxPacketSize) return nullptr;
    m_nChallengeBufferSize = static_cast<uint32_t>(payload + kPacketOverhead);
    return GenerateChallengeHeader(m_nArguement, static_cast<uint32_t>(payload));
  }
  unsigned char* StartResponse(uint64_t payload) {
    if (payload + kPacketOverhead > kMaxPacketSize) return nullptr;
    m_nResponseBufferSize = static_cast<uint32_t>(payload + kPacketOverhead);
    return GenerateResponseHeader(m_nArguement, static_cast<uint32_t>(payload));
  }
  // n bytes into a new array that replaces `data`; null when they are not all there.
  const unsigned char* ReadOwned(const unsigned char* p, unsigned char*& data, uint32_t n);
};

// A sized block into a new array: shared by the classes that own their bytes.
bool CopyBlock(unsigned char*& data, uint32_t& size, const unsigned char* bytes, uint32_t n);
