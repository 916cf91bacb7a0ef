// Commands 194, 252, 98, 99, 86, 192, 196, 197, 198 and 162: reset, clear, the two outputs
// and the maintenance commands; and 195 and 201, whose classes the factory never builds.
#pragma once

#include <cstdint>

#include "engine/core/PayloadCommand.h"

// Adds only its code; the broker's Reset handler queues that same code for the macro thread.
class Atomic_Reset : public BareCommand {
 public:
  Atomic_Reset() : BareCommand(CMD_RESET) {}
};

// The broker's Clear handler answers GEN_OK even when there is no executive to clear.
class Atomic_Clear : public BareCommand {
 public:
  Atomic_Clear() : BareCommand(CMD_ENC_CLEAR) {}
};

class Atomic_Start_Burnin : public BareCommand {
 public:
  Atomic_Start_Burnin() : BareCommand(CMD_START_BURNIN) {}
};

class Atomic_Stop_Burnin : public BareCommand {
 public:
  Atomic_Stop_Burnin() : BareCommand(CMD_STOP_BURNIN) {}
};

// Only the error reply of these exists.
class ErrorOnlyCommand : public BareCommand {
 public:
  explicit ErrorOnlyCommand(uint32_t code) : BareCommand(code) {}
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  // No success layout is defined, so there is nothing to decode and a received reply is refused.
  bool UnpackResponse(const unsigned char*, uint32_t) override { return false; }
};

class Atomic_Loopback : public ErrorOnlyCommand {
 public:
  Atomic_Loopback() : ErrorOnlyCommand(CMD_LOOPBACK) {}
};

class Atomic_Test : public ErrorOnlyCommand {
 public:
  Atomic_Test() : ErrorOnlyCommand(CMD_TEST) {}
};

class Atomic_BIT : public ErrorOnlyCommand {
 public:
  Atomic_BIT() : ErrorOnlyCommand(CMD_BIT) {}
};

// The mask is a single payload byte of the challenge. This class defines no response payload; the
// outcome travels as the return code set by the broker's Set_GPIO.
class Atomic_Set_GPIO : public PayloadCommand {
 public:
  Atomic_Set_GPIO() : PayloadCommand(CMD_SET_GPIO, kPacketOverhead, kPacketOverhead) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  void SetMask(uint8_t mask) { m_nBits = mask; }
  uint8_t GetMask() const { return m_nBits; }

 private:
  uint8_t m_nBits = 0;
};

class Atomic_Get_GPIO : public PayloadCommand {
 public:
  Atomic_Get_GPIO() : PayloadCommand(CMD_GET_GPIO, kPacketOverhead, kPacketOverhead) {}
  // Reads the byte after the header; in a bare packet that is the first trailer byte.
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  // Call this after UnpackChallenge, which writes the received byte into the same field.
  void SetState(uint8_t state) { m_nBits = state; }
  uint8_t GetState() const { return m_nBits; }

 private:
  uint8_t m_nBits = 0;
};

// The challenge carries eight payload bytes, a width and a rate.
class Atomic_Config_Comport : public PayloadCommand {
 public:
  Atomic_Config_Comport() : PayloadCommand(CMD_CONFIG_COMPORT, kPacketOverhead, kPacketOverhead) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  // Stores whatever rate it is given and returns true, so the result says nothing about whether a
  // port can run at it.
  bool SetBaudRate(uint32_t rate) {
    m_nBaudRate = rate;
    return true;
  }
  bool GetBaudRate(uint32_t& rate) const {
    rate = m_nBaudRate;
    return true;
  }

 private:
  // Width in bytes of the rate that follows it in the packet. UnpackChallenge stores no value but
  // 4, so it stays 4.
  uint32_t m_nValueSize = 4;
  uint32_t m_nBaudRate = 0;
};

class Macro_Update_Firmware : public BlockChallengeCommand {
 public:
  // 10 * 1024 * 1024 bytes. SetData accepts a block of exactly this size and refuses one byte
  // more.
  static constexpr uint32_t kMaxImageSize = 10485760;

  Macro_Update_Firmware() : BlockChallengeCommand(CMD_UPDATE_FIRMWARE, kMaxImageSize) {}
  // False, leaving no block, above 10,485,760 bytes.
  bool SetData(const unsigned char* bytes, uint32_t size);
  // The command keeps ownership; the next SetData frees the block, so don't hold the pointer
  // across that call.
  const unsigned char* GetData() const { return m_pData; }
  uint32_t GetDataSize() const { return m_nDataSize; }
};

// Three 32-bit values go out in the challenge and two 32-bit results come back, unless an error
// reply takes their place.
class Atomic_Diagnostic_Test : public PayloadCommand {
 public:
  Atomic_Diagnostic_Test() : PayloadCommand(CMD_DIAGNOSTIC_TEST, kPacketOverhead, kPacketOverhead) {}
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  void SetValues(uint32_t a, uint32_t b, uint32_t c) {
    m_nValues[0] = a;
    m_nValues[1] = b;
    m_nValues[2] = c;
  }
  // The index is not checked: it must be 0, 1 or 2.
  uint32_t GetValue(int i) const { return m_nValues[i]; }
  void SetResults(uint32_t a, uint32_t b) {
    m_nResults[0] = a;
    m_nResults[1] = b;
  }
  // The index is not checked: it must be 0 or 1.
  uint32_t GetResult(int i) const { return m_nResults[i]; }

 private:
  uint32_t m_nValues[3] = {};
  // Zero until SetResults runs, so a successful reply packed before that carries two zeros.
  uint32_t m_nResults[2] = {};
};
