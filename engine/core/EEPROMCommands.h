// Commands 75, 78, 79, 82, 83, 85, 141/142, 152/153 and 155/156: the calibration record,
// stored records, the serial number and the three forms of the sensor's EEPROM; and the
// manufacturing-state pair 16/17, which the factory never builds.
#pragma once

#include <cstdint>

#include "engine/core/ImageCommands.h"
#include "engine/core/PayloadCommand.h"
#include "engine/runtime/DeviceRecords.h"

// There are no named values. The fixed underlying type is what lets a raw number from a packet be
// cast to it and back without loss.
enum _K600_RECORD_TYPE : uint32_t {};

// The in-memory size doubles as the wire size. That holds only while the struct has no padding,
// since its writer puts out just the header words and the data bytes.
constexpr uint32_t kCalibrationRecordSize = sizeof(_K600_INTERFACE_CALIBRATION_TYPE);
// No size field goes with this record, so changing the number changes the packet for both sides at
// once.
constexpr uint32_t kMfgStateSize = 128;

// Little-endian field codecs of the EEPROM forms and the calibration record.
namespace eeprom_records {
// False when the buffer ends before the record does.
bool Write(QN::ByteWriter& out, const _JZ50_EEPROM_DATA& r);
bool Write(QN::ByteWriter& out, const _JZ50_EEPROM_DATA_R66& r);
bool Write(QN::ByteWriter& out, const _KZ50_DSM_EEPROM_DATA& r);
bool Write(QN::ByteWriter& out, const _K600_INTERFACE_CALIBRATION_TYPE& r);
// False when the bytes end before the record does.
bool Read(QN::ByteReader& in, _JZ50_EEPROM_DATA& r);
bool Read(QN::ByteReader& in, _JZ50_EEPROM_DATA_R66& r);
bool Read(QN::ByteReader& in, _KZ50_DSM_EEPROM_DATA& r);
}  // namespace eeprom_records

// Owns its calibration bytes: SetCal and UnpackResponse fill the buffer, PackResponse writes it
// out, and the destructor frees it.
class Atomic_Get_Cal : public PayloadCommand {
 public:
  Atomic_Get_Cal() : PayloadCommand(CMD_GET_CAL, kPacketOverhead, kPacketOverhead) {}
  ~Atomic_Get_Cal() override { delete[] m_pCal; }
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  // Buffer and size are passed together so that they change as a pair; PackResponse relies on
  // m_nCalSize being the length of m_pCal.
  bool SetCal(const unsigned char* bytes, uint32_t size) { return CopyBlock(m_pCal, m_nCalSize, bytes, size); }
  // Lends the command's own buffer, null and 0 until something was set. The caller must not delete
  // it, and must not use it after the command is gone or has been given other bytes.
  void GetCal(unsigned char*& bytes, uint32_t& size) const {
    bytes = m_pCal;
    size = m_nCalSize;
  }

 private:
  uint32_t m_nCalSize = 0;
  unsigned char* m_pCal = nullptr;
};

// Only the command code and the named access are added here; the buffer, its size and the packing
// come from the base class.
class Atomic_Set_Cal : public BlockChallengeCommand {
 public:
  Atomic_Set_Cal() : BlockChallengeCommand(CMD_SET_CAL) {}
  bool SetCal(const unsigned char* bytes, uint32_t size) { return CopyBlock(m_pData, m_nDataSize, bytes, size); }
  void GetCal(unsigned char*& bytes, uint32_t& size) const {
    bytes = m_pData;
    size = m_nDataSize;
  }
};

// The record's type and size travel in front of its bytes, so the bytes can be passed on without
// being understood here.
class Atomic_Set_Record : public PayloadCommand {
 public:
  Atomic_Set_Record() : PayloadCommand(CMD_SET_RECORD, kPacketOverhead, kPacketOverhead) {}
  ~Atomic_Set_Record() override { delete[] m_pRecord; }
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool SetRecord(uint32_t type, uint32_t size, const unsigned char* bytes);
  // The pointer is lent and stays the command's property. For a command that was never filled it
  // is null with a size of 0.
  void GetRecord(uint32_t& type, uint32_t& size, const unsigned char*& bytes) const {
    type = m_nRecordType;
    size = m_nSize;
    bytes = m_pRecord;
  }

