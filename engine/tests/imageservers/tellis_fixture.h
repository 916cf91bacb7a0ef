// A Tellis server on a recording board: camera and LED calls are logged with their
// arguments (buffers named by the data manager's image type), exposure readings are
// scripted, the clock is the test's, and the capture handlers still to come are scripted.
#pragma once

#include <gtest/gtest.h>

#include <array>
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
#include "engine/core/POSIXServiceProvider.h"
#include "engine/core/QNLogger.h"
#include "engine/core/SensorInstance.h"
#include "engine/imageservers/TellisImageServerCntThread.h"
#include "engine/usb/BoardSupport.h"

namespace tellistest {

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
  uint32_t GetTime() override { return realClock ? POSIXServiceProvider::GetTime() : now; }
  uint32_t GetDurationMS(uint32_t stamp) override {
    return realClock ? POSIXServiceProvider::GetDurationMS(stamp) : now - stamp;
  }
  bool realClock = false;
  bool Sleep(uint32_t ms) override {
    slept.push_back(ms);
    return true;
  }
  LogSink log;
  uint32_t now = 1000;
  std::vector<uint32_t> slept;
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
    std::array<uint16_t, 3> r = steady;
    if (!script.empty()) {
      r = script.front();
      script.pop_front();
    }
    if (a) *a = r[0];
    if (b) *b = r[1];
    if (c) *c = r[2];
    return true;
  }
  bool AEC_Control(bool) override { return true; }
  bool EnableAECAGC(bool, int, bool) override { return true; }
  bool EnableAEC(bool on, int a, int b) override {
    return Add("EnableAEC(" + std::to_string(on) + "," + std::to_string(a) + "," + std::to_string(b) + ")");
  }
  bool Manual_Control(unsigned short a, unsigned short b) override {
    return Add("Manual_Control(" + std::to_string(a) + "," + std::to_string(b) + ")");
  }
  uint32_t GetNumRows() const override { return 400; }
  uint32_t GetNumCols() const override { return 624; }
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
  std::array<uint16_t, 3> steady{{300, 20, 52}};
  std::deque<std::array<uint16_t, 3>> script;
};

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
    return true;
  }
  bool User_Green(bool on) override {
    rec.Add(std::string("User_Green(") + (on ? "1" : "0") + ")");
    return true;
  }
  bool LED_Control(unsigned int s) override {
    rec.Add("LED_Control(" + std::to_string(s) + ")");
    return s == 0 || s == 1 || s == 3 || s == 4 || (s >= 10 && s <= 13);
  }
  bool PCA9554_Detect() override { return true; }
  Recorder& rec;
};

class RecEEPROM : public IEEPROM {
 public:
  bool Set_Default_Cal() override { return true; }
  bool Set_Cal(char*, unsigned int) override { return true; }
  bool Set_DPI(unsigned short) override { return true; }
  bool Set_MfgState(unsigned short) override { return true; }
  bool Set_Boresight(unsigned short, unsigned short) override { return true; }
  bool Set_TagData(char*, unsigned short) override { return true; }
  bool Get_TagData(char**, unsigned short&) override { return false; }
  DSM_EEPROM_Calibration* GetDSMSettings() override { return &dsm; }
  EEPROM_Calibration* GetPDSettings() override { return nullptr; }
  bool SetPDSettings(EEPROM_Calibration*) override { return true; }
  bool SetDSMSettings(DSM_EEPROM_Calibration*) override { return true; }
  bool Test() override { return true; }
  DSM_EEPROM_Calibration dsm{};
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
  uint32_t GetDeviceType() override { return 4; }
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

// The server with the capture handlers still to come replaced by scripts.
class ScriptedServer : public TellisImageServerCntThread {
 public:
  using TellisImageServerCntThread::TellisImageServerCntThread;
  using TellisImageServerCntThread::TimedOut;
  int pdCalls = 0;
  int pdTrueOn = 0;  // presence found on this call (0: never)
  int handlerCalls = 0;
  bool liftResult = false, barcodeResult = false;
  std::deque<int> results;  // processing results in turn, then 0
  int matchCalls = 0;
  std::vector<uint32_t> modesSeenByMatch;
  std::vector<uint32_t> modeLog;  // every ChangeMode, in order
  bool ChangeMode(Acquisition_State m) override {
    modeLog.push_back(m);
    return TellisImageServerCntThread::ChangeMode(m);
  }

 protected:
  bool HandlePD() override {
    ++handlerCalls;
    return ++pdCalls == pdTrueOn;
  }
  bool HandleFingerLift() override {
    ++handlerCalls;
    return liftResult;
  }
  bool HandleBarcode() override {
    ++handlerCalls;
    return barcodeResult;
  }
  bool HandleMatch() override {
    ++matchCalls;
    modesSeenByMatch.push_back(mode);
    return true;
  }
  int HandleProcessQualify() override {
    if (results.empty()) return 0;
    const int r = results.front();
    results.pop_front();
    return r;
  }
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

class TellisServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data.Initialize(&config));
    app.Subscribe(&states);
    Build();
  }
  void TearDown() override {
    server.reset();
    app.Unsubscribe(&states);
  }
  // A fresh server; the DSM word 17 first when a test wants one.
  void Build(uint16_t dsmWord17 = 0) {
    server.reset();
    board.eeprom.dsm.DSM_Value_34 = dsmWord17;
    server = std::make_unique<ScriptedServer>(&instance, &provider);
    ASSERT_TRUE(server->Initialize());
    rec.Take();
    states.Take();
  }
  unsigned char* Img(uint32_t t) { return data.GetImage(static_cast<_K600_IMAGE_TYPE>(t)); }
  static std::vector<unsigned char> Instruction(uint32_t word, uint64_t arg) {
    std::vector<unsigned char> p(16, 0);
    std::memcpy(p.data(), &word, 4);
    std::memcpy(p.data() + 8, &arg, 8);
    return p;
  }
  void Instruct(uint32_t word, uint64_t arg) {
    auto p = Instruction(word, arg);
    server->HandleInstruction(p.data(), static_cast<int>(p.size()));
  }

  TellisConfiguration config;
  DataMgr data;
  ClockProvider provider;
  AppStateObserver app{&provider};
  Recorder rec;
  RecBoard board{provider, rec, data};
  FakeInstance instance{&provider, &data, &app, &board};
  StateLog states;
  std::unique_ptr<ScriptedServer> server;
};

}  // namespace tellistest
