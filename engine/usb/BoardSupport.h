// The two board-support interfaces through which the engine reaches the sensor hardware:
// IBSP (the K70 and R70 lines, with five components) and IStreamBSP (the SA lines). Slot
// orders are fixed; the implementations come with the board bring-up.
#pragma once

#include <cstdint>

#include "engine/usb/EEPROMRecords.h"
#include "engine/usb/SIATable.h"

// These types appear below only as pointers, so naming them is enough. AcqTable is passed by value
// and needs its full definition from an include.
class ISensorInstance;
class Configuration;
class ILockable;
class BaseThread;
class CCyUSBDevice;
class ISIACallback;
struct Imp_Step;

// The fixed 32-bit base lets K70LED::User_LED cast any int to this type without undefined
// behaviour.
enum _SENSOR_LED_TYPE : uint32_t {
  // The two alternative codes are requests only: LED_Control records them as states 1 and 2. The
  // R70 board accepts just these two, the PD code and off.
  SENSOR_LED_STATE_1_ALT = 0,
  SENSOR_LED_STATE_2_ALT = 1,
  SENSOR_LED_PD = 3,
  // A request to switch off, recorded as SENSOR_LED_NONE.
  SENSOR_LED_OFF = 4,
  SENSOR_LED_STATE_1 = 10,
  SENSOR_LED_STATE_2 = 11,
  SENSOR_LED_STATE_3 = 12,
  SENSOR_LED_TIR = 13,
  // A recorded state and not a request: LED_Control returns false for it.
  SENSOR_LED_NONE = 14,
};

// Calls here return plain success flags, so a caller learns that a step failed but not why.
class ICamera {
 public:
  virtual ~ICamera() = default;
  virtual bool Test(unsigned char* buffer) = 0;
  virtual bool Acquire(unsigned char* buffer, int count) = 0;
  virtual bool Get_Image(unsigned char* buffer) = 0;
  virtual bool Get_Exposure(unsigned short* a, unsigned short* b, unsigned short* c) = 0;
  virtual bool AEC_Control(bool on) = 0;
  virtual bool EnableAECAGC(bool on, int value, bool flag) = 0;
  virtual bool EnableAEC(bool on, int a, int b) = 0;
  virtual bool Manual_Control(unsigned short a, unsigned short b) = 0;
  virtual uint32_t GetNumRows() const = 0;
  virtual uint32_t GetNumCols() const = 0;
  virtual bool SnapShot(unsigned char* buffer) = 0;
  virtual bool Config_DMA(void* buffer, int count) = 0;
  // Returns nothing, so R70LED::LED_Control cannot let it affect its own result.
  virtual void Video_Off() = 0;
  virtual void Video_On(unsigned char** buffers, int count) = 0;
  virtual bool Set_Boresight(unsigned short x, unsigned short y) = 0;
  virtual bool Get_Boresight(unsigned short* x, unsigned short* y) = 0;
  virtual bool Config_Imager() = 0;
  virtual bool Set_Raw(unsigned short a, unsigned short b, unsigned short c) = 0;
  virtual bool Get_Raw(unsigned short* a, unsigned short* b, unsigned short* c) = 0;
  virtual uint32_t GetValidBuffer() = 0;
  virtual void SetValidBuffer(uint32_t index) = 0;
  // The last check of CameraPowerOn, made after the supply, the expander and the EEPROM have
  // answered; false makes the power-up fail.
  virtual bool Camera_Detect() = 0;
  virtual bool Power(bool on) = 0;
};

class ILED {
 public:
  virtual ~ILED() = default;
  virtual bool Test() = 0;
  virtual bool Camera_Power_On() = 0;
  virtual bool Camera_Power_Off() = 0;
  // Both boards build this from power-off followed by power-on, so a failure may leave the camera
  // without power.
  virtual bool Camera_Reset() = 0;
  virtual bool Off() = 0;
  virtual bool PD_Enable() = 0;
  virtual bool State_1_Enable() = 0;
  virtual bool State_2_Enable() = 0;
  virtual bool State_3_Enable() = 0;
  virtual bool TIR() = 0;
  // K70LED treats the first argument as an _SENSOR_LED_TYPE value, not as the number of an LED,
  // and ignores the second.
  virtual bool User_LED(int led, bool on) = 0;
  virtual bool User_Red(bool on) = 0;
  virtual bool User_Green(bool on) = 0;
  // Takes the request codes of _SENSOR_LED_TYPE. A code the board has no action for returns false
  // and changes nothing.
  virtual bool LED_Control(unsigned int state) = 0;
  virtual bool PCA9554_Detect() = 0;
};

