// ControlPanel: the OSDP master of the controller role: discovery, the poll thread and what
// poll replies report (through the event hooks), and one operation per OSDP command.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "action_request.h"
#include "osdp_packet.h"
#include "osdp_reply_classes.h"
#include "secure_mode.h"

enum OUTPUT_CONTROL_CODE {
  OCC_NOP = 0,
  OCC_PERMANENT_OFF_ABORT_TIMER = 1,
  OCC_PERMANENT_ON_ABORT_TIMER = 2,
  OCC_PERMANENT_OFF_ALLOW_TIMER = 3,
  OCC_PERMANENT_ON_ALLOW_TIMER = 4,
  OCC_TEMPORARY_ON = 5,
  OCC_TEMPORARY_OFF = 6,
  OCC_LAST = 7,
};

class ControlPanel {
 public:
  // Event hooks, bound once at start-up before the poll thread runs; each is called only when set.
  static std::function<void(uint8_t address)> callback_tamper_event;
  static std::function<void(uint8_t address)> callback_powerfail_event;
  static std::function<void(uint8_t address, uint8_t state, uint8_t mask)> callback_input_event;
  static std::function<void(uint8_t address, uint8_t state, uint8_t mask)> callback_output_event;
  static std::function<void(uint8_t address, uint8_t state, uint8_t mask)> callback_reader_tamper_event;
  static std::function<void(uint8_t address, uint8_t reader, uint8_t format, uint16_t bits,
                                        const std::vector<uint8_t>& data)> callback_raw_card_data;
  static std::function<void(uint8_t address, uint8_t reader, uint8_t direction, uint8_t count,
                                    const std::vector<uint8_t>& characters)> callback_card_data;
  static std::function<void(uint8_t address, uint8_t reader, uint8_t count,
                                      const std::vector<uint8_t>& digits)> callback_keypad_data;
  static std::function<void(uint8_t address, uint8_t reader, uint8_t status, uint8_t type, uint8_t quality,
                                    uint16_t length, const std::vector<uint8_t>& data)> callback_scan_data;
  static std::function<void(uint8_t address, uint8_t reader, uint8_t status, uint8_t score)> callback_bio_match_data;

  static std::atomic<bool> installationMode;
  static std::atomic<uint8_t> maxDevices;
  static int _fd;

  static constexpr uint16_t POLL_TIMEOUT = 250;     // ms
  // The poller's reply budget, POLL_TIMEOUT; tests that run both ends in one process on a
  // loaded machine widen it, as a missed reply ends a secure session.
  static std::atomic<uint16_t> pollTimeoutMs;
  static constexpr uint16_t DISCOVERY_CAP_TIMEOUT = 500;  // ms
  static constexpr uint8_t MAX_DISCOVERY_ADDRESS = 126;   // 127 is the broadcast address

  static OSDP_RESULT_CODE Poll(uint8_t addr, uint16_t timeout);
  static OSDP_RESULT_CODE Id(uint8_t addr, uint16_t timeout, IdReport& reply);
  static OSDP_RESULT_CODE CapabilitiesRequest(uint8_t address, uint16_t timeout, CapabilitiesReport& reply);
  static OSDP_RESULT_CODE Lstat(uint8_t addr, uint16_t timeout, LocalStatusReport& reply);
  static OSDP_RESULT_CODE Istat(uint8_t addr, uint16_t timeout, InputStatusReport& reply);
  static OSDP_RESULT_CODE Ostat(uint8_t addr, uint16_t timeout, OutputStatusReport& reply);
  static OSDP_RESULT_CODE Rstat(uint8_t addr, uint16_t timeout, ReaderTamperStatusReport& reply);
  static OSDP_RESULT_CODE Out(uint8_t addr, uint8_t output_number, OUTPUT_CONTROL_CODE control_code, uint32_t duration,
                              uint16_t timeout);
  static OSDP_RESULT_CODE Led(uint8_t addr, uint8_t reader, uint8_t led, const LedParams& params, uint16_t timeout);
  static OSDP_RESULT_CODE Buzz(uint8_t addr, uint8_t readerNumber, const BuzzerParams& params, uint16_t timeout);
  static OSDP_RESULT_CODE Text(uint8_t addr, uint8_t reader, const TextParams& params, uint16_t timeout);
  static OSDP_RESULT_CODE Bioread(uint8_t addr, uint8_t reader, const BioReadParams& params, uint16_t timeout);
  static OSDP_RESULT_CODE Biomatch(uint8_t addr, uint8_t reader, const BioMatchParams& params, uint16_t timeout);
  static OSDP_RESULT_CODE Maxreply(uint8_t addr, uint16_t max_reply_size, uint16_t timeout);
  static OSDP_RESULT_CODE Abort(uint8_t addr, uint16_t timeout);
  static OSDP_RESULT_CODE Mfg(uint8_t addr, const MfgCommand& params, uint16_t timeout, MfgReply& reply);
  static OSDP_RESULT_CODE Comset(uint8_t addr, uint8_t new_address, uint32_t baud, uint16_t timeout);
  // A base key (type 1) goes only inside a secure session, and only as 16 bytes.
  static OSDP_RESULT_CODE Keyset(uint8_t addr, uint8_t key_type, const std::string& key, uint16_t timeout);
  static OSDP_RESULT_CODE Diagnostic(uint8_t addr, uint16_t timeout);
  static OSDP_RESULT_CODE Prompt(uint8_t addr, uint16_t timeout);
  static OSDP_RESULT_CODE startSecureChannel(uint8_t address, const std::string& key, uint16_t timeout);
  static OSDP_RESULT_CODE startSecureChannel(uint8_t address, uint16_t timeout);

  // Scans start..end (never past 126). baud 0 searches the rates. Throws std::runtime_error.
  static void Discovery(uint8_t start, uint8_t end, uint32_t baud, uint16_t timeout, bool auto_whitelist);
  static void parsePollResponse(OsdpPacket frame);
  static bool pollNext();
  static void Poller(std::atomic<bool>& exit);

  static void setSecureMode(SecureMode::MODE mode);
  static SecureMode::MODE getSecureMode();
  static void init();

  // The OSDP raw card bits, sent most significant bit first and padded at the end, moved to
  // the end of the same bytes. False when `bits` does not fit the bytes within 0..7 bits.
  static bool rightAlign(std::vector<uint8_t>& data, uint16_t bits);

 private:
  static std::atomic<SecureMode::MODE> secureMode;
};
