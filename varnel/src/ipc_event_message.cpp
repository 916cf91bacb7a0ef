/*
 * Builds an event as one JSON object that grows while attributes are added. The constructor fills
 * in the envelope and hangs an attributes object on it, which the add methods write to. toJson
 * hands over that same object, not a copy, so attributes belong before it.
 */
#include "ipc_event_message.h"

#include <json-c/json.h>

#include <algorithm>

#include "mqtt_topics.h"

EventMessage::EventMessage(const std::string& name) : EventMessage(Topics::OSDP_EVENT_TOPIC, name) {}

EventMessage::EventMessage(const std::string& topic, const std::string& name)
    : IpcBaseMessage(topic, topic, "event", name) {
  // Must precede the envelope, which copies the id as text.
  GenerateUuid();
  _jobj = IpcBaseMessage::toJson();
  attributes = json_object_new_object();
  // _jobj now owns attributes, so a single put frees both.
  json_object_object_add(_jobj, "attributes", attributes);
}

EventMessage::~EventMessage() {
  if (!handedOut_) json_object_put(_jobj);
}

void EventMessage::addInt(const std::string& key, int64_t value) {
  json_object_object_add(attributes, key.c_str(), json_object_new_int64(value));
}

void EventMessage::addString(const std::string& key, const std::string& text) {
  json_object_object_add(attributes, key.c_str(), json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

void EventMessage::addString(const std::string& key, const std::vector<uint8_t>& bytes) {
  addString(key, bytes, bytes.size());
}

void EventMessage::addString(const std::string& key, const std::vector<uint8_t>& bytes, size_t count) {
  const size_t n = std::min(count, bytes.size());
  addString(key, std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
}

json_object* EventMessage::toJson() {
  handedOut_ = true;
  return _jobj;
}
