// The SA EEPROM image, its R66 record and the board-support factories.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/usb/BoardSupport.h"
#include "sim/quintor-sim/SimBoard.h"

namespace READER_UNITY_ID {

namespace {

// The bytes are copied out, so a snapshot taken before a call stays as it was when the call
// changes the image.
std::vector<unsigned char> Raw(const EEPROM_Complete_Format_Type& image) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&image);
  return std::vector<unsigned char>(p, p + sizeof image);
}

TEST(R66Record, FieldsByTheTable) {
  EEPROM_Complete_Format_Type image;
  unsigned char* raw = reinterpret_cast<unsigned char*>(&image);
  // Byte i holds i modulo 256, so a value read back shows the offset it came from: Serial_Number
  // 0x0B0A0908 is bytes 8 to 11, low byte first.
  for (size_t i = 0; i < sizeof image; ++i) raw[i] = static_cast<unsigned char>(i);
  _JZ50_EEPROM_DATA_R66 record;
  std::memset(&record, 0xEE, sizeof record);
  R50_EEPROM_Util_GetEEPROM_R66(record, image);
  EXPECT_EQ(record.Product_Id, 0x1110u);       // image bytes 16, 17
  EXPECT_EQ(record.Serial_Number, 0x0B0A0908u);
  // Offsets above 255 wrap: 286 & 0xFF is 0x1E, so the four bytes 1E 1F 20 21 make 0x21201F1E.
  EXPECT_EQ(record.Device_Word1, uint32_t(286 & 0xFF) | uint32_t(287 & 0xFF) << 8 | uint32_t(288 & 0xFF) << 16 |
                                     uint32_t(289 & 0xFF) << 24);
  EXPECT_EQ(record.Device_Settings[5], uint16_t((304 & 0xFF) | (305 & 0xFF) << 8));
  EXPECT_EQ(record.Cal_Bytes[0], 356 & 0xFF);
  EXPECT_EQ(record.Color_Cal[5], 401 & 0xFF);
  EXPECT_EQ(record.Padding[0], 0xEE);  // not touched
  EXPECT_EQ(record.Padding[1], 0xEE);
}

TEST(R66Record, SetWritesOnlyTheTablesBytes) {
  EEPROM_Complete_Format_Type image;
  std::memset(&image, 0x5A, sizeof image);
  const std::vector<unsigned char> before = Raw(image);
  _JZ50_EEPROM_DATA_R66 record;
  std::memset(&record, 0xC3, sizeof record);
  // This value is wider than the image's field; the low 16 bits, 0x2345, are stored and the
  // leading 1 is dropped.
  record.Product_Id = 0x12345;
  R50_EEPROM_Util_SetEEPROM_R66(image, record);
  const std::vector<unsigned char> after = Raw(image);
  EXPECT_EQ(image.Product_Id, 0x2345);
  // Both ends are inclusive. The gaps are what Set may write: 8 to 11, 16 and 17, 286 to 341, and
  // 356 to 401.
  const std::pair<size_t, size_t> kept[] = {{0, 7}, {12, 15}, {18, 285}, {342, 355}, {402, 409}};
  for (const auto& range : kept)
    for (size_t i = range.first; i <= range.second; ++i) EXPECT_EQ(after[i], before[i]) << i;
  for (size_t i : {8u, 11u, 286u, 293u, 294u, 341u, 356u, 401u}) EXPECT_EQ(after[i], 0xC3) << i;

  _JZ50_EEPROM_DATA_R66 back;
  R50_EEPROM_Util_GetEEPROM_R66(back, image);
  // Starting from a copy leaves the bytes outside the table equal, so a difference can come only
  // from a field that Get and Set place differently.
  EEPROM_Complete_Format_Type again = image;
  R50_EEPROM_Util_SetEEPROM_R66(again, back);
  EXPECT_EQ(Raw(again), after);
}

TEST(BoardSupport, TimersAndGettersBeforeInitialize) {
  simboard::InstallSimBoards(true);
  std::unique_ptr<IBSP> bsp(IBSP::InitInstance(nullptr, 1024));
  ASSERT_NE(bsp, nullptr);
  EXPECT_EQ(bsp->GetDeviceType(), 1024u);
  EXPECT_EQ(bsp->GetCamera(), nullptr);
  EXPECT_EQ(bsp->GetEEPROM(), nullptr);
  EXPECT_EQ(bsp->GetSensorInstance(), nullptr);
  EXPECT_EQ(bsp->Timer_Stop(bsp->Timer_Start()), 0u);
  std::unique_ptr<IBSP> k70(IBSP::InitInstance(nullptr, 1025));
  ASSERT_NE(k70, nullptr);
  EXPECT_EQ(k70->GetDeviceType(), 1025u);
  IStreamBSP* sa = IStreamBSP::InitInstance(nullptr, 1031);
  ASSERT_NE(sa, nullptr);
  // The stream object is given back through Release, whose result is checked, and not through a
  // unique_ptr as the two above.
  EXPECT_TRUE(IStreamBSP::Release(sa));
  simboard::InstallSimBoards(false);
}

}  // namespace

}  // namespace READER_UNITY_ID
