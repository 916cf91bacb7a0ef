// The access decision of the controller role, its zones and log scans, the
// raised-event queue, device time patterns and terminal input reports.
#include <csignal>
#include <cstring>
#include <vector>

#include "brevane/bytes.h"
#include "brevane/xmAction.h"
#include "brevane/xmArming.h"
#include "brevane/xmAux.h"
#include "brevane/xmInput.h"
#include "brevane/xmOffline.h"
#include "brevane/xmPoll.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTables.h"
#include "brevane/xmTermInput.h"
#include "brevane/xmTrans.h"
#include "brevane/xmValid.h"
#include "brevane/xmZone.h"
#include "fixture.h"
#include "records.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

// Holder ids and tag numbers. SetUp ties kTagT to holder kM; tests that need a second person add
// kH2 with kTag2 themselves.
constexpr uint64_t kM = 0x1001, kH2 = 0x1002;
constexpr uint32_t kTagT = 0x12345678, kTag2 = 0x22334455;

// Fixture with the smallest setup that grants: terminal 1 enters location 1, whose inner zone is
// 2, and one holder of group 1 carries one tag. Tests change single bytes of these records and
// then present a tag, so a result can be traced to the byte that was changed.
class AccessTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    startStateFiles();
    setStoredMode(1);
    // The clock is set to a fixed moment so that patterns, holidays and time windows give the same
    // result on any day the tests run.
    longSeconds = dateToSeconds(2021, 4, 14, 12, 0, 0);  // a Wednesday
    // Site format 3: number mask of all ones.
    std::memset(tSITE + 62 + 9 * 3, 0xFF, 8);
    // Location 1 with inner zone 2, zone 2 hard anti-passback.
    location(1)[3] = 2;
    zone(2)[0] = 1;
    // With hard anti-passback on, a second entry by the same holder is refused with 23. Tests that
    // present the same tag repeatedly for another reason set this byte to 0 first.
    zone(2)[2] = 2;
    terminal(1, 1, 0);
    // Bits 0 to 6 are the weekdays, and 1440 minutes from 00:00 cover the whole day. Bit 7, the
    // holiday bit, stays clear, which the holiday test relies on.
    atp(1, 0x7F, 0, 0, 1440);
    group(1, 0x03, 1);
    master(0, kM, 1);
    tag(0, 0xA001, kTagT, kM);
    initialiseValidation();
    initialiseActions();
    clearRaisedEvents();
  }

  uint8_t* location(int l) { return record(T_LOC, static_cast<size_t>(l)); }
  uint8_t* zone(int z) { return record(T_ZONE, static_cast<size_t>(z)); }
  void terminal(int t, int location, int direction) {
    test::writeTerminal(t, location, direction);
  }
  void atp(int n, uint8_t days, uint8_t hour, uint8_t minute, uint16_t duration) {
    uint8_t* P = record(T_ATP, static_cast<size_t>(n));
    P[0] = days;
    P[1] = hour;
    P[2] = minute;
    wr16(P + 4, duration);
  }
  // The 64-bit word at offset 26 has one bit per location, lowest bit first, so the value 1 admits
  // the group to location 1 and nowhere else.
  uint8_t* group(int g, uint8_t flags, uint8_t atpNo) {
    uint8_t* G = record(T_TAGT, static_cast<size_t>(g));
    G[0] = 0;
    G[1] = atpNo;
    G[2] = flags;
    wr64(G + 26, 1);  // location 1
    return G;
  }
  // Writes a holder record and enters it in the sorted index. The search supplies the position at
  // which the id belongs, and the insert must use that position before anything else is added. The
  // result in found is not looked at, so add an id only once. The neutral flag is cleared so that
  // anti-passback judges the holder from the first presentation.
  uint8_t* master(int rec, uint64_t id, uint16_t g) {
    uint8_t* M = record(T_MST, static_cast<size_t>(rec));
    wr64(M, id);
    wr16(M + 18, g);
    int64_t pos = 0, found = 0;
    searchMasterTable(id, &pos, &found);
    insertMasterIndex(pos, rec);
    setApbNeutral(rec, 0);
    return M;
  }
  // Writes a tag record and its index entry. The 9-byte search key has the number in bytes 0 to 3,
  // zeros in 4 to 7 and the kind in byte 8, the same layout as bytes 8 to 16 of the record. Offset
  // 40 links the tag to its holder by id, not by record number.
  uint8_t* tag(int rec, uint64_t id, uint32_t number, uint64_t holder, uint8_t kind = 3) {
    uint8_t* T = record(T_TT, static_cast<size_t>(rec));
    wr64(T, id);
    wr32(T + 8, number);
    T[16] = kind;
    wr64(T + 40, holder);
    uint8_t key[9] = {0};
    wr32(key, number);
    key[8] = kind;
    int64_t pos = 0, found = 0;
    searchTagTable(key, &pos, &found);
    insertTagIndex(pos, rec);
    return T;
  }

  // Presents a tag (code 03 with four data bytes) at terminal t.
  std::vector<uint16_t> present(uint8_t t, uint32_t number, uint8_t code = 3, uint16_t pin = 0) {
    uint8_t r[kTransRecord] = {0};
    r[tro::kCode] = code;
    wr16(r + tro::kPinValue, pin);
    wr32(r + tro::kData, number);
    // The low four bits of the code are the kind, so 0x03 (tag alone) and 0x13 (tag with PIN) both
    // look up a tag of kind 3.
    r[tro::kKind] = code & 0x0F;
    return run(t, r);
  }
  // Sends one record through the controller and returns the codes of the stored events in the
  // order they were raised. The list is cleared first, so a result never includes events of an
  // earlier call. Events left in the queue do not show here until checkRaisedEvents runs.
  std::vector<uint16_t> run(uint8_t t, uint8_t* r) {
    clearRaisedEvents();
    processTransactionRecord(t, r);
    std::vector<uint16_t> codes;
    for (const auto& e : raisedEvents())
      if (e.store) codes.push_back(e.code);
    return codes;
  }
  // The newest stored record.
  const uint8_t* newest(int back = 0) {
    // The head is the slot after the newest record, so the walk steps back once for back = 0 and
    // twice for back = 1. From slot 0 it wraps to kTransSlots - 1.
    int64_t h = cvGet(cvoff::kTransHead);
    for (int i = 0; i <= back; ++i) h = h == 0 ? kTransSlots - 1 : h - 1;
    return tTRA + static_cast<size_t>(h) * kTransSize;
  }
  // Stores a 746 event that sets the present count of a group. The group goes in at offset 48 and
  // the count at 50; in the stored record they are read back at 116 and 118.
  void raiseGroupCount(uint16_t g, uint16_t count) {
    uint8_t info[kTransRecord] = {0};
    info[1] = 0x40;
    wr16(info + 48, g);
    wr16(info + 50, count);
    raiseEvent(0, 746, 1, info);
  }
};

