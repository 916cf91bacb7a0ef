#include "engine/usb/SAController.h"

#include <libusb-1.0/libusb.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "engine/usb/FX2Memory.h"
#include "engine/usb/USBConsole.h"

namespace saframes {

namespace {

constexpr int kPacketBytes = _CONTROL_PACKET_TYPE::kSize;
constexpr unsigned kChunk = 54;
constexpr uint8_t kKeyCommand = 0x34;

void PutBE16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

}  // namespace

unsigned short EventOfState(uint32_t state) {
  static const unsigned short kEvents[15] = {16, 13, 10, 10, 17, 19, 20, 18, 18, 20, 29, 24, 30, 31, 128};
  return state < 15 ? kEvents[state] : 128;
}

template <class Line>
SACtrlCommon<Line>::SACtrlCommon(IXServiceProvider* provider)
    : BaseThread(provider, ThreadType::None), m_pServiceProvider(provider) {}

template <class Line>
SACtrlCommon<Line>::~SACtrlCommon() {
  StopThread();
}

template <class Line>
void SACtrlCommon<Line>::AttachDevice(CCyUSBDevice* device) {
  m_pDevice = device;
  m_pBulkEndPoint = device != nullptr ? device->BulkInEndPt : nullptr;
}

template <class Line>
void SACtrlCommon<Line>::SetCtrlState(Ctrl_State state) {
  m_StateLock.Acquire();
  m_CtrlState.store(state);
  m_StateLock.Release();
}

template <class Line>
Ctrl_State SACtrlCommon<Line>::GetCtrlState() {
  m_StateLock.Acquire();
  const Ctrl_State s = static_cast<Ctrl_State>(m_CtrlState.load());
  m_StateLock.Release();
  return s;
}

template <class Line>
bool SACtrlCommon<Line>::IsSystemIdle() const {
  const uint32_t s = m_CtrlState.load();
  return s == 2 || s == 3 || s >= 6;
}

template <class Line>
bool SACtrlCommon<Line>::Marshal_Callback(ISIACallback* callback, Ctrl_State state) {
  if (callback == nullptr) return false;
  return callback->cbEventOccured(EventOfState(state), nullptr);
}

template <class Line>
bool SACtrlCommon<Line>::CtrlEP_Write(const _CONTROL_PACKET_TYPE* packet) {
  if (m_pDevice == nullptr || m_pDevice->ControlEndPt == nullptr || packet == nullptr) return false;
  unsigned char wire[kPacketBytes];
  packet->Encode(wire);
  bool ok = false;
  for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    unsigned char copy[kPacketBytes];
    std::memcpy(copy, wire, sizeof copy);
    int length = kPacketBytes;
    ok = m_pDevice->ControlEndPt->Write(copy, length) && length == kPacketBytes;
    if (!ok && !kK70) usbconsole::Out("\nControl Endpoint Write FAIL.");
  }
  if (kK70 && m_bTrace) {
    // The key packet is traced with its key bytes masked: keys are never printed.
    const bool key = wire[1] == kKeyCommand;
    char line[8 + 16 * 3 + 1];
    int at = std::snprintf(line, sizeof line, "\nTX:\t");
    for (int i = 0; i < 16; ++i)
      at += std::snprintf(line + at, sizeof line - at, key && i >= 10 ? " **" : " %02X", wire[i]);
    usbconsole::Out("%s", line);
    std::fflush(stdout);
  }
  return ok;
}

template <class Line>
bool SACtrlCommon<Line>::CtrlEP_Read(unsigned char* reply) {
  if (m_pDevice == nullptr || m_pDevice->ControlEndPt == nullptr || reply == nullptr) return false;
  unsigned char wire[kPacketBytes] = {};
  int length = kPacketBytes;
  const bool ok = m_pDevice->ControlEndPt->Read(wire, length) && length == kPacketBytes;
  if (ok) std::memcpy(reply, wire, sizeof wire);
  if (kK70 && m_bTrace) {
    char line[8 + 16 * 3 + 1];
    int at = std::snprintf(line, sizeof line, "\nRX:\t");
    for (int i = 0; i < 16; ++i) at += std::snprintf(line + at, sizeof line - at, " %02X", wire[i]);
    usbconsole::Out("%s", line);
    std::fflush(stdout);
  }
  return ok;
}

