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

#include "engine/core/AppStateObserver.h"
#include "engine/core/Configuration.h"
#include "engine/core/DataMgr.h"
#include "engine/core/IQuintorProc.h"
#include "engine/core/POSIXServiceProvider.h"
#include "engine/core/QNLogger.h"
#include "engine/core/SensorInstance.h"
#include "engine/usb/BoardSupport.h"
#include "engine/usb/EEPROMRecords.h"

namespace quenbytest {

constexpr uint32_t kW = 528, kH = 416, kCW = 280, kCH = 352;

class Recorder {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lk(m);
    calls.push_back(call);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  std::mutex m;
  std::vector<std::string> calls;
};

class LogSink : public IQNLogger {
 public:
  void Init(int32_t) override {}
  void UpdateConfiguration() override {}
  void ConnectToServer() override {}
  void Enable() override {}
  void Disable() override {}
  void Log_String(QNLoggerLevel level, const char*, const char* text) override {
    std::lock_guard<std::mutex> lk(m);
    lines.push_back({level, text});
  }
  void Log_Image(QNLoggerLevel, const char*, Image_Type type, const unsigned char*, int16_t, int16_t) override {
    std::lock_guard<std::mutex> lk(m);
    images.push_back(static_cast<uint32_t>(type));
  }
  void Log_Struct(QNLoggerLevel, const char*, uint32_t, const void*, uint32_t) override {}
  int Count(const std::string& text, QNLoggerLevel level) {
    std::lock_guard<std::mutex> lk(m);
    int n = 0;
    for (auto& l : lines) n += (l.text == text && l.level == level) ? 1 : 0;
    return n;
  }
  int CountContaining(const std::string& text) {
    std::lock_guard<std::mutex> lk(m);
    int n = 0;
    for (auto& l : lines) n += l.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  struct Line {
    QNLoggerLevel level;
    std::string text;
  };
  std::mutex m;
  std::vector<Line> lines;
  std::vector<uint32_t> images;
};

// The provider with the test's clock.
class ClockProvider : public POSIXServiceProvider {
 public:
  IQNLogger* GetLogger() override { return &log; }
  uint32_t GetTime() override { return now; }
  uint32_t GetDurationMS(uint32_t stamp) override { return now - stamp; }
  LogSink log;
  uint32_t now = 1000;
};

class RecCamera : public ICamera {
 public:
  RecCamera(Recorder& r, DataMgr& d) : rec(r), data(d) {}
  std::string Name(const void* p) {
    for (uint32_t t = 1; t <= 13; ++t)
      if (p != nullptr && data.GetImage(static_cast<_K600_IMAGE_TYPE>(t)) == p) return std::to_string(t);
    return p == nullptr ? "null" : "other";
  }
  bool Test(unsigned char*) override { return true; }
  bool Acquire(unsigned char* b, int n) override { return Add("Acquire(" + Name(b) + "," + std::to_string(n) + ")"); }
  bool Get_Image(unsigned char*) override { return true; }
  bool Get_Exposure(unsigned short* a, unsigned short* b, unsigned short* c) override {
    if (a) *a = exposure;
    if (b) *b = second;
    if (c) *c = 0;
    return true;
  }
  bool AEC_Control(bool) override { return true; }
  bool EnableAECAGC(bool on, int v, bool f) override {
    return Add("EnableAECAGC(" + std::to_string(on) + "," + std::to_string(v) + "," + std::to_string(f) + ")");
  }
  bool EnableAEC(bool on, int a, int b) override {
    return Add("EnableAEC(" + std::to_string(on) + "," + std::to_string(a) + "," + std::to_string(b) + ")");
  }
  bool Manual_Control(unsigned short, unsigned short) override { return Add("Manual_Control"); }
  uint32_t GetNumRows() const override { return kH; }
  uint32_t GetNumCols() const override { return kW; }
  bool SnapShot(unsigned char* b) override { return Add("SnapShot(" + Name(b) + ")"); }
  bool Config_DMA(void* b, int n) override { return Add("Config_DMA(" + Name(b) + "," + std::to_string(n) + ")"); }
  void Video_Off() override { Add("Video_Off"); }
  void Video_On(unsigned char** b, int n) override { Add("Video_On(" + Name(b[0]) + "," + std::to_string(n) + ")"); }
  bool Set_Boresight(unsigned short, unsigned short) override { return true; }
  bool Get_Boresight(unsigned short*, unsigned short*) override { return true; }
  bool Config_Imager() override { return true; }
  bool Set_Raw(unsigned short, unsigned short, unsigned short) override { return true; }
  bool Get_Raw(unsigned short*, unsigned short*, unsigned short*) override { return true; }
  uint32_t GetValidBuffer() override { return 0; }
  void SetValidBuffer(uint32_t) override {}
  bool Camera_Detect() override { return true; }
  bool Power(bool) override { return true; }

