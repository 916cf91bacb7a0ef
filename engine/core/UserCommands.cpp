/*
 * Turns the older user family's challenges and responses into bytes and back, and answers these
 * commands for the dispatcher. Packing announces the exact payload size, writes the fields in wire
 * order and hands the buffer out only if the writer stayed within it. Unpacking chains reader
 * calls in which a null position passes through to the end, so one test at the end covers header
 * and payload. Handlers set a return code before they return, because a false result makes the
 * caller build its error reply from that code.
 */
#include "engine/core/UserCommands.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/CmdExecutive.h"
#include "engine/core/TransactionBroker.h"

namespace {

// Inclusive limit: 255 still packs, 256 is refused.
constexpr uint32_t kMaxEnrollWord = 255;
// The Set_Tag handler's limit, far below the 65535 that the 16-bit length field could carry.
constexpr uint32_t kMaxTagLength = 256;
// Four 32-bit words: 4 x 4 = 16.
constexpr uint32_t kMetricsSize = 16;

}  // namespace

// ---- 129

bool Atomic_Get_Verification_Rules::PackResponse(unsigned char** packet, uint32_t* size) {
  // When this check fails the normal payload is skipped, and the result only tells whether a
  // response buffer exists to be sent.
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  QN::ByteWriter out = StartResponse(kRulesRecordSize);
  out.Bytes(m_Record, kRulesRecordSize);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_Verification_Rules::UnpackResponse(const unsigned char* packet, uint32_t size) {
  // The header position goes into Unpack untested, so a packet whose header is refused ends here
  // as false too.
  return Unpack(m_Record, ReadResponseHeader(packet, size), kRulesRecordSize) != nullptr;
}

// ---- 130, 131

bool UserBlockChallenge::PackChallenge(unsigned char** packet, uint32_t* size) {
  // Reads bytes 12 to 15 as one little-endian word: FF 00 00 00 is 255 and passes, 00 01 00 00 is
  // 256 and is refused before any packet is built.
  if (QN::ByteReader(m_Record, sizeof m_Record).Le32At(12) > kMaxEnrollWord) return false;
  return FixedChallengeCommand::PackChallenge(packet, size);
}

// ---- 133

bool Atomic_Get_DB_Metrics::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  QN::ByteWriter out = StartResponse(kMetricsSize);
  // The casts keep the bit pattern, so a score of -1 travels as FFFFFFFF and UnpackResponse turns
  // it back into -1. The order of these four writes is the wire order and must match the reads
  // there.
  out.Le32(static_cast<uint32_t>(m_Metrics.nNumUserRecordsOnDrive));
  out.Le32(static_cast<uint32_t>(m_Metrics.nNumUserRecordsFreeEstimate));
  out.Le32(static_cast<uint32_t>(m_Metrics.nLastMatchScore));
  out.Le32(static_cast<uint32_t>(m_Metrics.nLastSpoofScore));
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_DB_Metrics::UnpackResponse(const unsigned char* packet, uint32_t size) {
  uint32_t v[4] = {};
  // The calls run from the innermost outwards, so v[0] is the first word on the wire. The values
  // go through a local array so that a short packet leaves m_Metrics as it was.
  if (Read32(Read32(Read32(Read32(ReadResponseHeader(packet, size), v[0]), v[1]), v[2]), v[3]) == nullptr)
    return false;
  m_Metrics = _K600_DB_METRICS{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                               static_cast<int32_t>(v[2]), static_cast<int32_t>(v[3])};
  return true;
}

// ---- 135, 140

bool TagCommand::SetTag(const char* tag, uint16_t length) {
  // CopyBlock counts in 32 bits while the tag length has 16, hence the local. If the copy fails,
  // m_nTagLength is not touched.
  uint32_t copied = 0;
  if (!CopyBlock(m_pTag, copied, reinterpret_cast<const unsigned char*>(tag), length)) return false;
  m_nTagLength = static_cast<uint16_t>(copied);
  return true;
}

// A three-byte tag "abc" becomes 03 00 61 62 63, which is why the callers announce 2 + length
// bytes.
void TagCommand::WriteTag(QN::ByteWriter& out) const { out.Le16(m_nTagLength).Bytes(m_pTag, m_nTagLength); }

const unsigned char* TagCommand::ReadTag(const unsigned char* p) {
  uint16_t length = 0;
  p = Read16(p, length);
  // The length comes from the packet; m_nTagLength takes it over only once that many bytes have
  // been read.
  p = ReadOwned(p, m_pTag, length);
  if (p != nullptr) m_nTagLength = length;
  return p;
}

bool Atomic_Set_Tag::PackChallenge(unsigned char** packet, uint32_t* size) {
  QN::ByteWriter out = StartChallenge(2 + uint64_t(m_nTagLength));
  WriteTag(out);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Set_Tag::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return ReadTag(ReadChallengeHeader(packet, size)) != nullptr;
}

bool Atomic_Get_Tag::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  QN::ByteWriter out = StartResponse(2 + uint64_t(m_nTagLength));
  WriteTag(out);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_Tag::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return ReadTag(ReadResponseHeader(packet, size)) != nullptr;
}

// ---- 136, 137

void UserDataCommand::WriteBlockAndData(QN::ByteWriter& out) const {
  // With 100 bytes of data held this writes 272 + 100 = 372 bytes, the size both callers announce.
  out.Bytes(m_Block, kUserBlockSize).Bytes(m_pData, m_nDataSize);
}

