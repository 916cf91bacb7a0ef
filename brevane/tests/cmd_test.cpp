// Host commands in the reader role: dispatch, lengths, authentication of kind
// B and C, the unit parameters they store and the replies they give.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brevane/bytes.h"
#include "brevane/cont.h"
#include "brevane/xmAux.h"
#include "brevane/xmCmd.h"
#include "brevane/xmComms.h"
#include "brevane/xmPoll.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "reader_fixture.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

using test::frame;
using test::request;

// The site key shared by setKey and answer. It must not be all zero, since that switches
// authentication off.
const uint8_t kKey[6] = {1, 2, 3, 4, 5, 6};

// Upper-case digits, as in the unit's frames, because the tests compare the results as text.
std::string hexBytes(const uint8_t* b, int n) {
  std::string s;
  char t[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(t, sizeof t, "%02X", b[i]);
    s += t;
  }
  return s;
}

std::vector<uint8_t> bytesOf(const std::string& hex) {
  std::vector<uint8_t> out;
  // A single digit left at the end is dropped, so no read goes past the text.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(hexToByte(hex.c_str() + i));
  return out;
}

// The host's side of kind B: the response to the unit's challenge.
std::string answer(const std::string& challengeHex, const uint8_t* key = kKey) {
  // responseCodeKey takes six bytes, so the challenge text must have at least 12 digits.
  auto c = bytesOf(challengeHex);
  uint8_t r[6];
  responseCodeKey(c.data(), r, key);
  return hexBytes(r, 6);
}

// Drives the reader through whole frames. In these the command stands at offset 15 and its data at
// 17; a reply has its status at 15 and its data at 17, followed by four CRC digits and a carriage
// return.
class CmdTest : public test::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    startReader();
  }
  // Sends command and data; the reply (or "none").
  std::string send(const std::string& commandAndData) {
    // Each call takes a new sequence number, which the reply repeats.
    auto r = exchange(request(nextId_++, commandAndData));
    return r ? *r : "none";
  }
  // The lowest status bit is set in the reply to the first command after a start. Masking it lets
  // a check hold wherever it stands in a test; tests that care about the bit use status directly.
  unsigned sendStatus(const std::string& commandAndData) { return status(send(commandAndData)) & ~1u; }
  // A frame for every controller.
  std::string sendGlobal(const std::string& commandAndData) {
    // FF in the controller field addresses all controllers, while request addresses this one.
    auto r = exchange(frame("@010001FF00" + test::hex4(nextId_++) + commandAndData), 50);
    return r ? *r : "none";
  }
  // Puts the key straight into the parameters instead of sending 0x0C. The call to
  // initialiseCommandProcessing is needed for the command code to take up the new key, as it would
  // at a start.
  void setKey() {
    std::memcpy(upa + upaoff::kSiteKey, kKey, 6);
    writeUpa();
    initialiseCommandProcessing();
  }
  // With a key set, each call draws a new challenge, so a test has to answer the latest one.
  std::string challengeNow() { return data(send("0E" "00000000")); }
};

// The same frame is sent twice with the same number. The second reply has status 00 instead of 01,
// so the command was run again and not answered from a stored reply.
TEST_F(CmdTest, WithoutAKeyTheChallengeIsZeroAndRepeatsAreAnsweredAgain) {
  EXPECT_EQ(exchange("@010001010000010EAABBCCDDA565\r").value_or("none"), "%0100010100000101000000000000934B\r");
  EXPECT_EQ(exchange("@010001010000010EAABBCCDDA565\r").value_or("none"), "%0100010100000110000000000000EDCA\r");
  EXPECT_FALSE(exchange("@01000101000002113C83\r", 50).has_value());  // 0x11: no reply at all
  EXPECT_EQ(exchange("@0100010100000305BA8C\r").value_or("none"), "%0100010100000304E348\r");  // unknown
}

