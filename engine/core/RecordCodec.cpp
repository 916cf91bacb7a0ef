// Field lists follow the record declarations of DeviceRecords.h in order.
#include "engine/core/RecordCodec.h"

#include <cstring>

#include "engine/runtime/ByteReader.h"

namespace records {

// The order of these calls is the wire layout: there are no tags or lengths between fields, so
// moving, adding or dropping one shifts everything after it. The matching Read must change in the
// same way. The total is 128 bytes: 48 two-byte fields (96), five four-byte fields (20) and six
// more two-byte fields (12).
bool Write(QN::ByteWriter& out, const _K600_INTERFACE_CONFIGURATION_TYPE& r) {
  out.Le16(static_cast<uint16_t>(r.Vendor_Id));
  out.Le16(static_cast<uint16_t>(r.Product_Id));
  out.Le16(static_cast<uint16_t>(r.Device_Serial_Number));
  out.Le16(static_cast<uint16_t>(r.Hardware_Rev));
  out.Le16(static_cast<uint16_t>(r.Firmware_Rev));
  out.Le16(static_cast<uint16_t>(r.Spoof_Rev));
  out.Le16(static_cast<uint16_t>(r.PreProc_Rev));
  out.Le16(static_cast<uint16_t>(r.Feature_Extractor_Rev));
  out.Le16(static_cast<uint16_t>(r.Matcher_Rev));
  out.Le16(static_cast<uint16_t>(r.ID_Rev));
  out.Le16(static_cast<uint16_t>(r.Imager_Chip_Version));
  out.Le16(static_cast<uint16_t>(r.Number_Image_Planes));
  out.Le16(static_cast<uint16_t>(r.Native_Image_Size_X));
  out.Le16(static_cast<uint16_t>(r.Native_Image_Size_Y));
  out.Le16(static_cast<uint16_t>(r.Native_DPI));
  out.Le16(static_cast<uint16_t>(r.Composite_Image_Size_X));
  out.Le16(static_cast<uint16_t>(r.Composite_Image_Size_Y));
  out.Le16(static_cast<uint16_t>(r.Composite_DPI));
  out.Le16(static_cast<uint16_t>(r.Image_Format));
  out.Le16(static_cast<uint16_t>(r.Boresight_X));
  out.Le16(static_cast<uint16_t>(r.Boresight_Y));
  out.Le16(static_cast<uint16_t>(r.LED_Wavelength1));
  out.Le16(static_cast<uint16_t>(r.LED_Wavelength2));
  out.Le16(static_cast<uint16_t>(r.LED_Wavelength3));
  out.Le16(static_cast<uint16_t>(r.LED_Wavelength4));
  out.Le16(static_cast<uint16_t>(r.LED_Type1));
  out.Le16(static_cast<uint16_t>(r.LED_Type2));
  out.Le16(static_cast<uint16_t>(r.LED_Type3));
  out.Le16(static_cast<uint16_t>(r.LED_Type4));
  out.Le16(static_cast<uint16_t>(r.State1_Exposure));
  out.Le16(static_cast<uint16_t>(r.State2_Exposure));
  out.Le16(static_cast<uint16_t>(r.State3_Exposure));
  out.Le16(static_cast<uint16_t>(r.State4_Exposure));
  out.Le16(static_cast<uint16_t>(r.State1_Dark_Exposure));
  out.Le16(static_cast<uint16_t>(r.State2_Dark_Exposure));
  out.Le16(static_cast<uint16_t>(r.State3_Dark_Exposure));
  out.Le16(static_cast<uint16_t>(r.State4_Dark_Exposure));
  out.Le16(static_cast<uint16_t>(r.Phy_Interface_Available));
  out.Le16(static_cast<uint16_t>(r.PreProc_Available));
  out.Le16(static_cast<uint16_t>(r.Feature_Extract_Available));
  out.Le16(static_cast<uint16_t>(r.Template_Match_Available));
  out.Le16(static_cast<uint16_t>(r.Template_Format_Available));
  out.Le16(static_cast<uint16_t>(r.Template_ID_Available));
  out.Le16(static_cast<uint16_t>(r.Presence_Detect_Available));
  out.Le16(static_cast<uint16_t>(r.FW_Flash_Available));
  out.Le16(static_cast<uint16_t>(r.Spoof_Available));
  // Goes out as the caller stored it, at offset 92 (46 two-byte fields before it). Nothing here
  // computes it or compares it with the 128 bytes written.
  out.Le16(static_cast<uint16_t>(r.Struct_Size));
  out.Le16(static_cast<uint16_t>(r.Reserved_94));
  // These five fields are integers despite their names, since static_cast would not turn a pointer
  // into a uint32_t. They take a fixed four bytes each from offset 96, whatever the pointer width
  // of the host.
  out.Le32(static_cast<uint32_t>(r.pImageBuffer));
  out.Le32(static_cast<uint32_t>(r.pPDBuffer));
  out.Le32(static_cast<uint32_t>(r.pStaticMask));
  out.Le32(static_cast<uint32_t>(r.pDarkBuffer));
  out.Le32(static_cast<uint32_t>(r.pCompositeBuffer));
  // The fields return to two bytes here, at offset 116 (96 + 5 * 4). This one holds the upper half
  // of the serial number whose lower half went out at offset 4; SensorInstance splits it that way.
  out.Le16(static_cast<uint16_t>(r.Device_Serial_Number_Ex));
  out.Le16(static_cast<uint16_t>(r.MfgStateFlag));
  out.Le16(static_cast<uint16_t>(r.Device_Cfg_Type));
  out.Le16(static_cast<uint16_t>(r.RESERVED_3));
  out.Le16(static_cast<uint16_t>(r.RESERVED_4));
  out.Le16(static_cast<uint16_t>(r.RESERVED_5));
  // Success is tested once, after the last field, so a buffer that ends early shows up only here.
  // On false the output may hold the first part of a record and must not be sent.
  return out.Ok();
}

// Writes 32 two-byte fields, 64 bytes in all. The offset of a field is twice its position counted
// from zero: Match_Threshold is the sixth, so it sits at 5 * 2 = 10. The list must stay in step
// with the Read for the same type.
bool Write(QN::ByteWriter& out, const _K600_INTERFACE_COMMAND_TYPE& r) {
  out.Le16(static_cast<uint16_t>(r.Trigger_Delay));
  out.Le16(static_cast<uint16_t>(r.TimeOut));
  out.Le16(static_cast<uint16_t>(r.Override_Trigger));
  out.Le16(static_cast<uint16_t>(r.Override_HeartBeat_Display));
  out.Le16(static_cast<uint16_t>(r.Override_Default_LED));
  out.Le16(static_cast<uint16_t>(r.Match_Threshold));
  out.Le16(static_cast<uint16_t>(r.Set_Exposure_Mode));
  out.Le16(static_cast<uint16_t>(r.Select_PreProc));
  out.Le16(static_cast<uint16_t>(r.Select_Identifier));
  out.Le16(static_cast<uint16_t>(r.Select_Matcher));
  out.Le16(static_cast<uint16_t>(r.Select_Extractor));
  out.Le16(static_cast<uint16_t>(r.Select_Spoof_Model));
  out.Le16(static_cast<uint16_t>(r.Select_Template_Format));
  out.Le16(static_cast<uint16_t>(r.Exposure1));
  out.Le16(static_cast<uint16_t>(r.Exposure2));
  out.Le16(static_cast<uint16_t>(r.Exposure3));
  out.Le16(static_cast<uint16_t>(r.Exposure4));
  out.Le16(static_cast<uint16_t>(r.Gain1));
  out.Le16(static_cast<uint16_t>(r.Gain2));
  out.Le16(static_cast<uint16_t>(r.Gain3));
  out.Le16(static_cast<uint16_t>(r.Gain4));
  out.Le16(static_cast<uint16_t>(r.Struct_Size));
  out.Le16(static_cast<uint16_t>(r.Mfg_Hook));
  out.Le16(static_cast<uint16_t>(r.Select_Crop_Level));
  out.Le16(static_cast<uint16_t>(r.Calculate_Quality));
  out.Le16(static_cast<uint16_t>(r.FW_Class));
  // The six PAD words are written from the record rather than as constants, so whatever they hold
  // survives a round trip. They cover offsets 52 to 63 and bring the record to its 64 bytes.
  out.Le16(static_cast<uint16_t>(r.PAD_0));
  out.Le16(static_cast<uint16_t>(r.PAD_1));
  out.Le16(static_cast<uint16_t>(r.PAD_2));
  out.Le16(static_cast<uint16_t>(r.PAD_3));
  out.Le16(static_cast<uint16_t>(r.PAD_4));
  out.Le16(static_cast<uint16_t>(r.PAD_5));
  return out.Ok();
}

// A record of 32 bytes: two single words, then 14 more from the array (2 + 2 + 28).
bool Write(QN::ByteWriter& out, const _K600_INTERFACE_STATUS_TYPE& r) {
  out.Le16(static_cast<uint16_t>(r.Status_Reserved_0));
  out.Le16(static_cast<uint16_t>(r.Board_Error_Flags));
  // Writing element by element fixes the byte order of each word; copying the array as raw bytes
  // would carry the host's order instead. The bound 14 must equal the one in Read.
  for (int i = 0; i < 14; ++i) out.Le16(static_cast<uint16_t>(r.Status_Reserved[i]));
  return out.Ok();
}

// Mixes raw byte runs with numbers, 88 bytes in all. The number in a Reserved name is the offset
// at which that run starts, which gives a quick check after an edit: 28 + 4 = 32 for Reserved_32,
// and 32 + 12 + 3 * 4 = 56 for Reserved_56.
bool Write(QN::ByteWriter& out, const _K600_SYSTEM_DIAGNOSTICS& r) {
  out.Bytes(r.Reserved_0, 28);
  out.Le32(static_cast<uint32_t>(r.Processing_Time_MS));
  out.Bytes(r.Reserved_32, 12);
  out.Le32(static_cast<uint32_t>(r.Memory_Pool0_Current));
  out.Le32(static_cast<uint32_t>(r.Memory_Pool1_Current));
  out.Le32(static_cast<uint32_t>(r.Memory_Pool2_Current));
  // Six bytes from offset 56 put the next field at 62. The four two-byte times then end at 70,
  // where the next reserved run begins.
  out.Bytes(r.Reserved_56, 6);
  out.Le16(static_cast<uint16_t>(r.Acquisition_Time_MS));
  out.Le16(static_cast<uint16_t>(r.Scale_Correct_Time_MS));
  out.Le16(static_cast<uint16_t>(r.PreProcess_Time_MS));
  out.Le16(static_cast<uint16_t>(r.Extract_Template_Time_MS));
  // Two bytes move the position from 70 to 72, so the four-byte match time starts on a multiple of
  // four and ends at 76.
  out.Bytes(r.Reserved_70, 2);
  out.Le32(static_cast<uint32_t>(r.Match_Time_MS));
  out.Bytes(r.Reserved_76, 12);
  return out.Ok();
}

// The first 96 bytes (64 + 4 + 16 + 8 + 4) have the same layout as in the older spoof record
// below; the two differ only after that. The whole record is 96 + 96 * 8 + 4 * 4 = 880 bytes,
// which has to match the sizeof that the spoof command uses as its payload size.
bool Write(QN::ByteWriter& out, const _K600_SPOOF_METRICS_V2& r) {
  out.Bytes(r.Calibration_Block, 64);
  out.Le32(static_cast<uint32_t>(r.Calibration_Word));
  out.Bytes(r.Block_68, 16);
  out.Bytes(r.Field_84, 8);
  out.Bytes(r.Reserved_92, 4);
  // The sums start at offset 96 and take 768 bytes, so Sums[1] is at 104 and the values that
  // follow begin at 864.
  for (int i = 0; i < 96; ++i) out.Le64(static_cast<uint64_t>(r.Sums[i]));
  for (int i = 0; i < 4; ++i) out.Le32(static_cast<uint32_t>(r.Values[i]));
  return out.Ok();
}

// The smaller spoof record, 296 bytes: the common 96-byte start, 24 sums (192), one four-byte
// total and four reserved bytes.
bool Write(QN::ByteWriter& out, const _K600_SPOOF_METRICS& r) {
  out.Bytes(r.Calibration_Block, 64);
  out.Le32(static_cast<uint32_t>(r.Calibration_Word));
  out.Bytes(r.Block_68, 16);
  out.Bytes(r.Field_84, 8);
  out.Bytes(r.Reserved_92, 4);
  for (int i = 0; i < 24; ++i) out.Le64(static_cast<uint64_t>(r.Sums[i]));
  // This record carries a single stored value at offset 288, where the V2 record has four separate
  // ones. It is written as found, not added up here.
  out.Le32(static_cast<uint32_t>(r.Values_Sum));
  // These bytes fill offsets 292 to 295, which makes the length a multiple of eight. Leaving them
  // out would make the payload four bytes shorter than Read expects.
  out.Bytes(r.Reserved_292, 4);
  return out.Ok();
}

// Mirrors the writer of this type call for call, taking 128 bytes from the reader's current
// position. Values go straight into r without a check in between, so r may be partly overwritten
// when the result is false; use it only after true.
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
  // Stored without being checked against the bytes consumed, so a caller that depends on the size
  // has to compare it itself.
  r.Struct_Size = static_cast<uint16_t>(in.Le16());
  r.Reserved_94 = static_cast<uint16_t>(in.Le16());
  // Four-byte reads start here, at offset 96. The results are plain numbers as the record carried
  // them and not addresses that this process can follow.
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
  // The one place where a short input is reported, covering all the reads above.
  return in.Ok();
}

