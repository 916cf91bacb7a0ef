/*
 * Turns command-line options into BootParameters and uses them to bring the engine up and take it
 * down. Initialize builds the configuration, hands it to the provider and then to the sensor
 * instance, and starts three threads that must each report in. SendSystemTerminationNotice asks
 * the started threads to quit and waits for them, both after a failed start and on a normal stop.
 * The destructor does the final clean-up in a fixed order: threads, sensor instance, provider
 * configuration, and last the leftover blocks on the command stream.
 */
#include "engine/core/BootMgr.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/MacroCmdThread.h"
#include "engine/core/QuintorCore.h"
#include "engine/core/SensorInstance.h"
#include "engine/core/ZylinkInstance.h"
#include "engine/imageservers/QuenbyImageServerCntThread.h"
#include "engine/imageservers/QuenbySAImageServerCntThread.h"
#include "engine/imageservers/TellisImageServerCntThread.h"
#include "engine/imageservers/TellisSAImageServerCntThread.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNStream.h"
#include "engine/runtime/QNSync.h"
#include "engine/runtime/QNThread.h"

namespace {

constexpr const char* kSource = "BootMgr";
constexpr uint32_t kCommandStream = 1000;
constexpr uint32_t kDrainReadMs = 1;
// A host that keeps writing cannot hold the stop sequence for ever.
constexpr int kMaxDrainedBlocks = 65536;

// Shared by all BootMgr objects. Null means that Initialize falls back to LineImageServer.
std::atomic<ImageServerFactory> g_ImageServerFactory{nullptr};

}  // namespace

// The caller owns the returned thread object; BootMgr deletes it in its destructor. A new device
// type needs a case here, or its start ends at the image server's WaitStarted.
BaseThread* BootMgr::LineImageServer(const SensorLine& line, ISensorInstance* instance, IXServiceProvider* provider) {
  switch (line.device) {
    case DeviceType::Tellis:
      return new TellisImageServerCntThread(instance, provider);
    case DeviceType::Quenby:
      return new QuenbyImageServerCntThread(instance, provider);
    case DeviceType::QuenbySA:
      return new QuenbySAImageServerCntThread(instance, provider);
    case DeviceType::TellisSA:
      return new TellisSAImageServerCntThread(instance, provider);
    default:
      return nullptr;
  }
}

namespace {

// The number a text starts with, 0 when it starts with none.
long LeadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

}  // namespace

// ---- start-up arguments

bool GetVersionInformation(BootParameters& parameters) {
  parameters.m_strVersion1 = "UNKNOWN";
  parameters.m_strVersion2 = "UNKNOWN";
  return true;
}

void DisplayUsage() {
  static const char* const kLines[] = {
      "\nUsage: quintorcore <arguments>",
      "\n------------------------------------------",
      "\n-D <Quenby|Tellis>",
      "\n-C <ConnectionPipeName>",
      "\n-S <ServicePipeName>",
      "\n-I <Sensor Device ID>",
      "\n-U <Sensor USB Index>",
      "\n-L <1 if Logging is Enabled, 0 if not>",
      "\n\nThis process will only start from the Opalyne Device Service Manager.\n",
  };
  for (const char* line : kLines) std::fputs(line, stdout);
  std::fflush(stdout);
}

// Reads the arguments as option and value pairs. A last option without a value is ignored: with
// "-D Tellis -C", argc is 4 and the loop stops before index 3. Unknown pairs are skipped, and a
// repeated option takes its last value.
bool ParseCmdLineArguements(int argc, char** argv, BootParameters& parameters) {
  if (argv != nullptr) {
    for (int i = 1; i + 1 < argc; i += 2) {
      const char* option = argv[i];
      const char* value = argv[i + 1];
      if (option == nullptr || value == nullptr) continue;
      if (std::strcmp(option, "-D") == 0) {
        const SensorLine* line = FindSensorLineByArg(value);
        // An unknown name leaves the type as it was, so a lone misspelt -D keeps 0 and the final
        // check refuses the start.
        if (line != nullptr) parameters.m_SensorType = static_cast<uint32_t>(line->device);
      } else if (std::strcmp(option, "-C") == 0) {
        parameters.m_strConnectionPipe = value;
      } else if (std::strcmp(option, "-S") == 0) {
        parameters.m_strServicePipe = value;
      } else if (std::strcmp(option, "-I") == 0) {
        parameters.m_strDeviceID = value;
      } else if (std::strcmp(option, "-U") == 0) {
        parameters.m_strUSBIndex = value;
      } else if (std::strcmp(option, "-L") == 0) {
        // Any non-zero leading number enables logging. "0" and text without a number, such as
        // "yes", leave it off.
        parameters.m_bLogging = LeadingNumber(value) != 0;
      } else if (std::strcmp(option, "-spoofpath") == 0) {
        parameters.m_strSpoofPath = value;
      } else if (std::strcmp(option, "-fid") == 0) {
        parameters.m_strFID = value;
      }
    }
  }
  // Both pipes, the device ID, the USB index and a known sensor type are required; -L, -spoofpath
  // and -fid are optional.
  return !parameters.m_strConnectionPipe.empty() && !parameters.m_strServicePipe.empty() &&
         !parameters.m_strDeviceID.empty() && !parameters.m_strUSBIndex.empty() &&
         parameters.m_SensorType != 0;
}

