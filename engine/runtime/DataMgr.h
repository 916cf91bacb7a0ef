// The engine's one store of what a capture produces and the commands read back. It owns every
// buffer, allocated once in Initialize from the sizes of the line's configuration record;
// getters hand out pointers into them that stay valid for the store's life.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/BaseMutex.h"
#include "engine/runtime/DeviceRecords.h"
#include "engine/runtime/HostEnums.h"

// Only pointers to it appear here, so the full definition is needed just in the source file.
class Configuration;

// The values match Select_Template_Format in the command record, which Initialize casts to this
// type.
enum _K600_TEMPLATE_MODE : uint32_t { TEMPLATE_ANSI_378 = 1, TEMPLATE_ISO_NORMAL = 2 };
// With a fixed underlying type, any uint32_t is a valid value even though no enumerators are
// named; range checks are left to the methods that take one.
enum _K600_FINGER_SAMPLING_MODE : uint32_t {};
enum _K600_IMAGE_TYPE : uint32_t {};

// _K600_OP_ERROR value of a cleared identification result.
constexpr uint32_t STATUS_NO_OP = 255;

// Repeating Initialize frees and reallocates the buffers, so pointers fetched earlier must be
// fetched again. Only the capture slots and the status record are locked; callers have to
// coordinate use of everything else themselves.
class DataMgr {
 public:
  // Limit in bytes for the probe, the gallery and each slot's template alike.
  static constexpr uint32_t kTemplateSize = 2048;
  static constexpr uint32_t kBarcodeSize = 8192;
  // Counted in bytes, not elements: the buffer holds 1572864 / 2 = 786432 uint16_t values.
  static constexpr uint32_t kWorkBuffer16Size = 1572864;
  static constexpr uint32_t kFeatureCapacity = 1000;
  static constexpr uint32_t kCaptureSlots = 5;
  static constexpr uint32_t kCrsnSize = 32;

  DataMgr();
  ~DataMgr();
  // The object owns raw buffers, and a member-wise copy would free them twice.
  DataMgr(const DataMgr&) = delete;
  DataMgr& operator=(const DataMgr&) = delete;

  // Copies the records out of the configuration and allocates every buffer; false when an
  // allocation fails or the configured sizes make no store.
  bool Initialize(Configuration* configuration);

  // ---- device records
  _K600_INTERFACE_CONFIGURATION_TYPE* GetInterfaceConfiguration() { return &m_Config; }
  // Gives the live record without a lock. Changing Select_Template_Format through it does not
  // alter the template mode, which Initialize derives once.
  _K600_INTERFACE_COMMAND_TYPE* GetCMD() { return &m_Command; }
  void SetCMD(const _K600_INTERFACE_COMMAND_TYPE* command);
  // The image servers set the board error flag while commands read the record: both copies
  // are taken whole under a lock of their own.
  _K600_INTERFACE_STATUS_TYPE GetStatus();
  void SetStatus(const _K600_INTERFACE_STATUS_TYPE& status);
  // This and the other record getters return the stored object itself, so writes through the
  // pointer take effect at once.
  _K600_SYSTEM_DIAGNOSTICS* GetDiag() { return &m_Diag; }
  _JZ50_EEPROM_DATA* GetEEPROM() { return &m_EEPROM; }
  _JZ50_EEPROM_DATA_R66* GetEEPROM_R66() { return &m_EEPROM_R66; }
  _KZ50_DSM_EEPROM_DATA* GetDSM_EEPROM() { return &m_DSM_EEPROM; }
  _JZ50_ID_RESULT* GetIDResult() { return &m_IDResult; }
  void ClearIDResult();
  _K600_SPOOF_METRICS_V2* GetSpoofMetrics() { return &m_SpoofMetrics; }
  _K600_INTERFACE_CALIBRATION_TYPE* GetCalibration() { return &m_Calibration; }
  _K600_PROCESS_IMAGES_AND_SPOOF_WITH_FLAT_FIELDING* GetProcessData() { return &m_ProcessData; }
  void SetProcessData(const _K600_PROCESS_IMAGES_AND_SPOOF_WITH_FLAT_FIELDING* data);
  // 32 bytes, all zero until a Tellis initialisation finds the tagged block in the calibration
  // data.
  const unsigned char* GetCRSN() const { return m_pCRSN; }