using Codes = std::vector<uint16_t>;

// The first entry puts the holder inside zone 2, so the second presentation at the same entry
// terminal is refused, and the refusal must leave the occupant count at 1.
TEST_F(AccessTest, GrantStoresAccessRecordThenHardAntiPassbackRefusesReentry) {
  EXPECT_EQ(present(1, kTagT), Codes{1});
  const uint8_t* R = newest();
  EXPECT_EQ(rd16(R + 24), 1);
  EXPECT_EQ(R[0], 0x13);  // access record, kind 3
  EXPECT_EQ(rd64(R + 32), kM);
  EXPECT_EQ(rd32(R + 40), kTagT);
  EXPECT_EQ(zoneCountInside[2].occupants, 1);
  EXPECT_EQ(zoneCountInside[2].groupHolders, 0);
  // Zone z is bit z - 1 of the holder's word, so zone 2 is 0x2.
  EXPECT_EQ(rd64(record(T_ZBM, 0)) & 0x2, 0x2u);  // inside zone 2
  EXPECT_EQ(present(1, kTagT), Codes{23});          // entry violation
  EXPECT_EQ(zoneCountInside[2].occupants, 1);
}

// Byte 16 of the holder record is a set of flags. The second value replaces the first instead of
// being added to it, so each refusal code is tied to one bit.
TEST_F(AccessTest, UnknownTagAndBarredHolder) {
  EXPECT_EQ(present(1, 0x99), Codes{38});
  record(T_MST, 0)[16] = 0x01;
  EXPECT_EQ(present(1, kTagT), Codes{17});
  record(T_MST, 0)[16] = 0x04;
  EXPECT_EQ(present(1, kTagT), Codes{19});
}

// Numbers that point past a table must end in a refusal, not in a read beyond it: group 10001
// gives 13 and pattern 200 gives 15.
TEST_F(AccessTest, GroupNumbersBeyondTheTableAndPatternsBeyondTheRecordsNeverGrant) {
  wr16(record(T_MST, 0) + 18, 10001);
  EXPECT_EQ(present(1, kTagT), Codes{13});
  wr16(record(T_MST, 0) + 18, 1);
  record(T_TAGT, 1)[1] = 200;  // atpNo 200: no such record
  EXPECT_EQ(present(1, kTagT), Codes{15});
}

// Gives the holder the PIN 4321. Tests present code 0x13, which carries a PIN along with the tag.
class PinTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    zone(2)[2] = 0;  // no anti-passback: every check from a fresh state
    wr16(tSITE + 24, 60);
    wr16(record(T_MST, 0) + 8, 4321);
  }
};

// A PIN one above or one below the stored 4321 counts as duress: the door is granted as usual and
// event 11 follows the grant. The exact PIN gives the grant alone.
TEST_F(PinTest, DuressPinGrantsAndRaisesDuress) {
  EXPECT_EQ(present(1, kTagT, 0x13, 4322), (Codes{1, 11}));
  EXPECT_EQ(present(1, kTagT, 0x13, 4320), (Codes{1, 11}));
  EXPECT_EQ(present(1, kTagT, 0x13, 4321), Codes{1});
}

// A stored PIN of 0 means that the holder has none. A PIN presentation is then refused with 48,
// the same code as for a wrong PIN.
TEST_F(PinTest, HolderWithoutPinIsRefused) {
  wr16(record(T_MST, 0) + 8, 0);
  EXPECT_EQ(present(1, kTagT, 0x13, 1234), Codes{48});
}

// The fifth try has the right PIN and still gets 48, which shows that the lockout is in force and
// not merely another mismatch. Moving the clock on by 120 seconds is enough to end it.
TEST_F(PinTest, FourWrongPinsLockOutUntilTheWindowPasses) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(present(1, kTagT, 0x13, 1), Codes{48}) << i;
  EXPECT_EQ(present(1, kTagT, 0x13, 4321), Codes{48});
  longSeconds = longSeconds + 120;
  EXPECT_EQ(present(1, kTagT, 0x13, 4321), Codes{1});
}

// The wrong PIN after the grant would be the fourth in all. The right PIN is still accepted after
// it, so the grant must have reset the count.
TEST_F(PinTest, ThreeWrongPinsDoNotLockAndAGrantEndsTheCount) {
  for (int i = 0; i < 3; ++i) present(1, kTagT, 0x13, 1);
  EXPECT_EQ(present(1, kTagT, 0x13, 4321), Codes{1});
  present(1, kTagT, 0x13, 1);
  EXPECT_EQ(present(1, kTagT, 0x13, 4321), Codes{1});
}

