#include "pellam/src/CController.h"

#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "pellam/src/Logging.h"
#include "pellam/src/RequestFields.h"
#include "platform/ipc/CIPCMessageHandler.h"

using nlohmann::json;

namespace {
constexpr const char* kRequiredKeys[] = {"globalTopic", "eventTopic", "requestTopic", "responseTopic",
                                         "id",          "MQTTHost",   "MQTTPort",     "useTLS",
                                         "MQTTServerType", "MQTTQoS", "MQTTClientId"};
constexpr auto kQueueWait = std::chrono::seconds(1);

// The payload with every byte that is no part of a well-formed UTF-8 sequence replaced by
// `with`; `found` tells whether there was one.
std::string ReplaceInvalidUtf8(const std::string& in, const std::string& with, bool* found) {
  std::string out;
  out.reserve(in.size());
  const auto byte = [&](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : 0u; };
  const auto tail = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  for (std::size_t i = 0; i < in.size();) {
    const unsigned b = byte(i);
    std::size_t n = 0;
    if (b < 0x80) {
      n = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = tail(byte(i + 1)) ? 2 : 0;
    } else if (b >= 0xE0 && b <= 0xEF) {
      const unsigned b1 = byte(i + 1);
      const bool second = b == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF) : b == 0xED ? (b1 >= 0x80 && b1 <= 0x9F) : tail(b1);
      n = second && tail(byte(i + 2)) ? 3 : 0;
    } else if (b >= 0xF0 && b <= 0xF4) {
      const unsigned b1 = byte(i + 1);
      const bool second = b == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF) : b == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F) : tail(b1);
      n = second && tail(byte(i + 2)) && tail(byte(i + 3)) ? 4 : 0;
    }
    if (n == 0) {
      out += with;
      if (found != nullptr) *found = true;
      ++i;
    } else {
      out.append(in, i, n);
      i += n;
    }
  }
  return out;
}

// The first member whose text (or name) differs between two readings of one message, named as
// "request.params[3]"; empty when none does.
std::string FirstDifference(const json& a, const json& b, const std::string& path) {
  const auto named = [&](const std::string& part) { return path.empty() ? part : path + "." + part; };
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.is_object() ? b.find(it.key()) : b.end();
      if (!b.is_object() || other == b.end()) return named(it.key());
      const std::string inner = FirstDifference(it.value(), *other, named(it.key()));
      if (!inner.empty()) return inner;
    }
  } else if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::string at = (path.empty() ? "message" : path) + "[" + std::to_string(i) + "]";
      if (!b.is_array() || i >= b.size()) return at;
      const std::string inner = FirstDifference(a[i], b[i], at);
      if (!inner.empty()) return inner;
    }
  } else if (a != b) {
    return path.empty() ? "message" : path;
  }
  return "";
}
}  // namespace

CController::CController(std::weak_ptr<CConfiguration> configuration) : m_configuration(std::move(configuration)) {}

CController::~CController() {
  m_isRunning = false;
  if (m_tPriority.joinable()) m_tPriority.join();
}

bool CController::checkConfig(const std::shared_ptr<CConfiguration>& configuration) {
  return configuration->doKeysExist(kRequiredKeys, sizeof kRequiredKeys / sizeof kRequiredKeys[0]);
}

void CController::stop() {
  // The command in progress is aborted, so that the main loop gets back to its test.
  vc.stop();
  m_isRunning = false;
  if (auto configuration = m_configuration.lock()) configuration->disableAutoReload();
}

