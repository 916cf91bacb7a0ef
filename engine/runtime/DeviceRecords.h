// The fixed records the host reads and steers the sensor with, and the records that travel
// beside them. All are little-endian and packed: their bytes are the command payloads.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the device records are laid out for a little-endian host");

#pragma pack(push, 1)

// 128 bytes: 48 words take 96, five 32-bit values take 20, and six more words take 12. A new or
// resized field shifts all that follow and trips the assertions at the end.
struct _K600_INTERFACE_CONFIGURATION_TYPE {
  uint16_t Vendor_Id;
  uint16_t Product_Id;
  uint16_t Device_Serial_Number;
  // On the Tellis line the store's copy is replaced when the calibration data carries the CRSN
  // tag.
  uint16_t Hardware_Rev;
  uint16_t Firmware_Rev;
  uint16_t Spoof_Rev;
  uint16_t PreProc_Rev;
  uint16_t Feature_Extractor_Rev;
  uint16_t Matcher_Rev;
  uint16_t ID_Rev;
  uint16_t Imager_Chip_Version;
  // Together with the native and composite dimensions this determines every image allocation; a
  // zero in any of them makes Initialize fail.
  uint16_t Number_Image_Planes;
  uint16_t Native_Image_Size_X;
  uint16_t Native_Image_Size_Y;
  // InitializeTellis copies this into word 5 of the calibration header.
  uint16_t Native_DPI;
  uint16_t Composite_Image_Size_X;
  uint16_t Composite_Image_Size_Y;
  uint16_t Composite_DPI;
  uint16_t Image_Format;
  // The two boresight values go to words 2 and 3 of the calibration header.
  uint16_t Boresight_X;
  uint16_t Boresight_Y;
  uint16_t LED_Wavelength1;
  uint16_t LED_Wavelength2;
  uint16_t LED_Wavelength3;
  uint16_t LED_Wavelength4;
  uint16_t LED_Type1;
  uint16_t LED_Type2;
  uint16_t LED_Type3;
  uint16_t LED_Type4;
  uint16_t State1_Exposure;
  uint16_t State2_Exposure;
  uint16_t State3_Exposure;
  uint16_t State4_Exposure;
  uint16_t State1_Dark_Exposure;
  uint16_t State2_Dark_Exposure;
  uint16_t State3_Dark_Exposure;
  uint16_t State4_Dark_Exposure;
  uint16_t Phy_Interface_Available;
  uint16_t PreProc_Available;
  uint16_t Feature_Extract_Available;
  uint16_t Template_Match_Available;
  uint16_t Template_Format_Available;
  uint16_t Template_ID_Available;
  uint16_t Presence_Detect_Available;
  uint16_t FW_Flash_Available;
  uint16_t Spoof_Available;
  uint16_t Struct_Size;
  // Fills bytes 94 and 95, so the 32-bit values begin at offset 96. The number in such names is
  // the field's byte offset.
  uint16_t Reserved_94;
  // The five p fields are fixed 32-bit values, not host pointers; a real pointer type would be 8
  // bytes on a 64-bit host and move the fields behind it.
  uint32_t pImageBuffer;
  uint32_t pPDBuffer;
  uint32_t pStaticMask;
  uint32_t pDarkBuffer;
  uint32_t pCompositeBuffer;
  uint16_t Device_Serial_Number_Ex;
  uint16_t MfgStateFlag;
  uint16_t Device_Cfg_Type;
  uint16_t RESERVED_3;
  uint16_t RESERVED_4;
  uint16_t RESERVED_5;
};

// 32 words of 2 bytes make the 64-byte payload. The constructor of DataMgr fills in defaults, and
// Initialize replaces the whole record with the configuration's.
struct _K600_INTERFACE_COMMAND_TYPE {
  uint16_t Trigger_Delay;
  uint16_t TimeOut;
  // This and the next word are copied to words 9 and 10 of the Tellis calibration header.
  uint16_t Override_Trigger;
  uint16_t Override_HeartBeat_Display;
  uint16_t Override_Default_LED;
  uint16_t Match_Threshold;
  uint16_t Set_Exposure_Mode;
  uint16_t Select_PreProc;
  uint16_t Select_Identifier;
  uint16_t Select_Matcher;
  uint16_t Select_Extractor;
  uint16_t Select_Spoof_Model;
  // Initialize passes this to SetTemplateMode, which accepts 1 and 2.
  uint16_t Select_Template_Format;
  uint16_t Exposure1;
  uint16_t Exposure2;
  uint16_t Exposure3;
  uint16_t Exposure4;
  uint16_t Gain1;
  uint16_t Gain2;
  uint16_t Gain3;
  uint16_t Gain4;
  // Size of the record itself in bytes, which the DataMgr constructor sets to 64.
  uint16_t Struct_Size;
  uint16_t Mfg_Hook;
  uint16_t Select_Crop_Level;
  uint16_t Calculate_Quality;
  uint16_t FW_Class;
  uint16_t PAD_0;
  uint16_t PAD_1;
  uint16_t PAD_2;
  uint16_t PAD_3;
  uint16_t PAD_4;
  uint16_t PAD_5;
};

