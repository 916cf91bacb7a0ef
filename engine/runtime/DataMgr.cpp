/*
 * Keeps, in one object, the device records, image buffers, templates, spoof model and capture
 * slots that the engine's commands share. Initialize copies the configuration and command records
 * first, because Allocate_Mem takes the buffer sizes from them; a sensor-specific step then loads
 * calibration data and the spoof model. Raw and composite planes share one block, and GetImage
 * finds addresses in it and in the other image buffers by type. Captured images, templates and
 * scores go through SlotIndex to a slot under m_SlotMutex, while the status record has its own
 * mutex. The clear methods zero buffers without freeing them.
 */
#include "engine/runtime/DataMgr.h"

#include <cstdlib>
#include <cstring>

#include "engine/runtime/ByteReader.h"
#include "engine/runtime/Configuration.h"

namespace {

// Capture type -> slot, -1 for none.
constexpr int8_t kSlotOfCaptureType[36] = {
    0,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1,  -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2,  3,  4,
};

// Width of the static mask's zero border: 20 rows at the top, 19 at the bottom (every row
// after row height - 20), 20 columns either side.
constexpr long kMaskBorder = 20;

// Calibration-data offsets of the Tellis line.
constexpr std::size_t kCalMetricsBlock = 1260;
// Directly behind the 64-byte metrics block: 1260 + 64 = 1324.
constexpr std::size_t kCalMetricsWord = 1324;
// The tag fills bytes 1368 to 1371, so its block starts at 1372; the 32 bytes end at 1403, inside
// the calibration area.
constexpr std::size_t kCalCrsnTag = 1368;
constexpr std::size_t kCalCrsnBlock = 1372;
// The calibration data holds the 1520 calibration bytes, then the model's first bytes.
constexpr std::size_t kModelHeadInCal = sizeof(_K600_INTERFACE_CALIBRATION_TYPE::Data) - kCalibrationAreaSize;

// Null means the allocation failed. The memory comes from calloc, so it must go back through
// std::free, not delete.
unsigned char* Zeroed(std::size_t size) { return static_cast<unsigned char*>(std::calloc(size, 1)); }

// Accepts null because the clear methods can run before Initialize or after a failed allocation.
void ZeroIf(unsigned char* p, std::size_t size) {
  if (p != nullptr) std::memset(p, 0, size);
}

}  // namespace

DataMgr::DataMgr() {
  // The memset calls rely on the records being plain data; a member with a constructor or virtual
  // functions would rule them out.
  std::memset(&m_Config, 0, sizeof m_Config);
  std::memset(&m_Status, 0, sizeof m_Status);
  std::memset(&m_Diag, 0, sizeof m_Diag);
  std::memset(&m_EEPROM, 0, sizeof m_EEPROM);
  std::memset(&m_EEPROM_R66, 0, sizeof m_EEPROM_R66);
  std::memset(&m_DSM_EEPROM, 0, sizeof m_DSM_EEPROM);
  std::memset(&m_IDResult, 0, sizeof m_IDResult);
  std::memset(&m_SpoofMetrics, 0, sizeof m_SpoofMetrics);
  std::memset(&m_Calibration, 0, sizeof m_Calibration);
  std::memset(&m_ProcessData, 0, sizeof m_ProcessData);
  // Also nulls each slot's image pointer, which ClearCapturedBuffers tests below.
  std::memset(m_Slots, 0, sizeof m_Slots);
  // A store that no line configuration initialised yet holds the records' own defaults.
  std::memset(&m_Command, 0, sizeof m_Command);
  m_Command.TimeOut = 100;
  m_Command.Set_Exposure_Mode = 1;
  m_Command.Select_Identifier = 1;
  m_Command.Select_Matcher = 1;
  m_Command.Select_Extractor = 1;
  m_Command.Select_Template_Format = 1;
  m_Command.Struct_Size = sizeof(_K600_INTERFACE_COMMAND_TYPE);
  m_Command.FW_Class = 300;
  // Allocated here and not in Allocate_Mem, so FreeBuffers leaves it alone and its content
  // outlasts a second Initialize.
  m_pCRSN = Zeroed(kCrsnSize);
  // There are no images to clear yet; the call is needed to set the spoof scores to -1, which the
  // memset left at 0.
  ClearCapturedBuffers();
}