const unsigned char* UserDataCommand::ReadBlockAndData(const unsigned char* p) {
  // The block is read into a local first, so m_Block and m_nDataSize change only after block and
  // data have both been read.
  unsigned char block[kUserBlockSize];
  p = Unpack(block, p, kUserBlockSize);
  if (p == nullptr) return nullptr;
  const uint32_t declared = QN::ByteReader(block, sizeof block).Le32At(8);
  // D comes from the packet: it must lie inside what was received.
  p = ReadOwned(p, m_pData, declared);
  if (p == nullptr) return nullptr;
  std::memcpy(m_Block, block, kUserBlockSize);
  m_nDataSize = declared;
  return p;
}

bool Atomic_Add_User::SetOpaqueData(const unsigned char* data) {
  // The size is taken from the stored block, so SetUserBlock must come first; a block still all
  // zero gives 0 and is refused.
  const uint32_t d = DeclaredSize();
  if (d == 0 || d > kMaxOpaqueData || data == nullptr) return false;
  return CopyData(data);
}

bool Atomic_Add_User::PackChallenge(unsigned char** packet, uint32_t* size) {
  // The sum is made in 64 bits: in 32 bits a data size of 4294967295 plus 272 would wrap to 271.
  QN::ByteWriter out = StartChallenge(kUserBlockSize + uint64_t(m_nDataSize));
  WriteBlockAndData(out);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Add_User::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return ReadBlockAndData(ReadChallengeHeader(packet, size)) != nullptr;
}

bool Atomic_Get_User::SetRecordData(const unsigned char* data) {
  // As with SetOpaqueData, the block must be set first, but here the size has no upper limit of
  // its own.
  if (DeclaredSize() == 0 || data == nullptr) return false;
  return CopyData(data);
}

bool Atomic_Get_User::PackChallenge(unsigned char** packet, uint32_t* size) {
  // The announced size must agree with the writes below: 272 bytes for argument 0, 4 for argument
  // 1, none for others.
  const uint32_t payload = m_nArguement == 0 ? kUserBlockSize : m_nArguement == 1 ? 4 : 0;
  QN::ByteWriter out = StartChallenge(payload);
  if (m_nArguement == 0) out.Bytes(m_Block, kUserBlockSize);
  if (m_nArguement == 1) out.Le32(m_nValue);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Get_User::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  const unsigned char* p = ReadChallengeHeader(packet, size);
  if (p == nullptr) return false;
  if (m_nArguement == 0) return Unpack(m_Block, p, kUserBlockSize) != nullptr;
  if (m_nArguement == 1) return Read32(p, m_nValue) != nullptr;
  // Other arguments carry no payload, so a readable header is enough.
  return true;
}

bool Atomic_Get_User::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  QN::ByteWriter out = StartResponse(kUserBlockSize + uint64_t(m_nDataSize));
  WriteBlockAndData(out);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_User::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return ReadBlockAndData(ReadResponseHeader(packet, size)) != nullptr;
}

// ---- handlers

bool TransactionBroker::Set_Verification_Rules(ICmd* command) { return NotSupported(command); }
bool TransactionBroker::Get_Verification_Rules(ICmd* command) { return NotSupported(command); }
bool TransactionBroker::Enroll_User(ICmd* command) { return NotSupported(command); }
bool TransactionBroker::Verify_User(ICmd* command) { return NotSupported(command); }
bool TransactionBroker::Delete_User(ICmd* command) { return NotSupported(command); }
bool TransactionBroker::Format_DB(ICmd* command) { return NotSupported(command); }
bool TransactionBroker::Get_User(ICmd* command) { return NotSupported(command); }
bool TransactionBroker::Add_User(ICmd* command) { return NotSupported(command); }

bool TransactionBroker::Get_DB_Metrics(ICmd* command) {
  // Only the spoof score is live, and it falls back to 0 without a data manager; the other three
  // metrics are reported as 0.
  const int32_t spoof = m_pDataMgr != nullptr ? m_pDataMgr->LastSpoofScore() : 0;
  // The cast is unchecked: this handler must be given only commands built as
  // Atomic_Get_DB_Metrics.
  static_cast<Atomic_Get_DB_Metrics*>(command)->SetMetrics(_K600_DB_METRICS{0, 0, 0, spoof});
  command->SetReturnCode(GEN_OK);
  return true;
}

bool TransactionBroker::Set_Tag(ICmd* command) {
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  uint16_t length = 0;
  const char* tag = static_cast<Atomic_Set_Tag*>(command)->GetTag(length);
  // Lengths 1 to 256 pass; an empty tag and one of 257 bytes get the size error, and nothing is
  // written.
  if (length < 1 || length > kMaxTagLength) {
    command->SetReturnCode(GEN_ERROR_INVALID_SIZE);
    return false;
  }
  // A missing executive is answered like a failed write. The const_cast is needed because
  // WriteUserTag takes a plain char pointer.
  if (m_pCmdExecutive == nullptr || m_pCmdExecutive->WriteUserTag(const_cast<char*>(tag), length) != 0) {
    command->SetReturnCode(GEN_FS_ERR_WRITE);
    return false;
  }
  command->SetReturnCode(GEN_OK);
  return true;
}

bool TransactionBroker::Get_Tag(ICmd* command) {
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  char* tag = nullptr;
  uint16_t length = 0;
  if (m_pCmdExecutive == nullptr || m_pCmdExecutive->ReadUserTag(&tag, length) != 0) {
    // The buffer is this handler's to free, even when the read failed after setting it; free
    // accepts null.
    std::free(tag);
    command->SetReturnCode(GEN_ERROR_TAG_NOT_FOUND);
    return false;
  }
  // The command needs its own copy: this buffer is released with free, while the command releases
  // m_pTag with delete[].
  const bool copied = static_cast<Atomic_Get_Tag*>(command)->SetTag(tag, length);
  std::free(tag);
  if (!copied) {
    command->SetReturnCode(GEN_ERROR_MEMORY);
    return false;
  }
  command->SetReturnCode(GEN_OK);
  return true;
}