// Changes made through the record pointers stay in memory; a record reaches the device only
// through a setter that writes.
class IEEPROM {
 public:
  virtual ~IEEPROM() = default;
  virtual bool Set_Default_Cal() = 0;
  // BoardEEPROM takes at most 1520 bytes and fills the rest of the block with zeros; length 0
  // therefore clears it.
  virtual bool Set_Cal(char* data, unsigned int length) = 0;
  virtual bool Set_DPI(unsigned short dpi) = 0;
  virtual bool Set_MfgState(unsigned short state) = 0;
  virtual bool Set_Boresight(unsigned short first, unsigned short second) = 0;
  virtual bool Set_TagData(char* data, unsigned short length) = 0;
  // On success the caller owns the buffer and must release it with free, not delete, as
  // BoardEEPROM gets it from calloc.
  virtual bool Get_TagData(char** data, unsigned short& length) = 0;
  // Points into the EEPROM object itself, so it is never null there, must not be freed and ends
  // with the object.
  virtual DSM_EEPROM_Calibration* GetDSMSettings() = 0;
  virtual EEPROM_Calibration* GetPDSettings() = 0;
  // BoardEEPROM only copies the record into memory, while SetDSMSettings writes its fields to the
  // device.
  virtual bool SetPDSettings(EEPROM_Calibration* record) = 0;
  virtual bool SetDSMSettings(DSM_EEPROM_Calibration* record) = 0;
  virtual bool Test() = 0;
};

class IGPIO {
 public:
  virtual ~IGPIO() = default;
  // BoardGPIO returns false without touching value, so the caller must not use it then.
  virtual bool Read(unsigned char pin, unsigned char* value) = 0;
  // For BoardGPIO pin is one of 1, 2, 4, 8, 16 or 32 and not a running index: 3 is refused.
  virtual bool Write(unsigned char pin, bool level) = 0;
};

// The lowest layer the LED, GPIO and EEPROM objects share; they build their sequences from these
// single requests.
class IVEND {
 public:
  virtual ~IVEND() = default;
  virtual bool I2C_Write(unsigned char, unsigned short, unsigned short, unsigned char) = 0;
  virtual bool I2C_Read(unsigned char, unsigned short, unsigned short&, unsigned char) = 0;
  virtual bool I2C_Block_Write(unsigned char, unsigned short, unsigned short, unsigned char*) = 0;
  virtual bool I2C_Block_Read(unsigned char, unsigned short, unsigned short, unsigned char*) = 0;
  // The R70 LEDs and the camera power-up both write the device at 0x70 through this call, so they
  // act on the same registers.
  virtual bool TWI_Write(unsigned char device, unsigned char reg, unsigned char value) = 0;
  virtual bool TWI_Read(unsigned char device, unsigned char reg, unsigned char& value) = 0;
  // No length is passed, so the caller must know how much room is needed; GetCalR70 supplies 72
  // bytes.
  virtual bool EEPROM_CH_Read(void* buffer) = 0;
  virtual bool PORT_Config(unsigned char) = 0;
  virtual bool PORTD_Write(unsigned char) = 0;
  virtual bool PORTD_Read(unsigned char&) = 0;
  virtual bool PORTA_Write(unsigned char) = 0;
  virtual bool PORTA_Read(unsigned char&) = 0;
  // Both counts are 16 bits wide, enough for the 1812-byte image that BoardEEPROM sends in one
  // call from address 0.
  virtual bool EEPROM_Write(unsigned short address, unsigned short length, unsigned char* data) = 0;
  virtual bool EEPROM_Read(unsigned short address, unsigned short length, unsigned char* data) = 0;
  virtual bool LoopBack(int) = 0;
  virtual bool JTAG_Init() = 0;
  virtual bool JTAG_Stop() = 0;
  virtual bool JTAG_Send_Cmd() = 0;
  virtual bool JTAG_Write(unsigned char*, unsigned short) = 0;
  virtual bool JTAG_Read(unsigned char*, unsigned short) = 0;
  virtual bool JTAG_Status(unsigned char&) = 0;
  virtual bool XI_Write(unsigned char reg, unsigned char* data) = 0;
  // Callers here pass three bytes with the register value in the first.
  virtual bool XI_LED_Write(unsigned char reg, unsigned char* data) = 0;
  virtual bool Get_SPT_Revision(unsigned int* revision) = 0;
};

class IBSP {
 public:
  // Keeps the pointer without owning it, so the instance must outlive the board. Null is accepted,
  // and the timers then return 0.
  explicit IBSP(ISensorInstance* instance) : m_pSensorInstance(instance) {}
  virtual ~IBSP() = default;
  // Not copyable, so a board and the component objects it hands out stay tied to one object.
  IBSP(const IBSP&) = delete;
  IBSP& operator=(const IBSP&) = delete;

