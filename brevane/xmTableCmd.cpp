// Table commands. The plain tables are described once as field lists: the
// edit reads a record's fields in that order and the page writes them back in
// the same order, so a page sent back as an edit restores the records.
#include "brevane/xmTableCmd.h"

#include <netinet/in.h>

#include <cstdio>
#include <mutex>
#include <cstring>
#include <string>

#include "brevane/bytes.h"
#include "brevane/xmAction.h"
#include "brevane/xmAux.h"
#include "brevane/xmComms.h"
#include "brevane/xmOffline.h"
#include "brevane/xmPoll.h"
#include "brevane/xmRtc.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "brevane/xmValid.h"

namespace brevane {
namespace {

// ---- reading the request: never past the data before the CRC ----
int dataEnd() { return msgLen - 5; }
bool has(int chars) { return chars >= 0 && static_cast<int64_t>(inPos) + chars <= dataEnd(); }
// A short line: status 0x02, the command ends.
bool need(int chars) {
  if (has(chars)) return true;
  unitStatus |= 0x02;
  return false;
}
uint64_t digits(int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 4) | hexChToNibble(inBuf[inPos++]);
  return v;
}
void skip(int chars) {
  if (chars <= 0) return;
  inPos = has(chars) ? inPos + chars : dataEnd();
}

void outHex(uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (outPos >= kLineSize - 7) return;
    outBuf[outPos++] = nibbleToHexCh(static_cast<unsigned>(v >> (4 * i)));
  }
}
void outChars(const char* text, size_t n) {
  for (size_t i = 0; i < n && outPos < kLineSize - 7; ++i) outBuf[outPos++] = text[i];
}
void outTime(int64_t seconds) {
  char t[24];
  longsecondsToIso8601(seconds, t);
  outChars(t, 19);
}
// Room for n more characters of a page.
bool pageRoom(int n) { return outPos + n <= kLineSize - 7; }

// BytesMs: a 64-bit number sent most significant byte first, stored least
// significant first.
enum Kind { Nib, Byte, Word, Long64, Long32, LongW, Time, Bytes, BytesMs, Text, Skip0 };
struct Field {
  Kind kind;
  int offset;
  int count;  // Bytes, Text: bytes; Skip0: characters
};

int fieldChars(const Field& f) {
  switch (f.kind) {
    case Nib: return 1;
    case Byte: return 2;
    case Word: return 4;
    case Long64:
    case Long32:
    case LongW: return 8;
    case Time: return 19;
    case Bytes:
    case BytesMs:
    case Text: return 2 * f.count;
    case Skip0: return f.count;
  }
  return 0;
}

// Reads one field into the record (length checked by the caller).
void readField(const Field& f, uint8_t* r) {
  switch (f.kind) {
    case Nib: r[f.offset] = static_cast<uint8_t>(digits(1)); break;
    case Byte: r[f.offset] = static_cast<uint8_t>(digits(2)); break;
    case Word: wr16(r + f.offset, static_cast<uint16_t>(digits(4))); break;
    case Long64: wr64(r + f.offset, digits(8)); break;
    case Long32: wr32(r + f.offset, static_cast<uint32_t>(digits(8))); break;
    case LongW: wr16(r + f.offset, static_cast<uint16_t>(digits(8))); break;
    case Time: wrS64(r + f.offset, iso8601ToLongseconds(inBuf, &inPos)); break;
    case Bytes:
      for (int i = 0; i < f.count; ++i) r[f.offset + i] = static_cast<uint8_t>(digits(2));
      break;
    case BytesMs:
      for (int i = f.count - 1; i >= 0; --i) r[f.offset + i] = static_cast<uint8_t>(digits(2));
      break;
    case Text:
      for (int i = 0; i < f.count; ++i) {
        uint8_t c = static_cast<uint8_t>(digits(2));
        r[f.offset + i] = (c == 0x20 || i == f.count - 1) ? 0 : c;
      }
      break;
    case Skip0: inPos += f.count; break;
  }
}

void writeField(const Field& f, const uint8_t* r) {
  switch (f.kind) {
    case Nib: outHex(r[f.offset], 1); break;
    case Byte: outHex(r[f.offset], 2); break;
    case Word: outHex(rd16(r + f.offset), 4); break;
    case Long64: outHex(rd64(r + f.offset) & 0xFFFFFFFFu, 8); break;
    case Long32: outHex(rd32(r + f.offset), 8); break;
    case LongW: outHex(rd16(r + f.offset), 8); break;
    case Time: outTime(rdS64(r + f.offset)); break;
    case Bytes:
    case Text:
      for (int i = 0; i < f.count; ++i) outHex(r[f.offset + i], 2);
      break;
    case BytesMs:
      for (int i = f.count - 1; i >= 0; --i) outHex(r[f.offset + i], 2);
      break;
    case Skip0:
      for (int i = 0; i < f.count; ++i) outChars("0", 1);
      break;
  }
}

enum KeyKind { Identifier, IndexByte, IndexLong };

struct PlainTable {
  uint8_t sub;
  int table;
  int offlineCode;  // 0: none
  int limit;
  KeyKind key;
  int maxIndex;
  const Field* fields;
  int fieldCount;
  int length;
  void (*afterWrite)(uint8_t* record, size_t index);
};

int32_t* countOf(int table) {
  int c = tableInfo(table).countNo;
  return c >= 0 ? &tableCount[c] : nullptr;
}
void countUp(int table) {
  if (int32_t* c = countOf(table)) ++*c;
}
void countDown(int table) {
  if (int32_t* c = countOf(table))
    if (*c > 0) --*c;
}
void clearTable(int table) {
  if (!tableBase[table]) return;
  std::memset(tableBase[table], 0, tableInfo(table).recordSize * tableInfo(table).records);
  if (int32_t* c = countOf(table)) *c = 0;
}
size_t tableBytes(int table) { return tableInfo(table).recordSize * tableInfo(table).records; }

bool configured(uint8_t t) { return tTERM && t <= kTerminals && record(T_TERM, t)[termoff::kType] == 1; }

// ---- after-write rules of the plain tables ----
void afterLocation(uint8_t*, size_t index) {
  for (int t = 1; t <= kTerminals; ++t)
    if (rd64(record(T_TERM, static_cast<size_t>(t))) != 0 && record(T_TERM, static_cast<size_t>(t))[10] == index)
      fixTerminalArmedStatus(static_cast<uint8_t>(t));
}
void afterZone(uint8_t* r, size_t index) {
  r[0] = 1;
  wr16(r + 32, 0);
  wr16(r + 34, 0);
  if (rd16(r + 24) == 0) clearZoneCounters(static_cast<uint8_t>(index));
}
void afterOutput(uint8_t* r, size_t) {
  uint8_t t = r[8];
  if (t <= kTerminals) {
    term[t].modeRefresh = 1;
    if (configured(t)) term[t].sendFlags |= 0x04;
  }
  checkMinuteNow = 2;
}
void afterInput(uint8_t* r, size_t) {
  if (r[9] == 3) r[9] = 2;
  if (r[11] == 18) r[11] = 3;
  if (r[11] == 19) r[11] = 5;
  if (configured(r[8])) term[r[8]].sendFlags |= 0x02;
  checkMinuteNow = 2;
}
void afterDtp(uint8_t*, size_t) {
  for (auto& t : term) t.modeRefresh = 1;
  checkMinuteNow = 2;
}
void afterTat(uint8_t*, size_t) { checkMinuteNow = 2; }

