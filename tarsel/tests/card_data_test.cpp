// Card data objects: the reply walker, the bit shift, template reads from a simulated
// Dravo card and the card write of WRITE_CARD_DATA.
#include "card_data.h"

#include "secure_link_fixture.h"
#include "reader_state.h"
#include "stepped_clock.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

// Checks the parsing helpers for card data on fixed hex strings, then reads and writes a card's
// template through the simulated module. A template lies in objects C0 to C3 of up to 512 bytes
// each, as one run that starts with a two-byte count, so C0 has room for 510 template bytes and
// the four together for 2046. Reading stops at the object that completes the count, which the
// tests prove by counting requests. Results land partly in the returned struct and partly in the
// global bioData, which the fixture refills before each test.
TEST(TlvWalker, EntersConstructedAndStepsOverPrimitive) {
  const std::vector<uint8_t> b = fromHex("3006800109810102");
  size_t pos = 0, len = 0, value = 0, kept = 0;
  ASSERT_TRUE(getNextTag(b, 0, pos, len, value, kept));
  EXPECT_EQ(b[pos], 0x80);
  EXPECT_EQ(b[value], 0x09);
  // From the 80 at offset 2 the next tag is at 2 + 2 + 1 = 5. The first call differed: from the
  // constructed 30 it went inside, to offset 2, and not past its six bytes.
  ASSERT_TRUE(getNextTag(b, pos, pos, len, value, kept));
  EXPECT_EQ(b[pos], 0x81);
  EXPECT_EQ(b[value], 0x02);
  EXPECT_FALSE(getNextTag(b, pos, pos, len, value, kept));  // nothing after the last
}

TEST(TlvWalker, RefusesLengthsPastTheEnd) {
  size_t p = 0, l = 0, v = 0, k = 0;
  EXPECT_FALSE(getNextTag(fromHex("3006800509"), 0, p, l, v, k));    // value longer than the bytes
  EXPECT_FALSE(getNextTag(fromHex("30"), 0, p, l, v, k));            // truncated header
  EXPECT_FALSE(getNextTag(fromHex("30828000"), 0, p, l, v, k));      // long form, nothing inside
  // The two bytes after 82 give 0003, exactly the three bytes that follow. The length reported is
  // that of the inner 80, which is 1.
  EXPECT_TRUE(getNextTag(fromHex("30820003800101"), 0, p, l, v, k));   // 0x82 long form
  EXPECT_EQ(l, 1u);
}

// A refused shift, from an odd digit count, a shift of 8 bits or a non-hex digit, returns false
// and leaves the text as it was. An accepted one writes upper case, so abcd >> 4 gives 0ABC.
TEST(ShiftArrayRight, ShiftsKeepingTheDigitCount) {
  struct Case {
    std::string in;
    int n;
    bool ok;
    std::string out;
  } const cases[] = {
      {"0123", 4, true, "0012"}, {"ABCDEF10", 4, true, "0ABCDEF1"}, {"BD88EB80", 6, true, "02F623AE"},
      {"0123", 0, true, "0123"}, {"012", 4, false, "012"},          {"0123", 8, false, "0123"},
      {"01G3", 1, false, "01G3"}, {"abcd", 4, true, "0ABC"},
  };
  for (const auto& c : cases) {
    std::string t = c.in;
    EXPECT_EQ(shiftArrayRight(t, c.n), c.ok) << c.in << " >> " << c.n;
    EXPECT_EQ(t, c.out) << c.in << " >> " << c.n;
  }
}

