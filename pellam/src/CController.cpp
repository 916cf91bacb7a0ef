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
#include <vector>

#include "pellam/src/Logging.h"
#include "pellam/src/RequestFields.h"
#include "platform/ipc/CIPCMessageHandler.h"

using nlohmann::json;

namespace {
constexpr const char* kRequiredKeys[] = {"globalTopic", "eventTopic", "requestTopic", "responseTopic",
                                         "id",          "MQTTHost",   "MQTTPort",     "useTLS",
                                         "MQTTServerType", "MQTTQoS", "MQTTClientId"};
constexpr auto kQueueWait = std::chrono::seconds(1);

constexpr std::size_t kNone = std::string::npos;

// The length of the well-formed UTF-8 sequence that starts at `i`; 0 when none does.
std::size_t Utf8Length(const std::string& in, std::size_t i) {
  const auto byte = [&](std::size_t k) { return k < in.size() ? static_cast<unsigned char>(in[k]) : 0u; };
  const auto tail = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  const unsigned b = byte(i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return tail(byte(i + 1)) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned b1 = byte(i + 1);
    const bool second = b == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF) : b == 0xED ? (b1 >= 0x80 && b1 <= 0x9F) : tail(b1);
    return second && tail(byte(i + 2)) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned b1 = byte(i + 1);
    const bool second = b == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF) : b == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F) : tail(b1);
    return second && tail(byte(i + 2)) && tail(byte(i + 3)) ? 4 : 0;
  }
  return 0;
}

// Two readings of a payload the JSON library refused, made in one pass over its bytes. Strings
// are told from what lies between them by quotes and backslashes alone, which no byte of a
// multi-byte sequence can be, so a bad byte does not mislead the pass.
struct Readings {
  std::string marked;   // each bad byte as U+FFFD in a string, as a space outside one
  std::string without;  // the bad bytes of strings left out, those outside as a space
  std::size_t firstBad = kNone;  // offset in `marked` of the first bad byte
  bool firstInString = false;
  std::size_t firstString = 0;   // offset in `marked` of the quote opening the string that holds it
  std::size_t end = kNone;       // offset in the payload just past the first top-level container
  std::size_t markedEnd = 0, withoutEnd = 0;  // the same offset in each reading
};

