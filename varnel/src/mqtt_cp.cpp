/*
 * Answers the broker requests of the control panel and publishes its events. HandleRequest looks a
 * request's name up in func_table, records the response topic for its correlation id and calls the
 * handler, which reads the attributes, drives ControlPanel or PDTable and answers through MQTT.
 * Building a response removes the pending entry in MQTT::processQueue, and HandleRequest relies on
 * that to tell whether a failed handler still owes an answer, so work that can throw belongs
 * before the response is started. Events take a separate way through publishEvent, which swallows
 * exceptions and needs no pending request.
 */
#include "mqtt_cp.h"

#include <json-c/json.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>

#include "action_requests.h"
#include "config.h"
#include "cp_attributes.h"
#include "debug.h"
#include "ipc_event_message.h"
#include "mqtt.h"
#include "mqtt_topics.h"
#include "osdp_bio_params.h"
#include "osdp_cp.h"
#include "pd_table.h"
#include "report_request.h"
#include "secure_mode.h"
#include "utils.h"

using cpattr::has;
using cpattr::intOf;

namespace {

// Gives null when the object is null, the key is missing or its value is not a string: a numeric 5
// is refused, not converted to "5". The pointer belongs to `o`, so it must not be freed or used
// after `o` is released.
const char* stringMember(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (o == nullptr || !json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string)) return nullptr;
  return json_object_get_string(v);
}

// Callers pass their own __LINE__ and __FILE__, so the trace names the catch block, not the place
// of the throw.
void printCaught(int line, const char* file, const char* what) {
  std::printf("Caught exception at line number %d in file %s: %s\n", line, file, what);
}

// Builds the action from the attributes, then executes it. Nothing is caught here: an exception
// from either step travels up to HandleRequest, which turns it into an error response if the
// request is still pending.
template <typename Action>
void runAction(const Uuid& cid, json_object* attributes) {
  Action request(attributes);
  request.execute(cid);
}

// "SUCCESS" 0, "TIMEOUT" 1, "UNKNOWN" 255, "UNRECOGNISED" otherwise.
const char* bioStatus(uint8_t status) {
  switch (status) {
    case 0: return "SUCCESS";
    case 1: return "TIMEOUT";
    case 255: return "UNKNOWN";
    default: return "UNRECOGNISED";
  }
}

// Fire and forget: a fault while building or sending an event never reaches the exchange.
template <typename Build>
void publishEvent(const std::string& name, Build build) {
  // `build` runs before publishEvent returns, which is what lets the callers' lambdas capture
  // their parameters by reference; queuing it for later would leave those references dangling.
  try {
    EventMessage event(name);
    build(event);
    MQTT::sendMessage(event.toJson(), true);
  } catch (const std::exception& e) {
    debug::print("Event %s not published: %s\n", name.c_str(), e.what());
  } catch (...) {
    debug::print("Event %s not published\n", name.c_str());
  }
}

}  // namespace

