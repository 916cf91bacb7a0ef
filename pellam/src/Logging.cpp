// The logging library's storage, with its default crash handling, set up before main.
#include "pellam/src/Logging.h"

INITIALIZE_EASYLOGGINGPP
