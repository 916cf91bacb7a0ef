// Decoding scan and PACS replies, and the card object of events and responses.
#include <gtest/gtest.h>

#include "reader_poll.h"
#include "reader_settings.h"
#include "sim/readermodule/reader_module_sim.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

// Builds module replies byte by byte, passes them as hex text to the scan and PACS parsers, and
// checks the card objects, template settings and names made from such values. scanBody and
// pacsBody produce the nested body and replyText frames it, so a test can spoil single body bytes
// before framing. The parsers fill a struct given by the caller and report failure through the
// return value. The last two tests set the global defaultLedIdleColour, on which the colour
// DEFAULT depends.
std::string replyText(const std::vector<uint8_t>& body) {
  return sim::ReaderModuleSim::toHex(sim::ReaderModuleSim::frame(0x0A, 0x44, 0x00, body));
}

// Wraps from the inside out, because each length byte needs the finished size of what it encloses.
// A 4-byte serial and a 1-byte type value give 11 content bytes, so the headers read 80 0B, 8A 0D
// and BD 0F. Lengths are single bytes, so the content has to stay short.
std::vector<uint8_t> scanBody(uint8_t typeDigit, const std::vector<uint8_t>& serial, const std::vector<uint8_t>& typeValue) {
  std::vector<uint8_t> content{0x01, typeDigit, 0x81, static_cast<uint8_t>(serial.size())};
  content.insert(content.end(), serial.begin(), serial.end());
  content.push_back(0x82);
  content.push_back(static_cast<uint8_t>(typeValue.size()));
  content.insert(content.end(), typeValue.begin(), typeValue.end());
  std::vector<uint8_t> e80{0x80, static_cast<uint8_t>(content.size())};
  e80.insert(e80.end(), content.begin(), content.end());
  std::vector<uint8_t> e8a{0x8A, static_cast<uint8_t>(e80.size())};
  e8a.insert(e8a.end(), e80.begin(), e80.end());
  std::vector<uint8_t> bd{0xBD, static_cast<uint8_t>(e8a.size())};
  bd.insert(bd.end(), e8a.begin(), e8a.end());
  return bd;
}

std::vector<uint8_t> pacsBody(const std::vector<uint8_t>& elements) {
  std::vector<uint8_t> a0{0xA0, static_cast<uint8_t>(elements.size())};
  a0.insert(a0.end(), elements.begin(), elements.end());
  std::vector<uint8_t> b3{0xB3, static_cast<uint8_t>(a0.size())};
  b3.insert(b3.end(), a0.begin(), a0.end());
  std::vector<uint8_t> bd{0xBD, static_cast<uint8_t>(b3.size())};
  bd.insert(bd.end(), b3.begin(), b3.end());
  return bd;
}

TEST(ScanReply, CardKinds) {
  ScannedCard card;
  ASSERT_TRUE(parseScanReply(replyText(scanBody(0x02, {0x04, 0xA1, 0xB2, 0xC3}, {0x08})), card));
  EXPECT_EQ(card.cardType, "Mifare");
  EXPECT_EQ(card.serialText, "04A1B2C3");
  EXPECT_EQ(card.csnValue, 3283263748u);  // bytes reversed: C3B2A104
  EXPECT_EQ(card.numBits, 32);

  ASSERT_TRUE(parseScanReply(replyText(scanBody(0x03, {1, 2, 3, 4, 5, 6, 7}, {0x78, 0x77, 0x80, 0x02, 0x01})), card));
  EXPECT_EQ(card.cardType, "Dravo");
  EXPECT_EQ(card.numBits, 56);
  ASSERT_TRUE(parseScanReply(replyText(scanBody(0x05, {9, 8}, {0x00})), card));
  EXPECT_EQ(card.cardType, "Tenlo");
  EXPECT_EQ(card.csnValue, 0x0809u);
}

TEST(ScanReply, RepliesThatDoNotFit) {
  ScannedCard card;
  // Serial length 200 in a short reply; 9 bytes (above the 8 of a CSN).
  std::vector<uint8_t> body = scanBody(0x02, {1, 2, 3, 4}, {0x08});
  // Offset 9 of the body is the serial's length: three two-byte headers, 01, the type digit and
  // the tag 81 come before it.
  body[17 - 8] = 200;
  EXPECT_FALSE(parseScanReply(replyText(body), card));
  EXPECT_FALSE(parseScanReply(replyText(scanBody(0x02, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0x08})), card));
  // Type element running past the end.
  body = scanBody(0x02, {1, 2, 3, 4}, {0x08});
  body.back() = 0x08;
  // The second last byte is the type's length; it now announces 64 bytes where one is left.
  body[body.size() - 2] = 0x40;
  EXPECT_FALSE(parseScanReply(replyText(body), card));
  // Not a card reply, truncated, empty.
  EXPECT_FALSE(parseScanReply(replyText({0xBE, 0x07, 0x80, 0x01, 0x01, 0x81, 0x02, 0x00, 0x00}), card));
  EXPECT_FALSE(parseScanReply(replyText(scanBody(0x02, {1, 2, 3, 4}, {0x08})).substr(0, 34), card));
  EXPECT_FALSE(parseScanReply("", card));
}