// Maps a request name to its response topic and handler. The device table, blacklist and whitelist
// requests share the discovery response because their handlers all finish in
// publish_discovery_response. Keys must differ: of two entries with the same name the map keeps
// just one.
const std::map<std::string, MqttCp::CP_TABLE_ENTRY> MqttCp::func_table{
    {Topics::REQUEST_DISCOVERY, {Topics::RESPONSE_DISCOVERY, &MqttCp::request_discovery}},
    {Topics::REQUEST_DEVICE_TABLE, {Topics::RESPONSE_DISCOVERY, &MqttCp::request_device_table}},
    {Topics::REQUEST_BLACKLIST, {Topics::RESPONSE_DISCOVERY, &MqttCp::request_blacklist}},
    {Topics::REQUEST_WHITELIST, {Topics::RESPONSE_DISCOVERY, &MqttCp::request_whitelist}},
    {Topics::REQUEST_MAX_ADDRESS, {Topics::RESPONSE_MAX_ADDRESS, &MqttCp::request_max_devices}},
    {Topics::REQUEST_POLL, {Topics::RESPONSE_POLL, &MqttCp::request_poll_terminal}},
    {Topics::REQUEST_ID, {Topics::RESPONSE_ID, &MqttCp::request_terminal_id}},
    {Topics::REQUEST_CAPABILITIES, {Topics::RESPONSE_CAPABILITIES, &MqttCp::request_capabilities}},
    {Topics::REQUEST_LSTAT, {Topics::RESPONSE_LSTAT, &MqttCp::request_lstat}},
    {Topics::REQUEST_ISTAT, {Topics::RESPONSE_ISTAT, &MqttCp::request_istat}},
    {Topics::REQUEST_RSTAT, {Topics::RESPONSE_RSTAT, &MqttCp::request_rstat}},
    {Topics::REQUEST_OSTAT, {Topics::RESPONSE_OSTAT, &MqttCp::request_ostat}},
    {Topics::REQUEST_OUT, {Topics::RESPONSE_OUT, &MqttCp::request_terminal_out}},
    {Topics::REQUEST_LED, {Topics::RESPONSE_LED, &MqttCp::request_led_state}},
    {Topics::REQUEST_BUZZ, {Topics::RESPONSE_BUZZ, &MqttCp::request_buzz}},
    {Topics::REQUEST_TEXT, {Topics::RESPONSE_TEXT, &MqttCp::request_text}},
    {Topics::REQUEST_COMSET, {Topics::RESPONSE_COMSET, &MqttCp::request_comset}},
    {Topics::REQUEST_BIOREAD, {Topics::RESPONSE_BIOREAD, &MqttCp::request_bioread}},
    {Topics::REQUEST_BIOMATCH, {Topics::RESPONSE_BIOMATCH, &MqttCp::request_biomatch}},
    {Topics::REQUEST_ABORT, {Topics::RESPONSE_ABORT, &MqttCp::request_abort}},
    {Topics::REQUEST_MAXREPLY, {Topics::RESPONSE_MAXREPLY, &MqttCp::request_maxreply}},
    {Topics::REQUEST_MFG, {Topics::RESPONSE_MFG, &MqttCp::request_mfg}},
    {Topics::REQUEST_INSTALLATION_MODE, {Topics::RESPONSE_INSTALLATION_MODE, &MqttCp::request_installation_mode}},
    {Topics::REQUEST_KEYSET, {Topics::RESPONSE_KEYSET, &MqttCp::request_keyset}},
    {Topics::REQUEST_SECURE, {Topics::RESPONSE_SECURE, &MqttCp::request_start_secure_channel}},
    {Topics::REQUEST_LPC_RESET, {Topics::RESPONSE_LPC_RESET, &MqttCp::request_lpc_reset}},
    {Topics::REQUEST_LPC_FWVER, {Topics::RESPONSE_LPC_FWVER, &MqttCp::request_lpc_fwver}},
    {Topics::REQUEST_SECURE_MODE, {Topics::RESPONSE_SECURE_MODE, &MqttCp::request_secure_mode}},
    {Topics::REQUEST_PD_KEY, {Topics::RESPONSE_PD_KEY, &MqttCp::request_pd_key}},
};

// True means the message was taken, even when its handler failed and an error was sent; false
// leaves it unanswered. "type" only has to be a string, its value is not compared here.
bool MqttCp::HandleRequest(json_object* message) {
  const char* type = stringMember(message, "type");
  const char* name = stringMember(message, "name");
  if (type == nullptr || name == nullptr) return false;
  auto entry = func_table.find(name);
  if (entry == func_table.end()) return false;
  Uuid cid{};
  if (!parseUuid(stringMember(message, "correlationId"), cid)) return false;
  // Must come before the handler runs: a handler answers by correlation id alone, so the pending
  // entry has to know the response topic by then. The error path below depends on it too.
  MQTT::processQueue.setResponse(cid, entry->second.response);
  json_object* attributes = nullptr;
  // Stays null when the message has no attributes. Otherwise it is a borrowed reference that lives
  // as long as `message`, so a handler must not release it.
  json_object_object_get_ex(message, "attributes", &attributes);
  // A handler that fails before answering is answered here with its error, so that every
  // request gets exactly one response; one that answered has no pending entry left.
  std::string error;
  try {
    entry->second.request_fp(cid, attributes);
    return true;
  } catch (const std::exception& e) {
    printCaught(__LINE__, __FILE__, e.what());
    error = e.what();
  } catch (...) {
    error = "Invalid Parameters";
  }
  std::printf("Request for %s \n", name);
  std::string from, response;
  // Only the outcome of the lookup matters; `from` and `response` are there because find needs
  // somewhere to write.
  if (MQTT::processQueue.find(cid, from, response)) MQTT::errorResponse(cid, IPC_INVALID_DATA, error);
  return true;
}

