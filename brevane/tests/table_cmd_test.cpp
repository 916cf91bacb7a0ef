// The host's table commands through the host link: edits, limits, keys,
// pages and counts.
#include <cstring>
#include <string>

#include "brevane/bytes.h"
#include "brevane/xmAux.h"
#include "brevane/xmComms.h"
#include "brevane/xmOffline.h"
#include "brevane/xmPoll.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTableCmd.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "brevane/xmValid.h"
#include "reader_fixture.h"

namespace brevane {
namespace {

using test::frame;
using test::hex4;

std::string hex2(unsigned v) { return hex4(v).substr(2); }
std::string hex8(uint32_t v) { return hex4(v >> 16) + hex4(v & 0xFFFF); }
int64_t iso(const std::string& text) {
  int pos = 0;
  return iso8601ToLongseconds(text.c_str(), &pos);
}
const std::string kTime1 = "2020-01-01T00:00:00";
const std::string kTime2 = "2031-12-31T23:59:59";

class TableCmdTest : public test::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    startReader();
    clearOfflineMarks();
    resetTablePages();
  }
  // Runs one 0xC7 sub-command and returns the reply.
  std::string run(const std::string& subAndData) {
    auto r = exchange(test::request(nextId_++, "C7" + subAndData));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::string();
  }
  static std::string holiday(uint32_t id, int del = 0) { return hex8(id) + std::to_string(del) + kTime1 + kTime2; }
  static std::string tag(uint32_t id, uint64_t number, uint8_t format = 1, uint32_t master = 0, int del = 0) {
    std::string t = hex8(id) + std::to_string(del);
    if (del) return t + std::string(76, '0');
    t += "0000" + hex8(static_cast<uint32_t>(number >> 32)) + hex8(static_cast<uint32_t>(number)) + hex2(format);
    return t + hex8(0) + kTime1 + "0000-00-00T00:00:00" + hex8(master);
  }
  static std::string master(uint32_t id, int groups) {
    std::string m = hex8(id) + "0" + std::string(64, '2') + "12" + "3456" + std::string(128, '2') + hex8(0) + hex2(groups);
    for (int g = 0; g < groups; ++g) m += hex8(static_cast<uint32_t>(100 + g));
    return m;
  }
  static std::string tagGroup(uint32_t index, uint16_t limit) {
    return hex8(index) + "0" + "0" + "05" + "01" + kTime1 + kTime2 + hex8(7) + "0102030405060708" + "01" + "0" +
           hex8(33) + hex4(limit);
  }
};

TEST_F(TableCmdTest, HolidayCountAboveTheLimitChangesNothing) {
  auto r = exchange("@01000101000002C78200002F138469\r");
  ASSERT_TRUE(r);
  EXPECT_EQ(frame("@01000101000002C78200002F13"), "@01000101000002C78200002F138469\r");
  EXPECT_TRUE(status(*r) & 0x02);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(rd64(record(T_HOL, static_cast<size_t>(i))), 0u);
}

TEST_F(TableCmdTest, FullHolidayTableKeepsTheRecordsBeforeTheNewIdentifier) {
  for (int i = 0; i < 64; ++i) wr64(record(T_HOL, static_cast<size_t>(i)), static_cast<uint64_t>(i + 1));
  tableCount[0] = 64;
  auto r = run("82" "0" "002F" "03" + holiday(5) + holiday(999) + holiday(6));
  EXPECT_TRUE(status(r) & 0x40);
  EXPECT_EQ(rdS64(record(T_HOL, 4) + 8), iso("2020-01-01T00:00:00"));
  EXPECT_EQ(rdS64(record(T_HOL, 5) + 8), 0);  // after the failing record: ignored
  EXPECT_EQ(tableCount[0], 64);
}

TEST_F(TableCmdTest, HolidayWriteDeleteAndShortLine) {
  auto r = run("82" "0" "0031" "02" + holiday(7) + "00" + holiday(8) + "00");  // two extra characters each
  EXPECT_EQ(status(r) & 0x42, 0u);
  EXPECT_EQ(tableCount[0], 2);
  EXPECT_EQ(rd64(record(T_HOL, 1)), 8u);
  run("82" "0" "002F" "01" + holiday(7, 1));
  EXPECT_EQ(tableCount[0], 1);
  EXPECT_EQ(rd64(record(T_HOL, 0)), 0u);
  r = run("82" "0" "002F" "01" + holiday(9).substr(0, 20));  // the line ends inside the record
  EXPECT_TRUE(status(r) & 0x02);
  EXPECT_EQ(tableCount[0], 1);
  ASSERT_FALSE(offlineMarks().empty());
  EXPECT_EQ(offlineMarks()[0].code, 4);
}

