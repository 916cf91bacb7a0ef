// Parts of the recording boards the image-server fixtures build on: a call recorder, a log
// sink, a camera naming buffers by the data manager's image type, LED and EEPROM stubs, the
// board over them, a sensor instance handing them out and a progress log. Each line's
// fixture adds what its board does differently.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/DataMgr.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/QNLogger.h"
#include "engine/tests/quiet_logger.h"
#include "engine/usb/BoardSupport.h"

namespace servertest {

// One list shared by the camera and LED doubles, so the order of calls across devices is kept and
// a test can compare a whole sequence at once.
class Recorder {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lk(m);
    calls.push_back(call);
  }
  // Empties the list as it returns it, so each Take holds the calls since the one before. With no
  // calls in between it returns an empty list.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
  std::mutex m;
  std::vector<std::string> calls;
};

// Keeps log texts with their level and, for images, the type alone, so tests can check which
// buffers were logged and in what order.
class LogSink : public QuietLogger {
 public:
  void Log_String(QNLoggerLevel level, const char*, const char* text) override {
    std::lock_guard<std::mutex> lk(m);
    // The text is copied into a string, so the caller's buffer may change afterwards. It must not
    // be null.
    lines.push_back({level, text});
  }
  void Log_Image(QNLoggerLevel, const char*, Image_Type type, const unsigned char*, int16_t, int16_t) override {
    std::lock_guard<std::mutex> lk(m);
    images.push_back(static_cast<uint32_t>(type));
  }
  // Matches the whole text and the level, so a message with a leading newline or at another level
  // does not count.
  int Count(const std::string& text, QNLoggerLevel level) {
    std::lock_guard<std::mutex> lk(m);
    int n = 0;
    for (auto& l : lines) n += (l.text == text && l.level == level) ? 1 : 0;
    return n;
  }
  // Looks for the text anywhere in a line and ignores the level. A line that holds it twice still
  // counts once.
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

// The camera calls the servers make, logged with buffers named by image type; the line's
// camera adds its exposure readings, gain control and geometry.
class RecCameraBase : public ICamera {
 public:
  // Holds references to both, so the recorder and the data manager must outlive the camera.
  RecCameraBase(Recorder& r, DataMgr& d) : rec(r), data(d) {}
  // Compares addresses with image types 1 to 13 and gives the first that matches. A pointer into
  // the middle of a buffer is "other". The null test in the loop keeps a null pointer from
  // matching a slot without a buffer.
  std::string Name(const void* p) {
    for (uint32_t t = 1; t <= 13; ++t)
      if (p != nullptr && data.GetImage(static_cast<_K600_IMAGE_TYPE>(t)) == p) return std::to_string(t);
    return p == nullptr ? "null" : "other";
  }
  bool Test(unsigned char*) override { return true; }
  // The text names the slot and the number passed, as in "Acquire(6,1)", so tests need no
  // addresses, which differ from run to run.
  bool Acquire(unsigned char* b, int n) override { return Add("Acquire(" + Name(b) + "," + std::to_string(n) + ")"); }
  bool Get_Image(unsigned char*) override { return true; }
  bool AEC_Control(bool) override { return true; }
  bool EnableAEC(bool on, int a, int b) override {
    return Add("EnableAEC(" + std::to_string(on) + "," + std::to_string(a) + "," + std::to_string(b) + ")");
  }
  bool SnapShot(unsigned char* b) override { return Add("SnapShot(" + Name(b) + ")"); }
  bool Config_DMA(void* b, int n) override { return Add("Config_DMA(" + Name(b) + "," + std::to_string(n) + ")"); }
  void Video_Off() override { Add("Video_Off"); }
  // Names the first buffer alone, so the array must have at least one entry; the others are not
  // looked at.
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

  // Answers true so that the overrides above can record and report success in one statement.
  bool Add(const std::string& s) {
    rec.Add(s);
    return true;
  }
  Recorder& rec;
  DataMgr& data;
};

// An LED controller whose plain switches succeed; the line's controller records the user
// LEDs and the states it takes.
class StubLED : public ILED {
 public:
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
  bool PCA9554_Detect() override { return true; }
};

// The user LEDs recorded, each call answering `answer`.
class RecUserLED : public StubLED {
 public:
  RecUserLED(Recorder& r, bool answer) : rec(r), m_Answer(answer) {}
  bool User_Red(bool on) override {
    // Recorded before the answer is given, so a call that is answered with false still appears in
    // the list.
    rec.Add(std::string("User_Red(") + (on ? "1" : "0") + ")");
    return m_Answer;
  }
  bool User_Green(bool on) override {
    rec.Add(std::string("User_Green(") + (on ? "1" : "0") + ")");
    return m_Answer;
  }
  Recorder& rec;