const Field kHolidayFields[] = {{Time, 8, 0}, {Time, 16, 0}};
const Field kLocationFields[] = {{Byte, 0, 0}, {Byte, 1, 0}, {Nib, 2, 0}, {Byte, 3, 0}, {Nib, 4, 0}};
const Field kZoneFields[] = {{Byte, 1, 0},  {Nib, 2, 0},   {Long64, 8, 0}, {Byte, 16, 0}, {Byte, 17, 0},
                             {Nib, 18, 0},  {Word, 22, 0}, {Word, 20, 0},  {Long64, 24, 0}};
const Field kOutputFields[] = {{Byte, 8, 0}, {Byte, 9, 0}, {Byte, 10, 0}, {Byte, 11, 0}, {Bytes, 14, 50}};
const Field kInputFields[] = {{Byte, 8, 0}, {Byte, 9, 0}, {Byte, 10, 0}, {Byte, 11, 0}, {Bytes, 12, 8}, {Bytes, 20, 16}};
const Field kDtpFields[] = {{Byte, 0, 0}, {Byte, 1, 0}, {Byte, 2, 0}, {Word, 4, 0}, {Time, 8, 0}, {Time, 16, 0}};
const Field kTatFields[] = {{Byte, 8, 0}, {LongW, 10, 0}};
const Field kAtpFields[] = {{Byte, 0, 0}, {Byte, 1, 0}, {Byte, 2, 0}, {Word, 4, 0}};
const Field kActionFields[] = {{Word, 0, 0}, {Byte, 3, 0}, {Byte, 2, 0}, {Bytes, 4, 18}};

#define FIELDS(f) f, static_cast<int>(sizeof f / sizeof *f)
void afterAction(uint8_t* r, size_t index);
const PlainTable kPlain[] = {
    {0x82, T_HOL, 4, 18, Identifier, 0, FIELDS(kHolidayFields), 47, nullptr},
    {0x83, T_LOC, 5, 34, IndexByte, 64, FIELDS(kLocationFields), 11, afterLocation},
    {0x84, T_ZONE, 6, 21, IndexByte, 64, FIELDS(kZoneFields), 35, afterZone},
    {0x88, T_OD, 9, 9, Identifier, 0, FIELDS(kOutputFields), 117, afterOutput},
    {0x89, T_ID, 10, 14, Identifier, 0, FIELDS(kInputFields), 65, afterInput},
    {0x8B, T_ACT, 23, 16, IndexLong, 50000, FIELDS(kActionFields), 53, afterAction},
    {0x8D, T_DTP, 11, 17, IndexByte, 250, FIELDS(kDtpFields), 51, afterDtp},
    {0x8E, T_TAT, 0, 28, Identifier, 0, FIELDS(kTatFields), 19, afterTat},
    {0x90, T_ATP, 13, 32, IndexByte, 128, FIELDS(kAtpFields), 13, nullptr},
};

const PlainTable* plainTable(uint8_t sub) {
  for (const auto& p : kPlain)
    if (p.sub == sub) return &p;
  return nullptr;
}

int keyChars(KeyKind k) { return k == IndexByte ? 2 : 8; }

// Clears the zone links that hold action number n (0: every link).
void clearActionLinks(uint16_t n) {
  for (size_t z = 1; z <= 64; ++z) {
    uint8_t* r = record(T_ZONE, z);
    for (int off : {32, 34})
      if (n == 0 || rd16(r + off) == n) wr16(r + off, 0);
  }
}
void afterAction(uint8_t* r, size_t index) {
  uint8_t type = r[2], zone = r[11];
  if ((type == 17 || type == 18) && zone >= 1 && zone <= 64)
    wr16(record(T_ZONE, zone) + (type == 17 ? 32 : 34), static_cast<uint16_t>(index));
}

// The common edit flow of the plain tables.
void runPlainEdit(const PlainTable& p) {
  if (!tableBase[p.table]) return;
  if (p.offlineCode) flagOfflineUpdate(0, static_cast<uint8_t>(p.offlineCode));
  if (!need(7)) return;
  uint8_t clear = static_cast<uint8_t>(digits(1));
  int length = static_cast<int>(digits(4));
  if (clear == 1) {
    clearTable(p.table);
    if (p.table == T_ACT) clearActionLinks(0);
  }
  int n = static_cast<int>(digits(2));
  if (n > p.limit) {
    unitStatus |= 0x02;
    return;
  }
  const size_t size = tableInfo(p.table).recordSize;
  for (int i = 0; i < n; ++i) {
    const int start = inPos;
    if (!need(keyChars(p.key) + 1)) return;
    uint64_t key = digits(keyChars(p.key));
    uint8_t del = static_cast<uint8_t>(digits(1));
    int64_t index = -1;
    if (p.key == Identifier) {
      index = searchId(key, tableBase[p.table], size, tableBytes(p.table));
    } else {
      if (key > static_cast<uint64_t>(p.maxIndex)) {
        unitStatus |= 0x40;
        return;
      }
      index = static_cast<int64_t>(key);
    }
    if (del == 1) {
      if (index >= 0) {
        uint8_t* r = record(p.table, static_cast<size_t>(index));
        bool was = recordInUse(p.table, r);
        if (p.table == T_ACT) clearActionLinks(static_cast<uint16_t>(index));
        std::memset(r, 0, size);
        if (was) countDown(p.table);
      }
    } else {
      int fieldsChars = 0;
      for (int f = 0; f < p.fieldCount; ++f) fieldsChars += fieldChars(p.fields[f]);
      if (!need(fieldsChars)) return;
      if (index < 0) {
        index = searchId(0, tableBase[p.table], size, tableBytes(p.table));
        if (index < 0) {
          unitStatus |= 0x40;
          return;
        }
      }
      uint8_t* r = record(p.table, static_cast<size_t>(index));
      bool was = recordInUse(p.table, r);
      if (p.key == Identifier) wr64(r, key);
      for (int f = 0; f < p.fieldCount; ++f) readField(p.fields[f], r);
      if (p.afterWrite) p.afterWrite(r, static_cast<size_t>(index));
      if (!was && recordInUse(p.table, r)) countUp(p.table);
      if (was && !recordInUse(p.table, r)) countDown(p.table);
    }
    skip(length - (inPos - start));
  }
  if (p.sub == 0x8E) flagOfflineUpdate(0, 12);
}

// ---- tags and masters ----
int64_t tagCount() { return cVars ? cvGet(cvoff::kTagLast) + 1 : 0; }
int64_t masterCount() { return cVars ? cvGet(cvoff::kMasterLast) + 1 : 0; }

// Terminal command 0xBE to every terminal: drop every tag list (all) or one tag.
void dropTagsAtTerminals(const uint8_t* tag) {
  insertHeaderT(255, 0xBE);
  if (!tag) {
    outNibbleToHexT(1);
  } else {
    outNibbleToHexT(0);
    outByteToHexT(static_cast<unsigned>((tag[16] << 4) | (tag[14] & 0x0F)) & 0xFF);
    for (int b = 13; b >= 8; --b) outByteToHexT(tag[b]);
  }
  sendMessageT(0, 0);
}

void dropMasterTags(uint64_t master) {
  int64_t list[20];
  int n = searchTagMasterId(master, list);
  for (int i = 0; i < n && i < 20; ++i) dropTagsAtTerminals(record(T_TT, static_cast<size_t>(list[i])));
}

