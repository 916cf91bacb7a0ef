// The SA image servers on a recording stream board: every board call is logged, capture
// statuses and results are scripted, the step frames are the test's, the clock is the test's
// (its Sleep moves it), and a processing double answers with scripted results.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/imageservers/IQuintorProc.h"
#include "engine/imageservers/QuenbySAImageServerCntThread.h"
#include "engine/imageservers/TellisSAImageServerCntThread.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/DataMgr.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNThread.h"
#include "engine/tests/imageservers/recording_board.h"
#include "engine/usb/BoardSupport.h"

namespace satest {

using servertest::LogSink;
using servertest::Recorder;
using servertest::StateLog;

// Time stands still unless Sleep or the test moves it. The members are atomic so that a server
// thread and the test can use the clock together.
class Clock : public POSIXServiceProvider {
 public:
  IQNLogger* GetLogger() override { return &log; }
  uint32_t GetTime() override { return now.load(); }
  // Unsigned subtraction stays right when the counter wraps: now 5 and stamp 4294967295 give 6.
  uint32_t GetDurationMS(uint32_t stamp) override { return now.load() - stamp; }
  // Returns at once after advancing now by ms, so code that waits for a timeout reaches it without
  // real delay.
  bool Sleep(uint32_t ms) override {
    sleeps.fetch_add(1);
    now.fetch_add(ms);
    return true;
  }
  LogSink log;
  std::atomic<uint32_t> now{1000};
  std::atomic<uint32_t> sleeps{0};
};

// A frame the test owns or hands over; counts its deletions.
class Frame : public IImage {
 public:
  // The pixels start black and are sized from the arguments. If a counter is given, it must
  // outlive the frame, because the destructor writes to it.
  Frame(uint32_t w, uint32_t h, uint8_t step, uint32_t led, std::atomic<int>* deleted = nullptr)
      : pixels(size_t(w) * h, 0), width(w), height(h), index(step), ledState(led), gone(deleted) {}
  ~Frame() override {
    if (gone != nullptr) gone->fetch_add(1);
  }
  // The interface wants a writable pointer from a const method. Writes through it change the
  // stored pixels, so a frame left in the table shows them to the next reader.
  unsigned char* GetImage() const override { return const_cast<unsigned char*>(pixels.data()); }
  uint32_t GetWidth() const override { return width; }
  uint32_t GetHeight() const override { return height; }
  uint32_t GetImageSize() const override { return width * height; }
  uint32_t GetFrameNo() const override { return 0; }
  uint8_t GetAcqIndex() const override { return index; }
  uint32_t GetLEDState() const override { return ledState; }
  bool IsControlStep() const override { return false; }
  std::vector<unsigned char> pixels;
  uint32_t width, height;
  uint8_t index;
  uint32_t ledState;
  std::atomic<int>* gone;
};

// Owns the step frames and lends them out as raw pointers, which stay valid until the test clears
// or replaces frames.
class Table : public ISIATable {
 public:
  uint32_t GetNumberOfSteps() const override { return static_cast<uint32_t>(frames.size()); }
  std::vector<IImage*> Get_Acq_Frames() const override {
    std::vector<IImage*> out;
    for (auto& f : frames) out.push_back(f.get());
    return out;
  }
  // An index past the last step gives null instead of reading outside the vector.
  IImage* Get_Acq_Frame(uint32_t i) const override { return i < frames.size() ? frames[i].get() : nullptr; }
  std::vector<std::unique_ptr<Frame>> frames;
};

// Stands in for the stream board. Capture, CancelCapture, SetAcqTable and SetLED are logged before
// they return their scripted results, so a call scripted to fail still appears in the log; the
// remaining calls give fixed answers and leave no entry.
class RecStreamBSP : public IStreamBSP {
 public:
  // The EEPROM starts as all zeros, so a test that needs calibration data must write it before the
  // server reads it. The recorder is held by reference and must outlive the board.
  explicit RecStreamBSP(Recorder& r) : rec(r) { std::memset(&eeprom, 0, sizeof eeprom); }
  bool SetDebugLevel(int) override { return true; }
  bool Initialize(Configuration*) override { return true; }
  uint32_t Capture(ISIACallback* cb) override {
    rec.Add("Capture");
    // Kept so that a test can deliver frames and events through the callback the server passed in.
    callback = cb;
    return captureResult;
  }
  uint32_t CloseBSP() override { return 0; }
  uint32_t GetConnectedDeviceInfo(unsigned short&, unsigned short&) override { return 0; }
  ISensorInstance* GetSensorInstance() override { return nullptr; }
  uint32_t GetRevision() override { return 0; }
  uint32_t GetDeviceConfig(unsigned int&, unsigned int&) override { return 0; }
  EEPROM_Complete_Format_Type* GetEEPROM() override { return &eeprom; }
  uint32_t StreamVideo(ISIACallback*, bool) override { return 0; }
  uint32_t CancelCapture() override {
    rec.Add("CancelCapture");
    // Runs while the cancel is still in progress, after it is logged and before its result is
    // returned, so a test can make something happen in the middle of it.
    if (duringCancel) duringCancel();
    return cancelResult;
  }
  // Hands out the scripted statuses one by one and then repeats stuck for ever: a queue of 3, 7
  // reads as 3, 7, 11, 11 and so on. The lock lets a test add statuses while a server thread
  // polls, provided the test takes m as well.
  uint32_t GetCaptureStatus() override {
    reads.fetch_add(1);
    std::lock_guard<std::mutex> lk(m);
    if (statuses.empty()) return stuck;
    const uint32_t s = statuses.front();
    statuses.pop_front();
    return s;
  }
  uint32_t GetDeviceStatus() override { return 255; }
  // noTable lets a test play a board that has no frames to give.
  ISIATable* GetSIAStack() override { return noTable ? nullptr : &table; }
  uint32_t GetVersion(unsigned short&, unsigned short&, unsigned int&) override { return 0; }
  uint32_t SetAcqTable(AcqTable t) override {
    rec.Add("SetAcqTable");
    // Keeps the last uploaded table by value for the test to inspect, even when uploadResult
    // reports a failure.
    uploaded = t;
    return uploadResult;
  }
  uint32_t SetLED(unsigned char state) override {
    rec.Add("SetLED(" + std::to_string(state) + ")");
    return ledResult;
  }
  uint32_t SetEEPROM(const EEPROM_Complete_Format_Type&) override { return 0; }
  uint32_t SetBoresight(unsigned short, unsigned short) override { return 0; }
  uint32_t RebootDevice() override { return 0; }
  uint32_t QueryDeviceStatus() override { return 0; }
  uint32_t Timer_Start() override { return 0; }
  uint32_t Timer_Stop(unsigned int) override { return 0; }