// The group limit at offset 74 is 1, and the count starts from a stored 0. The first entry raises
// it to 1, the second holder is refused with 725, and the exit stores 0. Had the refused holder
// been counted, the exit would leave 1.
TEST_F(AccessTest, GroupCountLimit) {
  wr16(record(T_TAGT, 1) + 74, 1);
  raiseGroupCount(1, 0);
  master(1, kH2, 1);
  tag(1, 0xA002, kTag2, kH2);
  terminal(2, 1, 1);  // exit terminal of location 1

  EXPECT_EQ(present(1, kTagT), (Codes{748, 1}));
  // The count event is stored ahead of the grant, so it is one record back from the newest.
  EXPECT_EQ(newest(1)[116] << 8 | newest(1)[117], 1);  // group 0001
  EXPECT_EQ(newest(1)[118] << 8 | newest(1)[119], 1);  // count 0001
  EXPECT_EQ(present(1, kTag2), (Codes{748, 725}));
  EXPECT_EQ(present(2, kTagT), (Codes{749, 2}));
  EXPECT_EQ(newest(1)[118] << 8 | newest(1)[119], 0);
  // Starts at 99 so that the 0 checked below must have been written by the search through the
  // stored records.
  uint16_t c = 99;
  EXPECT_EQ(searchTagGrpCountTrans(1, &c), 1);
  EXPECT_EQ(c, 0);
}

// A holder who waits for a second one gets 716 and is not yet counted into the zone. When the
// second holder arrives 10 seconds later, both are granted in one call, hence two codes 1 and two
// occupants.
TEST_F(AccessTest, TwoHoldersRequired) {
  location(1)[2] = 2;
  master(1, kH2, 1);
  tag(1, 0xA002, kTag2, kH2);
  EXPECT_EQ(present(1, kTagT), Codes{716});
  EXPECT_EQ(zoneCountInside[2].occupants, 0);
  EXPECT_EQ(present(1, kTagT), Codes{716});  // the same holder counts once
  longSeconds = longSeconds + 10;
  EXPECT_EQ(present(1, kTag2), (Codes{1, 1}));
  EXPECT_EQ(zoneCountInside[2].occupants, 2);
}

// At 41 seconds the first presentation has lapsed, so the second holder is not paired with it and
// gets 716 as a first holder would.
TEST_F(AccessTest, TwoHoldersMoreThanFortySecondsApartBothWait) {
  location(1)[2] = 2;
  master(1, kH2, 1);
  tag(1, 0xA002, kTag2, kH2);
  EXPECT_EQ(present(1, kTagT), Codes{716});
  longSeconds = longSeconds + 41;
  EXPECT_EQ(present(1, kTag2), Codes{716});
}

// 22:00 plus 240 minutes ends on Sunday at 02:00. The start minute is inside the pattern and the
// end minute is not: 01:00 grants, 02:00 gives 15, and Saturday 21:59 is still outside.
TEST_F(AccessTest, AccessTimePatternRunsPastTheEndOfTheWeek) {
  atp(2, 0x40, 22, 0, 240);  // Saturday 22:00 for 4 hours
  record(T_TAGT, 1)[1] = 2;
  // Without this the second presentation could be refused by anti-passback, and the pattern would
  // not be what decides.
  zone(2)[2] = 0;
  longSeconds = dateToSeconds(2021, 4, 18, 1, 0, 0);  // Sunday 01:00
  EXPECT_EQ(present(1, kTagT), Codes{1});
  longSeconds = dateToSeconds(2021, 4, 18, 2, 0, 0);
  EXPECT_EQ(present(1, kTagT), Codes{15});
  longSeconds = dateToSeconds(2021, 4, 17, 21, 59, 0);
  EXPECT_EQ(accessTimePatternValid(2), 0);
  longSeconds = dateToSeconds(2021, 4, 17, 22, 0, 0);
  EXPECT_EQ(accessTimePatternValid(2), 1);
}

// The holiday runs from an hour before to an hour after the present time. During it the weekday
// bits do not count: 0x7F fails although Wednesday is set, while 0x80 alone passes.
TEST_F(AccessTest, HolidayNeedsTheHolidayBit) {
  uint8_t* H = record(T_HOL, 0);
  wr64(H, 1);
  wr64(H + 8, static_cast<uint64_t>(longSeconds - 3600));
  wr64(H + 16, static_cast<uint64_t>(longSeconds + 3600));
  EXPECT_EQ(accessTimePatternValid(1), 0);
  record(T_ATP, 1)[0] = 0x80;
  EXPECT_EQ(accessTimePatternValid(1), 1);
}

// Each refusal is cleared or overridden before the next is tried. Lockdown is left again before
// the scanner is inhibited, since otherwise 40 could hide 44.
TEST_F(AccessTest, LockdownModeAndInhibitedScannerRefuse) {
  goTermMode(1, 1, 10);
  EXPECT_EQ(present(1, kTagT), Codes{40});
  goTermMode(1, 0, 10);
  setScannerInhibited(1, 1);
  EXPECT_EQ(present(1, kTagT), Codes{44});
  wr16(record(T_TT, 0) + 18, 0x0200);  // bypasses the terminal checks, then 675
  EXPECT_EQ(present(1, kTagT), Codes{675});
}

