// R70 imager: detection, soft reset and initial register load, image size, video on and
// off.
#include "engine/usb/R70Camera.h"

#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/usb/VDMAThread.h"

namespace {

// The initial load after the soft reset, closed by (0xFF, 0xFF).
const uint8_t kInitList[][2] = {
    {0x00, 0x70}, {0x08, 0x01}, {0x09, 0x00}, {0x10, 0xD0}, {0x11, 0x00}, {0x0D, 0x61},
    {0x14, 0x20}, {0x12, 0x11}, {0x13, 0xCD}, {0x15, 0x00}, {0x67, 0x03}, {0x0E, 0x00},
    {0x4D, 0x50}, {0x24, 0x80}, {0x25, 0x80}, {0x26, 0xA6}, {0x30, 0x90}, {0x31, 0x70},
    {0xFF, 0xFF},
};

}  // namespace

R70Camera::R70Camera(IBSP* bsp) : VideoCamera(bsp, 416, 528, 480, 640) {}

bool R70Camera::Write(uint8_t reg, uint8_t value) {
  return m_pVEND != nullptr && m_pVEND->TWI_Write(m_ImagerAddr, reg, value);
}

// On failure the caller's value is left as it was.
bool R70Camera::Read(uint8_t reg, uint8_t& value) {
  unsigned char v = 0;
  if (m_pVEND == nullptr || !m_pVEND->TWI_Read(m_ImagerAddr, reg, v)) return false;
  value = v;
  return true;
}

bool R70Camera::WriteOrLog(uint8_t reg, uint8_t value, const char* failure) {
  if (Write(reg, value)) return true;
  Log(QNLoggerError, failure);
  return false;
}

bool R70Camera::Camera_Detect() {
  Log(QNLoggerTrace, "R70Camera::Camera_Detect -- <START> --");
  unsigned char pid = 0, ver = 0;
  // Both identity reads use the constant address, because m_ImagerAddr is set after the two bytes
  // have matched. This test also covers m_pVEND for the second read.
  if (m_pVEND == nullptr || !m_pVEND->TWI_Read(kImagerAddr, 0x0A, pid)) {
    Log(QNLoggerError, "R70Camera::Camera_Detect: TWI Read PID failed!");
    return false;
  }
  if (!m_pVEND->TWI_Read(kImagerAddr, 0x0B, ver)) {
    Log(QNLoggerError, "R70Camera::Camera_Detect: TWI Read Ver failed!");
    return false;
  }
  if (pid != 0x77 || ver != 0x21) {
    Log(QNLoggerError, "R70Camera::Camera_Detect: PID or Ver not correct!");
    return false;
  }
  m_ImagerAddr = kImagerAddr;
  if (!Init_Camera()) {
    Log(QNLoggerError, "R70Camera::Camera_Detect: Init_Camera failed!");
    return false;
  }
  Log(QNLoggerTrace, "R70Camera::Camera_Detect -- <END> --");
  return true;
}

bool R70Camera::Init_Camera() {
  // These three must equal what kInitList loads into 0x24, 0x25 and 0x26: RestoreTargets writes
  // them back when video ends.
  m_AEW = 0x80;
  m_AEB = 0x80;
  m_VPT = 0xA6;
  if (!WriteOrLog(0x12, 0x80, "R70Camera::Init_Camera -- Soft Reset Failed")) return false;
  // The wait separates the soft reset from the first register of the load.
  if (m_pServiceProvider != nullptr) m_pServiceProvider->Sleep(250);
  // The loop stops at the first entry with 0xFF in either place, so a real entry can use 0xFF
  // neither as register nor as value without cutting off the rest.
  for (const auto* e = kInitList; e[0][0] != 0xFF && e[0][1] != 0xFF; ++e) {
    if (!WriteOrLog(e[0][0], e[0][1], "R70Camera::Init_Camera -- Initialization Register Load Failed")) return false;
  }
  if (!Set_ImageSize(m_NumRows, m_NumCols)) {
    Log(QNLoggerError, "R70Camera::Init_Camera -- Set Image Size Failed");
    return false;
  }
  EnableAECAGC(true, 16, false);
  return true;
}

bool R70Camera::Set_ImageSize(unsigned int rows, unsigned int columns) {
  Log(QNLoggerTrace, "Set_ImageSize: TWI Writes");
  // Rows of 0 or above the array height skip the row write and go on to the columns, while bad
  // columns fail the call. The register takes half the rows less one: 416 gives 207.
  if (rows != 0 && rows <= m_MaxRows) {
    if (!Write(0x1A, static_cast<uint8_t>(rows / 2 - 1))) return false;
  }
  if (columns == 0 || columns > m_MaxCols) return false;
  // Counted in fours to fit 8 bits: 528 columns give 132, and the full 640 give 160.
  return Write(0x18, static_cast<uint8_t>(columns / 4));
}

// The board support powers this imager itself while it opens the sensor head.
bool R70Camera::Power(bool) { return false; }

bool R70Camera::RestoreTargets() {
  return Write(0x24, m_AEW) && Write(0x25, m_AEB) && Write(0x26, m_VPT);
}

void R70Camera::Video_On(unsigned char** buffers, int) {
  // The exchange lets one caller through when two threads switch video on together.
  if (m_bVideoOn.exchange(true)) return;
  EnableAECAGC(true, 4, false);
  // Video targets go to the imager alone. The members keep the still-image values, which is what
  // lets Video_Off restore them.
  if (!Write(0x24, 0x6C) || !Write(0x25, 0x5C) || !Write(0x26, 0xC3)) return;
  if (m_pDMAThread != nullptr) m_pDMAThread->Enable_Video_Stream(true);
  Config_DMA(buffers != nullptr ? buffers[0] : nullptr, 0);
}

void R70Camera::Video_Off() {
  // Cleared first: the LED component's off code calls back in here.
  if (!m_bVideoOn.exchange(false)) return;
  if (!RestoreTargets()) return;
  if (m_pLED != nullptr) m_pLED->LED_Control(SENSOR_LED_OFF);
}
