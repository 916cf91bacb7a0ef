// libcorvelosdp: the procedural OSDP peripheral engine. One context per line; the caller
// owns the context and every buffer, serialises all calls on a context, and supplies
// AES and the key, identity and random number through callbacks. Nothing here
// allocates, locks, logs or ends the process: every failure is a RETURN_STATUS.
#pragma once

#include <cstdint>

#include "libcorvelosdp/defines.h"
#include "libcorvelosdp/returnstatus.h"

enum checkT { USE_CHECKSUM = 1, USE_CRC = 2 };

struct secBlockT {
  uint8_t sec_blk_len;   // counts itself and the type byte
  uint8_t sec_blk_type;
  const uint8_t* sec_blk_data;  // sec_blk_len - 2 bytes
};

struct osdpKeysetT {
  uint8_t key_type;
  uint8_t key_length;
  const uint8_t* data;
};

struct osdpCcryptT {
  uint8_t client_id[8];
  uint8_t random_number[8];
  uint8_t cryptogram[16];
};

// Command records as the general-data callback reads them, field by field.
struct osdpOutT {
  uint8_t output_number, control_code, t_timer_lsb, t_timer_msb;
};
struct osdpLedT {
  uint8_t reader_number, led_number;
  uint8_t t_control_code, t_on_time, t_off_time, t_on_colour, t_off_colour, t_timer_lsb, t_timer_msb;
  uint8_t p_control_code, p_on_time, p_off_time, p_on_colour, p_off_colour;
};
struct osdpBuzT {
  uint8_t reader_number, tone_code, on_time, off_time, count;
};
struct osdpTextT {
  uint8_t read_number, text_command, temp_text_time, row, column, length;
  const uint8_t* text;
};
struct osdpComsetT {
  uint8_t address, baud_rate_b0, baud_rate_b1, baud_rate_b2, baud_rate_b3;
};
struct osdpBioreadT {
  uint8_t reader_number, bio_type, bio_format, bio_quality;
};

constexpr uint16_t OSDP_LED_RECORD_SIZE = 14;

struct osdpContextT;

typedef RETURN_STATUS (*funcOsdpGeneral)(osdpContextT* context, uint8_t command, uint8_t* data, uint16_t length);
typedef osdpKeysetT (*funcGetKeySet)();
// Fills the client identity and 8 fresh random bytes; false when no random bytes could be had.
typedef bool (*funcOsdpCCrypt)(osdpContextT* context, osdpCcryptT* occ);
typedef void (*funcAes128ECB)(bool encrypt, const uint8_t* key, const uint8_t* in, uint8_t* out, int32_t length);
typedef void (*funcAes128CBC)(bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                              int length);

struct osdpContextT {
  uint8_t sequence;
  uint8_t address;
  bool use_broadcast_address;
  uint8_t vendor_code[3];
  uint8_t model;
  uint8_t version;
  uint8_t serial_number[4];
  uint8_t fw_version[3];
  const uint8_t* capabilitiesBuffer;
  uint16_t capabilitiesBufferSize;
  uint8_t* txBuffer;
  uint16_t txBufferSize;
  uint16_t txBufferOffset;
  uint8_t* dataBuffer;
  uint16_t dataBufferSize;
  uint16_t dataBufferOffset;
  bool is_secure;
  bool is_secure_complete;
  // A challenge was answered and its server cryptogram is awaited: the only state in
  // which osdp_SCRYPT may open a session.
  bool challenge_pending;
  // Key selector 0 (the default key) is accepted only in install mode.
  bool install_mode;
  uint8_t scbk_d[16];
  uint8_t scbk_key_selected;
  uint8_t RND_A[8];
  uint8_t RND_B[8];
  uint8_t S_ENC[16];
  uint8_t S_MAC1[16];
  uint8_t S_MAC2[16];
  uint8_t CLIENT_CRYPTO[16];
  uint8_t SERVER_CRYPTO[16];
  uint8_t RMAC_I[16];
  bool isTampered;
  bool tamperChanged;
  bool isPowerFailure;
  bool powerChanged;
  bool hasRawCardRead;
  bool hasInputChanged;
  bool hasOutputChanged;
  uint8_t inputState[2];
  uint8_t outputState;
  checkT check_type;
  void* user_data;
  funcOsdpGeneral fpOsdpGeneral;
  funcGetKeySet fpGetKeySet;
  funcOsdpCCrypt fpOsdpCCrypt;
  funcAes128ECB fpAes128ECB;
  funcAes128CBC fpAes128CBC;
};