TEST_F(CmdTest, UnknownNumbersAndShortFrames) {
  // Status 0x04 stands for an unknown command or sub-command, 0x02 for data that is too short or
  // out of range.
  EXPECT_EQ(sendStatus("00"), 0x04u);
  EXPECT_EQ(sendStatus("E7"), 0x04u);  // 231
  EXPECT_EQ(sendStatus("C70E"), 0x04u);
  EXPECT_EQ(sendStatus("C7CF"), 0x04u);
  EXPECT_EQ(sendStatus("C7"), 0x02u);    // no sub-command
  EXPECT_EQ(sendStatus("A5" "03E8"), 0x02u);  // too short: not run
  // The short command must leave the stored link time untouched.
  EXPECT_EQ(rd16(upa + 80), 0);
  EXPECT_EQ(sendStatus("25"), 0u);  // accepted, no effect
  EXPECT_EQ(data(send("47")), "000000");
  EXPECT_EQ(data(send("E1")), "0000");
  std::string boot = send("E2");
  // The whole status is compared here, since earlier commands have already used up the
  // first-command bit.
  EXPECT_EQ(status(boot), 0x20u);
  EXPECT_EQ(data(boot), "00");
}

TEST_F(CmdTest, SiteKeyNeedsExactlySixBytes) {
  EXPECT_EQ(exchange("@010001010000040C0102030405061B1F\r").value_or("none").substr(15, 2), "01");
  // The key lies at offsets 8 to 13 of the parameters, the previous key at 14 to 19 and the unit
  // address at 20.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(upa[8 + i], i + 1);
  EXPECT_EQ(rd64(upa + upaoff::kChecksum), 2260u);
  EXPECT_TRUE(seedSet);
  setKey();  // as after a restart with this key: every kind B command needs its field
  // With the key back at zero, 0x0C needs no answer field of 12 digits. The 11 and 13 digits below
  // are thus judged as the length of the key alone.
  std::memset(upa + upaoff::kSiteKey, 0, 6);
  writeUpa();
  initialiseCommandProcessing();
  EXPECT_EQ(sendStatus("0C" "0A0B0C0D0E0"), 0x02u);    // 11 digits
  EXPECT_EQ(sendStatus("0C" "0A0B0C0D0E0F0"), 0x02u);  // 13 digits
  // A refused key must not be stored in part.
  EXPECT_EQ(upa[8], 0);
}

// A kind B command carries 12 digits that answer the unit's challenge, ahead of its own data. The
// stored link time serves as a witness: 0x07 sets it to 0, so it shows whether the command was
// really run.
TEST_F(CmdTest, KindBFailureHandsOutTheNextChallengeAndLeavesTheParameters) {
  setKey();
  std::string c1 = challengeNow();
  ASSERT_EQ(c1.size(), 12u);
  EXPECT_NE(c1, std::string(12, '0'));
  std::string c2 = challengeNow();
  EXPECT_NE(c1, c2);
  ASSERT_EQ(sendStatus("A5" "03E8000000000000"), 0u);
  ASSERT_EQ(rd16(upa + 80), 4444);

  // The challenge is the right one but the key is not. Status 0x08 reports the failure, and the
  // reply brings a new challenge so that the host can try again without asking for one.
  std::string wrong = send("07" + answer(c2, (const uint8_t*)"\x09\x09\x09\x09\x09\x09"));
  EXPECT_EQ(status(wrong), 0x08u);
  std::string c3 = data(wrong);
  ASSERT_EQ(c3.size(), 12u);
  EXPECT_NE(c3, c2);
  EXPECT_EQ(rd16(upa + 80), 4444);

  // The answer must be for c3, the challenge from the failed reply, and no longer for c2.
  std::string right = send("07" + answer(c3));
  EXPECT_EQ(status(right), 0u);
  EXPECT_EQ(data(right).size(), 12u);  // the next challenge
  EXPECT_EQ(rd16(upa + 80), 0);

  // A kind B command without its field is too short.
  EXPECT_EQ(sendStatus("07"), 0x02u);
}