TEST(PacsReply, DravoElements) {
  PacsRead pacs;
  ASSERT_EQ(parsePacsReply(replyText(pacsBody({0x81, 0x03, 0x00, 0xAB, 0xCD, 0x82, 0x01, 0x07, 0x80, 0x05, 0x06, 0xBD,
                                              0x88, 0xEB, 0x80})),
                           pacs),
            PacsStatus::Ok);
  EXPECT_EQ(pacs.readType, 7);
  EXPECT_EQ(pacs.secureObject, "ABCD");
  // Three content bytes, counting the leading unused-bits byte 00 that the text ABCD leaves out.
  EXPECT_EQ(pacs.secureObjectLength, 3);
  ASSERT_TRUE(pacs.haveNumber);
  // The first content byte, 06, counts unused bits: 32 - 6 = 26, and 0xBD88EB80 >> 6 = 0x2F623AE.
  // pacsText keeps the 8 digits of four bytes, with the leading zero.
  EXPECT_EQ(pacs.numBits, 26);
  EXPECT_EQ(pacs.cardNumber, 0x2F623AEu);
  EXPECT_EQ(pacs.pacsText, "02F623AE");
}

TEST(PacsReply, WalkEndsOrStepFails) {
  PacsRead pacs;
  // A 0x80 element of 40 bytes ends the walk: no number.
  std::vector<uint8_t> big{0x80, 40};
  big.resize(42, 0x11);
  ASSERT_EQ(parsePacsReply(replyText(pacsBody(big)), pacs), PacsStatus::Ok);
  // Ending the walk is not an error: the status is Ok, and haveNumber is what tells a caller
  // whether a card number was found.
  EXPECT_FALSE(pacs.haveNumber);
  // An element longer than the "A0" content ends the walk too.
  PacsRead partial;
  ASSERT_EQ(parsePacsReply(replyText(pacsBody({0x82, 0x01, 0x03, 0x80, 0x09, 0x00})), partial), PacsStatus::Ok);
  // The 80 element claims 9 bytes and one is left; the read type found before it is kept.
  EXPECT_EQ(partial.readType, 3);
  EXPECT_FALSE(partial.haveNumber);
  // "A0" announcing more than the reply holds; more padding bits than the value has.
  PacsRead bad;
  EXPECT_EQ(parsePacsReply(replyText({0xBD, 0x06, 0xB3, 0x04, 0xA0, 0x7F, 0x80, 0x05, 0x00, 0x00}), bad),
            PacsStatus::Malformed);
  // 9 unused bits exceed the 8 of the single value byte FF; on the next line the unused-bits byte
  // has no value byte after it.
  EXPECT_EQ(parsePacsReply(replyText(pacsBody({0x80, 0x02, 0x09, 0xFF})), bad), PacsStatus::Malformed);
  EXPECT_EQ(parsePacsReply(replyText(pacsBody({0x80, 0x01, 0x01})), bad), PacsStatus::Malformed);
  // Not a PACS reply at all.
  EXPECT_EQ(parsePacsReply(replyText({0xBE, 0x07, 0x80, 0x01, 0x01, 0x81, 0x02, 0x00, 0x00}), bad), PacsStatus::NotPacsReply);
}

