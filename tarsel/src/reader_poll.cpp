/*
 * Runs the reader module: brings it up, polls it for cards and BLE credentials, and reports what
 * it finds. initialiseReader comes first; checkReader then makes one pass per call, doing what the
 * countdown timers allow. A scan reply is decoded by parseScanReply and a PACS reply by
 * parsePacsReply, and the result goes out either as an event or in the held credential response.
 * The exchanges here reuse cmdTarsel, so a reply must be decoded before the next command is sent.
 * Five silent polls lead to recoverReader, which runs the bring-up again.
 */
#include "reader_poll.h"

#include <cstdio>
#include <vector>

#include "xmSnmp.h"
#include "card_data.h"
#include "events.h"
#include "logs.h"
#include "product_info.h"
#include "reader_commands.h"
#include "reader_frame.h"
#include "reader_settings.h"
#include "secureSession.h"
#include "serial_port.h"
#include "timers.h"
#include "utils.h"
#include "wiegand.h"

namespace tarsel {
namespace {

constexpr size_t CSN_MAX_BYTES = 8;
constexpr size_t PACS_TEXT_MAX = 64;

// Each bring-up sequence (start-up, and the first one after a loss) has its own
// once-flag and device choice.
struct BringUpOnce {
  // Set on every way out of bringUp, failures included, so the tick start, device choice and start
  // notices run once per sequence.
  bool done = false;
};
BringUpOnce g_startupOnce;
BringUpOnce g_recoveryOnce;
bool g_portFatalShown = false;

// Both secure-session reports share one alarm identity: either one silences both.
const void* const kSecureSessionAlarm = nullptr;

// Completed does not mean that a reader answered: bringUp also returns it when the
// autonomous-mode-off command fails. readerFound tells whether one was found.
enum class BringUp { Completed, ReopenFailed, VersionFailed };

std::vector<uint8_t> textToBytes(const std::string& text) {
  std::vector<uint8_t> b(text.size() / 2);
  HexStringToByteArray(b.data(), text.c_str(), 2 * b.size());
  return b;
}

bool textAt(const std::string& text, size_t index, const char* two) {
  return text.size() >= index + 2 && text.compare(index, 2, two) == 0;
}

std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", v & 0xFFu);
  return b;
}

void sendIdleColour() { sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SET_LED_COLOUR, hex2(static_cast<unsigned>(defaultLedIdleColour))); }

bool openPort(int baud) {
  if (openReaderPort(readerDevice, baud) == 0) {
    g_portFatalShown = false;
    return true;
  }
  // The tick keeps running, so the silent-poll recovery retries the port.
  if (!g_portFatalShown) postFatal("reader port %s cannot be opened at %d baud", readerDevice.c_str(), baud);
  g_portFatalShown = true;
  return false;
}

void startTick() {
  if (start_timer(TICK_MS, timer_handler) != 0) {
    stop_timer();
    postFatal("the 10 ms tick cannot be started; countdowns follow the monotonic clock");
  }
}

bool versionAtLeastSecureMinimum(const CoreGetVersionInfoResponse_t& v) {
  return v.versionMajor > GEN1_TARSEL_SS_MIN_VERSION_MAJOR ||
         (v.versionMajor == GEN1_TARSEL_SS_MIN_VERSION_MAJOR && v.versionMinor >= GEN1_TARSEL_SS_MIN_VERSION_MINOR);
}

