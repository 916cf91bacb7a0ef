// Commands 128-137 and 140: the older user family. Only the database metrics of the last
// capture and the user tag do work; the others keep their packets and answer not supported.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/core/IDRecords.h"  // _K600_DB_METRICS
#include "engine/core/PayloadCommand.h"

// Bytes of the opaque rules record, the whole payload of the set challenge and of the get
// response.
constexpr uint32_t kRulesRecordSize = 28;
// Bytes of the user block. The code looks at two words inside it: the data size at offset 8 and
// the limited word at offset 12.
constexpr uint32_t kUserBlockSize = 272;
// Largest user data an add challenge accepts, so its payload is at most 272 + 10240 = 10512 bytes
// when built through SetOpaqueData.
constexpr uint32_t kMaxOpaqueData = 10240;

// A challenge of one fixed-size opaque record.
template <uint32_t N>
class FixedChallengeCommand : public PayloadCommand {
 public:
  explicit FixedChallengeCommand(uint32_t code) : PayloadCommand(code, kPacketOverhead, kPacketOverhead) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override {
    // N sizes the array, the announced payload and the read below, so packing and unpacking cannot
    // disagree about the length.
    QN::ByteWriter out = StartChallenge(N);
    out.Bytes(m_Record, N);
    return out.Ok() && HandOutChallenge(packet, size);
  }
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override {
    return Unpack(m_Record, ReadChallengeHeader(packet, size), N) != nullptr;
  }
  // Takes no length: the caller must supply N readable bytes.
  void SetRecord(const unsigned char* record) { std::copy(record, record + N, m_Record); }
  // Points into the command itself, so it is valid only as long as the command lives.
  const unsigned char* GetRecord() const { return m_Record; }

 protected:
  // Starts as zeros, so a command packed before SetRecord sends N zero bytes.
  unsigned char m_Record[N] = {};
};

class Atomic_Set_Verification_Rules : public FixedChallengeCommand<kRulesRecordSize> {
 public:
  Atomic_Set_Verification_Rules() : FixedChallengeCommand(CMD_SET_VERIFICATION_RULES) {}
};

// The mirror of the set command: the record travels in the response, so only the response side is
// overridden.
class Atomic_Get_Verification_Rules : public PayloadCommand {
 public:
  Atomic_Get_Verification_Rules()
      : PayloadCommand(CMD_GET_VERIFICATION_RULES, kPacketOverhead, kPacketOverhead) {}
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  const unsigned char* GetRecord() const { return m_Record; }

 private:
  unsigned char m_Record[kRulesRecordSize] = {};
};

// The enrol and verify challenges refuse a word above 255 at block offset 12.
class UserBlockChallenge : public FixedChallengeCommand<kUserBlockSize> {
 public:
  explicit UserBlockChallenge(uint32_t code) : FixedChallengeCommand(code) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
};

// Shares block, layout and limit with Macro_Verify_User; only the command code differs.
class Macro_Enroll_User : public UserBlockChallenge {
 public:
  Macro_Enroll_User() : UserBlockChallenge(CMD_ENROLL_USER) {}
};

class Macro_Verify_User : public UserBlockChallenge {
 public:
  Macro_Verify_User() : UserBlockChallenge(CMD_VERIFY_USER) {}
};

class Atomic_Delete_User : public BareCommand {
 public:
  Atomic_Delete_User() : BareCommand(CMD_DELETE_USER) {}
};

class Atomic_Format_DB : public BareCommand {
 public:
  Atomic_Format_DB() : BareCommand(CMD_FORMAT_DB) {}
};

// The handler stores its figures with SetMetrics and PackResponse sends them; on the receiving
// side UnpackResponse fills the same struct for GetMetrics.
class Atomic_Get_DB_Metrics : public PayloadCommand {
 public:
  Atomic_Get_DB_Metrics() : PayloadCommand(CMD_GET_DB_METRICS, kPacketOverhead, kPacketOverhead) {
    // Zeroed so that a response packed before SetMetrics carries zeros and not leftover memory.
    m_Metrics = _K600_DB_METRICS{};
  }
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  void SetMetrics(const _K600_DB_METRICS& metrics) { m_Metrics = metrics; }
  const _K600_DB_METRICS& GetMetrics() const { return m_Metrics; }

