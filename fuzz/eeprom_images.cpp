// The sensor boards' EEPROM images as the engine reads them: the 1812-byte DSM image of the
// K70 and R70 boards with the R70 sensor head's record (BoardEEPROM Init, Test, the tag), and
// the 410-byte image of the SA boards: its R66 record, the distortion words and the
// calibration block as the SA image server takes them (presence detection, acquisition gains,
// colour calibration of the processing glue).
//
// Input: a mode byte, then the image. Mode 0: a K70 DSM image. Mode 1: an R70 DSM image, then
// the head's 72 bytes. Mode 2: an SA image (410 bytes). Short images are padded with zeros,
// as a read of an erased part gives; mode bit 2 stamps the line's product id (and imager id)
// so the checks behind it are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/imageservers/QuenbySAProcessDLL.h"
#include "engine/imageservers/veskSAPD.h"
#include "engine/imageservers/veskSIA.h"
#include "engine/runtime/usb_ids.h"
#include "engine/usb/BoardEEPROM.h"
#include "engine/usb/EEPROMRecords.h"
#include "fuzz/fuzz_support.h"

namespace {

// A board whose vendor requests read the fuzzed images; every other request fails.
class ImageVend : public IVEND {
 public:
  std::vector<unsigned char> dsm, head;
  bool I2C_Write(unsigned char, unsigned short, unsigned short, unsigned char) override { return false; }
  bool I2C_Read(unsigned char, unsigned short, unsigned short&, unsigned char) override { return false; }
  bool I2C_Block_Write(unsigned char, unsigned short, unsigned short, unsigned char*) override { return false; }
  bool I2C_Block_Read(unsigned char, unsigned short, unsigned short, unsigned char*) override { return false; }
  bool TWI_Write(unsigned char, unsigned char, unsigned char) override { return false; }
  bool TWI_Read(unsigned char, unsigned char, unsigned char&) override { return false; }
  bool EEPROM_CH_Read(void* buffer) override {
    std::memcpy(buffer, head.data(), pd::kHeadBytes);
    return true;
  }
  bool PORT_Config(unsigned char) override { return false; }
  bool PORTD_Write(unsigned char) override { return false; }
  bool PORTD_Read(unsigned char&) override { return false; }
  bool PORTA_Write(unsigned char) override { return false; }
  bool PORTA_Read(unsigned char&) override { return false; }
  bool EEPROM_Write(unsigned short, unsigned short, unsigned char*) override { return false; }
  bool EEPROM_Read(unsigned short address, unsigned short length, unsigned char* data) override {
    if (static_cast<size_t>(address) + length > dsm.size()) return false;
    std::memcpy(data, dsm.data() + address, length);
    return true;
  }
  bool LoopBack(int) override { return false; }
  bool JTAG_Init() override { return false; }
  bool JTAG_Stop() override { return false; }
  bool JTAG_Send_Cmd() override { return false; }
  bool JTAG_Write(unsigned char*, unsigned short) override { return false; }
  bool JTAG_Read(unsigned char*, unsigned short) override { return false; }
  bool JTAG_Status(unsigned char&) override { return false; }
  bool XI_Write(unsigned char, unsigned char*) override { return false; }
  bool XI_LED_Write(unsigned char, unsigned char*) override { return false; }
  bool Get_SPT_Revision(unsigned int*) override { return false; }
};

class ImageBoard : public IBSP {
 public:
  explicit ImageBoard(IVEND* vend) : IBSP(nullptr), vend_(vend) {}
  bool Initialize(Configuration*) override { return false; }
  bool Shutdown() override { return true; }
  int GetConnectedDeviceInfo(unsigned short&, unsigned short&) override { return -1; }
  IGPIO* GetGPIO() override { return nullptr; }
  ICamera* GetCamera() override { return nullptr; }
  ILED* GetLED() override { return nullptr; }
  IEEPROM* GetEEPROM() override { return nullptr; }
  IVEND* GetVEND() override { return vend_; }
  CCyUSBDevice* GetDeviceHandle() override { return nullptr; }
  bool Reboot() override { return false; }
  uint32_t Get_Revision() override { return 0; }
  void* Get_DMA_Manager_Hdl() override { return nullptr; }
  void* Get_DCM_Manager_Hdl() override { return nullptr; }
  bool Low_Speed() override { return false; }
  bool Hi_Speed() override { return false; }
  bool Read_Clocks(unsigned int*, unsigned int*) override { return false; }
  bool SendKey(unsigned short) override { return false; }
  ILockable* GetLock() override { return nullptr; }
  bool Set_Acq_Sequence(Acq_Step*, int) override { return false; }
  bool Set_Imp_Sequence(Imp_Step*, int) override { return false; }
  bool Acquire(unsigned char) override { return false; }
  uint32_t GetDeviceType() override { return 0; }
  bool Acq_Sequence_Supported() override { return false; }
  bool Imp_Sequence_Supported() override { return false; }
  BaseThread* GetDMAThread() override { return nullptr; }