// Steps 6 to 8 of the initialisation: product, core version and the secure session.
void startSecureSession() {
  const bool productRead = MainBaordInfo_Init() == 1;
  const bool versionRead = ReaderInfo_Init() == 1;
  const uint32_t product = ProductInfo_GetName();
  const bool gen1 = product == TV90R || product == QEV;
  const CoreGetVersionInfoResponse_t version = ProductInfo_GetCoreVersionInfo();
  bool masterkeyRequired = false;
  // A key roll is tried only when no SCBK is stored and both reads succeeded; after a failed read
  // there is nothing to judge product or version by.
  if (!SecureSession_DoesScbkExist() && productRead && versionRead && gen1 && versionAtLeastSecureMinimum(version)) {
    if (SecureSession_HasMasterkey()) {
      const int r = SecureSession_DoInFieldKeyRoll(SecureSession_GetMasterkeyPtr());
      postSecureSessionStatus(r);
      // Any other result keeps the master key, so a later start-up bring-up can try the roll
      // again.
      if (r == SS_KEY_ROLL_SUCCESS || r == SS_KEY_INVALID) SecureSession_RemoveMasterkey();
    } else {
      masterkeyRequired = true;
      if (!Alarms_IsActive(kSecureSessionAlarm)) {
        postSecureSessionStatus(SS_MASTERKEY_REQUIRED);
        Alarms_Set(kSecureSessionAlarm, 2, nullptr);
      }
    }
  }
  // Support is settled before SecureSession_Init and only from what was read: gen1 products depend
  // on the core version, the others count as supported, and a failed read leaves the setting as it
  // was.
  if (productRead) {
    if (gen1) {
      if (versionRead) SecureSession_SetIsSupported(versionAtLeastSecureMinimum(version));
    } else {
      SecureSession_SetIsSupported(true);
    }
  }
  SecureSession_Init();
  if (masterkeyRequired) return;
  const int r = SecureSession_Start(nullptr);
  if (r < 0) {
    if (!Alarms_IsActive(kSecureSessionAlarm)) {
      postSecureSessionStatus(r);
      Alarms_Set(kSecureSessionAlarm, 5, nullptr);
    }
  } else {
    postSecureSessionStatus(r);
  }
}

// Opens the port at 9600 to send the baud-rate change, reopens it at 115200, switches autonomous
// mode off and reads the core version, then resets the polling state. Recovery passes
// withSecureSession as false and leaves that step out.
BringUp bringUp(BringUpOnce& once, bool withSecureSession) {
  const bool first = !once.done;
  if (first) {
    readerFound = 0;
    postNotice("compiled @ %s  %s\n", __DATE__, __TIME__);
    postNotice("%s  V%u.%02u\n", TARSEL_TITLE, MAJOR_VERSION, MINOR_VERSION);
    startTick();
    readerDevice = chooseReaderDevice();
    postOnlineEvent();
    postNotice("Set Reader UART = %s\n", readerDevice.c_str());
  }
  openPort(9600);
  if (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, CHANGE_BAUD_RATE, "") == CMD_OK) {
    // The wait applies only when the module answered at 9600. timersPump runs on each pass so that
    // the countdown can reach zero.
    waitTarselReadyTimer = T_35_SEC;
    while (waitTarselReadyTimer != 0) {
      timersPump();
      msDelay(1);
    }
  }
  closeReaderPort();
  if (!openPort(115200)) {
    once.done = true;
    return BringUp::ReopenFailed;
  }
  if (withSecureSession) startSecureSession();

  // Cleared even if the command below fails: while it is set, checkReader returns before polling
  // and would not notice a silent module.
  autonomousModeOn = 0;
  if (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE_OFF, "") == CMD_OK) {
    if (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, REQUEST_CORE_FIRMWARE_VERSION, "") != CMD_OK) {
      once.done = true;
      return BringUp::VersionFailed;
    }
    // The version reply is still in cmdTarsel; bytes 14 to 16 must be exactly 80 02 03 for
    // ES_PROFILE_ADF.
    adfProfile = textAt(cmdTarsel, 28, "80") && textAt(cmdTarsel, 30, "02") && textAt(cmdTarsel, 32, "03")
                     ? ES_PROFILE_ADF
                     : CUSTOM_PROFILE_ADF;
    if (!readerFound) postNotice("Reader found on UART %s\r\n", readerDevice.c_str());
    readerFound = 1;
    inhibitReader = 0;
    inhibitWaitTrans = 0;
    tarselMode[0] = MODE_NOT_USED;
    tarselMode[1] = MODE_NOT_USED;
    setDefaultAvTemplates();
    retryGetSettingsTimer = T_2000_MS;
    stopQuery = 0;
    autonomousModeOn = 0;
    pollCardTimer = POLL_CARD_INTERVAL;
    postReaderFoundEvent();
  }
  sameTagTimer = 0;
  enrolTagTimer = 0;
  btCheckTimer = 0;
  restoreIdleLed = 1;
  enableDravo = enableTenlo = enableMifare = enableBle = 1;
  reverseMifare = 0;
  configDownloaded = 0;
  lastColourSent = NO_COLOUR_DEFINED;
  sitecodeStr.clear();
  if (first && !readerFound) postNotice("Reader not found on application startup\r\n");
  once.done = true;
  return BringUp::Completed;
}

