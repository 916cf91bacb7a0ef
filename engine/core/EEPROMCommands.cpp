/*
 * Packs and unpacks the calibration, EEPROM, stored-record, flash, serial-number and
 * manufacturing-state commands, and answers them on the broker's side. The eeprom_records
 * functions lay a record out field by field, and the command methods put a header and, for most
 * records, a size field in front. The handlers at the end run between the two packet steps: they
 * take an unpacked command, call the data manager or the executive, and leave a record or a return
 * code in it. PackResponse then asks CheckErrorCode first, so a failure code turns into an error
 * reply instead of a record.
 */
#include "engine/core/EEPROMCommands.h"

#include <cstring>
#include <vector>

#include "engine/core/CmdExecutive.h"
#include "engine/core/TransactionBroker.h"
#include "engine/usb/BoardEEPROM.h"

namespace eeprom_records {

// The record is one byte array, so there is no byte order to convert and the bytes go out as they
// are held.
bool Write(QN::ByteWriter& out, const _JZ50_EEPROM_DATA& r) { return out.Bytes(r.Data, sizeof r.Data).Ok(); }

bool Read(QN::ByteReader& in, _JZ50_EEPROM_DATA& r) { return in.Copy(r.Data, sizeof r.Data); }

// The order of these steps is the wire order and has to match Read below step for step. Going
// field by field keeps the host's byte order and struct padding out of the packet. The result of
// the last step stands for the whole record, so it relies on the writer remembering an earlier
// failure.
bool Write(QN::ByteWriter& out, const _JZ50_EEPROM_DATA_R66& r) {
  out.Le32(r.Product_Id).Le32(r.Serial_Number).Le32(r.Device_Word1).Le32(r.Device_Word2);
  for (uint16_t v : r.Device_Settings) out.Le16(v);
  out.Bytes(r.Cal_Bytes, sizeof r.Cal_Bytes);
  for (uint16_t v : r.Exposure) out.Le16(v);
  out.Bytes(r.PD_Bytes, sizeof r.PD_Bytes);
  for (uint32_t v : r.PD_Params) out.Le32(v);
  out.Bytes(r.Color_Cal, sizeof r.Color_Cal);
  return out.Bytes(r.Padding, sizeof r.Padding).Ok();
}

// Fields are stored as they are read, and the outcome is only asked for at the end, so after a
// false result r may hold a mix of old and new values.
bool Read(QN::ByteReader& in, _JZ50_EEPROM_DATA_R66& r) {
  r.Product_Id = in.Le32();
  r.Serial_Number = in.Le32();
  r.Device_Word1 = in.Le32();
  r.Device_Word2 = in.Le32();
  for (uint16_t& v : r.Device_Settings) v = in.Le16();
  in.Copy(r.Cal_Bytes, sizeof r.Cal_Bytes);
  for (uint16_t& v : r.Exposure) v = in.Le16();
  in.Copy(r.PD_Bytes, sizeof r.PD_Bytes);
  for (uint32_t& v : r.PD_Params) v = in.Le32();
  in.Copy(r.Color_Cal, sizeof r.Color_Cal);
  in.Copy(r.Padding, sizeof r.Padding);
  return in.Ok();
}

// The record travels in the bytes of the board's image.
bool Write(QN::ByteWriter& out, const _KZ50_DSM_EEPROM_DATA& r) {
  // The space is claimed in the packet first and Encode fills it in place, which avoids a second
  // buffer. A null result means the space could not be had, and Encode is then skipped.
  unsigned char* bytes = out.Reserve(dsm::kBytes);
  return bytes != nullptr && dsm::Encode(r, bytes, dsm::kBytes);
}

bool Read(QN::ByteReader& in, _KZ50_DSM_EEPROM_DATA& r) {
  // The mirror of the writer: Decode works directly on the input's bytes, and a null span stops it
  // from running on a record that is cut short.
  const unsigned char* bytes = in.Span(dsm::kBytes);
  return bytes != nullptr && dsm::Decode(bytes, dsm::kBytes, r);
}

// This record has a writer but no reader: the receiving command keeps the calibration as raw bytes
// and does not rebuild the struct.
bool Write(QN::ByteWriter& out, const _K600_INTERFACE_CALIBRATION_TYPE& r) {
  for (uint16_t v : r.Header) out.Le16(v);
  return out.Bytes(r.Data, sizeof r.Data).Ok();
}

}  // namespace eeprom_records

