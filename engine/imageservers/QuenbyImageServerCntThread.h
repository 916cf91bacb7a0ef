// The Quenby line's image server: presence frames until a well-placed finger lies still,
// two exposure frames whose statistics must pass and whose brightness must agree, then the
// line's glue builds the mask, checks for a latent print, corrects, composites and extracts.
#pragma once

#include <cstdint>

#include "engine/imageservers/IImageServerCntThread.h"
#include "engine/imageservers/veskPD.h"

class ISensorInstance;
class IXServiceProvider;
class IBSP;
class ICamera;
class DataMgr;
class IQuintorProc;

class QuenbyImageServerCntThread : public IImageServerCntThread {
 public:
  QuenbyImageServerCntThread(ISensorInstance* instance, IXServiceProvider* provider);
  ~QuenbyImageServerCntThread() override;

  bool Initialize() override;
  bool Run() override;
  bool Close() override;

  bool HandleInstruction(unsigned char* payload, int payloadSize) override;
  Acquisition_State HandleImageEvent() override;
  bool ArmTrigger(unsigned int trigger) override;
  // Takes an LED code of 2000 to 2010 (2008 refused).
  bool SetLED(unsigned int ledCode) override;
  bool SetVidStream(unsigned int videoMode) override;
  bool ChangeMode(Acquisition_State mode) override;
  bool PerformMatch() override;
  bool PerformTest() override;
  // Not an operation of this line (no instruction reaches it): 0.
  int Process() override;

  bool ReissueRequest(ThreadMessage* message);
  // The frame stream has ended: the system error now and at every later arm.
  void ReportFramesLost();
  // Paces frames to 75 ms; nothing calls it.
  int SleepAcq(int* lastFrameTime, bool flag);

  // LED state of an LED code, or -1 for a refused code.
  static int LedStateOf(unsigned int ledCode);

  // Process-wide capture statics, touched only by the server thread.
  static int32_t& PDCnt();
  static int32_t& LastMMetric();
  static int32_t& PrevLastMMetric();
  static bool& Retry();
  static uint32_t& start();

  Acquisition_State GetMode() const { return mode; }

  static constexpr unsigned int kLedOff = 2002;
  static constexpr unsigned int kLedFrame2 = 2010;
  // Progress value of a capture whose image could not be used (the host's ACQ_ERROR_IMAGE).
  static constexpr ApplicationState kErrorImage = static_cast<ApplicationState>(20);
  static constexpr ApplicationState kErrorSystem = static_cast<ApplicationState>(19);

 protected:
  virtual bool HandleIdle() { return false; }
  virtual bool HandlePD();
  virtual bool HandleAcquire();
  virtual bool HandleVideo();
  virtual bool HandleFingerLift();
  virtual bool HandleBarcode();
  virtual int HandleProcess();
  virtual int HandleProcessQualify();
  virtual bool HandleMatch();

  // Time-out check of the timed modes: true when it moved the server to Mode_Timeout.
  bool TimedOut(bool boardTimer);
  void Log(uint32_t level, const char* text);
  void LogImage(uint32_t type);
  unsigned char* Image(uint32_t type);
  void Notify(ApplicationState state);
  void ClearPDStatics();

 public:
  IXServiceProvider* provider;
  IBSP* bsp = nullptr;
  ICamera* camera = nullptr;
  AppStateObserver* appState = nullptr;
  veskPD pd;
  DataMgr* dataMgr = nullptr;
  IQuintorProc* proc = nullptr;
  Acquisition_State mode = Mode_Idle;
  uint32_t frameAttempts[2] = {};
  uint32_t maxFrameAttempts = 0;
  uint32_t modeStart = 0;
  uint32_t timeOutSeconds = 0;

 private:
  ISensorInstance* m_pInstance;
};