// Five polls without a sign of life.
void recoverReader() {
  // numFails is not reset here, so after a bring-up that stops early the next silent poll comes
  // back. Once the recovery run completes, or if readerFound was already clear, the port is closed
  // and the start-up sequence runs, now with the secure session.
  if (readerFound) {
    if (bringUp(g_recoveryOnce, false) != BringUp::Completed) return;
    postReaderLostEvent();
    postNotice("UART Reader Lost\r\n");
  }
  readerFound = 0;
  closeReaderPort();
  initialiseReader();
}

// The held credential response: the wait ended without a card.
void endCredentialWaitIfDue(bool restoreLed) {
  // pendingRciResponse with enrolTagTimer at 0 means the wait has run out. The flag is cleared
  // before sending and the object afterwards, so the response goes out once.
  if (!pendingRciResponse || enrolTagTimer != 0) return;
  pendingRciResponse = false;
  if (lastRespObj.is_object() && lastRespObj.contains("response")) {
    lastRespObj["response"]["return"]["result"] = 20;
    sendMessageJson(lastRespObj, 0, 0);
  }
  lastRespObj = Json();
  if (restoreLed) sendIdleColour();
}

// Moves the whole byte string right by u bits to drop the padding, each byte taking the low bits
// of its left neighbour: 12 34 with u = 4 gives 0123. The length stays the same, with zeros at the
// front.
std::string shiftRightBits(const std::vector<uint8_t>& bytes, int u) {
  if (u == 0) return bytesToHex(bytes.data(), bytes.size());
  std::vector<uint8_t> out(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned hi = i > 0 ? bytes[i - 1] : 0;
    out[i] = static_cast<uint8_t>(((hi << 8 | bytes[i]) >> u) & 0xFF);
  }
  return bytesToHex(out.data(), out.size());
}

void userAndFacility(uint64_t cardNumber, int numBits, uint64_t& userCode, uint64_t& facilityCode) {
  userCode = 0;
  facilityCode = 0;
  extractCardNumber(cardNumber, numBits, 0, &userCode, &facilityCode);
  if (numBits == 48) extractCardNumber(cardNumber, numBits, 22, &userCode, &facilityCode);
}

}  // namespace

// Lays the downloaded values over the template: a missing or wrongly typed member keeps what dest
// held. LED states come as colour names, audio states as integers.
void extractAvTemplate(const Json& settings, AUDIO_VISUAL_TEMPLATE& dest) {
  auto readInt = [](const Json& obj, const char* key, int32_t& out) {
    if (!obj.is_object()) return;
    auto it = obj.find(key);
    if (it != obj.end() && it->is_number_integer()) {
      const int64_t v = it->get<int64_t>();
      if (v >= INT32_MIN && v <= INT32_MAX) out = static_cast<int32_t>(v);
    }
  };
  auto readBool = [](const Json& obj, const char* key, int32_t& out) {
    if (!obj.is_object()) return;
    auto it = obj.find(key);
    if (it != obj.end() && it->is_boolean()) out = it->get<bool>() ? 1 : 0;
  };
  auto readColour = [](const Json& obj, const char* key, int32_t& out) {
    if (!obj.is_object()) return;
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) out = getColour(it->get<std::string>());
  };
  if (!settings.is_object()) return;
  if (auto led = settings.find("led"); led != settings.end() && led->is_object()) {
    readBool(*led, "enabled", dest.led.enabled);
    if (auto p = led->find("pattern"); p != led->end()) {
      readInt(*p, "totalDuration", dest.led.totalDuration);
      readInt(*p, "alternateTime", dest.led.alternateTime);
      readInt(*p, "initialTime", dest.led.initialTime);
      readColour(*p, "alternateColour", dest.led.alternateState);
      readColour(*p, "initialColour", dest.led.initialState);
    }
  }
  if (auto audio = settings.find("audio"); audio != settings.end() && audio->is_object()) {
    readBool(*audio, "enabled", dest.audio.enabled);
    if (auto p = audio->find("pattern"); p != audio->end()) {
      readInt(*p, "totalDuration", dest.audio.totalDuration);
      readInt(*p, "alternateTime", dest.audio.alternateTime);
      readInt(*p, "initialTime", dest.audio.initialTime);
      readInt(*p, "alternateState", dest.audio.alternateState);
      readInt(*p, "initialState", dest.audio.initialState);
    }
  }
}

