// Exported entry points of the engine library (unmangled names, called by the host).
#pragma once

#include "engine/runtime/QuintorExport.h"
#include "engine/runtime/RuntimeEntryPoints.h"

class IAssetManager;

extern "C" {
// The host's asset manager for the next start that builds a boot manager; gives 1.
QUINTOR_API int QuintorCore_setAssetManager(IAssetManager* manager);
// Starts the engine from its argument vector: 0, or -1 on failure.
QUINTOR_API int QuintorCore_start(int argc, char** argv);
// Waits until every engine thread has ended by itself, then takes the engine down.
QUINTOR_API void QuintorCore_wait();
// Tells every engine thread to quit, takes the engine down and removes the worker pool.
QUINTOR_API void QuintorCore_shutdown();
}
