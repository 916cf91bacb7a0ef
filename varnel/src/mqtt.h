// The broker link of the OSDP service: connection, subscriptions, routing, replies and events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/TQueueConcurrent.h"
#include "digital_input.h"
#include "ipc_base_message.h"
#include "mqtt_dictionary.h"

struct json_object;
struct mosquitto;
struct mosquitto_message;

// Result codes of broker replies.
enum IPC_RESULT_CODE : int {
  IPC_UNKNOWN_COMMAND = -4,
  IPC_INVALID_DATA = -3,
  IPC_TIMEOUT = -2,
  IPC_FAILED = -1,
  IPC_OK = 0,
  IPC_RECORD_NOT_FOUND = 1,
  IPC_RECORD_FOUND = 2,
  IPC_QUEUE_FULL = 3,
};

struct JsonDeleter {
  void operator()(json_object* obj) const;
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

class MQTT {
 public:
  static const std::string EVENT;     // "event"
  static const std::string REQUEST;   // "request"
  static const std::string RESPONSE;  // "response"
  static const int SUBSCRIBED_TOPICS = 5;

  // Handlers of the role in use. Each gets the whole message and tells whether it took it; an
  // unbound one declines. The peripheral side binds pdEventHandler (events and requests in
  // reader mode), the control panel cpRequestHandler (requests in controller mode).
  static std::function<bool(json_object*)> pdEventHandler;
  static std::function<bool(json_object*)> cpRequestHandler;
  // The peripheral engine's own copy of the OSDP address, bound with it.
  static std::function<void(uint8_t)> pdAddressSink;

  // Opens the link: event descriptor, client "varnel_<mac>", asynchronous connect to the
  // configured broker host at port 1883 (moved by READER_PORT_1883). Throws "Error creating MQTT efd".
  static void init();
  // Disconnects and destroys the client; publishing then does nothing.
  static void stop();
  static int fd();

  // Rebuilds the per-device topic from the system mode and the MAC.
  static void initialiseTopics();
  static std::string topicTo();

  // Event-loop handler: routes the queued messages one at a time.
  static void checkMQTT();
  // Routes one received message (then freed).
  static void routeMessage(JsonPtr message);
  // Applies value.osdp of a configuration change; throws std::runtime_error on a bad rate.
  static void configChangeHandler(json_object* attributes);

  static void requestVersion(const Uuid& cid, json_object* attributes, const std::string& from);
  static void requestSystemMode(const Uuid& cid, json_object* attributes, const std::string& from);
  static void requestUart(const Uuid& cid, json_object* attributes, const std::string& from);

  // Publishing. sendMessage(message, release) publishes on the message's own "to"; a message
  // without it (its request no longer pending) is dropped with a log line.
  static int sendMessage(json_object* message, bool release);
  static int sendMessage(const std::string& topic, const std::string& payload);

  // A response skeleton for the pending request `correlationId` (whose entry it removes).
  static void responseBaseMessage(json_object*& message, json_object*& attributes, json_object*& result,
                                  const Uuid& correlationId);
  static void responseBaseMessage(json_object*& message, json_object*& result, const Uuid& correlationId);

  static void errorResponse(const Uuid& correlationId, int ipcCode, const std::string& text);
  static void publishResponse(const Uuid& correlationId, unsigned osdpCode);
  static void publishResponse(const Uuid& correlationId, unsigned osdpCode, const std::vector<uint8_t>& data);

  // The text and the IPC code of an OSDP result code.
  static void OsdpCodeToJsonResult(unsigned osdpCode, json_object* result);
  static void TranslateOsdpResulToText(unsigned osdpCode, std::string& text);
  static int TranslateOsdpResulToIpcResult(unsigned osdpCode);

  // Coprocessor events on "lpc/event".
  static void publishLpcInputEvent(DigitalInput input);
  static void publishLpcPsuEvent(int state);

  // A payload as the verbose traces show it: key material hidden, non-JSON not shown.
  static std::string traceText(const std::string& payload);

  // Pending requests by correlation id.
  static MqttDictionary processQueue;

 private:
  static void callbackConnect(mosquitto* mosq, void* obj, int rc);
  static void callbackDisconnect(mosquitto* mosq, void* obj, int rc);
  static void callbackSubscribe(mosquitto* mosq, void* obj, int mid, int qos_count, const int* granted_qos);
  static void callbackUnsubscribe(mosquitto* mosq, void* obj, int mid);
  static void callbackMessage(mosquitto* mosq, void* obj, const mosquitto_message* message);
  static std::vector<std::string> subscriptionTopics();
  static void drainQueue();

  static mosquitto* mosq;
  static std::mutex mosqMutex;  // guards `mosq` against stop() while publishing
  static int _fd;
  static int port;
  static std::string _topicTo;
  static std::mutex topicMutex;
  static int subscribed_topics;
  static int subscription_counter;
  static std::mutex subscription_count_mutex;
  static std::mutex loopMutex;
  static TQueueConcurrent<JsonPtr> mqttMessageQueue;
};
