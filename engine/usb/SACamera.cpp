// Camera programming of the SA lines: the R50 camera's register list over TWI, and the K70
// SA imager's power-up, register list with read-back, window, exposure, key and boresight.
#include <cstring>
#include <utility>
#include <vector>

#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/usb/FrameKeys.h"
#include "engine/usb/SAController.h"
#include "engine/usb/USBConsole.h"

// ---------------------------------------------------------------- R50

bool BSPCypressCtrl::InitCamera() {
  Camera_PORT_Write(0x33, 0x7F);
  Camera_PORT_Write(0x27, 0xC2);
  m_pServiceProvider->Sleep(50);
  if (!Camera_TX_Ctrl_Packet(0x12, 0x80)) return false;
  // Wait after the 0x80 write to register 0x12, before the list is loaded.
  m_pServiceProvider->Sleep(250);
  static const unsigned char kList[][2] = {{0x00, 0x70}, {0x08, 0x01}, {0x09, 0x00}, {0x10, 0xD0}, {0x11, 0x00},
                                           {0x0D, 0x61}, {0x12, 0x11}, {0x15, 0x00}, {0x67, 0x03}, {0x0E, 0x00},
                                           {0x4D, 0x50}, {0x24, 0x80}, {0x25, 0x80}, {0x26, 0xA6}};
  // The list has no closing entry, so the loop ends with the array. An entry with 0xFF as register
  // or value would end it early and count as success.
  for (const auto& r : kList) {
    if (r[0] == 0xFF || r[1] == 0xFF) break;
    if (!Camera_TX_Ctrl_Packet(r[0], r[1])) {
      if (IQNLogger* log = m_pServiceProvider->GetLogger())
        log->Log_String(QNLoggerError, "BSPCypressCtrl", "InitCamera -- Camera_TX_Ctrl_Packet Failed");
      return false;
    }
  }
  _CONTROL_PACKET_TYPE done;
  done.command = 0x80;
  if (!CtrlEP_Write(&done)) return false;
  // A device without a bulk-in endpoint fails here, which InitializeDevice reports as 4.
  m_pBulkEndPoint = m_pDevice->BulkInEndPt;
  if (m_pBulkEndPoint == nullptr) return false;
  if (!Camera_TX_Ctrl_Packet(0x17, 0x26) || !Camera_TX_Ctrl_Packet(0x19, 0x07) || !Camera_TX_Ctrl_Packet(0x13, 0xC0))
    return false;
  m_pBulkEndPoint->SetXferSize(0x40000);
  return true;
}

// ---------------------------------------------------------------- K70 SA

