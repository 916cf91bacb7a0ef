// The engine's start and stop: from the parsed start-up arguments to a running line
// (configuration, logger, device file, sensor instance, the image server, macro command and
// command-host threads) and back down again.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "engine/runtime/QNMemoryBase.h"
#include "engine/runtime/sensor_lines.h"

class IAssetManager;
class IThread;
class BaseThread;
class IXServiceProvider;
class ISensorInstance;

// The parsed start-up arguments.
struct BootParameters {
  uint32_t m_SensorType = 0;  // DeviceType: 3 Quenby, 4 Tellis, 5 R50, 6 Tellis-10
  std::string m_strDeviceID;
  std::string m_strUSBIndex;
  std::string m_strConnectionPipe;
  std::string m_strServicePipe;
  bool m_bLogging = false;
  std::string m_strVersion1;
  std::string m_strVersion2;
  std::string m_strSpoofPath;
  std::string m_strFID;
};

bool ParseCmdLineArguements(int argc, char** argv, BootParameters& parameters);
bool GetVersionInformation(BootParameters& parameters);
void DisplayUsage();

// Builds the image server thread of a line; null when the line has none.
using ImageServerFactory = BaseThread* (*)(const SensorLine& line, ISensorInstance* instance,
                                           IXServiceProvider* provider);

class BootMgr : public QN::MemoryBase_1 {
 public:
  static constexpr uint32_t kStartedWaitMs = 10000;
  static constexpr uint32_t kQuitWaitMs = 1000;

  BootMgr() = default;
  ~BootMgr();
  BootMgr(const BootMgr&) = delete;
  BootMgr& operator=(const BootMgr&) = delete;

  void SetAssetManager(IAssetManager* manager) { m_pAssetMgr = manager; }
  bool Initialize(const BootParameters& parameters);
  bool SendSystemTerminationNotice();
  bool WaitForSystemCompletion(uint32_t timeoutMs);
  bool AskToBeTerminated();
  // True once Initialize has brought every thread up.
  bool IsRunning() const { return m_bRunning; }

  // Tests and the simulated engine install their image servers through this seam; with
  // none installed each line builds its own (a line without one fails at the server's
  // started-wait).
  static void SetImageServerFactory(ImageServerFactory factory);
  // The line's own image server, which a start builds when no factory is installed.
  static BaseThread* LineImageServer(const SensorLine& line, ISensorInstance* instance, IXServiceProvider* provider);

 private:
  void Log(uint32_t level, const char* text);
  bool WaitStarted(BaseThread* thread, const char* started, const char* failed);
  void DrainCommandStream();

  BaseThread* m_pImageServer = nullptr;
  BaseThread* m_pMacroCmdThread = nullptr;
  BaseThread* m_pHostThread = nullptr;
  BaseThread* m_pServiceThread = nullptr;  // no start fills it
  IXServiceProvider* m_pServiceProvider = nullptr;
  IAssetManager* m_pAssetMgr = nullptr;
  std::list<BaseThread*> m_StartedThreads;
  bool m_bRunning = false;
};
