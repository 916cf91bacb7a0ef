// What the image servers do alike: taking the sensor instance's parts, logging, the data
// manager's image slots, the message loop, instruction dispatch, the trigger's mode change,
// setting an LED around a running video stream, re-arming a frame request, the video
// stream, the stored acquisition and processing times and the match of the stored templates.
// Each server keeps its own members (their slots are fixed) and calls these.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/imageservers/IImageServerCntThread.h"

class AppStateObserver;
class DataMgr;
class IBSP;
class ICamera;
class IQuintorProc;
class ISensorInstance;
class IStreamBSP;
class IXServiceProvider;

namespace imageserver {

// Board, camera, progress observer and data manager of the instance, and its provider when
// it has one; nothing changes without an instance.
void TakeBoardParts(ISensorInstance* instance, IBSP*& bsp, ICamera*& camera, AppStateObserver*& appState,
                    DataMgr*& dataMgr, IXServiceProvider*& provider);

// The stream board, data manager and progress observer of the instance; nothing changes
// without an instance.
void TakeStreamParts(ISensorInstance* instance, IStreamBSP*& bsp, DataMgr*& dataMgr, AppStateObserver*& appState);

void Log(IXServiceProvider* provider, const char* tag, uint32_t level, const char* text);

// The data manager's image of a slot, or null.
unsigned char* Image(DataMgr* dataMgr, uint32_t type);

// Closes and frees the processing object, if any.
void CloseProc(IQuintorProc*& proc);

// Instruction code (low 16 bits of the first word) and argument (low 32 bits of the second
// quad word) of an instruction; false when the payload is missing or short.
bool DecodeInstruction(const unsigned char* payload, int payloadSize, uint16_t& code, uint32_t& argument);

// Runs the operation an instruction names: match, video stream, trigger, LED, the atomic
// process (only where the line has one) and the test option; other codes are ignored.
void DispatchInstruction(IImageServerCntThread& server, unsigned char* payload, int payloadSize, bool hasProcess);

// The message loop after BaseThread::Run: frames, instructions and re-issued requests until
// the quit message; each sender is released only once its handler is done. framesLost runs
// once the board's frame stream has ended for good.
bool RunMessageLoop(IImageServerCntThread& server, const std::function<void(ThreadMessage*)>& reissue,
                    const std::function<void()>& framesLost = {});

// The trigger's mode change: 0 cancels (or ends a finger lift), 1 starts a capture in
// `captureMode`, 4 waits for a finger lift, 5 reads a barcode; any other does nothing.
void ArmTrigger(IImageServerCntThread& server, unsigned int trigger, Acquisition_State current,
                Acquisition_State captureMode);

// Run of the Quenby and Tellis servers: the message loop with the server's re-issue and its
// report of an ended frame stream.
template <class Server>
bool RunVideoServer(Server& server) {
  server.BaseThread::Run();
  return RunMessageLoop(server, [&server](ThreadMessage* m) { server.ReissueRequest(m); },
                        [&server] { server.ReportFramesLost(); });
}

// ArmTrigger of the Quenby and Tellis servers: once the frame stream has ended every arm but
// a cancel reports it again; otherwise the trigger's mode change, a capture starting in PD.
template <class Server>
bool ArmVideoTrigger(Server& server, unsigned int trigger) {
  if (server.FramesLost() && trigger != 0) {
    server.ReportFramesLost();
    return true;
  }
  ArmTrigger(server, trigger, server.mode, Mode_PD);
  return true;
}

// LED state of the 2000..2010 LED codes (2009 and 2010 are states 0 and 1), or -1 for a
// refused code (2008 among them).
int LedStateOfCode(unsigned int ledCode);

// Sets the board's LED to `ledState`, switching a running video stream off around it and
// back on after.
void SetLEDAroundVideo(IImageServerCntThread& server, Acquisition_State current, IBSP* bsp, unsigned int ledState,
                       IXServiceProvider* provider, const char* tag);

// Re-arms the camera on the buffer a re-issue message names, only when it is one of the data
// manager's image slots 1..lastImage: the address comes from a message.
bool ReissueIntoOwnBuffer(ThreadMessage* message, IXServiceProvider* provider, const char* tag, IBSP* bsp,
                          ICamera* camera, DataMgr* dataMgr, uint32_t lastImage);

// True when a timed mode begun at `modeStart` ran past its time-out (0: none), measured on
// the board's timer when one is given, else on the provider's clock.
bool ModeExpired(uint32_t timeOutSeconds, uint32_t modeStart, IXServiceProvider* provider, IBSP* boardTimer);

// The video stream on into `buffer`, or off, with its log line.
void VideoOn(ICamera* camera, unsigned char* buffer, IXServiceProvider* provider, const char* tag);
void VideoOff(ICamera* camera, IXServiceProvider* provider, const char* tag);

// Stores a capture's acquisition time in the diagnostics and logs it.
void StoreAcquisitionTime(DataMgr* dataMgr, uint32_t elapsedMs, IXServiceProvider* provider, const char* tag);

// Stores the processing time in the diagnostics and logs it with the times of its stages.
void StoreProcessingTime(DataMgr* dataMgr, uint32_t elapsedMs, IXServiceProvider* provider, const char* tag);

// Matches the stored probe against the stored gallery template; true when the match ran.
bool MatchStored(DataMgr* dataMgr, IQuintorProc* proc, uint32_t& score);
// The same, keeping the score as the last match score when it ran; false without a data
// manager or processing object.
bool MatchKeepingScore(DataMgr* dataMgr, IQuintorProc* proc);

}  // namespace imageserver