struct _K600_INTERFACE_STATUS_TYPE {
  uint16_t Status_Reserved_0;
  // At byte offset 2. The flag 0x400 is bit 10, so it has to be tested with a mask if other bits
  // may be set.
  uint16_t Board_Error_Flags;
  uint16_t Status_Reserved[14];  // words 2 to 15
};

// Bit of Board_Error_Flags: the sensor board or its acquisition failed.
constexpr uint16_t kBoardErrorFlag = 0x400;

struct _K600_SYSTEM_DIAGNOSTICS {
  // The reserved blocks hold the named counters at their fixed offsets; 28 bytes here put
  // Processing_Time_MS at 28.
  uint8_t Reserved_0[28];
  uint32_t Processing_Time_MS;
  uint8_t Reserved_32[12];
  uint32_t Memory_Pool0_Current;
  uint32_t Memory_Pool1_Current;
  uint32_t Memory_Pool2_Current;
  uint8_t Reserved_56[6];
  // The four stage times are signed 16-bit and reach at most 32767 ms, about 32 seconds, whereas
  // the processing and match times have 32 bits.
  int16_t Acquisition_Time_MS;
  int16_t Scale_Correct_Time_MS;
  int16_t PreProcess_Time_MS;
  int16_t Extract_Template_Time_MS;
  // Moves Match_Time_MS from 70 to 72, a multiple of four.
  uint8_t Reserved_70[2];
  uint32_t Match_Time_MS;
  uint8_t Reserved_76[12];
};

// The board's presence-detection settings block; bytes 70-71 are not written to the board.
struct _JZ50_EEPROM_DATA {
  uint8_t Data[72];
};

// The R66 view of the stream-board lines' EEPROM image.
struct _JZ50_EEPROM_DATA_R66 {
  uint32_t Product_Id;
  uint32_t Serial_Number;
  uint32_t Device_Word1;
  uint32_t Device_Word2;
  // 24 words take 48 bytes, from offset 16 up to Cal_Bytes at 64.
  uint16_t Device_Settings[24];
  uint8_t Cal_Bytes[4];
  uint16_t Exposure[3];
  // Starts at 74, and its 14 bytes bring PD_Params to offset 88.
  uint8_t PD_Bytes[14];
  uint32_t PD_Params[4];
  uint8_t Color_Cal[6];
  uint8_t Padding[2];
};

// Sized for a full tag: 1556 bytes up to the tag length, 1 for the length and 255 for the data
// give 1812.
struct _KZ50_DSM_EEPROM_DATA {
  uint8_t DSM_Id_Bytes[8];
  uint32_t DSM_Serial_Number;
  uint32_t DSM_Reserved_12;
  uint32_t DSM_Value_16;
  uint16_t DSM_Product_Id;
  uint16_t DSM_Value_22;
  uint8_t DSM_Cal_Words[10];
  uint16_t DSM_Value_34;
  // 1520 bytes, the same length as the sensor calibration area at the start of the calibration
  // record's data.
  uint8_t DSM_Cal_Data[1520];
  // One byte holds at most 255, exactly the capacity of DSM_Tag_Data, so no length can point past
  // the array.
  uint8_t DSM_Tag_Length;
  uint8_t DSM_Tag_Data[255];
};

// Spoof metrics of the last capture, version 2 (what command 151 returns).
struct _K600_SPOOF_METRICS_V2 {
  uint8_t Calibration_Block[64];  // Tellis: calibration bytes 1260-1323
  uint32_t Calibration_Word;      // Tellis: calibration bytes 1324-1327
  uint8_t Block_68[16];
  uint8_t Field_84[8];
  // Brings Sums to offset 96, a multiple of eight, as its 64-bit entries need for aligned access.
  uint8_t Reserved_92[4];
  // Group g occupies entries 4g to 4g + 3, so the last group, 23, is 92 to 95. The 768 bytes end
  // at 864, where Values begins.
  uint64_t Sums[96];  // 24 groups of 4
  uint32_t Values[4];
};

// Version 1: bytes 0-91 as version 2, one sum per group of four, the sum of the four values.
struct _K600_SPOOF_METRICS {
  uint8_t Calibration_Block[64];
  uint32_t Calibration_Word;
  uint8_t Block_68[16];
  uint8_t Field_84[8];
  uint8_t Reserved_92[4];
  // One entry per group: entry 1 corresponds to entries 4 to 7 of version 2.
  uint64_t Sums[24];
  // Has 32 bits like each of the four values it adds up, so a total above 4294967295 does not fit.
  uint32_t Values_Sum;
  // Rounds the record to 296 bytes, a multiple of eight, so records in an array keep their 64-bit
  // sums aligned.
  uint8_t Reserved_292[4];
};

