// Window offset (boresight) of the two imagers and the single captures: presence detection
// (Acquire) and illumination state 1 (SnapShot).
#include "engine/runtime/QNLogger.h"
#include "engine/usb/K70Camera.h"
#include "engine/usb/R70Camera.h"
#include "engine/usb/VDMAThread.h"

bool K70Camera::WriteWindowEdges() {
  // Computed from the construction offsets, so the statistics window never moves.
  return Write(0x9B, static_cast<uint16_t>(m_MaxCols / 2 - m_AECWinWidth / 2 - m_ColStart)) &&
         Write(0x9C, static_cast<uint16_t>(m_MaxCols / 2 - m_ColStart + m_AECWinWidth / 2)) &&
         Write(0xA1, static_cast<uint16_t>(m_MaxRows / 2 - m_AECWinHeight / 2 - m_RowStart)) &&
         Write(0xA2, static_cast<uint16_t>(m_MaxRows / 2 - m_RowStart + m_AECWinHeight / 2));
}

bool K70Camera::Set_Boresight(unsigned short row, unsigned short column) {
  // The imager takes odd column starts only.
  const unsigned oddColumn = (column % 2 == 0) ? column + 1u : column;
  if (row < 4 || row > m_MaxRows - m_NumRows) return false;
  if (!Write(0x02, row)) return false;
  if (column > m_MaxCols - m_NumCols) return false;
  if (!Write(0x01, static_cast<uint16_t>(oddColumn))) return false;
  return WriteWindowEdges();
}

bool K70Camera::Get_Boresight(unsigned short* row, unsigned short* column) {
  Log(QNLoggerTrace, "Get_Boresight: TWI Reads");
  if (row == nullptr || column == nullptr) return false;
  uint16_t v = 0;
  if (!Read(0x02, v)) return false;
  *row = v;
  if (!Read(0x01, v)) return false;
  *column = v;
  return true;
}

bool K70Camera::SnapShot(unsigned char* buffer) {
  Log(QNLoggerTrace, "SnapShot: Set Led 1");
  if (m_pLED != nullptr) m_pLED->LED_Control(SENSOR_LED_STATE_1_ALT);
  // The exposure of the last Acquire or EnableAEC stays; the stream is left as it is.
  Log(QNLoggerTrace, "SnapShot: EnableAECAGC");
  return Config_DMA(buffer, 2);
}

bool K70Camera::Acquire(unsigned char* buffer, int skip) {
  Video_Off();
  Log(QNLoggerTrace, "Acquire: Set Led PD");
  if (m_pLED != nullptr) m_pLED->LED_Control(SENSOR_LED_PD);
  Log(QNLoggerTrace, "Acquire: Enable video stream");
  if (m_pDMAThread != nullptr) m_pDMAThread->Enable_Video_Stream(true);
  Log(QNLoggerTrace, "Acquire: EnableAEC");
  EnableAEC(true, 16, 400);
  return Config_DMA(buffer, skip);
}

bool R70Camera::Set_Boresight(unsigned short row, unsigned short column) {
  if (row > 255 || column > 255) return false;
  Log(QNLoggerTrace, "Set_Boresight: TWI Writes");
  // Parts outside the window's range are left as they are.
  if (row >= 4 && row <= m_MaxRows - m_NumRows) {
    if (!Write(0x19, static_cast<uint8_t>(row))) return false;
  }
  if (column == 0 || column > m_MaxCols - m_NumCols) return true;
  return Write(0x17, static_cast<uint8_t>(column));
}

bool R70Camera::Get_Boresight(unsigned short* row, unsigned short* column) {
  Log(QNLoggerTrace, "Get_Boresight: TWI Reads");
  if (row == nullptr || column == nullptr) return false;
  uint8_t v = 0;
  if (!Read(0x19, v)) return false;
  *row = v;
  if (!Read(0x17, v)) return false;
  *column = v;
  return true;
}

bool R70Camera::SnapShot(unsigned char* buffer) {
  Log(QNLoggerTrace, "SnapShot: Set Led 1");
  if (m_pLED != nullptr) m_pLED->LED_Control(SENSOR_LED_STATE_1_ALT);
  if (m_pDMAThread != nullptr) m_pDMAThread->Enable_Video_Stream(true);
  Log(QNLoggerTrace, "SnapShot: EnableAECAGC");
  EnableAECAGC(true, 16, false);
  return Config_DMA(buffer, 1);
}

bool R70Camera::Acquire(unsigned char* buffer, int skip) {
  Video_Off();
  Log(QNLoggerTrace, "Acquire: Set Led PD");
  if (m_pLED != nullptr) m_pLED->LED_Control(SENSOR_LED_PD);
  Log(QNLoggerTrace, "Acquire: Enable video stream");
  if (m_pDMAThread != nullptr) m_pDMAThread->Enable_Video_Stream(true);
  Log(QNLoggerTrace, "Acquire: EnableAECAGC");
  EnableAECAGC(true, 16, false);
  Log(QNLoggerTrace, "Acquire: TWI writes");
  // Presence-detection targets, not kept: the next EnableAECAGC writes the stored ones back.
  if (!Write(0x24, 0x58) || !Write(0x25, 0x48) || !Write(0x26, 0xC3)) return false;
  return Config_DMA(buffer, skip);
}