  bool Add(const std::string& s) {
    rec.Add(s);
    return true;
  }
  Recorder& rec;
  DataMgr& data;
  uint16_t exposure = 300, second = 20;
};

// The R70 LED controller as the server sees it: states 0, 1, 3 and 4, User_Green a no-op.
class RecLED : public ILED {
 public:
  explicit RecLED(Recorder& r) : rec(r) {}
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
  bool User_Red(bool on) override {
    rec.Add(std::string("User_Red(") + (on ? "1" : "0") + ")");
    return false;
  }
  bool User_Green(bool on) override {
    rec.Add(std::string("User_Green(") + (on ? "1" : "0") + ")");
    return false;
  }
  bool LED_Control(unsigned int s) override {
    rec.Add("LED_Control(" + std::to_string(s) + ")");
    return s == 0 || s == 1 || s == 3 || s == 4;
  }
  bool PCA9554_Detect() override { return true; }
  Recorder& rec;
};

inline void Put16(EEPROM_Calibration& r, size_t at, uint16_t v) {
  r.Data[at] = static_cast<uint8_t>(v);
  r.Data[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t Get16(const EEPROM_Calibration& r, size_t at) {
  return static_cast<uint16_t>(r.Data[at] | (r.Data[at + 1] << 8));
}

class RecEEPROM : public IEEPROM {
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
  bool Set_Default_Cal() override { return true; }
  bool Set_Cal(char*, unsigned int) override { return true; }
  bool Set_DPI(unsigned short) override { return true; }
  bool Set_MfgState(unsigned short) override { return true; }
  bool Set_Boresight(unsigned short, unsigned short) override { return true; }
  bool Set_TagData(char*, unsigned short) override { return true; }
  bool Get_TagData(char**, unsigned short&) override { return false; }
  DSM_EEPROM_Calibration* GetDSMSettings() override { return &dsm; }
  EEPROM_Calibration* GetPDSettings() override { return noRecord ? nullptr : &pd; }
  bool SetPDSettings(EEPROM_Calibration*) override { return true; }
  bool SetDSMSettings(DSM_EEPROM_Calibration*) override { return true; }
  bool Test() override { return true; }
  DSM_EEPROM_Calibration dsm{};
  EEPROM_Calibration pd{};
  bool noRecord = false;
};

class RecBoard : public IBSP {
 public:
  RecBoard(ClockProvider& p, Recorder& r, DataMgr& d) : IBSP(nullptr), provider(p), camera(r, d), led(r) {}
  bool Initialize(Configuration*) override { return true; }
  bool Shutdown() override { return true; }
  int GetConnectedDeviceInfo(unsigned short&, unsigned short&) override { return 0; }
  IGPIO* GetGPIO() override { return nullptr; }
  ICamera* GetCamera() override { return &camera; }
  ILED* GetLED() override { return &led; }
  IEEPROM* GetEEPROM() override { return &eeprom; }
  IVEND* GetVEND() override { return nullptr; }
  CCyUSBDevice* GetDeviceHandle() override { return nullptr; }
  bool Reboot() override { return true; }
  uint32_t Get_Revision() override { return 0; }
  void* Get_DMA_Manager_Hdl() override { return nullptr; }
  void* Get_DCM_Manager_Hdl() override { return nullptr; }
  bool Low_Speed() override { return true; }
  bool Hi_Speed() override { return true; }
  bool Read_Clocks(unsigned int*, unsigned int*) override { return true; }
  bool SendKey(unsigned short) override { return true; }
  ILockable* GetLock() override { return nullptr; }
  bool Set_Acq_Sequence(Acq_Step*, int) override { return true; }
  bool Set_Imp_Sequence(Imp_Step*, int) override { return true; }
  bool Acquire(unsigned char) override { return true; }
  uint32_t GetDeviceType() override { return 3; }
  bool Acq_Sequence_Supported() override { return false; }
  bool Imp_Sequence_Supported() override { return false; }
  // Board timers follow the test clock.
  uint32_t Timer_Start() override { return provider.GetTime(); }
  uint32_t Timer_Stop(unsigned int s) override { return provider.GetDurationMS(s); }
  BaseThread* GetDMAThread() override { return nullptr; }

  ClockProvider& provider;
  RecCamera camera;
  RecLED led;
  RecEEPROM eeprom;
};

class FakeInstance : public ISensorInstance {
 public:
  FakeInstance(IXServiceProvider* p, DataMgr* d, AppStateObserver* a, IBSP* b)
      : provider(p), data(d), app(a), bsp(b) {}
  bool Initialize(IXServiceProvider*, Configuration*) override { return true; }
  DataMgr* GetDataMgr() override { return data; }
  AppStateObserver* GetAppStateObserver() override { return app; }
  IBSP* GetBSP() override { return bsp; }
  IStreamBSP* GetStreamBSP() override { return nullptr; }
  CmdExecutive* GetCmdExecutive() override { return nullptr; }
  CmdTransceiver* GetCmdTransceiver() override { return nullptr; }
  IThreadObserver* GetThreadObserver() override { return nullptr; }
  IdentificationMgr* GetIdentificationMgr() override { return nullptr; }
  Configuration* GetConfiguration() override { return nullptr; }
  IXServiceProvider* GetServiceProvider() override { return provider; }
  IXServiceProvider* provider;
  DataMgr* data;
  AppStateObserver* app;
  IBSP* bsp;
};

class StateLog : public IAppListener {
 public:
  void OnAppStateChanged(ApplicationState s) override {
    std::lock_guard<std::mutex> lk(m);
    states.push_back(static_cast<uint32_t>(s));
  }
  std::vector<uint32_t> Take() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<uint32_t> out;
    out.swap(states);
    return out;
  }
  std::mutex m;
  std::vector<uint32_t> states;
};

// Frames with given values at the sampled positions.
inline std::vector<unsigned char> Uniform(unsigned char v) { return std::vector<unsigned char>(kW * kH, v); }

}  // namespace quenbytest