DataMgr::~DataMgr() {
  FreeBuffers();
  std::free(m_pCRSN);
}

// Returns the store to its unallocated state. Pointers and sizes are reset together with the
// frees, so a repeated call is harmless: std::free ignores null. Takes no lock itself, because
// Allocate_Mem calls it with m_SlotMutex held.
void DataMgr::FreeBuffers() {
  std::free(m_pRecordData);
  std::free(m_pComposite);
  std::free(m_pStaticMask);
  for (unsigned char*& p : m_pNative) {
    std::free(p);
    p = nullptr;
  }
  std::free(m_pProbe);
  std::free(m_pGallery);
  std::free(m_pWorkBuffer16);
  std::free(m_pBarcode);
  std::free(m_pSlotImages);
  std::free(m_pSpoofModel);
  // m_pCompositePlanes points into the m_pRecordData block, so it is reset without a free of its
  // own.
  m_pRecordData = m_pCompositePlanes = m_pComposite = m_pStaticMask = nullptr;
  m_pProbe = m_pGallery = m_pBarcode = m_pSlotImages = m_pSpoofModel = nullptr;
  m_pWorkBuffer16 = nullptr;
  // The table only borrows addresses from the buffers just freed; GetImage would otherwise return
  // dangling pointers.
  std::memset(m_pImages, 0, sizeof m_pImages);
  for (CaptureSlot& slot : m_Slots) {
    slot.image = nullptr;
    // CopySlotOut copies whenever the stored size is not zero, so the size has to go together with
    // the pointer.
    slot.imageSize = 0;
  }
  m_nSpoofModelSize = m_nProbeSize = m_nGallerySize = m_nBarcodeSize = 0;
  m_nNativeSize = m_nCompositeSize = m_nRecordDataSize = 0;
}

// The records are copied before the allocation and stay in place even if it fails, in which case
// the buffers are gone and the settings below keep their earlier values. A null configuration
// changes nothing.
bool DataMgr::Initialize(Configuration* configuration) {
  if (configuration == nullptr) return false;
  m_Config = *configuration->GetInterfaceConfiguration();
  m_Command = *configuration->GetInterfaceCommand();
  if (!Allocate_Mem()) return false;
  m_bLatentDetection = configuration->GetLatentDetection() ? 1 : 0;
  m_bForceFingerLift = configuration->GetFingerLift() ? 1 : 0;
  // The result is ignored: a format other than 1 or 2 leaves the current mode, which is ANSI 378
  // on a fresh store.
  SetTemplateMode(static_cast<_K600_TEMPLATE_MODE>(m_Command.Select_Template_Format));
  switch (configuration->GetSensorType()) {
    case SensorType::Tellis:
      return InitializeTellis(configuration);
    case SensorType::QuenbySA:
      return InitializeQuenbySA(configuration);
    default:
      // Other sensor types need only the records and buffers, so they end up with no spoof model
      // and a reported size of 0.
      return true;
  }
}

