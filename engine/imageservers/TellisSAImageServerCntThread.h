// The Tellis SA line's image server: the Quenby SA state machine with empty capture
// operations, so a capture moves through modes and reports progress and errors only.
#pragma once

#include "engine/imageservers/QuenbySAImageServerCntThread.h"

class TellisSAImageServerCntThread : public QuenbySAImageServerCntThread {
 public:
  using QuenbySAImageServerCntThread::QuenbySAImageServerCntThread;

  bool Initialize() override;
  bool SetLED(unsigned int) override { return false; }
  bool cbImageReadySink(IImage* frame, void* context) override;
  bool StartSA() override { return false; }
  bool CancelSA() override { return false; }
  bool PostSA() override { return false; }
  bool CheckMovementMetric() override { return false; }
  int HandleProcess() override { return 9; }
  int HandleMatch() override { return 4; }

 protected:
  uint32_t PositionOkState() const override { return 5; }
};
