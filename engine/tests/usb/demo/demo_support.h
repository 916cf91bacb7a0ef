// What the capture demos share: the engine's log lines on standard output, the provider
// carrying them, bounded integer options and binary PGM output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/tests/quiet_logger.h"

namespace demo {

class PrintingLogger : public QuietLogger {
 public:
  void Log_String(QNLoggerLevel level, const char*, const char* text) override {
    std::lock_guard<std::mutex> lk(m_Lock);
    std::printf("LOG %03X %s\n", static_cast<unsigned>(level), text);
    std::fflush(stdout);
  }

 private:
  std::mutex m_Lock;
};

class DemoProvider : public POSIXServiceProvider {
 public:
  IQNLogger* GetLogger() override { return &m_Logger; }

 private:
  PrintingLogger m_Logger;
};

// A whole decimal number within low..high.
inline bool ParseLong(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

// Writes `bytes` pixels of a cols x rows grey image; false when any of it failed.
inline bool WritePGM(const std::string& path, const unsigned char* pixels, uint32_t cols, uint32_t rows,
                     size_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P5\n%u %u\n255\n", cols, rows);
  const bool ok = std::fwrite(pixels, 1, bytes, f) == bytes;
  return std::fclose(f) == 0 && ok;
}

}  // namespace demo