template <class Line>
bool SACtrlCommon<Line>::EEPROM_Transfer(bool write, unsigned short address, unsigned short length,
                                         unsigned char* data) {
  m_Packet.Clear();
  if (static_cast<uint32_t>(address) + length > kEEPROMLimit) return false;
  if (data == nullptr && length > 0) return false;
  auto exchange = [&](unsigned n, unsigned at, unsigned pos) {
    m_Packet.command = write ? 0x2D : 0x2E;
    m_Packet.device = 0x51;
    m_Packet.reg = 0;
    m_Packet.address = static_cast<uint16_t>(at);
    m_Packet.length = static_cast<uint8_t>(n);
    if (write) {
      std::memcpy(m_Packet.block, data + pos, n);
      return CtrlEP_Write(&m_Packet);
    }
    if (!CtrlEP_Write(&m_Packet)) return false;
    unsigned char reply[kPacketBytes] = {};
    if (!CtrlEP_Read(reply)) return false;
    std::memcpy(data + pos, reply, n);
    return true;
  };
  unsigned at = address, pos = 0;
  for (unsigned i = 0; i < length / kChunk; ++i, at += kChunk, pos += kChunk)
    if (!exchange(kChunk, at, pos)) return false;
  const unsigned rest = length % kChunk;
  return rest == 0 || exchange(rest, at, pos);
}

template <class Line>
bool SACtrlCommon<Line>::EEPROM_Read(unsigned short address, unsigned short length, unsigned char* data) {
  return EEPROM_Transfer(false, address, length, data);
}

template <class Line>
bool SACtrlCommon<Line>::Device_Ctrl_Get_EEPROM(EEPROM_Complete_Format_Type* image) {
  if (image == nullptr) return false;
  unsigned char bytes[sizeof(EEPROM_Complete_Format_Type)];
  if (!EEPROM_Read(0, sizeof bytes, bytes)) return false;
  std::memcpy(image, bytes, sizeof bytes);
  return true;
}

template <class Line>
bool SACtrlCommon<Line>::Acq_Step_Write(const Acq_Step* step) {
  if (step == nullptr) return false;
  _CONTROL_PACKET_TYPE p;
  p.command = 0x72;
  p.length = 16;
  // Big-endian on the wire, field by field.
  PutBE16(p.block + 0, step->StepIndex);
  PutBE16(p.block + 2, step->Gain);
  PutBE16(p.block + 4, step->Param1);
  PutBE16(p.block + 6, step->Param2);
  PutBE16(p.block + 8, static_cast<uint16_t>(step->LEDState >> 16));
  PutBE16(p.block + 10, static_cast<uint16_t>(step->LEDState));
  p.block[12] = step->Option1;
  p.block[13] = step->Option2;
  p.block[14] = step->HalfSize;
  p.block[15] = step->Option3;
  if (!CtrlEP_Write(&p)) return false;
  if (kK70) return true;
  unsigned char reply[kPacketBytes];
  return CtrlEP_Read(reply);
}

template <class Line>
bool SACtrlCommon<Line>::UploadSATable(AcqTable table) {
  if (table.empty() || table.back().LEDState != kAcqLastStep) return false;
  for (const Acq_Step& s : table)
    if (!Acq_Step_Write(&s)) return false;
  m_SATable.Set_Acq_Sequence(table);
  if (!kK70) StopStreaming();
  return true;
}

template <class Line>
bool SACtrlCommon<Line>::Acquire(unsigned int step) {
  _CONTROL_PACKET_TYPE p;
  p.command = 0x73;
  p.block[0] = static_cast<uint8_t>(step);
  return CtrlEP_Write(&p);
}