void readEditHeader(uint8_t* clear, int* length, int* itemLength, int* n, bool item) {
  *clear = static_cast<uint8_t>(digits(1));
  *length = static_cast<int>(digits(4));
  *itemLength = item ? static_cast<int>(digits(4)) : 0;
  *n = static_cast<int>(digits(2));
}

// ---- pages ----
uint8_t gPageSub = 0;
int64_t gPagePos = 0;
int64_t gPageSent = 0;

// Page header of the edit layout; returns where the two count digits go.
int pageHeader(int length, int itemLength, bool item) {
  outHex(0, 1);
  outHex(static_cast<unsigned>(length), 4);
  if (item) outHex(static_cast<unsigned>(itemLength), 4);
  int at = outPos;
  outChars("00", 2);
  return at;
}
void pageCount(int at, int n) {
  char t[3];
  std::snprintf(t, sizeof t, "%02X", n & 0xFF);
  outBuf[at] = t[0];
  outBuf[at + 1] = t[1];
}

void plainPage(const PlainTable& p) {
  int at = pageHeader(p.length, 0, false);
  const size_t records = tableInfo(p.table).records;
  int32_t* c = countOf(p.table);
  const int64_t total = c ? *c : static_cast<int64_t>(records);
  int sent = 0;
  int recordChars = keyChars(p.key) + 1;
  for (int f = 0; f < p.fieldCount; ++f) recordChars += fieldChars(p.fields[f]);
  while (gPagePos < static_cast<int64_t>(records) && sent < p.limit && gPageSent < total && pageRoom(recordChars)) {
    const uint8_t* r = record(p.table, static_cast<size_t>(gPagePos));
    if (recordInUse(p.table, r)) {
      if (p.key == Identifier) outHex(rd64(r) & 0xFFFFFFFFu, 8);
      else outHex(static_cast<uint64_t>(gPagePos), keyChars(p.key));
      outHex(0, 1);
      for (int f = 0; f < p.fieldCount; ++f) writeField(p.fields[f], r);
      ++sent;
      ++gPageSent;
    }
    ++gPagePos;
  }
  pageCount(at, sent);
}

void tagGroupPage() {
  int at = pageHeader(82, 9, true);
  int sent = 0;
  const int64_t total = tableCount[10];
  while (gPagePos < static_cast<int64_t>(tableInfo(T_TAGT).records) && sent < 4 && gPageSent < total && pageRoom(300)) {
    const uint8_t* r = record(T_TAGT, static_cast<size_t>(gPagePos));
    if (recordInUse(T_TAGT, r)) {
      outHex(static_cast<uint64_t>(gPagePos), 8);
      outHex(0, 1);
      outHex(r[0], 1);
      outHex(r[1], 2);
      outHex(r[2], 2);
      outTime(rdS64(r + 8));
      outTime(rdS64(r + 16));
      outHex(rd16(r + 24), 8);
      for (int b = 33; b >= 26; --b) outHex(r[b], 2);
      int items = 0;
      for (int i = 0; i < 10; ++i) items += (rd16(r + 34 + 4 * i) != 0) + (rd16(r + 36 + 4 * i) != 0);
      outHex(static_cast<unsigned>(items), 2);
      for (int i = 0; i < 10; ++i) {
        for (int e = 0; e < 2; ++e) {
          uint16_t a = rd16(r + 34 + 4 * i + 2 * e);
          if (a == 0) continue;
          outHex(static_cast<unsigned>(e), 1);
          outHex(a, 8);
        }
      }
      outHex(rd16(r + 74), 4);
      ++sent;
      ++gPageSent;
    }
    ++gPagePos;
  }
  pageCount(at, sent);
}

void tagPage() {
  int at = pageHeader(85, 0, false);
  int sent = 0;
  const int64_t total = tagCount();
  while (gPagePos < total && sent < 4 && pageRoom(85)) {
    const uint8_t* r = record(T_TT, static_cast<size_t>(tagIndex[gPagePos]));
    outHex(rd64(r) & 0xFFFFFFFFu, 8);
    outChars("0", 1);
    outChars("0000", 4);
    for (int b = 15; b >= 8; --b) outHex(r[b], 2);
    outHex(r[16], 2);
    outHex(rd16(r + 18), 8);
    outTime(rdS64(r + 24));
    outTime(rdS64(r + 32));
    outHex(rd64(r + 40) & 0xFFFFFFFFu, 8);
    ++sent;
    ++gPagePos;
  }
  pageCount(at, sent);
}

void masterPage() {
  int at = pageHeader(217, 8, true);
  int sent = 0;
  const int64_t total = masterCount();
  while (gPagePos < total && sent < 3 && pageRoom(217 + 25 * 8)) {
    const uint8_t* r = record(T_MST, static_cast<size_t>(masterIndex[gPagePos]));
    outHex(rd64(r) & 0xFFFFFFFFu, 8);
    outChars("0", 1);
    for (int i = 0; i < 32; ++i) outHex(0x20, 2);
    outHex(r[10], 2);
    outHex(rd16(r + 8), 4);
    for (int i = 0; i < 64; ++i) outHex(0x20, 2);
    outHex(rd16(r + 16), 8);
    int g = 0;
    for (int i = 0; i < 25; ++i) {
      uint16_t v = rd16(r + 18 + 2 * i);
      g += v != 0 && v != 0xFFFF;
    }
    outHex(static_cast<unsigned>(g), 2);
    for (int i = 0; i < 25; ++i) {
      uint16_t v = rd16(r + 18 + 2 * i);
      if (v != 0 && v != 0xFFFF) outHex(v, 8);
    }
    ++sent;
    ++gPagePos;
  }
  pageCount(at, sent);
}

void terminalPage() {
  int at = pageHeader(265, 0, false);
  int sent = 0;
  while (gPagePos <= kTerminals && sent < 1 && gPageSent < tableCount[4]) {
    const uint8_t* r = record(T_TERM, static_cast<size_t>(gPagePos));
    if (recordInUse(T_TERM, r)) {
      outHex(static_cast<uint64_t>(gPagePos), 2);
      outHex(0, 1);
      outHex(rd32(r), 8);
      outHex(r[8], 1);
      for (int b = 9; b <= 11; ++b) outHex(r[b], 2);
      for (int b = 12; b < 32; ++b) outHex(r[b], 2);
      for (int b = 32; b < 132; ++b) outHex(r[b], 2);
      outHex(rd16(r + 132), 4);
      outHex(r[134], 1);
      outHex(r[135], 2);
      ++sent;
      ++gPageSent;
    }
    ++gPagePos;
  }
  pageCount(at, sent);
}

// ---- site and controller records: one record, no header ----
constexpr Field kSiteHead[] = {{Nib, 0, 0},   {Long64, 8, 0}, {Long64, 16, 0}, {Skip0, 0, 2}, {Word, 24, 0},
                               {Word, 26, 0}, {Byte, 28, 0},  {Byte, 29, 0},   {Bytes, 30, 31}, {Nib, 61, 0}};
constexpr int kSiteKinds[] = {0, 2, 3, 4, 7, 8, 9, 12, 13};
// The credential-kind entry of kind k.
void kindEntry(int k, Field out[6]) {
  out[0] = {Nib, 70 + 9 * k, 0};
  out[1] = {Skip0, 0, 4};
  out[2] = {BytesMs, 62 + 9 * k, 8};
  out[3] = {Nib, 188 + k, 0};
  out[4] = {Skip0, 0, 4};
  out[5] = {BytesMs, 202 + 9 * k, 8};
}
int fieldsChars(const Field* f, int n) {
  int c = 0;
  for (int i = 0; i < n; ++i) c += fieldChars(f[i]);
  return c;
}

