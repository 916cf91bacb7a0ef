// One final class over each image-server interface, overriding every slot. The build compiles this file only for GCC's class dump (slots.cmake)
// and compares each vtable, whose order is the interface's, with slot_orders.txt; nothing
// here is ever defined or linked.
#include "engine/imageservers/IImageServerCntThread.h"
#include "engine/imageservers/QuenbySAImageServerCntThread.h"
#include "engine/imageservers/TellisSAImageServerCntThread.h"
#include "engine/usb/SIACallback.h"

namespace slotprobe {

// Derives final classes from the image-server interfaces and the board's callback interface and
// redeclares their virtual functions without bodies, so that the dumped table entries name the
// probe class. Entry order is fixed by the base classes, and reordering the lines here would not
// change it. As the redeclarations are marked override, a renamed or retyped virtual in an
// interface stops the compile, while one added there but not here appears in the dump under the
// base's name.
struct IImageServerCntThreadSlots final : IImageServerCntThread {
  using IImageServerCntThread::IImageServerCntThread;
  // Fills two entries, the complete and the deleting destructor, which is why Initialize sits at
  // slot 2. It is also the key function under the Itanium ABI, so without a body here no table is
  // emitted into the object.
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

// The SA servers: the frame's slots, the board's callbacks, then their own capture steps.
struct QuenbySAImageServerCntThreadSlots final : QuenbySAImageServerCntThread {
  using QuenbySAImageServerCntThread::QuenbySAImageServerCntThread;
  ~QuenbySAImageServerCntThreadSlots() override;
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
  bool SetLED(unsigned int ledCode) override;
  bool SetVidStream(unsigned int videoMode) override;
  bool ChangeMode(Acquisition_State mode) override;
  bool PerformMatch() override;
  bool PerformTest() override;
  int Process() override;
  // The callbacks continue the server's own table at slot 19, whereas this call is slot 0 in
  // ISIACallbackSlots; an index taken from one table does not fit the other.
  bool cbImageReadySink(IImage* frame, void* context) override;
  bool cbEventOccured(unsigned short event, void* data) override;
  // Has no entry in the callback view, so SendDebugString is slot 22 here but slot 2 there.
  int cbErrorOccured(int code) override;
  void SendDebugString(std::string text, int level) override;
  bool StartSA() override;
  bool CancelSA() override;
  bool PostSA() override;
  bool CheckMovementMetric() override;
  int HandleProcessQualify() override;
  int HandleProcess() override;
  int HandleMatch() override;
  // The const is part of the signature; without it override would find no base function to match.
  uint32_t PositionOkState() const override;
};

// Repeats the Quenby SA list but stays a separate class, because its table comes from a different
// base and is compared by itself.
struct TellisSAImageServerCntThreadSlots final : TellisSAImageServerCntThread {
  using TellisSAImageServerCntThread::TellisSAImageServerCntThread;
  ~TellisSAImageServerCntThreadSlots() override;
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
  bool SetLED(unsigned int ledCode) override;
  bool SetVidStream(unsigned int videoMode) override;
  bool ChangeMode(Acquisition_State mode) override;
  bool PerformMatch() override;
  bool PerformTest() override;
  int Process() override;
  bool cbImageReadySink(IImage* frame, void* context) override;
  bool cbEventOccured(unsigned short event, void* data) override;
  int cbErrorOccured(int code) override;
  void SendDebugString(std::string text, int level) override;
  bool StartSA() override;
  bool CancelSA() override;
  bool PostSA() override;
  bool CheckMovementMetric() override;
  int HandleProcessQualify() override;
  int HandleProcess() override;
  int HandleMatch() override;
  uint32_t PositionOkState() const override;
};

// The view the board holds the SA servers by.
struct ISIACallbackSlots final : ISIACallback {
  // No destructor is redeclared, since the interface has no virtual one and override on it would
  // not compile.
  bool cbImageReadySink(IImage* frame, void* context) override;
  bool cbEventOccured(unsigned short event, void* data) override;
  void SendDebugString(std::string text, int level) override;
};

}  // namespace slotprobe
