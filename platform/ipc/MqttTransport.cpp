// The MQTT transport on libmosquitto: one client, its own network thread, QoS 0 without retain.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include "platform/ipc/CMessageTransportFactory.h"
#include "platform/shallow_json.h"

namespace {

// The library's set-up is process-wide, so the transports share one flag and it runs once however
// many are made.
std::once_flag g_libInit;

// Null both for an absent option and for one that holds seconds instead of text. The pointer leads
// into the map and lasts only as long as that entry.
const std::string* textOption(const TransportOptions& options, const char* key) {
  const auto it = options.find(key);
  if (it == options.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

// The envelope's "from" names the sender; anything else is ADD_NOT_USED.
addresses senderOf(const std::string& payload) {
  // Nesting is not limited here, since one top-level member is read and the parsed value is
  // neither copied nor printed.
  const nlohmann::json m = platform::parseWhole(payload);
  if (m.is_discarded() || !m.is_object()) return ADD_NOT_USED;
  const auto from = m.find("from");
  if (from == m.end() || !from->is_string()) return ADD_NOT_USED;
  // The text is matched as a full topic: "dovane/request" gives ADD_DOVANE_REQUEST, the bare
  // "dovane" gives ADD_NOT_USED.
  return addressOfTopic(from->get<std::string>());
}

// Two locks split the state: m_clientLock guards the client pointer and the connecting flag,
// m_callbackLock the callbacks and the active flag. No method holds both at once, and neither is
// held while a user's callback runs, so callbacks can call back into the transport.
class MqttTransport : public IMessageTransport {
 public:
  MqttTransport() { std::call_once(g_libInit, [] { mosquitto_lib_init(); }); }
  ~MqttTransport() override { disconnect(); }

  bool connect(const TransportOptions& options, ConnectedCallback connected) override {
    const std::string* host = textOption(options, "MQTTHost");
    const std::string* port = textOption(options, "MQTTPort");
    const std::string* clientId = textOption(options, "MQTTClientId");
    const auto keepIt = options.find("MQTTKeepAliveInterval");
    // A missing or wrongly typed option ends the call before any member has changed.
    if (host == nullptr || port == nullptr || clientId == nullptr || keepIt == options.end()) return false;
    const auto* keep = std::get_if<std::chrono::seconds>(&keepIt->second);
    if (keep == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    const long portNumber = std::strtol(port->c_str(), &end, 10);
    // The whole text must be the number: strtol stops at the x of "1883x", so *end is not the
    // terminating zero. errno reports values too large for a long.
    if (port->empty() || *end != '\0' || errno != 0 || portNumber < 1 || portNumber > 65535) return false;
    // The broker's keep-alive field is 16 bits; libmosquitto needs at least 5 s.
    const long long keepSeconds = keep->count();
    if (keepSeconds < 5 || keepSeconds > 65535) return false;

    {
      std::lock_guard<std::mutex> lock(m_clientLock);
      // m_connecting covers the gap until the client is stored, so a second connect() in that time
      // is refused although m_client is still null.
      if (m_client != nullptr || m_connecting) return false;
      m_connecting = true;
    }
    {
      std::lock_guard<std::mutex> cb(m_callbackLock);
      m_connected = std::move(connected);
      // Set before the network thread exists; otherwise a quick first connection would find the
      // transport inactive and its callback would be skipped.
      m_active = true;
    }
    // The client is set up outside our lock: libmosquitto holds its own callback lock while a
    // callback runs, and a callback may subscribe or publish, which take ours.
    mosquitto* client = mosquitto_new(clientId->empty() ? nullptr : clientId->c_str(), true, this);
    if (client == nullptr) {
      std::lock_guard<std::mutex> lock(m_clientLock);
      m_connecting = false;
      return false;
    }
    // Static functions, as the C library needs; it hands them the this pointer given to
    // mosquitto_new.
    mosquitto_connect_callback_set(client, &MqttTransport::onConnect);
    mosquitto_message_callback_set(client, &MqttTransport::onMessage);
    // Attempts to reconnect are spaced between 1 and 2 seconds.
    mosquitto_reconnect_delay_set(client, 1, 2, false);
    {
      // Stored before the network thread starts, so the connected callback finds it.
      std::lock_guard<std::mutex> lock(m_clientLock);
      m_client = client;
      m_connecting = false;
    }
    // A broker that is not up yet is retried by the network thread.
    mosquitto_connect_async(client, host->c_str(), static_cast<int>(portNumber), static_cast<int>(keepSeconds));
    if (mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
      {
        std::lock_guard<std::mutex> lock(m_clientLock);
        // Cleared before the client is destroyed, so a publish from another thread finds null and
        // not freed memory.
        m_client = nullptr;
      }
      mosquitto_destroy(client);
      return false;
    }
    return true;
  }

  void disconnect() override {
    {
      std::lock_guard<std::mutex> cb(m_callbackLock);
      // Callbacks that start from here on return at once. One that has already copied its function
      // may still run until the network thread is joined below.
      m_active = false;
      m_connected = nullptr;
      m_received = nullptr;
    }
    // The client leaves the lock before its thread is joined: a callback that is running may
    // still subscribe or publish, and then finds no client.
    mosquitto* client = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_clientLock);
      client = m_client;
      m_client = nullptr;
    }
    // A repeated call ends here, as does the destructor's call after an explicit disconnect.
    if (client == nullptr) return;
    mosquitto_disconnect(client);
    // The disconnect ends the network loop; a forced stop would cancel it holding its locks.
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
  }

  // The client uses a clean session, so the broker forgets its subscriptions when the connection
  // drops. The connected callback runs again at a reconnection and is the place to renew them.
  bool subscribe(const TransportOptions& options) override {
    const std::string* group = textOption(options, "group");
    if (group == nullptr || group->empty()) return false;
    std::lock_guard<std::mutex> lock(m_clientLock);
    // True means the library accepted the request, not that the broker has granted it.
    return m_client != nullptr && mosquitto_subscribe(m_client, nullptr, group->c_str(), 0) == MOSQ_ERR_SUCCESS;
  }

  void setMessageReceivedCallback(MessageCallback callback) override {
    std::lock_guard<std::mutex> cb(m_callbackLock);
    // A callback given before the first connect() or after disconnect() is dropped, so this call
    // has to follow connect().
    if (m_active) m_received = std::move(callback);
  }

  bool publish(addresses destination, addresses, const std::string& payload, const std::string& modifier) override {
    const std::string topic = topicOfAddress(destination);
    if (topic.empty()) return false;
    return publish(topic, std::string(), payload, modifier);
  }

  bool publish(const std::string& destination, const std::string&, const std::string& payload,
               const std::string&) override {
    // The bound also keeps the size within an int, which the cast below relies on.
    if (destination.empty() || payload.size() > 268435455u) return false;
    // Held through the library call, so that disconnect() cannot take the client away and destroy
    // it while it is in use.
    std::lock_guard<std::mutex> lock(m_clientLock);
    return m_client != nullptr &&
           mosquitto_publish(m_client, nullptr, destination.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
  }

 private:
  static void onConnect(mosquitto*, void* self, int rc) {
    if (rc != 0) return;
    auto* t = static_cast<MqttTransport*>(self);
    ConnectedCallback cb;
    {
      std::lock_guard<std::mutex> lock(t->m_callbackLock);
      if (!t->m_active) return;
      // Copied under the lock and run after its release, because the callback may call
      // setMessageReceivedCallback, which takes the same lock.
      cb = t->m_connected;
    }
    if (!cb) return;
    // The caller is C code, which is not made for exceptions passing through it, so a
    // std::exception is logged and ends here.
    try {
      cb();
    } catch (const std::exception& e) {
      std::cerr << "Connected callback failed: " << e.what() << std::endl;
    }
  }

  static void onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    if (msg == nullptr) return;
    auto* t = static_cast<MqttTransport*>(self);
    MessageCallback cb;
    {
      std::lock_guard<std::mutex> lock(t->m_callbackLock);
      if (!t->m_active) return;
      cb = t->m_received;
    }
    if (!cb) return;
    // The length comes from the message, not from a terminating zero, so zero bytes inside the
    // payload are kept.
    const std::string payload(static_cast<const char*>(msg->payload),
                              msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0);
    try {
      cb(senderOf(payload), payload, std::string());
    } catch (const std::exception& e) {
      std::cerr << "Message callback failed: " << e.what() << std::endl;
    }
  }

  std::mutex m_clientLock;
  // Owned by the transport: made in connect() and destroyed by disconnect(), or by connect()
  // itself when the network thread cannot start.
  mosquitto* m_client = nullptr;
  bool m_connecting = false;
  std::mutex m_callbackLock;
  // While false, both library callbacks return without calling the user's functions.
  bool m_active = false;
  ConnectedCallback m_connected;
  MessageCallback m_received;
};

}  // namespace

std::string CMessageTransportFactory::version() {
  int major = 0, minor = 0, revision = 0;
  mosquitto_lib_version(&major, &minor, &revision);
  return "libipc 1.0 (libmosquitto " + std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(revision) + ")";
}

// The transport comes unconnected, and releasing the last shared pointer disconnects it through
// the destructor.
std::shared_ptr<IMessageTransport> CMessageTransportFactory::GetMQTTTransport() {
  return std::make_shared<MqttTransport>();
}