  // ---- modes and settings
  bool SetTemplateMode(_K600_TEMPLATE_MODE mode);
  _K600_TEMPLATE_MODE GetTemplateMode() const { return m_TemplateMode; }
  bool SetFingerSamplingMode(_K600_FINGER_SAMPLING_MODE mode);
  _K600_FINGER_SAMPLING_MODE GetFingerSamplingMode() const { return m_FingerSamplingMode; }
  bool SetCompressionRatio(uint32_t ratio);
  uint32_t GetCompressionRatio() const { return m_nCompressionRatio; }
  // Written by the executive's option setter, read by the image servers and capture service.
  uint8_t& LatentDetection() { return m_bLatentDetection; }
  // A reference, so the setting is changed by assigning to it. Initialize overwrites it with 0 or
  // 1 from the configuration.
  uint8_t& ForceFingerLift() { return m_bForceFingerLift; }

  // ---- images and templates
  unsigned char* GetImage(_K600_IMAGE_TYPE type);
  unsigned char* GetRecordData() { return m_pRecordData; }
  // Covers the raw planes and the composite planes behind them, not the raw stack alone.
  std::size_t GetRecordDataSize() const { return m_nRecordDataSize; }
  std::size_t GetNativeImageSize() const { return m_nNativeSize; }
  std::size_t GetCompositeImageSize() const { return m_nCompositeSize; }
  uint16_t* GetWorkBuffer16() { return m_pWorkBuffer16; }

  bool SetProbeTemplate(const unsigned char* bytes, uint32_t size);
  bool SetGalleryTemplate(const unsigned char* bytes, uint32_t size);
  unsigned char* GetProbeTemplate(uint32_t* size);
  unsigned char* GetGalleryTemplate(uint32_t* size);
  // Lets code that writes straight into the buffer from GetProbeTemplate record the length.
  // Nothing checks it here, so it must stay within kTemplateSize.
  uint32_t& GetProbeTemplateSize() { return m_nProbeSize; }
  uint32_t& GetGalleryTemplateSize() { return m_nGallerySize; }

  const unsigned char* GetSpoofModel() const { return m_pSpoofModel; }
  uint32_t GetSizeOfSpoofModel() const { return m_nSpoofModelSize; }
  float* GetSpoofFeatureVectors() { return m_SpoofFeatures; }
  // Not limited here: whoever fills the array must stay within its kFeatureCapacity floats.
  uint32_t& GetSpoofFeatureVectorsSize() { return m_nSpoofFeatureCount; }
  uint32_t& LastMatchScore() { return m_nLastMatchScore; }
  int32_t& LastSpoofScore() { return m_nLastSpoofScore; }

  bool SetBarcodeDetails(const unsigned char* bytes, uint32_t size);
  const unsigned char* GetBarcodeDetails(uint32_t* size) const;

  // ---- capture slots (each call under the slot mutex)
  bool SetCapturedImageData(_K600_CAPTURE_TYPE type, const unsigned char* bytes, uint32_t size);
  bool GetCapturedImageData(_K600_CAPTURE_TYPE type, unsigned char* buffer, uint32_t& size);
  bool SetCapturedTemplateData(_K600_CAPTURE_TYPE type, const unsigned char* bytes, uint32_t size);
  bool GetCapturedTemplateData(_K600_CAPTURE_TYPE type, unsigned char* buffer, uint32_t& size);
  bool SetCapturedSpoofScore(_K600_CAPTURE_TYPE type, int32_t score);
  bool GetCapturedSpoofScore(_K600_CAPTURE_TYPE type, int32_t& score);
  void ClearCapturedData(_K600_CAPTURE_TYPE type);
  void ClearCapturedBuffers();
  void ClearEnrollMemory();

  // ---- clearing
  void ClearLastBioData();
  void ClearAllData();