void CController::start() {
  LOG(INFO) << "IPC Version: " << CMessageTransportFactory::version();
  m_isRunning = true;
  TransportOptions options;
  {
    std::shared_ptr<CConfiguration> configuration = m_configuration.lock();
    if (!configuration) throw std::runtime_error("Configuration object is not available.");
    if (!checkConfig(configuration)) throw std::runtime_error("Required configuration keys do not exists.");
    options["MQTTHost"] = configuration->getString("MQTTHost");
    options["MQTTPort"] = configuration->getString("MQTTPort");
    options["MQTTClientId"] = configuration->getString("MQTTClientId");
    options["MQTTKeepAliveInterval"] = std::chrono::seconds(configuration->getUnsigned("MQTTKeepAliveInterval"));
  }
  m_ipc = CMessageTransportFactory::GetMQTTTransport();
  m_ipc->connect(options, [this] { ipcConnected(); });
  m_ipc->setMessageReceivedCallback([this](addresses from, const std::string& data, const std::string& modifier) {
    ipcMessageReceived(from, data, modifier);
  });
  vc.setMessageToSendCallback([this](const json& message) { cbZylinkControlSendMessage(message); });
  vc.setEventToSendCallback([this](json event) { cbZylinkControlSendEvent(std::move(event)); });
  m_tPriority = std::thread(&CController::ipcPriorityThread, this);
  // Every thread of ours exists now and keeps SIGINT blocked; the handler runs on this one.
  sigset_t sigint;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &sigint, nullptr);

  while (m_isRunning) serveNext(kQueueWait);

  m_ipc->disconnect();
  m_rxQueue.clear();
  if (m_tPriority.joinable()) m_tPriority.join();
}

void CController::ipcConnected() {
  std::shared_ptr<CConfiguration> configuration = m_configuration.lock();
  if (!configuration) return;
  const std::string id = configuration->getString("id");
  configuration->getString("eventTopic");
  const std::string requestTopic = configuration->getString("requestTopic");
  m_ipc->subscribe(TransportOptions{{"group", id + requestTopic}});
  m_rxQueue.emplace_back(ADD_PELLAM_EVENT, CIPCMessageHandler::createStartupEvent("PELLAM"));
}

void CController::ipcMessageReceived(addresses from, const std::string& data, const std::string&) {
  json message;
  std::string tooDeep;
  if (!CIPCMessageHandler::basicChecks(data, message, &tooDeep)) {
    if (refuseInvalidText(data)) return;
    std::fprintf(stderr, "Message failed basic checks.\n");
    return;
  }
  if (!tooDeep.empty()) {
    // No request needs such depth: refused at once as a member of the wrong kind.
    const std::string text = tooDeep + ": nested deeper than " + std::to_string(CIPCMessageHandler::kMaxDepth) +
                             " levels, more than any request holds";
    const auto type = message.find(TYPE_KEY);
    if (type != message.end() && *type == REQUEST_KEY)
      vc.refuseRequest(message, true, requestfields::kTypeError, text);
    else
      LOG(ERROR) << "The received JSON had values not of the expected type:" << text;
    return;
  }
  // Requests wait while a capture holds the main thread: a flood must not pile up without
  // end. One that finds its queue full is answered busy at once; but an abort, which ends the
  // capture they wait for, has room of its own beyond a queue full of status requests.
  const bool priority = vc.isPriorityMessage(message);
  const std::size_t capacity = vc.isAbortMessage(message) ? kQueueCapacity + kAbortRoom : kQueueCapacity;
  TQueueConcurrent<Entry>& queue = priority ? m_rxQueuePriority : m_rxQueue;
  Entry entry(from, std::move(message));
  if (queue.try_push_back(capacity, entry)) {
    m_queueFull = false;
    return;
  }
  if (!m_queueFull.exchange(true))
    LOG(WARNING) << "Request queue full (" << kQueueCapacity << " waiting): answering busy until it has room.";
  vc.answerBusy(entry.second);
}

