/*
 * Packs and unpacks the payloads of the template and match commands, in which a template travels
 * as a 32-bit length followed by its bytes. A Write method must put out its fields in the order
 * the matching Read method takes them, and as many bytes as the matching PayloadSize method
 * announces. Readers pass the pointer returned for one field on to the next and treat null as
 * failure.
 */
#include "engine/core/TemplateCommands.h"

#include <cstring>

namespace {

// An empty block still takes 4 bytes for its zero length, and the payload sizes count on that: a
// Macro_Match with a 300-byte probe and a 200-byte gallery needs 8 + 300 + 200 = 508.
void PutBlock(QN::ByteWriter& out, const IDBlock& block) { out.Le32(block.size).Bytes(block.data, block.size); }

}  // namespace

// ---- 69

bool Atomic_Get_Template::WriteResponse(QN::ByteWriter& out) {
  PutBlock(out, m_Template);
  return out.Ok();
}

bool Atomic_Get_Template::ReadResponse(const unsigned char* p) {
  return UnpackBlock(p, m_Template.data, m_Template.size, kMaxPacketSize) != nullptr;
}

// ---- 70

bool Atomic_Set_Template::WriteChallenge(QN::ByteWriter& out) {
  PutBlock(out, m_Template);
  return out.Ok();
}

bool Atomic_Set_Template::ReadChallenge(const unsigned char* p) {
  return UnpackBlock(p, m_Template.data, m_Template.size, kMaxPacketSize) != nullptr;
}

// ---- 4

bool Macro_Match::WriteChallenge(QN::ByteWriter& out) {
  PutBlock(out, m_Probe);
  PutBlock(out, m_Gallery);
  return out.Ok();
}

bool Macro_Match::ReadChallenge(const unsigned char* p) {
  // Each block must lie within the packet, never only within its stated length.
  p = UnpackBlock(p, m_Probe.data, m_Probe.size, kMaxPacketSize);
  return p != nullptr && UnpackBlock(p, m_Gallery.data, m_Gallery.size, kMaxPacketSize) != nullptr;
}

bool Macro_Match::WriteResponse(QN::ByteWriter& out) { return out.Le32(m_nMatchScore).Ok(); }

bool Macro_Match::ReadResponse(const unsigned char* p) {
  return Read32(p, m_nMatchScore) != nullptr;
}

// ---- 96

bool Atomic_Match_Ex::PackChallenge(unsigned char** packet, uint32_t* size) {
  // The argument counts the blocks the payload carries, however often this is called.
  m_nArguement = static_cast<int16_t>((HoldsProbe() ? 1 : 0) + (HoldsProbe() && HoldsGallery() ? 1 : 0));
  // The argument has to be set before this call, since ReadChallenge at the other end uses it to
  // decide whether a gallery follows the probe.
  return IDCommand::PackChallenge(packet, size);
}

// Follows the nesting of WriteChallenge so that size and bytes agree: a gallery counts only beside
// a probe. Sizes 300 and 200 give 304 + 204 = 508, a gallery alone gives 0.
uint64_t Atomic_Match_Ex::ChallengePayloadSize() {
  uint64_t n = 0;
  if (HoldsProbe()) {
    n += 4 + uint64_t(m_Probe.size);
    if (HoldsGallery()) n += 4 + uint64_t(m_Gallery.size);
  }
  return n;
}

bool Atomic_Match_Ex::WriteChallenge(QN::ByteWriter& out) {
  if (HoldsProbe()) {
    PutBlock(out, m_Probe);
    if (HoldsGallery()) PutBlock(out, m_Gallery);
  }
  return out.Ok();
}

bool Atomic_Match_Ex::ReadChallenge(const unsigned char* p) {
  p = UnpackBlock(p, m_Probe.data, m_Probe.size, kMaxPacketSize);
  if (p == nullptr) return false;
  if (m_nArguement < 2) return true;
  return UnpackBlock(p, m_Gallery.data, m_Gallery.size, kMaxPacketSize) != nullptr;
}

bool Atomic_Match_Ex::WriteResponse(QN::ByteWriter& out) {
  return out.Le32(m_nMatchScore).Le32(static_cast<uint32_t>(m_nSpoofScore)).Ok();
}

bool Atomic_Match_Ex::ReadResponse(const unsigned char* p) {
  QN::ByteReader in = Payload(p);
  // Both values are read before either is stored, so a short payload leaves both scores unchanged.
  // A spoof score of -1 travels as 0xFFFFFFFF and the cast below restores it.
  const uint32_t match = in.Le32();
  const uint32_t spoof = in.Le32();
  if (!in.Ok()) return false;
  m_nMatchScore = match;
  m_nSpoofScore = static_cast<int32_t>(spoof);
  return true;
}

// ---- 89

bool Atomic_Truncate_378::GetTemplate(unsigned char* buffer, uint32_t& size) const {
  // The capacity is saved before size is overwritten with the length. With room for 100 bytes and
  // a 300-byte template the caller gets false and size 300; a null buffer likewise yields the
  // length.
  const uint32_t capacity = size;
  size = m_Template.size;
  if (buffer == nullptr || m_Template.size > capacity) return false;
  if (m_Template.size != 0) std::memcpy(buffer, m_Template.data, m_Template.size);
  return true;
}

bool Atomic_Truncate_378::WriteChallenge(QN::ByteWriter& out) {
  out.Le32(m_nMaxTemplateSize);
  PutBlock(out, m_Template);
  return out.Ok();
}

bool Atomic_Truncate_378::ReadChallenge(const unsigned char* p) {
  uint32_t maximum = 0;
  p = Read32(p, maximum);
  // The limit is stored only after the block has been unpacked, so a failed read keeps the old
  // m_nMaxTemplateSize.
  if (p == nullptr || UnpackBlock(p, m_Template.data, m_Template.size, kMaxPacketSize) == nullptr) return false;
  m_nMaxTemplateSize = maximum;
  return true;
}

bool Atomic_Truncate_378::WriteResponse(QN::ByteWriter& out) {
  PutBlock(out, m_Template);
  return out.Ok();
}

bool Atomic_Truncate_378::ReadResponse(const unsigned char* p) {
  return UnpackBlock(p, m_Template.data, m_Template.size, kMaxPacketSize) != nullptr;
}

ICmd* NewTemplateCommand(uint32_t code) {
  switch (code) {
    case CMD_GET_TEMPLATE: return new Atomic_Get_Template;
    case CMD_SET_TEMPLATE: return new Atomic_Set_Template;
    case CMD_MATCH: return new Macro_Match;
    case CMD_MATCH_EX: return new Atomic_Match_Ex;
    case CMD_TRUNCATE_378: return new Atomic_Truncate_378;
    default: return nullptr;
  }
}
