// Calibration EEPROMs of the K70 and R70 sensors: the 1812-byte DSM image on the USB
// controller's bus (identity, boresight, resolution, manufacturing state, calibration block,
// tag) and, on the R70 line, the sensor head's presence-detection record. The objects keep
// a copy for the engine and write single fields or blocks back as whole-image rewrites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/usb/BoardSupport.h"
#include "engine/usb/VideoLine.h"
#include "engine/usb/EEPROMRecords.h"

class IXServiceProvider;

// Byte offsets of the DSM image's fields (little-endian words).
namespace dsm {
constexpr std::size_t kSerial = 8;
constexpr std::size_t kProductId = 20;
constexpr std::size_t kBoresightFirst = 24;
constexpr std::size_t kBoresightSecond = 26;
constexpr std::size_t kDPI = 32;
constexpr std::size_t kMfgState = 34;
constexpr std::size_t kCalBlock = 36;
constexpr std::size_t kCalBlockBytes = 1520;
constexpr std::size_t kColorCal = 1364;  // "COLORCAL", then sixteen words from 1372
constexpr std::size_t kColorCalValues = 1372;
constexpr std::size_t kTagLength = 1556;
constexpr std::size_t kTagData = 1557;
constexpr std::size_t kBytes = 1812;

// The image's bytes from the record and back, field by field, in the `size` bytes given;
// false, nothing written or the record untouched, when they are fewer than kBytes.
bool Encode(const DSM_EEPROM_Calibration& record, unsigned char* bytes, std::size_t size);
bool Decode(const unsigned char* bytes, std::size_t size, DSM_EEPROM_Calibration& record);
uint16_t Word(const DSM_EEPROM_Calibration& record, std::size_t offset);
}  // namespace dsm

// Word offsets of the presence-detection record (EEPROM_Calibration, 70 bytes).
namespace pd {
constexpr std::size_t kImagerId = 18;
constexpr std::size_t kBoresightFirst = 26;
constexpr std::size_t kBoresightSecond = 28;
constexpr std::size_t kPositionFirst = 40;
constexpr std::size_t kPositionSecond = 42;
constexpr uint16_t kImagerR70 = 119;
constexpr std::size_t kHeadBytes = 72;  // read from the sensor head; the first 70 are kept

uint16_t Word(const EEPROM_Calibration& record, std::size_t offset);
void SetWord(EEPROM_Calibration& record, std::size_t offset, uint16_t value);
}  // namespace pd

class BoardEEPROM : public IEEPROM {
 public:
  using Line = VideoLine;
  BoardEEPROM(IBSP* bsp, Line line);
  ~BoardEEPROM() override;
  BoardEEPROM(const BoardEEPROM&) = delete;
  BoardEEPROM& operator=(const BoardEEPROM&) = delete;

  bool Init();
  bool Get_Cal();
  bool Read() { return true; }
  bool Write() { return true; }
  bool Erase() { return true; }

  bool Set_Default_Cal() override;
  bool Set_Cal(char* data, unsigned int length) override;
  bool Set_DPI(unsigned short dpi) override;
  bool Set_MfgState(unsigned short state) override;
  bool Set_Boresight(unsigned short first, unsigned short second) override;
  bool Set_TagData(char* data, unsigned short length) override;
  // The tag in a new calloc'd buffer the caller frees.
  bool Get_TagData(char** data, unsigned short& length) override;
  DSM_EEPROM_Calibration* GetDSMSettings() override { return &m_DSM; }
  EEPROM_Calibration* GetPDSettings() override { return &m_PD; }
  bool SetPDSettings(EEPROM_Calibration* record) override;
  bool SetDSMSettings(DSM_EEPROM_Calibration* record) override;
  bool Test() override;

  // Test-only: the next constructions fail their scratch allocation (count of them).
  static void FailScratchAllocationsForTest(int count);

 protected:
  void Log(uint32_t level, const char* text);

 private:
  bool GetCalK70();
  bool GetCalR70();
  // Reads the whole image, lets edit change it, writes all of it back; one at a time.
  template <typename Edit>
  bool Rewrite(Edit edit);
  IVEND* Vend() const;

  Line m_Line;
  bool m_bError = false;
  unsigned char* m_pScratch = nullptr;
  DSM_EEPROM_Calibration m_DSM{};
  EEPROM_Calibration m_PD{};
  IBSP* m_pBSP;
  IXServiceProvider* m_pServiceProvider = nullptr;
  // Two writers must not interleave their read-modify-write of the image.
  std::mutex m_WriteLock;
};

class K70EEPROM : public BoardEEPROM {
 public:
  explicit K70EEPROM(IBSP* bsp) : BoardEEPROM(bsp, Line::K70) {}
};

class R70EEPROM : public BoardEEPROM {
 public:
  explicit R70EEPROM(IBSP* bsp) : BoardEEPROM(bsp, Line::R70) {}
  virtual uint32_t Get_Serial() { return GetDSMSettings()->DSM_Serial_Number; }
};
