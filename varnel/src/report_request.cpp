#include "report_request.h"

#include "cp_attributes.h"
#include "mqtt_cp.h"
#include "osdp_cp.h"

void ReportRequest::parseAttributes(json_object* attributes) {
  address = cpattr::address(attributes);
  timeout = cpattr::has(attributes, "timeout") ? static_cast<uint16_t>(cpattr::intOf(attributes, "timeout"))
                                               : DEFAULT_TIMEOUT;
}

void IdReportRequest::execute(const Uuid& correlationId) const {
  IdReport report;
  const OSDP_RESULT_CODE rc = ControlPanel::Id(address, timeout, report);
  MqttCp::publishReport(correlationId, rc, report);
}

void CapabilitiesReportRequest::execute(const Uuid& correlationId) const {
  CapabilitiesReport report;
  const OSDP_RESULT_CODE rc = ControlPanel::CapabilitiesRequest(address, timeout, report);
  MqttCp::publishReport(correlationId, rc, report);
}

void LocalStatusReportRequest::execute(const Uuid& correlationId) const {
  LocalStatusReport report;
  const OSDP_RESULT_CODE rc = ControlPanel::Lstat(address, timeout, report);
  MqttCp::publishReport(correlationId, rc, report);
}

void InputStatusReportRequest::execute(const Uuid& correlationId) const {
  InputStatusReport report;
  const OSDP_RESULT_CODE rc = ControlPanel::Istat(address, timeout, report);
  MqttCp::publishReport(correlationId, rc, report);
}

void OutputStatusReportRequest::execute(const Uuid& correlationId) const {
  OutputStatusReport report;
  const OSDP_RESULT_CODE rc = ControlPanel::Ostat(address, timeout, report);
  MqttCp::publishReport(correlationId, rc, report);
}

void ReaderTamperStatusReportRequest::execute(const Uuid& correlationId) const {
  ReaderTamperStatusReport report;
  const OSDP_RESULT_CODE rc = ControlPanel::Rstat(address, timeout, report);
  MqttCp::publishReport(correlationId, rc, report);
}
