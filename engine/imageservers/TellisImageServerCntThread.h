// The Tellis line's image server: instructions become mode changes, each delivered frame is
// handled by the current mode, frames 3, 1, 2, 4 and 5 are taken with exposure convergence.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/imageservers/TellisPD.h"
#include "engine/imageservers/VideoImageServer.h"
#include "engine/usb/BoardSupport.h"

class TellisImageServerCntThread : public VideoImageServer<TellisImageServerCntThread, TellisPD, 4> {
  using Base = VideoImageServer<TellisImageServerCntThread, TellisPD, 4>;
  friend Base;

 public:
  TellisImageServerCntThread(ISensorInstance* instance, IXServiceProvider* provider);
  ~TellisImageServerCntThread() override;

  bool SetLED(unsigned int ledState) override;
  bool SetVidStream(unsigned int videoMode) override;
  int Process() override;

  bool HandleAcquire();
  bool CheckImageConvergence(uint16_t reading, uint16_t exposure);
  int ClearImageConvergence();
  // The count and both histories into the first kConvergenceHistoryBytes of a frame.
  static constexpr size_t kConvergenceHistoryBytes = 4 + 2 * 32 + 2 * 32;
  int EmbedConvergenceHistory(unsigned char* buffer);
  bool HandleVideo();

  // Process-wide capture statics: the latent restarts, and consecutive presence detections.
  static uint32_t& Num_Attempts();
  static uint32_t& HitCnt();

  TellisPD& GetPD() { return pd; }

 protected:
  // The capture processing handlers (TellisCaptureProcessing.cpp).
  bool HandlePD() override;
  bool HandleFingerLift() override;
  bool HandleBarcode() override;
  int HandleProcessQualify() override;
  virtual int HandleProcess();
  // Builds the line's processing object over the calibration block; its result.
  int InitProcessing();

 public:
  uint16_t readingHistory[32] = {};
  uint16_t exposureHistory[32] = {};
  uint16_t convergenceTarget = 52;
  uint32_t historyCount = 0;
  uint32_t historyLength = 32;
  uint8_t quietUserLeds = 0;

 private:
  static constexpr const char* kTag = "TellisImageServerCntThread.cpp";
  static constexpr unsigned int kLedOff = SENSOR_LED_OFF, kLedFrame2 = SENSOR_LED_STATE_2;
  // Frame 5 is the last image slot, and every slot up to it has the frame size.
  static constexpr uint32_t kLastImage = 7, kLastFrameSlot = 7;
  static constexpr int kLiftSkip = 4;
  static constexpr bool kHasProcess = true;
  static constexpr bool kBarcodeOnBoardTimer = false;
  static constexpr Acquisition_State kFramePlan[] = {Mode_Acq_Frame_3, Mode_Acq_Frame_1, Mode_Acq_Frame_2,
                                                     Mode_Acq_Frame_4, Mode_Acq_Frame_5};

  // Every step of the line is its own.
  static constexpr unsigned kOwnSteps = videostep::kDetectPresence | videostep::kEnterPD | videostep::kEnterFrame |
                                        videostep::kPrepareBarcode | videostep::kLightsOff | videostep::kEndCapture;
  void InitializeLine();
  bool DetectPresence();
  void EnterPD();
  void EnterFrame(Acquisition_State frame);
  void PrepareBarcode();
  void ArmBarcode();
  void LightsOff();
  void EndCapture();
  void AfterProcessing(int result);
  // The red user LED for a retry, the green one otherwise; both dark on the quiet boards.
  void ShowUserLed(bool red);
};
