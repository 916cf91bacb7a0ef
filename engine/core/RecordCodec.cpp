// Field lists follow the record declarations of DeviceRecords.h in order.
#include "engine/core/RecordCodec.h"

#include <cstring>

#include "engine/core/ICmd.h"
#include "engine/runtime/ByteReader.h"

using namespace packet;

namespace records {

unsigned char* Write(unsigned char* p, const _K600_INTERFACE_CONFIGURATION_TYPE& r) {
  p = Put16(p, static_cast<uint16_t>(r.Vendor_Id));
  p = Put16(p, static_cast<uint16_t>(r.Product_Id));
  p = Put16(p, static_cast<uint16_t>(r.Device_Serial_Number));
  p = Put16(p, static_cast<uint16_t>(r.Hardware_Rev));
  p = Put16(p, static_cast<uint16_t>(r.Firmware_Rev));
  p = Put16(p, static_cast<uint16_t>(r.Spoof_Rev));
  p = Put16(p, static_cast<uint16_t>(r.PreProc_Rev));
  p = Put16(p, static_cast<uint16_t>(r.Feature_Extractor_Rev));
  p = Put16(p, static_cast<uint16_t>(r.Matcher_Rev));
  p = Put16(p, static_cast<uint16_t>(r.ID_Rev));
  p = Put16(p, static_cast<uint16_t>(r.Imager_Chip_Version));
  p = Put16(p, static_cast<uint16_t>(r.Number_Image_Planes));
  p = Put16(p, static_cast<uint16_t>(r.Native_Image_Size_X));
  p = Put16(p, static_cast<uint16_t>(r.Native_Image_Size_Y));
  p = Put16(p, static_cast<uint16_t>(r.Native_DPI));
  p = Put16(p, static_cast<uint16_t>(r.Composite_Image_Size_X));
  p = Put16(p, static_cast<uint16_t>(r.Composite_Image_Size_Y));
  p = Put16(p, static_cast<uint16_t>(r.Composite_DPI));
  p = Put16(p, static_cast<uint16_t>(r.Image_Format));
  p = Put16(p, static_cast<uint16_t>(r.Boresight_X));
  p = Put16(p, static_cast<uint16_t>(r.Boresight_Y));
  p = Put16(p, static_cast<uint16_t>(r.LED_Wavelength1));
  p = Put16(p, static_cast<uint16_t>(r.LED_Wavelength2));
  p = Put16(p, static_cast<uint16_t>(r.LED_Wavelength3));
  p = Put16(p, static_cast<uint16_t>(r.LED_Wavelength4));
  p = Put16(p, static_cast<uint16_t>(r.LED_Type1));
  p = Put16(p, static_cast<uint16_t>(r.LED_Type2));
  p = Put16(p, static_cast<uint16_t>(r.LED_Type3));
  p = Put16(p, static_cast<uint16_t>(r.LED_Type4));
  p = Put16(p, static_cast<uint16_t>(r.State1_Exposure));
  p = Put16(p, static_cast<uint16_t>(r.State2_Exposure));
  p = Put16(p, static_cast<uint16_t>(r.State3_Exposure));
  p = Put16(p, static_cast<uint16_t>(r.State4_Exposure));
  p = Put16(p, static_cast<uint16_t>(r.State1_Dark_Exposure));
  p = Put16(p, static_cast<uint16_t>(r.State2_Dark_Exposure));
  p = Put16(p, static_cast<uint16_t>(r.State3_Dark_Exposure));
  p = Put16(p, static_cast<uint16_t>(r.State4_Dark_Exposure));
  p = Put16(p, static_cast<uint16_t>(r.Phy_Interface_Available));
  p = Put16(p, static_cast<uint16_t>(r.PreProc_Available));
  p = Put16(p, static_cast<uint16_t>(r.Feature_Extract_Available));
  p = Put16(p, static_cast<uint16_t>(r.Template_Match_Available));
  p = Put16(p, static_cast<uint16_t>(r.Template_Format_Available));
  p = Put16(p, static_cast<uint16_t>(r.Template_ID_Available));
  p = Put16(p, static_cast<uint16_t>(r.Presence_Detect_Available));
  p = Put16(p, static_cast<uint16_t>(r.FW_Flash_Available));
  p = Put16(p, static_cast<uint16_t>(r.Spoof_Available));
  p = Put16(p, static_cast<uint16_t>(r.Struct_Size));
  p = Put16(p, static_cast<uint16_t>(r.Reserved_94));
  p = Put32(p, static_cast<uint32_t>(r.pImageBuffer));
  p = Put32(p, static_cast<uint32_t>(r.pPDBuffer));
  p = Put32(p, static_cast<uint32_t>(r.pStaticMask));
  p = Put32(p, static_cast<uint32_t>(r.pDarkBuffer));
  p = Put32(p, static_cast<uint32_t>(r.pCompositeBuffer));
  p = Put16(p, static_cast<uint16_t>(r.Device_Serial_Number_Ex));
  p = Put16(p, static_cast<uint16_t>(r.MfgStateFlag));
  p = Put16(p, static_cast<uint16_t>(r.Device_Cfg_Type));
  p = Put16(p, static_cast<uint16_t>(r.RESERVED_3));
  p = Put16(p, static_cast<uint16_t>(r.RESERVED_4));
  p = Put16(p, static_cast<uint16_t>(r.RESERVED_5));
  return p;
}

unsigned char* Write(unsigned char* p, const _K600_INTERFACE_COMMAND_TYPE& r) {
  p = Put16(p, static_cast<uint16_t>(r.Trigger_Delay));
  p = Put16(p, static_cast<uint16_t>(r.TimeOut));
  p = Put16(p, static_cast<uint16_t>(r.Override_Trigger));
  p = Put16(p, static_cast<uint16_t>(r.Override_HeartBeat_Display));
  p = Put16(p, static_cast<uint16_t>(r.Override_Default_LED));
  p = Put16(p, static_cast<uint16_t>(r.Match_Threshold));
  p = Put16(p, static_cast<uint16_t>(r.Set_Exposure_Mode));
  p = Put16(p, static_cast<uint16_t>(r.Select_PreProc));
  p = Put16(p, static_cast<uint16_t>(r.Select_Identifier));
  p = Put16(p, static_cast<uint16_t>(r.Select_Matcher));
  p = Put16(p, static_cast<uint16_t>(r.Select_Extractor));
  p = Put16(p, static_cast<uint16_t>(r.Select_Spoof_Model));
  p = Put16(p, static_cast<uint16_t>(r.Select_Template_Format));
  p = Put16(p, static_cast<uint16_t>(r.Exposure1));
  p = Put16(p, static_cast<uint16_t>(r.Exposure2));
  p = Put16(p, static_cast<uint16_t>(r.Exposure3));
  p = Put16(p, static_cast<uint16_t>(r.Exposure4));
  p = Put16(p, static_cast<uint16_t>(r.Gain1));
  p = Put16(p, static_cast<uint16_t>(r.Gain2));
  p = Put16(p, static_cast<uint16_t>(r.Gain3));
  p = Put16(p, static_cast<uint16_t>(r.Gain4));
  p = Put16(p, static_cast<uint16_t>(r.Struct_Size));
  p = Put16(p, static_cast<uint16_t>(r.Mfg_Hook));
  p = Put16(p, static_cast<uint16_t>(r.Select_Crop_Level));
  p = Put16(p, static_cast<uint16_t>(r.Calculate_Quality));
  p = Put16(p, static_cast<uint16_t>(r.FW_Class));
  p = Put16(p, static_cast<uint16_t>(r.PAD_0));
  p = Put16(p, static_cast<uint16_t>(r.PAD_1));
  p = Put16(p, static_cast<uint16_t>(r.PAD_2));
  p = Put16(p, static_cast<uint16_t>(r.PAD_3));
  p = Put16(p, static_cast<uint16_t>(r.PAD_4));
  p = Put16(p, static_cast<uint16_t>(r.PAD_5));
  return p;
}

unsigned char* Write(unsigned char* p, const _K600_INTERFACE_STATUS_TYPE& r) {
  p = Put16(p, static_cast<uint16_t>(r.Status_Reserved_0));
  p = Put16(p, static_cast<uint16_t>(r.Board_Error_Flags));
  for (int i = 0; i < 14; ++i) p = Put16(p, static_cast<uint16_t>(r.Status_Reserved[i]));
  return p;
}

unsigned char* Write(unsigned char* p, const _K600_SYSTEM_DIAGNOSTICS& r) {
  std::memcpy(p, r.Reserved_0, 28);
  p += 28;
  p = Put32(p, static_cast<uint32_t>(r.Processing_Time_MS));
  std::memcpy(p, r.Reserved_32, 12);
  p += 12;
  p = Put32(p, static_cast<uint32_t>(r.Memory_Pool0_Current));
  p = Put32(p, static_cast<uint32_t>(r.Memory_Pool1_Current));
  p = Put32(p, static_cast<uint32_t>(r.Memory_Pool2_Current));
  std::memcpy(p, r.Reserved_56, 6);
  p += 6;
  p = Put16(p, static_cast<uint16_t>(r.Acquisition_Time_MS));
  p = Put16(p, static_cast<uint16_t>(r.Scale_Correct_Time_MS));
  p = Put16(p, static_cast<uint16_t>(r.PreProcess_Time_MS));
  p = Put16(p, static_cast<uint16_t>(r.Extract_Template_Time_MS));
  std::memcpy(p, r.Reserved_70, 2);
  p += 2;
  p = Put32(p, static_cast<uint32_t>(r.Match_Time_MS));
  std::memcpy(p, r.Reserved_76, 12);
  p += 12;
  return p;
}

unsigned char* Write(unsigned char* p, const _K600_SPOOF_METRICS_V2& r) {
  std::memcpy(p, r.Calibration_Block, 64);
  p += 64;
  p = Put32(p, static_cast<uint32_t>(r.Calibration_Word));
  std::memcpy(p, r.Block_68, 16);
  p += 16;
  std::memcpy(p, r.Field_84, 8);
  p += 8;
  std::memcpy(p, r.Reserved_92, 4);
  p += 4;
  for (int i = 0; i < 96; ++i) p = Put64(p, static_cast<uint64_t>(r.Sums[i]));
  for (int i = 0; i < 4; ++i) p = Put32(p, static_cast<uint32_t>(r.Values[i]));
  return p;
}

unsigned char* Write(unsigned char* p, const _K600_SPOOF_METRICS& r) {
  std::memcpy(p, r.Calibration_Block, 64);
  p += 64;
  p = Put32(p, static_cast<uint32_t>(r.Calibration_Word));
  std::memcpy(p, r.Block_68, 16);
  p += 16;
  std::memcpy(p, r.Field_84, 8);
  p += 8;
  std::memcpy(p, r.Reserved_92, 4);
  p += 4;
  for (int i = 0; i < 24; ++i) p = Put64(p, static_cast<uint64_t>(r.Sums[i]));
  p = Put32(p, static_cast<uint32_t>(r.Values_Sum));
  std::memcpy(p, r.Reserved_292, 4);
  p += 4;
  return p;
}

bool Read(QN::ByteReader& in, _K600_INTERFACE_CONFIGURATION_TYPE& r) {
  r.Vendor_Id = static_cast<uint16_t>(in.Le16());
  r.Product_Id = static_cast<uint16_t>(in.Le16());
  r.Device_Serial_Number = static_cast<uint16_t>(in.Le16());
  r.Hardware_Rev = static_cast<uint16_t>(in.Le16());
  r.Firmware_Rev = static_cast<uint16_t>(in.Le16());
  r.Spoof_Rev = static_cast<uint16_t>(in.Le16());
  r.PreProc_Rev = static_cast<uint16_t>(in.Le16());
  r.Feature_Extractor_Rev = static_cast<uint16_t>(in.Le16());
  r.Matcher_Rev = static_cast<uint16_t>(in.Le16());
  r.ID_Rev = static_cast<uint16_t>(in.Le16());
  r.Imager_Chip_Version = static_cast<uint16_t>(in.Le16());
  r.Number_Image_Planes = static_cast<uint16_t>(in.Le16());
  r.Native_Image_Size_X = static_cast<uint16_t>(in.Le16());
  r.Native_Image_Size_Y = static_cast<uint16_t>(in.Le16());
  r.Native_DPI = static_cast<uint16_t>(in.Le16());
  r.Composite_Image_Size_X = static_cast<uint16_t>(in.Le16());
  r.Composite_Image_Size_Y = static_cast<uint16_t>(in.Le16());
  r.Composite_DPI = static_cast<uint16_t>(in.Le16());
  r.Image_Format = static_cast<uint16_t>(in.Le16());
  r.Boresight_X = static_cast<uint16_t>(in.Le16());
  r.Boresight_Y = static_cast<uint16_t>(in.Le16());
  r.LED_Wavelength1 = static_cast<uint16_t>(in.Le16());
  r.LED_Wavelength2 = static_cast<uint16_t>(in.Le16());
  r.LED_Wavelength3 = static_cast<uint16_t>(in.Le16());
  r.LED_Wavelength4 = static_cast<uint16_t>(in.Le16());
  r.LED_Type1 = static_cast<uint16_t>(in.Le16());
  r.LED_Type2 = static_cast<uint16_t>(in.Le16());
  r.LED_Type3 = static_cast<uint16_t>(in.Le16());
  r.LED_Type4 = static_cast<uint16_t>(in.Le16());
  r.State1_Exposure = static_cast<uint16_t>(in.Le16());
  r.State2_Exposure = static_cast<uint16_t>(in.Le16());
  r.State3_Exposure = static_cast<uint16_t>(in.Le16());
  r.State4_Exposure = static_cast<uint16_t>(in.Le16());
  r.State1_Dark_Exposure = static_cast<uint16_t>(in.Le16());
  r.State2_Dark_Exposure = static_cast<uint16_t>(in.Le16());
  r.State3_Dark_Exposure = static_cast<uint16_t>(in.Le16());
  r.State4_Dark_Exposure = static_cast<uint16_t>(in.Le16());
  r.Phy_Interface_Available = static_cast<uint16_t>(in.Le16());
  r.PreProc_Available = static_cast<uint16_t>(in.Le16());
  r.Feature_Extract_Available = static_cast<uint16_t>(in.Le16());
  r.Template_Match_Available = static_cast<uint16_t>(in.Le16());
  r.Template_Format_Available = static_cast<uint16_t>(in.Le16());
  r.Template_ID_Available = static_cast<uint16_t>(in.Le16());
  r.Presence_Detect_Available = static_cast<uint16_t>(in.Le16());
  r.FW_Flash_Available = static_cast<uint16_t>(in.Le16());
  r.Spoof_Available = static_cast<uint16_t>(in.Le16());
  r.Struct_Size = static_cast<uint16_t>(in.Le16());
  r.Reserved_94 = static_cast<uint16_t>(in.Le16());
  r.pImageBuffer = static_cast<uint32_t>(in.Le32());
  r.pPDBuffer = static_cast<uint32_t>(in.Le32());
  r.pStaticMask = static_cast<uint32_t>(in.Le32());
  r.pDarkBuffer = static_cast<uint32_t>(in.Le32());
  r.pCompositeBuffer = static_cast<uint32_t>(in.Le32());
  r.Device_Serial_Number_Ex = static_cast<uint16_t>(in.Le16());
  r.MfgStateFlag = static_cast<uint16_t>(in.Le16());
  r.Device_Cfg_Type = static_cast<uint16_t>(in.Le16());
  r.RESERVED_3 = static_cast<uint16_t>(in.Le16());
  r.RESERVED_4 = static_cast<uint16_t>(in.Le16());
  r.RESERVED_5 = static_cast<uint16_t>(in.Le16());
  return in.Ok();
}

bool Read(QN::ByteReader& in, _K600_INTERFACE_COMMAND_TYPE& r) {
  r.Trigger_Delay = static_cast<uint16_t>(in.Le16());
  r.TimeOut = static_cast<uint16_t>(in.Le16());
  r.Override_Trigger = static_cast<uint16_t>(in.Le16());
  r.Override_HeartBeat_Display = static_cast<uint16_t>(in.Le16());
  r.Override_Default_LED = static_cast<uint16_t>(in.Le16());
  r.Match_Threshold = static_cast<uint16_t>(in.Le16());
  r.Set_Exposure_Mode = static_cast<uint16_t>(in.Le16());
  r.Select_PreProc = static_cast<uint16_t>(in.Le16());
  r.Select_Identifier = static_cast<uint16_t>(in.Le16());
  r.Select_Matcher = static_cast<uint16_t>(in.Le16());
  r.Select_Extractor = static_cast<uint16_t>(in.Le16());
  r.Select_Spoof_Model = static_cast<uint16_t>(in.Le16());
  r.Select_Template_Format = static_cast<uint16_t>(in.Le16());
  r.Exposure1 = static_cast<uint16_t>(in.Le16());
  r.Exposure2 = static_cast<uint16_t>(in.Le16());
  r.Exposure3 = static_cast<uint16_t>(in.Le16());
  r.Exposure4 = static_cast<uint16_t>(in.Le16());
  r.Gain1 = static_cast<uint16_t>(in.Le16());
  r.Gain2 = static_cast<uint16_t>(in.Le16());
  r.Gain3 = static_cast<uint16_t>(in.Le16());
  r.Gain4 = static_cast<uint16_t>(in.Le16());
  r.Struct_Size = static_cast<uint16_t>(in.Le16());
  r.Mfg_Hook = static_cast<uint16_t>(in.Le16());
  r.Select_Crop_Level = static_cast<uint16_t>(in.Le16());
  r.Calculate_Quality = static_cast<uint16_t>(in.Le16());
  r.FW_Class = static_cast<uint16_t>(in.Le16());
  r.PAD_0 = static_cast<uint16_t>(in.Le16());
  r.PAD_1 = static_cast<uint16_t>(in.Le16());
  r.PAD_2 = static_cast<uint16_t>(in.Le16());
  r.PAD_3 = static_cast<uint16_t>(in.Le16());
  r.PAD_4 = static_cast<uint16_t>(in.Le16());
  r.PAD_5 = static_cast<uint16_t>(in.Le16());
  return in.Ok();
}

bool Read(QN::ByteReader& in, _K600_INTERFACE_STATUS_TYPE& r) {
  r.Status_Reserved_0 = static_cast<uint16_t>(in.Le16());
  r.Board_Error_Flags = static_cast<uint16_t>(in.Le16());
  for (int i = 0; i < 14; ++i) r.Status_Reserved[i] = static_cast<uint16_t>(in.Le16());
  return in.Ok();
}

bool Read(QN::ByteReader& in, _K600_SYSTEM_DIAGNOSTICS& r) {
  in.Copy(r.Reserved_0, 28);
  r.Processing_Time_MS = static_cast<uint32_t>(in.Le32());
  in.Copy(r.Reserved_32, 12);
  r.Memory_Pool0_Current = static_cast<uint32_t>(in.Le32());
  r.Memory_Pool1_Current = static_cast<uint32_t>(in.Le32());
  r.Memory_Pool2_Current = static_cast<uint32_t>(in.Le32());
  in.Copy(r.Reserved_56, 6);
  r.Acquisition_Time_MS = static_cast<int16_t>(in.Le16());
  r.Scale_Correct_Time_MS = static_cast<int16_t>(in.Le16());
  r.PreProcess_Time_MS = static_cast<int16_t>(in.Le16());
  r.Extract_Template_Time_MS = static_cast<int16_t>(in.Le16());
  in.Copy(r.Reserved_70, 2);
  r.Match_Time_MS = static_cast<uint32_t>(in.Le32());
  in.Copy(r.Reserved_76, 12);
  return in.Ok();
}

bool Read(QN::ByteReader& in, _K600_SPOOF_METRICS_V2& r) {
  in.Copy(r.Calibration_Block, 64);
  r.Calibration_Word = static_cast<uint32_t>(in.Le32());
  in.Copy(r.Block_68, 16);
  in.Copy(r.Field_84, 8);
  in.Copy(r.Reserved_92, 4);
  for (int i = 0; i < 96; ++i) r.Sums[i] = static_cast<uint64_t>(in.Le64());
  for (int i = 0; i < 4; ++i) r.Values[i] = static_cast<uint32_t>(in.Le32());
  return in.Ok();
}

bool Read(QN::ByteReader& in, _K600_SPOOF_METRICS& r) {
  in.Copy(r.Calibration_Block, 64);
  r.Calibration_Word = static_cast<uint32_t>(in.Le32());
  in.Copy(r.Block_68, 16);
  in.Copy(r.Field_84, 8);
  in.Copy(r.Reserved_92, 4);
  for (int i = 0; i < 24; ++i) r.Sums[i] = static_cast<uint64_t>(in.Le64());
  r.Values_Sum = static_cast<uint32_t>(in.Le32());
  in.Copy(r.Reserved_292, 4);
  return in.Ok();
}

}  // namespace records
