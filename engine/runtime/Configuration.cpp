/*
 * Builds and fills the configuration of one sensor line. Create picks the class, whose constructor
 * writes the line's defaults; Initialize then stores the start-up texts and, except on the plain
 * Quenby line, loads a spoof model. The model comes from a file or, on QuenbySA, from an asset
 * manager when one is set. The Tellis lines also derive Spoof_Rev from the loaded model, so that
 * field holds its default until Initialize succeeds.
 */
#include "engine/runtime/Configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/runtime/ByteReader.h"
#include "engine/runtime/IAssetManager.h"
#include "engine/runtime/usb_ids.h"

namespace {

constexpr const char* kDefaultSpoofModelFolder = "/usr/local/Corvel/Opalyne/var/lib/SPM";
std::string g_SpoofModelFolderForTest;

// A non-empty test folder takes precedence over the default one. The path is built at each load,
// so changing the folder does not affect a model already loaded.
std::string SpoofModelPath(const char* file) {
  const std::string folder =
      g_SpoofModelFolderForTest.empty() ? kDefaultSpoofModelFolder : g_SpoofModelFolderForTest;
  return folder + "/" + file;
}

// The build's revision text is "$Rev: 13646 $".
constexpr uint16_t kFirmwareRev = 13646;
// Spoof_Rev of a Tellis line is the model file's version plus this.
constexpr uint32_t kSpoofRevBase = 210;
// The version word of the model file's first section header.
constexpr uint32_t kModelVersionOffset = 4;

// Constructing a std::string from a null pointer is undefined, so null texts become empty ones.
const char* Text(const char* s) { return s != nullptr ? s : ""; }

// The model file of a line, from the table of sensor lines.
const char* LineModelFile(SensorType sensor) {
  // A line without a model file gives an empty name; the path then ends at the folder, which
  // LoadFile refuses because it is not a regular file.
  const SensorLine* line = FindSensorLine(sensor);
  return line != nullptr && line->modelFile != nullptr ? line->modelFile : "";
}

}  // namespace

void SetSpoofModelFolderForTest(const char* folder) {
  g_SpoofModelFolderForTest = folder != nullptr ? folder : "";
}

// ---- Configuration

Configuration::Configuration() {
  // The records are plain memory and start zeroed; the line's own constructor writes the real
  // values afterwards.
  std::memset(&m_Command, 0, sizeof m_Command);
  std::memset(&m_Config, 0, sizeof m_Config);
  std::memset(&m_IDParameters, 0, sizeof m_IDParameters);
}

// The caller owns the returned object. It already carries its defaults, but Initialize still has
// to run for the texts and the model.
Configuration* Configuration::Create(SensorType sensor) {
  switch (sensor) {
    case SensorType::Quenby:
      return new QuenbyConfiguration;
    case SensorType::Tellis:
      return new TellisConfiguration;
    case SensorType::QuenbySA:
      return new QuenbySAConfiguration;
    case SensorType::TellisSA:
      return new TellisSAConfiguration;
    case SensorType::None:
      break;
  }
  return nullptr;
}

// Overwrites the three identity fields in the configuration record only. WriteDefaults sets them
// again, so a later CreateDefaultConfiguration undoes this call.
void Configuration::SetDeviceIdentity(uint16_t vendorId, uint16_t productId,
                                      uint16_t hardwareRev) {
  m_Config.Vendor_Id = vendorId;
  m_Config.Product_Id = productId;
  m_Config.Hardware_Rev = hardwareRev;
}