// The temporary report request is parsed and executed in one statement and destroyed at its end.
// There is no default case, so a new REPORT_TYPE needs its own line here, or its request would
// pass through without any work or answer.
void MqttCp::requestReport(const Uuid& cid, json_object* attributes, REPORT_TYPE type) {
  switch (type) {
    case REP_ID: IdReportRequest(attributes).execute(cid); break;
    case REP_CAP: CapabilitiesReportRequest(attributes).execute(cid); break;
    case REP_LSTAT: LocalStatusReportRequest(attributes).execute(cid); break;
    case REP_ISTAT: InputStatusReportRequest(attributes).execute(cid); break;
    case REP_OSTAT: OutputStatusReportRequest(attributes).execute(cid); break;
    case REP_RSTAT: ReaderTamperStatusReportRequest(attributes).execute(cid); break;
  }
}

// Sends the result code in any case but fills the attributes only on success, so a failed exchange
// never shows the untouched fields of `report` as if the device had sent them.
void MqttCp::publishReport(const Uuid& cid, OSDP_RESULT_CODE code, const Report& report) {
  json_object *message, *attrs, *result;
  MQTT::responseBaseMessage(message, attrs, result, cid);
  MQTT::OsdpCodeToJsonResult(code, result);
  if (code == OSDP_SUCCESS) report.toJson(attrs);
  MQTT::sendMessage(message, true);
}

void MqttCp::publish_poll_response(const Uuid& cid, OSDP_RESULT_CODE code) { MQTT::publishResponse(cid, code); }

// Adds a "devices" array with one object per live record; with no records the array is present but
// empty.
void MqttCp::populateDiscoveryInfo(json_object* attributes) {
  json_object* devices = json_object_new_array();
  for (const auto& weak : PDTable::allDiscovered()) {
    auto pd = weak.lock();
    // The table hands out weak pointers, so a record may be gone by now and is then left out. The
    // locked pointer keeps it alive while its fields are read.
    if (!pd) continue;
    json_object* device = json_object_new_object();
    json_object_object_add(device, "address", json_object_new_int(pd->getAddress()));
    json_object_object_add(device, "baud", json_object_new_int64(pd->getBaud()));
    json_object_object_add(device, "blacklisted", json_object_new_boolean(pd->isBlacklisted()));
    json_object_array_add(devices, device);
  }
  json_object_object_add(attributes, "devices", devices);
}

// The list is built in a scratch object before responseBaseMessage is called. That call removes
// the pending entry, so if collecting the devices threw after it, HandleRequest would find nothing
// pending and the request would stay unanswered.
void MqttCp::publish_discovery_response(const Uuid& cid) {
  json_object* devices = json_object_new_object();
  try {
    populateDiscoveryInfo(devices);
  } catch (...) {
    json_object_put(devices);
    throw;
  }
  json_object *message, *attrs, *result;
  MQTT::responseBaseMessage(message, attrs, result, cid);
  // json_object_object_add takes over a reference, so json_object_get supplies an extra one: the
  // array's count goes from 1 to 2 here and back to 1 when the scratch object is released. Without
  // it `attrs` would point at freed memory.
  json_object_object_foreach(devices, key, value) { json_object_object_add(attrs, key, json_object_get(value)); }
  json_object_put(devices);
  MQTT::OsdpCodeToJsonResult(OSDP_SUCCESS, result);
  MQTT::sendMessage(message, true);
}

