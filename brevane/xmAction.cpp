// Local actions, terminal modes and device time patterns.
#include "brevane/xmAction.h"

#include <cstring>
#include <string>

#include "brevane/bytes.h"
#include "brevane/xmArming.h"
#include "brevane/xmAux.h"
#include "brevane/xmComms.h"
#include "brevane/xmInput.h"
#include "brevane/xmPeer.h"
#include "brevane/xmPoll.h"
#include "brevane/xmTrans.h"
#include "brevane/xmValid.h"
#include "brevane/xmZone.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTables.h"
#include "brevane/xmUpa.h"

namespace brevane {

// Last result of deviceTimePatternValid for each pattern number 0 to 250: bit 0x02 means inside
// the window, bit 0x01 means the starting minute. inputStep reads these stored values instead of
// evaluating the pattern again.
uint8_t dtpState[251];
// First index is the terminal, second the entry: 0 is the default from the terminal record, 1 to 8
// come from the mode record, 9 to 11 are switched by goTermMode. Row 0 belongs to no terminal and
// serves currentModeEntry as its answer for a bad terminal number.
ModeEntry modeEntries[65][12];
// Holds an index into modeEntries[t], not a mode number; the mode number has to be read from that
// entry.
uint8_t currentMode[65];

namespace {
uint8_t gRecheckDTP = 0;  // another sweep after this one
}  // namespace

namespace {

int modeCodeEntry(int code) { return code == 7 ? 9 : code == 10 ? 10 : code == 11 ? 11 : -1; }
// Any code other than 7 and 10 gets the third offset, so a caller must first have had the code
// accepted by modeCodeEntry.
int modeCodeOffset(int code) { return code == 7 ? cvoff::kTermModes : code == 10 ? cvoff::kTermModes + 8 : cvoff::kTermModes + 16; }

bool terminalActive(int t) { return tTERM != nullptr && t >= 1 && t <= 64 && record(T_TERM, static_cast<size_t>(t))[8] == 1; }
bool usesOfflineValidation(int t) { return record(T_TERM, static_cast<size_t>(t))[27] & 0x02; }

// Rebuilds all twelve entries from the tables. The first loop also wipes entries 9 to 11, so the
// sets kept in cVars are needed to bring the switched modes back.
void loadModes(int t) {
  for (auto& e : modeEntries[t]) e = ModeEntry{};
  if (!tTERM || !tTMD) return;
  const uint8_t* tr = record(T_TERM, static_cast<size_t>(t));
  const uint8_t* md = record(T_TMD, static_cast<size_t>(t));
  for (int i = 1; i <= 8; ++i) {
    // Three bytes for each entry after a four-byte start: entry 1 is at offset 4, entry 3 at 10,
    // entry 8 at 25.
    const uint8_t* p = md + 4 + 3 * (i - 1);
    modeEntries[t][i] = ModeEntry{p[0], p[1], p[2]};
  }
  modeEntries[t][0] = ModeEntry{0, tr[134], tr[135]};
  for (int code : {7, 10, 11}) {
    if (!cVars) break;
    uint64_t set = static_cast<uint64_t>(cvGet(modeCodeOffset(code)));
    // Bit t - 1 stands for terminal t, so terminal 64 uses bit 63 and the shift must be done in 64
    // bits. The two ones make the entry pass the non-zero tests in evaluateTermMode.
    if (set & (1ull << (t - 1))) modeEntries[t][modeCodeEntry(code)] = ModeEntry{1, 1, static_cast<uint8_t>(code)};
  }
}

}  // namespace

int holidayNow() {
  if (!tHOL) return 0;
  int64_t now = longSeconds.load();
  for (size_t h = 0; h < 64; ++h) {
    const uint8_t* r = record(T_HOL, h);
    // Both ends of the period are inclusive. The test for a non-zero field keeps an empty record
    // from matching when the clock stands at 0.
    if (rdS64(r + 8) <= now && rdS64(r + 16) >= now && (rd64(r) != 0 || rd64(r + 8) != 0 || rd64(r + 16) != 0))
      return 1;
  }
  return 0;
}

// Returns 3 in the starting minute, 2 later in the window, 1 in the starting minute of a window
// with no duration, 0 outside, and -1 on a holiday when bit 0x80 of days is clear. Bits 0 to 6 of
// days stand for weekdays 1 to 7.
int weeklyWindow(uint8_t days, uint8_t startHour, uint8_t startMinute, uint16_t duration) {
  DateTime now;
  longToTime(longSeconds.load(), &now);
  int w = now.weekday >= 1 && now.weekday <= 7 ? now.weekday : 1;
  if (holidayNow()) {
    if (!(days & 0x80)) return -1;
    // With the holiday bit set, today counts as a selected day, even if its own weekday bit is
    // clear.
    days = static_cast<uint8_t>(days | (1u << (w - 1)));
  }
  // Minutes since the start of the week: weekday 2 at 08:30 gives 1440 + 510 = 1950.
  uint32_t t = static_cast<uint32_t>((w - 1) * 1440 + now.hour * 60 + now.minute);
  for (int d = 0; d < 7; ++d) {
    if (!(days & (1u << d))) continue;
    uint32_t s = static_cast<uint32_t>(d * 1440 + startHour * 60 + startMinute);
    // Lets a window run over the end of the week. Day 7 at 22:00 for 240 minutes has s = 9960 and
    // e = 10200; on day 1 at 00:30, t goes from 30 to 10110 and is inside. The raised t may stay
    // for the following days, because their starts lie later still.
    if (t < s) t += 10080;
    uint32_t e = s + duration;
    if (e > 0xFFFF) e = 0xFFFF;  // a 16-bit sum that wrapped
    if (s <= t && t < e) return t == s ? 3 : 2;
    if (t == s) return 1;
  }
  return 0;
}

// Evaluates pattern p now and stores the result in dtpState. Pattern 0 means no restriction and
// gives 3; a number out of range or an absent table gives 0 and leaves dtpState as it was.
int deviceTimePatternValid(int p) {
  if (p == 0) {
    dtpState[0] = 3;
    return 3;
  }
  if (p < 0 || p > 250 || !tDTP_No) return 0;
  const uint8_t* r = record(T_DTP, static_cast<size_t>(p));
  int64_t now = longSeconds.load();
  int64_t from = rdS64(r + 8), until = rdS64(r + 16);
  int result = 0;
  // An until of 0 means the pattern has no last date. Outside its dates the pattern gives 0
  // whatever the weekly window says.
  if (!(from > now || (until != 0 && until < now))) {
    result = weeklyWindow(r[0], r[1], r[2], rd16(r + 4));
    if (result < 0) result = 0;
  }
  dtpState[p] = static_cast<uint8_t>(result);
  return result;
}

// Picks the entry by priority, the highest index first: if the patterns of entries 2 and 5 are
// both open, 5 wins. It only updates currentMode; telling the terminal is left to
// terminalModeStep.
void evaluateTermMode(int t) {
  if (t < 1 || t > 64) return;
  const ModeEntry* e = modeEntries[t];
  // Switched entries outrank the timed ones and are taken without looking at a time pattern.
  for (int i : {11, 10, 9})
    if (e[i].pattern != 0 && e[i].modeNumber != 0) {
      currentMode[t] = static_cast<uint8_t>(i);
      return;
    }
  for (int i = 8; i >= 1; --i)
    if (e[i].pattern != 0 && e[i].modeNumber != 0 && (deviceTimePatternValid(e[i].pattern) & 0x02)) {
      currentMode[t] = static_cast<uint8_t>(i);
      return;
    }
  currentMode[t] = 0;
}

// The reference points into the live table, so its contents change when loadModes or goTermMode
// rewrites the entry.
const ModeEntry& currentModeEntry(int t) {
  if (t < 1 || t > 64) return modeEntries[0][0];
  return modeEntries[t][currentMode[t] < 12 ? currentMode[t] : 0];
}

// Mode code 7 switched on for terminal t (255 = all): 786 for t once for each
// armed alarm zone whose arming action belongs to t.
void armedZonesOfTerminal(uint8_t terminal) {
  if (!tZ_No || !tACT_No) return;
  for (int z = 1; z <= 64; ++z) {
    const uint8_t* Z = zoneRecord(z);
    if (!Z || !(Z[18] & 0x04) || !(getZoneReadyArmedStatus(z) & kArmed)) continue;
    uint16_t n = rd16(Z + 32);
    if (n == 0 || n > 50000) continue;
    // The low byte of an action's first word is the terminal, the high byte the controller that
    // owns the action.
    uint16_t word = rd16(record(T_ACT, n));
    uint8_t t = static_cast<uint8_t>(word & 0xFF);
    if (word == 0 || t < 1 || t > 64) continue;
    if (terminal == 255 || terminal == t) raiseEvent(t, 786, 1, nullptr);
  }
}

// Switches a mode code on or off for one terminal, or for all 64 with 255. The entry takes effect
// in memory at once, and its bit in cVars lets loadModes restore it later. Codes other than 7, 10
// and 11 are ignored.
void goTermMode(uint8_t terminal, int on, int code) {
  int entry = modeCodeEntry(code);
  if (entry < 0) return;
  if (on && code == 7) armedZonesOfTerminal(terminal);
  for (int t = 1; t <= 64; ++t) {
    if (terminal != 255 && terminal != t) continue;
    modeEntries[t][entry] = on ? ModeEntry{1, 1, static_cast<uint8_t>(code)} : ModeEntry{};
    // evaluateTermMode below already moves currentMode, so terminalModeStep would see no
    // difference; this flag is what makes it send the change.
    term[t].modeRefresh = 1;
    if (cVars) {
      uint64_t set = static_cast<uint64_t>(cvGet(modeCodeOffset(code)));
      set = on ? (set | (1ull << (t - 1))) : (set & ~(1ull << (t - 1)));
      cvSet(modeCodeOffset(code), static_cast<int64_t>(set));
    }
    evaluateTermMode(t);
  }
  // This has to be tested before the next assignment, which would make it true every time. A
  // request that arrives during a sweep restarts the sweep and also books one more after it.
  if (checkMinuteNow != 0) gRecheckDTP = 1;
  checkMinuteNow = 2;
}

// Sets up the state in memory and sends nothing. As currentMode is already evaluated here,
// terminalModeStep announces a mode only after a later change or when modeRefresh is set. Inactive
// terminals keep empty entries.
void initialiseActions() {
  std::memset(dtpState, 0, sizeof dtpState);
  std::memset(currentMode, 0, sizeof currentMode);
  for (int p = 1; p <= 250; ++p) deviceTimePatternValid(p);
  for (int t = 1; t <= 64; ++t) {
    for (auto& e : modeEntries[t]) e = ModeEntry{};
    if (!terminalActive(t)) continue;
    loadModes(t);
    evaluateTermMode(t);
  }
}

namespace {

uint8_t* actionRecord(uint16_t n) { return (tACT_No && n >= 1 && n <= 50000) ? record(T_ACT, n) : nullptr; }

// Hands an action of another controller to it: command 160 with the action
// number and sixteen zeros.
void sendRemoteAction(uint8_t controller, uint16_t n) {
  HostLineKeeper keep;  // may run in the middle of a host command
  insertHeader(controller, 0xA0);
  outWordToHex(n);
  for (int i = 0; i < 8; ++i) outByteToHex(0);
  sendMessage(50, 1);  // two attempts
}

// Appends to a message whose header the caller has already inserted. The extra value from the bank
// lookup is not sent.
void relayPart(uint8_t hw, uint16_t value, uint8_t p0, uint8_t p5, uint8_t p6, uint16_t b) {
  uint8_t bank = 0, mask = 0, extra = 0;
  getRelayBankMask(hw, value, &bank, &mask, &extra);
  outByteToHexT(bank);
  outByteToHexT(mask);
  outByteToHexT(p0);
  outByteToHexT(p5);
  outByteToHexT(p6);
  // The long and the word are left out altogether when b is 0, so the message has two lengths.
  if (b != 0) {
    outLongToHexT(0);
    outWordToHexT(b);
  }
}

// Builds the terminal message of an action; false when the kind sends none.
bool buildTerminalMessage(uint8_t t, const uint8_t* act) {
  const uint8_t kind = act[2];
  const uint8_t* P = act + 4;
  // These pairs are high byte first: P[1] = 1 and P[2] = 2 give A = 258.
  const uint16_t A = static_cast<uint16_t>(P[1] << 8 | P[2]), B = static_cast<uint16_t>(P[3] << 8 | P[4]);
  const uint16_t C = static_cast<uint16_t>(P[6] << 8 | P[7]), D = static_cast<uint16_t>(P[8] << 8 | P[9]);
  const uint8_t* T = record(T_TERM, t);
  const uint8_t hw = T[9];
  switch (kind) {
    // Kinds 17 and 18 send the same message as kind 1; their timers are started in goLocalAction.
    case 1: case 17: case 18:
      insertHeaderT(t, 24);
      relayPart(hw, A, P[0], P[5], P[6], B);
      return true;
    case 2: {
      insertHeaderT(t, 29);
      for (int i : {3, 4, 1, 2, 5}) outByteToHexT(P[i]);
      std::string text = "\"";
      const uint8_t* lm = tLM_No ? record(T_LM, P[0]) : nullptr;
      for (int i = 0; lm && i < 16 && lm[i] != 0; ++i) {
        // A quote inside the text gets a backslash, and the length sent counts these and the outer
        // quotes: the three characters A"B are sent as six. Without the table the text is just the
        // two outer quotes.
        if (lm[i] == '"') text += '\\';
        text += static_cast<char>(lm[i]);
      }
      text += '"';
      outByteToHexT(static_cast<unsigned>(text.size()));
      for (char c : text)
        if (outPosT < kOutBufTSize - 8) outBufT[outPosT++] = c;
      return true;
    }
    case 4:
      insertHeaderT(t, 23);
      // A zero low nibble in P[0] means the action brings no values of its own, and bytes 15 and
      // 16 of the terminal record are used instead.
      if (P[0] & 0x0F) {
        outByteToHexT(P[1]);
        outByteToHexT(P[2]);
        outByteToHexT(P[3]);
        outNibbleToHexT(P[0] & 0x0F);
      } else {
        outWordToHexT(0);
        outByteToHexT(T[16]);
        outNibbleToHexT(T[15] & 0x0F);
      }
      return true;
    case 5:
      insertHeaderT(t, 26);
      outNibbleToHexT(P[0] & 0x0F);
      outByteToHexT(P[1]);
      outByteToHexT(P[2]);
      return true;
    case 8:
      insertHeaderT(t, 53);
      for (int i = 0; i < 5; ++i) outByteToHexT(P[i]);
      return true;
    case 9:
      insertHeaderT(t, 60);
      for (int i = 0; i < 5; ++i) outByteToHexT(P[i]);
      // The same relay block as in kind 1, taken five parameter bytes further on: P[5] stands for
      // P[0], C for A and D for B.
      relayPart(hw, C, P[5], P[10], P[11], D);
      return true;
    case 10:
      insertHeaderT(t, 58);
      outNibbleToHexT(P[0] & 0x0F);
      outByteToHexT(P[1]);
      outByteToHexT(P[2]);
      if (P[0] & 0x0F) {
        outByteToHexT(P[4]);
        outByteToHexT(P[5]);
        outByteToHexT(P[6]);
        outNibbleToHexT(P[3] & 0x0F);
      } else {
        outWordToHexT(0);
        outByteToHexT(T[16]);
        outNibbleToHexT(T[15] & 0x0F);
      }
      return true;
    case 13: {
      uint8_t bank = 0, mask = 0;
      getInputBankMask(hw, P[0], &bank, &mask);
      insertHeaderT(t, 74);
      outByteToHexT(bank);
      outByteToHexT(mask);
      // The state is sent in the bit position of the mask: the mask itself for a non-zero P[1],
      // otherwise 0.
      outByteToHexT(P[1] ? mask : 0);
      return true;
    }
    case 20:
      insertHeaderT(t, 91);
      for (int i = 0; i < 4; ++i) outByteToHexT(P[i]);
      return true;
    default:
      return false;
  }
}

}  // namespace

// Runs an action on this controller; callers check ownership with localActionNo first. A non-zero
// conditioned applies the action's own time pattern, while timeTriggeredActions passes 0 because
// the trigger's pattern has already decided. Terminal 0 selects the actions that concern the
// controller as a whole.
void goLocalAction(uint16_t n, int conditioned) {
  const uint8_t* act = actionRecord(n);
  if (!act) return;
  if (conditioned) {
    uint8_t p = act[3];
    if (p != 0) {
      // A result of 1, the starting minute of a window without duration, is enough to let the
      // action run.
      if (p > 250 || deviceTimePatternValid(p) == 0) return;
    } else {
      dtpState[0] = 3;
    }
  }
  const uint8_t kind = act[2];
  const uint8_t* P = act + 4;
  const uint8_t t = static_cast<uint8_t>(rd16(act) & 0xFF);
  if (kind == 16) return;
  if (t != 0) {
    // An action bound to a terminal that is off line is dropped, including kinds 7 and 14, which
    // send the terminal no message.
    if (t > 64 || term[t].offlineLevel != 0) return;
    if (kind == 7) return insertRaisedEvent(P[0], static_cast<uint16_t>(P[1] << 8 | P[2]));
    if (kind == 14) return resetZoneCount(t, P[0]);
    if (kind == 17 || kind == 18) {
      int slot = P[7];
      if (slot >= 1 && slot <= 64) {
        ArmTimer& a = armTimer[slot];
        // A timer slot that already has a terminal keeps it and its expiry flags. Either way the
        // wait timer is started, and the relay message is still sent further down.
        if (a.terminal == 0) {
          a.terminal = t;
          a.armingDelayExpired = 0;
          a.waitArmedExpired = 0;
          a.waitDisarmedExpired = 0;
        }
        if (kind == 17)
          startWaitArmedTimer(slot, tSITE ? tSITE[28] : 0);
        else
          startWaitDisarmedTimer(slot, tSITE ? tSITE[29] : 0);
      }
    }
    if (!buildTerminalMessage(t, act)) return;
    // Result 1 together with status bit 0x08 earns one more attempt, for which the message is
    // built again from its header. The outcome of that attempt is not examined.
    if (sendMessageT(50, 1) == 1 && (unitStatusT & 0x08) && buildTerminalMessage(t, act)) sendMessageT(50, 1);
    return;
  }
  switch (kind) {
    case 7: insertRaisedEvent(P[0], static_cast<uint16_t>(P[1] << 8 | P[2])); break;
    case 12:
      if (P[0]) {
        // Codes 10 and 11 must go off, because their entries outrank the one for code 7 and would
        // hide it.
        goTermMode(255, 0, 10);
        goTermMode(255, 0, 11);
        goTermMode(255, 1, 7);
      } else {
        goTermMode(255, 0, 7);
      }
      break;
    case 14: resetZoneCount(0, P[0]); break;
    case 15:
      if (P[0]) {
        // Code 7 is taken off as well; if it stayed, switching code 10 off later would bring its
        // entry back into force.
        goTermMode(255, 0, 7);
        goTermMode(255, 1, 10);
      } else {
        goTermMode(255, 0, 10);
      }
      break;
    case 21: allApbNeutral(); break;
    case 22: {
      uint8_t info[120] = {0};
      info[1] = 0x40;
      // The two parameter bytes are stored in swapped order: parameters 00 10 become 10 00 at
      // offset 48.
      info[48] = P[1];
      info[49] = P[0];
      raiseEvent(0, 746, 1, info);
      break;
    }
    default: break;
  }
}

// An action is local when the high byte of its first word is this unit's address. A first word of
// 0 marks an empty record and is never local.
int localActionNo(uint16_t n) {
  const uint8_t* act = actionRecord(n);
  return act && rd16(act) != 0 && (rd16(act) >> 8) == unitAddress() ? 1 : 0;
}

// Returns 1 when the record is in use, not when the action really ran. The conditioned argument
// reaches local actions only; a remote one is sent on without a time check here.
int goAction(uint16_t n, int conditioned) {
  const uint8_t* act = actionRecord(n);
  if (!act || rd16(act) == 0) return 0;
  if (localActionNo(n))
    goLocalAction(n, conditioned);
  else
    sendRemoteAction(static_cast<uint8_t>(rd16(act) >> 8), n);
  return 1;
}

void findActions(uint8_t terminal, uint16_t code) {
  // An action may raise an event that runs actions again: a table that links
  // them in a ring must not recurse without end.
  static int depth = 0;
  if (!tASE || depth >= 4) return;
  // Counts the nesting through its lifetime, so the count goes down again on every way out of
  // findActions.
  struct Depth {
    Depth() { ++depth; }
    ~Depth() { --depth; }
  } guard;
  int64_t a = searchASE(terminal, code);
  if (a < 0) return;
  uint16_t numbers[25];
  const uint8_t* e = record(T_ASE, static_cast<size_t>(a));
  // All 25 numbers are copied before the first action runs, so the loop does not depend on the
  // table while actions are at work. Unused zeros are harmless, since goAction turns number 0
  // away.
  for (int i = 0; i < 25; ++i) numbers[i] = rd16(e + 12 + 2 * i);
  for (uint16_t n : numbers) goAction(n, 1);
}

// Looks for a kind 1 action for this same terminal among the actions of event 141 + input, so
// input 2 looks up code 143. It only reports whether one exists and runs nothing.
int findRteAction(uint8_t terminal, uint8_t input) {
  if (!tASE || !tACT_No) return 0;
  int64_t a = searchASE(terminal, static_cast<uint16_t>(141 + input));
  if (a < 0) return 0;
  const uint8_t* e = record(T_ASE, static_cast<size_t>(a));
  // Address 3 and terminal 5 give 0x0305, the form of an action's first word.
  const uint16_t word = static_cast<uint16_t>((unitAddress() << 8) | terminal);
  for (int i = 0; i < 25; ++i) {
    uint16_t n = rd16(e + 12 + 2 * i);
    if (n == 0 || n > 50000) continue;
    const uint8_t* act = record(T_ACT, n);
    if (act[2] == 1 && rd16(act) == word) return 1;
  }
  return 0;
}

namespace {

// The terminal served last by checkSendTerminalParameters; 0 until its first turn.
int gParameterTerminal = 0;

// Parameter check (10): the terminal's checksum of its parameters, characters
// 65 to 74 of its reply; 0 when the check fails or the reply is shorter.
void parameterCheck(uint8_t t) {
  constexpr int kFrom = 65, kCount = 10;
  // Cleared first so that a failed check cannot leave the previous checksum standing.
  term[t].parameterChecksum = 0;
  insertHeaderT(t, 10);
  // The reply needs at least 80 characters: 80 - 5 = 75 = kFrom + kCount.
  if (sendMessageT(50, 1) == 0 && msgLenT - 5 >= kFrom + kCount)
    term[t].parameterChecksum = computeCrc(reinterpret_cast<const uint8_t*>(inBufT) + kFrom, kCount);
  resetInBufT();
}

// Site data (194) for terminals that validate off line against many tags: the
// credential formats, then the packed format digits.
void sendSiteData(uint8_t t) {
  static const int kinds[] = {0, 2, 3, 4, 7, 8, 9, 12, 13};
  const uint8_t* S = tSITE;
  insertHeaderT(t, 194);
  outByteToHexT(1);
  for (int k : kinds) {
    // Two nibbles share a byte: 2 at offset 70 + 9k and 6 at 68 + 9k are sent as 26. For k = 2
    // these are offsets 88 and 86, and the six bytes after them run from 85 down to 80.
    outByteToHexT(static_cast<unsigned>((S[70 + 9 * k] & 0x0F) << 4 | (S[68 + 9 * k] & 0x0F)));
    for (int b = 67 + 9 * k; b >= 62 + 9 * k; --b) outByteToHexT(S[b]);
  }
  sendMessageT(17, 1);
  resetInBufT();
  insertHeaderT(t, 194);
  outByteToHexT(2);
  for (int k : kinds) outNibbleToHexT(S[188 + k]);
  sendMessageT(17, 1);
  resetInBufT();
}

void sendModeIndex(uint8_t t) {
  insertHeaderT(t, 198);
  outByteToHexT(currentMode[t]);
  outByteToHexT(0);
  sendMessageT(50, 1);
  resetInBufT();
}

}  // namespace

void sendTerminalParameters(uint8_t t) {
  if (t < 1 || t > 64 || !tTERM || !cVars) return;
  // Sending the parameters also requests the site data, which checkSendTerminalParameters handles
  // under this flag.
  term[t].sendFlags |= 0x08;
  const uint8_t* T = record(T_TERM, t);
  insertHeaderT(t, 49);
  for (int b : {12, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 13, 14}) outByteToHexT(T[b]);
  outByteToHexT(0);
  const int64_t tags = cvGet(cvoff::kTagLast);
  bool modeFollows = false;
  // The last byte depends on how many tags there are. Without off-line validation it is 0; with
  // 500 tags it is 4; with 5000 it is 4 for an IP terminal and 2 for another; with 10,000 no byte
  // is sent.
  if (!usesOfflineValidation(t)) {
    outByteToHexT(0);
  } else if (tags > 9999) {
    // Too many tags for the terminal's own table: no validation byte at all.
  } else if (tags <= 999 || isIpTerm(t)) {
    outByteToHexT(4);
    modeFollows = true;
  } else {
    outByteToHexT(2);
  }
  sendMessageT(50, 1);
  resetInBufT();
  if (modeFollows) sendModeIndex(t);
}

// Serves one terminal per call, so a full round takes 64 calls. Inactive and off-line terminals
// use up their turn, but their requests stay set.
void checkSendTerminalParameters() {
  // Nothing leaves while a host pass-through is open: the requests wait.
  if (passThroughTimer > 0 || !tTERM) return;
  gParameterTerminal = gParameterTerminal >= 64 ? 1 : gParameterTerminal + 1;
  const uint8_t t = static_cast<uint8_t>(gParameterTerminal);
  TermLink& l = term[t];
  if (!terminalActive(t) || l.offlineLevel != 0) return;
  if (l.sendFlags & 0x01) {
    parameterCheck(t);
    if (isIpTerm(t)) {
      l.sendFlags = static_cast<uint8_t>(l.sendFlags & ~0x01);
      sendTerminalIpInfo(t);
    }
    // Cleared before sending, so that a request made while the parameters go out is not lost.
    l.sendFlags = static_cast<uint8_t>(l.sendFlags & ~0x01);
    sendTerminalParameters(t);
  }
  // Output parameters wait while a mode refresh is pending; terminalModeStep clears it when it
  // sends the mode.
  if ((l.sendFlags & 0x04) && l.modeRefresh == 0) {
    l.sendFlags = static_cast<uint8_t>(l.sendFlags & ~0x04);
    sendOutputParameters(t);
  }
  if (l.sendFlags & 0x02) {
    l.sendFlags = static_cast<uint8_t>(l.sendFlags & ~0x02);
    sendInputParameters(t);
    readInputStatus(t);
  }
  if (l.sendFlags & 0x08) {
    l.sendFlags = static_cast<uint8_t>(l.sendFlags & ~0x08);
    // The request is already cleared above, so it is also used up when the terminal does not need
    // the site data.
    if (usesOfflineValidation(t) && tSITE && cVars && cvGet(cvoff::kTagLast) > 999) sendSiteData(t);
  }
}

namespace {

// Next step of the sweep in checkDTPtable, 0 to 761.
int gLoop = 0;

// Daylight saving: the clock moves by the shift once at the start and back once at the end.
void daylightSavingStep() {
  if (!cVars) return;
  int64_t shift = rd16(cVars + cvoff::kDstShift);
  int64_t start = cvGet(cvoff::kDstStart), end = cvGet(cvoff::kDstEnd);
  if (start == 0 || end == 0) return;
  int64_t now = longSeconds.load();
  uint8_t state = cVars[cvoff::kDstApplied];
  int64_t target = 0;
  // With a shift of 3600 and an end of 10000, the clock goes back at 10000 to 6400. The start
  // branch requires now < 10000 - 3600, which 6400 fails, so the shift is not applied a second
  // time in the repeated hour.
  if (state == 1 && now >= end) {
    target = now - shift;
    cVars[cvoff::kDstApplied] = 0;
  } else if (state == 0 && now >= start && now < end - shift) {
    target = now + shift;
    cVars[cvoff::kDstApplied] = 1;
  } else {
    return;
  }
  DateTime t;
  longToTime(target, &t);
  writeRtc(t);
  setTerminalTime = 1;
}

void timeTriggeredActions(int p) {
  // The pattern is evaluated before the table is tested, so dtpState is refreshed even when there
  // are no trigger records. Only the starting minute, bit 0x01, fires actions.
  if (!(deviceTimePatternValid(p) & 0x01) || !tTTA) return;
  for (size_t i = 0; i < 512; ++i) {
    const uint8_t* r = record(T_TAT, i);
    if (rd64(r) == 0 || r[8] != p) continue;
    uint16_t n = rd16(r + 10);
    // Triggers for actions of another controller are passed over here, not sent on.
    if (localActionNo(n)) goLocalAction(n, 0);
  }
}

// Goes through the eight time patterns of input i. The first active pattern that leads to an
// action ends the step; an inhibition is lifted only if the loop runs to its end.
void inputStep(int i) {
  if (!tID) return;
  uint8_t* d = record(T_ID, static_cast<size_t>(i));
  if (rd64(d) == 0) return;
  bool inhibitEnd = false;
  for (int k = 0; k < 8; ++k) {
    uint8_t p = d[12 + k];
    if (p == 0) continue;
    bool activePeriod = dtpState[p <= 250 ? p : 0] & 0x02;
    if (activePeriod && (d[9] == 2 || d[9] == 3)) {
      if (d[11] == 5) {
        int state = idCurrentState[i] & 1;
        bool alarm = (d[20] == 0 && state == 0) || (d[20] == 1 && state == 1) || (d[20] == 3 && state == 0);
        // Bit 0x80 records that this alarm has been raised, so later sweeps do not raise it again
        // while the bit stays set.
        if (!alarm || (idCurrentState[i] & 0x80)) continue;
        uint8_t info[120] = {0};
        uint8_t hw = tTERM && d[8] <= 64 ? record(T_TERM, d[8])[9] : 0;
        info[1] = 0x42;
        getInputBankMask(hw, d[10], &info[48], &info[49]);
        // The event code follows from the input number: input 3 raises 224.
        raiseEvent(d[8], static_cast<uint16_t>(221 + d[10]), 1, info);
        idCurrentState[i] |= 0x80;
        return;
      }
      if (d[11] == 4) {
        // The earlier state of the first scanner selects the event: 0 gives 714 for an inhibition
        // that begins, 1 gives 715 for one that ends. Scanners still in that earlier state raise
        // nothing.
        int u = scannerInhibited(d[21]);
        setScannerInhibit(i, idCurrentState[i] & 1);
        for (int s = 21; s <= 30; ++s)
          if (d[s] && scannerInhibited(d[s]) != u) insertRaisedEvent(d[s], static_cast<uint16_t>(714 + u));
        return;
      }
    } else if (!activePeriod && d[9] == 2 && d[11] == 4) {
      inhibitEnd = true;
    }
  }
  if (inhibitEnd)
    for (int s = 21; s <= 30; ++s) {
      if (!d[s]) continue;
      // The event is raised before the state is cleared, since the test needs the old state.
      if (scannerInhibited(d[s])) insertRaisedEvent(d[s], 715);
      setScannerInhibited(d[s], 0);
    }
}

// The code a terminal knows a mode number by.
uint8_t terminalModeCode(uint8_t m) {
  switch (m) {
    case 4: return 1;
    case 5: return 2;
    case 6: return 3;
    case 9: case 23: return 4;
    case 12: case 24: return 8;
    case 13: return 12;
    case 14: return 5;
    case 15: return 6;
    case 16: return 7;
    case 17: return 9;
    case 18: return 10;
    case 19: return 11;
    case 20: return 13;
    case 21: return 14;
    case 22: return 15;
    case 25: return 24;
    default: return 0;
  }
}

// Tells terminal f the entry in force: its mode (43) for entries 0 to 8, the
// outputs that follow the mode (57 and 24, or 19), then the entry (198).
void sendModeChange(uint8_t f) {
  const uint8_t l = currentMode[f];
  const uint8_t m = modeEntries[f][l].modeNumber;
  const uint8_t* T = record(T_TERM, f);
  // Entries 9 to 11 get no message 43; the terminal learns of them through the entry index sent at
  // the end.
  if (l <= 8) {
    insertHeaderT(f, 43);
    outByteToHexT(T[12]);
    outByteToHexT(terminalModeCode(m));
    outByteToHexT(T[21]);
    outByteToHexT((m == 8 || (m >= 23 && m <= 25)) ? 7 : T[20]);
    sendMessageT(17, 1);
    resetInBufT();
  }
  for (int r = 0; tOD && r < 512; ++r) {
    const uint8_t* d = record(T_OD, static_cast<size_t>(r));
    if (rd64(d) == 0 || d[8] != f || d[9] == 0) continue;
    if (d[9] == 1 && d[11] == 1) {
      OutputBanks o = outputBanks(T[9], d, m);
      sendOutputParameter(f, o);
      insertHeaderT(f, 24);
      for (int b = 0; b < o.count; ++b) outByteToHexT(o.banks[b]);
      outByteToHexT(o.mask);
      outByteToHexT(o.flag);
      outWordToHexT(0xFFFF);
      sendMessageT(17, 1);
      resetInBufT();
    } else if (d[9] == 5 && d[11] == 5) {
      insertHeaderT(f, 19);
      // The record holds two bytes for each mode from offset 14 on: mode 1 reads d[14], mode 25
      // reads d[62]. A mode outside 1 to 25 sends 0.
      outNibbleToHexT(m >= 1 && m <= 25 ? d[12 + 2 * m] : 0);
      sendMessageT(17, 1);
      resetInBufT();
    }
  }
  sendModeIndex(f);
}

void terminalModeStep(int f) {
  // The sweep starts with f = 0, which is no terminal and is turned away here.
  if (f < 1 || f > 64 || !terminalActive(f) || term[f].offlineLevel != 0) return;
  // A re-check takes the tables again: edits of the terminal record and of its
  // mode record reach the entries here.
  if (term[f].modeRefresh) loadModes(f);
  uint8_t before = currentMode[f];
  evaluateTermMode(f);
  if (currentMode[f] == before && !term[f].modeRefresh) return;
  // While a host pass-through holds the link nothing can be sent: the next
  // sweep tells the terminal instead.
  term[f].modeRefresh = passThroughTimer > 0 ? 1 : 0;
  if (term[f].modeRefresh == 0) sendModeChange(static_cast<uint8_t>(f));
}

}  // namespace

// Does one step per call, so a sweep of 762 steps is spread over many calls. checkMinuteNow is 0
// when idle, 1 during a sweep and 2 to start again from step 0.
void checkDTPtable() {
  if (checkMinuteNow == 0) return;
  if (checkMinuteNow == 2 || gLoop > 761) {
    checkMinuteNow = 1;
    gLoop = 0;
  }
  int step = gLoop++;
  if (step == 0) daylightSavingStep();
  // Steps 0 to 249 evaluate patterns 1 to 250 ahead of the inputs, so inputStep finds states from
  // the same sweep.
  if (step < 250 && checkTTAs) timeTriggeredActions(step + 1);
  // Steps 250 to 761 cover inputs 0 to 511; the first 65 of them also carry the terminal modes.
  if (step >= 250 && step <= 761) inputStep(step - 250);
  if (step >= 250 && step <= 314) terminalModeStep(step - 250);
  if (step == 761) {
    // Cleared before a booked extra sweep begins, so that sweep does not fire the time triggers
    // again unless the flag is set anew.
    checkTTAs = 0;
    gLoop = 0;
    if (gRecheckDTP) {
      gRecheckDTP = 0;
      checkMinuteNow = 2;
    } else {
      checkMinuteNow = 0;
    }
  }
}

}  // namespace brevane
