/*
 * Packs and unpacks the engine's capture commands and carries them out. Each command class writes
 * its challenge or response as a header with a 16-bit argument, followed where needed by
 * little-endian 32-bit values or a counted block. The TransactionBroker handlers take an unpacked
 * command, pass its values to the command executive or the identification manager, and put the
 * outcome back into the command as a return code or status. Shape errors are caught while
 * unpacking, while most value errors come from the handlers.
 */
#include "engine/core/CaptureCommands.h"

#include <cstring>
#include <new>

#include "engine/core/IdentificationMgr.h"
#include "engine/core/TransactionBroker.h"

namespace {

constexpr uint32_t kValueSize = 4;
// Used as the payload size on the wire, so the structure has to stay the size of the four 32-bit
// values that PackResponse writes, 16 bytes.
constexpr uint32_t kOpStatusSize = sizeof(_K600_OP_STATUS);

// Accepts 0, 1 and the range 0x1000 to 0x1005; 2 or 0x1006 is refused.
bool IsVideoMode(uint32_t mode) { return mode == 0 || mode == 1 || (mode >= 0x1000 && mode <= 0x1005); }

}  // namespace

// ---- header-only shapes

bool BareCommand::PackChallenge(unsigned char** packet, uint32_t* size) {
  // The packers here set the size of the whole packet first and then give the header the payload
  // size alone, which is 0 for this shape.
  m_nChallengeBufferSize = kPacketOverhead;
  if (GenerateChallengeHeader(m_nArguement, 0) == nullptr) return false;
  return HandOutChallenge(packet, size);
}

bool BareCommand::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return ReadChallengeHeader(packet, size) != nullptr;
}

bool BareCommand::PackResponse(unsigned char** packet, uint32_t* size) { return PackHeaderResponse(packet, size); }

bool BareCommand::UnpackResponse(const unsigned char* packet, uint32_t size) {
  return ReadResponseHeader(packet, size) != nullptr;
}

// ---- 71

Atomic_Arm_Trigger::Atomic_Arm_Trigger() : BareCommand(CMD_ARM_TRIGGER) { m_nArguement = 1; }

bool Atomic_Arm_Trigger::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  return packet != nullptr && BareCommand::UnpackChallenge(packet, size);
}

bool Atomic_Arm_Trigger::PackResponse(unsigned char** packet, uint32_t* size) {
  return PackHeaderResponse(packet, size, false);
}

// The trigger mode travels in the header argument, not in a payload. The cast through 16 unsigned
// bits prevents sign extension: an argument of -1 reads as 65535.
void Atomic_Arm_Trigger::GetTriggerType(uint32_t& mode) { mode = static_cast<uint16_t>(m_nArguement); }

// ---- 72

