// The service's side of the local broker: the legacy topic names of its role
// and the publication of legacy text. The broker client hands the to_<role>
// payloads to the host link (appendBrokerText) and publishes through
// setMqttPublisher.
#pragma once

#include <functional>
#include <string>

namespace brevane {

// "controller" when the stored mode AND 0xFD is not 0, else "reader".
const char* roleWord();
// Built by initialiseMqtt (and buildTopics) from the role and the MAC text.
extern std::string topicTo;          // <role>/<mac>/velmora_v1/to_<role>
extern std::string topicFrom;        // .../from_<role>
extern std::string topicFromStatus;  // .../from_<role>_status
void buildTopics();

using MqttPublisher = std::function<void(const std::string& topic, const std::string& payload)>;
void setMqttPublisher(MqttPublisher publisher);
// Publishes text on topic (QoS 0, no retain); nothing without a publisher.
void sendMessageMqtt(const std::string& topic, const std::string& text);

// The broker host: MqttHostname of the configuration file, or "localhost".
std::string brokerHostname();

void initialiseMqtt();
int checkMqtt();

}  // namespace brevane