struct _JZ50_ID_RESULT {
  // Set to STATUS_NO_OP, 255, when the result is cleared.
  uint32_t eLastStatus;
  // Room for 31 characters and a terminator. A cleared result holds the text "-1", not an empty
  // string.
  char szUserID[32];
  uint32_t nFinger;
  // The scores and times are signed because -1 marks a value that has not been set.
  int32_t nIDScore;
  int32_t nM1Score;
  int32_t nM2Score;
  int32_t nSpoofScore;
  int32_t nIDTime;
  int32_t nC1Time;
  int32_t nC2Time;
};

struct _JZ50_ID_PARAMETERS {
  uint32_t nSecurityLevel;
  uint32_t nFlags;
  uint32_t nParm2;
  uint32_t nParm3;
  uint32_t nParm4;
};

// Flags of _JZ50_ID_PARAMETERS::nFlags.
enum : uint32_t {
  // Each flag is a bit of its own, so they combine with OR: 0x2 and 0x80 together give 0x82.
  FLAG_FAIL_ENROLL_ON_SPOOF = 0x2,
  FLAG_FAIL_VERIFY_ON_SPOOF = 0x4,
  FLAG_ENROLLMENT_QUALIFICATION = 0x8,
  FLAG_VERIFICATION_MUST_MATCH_ONE = 0x10,
  FLAG_VERIFICATION_MUST_MATCH_ALL = 0x20,
  FLAG_FAIL_ENROLL_ON_DUPLICATE = 0x80,
  FLAG_FAIL_IDENTIFY_ON_SPOOF = 0x100,
};

// The data manager's calibration record: a header of 40 words and the calibration data
// (on the Tellis line the 1520 sensor calibration bytes, then the start of the spoof model).
struct _K600_INTERFACE_CALIBRATION_TYPE {
  // 40 words make 80 bytes, which is where Data starts. InitializeTellis fills words 0, 2, 3, 5, 9
  // and 10 and leaves the others untouched.
  uint16_t Header[40];
  // 1520 calibration bytes plus 2576 model bytes fill the 4096 on the Tellis line.
  uint8_t Data[4096];
};

// Input of the Process command: kind 3, replacements for the resolution, the four
// exposures and the calibration data block.
struct _K600_PROCESS_IMAGES_AND_SPOOF_WITH_FLAT_FIELDING {
  // SetProcessData stores the record whole without looking at this field, so checking the kind is
  // up to the code that uses it.
  uint32_t Kind;
  uint16_t Native_DPI;
  uint16_t Unused_6;
  uint16_t State_Exposure[4];
  // Same size as the Data field of the calibration record. The fields before it take 4 + 2 + 2 + 8
  // = 16 bytes.
  uint8_t Calibration_Data[4096];
};

#pragma pack(pop)

// These checks stop the build when a record's layout drifts. The total size alone would miss two
// changes that cancel out, so offsets inside the records are pinned as well.
static_assert(sizeof(_K600_INTERFACE_CONFIGURATION_TYPE) == 128, "configuration record");
static_assert(offsetof(_K600_INTERFACE_CONFIGURATION_TYPE, Native_DPI) == 28, "Native_DPI");
static_assert(offsetof(_K600_INTERFACE_CONFIGURATION_TYPE, Boresight_X) == 38, "Boresight_X");
static_assert(offsetof(_K600_INTERFACE_CONFIGURATION_TYPE, LED_Type1) == 50, "LED_Type1");
static_assert(offsetof(_K600_INTERFACE_CONFIGURATION_TYPE, Phy_Interface_Available) == 74,
              "Phy_Interface_Available");
static_assert(offsetof(_K600_INTERFACE_CONFIGURATION_TYPE, Spoof_Available) == 90,
              "Spoof_Available");
static_assert(offsetof(_K600_INTERFACE_CONFIGURATION_TYPE, pImageBuffer) == 96, "pImageBuffer");
static_assert(offsetof(_K600_INTERFACE_CONFIGURATION_TYPE, Device_Serial_Number_Ex) == 116,
              "Device_Serial_Number_Ex");
static_assert(offsetof(_K600_INTERFACE_CONFIGURATION_TYPE, RESERVED_5) == 126, "RESERVED_5");
static_assert(sizeof(_K600_INTERFACE_COMMAND_TYPE) == 64, "command record");
static_assert(offsetof(_K600_INTERFACE_COMMAND_TYPE, Select_Template_Format) == 24,
              "Select_Template_Format");
