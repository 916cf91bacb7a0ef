/*
 * Switches illumination, user LEDs, camera supply and two output lines by vendor requests. The K70
 * side edits a register copy under a lock and sends it whole, while the R70 side writes one
 * complete expander byte for each state. LED_Control turns a request code into a recorded state,
 * switches the hardware, then hands the state to the DMA thread. Init of the LED objects must come
 * first, since until then the vendor pointer is null and the sends return false.
 */
#include "engine/usb/BoardLED.h"

#include <vector>

#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/usb/EEPROMRecords.h"
#include "engine/usb/VDMAThread.h"

namespace {

IXServiceProvider* ProviderOf(IBSP* bsp) {
  ISensorInstance* instance = bsp != nullptr ? bsp->GetSensorInstance() : nullptr;
  return instance != nullptr ? instance->GetServiceProvider() : nullptr;
}

// Without a provider there is no wait at all, and the power sequences run straight on.
void Sleep(IXServiceProvider* provider, uint32_t ms) {
  if (provider != nullptr) provider->Sleep(ms);
}

// The K70 register's illumination codes (bits 0-2).
constexpr uint8_t kCodeMask = 0xF8;
constexpr uint8_t kCodeTIR = 0;
constexpr uint8_t kCodeState1 = 1;
// The codes of states 2 and 3 are crossed: state 3 sends 2 and state 2 sends 3.
constexpr uint8_t kCodeState3 = 2;
constexpr uint8_t kCodeState2 = 3;
constexpr uint8_t kCodePD = 4;
constexpr uint8_t kCodeOff = 7;
// The user bits lie inside kCodeMask, so a change of illumination code keeps them.
constexpr uint8_t kUserRed = 0x08;
constexpr uint8_t kUserGreen = 0x10;

// The value travels in the first of three bytes. K70LED and BoardGPIO each send their own copy
// through here, so the value sent last is the one that stands.
bool SendRegister(IVEND* vend, uint8_t value) {
  unsigned char block[3] = {value, 0, 0};
  return vend != nullptr && vend->XI_LED_Write(3, block);
}

// The recorded state of each code, and whether the code has an action at all.
bool RecordedState(unsigned int code, bool r70, _SENSOR_LED_TYPE& state) {
  // The alternative codes 0 and 1 are recorded as states 10 and 11, and off (4) as none (14); 14
  // itself is refused as a request. The last four cases fill state even when they return false for
  // the R70 board, so callers must test the result first.
  switch (code) {
    case SENSOR_LED_STATE_1_ALT: state = SENSOR_LED_STATE_1; return true;
    case SENSOR_LED_STATE_2_ALT: state = SENSOR_LED_STATE_2; return true;
    case SENSOR_LED_PD: state = SENSOR_LED_PD; return true;
    case SENSOR_LED_OFF: state = SENSOR_LED_NONE; return true;
    case SENSOR_LED_STATE_1: state = SENSOR_LED_STATE_1; return !r70;
    case SENSOR_LED_STATE_2: state = SENSOR_LED_STATE_2; return !r70;
    case SENSOR_LED_STATE_3: state = SENSOR_LED_STATE_3; return !r70;
    case SENSOR_LED_TIR: state = SENSOR_LED_TIR; return !r70;
    default: return false;
  }
}

}  // namespace

// The steps run in order and the first failure ends them, with nothing switched back. Register 1
// at 0x70 is also the one R70LED::Output writes, so power-up replaces the LED output set before.
bool CameraPowerOn(IBSP* bsp, IVEND* vend, IXServiceProvider* provider) {
  if (vend == nullptr) return false;
  // Port A bit 1 is the camera supply; the port requests report nothing worth checking.
  vend->PORT_Config(0xFF);
  // 0xC2 is 0xC0 with bit 1 set; Camera_Power_Off writes 0xC0 and so clears just that bit.
  vend->PORTA_Write(0xC2);
  // Expander: output port, polarity and configuration (all outputs).
  if (!vend->TWI_Write(0x70, 0, 0x01) || !vend->TWI_Write(0x70, 1, 0x80) || !vend->TWI_Write(0x70, 2, 0x00) ||
      !vend->TWI_Write(0x70, 3, 0x00)) {
    return false;
  }
  // The DSM EEPROM must answer; its content is not needed here.
  std::vector<unsigned char> scratch(sizeof(DSM_EEPROM_Calibration));
  if (!vend->EEPROM_Read(0, static_cast<unsigned short>(scratch.size()), scratch.data())) return false;
  ICamera* camera = bsp != nullptr ? bsp->GetCamera() : nullptr;
  if (camera == nullptr || !camera->Camera_Detect()) return false;
  Sleep(provider, 100);
  return true;
}