bool Atomic_Get_Acq_Status::PackResponse(unsigned char** packet, uint32_t* size) {
  // When CheckErrorCode returns false no status is written, and the result only tells whether
  // there is a response buffer.
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  m_nResponseBufferSize = kPacketOverhead + kValueSize;
  QN::ByteWriter out = PayloadWriter(GenerateResponseHeader(m_nArguement, kValueSize), kValueSize);
  out.Le32(m_AcqStatus);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_Acq_Status::UnpackResponse(const unsigned char* packet, uint32_t size) {
  uint32_t status = 0;
  // The member is assigned only after the read has succeeded, so a packet that is too short leaves
  // the previous status in place.
  if (Read32(ReadResponseHeader(packet, size), status) == nullptr) return false;
  m_AcqStatus = static_cast<_K600_ACQ_STATUS_TYPE>(status);
  return true;
}

// ---- 139

bool Atomic_Get_OP_Status::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  m_nResponseBufferSize = kPacketOverhead + kOpStatusSize;
  QN::ByteWriter out = PayloadWriter(GenerateResponseHeader(m_nArguement, kOpStatusSize), kOpStatusSize);
  out.Le32(m_OpStatus.eMacroCommand);
  out.Le32(m_OpStatus.nMode);
  out.Le32(m_OpStatus.nParameter);
  out.Le32(m_OpStatus.eAcqStatus);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_OP_Status::UnpackResponse(const unsigned char* packet, uint32_t size) {
  QN::ByteReader in = Payload(ReadResponseHeader(packet, size));
  // A braced list evaluates its items from left to right, so the four reads follow the wire order.
  // The arguments of an ordinary function call would not guarantee that.
  const _K600_OP_STATUS status{in.Le32(), in.Le32(), in.Le32(), in.Le32()};  // in order
  if (!in.Ok()) return false;
  m_OpStatus = status;
  return true;
}

// ---- 6

bool Macro_Vid_Stream::PackChallenge(unsigned char** packet, uint32_t* size) {
  m_nChallengeBufferSize = kPacketOverhead + 2 * kValueSize;
  QN::ByteWriter out = PayloadWriter(GenerateChallengeHeader(m_nArguement, 2 * kValueSize), 2 * kValueSize);
  // The payload is two words: the size of the value, 4, and then the mode itself.
  out.Le32(kValueSize).Le32(m_Mode);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Macro_Vid_Stream::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  QN::ByteReader in = Payload(ReadChallengeHeader(packet, size));
  // The leading size word is stepped over without being looked at; only the mode after it is kept.
  in.Skip(kValueSize);
  const uint32_t mode = in.Le32();
  if (!in.Ok()) return false;
  // Any number is accepted here. The Vid_Stream handler checks the range with IsVideoMode before
  // using it.
  m_Mode = static_cast<_K600_VID_STREAM_MODE>(mode);
  return true;
}

// ---- 84

bool Atomic_Set_LED::PackChallenge(unsigned char** packet, uint32_t* size) {
  m_nChallengeBufferSize = kPacketOverhead + 2 * kValueSize;
  QN::ByteWriter out = PayloadWriter(GenerateChallengeHeader(m_nArguement, 2 * kValueSize), 2 * kValueSize);
  // The first word is the member m_nControlSize, and UnpackChallenge on the other side accepts
  // only 4 there.
  out.Le32(m_nControlSize).Le32(m_Control);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Set_LED::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  QN::ByteReader in = Payload(ReadChallengeHeader(packet, size));
  const uint32_t count = in.Le32();
  const uint32_t control = in.Le32();
  // A fixed value: any other count makes the challenge unrecognised.
  if (!in.Ok() || count != kValueSize) return false;
  m_nControlSize = kValueSize;
  m_Control = static_cast<_K600_LED_CONTROL>(control);
  return true;
}

// ---- 88

Atomic_Set_Option::~Atomic_Set_Option() { delete[] m_pData; }

// Replaces the option and its data with a private copy. The copy is made before the old block is
// freed, so a failure changes nothing, and data may even point into the block that GetOption
// handed out.
bool Atomic_Set_Option::SetOption(_K600_OPTION_TYPE option, const unsigned char* data, uint32_t size) {
  if ((data == nullptr && size != 0) || size > kMaxPacketSize) return false;
  unsigned char* copy = size != 0 ? new (std::nothrow) unsigned char[size] : nullptr;
  if (size != 0 && copy == nullptr) return false;
  // With size 0 both pointers may be null, which memcpy must not be given even for zero bytes. The
  // option then has no data block.
  if (size != 0) std::memcpy(copy, data, size);
  delete[] m_pData;
  m_pData = copy;
  m_nDataSize = size;
  // Only the low 16 bits of the option fit into the header argument; GetOption widens them again
  // without a sign.
  m_nArguement = static_cast<int16_t>(static_cast<uint16_t>(option));
  return true;
}

// Lends out the command's own block. The pointer must not be freed by the caller, and it ends with
// the next SetOption or with the command.
void Atomic_Set_Option::GetOption(_K600_OPTION_TYPE& option, const unsigned char*& data, uint32_t& size) {
  option = static_cast<_K600_OPTION_TYPE>(static_cast<uint16_t>(m_nArguement));
  data = m_pData;
  size = m_nDataSize;
}

bool Atomic_Set_Option::PackChallenge(unsigned char** packet, uint32_t* size) {
  // Added in 64 bits so that a huge data size cannot wrap: 0xFFFFFFFF + 4 would be 3 in 32 bits
  // and would pass the limit below.
  const uint64_t payload = kValueSize + uint64_t(m_nDataSize);
  if (kPacketOverhead + payload > kMaxPacketSize) return false;
  m_nChallengeBufferSize = static_cast<uint32_t>(kPacketOverhead + payload);
  const uint32_t n = static_cast<uint32_t>(payload);
  QN::ByteWriter out = PayloadWriter(GenerateChallengeHeader(m_nArguement, n), n);
  // The byte count comes before the data, so an option without data is sent as a single zero word.
  out.Le32(m_nDataSize).Bytes(m_pData, m_nDataSize);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Set_Option::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  const unsigned char* p = ReadChallengeHeader(packet, size);
  // A null header result ends here, before UnpackBlock is given a pointer to read from.
  return p != nullptr && UnpackBlock(p, m_pData, m_nDataSize, kMaxPacketSize) != nullptr;
}

// ---- handlers

bool TransactionBroker::Arm_Trigger(ICmd* command) {
  Log("Atomic_Arm_Trigger Start");
  uint32_t mode = 0;
  // The cast is unchecked, here and in the other handlers, so each handler must be called with the
  // command class it casts to.
  static_cast<Atomic_Arm_Trigger*>(command)->GetTriggerType(mode);
  // A missing executive is given result 5, which ends up as busy. Only result 4 is reported as a
  // parameter error; every other failure also becomes busy.
  const uint32_t result = m_pCmdExecutive != nullptr
                              ? m_pCmdExecutive->SetTrigger(static_cast<_K600_TRIGGER_MODE>(mode))
                              : 5;
  if (result != 0) {
    command->SetReturnCode(result == 4 ? GEN_ERROR_PARAMETER : GEN_ERROR_APP_BUSY);
    return false;
  }
  command->SetReturnCode(GEN_OK);
  Log("Atomic_Arm_Trigger End");
  return true;
}

bool TransactionBroker::Cancel_Operation(ICmd* command) {
  Log("Atomic_Cancel_Operation Start");
  // Taken by the running operation before the server is disarmed: the operation then ends as
  // cancelled however the disarm ends its capture, and stores nothing.
  const bool taken = m_pIdentificationMgr != nullptr && m_pIdentificationMgr->GetFlowCancel().Cancel();
  // The disarm is attempted even when the flow has already taken the cancel. Either of the two is
  // enough for success; busy is reported only when nothing was cancelled and the trigger could not
  // be switched off.
  const bool disarmed = m_pCmdExecutive != nullptr && m_pCmdExecutive->SetTrigger(TRIGGER_OFF) == 0;
  if (!disarmed && !taken) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  command->SetReturnCode(GEN_OK);
  Log("Atomic_Cancel_Operation End");
  return true;
}

bool TransactionBroker::Get_Acq_Status(ICmd* command) {
  // Without an executive the acquisition is reported as done, and the command still succeeds.
  static_cast<Atomic_Get_Acq_Status*>(command)->SetAcqStatus(
      m_pCmdExecutive != nullptr ? m_pCmdExecutive->GetAcqStatus() : ACQ_DONE);
  command->SetReturnCode(GEN_OK);
  return true;
}

bool TransactionBroker::Get_OP_Status(ICmd* command) {
  Log("Atomic_Get_OP_Status");
  // Starts as all zeros, which is what the host receives when there is no identification manager.
  _K600_OP_STATUS status{};
  if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->GetSystemStatus(status);
  static_cast<Atomic_Get_OP_Status*>(command)->SetOpStatus(status);
  return true;
}

bool TransactionBroker::Vid_Stream(ICmd* command) {
  Log("Vid_Stream Start");
  const _K600_VID_STREAM_MODE mode = static_cast<Macro_Vid_Stream*>(command)->GetVidStreamMode();
  // Checked before the executive, so a bad mode gives a parameter error even when no executive is
  // present. A valid mode that the executive refuses is reported as not supported.
  if (!IsVideoMode(mode)) {
    command->SetReturnCode(GEN_ERROR_PARAMETER);
    return false;
  }
  if (m_pCmdExecutive == nullptr || m_pCmdExecutive->SetVidStreamMode(mode) != 0) {
    command->SetReturnCode(GEN_NOT_SUPPORTED);
    return false;
  }
  command->SetReturnCode(GEN_OK);
  Log("Vid_Stream End");
  return true;
}

bool TransactionBroker::Set_LED(ICmd* command) {
  const _K600_LED_CONTROL code = static_cast<Atomic_Set_LED*>(command)->GetLEDControl();
  // Only a result of 1 counts as a refusal here, whereas the trigger, video and option handlers
  // treat any non-zero result as a failure.
  if (m_pCmdExecutive == nullptr || m_pCmdExecutive->SetLED(code) == 1) {
    command->SetReturnCode(GEN_NOT_SUPPORTED);
    return false;
  }
  command->SetReturnCode(GEN_OK);
  return true;
}

bool TransactionBroker::Set_Option(ICmd* command) {
  Log("Atomic_Set_Option Start");
  _K600_OPTION_TYPE option{};
  const unsigned char* data = nullptr;
  uint32_t size = 0;
  // The data still belongs to the command, so the executive gets a borrowed pointer, which is null
  // when the option has no data.
  static_cast<Atomic_Set_Option*>(command)->GetOption(option, data, size);
  if (m_pCmdExecutive == nullptr || m_pCmdExecutive->SetOption(option, data, size) != 0) {
    command->SetReturnCode(GEN_ERROR_PARAMETER);
    return false;
  }
  command->SetReturnCode(GEN_OK);
  Log("Atomic_Set_Option End");
  return true;
}