// The outcome moves with the clock and the visitor record. With neither a record nor a recent
// grant the code is 34; a visit whose end time has passed gives 21; an end time of 0 leaves the
// visit open. The escorted holder is then admitted with 9 at 19 seconds after the other holder's
// grant, and refused with 34 at 44 seconds.
TEST_F(AccessTest, EscortedHolderNeedsVisitorRecordAndRecentGrant) {
  master(1, kH2, 1)[16] = 0x20;
  tag(1, 0xA002, kTag2, kH2);
  zone(2)[2] = 0;
  EXPECT_EQ(present(1, kTag2), Codes{34});
  uint8_t* V = record(T_VFM, 0);
  wr64(V + 8, kH2);
  wr64(V + 24, static_cast<uint64_t>(longSeconds - 10));  // ended
  EXPECT_EQ(present(1, kTag2), Codes{21});
  wr64(V + 24, 0);
  EXPECT_EQ(present(1, kTagT), Codes{1});
  longSeconds = longSeconds + 19;
  EXPECT_EQ(present(1, kTag2), Codes{9});
  longSeconds = longSeconds + 25;
  EXPECT_EQ(present(1, kTag2), Codes{34});
}

// The holder has never entered, so the exit gives 24. The neutral flag forgives one such exit with
// code 4 and is used up by it.
TEST_F(AccessTest, ExitWithoutEntryIsAnExitViolationUnlessNeutral) {
  terminal(2, 1, 1);
  EXPECT_EQ(present(2, kTagT), Codes{24});
  setApbNeutral(0, 1);
  EXPECT_EQ(present(2, kTagT), Codes{4});  // forgiven exit
  EXPECT_EQ(apbNeutralSet(0), 0);
}

TEST_F(AccessTest, OccupancyLimit) {
  wr64(zone(2) + 24, 1);
  zone(2)[2] = 0;
  // The full-zone event is 367 plus the zone number, here 369, and is stored ahead of the grant
  // that fills the zone.
  EXPECT_EQ(present(1, kTagT), (Codes{367 + 2, 1}));  // full after this one
  EXPECT_EQ(present(1, kTagT), Codes{29});
}

// The lockout uses code 23 even though anti-passback is off. At 60 seconds after the grant the 5
// minutes are still running; at 360 seconds they are over.
TEST_F(AccessTest, TimedEntryLockout) {
  zone(2)[2] = 0;
  wr16(zone(2) + 22, 5);  // 5 minutes
  EXPECT_EQ(present(1, kTagT), Codes{1});
  longSeconds = longSeconds + 60;
  EXPECT_EQ(present(1, kTagT), Codes{23});
  longSeconds = longSeconds + 300;
  EXPECT_EQ(present(1, kTagT), Codes{1});
}

// Flags 0x07 give the right to arm, and 0x0F adds the right to disarm. The zone must be an alarm
// zone as well: with its flag cleared, even 0x0F yields no right.
TEST_F(AccessTest, ArmingRightsOfAnOpenEndedGroup) {
  zone(2)[18] = 0x04;  // alarm zone
  record(T_TAGT, 1)[2] = 0x07;
  EXPECT_EQ(armDisarmLocalZoneAllowed(0, 2, 1), kMayArm);
  record(T_TAGT, 1)[2] = 0x0F;
  EXPECT_EQ(armDisarmLocalZoneAllowed(0, 2, 0), kMayArm | kMayDisarm);
  zone(2)[18] = 0;
  EXPECT_EQ(armDisarmLocalZoneAllowed(0, 2, 0), 0);
}

TEST_F(AccessTest, StatusCodes) {
  uint8_t r[kTransRecord] = {0};
  const struct {
    uint8_t code;
    uint8_t data0;
    Codes want;
  } cases[] = {{0x40, 0, {133}}, {0x41, 0, {134}}, {0x43, 0, {137}}, {0x44, 0, {674}}, {0x45, 3, {773}},
               {0x48, 0, {801}}, {0x49, 0, {135}}, {0x4A, 0, {136}}, {0x46, 0, {}},    {0x4B, 0, {}}};
  for (const auto& c : cases) {
    // Every case starts from a blank record, so no data byte of one case reaches the next.
    std::memset(r, 0, sizeof r);
    r[tro::kCode] = c.code;
    r[tro::kData] = c.data0;
    // The cast makes a failure message show the code as a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(run(1, r), c.want) << int(c.code);
  }
}

// Sixteen events go into the queue. Codes 700 to 714 fill its 15 slots in order, and 715 is lost.
// The second pass finds nothing, so the first one must have emptied the queue.
TEST(RaisedEvents, FifteenSlotsThenDropped) {
  clearRaisedEvents();
  initialiseValidation();
  for (int i = 0; i < 16; ++i) insertRaisedEvent(1, static_cast<uint16_t>(700 + i));
  checkRaisedEvents();
  ASSERT_EQ(raisedEvents().size(), 15u);
  EXPECT_EQ(raisedEvents().front().code, 700);
  EXPECT_EQ(raisedEvents().back().code, 714);
  clearRaisedEvents();
  checkRaisedEvents();
  EXPECT_TRUE(raisedEvents().empty());
}

// The result is made of two bits: 1 for the start minute and 2 for a running pattern. Zero
// duration gives 1 at 12:30 and 0 a minute later; with 10 minutes the start gives 3 and 12:35
// gives 2. Pattern 0 needs no record and gives 3.
TEST_F(AccessTest, DeviceTimePatternOfZeroDurationTriggersOnlyAtItsStartMinute) {
  uint8_t* P = record(T_DTP, 5);
  P[0] = 0x7F;
  P[1] = 12;
  P[2] = 30;
  longSeconds = dateToSeconds(2021, 4, 14, 12, 30, 0);
  EXPECT_EQ(deviceTimePatternValid(5), 1);
  longSeconds = dateToSeconds(2021, 4, 14, 12, 31, 0);
  EXPECT_EQ(deviceTimePatternValid(5), 0);
  wr16(P + 4, 10);
  longSeconds = dateToSeconds(2021, 4, 14, 12, 30, 0);
  EXPECT_EQ(deviceTimePatternValid(5), 3);
  longSeconds = dateToSeconds(2021, 4, 14, 12, 35, 0);
  EXPECT_EQ(deviceTimePatternValid(5), 2);
  EXPECT_EQ(deviceTimePatternValid(0), 3);
}