TEST_F(CmdTest, AZeroKeySwitchesAuthenticationOff) {
  setKey();
  std::string c = challengeNow();
  std::string line = request(nextId_++, "0C" + answer(c) + "000000000000");
  // 17 characters up to the command, 12 for the answer, 12 for the key, 4 for the CRC and the
  // carriage return make 46.
  ASSERT_EQ(line.size(), 46u);
  auto r = exchange(line);
  ASSERT_TRUE(r);
  EXPECT_EQ(status(*r), 0u);
  // The change still had to be authenticated with the old key; only after it are challenges all
  // zero and answer fields no longer needed.
  EXPECT_FALSE(seedSet);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(upa[8 + i], 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(upa[14 + i], i + 1);  // the previous key
  EXPECT_EQ(challengeNow(), std::string(12, '0'));
}

// In kind C the roles are reversed: the host sends a challenge and the unit's reply starts with
// the response to it. Data of the command follows after these 12 digits, as the 00 of 0x16 shows.
TEST_F(CmdTest, KindCAnswersTheHostChallengeAndTheUnitsOwnRequestsKeepTheHostChallenge) {
  setKey();
  std::string r = send("3B" "A1B2C3D4E5F6");
  EXPECT_EQ(status(r), 0x01u);
  EXPECT_EQ(data(r), answer("A1B2C3D4E5F6"));
  EXPECT_EQ(data(send("16" "000000000001")), answer("000000000001") + "00");

  std::string c = challengeNow();
  insertHeader(5, 0x16);  // a kind C request of the unit to controller 5
  // insertHeader leaves outPos behind the 17 leading characters and the 12 digits of the
  // challenge, at 29.
  EXPECT_EQ(outPos, 17 + 12);
  // The unit's own challenge is kept in challengeU, apart from the one given to the host. If both
  // shared a buffer, the host's answer to c would fail below.
  EXPECT_NE(hexBytes(challengeU, 6), c);
  EXPECT_EQ(sendStatus("07" + answer(c)), 0u);  // the host's challenge still holds
  // Kind B of the unit's own requests: the response to an all-zero challenge.
  insertHeader(5, 0x07);
  EXPECT_EQ(std::string(outBuf + 17, 12), answer("000000000000"));
}

TEST_F(CmdTest, ClearSiteKeyOnlyAsTheFirstCommandAndNeverAtOnceOnAWrongCode) {
  setKey();
  std::vector<uint32_t> delays;
  setDelayHook([&](uint32_t us) { delays.push_back(us); });
  char code[9];
  // Flipping the lowest bit gives a code that is certain to differ from the right one.
  std::snprintf(code, sizeof code, "%08X", resetCode() ^ 1u);
  std::string r = send(std::string("34") + code);
  EXPECT_EQ(status(r), 0x03u);
  // The hook counts microseconds, so this is one pause of a second, made before a wrong code is
  // answered.
  EXPECT_EQ(std::count(delays.begin(), delays.end(), 1000000u), 1);
  EXPECT_TRUE(seedSet);
  delays.clear();
  std::snprintf(code, sizeof code, "%08X", resetCode());
  // Even the right code is refused once another command has come first, and then without the
  // pause. The key stays in force.
  EXPECT_EQ(status(send(std::string("34") + code)), 0x02u);  // second command: at once
  EXPECT_EQ(std::count(delays.begin(), delays.end(), 1000000u), 0);
  EXPECT_TRUE(seedSet);
}

TEST_F(CmdTest, ClearSiteKeyWithTheResetCode) {
  setKey();
  char code[9];
  std::snprintf(code, sizeof code, "%08X", resetCode());
  // No kind B field is sent, although a key is set: the reset code takes its place.
  EXPECT_EQ(status(send(std::string("34") + code)), 0x01u);
  EXPECT_FALSE(seedSet);
  EXPECT_EQ(upa[8], 0);
  // The code follows the configured constant.
  uint32_t before = resetCode();
  Settings s = settings();
  s.resetCodeConstant ^= 0x1000;
  setSettings(s);
  EXPECT_NE(resetCode(), before);
}

TEST_F(CmdTest, LinkTimesAreStoredScaledAndReadBack) {
  EXPECT_EQ(exchange("@01000101000007A503E80000000000003465\r").value_or("none").substr(15, 2), "01");
  EXPECT_EQ(rd16(upa + 80), 4444);
  EXPECT_EQ(data(send("A6")), "03E8000000000000" "00" "00" "0000");
  // The two bytes at the end may be left out, as above, and then read back as 00.
  EXPECT_EQ(sendStatus("A5" "0001000000000000" "12" "34"), 0u);
  EXPECT_EQ(rd16(upa + 80), 4);
  EXPECT_EQ(data(send("A6")), "0000000000000000" "12" "34" "0000");
  EXPECT_EQ(sendStatus("A5" "FFFF000000000000"), 0u);
  EXPECT_EQ(rd16(upa + 80), 0xFFFF);  // held at the field's top, not wrapped
}

// The command names a unit by its fixed address before giving the new unit address. 0 and F9 (249)
// are out of range. When the fixed address is another unit's, the reply is good but nothing
// changes.
TEST_F(CmdTest, UnitAddressTakesOneTo248Or255) {
  EXPECT_EQ(sendStatus("04" "CCDDEEFF" "00"), 0x02u);
  EXPECT_EQ(sendStatus("04" "CCDDEEFF" "F9"), 0x02u);
  EXPECT_EQ(sendStatus("04" "11111111" "05"), 0u);  // another unit's fixed address
  EXPECT_EQ(unitAddress(), 1);
  EXPECT_EQ(sendStatus("04" "CCDDEEFF" "FF"), 0u);
  EXPECT_EQ(unitAddress(), 255);
  EXPECT_EQ(upa[20], 255);
}

TEST_F(CmdTest, SetClockThenReadItBackWithoutTouchingTheMachine) {
  EXPECT_EQ(exchange("@010001010000050F7E540F0A1E00A16A\r").value_or("none").substr(15, 2), "01");
  EXPECT_EQ(minuteTicks, 59);
  // The digits are year 7E5 (2021), month 4, day 0F (15), hour 0A (10) and minute 1E (30).
  EXPECT_EQ(data(send("10")).substr(0, 10), "7E540F0A1E");
  EXPECT_EQ(sendStatus("0F" "7E540F181E00"), 0x02u);  // hour 24
  // The ISO form of 0xC7 0x0F.
  EXPECT_EQ(sendStatus("C70F" "2024-02-29T12:00:00" "2024-02-29T12:00:00"), 0u);
  EXPECT_EQ(data(send("10")).substr(0, 10), "7E821D0C00");
  EXPECT_EQ(sendStatus("C70F" "2023-02-29T12:00:00" "2023-02-29T12:00:00"), 0x02u);
  EXPECT_EQ(sendStatus("C70F" "2024-02-2"), 0x02u);
}

TEST_F(CmdTest, AutoIdentifyAnswersEveryControllerUntilDeselected) {
  std::vector<uint32_t> delays;
  setDelayHook([&](uint32_t us) { delays.push_back(us); });
  EXPECT_EQ(data(send("02" "0000")), "CCDDEEFF" "01" "90");
  EXPECT_EQ(data(sendGlobal("02" "0000")), "CCDDEEFF" "01" "90");
  // Delays of the earlier exchanges are dropped, so the maximum below belongs to this command
  // alone. The hook gives microseconds, hence the limit of 15 seconds.
  delays.clear();
  sendGlobal("02" "FFFF");
  ASSERT_FALSE(delays.empty());
  EXPECT_LT(*std::max_element(delays.begin(), delays.end()), 15000u * 1000u);
  // Once selected by its fixed address, the unit keeps silent when 0x02 is sent to all
  // controllers, until 0x06 ends this.
  std::string selected = sendGlobal("03" "CCDDEEFF" "0");  // answered, without data
  EXPECT_EQ(status(selected), 0u);
  EXPECT_EQ(data(selected), "");
  EXPECT_EQ(sendGlobal("02" "0000"), "none");
  EXPECT_EQ(sendStatus("06"), 0u);
  EXPECT_EQ(data(sendGlobal("02" "0000")), "CCDDEEFF" "01" "90");
  EXPECT_EQ(sendGlobal("10"), "none");  // other commands for every controller stay unanswered
}

TEST_F(CmdTest, ColdStartBumpsTheSignatureAndRunsTheRebootCommandOnce) {
  std::string marker = dir_.file("reboots");
  std::string script = dir_.file("reboot.sh");
  {
    std::ofstream f(script);
    // The script appends a line at each run, so a second start of the reboot command would show up
    // as a second line.
    f << "#!/bin/sh\necho reboot >> " << marker << "\n";
  }
  ::chmod(script.c_str(), 0700);
  // The setting has to be in place before 0x09 is sent, because that command really starts the
  // configured program.
  Settings s = settings();
  s.rebootCommand = script;
  setSettings(s);
  std::string r = send("09");
  EXPECT_EQ(status(r), 0x01u);
  EXPECT_EQ(rd64(cVars + cvoff::kSignature), 0xAE17BD2Au);
  std::ifstream f(marker);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), "reboot\n");
}