// Text index 16 is byte 8, so the tags tested are bytes 8, 10 and 12. A false return can leave
// card partly filled, so it must not be used then.
bool parseScanReply(const std::string& replyText, ScannedCard& card) {
  if (!textAt(replyText, 16, "BD") || !textAt(replyText, 20, "8A") || !textAt(replyText, 24, "80")) return false;
  const std::vector<uint8_t> b = textToBytes(replyText);
  // The CRC closes the frame; nothing of the card lies in it.
  const size_t end = b.size() >= READER_MESSAGE_CRC_BYTE_LENGTH ? b.size() - READER_MESSAGE_CRC_BYTE_LENGTH : 0;
  if (end < 18) return false;
  // The low four bits of byte 16 give the number of length bytes, 1 to 4. With 81 04 at bytes 16
  // and 17 the serial takes bytes 18 to 21.
  const size_t n = b[16] & 0x0F;
  if (n == 0 || n > 4 || 17 + n > end) return false;
  uint64_t serialLength = 0;
  for (size_t i = 0; i < n; ++i) serialLength = (serialLength << 8) | b[17 + i];
  if (serialLength > CSN_MAX_BYTES || 17 + n + serialLength > end) return false;
  const size_t serialStart = 17 + n;
  const size_t L = static_cast<size_t>(serialLength);
  card.serialText = bytesToHex(b.data() + serialStart, L);
  card.pacsText = card.serialText;
  card.csnValue = 0;
  // The last serial byte becomes the highest: 01 02 03 04 gives 0x04030201, while serialText keeps
  // the order read.
  for (size_t i = L; i-- > 0;) card.csnValue = (card.csnValue << 8) | b[serialStart + i];
  card.numBits = static_cast<int>(8 * L);

  const unsigned typeDigit = b[15] & 0x0F;
  if (typeDigit == 2 || typeDigit == 3) {
    // With the serial length in byte 17 alone, the next element's tag follows the serial and its
    // length comes after that: a 4-byte serial puts the length at byte 23.
    const size_t lengthAt = 19 + static_cast<size_t>(b[17]);
    if (lengthAt >= end) return false;
    const size_t m = b[lengthAt];
    if (lengthAt + 1 + m > end) return false;
    const std::string value = bytesToHex(b.data() + lengthAt + 1, m);
    card.cardType = value.compare(0, 8, "78778002") == 0 ? "Dravo" : "Mifare";
  } else {
    card.cardType = "Tenlo";
  }
  return true;
}