class InputTest : public AccessTest {
 protected:
  uint8_t* device(int i, uint8_t function, uint8_t activeState) {
    uint8_t* D = record(T_ID, static_cast<size_t>(i));
    wr64(D, static_cast<uint64_t>(i + 1));
    D[8] = 1;
    D[9] = 2;
    // The input number is derived from the hardware type of terminal 1, so the device answers to
    // bit 0 of the mask and state bytes in a report.
    D[10] = static_cast<uint8_t>(getInputNumber(record(T_TERM, 1)[kTermHardwareType], 0, 1));
    D[11] = function;
    D[20] = activeState;
    return D;
  }
  // Builds an input report with code 0x42. The mask tells which inputs the report covers and
  // states holds their levels, one bit each; the default mask covers input 1 only.
  Codes report(uint8_t states, uint8_t door2, uint8_t door3, uint8_t mask = 1) {
    uint8_t r[kTransRecord] = {0};
    r[tro::kCode] = 0x42;
    r[tro::kData + 1] = mask;
    r[tro::kData + 2] = door2;
    r[tro::kData + 3] = door3;
    r[tro::kData + 4] = states;
    return run(1, r);
  }
};

// With the input at the device's active state 0, the two door bytes choose the code. With the
// input at 1 the same door bytes as in the first case give 69 instead of 190.
TEST_F(InputTest, DoorContactCodes) {
  device(0, 3, 0);
  EXPECT_EQ(report(0, 1, 1), Codes{190});  // forced open
  EXPECT_EQ(report(0, 0, 1), Codes{158});  // held open
  EXPECT_EQ(report(0, 0, 0), Codes{174});  // closed
  EXPECT_EQ(report(0, 1, 0), Codes{206});
  EXPECT_EQ(report(1, 1, 1), Codes{69});
}

// The lookup must not stop at the first device found: both records name the same input, so the
// event comes twice.
TEST_F(InputTest, TwoDevicesOnOneInputBothAct) {
  device(0, 3, 0);
  device(1, 3, 0);
  EXPECT_EQ(report(0, 0, 0), (Codes{174, 174}));
}

// The inhibit takes effect during the report, but its event is only queued. clearRaisedEvents
// empties the list of raised events and leaves the queue alone, so what follows checkRaisedEvents
// comes from the queue.
TEST_F(InputTest, ScannerInhibitQueuesOnEveryReport) {
  uint8_t* D = device(0, 4, 1);
  D[21] = 1;
  report(1, 0, 0);
  EXPECT_EQ(scannerInhibited(1), 1);
  clearRaisedEvents();
  checkRaisedEvents();
  ASSERT_EQ(raisedEvents().size(), 1u);
  EXPECT_EQ(raisedEvents()[0].code, 714);
  report(0, 0, 0);
  EXPECT_EQ(scannerInhibited(1), 0);
  clearRaisedEvents();
  checkRaisedEvents();
  ASSERT_EQ(raisedEvents().size(), 1u);
  EXPECT_EQ(raisedEvents()[0].code, 715);
}

TEST_F(InputTest, ExitRequestInLockdownRaisesNothing) {
  device(0, 2, 0);
  EXPECT_EQ(report(0, 0, 0), Codes{142});
  goTermMode(1, 1, 10);
  EXPECT_EQ(report(0, 0, 0), Codes{});
}

// Two bits, one from each state byte, select one of four codes. The record is built here because
// report() does not set the second state byte.
TEST_F(InputTest, SupervisedInputPatterns) {
  device(0, 5, 3);
  uint8_t r[kTransRecord] = {0};
  const struct {
    uint8_t state, second;
    uint16_t want;
  } cases[] = {{0, 0, 680}, {1, 0, 754}, {0, 1, 222}, {1, 1, 696}};
  for (const auto& c : cases) {
    std::memset(r, 0, sizeof r);
    r[tro::kCode] = 0x42;
    r[tro::kData + 1] = 1;
    r[tro::kData + 4] = c.state;
    r[tro::kData + 5] = c.second;
    EXPECT_EQ(run(1, r), Codes{c.want});
  }
}

TEST_F(InputTest, LockdownSwitchMovesEveryTerminal) {
  device(0, 12, 1);
  EXPECT_EQ(report(1, 0, 0), Codes{752});
  EXPECT_EQ(currentMode[1], 10);
  EXPECT_EQ(report(0, 0, 0), Codes{753});
  EXPECT_EQ(currentMode[1], 0);
}

// Two separate reasons for silence: a function number that is not known, and a valid device whose
// input is missing from the mask.
TEST_F(InputTest, UnknownFunctionAndEmptyMaskDoNothing) {
  device(0, 99, 0);
  EXPECT_EQ(report(0, 0, 0), Codes{});
  device(0, 3, 0);
  EXPECT_EQ(report(0, 0, 0, 0), Codes{});
}

