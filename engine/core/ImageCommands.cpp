/*
 * Turns image, finger record and barcode commands into packets and back, and serves them on the
 * engine's side. A challenge is packed by one side and unpacked by the other, a TransactionBroker
 * handler then leaves its result and return code in the command, and PackResponse writes out what
 * the handler left there, so the handler has to run first. Variable data travels as a 32-bit
 * length followed by that many bytes. The handlers return true only together with GEN_OK.
 */
#include "engine/core/ImageCommands.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/CmdExecutive.h"
#include "engine/core/SensorInstance.h"
#include "engine/core/TransactionBroker.h"
#include "engine/runtime/Configuration.h"

namespace {

// Both bounds are inclusive. The 255 that a new Atomic_Get_FIR_Image starts with lies just above
// this one, so SetFIRType cannot put it back.
constexpr uint32_t kLastFIRType = 254;
constexpr uint32_t kLastPosition = 36;
constexpr uint32_t kCompositeImage = 13;

}  // namespace

// ---- 65

Atomic_Get_Image::~Atomic_Get_Image() { FreeOwned(); }

// A borrowed image is only forgotten, since its memory belongs to someone else; deleting it here
// would free the data manager's buffer. The size is left as it was, so a null pointer, not the
// size, marks the absence of an image.
void Atomic_Get_Image::FreeOwned() {
  if (m_bOwned) delete[] m_pImage;
  m_pImage = nullptr;
  m_bOwned = false;
}

// Leaves the command as a borrower: FreeOwned clears m_bOwned, so the new bytes must stay valid
// until the response is packed and are not freed here.
void Atomic_Get_Image::SetImageMetrics(unsigned char* bytes, uint32_t size) {
  FreeOwned();
  m_pImage = bytes;
  m_nImageSize = size;
}

void Atomic_Get_Image::GetImageMetrics(unsigned char*& bytes, uint32_t& size) const {
  bytes = m_pImage;
  size = m_nImageSize;
}

bool Atomic_Get_Image::PackChallenge(unsigned char** packet, uint32_t* size) {
  QN::ByteWriter out = StartChallenge(4);
  out.Le32(m_ImageType);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Get_Image::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  uint32_t type = 0;
  if (Read32(ReadChallengeHeader(packet, size), type) == nullptr) return false;
  m_ImageType = static_cast<_K600_IMAGE_TYPE>(type);
  return true;
}