TEST_F(TableCmdTest, CountsOfTagsAnswerTheExactQueryOnly) {
  run("92" "0" "0055" "04" + tag(1, 11) + tag(2, 12) + tag(3, 13) + tag(4, 14));
  EXPECT_EQ(cvGet(cvoff::kTagLast), 3);
  auto r = exchange("@01000101000003C7C9000018SELECT COUNT(*) FROM TAG5113\r");
  ASSERT_TRUE(r);
  EXPECT_EQ(frame("@01000101000003C7C9000018SELECT COUNT(*) FROM TAG"), "@01000101000003C7C9000018SELECT COUNT(*) FROM TAG5113\r");
  EXPECT_EQ(status(*r) & 0x02, 0u);
  EXPECT_EQ(data(*r), "00000001" "0000000C" "\nCOUNT(*)\n4\n");
  r = exchange("@01000101000004C7C9000019SELECT COUNT(*) FROM TAG225F\r");
  ASSERT_TRUE(r);
  EXPECT_TRUE(status(*r) & 0x02);
  EXPECT_EQ(data(*r), "00000001" "00000006" "Error!");
  std::string tooLong = run("C9" "00" "0065" + std::string(101, 'A'));
  EXPECT_TRUE(status(tooLong) & 0x02);
  EXPECT_EQ(data(tooLong), "");
  run("82" "0" "002F" "01" + holiday(3));
  std::string q = "SELECT COUNT(*) FROM HOLIDAY";
  EXPECT_EQ(data(run("C9" "00" + hex4(static_cast<unsigned>(q.size())) + q)), "00000001" "0000000C" "\nCOUNT(*)\n1\n");
}

TEST_F(TableCmdTest, DeletedTagStaysUnfoundAfterARestartAndItsRecordIsReused) {
  run("92" "0" "0055" "02" + tag(1, 11) + tag(2, 12));
  int64_t pos = 0, rec1 = 0, rec2 = 0;
  ASSERT_TRUE(searchTagId(1, &pos, &rec1));
  run("92" "0" "0055" "01" + tag(1, 0, 0, 0, 1));
  closeTables();
  initialiseTables();
  EXPECT_FALSE(searchTagId(1, &pos, &rec2));
  EXPECT_TRUE(searchTagId(2, &pos, &rec2));
  cvSet(cvoff::kTagCursor, 0);
  run("92" "0" "0055" "01" + tag(5, 15));
  ASSERT_TRUE(searchTagId(5, &pos, &rec2));
  EXPECT_EQ(rec2, rec1);
}

TEST_F(TableCmdTest, SecondMasterKeepsExactlyItsOwnGroups) {
  run("C8" "0" "00D9" "0008" "02" + master(10, 5) + master(11, 2));
  int64_t pos = 0, rec = 0;
  ASSERT_TRUE(searchMasterTable(11, &pos, &rec));
  const uint8_t* m = record(T_MST, static_cast<size_t>(rec));
  EXPECT_EQ(rd16(m + 18), 100);
  EXPECT_EQ(rd16(m + 20), 101);
  EXPECT_EQ(rd16(m + 22), 0);
  EXPECT_EQ(rd16(m + 8), 0x3456);
  EXPECT_EQ(m[10], 0x12);
  auto r = run("C8" "0" "00D9" "0008" "01" + master(12, 26));
  EXPECT_TRUE(status(r) & 0x40);
  EXPECT_FALSE(searchMasterTable(12, &pos, &rec));
}

TEST_F(TableCmdTest, NewTagGroupCountLimitRaises746Once) {
  clearRaisedEvents();
  run("8F" "0" "0052" "0009" "01" + tagGroup(3, 20));
  ASSERT_EQ(raisedEvents().size(), 1u);
  EXPECT_EQ(raisedEvents()[0].code, 746);
  EXPECT_EQ(rd16(raisedEvents()[0].info + 48), 3);
  EXPECT_EQ(rd16(record(T_TAGT, 3) + 74), 20);
  EXPECT_EQ(rd16(record(T_TAGT, 3) + 34), 33);
  clearRaisedEvents();
  run("8F" "0" "0052" "0009" "01" + tagGroup(3, 20));
  EXPECT_TRUE(raisedEvents().empty());
}

TEST_F(TableCmdTest, TagGroupPagesHoldFourGroupsInUseAndContinue) {
  std::string edit;
  for (uint32_t g : {1u, 4u, 9u, 10u}) edit += tagGroup(g, 0);
  run("8F" "0" "0052" "0009" "04" + edit);
  run("8F" "0" "0052" "0009" "02" + tagGroup(20, 0) + tagGroup(30, 0));
  auto first = data(run("99" "00" "8F" "01"));
  ASSERT_GE(first.size(), 11u);
  EXPECT_EQ(first.substr(0, 9), "0" "0052" "0009");
  EXPECT_EQ(first.substr(9, 2), "04");
  EXPECT_EQ(first.substr(11, 8), hex8(1));
  EXPECT_NE(first.find(hex8(10) + "0"), std::string::npos);
  auto second = data(run("99" "00" "8F" "00"));
  EXPECT_EQ(second.substr(9, 2), "02");
  EXPECT_EQ(second.substr(11, 8), hex8(20));
  // The page is an edit: sent back after a clear it restores the groups.
  uint8_t before[80];
  std::memcpy(before, record(T_TAGT, 9), 80);
  std::memset(record(T_TAGT, 9), 0, 80);
  run("8F" + first);
  EXPECT_EQ(std::memcmp(before, record(T_TAGT, 9), 80), 0);
}