// ---- K70

bool K70LED::Init() {
  // The cast gives null when the board has no thread or one of another type; the LEDs still switch
  // then, and only the hand-over is skipped.
  m_pDMAThread = m_pBSP != nullptr ? dynamic_cast<VDMAThread*>(m_pBSP->GetDMAThread()) : nullptr;
  m_pVEND = m_pBSP != nullptr ? m_pBSP->GetVEND() : nullptr;
  m_pServiceProvider = ProviderOf(m_pBSP);
  return true;
}

// Gives the last value requested, which is not read back from the board.
uint8_t K70LED::Register() const {
  std::lock_guard<std::mutex> hold(m_Lock);
  return m_LEDState;
}

// With 0x0F stored (off, red on), PD_Enable keeps 0x08 and sets 4, giving 0x0C. Sending under the
// lock keeps the order of the writes equal to the order of the changes.
bool K70LED::Update(uint8_t keep, uint8_t set) {
  std::lock_guard<std::mutex> hold(m_Lock);
  // The copy follows the request even when the transfer fails, as the sensor may have taken it.
  m_LEDState = static_cast<uint8_t>((m_LEDState & keep) | set);
  return SendRegister(m_pVEND, m_LEDState);
}

// Off sets all three code bits, so there is nothing to mask out first: 0x0C becomes 0x0F and the
// user bits stay.
bool K70LED::Off() { return Update(0xFF, kCodeOff); }
bool K70LED::PD_Enable() { return Update(kCodeMask, kCodePD); }
bool K70LED::State_1_Enable() { return Update(kCodeMask, kCodeState1); }
bool K70LED::State_2_Enable() { return Update(kCodeMask, kCodeState2); }
bool K70LED::State_3_Enable() { return Update(kCodeMask, kCodeState3); }
bool K70LED::TIR() { return Update(kCodeMask, kCodeTIR); }
bool K70LED::User_Red(bool on) { return Update(static_cast<uint8_t>(~kUserRed), on ? kUserRed : 0); }
bool K70LED::User_Green(bool on) { return Update(static_cast<uint8_t>(~kUserGreen), on ? kUserGreen : 0); }

// Sends nothing to the board and ignores the flag; the state only goes to the DMA thread, and the
// result is true even without one.
bool K70LED::User_LED(int state, bool) {
  if (m_pDMAThread != nullptr) m_pDMAThread->Enable_LED_State(static_cast<_SENSOR_LED_TYPE>(state));
  return true;
}

bool K70LED::LED_Control(unsigned int code) {
  _SENSOR_LED_TYPE state = SENSOR_LED_NONE;
  if (!RecordedState(code, false, state)) return false;
  bool ok = false;
  switch (state) {
    case SENSOR_LED_STATE_1: ok = State_1_Enable(); break;
    case SENSOR_LED_STATE_2: ok = State_2_Enable(); break;
    case SENSOR_LED_PD: ok = PD_Enable(); break;
    case SENSOR_LED_STATE_3: ok = State_3_Enable(); break;
    case SENSOR_LED_TIR: ok = TIR(); break;
    // Only the off code gets here, recorded as none. The stream is stopped whether or not the
    // register write succeeded.
    default:
      ok = Off();
      if (m_pDMAThread != nullptr) m_pDMAThread->Enable_Video_Stream(false);
      break;
  }
  // The state is handed on either way: the sensor may have switched.
  if (m_pDMAThread != nullptr) m_pDMAThread->Set_LED_State(state);
  return ok;
}

