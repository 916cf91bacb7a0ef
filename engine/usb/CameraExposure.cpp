// Exposure and gain of the two imagers: the K70's automatic exposure with a fixed gain and
// its manual values within the imager's limits, the R70's automatic exposure and gain with a
// gain ceiling, manual values, and the stubs of the other line's operations.
#include "engine/runtime/QNLogger.h"
#include "engine/usb/K70Camera.h"
#include "engine/usb/R70Camera.h"

// Writes the fixed gain, then the exposure limit in lines, and switches automatic exposure on
// last, so that it does not start under old limits. Acquire's call (true, 16, 400) puts 16 in
// 0x35, 400 in 0xBD and 1 in 0xAF. With enable false nothing is written and the imager keeps its
// present mode.
bool K70Camera::EnableAEC(bool enable, int maxGain, int maxLines) {
  Log(QNLoggerTrace, "K70Camera::EnableAEC -- <START> -- ");
  if (!enable) return true;
  if (maxGain < 16 || maxGain > 64) {
    Log(QNLoggerError, "K70Camera::EnableAEC -- Invalid parameter (maxgain)");
    return false;
  }
  if (!Write(0x35, static_cast<uint16_t>(maxGain))) {
    Log(QNLoggerError, "K70Camera::EnableAEC -- I2C_Write Failed (Set Gain)");
    return false;
  }
  // The low 16 bits, as the register holds them.
  if (!Write(0xBD, static_cast<uint16_t>(static_cast<uint32_t>(maxLines) & 0xFFFF))) {
    Log(QNLoggerError, "K70Camera::EnableAEC -- I2C_Write Failed (Max Lines Exposure)");
    return false;
  }
  // Exposure only: the gain just written holds.
  if (!Write(0xAF, 0x0001)) {
    Log(QNLoggerError, "K70Camera::EnableAEC -- I2C_Write Failed (AGC ON, AEC ON)");
    return false;
  }
  return true;
}

// Does nothing and reports failure; EnableAEC is this line's way to automatic exposure.
bool K70Camera::EnableAECAGC(bool, int, bool) { return false; }

// The texts are the ones the R70 line logs, as the K70 always has.
bool K70Camera::Manual_Control(unsigned short exposure, unsigned short gain) {
  Log(QNLoggerTrace, "R70Camera::Manual_Control -- <START> --");
  // Automatic control goes off before either value is checked, so a call refused for its values
  // still leaves the imager in manual mode. With exposure 480 and gain 70, the exposure is written
  // and the gain then refused.
  if (!Write(0xAF, 0x0000)) {
    Log(QNLoggerError, "R70Camera::Manual_Control -- TWI_Write Failed (Turn AEC/AGC OFF)");
    return false;
  }
  if (exposure == 0 || exposure > 480) {
    Log(QNLoggerError, "R70Camera::Manual_Control -- Invalid parameter (Exp)");
    return false;
  }
  if (!Write(0x0B, exposure)) {
    Log(QNLoggerError, "R70Camera::Manual_Control -- TWI_Write Failed (Exp)");
    return false;
  }
  if (gain < 16 || gain > 64) {
    Log(QNLoggerError, "R70Camera::Manual_Control -- Invalid parameter (Gain)");
    return false;
  }
  if (!Write(0x35, gain)) {
    Log(QNLoggerError, "R70Camera::Manual_Control -- TWI_Write Failed (Gain)");
    return false;
  }
  return true;
}

bool K70Camera::Get_Exposure(unsigned short* exposure, unsigned short* gain, unsigned short* bin) {
  // Exposure and gain are required.
  if (exposure == nullptr || gain == nullptr) return false;
  uint16_t v = 0;
  // Only the success of this read counts; its value is overwritten by the next one.
  if (!Read(0xAF, v)) return false;
  if (!Read(0xBA, v)) return false;
  *gain = v;
  if (!Read(0xBB, v)) return false;
  *exposure = v;
  // Gain and exposure are already stored here, so a failed bin read returns false with both
  // changed.
  if (bin != nullptr) {
    if (!Read(0xBC, v)) return false;
    *bin = v;
  }
  return true;
}