class CardData : public SecureLink {
 protected:
  void SetUp() override {
    SecureLink::SetUp();
    adfProfile = CUSTOM_PROFILE_ADF;
    sitecodeStr.clear();
    bioData.assign(BIO_DATA_LEN, '0');
    resetCardDataForTest();
    defaultLedIdleColour = RED;
  }
  // A Dravo card whose template of n bytes lies in C0..C3.
  sim::SimCard cardWithTemplate(size_t n) {
    sim::SimCard c;
    c.kind = sim::SimCard::Dravo;
    c.serial = {0x11, 0x22, 0x33, 0x44};
    c.pacsRefused = false;
    c.pacsElements = {0x82, 0x01, 0x07, 0x80, 0x05, 0x06, 0xBD, 0x88, 0xEB, 0x80};
    // The count comes first, high byte leading, then the template. For n = 600 the image has 602
    // bytes: C0 takes 512 of them and C1 the last 90. For n = 0, C0 still exists and holds the
    // count 0000.
    std::vector<uint8_t> image{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    for (size_t i = 0; i < n; ++i) image.push_back(static_cast<uint8_t>(i * 7 + 1));
    for (uint8_t k = 0; k * 512 < image.size(); ++k) {
      const size_t from = k * 512u, to = std::min(image.size(), from + 512);
      c.dataObjects[static_cast<uint8_t>(0xC0 + k)] = std::vector<uint8_t>(image.begin() + from, image.begin() + to);
    }
    return c;
  }
  std::string templateHex(size_t n) {
    std::vector<uint8_t> t;
    for (size_t i = 0; i < n; ++i) t.push_back(static_cast<uint8_t>(i * 7 + 1));
    return bytesToHex(t.data(), t.size());
  }
  size_t reads(const std::string& tag) { return countBodies("A009A507A605A2038001" + tag); }
};

TEST_F(CardData, TemplateOf510BytesIsCompleteFromC0Alone) {
  module_->presentCard(cardWithTemplate(510));
  const CardTemplates t = readDravoBio();
  EXPECT_EQ(t.bioDataLen, 510);
  EXPECT_EQ(bioData.substr(0, 1020), templateHex(510));
  EXPECT_EQ(reads("C0"), 1u);
  EXPECT_EQ(reads("C1"), 0u);
}

TEST_F(CardData, LongerTemplatesContinueIntoTheNextObjects) {
  // Lengths at the limits: 511 needs one byte of C1, 1022 = 510 + 512 still ends there, 1534 fills
  // C2 and 2046 fills C3.
  struct Case {
    size_t n;
    size_t c1, c2, c3;
  } const cases[] = {{511, 1, 0, 0}, {1022, 1, 0, 0}, {1534, 1, 1, 0}, {2046, 1, 1, 1}};
  for (const auto& c : cases) {
    module_->clearFrames();
    module_->presentCard(cardWithTemplate(c.n));
    // Without the refill, digits left by the previous case could satisfy the comparison below.
    bioData.assign(BIO_DATA_LEN, '0');
    const CardTemplates t = readDravoBio();
    EXPECT_EQ(t.bioDataLen, static_cast<int>(c.n)) << c.n;
    EXPECT_EQ(bioData.substr(0, 2 * c.n), templateHex(c.n)) << c.n;
    EXPECT_EQ(reads("C1"), c.c1) << c.n;
    EXPECT_EQ(reads("C2"), c.c2) << c.n;
    EXPECT_EQ(reads("C3"), c.c3) << c.n;
  }
}

TEST_F(CardData, FullC0AndRefusedC1IsIncomplete) {
  sim::SimCard c = cardWithTemplate(600);
  c.refusedObjects = {0xC1};
  module_->presentCard(c);
  EXPECT_EQ(readDravoBio().bioDataLen, INCOMPLETE_READ);
}

TEST_F(CardData, CountsThatDoNotFitFailTheRead) {
  // C0 announcing 600 bytes but holding 600 (more than its 510-byte slot): no data.
  sim::SimCard c = cardWithTemplate(10);
  std::vector<uint8_t> big{0x02, 0x58};
  big.resize(602, 0x01);
  c.dataObjects[0xC0] = big;
  module_->presentCard(c);
  EXPECT_EQ(readDravoBio().bioDataLen, NO_DATA);
  // A full C0, then a C1 larger than its slot: incomplete.
  c = cardWithTemplate(700);
  // 700 - 510 = 190 bytes are still wanted, but 513 is one more than an object may hold.
  c.dataObjects[0xC1] = std::vector<uint8_t>(513, 0x01);
  module_->presentCard(c);
  EXPECT_EQ(readDravoBio().bioDataLen, INCOMPLETE_READ);
}

TEST_F(CardData, NoCardOrNoApplicationIsNoData) {
  EXPECT_EQ(readDravoBio().bioDataLen, NO_DATA);
  sim::SimCard c = cardWithTemplate(20);
  c.hasApplication = false;
  module_->presentCard(c);
  EXPECT_EQ(readDravoBio().bioDataLen, NO_DATA);
}

TEST_F(CardData, BiometricApplicationGivesBothTemplatesWithTheSiteCode) {
  sim::SimCard c = cardWithTemplate(20);
  c.bioContent = {0x46, 0x4D, 0x52, 0x00, 0x01};
  c.siteCode = "SITE42";
  c.template1 = {0x46, 0x01, 0x02, 0x03};
  c.template2 = std::vector<uint8_t>(300, 0x41);
  module_->presentCard(c);
  sitecodeStr = "SITE42";
  CardTemplates t = readDravoBio();
  EXPECT_EQ(t.template1, "46010203");
  std::string fortyOnes;
  for (int i = 0; i < 300; ++i) fortyOnes += "41";
  EXPECT_EQ(t.template2, fortyOnes);
  // The data objects were not needed, so the length stays NO_DATA although both templates are
  // present; a caller must look at the templates too.
  EXPECT_EQ(t.bioDataLen, NO_DATA);
  EXPECT_EQ(reads("C0"), 0u);
  // Another site code: the module refuses, the data objects are read instead.
  sitecodeStr = "OTHER";
  t = readDravoBio();
  EXPECT_TRUE(t.template1.empty());
  EXPECT_EQ(t.bioDataLen, 20);
}

TEST_F(CardData, WriteOf100BytesIsOneObject) {
  module_->presentCard(cardWithTemplate(0));
  Json ret = Json::object();
  writeCardData(Json::array({{{"data", std::string(200, 'A')}}}), ret);
  EXPECT_FALSE(ret.contains("result")) << ret.dump();
  // The default is true, so a missing member fails here just as a true one does.
  EXPECT_EQ(ret.value("isCardUpgrade", true), false);
  const auto writes = module_->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, 0xC0);
  // 100 data bytes and the two-byte count. In the frame below, 0066 is 102, the object's length,
  // and 0064 is the count 100.
  EXPECT_EQ(writes[0].second.size(), 102u);
  EXPECT_EQ(countBodies("A0820079A5820075A6820071A382006D8001C0818200660064"), 1u);
}