// ---- 75

bool Atomic_Get_Cal::PackResponse(unsigned char** packet, uint32_t* size) {
  // False means the error path was taken and there is no record to pack. The result then only
  // tells whether a response buffer exists to be sent.
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  // The sum is made in 64 bits so that a huge size cannot wrap: 0xFFFFFFFE + 4 would be 2 in 32
  // bits and would ask for a far too small packet.
  QN::ByteWriter out = StartResponse(4 + uint64_t(m_nCalSize));
  out.Le32(m_nCalSize).Bytes(m_pCal, m_nCalSize);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_Cal::UnpackResponse(const unsigned char* packet, uint32_t size) {
  const unsigned char* p = ReadResponseHeader(packet, size);
  return p != nullptr && UnpackBlock(p, m_pCal, m_nCalSize, kMaxPacketSize) != nullptr;
}

// ---- 79

bool Atomic_Set_Record::SetRecord(uint32_t type, uint32_t size, const unsigned char* bytes) {
  // The type is stored only after the copy worked, so a failed call does not pair the new type
  // with the old bytes.
  if (!CopyBlock(m_pRecord, m_nSize, bytes, size)) return false;
  m_nRecordType = type;
  return true;
}

bool Atomic_Set_Record::PackChallenge(unsigned char** packet, uint32_t* size) {
  // The 8 covers the type and size words: a record of 100 bytes makes a payload of 108.
  QN::ByteWriter out = StartChallenge(8 + uint64_t(m_nSize));
  out.Le32(m_nRecordType).Le32(m_nSize).Bytes(m_pRecord, m_nSize);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Set_Record::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  uint32_t type = 0;
  // Read32 accepts the null of a refused header and passes it on, so one test of p covers both
  // steps. The type waits in a local until the block is read too, and a refused packet leaves
  // m_nRecordType as it was.
  const unsigned char* p = Read32(ReadChallengeHeader(packet, size), type);
  if (p == nullptr || UnpackBlock(p, m_pRecord, m_nSize, kMaxPacketSize) == nullptr) return false;
  m_nRecordType = type;
  return true;
}

// ---- 82

bool Atomic_Write_Flash::PackChallenge(unsigned char** packet, uint32_t* size) {
  QN::ByteWriter out = StartChallenge(8);
  out.Le32(m_nSizeField).Le32(m_FlashType);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Write_Flash::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  uint32_t field = 0, type = 0;
  // The size field describes the one flash type value that follows.
  const unsigned char* p = Read32(ReadChallengeHeader(packet, size), field);
  if (p == nullptr || field != 4 || Read32(p, type) == nullptr) return false;
  m_nSizeField = field;
  // The enum has a fixed 32-bit underlying type, so the cast keeps whatever number the packet
  // held, named or not.
  m_FlashType = static_cast<_K600_RECORD_TYPE>(type);
  return true;
}

// ---- 83

bool Atomic_Get_Record::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  // Without an error code there is nothing to send, so packing fails and leaves packet and size
  // untouched by this line.
  return false;
}

bool Atomic_Get_Record::UnpackResponse(const unsigned char* packet, uint32_t size) {
  // A reply counts as read only if its header parses and leaves m_nArguement nonzero. Zero would
  // announce a success form, which this command does not have.
  return ReadResponseHeader(packet, size) != nullptr && m_nArguement != 0;
}

// ---- 85

bool Atomic_Get_Serial::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  QN::ByteWriter out = StartResponse(4 + uint64_t(m_nSerialSize));
  // The size field is 4 whenever it was set: the serial fills it.
  out.Le32(m_nSerialSize).Le32(m_nSerial);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_Serial::UnpackResponse(const unsigned char* packet, uint32_t size) {
  uint32_t field = 0, serial = 0;
  const unsigned char* p = Read32(ReadResponseHeader(packet, size), field);
  // Both words are read into locals first, so a short packet or a size other than 4 leaves the
  // serial held so far unchanged.
  if (p == nullptr || field != 4 || Read32(p, serial) == nullptr) return false;
  m_nSerialSize = field;
  m_nSerial = serial;
  return true;
}

