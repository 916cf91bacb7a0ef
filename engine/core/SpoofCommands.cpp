/*
 * Packs and unpacks three spoof commands, each in both directions: a challenge that asks and a
 * response that answers. The two detail commands send a bare header and get back one metrics
 * record, which RecordCodec turns into bytes. The template command carries blocks of variable
 * length, each preceded by a four-byte size. Headers, buffers and error replies come from the ICmd
 * base, and a response is packed with data only after CheckErrorCode lets it through.
 */
#include "engine/core/SpoofCommands.h"

#include <cstring>
#include <new>

#include "engine/core/RecordCodec.h"

namespace {

constexpr uint32_t kV2Size = sizeof(_K600_SPOOF_METRICS_V2);
constexpr uint32_t kV1Size = sizeof(_K600_SPOOF_METRICS);

// The new copy is complete before the old block is freed, so a failure leaves the old block and
// size untouched, and data may even point into the old block. A size of 0 frees the block and
// leaves a null pointer.
bool CopyBlock(unsigned char*& to, uint32_t& toSize, const unsigned char* data, uint32_t size) {
  if (data == nullptr && size != 0) return false;
  unsigned char* copy = size != 0 ? new (std::nothrow) unsigned char[size] : nullptr;
  if (size != 0 && copy == nullptr) return false;
  if (size != 0) std::memcpy(copy, data, size);
  delete[] to;
  to = copy;
  toSize = size;
  return true;
}

}  // namespace

// ---- 151

Atomic_Get_Spoof_Details_V2::Atomic_Get_Spoof_Details_V2()
    : ICmd(CMD_GET_SPOOF_DETAILS_V2, kPacketOverhead, kPacketOverhead) {
  std::memset(&m_Metrics, 0, sizeof m_Metrics);
}

void Atomic_Get_Spoof_Details_V2::SetSpoofMetrics(const _K600_SPOOF_METRICS_V2* record) {
  // A null record is ignored and the metrics keep their earlier contents, all zero at first.
  if (record != nullptr) m_Metrics = *record;
}

bool Atomic_Get_Spoof_Details_V2::PackChallenge(unsigned char** packet, uint32_t* size) {
  m_nChallengeBufferSize = kPacketOverhead;
  if (GenerateChallengeHeader(m_nArguement, 0) == nullptr) return false;
  return HandOutChallenge(packet, size);
}

bool Atomic_Get_Spoof_Details_V2::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return ReadChallengeHeader(packet, size) != nullptr;
}

bool Atomic_Get_Spoof_Details_V2::PackResponse(unsigned char** packet, uint32_t* size) {
  // When CheckErrorCode returns false, no metrics are packed and success means only that a
  // response buffer exists.
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  m_nResponseBufferSize = kPacketOverhead + kV2Size;
  QN::ByteWriter out = PayloadWriter(GenerateResponseHeader(m_nArguement, kV2Size), kV2Size);
  // The result can be dropped because out keeps the failure and Ok is tested next.
  records::Write(out, m_Metrics);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_Spoof_Details_V2::UnpackResponse(const unsigned char* packet, uint32_t size) {
  // The payload goes through a raw byte buffer and not straight into the struct, so Read can
  // decode the byte order field by field.
  unsigned char raw[kV2Size];
  if (Unpack(raw, ReadResponseHeader(packet, size), kV2Size) == nullptr) return false;
  QN::ByteReader in(raw, sizeof raw);
  return records::Read(in, m_Metrics);
}

// ---- 150

Atomic_Get_Spoof_Details::Atomic_Get_Spoof_Details()
    : ICmd(CMD_GET_SPOOF_DETAILS, kPacketOverhead, kPacketOverhead) {
  std::memset(&m_Metrics, 0, sizeof m_Metrics);
}

bool Atomic_Get_Spoof_Details::PackChallenge(unsigned char** packet, uint32_t* size) {
  m_nChallengeBufferSize = kPacketOverhead;
  if (GenerateChallengeHeader(m_nArguement, 0) == nullptr) return false;
  return HandOutChallenge(packet, size);
}

bool Atomic_Get_Spoof_Details::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return ReadChallengeHeader(packet, size) != nullptr;
}

