// One final class per board-support interface, overriding every slot. The build compiles
// this file only for GCC's class dump (slots.cmake) and compares each vtable, whose order
// is the interface's, with slot_orders.txt; nothing here is ever defined or linked.
#include "engine/usb/BoardSupport.h"

namespace slotprobe {

// Each override has to match a virtual function of IBSP in name, parameter types and constness, so
// a slot removed or changed in the interface stops the build here. A slot added there still
// compiles, because a class may stay abstract, and shows up only in the dumped table. The order of
// the lines below has no effect: a slot keeps the place its interface gave it.
struct IBSPSlots final : IBSP {
  // As the first virtual function that is neither pure nor inline, the destructor is the key
  // function in GCC's C++ ABI. With no definition for it here, the compiler emits no vtable into
  // the object, while the class dump still prints the layout. A virtual destructor takes two
  // entries in that layout, the complete and the deleting one.
  ~IBSPSlots() override;
  bool Initialize(Configuration* configuration) override;
  bool Shutdown() override;
  // Returns int, while the function of the same name in IStreamBSP returns uint32_t. An override
  // has to repeat its own interface's return type, so the two cannot be made alike on this side
  // alone.
  int GetConnectedDeviceInfo(unsigned short& vendorId, unsigned short& productId) override;
  IGPIO* GetGPIO() override;
  ICamera* GetCamera() override;
  ILED* GetLED() override;
  IEEPROM* GetEEPROM() override;
  IVEND* GetVEND() override;
  ISensorInstance* GetSensorInstance() override;
  CCyUSBDevice* GetDeviceHandle() override;
  bool Reboot() override;
  uint32_t Get_Revision() override;
  void* Get_DMA_Manager_Hdl() override;
  void* Get_DCM_Manager_Hdl() override;
  bool Low_Speed() override;
  bool Hi_Speed() override;
  bool Read_Clocks(unsigned int* a, unsigned int* b) override;
  bool SendKey(unsigned short key) override;
  ILockable* GetLock() override;
  bool Set_Acq_Sequence(Acq_Step* steps, int count) override;
  bool Set_Imp_Sequence(Imp_Step* steps, int count) override;
  bool Acquire(unsigned char mode) override;
  uint32_t GetDeviceType() override;
  bool Acq_Sequence_Supported() override;
  bool Imp_Sequence_Supported() override;
  uint32_t Timer_Start() override;
  uint32_t Timer_Stop(unsigned int start) override;
  BaseThread* GetDMAThread() override;
};

// Several names recur from IBSP, but neither interface can derive from the other:
// GetConnectedDeviceInfo and GetEEPROM take the same parameters in both and return unrelated
// types. The position of a slot in one table therefore says nothing about its position in the
// other.
struct IStreamBSPSlots final : IStreamBSP {
  ~IStreamBSPSlots() override;
  bool SetDebugLevel(int level) override;
  bool Initialize(Configuration* configuration) override;
  uint32_t Capture(ISIACallback* callback) override;
  uint32_t CloseBSP() override;
  uint32_t GetConnectedDeviceInfo(unsigned short& vendorId, unsigned short& productId) override;
  ISensorInstance* GetSensorInstance() override;
  uint32_t GetRevision() override;
  uint32_t GetDeviceConfig(unsigned int& a, unsigned int& b) override;
  EEPROM_Complete_Format_Type* GetEEPROM() override;
  uint32_t StreamVideo(ISIACallback* callback, bool on) override;
  uint32_t CancelCapture() override;
  uint32_t GetCaptureStatus() override;
  uint32_t GetDeviceStatus() override;
  ISIATable* GetSIAStack() override;
  uint32_t GetVersion(unsigned short& a, unsigned short& b, unsigned int& c) override;
  // The table goes by value here, and SetEEPROM below takes its record by const reference. Both
  // forms are part of the signature, so exchanging one for the other is an error at the override.
  uint32_t SetAcqTable(AcqTable table) override;
  uint32_t SetLED(unsigned char state) override;
  uint32_t SetEEPROM(const EEPROM_Complete_Format_Type& image) override;
  uint32_t SetBoresight(unsigned short x, unsigned short y) override;
  uint32_t RebootDevice() override;
  uint32_t QueryDeviceStatus() override;
  uint32_t Timer_Start() override;
  uint32_t Timer_Stop(unsigned int start) override;
};

struct ICameraSlots final : ICamera {
  ~ICameraSlots() override;
  bool Test(unsigned char* buffer) override;
  bool Acquire(unsigned char* buffer, int count) override;
  bool Get_Image(unsigned char* buffer) override;
  bool Get_Exposure(unsigned short* a, unsigned short* b, unsigned short* c) override;
  bool AEC_Control(bool on) override;
  // The int stands between two bools, while EnableAEC takes a bool and two ints. Since bool and
  // int convert silently in a call, a caller would not notice a changed order, but the override
  // check does.
  bool EnableAECAGC(bool on, int value, bool flag) override;
  bool EnableAEC(bool on, int a, int b) override;
  bool Manual_Control(unsigned short a, unsigned short b) override;
  // The const belongs to the signature: without it this would be a different function and override
  // would refuse it.
  uint32_t GetNumRows() const override;
  uint32_t GetNumCols() const override;
  bool SnapShot(unsigned char* buffer) override;
  bool Config_DMA(void* buffer, int count) override;
  void Video_Off() override;
  void Video_On(unsigned char** buffers, int count) override;
  bool Set_Boresight(unsigned short x, unsigned short y) override;
  bool Get_Boresight(unsigned short* x, unsigned short* y) override;
  bool Config_Imager() override;
  bool Set_Raw(unsigned short a, unsigned short b, unsigned short c) override;
  bool Get_Raw(unsigned short* a, unsigned short* b, unsigned short* c) override;
  uint32_t GetValidBuffer() override;
  void SetValidBuffer(uint32_t index) override;
  bool Camera_Detect() override;
  bool Power(bool on) override;
};

// Many of these slots share the signature bool(), so override cannot tell when two of them change
// places in the interface. Callers would then reach the wrong function without a type error, and
// only the order in the dump shows it.
struct ILEDSlots final : ILED {
  ~ILEDSlots() override;
  bool Test() override;
  bool Camera_Power_On() override;
  bool Camera_Power_Off() override;
  bool Camera_Reset() override;
  bool Off() override;
  bool PD_Enable() override;
  bool State_1_Enable() override;
  bool State_2_Enable() override;
  bool State_3_Enable() override;
  bool TIR() override;
  bool User_LED(int led, bool on) override;
  bool User_Red(bool on) override;
  bool User_Green(bool on) override;
  bool LED_Control(unsigned int state) override;
  bool PCA9554_Detect() override;
};

struct IEEPROMSlots final : IEEPROM {
  ~IEEPROMSlots() override;
  bool Set_Default_Cal() override;
  bool Set_Cal(char* data, unsigned int length) override;
  bool Set_DPI(unsigned short dpi) override;
  bool Set_MfgState(unsigned short state) override;
  bool Set_Boresight(unsigned short first, unsigned short second) override;
  bool Set_TagData(char* data, unsigned short length) override;
  bool Get_TagData(char** data, unsigned short& length) override;
  DSM_EEPROM_Calibration* GetDSMSettings() override;
  EEPROM_Calibration* GetPDSettings() override;
  bool SetPDSettings(EEPROM_Calibration* record) override;
  bool SetDSMSettings(DSM_EEPROM_Calibration* record) override;
  bool Test() override;
};

struct IGPIOSlots final : IGPIO {
  ~IGPIOSlots() override;
  bool Read(unsigned char pin, unsigned char* value) override;
  bool Write(unsigned char pin, bool level) override;
};

struct IVENDSlots final : IVEND {
  ~IVENDSlots() override;
  // Parameter names play no part in matching an override, so they can be left out. The types alone
  // are compared.
  bool I2C_Write(unsigned char, unsigned short, unsigned short, unsigned char) override;
  // The reference on the third parameter is all that sets this parameter list apart from that of
  // I2C_Write.
  bool I2C_Read(unsigned char, unsigned short, unsigned short&, unsigned char) override;
  bool I2C_Block_Write(unsigned char, unsigned short, unsigned short, unsigned char*) override;
  bool I2C_Block_Read(unsigned char, unsigned short, unsigned short, unsigned char*) override;
  bool TWI_Write(unsigned char device, unsigned char reg, unsigned char value) override;
  bool TWI_Read(unsigned char device, unsigned char reg, unsigned char& value) override;
  bool EEPROM_CH_Read(void* buffer) override;
  bool PORT_Config(unsigned char) override;
  bool PORTD_Write(unsigned char) override;
  bool PORTD_Read(unsigned char&) override;
  bool PORTA_Write(unsigned char) override;
  bool PORTA_Read(unsigned char&) override;
  bool EEPROM_Write(unsigned short address, unsigned short length, unsigned char* data) override;
  bool EEPROM_Read(unsigned short address, unsigned short length, unsigned char* data) override;
  bool LoopBack(int) override;
  bool JTAG_Init() override;
  bool JTAG_Stop() override;
  bool JTAG_Send_Cmd() override;
  bool JTAG_Write(unsigned char*, unsigned short) override;
  bool JTAG_Read(unsigned char*, unsigned short) override;
  bool JTAG_Status(unsigned char&) override;
  bool XI_Write(unsigned char reg, unsigned char* data) override;
  bool XI_LED_Write(unsigned char reg, unsigned char* data) override;
  bool Get_SPT_Revision(unsigned int* revision) override;
};

}  // namespace slotprobe
