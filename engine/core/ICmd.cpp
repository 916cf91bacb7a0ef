/*
 * Builds and reads the framed packets that command objects exchange. Going out, a Generate call
 * allocates a zeroed buffer and writes the 12-byte header, PayloadWriter fills the payload, and a
 * HandOut call passes the buffer on. Coming in, ReadHeader checks the frame and sets m_pUnpackEnd,
 * against which the later field reads are measured, so the header must be read first. A failed
 * read gives null, and null fails the next read too, so a chain can be tested once at its end.
 * Buffers stay with the object: a pointer handed out lasts until the next header for that
 * direction.
 */
#include "engine/core/ICmd.h"

#include <cstdlib>
#include <cstring>
#include <new>

// The sizes are only noted here; memory comes with the first generated header, so derived commands
// may still change them.
ICmd::ICmd(uint32_t code, uint32_t challengeSize, uint32_t responseSize)
    : m_nCommandCode(code), m_nChallengeBufferSize(challengeSize), m_nResponseBufferSize(responseSize) {}

ICmd::~ICmd() {
  std::free(m_pChallengeBuffer);
  std::free(m_pResponseBuffer);
}

void ICmd::SetReturnCode(_K600_GENERAL_ERROR_CODES code) { m_ReturnCode = code; }
_K600_GENERAL_ERROR_CODES ICmd::GetReturnCode() { return m_ReturnCode; }
void ICmd::SetArguement(int16_t argument) { m_nArguement = argument; }
int16_t ICmd::GetArguement(int16_t& argument) {
  argument = m_nArguement;
  return argument;
}
// ReadHeader stores whatever code a packet brought, so the result need not be a named enumerator.
_K600_COMMAND_SET ICmd::GetCommandCode() { return static_cast<_K600_COMMAND_SET>(m_nCommandCode); }

// Returns the payload's start, 12 bytes in; a 20-byte payload needs a size of at least 34. The sum
// is made in 64 bits because in 32 a length of 0xFFFFFFF8 plus 14 would wrap to 6 and pass. The
// old buffer goes first, so after a refusal the HandOut calls find null, not a stale packet.
unsigned char* ICmd::GenerateHeader(unsigned char*& buffer, uint32_t size, uint32_t payloadLength) {
  std::free(buffer);
  buffer = nullptr;
  // A size that cannot hold the header and the payload is refused, never written past.
  if (size < kPacketOverhead || uint64_t(payloadLength) + kPacketOverhead > size) return nullptr;
  // Zeroed memory already holds the two trailer bytes, which is why GenerateFooter has nothing to
  // do.
  buffer = static_cast<unsigned char*>(std::calloc(size, 1));
  if (buffer == nullptr) return nullptr;
  QN::ByteWriter out(buffer, size);
  out.Le16(kPacketMagic).Le32(m_nCommandCode).Le16(static_cast<uint16_t>(m_nArguement)).Le32(payloadLength);
  return buffer + kPacketHeaderSize;
}

// The argument parameter is ignored: the header carries m_nArguement, which must be set
// beforehand.
unsigned char* ICmd::GenerateChallengeHeader(int16_t, uint32_t payloadLength) {
  return GenerateHeader(m_pChallengeBuffer, m_nChallengeBufferSize, payloadLength);
}

unsigned char* ICmd::GenerateResponseHeader(int16_t, uint32_t payloadLength) {
  return GenerateHeader(m_pResponseBuffer, m_nResponseBufferSize, payloadLength);
}

const unsigned char* ICmd::ReadHeader(const unsigned char* packet, uint32_t received,
                                      int16_t& magic, int16_t& argument, uint32_t& payloadLength) {
  // Cleared before any check, so after a refused packet Remaining gives 0 and no earlier end is
  // reused.
  m_pUnpackEnd = nullptr;
  QN::ByteReader in(packet, received);
  const uint16_t m = in.Le16();
  const uint32_t code = in.Le32();
  const uint16_t arg = in.Le16();
  const uint32_t length = in.Le32();
  // The trailer is not required: of 20 received bytes 12 are header, so a length of 8 passes and 9
  // is refused. Outputs are written only after this line.
  if (!in.Ok() || m != kPacketMagic || length > in.Remaining()) return nullptr;
  magic = static_cast<int16_t>(m);
  m_nCommandCode = code;
  argument = static_cast<int16_t>(arg);
  payloadLength = length;
  // Points into the caller's packet, which must outlive the reads that follow.
  m_pUnpackEnd = packet + kPacketHeaderSize + length;
  return packet + kPacketHeaderSize;
}

const unsigned char* ICmd::UnpackChallengeHeader(const unsigned char* packet, uint32_t received,
                                                 int16_t& magic, int16_t& argument,
                                                 uint32_t& payloadLength) {
  return ReadHeader(packet, received, magic, argument, payloadLength);
}

const unsigned char* ICmd::UnpackResponseHeader(const unsigned char* packet, uint32_t received,
                                                int16_t& magic, int16_t& status,
                                                uint32_t& payloadLength) {
  return ReadHeader(packet, received, magic, status, payloadLength);
}

// Goes through the virtual method, so an override applies. The received argument replaces
// m_nArguement and is echoed by the next generated header unless it is set again.
const unsigned char* ICmd::ReadChallengeHeader(const unsigned char* packet, uint32_t size) {
  return UnpackChallengeHeader(packet, size, m_nReceivedMagic, m_nArguement, m_nReceivedLength);
}

const unsigned char* ICmd::ReadResponseHeader(const unsigned char* packet, uint32_t size) {
  return UnpackResponseHeader(packet, size, m_nReceivedMagic, m_nArguement, m_nReceivedLength);
}