 private:
  uint32_t m_nRecordType = 0;
  uint32_t m_nSize = 0;
  unsigned char* m_pRecord = nullptr;
};

class Atomic_Write_Flash : public PayloadCommand {
 public:
  Atomic_Write_Flash() : PayloadCommand(CMD_WRITE_FLASH, kPacketOverhead, kPacketOverhead) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  void SetFlashType(_K600_RECORD_TYPE type) { m_FlashType = type; }
  _K600_RECORD_TYPE GetFlashType() const { return m_FlashType; }

 private:
  // The width in bytes of the flash type that follows it. UnpackChallenge takes no other value, so
  // the field stays 4 for the life of the command.
  uint32_t m_nSizeField = 4;
  _K600_RECORD_TYPE m_FlashType = static_cast<_K600_RECORD_TYPE>(0);
};

// No success response exists: only the error reply is ever packed or read.
class Atomic_Get_Record : public PayloadCommand {
 public:
  Atomic_Get_Record() : PayloadCommand(CMD_GET_RECORD, kPacketOverhead, kPacketOverhead) {}
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
};

class Atomic_Get_Serial : public PayloadCommand {
 public:
  Atomic_Get_Serial() : PayloadCommand(CMD_GET_SERIAL_NUMBER, kPacketOverhead, 22) {}
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  // The size field needs no update here, because it starts at 4 and the serial always has that
  // width.
  void SetSerialNumber(uint32_t serial) { m_nSerial = serial; }
  uint32_t GetSerialNumber() const { return m_nSerial; }

 private:
  uint32_t m_nSerial = 0;
  // Sent in front of the serial and also used to size the payload: 4 for this field plus 4 for the
  // serial gives 8 bytes.
  uint32_t m_nSerialSize = 4;
};

// What the EEPROM record commands share: one record of the form behind a size field.
template <typename Record>
class EEPROMRecordCommand : public PayloadCommand {
 public:
  void SetRecord(const Record& record) { m_Record = record; }

 protected:
  EEPROMRecordCommand(uint32_t code, uint32_t challengeSize) : PayloadCommand(code, challengeSize, kPacketOverhead) {
    // Gives the record defined contents, so a command packed before SetRecord does not send
    // leftover memory.
    m_Record = Record{};
  }
  // The size field and the record into the packet out writes.
  bool PutRecord(QN::ByteWriter& out) {
    // The size field claims sizeof(Record), so the bytes that Write puts out have to add up to it.
    // Padding in the struct, or a field added to it but not to both Write and Read, would break
    // the match.
    out.Le32(sizeof(Record));
    return eeprom_records::Write(out, m_Record);
  }
  // The size field and the record from p (just past a header, null when it was refused); any
  // other size is refused.
  bool TakeRecord(const unsigned char* p) {
    uint32_t n = 0;
    // The wire bytes land here first, so m_Record is not touched until the whole record has
    // arrived.
    unsigned char raw[sizeof(Record)];
    p = Read32(p, n);
    // The order matters: the size is compared before Unpack uses it, so n can never be larger than
    // raw. A 4-byte-short size field is refused here even if enough bytes follow.
    if (p == nullptr || n != sizeof(Record) || Unpack(raw, p, n) == nullptr) return false;
    QN::ByteReader in(raw, sizeof raw);
    if (!eeprom_records::Read(in, m_Record)) return false;
    m_nSize = n;
    return true;
  }

  Record m_Record;
  // Starts at the one size TakeRecord accepts, so a successful unpack stores the same number
  // again.
  uint32_t m_nSize = sizeof(Record);
};

// A response of the size field and one record of the form.
template <typename Record>
class EEPROMReadCommand : public EEPROMRecordCommand<Record> {
 public:
  explicit EEPROMReadCommand(uint32_t code) : EEPROMRecordCommand<Record>(code, kPacketOverhead) {}
  bool PackResponse(unsigned char** packet, uint32_t* size) override {
    // The base class depends on the template parameter, so its members are found only through
    // this->; a bare name would not compile.
    if (!this->CheckErrorCode(packet, size)) return this->m_pResponseBuffer != nullptr;
    QN::ByteWriter out = this->StartResponse(4 + sizeof(Record));
    return this->PutRecord(out) && this->HandOutResponse(packet, size);
  }
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override {
    // A refused header arrives as null and is turned down inside TakeRecord, so it needs no test
    // of its own.
    return this->TakeRecord(this->ReadResponseHeader(packet, size));
  }
  const Record& GetRecord() const { return this->m_Record; }
};

