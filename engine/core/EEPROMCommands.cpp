#include "engine/core/EEPROMCommands.h"

#include <cstring>
#include <vector>

#include "engine/core/CmdExecutive.h"
#include "engine/core/TransactionBroker.h"

using namespace packet;

namespace eeprom_records {

namespace {
unsigned char* Bytes(unsigned char* p, const uint8_t* source, size_t n) {
  std::memcpy(p, source, n);
  return p + n;
}
}  // namespace

unsigned char* Write(unsigned char* p, const _JZ50_EEPROM_DATA& r) { return Bytes(p, r.Data, sizeof r.Data); }

bool Read(QN::ByteReader& in, _JZ50_EEPROM_DATA& r) { return in.Copy(r.Data, sizeof r.Data); }

unsigned char* Write(unsigned char* p, const _JZ50_EEPROM_DATA_R66& r) {
  p = Put32(p, r.Product_Id);
  p = Put32(p, r.Serial_Number);
  p = Put32(p, r.Device_Word1);
  p = Put32(p, r.Device_Word2);
  for (uint16_t v : r.Device_Settings) p = Put16(p, v);
  p = Bytes(p, r.Cal_Bytes, sizeof r.Cal_Bytes);
  for (uint16_t v : r.Exposure) p = Put16(p, v);
  p = Bytes(p, r.PD_Bytes, sizeof r.PD_Bytes);
  for (uint32_t v : r.PD_Params) p = Put32(p, v);
  p = Bytes(p, r.Color_Cal, sizeof r.Color_Cal);
  return Bytes(p, r.Padding, sizeof r.Padding);
}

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

unsigned char* Write(unsigned char* p, const _KZ50_DSM_EEPROM_DATA& r) {
  p = Bytes(p, r.DSM_Id_Bytes, sizeof r.DSM_Id_Bytes);
  p = Put32(p, r.DSM_Serial_Number);
  p = Put32(p, r.DSM_Reserved_12);
  p = Put32(p, r.DSM_Value_16);
  p = Put16(p, r.DSM_Product_Id);
  p = Put16(p, r.DSM_Value_22);
  p = Bytes(p, r.DSM_Cal_Words, sizeof r.DSM_Cal_Words);
  p = Put16(p, r.DSM_Value_34);
  p = Bytes(p, r.DSM_Cal_Data, sizeof r.DSM_Cal_Data);
  *p++ = r.DSM_Tag_Length;
  return Bytes(p, r.DSM_Tag_Data, sizeof r.DSM_Tag_Data);
}

bool Read(QN::ByteReader& in, _KZ50_DSM_EEPROM_DATA& r) {
  in.Copy(r.DSM_Id_Bytes, sizeof r.DSM_Id_Bytes);
  r.DSM_Serial_Number = in.Le32();
  r.DSM_Reserved_12 = in.Le32();
  r.DSM_Value_16 = in.Le32();
  r.DSM_Product_Id = in.Le16();
  r.DSM_Value_22 = in.Le16();
  in.Copy(r.DSM_Cal_Words, sizeof r.DSM_Cal_Words);
  r.DSM_Value_34 = in.Le16();
  in.Copy(r.DSM_Cal_Data, sizeof r.DSM_Cal_Data);
  r.DSM_Tag_Length = in.U8();
  in.Copy(r.DSM_Tag_Data, sizeof r.DSM_Tag_Data);
  return in.Ok();
}

unsigned char* Write(unsigned char* p, const _K600_INTERFACE_CALIBRATION_TYPE& r) {
  for (uint16_t v : r.Header) p = Put16(p, v);
  return Bytes(p, r.Data, sizeof r.Data);
}

}  // namespace eeprom_records

// ---- 75

bool Atomic_Get_Cal::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  unsigned char* p = StartResponse(4 + uint64_t(m_nCalSize));
  if (p == nullptr) return false;
  Pack(Put32(p, m_nCalSize), m_pCal, m_nCalSize);
  return HandOutResponse(packet, size);
}

bool Atomic_Get_Cal::UnpackResponse(const unsigned char* packet, uint32_t size) {
  const unsigned char* p = ReadResponseHeader(packet, size);
  return p != nullptr && UnpackBlock(p, m_pCal, m_nCalSize, kMaxPacketSize) != nullptr;
}

// ---- 79

bool Atomic_Set_Record::SetRecord(uint32_t type, uint32_t size, const unsigned char* bytes) {
  if (!CopyBlock(m_pRecord, m_nSize, bytes, size)) return false;
  m_nRecordType = type;
  return true;
}