bool R70Camera::EnableAECAGC(bool enable, int maxGain, bool ceilingFlag) {
  Log(QNLoggerTrace, "R70Camera::EnableAECAGC -- <START> -- ");
  if (enable) {
    uint8_t ceiling = 0;
    // Each doubling of the gain from 2 to 32 adds 0x10 to the code, so 16 gives 0x30, or 0xB0 once
    // ceilingFlag sets the top bit. Other values return before any register is written.
    switch (maxGain) {
      case 2: ceiling = 0x00; break;
      case 4: ceiling = 0x10; break;
      case 8: ceiling = 0x20; break;
      case 16: ceiling = 0x30; break;
      case 32: ceiling = 0x40; break;
      default:
        Log(QNLoggerError, "R70Camera::EnableAECAGC -- Invalid Parameter (maxgain)");
        return false;
    }
    if (ceilingFlag) ceiling |= 0x80;
    if (!WriteOrLog(0x14, ceiling, "R70Camera::EnableAECAGC -- TWI_Write Failed (Auto Gain Ceiling)")) return false;
    if (!WriteOrLog(0x13, 0xCD, "R70Camera::EnableAECAGC -- TWI_Write Failed (AGC ON, AEC ON,)")) return false;
  } else {
    // Automatic control stops first, so that it cannot overwrite the stored gain and exposure
    // written next. maxGain plays no part on this path.
    if (!WriteOrLog(0x13, 0xC0, "R70Camera::EnableAECAGC -- TWI_Write Failed (AGC OFF)")) return false;
    if (!WriteOrLog(0x00, m_ManualGain, "R70Camera::EnableAECAGC -- TWI_Write Failed (GAIN)")) return false;
    if (!WriteOrLog(0x08, m_ManualExpMSB, "R70Camera::EnableAECAGC -- TWI_Write Failed (exp MSB)")) return false;
    if (!WriteOrLog(0x10, m_ManualExpLSB, "R70Camera::EnableAECAGC -- TWI_Write Failed (exp LSB)")) return false;
    if (!WriteOrLog(0x14, 0xC0, "R70Camera::EnableAECAGC -- TWI_Write Failed (Max AGC x32)")) return false;
  }
  // Both paths end by restoring the targets that Acquire overwrites, which is why Acquire must
  // write its own after this call.
  if (!WriteOrLog(0x24, m_AEW, "R70Camera::EnableAECAGC -- TWI_Write Failed (cAEW)")) return false;
  if (!WriteOrLog(0x25, m_AEB, "R70Camera::EnableAECAGC -- TWI_Write Failed (cAEB)")) return false;
  if (!WriteOrLog(0x26, m_VPT, "R70Camera::EnableAECAGC -- TWI_Write Failed (cVPT)")) return false;
  Log(QNLoggerTrace, "R70Camera::EnableAECAGC -- <END> --");
  return true;
}

bool R70Camera::EnableAEC(bool, int, int) { return false; }

// Neither value is range-checked: gain keeps its low 8 bits, and exposure is split over two
// registers, so 500 (0x01F4) sends 0x01 to 0x08 and 0xF4 to 0x10. The stored manual values do not
// change, so a later EnableAECAGC with enable false writes those and not the ones given here.
bool R70Camera::Manual_Control(unsigned short exposure, unsigned short gain) {
  Log(QNLoggerTrace, "R70Camera::Manual_Control -- <START> --");
  if (!WriteOrLog(0x13, 0xC0, "R70Camera::Manual_Control -- TWI_Write Failed (Full Manual)")) return false;
  if (!WriteOrLog(0x00, static_cast<uint8_t>(gain & 0xFF), "R70Camera::Manual_Control -- TWI_Write Failed (GAIN)"))
    return false;
  if (!WriteOrLog(0x08, static_cast<uint8_t>(exposure >> 8), "R70Camera::Manual_Control -- TWI_Write Failed (exp MSB)"))
    return false;
  if (!WriteOrLog(0x10, static_cast<uint8_t>(exposure & 0xFF),
                  "R70Camera::Manual_Control -- TWI_Write Failed ( exp LSB)"))
    return false;
  if (!WriteOrLog(0x14, 0xC0, "R70Camera::Manual_Control -- TWI_Write Failed (Max AGC x32)")) return false;
  Log(QNLoggerTrace, "R70Camera::Manual_Control -- <END> --");
  return true;
}

// Leaves the outputs untouched, so callers must test the result before using them.
bool R70Camera::Get_Exposure(unsigned short*, unsigned short*, unsigned short*) { return false; }