// One received frame.
struct osdpMsgT {
  uint16_t lth;         // bytes held in the buffer
  uint8_t* ptr;         // buffer; after parse_message the frame's SOM
  uint16_t bufferSize;
  uint8_t* buffer;      // start of the buffer as given
  uint16_t frame_length;  // the frame's length field
  uint8_t address;      // address byte as received
  control_byte control;
  uint8_t sec_blk_len;  // 0 without a security block
  uint8_t sec_blk_type;
  uint8_t* sec_blk_data;
  uint16_t mac_offset;  // from SOM; 0 when the block type carries no MAC
  uint8_t msg_cmd;
  uint8_t* data_payload;  // null when data_length is 0
  uint16_t data_length;
  checkT check_type;
};

// Context set-up.
void initContext(osdpContextT* context);
void set_cnx_address(osdpContextT* context, uint8_t address);
void set_cnx_check_type(osdpContextT* context, checkT type);
void set_cnx_broadcast(osdpContextT* context, bool broadcast);
void set_cnx_tx_buffer(osdpContextT* context, uint8_t* buffer, uint16_t size);
void set_cnx_data_buffer(osdpContextT* context, uint8_t* buffer, uint16_t size);
void set_cnx_pdcap_buffer(osdpContextT* context, const uint8_t* buffer, uint16_t size);
void set_cnx_versions(osdpContextT* context, const uint8_t vendor_code[3], uint8_t model, uint8_t version,
                      const uint8_t serial_number[4], const uint8_t fw_version[3]);
void set_cnx_default_key(osdpContextT* context, const uint8_t key[16]);
void set_cnx_install_mode(osdpContextT* context, bool on);
void setTampered(osdpContextT* context, bool state);
void setPowerFailure(osdpContextT* context, bool state);
void set_osdp_input(osdpContextT* context, uint8_t input1, uint8_t input2);
void set_osdp_output(osdpContextT* context, uint8_t state);
// Writes the raw card record; RET_BAD_PARAMETER (nothing written) when it does not fit.
RETURN_STATUS set_osdp_raw(osdpContextT* context, uint8_t reader, uint8_t format, uint8_t bits_lsb, uint8_t bits_msb,
                           const uint8_t* data, uint16_t length);
void set_has_osdp_raw(osdpContextT* context, bool flag);
void set_has_osdp_input(osdpContextT* context, bool flag);
void set_has_osdp_output(osdpContextT* context, bool flag);

void set_msg_rx_buffer(osdpMsgT* message, uint8_t* buffer, uint16_t size);

// Processing.
RETURN_STATUS parse_message(osdpMsgT* message);
RETURN_STATUS process_osdp_message(osdpContextT* context, osdpMsgT* message);
RETURN_STATUS pdMessage(osdpContextT* context, osdpMsgT* message);

// Reply building (module oo_util).
RETURN_STATUS send_message(osdpContextT* context, uint8_t command, uint16_t data_length, const uint8_t* data,
                           const secBlockT* block);
RETURN_STATUS osdp_build_message(osdpContextT* context, uint16_t* length, uint8_t command, uint16_t data_length,
                                 const uint8_t* data);
RETURN_STATUS osdp_build_secure_message(osdpContextT* context, uint16_t* length, uint8_t command,
                                        uint16_t data_length, const uint8_t* data, const secBlockT* block);
RETURN_STATUS decode_message(osdpContextT* context, osdpMsgT* message);
RETURN_STATUS set_ack(osdpContextT* context);
RETURN_STATUS set_nak(osdpContextT* context, uint8_t reason);
uint16_t roundUp(uint16_t number, uint8_t multiple);

// Command handlers (module osdp_actions).
RETURN_STATUS action_osdp_POLL(osdpContextT* context, osdpMsgT* message);
RETURN_STATUS action_osdp_ID(osdpContextT* context, osdpMsgT* message);
RETURN_STATUS action_osdp_CAP(osdpContextT* context, osdpMsgT* message);
RETURN_STATUS action_osdp_LSTAT(osdpContextT* context, osdpMsgT* message);
RETURN_STATUS action_osdp_ISTAT(osdpContextT* context, osdpMsgT* message);
RETURN_STATUS action_osdp_OSTAT(osdpContextT* context, osdpMsgT* message);
RETURN_STATUS action_general_data(osdpContextT* context, osdpMsgT* message);
RETURN_STATUS action_osdp_CHLNG(osdpContextT* context, osdpMsgT* message);
RETURN_STATUS action_osdp_SCRYPT(osdpContextT* context, osdpMsgT* message);