void MqttCp::request_discovery(const Uuid& cid, json_object* a) {
  // Without addresses the scan runs from 1 to the current maxDevices. The values stay 32 bits wide
  // until the range is checked, so a wrong number cannot wrap into a valid address: a min_address
  // of 300 is refused instead of becoming 44.
  uint32_t minAddress = has(a, "min_address") ? static_cast<uint32_t>(intOf(a, "min_address")) : 1u;
  uint32_t maxAddress = has(a, "max_address") ? static_cast<uint32_t>(intOf(a, "max_address")) : ControlPanel::maxDevices.load();
  const uint32_t baud = has(a, "baud") ? static_cast<uint32_t>(intOf(a, "baud")) : 0u;
  const uint16_t timeout = has(a, "response_timeout") ? static_cast<uint16_t>(intOf(a, "response_timeout")) : 200;
  const bool autoWhitelist = cpattr::truthOf(a, "auto_whitelist");
  // 127 is the broadcast address: every peripheral on the line would answer a poll there.
  if (maxAddress > ControlPanel::MAX_DISCOVERY_ADDRESS) maxAddress = ControlPanel::MAX_DISCOVERY_ADDRESS;
  // A negative min_address ends here as well: -1 becomes 4294967295, above the clamped maximum. A
  // default scan is refused too while maxDevices is 0, since 1 > 0. Equal bounds are allowed and
  // scan a single address.
  if (minAddress > maxAddress) {
    MQTT::errorResponse(cid, IPC_INVALID_DATA, "Invalid range");
    return;
  }
  try {
    // Runs to its end before the response is built, so the published table already includes what
    // this scan recorded.
    ControlPanel::Discovery(static_cast<uint8_t>(minAddress), static_cast<uint8_t>(maxAddress), baud, timeout,
                            autoWhitelist);
  } catch (const std::exception& e) {
    printCaught(__LINE__, __FILE__, e.what());
    MQTT::errorResponse(cid, IPC_INVALID_DATA, e.what());
    // Leaves before the normal response below; going on would start a second one for a request
    // that has just been answered.
    return;
  }
  publish_discovery_response(cid);
}

// Answers from the records already held, without starting a discovery.
void MqttCp::request_device_table(const Uuid& cid, json_object*) { publish_discovery_response(cid); }

namespace {

// Calls `apply` for each element of "devices" that has an address, in order, with that
// device's record; stops when it returns false, and then returns false. An address outside
// 0 to 127 throws "Invalid address": the elements before keep their change.
bool forEachListed(json_object* a, const std::function<bool(uint8_t, PD&)>& apply) {
  json_object* devices = cpattr::member(a, "devices");
  // A missing or non-array "devices" counts as an empty list, so the blacklist and whitelist
  // requests then change nothing and simply answer with the current table.
  if (devices == nullptr || !json_object_is_type(devices, json_type_array)) return true;
  const size_t n = json_object_array_length(devices);
  for (size_t i = 0; i < n; ++i) {
    json_object* element = json_object_array_get_idx(devices, i);
    if (!has(element, "address")) continue;
    const uint8_t address = cpattr::address(element);
    auto pd = PDTable::getDevice(address).lock();
    // This exception, like the one for a bad address, is not caught by the two callers;
    // HandleRequest answers with its text.
    if (!pd) throw std::runtime_error("Unable to get pointer to PD");
    if (!apply(address, *pd)) return false;
  }
  return true;
}

}  // namespace

// The lambda never returns false, so the result of forEachListed needs no check; only an exception
// can end the list early.
void MqttCp::request_blacklist(const Uuid& cid, json_object* a) {
  forEachListed(a, [](uint8_t address, PD& pd) {
    debug::print("\nBlacklisting address: %d", address);
    pd.setBlacklisted(true);
    return true;
  });
  publish_discovery_response(cid);
}

// A device is whitelisted only once it runs at the configured rate. The first failed rate change
// ends the list: with 3, 4 and 5 listed and 4 failing, 3 stays whitelisted while 4 and 5 are left
// as they were, and the request gets an error instead of the table.
void MqttCp::request_whitelist(const Uuid& cid, json_object* a) {
  const uint32_t rate = Config::getInstance().osdpConfig.baudRate;
  const bool done = forEachListed(a, [rate](uint8_t address, PD& pd) {
    debug::print("\nWhitelisting address: %d", address);
    if (pd.getBaud() != rate) {
      debug::print("Changing device baud\n");
      // The address is passed twice because only the rate is to change; the device keeps its
      // address.
      if (ControlPanel::Comset(address, address, rate, 500) != OSDP_SUCCESS) {
        debug::print("Error setting device baud\n");
        return false;
      }
    }
    pd.setWhitelisted(true);
    return true;
  });
  if (!done) {
    MQTT::errorResponse(cid, IPC_FAILED, "Couldn't change baud for device");
    return;
  }
  publish_discovery_response(cid);
}

