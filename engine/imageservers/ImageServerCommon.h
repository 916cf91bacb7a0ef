// What every image server does alike: taking the stream board's parts, logging, the data
// manager's image slots, instruction decoding and dispatch, the message loop, the trigger's
// mode, the LED codes, the stored processing time and the match of the stored templates.
// The Quenby and Tellis servers share the rest through VideoImageServer.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/imageservers/IImageServerCntThread.h"

class AppStateObserver;
class DataMgr;
class IQuintorProc;
class ISensorInstance;
class IStreamBSP;
class IXServiceProvider;

namespace imageserver {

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

// The mode a trigger changes to: 0 cancels (or ends a finger lift), 1 starts a capture in
// `captureMode`, 4 waits for a finger lift, 5 reads a barcode; false for any other, which
// changes nothing.
bool ModeOfTrigger(unsigned int trigger, Acquisition_State current, Acquisition_State captureMode,
                   Acquisition_State& next);

// Writes progress text to standard output at once.
void Print(const char* text);

// LED state of the 2000..2010 LED codes (2009 and 2010 are states 0 and 1), or -1 for a
// refused code (2008 among them).
int LedStateOfCode(unsigned int ledCode);

// Stores the processing time in the diagnostics and logs it with the times of its stages.
void StoreProcessingTime(DataMgr* dataMgr, uint32_t elapsedMs, IXServiceProvider* provider, const char* tag);

// Matches the stored probe against the stored gallery template; true when the match ran.
bool MatchStored(DataMgr* dataMgr, IQuintorProc* proc, uint32_t& score);

}  // namespace imageserver