TEST_F(TableCmdTest, LocationPageSentBackAfterAClearRestoresTheRecords) {
  run("83" "0" "000B" "03" "05" "0" "01" "02" "3" "04" "5" "07" "0" "00" "00" "1" "09" "0" "11" "0" "22" "33" "4" "44" "1");
  EXPECT_EQ(tableCount[1], 3);
  uint8_t before[325];
  std::memcpy(before, tLOC_No, sizeof before);
  auto page = data(run("99" "00" "83" "01"));
  EXPECT_EQ(page.substr(0, 7), "0" "000B" "03");
  run("83" "1" "000B" "00");
  EXPECT_EQ(tableCount[1], 0);
  run("83" + page);
  EXPECT_EQ(std::memcmp(before, tLOC_No, sizeof before), 0);
  EXPECT_EQ(tableCount[1], 3);
  auto r = run("83" "0" "000B" "01" "41" "0" "01" "02" "3" "04" "5");
  EXPECT_TRUE(status(r) & 0x40);
  r = run("99" "00" "77" "01");
  EXPECT_TRUE(status(r) & 0x02);
}

TEST_F(TableCmdTest, TerminalRecordsSetTheLinkState) {
  std::string rec = "0" + hex8(0x1234) + "1" + "08" + "02" + "00" + std::string(40, '0');
  std::string name = "127.0.0.1";
  std::string text;
  for (char c : name) text += hex2(static_cast<uint8_t>(c));
  while (text.size() < 200) text += "20";  // blanks become NUL
  std::string stored;
  for (char c : name) stored += hex2(static_cast<uint8_t>(c));
  stored += std::string(200 - stored.size(), '0');
  std::string head = rec;
  rec += text + "2710" + "3" + "04";
  auto r = run("86" "0" "0109" "01" "41" + rec);
  EXPECT_TRUE(status(r) & 0x40);
  term[3].offlineLevel = 6;
  r = run("86" "0" "0109" "01" "03" + rec);
  EXPECT_EQ(status(r) & 0x42, 0u);
  const uint8_t* t = record(T_TERM, 3);
  EXPECT_EQ(rd32(t), 0x1234u);
  EXPECT_EQ(t[termoff::kType], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t + termoff::kName)), name);
  EXPECT_EQ(rd16(t + 132), 0x2710);
  EXPECT_EQ(term[3].offlineLevel, 0);
  EXPECT_TRUE(term[3].sendFlags & 0x01);
  EXPECT_EQ(term[3].currentMode[1], 4);
  EXPECT_EQ(tableCount[4], 1);
  EXPECT_EQ(checkDnsTimer, 2);
  r = run("86" "0" "0109" "02" "03" + rec);
  EXPECT_TRUE(status(r) & 0x02);
  auto page = data(run("99" "00" "86" "01"));
  EXPECT_EQ(page, "0" "0109" "01" "03" + head + stored + "2710" "3" "04");
}

TEST_F(TableCmdTest, CommonZonesFindTheLocalZone) {
  const std::string own = hex2(unitAddress());
  run("85" "0" "000D" "0004" "01" + hex8(77) + "0" "01" "02" "05" "07" + own + "09");
  EXPECT_EQ(findCommonLocalZone(5, 7), 9);
  EXPECT_EQ(findCommonLocalZone(unitAddress(), 4), 4);
  EXPECT_EQ(findCommonLocalZone(6, 7), 0);
  auto r = run("85" "0" "000D" "0004" "01" + hex8(78) + "0" "02" "21");
  EXPECT_TRUE(status(r) & 0x40);
}

TEST_F(TableCmdTest, ZoneDataForAnUnknownMasterStillChangesTheCounters) {
  auto r = run("A2" "05" "11" + hex8(4242));
  EXPECT_TRUE(status(r) & 0x40);
  EXPECT_EQ(zoneCounter(5, 0), 1);
  EXPECT_EQ(zoneCounter(5, 1), 1);
  r = run("A2" "05" "22" + hex8(4242));
  EXPECT_EQ(zoneCounter(5, 0), 0);
  EXPECT_EQ(zoneCounter(5, 1), 0);
  run("A2" "05" "02" + hex8(4242));
  EXPECT_EQ(zoneCounter(5, 1), 0);  // never below 0
}

}  // namespace
}  // namespace brevane
