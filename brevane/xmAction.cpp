// Local actions, terminal modes and device time patterns.
#include "brevane/xmAction.h"

#include <cstring>

#include "brevane/bytes.h"
#include "brevane/xmAux.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTables.h"
#include "brevane/xmUpa.h"

namespace brevane {

uint8_t dtpState[251];
ModeEntry modeEntries[65][12];
uint8_t currentMode[65];

namespace {

int modeCodeEntry(int code) { return code == 7 ? 9 : code == 10 ? 10 : code == 11 ? 11 : -1; }
int modeCodeOffset(int code) { return code == 7 ? cvoff::kTermModes : code == 10 ? cvoff::kTermModes + 8 : cvoff::kTermModes + 16; }

bool terminalActive(int t) { return tTERM != nullptr && t >= 1 && t <= 64 && record(T_TERM, static_cast<size_t>(t))[8] == 1; }

void loadModes(int t) {
  for (auto& e : modeEntries[t]) e = ModeEntry{};
  if (!tTERM || !tTMD) return;
  const uint8_t* tr = record(T_TERM, static_cast<size_t>(t));
  const uint8_t* md = record(T_TMD, static_cast<size_t>(t));
  for (int i = 1; i <= 8; ++i) {
    const uint8_t* p = md + 4 + 3 * (i - 1);
    modeEntries[t][i] = ModeEntry{p[0], p[1], p[2]};
  }
  modeEntries[t][0] = ModeEntry{0, tr[134], tr[135]};
  for (int code : {7, 10, 11}) {
    if (!cVars) break;
    uint64_t set = static_cast<uint64_t>(cvGet(modeCodeOffset(code)));
    if (set & (1ull << (t - 1))) modeEntries[t][modeCodeEntry(code)] = ModeEntry{1, 1, static_cast<uint8_t>(code)};
  }
}

}  // namespace

int holidayNow() {
  if (!tHOL) return 0;
  int64_t now = longSeconds.load();
  for (size_t h = 0; h < 64; ++h) {
    const uint8_t* r = record(T_HOL, h);
    if (rdS64(r + 8) <= now && rdS64(r + 16) >= now && (rd64(r) != 0 || rd64(r + 8) != 0 || rd64(r + 16) != 0))
      return 1;
  }
  return 0;
}

int weeklyWindow(uint8_t days, uint8_t startHour, uint8_t startMinute, uint16_t duration) {
  DateTime now;
  longToTime(longSeconds.load(), &now);
  int w = now.weekday >= 1 && now.weekday <= 7 ? now.weekday : 1;
  if (holidayNow()) {
    if (!(days & 0x80)) return -1;
    days = static_cast<uint8_t>(days | (1u << (w - 1)));
  }
  uint32_t t = static_cast<uint32_t>((w - 1) * 1440 + now.hour * 60 + now.minute);
  for (int d = 0; d < 7; ++d) {
    if (!(days & (1u << d))) continue;
    uint32_t s = static_cast<uint32_t>(d * 1440 + startHour * 60 + startMinute);
    if (t < s) t += 10080;
    uint32_t e = s + duration;
    if (e > 0xFFFF) e = 0xFFFF;  // a 16-bit sum that wrapped
    if (s <= t && t < e) return t == s ? 3 : 2;
    if (t == s) return 1;
  }
  return 0;
}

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
  if (!(from > now || (until != 0 && until < now))) {
    result = weeklyWindow(r[0], r[1], r[2], rd16(r + 4));
    if (result < 0) result = 0;
  }
  dtpState[p] = static_cast<uint8_t>(result);
  return result;
}

void evaluateTermMode(int t) {
  if (t < 1 || t > 64) return;
  const ModeEntry* e = modeEntries[t];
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

const ModeEntry& currentModeEntry(int t) {
  if (t < 1 || t > 64) return modeEntries[0][0];
  return modeEntries[t][currentMode[t] < 12 ? currentMode[t] : 0];
}

void goTermMode(uint8_t terminal, int on, int code) {
  int entry = modeCodeEntry(code);
  if (entry < 0) return;
  for (int t = 1; t <= 64; ++t) {
    if (terminal != 255 && terminal != t) continue;
    modeEntries[t][entry] = on ? ModeEntry{1, 1, static_cast<uint8_t>(code)} : ModeEntry{};
    if (cVars) {
      uint64_t set = static_cast<uint64_t>(cvGet(modeCodeOffset(code)));
      set = on ? (set | (1ull << (t - 1))) : (set & ~(1ull << (t - 1)));
      cvSet(modeCodeOffset(code), static_cast<int64_t>(set));
    }
    evaluateTermMode(t);
  }
}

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

int goAction(uint16_t number, int /*conditioned*/) {
  if (number == 0 || number > 50000 || !tACT_No) return 0;
  const uint8_t* a = record(T_ACT, number);
  return rd16(a) != 0 ? 1 : 0;
}

void findActions(uint8_t /*terminal*/, uint16_t /*code*/) {}

int findRteAction(uint8_t terminal, uint8_t input) {
  if (!tASE || !tACT_No) return 0;
  int64_t a = searchASE(terminal, static_cast<uint16_t>(141 + input));
  if (a < 0) return 0;
  const uint8_t* e = record(T_ASE, static_cast<size_t>(a));
  const uint16_t word = static_cast<uint16_t>((unitAddress() << 8) | terminal);
  for (int i = 0; i < 25; ++i) {
    uint16_t n = rd16(e + 12 + 2 * i);
    if (n == 0 || n > 50000) continue;
    const uint8_t* act = record(T_ACT, n);
    if (act[2] == 1 && rd16(act) == word) return 1;
  }
  return 0;
}

void checkSendTerminalParameters() {}
void checkDTPtable() {}

}  // namespace brevane
