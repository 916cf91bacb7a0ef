// Commands 65-68, 87, 101, 168 and 169: stored images, the composite with its spoof score,
// finger image records, barcode data and the Process hand-over of a prepared image set.
#pragma once

#include <cstdint>

#include "engine/core/PayloadCommand.h"
#include "engine/identification/FIRecordAPI.h"
#include "engine/runtime/DataMgr.h"

constexpr uint32_t kCmdProcess = 87;  // the command set gives this code no name

// The only command here that can hold an image it does not own. The engine's handler lends it a
// pointer through SetImageMetrics, while the receiving side gets its own allocation from
// UnpackResponse; m_bOwned tells the two apart.
class Atomic_Get_Image : public PayloadCommand {
 public:
  Atomic_Get_Image() : PayloadCommand(CMD_GET_IMAGE, kPacketOverhead, kPacketOverhead) {}
  ~Atomic_Get_Image() override;
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;

  void SetImageType(_K600_IMAGE_TYPE type) { m_ImageType = type; }
  _K600_IMAGE_TYPE GetImageType() const { return m_ImageType; }
  // The pointer and size of the image, not a copy: on the engine side the data manager's.
  void SetImageMetrics(unsigned char* bytes, uint32_t size);
  // The pointer still belongs to the command or its lender. An image that was unpacked dies with
  // the command, or at the next SetImageMetrics or successful UnpackResponse.
  void GetImageMetrics(unsigned char*& bytes, uint32_t& size) const;

 private:
  void FreeOwned();
  _K600_IMAGE_TYPE m_ImageType = static_cast<_K600_IMAGE_TYPE>(0);
  unsigned char* m_pImage = nullptr;
  uint32_t m_nImageSize = 0;
  bool m_bOwned = false;  // only what UnpackResponse allocated
};

// Carries only the image bytes as its block. The image type goes in the command's argument, where
// the Set_Image handler reads it.
class Atomic_Set_Image : public BlockChallengeCommand {
 public:
  Atomic_Set_Image() : BlockChallengeCommand(CMD_SET_IMAGE) {}
  bool SetImage(const unsigned char* bytes, uint32_t size) { return CopyBlock(m_pData, m_nDataSize, bytes, size); }
  const unsigned char* GetImage(uint32_t& size) const {
    size = m_nDataSize;
    return m_pData;
  }
};

// Has a setter but no getter for the block, as the handler answers GEN_NOT_SUPPORTED without
// looking at it.
class Atomic_Set_Composite_Image : public BlockChallengeCommand {
 public:
  Atomic_Set_Composite_Image() : BlockChallengeCommand(CMD_SET_COMPOSITE_IMAGE) {}
  bool SetImage(const unsigned char* bytes, uint32_t size) { return CopyBlock(m_pData, m_nDataSize, bytes, size); }
};

// Its block is passed to the executive's PostProcess as it stands; nothing here checks or
// interprets the content.
class Atomic_Process : public BlockChallengeCommand {
 public:
  Atomic_Process() : BlockChallengeCommand(kCmdProcess) {}
  bool SetProcessData(const unsigned char* bytes, uint32_t size) {
    return CopyBlock(m_pData, m_nDataSize, bytes, size);
  }
  const unsigned char* GetProcessData(uint32_t& size) const {
    size = m_nDataSize;
    return m_pData;
  }
};

// Owns a copy of the image, in contrast to Atomic_Get_Image, so the destructor can delete it
// without an ownership flag. It adds no payload to the challenge, because the handler always asks
// for the same image type.
class Atomic_Get_Composite_Image : public PayloadCommand {
 public:
  Atomic_Get_Composite_Image() : PayloadCommand(CMD_GET_COMPOSITE_IMAGE, kPacketOverhead, kPacketOverhead) {}
  ~Atomic_Get_Composite_Image() override { delete[] m_pImage; }
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;

  // False means the command has no usable copy, and the handler then fails the whole request.
  bool SetImage(const unsigned char* bytes, uint32_t size) { return CopyBlock(m_pImage, m_nImageSize, bytes, size); }
  const unsigned char* GetImage(uint32_t& size) const {
    size = m_nImageSize;
    return m_pImage;
  }
  // Signed, so a negative score is kept; PackResponse and UnpackResponse carry its bits unchanged.
  void SetSpoofScore(int32_t score) { m_nSpoofScore = score; }
  int32_t GetSpoofScore() const { return m_nSpoofScore; }