 private:
  IVEND* vend_;
};

void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void DsmImages(uint8_t mode, const uint8_t* data, size_t size) {
  const bool r70 = (mode & 3) == 1;
  ImageVend vend;
  vend.dsm.assign(dsm::kBytes, 0);
  vend.head.assign(pd::kHeadBytes, 0);
  size_t at = 0;
  if (r70) {
    const size_t n = size < pd::kHeadBytes ? size : pd::kHeadBytes;
    if (n > 0) std::memcpy(vend.head.data(), data, n);
    at = n;
  }
  const size_t n = size - at < dsm::kBytes ? size - at : dsm::kBytes;
  if (n > 0) std::memcpy(vend.dsm.data(), data + at, n);
  if (mode & 4) {
    Put16(vend.dsm.data() + dsm::kProductId, r70 ? usb_ids::kQuenbyProductId : usb_ids::kTellisProductId);
    Put16(vend.head.data() + pd::kImagerId, pd::kImagerR70);
  }
  ImageBoard board(&vend);
  BoardEEPROM eeprom(&board, r70 ? BoardEEPROM::Line::R70 : BoardEEPROM::Line::K70);
  eeprom.Init();
  eeprom.Test();
  char* tag = nullptr;
  unsigned short length = 0;
  // The caller owns the tag's copy.
  if (eeprom.Get_TagData(&tag, length)) std::free(tag);
  // What the engine hands on: the DSM record as the command protocol carries it.
  std::vector<unsigned char> out(dsm::kBytes);
  dsm::Encode(*eeprom.GetDSMSettings(), out.data(), out.size());
}

void SaImage(uint8_t mode, const uint8_t* data, size_t size) {
  unsigned char bytes[sizeof(EEPROM_Complete_Format_Type)] = {};
  if (size > 0) std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  if (mode & 4) Put16(bytes + offsetof(EEPROM_Complete_Format_Type, Product_Id), usb_ids::kQuenbyProductId);
  EEPROM_Complete_Format_Type image;
  std::memcpy(&image, bytes, sizeof bytes);
  _JZ50_EEPROM_DATA_R66 record;
  R50_EEPROM_Util_GetEEPROM_R66(record, image);
  EEPROM_Complete_Format_Type back;
  std::memset(&back, 0, sizeof back);
  R50_EEPROM_Util_SetEEPROM_R66(back, record);
  // The SA image server's start-up over the image.
  int distortion[2] = {static_cast<int16_t>(image.Device_Settings[8]), static_cast<int16_t>(image.Device_Settings[10])};
  if (distortion[0] == 0) distortion[0] = -2;
  if (distortion[1] == 0) distortion[1] = 1505;
  const EEPROM_SA_Cal_Format_Type& cal = image.SA_Cal;
  QuenbySAProcessDLL glue;
  uint32_t version = 0;
  glue.Init(280, 352, distortion, &cal, nullptr, 0, version);
  veskSAPD pd;
  pd.Initialize(&cal);
  veskSIA sia;
  sia.Update_AcqTable_Gains(cal.Gain_Codes[0], cal.Gain_Codes[1], cal.Gain_Codes[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzzsupport::QuietLibraryOutput(), true);
  (void)quiet;
  if (size < 1 || size > 4096) return 0;
  const uint8_t mode = data[0];
  // An exact copy, so a read past the input lands outside its allocation.
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((mode & 3) == 2)
    SaImage(mode, bytes.data(), bytes.size());
  else
    DsmImages(mode, bytes.data(), bytes.size());
  return 0;
}
