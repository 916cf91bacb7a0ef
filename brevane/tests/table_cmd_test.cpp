// The host's table commands through the host link: edits, limits, keys,
// pages and counts.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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
namespace READER_UNITY_ID {
namespace {

using test::frame;
using test::hex4;

// Keeps the low byte only, since the first two digits of hex4 are cut off: 0x102 gives "02".
std::string hex2(unsigned v) { return hex4(v).substr(2); }
std::string hex8(uint32_t v) { return hex4(v >> 16) + hex4(v & 0xFFFF); }
int64_t iso(const std::string& text) {
  int pos = 0;
  return iso8601ToLongseconds(text.c_str(), &pos);
}
const std::string kTime1 = "2020-01-01T00:00:00";
const std::string kTime2 = "2031-12-31T23:59:59";

// Drives the 0xC7 sub-commands as the host would and then looks at the tables in memory. The
// static helpers build the text of one record, without the header in front of it: a clear flag,
// the record length in hexadecimal, for some tables the length of a repeated item, and the number
// of records. Their field widths must add up to the length that the tests write in that header.
class TableCmdTest : public test::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    startReader();
    clearOfflineMarks();
    // Reading pages continues from one request to the next, so each test has to begin with that
    // position reset.
    resetTablePages();
  }
  // Runs one 0xC7 sub-command and returns the reply.
  std::string run(const std::string& subAndData) {
    // Every request takes a new message id, so two equal edits in a row are still different
    // frames.
    auto r = exchange(test::request(nextId_++, "C7" + subAndData));
    EXPECT_TRUE(r.has_value());
    // A missing reply is recorded as a failure but does not stop the test; the empty string then
    // yields status 0xFFFF and empty data.
    return r ? *r : std::string();
  }
  // 8 digits of identifier, the delete flag and two times of 19 characters make 47, the 002F in
  // the holiday headers.
  static std::string holiday(uint32_t id, int del = 0) { return hex8(id) + std::to_string(del) + kTime1 + kTime2; }
  static std::string tag(uint32_t id, uint64_t number, uint8_t format = 1, uint32_t master = 0, int del = 0) {
    std::string t = hex8(id) + std::to_string(del);
    // A deletion is still a record of full length: 9 characters plus 76 zeros are 85, or 0x55.
    if (del) return t + std::string(76, '0');
    t += "0000" + hex8(static_cast<uint32_t>(number >> 32)) + hex8(static_cast<uint32_t>(number)) + hex2(format);
    return t + hex8(0) + kTime1 + "0000-00-00T00:00:00" + hex8(master);
  }
  static std::string master(uint32_t id, int groups) {
    // The fixed part has 217 characters (0xD9). The groups follow as items of 8 digits, numbered
    // from 100, and their count is the last field of the fixed part.
    std::string m = hex8(id) + "0" + std::string(64, '2') + "12" + "3456" + std::string(128, '2') + hex8(0) + hex2(groups);
    for (int g = 0; g < groups; ++g) m += hex8(static_cast<uint32_t>(100 + g));
    return m;
  }
  static std::string tagGroup(uint32_t index, uint16_t limit) {
    // The fixed part is 82 characters (0x52) although it is split: 78 stand before the single item
    // of 9 characters, "0" and hex8(33), and the 4 digits of the limit stand after it.
    return hex8(index) + "0" + "0" + "05" + "01" + kTime1 + kTime2 + hex8(7) + "0102030405060708" + "01" + "0" +
           hex8(33) + hex4(limit);
  }
};

// The count 0x13 announces 19 holidays. It is refused before any record is read, with bit 0x02 in
// the status.
TEST_F(TableCmdTest, HolidayCountAboveTheLimitChangesNothing) {
  auto r = exchange("@01000101000002C78200002F138469\r");
  ASSERT_TRUE(r);
  // Ties the literal frame to the builder: both must arrive at the same CRC, 8469.
  EXPECT_EQ(frame("@01000101000002C78200002F13"), "@01000101000002C78200002F138469\r");
  EXPECT_TRUE(status(*r) & 0x02);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(rd64(record(T_HOL, static_cast<size_t>(i))), 0u);
}

