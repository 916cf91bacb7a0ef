/*
 * Packs and unpacks the output, comport, firmware and diagnostic commands, and holds four broker
 * handlers. Pack methods write their payload through a ByteWriter and hand the buffer out only
 * when its Ok() holds. Unpack methods read the header first and thread the returned cursor through
 * each field, so a null at one step has to come out as false. The handlers report through the
 * command's return code as well as their bool result.
 */
#include "engine/core/DeviceControlCommands.h"

#include "engine/core/CmdExecutive.h"
#include "engine/core/TransactionBroker.h"

// ---- 192, 195, 196

bool ErrorOnlyCommand::PackResponse(unsigned char** packet, uint32_t* size) {
  // When CheckErrorCode returns false, its error reply is the whole response, and the result tells
  // only whether that buffer exists.
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  // A return code that is no error has no reply layout here, so packing fails.
  return false;
}

// ---- 98

bool Atomic_Set_GPIO::PackChallenge(unsigned char** packet, uint32_t* size) {
  QN::ByteWriter out = StartChallenge(1);
  out.U8(m_nBits);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Set_GPIO::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return Unpack(&m_nBits, ReadChallengeHeader(packet, size), 1) != nullptr;
}

// ---- 99

bool Atomic_Get_GPIO::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  const unsigned char* p = ReadChallengeHeader(packet, size);
  // The byte is not used; it is read only where the received packet has it.
  if (p == nullptr || size <= kPacketHeaderSize) return false;
  // Overwrites the field PackResponse sends, so the real state must be stored after unpacking.
  m_nBits = *p;
  return true;
}

bool Atomic_Get_GPIO::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  QN::ByteWriter out = StartResponse(1);
  out.U8(m_nBits);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_GPIO::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return Unpack(&m_nBits, ReadResponseHeader(packet, size), 1) != nullptr;
}

// ---- 86

bool Atomic_Config_Comport::PackChallenge(unsigned char** packet, uint32_t* size) {
  QN::ByteWriter out = StartChallenge(8);
  // A rate of 9600 goes out as 04 00 00 00 80 25 00 00: the value's width, then the value.
  out.Le32(m_nValueSize).Le32(m_nBaudRate);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Config_Comport::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  // Locals keep both members unchanged when the packet is short or the width is not 4.
  uint32_t field = 0, rate = 0;
  const unsigned char* p = Read32(ReadChallengeHeader(packet, size), field);
  if (p == nullptr || field != 4 || Read32(p, rate) == nullptr) return false;
  m_nValueSize = field;
  m_nBaudRate = rate;
  return true;
}

// ---- 162

bool Macro_Update_Firmware::SetData(const unsigned char* bytes, uint32_t size) {
  // The old block goes before the size check, so a refused image leaves none behind. The source
  // must therefore not point into the current block.
  delete[] m_pData;
  m_pData = nullptr;
  m_nDataSize = 0;
  if (size > kMaxImageSize) return false;
  return CopyBlock(m_pData, m_nDataSize, bytes, size);
}

// ---- 201

bool Atomic_Diagnostic_Test::PackChallenge(unsigned char** packet, uint32_t* size) {
  QN::ByteWriter out = StartChallenge(12);
  out.Le32(m_nValues[0]).Le32(m_nValues[1]).Le32(m_nValues[2]);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Diagnostic_Test::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  uint32_t v[3] = {};
  // The innermost call runs first: v[0] takes payload bytes 0-3, v[1] bytes 4-7 and v[2] bytes
  // 8-11.
  if (Read32(Read32(Read32(ReadChallengeHeader(packet, size), v[0]), v[1]), v[2]) == nullptr)
    return false;
  SetValues(v[0], v[1], v[2]);
  return true;
}

bool Atomic_Diagnostic_Test::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  QN::ByteWriter out = StartResponse(8);
  out.Le32(m_nResults[0]).Le32(m_nResults[1]);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Diagnostic_Test::UnpackResponse(const unsigned char* packet, uint32_t size) {
  uint32_t a = 0, b = 0;
  if (Read32(Read32(ReadResponseHeader(packet, size), a), b) == nullptr) return false;
  SetResults(a, b);
  return true;
}

// ---- handlers

bool TransactionBroker::Reset(ICmd* command) {
  Log("Atomic_Reset");
  // The macro thread ends the operation once the device reset has run.
  if (!CreateAndPostMacroMessage(CMD_RESET, nullptr, 0, APP_STATE_MACRO_POSTED)) {
    command->SetReturnCode(GEN_ERROR_MEMORY);
    return false;
  }
  // GEN_OK means the reset message was queued, not that the reset has run.
  command->SetReturnCode(GEN_OK);
  return true;
}

bool TransactionBroker::Clear(ICmd* command) {
  Log("Atomic_Clear");
  if (m_pCmdExecutive != nullptr) m_pCmdExecutive->Clear();
  command->SetReturnCode(GEN_OK);
  return true;
}

bool TransactionBroker::Set_GPIO(ICmd* command) {
  // The cast is unchecked, so only command 98 may be routed here. A missing executive counts as 1,
  // not supported.
  const uint32_t rc = m_pCmdExecutive != nullptr
                          ? m_pCmdExecutive->SetGPIO(static_cast<Atomic_Set_GPIO*>(command)->GetMask())
                          : 1;
  if (rc == 1) {
    command->SetReturnCode(GEN_NOT_SUPPORTED);
    return false;
  }
  // A board without its output object wrote nothing: not a success.
  if (rc != 0) {
    command->SetReturnCode(GEN_ERROR_INTERNAL);
    return false;
  }
  command->SetReturnCode(GEN_OK);
  return true;
}

bool TransactionBroker::NotSupported(ICmd* command) {
  command->SetReturnCode(GEN_NOT_SUPPORTED);
  return false;
}