void sitePage() {
  const uint8_t* r = tSITE;
  for (const auto& f : kSiteHead) writeField(f, r);
  Field e[6];
  kindEntry(0, e);
  for (const auto& f : e) writeField(f, r);
  for (int k : kSiteKinds) {
    kindEntry(k, e);
    for (const auto& f : e) writeField(f, r);
  }
  uint8_t n = r[328] > 64 ? 64 : r[328];
  outHex(n, 2);
  for (int i = 0; i < n; ++i) outHex(rd16(r + 336 + 8 * i), 8);
}

void controllerPage() {
  const uint8_t* r = tCNTR;
  outHex(r[0], 1);
  outHex(rd16(r + 2), 4);
  outHex(rd16(r + 4), 4);
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 100; ++b) outHex(r[6 + 102 * i + b], 2);
    outHex(rd16(r + 6 + 102 * i + 100), 4);
  }
}

// ---- pages of the item tables ----
void commonZonePage() {
  int at = pageHeader(13, 4, true);
  int sent = 0;
  while (gPagePos <= 64 && sent < 8 && gPageSent < tableCount[3] && pageRoom(13 + 32 * 4)) {
    const uint8_t* r = record(T_CZ, static_cast<size_t>(gPagePos));
    if (recordInUse(T_CZ, r)) {
      outHex(rd64(r) & 0xFFFFFFFFu, 8);
      outHex(0, 1);
      outHex(r[8], 2);
      int pairs = 0;
      for (int i = 1; i <= 32; ++i) pairs += r[8 + 2 * i] != 0xFF && r[8 + 2 * i] != 0;
      outHex(static_cast<unsigned>(pairs), 2);
      for (int i = 1; i <= 32; ++i) {
        if (r[8 + 2 * i] == 0xFF || r[8 + 2 * i] == 0) continue;
        outHex(r[8 + 2 * i], 2);
        outHex(r[9 + 2 * i], 2);
      }
      ++sent;
      ++gPageSent;
    }
    ++gPagePos;
  }
  pageCount(at, sent);
}

void termModePage() {
  int at = pageHeader(5, 5, true);
  int sent = 0;
  while (gPagePos <= kTerminals && sent < 18 && gPageSent < tableCount[5] && pageRoom(5 + 8 * 5)) {
    const uint8_t* r = record(T_TMD, static_cast<size_t>(gPagePos));
    if (recordInUse(T_TMD, r)) {
      outHex(static_cast<uint64_t>(gPagePos), 2);
      outHex(0, 1);
      int m = 0;
      for (int i = 0; i < 8; ++i) m += r[4 + 3 * i] != 0xFF;
      outHex(static_cast<unsigned>(m), 2);
      for (int i = 0; i < 8; ++i) {
        const uint8_t* e = r + 4 + 3 * i;
        if (e[0] == 0xFF) continue;
        outHex(e[0], 2);
        outHex(e[1], 1);
        outHex(e[2], 2);
      }
      ++sent;
      ++gPageSent;
    }
    ++gPagePos;
  }
  pageCount(at, sent);
}

void asePage() {
  int at = pageHeader(17, 8, true);
  int sent = 0;
  const int64_t records = static_cast<int64_t>(tableInfo(T_ASE).records);
  while (gPagePos < records && sent < 3 && gPageSent < tableCount[12] && pageRoom(17 + 25 * 8)) {
    const uint8_t* r = record(T_ASE, static_cast<size_t>(gPagePos));
    if (recordInUse(T_ASE, r)) {
      outHex(rd64(r) & 0xFFFFFFFFu, 8);
      outHex(0, 1);
      outHex(r[8], 2);
      outHex(rd16(r + 10), 4);
      int v = 0;
      for (int i = 0; i < 25; ++i) v += rd16(r + 12 + 2 * i) != 0;
      outHex(static_cast<unsigned>(v), 2);
      for (int i = 0; i < 25; ++i)
        if (rd16(r + 12 + 2 * i) != 0) outHex(rd16(r + 12 + 2 * i), 8);
      ++sent;
      ++gPageSent;
    }
    ++gPagePos;
  }
  pageCount(at, sent);
}

void longMessagePage() {
  int at = pageHeader(521, 0, false);
  int sent = 0;
  while (gPagePos < 256 && sent < 2 && gPageSent < tableCount[13] && pageRoom(521)) {
    const uint8_t* r = record(T_LM, static_cast<size_t>(gPagePos));
    if (recordInUse(T_LM, r)) {
      outHex(static_cast<uint64_t>(gPagePos), 8);
      outHex(0, 1);
      for (int b = 0; b < 256; ++b) outHex(r[b], 2);
      ++sent;
      ++gPageSent;
    }
    ++gPagePos;
  }
  pageCount(at, sent);
}

void ipPage() {
  int at = pageHeader(215, 0, false);
  int sent = 0;
  std::lock_guard<std::mutex> lock(ipTableMutex());
  while (gPagePos < kControllers && sent < 5 && gPageSent < tableCount[15] && pageRoom(215)) {
    const uint8_t* r = record(T_IP, static_cast<size_t>(gPagePos));
    if (recordInUse(T_IP, r)) {
      outHex(rd64(r) & 0xFFFFFFFFu, 8);
      outHex(0, 1);
      outHex(static_cast<uint64_t>(gPagePos), 2);
      for (int b = 0; b < 100; ++b) outHex(r[ipoff::kName + b], 2);
      outHex(rd16(r + ipoff::kPort), 4);
      ++sent;
      ++gPageSent;
    }
    ++gPagePos;
  }
  pageCount(at, sent);
}

// Resets terminal t's mode fields from its terminal record.
void resetModeFields(uint8_t t) {
  TermLink& l = term[t];
  std::memset(l.modes, 0, sizeof l.modes);
  std::memset(l.modes + 4, 0xFF, 24);
  const uint8_t* r = record(T_TERM, t);
  l.currentMode[0] = r[134];
  l.currentMode[1] = r[135];
  l.modes[2] = r[134];
  l.modes[3] = r[135];
  l.modeRefresh = 1;
}

// Zone counters of the two-bit fields of e: 1 adds one, 2 takes one away.
void applyCounterFields(uint8_t zone, uint8_t e) {
  const int shifts[3] = {4, 0, 2};
  for (int c = 0; c < 3; ++c) {
    int v = (e >> shifts[c]) & 0x03;
    if (v == 1) changeZoneCounter(zone, c, +1);
    if (v == 2) changeZoneCounter(zone, c, -1);
  }
}

void zoneUpdate(uint8_t zone, uint8_t e, uint32_t master) {
  int64_t position = 0, rec = 0;
  if (cVars && tZBM && master != 0 && searchMasterTable(master, &position, &rec)) {
    record(T_ZBM, static_cast<size_t>(rec))[8] = static_cast<uint8_t>(e >> 7);
    if (e & 0x40) addToZone(rec, zone);
    else removeFromZone(rec, zone);
  } else {
    unitStatus |= 0x40;
  }
  // Kept as the host protocol has it: the counters follow even for an unknown master.
  applyCounterFields(zone, e);
}

bool sameText(const char* a, int n, const char* b) { return static_cast<int>(std::strlen(b)) == n && std::memcmp(a, b, static_cast<size_t>(n)) == 0; }
}  // namespace