// A challenge of the size field and one record of the form.
template <typename Record>
class EEPROMWriteCommand : public EEPROMRecordCommand<Record> {
 public:
  explicit EEPROMWriteCommand(uint32_t code) : EEPROMRecordCommand<Record>(code, 18) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override {
    QN::ByteWriter out = this->StartChallenge(4 + sizeof(Record));
    return this->PutRecord(out) && this->HandOutChallenge(packet, size);
  }
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override {
    return this->TakeRecord(this->ReadChallengeHeader(packet, size));
  }
  // Not const, unlike the read command's getter, because the broker's handlers pass the address of
  // this record to the executive as a writable one.
  Record& GetRecord() { return this->m_Record; }
};

// These classes only tie a record form to its command code. The record type alone selects the
// matching Write and Read, so a new form needs those two overloads and a class like this.
class Atomic_Get_DSM_EEPROM : public EEPROMReadCommand<_KZ50_DSM_EEPROM_DATA> {
 public:
  Atomic_Get_DSM_EEPROM() : EEPROMReadCommand(CMD_GET_DSM_EEPROM) {}
};
class Atomic_Set_DSM_EEPROM : public EEPROMWriteCommand<_KZ50_DSM_EEPROM_DATA> {
 public:
  Atomic_Set_DSM_EEPROM() : EEPROMWriteCommand(CMD_SET_DSM_EEPROM) {}
};
class Atomic_Get_EEPROM : public EEPROMReadCommand<_JZ50_EEPROM_DATA> {
 public:
  Atomic_Get_EEPROM() : EEPROMReadCommand(CMD_GET_EEPROM) {}
};
class Atomic_Set_EEPROM : public EEPROMWriteCommand<_JZ50_EEPROM_DATA> {
 public:
  Atomic_Set_EEPROM() : EEPROMWriteCommand(CMD_SET_EEPROM) {}
};
class Atomic_Get_EEPROM_R66 : public EEPROMReadCommand<_JZ50_EEPROM_DATA_R66> {
 public:
  Atomic_Get_EEPROM_R66() : EEPROMReadCommand(CMD_GET_EEPROM_R66) {}
};
class Atomic_Set_EEPROM_R66 : public EEPROMWriteCommand<_JZ50_EEPROM_DATA_R66> {
 public:
  Atomic_Set_EEPROM_R66() : EEPROMWriteCommand(CMD_SET_EEPROM_R66) {}
};

// Not built by the factory: packets of 16 and 17 are unrecognised.
class Atomic_Get_Mfg_State : public PayloadCommand {
 public:
  Atomic_Get_Mfg_State() : PayloadCommand(CMD_GET_MFG_STATE, kPacketOverhead, kPacketOverhead) {}
  ~Atomic_Get_Mfg_State() override { delete[] m_pState; }
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  bool SetMfgState(const unsigned char* record);
  // Null until SetMfgState or UnpackResponse has succeeded, so check it before reading. The buffer
  // remains the command's and is freed with it.
  void GetMfgState(unsigned char*& record) const { record = m_pState; }

 private:
  unsigned char* m_pState = nullptr;
};

// The counterpart of the command above: here the state travels in the challenge, so the packing
// and unpacking of that direction are overridden.
class Atomic_Set_Mfg_State : public PayloadCommand {
 public:
  Atomic_Set_Mfg_State() : PayloadCommand(CMD_SET_MFG_STATE, kPacketOverhead, kPacketOverhead) {}
  ~Atomic_Set_Mfg_State() override { delete[] m_pState; }
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool SetMfgState(const unsigned char* record);
  void GetMfgState(unsigned char*& record) const { record = m_pState; }

 private:
  unsigned char* m_pState = nullptr;
};