bool CController::refuseInvalidText(const std::string& data) {
  // The JSON library takes no text that is not UTF-8. Read once with each bad byte as U+FFFD
  // and once without it: the members whose text differs are those that held one.
  bool found = false;
  const std::string marked = ReplaceInvalidUtf8(data, "\xEF\xBF\xBD", &found);
  if (!found) return false;
  json message, without;
  std::string tooDeep;
  if (!CIPCMessageHandler::basicChecks(marked, message, &tooDeep) ||
      !CIPCMessageHandler::basicChecks(ReplaceInvalidUtf8(data, "", nullptr), without, &tooDeep))
    return false;
  // Without a readable topic and correlation id no answer can reach the client.
  if (message[CORRELATION_ID_KEY] != without[CORRELATION_ID_KEY] || message[FROM_KEY] != without[FROM_KEY])
    return false;
  const std::string member = FirstDifference(message, without, "");
  if (member.empty()) return false;
  const auto type = message.find(TYPE_KEY);
  if (type == message.end() || *type != REQUEST_KEY) return false;
  vc.refuseRequest(message, true, kInvalidTextError, member + ": not valid UTF-8 text");
  return true;
}

bool CController::serveNext(std::chrono::milliseconds wait) {
  bool empty = true;
  Entry entry = m_rxQueue.pop_front_timeout(empty, wait);
  if (empty) return false;
  if (entry.first == ADD_PELLAM_EVENT) {
    if (m_ipc) m_ipc->publish(ADD_PELLAM_EVENT, ADD_PELLAM_REQUEST, entry.second.dump(), "");
  } else {
    vc.processMessage(entry.second);
  }
  return true;
}

bool CController::servePriority(std::chrono::milliseconds wait) {
  bool empty = true;
  Entry entry = m_rxQueuePriority.pop_front_timeout(empty, wait);
  if (!empty) vc.processMessage(entry.second);
  return !empty;
}

void CController::ipcPriorityThread() {
  while (m_isRunning) servePriority(kQueueWait);
  if (vc.isStopping() && vc.isProcessingCommand())
    LOG(INFO) << "Stop requested: aborting the running command " << vc.lastCommandReceived() << ".";
}

void CController::cbZylinkControlSendMessage(const json& message) {
  try {
    const std::string from = message.at(FROM_KEY).get<std::string>();
    const std::string to = message.at(TO_KEY).get<std::string>();
    if (!m_ipc) throw std::runtime_error("no transport");
    m_ipc->publish(to, from, message.dump(), "");
  } catch (const std::exception&) {
    LOG(ERROR) << "Failed to send MQTT exception.";
  }
}

void CController::cbZylinkControlSendEvent(json event) {
  // The logging library's performance tracker shares its output buffer between threads: one
  // tracked send at a time (declared first, so the lock outlives the tracker's report).
  static std::mutex trackerLock;
  std::lock_guard<std::mutex> tracked(trackerLock);
  TIMED_SCOPE(sendEventTimer, "Send Event Only");
  try {
    std::call_once(m_eventOnce, [this] {
      std::shared_ptr<CConfiguration> configuration = m_configuration.lock();
      if (!configuration) throw std::runtime_error("Configuration object is not available.");
      std::string id = configuration->getString("id");
      m_eventTopic = id + configuration->getString("eventTopic");
      m_eventId = std::move(id);
      m_eventConfiguration = std::move(configuration);
    });
    event[FROM_KEY] = m_eventId;
    event[TO_KEY] = m_eventTopic;
    if (!m_ipc) throw std::runtime_error("no transport");
    m_ipc->publish(m_eventTopic, m_eventTopic, event.dump(), "");
  } catch (const std::exception&) {
    LOG(ERROR) << "Failed to send MQTT exception.";
  }
}

std::string CController::getMac(const std::string& interfaceName) {
  std::string mac = "00:00:00:00:00:00";
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("socket");
    return "";
  }
  ifreq request{};
  std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFHWADDR, &request) < 0) {
    std::perror("ioctl");
    close(fd);
    return "";
  }
  close(fd);
  for (int i = 0; i < 6; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(request.ifr_hwaddr.sa_data[i]));
    std::printf("%s%s", byte, i < 5 ? ":" : "\n");
    mac[i * 3] = byte[0];
    mac[i * 3 + 1] = byte[1];
  }
  return mac;
}
