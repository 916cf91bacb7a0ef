// The flat envelope of the service's broker messages.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct json_object;

// A correlation id: a UUID in binary form.
using Uuid = std::array<uint8_t, 16>;

// Parses canonical UUID text; false for anything else, the nil UUID included (ids must not be empty).
bool parseUuid(const char* text, Uuid& out);
// Canonical lower-case text.
std::string uuidText(const Uuid& id);

class IpcBaseMessage {
 public:
  IpcBaseMessage(std::string to, std::string from, std::string type, std::string name);
  virtual ~IpcBaseMessage() = default;

  // A fresh random (version 4) correlation id.
  void GenerateUuid();
  // {"deviceID", "correlationId", "from", "to", "type", "name"} in that order; the caller owns it.
  json_object* toJson() const;

  const Uuid& correlationId() const { return _correlationId; }

 protected:
  std::string _deviceId;
  Uuid _correlationId{};
  std::string _to;
  std::string _from;
  std::string _type;
  std::string _name;
};