TEST(PacsReply, LongBitStringsKeepTheirLowBits) {
  // 72 bits: the number is read from the ninth byte on.
  std::vector<uint8_t> e{0x80, 10, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  PacsRead pacs;
  ASSERT_EQ(parsePacsReply(replyText(pacsBody(e)), pacs), PacsStatus::Ok);
  // Length 10 is the unused-bits byte 00 plus nine value bytes, so 9 * 8 = 72. The text keeps all
  // nine bytes, cardNumber here just the last one.
  EXPECT_EQ(pacs.numBits, 72);
  EXPECT_EQ(pacs.cardNumber, 9u);
  EXPECT_EQ(pacs.pacsText, "010203040506070809");
}

TEST(CardObject, EventAndResponseTexts) {
  // Event and credential response spell the status differently; peers read both.
  const Json event = cardObject(0x2F623AE, "02F623AE", 26, 7, 3, "A1B2C3D4E5F6", "Dravo", "T1", "", true);
  // For 26 bits the user code leaves out the two outermost bits: 0x2F623AE >> 1 = 0x17B11D7, whose
  // low 24 bits are 0x7B11D7 = 8065495. The length 3 limits cardData to the first six digits,
  // A1B2C3.
  EXPECT_EQ(event.dump(),
            R"({"description":"CARD_DETECTED_IN_FIELD","cardNum":8065495,"rawBits":26,"rawPacsData":"02F623AE",)"
            R"("userCode":8065495,"readType":"PACS","cardType":"Dravo","cardData":"A1B2C3","cardTemplates":["T1",""],)"
            R"("cardStatus":"COMPLETE READ"})");
  const Json response = cardObject(0x2F623AE, "02F623AE", 26, 7, 3, "A1B2C3D4E5F6", "Dravo", "T1", "", false);
  EXPECT_EQ(response.dump(),
            R"({"cardNum":8065495,"rawPacsData":"02F623AE","rawBits":26,"userCode":8065495,"readType":"PACS",)"
            R"("cardType":"Dravo","cardData":"A1B2C3","cardTemplates":["T1",""],"cardStatus":"COMPLETE_READ"})");
  EXPECT_EQ(cardObject(5, "05", 8, 0, INCOMPLETE_READ, "", "Tenlo", "", "", true)["cardStatus"], "INCOMPLETE READ");
  EXPECT_EQ(cardObject(5, "05", 8, 0, INCOMPLETE_READ, "", "Tenlo", "", "", false)["cardStatus"], "INCOMPLETE_READ");
  // 48 bits: user and facility of the 22-facility-bit split; facilityCode only when not 0.
  const Json wide = cardObject(0xAABCDE02468Bull, "AABCDE02468B", 48, 7, 0, "", "Dravo", "", "", true);
  // The user code 0x12345 lies in bits 1 to 23 and the facility code in bits 24 to 45:
  // 0xAABCDE02468B >> 24 = 0xAABCDE, whose low 22 bits are 0x2ABCDE.
  EXPECT_EQ(wide["userCode"], 0x12345u);
  EXPECT_EQ(wide["facilityCode"], 0x2ABCDEu);
  EXPECT_FALSE(event.contains("facilityCode"));
}

TEST(AvTemplate, ReadsPresentMembersOnly) {
  defaultLedIdleColour = RED;
  AUDIO_VISUAL_TEMPLATE t;
  t.type = OTHER_MEDIA_READ_TEMPLATE;
  // Set beforehand because the first JSON gives audio no duration and the second one a text; 77
  // must survive both calls.
  t.audio.totalDuration = 77;
  extractAvTemplate(Json::parse(R"({"led":{"enabled":true,"pattern":{"totalDuration":12,"alternateTime":3,
      "initialTime":4,"alternateColour":"BLUE","initialColour":"DEFAULT"}},"audio":{"enabled":false}})"),
                    t);
  EXPECT_EQ(t.led.enabled, 1);
  EXPECT_EQ(t.led.totalDuration, 12);
  EXPECT_EQ(t.led.alternateState, BLUE);
  EXPECT_EQ(t.led.initialState, RED);  // DEFAULT: the idle colour
  EXPECT_EQ(t.audio.enabled, 0);
  EXPECT_EQ(t.audio.totalDuration, 77);
  EXPECT_EQ(t.type, OTHER_MEDIA_READ_TEMPLATE);
  extractAvTemplate(Json::parse(R"({"led":"not an object","audio":{"pattern":{"totalDuration":"x"}}})"), t);
  EXPECT_EQ(t.led.totalDuration, 12);
  EXPECT_EQ(t.audio.totalDuration, 77);
}

TEST(Names, ColoursAndModes) {
  defaultLedIdleColour = GREEN;
  EXPECT_EQ(getColour("BLUE"), BLUE);
  EXPECT_EQ(getColour("TRANSPARENT"), TRANSPARENT);
  EXPECT_EQ(getColour("DEFAULT"), GREEN);
  EXPECT_EQ(getColour("IDLE"), GREEN);
  // Names match by case, and an unknown one gives the idle colour, which is GREEN here and so
  // differs from BLUE.
  EXPECT_EQ(getColour("blue"), GREEN);
  EXPECT_EQ(getReaderMode("ONE_TO_N"), ONE_TO_N);
  EXPECT_EQ(getReaderMode("CARD_ONLY"), CARD_ONLY);
  EXPECT_EQ(getReaderMode("nonsense"), ONE_TO_ONE_TEMPLATE_ON_CARD);
  // The idle colour is global, and later tests in the same process would otherwise start with
  // GREEN.
  defaultLedIdleColour = RED;
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
