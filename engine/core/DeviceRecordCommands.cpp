/*
 * Converts the configuration, status, interface command and diagnostics records between structs
 * and packets. Each pack method sets the buffer size, generates the header, writes the payload and
 * hands the buffer out. The unpack methods read the header, then the payload through one of two
 * templates: commands 74, 76 and 77 put a size field before the record, while the replies of 73
 * and 145 carry the bare record. Both ends must agree on the record sizes, since the sized form
 * accepts no other count.
 */
#include "engine/core/DeviceRecordCommands.h"

#include <cstring>

#include "engine/core/RecordCodec.h"

namespace {

// The in-memory size doubles as the size on the wire, so adding a member to one of these structs
// changes the packet length and makes it unreadable to a peer with the old layout.
constexpr uint32_t kConfigSize = sizeof(_K600_INTERFACE_CONFIGURATION_TYPE);
constexpr uint32_t kStatusSize = sizeof(_K600_INTERFACE_STATUS_TYPE);
constexpr uint32_t kCommandSize = sizeof(_K600_INTERFACE_COMMAND_TYPE);
constexpr uint32_t kDiagSize = sizeof(_K600_SYSTEM_DIAGNOSTICS);

// A size field followed by a record of exactly that size; false for any other count.
template <typename Record>
const unsigned char* ReadSizedRecord(ICmd& cmd, const unsigned char* p, uint32_t& sizeField,
                                     Record& record) {
  unsigned char raw[sizeof(Record)];
  unsigned char field[4];
  p = cmd.Unpack(field, p, 4);
  // The size is checked before the body is touched. For a 40-byte record, a field of 36 or 44
  // returns null here; shorter or longer variants are not partly read.
  if (p == nullptr || QN::ByteReader(field, 4).Le32() != sizeof(Record)) return nullptr;
  p = cmd.Unpack(raw, p, sizeof raw);
  QN::ByteReader in(raw, sizeof raw);
  if (p == nullptr || !records::Read(in, record)) return nullptr;
  // Set only on success, so a rejected packet leaves the caller's earlier size in place.
  sizeField = sizeof(Record);
  return p;
}

// For payloads without a size field: it takes exactly sizeof(Record) bytes and gives null when
// they cannot be read or decoded.
template <typename Record>
const unsigned char* ReadRecord(ICmd& cmd, const unsigned char* p, Record& record) {
  unsigned char raw[sizeof(Record)];
  p = cmd.Unpack(raw, p, sizeof raw);
  QN::ByteReader in(raw, sizeof raw);
  return p != nullptr && records::Read(in, record) ? p : nullptr;
}

}  // namespace

// ---- 73

Atomic_Get_Config::Atomic_Get_Config() : ICmd(CMD_GET_CONFIG, 18, kPacketOverhead + kConfigSize) {
  // Zeroed so that a reply packed before the record is filled sends zeros, not stale memory.
  std::memset(&m_Config, 0, sizeof m_Config);
}

bool Atomic_Get_Config::PackChallenge(unsigned char** packet, uint32_t* size) {
  // 18 leaves 14 bytes for the packet around the 4-byte requested size.
  m_nChallengeBufferSize = 18;
  QN::ByteWriter out = PayloadWriter(GenerateChallengeHeader(m_nArguement, 4), 4);
  out.Le32(m_nRequestedSize);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Get_Config::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  // The requested size is kept but does not shape the reply: PackResponse sends the full record
  // whatever was asked for.
  return Read32(ReadChallengeHeader(packet, size), m_nRequestedSize) != nullptr;
}

bool Atomic_Get_Config::PackResponse(unsigned char** packet, uint32_t* size) {
  // The record is sent whatever the return code: its handler cannot fail.
  m_nResponseBufferSize = kPacketOverhead + kConfigSize;
  QN::ByteWriter out = PayloadWriter(GenerateResponseHeader(m_nArguement, kConfigSize), kConfigSize);
  records::Write(out, m_Config);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_Config::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return ReadRecord(*this, ReadResponseHeader(packet, size), m_Config) != nullptr;
}

// ---- 74

Atomic_Get_Status::Atomic_Get_Status() : ICmd(CMD_GET_STATUS, kPacketOverhead, kPacketOverhead) {
  std::memset(&m_Status, 0, sizeof m_Status);
}

bool Atomic_Get_Status::PackChallenge(unsigned char** packet, uint32_t* size) {
  m_nChallengeBufferSize = kPacketOverhead;
  if (GenerateChallengeHeader(m_nArguement, 0) == nullptr) return false;
  return HandOutChallenge(packet, size);
}

bool Atomic_Get_Status::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return ReadChallengeHeader(packet, size) != nullptr;
}