TEST_F(TableCmdTest, FullHolidayTableKeepsTheRecordsBeforeTheNewIdentifier) {
  // The records are written directly, so the count has to be set by hand as well.
  for (int i = 0; i < 64; ++i) wr64(record(T_HOL, static_cast<size_t>(i)), static_cast<uint64_t>(i + 1));
  tableCount[0] = 64;
  // Identifier 5 exists and is updated, 999 finds no free record and ends the edit with bit 0x40,
  // and 6 is no longer reached although it exists. An edit is therefore not undone as a whole when
  // it fails.
  auto r = run("82" "0" "002F" "03" + holiday(5) + holiday(999) + holiday(6));
  EXPECT_TRUE(status(r) & 0x40);
  EXPECT_EQ(rdS64(record(T_HOL, 4) + 8), iso("2020-01-01T00:00:00"));
  EXPECT_EQ(rdS64(record(T_HOL, 5) + 8), 0);  // after the failing record: ignored
  EXPECT_EQ(tableCount[0], 64);
}

TEST_F(TableCmdTest, HolidayWriteDeleteAndShortLine) {
  // The header says 0x31, which is 49 characters instead of 47. The reader has to step by that
  // length, or the second holiday would be read two characters too early.
  auto r = run("82" "0" "0031" "02" + holiday(7) + "00" + holiday(8) + "00");  // two extra characters each
  EXPECT_EQ(status(r) & 0x42, 0u);
  EXPECT_EQ(tableCount[0], 2);
  EXPECT_EQ(rd64(record(T_HOL, 1)), 8u);
  run("82" "0" "002F" "01" + holiday(7, 1));
  EXPECT_EQ(tableCount[0], 1);
  EXPECT_EQ(rd64(record(T_HOL, 0)), 0u);
  // Only 20 of the 47 characters are there. The holiday must not be stored in part, so the count
  // stays at 1.
  r = run("82" "0" "002F" "01" + holiday(9).substr(0, 20));  // the line ends inside the record
  EXPECT_TRUE(status(r) & 0x02);
  EXPECT_EQ(tableCount[0], 1);
  ASSERT_FALSE(offlineMarks().empty());
  EXPECT_EQ(offlineMarks()[0].code, 4);
}

TEST_F(TableCmdTest, CountsOfTagsAnswerTheExactQueryOnly) {
  run("92" "0" "0055" "04" + tag(1, 11) + tag(2, 12) + tag(3, 13) + tag(4, 14));
  // The last record in use counts from 0, so four tags give 3.
  EXPECT_EQ(cvGet(cvoff::kTagLast), 3);
  auto r = exchange("@01000101000003C7C9000018SELECT COUNT(*) FROM TAG5113\r");
  ASSERT_TRUE(r);
  EXPECT_EQ(frame("@01000101000003C7C9000018SELECT COUNT(*) FROM TAG"), "@01000101000003C7C9000018SELECT COUNT(*) FROM TAG5113\r");
  EXPECT_EQ(status(*r) & 0x02, 0u);
  // 0x0C is the length of the answer text: a line feed, the 8 characters of COUNT(*), a line feed,
  // the digit and a last line feed.
  EXPECT_EQ(data(*r), "00000001" "0000000C" "\nCOUNT(*)\n4\n");
  // The query has the same 24 characters, but its length field now says 0x19, or 25. The answer is
  // a six-character error text along with status bit 0x02.
  r = exchange("@01000101000004C7C9000019SELECT COUNT(*) FROM TAG225F\r");
  ASSERT_TRUE(r);
  EXPECT_TRUE(status(*r) & 0x02);
  EXPECT_EQ(data(*r), "00000001" "00000006" "Error!");
  // 0x65 is 101 characters. Such a query gets the status bit alone, without even the error text.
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
  // Remembers which record tag 1 occupied, to compare with the one tag 5 gets at the end.
  ASSERT_TRUE(searchTagId(1, &pos, &rec1));
  run("92" "0" "0055" "01" + tag(1, 0, 0, 0, 1));
  shutdownComms();  // its receive thread reads the IP table
  // Closing and opening the tables stands for the restart: the deletion has to survive in what was
  // stored, not just in memory.
  closeTables();
  initialiseTables();
  EXPECT_FALSE(searchTagId(1, &pos, &rec2));
  EXPECT_TRUE(searchTagId(2, &pos, &rec2));
  // With the cursor back at 0 the search for a free record starts from the beginning, so it comes
  // to the freed record before the unused ones.
  cvSet(cvoff::kTagCursor, 0);
  run("92" "0" "0055" "01" + tag(5, 15));
  ASSERT_TRUE(searchTagId(5, &pos, &rec2));
  EXPECT_EQ(rec2, rec1);
}

