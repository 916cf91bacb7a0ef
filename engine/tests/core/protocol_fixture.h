// A sensor line for the command-protocol tests: configuration in temporary folders, a
// simulated board, the sensor instance, the image-server stand-in, the command-host thread
// and a client end of stream 1000.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/SensorInstance.h"
#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "engine/runtime/sensor_lines.h"
#include "engine/tests/engine_config_support.h"
#include "engine/tests/engine_log.h"
#include "engine/tests/quiet_logger.h"
#include "sim/quintor-sim/SimBoard.h"
#include "sim/quintor-sim/SimImageServer.h"
#include "testsupport/temp_dir.h"

namespace enginetest {

using Bytes_t = std::vector<unsigned char>;

// Bytes from a text of hexadecimal pairs ("0D 56 4A 00").
Bytes_t Hex(const std::string& text);
std::string ToHex(const Bytes_t& bytes);

class RecordingLogger : public QuietLogger {
 public:
  void Log_String(QNLoggerLevel level, const char* file, const char* text) override;
  bool Has(const std::string& text);
  bool WaitFor(const std::string& text, uint32_t timeoutMs);

 private:
  std::mutex m_Lock;
  std::vector<std::string> m_Lines;
};

// The engine's provider with a recording logger and a record of the sleeps asked for.
class TestProvider : public POSIXServiceProvider {
 public:
  IQNLogger* GetLogger() override { return &logger; }
  bool Sleep(uint32_t ms) override;
  int SleepsOf(uint32_t ms);
  void ClearSleeps();
  bool ResetDvc(Configuration* configuration, ISemaphore* semaphore) override;

  RecordingLogger logger;
  // The device resets asked for, and the semaphore of the last one.
  std::atomic<int> resets{0};
  std::atomic<ISemaphore*> resetSemaphore{nullptr};
  // The macro broker's busy flag as the last reset saw it.
  std::atomic<bool> busyDuringReset{false};
  // What ResetDvc gives.
  std::atomic<bool> resetResult{true};
  // While held, ResetDvc waits for ReleaseReset.
  void HoldReset();
  void ReleaseReset();

 private:
  std::mutex m_Lock;
  std::vector<uint32_t> m_Sleeps;
  std::mutex m_ResetLock;
  std::condition_variable m_ResetGate;
  bool m_bResetHeld = false;
};

// Reads stale blocks off both directions of stream 1000.
void DrainCommandStream();

class LineFixture {
 public:
  struct Options {
    SensorType sensor = SensorType::Quenby;
    bool imageServer = true;
    bool pipe = true;
  };
  // Fill simboard::NextBoard() before constructing to shape the board.
  explicit LineFixture(Options options);
  LineFixture() : LineFixture(Options{}) {}
  ~LineFixture();
  LineFixture(const LineFixture&) = delete;
  LineFixture& operator=(const LineFixture&) = delete;

  bool initialized() const { return m_bInitialized; }
  // One challenge written on stream 1000 and its reply read back (empty on time-out).
  Bytes_t Transact(const Bytes_t& challenge);
  void Write(const Bytes_t& challenge);
  Bytes_t Read(uint32_t timeoutMs = 10000);

  SensorInstance* instance() { return SensorInstance::GetInstance(); }
  simserver::SimImageServer* server() { return m_pServer.get(); }
  simboard::SimBSP* board();
  simboard::SimStreamBSP* streamBoard();

  TestProvider provider;
  testsupport::TempDir dir;
  FakeAssetManager assets;

 private:
  bool m_bInitialized = false;
  std::unique_ptr<simserver::SimImageServer> m_pServer;
  BaseThread* m_pHost = nullptr;
  IStreamDvc* m_pClient = nullptr;
};

// The whole engine as the host starts it, through the exported entry points: the asset
// manager, the provider, QuintorCore_start, stream 1000, QuintorCore_shutdown and
// ReleaseServiceProvider. The simulated boards and the image-server stand-in are installed
// through their seams; the text log goes to a temporary folder.
class EngineFixture {
 public:
  // The device text the asset manager gives.
  static constexpr const char* kDeviceText =
      "<YDConfigSettings><General><DefaultTimeout>0</DefaultTimeout></General></YDConfigSettings>";

  EngineFixture();
  ~EngineFixture();
  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;

  // The host's vector: program name and the six pairs, on the given line.
  static std::vector<std::string> Argv(const std::string& device);
  // QuintorCore_start with these arguments; connects the client end of stream 1000 on success.
  int Start(const std::vector<std::string>& args);
  int Start(const std::string& device) { return Start(Argv(device)); }
  void Shutdown();

  Bytes_t Transact(const Bytes_t& challenge);
  // The texts of the text log's lines written since this fixture was made (after their time
  // stamps).
  std::vector<std::string> LogTexts();
  bool WaitLog(const std::string& text, uint32_t timeoutMs = 10000);

  // The image-server stand-in of the running engine, or null.
  static simserver::SimImageServer* Server();
  // The line servers the boot manager asked the seam for, in order.
  static std::vector<std::string> ServersAsked();
  // With false the seam builds no server (a line without one).
  static void SetServerInstalled(bool on);

  testsupport::TempDir dir;
  FakeAssetManager assets;

 private:
  std::streamoff m_logFrom = 0;
  IStreamDvc* m_pClient = nullptr;
};

// Threads of this process now (from /proc/self/task).
int ProcessThreadCount();

// The length-checked u16 / u32 of a reply.
uint16_t U16(const Bytes_t& b, size_t offset);
uint32_t U32(const Bytes_t& b, size_t offset);

}  // namespace enginetest
