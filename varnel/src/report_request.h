// Report requests of the controller role: one peripheral report asked for by the device server,
// answered with the report's members on success.
#pragma once

#include <cstdint>

#include "ipc_base_message.h"

struct json_object;

class ReportRequest {
 public:
  static constexpr uint16_t DEFAULT_TIMEOUT = 500;  // ms

  // Throws std::range_error "Invalid address" when "address" is missing or outside 0 to 127.
  explicit ReportRequest(json_object* attributes) { parseAttributes(attributes); }
  virtual ~ReportRequest() = default;
  // Runs the exchange and publishes the response.
  virtual void execute(const Uuid& correlationId) const = 0;

  uint8_t address = 0;
  uint16_t timeout = DEFAULT_TIMEOUT;

 protected:
  void parseAttributes(json_object* attributes);
};

class IdReportRequest : public ReportRequest {
 public:
  using ReportRequest::ReportRequest;
  void execute(const Uuid& correlationId) const override;
};

class CapabilitiesReportRequest : public ReportRequest {
 public:
  using ReportRequest::ReportRequest;
  void execute(const Uuid& correlationId) const override;
};

class LocalStatusReportRequest : public ReportRequest {
 public:
  using ReportRequest::ReportRequest;
  void execute(const Uuid& correlationId) const override;
};

class InputStatusReportRequest : public ReportRequest {
 public:
  using ReportRequest::ReportRequest;
  void execute(const Uuid& correlationId) const override;
};

class OutputStatusReportRequest : public ReportRequest {
 public:
  using ReportRequest::ReportRequest;
  void execute(const Uuid& correlationId) const override;
};

class ReaderTamperStatusReportRequest : public ReportRequest {
 public:
  using ReportRequest::ReportRequest;
  void execute(const Uuid& correlationId) const override;
};
