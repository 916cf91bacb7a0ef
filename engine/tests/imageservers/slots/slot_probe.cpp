// One final class over the image-server interface, overriding every slot. The build compiles this file only for GCC's class dump (slots.cmake)
// and compares each vtable, whose order is the interface's, with slot_orders.txt; nothing
// here is ever defined or linked.
#include "engine/imageservers/IImageServerCntThread.h"

namespace slotprobe {

struct IImageServerCntThreadSlots final : IImageServerCntThread {
  using IImageServerCntThread::IImageServerCntThread;
  ~IImageServerCntThreadSlots() override;
  bool Initialize() override;
  bool Run() override;
  bool Close() override;
  void SetSystemThreadHandle(ThreadHandle* handle) override;
  ThreadHandle* GetSystemThreadHandle() override;
  void PostQuitMessage() override;
  bool WaitForCompletion(uint32_t timeoutMs) override;
  void CloseHandle() override;
  bool HandleInstruction(unsigned char* payload, int payloadSize) override;
  Acquisition_State HandleImageEvent() override;
  bool ArmTrigger(unsigned int trigger) override;
  bool SetLED(unsigned int ledState) override;
  bool SetVidStream(unsigned int videoMode) override;
  bool ChangeMode(Acquisition_State mode) override;
  bool PerformMatch() override;
  bool PerformTest() override;
  int Process() override;
};

}  // namespace slotprobe
