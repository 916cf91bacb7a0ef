// MqttPd: the peripheral role's broker messages. Inbound, card notifications, output-state
// and key messages and the GPIO service's input events set the peripheral's state; outbound,
// the control panel's accepted commands become requests to the card-reader and GPIO
// services and events on "varnel/event".
#pragma once

#include <string>
#include <vector>

#include "libcorvelosdp/libcorvelosdp.h"

struct json_object;

typedef bool (*pdEventFunction)(json_object* attributes);

struct PD_TABLE_ENTRY {
  std::string event;
  pdEventFunction event_fp;
};

class MqttPd {
 public:
  static const std::vector<PD_TABLE_ENTRY> event_table;
  // LED colour names by OSDP colour code; codes above 9 are named "DEFAULT".
  static const std::vector<std::string> colours;
  static std::string colourName(uint8_t code);

  // False unless in reader mode; see the table and the GPIO event form.
  static bool EventHandler(json_object* message);
  static bool parse_card(json_object* attributes);
  static bool parse_output(json_object* attributes);
  static bool parse_keyset(json_object* attributes);

  // Called by the peripheral under its context lock: they take no lock of it.
  static void publishLedRequest(const std::vector<osdpLedT>& records);
  static void publishBuzRequest(const osdpBuzT& record);
  static void publishOutRequest(const osdpOutT& record);
  static void publishTextRequest(const osdpTextT& record);
  static void publishComsetRequest(const osdpComsetT& record);
  static void publishKeysetRequest(const osdpKeysetT& record);
  static void publishBioreadRequest(const osdpBioreadT& record);
};
