/*
 * Builds the JSON envelope of a broker message and converts correlation ids between text and 16
 * raw bytes. The constructor takes the device id from Config and leaves the correlation id all
 * zero. GenerateUuid must therefore run before toJson, which copies the id as it stands at that
 * moment.
 */
#include "ipc_base_message.h"

#include <json-c/json.h>
#include <uuid/uuid.h>

#include <cstring>

#include "config.h"

bool parseUuid(const char* text, Uuid& out) {
  if (text == nullptr || std::strlen(text) != 36) return false;
  uuid_t id;
  if (uuid_parse(text, id) != 0) return false;
  if (uuid_is_null(id)) return false;
  // Reached only after every check, so a refused text leaves out unchanged.
  std::memcpy(out.data(), id, out.size());
  return true;
}

std::string uuidText(const Uuid& id) {
  // 36 characters plus the terminating null that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id.data(), text);
  return text;
}

IpcBaseMessage::IpcBaseMessage(std::string to, std::string from, std::string type, std::string name)
    : _deviceId(Config::getInstance().macText()),
      _to(std::move(to)),
      _from(std::move(from)),
      _type(std::move(type)),
      _name(std::move(name)) {}

void IpcBaseMessage::GenerateUuid() {
  uuid_t id;
  uuid_generate_random(id);
  std::memcpy(_correlationId.data(), id, _correlationId.size());
}

json_object* IpcBaseMessage::toJson() const {
  json_object* obj = json_object_new_object();
  json_object_object_add(obj, "deviceID", json_object_new_string(_deviceId.c_str()));
  json_object_object_add(obj, "correlationId", json_object_new_string(uuidText(_correlationId).c_str()));
  json_object_object_add(obj, "from", json_object_new_string(_from.c_str()));
  json_object_object_add(obj, "to", json_object_new_string(_to.c_str()));
  json_object_object_add(obj, "type", json_object_new_string(_type.c_str()));
  json_object_object_add(obj, "name", json_object_new_string(_name.c_str()));
  return obj;
}
