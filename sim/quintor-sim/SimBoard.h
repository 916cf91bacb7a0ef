// STAND-IN boards for tests and scripts/run: a simulated board per line with in-memory
// EEPROM images, a firmware revision, recorders of the GPIO, LED and camera calls and of
// written images, a small frame stack and a recording VDMA thread. Tests fill NextBoard()
// and call InstallSimBoards(); the factories then build these.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/QNThread.h"
#include "engine/usb/BoardSupport.h"

namespace simboard {

// What the next simulated board starts with.
struct BoardSetup {
  // The empty braces give these records defined contents, so a test sets just the fields it cares
  // about.
  DSM_EEPROM_Calibration dsm{};
  EEPROM_Calibration pd{};
  EEPROM_Complete_Format_Type image{};
  // Reported by SimVEND::Get_SPT_Revision() on one board and by SimStreamBSP::GetRevision() on the
  // other. SimBSP::Get_Revision() does not use it and returns 0.
  uint32_t revision = 0;
  uint32_t rows = 0, cols = 0;  // camera geometry; 0 takes the line configuration's
  // Copied by both boards; it makes their Initialize() return false. On SimBSP that happens before
  // the thread is created, so vdma stays null.
  bool initializeFails = false;
  // One entry per frame, width first: {4, 2} and {3, 3} give frame 0 with 8 pixels and frame 1
  // with 9.
  std::vector<std::pair<uint32_t, uint32_t>> frames;  // SA frame stack: width, height
};
// Returns a reference to the single shared setup. Fill it before the board is built; later changes
// reach just the boards built after them.
BoardSetup& NextBoard();
// Clears NextBoard() to its defaults.
void ResetNextBoard();
// Installs (or, with false, removes) the simulated boards as the factories' boards.
void InstallSimBoards(bool on = true);

// Messages the simulated VDMA thread received: type and first payload byte.
class RecordingThread : public BaseThread {
 public:
  // Creating the object does not start it; SimBSP::Initialize() calls StartThread() and waits for
  // the start.
  RecordingThread(IXServiceProvider* provider, ThreadType type);
  ~RecordingThread() override;
  bool Run() override;
  // Returns a copy taken under the lock, so a test can examine it while the thread goes on
  // recording. Messages still queued are not in it.
  std::vector<std::pair<uint32_t, std::vector<unsigned char>>> Received();

 private:
  // Guards m_Received, which Run() fills on the recording thread while Received() reads it from
  // another.
  std::mutex m_Lock;
  // Each entry holds the message type and its whole payload; a message of payload size 0 gives an
  // empty vector. Entries are in the order they were popped.
  std::vector<std::pair<uint32_t, std::vector<unsigned char>>> m_Received;
};

// The device classes below need just a reference to the board. Their methods that touch its fields
// are defined in the .cpp, where SimBSP is complete.
class SimBSP;

// Records Manual_Control() and Set_Boresight() in the board's cameraCalls and takes its geometry
// from the board. The other calls do nothing and return a fixed result. Those with output pointers
// report success without writing to them, so a caller must set its variables beforehand.
class SimCamera : public ICamera {
 public:
  explicit SimCamera(SimBSP& board) : m_Board(board) {}
  bool Test(unsigned char*) override { return true; }
  bool Acquire(unsigned char*, int) override { return true; }
  bool Get_Image(unsigned char*) override { return true; }
  bool Get_Exposure(unsigned short*, unsigned short*, unsigned short*) override { return true; }
  bool AEC_Control(bool) override { return true; }
  bool EnableAECAGC(bool, int, bool) override { return true; }
  bool EnableAEC(bool, int, int) override { return true; }
  bool Manual_Control(unsigned short a, unsigned short b) override;
  // Read from the board at each call, so sizes filled in by SimBSP::Initialize() or changed by a
  // test show up at once.
  uint32_t GetNumRows() const override;
  uint32_t GetNumCols() const override;
  bool SnapShot(unsigned char*) override { return true; }
  bool Config_DMA(void*, int) override { return true; }
  void Video_Off() override {}
  void Video_On(unsigned char**, int) override {}
  bool Set_Boresight(unsigned short x, unsigned short y) override;
  bool Get_Boresight(unsigned short*, unsigned short*) override { return true; }
  bool Config_Imager() override { return true; }
  bool Set_Raw(unsigned short, unsigned short, unsigned short) override { return true; }
  bool Get_Raw(unsigned short*, unsigned short*, unsigned short*) override { return true; }
  uint32_t GetValidBuffer() override { return 0; }
  void SetValidBuffer(uint32_t) override {}
  bool Camera_Detect() override { return true; }
  bool Power(bool) override { return true; }