// Walks the elements inside A0, whose length is byte 13. An unknown tag or an element reaching
// past the end stops the walk but still returns Ok with what was read so far, so callers must look
// at haveNumber.
PacsStatus parsePacsReply(const std::string& replyText, PacsRead& out) {
  if (replyText.size() < 36 || !textAt(replyText, 16, "BD") || !textAt(replyText, 20, "B3") || !textAt(replyText, 24, "A0"))
    return PacsStatus::NotPacsReply;
  const std::vector<uint8_t> b = textToBytes(replyText);
  const size_t end = b.size() - READER_MESSAGE_CRC_BYTE_LENGTH;
  const size_t stop = 14 + static_cast<size_t>(b[13]);
  if (stop > end) return PacsStatus::Malformed;
  size_t pos = 14;
  while (pos + 2 <= stop) {
    const uint8_t tag = b[pos];
    const size_t len = b[pos + 1];
    if (pos + 2 + len > stop) break;
    const uint8_t* v = b.data() + pos + 2;
    if (tag == 0x81) {
      out.haveSecureObject = true;
      out.secureObjectLength = static_cast<int>(len);
      out.secureObject = len == 0 ? std::string("NULL") : bytesToHex(v + 1, len - 1);
    } else if (tag == 0x82 && len == 1) {
      out.readType = v[0] & 0x0F;
    } else if (tag == 0x80 && len >= 1 && len < 32) {
      const int u = v[0];
      // The first value byte says how many padding bits end the string: length 5 with 6 padding
      // bits holds 8 * 4 - 6 = 26 bits.
      const int bits = 8 * static_cast<int>(len - 1) - u;
      // A bit string pads at most 7 bits and cannot pad more than it holds.
      if (u > 7 || bits < 0) return PacsStatus::Malformed;
      const std::vector<uint8_t> rest(v + 1, v + len);
      // Beyond 64 bits the first 8 bytes are left out of the number: 75 bits in 10 bytes give a
      // number from the last 2, shifted right by 5. pacsText still has all the bits.
      const size_t from = bits > 64 ? 8 : 0;
      uint64_t number = 0;
      for (size_t i = from; i < rest.size(); ++i) number = (number << 8) | rest[i];
      out.cardNumber = number >> u;
      out.numBits = bits;
      out.pacsText = shiftRightBits(rest, u);
      if (out.pacsText.size() > PACS_TEXT_MAX) return PacsStatus::Malformed;
      out.haveNumber = true;
    } else {
      break;
    }
    pos += 2 + len;
  }
  return PacsStatus::Ok;
}

// Builds the card JSON for both routes, which differ on purpose-built fields: an event for a CSN
// read carries the whole number in cardNum, while a response carries the extracted user part. The
// read states are spelled with a space in events and an underscore in responses, so receivers must
// match the right form.
Json cardObject(uint64_t cardNumber, const std::string& pacsDataStr, int numBits, int readType, int bioDataLen,
                const std::string& bioDataText, const std::string& cardType, const std::string& template1,
                const std::string& template2, bool forEvent) {
  uint64_t userCode = 0, facilityCode = 0;
  userAndFacility(cardNumber, numBits, userCode, facilityCode);
  uint64_t plainUser = 0, plainFacility = 0;
  extractCardNumber(cardNumber, numBits, 0, &plainUser, &plainFacility);
  Json c;
  if (forEvent) {
    c["description"] = "CARD_DETECTED_IN_FIELD";
    c["cardNum"] = readType == 0 ? cardNumber : plainUser;
    c["rawBits"] = numBits;
    c["rawPacsData"] = pacsDataStr;
  } else {
    c["cardNum"] = plainUser;
    c["rawPacsData"] = pacsDataStr;
    c["rawBits"] = numBits;
  }
  c["userCode"] = userCode;
  if (facilityCode != 0) c["facilityCode"] = facilityCode;
  c["readType"] = readType == 0 ? "CSN" : "PACS";
  c["cardType"] = cardType;
  if (bioDataLen <= 0 && template1.empty() && template2.empty()) {
    if (bioDataLen == INCOMPLETE_READ) c["cardStatus"] = forEvent ? "INCOMPLETE READ" : "INCOMPLETE_READ";
    else c["cardStatus"] = "NO_DATA";
  } else {
    if (bioDataLen > 0) {
      const size_t chars = 2 * static_cast<size_t>(bioDataLen);
      // Two characters per byte: a length of 10 sends the first 20 characters, whatever else the
      // text still holds.
      c["cardData"] = bioDataText.substr(0, chars);
    }
    if (!template1.empty() || !template2.empty()) c["cardTemplates"] = Json::array({template1, template2});
    c["cardStatus"] = forEvent ? "COMPLETE READ" : "COMPLETE_READ";
  }
  return c;
}