void ICmd::GenerateFooter(unsigned char*) {}

// False means an error response took the place of the normal one: return code 137 gives a 14-byte
// packet with argument 137. If its allocation failed, packet and size are left untouched.
bool ICmd::CheckErrorCode(unsigned char** packet, uint32_t* size) {
  if (m_ReturnCode == GEN_OK) return true;
  m_nArguement = static_cast<int16_t>(m_ReturnCode & 0xFFFF);
  m_nResponseBufferSize = kPacketOverhead;
  if (GenerateResponseHeader(m_nArguement, 0) != nullptr) {
    if (packet != nullptr) *packet = m_pResponseBuffer;
    if (size != nullptr) *size = m_nResponseBufferSize;
  }
  return false;
}

// p must be the payload start or a pointer that a read returned; at the very end it gives 0.
uint32_t ICmd::Remaining(const unsigned char* p) const {
  if (p == nullptr || m_pUnpackEnd == nullptr || p > m_pUnpackEnd) return 0;
  return static_cast<uint32_t>(m_pUnpackEnd - p);
}

QN::ByteReader ICmd::Payload(const unsigned char* p) const {
  QN::ByteReader in(p, Remaining(p));
  // Without this a null p would look like an empty payload instead of a failed read.
  if (p == nullptr) in.Fail();
  return in;
}

const unsigned char* ICmd::Unpack(void* destination, const unsigned char* source, uint32_t count) {
  QN::ByteReader in = Payload(source);
  return in.Copy(destination, count) ? source + count : nullptr;
}

namespace {

// One little-endian 16- or 32-bit field at p, read through `in` (which starts at p); null and
// v untouched when it is not all there.
template <typename T>
const unsigned char* ReadField(QN::ByteReader in, const unsigned char* p, T& v) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4, "a 16- or 32-bit field");
  // The reader came by value, so only a copy advances; the caller moves on through the returned
  // pointer.
  const uint64_t read = sizeof(T) == 4 ? in.Le32() : in.Le16();
  if (!in.Ok()) return nullptr;
  v = static_cast<T>(read);
  return p + sizeof(T);
}

}  // namespace

const unsigned char* ICmd::Read32(const unsigned char* p, uint32_t& v) { return ReadField(Payload(p), p, v); }

const unsigned char* ICmd::Read16(const unsigned char* p, uint16_t& v) { return ReadField(Payload(p), p, v); }

// With a count of 3 it returns p + 7. data must be null or a new[] block. A count of zero
// succeeds, leaving data null and size 0.
const unsigned char* ICmd::UnpackBlock(const unsigned char* p, unsigned char*& data, uint32_t& size,
                                       uint32_t limit) {
  uint32_t n = 0;
  p = Read32(p, n);
  if (p == nullptr) return nullptr;
  if (n > limit || n > Remaining(p)) return nullptr;
  unsigned char* block = n != 0 ? new (std::nothrow) unsigned char[n] : nullptr;
  if (n != 0 && block == nullptr) return nullptr;
  if (n != 0) std::memcpy(block, p, n);
  // The old block goes only once the new one is filled, so on failure data and size stay as they
  // were.
  delete[] data;
  data = block;
  size = n;
  return p + n;
}

bool ICmd::HandOutResponse(unsigned char** packet, uint32_t* size) {
  if (m_pResponseBuffer == nullptr) return false;
  if (packet != nullptr) *packet = m_pResponseBuffer;
  if (size != nullptr) *size = m_nResponseBufferSize;
  return true;
}

bool ICmd::PackHeaderResponse(unsigned char** packet, uint32_t* size, bool checked) {
  // An error response that was built counts as success; a null buffer means even that could not be
  // allocated.
  if (checked && !CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  m_nResponseBufferSize = kPacketOverhead;
  if (GenerateResponseHeader(m_nArguement, 0) == nullptr) return false;
  return HandOutResponse(packet, size);
}

QN::ByteWriter ICmd::PayloadWriter(unsigned char* payload, uint32_t payloadLength) {
  QN::ByteWriter out(payload, payloadLength);
  if (payload == nullptr) out.Fail();
  return out;
}

bool ICmd::HandOutChallenge(unsigned char** packet, uint32_t* size) {
  if (m_pChallengeBuffer == nullptr) return false;
  if (packet != nullptr) *packet = m_pChallengeBuffer;
  if (size != nullptr) *size = m_nChallengeBufferSize;
  return true;
}

// ---- Atomic_Error

Atomic_Error::Atomic_Error() : ICmd(CMD_ERROR, 0, kPacketOverhead) {}

// An error exists only as a response, so both challenge methods refuse.
bool Atomic_Error::PackChallenge(unsigned char**, uint32_t*) { return false; }
bool Atomic_Error::UnpackChallenge(const unsigned char*, uint32_t) { return false; }

// A return code other than GEN_OK takes precedence over the code given to SetErrorCode.
bool Atomic_Error::PackResponse(unsigned char** packet, uint32_t* size) { return PackHeaderResponse(packet, size); }

bool Atomic_Error::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return ReadResponseHeader(packet, size) != nullptr;
}

bool Atomic_Error::SetErrorCode(_K600_GENERAL_ERROR_CODES code) {
  m_nArguement = static_cast<int16_t>(code & 0xFFFF);
  return true;
}

// Sign-extended from 16 bits: the listed codes, up to 172, come back unchanged, while 0x8000 and
// above turn negative.
int32_t Atomic_Error::GetErrorCode() { return m_nArguement; }