bool Atomic_Get_Spoof_Details::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  m_nResponseBufferSize = kPacketOverhead + kV1Size;
  // The header announces the same size that bounds the writer, 296 bytes for this record.
  QN::ByteWriter out = PayloadWriter(GenerateResponseHeader(m_nArguement, kV1Size), kV1Size);
  records::Write(out, m_Metrics);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_Spoof_Details::UnpackResponse(const unsigned char* packet, uint32_t size) {
  unsigned char raw[kV1Size];
  if (Unpack(raw, ReadResponseHeader(packet, size), kV1Size) == nullptr) return false;
  QN::ByteReader in(raw, sizeof raw);
  return records::Read(in, m_Metrics);
}

// ---- 97

Atomic_Spoof_Get_Template::Atomic_Spoof_Get_Template()
    : ICmd(CMD_SPOOF_GET_TEMPLATE, kPacketOverhead, kPacketOverhead) {
  // As -1 is neither 1 nor 2, PackChallenge sends no block until another argument is set.
  m_nArguement = -1;
}

Atomic_Spoof_Get_Template::~Atomic_Spoof_Get_Template() {
  delete[] m_pData;
  delete[] m_pTemplate;
}

bool Atomic_Spoof_Get_Template::SetData(const unsigned char* data, uint32_t size) {
  return CopyBlock(m_pData, m_nDataSize, data, size);
}

bool Atomic_Spoof_Get_Template::SetSpoofTemplate(const unsigned char* data, uint32_t size) {
  return CopyBlock(m_pTemplate, m_nTemplateSize, data, size);
}

bool Atomic_Spoof_Get_Template::PackChallenge(unsigned char** packet, uint32_t* size) {
  // The host sends the source block for the kinds 1 and 2 only.
  const bool withData = m_nArguement == 1 || m_nArguement == 2;
  // Added in 64 bits so that the limit test sees the true sum: a size of 0xFFFFFFFF plus 4 would
  // wrap to 3 in 32 bits. A block of 100 bytes gives a payload of 104.
  const uint64_t payload = withData ? 4 + uint64_t(m_nDataSize) : 0;
  if (kPacketOverhead + payload > kMaxPacketSize) return false;
  m_nChallengeBufferSize = static_cast<uint32_t>(kPacketOverhead + payload);
  const uint32_t n = static_cast<uint32_t>(payload);
  QN::ByteWriter out = PayloadWriter(GenerateChallengeHeader(m_nArguement, n), n);
  if (withData) out.Le32(m_nDataSize).Bytes(m_pData, m_nDataSize);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Spoof_Get_Template::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  const unsigned char* p = ReadChallengeHeader(packet, size);
  if (p == nullptr) return false;
  // Argument 0 comes without a block, so data from an earlier call stays as it was.
  if (m_nArguement == 0) return true;
  return UnpackBlock(p, m_pData, m_nDataSize, kMaxPacketSize) != nullptr;
}

bool Atomic_Spoof_Get_Template::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  // The limit is tested on the 64-bit total before the 32-bit sums below are used.
  const uint64_t total = kPacketOverhead + 4 + uint64_t(m_nTemplateSize);
  if (total > kMaxPacketSize) return false;
  m_nResponseBufferSize = static_cast<uint32_t>(total);
  QN::ByteWriter out = PayloadWriter(GenerateResponseHeader(m_nArguement, 4 + m_nTemplateSize), 4 + m_nTemplateSize);
  out.Le32(m_nTemplateSize).Bytes(m_pTemplate, m_nTemplateSize);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Spoof_Get_Template::UnpackResponse(const unsigned char* packet, uint32_t size) {
  const unsigned char* p = ReadResponseHeader(packet, size);
  return p != nullptr && UnpackBlock(p, m_pTemplate, m_nTemplateSize, kMaxPacketSize) != nullptr;
}
