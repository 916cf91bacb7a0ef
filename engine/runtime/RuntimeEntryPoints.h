// Exported entry points of the runtime: the process-wide service provider and logger.
#pragma once

#include "engine/runtime/QuintorExport.h"

class IXServiceProvider;
class IQNLogger;

extern "C" {
// The process-wide provider, created on the first call.
QUINTOR_API IXServiceProvider* GetServiceProvider();
// Destroys the provider; the in-process stream queues stay.
QUINTOR_API void ReleaseServiceProvider();
// The process-wide engine logger.
QUINTOR_API IQNLogger* GetLogger();
}
