// Byte layout of the device records (the sizes themselves are checked at compile time).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/runtime/DataMgr.h"
#include "engine/runtime/DeviceRecords.h"
#include "engine/tests/engine_config_support.h"

namespace READER_UNITY_ID {

using enginetest::Bytes;

namespace {

// Sizes alone would not notice two fields of equal width changing places, or padding moving from
// one spot to another. The offsets do notice.
TEST(DeviceRecords, NamedFieldsSitAtTheirOffsets) {
  EXPECT_EQ(offsetof(_K600_INTERFACE_STATUS_TYPE, Board_Error_Flags), 2u);
  EXPECT_EQ(offsetof(_K600_SYSTEM_DIAGNOSTICS, Processing_Time_MS), 28u);
  EXPECT_EQ(offsetof(_K600_SYSTEM_DIAGNOSTICS, Acquisition_Time_MS), 62u);
  EXPECT_EQ(offsetof(_KZ50_DSM_EEPROM_DATA, DSM_Tag_Length), 1556u);
  EXPECT_EQ(offsetof(_K600_INTERFACE_COMMAND_TYPE, PAD_4), 60u);
  EXPECT_EQ(offsetof(_K600_INTERFACE_CONFIGURATION_TYPE, Device_Cfg_Type), 120u);
  EXPECT_EQ(offsetof(_JZ50_ID_RESULT, nSpoofScore), 52u);
}

// The bit goes through a full round trip: read the record, OR the flag in, store it, read it
// again. The field starts at byte 2 with its low byte first, so a flag of 0x0400 shows as 00 then
// 04.
TEST(DeviceRecords, BoardErrorBitReadsBackLittleEndianAtBytesTwoAndThree) {
  DataMgr store;
  _K600_INTERFACE_STATUS_TYPE status = store.GetStatus();
  EXPECT_EQ(Bytes(status), std::vector<unsigned char>(32, 0));
  status.Board_Error_Flags |= kBoardErrorFlag;
  store.SetStatus(status);
  const std::vector<unsigned char> b = Bytes(store.GetStatus());
  EXPECT_EQ(b[2], 0x00);
  EXPECT_EQ(b[3], 0x04);
  // 31 zeros out of 32 bytes means that storing the flag disturbed nothing else.
  EXPECT_EQ(std::count(b.begin(), b.end(), 0), 31);
}

}  // namespace

}  // namespace READER_UNITY_ID