// Prepares zone 2 for arming, with the ready input on bit 0 and the armed-state input on bit 1 of
// a report. Requests come from the fixture's tag, so its group flags decide the right to arm or
// disarm.
class ArmingTest : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    zone(2)[2] = 0;
    zone(2)[18] = 0x04;                  // alarm zone
    record(T_TAGT, 1)[2] = 0x0F;         // may arm and disarm, open-ended
    wr16(tSITE + 26, 5);                 // arming delay 5 s
    tSITE[28] = 10;                      // wait-armed time
    ready_ = device(0, 14, 1);           // ready input
    armedInput_ = device(1, 13, 1);      // armed-state input
    // device() assigns input 1 to every device, so this one has to be moved to input 2; otherwise
    // both functions would follow the same bit.
    armedInput_[10] = static_cast<uint8_t>(getInputNumber(0, 0, 2));
  }
  void inputs(uint8_t states, uint8_t mask = 3) {
    uint8_t r[kTransRecord] = {0};
    r[tro::kCode] = 0x42;
    r[tro::kData + 1] = mask;
    r[tro::kData + 4] = states;
    run(1, r);
  }
  // Presents the fixture's tag with an extended code: 1 asks for arming and 5 for disarming.
  Codes armRequest(uint8_t ext) {
    uint8_t r[kTransRecord] = {0};
    r[tro::kCode] = 0x03;
    r[tro::kExtCode] = ext;
    wr32(r + tro::kData, kTagT);
    r[tro::kKind] = 3;
    return run(1, r);
  }
  // Steps the tick by whole seconds, running the arming check for every zone.
  Codes stepSeconds(int n) {
    // Events are gathered over the whole span, so a result covers all n seconds. A hundred timer
    // ticks make one second, and each second is followed by 64 calls of checkArming, one for each
    // zone.
    clearRaisedEvents();
    for (int s = 0; s < n; ++s) {
      for (int i = 0; i < 100; ++i) timerHandler(SIGALRM);
      for (int z = 0; z < 64; ++z) checkArming();
    }
    Codes codes;
    for (const auto& e : raisedEvents()) codes.push_back(e.code);
    return codes;
  }
  uint8_t* ready_ = nullptr;
  uint8_t* armedInput_ = nullptr;
};

// The request itself raises nothing and starts the 5-second delay. When that ends, 780 is raised
// and the wait for feedback begins. The armed-state input turns active within the wait, so 10
// seconds later the zone is armed with 777, and terminal 1 is in mode 11, where a tag gets 789.
TEST_F(ArmingTest, ArmsAfterTheDelayAndTheArmedFeedback) {
  inputs(0x01);  // ready active, armed-state inactive
  EXPECT_EQ(getLocalAlarmZoneState(2), kReadyInput | kReady | kArmedInput);
  EXPECT_EQ(armRequest(1), Codes{});
  EXPECT_EQ(armTimer[2].armingDelay, 5);
  EXPECT_EQ(stepSeconds(5), Codes{780});
  EXPECT_GT(armTimer[2].waitArmed, 0);
  // The mask 0x02 limits the report to the armed-state input, so the ready input is not reported
  // again.
  inputs(0x03, 0x02);  // armed-state active while the wait runs: no 781
  EXPECT_EQ(stepSeconds(10), Codes{777});
  EXPECT_EQ(currentModeEntry(1).modeNumber, 11);
  EXPECT_EQ(present(1, kTagT), Codes{789});  // armed mode
}

TEST_F(ArmingTest, NoArmedFeedbackGives778) {
  inputs(0x01);
  armRequest(1);
  EXPECT_EQ(stepSeconds(5), Codes{780});
  EXPECT_EQ(stepSeconds(10), Codes{778});
}

// The right is judged before readiness: the zone is still not ready when the right is removed, yet
// the code changes from 776 to 774. Lockdown refuses with 774 even when the right is restored.
TEST_F(ArmingTest, NotReadyAndRefusals) {
  inputs(0x00);
  EXPECT_EQ(armRequest(1), Codes{776});
  record(T_TAGT, 1)[2] = 0x03;  // no arming right
  EXPECT_EQ(armRequest(1), Codes{774});
  EXPECT_EQ(armRequest(5), Codes{782});
  goTermMode(1, 1, 10);
  record(T_TAGT, 1)[2] = 0x0F;
  EXPECT_EQ(armRequest(1), Codes{774});
}

// The disarm arrives while the delay is still running. It is accepted with 783, and the pending
// arming then ends with 778 and a cleared timer.
TEST_F(ArmingTest, DisarmWhenNotArmedCancelsTheArming) {
  inputs(0x01);
  armRequest(1);
  EXPECT_EQ(armRequest(5), (Codes{783, 778}));
  EXPECT_EQ(armTimer[2].armingDelay, 0);
}

TEST_F(ArmingTest, ArmedStateInputOutsideTheWaitRaises781) {
  inputs(0x03);
  EXPECT_EQ(raisedEvents().back().code, 781);
}

class ActionTest : public AccessTest {
 protected:
  uint8_t* action(uint16_t n, uint16_t word, uint8_t kind, std::vector<uint8_t> params) {
    return test::writeAction(n, word, kind, params);
  }
  // Runs one pass over the queue and returns only what that pass raised. Events stay queued until
  // such a pass, so this shows the delayed effects of actions.
  Codes drain() {
    clearRaisedEvents();
    checkRaisedEvents();
    Codes c;
    for (const auto& e : raisedEvents()) c.push_back(e.code);
    return c;
  }
};

TEST_F(ActionTest, RaisedEventActionQueuesItsCodeForTheNextPass) {
  // The parameters are the terminal followed by the event code, high byte first: 0x02BC is 700.
  action(5, 0x0100, 7, {3, 0x02, 0xBC});  // event 700 for terminal 3
  EXPECT_EQ(goAction(5, 1), 1);
  ASSERT_EQ(drain(), Codes{700});
  EXPECT_EQ(raisedEvents()[0].terminal, 3);
  EXPECT_EQ(goAction(6, 1), 0);      // empty record
  EXPECT_EQ(goAction(50001, 1), 0);  // beyond the table
}