Readings Read(const std::string& data) {
  Readings r;
  r.marked.reserve(data.size());
  r.without.reserve(data.size());
  bool inString = false, escaped = false;
  std::size_t depth = 0, stringStart = 0;
  for (std::size_t i = 0; i < data.size();) {
    const std::size_t n = Utf8Length(data, i);
    if (n == 0) {
      if (r.firstBad == kNone) {
        r.firstBad = r.marked.size();
        r.firstInString = inString;
        r.firstString = stringStart;
      }
      r.marked += inString ? "\xEF\xBF\xBD" : " ";
      if (!inString) r.without += ' ';
      escaped = false;
      ++i;
      continue;
    }
    const char c = data[i];
    if (n == 1 && inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (n == 1) {
      if (c == '"') {
        inString = true;
        stringStart = r.marked.size();
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0 && r.end == kNone) {
        r.end = i + 1;
        r.markedEnd = r.marked.size() + 1;
        r.withoutEnd = r.without.size() + 1;
      }
    }
    r.marked.append(data, i, n);
    r.without.append(data, i, n);
    i += n;
  }
  return r;
}

// Follows the library's reading of a well-formed start of a text and knows, where that start
// ends, which member it was in: the reader's events as the library's SAX interface gives them.
class MemberTracker {
 public:
  using json = nlohmann::json;
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(json::number_integer_t) { return value(); }
  bool number_unsigned(json::number_unsigned_t) { return value(); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(); }
  bool string(json::string_t&) { return value(); }
  bool binary(json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    m_frames.back().key = name;
    m_frames.back().awaitingValue = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  // Where the start ended: in the string of a member's value or of an element, in a member's
  // name (`name`, the whole name as read), or between the members of a container.
  std::string where(bool inString, const std::string& name) const {
    if (m_frames.empty()) return "message";
    const Frame& f = m_frames.back();
    if (f.array) return inString ? slot(f) : shown(f.name);
    if (f.awaitingValue) return slot(f);
    if (inString) return f.name.empty() ? name : f.name + "." + name;
    return shown(f.name);
  }

 private:
  struct Frame {
    bool array = false;
    std::string name;  // empty for the top level
    std::string key;
    std::size_t elements = 0;
    bool awaitingValue = false;
  };
  static std::string shown(const std::string& name) { return name.empty() ? "message" : name; }
  // The name of the value a container reads next, as "request.params[2]".
  static std::string slot(const Frame& f) {
    if (f.array) return shown(f.name) + "[" + std::to_string(f.elements) + "]";
    return f.name.empty() ? f.key : f.name + "." + f.key;
  }
  bool open(bool array) {
    Frame f;
    f.array = array;
    // Names stop growing at the depth a message may have.
    if (!m_frames.empty())
      f.name = m_frames.size() < CIPCMessageHandler::kMaxDepth ? slot(m_frames.back()) : m_frames.back().name;
    m_frames.push_back(std::move(f));
    return true;
  }
  bool close() {
    if (!m_frames.empty()) m_frames.pop_back();
    return value();
  }
  bool value() {
    if (m_frames.empty()) return true;
    Frame& f = m_frames.back();
    if (f.array) ++f.elements;
    else f.awaitingValue = false;
    return true;
  }
  std::vector<Frame> m_frames;
};

// The member of `text` that holds its byte `at`, the first bad one: every byte before it is
// well-formed, so the library reads them as far as they go.
std::string MemberAt(const std::string& text, std::size_t at, bool inString, std::size_t stringStart) {
  MemberTracker tracker;
  nlohmann::json::sax_parse(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), &tracker);
  std::string name;
  if (inString) {
    // The whole string, for a member's name: the reading marks its bad bytes as U+FFFD.
    std::size_t close = stringStart + 1;
    for (bool escaped = false; close < text.size() && (escaped || text[close] != '"'); ++close)
      escaped = !escaped && text[close] == '\\';
    const nlohmann::json read = nlohmann::json::parse(text.substr(stringStart, close + 1 - stringStart), nullptr, false);
    if (read.is_string()) name = read.get<std::string>();
  }
  return tracker.where(inString, name);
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
    if (refuseMalformed(data)) return;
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

bool CController::refuseMalformed(const std::string& data) {
  // Read once with each bad byte as U+FFFD and once without it: the topic and correlation id
  // are trusted only when both readings agree on them.
  const Readings r = Read(data);
  if (r.end == kNone) return false;
  std::string marked = r.marked, without = r.without, fault;
  int code = kInvalidTextError;
  const std::size_t after = data.find_first_not_of(" \t\n\r", r.end);
  if (after != kNone) {
    // The object is whole: what follows it, a NUL byte among it, is no part of the request.
    marked.resize(r.markedEnd);
    without.resize(r.withoutEnd);
    code = kSyntaxError;
    fault = "message: bytes after the end of the object, from offset " + std::to_string(after);
  } else if (r.firstBad == kNone) {
    return false;
  }
  json message, other;
  std::string tooDeep;
  if (!CIPCMessageHandler::basicChecks(marked, message, &tooDeep) ||
      !CIPCMessageHandler::basicChecks(without, other, &tooDeep))
    return false;
  // Without a readable topic and correlation id no answer can reach the client.
  if (message[CORRELATION_ID_KEY] != other[CORRELATION_ID_KEY] || message[FROM_KEY] != other[FROM_KEY])
    return false;
  const auto type = message.find(TYPE_KEY);
  if (type == message.end() || *type != REQUEST_KEY) return false;
  if (fault.empty()) fault = MemberAt(marked, r.firstBad, r.firstInString, r.firstString) + ": not valid UTF-8 text";
  vc.refuseRequest(message, true, code, fault);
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
