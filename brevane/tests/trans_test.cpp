// The transaction log: records, classes, the status line, the host's two
// transaction requests, re-send and clear, and the ring's fill level.
#include <cstring>
#include <regex>
#include <string>

#include "brevane/bytes.h"
#include "brevane/cont.h"
#include "brevane/xmAux.h"
#include "brevane/xmComms.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "reader_fixture.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

using test::request;

class TransTest : public test::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    startReader();
  }
  std::string iso(int64_t s) {
    char t[24];
    longsecondsToIso8601(s, t);
    return t;
  }
  // Info record of a broker event: credential code 15, bits, data text.
  static void brokerInfo(uint8_t* info, uint16_t bits, const std::string& text) {
    std::memset(info, 0, kInfoSize);
    info[1] = 15;
    wr16(info + 48, bits);
    std::memcpy(info + 50, text.data(), text.size());
  }
  std::string collect(unsigned n, bool v2 = true) {
    char t[3];
    std::snprintf(t, sizeof t, "%02X", n);
    auto r = exchange(request(nextId_++, std::string(v2 ? "C7CC" : "C798") + t));
    return r ? data(*r) : "no reply";
  }
  const std::string fixedNone = "00" "00000000";
};

TEST_F(TransTest, CardReadIsAnnouncedAndCollectedInTheGatewayForm) {
  mqttIntake("tarsel/event",
             "{\"correlationId\":\"6f1c1a52-8a4b-4c55-9d2e-1b2c3d4e5f60\",\"from\":\"tarsel\",\"to\":\"event\","
             "\"type\":\"event\",\"event\":{\"description\":\"CARD_DETECTED_IN_FIELD\",\"rawBits\":26,"
             "\"rawPacsData\":\"02ABCDEF\"}}",
             std::strlen("{\"correlationId\":\"6f1c1a52-8a4b-4c55-9d2e-1b2c3d4e5f60\",\"from\":\"tarsel\",\"to\":"
                         "\"event\",\"type\":\"event\",\"event\":{\"description\":\"CARD_DETECTED_IN_FIELD\","
                         "\"rawBits\":26,\"rawPacsData\":\"02ABCDEF\"}}"));
  mainLoopPass();
  auto lines = publishedOn(kStatus);
  ASSERT_FALSE(lines.empty());
  // 89 of the first start and the card read wait.
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000, 2)")))
      << lines.back();
  const std::string T = iso(longSeconds);
  EXPECT_EQ(lines.back(), T + ", 2");

  auto reply = exchange("@01000101000001C7CC0AD0C6\r");
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(*reply), 0x01u);
  EXPECT_EQ(data(*reply), "02"
                          "004C0014" "00000000" + T + T + "0059" "01" "00" "00000000" "04" "0000000000" "00"
                          "00000000"
                          "004C0022" "00000001" + T + T + "038A" "01" "00" "00000000" "05" "001A" "02ABCDEF" +
                              std::string(56, ' '));
  EXPECT_EQ(pendingTransactions(), 0);
  // More than ten records is refused; none is an empty list.
  auto refused = exchange(request(nextId_++, "C7CC0B"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(status(*refused), 0x02u);
  EXPECT_EQ(data(*refused), "");
  EXPECT_EQ(collect(0), "00");
}

TEST_F(TransTest, StatusLineCountsAcrossTheRingEnd) {
  cvSet(cvoff::kTransHead, 5);
  cvSet(cvoff::kTransTail, 999998);
  clearPublished();
  checkPendingTransactions();
  auto lines = publishedOn(kStatus);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], iso(longSeconds) + ", 7");
  checkPendingTransactions();  // the head did not move: nothing new
  EXPECT_EQ(publishedOn(kStatus).size(), 1u);
}