bool Atomic_Get_Image::PackResponse(unsigned char** packet, uint32_t* size) {
  // When CheckErrorCode gives false no image is written, and the result tells only whether a
  // response buffer exists.
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  // The size may be stale after FreeOwned, so without an image the length is forced to 0.
  const uint32_t n = m_pImage != nullptr ? m_nImageSize : 0;
  // The sum is made in 64 bits: a size of 0xFFFFFFFC plus 8 would wrap to 4 in 32 bits and ask for
  // a far too small packet.
  QN::ByteWriter out = StartResponse(8 + uint64_t(n));
  out.Le32(m_ImageType).Le32(n).Bytes(m_pImage, n);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_Image::UnpackResponse(const unsigned char* packet, uint32_t size) {
  uint32_t type = 0, n = 0;
  // The reads are chained, type first and then length, and one null test below covers a failure of
  // any of them.
  const unsigned char* p = Read32(Read32(ReadResponseHeader(packet, size), type), n);
  unsigned char* block = nullptr;
  uint32_t got = 0;
  // The length comes from the packet, so it is held against the bytes really left before copying:
  // 21 claimed with 20 remaining is refused. Nothing in the command has changed yet, so a failure
  // keeps the earlier image.
  if (p == nullptr || n > Remaining(p) || !CopyBlock(block, got, p, n)) return false;
  FreeOwned();
  m_ImageType = static_cast<_K600_IMAGE_TYPE>(type);
  m_pImage = block;
  m_nImageSize = got;
  // The block was allocated by CopyBlock for this command, so from here FreeOwned has to delete
  // it.
  m_bOwned = true;
  return true;
}

// ---- 67

bool Atomic_Get_Composite_Image::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  QN::ByteWriter out = StartResponse(8 + uint64_t(m_nImageSize));
  // The score goes ahead of the image, and the cast keeps its bits: -1 travels as 0xFFFFFFFF and
  // UnpackResponse casts it back to -1.
  out.Le32(static_cast<uint32_t>(m_nSpoofScore));
  out.Le32(m_nImageSize).Bytes(m_pImage, m_nImageSize);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_Composite_Image::UnpackResponse(const unsigned char* packet, uint32_t size) {
  uint32_t score = 0;
  const unsigned char* p = Read32(ReadResponseHeader(packet, size), score);
  if (p == nullptr || UnpackBlock(p, m_pImage, m_nImageSize, kMaxPacketSize) == nullptr) return false;
  // Stored only after the image block was accepted, so a broken packet does not change the score.
  m_nSpoofScore = static_cast<int32_t>(score);
  return true;
}

// ---- 101

bool Atomic_Get_FIR_Image::SetFIRType(_K600_FIR_RECORD_TYPE type) {
  if (static_cast<uint32_t>(type) > kLastFIRType) return false;
  m_RecordType = type;
  return true;
}

bool Atomic_Get_FIR_Image::SetFingerType(_K600_FINGER_PALM_POSITION position) {
  if (static_cast<uint32_t>(position) > kLastPosition) return false;
  m_Position = position;
  return true;
}

bool Atomic_Get_FIR_Image::PackChallenge(unsigned char** packet, uint32_t* size) {
  QN::ByteWriter out = StartChallenge(8);
  out.Le32(m_RecordType).Le32(m_Position);
  return out.Ok() && HandOutChallenge(packet, size);
}

bool Atomic_Get_FIR_Image::UnpackChallenge(const unsigned char* packet, uint32_t size) {
  uint32_t type = 0, position = 0;
  if (Read32(Read32(ReadChallengeHeader(packet, size), type), position) == nullptr) return false;
  m_RecordType = static_cast<_K600_FIR_RECORD_TYPE>(type);
  m_Position = static_cast<_K600_FINGER_PALM_POSITION>(position);
  return true;
}

bool Atomic_Get_FIR_Image::PackResponse(unsigned char** packet, uint32_t* size) {
  if (!CheckErrorCode(packet, size)) return m_pResponseBuffer != nullptr;
  QN::ByteWriter out = StartResponse(4 + uint64_t(m_nRecordSize));
  out.Le32(m_nRecordSize).Bytes(m_pRecord, m_nRecordSize);
  return out.Ok() && HandOutResponse(packet, size);
}

bool Atomic_Get_FIR_Image::UnpackResponse(const unsigned char* packet, uint32_t size) {
  const unsigned char* p = ReadResponseHeader(packet, size);
  return p != nullptr && UnpackBlock(p, m_pRecord, m_nRecordSize, kMaxPacketSize) != nullptr;
}

// ---- sized-block responses: 168, 169

bool BlockResponseCommand::PackResponse(unsigned char** packet, uint32_t* size) {
  // There is no CheckErrorCode here, unlike in the other responses: after a failed handler the
  // block still goes out, with length 0 if no data was ever set.
  QN::ByteWriter out = StartResponse(4 + uint64_t(m_nDataSize));
  out.Le32(m_nDataSize).Bytes(m_pData, m_nDataSize);
  return out.Ok() && HandOutResponse(packet, size);
}

bool BlockResponseCommand::UnpackResponse(const unsigned char* packet, uint32_t size) {
  const unsigned char* p = ReadResponseHeader(packet, size);
  return p != nullptr && UnpackBlock(p, m_pData, m_nDataSize, kMaxPacketSize) != nullptr;
}

// ---- handlers

bool TransactionBroker::Get_Image(ICmd* command) {
  Log("Get_Image Start");
  auto* cmd = static_cast<Atomic_Get_Image*>(command);
  int16_t frame = 0;
  cmd->GetArguement(frame);
  unsigned char* image = nullptr;
  uint32_t size = 0;
  // The result of GetImage is not looked at. Pointer and size start empty, so a missing executive
  // or an unserved image both end as GEN_ERROR_DATA_UNAVAILABLE below.
  if (m_pCmdExecutive != nullptr)
    m_pCmdExecutive->GetImage(cmd->GetImageType(), &image, size, static_cast<uint16_t>(frame));
  if (image == nullptr || size == 0) {
    command->SetReturnCode(GEN_ERROR_DATA_UNAVAILABLE);
    return false;
  }
  // Hands over the pointer without copying, so the image must outlive the packing of the response.
  cmd->SetImageMetrics(image, size);
  command->SetReturnCode(GEN_OK);
  Log("Get_Image End");
  return true;
}

bool TransactionBroker::Set_Image(ICmd* command) {
  Log("Set_Image Start");
  auto* cmd = static_cast<Atomic_Set_Image*>(command);
  int16_t type = 0;
  cmd->GetArguement(type);
  uint32_t size = 0;
  const unsigned char* bytes = cmd->GetImage(size);
  // The image type arrives in the signed 16-bit argument, not in the payload. Going through
  // uint16_t first prevents sign extension: -1 becomes 65535 and not 0xFFFFFFFF.
  if (m_pCmdExecutive == nullptr ||
      m_pCmdExecutive->SetImage(static_cast<_K600_IMAGE_TYPE>(static_cast<uint16_t>(type)), bytes,
                                size) != 0) {
    command->SetReturnCode(GEN_ERROR_INTERNAL);
    return false;
  }
  command->SetReturnCode(GEN_OK);
  Log("Set_Image End");
  return true;
}

bool TransactionBroker::Get_Composite_Image(ICmd* command) {
  Log("Get_Composite_Image Start");
  // Asked before the image is touched, so a busy application gets its own code rather than
  // GEN_ERROR_INTERNAL.
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  unsigned char* image = nullptr;
  uint32_t size = 0;
  // A missing executive counts as result 1, which joins it to the failures handled below.
  const uint32_t rc = m_pCmdExecutive != nullptr
                          ? m_pCmdExecutive->GetImage(static_cast<_K600_IMAGE_TYPE>(kCompositeImage),
                                                      &image, size, 0)
                          : 1;
  auto* cmd = static_cast<Atomic_Get_Composite_Image*>(command);
  // An empty serve is a refusal too: there is no composite to hand out.
  if (rc != 0 || image == nullptr || size == 0 || m_pDataMgr == nullptr || !cmd->SetImage(image, size)) {
    command->SetReturnCode(GEN_ERROR_INTERNAL);
    return false;
  }
  // The data manager was tested for null in the condition above, before SetImage ran. The score is
  // fetched separately from the image and is the last one the data manager holds.
  cmd->SetSpoofScore(m_pDataMgr->LastSpoofScore());
  command->SetReturnCode(GEN_OK);
  Log("Get_Composite_Image End");
  return true;
}

// Refuses every request without reading the block that came with it.
bool TransactionBroker::Set_Composite_Image(ICmd* command) {
  command->SetReturnCode(GEN_NOT_SUPPORTED);
  return false;
}

bool TransactionBroker::Process(ICmd* command) {
  Log("Atomic_Process Start");
  uint32_t size = 0;
  const unsigned char* bytes = static_cast<Atomic_Process*>(command)->GetProcessData(size);
  // Whatever nonzero result PostProcess gives, and also a missing executive, is reported as
  // GEN_ERROR_APP_BUSY; the caller cannot tell them apart.
  if (m_pCmdExecutive == nullptr || m_pCmdExecutive->PostProcess(bytes, size) != 0) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  Log("Atomic_Process End");
  command->SetReturnCode(GEN_OK);
  return true;
}

bool TransactionBroker::Get_FIR_Image(ICmd* command) {
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  auto* cmd = static_cast<Atomic_Get_FIR_Image*>(command);
  unsigned char* record = nullptr;
  uint32_t size = 0;
  const uint32_t rc = m_pCmdExecutive != nullptr
                          ? m_pCmdExecutive->GetFIRImage(cmd->GetFIRType(), cmd->GetFingerType(),
                                                         &record, &size)
                          : 1;
  // The record is copied into the command only when the executive succeeded, and this must come
  // before the free on the next line.
  const bool copied = rc == 0 && cmd->SetFIRImage(record, size);
  // Runs on success and failure alike, so the buffer is released on each path; a record that is
  // still null is harmless to free. The buffer has to come from the malloc family, not from new[].
  std::free(record);
  if (!copied) {
    command->SetReturnCode(GEN_ERROR_INTERNAL);
    return false;
  }
  command->SetReturnCode(GEN_OK);
  return true;
}

bool TransactionBroker::Barcode_Get_Text(ICmd*) {
  // Not served: the error reply carries status 0.
  return false;
}

bool TransactionBroker::Barcode_Get_Details(ICmd* command) {
  Configuration* configuration = SensorInstance::GetInstance()->GetConfiguration();
  // A QuenbySA sensor, a missing configuration and a missing data manager all get the same answer,
  // GEN_NOT_SUPPORTED.
  if (configuration == nullptr || configuration->GetSensorType() == SensorType::QuenbySA ||
      m_pDataMgr == nullptr) {
    command->SetReturnCode(GEN_NOT_SUPPORTED);
    return false;
  }
  uint32_t size = 0;
  const unsigned char* details = m_pDataMgr->GetBarcodeDetails(&size);
  if (!static_cast<Atomic_Barcode_Get_Details*>(command)->SetBarcodeDetails(details, size)) {
    command->SetReturnCode(GEN_ERROR_MEMORY);
    return false;
  }
  // The argument is set to 1 only on this path, once the details are stored in the command.
  command->SetArguement(1);
  command->SetReturnCode(GEN_OK);
  return true;
}
