// STAND-IN boards for tests; see SimBoard.h.
#include "sim/quintor-sim/SimBoard.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/core/SensorInstance.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/IXServiceProvider.h"

namespace simboard {

namespace {

// One shared setup feeds both kinds of board. Each constructor copies what it needs, so a board
// keeps its own values when this changes later. Building a board doesn't clear it: the next one
// starts from the same values until ResetNextBoard().
BoardSetup g_Next;

IBSP* MakeBoard(ISensorInstance* instance, short type) { return new SimBSP(instance, type); }
IStreamBSP* MakeStreamBoard(ISensorInstance* instance, short type) {
  return new SimStreamBSP(instance, type);
}

std::string Call(const char* name, long a) { return std::string(name) + "(" + std::to_string(a) + ")"; }
// The strings tests compare against: Manual_Control with 3 and 7 is recorded as
// "Manual_Control(3,7)", and a bool passed to the one-argument form appears as 1 or 0.
std::string Call(const char* name, long a, long b) {
  return std::string(name) + "(" + std::to_string(a) + "," + std::to_string(b) + ")";
}

}  // namespace

BoardSetup& NextBoard() { return g_Next; }
void ResetNextBoard() { g_Next = BoardSetup{}; }

// Passing null for both factories takes the simulated boards out again. The setup is read when a
// factory builds a board, not here, so NextBoard() may be filled before or after this call.
void InstallSimBoards(bool on) {
  SetBoardFactoriesForTest(on ? MakeBoard : nullptr, on ? MakeStreamBoard : nullptr);
}

// ---- recording thread

RecordingThread::RecordingThread(IXServiceProvider* provider, ThreadType type)
    : BaseThread(provider, type) {}

// The thread must stop here, not in the base destructor: Run() uses m_Lock and m_Received, which
// are already destroyed by the time the base destructor runs.
RecordingThread::~RecordingThread() { StopThread(); }

bool RecordingThread::Run() {
  BaseThread::Run();
  for (;;) {
    WaitMessage(0);
    ThreadMessage* m = PopMessage();
    if (m == nullptr) continue;
    // The type is copied out because m must not be touched after FinishMessage(), yet the quit
    // test comes after it.
    const uint32_t type = m->type;
    // A quit message ends the loop without being recorded, but still goes through FinishMessage()
    // like the others.
    if (type != kThreadMsgQuit) {
      std::lock_guard<std::mutex> lock(m_Lock);
      m_Received.emplace_back(type, std::vector<unsigned char>(m->payload, m->payload + m->payloadSize));
    }
    FinishMessage(m);
    if (type == kThreadMsgQuit) return true;
  }
}

std::vector<std::pair<uint32_t, std::vector<unsigned char>>> RecordingThread::Received() {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Received;
}

// ---- non-SA board

SimBSP::SimBSP(ISensorInstance* instance, short type)
    : IBSP(instance),
      dsm(g_Next.dsm),
      pd(g_Next.pd),
      revision(g_Next.revision),
      rows(g_Next.rows),
      cols(g_Next.cols),
      m_nType(type),
      m_bFailInitialize(g_Next.initializeFails) {}

SimBSP::~SimBSP() { delete vdma; }

bool SimBSP::Initialize(Configuration* configuration) {
  if (m_bFailInitialize) return false;
  // If either dimension is zero, both come from the configuration: a setup of rows 0 and cols 640
  // loses its 640 too. With no configuration the values stay as they are.
  if (configuration != nullptr && (rows == 0 || cols == 0)) {
    rows = configuration->GetInterfaceConfiguration()->Native_Image_Size_Y;
    cols = configuration->GetInterfaceConfiguration()->Native_Image_Size_X;
  }
  ISensorInstance* instance = GetSensorInstance();
  vdma = new RecordingThread(instance != nullptr ? instance->GetServiceProvider() : nullptr,
                             ThreadType::VDMA);
  if (vdma == nullptr || vdma->StartThread() == nullptr || !vdma->WaitThreadStarted(10000)) return false;
  // Set last, so the device getters give null until the thread is running. After a failed start
  // the thread object stays in vdma and the destructor deletes it.
  m_bOpen = true;
  return true;
}

bool SimCamera::Manual_Control(unsigned short a, unsigned short b) {
  m_Board.cameraCalls.push_back(Call("Manual_Control", a, b));
  return true;
}
uint32_t SimCamera::GetNumRows() const { return m_Board.rows; }
uint32_t SimCamera::GetNumCols() const { return m_Board.cols; }
bool SimCamera::Set_Boresight(unsigned short x, unsigned short y) {
  m_Board.cameraCalls.push_back(Call("Set_Boresight", x, y));
  return true;
}

bool SimLED::User_Red(bool on) {
  m_Board.ledCalls.push_back(Call("User_Red", on));
  return true;
}
bool SimLED::User_Green(bool on) {
  m_Board.ledCalls.push_back(Call("User_Green", on));
  return true;
}

// The data is not stored. The call is recorded even when it returns false; a length equal to the
// size of DSM_Cal_Data still passes.
bool SimEEPROM::Set_Cal(char* data, unsigned int length) {
  m_Board.eepromCalls.push_back(Call("Set_Cal", long(length)));
  return data != nullptr && length <= sizeof m_Board.dsm.DSM_Cal_Data;
}
bool SimEEPROM::Set_DPI(unsigned short dpi) {
  m_Board.eepromCalls.push_back(Call("Set_DPI", dpi));
  return true;
}
bool SimEEPROM::Set_MfgState(unsigned short state) {
  m_Board.eepromCalls.push_back(Call("Set_MfgState", state));
  return true;
}
bool SimEEPROM::Set_Boresight(unsigned short first, unsigned short second) {
  m_Board.eepromCalls.push_back(Call("Set_Boresight", first, second));
  return true;
}
bool SimEEPROM::Set_TagData(char* data, unsigned short length) {
  // The length is kept in one byte, so 255 is the upper limit; 256 would be stored as 0.
  if (data == nullptr || length == 0 || length > 255) return false;
  m_Board.dsm.DSM_Tag_Length = static_cast<uint8_t>(length);
  // Clearing first keeps a short tag from being followed by the tail of a longer earlier one: "XY"
  // after "ABCDE" leaves no "CDE" behind.
  std::memset(m_Board.dsm.DSM_Tag_Data, 0, sizeof m_Board.dsm.DSM_Tag_Data);
  std::memcpy(m_Board.dsm.DSM_Tag_Data, data, length);
  return true;
}
// On success the caller owns the buffer and must release it with free(). One zero byte beyond the
// length ends the tag as a C string, so an empty tag still gives a valid one-byte buffer and true.
bool SimEEPROM::Get_TagData(char** data, unsigned short& length) {
  if (data == nullptr || m_Board.tagReadFails) return false;
  length = m_Board.dsm.DSM_Tag_Length;
  *data = static_cast<char*>(std::calloc(length + 1u, 1));
  if (*data == nullptr) return false;
  std::memcpy(*data, m_Board.dsm.DSM_Tag_Data, length);
  return true;
}
DSM_EEPROM_Calibration* SimEEPROM::GetDSMSettings() { return &m_Board.dsm; }
EEPROM_Calibration* SimEEPROM::GetPDSettings() { return &m_Board.pd; }
bool SimEEPROM::SetPDSettings(EEPROM_Calibration* record) {
  if (record == nullptr) return false;
  m_Board.pd = *record;
  return true;
}
// Unlike SetPDSettings(), this appends to writtenDSM and leaves dsm alone, so GetDSMSettings()
// goes on returning the earlier contents.
bool SimEEPROM::SetDSMSettings(DSM_EEPROM_Calibration* record) {
  if (record == nullptr) return false;
  m_Board.writtenDSM.push_back(*record);
  return true;
}

// The pin is ignored and each read gives 0, whatever was written before. Reads are not recorded.
bool SimGPIO::Read(unsigned char, unsigned char* value) {
  if (value != nullptr) *value = 0;
  return true;
}
bool SimGPIO::Write(unsigned char pin, bool level) {
  m_Board.gpioWrites.emplace_back(pin, level);
  return true;
}

bool SimVEND::Get_SPT_Revision(unsigned int* revision) {
  if (revision == nullptr) return false;
  *revision = m_Board.revision;
  return true;
}

// ---- SA board

SimFrame::SimFrame(uint32_t width, uint32_t height, uint32_t index)
    : m_nWidth(width), m_nHeight(height), m_nIndex(index), m_Pixels(size_t(width) * height) {
  // The pattern tells both pixels and frames apart, wrapping at 256: pixel 40 of frame 1 is 40 * 7
  // + 1 = 281, stored as 25.
  for (size_t i = 0; i < m_Pixels.size(); ++i) m_Pixels[i] = static_cast<unsigned char>(i * 7 + index);
}

SimStreamBSP::SimStreamBSP(ISensorInstance* instance, short type)
    : m_pInstance(instance), m_nType(type), m_nRevision(g_Next.revision),
      m_bFailInitialize(g_Next.initializeFails) {
  memory.image = g_Next.image;
  uint32_t index = 0;
  // Frames are numbered from 0 in the order of the setup list, so a frame's number is also its
  // position in m_Frames.
  for (const auto& f : g_Next.frames) m_Frames.emplace_back(new SimFrame(f.first, f.second, index++));
}

SimStreamBSP::~SimStreamBSP() = default;

bool SimStreamBSP::Initialize(Configuration*) { return !m_bFailInitialize; }

uint32_t SimStreamBSP::SetLED(unsigned char state) {
  ledStates.push_back(state);
  return 0;
}

uint32_t SimStreamBSP::SetEEPROM(const EEPROM_Complete_Format_Type& image) {
  // A forced failure returns before anything changes: neither writtenImages nor memory sees the
  // image.
  if (setEEPROMResult != 0) return setEEPROMResult;
  writtenImages.push_back(image);
  memory.image = image;
  return 0;
}

// Time comes from the instance's service provider, so it follows whatever clock that provider
// supplies. Without an instance or a provider, both timer calls give 0.
uint32_t SimStreamBSP::Timer_Start() {
  IXServiceProvider* p = m_pInstance != nullptr ? m_pInstance->GetServiceProvider() : nullptr;
  return p != nullptr ? p->GetTime() : 0;
}

uint32_t SimStreamBSP::Timer_Stop(unsigned int start) {
  IXServiceProvider* p = m_pInstance != nullptr ? m_pInstance->GetServiceProvider() : nullptr;
  return p != nullptr ? p->GetDurationMS(start) : 0;
}

std::vector<IImage*> SimStreamBSP::Get_Acq_Frames() const {
  std::vector<IImage*> out;
  for (const auto& f : m_Frames) out.push_back(f.get());
  return out;
}

// With three frames, index 2 gives the last one and index 3 gives null.
IImage* SimStreamBSP::Get_Acq_Frame(uint32_t index) const {
  return index < m_Frames.size() ? m_Frames[index].get() : nullptr;
}

}  // namespace simboard
