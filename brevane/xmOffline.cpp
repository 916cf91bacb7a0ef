// Offline validation tables for terminals: which tables changed and which
// terminals need them, and the pass that streams the changed tables to every
// on-line terminal that validates off line.
//
// A pass visits terminals 1 to 64; each terminal of the pass goes through the
// table codes 1 to 26, one page per working call. Records are byte images of
// the state files (least significant byte first); positions that nothing
// fills are 0xFF. A page is staged here and written into the terminal output
// line through the terminal frame builder only when it fits there whole.
#include "brevane/xmOffline.h"

#include <algorithm>
#include <cstring>

#include "brevane/bytes.h"
#include "brevane/xmAction.h"
#include "brevane/xmAux.h"
#include "brevane/xmComms.h"
#include "brevane/xmPoll.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"

namespace brevane {

uint64_t tablesChanged = 0;
int updateAborted = 0;
uint64_t flaggedTerminals = 0;
uint64_t failedTerminals = 0;
uint64_t passTerminals = 0;

namespace {
std::vector<OfflineMark> gMarks;

constexpr uint8_t kPageCommand = 0xC3;   // 195
constexpr uint8_t kStartCommand = 0xC4;  // 196
constexpr uint8_t kEndCommand = 0xC5;    // 197
constexpr int kLastTable = 26;
constexpr int kDutyCycle = 10;
// Bytes of records one page may carry: the output line less the CRC and CR
// room the frame builder keeps, the longest header (17 characters and a
// 12-character authentication field) and the 16-character page header.
constexpr int kPageRoom = (kOutBufTSize - 6 - 29 - 16) / 2;

uint64_t bitOf(int terminal) { return 1ull << (terminal - 1); }

bool terminalActive(int t) { return tTERM != nullptr && record(T_TERM, static_cast<size_t>(t))[8] == 1; }

// ---- pass state ----
struct Cursor {
  int64_t index = 0;    // scan position within the table
  int64_t counted = 0;  // records in use consumed (tables that end on their count)
  int64_t sent = 0;     // records sent (tables sent in counted pages)
};
int gLa = 0;
int gTableId = 1;
int gDutyCycle = 0;
Cursor gCursor;
uint8_t gLaPairs[kTerminals + 1];
uint16_t gChecksum[kTerminals + 1];

// ---- the staged page ----
struct Page {
  uint16_t size = 0;
  int limit = 0;
  int count = 0;
  uint8_t bytes[kPageRoom];
  void begin(uint16_t recordSize, int perPage) {
    size = recordSize;
    count = 0;
    limit = std::min(perPage, kPageRoom / recordSize);
  }
  bool full() const { return count >= limit; }
};
Page gPage;

// Reads one source record; positions outside it read as 0xFF.
struct Src {
  const uint8_t* p = nullptr;
  size_t n = 0;
  uint8_t at(size_t i) const { return p != nullptr && i < n ? p[i] : 0xFF; }
  uint16_t at16(size_t i) const { return static_cast<uint16_t>(at(i) | (at(i + 1) << 8)); }
  uint64_t at64(size_t i) const {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | at(i + static_cast<size_t>(k));
    return v;
  }
  bool allOnes() const { return at64(0) == ~0ull; }
};
Src src(int table, int64_t r) {
  const TableInfo& info = tableInfo(table);
  if (tableBase[table] == nullptr || r < 0 || static_cast<size_t>(r) >= info.records) return Src{};
  return Src{record(table, static_cast<size_t>(r)), info.recordSize};
}

// Writes one record of the staged page; writes past its size are dropped.
struct Out {
  uint8_t* p;
  int size;
  int pos = 0;
  void put(uint8_t v) {
    if (pos < size) p[pos] = v;
    ++pos;
  }
  void put16(uint16_t v) {
    put(static_cast<uint8_t>(v));
    put(static_cast<uint8_t>(v >> 8));
  }
  void skip(int n) { pos += n; }
  void copy(const Src& s, size_t from, size_t to) {
    for (size_t i = from; i <= to; ++i) put(s.at(i));
  }
  void set(int i, uint8_t v) {
    if (i >= 0 && i < size) p[i] = v;
  }
};
// The next record of the page, all 0xFF.
Out addRecord() {
  uint8_t* r = gPage.bytes + static_cast<size_t>(gPage.count) * gPage.size;
  std::memset(r, 0xFF, gPage.size);
  ++gPage.count;
  return Out{r, gPage.size};
}

// ---- terminal data ----
uint8_t locationNo(int t) { return (t >= 1 && t <= kTerminals && tTERM) ? record(T_TERM, static_cast<size_t>(t))[10] : 0; }
// The location record of a terminal's location, or none.
Src locationOfTerminal(int t) {
  uint8_t l = locationNo(t);
  if (t < 1 || t > kTerminals || l < 1 || l > 64) return Src{};
  Src s = src(T_LOC, l);
  return s.at(3) != 0 ? s : Src{};
}
bool inPair(int terminal) { return terminal >= 1 && (terminal == gLa || terminal == gLaPairs[gLa]); }
// Tables 12 and 23 take the actions of la and its partner: the high byte of
// the terminal word is this controller's own address.
bool pairAction(const Src& a) {
  uint16_t word = a.at16(0);
  if ((word >> 8) != unitAddress()) return false;
  return inPair(word & 0xFF);
}
uint16_t actionNumberOf(const Src& tat) { return tat.at16(10); }

// ---- tables ----
struct Step {
  bool finished = true;
  bool send = true;
  uint32_t pageIndex = 0;
};

// The table-count element that says whether a table is empty, or -1.
int countElement(int code) {
  switch (code) {
    case 4: return 0;
    case 5: return 1;
    case 6: return 2;
    case 7: return 4;
    case 8: return 5;
    case 9: return 6;
    case 10: return 7;
    case 11: return 8;
    case 12: return 9;
    case 13: return 11;
    case 14: return 12;
    case 15: return 13;
    case 23: return 14;
    case 24: return 10;
    default: return -1;
  }
}
int64_t countOf(int code) {
  int e = countElement(code);
  return e < 0 ? -1 : tableCount[e];
}
bool tableEmpty(int code) {
  if (code == 25) return cvGet(cvoff::kTagLast) < 0;
  int e = countElement(code);
  return e >= 0 && tableCount[e] <= 0;
}
uint16_t recordSizeOf(int code) {
  switch (code) {
    case 1: return 8;
    case 2: return 120;
    case 3: return 228;
    case 4: return 16;
    case 5: return 4;
    case 6: return 8;
    case 7: return 32;
    case 8: return 52;
    case 9: return 56;
    case 10: return 28;
    case 11: return 24;
    case 12: return 4;
    case 13: return 8;
    case 14: return 16;
    case 15: return 260;
    case 23: return 24;
    case 24: return 72;
    case 25: return 56;
    default: return 0;
  }
}

// The 7-byte form of a 9-byte site entry: six bytes, then the low nibble of
// the seventh with the ninth in the high nibble.
void siteEntry(Out& r, const Src& s, size_t e) {
  r.copy(s, e, e + 5);
  r.put(static_cast<uint8_t>((s.at(e + 6) & 0x0F) | (s.at(e + 8) << 4)));
}

void site1() {
  gPage.begin(8, 1);
  Src s = src(T_SITE, 0);
  Out r = addRecord();
  r.copy(s, 24, 29);
  r.put(s.at(61));
}

void site2() {
  gPage.begin(120, 1);
  Src s = src(T_SITE, 0);
  Out r = addRecord();
  siteEntry(r, s, 71);
  siteEntry(r, s, 62);
  siteEntry(r, s, 71);
  for (size_t e = 80; e <= 179; e += 9) siteEntry(r, s, e);
  r.set(7, s.at(189));
  r.pos = 106;
  r.copy(s, 188, 201);
}

void site3() {
  gPage.begin(228, 1);
  Src s = src(T_SITE, 0);
  Out r = addRecord();
  for (size_t e = 202; e <= 319; e += 9) r.copy(s, e, e + 6);
  r.put(s.at(328));
  r.skip(1);
  for (size_t v = 336; v <= 840; v += 8) r.copy(s, v, v + 1);
}

// Holidays from the first record: the records in use, up to the count. The
// terminal gets only their times, so a free record (all zero) carries nothing.
void holidays() {
  gPage.begin(16, 32);
  int64_t counted = 0;
  const int64_t count = countOf(4);
  for (int64_t i = 0; i < 64 && counted < count && !gPage.full(); ++i) {
    Src h = src(T_HOL, i);
    if (h.at64(0) == 0) continue;
    Out r = addRecord();
    r.copy(h, 8, 23);
    if (!h.allOnes()) ++counted;
  }
}

// Own record, then the partner's (none when the pair entry is 0).
template <typename Fill>
void ownAndPartner(uint16_t size, Fill fill) {
  gPage.begin(size, 2);
  const int partner = gLaPairs[gLa];
  Out own = addRecord();
  fill(own, gLa);
  Out other = addRecord();
  fill(other, partner);
}

void locations() {
  ownAndPartner(4, [](Out& r, int t) {
    if (t < 1 || t > kTerminals) {
      r.put(0);
      r.put(0);
      return;
    }
    Src l = locationOfTerminal(t);
    r.put(l.p ? l.at(2) : 0);
    r.put(static_cast<uint8_t>(t));
  });
}

void zones() {
  ownAndPartner(8, [](Out& r, int t) {
    Src z;
    if (t >= 1 && t <= kTerminals) {
      Src l = locationOfTerminal(t);
      uint8_t zone = l.p ? l.at(3) : 0;
      if (zone >= 1 && zone <= 64) {
        z = src(T_ZONE, zone);
        if (z.at(0) == 0) z = Src{};
      }
    }
    r.put(z.p ? z.at(18) : 0);
    r.put(t >= 1 && t <= kTerminals ? static_cast<uint8_t>(t) : 0);
    for (size_t i = 32; i <= 35; ++i) r.put(z.p ? z.at(i) : 0);
  });
}

void terminals() {
  ownAndPartner(32, [](Out& r, int t) {
    if (t < 1 || t > kTerminals) return;  // all 0xFF
    Src s = src(T_TERM, t);
    r.copy(s, 0, 7);
    r.put(s.at(8));
    r.put(s.at(11));
    r.copy(s, 12, 32);
    r.put(static_cast<uint8_t>(t));
  });
}

void terminalModes() {
  ownAndPartner(52, [](Out& r, int t) {
    if (t < 1 || t > kTerminals) return;  // all 0xFF
    r.put(static_cast<uint8_t>(t));
    r.skip(3);
    for (const ModeEntry& e : modeEntries[t]) {
      r.put(e.pattern);
      r.put(e.option);
      r.put(e.modeNumber);
      r.skip(1);
    }
  });
}

// Tables sent in order of position from a first position that is the page
// index, ending at their last position or when all their records are counted.
template <typename Fill>
Step positional(int table, int code, int perPage, int64_t last, Cursor& c, Fill fill) {
  gPage.begin(recordSizeOf(code), perPage);
  Step st;
  st.pageIndex = static_cast<uint32_t>(c.index);
  const int64_t count = countOf(code);
  int64_t i = c.index;
  bool counted = false;
  for (; i <= last && !gPage.full() && !counted; ++i) {
    Src s = src(table, i);
    Out r = addRecord();
    fill(r, s);
    if (s.p && recordInUse(table, s.p) && !s.allOnes()) {
      ++c.counted;
      counted = count >= 0 && c.counted >= count;
    }
  }
  c.index = i;
  st.finished = i > last || counted;
  return st;
}

Step timePatterns(Cursor& c) {
  return positional(T_DTP, 11, 11, 250, c, [](Out& r, const Src& s) {
    r.copy(s, 0, 2);
    r.skip(1);
    r.copy(s, 4, 5);
    r.skip(2);
    r.copy(s, 8, 15);
    if (s.at64(8) != 0 || s.at64(16) != 0) r.copy(s, 16, 23);
  });
}

Step accessPatterns(Cursor& c) {
  return positional(T_ATP, 13, 33, 128, c, [](Out& r, const Src& s) {
    r.copy(s, 0, 2);
    r.skip(1);
    r.copy(s, 4, 5);
  });
}

// Whether a location number is in a group's location bit map (location L is bit L-1).
bool holdsLocation(uint64_t map, uint8_t l) { return l >= 1 && l <= 64 && ((map >> (l - 1)) & 1); }

Step accessGroups(Cursor& c) {
  const uint8_t own = locationNo(gLa), partner = locationNo(gLaPairs[gLa]);
  return positional(T_TAGT, 24, 3, 9999, c, [own, partner](Out& r, const Src& g) {
    const uint64_t map = g.at64(26);
    const bool hasOwn = holdsLocation(map, own), hasPartner = holdsLocation(map, partner);
    if (!hasOwn && !hasPartner) return;  // all 0xFF
    r.copy(g, 8, 15);
    if (g.at64(8) != 0 || g.at64(16) != 0)
      r.copy(g, 16, 23);
    else
      r.skip(8);
    r.skip(2);
    r.copy(g, 34, 37);
    r.put(g.at(1));
    uint8_t access = static_cast<uint8_t>((hasOwn ? 0x10 : 0) | (hasPartner ? 0x20 : 0) | (g.at(2) & 0x0F));
    if (g.at(0) != 0) access |= 0x40;
    r.put(access);
  });
}

constexpr int kTatRecords = 512;
void timedActions() {
  gPage.begin(4, 64);
  for (int64_t i = 0; i < kTatRecords && !gPage.full(); ++i) {
    Src t = src(T_TAT, i);
    if (t.at64(0) == 0) continue;
    uint16_t n = actionNumberOf(t);
    if (n < 1 || n > 50000) continue;
    Src a = src(T_ACT, n);
    if (a.at16(0) == 0 || !pairAction(a)) continue;
    Out r = addRecord();
    r.put(t.at(8));
    r.skip(1);
    r.put16(n);
  }
}

// Tables sent in counted pages: the page index is the number of records of
// the table sent before it.
template <typename Match, typename Fill>
Step counted(int code, int perPage, int64_t first, int64_t last, int64_t maxSent, Cursor& c, Match match,
             Fill fill) {
  gPage.begin(recordSizeOf(code), static_cast<int>(std::min<int64_t>(perPage, maxSent - c.sent)));
  Step st;
  st.pageIndex = static_cast<uint32_t>(c.sent);
  int64_t i = std::max(c.index, first);
  for (; i <= last && !gPage.full(); ++i) {
    if (!match(i)) continue;
    Out r = addRecord();
    fill(r, i);
  }
  c.index = i;
  c.sent += gPage.count;
  st.finished = i > last || c.sent >= maxSent;
  if (gPage.count == 0 && st.pageIndex != 0) st.send = false;
  return st;
}

// Output (9) and input (10) devices of la and its partner: at most 32 in all.
// What does not fit in one line follows in a further page.
Step devices(int code, Cursor& c) {
  const int table = code == 9 ? T_OD : T_ID;
  return counted(
      code, 32, 0, 511, 32, c,
      [table](int64_t i) {
        Src d = src(table, i);
        return d.at64(0) != 0 && inPair(d.at(8));
      },
      [table](Out& r, int64_t i) {
        Src d = src(table, i);
        if (table == T_OD) {
          r.copy(d, 8, 11);
          r.skip(2);
          r.copy(d, 14, 63);
        } else {
          r.copy(d, 8, 35);
        }
      });
}

Step systemEvents(Cursor& c) {
  return counted(
      14, 16, 0, 7999, 500, c,
      [](int64_t i) {
        Src a = src(T_ASE, i);
        return a.at64(0) != 0 && inPair(a.at(8));
      },
      [](Out& r, int64_t i) {
        Src a = src(T_ASE, i);
        r.put(a.at(8));
        r.skip(1);
        r.copy(a, 10, 21);
      });
}

Step actions(Cursor& c) {
  return counted(
      23, 11, 1, 50000, 1500, c,
      [](int64_t n) {
        Src a = src(T_ACT, n);
        return a.at16(0) != 0 && pairAction(a);
      },
      [](Out& r, int64_t n) {
        Src a = src(T_ACT, n);
        r.put16(static_cast<uint16_t>(n));
        r.copy(a, 0, 3);
        // Parameters P0..P17 at 4..21; kinds 1 and 9 exchange two pairs.
        uint8_t P[18];
        for (size_t i = 0; i < 18; ++i) P[i] = a.at(4 + i);
        if (a.at(2) == 1) {
          std::swap(P[3], P[5]);
          std::swap(P[4], P[6]);
        } else if (a.at(2) == 9) {
          std::swap(P[8], P[10]);
          std::swap(P[9], P[11]);
        }
        for (uint8_t v : P) r.put(v);
      });
}

// The 16-bit flag word of a tag for the terminal.
uint16_t tagFlagWord(uint16_t tag, uint16_t master) {
  uint16_t w = 0;
  if ((tag | master) & 0x01) w |= 0x01;
  if (master & 0x02) w |= 0x02;
  if ((tag | master) & 0x04) w |= 0x04;
  if (master & 0x20) w |= 0x08;
  if (tag & 0x40) w |= 0x10;
  if (tag & 0x80) w |= 0x20;
  return w;
}

constexpr int64_t kLastTagPosition = 9999;
Step tags(Cursor& c) {
  gPage.begin(56, 4);
  Step st;
  st.pageIndex = static_cast<uint32_t>(c.index);
  const int64_t last = std::min<int64_t>(cvGet(cvoff::kTagLast), kLastTagPosition);
  int64_t i = c.index;
  for (; i <= last && !gPage.full(); ++i) {
    Out r = addRecord();
    Src t = src(T_TT, tagIndex[i]);
    if (!t.p) continue;
    r.copy(t, 8, 13);
    r.put(static_cast<uint8_t>((t.at(14) & 0x0F) | (t.at(16) << 4)));
    r.put(0);
    int64_t position = 0, m = -1;
    Src master;
    if (searchMasterTable(t.at64(40), &position, &m) == 1) master = src(T_MST, m);
    if (master.p)
      r.put16(master.at16(8));
    else
      r.skip(2);
    r.put16(tagFlagWord(t.at16(18), master.p ? master.at16(16) : 0));
    uint16_t day = 0, hours = 0;
    convertToStartDayDuration(static_cast<int64_t>(t.at64(24)), static_cast<int64_t>(t.at64(32)), &day, &hours);
    r.put16(day);
    r.put16(hours);
    if (master.p) r.copy(master, 18, 37);
  }
  c.index = i;
  st.finished = i > last;
  return st;
}

// One record of 0xFF for a table without records.
void emptyPage(int code) {
  gPage.begin(recordSizeOf(code), 1);
  addRecord();
}

constexpr int kLongMessages = 64;
void stageLongMessage(int64_t position) {
  gPage.begin(260, 1);
  Src m = src(T_LM, position);
  Out r = addRecord();
  uint16_t length = 0;
  while (length < 256 && m.p && m.at(length) != 0) ++length;
  r.put16(length);
  r.skip(2);
  r.copy(m, 0, 255);
}

// ---- messages ----
int sendUpdateStart(int t) {
  insertHeaderT(static_cast<uint8_t>(t), kStartCommand);
  outByteToHexT(0);
  outByteToHexT(0);
  outLongToHexT(0);
  outByteToHexT(0);
  int r = sendMessageT(17, 1);
  resetInBufT();
  return r;
}

int sendUpdateEnd(int t, int digit) {
  insertHeaderT(static_cast<uint8_t>(t), kEndCommand);
  outNibbleToHexT(static_cast<unsigned>(digit));
  int r = sendMessageT(100, 1);
  resetInBufT();
  return r;
}

// ---- the pass ----
bool tablesReady() {
  for (uint8_t* t : tableBase)
    if (t == nullptr) return false;
  return cVars != nullptr;
}

bool qualifies(int k) {
  if (!terminalActive(k)) return false;
  const uint8_t* r = record(T_TERM, static_cast<size_t>(k));
  if (!(r[27] & 0x02) || term[k].offlineLevel != 0) return false;
  return isIpTerm(static_cast<uint8_t>(k)) || cvGet(cvoff::kTagLast) <= 999;
}

void startPass() {
  if (tablesChanged == 0) {
    offlineUpdateTimer = 600;
    return;
  }
  setTerminalTime = 1;
  passTerminals = 0;
  for (int k = 1; k <= kTerminals; ++k) {
    gLaPairs[k] = 0;
    gChecksum[k] = 0;
    if (!qualifies(k)) continue;
    if (sendUpdateStart(k) == 0)
      gChecksum[k] = term[k].parameterChecksum;
    else if (flaggedTerminals & bitOf(k))
      failedTerminals |= bitOf(k);  // no valid reply: retried in the next pass
  }
  // Terminals with one parameter checksum share one update: the first carries
  // the data of the last as its partner.
  for (int k = 1; k <= kTerminals; ++k) {
    if (gChecksum[k] == 0) continue;
    gLaPairs[k] = static_cast<uint8_t>(k);
    passTerminals |= bitOf(k);
    for (int j = k + 1; j <= kTerminals; ++j) {
      if (gChecksum[j] != gChecksum[k]) continue;
      gLaPairs[k] = static_cast<uint8_t>(j);
      gChecksum[j] = 0;
    }
  }
  passTerminals &= flaggedTerminals;
  if (passTerminals == 0) {
    // Terminals whose start failed keep their flags and the tables theirs.
    if (failedTerminals == 0) tablesChanged = 0;
    failedTerminals = 0;
    offlineUpdateTimer = 600;
    return;
  }
  gLa = 1;
  if (!updateAborted) raiseEvent(0, 802, 1, nullptr);
}

void endOrAbandon(bool ended) {
  gCursor = Cursor{};
  gTableId = 1;
  gLa = 0;
  if (!ended || updateAborted) {
    updateAborted = 0;
    offlineUpdateTimer = 20;
  } else {
    offlineUpdateTimer = 600;
    flaggedTerminals = failedTerminals;
    if (flaggedTerminals == 0) tablesChanged = 0;
    raiseEvent(0, 803, 1, nullptr);
  }
  failedTerminals = 0;
}

void nextTerminal() {
  ++gLa;
  if (gLa > kTerminals)
    endOrAbandon(true);
  else if (updateAborted)
    endOrAbandon(false);
}

// Sends one page of table `code` for la; the cursor moves on only when the
// page went out (or failed), so a page held back by a pass-through is sent
// again at the next working call.
void tablePage(int code) {
  Cursor c = gCursor;
  Step st;
  if (tableEmpty(code)) {
    emptyPage(code);
  } else {
    switch (code) {
      case 1: site1(); break;
      case 2: site2(); break;
      case 3: site3(); break;
      case 4: holidays(); break;
      case 5: locations(); break;
      case 6: zones(); break;
      case 7: terminals(); break;
      case 8: terminalModes(); break;
      case 9:
      case 10: st = devices(code, c); break;
      case 11: st = timePatterns(c); break;
      case 12: timedActions(); break;
      case 13: st = accessPatterns(c); break;
      case 14: st = systemEvents(c); break;
      case 15: {
        int r = sendLmDB(static_cast<uint8_t>(gLa));
        if (r == 2) return;
        ++gCursor.index;
        if (gCursor.index >= kLongMessages) {
          ++gTableId;
          gCursor = Cursor{};
        }
        return;
      }
      case 23: st = actions(c); break;
      case 24: st = accessGroups(c); break;
      case 25: st = tags(c); break;
      default: break;
    }
  }
  if (st.send) {
    int r = sendOfflineDB(static_cast<uint8_t>(gLa), static_cast<uint8_t>(code), st.pageIndex, gPage.size,
                          static_cast<uint8_t>(gPage.count));
    if (r == 2) return;
  }
  gCursor = c;
  if (st.finished) {
    ++gTableId;
    gCursor = Cursor{};
  }
}

void workOnTable() {
  for (;;) {
    if (gTableId < 1 || gTableId > kLastTable) gTableId = kLastTable;
    if (gTableId == kLastTable) {
      // The end message closes every terminal's update, whatever changed.
      const bool failed = (failedTerminals & bitOf(gLa)) || updateAborted;
      if (sendUpdateEnd(gLa, failed ? 1 : 0) == 2) return;
      gCursor = Cursor{};
      gTableId = 1;
      nextTerminal();
      return;
    }
    const bool flagged = (tablesChanged >> (gTableId - 1)) & 1;
    if (!flagged || (gTableId >= 16 && gTableId <= 21)) {
      ++gTableId;
      continue;
    }
    if (gTableId == 22) {
      gCursor = Cursor{};
      ++gTableId;
      continue;
    }
    tablePage(gTableId);
    return;
  }
}
}  // namespace

void initialiseOffline() {
  tablesChanged = ~0ull;
  updateAborted = 1;
  flaggedTerminals = ~0ull;
  failedTerminals = 0;
  passTerminals = 0;
  offlineUpdateTimer = 600;
  gLa = 0;
  gTableId = 1;
  gDutyCycle = 0;
  gCursor = Cursor{};
  std::memset(gLaPairs, 0, sizeof gLaPairs);
  std::memset(gChecksum, 0, sizeof gChecksum);
  gMarks.clear();
}

void flagOfflineUpdate(uint8_t terminal, uint8_t code) {
  if (gMarks.size() < 4096) gMarks.push_back({terminal, code});
  int32_t timer = offlineUpdateTimer.load();
  if (timer < 30) {
    // A change close to a due pass postpones it; one during a due or running
    // pass aborts that pass.
    if (timer != 0 || tablesChanged == 0)
      offlineUpdateTimer = 600;
    else
      updateAborted = 1;
  }
  if (code > 25)
    tablesChanged = ~0ull;
  else if (code >= 1)
    tablesChanged |= 1ull << (code - 1);
  if (terminal >= 1 && terminal <= 64) {
    flaggedTerminals |= 1ull << (terminal - 1);
  } else {
    // 0 (the table commands' "every terminal") and above 64: every active terminal.
    for (int j = 1; j <= 64; ++j)
      if (terminalActive(j)) flaggedTerminals |= 1ull << (j - 1);
  }
}

void checkOfflineValidation() {
  if (offlineUpdateTimer.load() != 0 || !tablesReady()) return;
  if (gDutyCycle != 0) {
    --gDutyCycle;
    return;
  }
  gDutyCycle = kDutyCycle;
  if (gLa == 0) {
    startPass();
    return;
  }
  const uint64_t bit = bitOf(gLa);
  if (!(passTerminals & bit)) {
    nextTerminal();
    return;
  }
  if ((failedTerminals & bit) || updateAborted) {
    if (sendUpdateEnd(gLa, 1) == 2) return;
    // The next terminal starts its tables from the beginning.
    gCursor = Cursor{};
    gTableId = 1;
    nextTerminal();
    return;
  }
  workOnTable();
}

int sendOfflineDB(uint8_t terminal, uint8_t tableCode, uint32_t index, uint16_t recordSize, uint8_t recordCount) {
  const size_t bytes = static_cast<size_t>(recordSize) * recordCount;
  const bool valid = terminal >= 1 && terminal <= kTerminals;
  if (bytes > sizeof gPage.bytes) {
    if (valid) failedTerminals |= bitOf(terminal);
    return 1;
  }
  insertHeaderT(terminal, kPageCommand);
  outByteToHexT(tableCode);
  outLongToHexT(index);
  outWordToHexT(recordSize);
  outByteToHexT(recordCount);
  int r = 1;
  // A page goes out whole or not at all.
  if (static_cast<size_t>(outPosT) + 2 * bytes <= static_cast<size_t>(kOutBufTSize - 6)) {
    for (size_t i = 0; i < bytes; ++i) outByteToHexT(gPage.bytes[i]);
    r = sendMessageT(50, 1);
    resetInBufT();
  }
  if (r == 1 && valid) failedTerminals |= bitOf(terminal);
  return r;
}

int sendLmDB(uint8_t terminal) {
  const int64_t position = gCursor.index;
  stageLongMessage(position);
  return sendOfflineDB(terminal, 15, static_cast<uint32_t>(position), 260, 1);
}

int offlinePassTerminal() { return gLa; }

const std::vector<OfflineMark>& offlineMarks() { return gMarks; }
void clearOfflineMarks() { gMarks.clear(); }

}  // namespace brevane