// The link record names terminal, event and action at offsets 8, 10 and 12. The grant finds the
// link and runs action 5, which only queues event 700, so present() returns the grant alone and
// 700 appears in the next pass.
TEST_F(ActionTest, GrantRunsTheActionsLinkedToItsEvent) {
  action(5, 0x0100, 7, {1, 0x02, 0xBC});
  uint8_t* E = record(T_ASE, 0);
  wr64(E, 1);
  E[8] = 1;       // terminal 1
  wr16(E + 10, 1);  // event 1, the entry grant
  wr16(E + 12, 5);
  zone(2)[2] = 0;
  EXPECT_EQ(present(1, kTagT), Codes{1});
  EXPECT_EQ(drain(), Codes{700});
}

// Byte 3 of an action names its condition pattern. A second argument of 1 makes goAction respect
// the pattern, and 0 runs the action regardless.
TEST_F(ActionTest, ConditionPatternHoldsTheActionBack) {
  action(5, 0x0100, 7, {1, 0x02, 0xBC})[3] = 9;  // pattern 9, never active
  goAction(5, 1);
  EXPECT_EQ(drain(), Codes{});
  goAction(5, 0);  // unconditioned
  EXPECT_EQ(drain(), Codes{700});
}

TEST_F(ActionTest, ControllerModeActionsAndNeutralAndCounterEvent) {
  action(1, 0x0100, 15, {1});
  goAction(1, 1);
  EXPECT_EQ(currentMode[1], 10);
  action(2, 0x0100, 12, {1});
  goAction(2, 1);
  EXPECT_EQ(currentMode[1], 9);  // mode code 7
  EXPECT_EQ(cvGet(cvoff::kTermModes) & 1, 1);
  action(3, 0x0100, 12, {0});
  goAction(3, 1);
  EXPECT_EQ(currentMode[1], 0);
  action(4, 0x0100, 21, {});
  goAction(4, 1);
  EXPECT_EQ(apbNeutralSet(0), 1);
  action(7, 0x0100, 22, {0x01, 0x02});
  clearRaisedEvents();
  goAction(7, 1);
  ASSERT_EQ(raisedEvents().size(), 1u);
  EXPECT_EQ(raisedEvents()[0].code, 746);
  EXPECT_EQ(newest()[116] << 8 | newest()[117], 0x0102);
}

// Action 7 raises 746, and 746 is linked back to action 7. Nesting has to stop by itself; without
// a limit this call would not return.
TEST_F(ActionTest, ActionsThatRaiseTheirOwnEventDoNotRecurseWithoutEnd) {
  action(7, 0x0100, 22, {0, 1});
  uint8_t* E = record(T_ASE, 0);
  wr64(E, 1);
  E[8] = 0;
  wr16(E + 10, 746);
  wr16(E + 12, 7);
  clearRaisedEvents();
  goAction(7, 1);
  EXPECT_LE(raisedEvents().size(), 6u);
}

// Both the link and the action must point to the same terminal. The link stays as it is at the
// end, but the action's word now names terminal 3, so nothing is found for terminal 1.
TEST_F(ActionTest, ExitRequestActionOfTheTerminal) {
  action(8, 0x0101, 1, {});
  uint8_t* E = record(T_ASE, 0);
  wr64(E, 1);
  E[8] = 1;
  wr16(E + 10, 142);
  wr16(E + 12, 8);
  EXPECT_EQ(findRteAction(1, 1), 1);
  EXPECT_EQ(findRteAction(1, 2), 0);
  wr16(record(T_ACT, 8), 0x0103);  // terminal word of terminal 3
  EXPECT_EQ(findRteAction(1, 1), 0);
}

// An event linked to action 5, which queues event 700 for terminal 1.
class LinkedActionTest : public ActionTest {
 protected:
  void link(uint8_t terminal, uint16_t event) {
    action(5, 0x0100, 7, {1, 0x02, 0xBC});
    uint8_t* E = record(T_ASE, 0);
    wr64(E, 1);
    E[8] = terminal;
    wr16(E + 10, event);
    wr16(E + 12, 5);
  }
};

TEST_F(LinkedActionTest, OfflineStampGivesItsCodeAndTimeAndRunsNoActions) {
  link(2, 2);
  terminal(2, 1, 1);  // exit terminal: stamp codes 1 and 38 take the direction
  const int64_t decided = longSeconds.load() - 3600;
  const struct {
    uint16_t stamp, stored;
  } cases[] = {{1, 2}, {38, 39}, {137, 137}};
  for (const auto& c : cases) {
    // The stamp has to be set anew for each case because a transaction uses it up. At an exit
    // terminal 1 becomes 2 and 38 becomes 39, while 137 has no direction and stays. Event 2 is
    // linked, so the empty pass after the first case shows that stamped events do not run actions
    // here.
    offline.time = decided;
    offline.code = c.stamp;
    TerminalTransaction tr;
    tr.code = 0x03;
    tr.kind = 3;
    wr32(tr.data, kTagT);
    clearRaisedEvents();
    processTerminalTransaction(2, tr);
    ASSERT_EQ(raisedEvents().size(), 1u) << c.stamp;
    EXPECT_EQ(raisedEvents()[0].code, c.stored);
    EXPECT_EQ(rd16(newest() + 24), c.stored);
    EXPECT_EQ(rdS64(newest() + 16), decided) << c.stamp;
    EXPECT_EQ(processedTransactions().back().stamp.code, c.stamp);
    EXPECT_EQ(offline.code, 0);  // used up by this transaction
    EXPECT_EQ(drain(), Codes{}) << c.stamp;  // the terminal ran its actions
  }
  // The next event has the time of now and runs its actions.
  raiseEvent(2, 2, 1, nullptr);
  EXPECT_EQ(rdS64(newest() + 16), longSeconds.load());
  EXPECT_EQ(drain(), Codes{700});
}

