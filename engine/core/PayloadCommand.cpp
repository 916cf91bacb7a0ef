/*
 * Copies byte blocks between packets and arrays owned by command objects. A block is bounded by
 * the received payload before it is copied, and the helpers report failure through null or false
 * instead of throwing.
 */
#include "engine/core/PayloadCommand.h"

#include <cstring>
#include <new>

const unsigned char* PayloadCommand::ReadOwned(const unsigned char* p, unsigned char*& data,
                                               uint32_t n) {
  if (p == nullptr || n > Remaining(p)) return nullptr;
  if (!CopyBlock(data, n, p, n)) return nullptr;
  return p + n;
}

bool BlockChallengeCommand::PackChallenge(unsigned char** packet, uint32_t* size) {
  // The sum is 64-bit so that a size of 0xFFFFFFFF gives 0x100000003, which the packet limit
  // rejects, instead of wrapping to 3.
  QN::ByteWriter out = StartChallenge(4 + uint64_t(m_nDataSize));
  out.Le32(m_nDataSize).Bytes(m_pData, m_nDataSize);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool BlockChallengeCommand::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  const unsigned char* p = ReadChallengeHeader(packet, size);
  return p != nullptr && UnpackBlock(p, m_pData, m_nDataSize, m_nBlockLimit) != nullptr;
}

// The new block is filled before the old one is freed, so a failure leaves `data` and `size` as
// they were. With n = 0 the old block goes and `data` becomes null.
bool CopyBlock(unsigned char*& data, uint32_t& size, const unsigned char* bytes, uint32_t n) {
  unsigned char* block = nullptr;
  if (n != 0) {
    if (bytes == nullptr) return false;
    block = new (std::nothrow) unsigned char[n];
    if (block == nullptr) return false;
    std::memcpy(block, bytes, n);
  }
  delete[] data;
  data = block;
  size = n;
  return true;
}
