// The host side of the capture benchmarks: the engine's assets with a given configuration,
// the engine started as its service, one command and its answer over the stream, the
// acquisition status, and one capture to a stored template.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/QuintorCore.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IAssetManager.h"
#include "engine/runtime/QNStream.h"
#include "testsupport/engine/engine_start.h"

namespace capturehost {

using Bytes = std::vector<unsigned char>;

class ConfigAssets : public IAssetManager {
 public:
  explicit ConfigAssets(std::string config) : text(std::move(config)) {}
  unsigned char* GetSpoofModelData() override { return nullptr; }
  uint32_t GetSpoofModelSize() override { return 0; }
  const char* GetConfigData() override { return text.c_str(); }
  uint32_t GetConfigSize() override { return static_cast<uint32_t>(text.size()); }
  std::string text;
};

// CPU time of the whole process so far (every engine thread), in milliseconds.
inline double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// GET_ACQ_STATUS's value, or 0xFFFFFFFF without an answer.
inline uint32_t AcqStatus(IStreamDvc* client, uint32_t timeoutMs) {
  const Bytes r = TransactOnPipe(client, {0x0D, 0x56, 0x48, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, timeoutMs);
  uint32_t v = 0xFFFFFFFF;
  if (r.size() >= 16) std::memcpy(&v, r.data() + 12, 4);
  return v;
}

// QuintorCore_start's answer for the line named (its -D), serving the "pipe" stream.
inline int StartEngine(const char* line) {
  return StartLineOnPipe(line, "0");
}

// One ARM_TRIGGER on the stream, its status polled every millisecond while running(status);
// true when it ended 0 with a probe template stored.
template <class Running>
bool CaptureTemplate(IStreamDvc* client, DataMgr* data, uint32_t timeoutMs, Running running) {
  TransactOnPipe(client, {0x0D, 0x56, 0x47, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, timeoutMs);
  uint32_t status = 0;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    status = AcqStatus(client, timeoutMs);
  } while (running(status));
  uint32_t size = 0;
  return status == 0 && data->GetProbeTemplate(&size) != nullptr && size != 0;
}

}  // namespace capturehost
