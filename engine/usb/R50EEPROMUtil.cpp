/*
 * Copies the R66 settings record field by field out of a full EEPROM image and back into one, in
 * memory alone.
 */
#include <cstring>

#include "engine/usb/EEPROMRecords.h"

void R50_EEPROM_Util_GetEEPROM_R66(_JZ50_EEPROM_DATA_R66& record,
                                   const EEPROM_Complete_Format_Type& image) {
  record.Product_Id = image.Product_Id;
  record.Serial_Number = image.Serial_Number;
  record.Device_Word1 = image.Device_Word1;
  record.Device_Word2 = image.Device_Word2;
  for (int i = 0; i < 24; ++i) record.Device_Settings[i] = image.Device_Settings[i];
  // Cal_Bytes packs two image fields, PD_Byte in slot 0 and the three gain codes in slots 1 to 3.
  // The setter unpacks the same slots, so both must change together.
  record.Cal_Bytes[0] = image.SA_Cal.PD_Byte;
  for (int i = 0; i < 3; ++i) record.Cal_Bytes[1 + i] = image.SA_Cal.Gain_Codes[i];
  for (int i = 0; i < 3; ++i) record.Exposure[i] = image.SA_Cal.Exposure[i];
  std::memcpy(record.PD_Bytes, image.SA_Cal.PD_Bytes, sizeof record.PD_Bytes);
  for (int i = 0; i < 4; ++i) record.PD_Params[i] = image.SA_Cal.PD_Params[i];
  std::memcpy(record.Color_Cal, image.SA_Cal.Color_Cal, sizeof record.Color_Cal);
}

// Image fields not assigned here keep what they held, so fill the image first if a complete one is
// to be written.
void R50_EEPROM_Util_SetEEPROM_R66(EEPROM_Complete_Format_Type& image,
                                   const _JZ50_EEPROM_DATA_R66& record) {
  // Narrowed to 16 bits: a record value of 0x12345 ends up as 0x2345.
  image.Product_Id = static_cast<uint16_t>(record.Product_Id);
  image.Serial_Number = record.Serial_Number;
  image.Device_Word1 = record.Device_Word1;
  image.Device_Word2 = record.Device_Word2;
  for (int i = 0; i < 24; ++i) image.Device_Settings[i] = record.Device_Settings[i];
  image.SA_Cal.PD_Byte = record.Cal_Bytes[0];
  for (int i = 0; i < 3; ++i) image.SA_Cal.Gain_Codes[i] = record.Cal_Bytes[1 + i];
  for (int i = 0; i < 3; ++i) image.SA_Cal.Exposure[i] = record.Exposure[i];
  std::memcpy(image.SA_Cal.PD_Bytes, record.PD_Bytes, sizeof record.PD_Bytes);
  for (int i = 0; i < 4; ++i) image.SA_Cal.PD_Params[i] = record.PD_Params[i];
  std::memcpy(image.SA_Cal.Color_Cal, record.Color_Cal, sizeof record.Color_Cal);
}
