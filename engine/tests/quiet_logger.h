// A logger whose set-up calls do nothing and which drops images and structures: the tests'
// loggers add only what they do with the text lines.
#pragma once

#include <cstdint>

#include "engine/runtime/QNLogger.h"

class QuietLogger : public IQNLogger {
 public:
  void Init(int32_t) override {}
  void UpdateConfiguration() override {}
  void ConnectToServer() override {}
  void Enable() override {}
  void Disable() override {}
  void Log_Image(QNLoggerLevel, const char*, Image_Type, const unsigned char*, int16_t, int16_t) override {}
  void Log_Struct(QNLoggerLevel, const char*, uint32_t, const void*, uint32_t) override {}
};
