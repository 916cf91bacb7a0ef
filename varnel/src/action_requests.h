// Action requests of the controller role: one OSDP command to one peripheral, built from a
// request's attributes and answered with the control panel's result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "action_request.h"
#include "ipc_base_message.h"

struct json_object;

class ActionRequest {
 public:
  static constexpr uint16_t DEFAULT_TIMEOUT = 200;  // ms

  virtual ~ActionRequest() = default;
  virtual void execute(const Uuid& correlationId) = 0;

  uint8_t address = 0;
  uint16_t timeout = DEFAULT_TIMEOUT;
  uint8_t reader = 0;
  bool valid = false;

 protected:
  // "address" (std::range_error "Invalid address" when missing or outside 0 to 127),
  // "timeout" and "reader".
  void parseAttributes(json_object* attributes);
  virtual void parseParams(json_object* attributes) = 0;
  // Publishes the result when valid, else the error with `invalidText`.
  void answer(const Uuid& correlationId, unsigned result, const char* invalidText) const;
};

class OutActionRequest : public ActionRequest {
 public:
  static const std::vector<std::string> controlNames;  // position = OUTPUT_CONTROL_CODE
  explicit OutActionRequest(json_object* attributes);
  void execute(const Uuid& correlationId) override;

  uint8_t code = 0xFF;
  uint8_t output = 0;
  uint32_t ms = 0;

 private:
  void parseParams(json_object* attributes) override;
};

class LedActionRequest : public ActionRequest {
 public:
  static const std::vector<std::string> temporaryNames;
  static const std::vector<std::string> permanentNames;
  explicit LedActionRequest(json_object* attributes);
  void execute(const Uuid& correlationId) override;

  uint8_t led_number = 0;
  LedParams params;

 private:
  void parseParams(json_object* attributes) override;
};

class BuzzerActionRequest : public ActionRequest {
 public:
  explicit BuzzerActionRequest(json_object* attributes);
  void execute(const Uuid& correlationId) override;
  BuzzerParams params;

 private:
  void parseParams(json_object* attributes) override;
};

class TextActionRequest : public ActionRequest {
 public:
  explicit TextActionRequest(json_object* attributes);
  void execute(const Uuid& correlationId) override;
  TextParams params;

 private:
  void parseParams(json_object* attributes) override;
};

class ComsetActionRequest : public ActionRequest {
 public:
  explicit ComsetActionRequest(json_object* attributes);
  void execute(const Uuid& correlationId) override;
  uint8_t new_address = 0;
  uint32_t baud = 0;

 private:
  void parseParams(json_object* attributes) override;
};

class BioreadActionRequest : public ActionRequest {
 public:
  explicit BioreadActionRequest(json_object* attributes);
  void execute(const Uuid& correlationId) override;
  BioReadParams params;

 private:
  void parseParams(json_object* attributes) override;
};

class BioMatchActionRequest : public ActionRequest {
 public:
  explicit BioMatchActionRequest(json_object* attributes);
  void execute(const Uuid& correlationId) override;
  BioMatchParams params;

 private:
  void parseParams(json_object* attributes) override;
};

class AbortActionRequest : public ActionRequest {
 public:
  explicit AbortActionRequest(json_object* attributes);
  void execute(const Uuid& correlationId) override;

 private:
  void parseParams(json_object* attributes) override;
};

class MaxReplyActionRequest : public ActionRequest {
 public:
  explicit MaxReplyActionRequest(json_object* attributes);
  void execute(const Uuid& correlationId) override;
  uint16_t bytes = 0;

 private:
  void parseParams(json_object* attributes) override;
};

// Parsed only: the request table sends the manufacturer command itself.
class MfgActionRequest : public ActionRequest {
 public:
  explicit MfgActionRequest(json_object* attributes);
  // Throws std::runtime_error "Do not use this!".
  void execute(const Uuid& correlationId) override;
  MfgCommand params;

 private:
  void parseParams(json_object* attributes) override;
};

class KeysetActionRequest : public ActionRequest {
 public:
  explicit KeysetActionRequest(json_object* attributes);
  ~KeysetActionRequest() override;
  void execute(const Uuid& correlationId) override;
  uint8_t key_type = 0;
  std::string key;  // the key's bytes; wiped when done

 private:
  void parseParams(json_object* attributes) override;
};

class StartSecureActionRequest : public ActionRequest {
 public:
  explicit StartSecureActionRequest(json_object* attributes);
  ~StartSecureActionRequest() override;
  void execute(const Uuid& correlationId) override;
  std::string key;  // empty: the device's stored key

 private:
  void parseParams(json_object* attributes) override;
};
