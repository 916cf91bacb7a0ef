// OsdpPd: the reader as an OSDP peripheral. Owns the peripheral engine's one context, its
// identity, capability table, buffers and key; feeds it every frame cut from the line,
// writes its replies back, and carries state changes of the service into it so that the
// next poll reports them.
//
// Settings (environment, read by init):
//   VARNEL_SCBK_D        the default secure channel base key, 32 hexadecimal digits
//                        (default the OSDP standard's 30 31 .. 3F)
//   VARNEL_INSTALL_MODE  "1" or "on": install mode even with a key of our own (default off)
//   VARNEL_RANDOM_SOURCE a file to read RND.B from instead of the OS random generator
//                        (test stand-ins only)
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "libcorvelosdp/libcorvelosdp.h"

class OsdpPd {
 public:
  static constexpr uint8_t VENDOR_CODE[3] = {0x5C, 0x26, 0x0A};  // the maker's OSDP vendor code
  static constexpr uint8_t MODEL = 0x41;
  static constexpr uint8_t VERSION = 0x01;
  static constexpr uint16_t CNX_BUFFER_SIZE = 1440;
  static constexpr uint16_t DATA_BUFFER_SIZE = 64;
  static constexpr uint16_t CARD_DATA_SIZE = 32;
  static constexpr uint16_t DEVICE_CAP_SIZE = 27;
  static constexpr int REPLY_SETTLE_MS = 20;  // after a COMSET reply, before the new speed
  static const uint8_t device_cap[DEVICE_CAP_SIZE];

  static void init();
  // Answers every frame the port has queued, on the port; run when its frame signal is raised.
  static void handlePacket();
  // Answers one frame cut from a line (from its first byte); the reply, if any, goes to `send`.
  // A speed change that the frame asks for is left to whoever owns the line.
  using Send = std::function<void(const uint8_t* bytes, uint16_t length)>;
  static void handleFrame(const std::vector<uint8_t>& frame, const Send& send);

  static void setPowerFail(bool state);
  static void setInput(uint8_t number, uint8_t state);
  static void setTamper(bool state);
  static void setOutputState(uint8_t state);
  static void setCard(int rawBits, const std::string& rawPacsData);
  static void setKey(const std::string& key);
  static void setAddress(uint8_t address);

  // Engine callbacks; they run under contex_mutex.
  static RETURN_STATUS osdpGeneral(osdpContextT* context, uint8_t command, uint8_t* data, uint16_t data_length);
  static osdpKeysetT getTopSecretKey();
  static bool osdpCCrypt(osdpContextT* context, osdpCcryptT* occ);
  static void Aes128ECB(bool encrypt, const uint8_t* key, const uint8_t* in, uint8_t* out, int32_t length);
  static void Aes128CBC(bool encrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in, uint8_t* out,
                        int length);
  static void printHex(const uint8_t* buffer, uint16_t size);

  // For tests: the engine state, read under the lock.
  static bool sessionOpen();
  static bool installMode();

 private:
  static void answerLocked(const std::vector<uint8_t>& frame, const Send& send);
  static void applyInstallMode();
  static void installKey(const std::vector<uint8_t>& key);

  static std::mutex contex_mutex;
  static osdpContextT context;
  static uint8_t cnxBuffer[CNX_BUFFER_SIZE];
  static uint8_t dataBuffer[DATA_BUFFER_SIZE];
  static std::vector<uint8_t> top_secret_key;
  static bool installModeSetting;
  static std::string randomSource;
  static bool baudChanged;
  static bool addressChanged;
};