// ---- plain edits ----
void editHolidayTable() { runPlainEdit(*plainTable(0x82)); }
void editLocationTable() { runPlainEdit(*plainTable(0x83)); }
void editZonesTable() { runPlainEdit(*plainTable(0x84)); }
void editODTable() { runPlainEdit(*plainTable(0x88)); }
void editIDTable() {
  runPlainEdit(*plainTable(0x89));
  refreshScannerInhibits();
}
void editACTTable() { runPlainEdit(*plainTable(0x8B)); }
void editDTPTable() { runPlainEdit(*plainTable(0x8D)); }
void editTTATable() { runPlainEdit(*plainTable(0x8E)); }
void editATPTable() { runPlainEdit(*plainTable(0x90)); }

void editTerminalTable() {
  if (!tTERM) return;
  flagOfflineUpdate(0, 7);
  flagOfflineUpdate(0, 8);
  checkMinuteNow = 2;
  checkDnsTimer = 2;
  if (!need(7)) return;
  uint8_t clear = static_cast<uint8_t>(digits(1));
  int length = static_cast<int>(digits(4));
  if (clear == 1) {
    clearTable(T_TERM);
    for (auto& t : term) t.modeRefresh = 1;
  }
  int n = static_cast<int>(digits(2));
  if (n > 1) {
    unitStatus |= 0x02;
    return;
  }
  if (n == 0) return;
  const int start = inPos;
  if (!need(3)) return;
  uint8_t t = static_cast<uint8_t>(digits(2));
  uint8_t del = static_cast<uint8_t>(digits(1));
  if (t > kTerminals) {
    unitStatus |= 0x40;
    return;
  }
  uint8_t* r = record(T_TERM, t);
  const bool was = recordInUse(T_TERM, r);
  term[t].modeRefresh = 1;
  if (del == 1) {
    std::lock_guard<std::mutex> lock(ipTableMutex());
    std::memset(r, 0, 168);
    if (was) countDown(T_TERM);
  } else {
    if (!need(265 - 3)) return;
    const uint8_t oldOptions = r[27];
    uint8_t image[168];
    {
      std::lock_guard<std::mutex> lock(ipTableMutex());
      std::memcpy(image, r, sizeof image);
    }
    std::memset(image, 0, 136);
    wr32(image, static_cast<uint32_t>(digits(8)));
    image[8] = static_cast<uint8_t>(digits(1));
    for (int b = 9; b <= 11; ++b) image[b] = static_cast<uint8_t>(digits(2));
    for (int b = 12; b < 32; ++b) image[b] = static_cast<uint8_t>(digits(2));
    for (int b = 32; b < 132; ++b) {
      uint8_t c = static_cast<uint8_t>(digits(2));
      image[b] = (c == 0x20 || b == 131) ? 0 : c;
    }
    wr16(image + 132, static_cast<uint16_t>(digits(4)));
    image[134] = static_cast<uint8_t>(digits(1));
    image[135] = static_cast<uint8_t>(digits(2));
    {
      // The host link reads the name, port and address under this lock.
      std::lock_guard<std::mutex> lock(ipTableMutex());
      std::memcpy(r, image, 136);
    }
    if (!was && recordInUse(T_TERM, r)) countUp(T_TERM);
    term[t].currentMode[0] = r[134];
    term[t].currentMode[1] = r[135];
    if ((r[27] & 0x02) && ((oldOptions ^ r[27]) & 0x02)) flagOfflineUpdate(t, 26);
    fixTerminalArmedStatus(t);
    if (r[termoff::kType] == 1) {
      term[t].reportLoss = 1;
      term[t].sendFlags |= 0x01;
      term[t].offlineLevel = 0;
    } else {
      term[t].offlineLevel = 6;
    }
  }
  skip(length - (inPos - start));
}

void editTAGTTable() {
  if (!tTAGT_No) return;
  flagOfflineUpdate(0, 24);
  if (!need(11)) return;
  uint8_t clear;
  int length, item, n;
  readEditHeader(&clear, &length, &item, &n, true);
  if (clear == 1) clearTable(T_TAGT);
  if (n > 4) {
    unitStatus |= 0x02;
    return;
  }
  for (int i = 0; i < n; ++i) {
    int start = inPos, items = 0;
    if (!need(9)) return;
    uint32_t index = static_cast<uint32_t>(digits(8));
    uint8_t del = static_cast<uint8_t>(digits(1));
    if (index > 9999) {
      unitStatus |= 0x40;
      return;
    }
    uint8_t* r = record(T_TAGT, index);
    const bool was = recordInUse(T_TAGT, r);
    if (del == 1) {
      std::memset(r, 0, 80);
      if (was) countDown(T_TAGT);
      skip(length - (inPos - start));
      continue;
    }
    if (!need(1 + 2 + 2 + 19 + 19 + 8 + 16 + 2)) return;
    r[0] = static_cast<uint8_t>(digits(1));
    r[1] = static_cast<uint8_t>(digits(2));
    r[2] = static_cast<uint8_t>(digits(2));
    wrS64(r + 8, iso8601ToLongseconds(inBuf, &inPos));
    wrS64(r + 16, iso8601ToLongseconds(inBuf, &inPos));
    wr16(r + 24, static_cast<uint16_t>(digits(8)));
    // The location map is a 64-bit number: most significant byte first.
    for (int b = 33; b >= 26; --b) r[b] = static_cast<uint8_t>(digits(2));
    if (!was && recordInUse(T_TAGT, r)) countUp(T_TAGT);
    int s = static_cast<int>(digits(2));
    if (s > 10) {
      unitStatus |= 0x40;
      return;
    }
    std::memset(r + 34, 0, 40);
    for (int k = 0; k < s; ++k) {
      const int itemStart = inPos;
      if (!need(9)) return;
      uint8_t e = static_cast<uint8_t>(digits(1));
      uint16_t action = static_cast<uint16_t>(digits(8));
      wr16(r + 34 + 4 * k + (e == 1 ? 2 : 0), action);
      skip(item - (inPos - itemStart));
      items += inPos - itemStart;
    }
    if (length > 81) {
      if (!need(4)) return;
      uint16_t limit = static_cast<uint16_t>(digits(4));
      if (limit != 0 && limit != rd16(r + 74)) {
        uint8_t info[kInfoSize] = {0};
        info[1] = 0x40;
        wr16(info + 48, static_cast<uint16_t>(index));
        wr16(info + 50, 0);
        raiseEvent(0, 746, 1, info);
        wr16(r + 74, limit);
      }
    }
    skip(length - (inPos - start - items));
  }
}

