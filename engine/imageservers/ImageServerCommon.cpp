#include "engine/imageservers/ImageServerCommon.h"

#include <cstdio>
#include <cstring>

#include "engine/imageservers/IQuintorProc.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/DataMgr.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/usb/BoardSupport.h"
#include "engine/usb/VDMAThread.h"

namespace imageserver {

namespace {

// Instruction codes of the executive.
constexpr uint16_t kCmdMatch = 4;
constexpr uint16_t kCmdVidStream = 6;
constexpr uint16_t kCmdArmTrigger = 71;
constexpr uint16_t kCmdSetLED = 84;
constexpr uint16_t kCmdProcess = 87;
constexpr uint16_t kCmdSetOption = 88;

constexpr uint32_t kInstructionSize = 16;
constexpr uint32_t kReissueSize = 8;

}  // namespace

void TakeBoardParts(ISensorInstance* instance, IBSP*& bsp, ICamera*& camera, AppStateObserver*& appState,
                    DataMgr*& dataMgr, IXServiceProvider*& provider) {
  if (instance == nullptr) return;
  bsp = instance->GetBSP();
  camera = bsp != nullptr ? bsp->GetCamera() : nullptr;
  appState = instance->GetAppStateObserver();
  dataMgr = instance->GetDataMgr();
  if (instance->GetServiceProvider() != nullptr) provider = instance->GetServiceProvider();
}

void TakeStreamParts(ISensorInstance* instance, IStreamBSP*& bsp, DataMgr*& dataMgr, AppStateObserver*& appState) {
  if (instance == nullptr) return;
  bsp = instance->GetStreamBSP();
  dataMgr = instance->GetDataMgr();
  appState = instance->GetAppStateObserver();
}

void Log(IXServiceProvider* provider, const char* tag, uint32_t level, const char* text) {
  LogThrough(provider, level, tag, text);
}

unsigned char* Image(DataMgr* dataMgr, uint32_t type) {
  return dataMgr != nullptr ? dataMgr->GetImage(static_cast<_K600_IMAGE_TYPE>(type)) : nullptr;
}

void CloseProc(IQuintorProc*& proc) {
  if (proc == nullptr) return;
  proc->Close();
  delete proc;
  proc = nullptr;
}

bool DecodeInstruction(const unsigned char* payload, int payloadSize, uint16_t& code, uint32_t& argument) {
  if (payload == nullptr || payloadSize < static_cast<int>(kInstructionSize)) return false;
  // The instruction's code, its data size, and its 64-bit data word, of which 32 bits are used.
  QN::ByteReader in(payload, static_cast<size_t>(payloadSize));
  const uint16_t c = in.Le16At(0);
  const uint32_t a = static_cast<uint32_t>(in.Le64At(8));
  if (!in.Ok()) return false;
  code = c;
  argument = a;
  return true;
}

void DispatchInstruction(IImageServerCntThread& server, unsigned char* payload, int payloadSize, bool hasProcess) {
  uint16_t code = 0;
  uint32_t arg = 0;
  if (!DecodeInstruction(payload, payloadSize, code, arg)) return;
  switch (code) {
    case kCmdMatch:
      server.PerformMatch();
      break;
    case kCmdVidStream:
      server.SetVidStream(arg);
      break;
    case kCmdArmTrigger:
      server.ArmTrigger(arg);
      break;
    case kCmdSetLED:
      server.SetLED(arg);
      break;
    case kCmdProcess:
      if (hasProcess) server.Process();
      break;
    case kCmdSetOption:
      server.PerformTest();
      break;
    default:
      break;
  }
}

bool RunMessageLoop(IImageServerCntThread& server, const std::function<void(ThreadMessage*)>& reissue,
                    const std::function<void()>& framesLost) {
  for (;;) {
    server.WaitMessage(0);
    ThreadMessage* m = server.PopMessage();
    if (m == nullptr) continue;
    const bool quit = m->type == kThreadMsgQuit;
    switch (m->type) {
      case kImageEventMsg:
        server.HandleImageEvent();
        break;
      case kInstructionMsg:
        server.HandleInstruction(m->payload, static_cast<int>(m->payloadSize));
        break;
      case kReissueMsg:
        reissue(m);
        break;
      case kFramesLostMsg:
        server.MarkFramesLost();
        if (framesLost) framesLost();
        break;
      default:
        break;
    }
    // Release the sender only now, so everything the handler did is complete; then free.
    server.FinishMessage(m);
    if (quit) return true;
  }
}

void ArmTrigger(IImageServerCntThread& server, unsigned int trigger, Acquisition_State current,
                Acquisition_State captureMode) {
  switch (trigger) {
    case 0:
      server.ChangeMode(current == Mode_Finger_Lift ? Mode_Idle : Mode_Cancelled);
      break;
    case 1:
      server.ChangeMode(captureMode);
      break;
    case 4:
      server.ChangeMode(Mode_Finger_Lift);
      break;
    case 5:
      server.ChangeMode(Mode_Barcode);
      break;
    default:  // motion triggers and anything unknown
      break;
  }
}

int LedStateOfCode(unsigned int ledCode) {
  if (ledCode < 2000 || ledCode > 2010 || ledCode == 2008) return -1;
  if (ledCode == 2009) return 0;
  if (ledCode == 2010) return 1;
  return static_cast<int>(ledCode - 2000) + 2;
}

void SetLEDAroundVideo(IImageServerCntThread& server, Acquisition_State current, IBSP* bsp, unsigned int ledState,
                       IXServiceProvider* provider, const char* tag) {
  const bool video = current == Mode_Video_On;
  if (video) {
    Log(provider, tag, QNLoggerInfo, "SetLED: Video mode is on, turn off");
    server.ChangeMode(Mode_Video_Off);
  }
  char text[64];
  std::snprintf(text, sizeof(text), "SetLED: Setting LED to state: %d", static_cast<int>(ledState));
  Log(provider, tag, QNLoggerInfo, text);
  ILED* led = bsp != nullptr ? bsp->GetLED() : nullptr;
  if (led != nullptr) led->LED_Control(ledState);
  if (video) {
    Log(provider, tag, QNLoggerInfo, "SetLED: Video mode is on before setting LED, turn back on");
    server.ChangeMode(Mode_Video_On);
  }
}

bool ReissueIntoOwnBuffer(ThreadMessage* message, IXServiceProvider* provider, const char* tag, IBSP* bsp,
                          ICamera* camera, DataMgr* dataMgr, uint32_t lastImage) {
  if (message == nullptr || message->payload == nullptr || message->payloadSize < kReissueSize) return false;
  void* buffer = nullptr;
  std::memcpy(&buffer, message->payload, sizeof(buffer));
  char text[80];
  std::snprintf(text, sizeof(text), "Reissue Image Request, buffer %p", buffer);
  Log(provider, tag, QNLoggerInfo, text);
  if (bsp == nullptr) return false;
  bool ours = false;
  for (uint32_t t = 1; t <= lastImage && !ours; ++t) ours = buffer != nullptr && Image(dataMgr, t) == buffer;
  if (!ours) return false;
  if (camera != nullptr) camera->Config_DMA(buffer, 0);
  return true;
}

bool ModeExpired(uint32_t timeOutSeconds, uint32_t modeStart, IXServiceProvider* provider, IBSP* boardTimer) {
  if (timeOutSeconds == 0) return false;
  uint32_t elapsed = 0;
  if (boardTimer != nullptr) {
    elapsed = boardTimer->Timer_Stop(modeStart);
  } else if (provider != nullptr) {
    elapsed = provider->GetDurationMS(modeStart);
  } else {
    return false;
  }
  return elapsed > timeOutSeconds * 1000u;
}

void VideoOn(ICamera* camera, unsigned char* buffer, IXServiceProvider* provider, const char* tag) {
  Log(provider, tag, QNLoggerInfo, "Mode_Video_On: Video on");
  if (camera == nullptr) return;
  unsigned char* buffers[1] = {buffer};
  camera->Video_On(buffers, 1);
}

void VideoOff(ICamera* camera, IXServiceProvider* provider, const char* tag) {
  Log(provider, tag, QNLoggerInfo, "Mode_Video_Off: Video off");
  if (camera != nullptr) camera->Video_Off();
}

void StoreAcquisitionTime(DataMgr* dataMgr, uint32_t elapsedMs, IXServiceProvider* provider, const char* tag) {
  if (dataMgr != nullptr) dataMgr->GetDiag()->Acquisition_Time_MS = static_cast<int16_t>(elapsedMs);
  char text[48];
  std::snprintf(text, sizeof(text), "Acq Complete %d ms", static_cast<int>(elapsedMs));
  Log(provider, tag, QNLoggerInfo, text);
}

void StoreProcessingTime(DataMgr* dataMgr, uint32_t elapsedMs, IXServiceProvider* provider, const char* tag) {
  if (dataMgr == nullptr) return;
  _K600_SYSTEM_DIAGNOSTICS* diag = dataMgr->GetDiag();
  diag->Processing_Time_MS = elapsedMs;
  char text[64];
  std::snprintf(text, sizeof(text), "Processing Complete %d ms", static_cast<int>(elapsedMs));
  Log(provider, tag, QNLoggerInfo, text);
  std::snprintf(text, sizeof(text), "ScaleAndCorrectImages took %d ms", diag->Scale_Correct_Time_MS);
  Log(provider, tag, QNLoggerDebug, text);
  std::snprintf(text, sizeof(text), "PreProcess took %d ms", diag->PreProcess_Time_MS);
  Log(provider, tag, QNLoggerDebug, text);
  std::snprintf(text, sizeof(text), "Extract Template took %d ms", diag->Extract_Template_Time_MS);
  Log(provider, tag, QNLoggerDebug, text);
}

bool MatchStored(DataMgr* dataMgr, IQuintorProc* proc, uint32_t& score) {
  uint32_t probeSize = 0, gallerySize = 0;
  unsigned char* probe = dataMgr->GetProbeTemplate(&probeSize);
  unsigned char* gallery = dataMgr->GetGalleryTemplate(&gallerySize);
  return proc->Match(probe, probeSize, gallery, gallerySize, &score) != 0;
}

bool MatchKeepingScore(DataMgr* dataMgr, IQuintorProc* proc) {
  if (dataMgr == nullptr || proc == nullptr) return false;
  uint32_t score = 0;
  const bool ok = MatchStored(dataMgr, proc, score);
  if (ok) dataMgr->LastMatchScore() = score;
  return ok;
}

}  // namespace imageserver