// The raised event keeps the decision code 1, while the stored record has a different one: 640
// without a host, 595 + 1 = 596 with one. The link is on 640, so the actions follow the stored
// code.
TEST_F(LinkedActionTest, HostValidatedGrantRunsTheActionsOfItsStoredCode) {
  link(1, 640);
  record(T_TERM, 1)[27] = 0x01;  // host validation; no host collects transactions
  fallbackTimer = 0;
  zone(2)[2] = 0;
  EXPECT_EQ(present(1, kTagT), Codes{1});
  EXPECT_EQ(rd16(newest() + 24), 640);
  EXPECT_EQ(drain(), Codes{700});
  fallbackTimer = 10;  // a host collects: 595 + code, and no second search
  EXPECT_EQ(present(1, kTagT), Codes{1});
  EXPECT_EQ(rd16(newest() + 24), 596);
  EXPECT_EQ(drain(), Codes{});
}

// A location outside the table refuses with 13, but a zone outside the table does not refuse: the
// holder is granted twice and is neither counted nor marked inside a zone.
TEST_F(AccessTest, LocationAndZoneNumbersOutsideTheTablesServeNoGroupAndNoZone) {
  terminal(3, 0, 0);  // no location
  EXPECT_EQ(present(3, kTagT), Codes{13});
  terminal(3, 200, 0);
  EXPECT_EQ(present(3, kTagT), Codes{13});
  location(1)[1] = 99;   // outer zone beyond the zones
  location(1)[3] = 200;  // inner zone beyond the zones
  EXPECT_EQ(present(1, kTagT), Codes{1});
  EXPECT_EQ(present(1, kTagT), Codes{1});  // no zone, so no anti-passback
  EXPECT_EQ(zoneCountInside[2].occupants, 0);
  EXPECT_EQ(rd64(record(T_ZBM, 0)), 0u);
}

TEST_F(AccessTest, OfflineFlagsPostponeANearPassAndAbortADueOne) {
  initialiseOffline();
  EXPECT_EQ(offlineUpdateTimer, 600);
  EXPECT_EQ(updateAborted, 1);
  // Initialisation leaves the update aborted with a timer of 600, so the flags are reset here to
  // make the later changes visible.
  tablesChanged = 0;
  flaggedTerminals = 0;
  updateAborted = 0;
  offlineUpdateTimer = 45;
  // Terminal and table numbers count from 1 and their bits from 0: terminal 3 sets bit 2 and table
  // 7 sets bit 6.
  flagOfflineUpdate(3, 7);
  EXPECT_EQ(offlineUpdateTimer, 45);  // 30 or more: unchanged
  EXPECT_EQ(tablesChanged, 1ull << 6);
  EXPECT_EQ(flaggedTerminals, 1ull << 2);
  offlineUpdateTimer = 12;
  flagOfflineUpdate(0, 13);
  EXPECT_EQ(offlineUpdateTimer, 600);  // between 1 and 29: postponed
  EXPECT_EQ(flaggedTerminals, (1ull << 2) | 1ull);  // terminal 1 is the active one
  offlineUpdateTimer = 0;
  // Table number 26 marks every table at once. The timer is already 0, so the pass is due and gets
  // aborted instead of postponed.
  flagOfflineUpdate(200, 26);
  EXPECT_EQ(offlineUpdateTimer, 0);
  EXPECT_EQ(updateAborted, 1);
  EXPECT_EQ(tablesChanged, ~0ull);
}

// Summer time began 60 seconds ago and has not been applied yet. The pattern is set for the minute
// one hour ahead, 13:00 with the fixture's clock, so the action fires only if the sweep shifts the
// clock before it checks the patterns.
TEST_F(ActionTest, SweepAppliesDaylightSavingOnceAndFiresTimeTriggeredActions) {
  int64_t now = longSeconds.load();
  wr16(cVars + cvoff::kDstShift, 3600);
  cvSet(cvoff::kDstStart, now - 60);
  cvSet(cvoff::kDstEnd, now + 86400);
  // Pattern 5 starting this minute, zero length, triggers action 5.
  uint8_t* P = record(T_DTP, 5);
  P[0] = 0x7F;
  DateTime t;
  longToTime(now + 3600, &t);  // the minute once summer time applies
  P[1] = t.hour;
  P[2] = t.minute;
  uint8_t* T = record(T_TAT, 0);
  wr64(T, 1);
  T[8] = 5;
  wr16(T + 10, 5);
  action(5, 0x0100, 7, {1, 0x02, 0xBC});
  setTerminalTime = 0;
  checkMinuteNow = 2;
  checkTTAs = 1;
  // Each call does a part of the sweep, and checkMinuteNow returns to 0 when it is complete. The
  // limit of 3000 turns a sweep that never ends into a failed check instead of a hang.
  for (int i = 0; i < 3000 && checkMinuteNow != 0; ++i) checkDTPtable();
  EXPECT_EQ(cVars[cvoff::kDstApplied], 1);
  EXPECT_EQ(setTerminalTime, 1);
  EXPECT_GE(longSeconds.load(), now + 3600);
  EXPECT_EQ(drain(), Codes{700});  // fired once
  EXPECT_EQ(checkMinuteNow, 0);
  checkMinuteNow = 2;  // a sweep without time-triggered actions: nothing more
  for (int i = 0; i < 3000 && checkMinuteNow != 0; ++i) checkDTPtable();
  EXPECT_EQ(drain(), Codes{});
  EXPECT_EQ(cVars[cvoff::kDstApplied], 1);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
