/*
 * Turns a report request into one exchange with the peripheral and publishes the outcome under the
 * caller's correlation id. The constructor parses the attributes, so an object that exists has a
 * usable address; each execute then only names the ControlPanel function to run.
 */
#include "report_request.h"

#include "cp_attributes.h"
#include "mqtt_cp.h"
#include "osdp_cp.h"

void ReportRequest::parseAttributes(json_object* attributes) {
  address = cpattr::address(attributes);
  timeout = cpattr::has(attributes, "timeout") ? static_cast<uint16_t>(cpattr::intOf(attributes, "timeout"))
                                               : DEFAULT_TIMEOUT;
}

namespace {

// One exchange into a fresh report, answered with the report's members on success.
template <typename R>
void run(const ReportRequest& request, const Uuid& cid, OSDP_RESULT_CODE (*exchange)(uint8_t, uint16_t, R&)) {
  // R is deduced from the signature of exchange, so the report type follows from the function
  // passed in. The result code is published on failure too.
  R report;
  const OSDP_RESULT_CODE rc = exchange(request.address, request.timeout, report);
  MqttCp::publishReport(cid, rc, report);
}

}  // namespace

void IdReportRequest::execute(const Uuid& cid) const { run(*this, cid, &ControlPanel::Id); }
void CapabilitiesReportRequest::execute(const Uuid& cid) const { run(*this, cid, &ControlPanel::CapabilitiesRequest); }
void LocalStatusReportRequest::execute(const Uuid& cid) const { run(*this, cid, &ControlPanel::Lstat); }
void InputStatusReportRequest::execute(const Uuid& cid) const { run(*this, cid, &ControlPanel::Istat); }
void OutputStatusReportRequest::execute(const Uuid& cid) const { run(*this, cid, &ControlPanel::Ostat); }
void ReaderTamperStatusReportRequest::execute(const Uuid& cid) const { run(*this, cid, &ControlPanel::Rstat); }