bool Atomic_Set_Record::PackChallenge(unsigned char** packet, uint32_t* size) {
  unsigned char* p = StartChallenge(8 + uint64_t(m_nSize));
  if (p == nullptr) return false;
  Pack(Put32(Put32(p, m_nRecordType), m_nSize), m_pRecord, m_nSize);
  return HandOutChallenge(packet, size);
}

bool Atomic_Set_Record::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  uint32_t type = 0;
  const unsigned char* p = Read32(ReadChallengeHeader(packet, size), type);
  if (p == nullptr || UnpackBlock(p, m_pRecord, m_nSize, kMaxPacketSize) == nullptr) return false;
  m_nRecordType = type;
  return true;
}

// ---- 82

bool Atomic_Write_Flash::PackChallenge(unsigned char** packet, uint32_t* size) {
  unsigned char* p = StartChallenge(8);
  if (p == nullptr) return false;
  Put32(Put32(p, m_nSizeField), m_FlashType);
  return HandOutChallenge(packet, size);
}

bool Atomic_Write_Flash::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  uint32_t field = 0, type = 0;
  // The size field describes the one flash type value that follows.
  const unsigned char* p = Read32(ReadChallengeHeader(packet, size), field);
  if (p == nullptr || field != 4 || Read32(p, type) == nullptr) return false;
  m_nSizeField = field;
  m_FlashType = static_cast<_K600_RECORD_TYPE>(type);
  return true;
}

// ---- 83

bool Atomic_Get_Record::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  return false;
}

bool Atomic_Get_Record::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return ReadResponseHeader(packet, size) != nullptr && m_nArguement != 0;
}

// ---- 85

bool Atomic_Get_Serial::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  unsigned char* p = StartResponse(4 + uint64_t(m_nSerialSize));
  if (p == nullptr) return false;
  unsigned char serial[4];
  Put32(serial, m_nSerial);
  Pack(Put32(p, m_nSerialSize), serial, m_nSerialSize);
  return HandOutResponse(packet, size);
}

bool Atomic_Get_Serial::UnpackResponse(const unsigned char* packet, uint32_t size) {
  uint32_t field = 0, serial = 0;
  const unsigned char* p = Read32(ReadResponseHeader(packet, size), field);
  if (p == nullptr || field != 4 || Read32(p, serial) == nullptr) return false;
  m_nSerialSize = field;
  m_nSerial = serial;
  return true;
}

// ---- 16, 17

bool Atomic_Get_Mfg_State::SetMfgState(const unsigned char* record) {
  uint32_t n = 0;
  return record != nullptr && CopyBlock(m_pState, n, record, kMfgStateSize);
}

bool Atomic_Get_Mfg_State::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  unsigned char* p = StartResponse(kMfgStateSize);
  if (p == nullptr) return false;
  if (m_pState != nullptr) Pack(p, m_pState, kMfgStateSize);
  return HandOutResponse(packet, size);
}

bool Atomic_Get_Mfg_State::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return ReadOwned(ReadResponseHeader(packet, size), m_pState, kMfgStateSize) != nullptr;
}

bool Atomic_Set_Mfg_State::SetMfgState(const unsigned char* record) {
  uint32_t n = 0;
  return record != nullptr && CopyBlock(m_pState, n, record, kMfgStateSize);
}

bool Atomic_Set_Mfg_State::PackChallenge(unsigned char** packet, uint32_t* size) {
  unsigned char* p = StartChallenge(kMfgStateSize);
  if (p == nullptr) return false;
  if (m_pState != nullptr) Pack(p, m_pState, kMfgStateSize);
  return HandOutChallenge(packet, size);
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
  eeprom_records::Write(bytes.data(), *m_pDataMgr->GetCalibration());
  if (!static_cast<Atomic_Get_Cal*>(command)->SetCal(bytes.data(), kCalibrationRecordSize)) {
    command->SetReturnCode(GEN_ERROR_MEMORY);
    return false;
  }
  command->SetReturnCode(GEN_OK);
  Log("Get_Cal End");
  return true;
}

bool TransactionBroker::Set_Cal(ICmd* command) {
  command->SetReturnCode(GEN_NOT_SUPPORTED);
  return false;
}

bool TransactionBroker::Write_Flash(ICmd* command) {
  command->SetReturnCode(GEN_NOT_SUPPORTED);
  return false;
}

bool TransactionBroker::Get_Record(ICmd* command) {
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
  const uint32_t rc = m_pCmdExecutive != nullptr ? m_pCmdExecutive->SetEEPROM(&record) : 1;
  // Kept as the command set answers it: a failed write is the error reply with status 0.
  Log("Atomic_Set_EEPROM_R66 End");
  return rc == 0;
}