TEST_F(TableCmdTest, SecondMasterKeepsExactlyItsOwnGroups) {
  // Master 10 brings groups 100 to 104 and master 11 only 100 and 101. A third group left over
  // from the first record would appear as 102 at offset 22, which must be 0.
  run("C8" "0" "00D9" "0008" "02" + master(10, 5) + master(11, 2));
  int64_t pos = 0, rec = 0;
  ASSERT_TRUE(searchMasterTable(11, &pos, &rec));
  const uint8_t* m = record(T_MST, static_cast<size_t>(rec));
  EXPECT_EQ(rd16(m + 18), 100);
  EXPECT_EQ(rd16(m + 20), 101);
  EXPECT_EQ(rd16(m + 22), 0);
  EXPECT_EQ(rd16(m + 8), 0x3456);
  EXPECT_EQ(m[10], 0x12);
  // 26 groups are one more than a master can have, and the refused master must not be found by a
  // search afterwards.
  auto r = run("C8" "0" "00D9" "0008" "01" + master(12, 26));
  EXPECT_TRUE(status(r) & 0x40);
  EXPECT_FALSE(searchMasterTable(12, &pos, &rec));
}

TEST_F(TableCmdTest, NewTagGroupCountLimitRaises746Once) {
  clearRaisedEvents();
  // The limit of 20 is new for group 3, so event 746 is raised with the group number at offset 48
  // of its information. The same edit again changes nothing and raises nothing.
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
  // The numbers have gaps, so a page must skip the unused groups between them. Six groups are
  // written in two edits, and the first page holds four.
  for (uint32_t g : {1u, 4u, 9u, 10u}) edit += tagGroup(g, 0);
  run("8F" "0" "0052" "0009" "04" + edit);
  run("8F" "0" "0052" "0009" "02" + tagGroup(20, 0) + tagGroup(30, 0));
  // The last field "01" starts at the beginning of the table, and "00" below continues after the
  // previous page.
  auto first = data(run("99" "00" "8F" "01"));
  ASSERT_GE(first.size(), 11u);
  // The page opens with the clear flag, the record length and the item length, 9 characters in
  // all. The count follows at 9 and the first group number at 11.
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
  // Flag "1" empties the table before the edit, and with a count of 00 nothing is added, so this
  // is a plain clear.
  run("83" "1" "000B" "00");
  EXPECT_EQ(tableCount[1], 0);
  run("83" + page);
  EXPECT_EQ(std::memcmp(before, tLOC_No, sizeof before), 0);
  EXPECT_EQ(tableCount[1], 3);
  // Location 0x41 is 65, which is out of range and gives bit 0x40. Asking for a page of the
  // unknown table 77 gives bit 0x02 instead.
  auto r = run("83" "0" "000B" "01" "41" "0" "01" "02" "3" "04" "5");
  EXPECT_TRUE(status(r) & 0x40);
  r = run("99" "00" "77" "01");
  EXPECT_TRUE(status(r) & 0x02);
}

TEST_F(TableCmdTest, TerminalRecordsSetTheLinkState) {
  // With the two digits of the terminal number, the parts add up to 265 characters, the 0109 of
  // the header: 56 here, 200 for the name and 7 for the port and the last two fields.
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
  // A level left from earlier, so that the 0 checked below can only come from the edit.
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
  // A terminal record is so long that one edit takes a single record; a count of 2 is refused with
  // bit 0x02.
  r = run("86" "0" "0109" "02" "03" + rec);
  EXPECT_TRUE(status(r) & 0x02);
  auto page = data(run("99" "00" "86" "01"));
  // The page equals the edit except in the name, where the trailing blanks come back as the zero
  // bytes that were stored.
  EXPECT_EQ(page, "0" "0109" "01" "03" + head + stored + "2710" "3" "04");
}

