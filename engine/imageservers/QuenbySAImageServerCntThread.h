// The Quenby SA line's image server: the board runs the uploaded step table and calls back
// for every frame and event; this thread reacts to the end of a sequence by building the
// capture images, checking movement, then processing and matching.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/imageservers/IImageServerCntThread.h"
#include "engine/imageservers/veskSAPD.h"
#include "engine/imageservers/veskSIA.h"
#include "engine/usb/SIACallback.h"

class ISensorInstance;
class IXServiceProvider;
class IStreamBSP;
class DataMgr;
class IQuintorProc;

class QuenbySAImageServerCntThread : public IImageServerCntThread, public ISIACallback {
 public:
  QuenbySAImageServerCntThread(ISensorInstance* instance, IXServiceProvider* provider);
  ~QuenbySAImageServerCntThread() override;

  bool Initialize() override;
  bool Run() override;

  bool HandleInstruction(unsigned char* payload, int payloadSize) override;
  Acquisition_State HandleImageEvent() override;
  bool ArmTrigger(unsigned int trigger) override;
  bool SetLED(unsigned int ledCode) override;
  bool SetVidStream(unsigned int videoMode) override;
  bool ChangeMode(Acquisition_State mode) override;
  bool PerformMatch() override;
  bool PerformTest() override;
  // The frame's slot; no instruction of this line reaches it.
  int Process() override { return 0; }
  bool cbImageReadySink(IImage* frame, void* context) override;
  bool cbEventOccured(unsigned short event, void* data) override;
  virtual int cbErrorOccured(int code);
  void SendDebugString(std::string text, int level) override;

  virtual bool StartSA();
  virtual bool CancelSA();
  // The capture status that ended the wait; kPollLimit when it never ended.
  uint32_t PollForCaptureCompletion();
  bool CreateAndPostImgSrvMessage(uint32_t event, Acquisition_State state);
  void HandleBSPcbEvent(Acquisition_State state);

  virtual bool PostSA();
  virtual bool CheckMovementMetric();
  virtual int HandleProcessQualify();
  virtual int HandleProcess();
  virtual int HandleMatch();

  // LED state of an LED code, or -1 for a refused code.
  static int LedStateOf(unsigned int ledCode);

  Acquisition_State GetMode() const { return static_cast<Acquisition_State>(mode.load()); }

  static constexpr unsigned int kLedOff = 2002;
  static constexpr uint32_t kPollLimit = 0xFFFFFFFFu;
  // Capture statuses: running, done, and the ends that are the board's failures.
  static constexpr uint32_t kStatusDone = 11, kStatusCancelled = 12, kStatusError = 14, kStatusTimeout = 15;
  // How long the end-of-sequence wait lasts, and its pause.
  static constexpr uint32_t kPollLimitMs = 5000, kPollPauseMs = 1;

 protected:
  void Log(uint32_t level, const char* text);
  void LogImage(uint32_t type);
  unsigned char* Image(uint32_t type);
  void Notify(uint32_t state);
  void MarkBoardError();
  // Progress value of event 19.
  virtual uint32_t PositionOkState() const { return 17; }

 public:
  IXServiceProvider* provider;
  veskSAPD pd;
  veskSIA sia;
  IQuintorProc* proc = nullptr;
  // Read on the board's thread.
  std::atomic<uint32_t> mode{99};
  std::atomic<uint32_t> modeStart{0};
  std::mutex cbMutex;
  IStreamBSP* bsp = nullptr;
  DataMgr* dataMgr = nullptr;
  AppStateObserver* appState = nullptr;
  // Distortion words handed to the processing object.
  int distortion[2] = {0, 0};

 protected:
  ISensorInstance* m_pInstance;
};
