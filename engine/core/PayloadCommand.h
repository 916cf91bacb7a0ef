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
  // A writer over the payload of a new packet of that payload length; failed when the packet
  // would pass 1 MiB or cannot be had.
  QN::ByteWriter StartChallenge(uint64_t payload) {
    if (payload + kPacketOverhead > kMaxPacketSize) return PayloadWriter(nullptr, 0);
    m_nChallengeBufferSize = static_cast<uint32_t>(payload + kPacketOverhead);
    const uint32_t n = static_cast<uint32_t>(payload);
    return PayloadWriter(GenerateChallengeHeader(m_nArguement, n), n);
  }
  QN::ByteWriter StartResponse(uint64_t payload) {
    if (payload + kPacketOverhead > kMaxPacketSize) return PayloadWriter(nullptr, 0);
    m_nResponseBufferSize = static_cast<uint32_t>(payload + kPacketOverhead);
    const uint32_t n = static_cast<uint32_t>(payload);
    return PayloadWriter(GenerateResponseHeader(m_nArguement, n), n);
  }
  // n bytes into a new array that replaces `data`; null when they are not all there.
  const unsigned char* ReadOwned(const unsigned char* p, unsigned char*& data, uint32_t n);
};

// A challenge that is one sized block of bytes the object owns; a block read from a packet may
// hold at most `limit` bytes.
class BlockChallengeCommand : public PayloadCommand {
 public:
  explicit BlockChallengeCommand(uint32_t code, uint32_t limit = kMaxPacketSize)
      : PayloadCommand(code, kPacketOverhead, kPacketOverhead), m_nBlockLimit(limit) {}
  ~BlockChallengeCommand() override { delete[] m_pData; }
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;

 protected:
  unsigned char* m_pData = nullptr;
  uint32_t m_nDataSize = 0;

 private:
  uint32_t m_nBlockLimit;
};

// A sized block into a new array: shared by the classes that own their bytes.
bool CopyBlock(unsigned char*& data, uint32_t& size, const unsigned char* bytes, uint32_t n);
