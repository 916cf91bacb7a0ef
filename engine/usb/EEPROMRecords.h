// The EEPROM records of the sensor boards: the DSM image and presence-detection settings of
// the K70 and R70 lines, and the 410-byte image of the SA lines with its calibration block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/DeviceRecords.h"

// The DSM image is the same 1812 bytes the command protocol carries.
typedef _KZ50_DSM_EEPROM_DATA DSM_EEPROM_Calibration;

#pragma pack(push, 1)

// Presence-detection settings, 70 bytes; its words are named by the board bring-up.
struct EEPROM_Calibration {
  uint8_t Data[70];
};

// Offsets of the presence-detection boresight inside EEPROM_Calibration.
constexpr std::size_t kPDBoresightFirst = 26;
constexpr std::size_t kPDBoresightSecond = 28;

struct EEPROM_SA_Cal_Format_Type {
  uint8_t PD_Byte;
  uint8_t Gain_Codes[3];
  uint16_t Exposure[3];
  uint8_t PD_Bytes[14];
  uint32_t PD_Params[4];
  uint8_t Color_Cal[6];
  uint8_t Reserved_46[8];
};

struct EEPROM_Complete_Format_Type {
  uint8_t Boot_Header[8];
  uint32_t Serial_Number;
  uint32_t Mfg_Word;
  uint16_t Product_Id;
  uint16_t Id_Word;
  uint16_t Mfg_State;
  uint8_t Tag_Length;
  uint8_t Tag_Data[255];
  uint8_t Reserved_278[8];
  uint32_t Device_Word1;
  uint32_t Device_Word2;
  uint16_t Device_Settings[24];
  uint8_t Reserved_342[14];
  EEPROM_SA_Cal_Format_Type SA_Cal;
};

#pragma pack(pop)

// Device settings with a known reader, as indices into Device_Settings (image offsets 304, 306).
constexpr std::size_t kSABoresightFirst = 5;
constexpr std::size_t kSABoresightSecond = 6;

static_assert(sizeof(EEPROM_Calibration) == 70, "presence-detection settings");
static_assert(sizeof(EEPROM_SA_Cal_Format_Type) == 54, "SA calibration block");
static_assert(offsetof(EEPROM_SA_Cal_Format_Type, PD_Params) == 24, "SA PD parameters");
static_assert(offsetof(EEPROM_SA_Cal_Format_Type, Color_Cal) == 40, "SA colour calibration");
static_assert(sizeof(EEPROM_Complete_Format_Type) == 410, "SA EEPROM image");
static_assert(offsetof(EEPROM_Complete_Format_Type, Tag_Length) == 22, "SA tag length");
static_assert(offsetof(EEPROM_Complete_Format_Type, Device_Word1) == 286, "SA device word 1");
static_assert(offsetof(EEPROM_Complete_Format_Type, Device_Settings) == 294, "SA settings");
static_assert(offsetof(EEPROM_Complete_Format_Type, Device_Settings) + 2 * kSABoresightFirst == 304,
              "SA boresight");
static_assert(offsetof(EEPROM_Complete_Format_Type, SA_Cal) == 356, "SA calibration");

// The R66 record from the image (product id widened) and back (product id cut to 16 bits).
// Neither touches a byte outside its table: the record's padding, the image's other bytes.
void R50_EEPROM_Util_GetEEPROM_R66(_JZ50_EEPROM_DATA_R66& record,
                                   const EEPROM_Complete_Format_Type& image);
void R50_EEPROM_Util_SetEEPROM_R66(EEPROM_Complete_Format_Type& image,
                                   const _JZ50_EEPROM_DATA_R66& record);