// Resets both records, the identification settings and the database directory, including values
// changed through setters. The start-up texts, the asset manager and the frame wait are left as
// they are.
void Configuration::WriteDefaults(const LineDefaults& line) {
  _K600_INTERFACE_COMMAND_TYPE& c = m_Command;
  std::memset(&c, 0, sizeof c);
  c.TimeOut = 10;
  c.Set_Exposure_Mode = 1;
  c.Select_PreProc = 1;
  c.Select_Identifier = 1;
  c.Select_Matcher = 1;
  c.Select_Extractor = 1;
  c.Select_Spoof_Model = 1;
  c.Select_Template_Format = 1;
  c.Struct_Size = sizeof(_K600_INTERFACE_COMMAND_TYPE);
  c.FW_Class = line.fwClass;

  _K600_INTERFACE_CONFIGURATION_TYPE& k = m_Config;
  // Zeroing first makes every field not assigned below read as 0.
  std::memset(&k, 0, sizeof k);
  k.Vendor_Id = usb_ids::kVendorId;
  k.Product_Id = line.productId;
  k.Hardware_Rev = line.hardwareRev;
  k.Firmware_Rev = kFirmwareRev;
  // Initialize replaces this on the Tellis lines; the Quenby lines keep 1.
  k.Spoof_Rev = 1;
  k.PreProc_Rev = 1;
  k.Feature_Extractor_Rev = 1;
  k.Matcher_Rev = 1;
  k.ID_Rev = 1;
  k.Number_Image_Planes = line.planes;
  k.Native_Image_Size_X = line.nativeX;
  k.Native_Image_Size_Y = line.nativeY;
  k.Native_DPI = line.nativeDpi;
  k.Composite_Image_Size_X = line.compositeX;
  k.Composite_Image_Size_Y = line.compositeY;
  k.Composite_DPI = 500;
  k.Image_Format = 1;
  k.Phy_Interface_Available = 5;
  k.PreProc_Available = 3;
  k.Feature_Extract_Available = 1;
  k.Template_Match_Available = 1;
  k.Template_ID_Available = 1;
  k.Presence_Detect_Available = 1;
  k.Spoof_Available = 1;
  k.Template_Format_Available = 3;

  m_IDParameters = _JZ50_ID_PARAMETERS{2, FLAG_ENROLLMENT_QUALIFICATION | FLAG_VERIFICATION_MUST_MATCH_ONE, 0, 0, 0};
  m_nIDConfigValue = 1000;
  m_nMaxUserFingersPerIdentifyDB = 4000;
  m_nMaxTemplatesPerVerifyDB = 200000;
  m_bLatentDetection = true;
  m_bFingerLift = true;
  m_strIDDBDirectory = line.idDbDirectory;
}

void Configuration::StoreTexts(const char* connectionPipeName, const char* servicePipeName,
                               const char* sensorUsbIndex, const char* sensorDeviceId) {
  m_strConnectionPipeName = Text(connectionPipeName);
  m_strServicePipeName = Text(servicePipeName);
  m_strSensorUsbIndex = Text(sensorUsbIndex);
  m_strSensorDeviceId = Text(sensorDeviceId);
}

namespace {

// Each directory is shared by the plain line and its SA variant.
constexpr const char* kTellisIDDB = "/usr/local/Corvel/Opalyne/IDDB/Tellis";
constexpr const char* kQuenbyIDDB = "/usr/local/Corvel/Opalyne/IDDB/Quenby";

}  // namespace

// ---- SpoofModelBuffer

SpoofModelBuffer::SpoofModelBuffer() { Clear(); }

// Wipes the whole buffer as well as the size, so no bytes of an earlier model remain.
void SpoofModelBuffer::Clear() {
  std::memset(m_Data, 0, sizeof m_Data);
  m_nSize = 0;
}

