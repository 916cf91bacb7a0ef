// MqttCp: the control panel's face on the local broker: the request table, its handlers, and
// the events that peripherals' poll replies raise.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ipc_base_message.h"
#include "osdp_packet.h"

// An incomplete type is enough for the pointers passed below, so users of this header do not need
// json-c's own headers.
struct json_object;
class Report;

class MqttCp {
 public:
  using RequestHandler = void (*)(const Uuid& correlationId, json_object* attributes);
  // One row of the request table. The const member rules out assigning to an entry, so rows are
  // built in place when the map is initialised and are not altered afterwards.
  struct CP_TABLE_ENTRY {
    const std::string response;
    // A plain function pointer carries no object, so a handler has to be a static member or a free
    // function, and what it needs must come from its two arguments or from shared state.
    RequestHandler request_fp;
  };
  enum REPORT_TYPE { REP_ID = 0, REP_CAP = 1, REP_LSTAT = 2, REP_ISTAT = 3, REP_OSTAT = 4, REP_RSTAT = 5 };

  // Request name -> response name and handler.
  static const std::map<std::string, CP_TABLE_ENTRY> func_table;

  // True when the request is one of the table's (answered exactly once, whatever became of
  // it); false when the router is to handle it.
  static bool HandleRequest(json_object* message);

  // The extra type argument means this function does not fit RequestHandler, so it cannot be a
  // table entry itself; a caller with the handler signature has to choose the type.
  static void requestReport(const Uuid& cid, json_object* attributes, REPORT_TYPE type);
  static void publishReport(const Uuid& cid, OSDP_RESULT_CODE code, const Report& report);
  // Carries no report, because ControlPanel::Poll returns just a result code and hands what the
  // peripheral sent to the event callbacks.
  static void publish_poll_response(const Uuid& cid, OSDP_RESULT_CODE code);
  // Takes no result code: ControlPanel::Discovery returns nothing and leaves its findings in the
  // device table.
  static void publish_discovery_response(const Uuid& cid);
  static void populateDiscoveryInfo(json_object* attributes);

  // Handlers.
  static void request_discovery(const Uuid& cid, json_object* attributes);
  // The handlers in this group share the RequestHandler signature, so their addresses fit
  // CP_TABLE_ENTRY. They return nothing, so the caller cannot learn the outcome from the call.
  static void request_device_table(const Uuid& cid, json_object* attributes);
  static void request_blacklist(const Uuid& cid, json_object* attributes);
  static void request_whitelist(const Uuid& cid, json_object* attributes);
  static void request_max_devices(const Uuid& cid, json_object* attributes);
  static void request_poll_terminal(const Uuid& cid, json_object* attributes);
  static void request_terminal_id(const Uuid& cid, json_object* attributes);
  static void request_capabilities(const Uuid& cid, json_object* attributes);
  static void request_lstat(const Uuid& cid, json_object* attributes);
  static void request_istat(const Uuid& cid, json_object* attributes);
  static void request_rstat(const Uuid& cid, json_object* attributes);
  static void request_ostat(const Uuid& cid, json_object* attributes);
  static void request_terminal_out(const Uuid& cid, json_object* attributes);
  static void request_led_state(const Uuid& cid, json_object* attributes);
  static void request_buzz(const Uuid& cid, json_object* attributes);
  static void request_text(const Uuid& cid, json_object* attributes);
  static void request_comset(const Uuid& cid, json_object* attributes);
  static void request_bioread(const Uuid& cid, json_object* attributes);
  static void request_biomatch(const Uuid& cid, json_object* attributes);
  static void request_abort(const Uuid& cid, json_object* attributes);
  static void request_maxreply(const Uuid& cid, json_object* attributes);
  static void request_mfg(const Uuid& cid, json_object* attributes);
  static void request_installation_mode(const Uuid& cid, json_object* attributes);
  static void request_keyset(const Uuid& cid, json_object* attributes);
  static void request_start_secure_channel(const Uuid& cid, json_object* attributes);
  static void request_lpc_reset(const Uuid& cid, json_object* attributes);
  static void request_lpc_fwver(const Uuid& cid, json_object* attributes);
  static void request_secure_mode(const Uuid& cid, json_object* attributes);
  static void request_pd_key(const Uuid& cid, json_object* attributes);

  // Events on "varnel/event".
  static void publishReadError(uint8_t address, uint8_t code);
  // Has the signature of ControlPanel::callback_tamper_event, so it can be assigned to it
  // directly. The functions from here to publishBioMatchData pair with ControlPanel callbacks in
  // the same way, argument for argument.
  static void publishTerminalTamper(uint8_t address);
  static void publishPowerFailEvent(uint8_t address);
  // State comes before mask. Both are uint8_t, so swapped arguments would still compile.
  static void publishInputEvent(uint8_t address, uint8_t state, uint8_t mask);
  static void publishOutputEvent(uint8_t address, uint8_t state, uint8_t mask);
  static void publishReaderTamperEvent(uint8_t address, uint8_t state, uint8_t mask);
  // From a poll reply, data arrives already right-aligned: 26 bits come as four bytes whose top
  // six bits are zero.
  static void publishRawCardData(uint8_t address, uint8_t reader, uint8_t format, uint16_t bits,
                                 const std::vector<uint8_t>& data);
  // From a poll reply, count is the number the peripheral announced and may differ from
  // characters.size(), so loops must be bounded by the vector.
  static void publishCardData(uint8_t address, uint8_t reader, uint8_t direction, uint8_t count,
                              const std::vector<uint8_t>& characters);
  static void publishKeypadData(uint8_t address, uint8_t reader, uint8_t count, const std::vector<uint8_t>& digits);
  // From a poll reply, length is at most data.size(), but data may hold further bytes beyond it.
  static void publishScanData(uint8_t address, uint8_t reader, uint8_t status, uint8_t type, uint8_t quality,
                              uint16_t length, const std::vector<uint8_t>& data);
  static void publishBioMatchData(uint8_t address, uint8_t reader, uint8_t status, uint8_t score);
  // Bound to nothing: "BUSY" is never published.
  static void publishBusy(uint8_t address);
};