 private:
  SimBSP& m_Board;
};

// User_Red() and User_Green() leave an entry in the board's ledCalls. The remaining calls,
// User_LED() among them, succeed without a trace, so a test can't tell from the recorder whether
// they were made.
class SimLED : public ILED {
 public:
  explicit SimLED(SimBSP& board) : m_Board(board) {}
  bool Test() override { return true; }
  bool Camera_Power_On() override { return true; }
  bool Camera_Power_Off() override { return true; }
  bool Camera_Reset() override { return true; }
  bool Off() override { return true; }
  bool PD_Enable() override { return true; }
  bool State_1_Enable() override { return true; }
  bool State_2_Enable() override { return true; }
  bool State_3_Enable() override { return true; }
  bool TIR() override { return true; }
  bool User_LED(int, bool) override { return true; }
  bool User_Red(bool on) override;
  bool User_Green(bool on) override;
  bool LED_Control(unsigned int) override { return true; }
  bool PCA9554_Detect() override { return true; }

 private:
  SimBSP& m_Board;
};

// Works on the board's own dsm and pd records, so tests can prepare or check them directly. The
// setters differ: some just log the call in eepromCalls, the tag and PD setters change the record,
// and SetDSMSettings() collects what it was given in writtenDSM.
class SimEEPROM : public IEEPROM {
 public:
  explicit SimEEPROM(SimBSP& board) : m_Board(board) {}
  bool Set_Default_Cal() override { return true; }
  bool Set_Cal(char* data, unsigned int length) override;
  bool Set_DPI(unsigned short dpi) override;
  bool Set_MfgState(unsigned short state) override;
  bool Set_Boresight(unsigned short first, unsigned short second) override;
  bool Set_TagData(char* data, unsigned short length) override;
  bool Get_TagData(char** data, unsigned short& length) override;
  // Points straight at the board's record, as GetPDSettings() does: writing through the pointer
  // changes the board without an entry in any recorder, and the pointer is valid as long as the
  // board is.
  DSM_EEPROM_Calibration* GetDSMSettings() override;
  EEPROM_Calibration* GetPDSettings() override;
  bool SetPDSettings(EEPROM_Calibration* record) override;
  bool SetDSMSettings(DSM_EEPROM_Calibration* record) override;
  bool Test() override { return true; }

 private:
  SimBSP& m_Board;
};

// Writes are kept in the board's gpioWrites as pin and level; there is no pin state behind them,
// so a read does not reflect an earlier write.
class SimGPIO : public IGPIO {
 public:
  explicit SimGPIO(SimBSP& board) : m_Board(board) {}
  bool Read(unsigned char, unsigned char* value) override;
  bool Write(unsigned char pin, bool level) override;

 private:
  SimBSP& m_Board;
};

// Get_SPT_Revision() is the one call with an answer of its own. The bus, port and JTAG calls
// return true and leave their output arguments and buffers unchanged.
class SimVEND : public IVEND {
 public:
  explicit SimVEND(SimBSP& board) : m_Board(board) {}
  bool I2C_Write(unsigned char, unsigned short, unsigned short, unsigned char) override { return true; }
  bool I2C_Read(unsigned char, unsigned short, unsigned short&, unsigned char) override { return true; }
  bool I2C_Block_Write(unsigned char, unsigned short, unsigned short, unsigned char*) override { return true; }
  bool I2C_Block_Read(unsigned char, unsigned short, unsigned short, unsigned char*) override { return true; }
  bool TWI_Write(unsigned char, unsigned char, unsigned char) override { return true; }
  bool TWI_Read(unsigned char, unsigned char, unsigned char&) override { return true; }
  bool EEPROM_CH_Read(void*) override { return true; }
  bool PORT_Config(unsigned char) override { return true; }
  bool PORTD_Write(unsigned char) override { return true; }
  bool PORTD_Read(unsigned char&) override { return true; }
  bool PORTA_Write(unsigned char) override { return true; }
  bool PORTA_Read(unsigned char&) override { return true; }
  bool EEPROM_Write(unsigned short, unsigned short, unsigned char*) override { return true; }
  bool EEPROM_Read(unsigned short, unsigned short, unsigned char*) override { return true; }
  bool LoopBack(int) override { return true; }
  bool JTAG_Init() override { return true; }
  bool JTAG_Stop() override { return true; }
  bool JTAG_Send_Cmd() override { return true; }
  bool JTAG_Write(unsigned char*, unsigned short) override { return true; }
  bool JTAG_Read(unsigned char*, unsigned short) override { return true; }
  bool JTAG_Status(unsigned char&) override { return true; }
  bool XI_Write(unsigned char, unsigned char*) override { return true; }
  bool XI_LED_Write(unsigned char, unsigned char*) override { return true; }
  bool Get_SPT_Revision(unsigned int* revision) override;

