/*
 * Holds the steps that image servers share: fetching their stream objects, running the message
 * loop, decoding instructions and reporting on a finished capture. RunMessageLoop passes an
 * instruction message to the server's HandleInstruction; DispatchInstruction decodes such a
 * payload and calls the matching server operation. ModeOfTrigger and LedStateOfCode are plain
 * mappings that change no server state. Nothing here keeps state of its own between calls.
 */
#include "engine/imageservers/ImageServerCommon.h"

#include <cstdio>

#include "engine/imageservers/IQuintorProc.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/DataMgr.h"
#include "engine/usb/ISensorInstance.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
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

// Covers the code at offset 0 and the 64-bit data word at offsets 8 to 15.
constexpr uint32_t kInstructionSize = 16;

}  // namespace

void TakeStreamParts(ISensorInstance* instance, IStreamBSP*& bsp, DataMgr*& dataMgr, AppStateObserver*& appState) {
  // A null instance leaves the three pointers as they were, so callers should initialise them.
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
  // Close has to run while the object still exists. Clearing the caller's pointer afterwards makes
  // a second call do nothing.
  proc->Close();
  delete proc;
  proc = nullptr;
}

bool DecodeInstruction(const unsigned char* payload, int payloadSize, uint16_t& code, uint32_t& argument) {
  // The size is compared as a signed number, so a negative payloadSize is rejected too.
  if (payload == nullptr || payloadSize < static_cast<int>(kInstructionSize)) return false;
  // The instruction's code, its data size, and its 64-bit data word, of which 32 bits are used.
  QN::ByteReader in(payload, static_cast<size_t>(payloadSize));
  const uint16_t c = in.Le16At(0);
  const uint32_t a = static_cast<uint32_t>(in.Le64At(8));
  if (!in.Ok()) return false;
  // The outputs are written only once all reads have succeeded. Code 71 with data word 1 reaches
  // ArmTrigger as trigger 1.
  code = c;
  argument = a;
  return true;
}

void DispatchInstruction(IImageServerCntThread& server, unsigned char* payload, int payloadSize, bool hasProcess) {
  uint16_t code = 0;
  uint32_t arg = 0;
  // A malformed instruction is dropped silently, and the results of the operations called below
  // are not passed on either.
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
      // Servers without a processing step pass hasProcess as false, and the instruction is then
      // ignored.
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
    // Read now because m is freed before the loop tests it. A quit message still goes through
    // FinishMessage, so its sender is released as well.
    const bool quit = m->type == kThreadMsgQuit;
    switch (m->type) {
      case kImageEventMsg:
        server.HandleImageEvent();
        break;
      case kInstructionMsg:
        server.HandleInstruction(m->payload, static_cast<int>(m->payloadSize));
        break;
      case kReissueMsg:
        // reissue is called unchecked and must not be empty, whereas framesLost may be.
        reissue(m);
        break;
      case kFramesLostMsg:
        // The mark is set first so that the callback already sees FramesLost() as true.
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

bool ModeOfTrigger(unsigned int trigger, Acquisition_State current, Acquisition_State captureMode,
                   Acquisition_State& next) {
  switch (trigger) {
    case 0:
      // Trigger 0 ends a finger-lift wait quietly in idle; from any other mode it counts as a
      // cancellation.
      next = current == Mode_Finger_Lift ? Mode_Idle : Mode_Cancelled;
      return true;
    case 1:
      next = captureMode;
      return true;
    case 4:
      next = Mode_Finger_Lift;
      return true;
    case 5:
      next = Mode_Barcode;
      return true;
    default:  // motion triggers and anything unknown
      // next is left untouched, so the caller must test the result before using it.
      return false;
  }
}

void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

int LedStateOfCode(unsigned int ledCode) {
  // Code 2008 has no state; without this test it would come out as 10. Codes 2000 to 2007 give 2
  // to 9, while 2009 and 2010 give 0 and 1.
  if (ledCode < 2000 || ledCode > 2010 || ledCode == 2008) return -1;
  if (ledCode == 2009) return 0;
  if (ledCode == 2010) return 1;
  return static_cast<int>(ledCode - 2000) + 2;
}

void StoreProcessingTime(DataMgr* dataMgr, uint32_t elapsedMs, IXServiceProvider* provider, const char* tag) {
  if (dataMgr == nullptr) return;
  _K600_SYSTEM_DIAGNOSTICS* diag = dataMgr->GetDiag();
  // Only the total is stored here; the three step times logged below are whatever the diagnostics
  // record already holds.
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

// Unlike Image, this needs both pointers to be non-null. Use score only when the result is true.
bool MatchStored(DataMgr* dataMgr, IQuintorProc* proc, uint32_t& score) {
  uint32_t probeSize = 0, gallerySize = 0;
  unsigned char* probe = dataMgr->GetProbeTemplate(&probeSize);
  unsigned char* gallery = dataMgr->GetGalleryTemplate(&gallerySize);
  return proc->Match(probe, probeSize, gallery, gallerySize, &score) != 0;
}

}  // namespace imageserver