 private:
  bool m_Answer;
};

// An EEPROM with a zeroed DSM block; the line's EEPROM decides on the sensor-head record.
class StubEEPROM : public IEEPROM {
 public:
  bool Set_Default_Cal() override { return true; }
  bool Set_Cal(char*, unsigned int) override { return true; }
  bool Set_DPI(unsigned short) override { return true; }
  bool Set_MfgState(unsigned short) override { return true; }
  bool Set_Boresight(unsigned short, unsigned short) override { return true; }
  bool Set_TagData(char*, unsigned short) override { return true; }
  // Answers false and leaves both outputs untouched, so a caller must not read them.
  bool Get_TagData(char**, unsigned short&) override { return false; }
  // Hands out the member itself, not a copy: a test can edit dsm and the next read through this
  // pointer sees the change. The pointer is valid as long as the EEPROM lives.
  DSM_EEPROM_Calibration* GetDSMSettings() override { return &dsm; }
  EEPROM_Calibration* GetPDSettings() override { return nullptr; }
  bool SetPDSettings(EEPROM_Calibration*) override { return true; }
  // Reports success without storing anything; dsm keeps its contents.
  bool SetDSMSettings(DSM_EEPROM_Calibration*) override { return true; }
  bool Test() override { return true; }
  DSM_EEPROM_Calibration dsm{};
};

// The board around the line's camera, LED and EEPROM; its timers follow the test clock.
template <class Provider, class Camera, class LED, class EEPROM, uint32_t kDeviceType>
class RecBoardOf : public IBSP {
 public:
  // The camera type must be constructible from the recorder and data manager, the LED type from
  // the recorder alone, and the EEPROM type without arguments.
  RecBoardOf(Provider& p, Recorder& r, DataMgr& d) : IBSP(nullptr), provider(p), camera(r, d), led(r) {}
  bool Initialize(Configuration*) override { return true; }
  bool Shutdown() override { return true; }
  int GetConnectedDeviceInfo(unsigned short&, unsigned short&) override { return 0; }
  IGPIO* GetGPIO() override { return nullptr; }
  // Camera, LED and EEPROM are members of the board, so these pointers stay valid just as long as
  // the board does.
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
  // Both sequence setters answer true and ignore their steps, while the two queries below say that
  // sequences are not supported.
  bool Set_Acq_Sequence(Acq_Step*, int) override { return true; }
  bool Set_Imp_Sequence(Imp_Step*, int) override { return true; }
  bool Acquire(unsigned char) override { return true; }
  uint32_t GetDeviceType() override { return kDeviceType; }
  bool Acq_Sequence_Supported() override { return false; }
  bool Imp_Sequence_Supported() override { return false; }
  // The start value is the provider's time, and Timer_Stop hands it back to the provider for the
  // duration. The board keeps no timer state, so several measurements can overlap.
  uint32_t Timer_Start() override { return provider.GetTime(); }
  uint32_t Timer_Stop(unsigned int s) override { return provider.GetDurationMS(s); }
  BaseThread* GetDMAThread() override { return nullptr; }

  Provider& provider;
  Camera camera;
  LED led;
  EEPROM eeprom;
};

// A sensor instance handing out the test's provider, data manager, observer and boards.
class FakeInstance : public ISensorInstance {
 public:
  // Stores the pointers without owning them; whoever builds the instance must keep the objects
  // alive. The stream board may be left out and is then null.
  FakeInstance(IXServiceProvider* p, DataMgr* d, AppStateObserver* a, IBSP* b, IStreamBSP* s = nullptr)
      : provider(p), data(d), app(a), bsp(b), streamBsp(s) {}
  // Nothing to set up and both arguments are ignored: the parts come from the constructor.
  bool Initialize(IXServiceProvider*, Configuration*) override { return true; }
  DataMgr* GetDataMgr() override { return data; }
  AppStateObserver* GetAppStateObserver() override { return app; }
  IBSP* GetBSP() override { return bsp; }
  IStreamBSP* GetStreamBSP() override { return streamBsp; }
  IThreadObserver* GetThreadObserver() override { return nullptr; }
  Configuration* GetConfiguration() override { return nullptr; }
  IXServiceProvider* GetServiceProvider() override { return provider; }
  IXServiceProvider* provider;
  DataMgr* data;
  AppStateObserver* app;
  IBSP* bsp;
  IStreamBSP* streamBsp;
};

// Collects the application states as plain numbers, so tests can compare them with lists such as
// {6, 0}. It must be subscribed to an observer to receive them.
class StateLog : public IAppListener {
 public:
  void OnAppStateChanged(ApplicationState s) override {
    std::lock_guard<std::mutex> lk(m);
    // Repeated states are kept, so a test can count one report for each frame, as in {4, 4, 4}.
    states.push_back(static_cast<uint32_t>(s));
  }
  // Returns the states since the last Take and starts an empty list, so each check covers just the
  // steps between two calls.
  std::vector<uint32_t> Take() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<uint32_t> out;
    out.swap(states);
    return out;
  }
  std::mutex m;
  std::vector<uint32_t> states;
};

}  // namespace servertest