 private:
  _K600_DB_METRICS m_Metrics;
};

// The tag: a 16-bit length L and L bytes.
class TagCommand : public PayloadCommand {
 public:
  explicit TagCommand(uint32_t code) : PayloadCommand(code, kPacketOverhead, kPacketOverhead) {}
  // The tag buffer is owned and must come from new[]; delete[] on null is harmless when no tag was
  // ever set.
  ~TagCommand() override { delete[] m_pTag; }
  // Copies the bytes, so the caller keeps its buffer and may free it at once. False leaves the
  // recorded length as it was.
  bool SetTag(const char* tag, uint16_t length);
  // Gives null and length 0 before a tag is set. Use the length to find the end, as the wire
  // format has no terminator. The pointer stays with the command.
  const char* GetTag(uint16_t& length) const {
    length = m_nTagLength;
    return reinterpret_cast<const char*>(m_pTag);
  }

 protected:
  void WriteTag(QN::ByteWriter& out) const;
  // Gives the position after the tag, or null if the length or the bytes could not be read.
  const unsigned char* ReadTag(const unsigned char* p);
  unsigned char* m_pTag = nullptr;
  // Must equal the number of bytes behind m_pTag, because WriteTag copies that many.
  uint16_t m_nTagLength = 0;
};

// Carries the tag in its challenge.
class Atomic_Set_Tag : public TagCommand {
 public:
  Atomic_Set_Tag() : TagCommand(CMD_SET_TAG) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
};

// Carries the tag in its response; the handler fills it with SetTag before the response is packed.
class Atomic_Get_Tag : public TagCommand {
 public:
  Atomic_Get_Tag() : TagCommand(CMD_GET_TAG) {}
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
};

// The user block and the D bytes of user data that follow it (D: the word at offset 8).
class UserDataCommand : public PayloadCommand {
 public:
  explicit UserDataCommand(uint32_t code) : PayloadCommand(code, kPacketOverhead, kPacketOverhead) {}
  ~UserDataCommand() override { delete[] m_pData; }
  // Reads 272 bytes from the caller. Call it before setting the data, whose size is taken from
  // this block.
  void SetUserBlock(const unsigned char* block) { std::copy(block, block + kUserBlockSize, m_Block); }
  const unsigned char* GetUserData(uint32_t& size) const {
    size = m_nDataSize;
    return m_pData;
  }

 protected:
  // Little-endian, from bytes 8 to 11 of the block: 64 00 00 00 means 100.
  uint32_t DeclaredSize() const { return QN::ByteReader(m_Block, sizeof m_Block).Le32At(8); }
  // The caller's buffer must hold as many bytes as the block declares; the data size is not passed
  // separately.
  bool CopyData(const unsigned char* data) { return CopyBlock(m_pData, m_nDataSize, data, DeclaredSize()); }
  void WriteBlockAndData(QN::ByteWriter& out) const;
  const unsigned char* ReadBlockAndData(const unsigned char* p);
  unsigned char m_Block[kUserBlockSize] = {};
  unsigned char* m_pData = nullptr;
  // The bytes held in m_pData, as opposed to the size the block declares; 0 until data is copied
  // or read.
  uint32_t m_nDataSize = 0;
};

// Block and data both go out in the challenge.
class Atomic_Add_User : public UserDataCommand {
 public:
  Atomic_Add_User() : UserDataCommand(CMD_ADD_USER) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  // Copies D bytes; refuses D of 0 or above 10240.
  bool SetOpaqueData(const unsigned char* data);
};

// The block can travel both ways: as the key in a challenge with argument 0, and ahead of the data
// in the response. Unpacking a response therefore overwrites the block that was sent.
class Atomic_Get_User : public UserDataCommand {
 public:
  Atomic_Get_User() : UserDataCommand(CMD_GET_USER) {}
  // By the argument: 0 the user block, 1 one 32-bit value, otherwise nothing.
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  // Copies D bytes; refuses D of 0.
  bool SetRecordData(const unsigned char* data);
  uint32_t GetValue() const { return m_nValue; }

 private:
  // Filled by UnpackChallenge when the argument is 1; otherwise it stays 0.
  uint32_t m_nValue = 0;
};
