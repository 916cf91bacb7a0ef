// Start-up and the 1 ms main loop.
#pragma once

namespace tarsel {

// Alarms, broker link, then the reader (which starts the 10 ms tick).
void initialise();
// One turn: broker messages, one poll step, alarms.
void mainLoopTurn();
// initialise, then turns every 1 ms until the process is killed.
[[noreturn]] void runService();

}  // namespace tarsel