bool K70LED::Camera_Power_On() { return CameraPowerOn(m_pBSP, m_pVEND, m_pServiceProvider); }

bool K70LED::Camera_Power_Off() {
  const bool ok = m_pVEND != nullptr && m_pVEND->PORTA_Write(0xC0);
  // The pause follows a failed write too; the result is that of the write alone.
  Sleep(m_pServiceProvider, 100);
  return ok;
}

bool K70LED::Camera_Reset() {
  // A failed power-off ends the reset, so the power-up sequence never runs on a supply that was
  // not reported off.
  if (!Camera_Power_Off()) return false;
  return Camera_Power_On();
}

// ---- R70

bool R70LED::Init() {
  m_pVEND = m_pBSP != nullptr ? m_pBSP->GetVEND() : nullptr;
  m_pServiceProvider = ProviderOf(m_pBSP);
  // The address is 0 until this runs, so Init must come before any LED output.
  m_ExpanderAddress = kExpander;
  return true;
}

// Each write replaces the whole output byte, so unlike the K70 register it needs no stored copy or
// lock.
bool R70LED::Output(uint8_t value) { return m_pVEND != nullptr && m_pVEND->TWI_Write(m_ExpanderAddress, 1, value); }

bool R70LED::Off() { return Output(kOutputOff); }
bool R70LED::PD_Enable() { return Output(kOutputPD); }
bool R70LED::State_1_Enable() { return Output(kOutputState1); }
bool R70LED::State_2_Enable() { return Output(kOutputState2); }

bool R70LED::LED_Control(unsigned int code) {
  _SENSOR_LED_TYPE state = SENSOR_LED_NONE;
  if (!RecordedState(code, true, state)) return false;
  bool ok = false;
  switch (state) {
    case SENSOR_LED_STATE_1: ok = State_1_Enable(); break;
    case SENSOR_LED_STATE_2: ok = State_2_Enable(); break;
    case SENSOR_LED_PD: ok = PD_Enable(); break;
    default: {
      ok = Off();
      // Here off stops the camera's video directly, where the K70 board stops the stream through
      // its DMA thread.
      ICamera* camera = m_pBSP != nullptr ? m_pBSP->GetCamera() : nullptr;
      if (camera != nullptr) camera->Video_Off();
      break;
    }
  }
  // Looked up at each call, not bound in Init; the state is passed on even when the write failed.
  auto* thread = m_pBSP != nullptr ? dynamic_cast<VDMAThread*>(m_pBSP->GetDMAThread()) : nullptr;
  if (thread != nullptr) thread->Set_LED_State(state);
  return ok;
}

bool R70LED::Camera_Power_On() { return CameraPowerOn(m_pBSP, m_pVEND, m_pServiceProvider); }

bool R70LED::Camera_Power_Off() {
  const bool ok = m_pVEND != nullptr && m_pVEND->PORTA_Write(0xC0);
  Sleep(m_pServiceProvider, 100);
  return ok;
}

bool R70LED::Camera_Reset() {
  if (!Camera_Power_Off()) return false;
  return Camera_Power_On();
}

// ---- GPIO

bool BoardGPIO::Init() {
  std::lock_guard<std::mutex> hold(m_Lock);
  m_GPIOState = 0;
  return true;
}

uint8_t BoardGPIO::State() const {
  std::lock_guard<std::mutex> hold(m_Lock);
  return m_GPIOState;
}

bool BoardGPIO::Write(unsigned char line, bool level) {
  uint8_t bit = 0;
  switch (line) {
    case 1: bit = 0x08; break;
    case 2: bit = 0x10; break;
    // These lines return before the lock, leaving the copy and the board untouched.
    case 4: case 8: case 16: case 32: return true;
    default: return false;
  }
  std::lock_guard<std::mutex> hold(m_Lock);
  // Active low: a high level clears the bit.
  m_GPIOState = level ? static_cast<uint8_t>(m_GPIOState & ~bit) : static_cast<uint8_t>(m_GPIOState | bit);
  return SendRegister(m_pBSP != nullptr ? m_pBSP->GetVEND() : nullptr, m_GPIOState);
}