// ---- BootMgr

void BootMgr::SetImageServerFactory(ImageServerFactory factory) { g_ImageServerFactory.store(factory); }

void BootMgr::Log(uint32_t level, const char* text) {
  // Falls back to the global logger while no provider is set, for instance in the destructor of an
  // object that was never initialised. With no logger the message is dropped.
  IQNLogger* log = m_pServiceProvider != nullptr ? m_pServiceProvider->GetLogger() : ::GetLogger();
  if (log != nullptr) log->Log_String(static_cast<QNLoggerLevel>(level), kSource, text);
}

// Can fail at several stages, and ownership of the configuration changes on the way. After a false
// return the remaining objects, including any threads already created, are left to the destructor.
bool BootMgr::Initialize(const BootParameters& parameters) {
  m_pServiceProvider = GetServiceProvider();
  const SensorLine* line = FindSensorLine(static_cast<DeviceType>(parameters.m_SensorType));
  // An unknown device gives a null line and so a null configuration, which lets one check cover
  // both. Past that check line is not null, which the factory call below relies on.
  Configuration* configuration = line != nullptr ? Configuration::Create(line->sensor) : nullptr;
  if (configuration == nullptr) {
    Log(QNLoggerFatal, "unsupported device...");
    return false;
  }
  // Until the sensor instance takes the configuration, every failure frees it here.
  configuration->SetAssetManager(m_pAssetMgr);
  if (!configuration->Initialize(parameters.m_strConnectionPipe.c_str(),
                                 parameters.m_strServicePipe.c_str(),
                                 parameters.m_strUSBIndex.c_str(),
                                 parameters.m_strDeviceID.c_str())) {
    Log(QNLoggerFatal, "unable to initialize configuration...");
    delete configuration;
    return false;
  }
  if (IQNLogger* log = m_pServiceProvider->GetLogger()) {
    // The logger is given the number the device ID starts with: "12ab" gives 12, and an ID without
    // a leading number gives 0.
    log->Init(static_cast<int32_t>(LeadingNumber(parameters.m_strDeviceID)));
    if (parameters.m_bLogging) log->Enable();
  }
  Log(QNLoggerFatal, "Quintor Starting...");
  Log(QNLoggerFatal, parameters.m_strVersion1.c_str());
  Log(QNLoggerFatal, parameters.m_strVersion2.c_str());
  if (!m_pServiceProvider->SetConfiguration(configuration)) {
    Log(QNLoggerFatal, "Starting Quintor Failed - Setting Configuration Failed!");
    // The provider keeps what it was given: it must not keep a freed one.
    m_pServiceProvider->SetConfiguration(nullptr);
    delete configuration;
    return false;
  }
  Log(QNLoggerDebug, "Configuration Set Successfully");

  Log(QNLoggerDebug, "Creating Sensor Instance...");
  SensorInstance* instance = SensorInstance::GetInstance();
  // From here the sensor instance owns the configuration, also when it fails.
  if (!instance->Initialize(m_pServiceProvider, configuration)) {
    Log(QNLoggerFatal, "Starting Quintor Failed - Creating Sensor Instance Failed!");
    return false;
  }
  Log(QNLoggerDebug, "Sensor Instance Created");

  Log(QNLoggerDebug, "Creating Threads...");
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // installs a factory meanwhile.
  ImageServerFactory factory = g_ImageServerFactory.load();
  if (factory == nullptr) factory = LineImageServer;
  m_pImageServer = factory(*line, instance, m_pServiceProvider);
  m_pMacroCmdThread = new MacroCmdThread(m_pServiceProvider);
  m_pHostThread = new ZylinkHostThread(m_pServiceProvider);

  Log(QNLoggerDebug, "Starting Threads...");
  // All threads are started before any is waited for, so their start-ups overlap. A missing image
  // server is skipped here and caught by WaitStarted. Each started thread is recorded so that a
  // failed start can stop exactly those.
  for (BaseThread* thread : {m_pImageServer, m_pMacroCmdThread, m_pHostThread}) {
    if (thread == nullptr) continue;
    thread->StartThread();
    m_StartedThreads.push_back(thread);
  }
  // The && chain stops at the first failure, so later threads are then not waited for. Each wait
  // lasts up to 10 seconds, which puts the limit for the three at 30 seconds.
  const bool started =
      WaitStarted(m_pImageServer, "Image Server Thread started successfully",
                  "Image Server Thread start failed.") &&
      WaitStarted(m_pMacroCmdThread, "Macro Command Thread started successfully",
                  "Macro Command Thread start failed.") &&
      WaitStarted(m_pHostThread, "Zylink Host Thread started successfully",
                  "Zylink Host Thread start failed.");
  if (!started) {
    Log(QNLoggerFatal, "Starting Quintor Failed - One or more threads failed to start!");
    SendSystemTerminationNotice();
    return false;
  }
  Log(QNLoggerWarning, "Quintor Started Successfully");
  m_bRunning = true;
  return true;
}

