// Commands 73, 74, 76, 77 and 145: the device records between the host and the data manager.
#pragma once

#include "engine/core/ICmd.h"
#include "engine/runtime/DeviceRecords.h"

// The record is held by value, so SetConfiguration copies the whole struct and the caller's own
// may change or go away afterwards.
class Atomic_Get_Config : public ICmd {
 public:
  Atomic_Get_Config();
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  uint32_t GetChallengeBufferSize() override { return m_nChallengeBufferSize; }
  uint32_t GetResponseBufferSize() override { return m_nResponseBufferSize; }

  void SetConfiguration(const _K600_INTERFACE_CONFIGURATION_TYPE& record) { m_Config = record; }
  // The reference points into this command: it ends with the command, and a later SetConfiguration
  // changes what it shows. Copy the record if it has to outlive either.
  const _K600_INTERFACE_CONFIGURATION_TYPE& GetConfiguration() const { return m_Config; }

 private:
  _K600_INTERFACE_CONFIGURATION_TYPE m_Config;
  // Taken from the struct as the compiler lays it out, padding included, so a change to the record
  // type changes this number without an edit here.
  uint32_t m_nRequestedSize = sizeof(_K600_INTERFACE_CONFIGURATION_TYPE);
};

class Atomic_Get_Status : public ICmd {
 public:
  Atomic_Get_Status();
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  uint32_t GetChallengeBufferSize() override { return m_nChallengeBufferSize; }
  uint32_t GetResponseBufferSize() override { return m_nResponseBufferSize; }

  // Replaces the whole record; there is no merging of single fields, so the caller fills in a
  // complete struct first.
  void SetStatus(const _K600_INTERFACE_STATUS_TYPE& record) { m_Status = record; }
  const _K600_INTERFACE_STATUS_TYPE& GetStatus() const { return m_Status; }

 private:
  uint32_t m_nRecordSize = sizeof(_K600_INTERFACE_STATUS_TYPE);
  _K600_INTERFACE_STATUS_TYPE m_Status;
};

class Atomic_Get_Cmd : public ICmd {
 public:
  Atomic_Get_Cmd();
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  uint32_t GetChallengeBufferSize() override { return m_nChallengeBufferSize; }
  uint32_t GetResponseBufferSize() override { return m_nResponseBufferSize; }

  // Get and set commands carry the same record type, so a record read through one can be passed
  // straight to the other's SetCommandRecord.
  void SetCommandRecord(const _K600_INTERFACE_COMMAND_TYPE& record) { m_Command = record; }
  const _K600_INTERFACE_COMMAND_TYPE& GetCommandRecord() const { return m_Command; }

 private:
  _K600_INTERFACE_COMMAND_TYPE m_Command;
  uint32_t m_nRecordSize = sizeof(_K600_INTERFACE_COMMAND_TYPE);
};

class Atomic_Set_Cmd : public ICmd {
 public:
  Atomic_Set_Cmd();
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  // Both size getters read fields inherited from ICmd at the time of the call, so they report the
  // current value and not a constant of the class.
  uint32_t GetChallengeBufferSize() override { return m_nChallengeBufferSize; }
  uint32_t GetResponseBufferSize() override { return m_nResponseBufferSize; }

  void SetCommandRecord(const _K600_INTERFACE_COMMAND_TYPE& record) { m_Command = record; }
  const _K600_INTERFACE_COMMAND_TYPE& GetCommandRecord() const { return m_Command; }

 private:
  _K600_INTERFACE_COMMAND_TYPE m_Command;
  uint32_t m_nRecordSize = sizeof(_K600_INTERFACE_COMMAND_TYPE);
};

class Atomic_Get_System_State : public ICmd {
 public:
  // 0x9849 is 38985, above the int16_t maximum of 32767, so the cast stores -26551. Widened to 32
  // bits it becomes 0xFFFF9849; compare it as a 16-bit value, or the sign bits make it differ from
  // plain 0x9849.
  static constexpr int16_t kChallengeArguement = static_cast<int16_t>(0x9849);

  Atomic_Get_System_State();
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  uint32_t GetChallengeBufferSize() override { return m_nChallengeBufferSize; }
  uint32_t GetResponseBufferSize() override { return m_nResponseBufferSize; }
  // Hands out the address of the command's own member, so the result is not null here, can be
  // written through, and must not be freed by the caller.
  virtual _K600_SYSTEM_DIAGNOSTICS* GetSystemMetricsStruct() { return &m_Diag; }
  virtual _K600_SYSTEM_DIAGNOSTICS* SetSystemMetricsStruct(const _K600_SYSTEM_DIAGNOSTICS* record);

 private:
  _K600_SYSTEM_DIAGNOSTICS m_Diag;
};
