// The bridge's logging library; its settings come from the build (thread safety, performance
// tracking, no default log file).
#pragma once

#include <easylogging++.h>
