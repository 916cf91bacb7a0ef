// Virtual slot orders of the board-support interfaces, read from the member pointers
// (Itanium C++ ABI: a virtual member pointer holds 1 + the slot's byte offset; slots 0 and 1
// are the two destructor entries).
#include <gtest/gtest.h>

#include <cstring>

#include "engine/usb/BoardSupport.h"
#include "engine/usb/VendorRequests.h"
#include "engine/tests/vtable_slot.h"

namespace READER_UNITY_ID {

namespace {

using slottest::Slot;

TEST(SlotOrder, BoardSupportInterfacesKeepTheirOrder) {
  EXPECT_EQ(Slot(&IBSP::Initialize), 2);
  EXPECT_EQ(Slot(&IBSP::GetSensorInstance), 10);
  EXPECT_EQ(Slot(&IBSP::SendKey), 19);
  EXPECT_EQ(Slot(&IBSP::GetLock), 20);
  EXPECT_EQ(Slot(&IBSP::Timer_Start), 27);
  EXPECT_EQ(Slot(&IBSP::GetDMAThread), 29);  // 28 operations
  EXPECT_EQ(Slot(&IStreamBSP::SetDebugLevel), 2);
  EXPECT_EQ(Slot(&IStreamBSP::GetRevision), 8);
  EXPECT_EQ(Slot(&IStreamBSP::Timer_Stop), 24);  // 23 operations
  EXPECT_EQ(Slot(&ICamera::Test), 2);
  EXPECT_EQ(Slot(&ICamera::GetNumRows), 10);
  EXPECT_EQ(Slot(&ICamera::Power), 24);
  EXPECT_EQ(Slot(&ILED::LED_Control), 15);
  EXPECT_EQ(Slot(&ILED::PCA9554_Detect), 16);
  EXPECT_EQ(Slot(&IEEPROM::Test), 13);
  EXPECT_EQ(Slot(&IGPIO::Write), 3);
  EXPECT_EQ(Slot(&IVEND::I2C_Write), 2);
  EXPECT_EQ(Slot(&IVEND::EEPROM_CH_Read), 8);
  EXPECT_EQ(Slot(&IVEND::LoopBack), 16);
  EXPECT_EQ(Slot(&IVEND::Get_SPT_Revision), 25);  // 24 operations
  // The vendor requests fill the interface's slots in its order.
  EXPECT_EQ(Slot(&K70VEND::XI_Write), Slot(&IVEND::XI_Write));
  EXPECT_EQ(Slot(&K70VEND::JTAG_Status), 22);
}

}  // namespace

}  // namespace READER_UNITY_ID
