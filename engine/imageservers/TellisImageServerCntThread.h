// The Tellis line's image server: instructions become mode changes, each delivered frame is
// handled by the current mode, frames 3, 1, 2, 4 and 5 are taken with exposure convergence.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/imageservers/IImageServerCntThread.h"
#include "engine/imageservers/TellisPD.h"

class ISensorInstance;
class IXServiceProvider;
class IBSP;
class ICamera;
class DataMgr;
class IQuintorProc;

class TellisImageServerCntThread : public IImageServerCntThread {
 public:
  TellisImageServerCntThread(ISensorInstance* instance, IXServiceProvider* provider);
  ~TellisImageServerCntThread() override;

  bool Initialize() override;
  bool Run() override;
  bool Close() override;

  bool HandleInstruction(unsigned char* payload, int payloadSize) override;
  Acquisition_State HandleImageEvent() override;
  bool ArmTrigger(unsigned int trigger) override;
  bool SetLED(unsigned int ledState) override;
  bool SetVidStream(unsigned int videoMode) override;
  bool ChangeMode(Acquisition_State mode) override;
  bool PerformMatch() override;
  bool PerformTest() override;
  int Process() override;

  bool ReissueRequest(ThreadMessage* message);
  // The frame stream has ended: the system error now and at every later arm.
  void ReportFramesLost();
  bool HandleAcquire();
  bool CheckImageConvergence(uint16_t reading, uint16_t exposure);
  int ClearImageConvergence();
  // The count and both histories into the first kConvergenceHistoryBytes of a frame.
  static constexpr size_t kConvergenceHistoryBytes = 4 + 2 * 32 + 2 * 32;
  int EmbedConvergenceHistory(unsigned char* buffer);
  bool HandleVideo();
  // Paces frames to 75 ms; nothing calls it.
  int SleepAcq(int& lastFrameTime, bool flag);

  // Process-wide capture statics: the clock when frame 1 began and the latent restarts.
  static uint32_t& start();
  static uint32_t& Num_Attempts();
  // Process-wide: consecutive presence detections.
  static uint32_t& HitCnt();

  Acquisition_State GetMode() const { return mode; }
  TellisPD& GetPD() { return pd; }

 protected:
  virtual bool HandleIdle() { return false; }
  // The capture processing handlers (TellisCaptureProcessing.cpp).
  virtual bool HandlePD();
  virtual bool HandleFingerLift();
  virtual bool HandleBarcode();
  virtual bool HandleMatch();
  virtual int HandleProcessQualify();
  virtual int HandleProcess();
  // Builds the line's processing object over the calibration block; its result.
  int InitProcessing();

  // Time-out check of the timed modes: true when it moved the server to Mode_Timeout.
  bool TimedOut();
  void Log(uint32_t level, const char* text);
  void UserLedsOff();
  unsigned char* Image(uint32_t type);

 public:
  IXServiceProvider* provider;
  IBSP* bsp = nullptr;
  ICamera* camera = nullptr;
  AppStateObserver* appState = nullptr;
  TellisPD pd;
  DataMgr* dataMgr = nullptr;
  IQuintorProc* proc = nullptr;
  Acquisition_State mode = Mode_Idle;
  uint32_t frameAttempts[4] = {};
  uint32_t maxFrameAttempts = 0;
  uint32_t modeStart = 0;
  uint32_t timeOutSeconds = 0;
  uint16_t readingHistory[32] = {};
  uint16_t exposureHistory[32] = {};
  uint16_t convergenceTarget = 0;
  uint32_t historyCount = 0;
  uint32_t historyLength = 0;
  uint8_t quietUserLeds = 0;

 private:
  ISensorInstance* m_pInstance;
};