TEST_F(CardData, WriteOf2046BytesFillsFourObjectsAnd2047IsRefused) {
  module_->presentCard(cardWithTemplate(0));
  Json ret = Json::object();
  // 2046 + 2 = 2048 = 4 * 512, so one more byte has no room, and that request is refused before a
  // first object is written.
  writeCardData(Json::array({{{"data", std::string(2 * 2046, '1')}}}), ret);
  EXPECT_FALSE(ret.contains("result"));
  auto writes = module_->writes();
  ASSERT_EQ(writes.size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(writes[k].first, 0xC0 + k);
    EXPECT_EQ(writes[k].second.size(), 512u);
  }
  ret = Json::object();
  writeCardData(Json::array({{{"data", std::string(2 * 2047, '1')}}}), ret);
  EXPECT_EQ(ret["result"], 40);
  EXPECT_EQ(module_->writes().size(), 4u);
  // A number, an odd digit count and non-hex digits all end in 40, with the write count unchanged.
  for (const Json& bad : {Json(12), Json("ABC"), Json("ZZ")}) {
    ret = Json::object();
    writeCardData(Json::array({{{"data", bad}}}), ret);
    EXPECT_EQ(ret["result"], 40) << bad.dump();
  }
  EXPECT_EQ(module_->writes().size(), 4u);
}

TEST_F(CardData, WriteWithoutArgumentStillCreatesTheApplicationThenAnswers20) {
  sim::SimCard c = cardWithTemplate(0);
  c.hasApplication = false;
  module_->presentCard(c);
  Json ret = Json::object();
  writeCardData(Json::array(), ret);
  EXPECT_EQ(ret["result"], 20);
  EXPECT_TRUE(module_->card().hasApplication);
  EXPECT_EQ(countBodies("A081"), 1u);  // application management
  EXPECT_TRUE(module_->writes().empty());
  // The idle colour is restored last.
  EXPECT_EQ(module_->plainBodies().back(), "A605A003860101");
}

TEST_F(CardData, WriteWithNoCardAnswers40) {
  // No card is presented, so the call runs until writeCardTimer reaches 0; stepping the clock
  // spares the test the real five seconds.
  tarseltest::SteppedClock clock;
  Json ret = Json::object();
  // 100 ms every millisecond while the card wait runs: its 5 s pass in 50 ms or more.
  clock.stepWhile([] { return writeCardTimer != 0; }, 100,
                  [&] { writeCardData(Json::array({{{"data", "0102"}}}), ret); });
  EXPECT_EQ(ret["result"], 40);
  EXPECT_TRUE(module_->writes().empty());
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