// Holds m_SlotMutex throughout, so a slot call on another thread sees either the old slot images
// or the new ones. On failure everything is released and no partly allocated store remains.
bool DataMgr::Allocate_Mem() {
  BaseMutexLock lock(m_SlotMutex);
  FreeBuffers();  // a second initialisation replaces, never leaks, the earlier buffers
  m_nPlanes = m_Config.Number_Image_Planes;
  // Widened before multiplying: two uint16_t promote to int, and 65535 * 65535 overflows a 32-bit
  // int.
  m_nNativeSize = std::size_t(m_Config.Native_Image_Size_X) * m_Config.Native_Image_Size_Y;
  m_nCompositeSize = std::size_t(m_Config.Composite_Image_Size_X) * m_Config.Composite_Image_Size_Y;
  if (m_nPlanes == 0 || m_nNativeSize == 0 || m_nCompositeSize == 0) return false;
  const std::size_t N = m_nNativeSize;
  const std::size_t C = m_nCompositeSize;
  // P raw planes of N bytes come first, then 2P composite planes of C bytes. With P = 4, N = 100
  // and C = 50 that is 400 + 400 = 800 bytes, and the composite planes start at offset 400.
  m_nRecordDataSize = m_nPlanes * N + 2 * m_nPlanes * C;
  m_pRecordData = Zeroed(m_nRecordDataSize);
  m_pComposite = Zeroed(C);
  m_pStaticMask = Zeroed(C);
  for (unsigned char*& p : m_pNative) p = Zeroed(N);
  m_pWorkBuffer16 = static_cast<uint16_t*>(std::calloc(kWorkBuffer16Size, 1));
  m_pProbe = Zeroed(kTemplateSize);
  m_pGallery = Zeroed(kTemplateSize);
  m_pBarcode = Zeroed(kBarcodeSize);
  m_pSlotImages = Zeroed(kCaptureSlots * C);
  bool ok = m_pRecordData && m_pComposite && m_pStaticMask && m_pWorkBuffer16 && m_pProbe &&
            m_pGallery && m_pBarcode && m_pSlotImages;
  for (unsigned char* p : m_pNative) ok = ok && p != nullptr;
  if (!ok) {
    // Copes with a mix of null and allocated pointers, so it does not matter which allocation
    // failed.
    FreeBuffers();
    return false;
  }
  m_pCompositePlanes = m_pRecordData + m_nPlanes * N;
  m_pImages[1] = m_pRecordData;
  if (m_nPlanes >= 2) m_pImages[2] = m_pRecordData + N;
  // Entries 3 and 4 are filled as a pair; with three planes both stay null.
  if (m_nPlanes > 3) {
    m_pImages[3] = m_pRecordData + 2 * N;
    m_pImages[4] = m_pRecordData + 3 * N;
  }
  // Types 6 and 14 share one buffer, as do 7 and 18, so a write through one shows in the other.
  m_pImages[5] = m_pNative[0];
  m_pImages[6] = m_pImages[14] = m_pNative[1];
  m_pImages[7] = m_pImages[18] = m_pNative[2];
  // Composite-size planes 1 to 4, as far as the 2P planes after the raw stack reach.
  for (uint32_t i = 0; i < 4 && i < 2 * m_nPlanes; ++i) m_pImages[8 + i] = m_pCompositePlanes + i * C;
  m_pImages[12] = m_pStaticMask;
  m_pImages[13] = m_pComposite;
  for (uint32_t i = 0; i < kCaptureSlots; ++i) {
    // The slots divide one block into strides of C bytes; ClearSlotLocked suits this loop because
    // the mutex is already held.
    m_Slots[i].image = m_pSlotImages + i * C;
    ClearSlotLocked(m_Slots[i]);
  }
  FillStaticMask();
  return true;
}

// At 100 by 100, rows 0-19 and 81-99 and columns 0-19 and 80-99 become 0, the rest 1. A width of
// 40 or less, or a height of 39 or less, leaves no 1 at all.
void DataMgr::FillStaticMask() {
  const long width = m_Config.Composite_Image_Size_X;
  const long height = m_Config.Composite_Image_Size_Y;
  for (long y = 0; y < height; ++y) {
    const bool rowZero = y < kMaskBorder || y > height - kMaskBorder;
    unsigned char* row = m_pStaticMask + y * width;
    for (long x = 0; x < width; ++x)
      row[x] = (rowZero || x < kMaskBorder || x >= width - kMaskBorder) ? 0 : 1;
  }
}