void editTagsTable() {
  if (!tTT || !cVars) return;
  flagOfflineUpdate(0, 25);
  if (!need(7)) return;
  uint8_t clear;
  int length, item, n;
  readEditHeader(&clear, &length, &item, &n, false);
  if (clear == 1) {
    std::memset(tTT, 0, tableBytes(T_TT));
    cvSet(cvoff::kTagLast, -1);
    cvSet(cvoff::kTagCursor, 0);
    dropTagsAtTerminals(nullptr);
  }
  if (n > 4) {
    unitStatus |= 0x02;
    return;
  }
  for (int i = 0; i < n; ++i) {
    const int start = inPos;
    if (!need(9)) return;
    uint32_t id = static_cast<uint32_t>(digits(8));
    uint8_t del = static_cast<uint8_t>(digits(1));
    if (del == 1) {
      int64_t position = 0, rec = 0;
      if (id != 0 && searchTagId(id, &position, &rec)) {
        uint8_t* r = record(T_TT, static_cast<size_t>(rec));
        dropTagsAtTerminals(r);
        deleteTagIndex(position);
        std::memset(r, 0, 48);
      }
      skip(length - (inPos - start));
      continue;
    }
    if (!need(85 - 9)) return;
    uint8_t image[48] = {0};
    wr64(image, id);
    inPos += 4;
    for (int b = 15; b >= 8; --b) image[b] = static_cast<uint8_t>(digits(2));
    image[16] = static_cast<uint8_t>(digits(2));
    wr16(image + 18, static_cast<uint16_t>(digits(8)));
    wrS64(image + 24, iso8601ToLongseconds(inBuf, &inPos));
    wrS64(image + 32, iso8601ToLongseconds(inBuf, &inPos));
    wr64(image + 40, digits(8));
    uint8_t key[9];
    std::memcpy(key, image + 8, 8);
    key[8] = image[16];
    int64_t position = 0, rec = 0;
    if (!searchTagTable(key, &position, &rec)) {
      if (tagCount() >= kMaxTags) {
        unitStatus |= 0x02;
        return;
      }
      int64_t cursor = cvGet(cvoff::kTagCursor);
      rec = searchFreeEntry(tTT, 48, kMaxTags, &cursor);
      cvSet(cvoff::kTagCursor, cursor);
      if (rec < 0 || !insertTagIndex(position, rec)) {
        unitStatus |= 0x02;
        return;
      }
    } else {
      const int64_t now = longSeconds;
      const int64_t from = rdS64(image + 24), until = rdS64(image + 32);
      if ((image[18] & 0x05) || from > now || (until != 0 && until < now)) dropTagsAtTerminals(image);
    }
    std::memcpy(record(T_TT, static_cast<size_t>(rec)), image, 48);
    skip(length - (inPos - start));
  }
}

void editMasterTable() {
  if (!tMST || !cVars) return;
  flagOfflineUpdate(0, 25);
  if (!need(11)) return;
  uint8_t clear;
  int length, item, n;
  readEditHeader(&clear, &length, &item, &n, true);
  if (clear == 1) {
    std::memset(tMST, 0, tableBytes(T_MST));
    cvSet(cvoff::kMasterLast, -1);
    cvSet(cvoff::kMasterCursor, 0);
    dropTagsAtTerminals(nullptr);
  }
  if (n > 3) {
    unitStatus |= 0x02;
    return;
  }
  for (int i = 0; i < n; ++i) {
    const int start = inPos;
    int items = 0;
    if (!need(9)) return;
    uint8_t image[72] = {0};
    uint32_t id = static_cast<uint32_t>(digits(8));
    wr64(image, id);
    uint8_t del = static_cast<uint8_t>(digits(1));
    int64_t position = 0, rec = 0;
    const bool found = id != 0 && searchMasterTable(id, &position, &rec);
    if (del == 1) {
      if (found) {
        dropMasterTags(id);
        deleteMasterIndex(position);
        std::memset(record(T_MST, static_cast<size_t>(rec)), 0, 72);
      }
      skip(length - (inPos - start));
      continue;
    }
    if (!need(217 - 9)) return;
    inPos += 64;
    uint8_t high = static_cast<uint8_t>(digits(2));
    uint16_t low = static_cast<uint16_t>(digits(4));
    wr16(image + 8, low);
    image[10] = high;
    inPos += 128;
    wr16(image + 16, static_cast<uint16_t>(digits(8)));
    int g = static_cast<int>(digits(2));
    if (g > 25) {
      unitStatus |= 0x40;
      return;
    }
    for (int k = 0; k < g; ++k) {
      const int itemStart = inPos;
      if (!need(8)) return;
      wr16(image + 18 + 2 * k, static_cast<uint16_t>(digits(8)));
      skip(item - (inPos - itemStart));
      items += inPos - itemStart;
    }
    if (!found) {
      if (masterCount() >= kMaxMasters) {
        unitStatus |= 0x02;
        return;
      }
      int64_t cursor = cvGet(cvoff::kMasterCursor);
      rec = searchFreeEntry(tMST, 72, kMaxMasters, &cursor);
      cvSet(cvoff::kMasterCursor, cursor);
      if (rec < 0 || !insertMasterIndex(position, rec)) {
        unitStatus |= 0x02;
        return;
      }
      setApbNeutral(rec, 1);
      if (tZBM) std::memset(record(T_ZBM, static_cast<size_t>(rec)), 0, 11);
    } else if (image[16] & 0x05) {
      dropMasterTags(id);
    }
    std::memcpy(record(T_MST, static_cast<size_t>(rec)), image, 72);
    skip(length - (inPos - start - items));
  }
}

void requestTableData() {
  if (!need(6)) return;
  digits(2);
  uint8_t sub = static_cast<uint8_t>(digits(2));
  uint8_t restart = static_cast<uint8_t>(digits(2));
  if (restart == 1 || sub != gPageSub) {
    // A page of another table never continues from this one's position.
    gPagePos = 0;
    gPageSent = 0;
  }
  gPageSub = sub;
  if (const PlainTable* p = plainTable(sub)) {
    if (tableBase[p->table]) plainPage(*p);
    return;
  }
  switch (sub) {
    case 0x8F:
      if (tTAGT_No) tagGroupPage();
      return;
    case 0x92:
      if (tTT && cVars) tagPage();
      return;
    case 0xC8:
      if (tMST && cVars) masterPage();
      return;
    case 0x86:
      if (tTERM) terminalPage();
      return;
    case 0x80:
      if (tSITE) sitePage();
      return;
    case 0x81:
      if (tCNTR) controllerPage();
      return;
    case 0x85:
      if (tCZ_No) commonZonePage();
      return;
    case 0x87:
      if (tTMD) termModePage();
      return;
    case 0x8A:
      if (tASE) asePage();
      return;
    case 0x8C:
      if (tLM_No) longMessagePage();
      return;
    case 0xB5:
      if (tIP) ipPage();
      return;
    default:
      unitStatus |= 0x02;
  }
}

void requestSQLdata() {
  if (!need(6)) return;
  inPos += 2;
  int length = static_cast<int>(digits(4));
  if (length > 100) {
    unitStatus |= 0x02;
    return;
  }
  outHex(1, 8);
  static const char kPrefix[] = "SELECT COUNT(*) FROM ";
  const int prefix = static_cast<int>(sizeof kPrefix) - 1;
  int64_t number = -1;
  if (has(length) && length > prefix && std::memcmp(inBuf + inPos, kPrefix, static_cast<size_t>(prefix)) == 0) {
    const char* name = inBuf + inPos + prefix;
    const int n = length - prefix;
    struct Name {
      const char* text;
      int count;  // element of tableCount; -1 masters, -2 tags
    } const kNames[] = {{"HOLIDAY", 0},
                        {"LOCATION", 1},
                        {"ZONE", 2},
                        {"TERMINAL", 4},
                        {"TERMINAL_MODE", 5},
                        {"OUTPUT_DEVICE", 6},
                        {"INPUT_DEVICE", 7},
                        {"DEVICE_TIME_PATTERN", 8},
                        {"TIME_TRIGGERED_ACTION", 9},
                        {"TAGHOLDER_ACCESS_GROUP", 10},
                        {"ACCESS_TIME_PATTERN", 11},
                        {"ACTIVE_SYSTEM_EVENT", 12},
                        {"LONG_MESSAGE", 13},
                        {"ACTION", 14},
                        {"MASTER", -1},
                        {"TAG", -2}};
    for (const auto& k : kNames) {
      if (!sameText(name, n, k.text)) continue;
      number = k.count == -1 ? masterCount() : k.count == -2 ? tagCount() : tableCount[k.count];
      break;
    }
  }
  if (number < 0) {
    unitStatus |= 0x02;
    outHex(6, 8);
    outChars("Error!", 6);
    return;
  }
  char answer[48];
  int n = std::snprintf(answer, sizeof answer, "\nCOUNT(*)\n%lld\n", static_cast<long long>(number));
  outHex(static_cast<uint32_t>(n), 8);
  outChars(answer, static_cast<size_t>(n));
}

