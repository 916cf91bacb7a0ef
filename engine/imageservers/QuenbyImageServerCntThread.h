// The Quenby line's image server: presence frames until a well-placed finger lies still,
// two exposure frames whose statistics must pass and whose brightness must agree, then the
// line's glue builds the mask, checks for a latent print, corrects, composites and extracts.
#pragma once

#include <cstdint>

#include "engine/imageservers/VideoImageServer.h"
#include "engine/imageservers/veskPD.h"

class QuenbyImageServerCntThread : public VideoImageServer<QuenbyImageServerCntThread, veskPD, 2> {
  using Base = VideoImageServer<QuenbyImageServerCntThread, veskPD, 2>;
  friend Base;

 public:
  QuenbyImageServerCntThread(ISensorInstance* instance, IXServiceProvider* provider);
  ~QuenbyImageServerCntThread() override;

  bool Close() override;
  // Takes an LED code of 2000 to 2010 (2008 refused).
  bool SetLED(unsigned int ledCode) override;
  bool SetVidStream(unsigned int videoMode) override;
  // Not an operation of this line (no instruction reaches it): 0.
  int Process() override;

  // Paces frames to 75 ms; nothing calls it.
  int SleepAcq(int* lastFrameTime, bool flag);

  // LED state of an LED code, or -1 for a refused code.
  static int LedStateOf(unsigned int ledCode);

  // Process-wide capture statics, touched only by the server thread.
  static int32_t& PDCnt();
  static int32_t& LastMMetric();
  static int32_t& PrevLastMMetric();
  static bool& Retry();

  static constexpr unsigned int kLedOff = 2002;
  static constexpr unsigned int kLedFrame2 = 2010;
  // Progress value of a capture whose image could not be used (the host's ACQ_ERROR_IMAGE).
  static constexpr ApplicationState kErrorImage = static_cast<ApplicationState>(20);

 protected:
  bool HandlePD() override;
  virtual bool HandleAcquire();
  virtual bool HandleVideo();
  bool HandleFingerLift() override;
  bool HandleBarcode() override;
  virtual int HandleProcess();
  int HandleProcessQualify() override;

  void ClearPDStatics();

 private:
  static constexpr const char* kTag = "QuenbyImageServerCntThread.cpp";
  // The composite is the last image slot; slots up to the presence frame have the frame size.
  static constexpr uint32_t kLastImage = 13, kLastFrameSlot = 6;
  static constexpr int kLiftSkip = 13;
  // No atomic process: instruction 87 is ignored.
  static constexpr bool kHasProcess = false;
  static constexpr bool kBarcodeOnBoardTimer = true;
  static constexpr Acquisition_State kFramePlan[] = {Mode_Acq_Frame_1, Mode_Acq_Frame_2};

  // Of the shared steps only the entry of presence detection is its own.
  static constexpr unsigned kOwnSteps = videostep::kEnterPD;
  void InitializeLine();
  void EnterPD();
  void ArmBarcode();
  void AfterProcessing(int result);
};