 private:
  // Must remain plain data, because the constructor clears the whole slot array with memset.
  struct CaptureSlot {
    unsigned char tmpl[kTemplateSize];
    uint32_t templateSize;
    int32_t spoofScore;
    // Points into m_pSlotImages and is never freed on its own; null until buffers are allocated.
    unsigned char* image;
    uint32_t imageSize;
  };
  // Gives -1 for a type that has no slot; callers test this before they index m_Slots.
  static int SlotIndex(_K600_CAPTURE_TYPE type);
  void ClearSlotLocked(CaptureSlot& slot);
  bool CopySlotOut(_K600_CAPTURE_TYPE type, bool tmpl, unsigned char* buffer, uint32_t& size);
  bool Allocate_Mem();
  void FreeBuffers();
  void FillStaticMask();
  bool InitializeTellis(Configuration* configuration);
  bool InitializeQuenbySA(Configuration* configuration);

  _K600_INTERFACE_CONFIGURATION_TYPE m_Config;
  _K600_INTERFACE_COMMAND_TYPE m_Command;
  _K600_INTERFACE_STATUS_TYPE m_Status;
  _K600_SYSTEM_DIAGNOSTICS m_Diag;
  _K600_TEMPLATE_MODE m_TemplateMode = TEMPLATE_ANSI_378;
  // Starts at 1, the lowest mode SetFingerSamplingMode accepts; a zero would lie outside its
  // range.
  _K600_FINGER_SAMPLING_MODE m_FingerSamplingMode = static_cast<_K600_FINGER_SAMPLING_MODE>(1);
  _JZ50_EEPROM_DATA m_EEPROM;
  _JZ50_EEPROM_DATA_R66 m_EEPROM_R66;
  _KZ50_DSM_EEPROM_DATA m_DSM_EEPROM;
  _JZ50_ID_RESULT m_IDResult;
  _K600_SPOOF_METRICS_V2 m_SpoofMetrics;
  _K600_INTERFACE_CALIBRATION_TYPE m_Calibration;
  unsigned char* m_pBarcode = nullptr;
  uint32_t m_nBarcodeSize = 0;
  _K600_PROCESS_IMAGES_AND_SPOOF_WITH_FLAT_FIELDING m_ProcessData;
  unsigned char* m_pRecordData = nullptr;
  // Start of the composite planes inside m_pRecordData, at number of planes times native size.
  unsigned char* m_pCompositePlanes = nullptr;
  unsigned char* m_pImages[20] = {};  // by image type
  unsigned char* m_pComposite = nullptr;
  unsigned char* m_pStaticMask = nullptr;
  unsigned char* m_pNative[3] = {};
  unsigned char* m_pProbe = nullptr;
  unsigned char* m_pGallery = nullptr;
  uint16_t* m_pWorkBuffer16 = nullptr;
  unsigned char* m_pSpoofModel = nullptr;
  uint32_t m_nSpoofModelSize = 0;
  uint32_t m_nProbeSize = 0;
  uint32_t m_nGallerySize = 0;
  uint32_t m_nLastMatchScore = 0;
  int32_t m_nLastSpoofScore = 0;
  float m_SpoofFeatures[kFeatureCapacity] = {};
  uint32_t m_nSpoofFeatureCount = 0;
  uint8_t m_bLatentDetection = 1;
  uint8_t m_bForceFingerLift = 1;
  uint32_t m_nCompressionRatio = 11;
  // Lives from constructor to destructor, independent of the buffers that Initialize replaces.
  unsigned char* m_pCRSN = nullptr;
  CaptureSlot m_Slots[kCaptureSlots];
  unsigned char* m_pSlotImages = nullptr;
  // Guards the slots and the image memory they point to; Allocate_Mem holds it while replacing
  // them.
  BaseMutex m_SlotMutex;
  BaseMutex m_StatusMutex;

  std::size_t m_nNativeSize = 0;
  // Serves as the stride between slot images and as the largest image a slot accepts.
  std::size_t m_nCompositeSize = 0;
  std::size_t m_nRecordDataSize = 0;
  uint32_t m_nPlanes = 0;
};
