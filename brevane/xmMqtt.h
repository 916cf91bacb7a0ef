// The service's side of the local broker: one client ("brevane_<mac>") that
// takes the host's legacy frames on the to_<role> topic into the host link's
// ring, parses the other daemons' JSON messages on the network thread into a
// 1,000-slot ring, and publishes the host link's replies, the status line of
// the transaction log and the hold-input event. checkMqtt turns one waiting
// message per main-loop pass into legacy transactions and stored settings.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct json_object;

namespace brevane {

// "controller" when the stored mode AND 0xFD is not 0, else "reader".
const char* roleWord();
// Built by initialiseMqtt (and buildTopics) from the role and the MAC text.
extern std::string topicTo;          // <role>/<mac>/velmora_v1/to_<role>
extern std::string topicFrom;        // .../from_<role>
extern std::string topicFromStatus;  // .../from_<role>_status
void buildTopics();

// A publisher in place of the broker client (tests of the host link).
using MqttPublisher = std::function<void(const std::string& topic, const std::string& payload)>;
void setMqttPublisher(MqttPublisher publisher);
// Publishes text on topic (QoS 0, no retain): through the publisher when one
// is set, else through the client; nothing without either.
void sendMessageMqtt(const std::string& topic, const std::string& text);
// Publishes a JSON object on the topic named by its own "to" member.
void sendMessageJson(json_object* message);
// The hold-input event on "brevane/event" (called by the Wiegand thread).
void eventWiegandHoldInput(int state, int mode);

// The broker host: MqttHostname of the configuration file, or "localhost";
// the port is 1883 (moved by READER_PORT_1883).
std::string brokerHostname();
int brokerPort();

// Builds the topics, empties the ring and starts the client (once); 0 when the
// client cannot be created (the service runs on without a broker).
int initialiseMqtt();
// Stops and frees the client and the ring (tests, exit).
void shutdownMqtt();
// True while the client is connected and subscribed (tests).
bool mqttSubscribed();

// Network-thread intake of one message (message_callback's work).
void mqttIntake(const char* topic, const char* payload, size_t length);
// Main loop: handles at most one waiting message; 1 when it handled one.
int checkMqtt();
// Messages waiting in the ring.
int mqttWaiting();

constexpr int kMqttSlots = 1000;

}  // namespace brevane