  virtual bool Initialize(Configuration* configuration) = 0;
  virtual bool Shutdown() = 0;
  virtual int GetConnectedDeviceInfo(unsigned short& vendorId, unsigned short& productId) = 0;
  virtual IGPIO* GetGPIO() = 0;
  virtual ICamera* GetCamera() = 0;
  virtual ILED* GetLED() = 0;
  virtual IEEPROM* GetEEPROM() = 0;
  // May be null; the LED, GPIO and EEPROM code tests it before sending.
  virtual IVEND* GetVEND() = 0;
  virtual ISensorInstance* GetSensorInstance();
  virtual CCyUSBDevice* GetDeviceHandle() = 0;
  virtual bool Reboot() = 0;
  virtual uint32_t Get_Revision() = 0;
  virtual void* Get_DMA_Manager_Hdl() = 0;
  virtual void* Get_DCM_Manager_Hdl() = 0;
  virtual bool Low_Speed() = 0;
  virtual bool Hi_Speed() = 0;
  virtual bool Read_Clocks(unsigned int* a, unsigned int* b) = 0;
  virtual bool SendKey(unsigned short key) = 0;
  virtual ILockable* GetLock() = 0;
  virtual bool Set_Acq_Sequence(Acq_Step* steps, int count) = 0;
  virtual bool Set_Imp_Sequence(Imp_Step* steps, int count) = 0;
  virtual bool Acquire(unsigned char mode) = 0;
  virtual uint32_t GetDeviceType() = 0;
  virtual bool Acq_Sequence_Supported() = 0;
  virtual bool Imp_Sequence_Supported() = 0;
  // Time stamps and durations on the sensor instance's provider (its monotonic clock).
  virtual uint32_t Timer_Start();
  // No state is kept between start and stop, so several timings can overlap as long as each keeps
  // its own start value.
  virtual uint32_t Timer_Stop(unsigned int start);
  // The LED code casts the result to VDMAThread at run time and goes without a thread if that
  // fails.
  virtual BaseThread* GetDMAThread() = 0;

  // A new R70 board for 1024, a K70 board for 1025 (not yet initialised); null otherwise.
  static IBSP* InitInstance(ISensorInstance* instance, short sensorType);

 private:
  // Private, so derived boards reach the instance through GetSensorInstance.
  ISensorInstance* m_pSensorInstance;
};

// Most calls return a 32-bit number where IBSP returns bool, so a result must not be tested as if
// true meant success without knowing the call.
class IStreamBSP {
 public:
  virtual ~IStreamBSP() = default;
  virtual bool SetDebugLevel(int level) = 0;
  virtual bool Initialize(Configuration* configuration) = 0;
  virtual uint32_t Capture(ISIACallback* callback) = 0;
  virtual uint32_t CloseBSP() = 0;
  virtual uint32_t GetConnectedDeviceInfo(unsigned short& vendorId, unsigned short& productId) = 0;
  virtual ISensorInstance* GetSensorInstance() = 0;
  virtual uint32_t GetRevision() = 0;
  virtual uint32_t GetDeviceConfig(unsigned int& a, unsigned int& b) = 0;
  virtual EEPROM_Complete_Format_Type* GetEEPROM() = 0;
  virtual uint32_t StreamVideo(ISIACallback* callback, bool on) = 0;
  virtual uint32_t CancelCapture() = 0;
  virtual uint32_t GetCaptureStatus() = 0;
  virtual uint32_t GetDeviceStatus() = 0;
  virtual ISIATable* GetSIAStack() = 0;
  virtual uint32_t GetVersion(unsigned short& a, unsigned short& b, unsigned int& c) = 0;
  virtual uint32_t SetAcqTable(AcqTable table) = 0;
  virtual uint32_t SetLED(unsigned char state) = 0;
  virtual uint32_t SetEEPROM(const EEPROM_Complete_Format_Type& image) = 0;
  virtual uint32_t SetBoresight(unsigned short x, unsigned short y) = 0;
  virtual uint32_t RebootDevice() = 0;
  virtual uint32_t QueryDeviceStatus() = 0;
  // Pure here, unlike in IBSP, so each stream board brings its own clock.
  virtual uint32_t Timer_Start() = 0;
  virtual uint32_t Timer_Stop(unsigned int start) = 0;

  // 1028 and 1031 (opened on the instance's provider); null for every other type.
  static IStreamBSP* InitInstance(ISensorInstance* instance, short sensorType);
  // False for null; otherwise destroys the board support.
  static bool Release(IStreamBSP* bsp);
};

// Test-only: factories that stand in for the boards (null restores "no board"). Not exported.
typedef IBSP* (*BoardFactoryForTest)(ISensorInstance* instance, short sensorType);
// Called only for types 1028 and 1031, and before the null check on the instance.
typedef IStreamBSP* (*StreamBoardFactoryForTest)(ISensorInstance* instance, short sensorType);
// Sets both factories at once: passing null for one removes it, so give both when only one is to
// change.
void SetBoardFactoriesForTest(BoardFactoryForTest board, StreamBoardFactoryForTest streamBoard);