// The cast is unchecked and relies on GetSensorType having reported Tellis. Allocate_Mem must have
// run before, since it would free the model loaded here.
bool DataMgr::InitializeTellis(Configuration* configuration) {
  const auto* tellis = static_cast<TellisConfiguration*>(configuration);
  uint16_t* header = m_Calibration.Header;
  header[0] = m_Config.Device_Serial_Number;
  header[2] = m_Config.Boresight_X;
  header[3] = m_Config.Boresight_Y;
  header[5] = m_Config.Native_DPI;
  header[9] = m_Command.Override_Trigger;
  header[10] = m_Command.Override_HeartBeat_Display;
  const SpoofModelBuffer& model = tellis->GetSpoofModel();
  unsigned char* cal = m_Calibration.Data;
  std::memcpy(cal, tellis->GetCALData(), kCalibrationAreaSize);
  // Data has 4096 bytes, so 2576 remain for the head of the model after the 1520 calibration
  // bytes.
  std::memcpy(cal + kCalibrationAreaSize, model.Data(), kModelHeadInCal);
  std::memcpy(m_SpoofMetrics.Calibration_Block, cal + kCalMetricsBlock,
              sizeof m_SpoofMetrics.Calibration_Block);
  m_SpoofMetrics.Calibration_Word = QN::ByteReader(cal, sizeof m_Calibration.Data).Le32At(kCalMetricsWord);
  m_pSpoofModel = Zeroed(kSpoofModelBufferSize);
  if (m_pSpoofModel == nullptr) return false;
  // Copies the full buffer capacity whatever the model's length; m_nSpoofModelSize tells readers
  // how much of it counts.
  std::memcpy(m_pSpoofModel, model.Data(), kSpoofModelBufferSize);
  m_nSpoofModelSize = model.Size();
  // Without the tag, m_pCRSN and the configured hardware revision keep their values. The revision
  // changes only in the store's own copy of the record.
  if (std::memcmp(cal + kCalCrsnTag, "CRSN", 4) == 0) {
    std::memcpy(m_pCRSN, cal + kCalCrsnBlock, kCrsnSize);
    m_Config.Hardware_Rev = kCrsnHardwareRev;
  }
  return true;
}

// An empty model is not an error: the pointer stays null and the size 0. Otherwise the buffer is
// exactly as long as the model, unlike the fixed capacity used for Tellis.
bool DataMgr::InitializeQuenbySA(Configuration* configuration) {
  const SpoofModelBuffer& model = static_cast<QuenbySAConfiguration*>(configuration)->GetSpoofModel();
  if (model.Size() == 0) return true;
  m_pSpoofModel = Zeroed(model.Size());
  if (m_pSpoofModel == nullptr) return false;
  std::memcpy(m_pSpoofModel, model.Data(), model.Size());
  m_nSpoofModelSize = model.Size();
  return true;
}

// ---- records

void DataMgr::SetCMD(const _K600_INTERFACE_COMMAND_TYPE* command) {
  if (command != nullptr) m_Command = *command;
}

_K600_INTERFACE_STATUS_TYPE DataMgr::GetStatus() {
  BaseMutexLock lock(m_StatusMutex);
  return m_Status;
}

// The lock covers this one copy, not a caller's GetStatus, change and SetStatus sequence taken
// together.
void DataMgr::SetStatus(const _K600_INTERFACE_STATUS_TYPE& status) {
  BaseMutexLock lock(m_StatusMutex);
  m_Status = status;
}

void DataMgr::ClearIDResult() {
  _JZ50_ID_RESULT& r = m_IDResult;
  r.eLastStatus = STATUS_NO_OP;
  std::memset(r.szUserID, 0, sizeof r.szUserID);
  // Three bytes include the terminator. The memset before it keeps the tail of a longer earlier ID
  // from staying in the record.
  std::memcpy(r.szUserID, "-1", 3);
  r.nFinger = 0;
  r.nIDScore = r.nM1Score = r.nM2Score = r.nSpoofScore = -1;
  r.nIDTime = r.nC1Time = r.nC2Time = -1;
}

void DataMgr::SetProcessData(const _K600_PROCESS_IMAGES_AND_SPOOF_WITH_FLAT_FIELDING* data) {
  if (data != nullptr) m_ProcessData = *data;
}

// ---- modes

bool DataMgr::SetTemplateMode(_K600_TEMPLATE_MODE mode) {
  if (mode != TEMPLATE_ANSI_378 && mode != TEMPLATE_ISO_NORMAL) return false;
  m_TemplateMode = mode;
  return true;
}

bool DataMgr::SetFingerSamplingMode(_K600_FINGER_SAMPLING_MODE mode) {
  // The enum names no values, so the accepted range 1 to 3 is set here; a refused mode leaves the
  // old one.
  if (mode < 1 || mode > 3) return false;
  m_FingerSamplingMode = mode;
  return true;
}