TEST_F(CmdTest, ResetRepliesAndEndsWithStatusZero) {
  // In this style the child starts the test program anew and goes through SetUp itself, instead of
  // carrying on from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(send("08"), ::testing::ExitedWithCode(0), "Reset\\.");
}

TEST_F(CmdTest, IdentificationAndNetworkInformation) {
  std::string d = data(send("0A"));
  // The two names are sent as plain text, 16 and 10 characters padded with blanks, not as hex
  // digits.
  ASSERT_EQ(d.size(), 8u + 4 + 8 + 2 + 100);
  EXPECT_EQ(d.substr(0, 22), "54905490" "0000" "CCDDEEFF" "90");
  EXPECT_EQ(d.substr(22, 26), "TV90R-BRV-000111" "TV90R     ");
  Settings s = settings();
  s.interfaceName = "lo";
  setSettings(s);
  d = data(send("60"));
  EXPECT_EQ(d, "AABBCCDDEEFF" "7F000001" "FF000000" "FF000000" "2712" + std::string(100, '0') + "2718" "0000");
}

TEST_F(CmdTest, ParameterDateRoundTripAndWriteProtection) {
  EXPECT_EQ(sendStatus("2E" "7E5" "4" "01020304" "05"), 0u);
  EXPECT_EQ(data(send("2F")), "7E5" "4" "01020304" "05");
  // 85 is 05 with its top bit set. It is stored as sent, and the command refused after it leaves
  // the whole record as it was.
  EXPECT_EQ(sendStatus("2E" "7E5" "4" "01020304" "85"), 0u);
  EXPECT_EQ(sendStatus("2E" "123" "4" "01020304" "05"), 0x02u);
  EXPECT_EQ(data(send("2F")), "7E5" "4" "01020304" "85");
}