// Sets and reads in one request: without "max_devices" it only reports the current value. The
// value serves as the default upper address of request_discovery.
void MqttCp::request_max_devices(const Uuid& cid, json_object* a) {
  if (has(a, "max_devices")) {
    // The whole number counts: 300 must not become 44.
    const int32_t value = intOf(a, "max_devices");
    if (value < 0 || value > ControlPanel::MAX_DISCOVERY_ADDRESS) {
      MQTT::errorResponse(cid, IPC_INVALID_DATA, "Invalid range");
      return;
    }
    // The range check above makes the narrowing lossless. It has to stay in front, and a refused
    // value leaves the old limit in force.
    ControlPanel::maxDevices = static_cast<uint8_t>(value);
  }
  json_object *message, *attrs, *result;
  MQTT::responseBaseMessage(message, attrs, result, cid);
  // Read back from the shared setting, not echoed from the request, so the same line serves both a
  // change and a plain query.
  json_object_object_add(attrs, "max_devices", json_object_new_int(ControlPanel::maxDevices.load()));
  MQTT::OsdpCodeToJsonResult(OSDP_SUCCESS, result);
  MQTT::sendMessage(message, true);
}

// An invalid address throws before anything is sent on the line, and HandleRequest answers it.
void MqttCp::request_poll_terminal(const Uuid& cid, json_object* a) {
  const uint8_t address = cpattr::address(a);
  const uint16_t timeout = static_cast<uint16_t>(intOf(a, "timeout"));
  // Events of the reply are published inside Poll, before the response.
  publish_poll_response(cid, ControlPanel::Poll(address, timeout));
}

// The six status and identity requests differ only in the report type; requestReport picks the
// matching class.
void MqttCp::request_terminal_id(const Uuid& cid, json_object* a) { requestReport(cid, a, REP_ID); }
void MqttCp::request_capabilities(const Uuid& cid, json_object* a) { requestReport(cid, a, REP_CAP); }
void MqttCp::request_lstat(const Uuid& cid, json_object* a) { requestReport(cid, a, REP_LSTAT); }
void MqttCp::request_istat(const Uuid& cid, json_object* a) { requestReport(cid, a, REP_ISTAT); }
void MqttCp::request_rstat(const Uuid& cid, json_object* a) { requestReport(cid, a, REP_RSTAT); }
void MqttCp::request_ostat(const Uuid& cid, json_object* a) { requestReport(cid, a, REP_OSTAT); }

// From here to the secure channel request the handlers differ only in the action class. None
// answers by itself: `execute` gets the correlation id and is responsible for the response.
void MqttCp::request_terminal_out(const Uuid& cid, json_object* a) { runAction<OutActionRequest>(cid, a); }
void MqttCp::request_led_state(const Uuid& cid, json_object* a) { runAction<LedActionRequest>(cid, a); }
void MqttCp::request_buzz(const Uuid& cid, json_object* a) { runAction<BuzzerActionRequest>(cid, a); }
void MqttCp::request_text(const Uuid& cid, json_object* a) { runAction<TextActionRequest>(cid, a); }
void MqttCp::request_comset(const Uuid& cid, json_object* a) { runAction<ComsetActionRequest>(cid, a); }
void MqttCp::request_bioread(const Uuid& cid, json_object* a) { runAction<BioreadActionRequest>(cid, a); }
void MqttCp::request_biomatch(const Uuid& cid, json_object* a) { runAction<BioMatchActionRequest>(cid, a); }
void MqttCp::request_abort(const Uuid& cid, json_object* a) { runAction<AbortActionRequest>(cid, a); }
void MqttCp::request_maxreply(const Uuid& cid, json_object* a) { runAction<MaxReplyActionRequest>(cid, a); }
void MqttCp::request_keyset(const Uuid& cid, json_object* a) { runAction<KeysetActionRequest>(cid, a); }
void MqttCp::request_start_secure_channel(const Uuid& cid, json_object* a) {
  runAction<StartSecureActionRequest>(cid, a);
}

// Does not go through runAction: the parsed request is only a carrier of parameters, checked by
// its `valid` flag instead of an exception. The reply is filled by reference and then published
// like any other report, so its data appears only on OSDP_SUCCESS.
void MqttCp::request_mfg(const Uuid& cid, json_object* a) {
  MfgActionRequest request(a);
  if (!request.valid) {
    MQTT::errorResponse(cid, IPC_INVALID_DATA, "Invalid Params");
    return;
  }
  MfgReply reply;
  const OSDP_RESULT_CODE rc = ControlPanel::Mfg(request.address, request.params, request.timeout, reply);
  publishReport(cid, rc, reply);
}