// Consumes 64 bytes in the order in which the writer of this type emits them. No field is tested
// for range here: any 16-bit value is accepted, and judging it is left to the code that uses the
// record.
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
  // The padding words are kept rather than skipped, so a record that is read and written again
  // comes out with the same bytes.
  r.PAD_0 = static_cast<uint16_t>(in.Le16());
  r.PAD_1 = static_cast<uint16_t>(in.Le16());
  r.PAD_2 = static_cast<uint16_t>(in.Le16());
  r.PAD_3 = static_cast<uint16_t>(in.Le16());
  r.PAD_4 = static_cast<uint16_t>(in.Le16());
  r.PAD_5 = static_cast<uint16_t>(in.Le16());
  return in.Ok();
}

// Takes 32 bytes. The error flags are the second word, at offset 2, and the array follows from
// offset 4.
bool Read(QN::ByteReader& in, _K600_INTERFACE_STATUS_TYPE& r) {
  r.Status_Reserved_0 = static_cast<uint16_t>(in.Le16());
  r.Board_Error_Flags = static_cast<uint16_t>(in.Le16());
  for (int i = 0; i < 14; ++i) r.Status_Reserved[i] = static_cast<uint16_t>(in.Le16());
  return in.Ok();
}

// Takes 88 bytes, copying the reserved runs as they are so that writing the record again
// reproduces them.
bool Read(QN::ByteReader& in, _K600_SYSTEM_DIAGNOSTICS& r) {
  in.Copy(r.Reserved_0, 28);
  r.Processing_Time_MS = static_cast<uint32_t>(in.Le32());
  in.Copy(r.Reserved_32, 12);
  r.Memory_Pool0_Current = static_cast<uint32_t>(in.Le32());
  r.Memory_Pool1_Current = static_cast<uint32_t>(in.Le32());
  r.Memory_Pool2_Current = static_cast<uint32_t>(in.Le32());
  in.Copy(r.Reserved_56, 6);
  // These four times pass through int16_t, unlike the unsigned fields around them: the bytes FF FF
  // arrive as -1, not 65535. The writer's cast to uint16_t turns -1 back into FF FF, so the round
  // trip loses nothing.
  r.Acquisition_Time_MS = static_cast<int16_t>(in.Le16());
  r.Scale_Correct_Time_MS = static_cast<int16_t>(in.Le16());
  r.PreProcess_Time_MS = static_cast<int16_t>(in.Le16());
  r.Extract_Template_Time_MS = static_cast<int16_t>(in.Le16());
  in.Copy(r.Reserved_70, 2);
  r.Match_Time_MS = static_cast<uint32_t>(in.Le32());
  in.Copy(r.Reserved_76, 12);
  return in.Ok();
}

