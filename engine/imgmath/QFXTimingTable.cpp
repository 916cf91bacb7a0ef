#include "engine/imgmath/QFXTimingTable.h"

// Zero-initialised: constant initialisation happens before any dynamic initialiser, so a
// stage timed from another file's static initialiser is never wiped.
LogEntry LogEntries[kLogEntryCount] = {};
