// An event of the service: envelope, name and an "attributes" object added last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc_base_message.h"

class EventMessage : public IpcBaseMessage {
 public:
  // Published on "varnel/event".
  explicit EventMessage(const std::string& name);
  // `to` and `from` both `topic`.
  EventMessage(const std::string& topic, const std::string& name);
  // Frees the JSON object unless toJson() handed it out.
  ~EventMessage() override;
  EventMessage(const EventMessage&) = delete;
  EventMessage& operator=(const EventMessage&) = delete;

  void addInt(const std::string& key, int64_t value);
  void addString(const std::string& key, const std::string& text);
  // The bytes as text: all of them, or the first `count` (never more than are held).
  void addString(const std::string& key, const std::vector<uint8_t>& bytes);
  void addString(const std::string& key, const std::vector<uint8_t>& bytes, size_t count);

  // The message's JSON object; its ownership passes to the caller (the publisher frees it).
  json_object* toJson();

 private:
  json_object* _jobj = nullptr;
  json_object* attributes = nullptr;
  bool handedOut_ = false;
};