 private:
  unsigned char* m_pImage = nullptr;
  uint32_t m_nImageSize = 0;
  int32_t m_nSpoofScore = 0;
};

// The challenge names a record type and a finger position, and the response brings back one sized
// record. The setters check their ranges on the requesting side, before PackChallenge writes both
// values.
class Atomic_Get_FIR_Image : public PayloadCommand {
 public:
  Atomic_Get_FIR_Image() : PayloadCommand(CMD_GET_FIR_IMAGE, kPacketOverhead, kPacketOverhead) {}
  ~Atomic_Get_FIR_Image() override { delete[] m_pRecord; }
  bool PackChallenge(unsigned char** packet, uint32_t* size) override;
  bool UnpackChallenge(const unsigned char* packet, uint32_t size) override;
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;

  // False, keeping the old value, for a type above 254 or a position above 36.
  bool SetFIRType(_K600_FIR_RECORD_TYPE type);
  _K600_FIR_RECORD_TYPE GetFIRType() const { return m_RecordType; }
  bool SetFingerType(_K600_FINGER_PALM_POSITION position);
  _K600_FINGER_PALM_POSITION GetFingerType() const { return m_Position; }
  // Has to copy, because the Get_FIR_Image handler frees the executive's buffer right after this
  // call.
  bool SetFIRImage(const unsigned char* bytes, uint32_t size) { return CopyBlock(m_pRecord, m_nRecordSize, bytes, size); }
  const unsigned char* GetFIRImage(uint32_t& size) const {
    size = m_nRecordSize;
    return m_pRecord;
  }

 private:
  // Starts at 255, outside the range SetFIRType accepts, so a caller has to choose a type to get
  // one within it. The position below starts at 0, which is already in range.
  _K600_FIR_RECORD_TYPE m_RecordType = static_cast<_K600_FIR_RECORD_TYPE>(255);
  _K600_FINGER_PALM_POSITION m_Position = static_cast<_K600_FINGER_PALM_POSITION>(0);
  uint32_t m_nRecordSize = 0;
  unsigned char* m_pRecord = nullptr;
};

// A bare challenge answered by one sized block, sent whatever the return code.
class BlockResponseCommand : public PayloadCommand {
 public:
  explicit BlockResponseCommand(uint32_t code) : PayloadCommand(code, kPacketOverhead, kPacketOverhead) {}
  ~BlockResponseCommand() override { delete[] m_pData; }
  bool PackResponse(unsigned char** packet, uint32_t* size) override;
  bool UnpackResponse(const unsigned char* packet, uint32_t size) override;
  // Lends the command's own buffer, which is gone once the command is destroyed. The pointer is
  // null and the size 0 until a setter or UnpackResponse fills them.
  const unsigned char* GetData(uint32_t& size) const {
    size = m_nDataSize;
    return m_pData;
  }

 protected:
  // Open to the derived setters, which fill it through CopyBlock. It must come from new[], as the
  // destructor uses delete[], and must always change together with m_nDataSize, which PackResponse
  // trusts as its length.
  unsigned char* m_pData = nullptr;
  uint32_t m_nDataSize = 0;
};

// The engine's handler for this code returns false without filling the block.
class Atomic_Barcode_Get_Data : public BlockResponseCommand {
 public:
  Atomic_Barcode_Get_Data() : BlockResponseCommand(CMD_BARCODE_GET_TEXT) {}
  bool SetBarcodeData(const unsigned char* bytes, uint32_t size) { return CopyBlock(m_pData, m_nDataSize, bytes, size); }
};

// Filled by the Barcode_Get_Details handler, which reports a false result of the setter as
// GEN_ERROR_MEMORY.
class Atomic_Barcode_Get_Details : public BlockResponseCommand {
 public:
  Atomic_Barcode_Get_Details() : BlockResponseCommand(CMD_BARCODE_GET_DETAILS) {}
  bool SetBarcodeDetails(const unsigned char* bytes, uint32_t size) {
    return CopyBlock(m_pData, m_nDataSize, bytes, size);
  }
};
