// Virtual slot positions of the image-server interface, read from the member pointers
// (Itanium C++ ABI: a virtual member pointer holds 1 + the slot's byte offset; slots 0 and 1
// are the two destructor entries, then the thread's eight operations).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "engine/imageservers/IImageServerCntThread.h"
#include "engine/imageservers/QuenbySAImageServerCntThread.h"
#include "engine/imageservers/TellisImageServerCntThread.h"
#include "engine/imageservers/TellisSAImageServerCntThread.h"
#include "engine/usb/SIACallback.h"
#include "engine/tests/vtable_slot.h"

namespace READER_UNITY_ID {

namespace {

using slottest::Slot;

TEST(ServerSlotOrder, ThreadSlotsThenTheServerOperationsInOrder) {
  // The ten slots of the thread come first, unchanged.
  EXPECT_EQ(Slot(&IImageServerCntThread::Initialize), 2);
  EXPECT_EQ(Slot(&IImageServerCntThread::Run), 3);
  EXPECT_EQ(Slot(&IImageServerCntThread::Close), 4);
  EXPECT_EQ(Slot(&IImageServerCntThread::SetSystemThreadHandle), 5);
  EXPECT_EQ(Slot(&IImageServerCntThread::GetSystemThreadHandle), 6);
  EXPECT_EQ(Slot(&IImageServerCntThread::PostQuitMessage), 7);
  EXPECT_EQ(Slot(&IImageServerCntThread::WaitForCompletion), 8);
  EXPECT_EQ(Slot(&IImageServerCntThread::CloseHandle), 9);
  const long server[] = {
      Slot(&IImageServerCntThread::HandleInstruction), Slot(&IImageServerCntThread::HandleImageEvent),
      Slot(&IImageServerCntThread::ArmTrigger),        Slot(&IImageServerCntThread::SetLED),
      Slot(&IImageServerCntThread::SetVidStream),      Slot(&IImageServerCntThread::ChangeMode),
      Slot(&IImageServerCntThread::PerformMatch),      Slot(&IImageServerCntThread::PerformTest),
      Slot(&IImageServerCntThread::Process)};
  for (long i = 0; i < 9; ++i) EXPECT_EQ(server[i], 10 + i) << "operation " << i + 1;
  // The Tellis server fills the same slots: its own handlers come after Process.
  EXPECT_EQ(Slot(&TellisImageServerCntThread::HandleInstruction), 10);
  EXPECT_EQ(Slot(&TellisImageServerCntThread::Process), 18);
}

TEST(ServerSlotOrder, SAServersPutTheBoardCallbacksAfterTheServerOperations) {
  // Slot 18 is the frame's Process, which every server fills; the callbacks come after it.
  EXPECT_EQ(Slot(&QuenbySAImageServerCntThread::PerformTest), 17);
  EXPECT_EQ(Slot(&QuenbySAImageServerCntThread::Process), 18);
  EXPECT_EQ(Slot(&QuenbySAImageServerCntThread::cbImageReadySink), 19);
  EXPECT_EQ(Slot(&QuenbySAImageServerCntThread::cbEventOccured), 20);
  EXPECT_EQ(Slot(&QuenbySAImageServerCntThread::cbErrorOccured), 21);
  EXPECT_EQ(Slot(&QuenbySAImageServerCntThread::SendDebugString), 22);
  EXPECT_EQ(Slot(&TellisSAImageServerCntThread::cbImageReadySink), 19);
  EXPECT_EQ(Slot(&TellisSAImageServerCntThread::cbEventOccured), 20);
  EXPECT_EQ(Slot(&TellisSAImageServerCntThread::SendDebugString), 22);
  // The board's view of them has no destructor slots.
  EXPECT_EQ(Slot(&ISIACallback::cbImageReadySink), 0);
  EXPECT_EQ(Slot(&ISIACallback::cbEventOccured), 1);
  EXPECT_EQ(Slot(&ISIACallback::SendDebugString), 2);
}

}  // namespace

}  // namespace READER_UNITY_ID
