// K70 imager: detection, the initial register load with its read-back pass, image size,
// power, video on and off.
#include "engine/usb/K70Camera.h"

#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/usb/VDMAThread.h"

namespace {

struct RegValue {
  uint16_t reg;
  uint16_t value;
};

// The initial load, closed by (0xFF, 0xFF). The edges of the centre statistics tile are
// window coordinates of a 320 x 192 window centred on the 752 x 480 array (row start 4,
// column start 1).
const RegValue kInitList[] = {
    {0x7F, 0x0000}, {0x05, 0x005E}, {0x06, 0x002D}, {0x07, 0x0388}, {0x0F, 0x0011}, {0x35, 0x0028},
    {0x2C, 0x0000}, {0x70, 0x0034}, {0x74, 0x0000}, {0xA5, 0x0034}, {0xA6, 0x0001}, {0xA8, 0x0001},
    {0xA9, 0x0000}, {0xAB, 0x0000}, {0xAF, 0x0000},
    {0x80, 0x0004}, {0x81, 0x0004}, {0x82, 0x0004}, {0x83, 0x0004}, {0x84, 0x0004}, {0x85, 0x0004},
    {0x86, 0x0004}, {0x87, 0x0004}, {0x88, 0x0004}, {0x89, 0x0004}, {0x8A, 0x0004}, {0x8B, 0x0004},
    {0x8C, 0x00F4}, {0x8D, 0x0004}, {0x8E, 0x0004}, {0x8F, 0x0004}, {0x90, 0x0004}, {0x91, 0x0004},
    {0x92, 0x0004}, {0x93, 0x0004}, {0x94, 0x0004}, {0x95, 0x0004}, {0x96, 0x0004}, {0x97, 0x0004},
    {0x98, 0x0004},
    {0x9B, 216 - 1}, {0x9C, 536 - 1}, {0xA1, 144 - 4}, {0xA2, 336 - 4},
    {0xB0, 0x0266},
    {0xFF, 0xFF},
};

}  // namespace

K70Camera::K70Camera(IBSP* bsp) : VideoCamera(bsp, 400, 624, 480, 752) {}

bool K70Camera::Write(uint8_t reg, uint16_t value) {
  return m_pVEND != nullptr && m_pVEND->I2C_Write(m_ImagerAddr, reg, value, 2);
}

bool K70Camera::Read(uint8_t reg, uint16_t& value) {
  unsigned short v = 0;
  if (m_pVEND == nullptr || !m_pVEND->I2C_Read(m_ImagerAddr, reg, v, 2)) return false;
  value = v;
  return true;
}

bool K70Camera::Camera_Detect() {
  Log(QNLoggerTrace, "Camera_Detect: TWI Reads");
  unsigned short version = 0;
  if (m_pVEND == nullptr || !m_pVEND->I2C_Read(kReadAddr, 0x00, version, 2)) return false;
  // 0x1311 and 0x1313 are the imager's revisions.
  if ((version & 0xFFFD) != 0x1311) return false;
  m_ImagerAddr = kWriteAddr;
  return Init_Camera();
}

bool K70Camera::Init_Camera() {
  if (m_pVEND == nullptr) return false;
  for (const RegValue* e = kInitList; e->reg != 0xFF && e->value != 0xFF; ++e) {
    if (!m_pVEND->I2C_Write(kWriteAddr, e->reg, e->value, 2)) return false;
  }
  if (m_pServiceProvider != nullptr) m_pServiceProvider->Sleep(100);
  for (const RegValue* e = kInitList; e->reg != 0xFF && e->value != 0xFF; ++e) {
    unsigned short v = 0;
    if (!m_pVEND->I2C_Read(kReadAddr, e->reg, v, 2) || v != e->value) return false;
  }
  if (!Set_ImageSize(m_NumRows, m_NumCols)) return false;
  if (!Set_Boresight(m_RowStart, m_ColStart)) return false;
  return EnableAEC(true, 16, 800);
}

bool K70Camera::Set_ImageSize(unsigned int rows, unsigned int columns) {
  if (rows != 0 && rows <= m_MaxRows) {
    if (!Write(0x03, static_cast<uint16_t>(rows))) return false;
  }
  if (columns == 0 || columns > m_MaxCols) return false;
  return Write(0x04, static_cast<uint16_t>(columns));
}

bool K70Camera::Power(bool on) {
  if (m_pVEND == nullptr) return true;
  // The supply switches through the board's ports; the board reports nothing back.
  m_pVEND->PORT_Config(0xFF);
  m_pVEND->PORTD_Write(on ? 0x03 : 0x00);
  m_pVEND->PORTA_Write(on ? 0x08 : 0x0A);
  return true;
}

void K70Camera::Video_On(unsigned char** buffers, int) {
  if (m_bVideoOn.exchange(true)) return;
  if (m_pDMAThread != nullptr) m_pDMAThread->Enable_Video_Stream(true);
  Config_DMA(buffers != nullptr ? buffers[0] : nullptr, 0);
}

void K70Camera::Video_Off() {
  if (!m_bVideoOn.exchange(false)) return;
  if (m_pLED != nullptr) m_pLED->LED_Control(SENSOR_LED_OFF);
  if (m_pDMAThread != nullptr) m_pDMAThread->Enable_Video_Stream(false);
}