void editSiteTable() {
  if (!tSITE) return;
  for (uint8_t code : {1, 2, 3}) flagOfflineUpdate(0, code);
  Field e[6];
  const int entryChars = 42;
  if (!need(fieldsChars(kSiteHead, 10) + 10 * entryChars + 2)) return;
  for (const auto& f : kSiteHead) readField(f, tSITE);
  kindEntry(0, e);
  for (const auto& f : e) readField(f, tSITE);
  for (int k = 0; k < 14; ++k) {
    tSITE[70 + 9 * k] = tSITE[70];
    std::memmove(tSITE + 62 + 9 * k, tSITE + 62, 8);
    tSITE[188 + k] = tSITE[188];
    std::memmove(tSITE + 202 + 9 * k, tSITE + 202, 8);
    tSITE[210 + 9 * k] = 0;
  }
  for (int k : kSiteKinds) {
    kindEntry(k, e);
    for (const auto& f : e) readField(f, tSITE);
  }
  uint8_t n = static_cast<uint8_t>(digits(2));
  if (n > 64) n = 64;
  tSITE[328] = n;
  std::memset(tSITE + 336, 0, 8 * 64);
  for (int i = 0; i < n; ++i) {
    if (!need(8)) {
      tSITE[328] = static_cast<uint8_t>(i);
      break;
    }
    wr64(tSITE + 336 + 8 * i, static_cast<uint16_t>(digits(8)));
  }
  for (uint8_t t = 1; t <= kTerminals; ++t)
    if (configured(t)) term[t].sendFlags |= 0x08;
}

namespace {
// The flow of the identifier tables whose records carry repeated items:
// header, limit, key and delete here; `readRecord` reads one record's fields
// into a zeroed image (false ends the command with its status set).
void runIdItemEdit(int table, int limit, bool (*readRecord)(uint8_t* image, int item, int* items)) {
  if (!tableBase[table]) return;
  if (!need(11)) return;
  uint8_t clear;
  int length, item, n;
  readEditHeader(&clear, &length, &item, &n, true);
  if (clear == 1) clearTable(table);
  if (n > limit) {
    unitStatus |= 0x02;
    return;
  }
  const size_t size = tableInfo(table).recordSize;
  for (int i = 0; i < n; ++i) {
    const int start = inPos;
    int items = 0;
    if (!need(9)) return;
    uint32_t id = static_cast<uint32_t>(digits(8));
    uint8_t del = static_cast<uint8_t>(digits(1));
    int64_t index = id == 0 ? -1 : searchId(id, tableBase[table], size, tableBytes(table));
    if (del == 1) {
      if (index >= 0) {
        std::memset(record(table, static_cast<size_t>(index)), 0, size);
        countDown(table);
      }
      skip(length - (inPos - start));
      continue;
    }
    uint8_t image[80] = {0};
    if (size > sizeof image || !readRecord(image, item, &items)) return;
    if (index < 0) {
      index = searchId(0, tableBase[table], size, tableBytes(table));
      if (index < 0) {
        unitStatus |= 0x40;
        return;
      }
      countUp(table);
    }
    wr64(image, id);
    std::memcpy(record(table, static_cast<size_t>(index)), image, size);
    skip(length - (inPos - start - items));
  }
}

// Items of item length `item`: each read by `one`, the rest skipped.
template <typename F>
bool readItems(int count, int item, int known, int* items, F one) {
  for (int k = 0; k < count; ++k) {
    const int itemStart = inPos;
    if (!need(known)) return false;
    one(k);
    skip(item - (inPos - itemStart));
    *items += inPos - itemStart;
  }
  return true;
}

bool readCommonZone(uint8_t* r, int item, int* items) {
  if (!need(4)) return false;
  r[8] = static_cast<uint8_t>(digits(2));
  int c = static_cast<int>(digits(2));
  if (c > 32) {
    // A record holds 32 pairs.
    unitStatus |= 0x40;
    return false;
  }
  return readItems(c, item, 4, items, [r](int k) {
    r[10 + 2 * k] = static_cast<uint8_t>(digits(2));
    r[11 + 2 * k] = static_cast<uint8_t>(digits(2));
  });
}

bool readSystemEvent(uint8_t* r, int item, int* items) {
  if (!need(8)) return false;
  r[8] = static_cast<uint8_t>(digits(2));
  wr16(r + 10, static_cast<uint16_t>(digits(4)));
  int v = static_cast<int>(digits(2));
  if (v > 25) {
    unitStatus |= 0x40;
    return false;
  }
  if (!readItems(v, item, 8, items, [r](int k) { wr16(r + 12 + 2 * k, static_cast<uint16_t>(digits(8))); }))
    return false;
  if (r[8] <= kTerminals) term[r[8]].sendFlags |= 0x02;
  return true;
}
}  // namespace

void editCZTable() { runIdItemEdit(T_CZ, 8, readCommonZone); }

void editTMTable() {
  if (!tTMD || !tTERM) return;
  flagOfflineUpdate(0, 8);
  checkMinuteNow = 2;
  checkDnsTimer = 2;
  if (!need(11)) return;
  uint8_t clear;
  int length, item, n;
  readEditHeader(&clear, &length, &item, &n, true);
  if (clear == 1) {
    clearTable(T_TMD);
    for (uint8_t t = 1; t <= kTerminals; ++t) resetModeFields(t);
    if (cVars)
      for (int off : {cvoff::kTermModes, cvoff::kTermModes + 8, cvoff::kTermModes + 16}) cvSet(off, 0);
  }
  if (n > 18) {
    unitStatus |= 0x02;
    return;
  }
  for (int i = 0; i < n; ++i) {
    const int start = inPos;
    int items = 0;
    if (!need(3)) return;
    uint8_t t = static_cast<uint8_t>(digits(2));
    uint8_t del = static_cast<uint8_t>(digits(1));
    if (t > kTerminals) {
      unitStatus |= 0x40;
      return;
    }
    resetModeFields(t);
    uint8_t* r = record(T_TMD, t);
    const bool was = r[0] != 0;
    if (del == 1) {
      term[t].modes[0] = 0;
      std::memcpy(r, term[t].modes, 37);
      if (was) countDown(T_TMD);
      skip(length - (inPos - start));
      continue;
    }
    if (!need(2)) return;
    int m = static_cast<int>(digits(2));
    if (m > 8) {
      unitStatus |= 0x40;
      return;
    }
    for (int k = 0; k < m; ++k) {
      const int itemStart = inPos;
      if (!need(5)) return;
      uint8_t* e = term[t].modes + 4 + 3 * k;
      e[0] = static_cast<uint8_t>(digits(2));
      e[1] = static_cast<uint8_t>(digits(1));
      e[2] = static_cast<uint8_t>(digits(2));
      skip(item - (inPos - itemStart));
      items += inPos - itemStart;
    }
    term[t].modes[0] = 1;
    std::memcpy(r, term[t].modes, 37);
    if (!was) countUp(T_TMD);
    skip(length - (inPos - start - items));
  }
}