// ---- 16, 17

bool Atomic_Get_Mfg_State::SetMfgState(const unsigned char* record) {
  // CopyBlock reports the copied size through this argument. The state has a fixed length, so the
  // number is not kept.
  uint32_t n = 0;
  return record != nullptr && CopyBlock(m_pState, n, record, kMfgStateSize);
}

bool Atomic_Get_Mfg_State::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  QN::ByteWriter out = StartResponse(kMfgStateSize);
  out.Bytes(m_pState, kMfgStateSize);  // zeros while there is no state
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_Mfg_State::UnpackResponse(const unsigned char* packet, uint32_t size) {
  // The state travels without a size field: exactly kMfgStateSize bytes are expected after the
  // header, so both ends must agree on that constant.
  return ReadOwned(ReadResponseHeader(packet, size), m_pState, kMfgStateSize) != nullptr;
}

bool Atomic_Set_Mfg_State::SetMfgState(const unsigned char* record) {
  uint32_t n = 0;
  return record != nullptr && CopyBlock(m_pState, n, record, kMfgStateSize);
}

bool Atomic_Set_Mfg_State::PackChallenge(unsigned char** packet, uint32_t* size) {
  QN::ByteWriter out = StartChallenge(kMfgStateSize);
  out.Bytes(m_pState, kMfgStateSize);  // zeros while there is no state
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Set_Mfg_State::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return ReadOwned(ReadChallengeHeader(packet, size), m_pState, kMfgStateSize) != nullptr;
}

// ---- handlers

bool TransactionBroker::Get_Cal(ICmd* command) {
  Log("Get_Cal Start");
  std::vector<unsigned char> bytes(kCalibrationRecordSize);
  if (m_pDataMgr == nullptr) {
    command->SetReturnCode(GEN_ERROR_INTERNAL);
    return false;
  }
  // The struct is turned into little-endian wire bytes here, so the command carries them ready
  // made and PackResponse only adds the size field in front.
  QN::ByteWriter out(bytes.data(), bytes.size());
  eeprom_records::Write(out, *m_pDataMgr->GetCalibration());
  // SetCal copies the bytes, which is why a local vector is enough: it is gone when the handler
  // returns, before the response is packed. A failed copy is reported as a memory error.
  if (!static_cast<Atomic_Get_Cal*>(command)->SetCal(bytes.data(), kCalibrationRecordSize)) {
    command->SetReturnCode(GEN_ERROR_MEMORY);
    return false;
  }
  command->SetReturnCode(GEN_OK);
  Log("Get_Cal End");
  return true;
}

bool TransactionBroker::Set_Cal(ICmd* command) {
  // Refused without a look at the payload, so the calibration in the data manager stays as it is.
  command->SetReturnCode(GEN_NOT_SUPPORTED);
  return false;
}

bool TransactionBroker::Write_Flash(ICmd* command) {
  command->SetReturnCode(GEN_NOT_SUPPORTED);
  return false;
}

bool TransactionBroker::Get_Record(ICmd* command) {
  // This handler fails either way; the application state only decides whether the host hears
  // "busy" or "not supported".
  command->SetReturnCode(CheckAppStatus() ? GEN_NOT_SUPPORTED : GEN_ERROR_APP_BUSY);
  return false;
}

bool TransactionBroker::Set_Record(ICmd* command) {
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  uint32_t type = 0, size = 0;
  const unsigned char* bytes = nullptr;
  static_cast<Atomic_Set_Record*>(command)->GetRecord(type, size, bytes);
  // The bytes still belong to the command and are only lent for this call. A missing executive and
  // a nonzero result get the same answer.
  if (m_pCmdExecutive == nullptr || m_pCmdExecutive->SetRecord(type, size, bytes) != 0) {
    command->SetReturnCode(GEN_NOT_SUPPORTED);
    return false;
  }
  command->SetReturnCode(GEN_OK);
  return true;
}

bool TransactionBroker::Get_Serial_Number(ICmd* command) {
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  uint32_t serial = 0;
  // Only a result of 1 counts as a failure here, whereas the record setters in this file treat any
  // nonzero result as one.
  if (m_pCmdExecutive == nullptr || m_pCmdExecutive->GetSerialNumber(serial) == 1) {
    command->SetReturnCode(GEN_NOT_SUPPORTED);
    return false;
  }
  static_cast<Atomic_Get_Serial*>(command)->SetSerialNumber(serial);
  command->SetReturnCode(GEN_OK);
  return true;
}