bool Atomic_Get_Status::PackResponse(unsigned char** packet, uint32_t* size) {
  // On an error the reply carries no record, so the size field and status are written only past
  // this point.
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  m_nResponseBufferSize = kPacketOverhead + 4 + kStatusSize;
  QN::ByteWriter out = PayloadWriter(GenerateResponseHeader(m_nArguement, 4 + kStatusSize), 4 + kStatusSize);
  // The receiver's ReadSizedRecord accepts only kStatusSize here, so m_nRecordSize must hold that
  // value when the reply is packed.
  out.Le32(m_nRecordSize);
  records::Write(out, m_Status);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_Status::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return ReadSizedRecord(*this, ReadResponseHeader(packet, size), m_nRecordSize, m_Status) !=
         nullptr;
}

// ---- 76

Atomic_Get_Cmd::Atomic_Get_Cmd() : ICmd(CMD_GET_CMD, kPacketOverhead, kPacketOverhead) {
  std::memset(&m_Command, 0, sizeof m_Command);
}

bool Atomic_Get_Cmd::PackChallenge(unsigned char** packet, uint32_t* size) {
  m_nChallengeBufferSize = kPacketOverhead;
  if (GenerateChallengeHeader(m_nArguement, 0) == nullptr) return false;
  return HandOutChallenge(packet, size);
}

bool Atomic_Get_Cmd::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return ReadChallengeHeader(packet, size) != nullptr;
}

bool Atomic_Get_Cmd::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  m_nResponseBufferSize = kPacketOverhead + 4 + kCommandSize;
  QN::ByteWriter out = PayloadWriter(GenerateResponseHeader(m_nArguement, 4 + kCommandSize), 4 + kCommandSize);
  // Writes the constant rather than m_nRecordSize, so the field matches the record whatever the
  // member holds.
  out.Le32(kCommandSize);
  records::Write(out, m_Command);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_Cmd::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return ReadSizedRecord(*this, ReadResponseHeader(packet, size), m_nRecordSize, m_Command) !=
         nullptr;
}

// ---- 77

Atomic_Set_Cmd::Atomic_Set_Cmd() : ICmd(CMD_SET_CMD, 18, kPacketOverhead) {
  std::memset(&m_Command, 0, sizeof m_Command);
}

bool Atomic_Set_Cmd::PackChallenge(unsigned char** packet, uint32_t* size) {
  // Buffer and payload both grow with m_nRecordSize: for 100, the buffer is 118 bytes and the
  // payload 104. The member must equal kCommandSize, because the record is written whole and the
  // receiver refuses other sizes.
  m_nChallengeBufferSize = 18 + m_nRecordSize;
  QN::ByteWriter out = PayloadWriter(GenerateChallengeHeader(m_nArguement, 4 + m_nRecordSize), 4 + m_nRecordSize);
  out.Le32(m_nRecordSize);
  records::Write(out, m_Command);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Set_Cmd::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return ReadSizedRecord(*this, ReadChallengeHeader(packet, size), m_nRecordSize, m_Command) !=
         nullptr;
}

// The outcome of the set travels in the header alone; no record is echoed back.
bool Atomic_Set_Cmd::PackResponse(unsigned char** packet, uint32_t* size) { return PackHeaderResponse(packet, size); }

bool Atomic_Set_Cmd::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return ReadResponseHeader(packet, size) != nullptr;
}

// ---- 145

Atomic_Get_System_State::Atomic_Get_System_State()
    : ICmd(CMD_GET_SYSTEM_STATE, kPacketOverhead, kPacketOverhead + kDiagSize) {
  std::memset(&m_Diag, 0, sizeof m_Diag);
  // Both the challenge and the response headers are generated from this member, so it is set
  // before either can be packed.
  m_nArguement = kChallengeArguement;
}

bool Atomic_Get_System_State::PackChallenge(unsigned char** packet, uint32_t* size) {
  m_nChallengeBufferSize = kPacketOverhead;
  if (GenerateChallengeHeader(m_nArguement, 0) != nullptr) HandOutChallenge(packet, size);
  return true;
}

bool Atomic_Get_System_State::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return ReadChallengeHeader(packet, size) != nullptr;
}

bool Atomic_Get_System_State::PackResponse(unsigned char** packet, uint32_t* size) {
  // There is no CheckErrorCode step, so the diagnostics go out even when the return code is an
  // error.
  m_nResponseBufferSize = kPacketOverhead + kDiagSize;
  QN::ByteWriter out = PayloadWriter(GenerateResponseHeader(m_nArguement, kDiagSize), kDiagSize);
  records::Write(out, m_Diag);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_System_State::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return ReadRecord(*this, ReadResponseHeader(packet, size), m_Diag) != nullptr;
}

// Copies the record in when given one. With null it changes nothing and just returns the command's
// own record, which a caller can fill in place; the pointer is valid only while the command lives.
_K600_SYSTEM_DIAGNOSTICS* Atomic_Get_System_State::SetSystemMetricsStruct(
    const _K600_SYSTEM_DIAGNOSTICS* record) {
  if (record != nullptr) m_Diag = *record;
  return &m_Diag;
}
