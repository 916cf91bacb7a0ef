// A Tellis server on a recording board: camera and LED calls are logged with their
// arguments (buffers named by the data manager's image type), exposure readings are
// scripted, the clock is the test's, and the capture handlers are scripted.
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

#include "engine/imageservers/TellisImageServerCntThread.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/DataMgr.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/tests/imageservers/recording_board.h"
#include "engine/usb/BoardSupport.h"

namespace tellistest {

using servertest::FakeInstance;
using servertest::LogSink;
using servertest::Recorder;
using servertest::StateLog;

// The provider with the test's clock.
class ClockProvider : public POSIXServiceProvider {
 public:
  IQNLogger* GetLogger() override { return &log; }
  // With realClock false, time stands still until a test changes now, so durations are exact.
  uint32_t GetTime() override { return realClock ? POSIXServiceProvider::GetTime() : now; }
  uint32_t GetDurationMS(uint32_t stamp) override {
    // Unsigned subtraction stays right across a wrap: a stamp of 0xFFFFFFF0 and a now of 0x10 give
    // 32 ms.
    return realClock ? POSIXServiceProvider::GetDurationMS(stamp) : now - stamp;
  }
  bool realClock = false;
  // Returns at once and leaves now unchanged; a test that needs time to pass must move the clock
  // itself.
  bool Sleep(uint32_t ms) override {
    slept.push_back(ms);
    return true;
  }
  LogSink log;
  uint32_t now = 1000;
  std::vector<uint32_t> slept;
};

class RecCamera : public servertest::RecCameraBase {
 public:
  using RecCameraBase::RecCameraBase;
  bool Get_Exposure(unsigned short* a, unsigned short* b, unsigned short* c) override {
    // Scripted readings are used up one per call, then the steady one repeats. A call uses up its
    // entry even if it passes null for some outputs.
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
  // Succeeds without a log entry, so expected call lists do not contain it.
  bool EnableAECAGC(bool, int, bool) override { return true; }
  bool Manual_Control(unsigned short a, unsigned short b) override {
    return Add("Manual_Control(" + std::to_string(a) + "," + std::to_string(b) + ")");
  }
  uint32_t GetNumRows() const override { return 400; }
  uint32_t GetNumCols() const override { return 624; }
  // Exposure, dark exposure and the reading used for convergence; 52 settles on the second frame.
  std::array<uint16_t, 3> steady{{300, 20, 52}};
  std::deque<std::array<uint16_t, 3>> script;
};

class RecLED : public servertest::RecUserLED {
 public:
  explicit RecLED(Recorder& r) : RecUserLED(r, true) {}
  bool LED_Control(unsigned int s) override {
    rec.Add("LED_Control(" + std::to_string(s) + ")");
    // Codes outside 0, 1, 3, 4 and 10 to 13 are refused, but are still logged first.
    return s == 0 || s == 1 || s == 3 || s == 4 || (s >= 10 && s <= 13);
  }
};

using RecEEPROM = servertest::StubEEPROM;
using RecBoard = servertest::RecBoardOf<ClockProvider, RecCamera, RecLED, RecEEPROM, 4>;

// The server with its presence, lift, barcode, match and processing handlers replaced by
// scripts.
class ScriptedServer : public TellisImageServerCntThread {
 public:
  using TellisImageServerCntThread::TellisImageServerCntThread;
  using TellisImageServerCntThread::TimedOut;
  int pdCalls = 0;
  int pdTrueOn = 0;  // presence found on this call (0: never)
  // Counts presence, lift and barcode calls together; matching and processing are not included.
  int handlerCalls = 0;
  bool liftResult = false, barcodeResult = false;
  std::deque<int> results;  // processing results in turn, then 0
  int matchCalls = 0;
  std::vector<uint32_t> modesSeenByMatch;
  std::vector<uint32_t> modeLog;  // every ChangeMode, in order
  bool ChangeMode(Acquisition_State m) override {
    // Logged before the base runs, because the base may change mode again inside the call:
    // processing logs 8 and then 0, not the reverse.
    modeLog.push_back(m);
    return TellisImageServerCntThread::ChangeMode(m);
  }

 protected:
  bool HandlePD() override {
    ++handlerCalls;
    // The counter goes up before the comparison, so a value of 2 gives false, true, then false
    // again, and 0 never matches.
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
    // Keeps the mode as it was during the call, which has moved on by the time a test can look.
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

class TellisServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data.Initialize(&config));
    app.Subscribe(&states);
    Build();
  }
  void TearDown() override {
    // The server goes while the objects it points to still exist. Unsubscribing matters because
    // states is destroyed before app, which would otherwise keep a dangling pointer.
    server.reset();
    app.Unsubscribe(&states);
  }
  // A fresh server; the DSM word 17 first when a test wants one.
  void Build(uint16_t dsmWord17 = 0) {
    server.reset();
    board.eeprom.dsm.DSM_Value_34 = dsmWord17;
    server = std::make_unique<ScriptedServer>(&instance, &provider);
    ASSERT_TRUE(server->Initialize());
    // Clears what Initialize recorded, so a test starts with empty logs.
    rec.Take();
    states.Take();
  }
  unsigned char* Img(uint32_t t) { return data.GetImage(static_cast<_K600_IMAGE_TYPE>(t)); }
  // Builds the 16-byte layout: the word in bytes 0 to 3, zeros in 4 to 7 and the argument in 8 to
  // 15, in host byte order.
  static std::vector<unsigned char> Instruction(uint32_t word, uint64_t arg) {
    std::vector<unsigned char> p(16, 0);
    std::memcpy(p.data(), &word, 4);
    std::memcpy(p.data() + 8, &arg, 8);
    return p;
  }
  // Bypasses the queue and runs the instruction on the caller's thread; the buffer lives only for
  // this call.
  void Instruct(uint32_t word, uint64_t arg) {
    auto p = Instruction(word, arg);
    server->HandleInstruction(p.data(), static_cast<int>(p.size()));
  }

  // Declaration order matters: later members take references or pointers to earlier ones, and
  // destruction runs in reverse, with the server first.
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
