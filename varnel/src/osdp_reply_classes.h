// Reports built from the data of a peripheral's reply: their fields, broker JSON and trace lines.
// Constructors read only the bytes that are there; callers check minimum lengths where a report
// needs them (minimumLength).
#pragma once

#include <cstdint>
#include <vector>

#include "function_type.h"

struct json_object;

class Report {
 public:
  virtual void toJson(json_object* attributes) const = 0;
  virtual void print() const = 0;

 protected:
  ~Report() = default;
};

class IdReport : public Report {
 public:
  IdReport() = default;
  // Exactly size() bytes, checked by the caller.
  explicit IdReport(const std::vector<uint8_t>& data);
  static constexpr size_t size() { return 12; }
  void toJson(json_object* attributes) const override;
  void print() const override {}

  uint32_t vendorCode = 0;
  uint8_t model = 0;
  uint8_t version = 0;
  uint32_t serial = 0;
  uint32_t fw_version = 0;
};

class CapabilitiesReport : public Report {
 public:
  CapabilitiesReport() = default;
  explicit CapabilitiesReport(const std::vector<uint8_t>& data);
  void toJson(json_object* attributes) const override;
  void print() const override;

  std::vector<FunctionType> function;
};

class LocalStatusReport : public Report {
 public:
  static constexpr size_t minimumLength = 2;
  LocalStatusReport() = default;
  explicit LocalStatusReport(const std::vector<uint8_t>& data);
  void toJson(json_object* attributes) const override;
  void print() const override;

  bool tamper = false;
  bool power = false;
};

class InputStatusReport : public Report {
 public:
  InputStatusReport() = default;
  explicit InputStatusReport(const std::vector<uint8_t>& data);
  void toJson(json_object* attributes) const override;
  void print() const override;

  uint8_t input_state = 0;
  uint8_t mask = 0;
  std::vector<bool> input;
};

class OutputStatusReport : public Report {
 public:
  OutputStatusReport() = default;
  explicit OutputStatusReport(const std::vector<uint8_t>& data);
  void toJson(json_object* attributes) const override;
  void print() const override;

  std::vector<bool> output;
  uint8_t output_state = 0;
  uint8_t mask = 0;
};

class ReaderTamperStatusReport : public Report {
 public:
  ReaderTamperStatusReport() = default;
  explicit ReaderTamperStatusReport(const std::vector<uint8_t>& data);
  void toJson(json_object* attributes) const override;
  void print() const override;

  std::vector<uint8_t> reader;
  uint8_t mask = 0;
  uint8_t tamper_state = 0;
};

class MfgReply : public Report {
 public:
  static constexpr size_t minimumLength = 4;
  MfgReply() = default;
  explicit MfgReply(const std::vector<uint8_t>& data);
  void toJson(json_object* attributes) const override;
  void print() const override {}

  uint32_t vendorCode = 0;
  uint8_t id = 0;
  std::vector<uint8_t> mfgData;
};

class CommunicationConfigurationReport : public Report {
 public:
  static constexpr size_t minimumLength = 5;
  explicit CommunicationConfigurationReport(const std::vector<uint8_t>& data);
  // Throws std::runtime_error "Not implemented".
  void toJson(json_object* attributes) const override;
  void print() const override;

  uint8_t address = 0;
  uint32_t baudrate = 0;
};

// The state and mask of up to 8 entries: bit i of the mask for each entry, bit i of the state
// for each entry that is set. Entries past the eighth are left out of both.
void stateAndMask(const std::vector<bool>& set, uint8_t& state, uint8_t& mask);
