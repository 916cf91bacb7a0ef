// What the board-driven image servers do alike: taking the sensor instance's parts, logging,
// the data manager's image slots, the message loop, instruction dispatch, the trigger's mode
// change, setting an LED around a running video stream and re-arming a frame request.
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
class IXServiceProvider;

namespace imageserver {

// The instance a server was built with, else the process's one.
ISensorInstance* InstanceOr(ISensorInstance* own);

// Board, camera, progress observer and data manager of the instance, and its provider when
// it has one; nothing changes without an instance.
void TakeBoardParts(ISensorInstance* instance, IBSP*& bsp, ICamera*& camera, AppStateObserver*& appState,
                    DataMgr*& dataMgr, IXServiceProvider*& provider);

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
// the quit message; each sender is released only once its handler is done.
bool RunMessageLoop(IImageServerCntThread& server, const std::function<void(ThreadMessage*)>& reissue);

// The trigger's mode change: 0 cancels (or ends a finger lift), 1 starts a capture in
// `captureMode`, 4 waits for a finger lift, 5 reads a barcode; any other does nothing.
void ArmTrigger(IImageServerCntThread& server, unsigned int trigger, Acquisition_State current,
                Acquisition_State captureMode);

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

}  // namespace imageserver