TEST_F(TransTest, NinetyPercentRaisesEvent92OnceAndAFullRingDropsOnlyTheOldest) {
  uint8_t info[kInfoSize];
  brokerInfo(info, 26, "02ABCDEF");
  cvSet(cvoff::kTransHead, 899999);
  cvSet(cvoff::kTransTail, 0);
  clearRaisedEvents();
  raiseEvent(0, 906, 1, info);  // the 900,000th waiting record
  raiseEvent(0, 906, 1, info);
  ASSERT_EQ(raisedEvents().size(), 3u);
  EXPECT_EQ(raisedEvents()[1].code, 92);
  EXPECT_EQ(raisedEvents()[2].code, 906);
  EXPECT_EQ(pendingTransactions(), 900002);

  // 999,999 waiting: one more keeps 999,999 and the oldest goes.
  cvSet(cvoff::kTransHead, 999998);
  cvSet(cvoff::kTransTail, 999999);
  ASSERT_EQ(pendingTransactions(), 999999);
  raiseEvent(0, 906, 1, info);
  EXPECT_EQ(pendingTransactions(), 999999);
  EXPECT_EQ(cvGet(cvoff::kTransHead), 999999);
  EXPECT_EQ(cvGet(cvoff::kTransTail), 0);
}

TEST_F(TransTest, Event93AtNinetyNineNinetyNinetyWaiting) {
  cvSet(cvoff::kTransHead, 999989);
  cvSet(cvoff::kTransTail, 0);
  clearRaisedEvents();
  raiseEvent(0, 912, 1, nullptr);
  ASSERT_EQ(raisedEvents().size(), 2u);
  EXPECT_EQ(raisedEvents()[1].code, 93);
}

// Record forms the legacy host parses: V1 adds the offset to the second time,
// V2 subtracts it (UTC).
TEST_F(TransTest, GoldenV1AndV2TextsForAnOffsetOfAnHour) {
  uint8_t* r = tTRA;
  std::memset(r, 0, kTransSize);
  r[0] = 0x40;
  wr64(r + 8, 5);
  int64_t t = dateToSeconds(2021, 4, 15, 10, 30, 0);
  wr64(r + 16, static_cast<uint64_t>(t));
  wr16(r + 24, 0x59);
  wr16(r + 26, 3600);
  for (int i = 0; i < 5; ++i) r[116 + i] = static_cast<uint8_t>(i + 1);
  cvSet(cvoff::kTransHead, 1);
  cvSet(cvoff::kTransTail, 0);
  EXPECT_EQ(collect(1, false), "01" "00000005" "2021-04-15T10:30:00.000" "2021-04-15T11:30:00.000" "0059" "01" "00"
                               "00000000" "4" "0102030405");
  cvSet(cvoff::kTransTail, 0);
  EXPECT_EQ(collect(1), "01" "004C0014" "00000005" "2021-04-15T10:30:00.000" "2021-04-15T09:30:00.000" "0059" "01"
                        "00" "00000000" "04" "0102030405" "00" "00000000");
}

TEST_F(TransTest, ContinuationReplacesTheTrailingFieldsAndBothSlotsAreConsumed) {
  clearTransactionLog();
  uint8_t info[kInfoSize] = {0};
  info[0] = 1;  // injected by the host
  info[1] = 15;
  info[24] = 0xAB;
  wr64(info + 32, 0x1234567890ULL);
  raiseEvent(3, 912, 1, info);
  EXPECT_EQ(cvGet(cvoff::kTransHead), 2);
  EXPECT_EQ(tTRA[0], 0x80 | 0x4F);
  std::string d = collect(10);
  ASSERT_EQ(d.size(), 2u + 100u);
  EXPECT_EQ(d.substr(0, 2), "01");
  EXPECT_EQ(d.substr(10, 8), "80000001");  // the injected bit on the sequence
  EXPECT_EQ(d.substr(d.size() - 10), "AB34567890");
  EXPECT_EQ(cvGet(cvoff::kTransTail), 2);
}