 private:
  SimBSP& m_Board;
};

// A board whose devices are members that share its public fields. Build it, call Initialize(),
// then use the getters: GPIO, camera, LED, EEPROM and VEND are null before that succeeds. The lock
// and the plain answers do not depend on it.
class SimBSP : public IBSP {
 public:
  SimBSP(ISensorInstance* instance, short type);
  ~SimBSP() override;

  // The board's memory and recorders, in call order; tests read and set them.
  DSM_EEPROM_Calibration dsm;
  EEPROM_Calibration pd;
  uint32_t revision;
  // May still be 0 until Initialize() has run, when the setup left the geometry to the
  // configuration.
  uint32_t rows, cols;
  // Pin and level of each write, oldest first; repeated writes of the same level are kept as
  // separate entries.
  std::vector<std::pair<unsigned char, bool>> gpioWrites;
  std::vector<std::string> ledCalls;
  std::vector<std::string> cameraCalls;
  std::vector<std::string> eepromCalls;
  // Full copies of the records, so a caller may reuse or release its own after the call.
  std::vector<DSM_EEPROM_Calibration> writtenDSM;
  bool tagReadFails = false;  // Get_TagData gives false while set
  // Owned by the board and deleted in its destructor, which also stops the thread. Null until
  // Initialize() creates it; tests must not delete it or keep the pointer beyond the board's life.
  RecordingThread* vdma = nullptr;

  bool Initialize(Configuration* configuration) override;
  // Changes nothing: the thread keeps running and the getters still return the devices. The thread
  // ends when the board is destroyed.
  bool Shutdown() override { return true; }
  int GetConnectedDeviceInfo(unsigned short&, unsigned short&) override { return -1; }
  IGPIO* GetGPIO() override { return m_bOpen ? &m_GPIO : nullptr; }
  ICamera* GetCamera() override { return m_bOpen ? &m_Camera : nullptr; }
  ILED* GetLED() override { return m_bOpen ? &m_LED : nullptr; }
  IEEPROM* GetEEPROM() override { return m_bOpen ? &m_EEPROM : nullptr; }
  IVEND* GetVEND() override { return m_bOpen ? &m_VEND : nullptr; }
  CCyUSBDevice* GetDeviceHandle() override { return nullptr; }
  bool Reboot() override { return false; }
  uint32_t Get_Revision() override { return 0; }
  void* Get_DMA_Manager_Hdl() override { return nullptr; }
  void* Get_DCM_Manager_Hdl() override { return nullptr; }
  bool Low_Speed() override { return false; }
  bool Hi_Speed() override { return false; }
  bool Read_Clocks(unsigned int*, unsigned int*) override { return false; }
  bool SendKey(unsigned short) override { return true; }
  ILockable* GetLock() override { return &m_Lock; }
  bool Set_Acq_Sequence(Acq_Step*, int) override { return false; }
  bool Set_Imp_Sequence(Imp_Step*, int) override { return false; }
  bool Acquire(unsigned char) override { return false; }
  // The cast turns a negative type into a large number: -1 becomes 4294967295.
  uint32_t GetDeviceType() override { return static_cast<uint32_t>(m_nType); }
  bool Acq_Sequence_Supported() override { return false; }
  bool Imp_Sequence_Supported() override { return false; }
  // The same object as vdma, so messages posted to the thread obtained here can be checked through
  // vdma->Received().
  BaseThread* GetDMAThread() override { return vdma; }

 private:
  short m_nType;
  bool m_bFailInitialize;
  // Set at the end of a successful Initialize() and not cleared afterwards.
  bool m_bOpen = false;
  BaseMutex m_Lock;
  // Passing *this during construction works because the device constructors just store the
  // reference. As members, the devices live exactly as long as the board they refer to.
  SimCamera m_Camera{*this};
  SimLED m_LED{*this};
  SimEEPROM m_EEPROM{*this};
  SimGPIO m_GPIO{*this};
  SimVEND m_VEND{*this};
};

// A frame of the simulated SA stack.
class SimFrame : public IImage {
 public:
  SimFrame(uint32_t width, uint32_t height, uint32_t index);
  // The interface asks for a writable pointer from a const method, hence the cast. Writing through
  // it alters the stored frame for later readers too.
  unsigned char* GetImage() const override { return const_cast<unsigned char*>(m_Pixels.data()); }
  uint32_t GetWidth() const override { return m_nWidth; }
  uint32_t GetHeight() const override { return m_nHeight; }
  // One byte per pixel with no row padding, so a 4 by 2 frame gives 8.
  uint32_t GetImageSize() const override { return m_nWidth * m_nHeight; }
  uint32_t GetFrameNo() const override { return m_nIndex; }
  // Keeps the low 8 bits, so frame 256 gives 0 here while GetFrameNo() still gives 256.
  uint8_t GetAcqIndex() const override { return static_cast<uint8_t>(m_nIndex); }
  uint32_t GetLEDState() const override { return 0; }
  bool IsControlStep() const override { return false; }