static_assert(offsetof(_K600_INTERFACE_COMMAND_TYPE, Struct_Size) == 42, "Struct_Size");
static_assert(offsetof(_K600_INTERFACE_COMMAND_TYPE, FW_Class) == 50, "FW_Class");
// The last word starts at 62 and ends at 64, so the record has no padding at its end.
static_assert(offsetof(_K600_INTERFACE_COMMAND_TYPE, PAD_5) == 62, "PAD_5");
static_assert(sizeof(_K600_INTERFACE_STATUS_TYPE) == 32, "status record");
static_assert(offsetof(_K600_INTERFACE_STATUS_TYPE, Board_Error_Flags) == 2, "Board_Error_Flags");
static_assert(sizeof(_K600_SYSTEM_DIAGNOSTICS) == 88, "diagnostics record");
static_assert(offsetof(_K600_SYSTEM_DIAGNOSTICS, Processing_Time_MS) == 28, "Processing_Time_MS");
static_assert(offsetof(_K600_SYSTEM_DIAGNOSTICS, Memory_Pool0_Current) == 44, "Memory_Pool0");
static_assert(offsetof(_K600_SYSTEM_DIAGNOSTICS, Acquisition_Time_MS) == 62, "Acquisition_Time_MS");
static_assert(offsetof(_K600_SYSTEM_DIAGNOSTICS, Extract_Template_Time_MS) == 68,
              "Extract_Template_Time_MS");
static_assert(offsetof(_K600_SYSTEM_DIAGNOSTICS, Match_Time_MS) == 72, "Match_Time_MS");
static_assert(sizeof(_JZ50_EEPROM_DATA) == 72, "EEPROM record");
// Checks the sum of the parts: 16 + 48 + 4 + 6 + 14 + 16 + 6 + 2 = 112.
static_assert(sizeof(_JZ50_EEPROM_DATA_R66) == 112, "R66 EEPROM record");
static_assert(offsetof(_JZ50_EEPROM_DATA_R66, Cal_Bytes) == 64, "R66 calibration bytes");
static_assert(offsetof(_JZ50_EEPROM_DATA_R66, PD_Params) == 88, "R66 PD parameters");
static_assert(offsetof(_JZ50_EEPROM_DATA_R66, Padding) == 110, "R66 padding");
static_assert(sizeof(_KZ50_DSM_EEPROM_DATA) == 1812, "DSM EEPROM record");
static_assert(offsetof(_KZ50_DSM_EEPROM_DATA, DSM_Product_Id) == 20, "DSM_Product_Id");
static_assert(offsetof(_KZ50_DSM_EEPROM_DATA, DSM_Value_34) == 34, "DSM_Value_34");
static_assert(offsetof(_KZ50_DSM_EEPROM_DATA, DSM_Cal_Data) == 36, "DSM_Cal_Data");
static_assert(offsetof(_KZ50_DSM_EEPROM_DATA, DSM_Tag_Length) == 1556, "DSM_Tag_Length");
static_assert(sizeof(_K600_SPOOF_METRICS_V2) == 880, "spoof metrics V2");
static_assert(offsetof(_K600_SPOOF_METRICS_V2, Sums) == 96, "V2 sums");
// 96 + 96 * 8 = 864; the four 32-bit values then complete the 880 bytes.
static_assert(offsetof(_K600_SPOOF_METRICS_V2, Values) == 864, "V2 values");
static_assert(sizeof(_K600_SPOOF_METRICS) == 296, "spoof metrics V1");
static_assert(offsetof(_K600_SPOOF_METRICS, Values_Sum) == 288, "V1 value sum");
static_assert(sizeof(_JZ50_ID_RESULT) == 68, "identification result");
static_assert(offsetof(_JZ50_ID_RESULT, nFinger) == 36, "nFinger");
// The last 4-byte field begins at 64, which agrees with the total of 68.
static_assert(offsetof(_JZ50_ID_RESULT, nC2Time) == 64, "nC2Time");
static_assert(sizeof(_JZ50_ID_PARAMETERS) == 20, "identification parameters");
static_assert(sizeof(_K600_INTERFACE_CALIBRATION_TYPE) == 4176, "calibration record");
static_assert(offsetof(_K600_INTERFACE_CALIBRATION_TYPE, Data) == 80, "calibration data");
// 16 bytes of leading fields plus 4096 calibration bytes.
static_assert(sizeof(_K600_PROCESS_IMAGES_AND_SPOOF_WITH_FLAT_FIELDING) == 4112, "process data");
static_assert(offsetof(_K600_PROCESS_IMAGES_AND_SPOOF_WITH_FLAT_FIELDING, Calibration_Data) == 16,
              "process calibration data");