bool DataMgr::SetCompressionRatio(uint32_t ratio) {
  // Both 2 and 20 are accepted; a refused ratio leaves the stored one.
  if (ratio < 2 || ratio > 20) return false;
  m_nCompressionRatio = ratio;
  return true;
}

// ---- images and templates

unsigned char* DataMgr::GetImage(_K600_IMAGE_TYPE type) {
  // Types without an entry, such as 0, and those from 20 up both give null, so callers have to
  // test the result.
  const uint32_t t = type;
  return t < sizeof m_pImages / sizeof m_pImages[0] ? m_pImages[t] : nullptr;
}

namespace {

// Size 0 is accepted even with null bytes and empties the template. Bytes past the new size are
// not wiped, so only the stored size marks the end. The source must not overlap the buffer,
// because memcpy does the copy.
bool SetTemplate(unsigned char* buffer, uint32_t& storedSize, const unsigned char* bytes,
                 uint32_t size) {
  if (buffer == nullptr || size > DataMgr::kTemplateSize || (bytes == nullptr && size != 0))
    return false;
  if (size != 0) std::memcpy(buffer, bytes, size);
  storedSize = size;
  return true;
}

}  // namespace

bool DataMgr::SetProbeTemplate(const unsigned char* bytes, uint32_t size) {
  return SetTemplate(m_pProbe, m_nProbeSize, bytes, size);
}

bool DataMgr::SetGalleryTemplate(const unsigned char* bytes, uint32_t size) {
  return SetTemplate(m_pGallery, m_nGallerySize, bytes, size);
}

unsigned char* DataMgr::GetProbeTemplate(uint32_t* size) {
  if (size != nullptr) *size = m_nProbeSize;
  return m_pProbe;
}

unsigned char* DataMgr::GetGalleryTemplate(uint32_t* size) {
  if (size != nullptr) *size = m_nGallerySize;
  return m_pGallery;
}

bool DataMgr::SetBarcodeDetails(const unsigned char* bytes, uint32_t size) {
  if (m_pBarcode == nullptr || size > kBarcodeSize || (bytes == nullptr && size != 0)) return false;
  if (size != 0) std::memcpy(m_pBarcode, bytes, size);
  m_nBarcodeSize = size;
  return true;
}

const unsigned char* DataMgr::GetBarcodeDetails(uint32_t* size) const {
  if (size != nullptr) *size = m_nBarcodeSize;
  return m_pBarcode;
}

// ---- capture slots

int DataMgr::SlotIndex(_K600_CAPTURE_TYPE type) {
  // The table has one-byte entries, so sizeof equals its length: type 36 is already outside and
  // gives -1.
  const uint32_t t = type;
  return t < sizeof kSlotOfCaptureType ? kSlotOfCaptureType[t] : -1;
}

bool DataMgr::SetCapturedImageData(_K600_CAPTURE_TYPE type, const unsigned char* bytes,
                                   uint32_t size) {
  const int i = SlotIndex(type);
  if (i < 0 || bytes == nullptr) return false;
  BaseMutexLock lock(m_SlotMutex);
  CaptureSlot& slot = m_Slots[i];
  // An image larger than the slot is refused rather than cut.
  if (slot.image == nullptr || size > m_nCompositeSize) return false;
  std::memcpy(slot.image, bytes, size);
  slot.imageSize = size;
  return true;
}

bool DataMgr::GetCapturedImageData(_K600_CAPTURE_TYPE type, unsigned char* buffer,
                                   uint32_t& size) {
  return CopySlotOut(type, false, buffer, size);
}

bool DataMgr::SetCapturedTemplateData(_K600_CAPTURE_TYPE type, const unsigned char* bytes,
                                      uint32_t size) {
  const int i = SlotIndex(type);
  if (i < 0 || bytes == nullptr || size > kTemplateSize) return false;
  BaseMutexLock lock(m_SlotMutex);
  // Templates lie inside the slot itself, so this works even before Initialize, unlike storing an
  // image.
  std::memcpy(m_Slots[i].tmpl, bytes, size);
  m_Slots[i].templateSize = size;
  return true;
}