namespace K70NS {

void BSPCypressCtrl::Log(uint32_t level, const char* text) {
  LogThrough(m_pServiceProvider, level, "BSPCypressCtrl", text);
}

bool BSPCypressCtrl::Port(unsigned char command, unsigned char value) {
  _CONTROL_PACKET_TYPE p;
  p.command = command;
  p.data = value;
  return CtrlEP_Write(&p);
}

bool BSPCypressCtrl::Cam_Power(bool on) {
  PORT_Config(0xFF);
  if (on) {
    PORTD_Write(0x03);
    PORTA_Write(0x08);
  } else {
    PORTD_Write(0x00);
    PORTA_Write(0x0A);
  }
  return true;
}

// The register number is cut to 8 bits. A two-byte value travels high byte first: 904 is 0x0388,
// so data is 0x03 and dataLow 0x88. Other widths are refused before anything is sent.
bool BSPCypressCtrl::I2C_Write(unsigned char device, unsigned short reg, unsigned short value, unsigned char width) {
  if (width != 1 && width != 2) return false;
  _CONTROL_PACKET_TYPE p;
  p.command = 0x2B;
  p.device = device;
  p.reg = static_cast<uint8_t>(reg);
  p.length = 0x40;
  p.width = width;
  if (width == 1) {
    p.data = static_cast<uint8_t>(value);
  } else {
    p.data = static_cast<uint8_t>(value >> 8);
    p.dataLow = static_cast<uint8_t>(value);
  }
  return CtrlEP_Write(&p);
}

// Sends the read request, then fetches the reply into m_Reply, where a two-byte value stands high
// byte first: 0x03, 0x88 gives 904. The caller's value changes on success alone.
bool BSPCypressCtrl::I2C_Read(unsigned char device, unsigned short reg, unsigned short& value, unsigned char width) {
  std::memset(m_Reply, 0, sizeof m_Reply);
  _CONTROL_PACKET_TYPE p;
  p.command = 0x2C;
  p.device = device;
  p.reg = static_cast<uint8_t>(reg);
  p.width = width;
  if (!CtrlEP_Write(&p) || !CtrlEP_Read(m_Reply)) return false;
  value = width == 1 ? m_Reply[0] : static_cast<unsigned short>(m_Reply[0] * 256 + m_Reply[1]);
  return true;
}

bool BSPCypressCtrl::XI_Write(unsigned char length, unsigned char* data) {
  // The bound keeps the copy inside the packet's block; null data is accepted for length 0.
  if (length > _CONTROL_PACKET_TYPE::kBlockSize || (data == nullptr && length > 0)) return false;
  _CONTROL_PACKET_TYPE p;
  p.command = 0x34;
  if (length > 0) std::memcpy(p.block, data, length);
  return CtrlEP_Write(&p);
}

// The key follows a zero byte, high byte first. m_Key changes after the write has succeeded, so it
// holds the last key that went out.
bool BSPCypressCtrl::SendKey(unsigned short key) {
  unsigned char block[3] = {0x00, static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
  if (!XI_Write(3, block)) return false;
  m_Key = key;
  return true;
}

// Turns automatic control off first, then sets exposure (1 to 480) and gain (16 to 64). The steps
// are not undone: a gain of 70 fails the call with automatic control off and the new exposure
// already written.
bool BSPCypressCtrl::Manual_Control(unsigned short exposure, unsigned short gain) {
  Log(QNLoggerTrace, "R89Camera::Manual_Control -- <START> --");
  if (!Imager(175, 0)) {
    Log(QNLoggerError, "R89Camera::Manual_Control -- TWI_Write Failed (Turn AEC/AGC OFF)");
    return false;
  }
  if (exposure < 1 || exposure > 480) {
    Log(QNLoggerError, "R89Camera::Manual_Control -- Invalid parameter (Exp)");
    return false;
  }
  if (!Imager(11, exposure)) {
    Log(QNLoggerError, "R89Camera::Manual_Control -- TWI_Write Failed (Exp)");
    return false;
  }
  if (gain < 16 || gain > 64) {
    // Reported as a failure: the gain was not set.
    Log(QNLoggerError, "R89Camera::Manual_Control -- Invalid parameter (Gain)");
    return false;
  }
  if (!Imager(53, gain)) {
    Log(QNLoggerError, "R89Camera::Manual_Control -- TWI_Write Failed (Gain)");
    return false;
  }
  return true;
}

bool BSPCypressCtrl::EnableAECAGC(bool enable, int maxGain, bool) {
  Log(QNLoggerTrace, "K89Camera::EnableAECAGC -- <START> -- ");
  // Switching off means going to the stored manual exposure and gain; maxGain is not looked at on
  // this path.
  if (!enable) return Manual_Control(m_ManualExposure, m_ManualGain);
  if (maxGain < 16 || maxGain > 64) {
    Log(QNLoggerError, "K89Camera::EnableAECAGC -- Invalid parameter (maxgain)");
    return false;
  }
  // Register 53 holds the gain in manual mode and the gain ceiling in automatic mode, so each mode
  // writes it anew. The limits go in before register 175 turns automatic control on.
  if (!Imager(53, static_cast<unsigned short>(maxGain))) {
    Log(QNLoggerError, "K89Camera::EnableAECAGC -- I2C_Write Failed (Set Max Gain)");
    return false;
  }
  if (!Imager(189, 800)) {
    Log(QNLoggerError, "K89Camera::EnableAECAGC -- I2C_Write Failed (Max Lines Exposure)");
    return false;
  }
  if (!Imager(175, 1)) {
    Log(QNLoggerError, "K89Camera::EnableAECAGC -- I2C_Write Failed (AGC ON, AEC ON)");
    return false;
  }
  return true;
}

bool BSPCypressCtrl::Set_ImageSize(unsigned int rows, unsigned int columns) {
  if (rows != 0 && rows <= m_MaxRows && !Imager(3, static_cast<unsigned short>(rows))) return false;
  if (columns == 0 || columns > m_MaxColumns) return false;
  return Imager(4, static_cast<unsigned short>(columns));
}

bool BSPCypressCtrl::WriteWindow() {
  // Window edges around the array centre, shifted by the offsets. With 752 columns, a width of 320
  // and an offset of 1 the column edges are 376 - 160 - 1 = 215 and 376 - 1 + 160 = 535.
  // InitCamera builds the same four values for its list, so change both together.
  const unsigned short w[4] = {
      static_cast<unsigned short>(m_MaxColumns / 2 - m_WindowWidth / 2 - m_WindowColumnOffset),
      static_cast<unsigned short>(m_MaxColumns / 2 - m_WindowColumnOffset + m_WindowWidth / 2),
      static_cast<unsigned short>(m_MaxRows / 2 - m_WindowHeight / 2 - m_WindowRowOffset),
      static_cast<unsigned short>(m_MaxRows / 2 - m_WindowRowOffset + m_WindowHeight / 2)};
  const unsigned short regs[4] = {155, 156, 161, 162};
  for (int i = 0; i < 4; ++i)
    if (!Imager(regs[i], w[i])) return false;
  return true;
}

// x is the row start and y the column start, as their limits show. x is written before y is
// checked, so a bad y fails with the new row start in place.
bool BSPCypressCtrl::SetBoresight(unsigned short x, unsigned short y) {
  if (x < 4 || x > m_MaxRows - m_Rows) return false;
  if (!Imager(2, x)) return false;
  if (y > m_MaxColumns - m_Columns) return false;
  // The column start is made odd: 8 becomes 9, and 7 stays.
  if (!Imager(1, static_cast<unsigned short>(y % 2 == 0 ? y + 1 : y))) return false;
  return WriteWindow();
}

// Sends a block filled with one byte value and expects the same 54 bytes back at offset 10 of the
// reply. The fill runs from 0 to 254 and starts over at pass 255. A count of 0 succeeds without
// any traffic.
bool BSPCypressCtrl::LoopBack(int count) {
  for (int i = 0; i < count; ++i) {
    _CONTROL_PACKET_TYPE p;
    std::memset(p.block, i % 255, sizeof p.block);
    p.command = 0x20;
    p.length = 54;
    if (!CtrlEP_Write(&p)) return false;
    std::memset(m_Reply, 0, sizeof m_Reply);
    if (!CtrlEP_Read(m_Reply) || std::memcmp(m_Reply + 10, p.block, 54) != 0) return false;
  }
  return true;
}

// FlushTransfers calls this on the K70 line before it starts the stream: fixed exposure and gain
// first, then the stream key. The 32 has no effect, since disabling uses the stored manual values.
void BSPCypressCtrl::PrepareFlush() {
  EnableAECAGC(false, 32, false);
  SendKey(framekeys::K70SAStreamKey());
}

bool BSPCypressCtrl::InitCamera() {
  usbconsole::Out("\n*** Before Power ***");
  if (!Cam_Power(true) || !I2C_Write(0x72, 3, 0, 1) || !I2C_Write(0x72, 1, 0, 1)) return false;
  usbconsole::Out("\n*** After Power ***");
  std::memset(m_DSM, 0, sizeof m_DSM);
  // While m_bTrace is set, each control packet prints a line. It is off for the EEPROM read and
  // for the register load with its read-back, which take many packets.
  m_bTrace = false;
  if (!EEPROM_Read(0, sizeof m_DSM, m_DSM)) return false;
  m_bTrace = true;
  // Without 0xC0 in the first byte, bytes 24 to 27 get defaults. This changes the copy in memory
  // and not the EEPROM.
  if (m_DSM[0] != 0xC0) {
    m_DSM[24] = 38;
    m_DSM[25] = 0;
    m_DSM[26] = 8;
    m_DSM[27] = 0;
  }
  m_bTrace = false;
  std::vector<std::pair<unsigned short, unsigned short>> list = {
      {127, 0}, {5, 94}, {6, 45}, {7, 904}, {15, 17}, {53, 40}, {44, 0}, {112, 52},
      {116, 0}, {165, 52}, {166, 1}, {168, 1}, {169, 0}, {171, 0}, {175, 0}};
  // Registers 128 to 152 all take 4, apart from 140, which takes 244.
  for (unsigned short r = 128; r <= 152; ++r) list.push_back({r, static_cast<unsigned short>(r == 140 ? 244 : 4)});
  list.push_back({155, static_cast<unsigned short>(m_MaxColumns / 2 - m_WindowWidth / 2 - m_WindowColumnOffset)});
  list.push_back({156, static_cast<unsigned short>(m_MaxColumns / 2 - m_WindowColumnOffset + m_WindowWidth / 2)});
  list.push_back({161, static_cast<unsigned short>(m_MaxRows / 2 - m_WindowHeight / 2 - m_WindowRowOffset)});
  list.push_back({162, static_cast<unsigned short>(m_MaxRows / 2 - m_WindowRowOffset + m_WindowHeight / 2)});
  list.push_back({176, 614});
  for (const auto& r : list)
    if (!Imager(r.first, r.second)) return false;
  m_pServiceProvider->Sleep(50);
  // One register that reads back differently fails the start. So the list can hold neither a
  // register whose value changes by itself nor the same register twice with different values.
  for (const auto& r : list) {
    unsigned short v = 0;
    if (!I2C_Read(m_ImagerAddress, r.first, v, 2) || v != r.second) return false;
  }
  m_bTrace = true;
  usbconsole::Out("\n**** Set Image Size ****");
  if (!Set_ImageSize(m_Rows, m_Columns)) return false;
  usbconsole::Out("\n**** Set Boresight ****");
  usbconsole::Out("\n**** Enable AECAGC****");
  if (!EnableAECAGC(true, 16, false)) return false;
  usbconsole::Out("\n**********************");
  m_pBulkEndPoint = m_pDevice->BulkInEndPt;
  if (m_pBulkEndPoint == nullptr) return false;
  m_pBulkEndPoint->SetXferSize(360960);
  return true;
}

}  // namespace K70NS