namespace {

// The readers' last step: the executive's record, or the form's code when it has none.
template <typename Command, typename Record>
bool ReadForm(ICmd* command, Record* record, _K600_GENERAL_ERROR_CODES missing) {
  // The cast below is unchecked, so Command must be the class that was really built for this
  // command code. SetRecord copies, so the executive's record is not tied to the command
  // afterwards.
  if (record == nullptr) {
    command->SetReturnCode(missing);
    return false;
  }
  static_cast<Command*>(command)->SetRecord(*record);
  command->SetReturnCode(GEN_OK);
  return true;
}

}  // namespace

bool TransactionBroker::Get_EEPROM(ICmd* command) {
  Log("Atomic_Get_EEPROM Start");
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  // A missing executive becomes a null record, so ReadForm handles it exactly like an executive
  // that has no record to give.
  auto* record = m_pCmdExecutive != nullptr ? m_pCmdExecutive->GetEEPROM() : nullptr;
  if (!ReadForm<Atomic_Get_EEPROM>(command, record, GEN_ERROR_INTERNAL)) return false;
  Log("Atomic_Get_EEPROM End");
  return true;
}

bool TransactionBroker::Get_DSM_EEPROM(ICmd* command) {
  Log("Atomic_Get_DSM_EEPROM Start");
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  auto* record = m_pCmdExecutive != nullptr ? m_pCmdExecutive->GetDSM_EEPROM() : nullptr;
  if (!ReadForm<Atomic_Get_DSM_EEPROM>(command, record, GEN_ERROR_INTERNAL)) return false;
  Log("Atomic_Get_DSM_EEPROM End");
  return true;
}

bool TransactionBroker::Get_EEPROM_R66(ICmd* command) {
  Log("Atomic_Get_EEPROM_R66 Start");
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  // For this form a missing record is answered as not supported, not as an internal error as with
  // the other two.
  auto* record = m_pCmdExecutive != nullptr ? m_pCmdExecutive->GetEEPROM_R66() : nullptr;
  if (!ReadForm<Atomic_Get_EEPROM_R66>(command, record, GEN_NOT_SUPPORTED)) return false;
  Log("Atomic_Get_EEPROM_R66 End");
  return true;
}

bool TransactionBroker::Set_EEPROM(ICmd* command) {
  Log("Atomic_Set_EEPROM Start");
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  // A reference into the command, not a copy: the executive gets the address of the record that
  // was unpacked from the challenge.
  _JZ50_EEPROM_DATA& record = static_cast<Atomic_Set_EEPROM*>(command)->GetRecord();
  if (m_pCmdExecutive == nullptr || m_pCmdExecutive->SetEEPROM(&record) != 0) {
    command->SetReturnCode(GEN_ERROR_PARAMETER);
    return false;
  }
  Log("Atomic_Set_EEPROM End");
  return true;
}

bool TransactionBroker::Set_DSM_EEPROM(ICmd* command) {
  Log("Atomic_Set_DSM_EEPROM Start");
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  _KZ50_DSM_EEPROM_DATA& record = static_cast<Atomic_Set_DSM_EEPROM*>(command)->GetRecord();
  if (m_pCmdExecutive == nullptr || m_pCmdExecutive->SetDSM_EEPROM(&record) != 0) {
    command->SetReturnCode(GEN_ERROR_PARAMETER);
    return false;
  }
  Log("Atomic_Set_DSM_EEPROM End");
  return true;
}

bool TransactionBroker::Set_EEPROM_R66(ICmd* command) {
  Log("Atomic_Set_EEPROM_R66 Start");
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  _JZ50_EEPROM_DATA_R66& record = static_cast<Atomic_Set_EEPROM_R66*>(command)->GetRecord();
  // The 1 makes a missing executive fail in the same way as a refused write.
  const uint32_t rc = m_pCmdExecutive != nullptr ? m_pCmdExecutive->SetEEPROM(&record) : 1;
  // Kept as the command set answers it: a failed write is the error reply with status 0.
  Log("Atomic_Set_EEPROM_R66 End");
  return rc == 0;
}