int sendEvent(uint64_t cardNumber, const std::string& pacsDataStr, int numBits, int bioDataLen, const std::string& bioDataText,
              int foundPacs, const std::string& cardType, const std::string& template1, const std::string& template2) {
  if (bioDataLen == INCOMPLETE_READ && template1.empty() && template2.empty()) triggerAvTemplate(dravoCredentialReadFail);
  publishEvent(cardObject(cardNumber, pacsDataStr, numBits, foundPacs, bioDataLen, bioDataText, cardType, template1,
                          template2, true));
  // Replaces the interval checkReader set earlier in the pass, so the next poll comes after 20
  // ticks.
  pollCardTimer = 20;
  return 1;
}

void initialiseReader() { bringUp(g_startupOnce, true); }

void checkReader() {
  downloadSettings();
  if (restoreIdleLed && restoreIdleLedTimer == 0) {
    restoreIdleLed = 0;
    sendIdleColour();
    sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, ACTIVATE_BUZZER, "00");
  }
  if (autonomousModeOn) {
    // The poll does not run, but a credential wait still ends on time.
    endCredentialWaitIfDue(false);
    return;
  }
  // In this mode, without a credential wait, a card is still tracked but gives no feedback and no
  // event.
  const bool suppressed = tarselMode[0] == ONE_TO_N && tarselMode[1] == MODE_NOT_USED && enrolTagTimer == 0 &&
                          !pendingRciResponse;
  if (pollCardTimer != 0) return;
  pollCardTimer = POLL_CARD_INTERVAL;

  BleCredential ble;
  int readType = 0;
  std::string cardType;
  if (btCheckTimer == 0 && enableBle) {
    ble = checkBle();
    btCheckTimer = T_500_MS;
    readType = 1;
    cardType = "Dravo";
  }

  const bool pollingAllowed = inhibitReader == 0 || (inhibitReader == 1 && inhibitWaitTrans == 1);
  // The scan runs first, and a BLE credential spares the anticollision. Whichever command
  // succeeded leaves its reply in cmdTarsel for parseScanReply; a BLE credential wins over a card
  // scanned in the same pass.
  const bool cardThere = pollingAllowed && (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SCAN_FIELD_FOR_CARD, "") == CMD_OK ||
                                            ble.found ||
                                            sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, PERFORM_ANTICOLLISION, "") == CMD_OK);
  if (!cardThere) {
    endCredentialWaitIfDue(true);
    if (cardInField) {
      // The eleventh miss since the card was last accepted or held counts as its removal, so a few
      // missed polls do not clear it.
      if (++failFindCard > 10) {
        sameTagTimer = 0;
        cardInField = 0;
        failFindCard = 0;
        lastCardNum = 0;
        lastCardCsn = 0;
      }
    }
    // A reply of at least MIN_READER_MSG_REPLY characters, even one reporting an error, shows that
    // the module is alive.
    if (!ble.found && cmdTarsel.size() < MIN_READER_MSG_REPLY) ++numFails;
    else numFails = 0;
    if (numFails > 4) recoverReader();
    return;
  }
  numFails = 0;

  uint64_t cardNumber = 0;
  uint64_t csn = 0;
  int numBits = 0;
  std::string pacsText;
  bool fromBle = ble.found;
  // The card reported and still in the field, whose PACS read failed this time.
  bool heldThroughFailedRead = false;
  if (fromBle) {
    cardNumber = ble.number;
    numBits = ble.bits;
    pacsText = ble.pacs;
  } else {
    ScannedCard card;
    if (!parseScanReply(cmdTarsel, card)) return;
    readType = 0;
    cardType = card.cardType;
    numBits = card.numBits;
    pacsText = card.pacsText;
    if ((cardType == "Mifare" && !enableMifare) || (cardType == "Tenlo" && !enableTenlo) ||
        (cardType == "Dravo" && !enableDravo))
      return;
    // Without reverseMifare the text is turned round, 01020304 going out as 04030201; with it, the
    // order read is kept.
    if (cardType == "Mifare" && !reverseMifare) {
      std::string reversed;
      for (size_t i = card.serialText.size(); i >= 2; i -= 2) reversed += card.serialText.substr(i - 2, 2);
      pacsText = reversed;
    }
    csn = card.csnValue;
    // This overwrites the scan reply, so card had to be filled before. On failure the serial value
    // stands in for the card number and readType stays 0.
    if (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, READ_PACS_DATA, "") != CMD_OK) {
      cardNumber = card.csnValue;
      // A read that failed tells nothing new of a card already reported: it is still that
      // card, whatever number the fallback gives and however long the failed read took.
      heldThroughFailedRead = cardInField && lastCardNum != 0 && lastCardCsn == csn;
    } else {
      PacsRead pacs;
      const PacsStatus status = parsePacsReply(cmdTarsel, pacs);
      if (status == PacsStatus::NotPacsReply) {
        sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, TURN_OFF_RF_FIELD, "");
        return;
      }
      if (status == PacsStatus::Malformed) return;
      if (pacs.readType >= 0) readType = pacs.readType;
      if (pacs.haveNumber) {
        cardNumber = pacs.cardNumber;
        numBits = pacs.numBits;
        pacsText = pacs.pacsText;
      }
      const bool noSecureObject = pacs.secureObjectLength == 0;
      if (cardType == "Tenlo") cardNumber = card.csnValue;
      if (cardType == "Dravo") {
        if (enforceDravoPacs && noSecureObject) return;
        if (noSecureObject && numBits != 0 && pacsText.empty()) return;
      }
    }
  }
  // Zero also marks an empty lastCardNum, so it cannot serve as a card number.
  if (cardNumber == 0) return;

  // During a credential wait the same card counts again, so the one just used can be presented for
  // it. Otherwise each sighting renews the window, and anti-passback feedback is held back until
  // apbDelayTimer has run out.
  if (enrolTagTimer == 0 && ((cardNumber == lastCardNum && sameTagTimer != 0) || heldThroughFailedRead)) {
    if (apbDelayTimer == 0 && !suppressed) triggerAvTemplate(antiPassbackTemplate);
    sameTagTimer = T_2000_MS;
    failFindCard = 0;
    return;
  }

  apbDelayTimer = static_cast<uint32_t>(antiPassbackDelay > 0 ? antiPassbackDelay : 0);
  lastCardNum = cardNumber;
  lastCardCsn = csn;
  CardTemplates templates;
  templates.bioDataLen = NO_DATA;
  cardInField = 1;
  failFindCard = 0;
  if (readType == DRAVO_TYPE) {
    if (!suppressed) triggerAvTemplate(dravoCredentialReadSuccess);
    // A BLE credential did not come from a scanned card, so no bio data is read and NO_DATA stays.
    if (!fromBle) templates = readDravoBio();
  } else if (!suppressed) {
    triggerAvTemplate(credentialReadSuccess);
  }

  if (enrolTagTimer == 0) {
    if (!suppressed)
      sendEvent(cardNumber, pacsText, numBits, templates.bioDataLen, bioData, readType, cardType, templates.template1,
                templates.template2);
    // Uses up the one card allowed while the reader is inhibited; pollingAllowed then turns false.
    if (inhibitReader == 1 && inhibitWaitTrans == 1) inhibitWaitTrans = 0;
  } else {
    // Both are cleared here so that endCredentialWaitIfDue does not send a second response for
    // this wait.
    enrolTagTimer = 0;
    pendingRciResponse = false;
    if (lastRespObj.is_object() && lastRespObj.contains("response")) {
      const bool noData = templates.bioDataLen <= 0 && templates.template1.empty() && templates.template2.empty();
      if (noData && !suppressed) triggerAvTemplate(dravoCredentialReadFail);
      lastRespObj["response"]["result"].push_back(cardObject(cardNumber, pacsText, numBits, readType, templates.bioDataLen,
                                                             bioData, cardType, templates.template1, templates.template2,
                                                             false));
      sendMessageJson(lastRespObj, 0, 0);
    }
    lastRespObj = Json();
    if (inhibitReader == 1 && inhibitWaitTrans == 1) inhibitWaitTrans = 0;
    sendIdleColour();
  }
  // Set last, so that the time spent reading bio data and sending does not shorten the window.
  sameTagTimer = T_2000_MS;
}

}  // namespace tarsel
