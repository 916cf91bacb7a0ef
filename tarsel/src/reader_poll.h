// Bringing the reader module up, polling it for cards, reporting them, and recovering
// a module that stopped answering.
#pragma once

#include <cstdint>
#include <string>

#include "mqtt_link.h"
#include "reader_state.h"

namespace tarsel {

void initialiseReader();
void checkReader();

// Reads a feedback template from its configuration object; absent members stay.
void extractAvTemplate(const Json& settings, AUDIO_VISUAL_TEMPLATE& dest);

// A card as the scan reply gives it.
struct ScannedCard {
  std::string serialText;  // serial number as received
  std::string pacsText;
  uint64_t csnValue = 0;   // serial bytes in reverse order as a number
  int numBits = 0;
  std::string cardType;    // "Dravo", "Mifare" or "Tenlo"
};
// Decodes a scan reply frame text; false when it is not a card reply or does not fit.
bool parseScanReply(const std::string& replyText, ScannedCard& card);

// The PACS elements of a READ_PACS_DATA reply.
struct PacsRead {
  bool haveNumber = false;
  uint64_t cardNumber = 0;
  int numBits = 0;
  std::string pacsText;
  int readType = -1;        // -1: not given
  bool haveSecureObject = false;
  int secureObjectLength = 0;
  std::string secureObject = "NULL";
};
enum class PacsStatus { Ok, NotPacsReply, Malformed };
// Walks the "A0" content of a successful READ_PACS_DATA reply.
PacsStatus parsePacsReply(const std::string& replyText, PacsRead& out);

// Publishes CARD_DETECTED_IN_FIELD and sets the next poll 200 ms away; returns 1.
int sendEvent(uint64_t cardNumber, const std::string& pacsDataStr, int numBits, int bioDataLen,
              const std::string& bioDataText, int foundPacs, const std::string& cardType, const std::string& template1,
              const std::string& template2);

// The card object of events and credential responses (`complete` spelt per use).
Json cardObject(uint64_t cardNumber, const std::string& pacsDataStr, int numBits, int readType, int bioDataLen,
                const std::string& bioDataText, const std::string& cardType, const std::string& template1,
                const std::string& template2, bool forEvent);

}  // namespace tarsel