// Changes the flag only if "mode" is present, then reports the value in force, so a request
// without it is a plain query.
void MqttCp::request_installation_mode(const Uuid& cid, json_object* a) {
  if (has(a, "mode")) ControlPanel::installationMode = cpattr::truthOf(a, "mode");
  json_object *message, *attrs, *result;
  MQTT::responseBaseMessage(message, attrs, result, cid);
  json_object_object_add(attrs, "mode", json_object_new_boolean(ControlPanel::installationMode.load()));
  MQTT::OsdpCodeToJsonResult(OSDP_SUCCESS, result);
  MQTT::sendMessage(message, true);
}

// The coprocessor is not reset or asked from here: say so rather than claim success.
void MqttCp::request_lpc_reset(const Uuid& cid, json_object*) { MQTT::publishResponse(cid, OSDP_ERROR_NOT_SUPPORTED); }
void MqttCp::request_lpc_fwver(const Uuid& cid, json_object*) { MQTT::publishResponse(cid, OSDP_ERROR_NOT_SUPPORTED); }

// Without "mode" nothing changes and the answer is still success. The response carries only the
// result, not the mode in force.
void MqttCp::request_secure_mode(const Uuid& cid, json_object* a) {
  if (has(a, "mode")) {
    const SecureMode mode(cpattr::stringOf(a, "mode"));
    // Checked before setSecureMode, so an unrecognised text leaves the current mode untouched.
    if (mode.mode == SecureMode::UNDEFINED) {
      MQTT::errorResponse(cid, IPC_INVALID_DATA, "Invalid mode");
      return;
    }
    ControlPanel::setSecureMode(mode.mode);
  }
  MQTT::publishResponse(cid, OSDP_SUCCESS);
}

void MqttCp::request_pd_key(const Uuid& cid, json_object* a) {
  // Nothing of the key is kept here or written to a trace; a refusal says only "Invalid key".
  bool stored = false;
  if (has(a, "key") && has(a, "address")) {
    // `hex` and `bytes` are declared outside the try so that the fills after it reach them both on
    // success and after a caught exception. Declared inside, they would be gone before they could
    // be overwritten.
    std::string hex = cpattr::stringOf(a, "key");
    std::vector<uint8_t> bytes;
    try {
      const uint8_t address = cpattr::address(a);
      bytes = utils::fromHex(hex);
      auto pd = PDTable::getDevice(address).lock();
      if (!pd) throw std::runtime_error("Unable to get pointer to PD");
      debug::print("Setting key for address %d\n", address);
      std::string key(bytes.begin(), bytes.end());
      // `key` lives only inside the outer try, so it needs its own handler: it is overwritten
      // before the exception moves on, because unwinding destroys it before the outer catch runs.
      try {
        pd->setBaseKey(key);
        stored = true;
      } catch (...) {
        std::fill(key.begin(), key.end(), '\0');
        throw;
      }
      std::fill(key.begin(), key.end(), '\0');
    } catch (const std::exception& e) {
      printCaught(__LINE__, __FILE__, e.what());
    }
    std::fill(hex.begin(), hex.end(), '\0');
    std::fill(bytes.begin(), bytes.end(), 0);
  }
  // One exit for all outcomes: a missing field, a bad address, unreadable hex and a refused key
  // all leave `stored` false and look the same to the requester. The detail goes to the local
  // trace only.
  if (stored) {
    MQTT::publishResponse(cid, OSDP_SUCCESS);
  } else {
    MQTT::errorResponse(cid, IPC_INVALID_DATA, "Invalid key");
  }
}

// The description is the same for each call; only `code` tells one error from another.
void MqttCp::publishReadError(uint8_t address, uint8_t code) {
  publishEvent(Topics::READ_FAILED, [&](EventMessage& e) {
    e.addInt("address", address);
    e.addString("description", "Blacklisted due to errors");
    e.addInt("code", code);
  });
}

void MqttCp::publishTerminalTamper(uint8_t address) {
  publishEvent(Topics::TERMINAL_TAMPER, [&](EventMessage& e) { e.addInt("address", address); });
}

void MqttCp::publishPowerFailEvent(uint8_t address) {
  publishEvent(Topics::POWER_FAIL, [&](EventMessage& e) { e.addInt("address", address); });
}