template <class Line>
bool SACtrlCommon<Line>::StopStreaming() {
  const uint32_t n = m_SATable.GetNumberOfSteps();
  return Acquire(n == 0 ? 0xFF : n - 1);
}

template class SACtrlCommon<R50Line>;
template class SACtrlCommon<K70SALine>;

}  // namespace saframes

// ---------------------------------------------------------------- R50

namespace {

void RealSleep(unsigned ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void (*g_RebootSleep)(unsigned) = RealSleep;

}  // namespace

void BSPCypressCtrl::SetSleepForTest(void (*sleep)(unsigned)) { g_RebootSleep = sleep != nullptr ? sleep : RealSleep; }

bool BSPCypressCtrl::EEPROM_Write(unsigned short address, unsigned short length, unsigned char* data) {
  return EEPROM_Transfer(true, address, length, data);
}

bool BSPCypressCtrl::Device_Ctrl_Set_EEPROM(const EEPROM_Complete_Format_Type* image) {
  if (image == nullptr) return false;
  unsigned char bytes[sizeof(EEPROM_Complete_Format_Type)];
  std::memcpy(bytes, image, sizeof bytes);
  return EEPROM_Write(0, sizeof bytes, bytes);
}

bool BSPCypressCtrl::GetRevision(unsigned int& revision) {
  _CONTROL_PACKET_TYPE p;
  p.command = 0x36;
  unsigned char reply[64] = {};
  if (!CtrlEP_Write(&p) || !CtrlEP_Read(reply)) return false;
  // The reply has no terminator of its own: parse a terminated copy.
  char text[65];
  std::memcpy(text, reply, 64);
  text[64] = '\0';
  unsigned value = 0;
  if (std::sscanf(text, "%*s %u", &value) != 1) return false;
  revision = value;
  return true;
}

bool BSPCypressCtrl::RebootDevice() {
  libusb_device_handle* h = m_pDevice != nullptr ? m_pDevice->Handle() : nullptr;
  auto cpu = [&](unsigned char value) {
    return h != nullptr && libusb_control_transfer(h, fx2::kFirmwareLoadWriteType, fx2::kFirmwareLoadRequest,
                                                   fx2::kCpuControlRegister, 0, &value, 1, 1000) == 1;
  };
  if (!cpu(1)) {
    usbconsole::Err("Reset Processor: ControlEndPt::Write failed\n");
    return false;
  }
  g_RebootSleep(100);
  if (!cpu(0)) {
    usbconsole::Err("Release from Reset: ControlEndPt::Write failed\n");
    return false;
  }
  m_pDevice->ReConnect();
  g_RebootSleep(100);
  return true;
}

bool BSPCypressCtrl::Camera_PORT_Write(unsigned char command, unsigned char value) {
  _CONTROL_PACKET_TYPE p;
  p.command = command;
  p.data = value;
  return CtrlEP_Write(&p);
}

bool BSPCypressCtrl::Camera_TX_Ctrl_Packet(unsigned char reg, unsigned char value) {
  m_Packet.Clear();
  m_Packet.command = 0x2F;
  m_Packet.device = 0x42;
  m_Packet.reg = reg;
  m_Packet.length = 0x40;
  m_Packet.data = value;
  m_Packet.width = 1;
  return CtrlEP_Write(&m_Packet);
}

bool BSPCypressCtrl::SetLED(unsigned char state) {
  static const unsigned char kPortD[6] = {0x89, 0x8A, 0x8A, 0x8C, 0x80, 0xA8};
  if (state > 5) return false;
  return Camera_PORT_Write(0x29, kPortD[state]);
}

bool BSPCypressCtrl::CameraPower(bool on) { return Camera_PORT_Write(0x29, on ? 0x80 : 0xC0); }

bool BSPCypressCtrl::SetBoresight(unsigned short x, unsigned short y) {
  return Camera_TX_Ctrl_Packet(0x17, static_cast<unsigned char>(y)) &&
         Camera_TX_Ctrl_Packet(0x19, static_cast<unsigned char>(x));
}
