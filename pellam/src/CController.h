// The bridge's controller: the broker transport, the two request queues, the priority thread
// and the sensor command executor.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "pellam/src/CZylinkController.h"
#include "platform/TQueueConcurrent.h"
#include "platform/ipc/CConfiguration.h"
#include "platform/ipc/CMessageTransportFactory.h"
#include "platform/ipc/IPCTypes.h"

class CController {
 public:
  using Entry = std::pair<addresses, nlohmann::json>;

  explicit CController(std::weak_ptr<CConfiguration> configuration);
  virtual ~CController();
  CController(const CController&) = delete;
  CController& operator=(const CController&) = delete;

  // Runs the service on the calling thread until stop(); throws when the configuration is unusable.
  void start();
  // Safe from the signal handler: aborts the running command, clears the running flag and
  // switches reloading off.
  void stop();
  static bool checkConfig(const std::shared_ptr<CConfiguration>& configuration);
  static std::string getMac(const std::string& interfaceName);

  void ipcConnected();
  void ipcMessageReceived(addresses from, const std::string& data, const std::string& channelModifier);
  void ipcPriorityThread();
  // One pass of the main loop: the oldest entry of the normal queue (a request, or the
  // start-up event), waiting at most `wait` for one; false when none came.
  bool serveNext(std::chrono::milliseconds wait);
  // One pass of the priority thread: the oldest abort or status request.
  bool servePriority(std::chrono::milliseconds wait);
  void cbZylinkControlSendMessage(const nlohmann::json& message);
  void cbZylinkControlSendEvent(nlohmann::json event);

  CZylinkController& executor() { return vc; }
  bool isRunning() const { return m_isRunning; }

 private:
  std::weak_ptr<CConfiguration> m_configuration;
  std::shared_ptr<IMessageTransport> m_ipc;
  CZylinkController vc;
  // Requests that may wait in each queue; one more is answered busy at once.
  static constexpr std::size_t kQueueCapacity = 64;
  // Further room for aborts in the priority queue: one is refused only while this many wait.
  static constexpr std::size_t kAbortRoom = 16;
  // The JSON library's ids for text that is not UTF-8 and for a syntax error.
  static constexpr int kInvalidTextError = 316;
  static constexpr int kSyntaxError = 101;
  // A request that failed the basic checks only for bytes that are not UTF-8 text, or for
  // bytes after its object: answered with the error naming where (the member holding the first
  // bad byte) when its topic and correlation id can be read.
  bool refuseMalformed(const std::string& data);
  std::atomic<bool> m_queueFull{false};
  TQueueConcurrent<Entry> m_rxQueue;
  TQueueConcurrent<Entry> m_rxQueuePriority;
  std::thread m_tPriority;
  std::atomic<bool> m_isRunning{false};

  // The event sender's values, taken once on its first call.
  std::once_flag m_eventOnce;
  std::shared_ptr<CConfiguration> m_eventConfiguration;
  std::string m_eventId;
  std::string m_eventTopic;
};