// A file that cannot be opened leaves the buffer as it was, while a failure after opening clears
// it. An empty regular file succeeds with size 0, so a caller that needs content must check
// Size().
bool SpoofModelBuffer::LoadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The size is compared at 64 bits before it is narrowed to 32, so a huge file cannot wrap round
  // to a size that seems to fit.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<uint64_t>(st.st_size) <= sizeof m_Data;
  uint32_t done = 0;
  const uint32_t want = ok ? static_cast<uint32_t>(st.st_size) : 0;
  // read may return fewer bytes than asked, so the loop continues from done until the size seen by
  // fstat is reached. An interrupted call is retried.
  while (ok && done < want) {
    const ssize_t n = ::read(fd, m_Data + done, want - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;  // the file got shorter, or the read failed
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  ::close(fd);
  if (!ok) {
    Clear();
    return false;
  }
  // Set only after every byte has arrived, so Size() never counts a partial read.
  m_nSize = want;
  return true;
}

// Null data with size 0 is accepted and gives an empty model. Bytes beyond a shorter new model are
// not wiped, so Data() is meaningful only up to Size().
bool SpoofModelBuffer::LoadBytes(const unsigned char* data, uint32_t size) {
  if (size > sizeof m_Data || (data == nullptr && size != 0)) return false;
  if (size != 0) std::memcpy(m_Data, data, size);
  m_nSize = size;
  return true;
}

// ---- the Tellis lines

TellisLineConfiguration::TellisLineConfiguration() {
  std::memset(m_CalData, 0, sizeof m_CalData);
}

// Zeroes the calibration area, so SetCALData has to come after this call. The texts are stored
// even when the model load fails.
bool TellisLineConfiguration::Initialize(const char* connectionPipeName,
                                         const char* servicePipeName, const char* sensorUsbIndex,
                                         const char* sensorDeviceId) {
  StoreTexts(connectionPipeName, servicePipeName, sensorUsbIndex, sensorDeviceId);
  std::memset(m_CalData, 0, sizeof m_CalData);
  m_SpoofModel.Clear();
  // GetSensorType is virtual, so this shared code finds the model file of the actual line.
  if (!m_SpoofModel.LoadFile(SpoofModelPath(LineModelFile(GetSensorType())))) return false;
  // A file too short to hold the first header's version word is no model.
  if (m_SpoofModel.Size() < kModelVersionOffset + 4) {
    m_SpoofModel.Clear();
    return false;
  }
  // Reads bytes 4 to 7 as a little-endian number. Version 3 gives Spoof_Rev 213; version 65400
  // gives 65610, stored as 74.
  const uint32_t version = QN::ByteReader(m_SpoofModel.Data(), m_SpoofModel.Size()).Le32At(kModelVersionOffset);
  // Spoof_Rev is 16 bits wide: the sum keeps its low 16 bits.
  GetInterfaceConfiguration()->Spoof_Rev = static_cast<uint16_t>(version + kSpoofRevBase);
  return true;
}

// The checks come before the wipe, so refused data leaves the area intact. Data shorter than 1520
// bytes leaves zeros after it, and non-null data of size 0 clears the area.
bool TellisLineConfiguration::SetCALData(const unsigned char* data, uint32_t size) {
  if (data == nullptr || size > sizeof m_CalData) return false;
  std::memset(m_CalData, 0, sizeof m_CalData);
  std::memcpy(m_CalData, data, size);
  return true;
}

void TellisLineConfiguration::SetDPI(uint16_t dpi) { GetInterfaceConfiguration()->Native_DPI = dpi; }

// Called here because the base constructor cannot dispatch to this class's override.
TellisConfiguration::TellisConfiguration() { CreateDefaultConfiguration(); }

void TellisConfiguration::CreateDefaultConfiguration() {
  // The values are matched to LineDefaults by position: firmware class 6, 4 planes, native 624 by
  // 400 at 603 DPI, composite 352 by 544.
  WriteDefaults(LineDefaults{usb_ids::kTellisProductId, usb_ids::kTellisHardwareRev, 6, 4, 624,
                             400, 603, 352, 544, kTellisIDDB});
}

TellisSAConfiguration::TellisSAConfiguration() { CreateDefaultConfiguration(); }

void TellisSAConfiguration::CreateDefaultConfiguration() {
  // Differs from the plain Tellis line only in product id and hardware revision.
  WriteDefaults(LineDefaults{usb_ids::kTellisSAProductId, usb_ids::kTellisSAHardwareRev, 6, 4,
                             624, 400, 603, 352, 544, kTellisIDDB});
}

// ---- the Quenby lines

QuenbyConfiguration::QuenbyConfiguration() { CreateDefaultConfiguration(); }

bool QuenbyConfiguration::Initialize(const char* connectionPipeName, const char* servicePipeName,
                                     const char* sensorUsbIndex, const char* sensorDeviceId) {
  StoreTexts(connectionPipeName, servicePipeName, sensorUsbIndex, sensorDeviceId);
  return true;
}

void QuenbyConfiguration::CreateDefaultConfiguration() {
  // Two planes, native 528 by 416 with a DPI of 0, composite 280 by 352.
  WriteDefaults(LineDefaults{usb_ids::kQuenbyProductId, usb_ids::kQuenbyHardwareRev, 6, 2, 528,
                             416, 0, 280, 352, kQuenbyIDDB});
}

QuenbySAConfiguration::QuenbySAConfiguration() { CreateDefaultConfiguration(); }

bool QuenbySAConfiguration::Initialize(const char* connectionPipeName,
                                       const char* servicePipeName, const char* sensorUsbIndex,
                                       const char* sensorDeviceId) {
  // An asset manager must be set before this call, since the model is read here.
  StoreTexts(connectionPipeName, servicePipeName, sensorUsbIndex, sensorDeviceId);
  m_SpoofModel.Clear();
  return ReadSpoofModel();
}

void QuenbySAConfiguration::CreateDefaultConfiguration() {
  WriteDefaults(LineDefaults{usb_ids::kQuenbySAProductId, usb_ids::kQuenbySAHardwareRev, 7, 2,
                             528, 416, 0, 280, 352, kQuenbyIDDB});
}

// With an asset manager there is no fall-back: if its model is refused, the file is not tried. The
// bytes are copied into this object's own buffer.
bool QuenbySAConfiguration::ReadSpoofModel() {
  IAssetManager* assets = GetAssetManager();
  if (assets != nullptr) return m_SpoofModel.LoadBytes(assets->GetSpoofModelData(), assets->GetSpoofModelSize());
  return m_SpoofModel.LoadFile(SpoofModelPath(LineModelFile(GetSensorType())));
}