TEST_F(TableCmdTest, CommonZonesFindTheLocalZone) {
  const std::string own = hex2(unitAddress());
  // Common zone 77 joins two items, each an address and a zone: 5 with 7, and this unit with 9.
  // Looking up 5 and 7 finds the common zone and returns this unit's zone in it, 9.
  run("85" "0" "000D" "0004" "01" + hex8(77) + "0" "01" "02" "05" "07" + own + "09");
  EXPECT_EQ(findCommonLocalZone(5, 7), 9);
  // A zone of this unit itself needs no common zone and is returned unchanged; a pair that is in
  // no common zone gives 0.
  EXPECT_EQ(findCommonLocalZone(unitAddress(), 4), 4);
  EXPECT_EQ(findCommonLocalZone(6, 7), 0);
  auto r = run("85" "0" "000D" "0004" "01" + hex8(78) + "0" "02" "21");
  EXPECT_TRUE(status(r) & 0x40);
}

TEST_F(TableCmdTest, ZoneDataForAnUnknownMasterStillChangesTheCounters) {
  // The two digits after the zone act on counter 0 and counter 1 in turn: 1 adds one, 2 takes one
  // away and 0 leaves the counter alone. The unknown master is reported with bit 0x40, but the
  // counting is done all the same.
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

// Text bytes as hexadecimal, padded with zero bytes to n bytes.
std::string textField(const std::string& text, size_t n) {
  // The text must not be longer than n bytes: the length of the padding is unsigned and would wrap
  // to a huge number.
  std::string s;
  for (char c : text) s += hex2(static_cast<uint8_t>(c));
  return s + std::string(2 * n - s.size(), '0');
}
std::string repeat(const std::string& part, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += part;
  return s;
}

// For each table it edits, takes a copy of the records, reads all pages, clears the table, sends
// the pages back unchanged and compares. This holds only if a page has exactly the form of an
// edit, so a field added to one must be added to the other.
TEST_F(TableCmdTest, PagesSentBackAfterAClearRestoreTheRecords) {
  const std::string t1 = "2021-04-15T16:49:54", t2 = "2030-01-02T03:04:05";
  // In a new row the number of records must reach beyond the highest record the edits write, or a
  // lost one goes unnoticed. Actions go up to 0xC350, which is 50000, hence 50001 records.
  struct Case {
    const char* name;
    std::string sub;
    std::string edit;  // after the sub-command
    int table;
    size_t records;  // compared from record 0
    size_t bytes;    // of each record, from its start (0: the whole record)
    bool item;       // the header carries an item length
    std::string more = "";  // a second edit, for a table that fills more than one page
  } cases[] = {
      {"holidays", "82", "0" "002F" "03" + holiday(7) + holiday(8) + holiday(9), T_HOL, 64, 0, false},
      {"zones", "84",
       "0" "0023" "02" "03" "0" "11" "2" "00000033" "44" "55" "6" "0077" "0088" "00000099"
       "40" "0" "21" "1" "ABCDEF01" "02" "03" "4" "0506" "0708" "00000000",
       T_ZONE, 65, 0, false},
      {"output devices", "88", "0" "0075" "02" + hex8(31) + "0" "05" "01" "02" "01" + repeat("0A", 50) + hex8(32) +
           "0" "06" "02" "03" "00" + repeat("1B", 50),
       T_OD, 4, 0, false},
      {"input devices", "89", "0" "0041" "01" + hex8(41) + "0" "05" "02" "07" "04" + repeat("12", 8) + repeat("34", 16),
       T_ID, 4, 0, false},
      {"actions", "8B", "0" "0035" "02" "00000007" "0" "0102" "03" "05" + repeat("AB", 18) + "0000C350" "0" "0001" "00" "01" +
           repeat("CD", 18),
       T_ACT, 50001, 0, false},
      {"device time patterns", "8D", "0" "0033" "01" "FA" "0" "01" "02" "03" "0405" + t1 + t2, T_DTP, 251, 0, false},
      {"time-triggered actions", "8E", "0" "0013" "02" + hex8(51) + "0" "07" "00001234" + hex8(52) + "0" "08" "0000FFFF",
       T_TAT, 4, 0, false},
      {"access time patterns", "90", "0" "000D" "02" "00" "0" "7F" "00" "01" "05A0" "80" "0" "41" "16" "00" "00F0", T_ATP,
       129, 0, false},
      {"common zones", "85", "0" "000D" "0004" "02" + hex8(77) + "0" "01" "02" "0507" "0609" + hex8(78) + "0" "02" "01" "0A0B",
       T_CZ, 4, 0, true},
      {"active system events", "8A", "0" "0011" "0008" "01" + hex8(5) + "0" "03" "0102" "02" "00000011" "00000022", T_ASE, 4,
       0, true},
      {"terminal modes", "87", "0" "0005" "0005" "02" "02" "0" "02" "1130A" "2240B" "40" "0" "01" "0010C", T_TMD, 65, 0, true},
      {"IP records", "B5", "0" "00D7" "02" + hex8(9) + "0" "02" + textField("host-a", 100) + "2712" + hex8(10) + "0" "F8" +
           textField("host-b", 100) + "2713",
       T_IP, 249, ipoff::kPort + 2, false},
      {"tags", "92", "0" "0055" "04" + tag(1, 11, 1, 5) + tag(2, 12, 1, 5) + tag(3, 13) + tag(4, 14), T_TT, 8, 0, false,
       "0" "0055" "02" + tag(5, 15) + tag(6, 16, 2, 7)},
      {"masters", "C8", "0" "00D9" "0008" "03" + master(10, 5) + master(11, 2) + master(12, 0), T_MST, 5, 0, true,
       "0" "00D9" "0008" "01" + master(13, 25)},
      {"terminals", "86",
       "0" "0109" "01" "02" "0" + hex8(0x1234) + "1" "08" "02" "00" + std::string(40, '1') + textField("term-2", 100) +
           "2710" "3" "04",
       T_TERM, 65, 136, false,
       "0" "0109" "01" "05" "0" + hex8(0x55) + "2" "09" "03" "01" + std::string(40, 'F') + textField("term-5", 100) +
           "0000" "1" "00"},
      {"long messages", "8C", "0" "0209" "02" "00000003" "0" + repeat("AB", 256) + "000000FF" "0" + repeat("5C", 256), T_LM,
       256, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string r = run(c.sub + c.edit);
    ASSERT_EQ(status(r) & 0x42, 0u);
    if (!c.more.empty()) {
      ASSERT_EQ(status(run(c.sub + c.more)) & 0x42, 0u);
    }
    const size_t size = tableInfo(c.table).recordSize;
    const size_t n = c.bytes ? c.bytes : size;
    // IP record 0's port is the host link's own: edits never write it.
    const size_t from = c.table == T_IP ? 1 : 0;
    // Joins the compared bytes of all records into one string, including unused records, so a
    // record restored in the wrong place also shows as a difference.
    auto snapshot = [&] {
      std::string s;
      for (size_t i = from; i < c.records; ++i) s.append(reinterpret_cast<const char*>(record(c.table, i)), n);
      return s;
    };
    const std::string before = snapshot();
    std::vector<std::string> pages;
    // The first request starts from the beginning and the later ones continue; a page with a count
    // of 00 marks the end and is not kept.
    for (std::string restart = "01";; restart = "00") {
      std::string page = data(run("99" "00" + c.sub + restart));
      // The count follows the flag and the 4 digits of the record length, at 5, or at 9 when 4
      // digits of item length come between.
      const size_t countAt = c.item ? 9 : 5;
      ASSERT_GE(page.size(), countAt + 2);
      if (page.substr(countAt, 2) == "00") break;
      pages.push_back(page);
      // Keeps a table whose pages never run out from looping forever.
      ASSERT_LT(pages.size(), 10u);
    }
    ASSERT_EQ(pages.size(), c.more.empty() ? 1u : 2u);
    // Clear with the table's own edit, then send the pages back.
    run(c.sub + "1" + pages[0].substr(1, c.item ? 8 : 4) + "00");
    // Makes sure the clear had an effect; otherwise the final comparison would pass without
    // anything having been restored.
    EXPECT_NE(snapshot(), before);
    for (const auto& page : pages) {
      r = run(c.sub + page);
      EXPECT_EQ(status(r) & 0x42, 0u);
    }
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(TableCmdTest, SiteAndControllerPagesAreEditsOfTheirRecord) {
  std::string site = "3" "00001111" "00002222" "00" "0033" "0044" "55" "66" + repeat("77", 31) + "8";
  site += "1" "0000" "0102030405060708" "2" "0000" "1112131415161718";  // default kind entry
  // Nine entries follow the default one, with bytes that differ per entry (0x20 + k and 0x40 + k),
  // so entries stored in the wrong order would not go unseen.
  for (int k = 0; k < 9; ++k)
    site += std::to_string(k % 4) + "0000" + repeat(hex2(static_cast<unsigned>(0x20 + k)), 8) + "1" "0000" +
            repeat(hex2(static_cast<unsigned>(0x40 + k)), 8);
  site += "02" "00000123" "00004567";
  EXPECT_EQ(status(run("80" + site)) & 0x42, 0u);
  std::string host = textField("host-a", 100);
  std::string controller = "1" "0005" "000A";
  // The four hosts share a name but have ports 10002 to 10005, which tells their places apart.
  for (int i = 0; i < 4; ++i) controller += host + hex4(static_cast<unsigned>(10002 + i));
  EXPECT_EQ(status(run("81" + controller)), 0u);
  for (auto [sub, table] : {std::pair<const char*, uint8_t*>{"80", tSITE}, {"81", tCNTR}}) {
    SCOPED_TRACE(sub);
    const size_t size = sub == std::string("80") ? tableInfo(T_SITE).recordSize : tableInfo(T_CNTR).recordSize;
    std::string before(reinterpret_cast<const char*>(table), size);
    std::string page = data(run(std::string("99" "00") + sub + "01"));
    // These two tables are single records, so they are wiped in memory, and the page alone has to
    // bring back every byte.
    std::memset(table, 0, size);
    EXPECT_EQ(status(run(sub + page)) & 0x42, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(table), size), before);
  }
  EXPECT_EQ(tSITE[328], 2);
  // The last field was sent as 8 digits, 00004567, and its value is read here as 16 bits.
  EXPECT_EQ(rd16(tSITE + 344), 0x4567);
}

TEST_F(TableCmdTest, BadRecordsGetTheirStatusAndKeepWhatCameBefore) {
  // Fills up a zone record: 2 digits of number, the flag and 32 zeros are 35 characters, or 0x23.
  // That row therefore fails because of its number 0x41 and not because the line is short.
  const std::string zeros32(32, '0');
  struct Case {
    std::string request;  // sub-command and data
    unsigned status;      // bits that must be set
  } cases[] = {
      // short lines
      {"82" "0" "002", 0x02},
      {"82" "0" "002F" "01" + holiday(5).substr(0, 30), 0x02},
      {"84" "0" "0023" "01" "03" "0" "11", 0x02},
      {"85" "0" "000D" "0004" "01" + hex8(7) + "0" "01" "02" "05", 0x02},
      {"86" "0" "0109" "01" "03" "0" "0000", 0x02},
      {"87" "0" "0005" "0005" "01" "02" "0" "02" "113", 0x02},
      {"8F" "0" "0052" "0009" "01" + hex8(3) + "0" "0" "05", 0x02},
      {"92" "0" "0055" "01" + tag(9, 99).substr(0, 40), 0x02},
      {"C8" "0" "00D9" "0008" "01" + master(20, 2).substr(0, 100), 0x02},
      {"B5" "0" "00D7" "01" + hex8(9) + "0" "02" "4142", 0x02},
      {"80" "3" "0000", 0x02},
      {"99" "00" "82", 0x02},
      {"A2" "05" "11", 0x02},
      {"AF" + hex8(1) + "0101", 0x02},
      {"C9" "00" "00", 0x02},
      // counts above the limit
      {"82" "0" "002F" "13", 0x02},
      {"86" "0" "0109" "02", 0x02},
      {"92" "0" "0055" "05", 0x02},
      {"C8" "0" "00D9" "0008" "04", 0x02},
      {"B5" "0" "00D7" "06", 0x02},
      {"85" "0" "000D" "0004" "09", 0x02},
      // keys and numbers out of range
      {"83" "0" "000B" "01" "41" "0" "01" "02" "3" "04" "5", 0x40},
      {"84" "0" "0023" "01" "41" "0" + zeros32, 0x40},
      {"8B" "0" "0035" "01" "0000C351" "0" + std::string(44, '0'), 0x40},
      {"8D" "0" "0033" "01" "FB" "0" + std::string(48, '0'), 0x40},
      {"8F" "0" "0052" "0009" "01" "00002710" "0", 0x40},
      {"90" "0" "000D" "01" "81" "0" "0000000000", 0x40},
      {"89" "0" "0041" "01" + hex8(41) + "0" "41" "02" "07" "04" + std::string(48, '0'), 0x40},
      {"86" "0" "0109" "01" "41" "0", 0x40},
      {"87" "0" "0005" "0005" "01" "41" "0" "00", 0x40},
      {"87" "0" "0005" "0005" "01" "02" "0" "09", 0x40},
      {"85" "0" "000D" "0004" "01" + hex8(7) + "0" "01" "21", 0x40},
      {"8A" "0" "0011" "0008" "01" + hex8(5) + "0" "03" "0102" "1A", 0x40},
      {"8F" "0" "0052" "0009" "01" + hex8(3) + "0" "0" "05" "01" + kTime1 + kTime2 + hex8(7) + std::string(16, '0') + "0B",
       0x40},
      {"C8" "0" "00D9" "0008" "01" + master(21, 26), 0x40},
      {"B5" "0" "00D7" "01" + hex8(9) + "0" "F9" + std::string(204, '0'), 0x40},
      {"A2" "41" "11" + hex8(1), 0x40},
      {"AA" "41" "11" + hex8(1), 0x40},
      {"AF" + hex8(4242) + "0101" "0102" "00", 0x40},
      {"99" "00" "77" "01", 0x02},
  };
  for (const auto& c : cases) {
    std::string r = run(c.request);
    // Only the expected bits are compared, since a reply may carry other status bits as well.
    EXPECT_EQ(status(r) & c.status, c.status) << c.request;
  }
  // The records before a refused one stay; the refused one changes nothing.
  run("89" "0" "0041" "01" + hex8(40) + "0" "05" "02" "07" "04" + std::string(48, '0'));
  // Both records name device 40. The first changes its byte 8 from 5 to 6, and the second is
  // refused for the value 0x41, so 6 must remain.
  std::string r = run("89" "0" "0041" "02" + hex8(40) + "0" "06" "02" "07" "04" + std::string(48, '0') + hex8(40) + "0" "41" +
                      "02" "07" "04" + std::string(48, '0'));
  EXPECT_TRUE(status(r) & 0x40);
  // The search takes the size of one record and of the whole table in bytes, but its result is
  // used as a record number.
  int64_t at = searchId(40, tID, tableInfo(T_ID).recordSize, tableInfo(T_ID).recordSize * tableInfo(T_ID).records);
  ASSERT_GE(at, 0);
  EXPECT_EQ(record(T_ID, static_cast<size_t>(at))[8], 6);
  // Text that is no hexadecimal never reads past the line, whatever the host link makes of it.
  for (std::string junk : {"82" "0" "002F" "01" "ZZZZZZZZ" "0", "92" "0" "0055" "01" "GGGG", "99" "XX" "8F" "01"}) {
    // Uses exchange directly because run would count a missing reply as a failure, and here
    // silence is allowed. If a reply does come, it must be long enough to hold a status.
    auto reply = exchange(test::request(nextId_++, "C7" + junk));
    if (reply) {
      EXPECT_NE(status(*reply), 0xFFFFu) << junk;
    }
  }
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