bool DataMgr::GetCapturedTemplateData(_K600_CAPTURE_TYPE type, unsigned char* buffer,
                                      uint32_t& size) {
  return CopySlotOut(type, true, buffer, size);
}

// Copies a slot's template or image when the caller's capacity (size) holds it.
bool DataMgr::CopySlotOut(_K600_CAPTURE_TYPE type, bool tmpl, unsigned char* buffer,
                          uint32_t& size) {
  const int i = SlotIndex(type);
  if (i < 0 || buffer == nullptr) return false;
  BaseMutexLock lock(m_SlotMutex);
  const CaptureSlot& slot = m_Slots[i];
  const unsigned char* from = tmpl ? slot.tmpl : slot.image;
  const uint32_t stored = tmpl ? slot.templateSize : slot.imageSize;
  // size is capacity on entry and length on return. With 500 bytes stored, 2048 becomes 500, while
  // 400 returns false and stays 400. An empty slot succeeds with length 0.
  if (size < stored) return false;
  if (stored != 0) std::memcpy(buffer, from, stored);
  size = stored;
  return true;
}

bool DataMgr::SetCapturedSpoofScore(_K600_CAPTURE_TYPE type, int32_t score) {
  const int i = SlotIndex(type);
  if (i < 0) return false;
  BaseMutexLock lock(m_SlotMutex);
  m_Slots[i].spoofScore = score;
  return true;
}

bool DataMgr::GetCapturedSpoofScore(_K600_CAPTURE_TYPE type, int32_t& score) {
  const int i = SlotIndex(type);
  if (i < 0) return false;
  BaseMutexLock lock(m_SlotMutex);
  score = m_Slots[i].spoofScore;
  return true;
}

// The caller must hold m_SlotMutex. The whole image area is wiped, not just imageSize bytes, since
// a shorter image may have replaced a longer one.
void DataMgr::ClearSlotLocked(CaptureSlot& slot) {
  std::memset(slot.tmpl, 0, sizeof slot.tmpl);
  ZeroIf(slot.image, m_nCompositeSize);
  slot.templateSize = 0;
  slot.imageSize = 0;
  slot.spoofScore = -1;
}

void DataMgr::ClearCapturedData(_K600_CAPTURE_TYPE type) {
  const int i = SlotIndex(type);
  if (i < 0) return;
  BaseMutexLock lock(m_SlotMutex);
  ClearSlotLocked(m_Slots[i]);
}

// One lock spans all slots, so no other slot call sees them half cleared.
void DataMgr::ClearCapturedBuffers() {
  BaseMutexLock lock(m_SlotMutex);
  for (CaptureSlot& slot : m_Slots) ClearSlotLocked(slot);
}

// Each call locks separately, so another thread may find some enrolment slots cleared and others
// not yet.
void DataMgr::ClearEnrollMemory() {
  ClearCapturedData(CAPTURE_ENROLL_1);
  ClearCapturedData(CAPTURE_ENROLL_2);
  ClearCapturedData(CAPTURE_ENROLL_3);
}

// ---- clearing

void DataMgr::ClearLastBioData() {
  ZeroIf(m_pRecordData, m_nRecordDataSize);
  ZeroIf(m_pComposite, m_nCompositeSize);
  // The static mask is zeroed too and stays so until the next Initialize.
  ZeroIf(m_pStaticMask, m_nCompositeSize);
  for (unsigned char* p : m_pNative) ZeroIf(p, m_nNativeSize);
  ZeroIf(m_pProbe, kTemplateSize);
  ZeroIf(m_pGallery, kTemplateSize);
  // Sizes are reset with the bytes; otherwise the getters would report a template made of zeros.
  m_nProbeSize = m_nGallerySize = 0;
  ZeroIf(m_pBarcode, kBarcodeSize);
  m_nBarcodeSize = 0;
  ClearCapturedData(CAPTURE_IMAGE);
}

// ClearCapturedBuffers takes the slot mutex itself, so no lock is held here. The configuration,
// command and calibration records and the spoof model stay loaded.
void DataMgr::ClearAllData() {
  ClearLastBioData();
  ClearIDResult();
  ClearCapturedBuffers();
}