void editASETable() {
  flagOfflineUpdate(0, 14);
  if (tASE && has(1) && inBuf[inPos] == '1' && cVars) cvSet(cvoff::kAseCleared, 0);
  runIdItemEdit(T_ASE, 3, readSystemEvent);
}

void editIPTable() {
  if (!tIP) return;
  struct EndTimer {
    ~EndTimer() { checkDnsTimer = 2; }
  } endTimer;
  if (!need(7)) return;
  uint8_t clear;
  int length, item, n;
  readEditHeader(&clear, &length, &item, &n, false);
  struct sockaddr_in none {};
  none.sin_family = AF_INET;
  if (clear == 1) {
    std::lock_guard<std::mutex> lock(ipTableMutex());
    for (int e = 0; e < kControllers; ++e) {
      uint8_t* r = record(T_IP, static_cast<size_t>(e));
      wr64(r, 0);
      std::memset(r + ipoff::kName, 0, ipoff::kNameLen);
      wr16(r + ipoff::kPort, 0);
      storeSockAddr(r + ipoff::kSockAddr, none);
      wr32(r + ipoff::kChanged, 1);
    }
    tableCount[15] = 0;
  }
  if (n > 5) {
    unitStatus |= 0x02;
    return;
  }
  for (int i = 0; i < n; ++i) {
    const int start = inPos;
    if (!need(9)) return;
    uint32_t id = static_cast<uint32_t>(digits(8));
    uint8_t del = static_cast<uint8_t>(digits(1));
    if (del == 1) {
      int64_t e = id == 0 ? -1 : searchId(id, tIP, 144, tableBytes(T_IP));
      if (e >= 0) {
        std::lock_guard<std::mutex> lock(ipTableMutex());
        uint8_t* r = record(T_IP, static_cast<size_t>(e));
        wr64(r, 0);
        std::memset(r + ipoff::kName, 0, ipoff::kNameLen);
        wr16(r + ipoff::kPort, 0);
        storeSockAddr(r + ipoff::kSockAddr, none);
        wr32(r + ipoff::kChanged, 1);
        countDown(T_IP);
      }
      skip(length - (inPos - start));
      continue;
    }
    if (!need(2 + 200 + 4)) return;
    uint8_t index = static_cast<uint8_t>(digits(2));
    if (index > 248) {
      unitStatus |= 0x40;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(ipTableMutex());
      uint8_t* r = record(T_IP, index);
      if (rd64(r) == 0) countUp(T_IP);
      wr64(r, id);
      for (int b = 0; b < 100; ++b) {
        uint8_t c = static_cast<uint8_t>(digits(2));
        r[ipoff::kName + b] = (c == 0x20 || b == 99) ? 0 : c;
      }
      uint16_t port = static_cast<uint16_t>(digits(4));
      if (index != 0 && port != rd16(r + ipoff::kPort)) {
        wr16(r + ipoff::kPort, port);
        wr32(r + ipoff::kChanged, 1);
      }
    }
    if (index == unitAddress() && tTERM)
      for (uint8_t t = 1; t <= kTerminals; ++t)
        if (rd32(record(T_TERM, t) + termoff::kResolved) != 0) term[t].sendFlags |= 0x01;
    skip(length - (inPos - start));
  }
}

void updateZoneData() {
  if (!need(12)) return;
  uint8_t z = static_cast<uint8_t>(digits(2));
  uint8_t e = static_cast<uint8_t>(digits(2));
  uint32_t master = static_cast<uint32_t>(digits(8));
  if (z > 64) {
    unitStatus |= 0x40;
    return;
  }
  zoneUpdate(z, e, master);
}

void updateCZdata() {
  if (!need(12)) return;
  uint8_t c = static_cast<uint8_t>(digits(2));
  uint8_t e = static_cast<uint8_t>(digits(2));
  uint32_t master = static_cast<uint32_t>(digits(8));
  uint8_t zone = 0;
  if (c <= 64 && tCZ_No) {
    const uint8_t* r = record(T_CZ, c);
    for (int i = 1; i <= 32 && zone == 0; ++i)
      if (r[8 + 2 * i] == unitAddress() && r[9 + 2 * i] != 0) zone = r[9 + 2 * i];
  }
  if (zone == 0 || zone > 64) {
    unitStatus |= 0x40;
    return;
  }
  zoneUpdate(zone, e, master);
}

void updateTagZone() {
  if (!need(18)) return;
  uint32_t master = static_cast<uint32_t>(digits(8));
  uint8_t leftC = static_cast<uint8_t>(digits(2)), leftZ = static_cast<uint8_t>(digits(2));
  uint8_t inC = static_cast<uint8_t>(digits(2)), inZ = static_cast<uint8_t>(digits(2));
  uint8_t flags = static_cast<uint8_t>(digits(2));
  uint8_t left = findCommonLocalZone(leftC, leftZ);
  uint8_t entered = findCommonLocalZone(inC, inZ);
  if (left > 64) left = 0;
  if (entered > 64) entered = 0;
  int64_t position = 0, rec = 0;
  if (!cVars || !tZBM || !tZ_No || master == 0 || !searchMasterTable(master, &position, &rec)) {
    unitStatus |= 0x40;
    return;
  }
  uint8_t* zbm = record(T_ZBM, static_cast<size_t>(rec));
  zbm[8] = flags & 0x01;
  if (entered) addToZone(rec, entered);
  if (left) removeFromZone(rec, left);
  if (entered) {
    zbm[9] = unitAddress();
    zbm[10] = entered;
    changeZoneCounter(entered, 0, +1);
  } else {
    for (uint8_t z = 1; z <= 64; ++z)
      if (record(T_ZONE, z)[18] & 0x02) removeFromZone(rec, z);  // zoneFlags: broadcast zones
    zbm[9] = inC;
    zbm[10] = inZ;
  }
  if (left) changeZoneCounter(left, 0, -1);
}

uint8_t findCommonLocalZone(uint8_t controller, uint8_t zone) {
  if (controller == 0 || zone == 0) return 0;
  const uint8_t own = unitAddress();
  if (controller == own) return zone;
  if (!tCZ_No) return 0;
  // Record 0 too: the host's first common zone is stored there.
  for (size_t c = 0; c <= 64; ++c) {
    const uint8_t* r = record(T_CZ, c);
    bool match = false;
    for (int i = 1; i <= 32 && !match; ++i) match = r[8 + 2 * i] == controller && r[9 + 2 * i] == zone;
    if (!match) continue;
    for (int i = 1; i <= 32; ++i)
      if (r[8 + 2 * i] == own) return r[9 + 2 * i];
  }
  return 0;
}

void fixTerminalArmedStatus(uint8_t terminal) {
  if (!tTERM || !tLOC_No || !tZ_No || terminal > kTerminals) return;
  uint8_t location = record(T_TERM, terminal)[10];
  if (location > 64) return;
  uint8_t zone = record(T_LOC, location)[3];
  bool armed = isAlarmZone(zone) && (localAlarmState(zone) & 0x02);
  goTermMode(terminal, armed ? 1 : 0, 11);
}

void resetTablePages() {
  gPageSub = 0;
  gPagePos = 0;
  gPageSent = 0;
}

}  // namespace brevane
