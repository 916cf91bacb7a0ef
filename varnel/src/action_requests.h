// Action requests of the controller role: one OSDP command to one peripheral, built from a
// request's attributes and answered with the control panel's result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "action_request.h"
#include "ipc_base_message.h"
#include "osdp_cp.h"

struct json_object;

class ActionRequest {
 public:
  static constexpr uint16_t DEFAULT_TIMEOUT = 200;  // ms

  // Reads the common members: "address" (std::range_error "Invalid address" when missing or
  // outside 0 to 127), "timeout" and "reader".
  explicit ActionRequest(json_object* attributes) { parseAttributes(attributes); }
  virtual ~ActionRequest() = default;
  virtual void execute(const Uuid& correlationId) = 0;

  uint8_t address = 0;
  uint16_t timeout = DEFAULT_TIMEOUT;
  uint8_t reader = 0;
  bool valid = false;

 protected:
  void parseAttributes(json_object* attributes);
  virtual void parseParams(json_object* attributes) = 0;
  // Publishes the result when valid, else the error with `invalidText`.
  void answer(const Uuid& correlationId, unsigned result, const char* invalidText) const;
};

class OutActionRequest : public ActionRequest {
 public:
  static const std::vector<std::string> controlNames;  // position = OUTPUT_CONTROL_CODE
  explicit OutActionRequest(json_object* attributes) : ActionRequest(attributes) { parseParams(attributes); }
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
  explicit LedActionRequest(json_object* attributes) : ActionRequest(attributes) { parseParams(attributes); }
  void execute(const Uuid& correlationId) override;

  uint8_t led_number = 0;
  LedParams params;

 private:
  void parseParams(json_object* attributes) override;
};

// A command whose parameters are one record, read by the record itself; always valid.
template <typename Params, OSDP_RESULT_CODE (*Send)(uint8_t, uint8_t, const Params&, uint16_t)>
class RecordActionRequest : public ActionRequest {
 public:
  explicit RecordActionRequest(json_object* attributes) : ActionRequest(attributes) { parseParams(attributes); }
  void execute(const Uuid& correlationId) override {
    answer(correlationId, Send(address, reader, params, timeout), "Invalid Params");
  }
  Params params;

 private:
  void parseParams(json_object* attributes) override {
    params.parse(attributes);
    valid = true;
  }
};

using BuzzerActionRequest = RecordActionRequest<BuzzerParams, &ControlPanel::Buzz>;
using TextActionRequest = RecordActionRequest<TextParams, &ControlPanel::Text>;
using BioreadActionRequest = RecordActionRequest<BioReadParams, &ControlPanel::Bioread>;
using BioMatchActionRequest = RecordActionRequest<BioMatchParams, &ControlPanel::Biomatch>;

class ComsetActionRequest : public ActionRequest {
 public:
  explicit ComsetActionRequest(json_object* attributes) : ActionRequest(attributes) { parseParams(attributes); }
  void execute(const Uuid& correlationId) override;
  uint8_t new_address = 0;
  uint32_t baud = 0;

 private:
  void parseParams(json_object* attributes) override;
};

class AbortActionRequest : public ActionRequest {
 public:
  explicit AbortActionRequest(json_object* attributes) : ActionRequest(attributes) { parseParams(attributes); }
  void execute(const Uuid& correlationId) override;

 private:
  void parseParams(json_object* attributes) override;
};

class MaxReplyActionRequest : public ActionRequest {
 public:
  explicit MaxReplyActionRequest(json_object* attributes) : ActionRequest(attributes) { parseParams(attributes); }
  void execute(const Uuid& correlationId) override;
  uint16_t bytes = 0;

 private:
  void parseParams(json_object* attributes) override;
};

// Parsed only: the request table sends the manufacturer command itself.
class MfgActionRequest : public ActionRequest {
 public:
  explicit MfgActionRequest(json_object* attributes) : ActionRequest(attributes) { parseParams(attributes); }
  // Throws std::runtime_error "Do not use this!".
  void execute(const Uuid& correlationId) override;
  MfgCommand params;

 private:
  void parseParams(json_object* attributes) override;
};

class KeysetActionRequest : public ActionRequest {
 public:
  explicit KeysetActionRequest(json_object* attributes) : ActionRequest(attributes) { parseParams(attributes); }
  ~KeysetActionRequest() override;
  void execute(const Uuid& correlationId) override;
  uint8_t key_type = 0;
  std::string key;  // the key's bytes; wiped when done

 private:
  void parseParams(json_object* attributes) override;
};

class StartSecureActionRequest : public ActionRequest {
 public:
  explicit StartSecureActionRequest(json_object* attributes) : ActionRequest(attributes) { parseParams(attributes); }
  ~StartSecureActionRequest() override;
  void execute(const Uuid& correlationId) override;
  std::string key;  // empty: the device's stored key

 private:
  void parseParams(json_object* attributes) override;
};
