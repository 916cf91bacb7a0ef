// The Quenby server on a recording board: camera, LED and EEPROM calls are logged with their
// arguments (buffers named by the data manager's image type), the clock is the test's, the
// sensor-head record is the test's, and a processing double records the glue calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/imageservers/IQuintorProc.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/DataMgr.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/tests/imageservers/recording_board.h"
#include "engine/usb/BoardSupport.h"
#include "engine/usb/EEPROMRecords.h"

namespace quenbytest {

constexpr uint32_t kW = 528, kH = 416, kCW = 280, kCH = 352;

using servertest::FakeInstance;
using servertest::LogSink;
using servertest::Recorder;
using servertest::StateLog;

// The provider with the test's clock.
class ClockProvider : public POSIXServiceProvider {
 public:
  IQNLogger* GetLogger() override { return &log; }
  uint32_t GetTime() override { return now; }
  uint32_t GetDurationMS(uint32_t stamp) override { return now - stamp; }
  LogSink log;
  uint32_t now = 1000;
};

class RecCamera : public servertest::RecCameraBase {
 public:
  using RecCameraBase::RecCameraBase;
  bool Get_Exposure(unsigned short* a, unsigned short* b, unsigned short* c) override {
    if (a) *a = exposure;
    if (b) *b = second;
    if (c) *c = 0;
    return true;
  }
  bool EnableAECAGC(bool on, int v, bool f) override {
    return Add("EnableAECAGC(" + std::to_string(on) + "," + std::to_string(v) + "," + std::to_string(f) + ")");
  }
  bool Manual_Control(unsigned short, unsigned short) override { return Add("Manual_Control"); }
  uint32_t GetNumRows() const override { return kH; }
  uint32_t GetNumCols() const override { return kW; }
  uint16_t exposure = 300, second = 20;
};

// The R70 LED controller as the server sees it: states 0, 1, 3 and 4, User_Green a no-op.
class RecLED : public servertest::RecUserLED {
 public:
  explicit RecLED(Recorder& r) : RecUserLED(r, false) {}
  bool LED_Control(unsigned int s) override {
    rec.Add("LED_Control(" + std::to_string(s) + ")");
    return s == 0 || s == 1 || s == 3 || s == 4;
  }
};

inline void Put16(EEPROM_Calibration& r, size_t at, uint16_t v) {
  r.Data[at] = static_cast<uint8_t>(v);
  r.Data[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t Get16(const EEPROM_Calibration& r, size_t at) {
  return static_cast<uint16_t>(r.Data[at] | (r.Data[at + 1] << 8));
}

class RecEEPROM : public servertest::StubEEPROM {
 public:
  RecEEPROM() { SetCentre(200, 264); }
  void SetCentre(uint16_t row, uint16_t column) {
    Put16(pd, 40, row);
    Put16(pd, 42, column);
  }
  void SetDistortion(int16_t first, int16_t second) {
    Put16(pd, 32, static_cast<uint16_t>(first));
    Put16(pd, 36, static_cast<uint16_t>(second));
  }
  EEPROM_Calibration* GetPDSettings() override { return noRecord ? nullptr : &pd; }
  EEPROM_Calibration pd{};
  bool noRecord = false;
};

using RecBoard = servertest::RecBoardOf<ClockProvider, RecCamera, RecLED, RecEEPROM, 3>;

// Frames with given values at the sampled positions.
inline std::vector<unsigned char> Uniform(unsigned char v) { return std::vector<unsigned char>(kW * kH, v); }

}  // namespace quenbytest
