// Commands 71, 100, 72, 139, 6, 84 and 88: arm and cancel the trigger, poll the acquisition
// and operation status, and set video, LEDs and options.
#pragma once

#include <cstdint>

#include "engine/core/CmdExecutive.h"
#include "engine/core/ICmd.h"
#include "engine/core/OpStatus.h"

// The header-only command shapes share this base.
class BareCommand : public ICmd {
 public:
  explicit BareCommand(uint32_t code) : ICmd(code, kPacketOverhead, kPacketOverhead) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  uint32_t GetChallengeBufferSize() override { return m_nChallengeBufferSize; }
  uint32_t GetResponseBufferSize() override { return m_nResponseBufferSize; }
};

class Atomic_Arm_Trigger : public BareCommand {
 public:
  Atomic_Arm_Trigger();
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  // The reply echoes the trigger mode: a failed arm never gets here, its handler gave false.
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  void GetTriggerType(uint32_t& mode);
};

class Atomic_Cancel_Operation : public BareCommand {
 public:
  Atomic_Cancel_Operation() : BareCommand(CMD_CANCEL_OPERATION) {}
};

class Atomic_Get_Acq_Status : public BareCommand {
 public:
  Atomic_Get_Acq_Status() : BareCommand(CMD_GET_ACQ_STATUS) {}
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  void SetAcqStatus(_K600_ACQ_STATUS_TYPE status) { m_AcqStatus = status; }
  _K600_ACQ_STATUS_TYPE GetAcqStatus() const { return m_AcqStatus; }

 private:
  _K600_ACQ_STATUS_TYPE m_AcqStatus = ACQ_DONE;
};

class Atomic_Get_OP_Status : public BareCommand {
 public:
  Atomic_Get_OP_Status() : BareCommand(CMD_GET_OP_STATUS) {}
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  void SetOpStatus(const _K600_OP_STATUS& status) { m_OpStatus = status; }

 private:
  _K600_OP_STATUS m_OpStatus{};
};

class Macro_Vid_Stream : public BareCommand {
 public:
  Macro_Vid_Stream() : BareCommand(CMD_VID_STREAM) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  // The size field is read and not checked.
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  void SetVidStreamMode(_K600_VID_STREAM_MODE mode) { m_Mode = mode; }
  _K600_VID_STREAM_MODE GetVidStreamMode() const { return m_Mode; }

 private:
  _K600_VID_STREAM_MODE m_Mode{};
};

class Atomic_Set_LED : public BareCommand {
 public:
  Atomic_Set_LED() : BareCommand(CMD_SET_LED) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  _K600_LED_CONTROL GetLEDControl() const { return m_Control; }

 private:
  _K600_LED_CONTROL m_Control{};
  uint32_t m_nControlSize = 4;
};

class Atomic_Set_Option : public BareCommand {
 public:
  Atomic_Set_Option() : BareCommand(CMD_SET_OPTION) {}
  ~Atomic_Set_Option() override;
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  // Keeps a copy of the bytes; false (nothing changed) when they cannot be copied.
  bool SetOption(_K600_OPTION_TYPE option, const unsigned char* data, uint32_t size);
  // The bytes stay the object's.
  void GetOption(_K600_OPTION_TYPE& option, const unsigned char*& data, uint32_t& size);

 private:
  unsigned char* m_pData = nullptr;
  uint32_t m_nDataSize = 0;
};
