// Start-up and main loop of brevane.
#pragma once

#include "brevane/settings.h"

namespace brevane {

constexpr const char* kTitle = "Pravik - Wall Reader";
constexpr unsigned kVersionMajor = 1;
constexpr unsigned kVersionMinor = 11;

// Handler of SIGHUP, SIGTERM and SIGINT: the loop stops after the pass under way.
void terminate(int signal);
// Every module's initialisation in the start-up order (no daemon, no pid file).
void initialiseModules(bool startTick);
// One pass of the main loop.
void mainLoopPass();
// The whole service: start-up, loop until a stop signal, exit status 0.
[[noreturn]] void runService(const Settings& s);

}  // namespace brevane