TEST_F(TransTest, ClassesShortRecordsAndStoreFlag) {
  clearTransactionLog();
  uint8_t info[kInfoSize];
  brokerInfo(info, 0, "");
  int64_t seq = cvGet(cvoff::kSequence);
  raiseEvent(0, 906, 0, info);  // side effects only
  EXPECT_EQ(cvGet(cvoff::kTransHead), 0);
  EXPECT_EQ(cvGet(cvoff::kSequence), seq);
  raiseEvent(0, 60, 1, info);  // class 2
  EXPECT_EQ(tTRA[0], 0x2F);
  info[1] = 0;
  raiseEvent(0, 906, 1, info);  // no credential code: class 4, zeroed info
  EXPECT_EQ(tTRA[kTransSize], 0x40);
  info[1] = 12;
  raiseEvent(0, 906, 1, info);  // credential kind 12 is written as 9
  EXPECT_EQ(tTRA[2 * kTransSize], 0x59);
  // The short record is consumed without a text.
  std::string d = collect(10);
  EXPECT_EQ(d.substr(0, 2), "02");
  EXPECT_EQ(test::ReaderTest::v2Codes(d), (std::vector<unsigned>{906, 906}));
  EXPECT_EQ(pendingTransactions(), 0);
  // The first request skips data records.
  raiseEvent(0, 906, 1, info);
  EXPECT_EQ(collect(10, false), "00");
  EXPECT_EQ(pendingTransactions(), 0);
}

TEST_F(TransTest, HostValidationTerminalsShiftTheAccessCodes) {
  record(T_TERM, 3)[27] = 0x01;
  clearTransactionLog();
  uint8_t info[kInfoSize];
  brokerInfo(info, 0, "");
  fallbackTimer = 0;  // no host collects
  raiseEvent(3, 1, 1, info);
  fallbackTimer = 5;
  raiseEvent(3, 1, 1, info);
  raiseEvent(4, 1, 1, info);
  EXPECT_EQ(rd16(tTRA + 24), 640);
  EXPECT_EQ(rd16(tTRA + kTransSize + 24), 596);
  EXPECT_EQ(rd16(tTRA + 2 * kTransSize + 24), 1);
}

TEST_F(TransTest, ResendStepsBackWithinTheBudgetAndClearEmptiesTheLog) {
  clearTransactionLog();
  for (int i = 0; i < 3; ++i) raiseEvent(0, 912, 1, nullptr);
  EXPECT_EQ(collect(10).substr(0, 2), "03");
  EXPECT_EQ(cvGet(cvoff::kResendBudget), 3);
  auto r = exchange(request(nextId_++, "930002"));
  ASSERT_TRUE(r);
  EXPECT_EQ(status(*r), 0u);
  EXPECT_EQ(cvGet(cvoff::kTransTail), 1);
  EXPECT_EQ(cvGet(cvoff::kResendBudget), 1);
  EXPECT_EQ(collect(10).substr(0, 2), "02");
  // Never beyond the budget (now 3) and never onto the head.
  exchange(request(nextId_++, "930009"));
  EXPECT_EQ(cvGet(cvoff::kTransTail), 0);
  EXPECT_EQ(cvGet(cvoff::kResendBudget), 0);
  r = exchange(request(nextId_++, "C797" + std::string(19, '0')));
  ASSERT_TRUE(r);
  EXPECT_EQ(status(*r), 0u);
  EXPECT_EQ(cvGet(cvoff::kTransHead), 0);
  EXPECT_EQ(cvGet(cvoff::kTransTail), 0);
  // 0x97 needs a line of 41 characters.
  r = exchange(request(nextId_++, "C797" + std::string(16, '0')));
  ASSERT_TRUE(r);
  EXPECT_EQ(status(*r), 0x02u);
}

TEST_F(TransTest, GroupCountEventCarriesGroupAndCount) {
  clearTransactionLog();
  auto r = exchange(request(nextId_++, "C7CD" "0010" "00012345"));
  ASSERT_TRUE(r);
  EXPECT_EQ(status(*r), 0x01u);  // only the restart bit
  r = exchange(request(nextId_++, "C7CD" "0010" "00000000"));
  r = exchange(request(nextId_++, "C7CD" "2711" "00000000"));  // group 10,001
  EXPECT_EQ(status(*r), 0x02u);
  std::string d = collect(10);
  EXPECT_EQ(test::ReaderTest::v2Codes(d), (std::vector<unsigned>{747, 746}));
  // Extras: group 0x0010, low 16 bits of the count 0x2345.
  EXPECT_EQ(d.substr(2 + 80, 10), "0010234500");
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