TEST_F(CmdTest, GroupCountQueryRangeAndAntiPassbackNeutral) {
  // Group numbers run from 1 to 10000 (2710): 0 and 10001 are refused.
  EXPECT_EQ(sendStatus("C7CE" "0000"), 0x02u);
  EXPECT_EQ(sendStatus("C7CE" "2711"), 0x02u);
  std::string r = send("C7CE" "2710");
  EXPECT_EQ(status(r) & ~1u, 0u);
  EXPECT_EQ(data(r), "00000000");
  EXPECT_EQ(sendStatus("C79D" "0000"), 0x02u);
  // The flag is cleared first, so the 1 found afterwards must come from the command.
  setApbNeutral(7, 0);
  EXPECT_EQ(sendStatus("C79D"), 0u);
  EXPECT_EQ(apbNeutralSet(7), 1);
  EXPECT_EQ(sendStatus("C79D" "00001234"), 0x02u);  // no such master
}

TEST_F(CmdTest, StatusLedAndFallbackCommands) {
  EXPECT_EQ(sendStatus("1A" "2" "0064"), 0u);
  EXPECT_EQ(sendStatus("3A" "4" "0064" "0000000"), 0u);
  // 1A does without the last seven digits, but for 3A they are required.
  EXPECT_EQ(sendStatus("3A" "4" "0064"), 0x02u);
  EXPECT_EQ(sendStatus("B6" "01"), 0u);
  EXPECT_EQ(fallbackMode, 1);
  EXPECT_EQ(fallbackTimer, 0);
  EXPECT_EQ(sendStatus("B6" "00"), 0u);
  EXPECT_EQ(fallbackMode, 0);
  // Leaving fallback mode also starts its timer at 10; entering it has set the timer to 0.
  EXPECT_EQ(fallbackTimer, 10);
}