namespace {

// Common shape of the input, output and reader tamper events. `state` and `mask` go out as plain
// numbers, not split into bits: state 5 with mask 7 is published as 5 and 7.
void statusEvent(const std::string& name, uint8_t address, uint8_t state, uint8_t mask) {
  publishEvent(name, [&](EventMessage& e) {
    e.addInt("address", address);
    e.addInt("state", state);
    e.addInt("mask", mask);
  });
}

}  // namespace

void MqttCp::publishInputEvent(uint8_t address, uint8_t state, uint8_t mask) {
  statusEvent(Topics::INPUT_EVENT, address, state, mask);
}
void MqttCp::publishOutputEvent(uint8_t address, uint8_t state, uint8_t mask) {
  statusEvent(Topics::OUTPUT_EVENT, address, state, mask);
}
void MqttCp::publishReaderTamperEvent(uint8_t address, uint8_t state, uint8_t mask) {
  statusEvent(Topics::READER_TAMPER_EVENT, address, state, mask);
}

// `bits` is published as given and not compared with the size of `data`. A 26-bit card needs 4
// bytes, and all 32 bits of them are in the hex text, so a subscriber needs "bits" to know how
// many belong to the card.
void MqttCp::publishRawCardData(uint8_t address, uint8_t reader, uint8_t format, uint16_t bits,
                                const std::vector<uint8_t>& data) {
  publishEvent(Topics::RAW_CARD_EVENT, [&](EventMessage& e) {
    e.addInt("address", address);
    e.addInt("reader", reader);
    e.addString("format", format == 0 ? "RAW" : format == 1 ? "WIEGAND" : "UNKNOWN");
    e.addInt("bits", bits);
    e.addString("data", utils::toHex(data));
  });
}

// A reply may announce more characters than it carries: the count stays as announced, the
// data holds only what came.
void MqttCp::publishCardData(uint8_t address, uint8_t reader, uint8_t direction, uint8_t count,
                             const std::vector<uint8_t>& characters) {
  // With a count of 10 and 6 characters received, "character_count" is 10 and "data" has 6. Any
  // direction other than 0 is reported as REVERSE.
  publishEvent(Topics::CARD_EVENT, [&](EventMessage& e) {
    e.addInt("address", address);
    e.addInt("reader", reader);
    e.addString("direction", direction == 0 ? "FORWARD" : "REVERSE");
    e.addInt("character_count", count);
    e.addString("data", characters, count);
  });
}

// Treats the count as publishCardData does: "digit_count" is the announced number, even if fewer
// digits came.
void MqttCp::publishKeypadData(uint8_t address, uint8_t reader, uint8_t count, const std::vector<uint8_t>& digits) {
  publishEvent(Topics::KEYPAD_EVENT, [&](EventMessage& e) {
    e.addInt("address", address);
    e.addInt("reader", reader);
    e.addInt("digit_count", count);
    e.addString("data", digits, count);
  });
}

// `length` is the announced size and is not checked against `data`, which is converted whole. A
// status of 255 reads "UNKNOWN", while an unlisted one such as 7 reads "UNRECOGNISED", so
// subscribers can tell the two apart.
void MqttCp::publishScanData(uint8_t address, uint8_t reader, uint8_t status, uint8_t type, uint8_t quality,
                             uint16_t length, const std::vector<uint8_t>& data) {
  publishEvent(Topics::SCAN_EVENT, [&](EventMessage& e) {
    e.addInt("address", address);
    e.addInt("reader", reader);
    e.addString("status", bioStatus(status));
    e.addString("type", BioType(type).toString());  // "UNKNOWN" beyond the table
    e.addInt("quality", quality);
    e.addInt("length", length);
    e.addString("data", utils::toHex(data));
  });
}

// The score is passed on as a number whatever the status, so a subscriber has to look at "status"
// before using it.
void MqttCp::publishBioMatchData(uint8_t address, uint8_t reader, uint8_t status, uint8_t score) {
  publishEvent(Topics::BIOMATCH_EVENT, [&](EventMessage& e) {
    e.addInt("address", address);
    e.addInt("reader", reader);
    e.addString("status", bioStatus(status));
    e.addInt("score", score);
  });
}

void MqttCp::publishBusy(uint8_t address) {
  publishEvent(Topics::BUSY_EVENT, [&](EventMessage& e) { e.addInt("address", address); });
}