  Recorder& rec;
  EEPROM_Complete_Format_Type eeprom;
  Table table;
  bool noTable = false;
  AcqTable uploaded;
  ISIACallback* callback = nullptr;
  uint32_t captureResult = 0, cancelResult = 0, uploadResult = 0, ledResult = 0;
  std::mutex m;
  std::deque<uint32_t> statuses;
  // Returned once statuses is empty, and therefore from the first read if nothing was scripted.
  uint32_t stuck = 11;
  std::atomic<uint32_t> reads{0};
  std::function<void()> duringCancel;
};

// Scripted processing: results per operation, calls recorded with the arguments that matter.
class FakeProc : public IQuintorProc {
 public:
  explicit FakeProc(Recorder& r) : rec(r) {}
  // Of the two Init overloads this one is not logged; a server that called it by mistake would
  // leave no Init entry.
  int Init(QNPROC_OPAL_SENSOR_TYPE, uint32_t, uint32_t, int*, uint32_t, int, char*, uint16_t*, uint32_t*,
           uint32_t*) override {
    return 0;
  }
  int Init(QNPROC_OPAL_SENSOR_TYPE line, uint32_t w, uint32_t h, int* d, const EEPROM_SA_Cal_Format_Type*,
           unsigned char*, uint32_t, uint32_t& version) override {
    // Reads d[0] and d[1], so the caller's array needs at least two elements.
    rec.Add("Init(" + std::to_string(static_cast<int>(line)) + "," + std::to_string(w) + "," + std::to_string(h) +
            "," + std::to_string(d[0]) + "," + std::to_string(d[1]) + ")");
    // Set whatever initResult says, so a scripted failure still delivers a version.
    version = 9;
    return initResult;
  }
  int IsLatent(unsigned char*, uint32_t, uint32_t, unsigned char*) override { return 0; }
  int DetectBarcode(unsigned char*, unsigned char*, unsigned char*, unsigned char*, uint32_t, uint32_t, void*,
                    uint32_t*) override {
    return 0;
  }
  int CreateMask(unsigned char*, unsigned char*, unsigned char*, uint32_t, uint32_t, int limit) override {
    rec.Add("CreateMask(" + std::to_string(limit) + ")");
    return maskResult;
  }
  int CreateStaticMask(unsigned char*, uint32_t, uint32_t) override {
    rec.Add("CreateStaticMask");
    return maskResult;
  }
  int CreateScaledMask(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t, uint32_t) override {
    rec.Add("CreateScaledMask");
    return 0;
  }
  int ScaleAndCorrectImages(unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char*, uint32_t,
                            uint32_t, uint32_t, unsigned char*) override {
    rec.Add("ScaleAndCorrectImages");
    return 0;
  }
  int ScaleAndCorrectImages(unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char*, uint32_t,
                            uint32_t, uint32_t, unsigned char*, _K600_SPOOF_METRICS_V2*, uint16_t*) override {
    return 0;
  }
  int PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t, unsigned char*, int*,
                 uint16_t) override {
    return 0;
  }
  int PreProcess(unsigned char*, unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char*, uint32_t,
                 uint32_t, uint32_t, unsigned char*, int&, uint16_t, _K600_INTERFACE_CALIBRATION_TYPE*,
                 _K600_INTERFACE_CONFIGURATION_TYPE*, unsigned char*, unsigned char*, int) override {
    return 0;
  }
  // Logs features as the caller passed it in and only then overwrites it with 855, so the entry
  // shows the incoming value. Both outputs are written even when preResult scripts a failure.
  int PreProcess(unsigned char*, unsigned char*, uint32_t w, uint32_t h, uint32_t n, unsigned char*, unsigned char*,
                 uint32_t W, uint32_t H, uint32_t planes, unsigned char*, uint16_t selector,
                 _K600_INTERFACE_CONFIGURATION_TYPE*, unsigned char*, uint32_t& features, float*,
                 int* score) override {
    rec.Add("PreProcess(" + std::to_string(w) + "," + std::to_string(h) + "," + std::to_string(n) + "," +
            std::to_string(W) + "," + std::to_string(H) + "," + std::to_string(planes) + "," +
            std::to_string(selector) + "," + std::to_string(features) + ")");
    features = 855;
    *score = 1234;
    return preResult;
  }
  int ExtractTemplate(unsigned char*, uint32_t, uint32_t, unsigned char*, unsigned char* templ,
                      uint32_t& size) override {
    rec.Add("ExtractTemplate");
    // Copies four bytes, the three letters and the closing zero, so the result starts like the
    // header the capture test compares.
    std::memcpy(templ, "FMR", 4);
    // Claims extractSize bytes although only four were written; the rest of the buffer is as the
    // caller left it. The incoming size is not checked.
    size = extractSize;
    return extractResult;
  }
  int Match(unsigned char*, uint32_t, unsigned char*, uint32_t, uint32_t* score) override {
    *score = 77;
    // The score of 77 is set in any case, so a caller that ignores a failing matchResult would
    // still see it.
    return matchResult;
  }
  int BorderMask(unsigned char*, uint32_t, uint32_t) override { return 0; }
  int BorderMask(unsigned char*, uint32_t, uint32_t, uint32_t) override { return 0; }
  int FilterMask(unsigned char*, unsigned char*, uint32_t, uint32_t, uint32_t, uint32_t&) override { return 0; }
  int Close() override { return 1; }

  Recorder& rec;
  // Each operation returns its own value here, so a test can change one step's answer and leave
  // the others at 1.
  int initResult = 1, maskResult = 1, preResult = 1, extractResult = 1, matchResult = 1;
  uint32_t extractSize = 600;
};

// The sensor instance with the stream board and no plain board.
class Instance : public servertest::FakeInstance {
 public:
  // Passes null as the plain board, so only the stream board is there for the server to use.
  Instance(IXServiceProvider* p, DataMgr* d, AppStateObserver* a, IStreamBSP* b) : FakeInstance(p, d, a, nullptr, b) {}
};

}  // namespace satest