// Takes 880 bytes. The calibration blocks are copied as opaque bytes, while the word, sums and
// values are decoded as little-endian numbers.
bool Read(QN::ByteReader& in, _K600_SPOOF_METRICS_V2& r) {
  in.Copy(r.Calibration_Block, 64);
  r.Calibration_Word = static_cast<uint32_t>(in.Le32());
  in.Copy(r.Block_68, 16);
  in.Copy(r.Field_84, 8);
  in.Copy(r.Reserved_92, 4);
  // The bound 96 is what separates this layout from the older one with 24 sums. Reading one layout
  // as the other would go wrong from the 25th sum on, at offset 96 + 24 * 8 = 288.
  for (int i = 0; i < 96; ++i) r.Sums[i] = static_cast<uint64_t>(in.Le64());
  for (int i = 0; i < 4; ++i) r.Values[i] = static_cast<uint32_t>(in.Le32());
  return in.Ok();
}

// Takes 296 bytes. The overload is picked by the type of r alone, and nothing in the bytes tells
// the two spoof layouts apart, so the caller must already know which one it holds.
bool Read(QN::ByteReader& in, _K600_SPOOF_METRICS& r) {
  in.Copy(r.Calibration_Block, 64);
  r.Calibration_Word = static_cast<uint32_t>(in.Le32());
  in.Copy(r.Block_68, 16);
  in.Copy(r.Field_84, 8);
  in.Copy(r.Reserved_92, 4);
  for (int i = 0; i < 24; ++i) r.Sums[i] = static_cast<uint64_t>(in.Le64());
  r.Values_Sum = static_cast<uint32_t>(in.Le32());
  // The last four bytes are consumed even though they carry no decoded value; this leaves the
  // reader exactly at the end of the record.
  in.Copy(r.Reserved_292, 4);
  return in.Ok();
}

}  // namespace records