TEST_F(CmdTest, InjectedTransactionWaitsInItsSlot) {
  EXPECT_EQ(sendStatus("C7CB" "0102"), 0u);
  EXPECT_EQ(injectTrans, 1);
  // The whole frame is kept: 17 characters, the sub-command, four digits of data, the CRC and the
  // carriage return make 28. Reading goes on at 19, behind the sub-command. While the slot is
  // taken, a further transaction is refused.
  EXPECT_EQ(msgLenTmp, 28);
  EXPECT_EQ(inPosTmp, 19);
  EXPECT_EQ(sendStatus("C7CB" "0102"), 0x02u);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane

namespace brevane {
namespace READER_UNITY_ID {
namespace {

TEST_F(CmdTest, ControllerRecordTakesItsFourHostEntries) {
  std::string host = "686F7374";  // "host"
  // The name is padded with blanks to 100 characters, the fixed size of the field.
  for (int i = 4; i < 100; ++i) host += "20";
  std::string entries;
  for (int i = 0; i < 4; ++i) entries += host + "2712";
  EXPECT_EQ(sendStatus("C781" "1" "0005" "000A" + entries), 0u);
  EXPECT_EQ(tCNTR[0], 1);
  EXPECT_EQ(rd16(tCNTR + 2), 5);
  EXPECT_EQ(rd16(tCNTR + 4), 10);
  // Entries of 102 bytes, 100 for the name and 2 for the port, follow a head of 6 bytes. 102 * 3
  // reaches the last one, so a slip in the step between entries would show here.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tCNTR + 6 + 102 * 3)), "host");
  EXPECT_EQ(tCNTR[6 + 4], 0);  // blanks are stored as 0
  EXPECT_EQ(rd16(tCNTR + 6 + 102 * 3 + 100), 10002);
  EXPECT_EQ(checkDnsTimer, 2);
  EXPECT_EQ(sendStatus("C781" "1" "0005" "000A" + host), 0x02u);  // one entry only
}

TEST_F(CmdTest, LongMessagesAreStoredClearedAndCounted) {
  std::string rec;
  for (int i = 0; i < 256; ++i) rec += "AB";
  // 0209 is the length of one record in digits: 8 for its number, 1 for the clear flag and 512 for
  // the 256 bytes, 521 in all.
  EXPECT_EQ(sendStatus("C78C" "1" "0209" "01" "00000003" "0" + rec), 0u);
  EXPECT_EQ(record(T_LM, 3)[0], 0xAB);
  EXPECT_EQ(record(T_LM, 3)[255], 0xAB);
  EXPECT_EQ(tableCount[13], 1);
  // The 1 behind the record number clears the record, even though data is sent with it, and the
  // table count goes down again.
  EXPECT_EQ(sendStatus("C78C" "0" "0209" "01" "00000003" "1" + rec), 0u);
  EXPECT_EQ(record(T_LM, 3)[0], 0);
  EXPECT_EQ(tableCount[13], 0);
  EXPECT_EQ(sendStatus("C78C" "0" "0209" "01" "00000100" "0" + rec), 0x40u);  // record 256
  EXPECT_EQ(sendStatus("C78C" "0" "0209" "03"), 0x02u);                        // three records
  EXPECT_EQ(sendStatus("C78C" "0" "0209" "01" "00000003" "0" + rec.substr(0, 100)), 0x02u);  // cut short
}

TEST_F(CmdTest, DaylightSavingStoresTheWindowAndTakesAnAppliedShiftBack) {
  // The shift is marked as applied beforehand, so the command has to move the clock back by 3600
  // seconds before the new window takes effect.
  cVars[cvoff::kDstApplied] = 1;
  int64_t before = longSeconds;
  EXPECT_EQ(sendStatus("A7" "0E10" "00000010" "00000005"), 0u);
  EXPECT_EQ(rd16(cVars + cvoff::kDstShift), 3600);
  EXPECT_EQ(cvGet(cvoff::kDstStart), 16);
  EXPECT_EQ(cvGet(cvoff::kDstEnd), 0);  // an end before the start
  EXPECT_EQ(cVars[cvoff::kDstApplied], 0);
  EXPECT_EQ(longSeconds, before - 3600);
  EXPECT_EQ(checkMinuteNow, 2);
}

TEST_F(CmdTest, TerminalAssignmentOfTheUnitsOwnReaderAndRangeChecks) {
  // CCDDEF00 is CCDDEEFF plus one. It belongs to the unit's own second reader, so the terminal
  // number goes into the parameters and no terminal has to answer.
  EXPECT_EQ(sendStatus("95" "05" "CCDDEF00"), 0u);  // the second fixed address
  EXPECT_EQ(upa[upaoff::kSecondUnit], 5);
  EXPECT_EQ(sendStatus("95" "41" "12345678"), 0x02u);  // terminal 65
  EXPECT_EQ(sendStatus("95" "07" "12345678" "00"), 0x40u);  // no terminal answers
  // Port and name are filled by hand so that their clearing by 0x96 can be seen.
  wr16(record(T_TERM, 7) + termoff::kPort, 4000);
  record(T_TERM, 7)[termoff::kName] = 'x';
  EXPECT_EQ(sendStatus("96" "07" "12345678"), 0u);
  EXPECT_EQ(rd16(record(T_TERM, 7) + termoff::kPort), 0);
  EXPECT_EQ(record(T_TERM, 7)[termoff::kName], 0);
  EXPECT_EQ(data(send("94" "05")), "00");
}

TEST_F(CmdTest, MasterZoneQueryNeedsAKnownMaster) {
  // An unknown master gives 0x40 here, while C79D answers 0x02 for one.
  EXPECT_EQ(sendStatus("C7A1" "03" "00001234"), 0x40u);
}

// Towards its terminals the unit takes the host's part: it answers a terminal's challenge in kind
// B and sends its own in kind C.
TEST_F(CmdTest, TerminalFramesCarryAndCheckTheirAuthenticationFields) {
  setKey();
  const uint8_t tc[6] = {9, 8, 7, 6, 5, 4};
  std::memcpy(term[5].challenge, tc, 6);
  // Kind B to a terminal: the response to that terminal's challenge.
  outPosT = 17;
  insertAuthenticationT(5, 0x07);
  EXPECT_EQ(std::string(outBufT + 17, 12), answer(hexBytes(tc, 6)));
  // Kind C: the terminal must answer the unit's new challenge.
  outPosT = 17;
  insertAuthenticationT(5, 0x16);
  std::string c = std::string(outBufT + 17, 12);
  std::string reply = frame("%0100010105" "0001" "00" + answer(c));
  std::memcpy(inBufT, reply.data(), reply.size());
  msgLenT = static_cast<int>(reply.size());
  EXPECT_EQ(extractAuthenticationT(5, 0x16), 1);
  reply = frame("%0100010105" "0001" "00" + answer("000000000000"));
  // The second reply is as long as the first, so msgLenT still holds; only the response in it is
  // wrong.
  std::memcpy(inBufT, reply.data(), reply.size());
  EXPECT_EQ(extractAuthenticationT(5, 0x16), 0);
  // Kind B reply: its last 12 data characters are the terminal's next challenge.
  reply = frame("%0100010105" "0002" "00" "112233445566");
  std::memcpy(inBufT, reply.data(), reply.size());
  msgLenT = static_cast<int>(reply.size());
  EXPECT_EQ(extractAuthenticationT(5, 0x07), 1);
  EXPECT_EQ(hexBytes(term[5].challenge, 6), "112233445566");
  // Relayed to the host, that challenge is replaced by one of the unit's.
  std::string relay = reply;
  // The host must answer the unit and not the terminal, so it gets the unit's challenge, while the
  // terminal's own stays in term[5].
  extractChallengeT(5, 0x07, &relay[0], static_cast<int>(relay.size()));
  EXPECT_EQ(relay.substr(17, 12), hexBytes(challenge, 6));
}

// Authentication is done separately on each side: the host's field is checked against the unit's
// challenge, then overwritten with the response to the terminal's. The first 17 characters go on
// unchanged, so the terminal sees the host's sequence number and command.
TEST_F(CmdTest, PassThroughReplacesAGoodHostFieldWithTheTerminalsResponse) {
  setKey();
  std::string c = challengeNow();
  const uint8_t tc[6] = {1, 1, 2, 3, 5, 8};
  std::memcpy(term[5].challenge, tc, 6);
  std::string f = frame("@0100010105" "0031" "07" + answer(c));
  appendBrokerText(f.data(), f.size());
  for (int i = 0; i < 5; ++i) mainLoopPass();
  EXPECT_EQ(std::string(outBufT, 17), f.substr(0, 17));
  EXPECT_EQ(std::string(outBufT + 17, 12), answer(hexBytes(tc, 6)));
  // 17 + 12 = 29: the new field has the size of the old one, and the CRC is not yet counted.
  EXPECT_EQ(outPosT, 29);
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