// A null thread counts as a failed start, which is how a line without an image server is reported.
bool BootMgr::WaitStarted(BaseThread* thread, const char* started, const char* failed) {
  const bool ok = thread != nullptr && thread->WaitThreadStarted(kStartedWaitMs);
  Log(QNLoggerWarning, ok ? started : failed);
  return ok;
}

bool BootMgr::SendSystemTerminationNotice() {
  Log(QNLoggerFatal, "BootMgr::SendSystemTerminationNotice");
  // Quit is posted to every thread before the first wait, so they wind down side by side. The
  // waits are one after another, up to 1 second each, so three threads can take 3 seconds.
  for (BaseThread* thread : m_StartedThreads) thread->PostQuitMessage();
  return WaitForSystemCompletion(kQuitWaitMs);
}

bool BootMgr::WaitForSystemCompletion(uint32_t timeoutMs) {
  Log(QNLoggerFatal, "BootMgr::WaitForSystemCompletion");
  // Waits in reverse order of starting: host, macro command, image server. A thread leaves the
  // list whatever its wait returned; the objects stay alive until the destructor deletes them.
  while (!m_StartedThreads.empty()) {
    m_StartedThreads.back()->WaitForCompletion(timeoutMs);
    m_StartedThreads.pop_back();
  }
  m_bRunning = false;
  return true;
}

bool BootMgr::AskToBeTerminated() {
  Log(QNLoggerError, "<Ask YDS to shut me down>");
  return false;
}

// Empties the command stream once per direction, with a new stream object each time. Only the
// return code of a read matters here: the loop ends at the first failed read or at the block
// limit.
void BootMgr::DrainCommandStream() {
  BaseSemaphore semaphore(m_pServiceProvider);
  semaphore.InitializeSemaphore(1, 1, nullptr, false);
  // Both directions: a command the engine never read, and an answer the host never read,
  // which would otherwise answer the host's first command after a restart.
  for (uint32_t mode : {StreamServer, StreamClient}) {
    IStreamDvc* stream = m_pServiceProvider->GetStreamDvc(kCommandStream);
    if (stream != nullptr) {
      stream->ConnectStream("", &semaphore, mode, 0);
      uint32_t length = 0;
      for (int n = 0; n < kMaxDrainedBlocks; ++n)
        if (stream->ReadStream(nullptr, &length, kDrainReadMs) == kStreamFailed) break;
    }
    // Deleting null does nothing, so this also covers a stream that could not be obtained.
    delete stream;
  }
  // Closed only after both streams are gone, because each was given this semaphore's address.
  semaphore.CloseHandle();
}

// The order matters. The threads go first because the image server was given the sensor instance,
// and the sensor instance takes the configuration with it. The stream is drained last, when the
// host thread is gone.
BootMgr::~BootMgr() {
  // Each thread object joins its system thread before it goes, started or not.
  for (BaseThread** thread : {&m_pImageServer, &m_pMacroCmdThread, &m_pHostThread, &m_pServiceThread}) {
    delete *thread;
    *thread = nullptr;
  }
  // The list only borrows its pointers, and the objects behind them have just been deleted.
  m_StartedThreads.clear();
  // The next start names the pipe from its own arguments.
  ZylinkInstance::m_strPipeName.clear();
  SensorInstance::Destroy();
  if (m_pServiceProvider != nullptr) {
    // The configuration went with the sensor instance.
    m_pServiceProvider->SetConfiguration(nullptr);
    DrainCommandStream();
  }
  Log(QNLoggerFatal, "Quintor Shut Down Successfully");
}