 private:
  uint32_t m_nWidth, m_nHeight, m_nIndex;
  std::vector<unsigned char> m_Pixels;
};

// The board and its frame stack are one object: GetSIAStack() hands out the board itself as an
// ISIATable. The frames are made in the constructor and stay fixed, while the EEPROM image and the
// recorders change through the setters. Unlike SimBSP it has no open state, so its methods answer
// before Initialize() too.
class SimStreamBSP : public IStreamBSP, public ISIATable {
 public:
  // Status codes of the stand-in's SetEEPROM.
  static constexpr uint32_t kNotIdle = 10;
  static constexpr uint32_t kFailed = 5;

  SimStreamBSP(ISensorInstance* instance, short type);
  ~SimStreamBSP() override;
  short DeviceType() const { return m_nType; }

  // The K70 SA board keeps a DSM-layout EEPROM whose first 410 bytes are the image.
#pragma pack(push, 1)
  struct Memory {
    // First in the struct, so the address of memory is also the address of the image that
    // GetEEPROM() returns.
    EEPROM_Complete_Format_Type image;
    // Fills the block up to the DSM record's size. With packing of 1 there are no gaps, so Memory
    // is exactly as large as DSM_EEPROM_Calibration. This needs the DSM record to be the larger of
    // the two.
    uint8_t dsmRest[sizeof(DSM_EEPROM_Calibration) - sizeof(EEPROM_Complete_Format_Type)];
  } memory{};
#pragma pack(pop)
  // Holds the images SetEEPROM() accepted. Changes made through the GetEEPROM() pointer reach
  // memory but are not listed here.
  std::vector<EEPROM_Complete_Format_Type> writtenImages;
  std::vector<unsigned char> ledStates;
  // Any other non-zero value is returned unchanged as well. It stays in force until a test sets it
  // back to 0.
  uint32_t setEEPROMResult = 0;  // kNotIdle or kFailed make SetEEPROM fail
  // Affects GetSIAStack() alone; a stack pointer obtained earlier keeps working, and SetEEPROM()
  // does not look at it.
  bool busy = false;             // GetSIAStack gives null while set

  bool SetDebugLevel(int) override { return true; }
  bool Initialize(Configuration* configuration) override;
  uint32_t Capture(ISIACallback*) override { return 0; }
  uint32_t CloseBSP() override { return 0; }
  uint32_t GetConnectedDeviceInfo(unsigned short&, unsigned short&) override { return 0; }
  ISensorInstance* GetSensorInstance() override { return m_pInstance; }
  uint32_t GetRevision() override { return m_nRevision; }
  uint32_t GetDeviceConfig(unsigned int&, unsigned int&) override { return 0; }
  EEPROM_Complete_Format_Type* GetEEPROM() override { return &memory.image; }
  uint32_t StreamVideo(ISIACallback*, bool) override { return 0; }
  uint32_t CancelCapture() override { return 0; }
  uint32_t GetCaptureStatus() override { return 0; }
  uint32_t GetDeviceStatus() override { return 0; }
  ISIATable* GetSIAStack() override { return busy ? nullptr : this; }
  uint32_t GetVersion(unsigned short&, unsigned short&, unsigned int&) override { return 0; }
  uint32_t SetAcqTable(AcqTable) override { return 0; }
  uint32_t SetLED(unsigned char state) override;
  uint32_t SetEEPROM(const EEPROM_Complete_Format_Type& image) override;
  uint32_t SetBoresight(unsigned short, unsigned short) override { return 0; }
  uint32_t RebootDevice() override { return 0; }
  uint32_t QueryDeviceStatus() override { return 0; }
  uint32_t Timer_Start() override;
  uint32_t Timer_Stop(unsigned int start) override;

  uint32_t GetNumberOfSteps() const override { return static_cast<uint32_t>(m_Frames.size()); }
  // The pointers are borrowed: the board keeps ownership, so callers must not delete them or use
  // them after the board is gone.
  std::vector<IImage*> Get_Acq_Frames() const override;
  IImage* Get_Acq_Frame(uint32_t index) const override;

 private:
  // Not owned and may be null; it must outlive the board when set, since the timer calls go
  // through it.
  ISensorInstance* m_pInstance;
  short m_nType;
  uint32_t m_nRevision;
  bool m_bFailInitialize;
  // Filled once in the constructor and not changed after that, which keeps frame pointers given
  // out earlier valid for the board's whole life.
  std::vector<std::unique_ptr<SimFrame>> m_Frames;
};

}  // namespace simboard
