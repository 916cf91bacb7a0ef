#include "brevane/xmMqtt.h"

#include <mutex>

#include "brevane/xmAux.h"
#include "brevane/xmTables.h"

namespace brevane {

std::string topicTo;
std::string topicFrom;
std::string topicFromStatus;

namespace {
std::mutex gPublisherMutex;
MqttPublisher gPublisher;
}  // namespace

const char* roleWord() { return controllerRole() ? "controller" : "reader"; }

void buildTopics() {
  std::string role = roleWord();
  std::string base = role + "/" + macText() + "/velmora_v1/";
  topicTo = base + "to_" + role;
  topicFrom = base + "from_" + role;
  topicFromStatus = base + "from_" + role + "_status";
}

void setMqttPublisher(MqttPublisher publisher) {
  std::lock_guard<std::mutex> lock(gPublisherMutex);
  gPublisher = std::move(publisher);
}

void sendMessageMqtt(const std::string& topic, const std::string& text) {
  std::lock_guard<std::mutex> lock(gPublisherMutex);
  if (gPublisher) gPublisher(topic, text);
}

std::string brokerHostname() { return conf.mqttHostname[0] ? std::string(conf.mqttHostname) : "localhost"; }

void initialiseMqtt() { buildTopics(); }

int checkMqtt() { return 0; }

}  // namespace brevane
