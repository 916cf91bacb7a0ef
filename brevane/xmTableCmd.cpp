// Table commands. Records are described as field lists where their layout
// allows: the edit reads a record's fields in that order and the page writes
// them back in the same order, so a page sent back as an edit restores the
// records. Every edit runs through one flow (header, clear, limit, key and
// delete nibble, surplus skipped) and every page through one page writer.
#include "brevane/xmTableCmd.h"

#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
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
// The sum is taken in 64 bits so that a large count cannot overflow it; a read that ends exactly
// at dataEnd passes.
bool has(int chars) { return chars >= 0 && static_cast<int64_t>(inPos) + chars <= dataEnd(); }
// A short line: status 0x02, the command ends.
bool need(int chars) {
  if (has(chars)) return true;
  unitStatus |= 0x02;
  return false;
}
// Reads n hex digits, most significant first, and moves inPos past them. It checks no length
// itself, so the caller must have covered the n characters before; 16 digits fill the result.
uint64_t digits(int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 4) | hexChToNibble(inBuf[inPos++]);
  return v;
}
// A count of zero or less does nothing, which covers records declared shorter than what was read.
// A count beyond the data stops at its end without setting a status.
void skip(int chars) {
  if (chars <= 0) return;
  inPos = has(chars) ? inPos + chars : dataEnd();
}

// The last seven places of the line stay free in both output helpers. Digits that no longer fit
// are dropped without a status, so runPage asks pageRoom before it starts a record.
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

// ---- record fields ----
// BytesMs: a 64-bit number sent most significant byte first, stored least
// significant first. Text: bytes whose blanks and last byte are stored as NUL.
enum Kind { Nib, Byte, Word, Long64, Long32, LongW, Time, Bytes, BytesMs, Text, Skip0 };
struct Field {
  Kind kind;
  int offset;
  int count;  // Bytes, BytesMs, Text: bytes; Skip0: characters
};
struct FieldList {
  const Field* f;
  int n;
};
template <size_t N>
constexpr FieldList fields(const Field (&f)[N]) {
  return {f, static_cast<int>(N)};
}

// These widths must equal what readField consumes and writeField sends for each kind. Edits check
// listChars once and then read without further checks, and pages reserve room by it, so a wrong
// width would break both.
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
int listChars(FieldList l) {
  int c = 0;
  for (int i = 0; i < l.n; ++i) c += fieldChars(l.f[i]);
  return c;
}

// Reads one field into the record (length checked by the caller).
void readField(const Field& f, uint8_t* r) {
  switch (f.kind) {
    case Nib: r[f.offset] = static_cast<uint8_t>(digits(1)); break;
    case Byte: r[f.offset] = static_cast<uint8_t>(digits(2)); break;
    case Word: wr16(r + f.offset, static_cast<uint16_t>(digits(4))); break;
    case Long64: wr64(r + f.offset, digits(8)); break;
    case Long32: wr32(r + f.offset, static_cast<uint32_t>(digits(8))); break;
    // Eight digits arrive but only the low 16 bits are stored: 00012345 becomes 0x2345.
    case LongW: wr16(r + f.offset, static_cast<uint16_t>(digits(8))); break;
    // The parser moves inPos by 19 even for an invalid time, which is stored as 0, so the fields
    // after it stay aligned.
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
        // The forced NUL ends the text even when the host fills all bytes. A blank inside the text
        // also becomes NUL, so a string reader stops at the first blank.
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
void readFields(FieldList l, uint8_t* r) {
  for (int i = 0; i < l.n; ++i) readField(l.f[i], r);
}
void writeFields(FieldList l, const uint8_t* r) {
  for (int i = 0; i < l.n; ++i) writeField(l.f[i], r);
}

// ---- tables ----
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
size_t tableBytes(int table) { return tableInfo(table).recordSize * tableInfo(table).records; }
void clearTable(int table) {
  if (!tableBase[table]) return;
  std::memset(tableBase[table], 0, tableBytes(table));
  if (int32_t* c = countOf(table)) *c = 0;
}
// The count follows the record's in-use marker across a change.
void recount(int table, bool was, const uint8_t* r) {
  // The caller must read was before it changes the record. Overwriting a used record with another
  // used one leaves the count as it is.
  const bool now = recordInUse(table, r);
  if (!was && now) countUp(table);
  if (was && !now) countDown(table);
}

bool configured(uint8_t t) { return tTERM && t <= kTerminals && record(T_TERM, t)[termoff::kType] == 1; }

// ---- the common edit flow ----
struct EditFlow {
  bool item;     // the header carries an item length
  int limit;     // most records in one command
  int keyChars;  // 2: a byte index; 8: a long index or identifier
};
struct EditRecord {
  uint64_t key = 0;
  bool del = false;
  int length = 0;  // characters of one record as the host sends it
  int item = 0;    // characters of one repeated item (0 without items)
  int items = 0;   // item characters read, which the record length does not count
};
using ClearStep = std::function<void()>;
// Reads the rest of one record after its key and delete nibble; false ends
// the command (its status already set).
using RecordStep = std::function<bool(EditRecord&)>;

// Header (clear nibble, record length, item length, count), the clear, the
// count limit, then each record; what a record holds beyond what was read is
// skipped. Returns true when every record was taken.
bool runEdit(const EditFlow& flow, const ClearStep& clear, const RecordStep& step) {
  // The header has 1 + 4 + 2 = 7 characters, or 11 with the four-digit item length.
  if (!need(flow.item ? 11 : 7)) return false;
  const bool clearAll = digits(1) == 1;
  EditRecord e;
  e.length = static_cast<int>(digits(4));
  e.item = flow.item ? static_cast<int>(digits(4)) : 0;
  const int n = static_cast<int>(digits(2));
  // The clear runs before the limit test, so a command refused for too many records has still
  // emptied the table.
  if (clearAll && clear) clear();
  if (n > flow.limit) {
    unitStatus |= 0x02;
    return false;
  }
  for (int i = 0; i < n; ++i) {
    const int start = inPos;
    if (!need(flow.keyChars + 1)) return false;
    e.key = digits(flow.keyChars);
    e.del = digits(1) == 1;
    e.items = 0;
    // A false here drops the rest of the command, while the records stored before it stay.
    if (!step(e)) return false;
    // Item characters are taken out of the sum because the record length leaves them out. A common
    // zone with two pairs reads 13 + 8 = 21 characters; with a length of 13, 13 - (21 - 8) = 0
    // remain to skip. Longer records have their extra part passed over here.
    skip(e.length - (inPos - start - e.items));
  }
  return true;
}

// `count` repeated items of e.item characters, each read by `one` from its
// `known` characters and the rest of the item skipped.
template <typename F>
bool readItems(int count, EditRecord& e, int known, F one) {
  // Only the known characters of an item are checked; the rest of a longer item is skipped, and a
  // shorter item length skips nothing. e.items grows by all characters passed, known or not, for
  // the sum in runEdit.
  for (int k = 0; k < count; ++k) {
    const int itemStart = inPos;
    if (!need(known)) return false;
    one(k);
    skip(e.item - (inPos - itemStart));
    e.items += inPos - itemStart;
  }
  return true;
}

// The fields before a record's items, then the item count: -1 ends the
// command (status 0x02 when the line is short, 0x40 above `most` items).
int readHead(FieldList head, uint8_t* r, int most) {
  if (!need(listChars(head) + 2)) return -1;
  // The head reaches r before the count is judged. A caller that passes a stored record instead of
  // an image therefore has changed it even when -1 comes back.
  readFields(head, r);
  int c = static_cast<int>(digits(2));
  if (c > most) {
    unitStatus |= 0x40;
    return -1;
  }
  return c;
}

// ---- the page writer ----
uint8_t gPageSub = 0;
int64_t gPagePos = 0;   // next position in the table (or its index)
int64_t gPageSent = 0;  // records sent since the restart

enum PageKey { KeyId, KeyByte, KeyLong };
struct PageSpec {
  int length;     // record length of the header
  int item;       // item length of the header; -1 when the layout has none
  int limit;      // records per page
  int64_t end;    // positions in the table
  int64_t total;  // records in use: the page ends after sending that many
  int room;       // characters one record may take
  PageKey key;
};
// The record at a position, or nullptr when it is not in use.
using PageAt = std::function<const uint8_t*(int64_t position)>;
// Writes what follows the key and the "0" delete nibble.
using PageFields = std::function<void(int64_t position, const uint8_t* r)>;

// A page in the edit layout: nibble 0, the lengths, a two-digit count filled
// in at the end, then the records in use from the kept position on.
void runPage(const PageSpec& s, const PageAt& at, const PageFields& write) {
  outHex(0, 1);
  outHex(static_cast<unsigned>(s.length), 4);
  if (s.item >= 0) outHex(static_cast<unsigned>(s.item), 4);
  const int countAt = outPos;
  outChars("00", 2);
  int sent = 0;
  // The test for room comes before gPagePos moves, so a record that does not fit opens the next
  // page. Stopping at s.total saves a walk over the unused tail of the table, but needs a total
  // that is not below the true number in use.
  while (gPagePos < s.end && sent < s.limit && gPageSent < s.total && pageRoom(s.room)) {
    if (const uint8_t* r = at(gPagePos)) {
      if (s.key == KeyId) outHex(rd64(r) & 0xFFFFFFFFu, 8);
      else outHex(static_cast<uint64_t>(gPagePos), s.key == KeyByte ? 2 : 8);
      outHex(0, 1);
      write(gPagePos, r);
      ++sent;
      ++gPageSent;
    }
    ++gPagePos;
  }
  if (countAt + 2 <= outPos) {
    char t[3];
    std::snprintf(t, sizeof t, "%02X", sent & 0xFF);
    outBuf[countAt] = t[0];
    outBuf[countAt + 1] = t[1];
  }
}
PageAt inUseAt(int table) {
  return [table](int64_t p) -> const uint8_t* {
    const uint8_t* r = record(table, static_cast<size_t>(p));
    return recordInUse(table, r) ? r : nullptr;
  };
}
int64_t positions(int table) { return static_cast<int64_t>(tableInfo(table).records); }
int64_t inUseCount(int table) {
  int32_t* c = countOf(table);
  return c ? *c : positions(table);
}

// ---- plain tables: key, delete nibble and a field list ----
enum KeyKind { Identifier, IndexByte, IndexLong };
int keyChars(KeyKind k) { return k == IndexByte ? 2 : 8; }
PageKey pageKey(KeyKind k) { return k == Identifier ? KeyId : k == IndexByte ? KeyByte : KeyLong; }

struct PlainTable {
  uint8_t sub;
  int table;
  int offlineCode;  // 0: none
  int limit;
  KeyKind key;
  int maxIndex;
  FieldList fields;
  // Length the page header announces: key, delete nibble and fields. For the holiday table that is
  // 8 + 1 + 2 * 19 = 47, for sub 0x90 it is 2 + 1 + 10 = 13, so a change to a field list must
  // change this number too.
  int length;
  void (*afterWrite)(uint8_t* record, size_t index);
  int terminalByte;  // offset of a terminal number above 64 refused with 0x40; -1: none
};

// Byte 10 of a terminal record names its location, and byte 3 of the location names the zone that
// decides whether the terminal is armed. A changed location can therefore change the mode of each
// terminal that uses it; records with identifier 0 are passed over.
void afterLocation(uint8_t*, size_t index) {
  for (int t = 1; t <= kTerminals; ++t)
    if (rd64(record(T_TERM, static_cast<size_t>(t))) != 0 && record(T_TERM, static_cast<size_t>(t))[10] == index)
      fixTerminalArmedStatus(static_cast<uint8_t>(t));
}
void afterZone(uint8_t* r, size_t index) {
  // The host sends no field for byte 0, so it is set here, ahead of recount, which then sees the
  // finished record.
  r[0] = 1;
  // The two action links at 32 and 34 start empty after a zone edit; afterAction fills them when
  // an action of type 17 or 18 is written.
  wr16(r + 32, 0);
  wr16(r + 34, 0);
  if (rd16(r + 24) == 0) clearZoneCounters(static_cast<uint8_t>(index));
}
void afterOutput(uint8_t* r, size_t) {
  uint8_t t = r[8];
  // The edit refuses no terminal number for outputs, so one beyond kTerminals can be stored;
  // testing it here keeps it from indexing term.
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

// Clears the zone links that hold action number n (0: every link).
void clearActionLinks(uint16_t n) {
  for (size_t z = 1; z <= 64; ++z) {
    uint8_t* r = record(T_ZONE, z);
    // Offset 32 holds the link of action type 17 and offset 34 that of type 18. With n = 0 both
    // are emptied in every zone.
    for (int off : {32, 34})
      if (n == 0 || rd16(r + off) == n) wr16(r + off, 0);
  }
}
// Keeps the way back from a zone to its action. An action with index 1200, type 18 and zone 5 puts
// 1200 in the word at 34 of zone record 5. Indexes reach 50000, which fits the 16 bits of the
// link.
void afterAction(uint8_t* r, size_t index) {
  uint8_t type = r[2], zone = r[11];
  if ((type == 17 || type == 18) && zone >= 1 && zone <= 64)
    wr16(record(T_ZONE, zone) + (type == 17 ? 32 : 34), static_cast<uint16_t>(index));
}

constexpr Field kHolidayFields[] = {{Time, 8, 0}, {Time, 16, 0}};
constexpr Field kLocationFields[] = {{Byte, 0, 0}, {Byte, 1, 0}, {Nib, 2, 0}, {Byte, 3, 0}, {Nib, 4, 0}};
constexpr Field kZoneFields[] = {{Byte, 1, 0}, {Nib, 2, 0},   {Long64, 8, 0}, {Byte, 16, 0}, {Byte, 17, 0},
                                 {Nib, 18, 0}, {Word, 22, 0}, {Word, 20, 0},  {Long64, 24, 0}};
constexpr Field kOutputFields[] = {{Byte, 8, 0}, {Byte, 9, 0}, {Byte, 10, 0}, {Byte, 11, 0}, {Bytes, 14, 50}};
constexpr Field kInputFields[] = {{Byte, 8, 0},  {Byte, 9, 0},   {Byte, 10, 0},
                                  {Byte, 11, 0}, {Bytes, 12, 8}, {Bytes, 20, 16}};
constexpr Field kDtpFields[] = {{Byte, 0, 0}, {Byte, 1, 0}, {Byte, 2, 0}, {Word, 4, 0}, {Time, 8, 0}, {Time, 16, 0}};
constexpr Field kTatFields[] = {{Byte, 8, 0}, {LongW, 10, 0}};
constexpr Field kAtpFields[] = {{Byte, 0, 0}, {Byte, 1, 0}, {Byte, 2, 0}, {Word, 4, 0}};
constexpr Field kActionFields[] = {{Word, 0, 0}, {Byte, 3, 0}, {Byte, 2, 0}, {Bytes, 4, 18}};

// One row drives both the edit and the page of its table, so the two share one field order. A
// record larger than kPlainRecordMax would not be written by runPlainEdit.
const PlainTable kPlain[] = {
    {0x82, T_HOL, 4, 18, Identifier, 0, fields(kHolidayFields), 47, nullptr, -1},
    {0x83, T_LOC, 5, 34, IndexByte, 64, fields(kLocationFields), 11, afterLocation, -1},
    {0x84, T_ZONE, 6, 21, IndexByte, 64, fields(kZoneFields), 35, afterZone, -1},
    {0x88, T_OD, 9, 9, Identifier, 0, fields(kOutputFields), 117, afterOutput, -1},
    {0x89, T_ID, 10, 14, Identifier, 0, fields(kInputFields), 65, afterInput, 8},
    {0x8B, T_ACT, 23, 16, IndexLong, 50000, fields(kActionFields), 53, afterAction, -1},
    {0x8D, T_DTP, 11, 17, IndexByte, 250, fields(kDtpFields), 51, afterDtp, -1},
    {0x8E, T_TAT, 0, 28, Identifier, 0, fields(kTatFields), 19, afterTat, -1},
    {0x90, T_ATP, 13, 32, IndexByte, 128, fields(kAtpFields), 13, nullptr, -1},
};

// The largest record of the plain tables (output devices).
constexpr size_t kPlainRecordMax = 64;

const PlainTable* plainTable(uint8_t sub) {
  for (const auto& p : kPlain)
    if (p.sub == sub) return &p;
  return nullptr;
}

void runPlainEdit(const PlainTable& p) {
  if (!tableBase[p.table]) return;
  // Flagged before any record is read, so a refused command flags it as well. The 0x8E table has
  // code 0 here and is flagged with 12 at the end, only when every record was taken.
  if (p.offlineCode) flagOfflineUpdate(0, static_cast<uint8_t>(p.offlineCode));
  const size_t size = tableInfo(p.table).recordSize;
  auto clear = [&p] {
    clearTable(p.table);
    if (p.table == T_ACT) clearActionLinks(0);
  };
  const bool done = runEdit({false, p.limit, keyChars(p.key)}, clear, [&p, size](EditRecord& e) {
    int64_t index = -1;
    if (p.key == Identifier) {
      index = searchId(e.key, tableBase[p.table], size, tableBytes(p.table));
    } else {
      // Compared in 64 bits before the narrowing cast, so that a large key cannot wrap into the
      // valid range.
      if (e.key > static_cast<uint64_t>(p.maxIndex)) {
        unitStatus |= 0x40;
        return false;
      }
      index = static_cast<int64_t>(e.key);
    }
    // Deleting an identifier that is not stored is no error. For an index key the record may
    // already be unused, so the count drops only when it was in use.
    if (e.del) {
      if (index >= 0) {
        uint8_t* r = record(p.table, static_cast<size_t>(index));
        const bool was = recordInUse(p.table, r);
        if (p.table == T_ACT) clearActionLinks(static_cast<uint16_t>(index));
        std::memset(r, 0, size);
        if (was) countDown(p.table);
      }
      return true;
    }
    if (!need(listChars(p.fields))) return false;
    // An unknown identifier takes a record that searchId finds for identifier 0, which is a free
    // one. With none left the command ends with 0x40. Index keys never get here because their
    // index is already known.
    if (index < 0) {
      index = searchId(0, tableBase[p.table], size, tableBytes(p.table));
      if (index < 0) {
        unitStatus |= 0x40;
        return false;
      }
    }
    uint8_t* r = record(p.table, static_cast<size_t>(index));
    const bool was = recordInUse(p.table, r);
    // Read into an image so that a refused record leaves the stored one as it was.
    uint8_t image[kPlainRecordMax];
    if (size > sizeof image) return false;
    // The image starts from the stored bytes, so parts of a record that no field covers keep their
    // values.
    std::memcpy(image, r, size);
    if (p.key == Identifier) wr64(image, e.key);
    readFields(p.fields, image);
    if (p.terminalByte >= 0 && image[p.terminalByte] > kTerminals) {
      unitStatus |= 0x40;
      return false;
    }
    std::memcpy(r, image, size);
    if (p.afterWrite) p.afterWrite(r, static_cast<size_t>(index));
    recount(p.table, was, r);
    return true;
  });
  if (done && p.sub == 0x8E) flagOfflineUpdate(0, 12);
}

void plainPage(const PlainTable& p) {
  const PageSpec s{p.length, -1,          p.limit, positions(p.table), inUseCount(p.table),
                   keyChars(p.key) + 1 + listChars(p.fields), pageKey(p.key)};
  runPage(s, inUseAt(p.table), [&p](int64_t, const uint8_t* r) { writeFields(p.fields, r); });
}

// ---- site and controller records: one record, no header ----
constexpr Field kSiteHead[] = {{Nib, 0, 0},   {Long64, 8, 0}, {Long64, 16, 0}, {Skip0, 0, 2},   {Word, 24, 0},
                               {Word, 26, 0}, {Byte, 28, 0},  {Byte, 29, 0},   {Bytes, 30, 31}, {Nib, 61, 0}};
constexpr int kSiteKinds[] = {0, 2, 3, 4, 7, 8, 9, 12, 13};
// The credential-kind entry of kind k.
struct KindEntry {
  Field f[6];
  // The list points into this entry. kindEntry returns a temporary, which lives until the end of
  // the full expression, so the list must be used in the same statement and not kept.
  FieldList list() const { return {f, 6}; }
};
// From byte 62 on lie 14 groups of nine: eight bytes of value and one for its nibble, so kind 1
// has its value at 71 to 78 and its nibble at 79. The second values take the same step from 202,
// with their nibbles in a row from 188. One entry is 1 + 4 + 16 + 1 + 4 + 16 = 42 characters.
KindEntry kindEntry(int k) {
  return {{{Nib, 70 + 9 * k, 0},
           {Skip0, 0, 4},
           {BytesMs, 62 + 9 * k, 8},
           {Nib, 188 + k, 0},
           {Skip0, 0, 4},
           {BytesMs, 202 + 9 * k, 8}}};
}

void sitePage() {
  const uint8_t* r = tSITE;
  writeFields(fields(kSiteHead), r);
  // The default entry is what kind 1 holds: no kind entry of the edit
  // overwrites it, so the page sent back restores every kind.
  writeFields(kindEntry(1).list(), r);
  for (int k : kSiteKinds) writeFields(kindEntry(k).list(), r);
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

// ---- common zones and active system events: identifier, head, items ----
constexpr Field kCommonZoneHead[] = {{Byte, 8, 0}};
constexpr Field kSystemEventHead[] = {{Byte, 8, 0}, {Word, 10, 0}};

// The identifier tables whose records carry repeated items; `readRecord`
// reads one record's fields into a zeroed image.
void runIdItemEdit(int table, int limit, bool (*readRecord)(uint8_t* image, EditRecord& e)) {
  if (!tableBase[table]) return;
  const size_t size = tableInfo(table).recordSize;
  runEdit({true, limit, 8}, [table] { clearTable(table); }, [table, size, readRecord](EditRecord& e) {
    int64_t index = e.key == 0 ? -1 : searchId(e.key, tableBase[table], size, tableBytes(table));
    if (e.del) {
      if (index >= 0) {
        std::memset(record(table, static_cast<size_t>(index)), 0, size);
        countDown(table);
      }
      return true;
    }
    // This image starts at zero, unlike that of the plain tables, so items the host no longer
    // sends vanish from the stored record. It is copied only after readRecord has accepted the
    // whole record.
    uint8_t image[80] = {0};
    if (size > sizeof image || !readRecord(image, e)) return false;
    if (index < 0) {
      index = searchId(0, tableBase[table], size, tableBytes(table));
      if (index < 0) {
        unitStatus |= 0x40;
        return false;
      }
      countUp(table);
    }
    wr64(image, e.key);
    std::memcpy(record(table, static_cast<size_t>(index)), image, size);
    return true;
  });
}

bool readCommonZone(uint8_t* r, EditRecord& e) {
  // A record holds 32 pairs.
  int c = readHead(fields(kCommonZoneHead), r, 32);
  return c >= 0 && readItems(c, e, 4, [r](int k) {
    r[10 + 2 * k] = static_cast<uint8_t>(digits(2));
    r[11 + 2 * k] = static_cast<uint8_t>(digits(2));
  });
}

// Up to 25 words from offset 12 on arrive as eight digits each and keep their low 16 bits. The
// terminal number in byte 8 is tested before it indexes term.
bool readSystemEvent(uint8_t* r, EditRecord& e) {
  int v = readHead(fields(kSystemEventHead), r, 25);
  if (v < 0 || !readItems(v, e, 8, [r](int k) { wr16(r + 12 + 2 * k, static_cast<uint16_t>(digits(8))); })) return false;
  if (r[8] <= kTerminals) term[r[8]].sendFlags |= 0x02;
  return true;
}

void commonZonePage() {
  const PageSpec s{13, 4, 8, kTerminals + 1, tableCount[3], 13 + 32 * 4, KeyId};
  runPage(s, inUseAt(T_CZ), [](int64_t, const uint8_t* r) {
    writeFields(fields(kCommonZoneHead), r);
    // Pairs whose first byte is 0 or 0xFF are left out. The count stands before the pairs on the
    // line, so the record is walked twice.
    auto sent = [r](int i) { return r[8 + 2 * i] != 0xFF && r[8 + 2 * i] != 0; };
    int pairs = 0;
    for (int i = 1; i <= 32; ++i) pairs += sent(i);
    outHex(static_cast<unsigned>(pairs), 2);
    for (int i = 1; i <= 32; ++i) {
      if (!sent(i)) continue;
      outHex(r[8 + 2 * i], 2);
      outHex(r[9 + 2 * i], 2);
    }
  });
}

void asePage() {
  const PageSpec s{17, 8, 3, positions(T_ASE), tableCount[12], 17 + 25 * 8, KeyId};
  runPage(s, inUseAt(T_ASE), [](int64_t, const uint8_t* r) {
    writeFields(fields(kSystemEventHead), r);
    int v = 0;
    for (int i = 0; i < 25; ++i) v += rd16(r + 12 + 2 * i) != 0;
    outHex(static_cast<unsigned>(v), 2);
    for (int i = 0; i < 25; ++i)
      if (rd16(r + 12 + 2 * i) != 0) outHex(rd16(r + 12 + 2 * i), 8);
  });
}

// ---- terminal modes ----
// Resets terminal t's mode fields from its terminal record.
void resetModeFields(uint8_t t) {
  TermLink& l = term[t];
  std::memset(l.modes, 0, sizeof l.modes);
  // Bytes 4 to 27 are eight entries of three bytes. 0xFF in the first byte of an entry marks it as
  // unused, which is what termModePage tests.
  std::memset(l.modes + 4, 0xFF, 24);
  const uint8_t* r = record(T_TERM, t);
  l.currentMode[0] = r[134];
  l.currentMode[1] = r[135];
  l.modes[2] = r[134];
  l.modes[3] = r[135];
  l.modeRefresh = 1;
}

// One mode entry {byte, nibble, byte} of the 37-byte mode image.
constexpr Field kModeEntry[] = {{Byte, 0, 0}, {Nib, 1, 0}, {Byte, 2, 0}};

void termModePage() {
  const PageSpec s{5, 5, 18, kTerminals + 1, tableCount[5], 5 + 8 * 5, KeyByte};
  runPage(s, inUseAt(T_TMD), [](int64_t, const uint8_t* r) {
    int m = 0;
    for (int i = 0; i < 8; ++i) m += r[4 + 3 * i] != 0xFF;
    outHex(static_cast<unsigned>(m), 2);
    for (int i = 0; i < 8; ++i)
      if (r[4 + 3 * i] != 0xFF) writeFields(fields(kModeEntry), r + 4 + 3 * i);
  });
}

// ---- terminals ----
constexpr Field kTerminalFields[] = {{Long32, 0, 0},  {Nib, 8, 0},     {Byte, 9, 0},    {Byte, 10, 0},
                                     {Byte, 11, 0},   {Bytes, 12, 20}, {Text, 32, 100}, {Word, 132, 0},
                                     {Nib, 134, 0},   {Byte, 135, 0}};

void terminalPage() {
  const PageSpec s{265, -1, 1, kTerminals + 1, tableCount[4], 265, KeyByte};
  runPage(s, inUseAt(T_TERM), [](int64_t, const uint8_t* r) { writeFields(fields(kTerminalFields), r); });
}

// ---- tag groups ----
constexpr Field kTagGroupHead[] = {{Nib, 0, 0},  {Byte, 1, 0},   {Byte, 2, 0},       {Time, 8, 0},
                                   {Time, 16, 0}, {LongW, 24, 0}, {BytesMs, 26, 8}};

void tagGroupPage() {
  // The length 82 is 9 for key and nibble, 67 for the head, 2 for the item count and 4 for the
  // word behind the items. Twenty items of nine still fit the room: 82 + 180 = 262.
  const PageSpec s{82, 9, 4, positions(T_TAGT), tableCount[10], 300, KeyLong};
  runPage(s, inUseAt(T_TAGT), [](int64_t, const uint8_t* r) {
    writeFields(fields(kTagGroupHead), r);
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
  });
}

// ---- tags and masters: in the order of their indexes ----
int64_t tagCount() { return cVars ? cvGet(cvoff::kTagLast) + 1 : 0; }
int64_t masterCount() { return cVars ? cvGet(cvoff::kMasterLast) + 1 : 0; }

// After the identifier and delete nibble: four characters skipped, the tag
// number, format, flags, validity and master.
constexpr Field kTagFields[] = {{Skip0, 0, 4}, {BytesMs, 8, 8}, {Byte, 16, 0}, {LongW, 18, 0},
                                {Time, 24, 0}, {Time, 32, 0},   {Long64, 40, 0}};

void tagPage() {
  // Every index position holds a tag, so end and total are the same number. The order is that of
  // the index, not of the table.
  const PageSpec s{85, -1, 4, tagCount(), tagCount(), 85, KeyId};
  runPage(
      s, [](int64_t p) -> const uint8_t* { return record(T_TT, static_cast<size_t>(tagIndex[p])); },
      [](int64_t, const uint8_t* r) { writeFields(fields(kTagFields), r); });
}

// After the identifier and delete nibble: 64 characters skipped, the PIN as a
// byte and a word (a 24-bit value at 8), 128 characters skipped, the flags.
constexpr Field kMasterHead[] = {{Skip0, 0, 64}, {Byte, 10, 0}, {Word, 8, 0}, {Skip0, 0, 128}, {LongW, 16, 0}};

void masterPage() {
  const PageSpec s{217, 8, 3, masterCount(), masterCount(), 217 + 25 * 8, KeyId};
  runPage(
      s, [](int64_t p) -> const uint8_t* { return record(T_MST, static_cast<size_t>(masterIndex[p])); },
      [](int64_t, const uint8_t* r) {
        // The edit skips these characters. They go out as blanks, the digits 20, so the head is
        // written by hand instead of through kMasterHead, whose skipped parts would come out as
        // zeros.
        for (int i = 0; i < 32; ++i) outHex(0x20, 2);
        outHex(r[10], 2);
        outHex(rd16(r + 8), 4);
        for (int i = 0; i < 64; ++i) outHex(0x20, 2);
        outHex(rd16(r + 16), 8);
        auto group = [r](int i) { return rd16(r + 18 + 2 * i); };
        int g = 0;
        for (int i = 0; i < 25; ++i) g += group(i) != 0 && group(i) != 0xFFFF;
        outHex(static_cast<unsigned>(g), 2);
        for (int i = 0; i < 25; ++i)
          if (group(i) != 0 && group(i) != 0xFFFF) outHex(group(i), 8);
      });
}

// Terminal command 0xBE to every terminal: drop every tag list (all) or one tag.
void dropTagsAtTerminals(const uint8_t* tag) {
  insertHeaderT(255, 0xBE);
  if (!tag) {
    outNibbleToHexT(1);
  } else {
    outNibbleToHexT(0);
    // The low half of byte 16 goes in front of the low half of byte 14: with 0x02 and 0x35 the
    // first byte is 0x25. Bytes 13 down to 8 follow; byte 15 and the high half of byte 14 are not
    // sent.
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

// The tag and master stores: records found through an index kept in cVars.
struct IndexedStore {
  int table;
  int64_t max;
  int lastOffset;    // cVars: last index entry (count - 1)
  int cursorOffset;  // cVars: where the search for a free record starts
  int (*insert)(int64_t position, int64_t rec);
};
const IndexedStore kTagStore{T_TT, kMaxTags, cvoff::kTagLast, cvoff::kTagCursor, insertTagIndex};
const IndexedStore kMasterStore{T_MST, kMaxMasters, cvoff::kMasterLast, cvoff::kMasterCursor, insertMasterIndex};

// Empties the store and tells all terminals to drop their tag lists.
void clearStore(const IndexedStore& s) {
  std::memset(tableBase[s.table], 0, tableBytes(s.table));
  cvSet(s.lastOffset, -1);
  cvSet(s.cursorOffset, 0);
  dropTagsAtTerminals(nullptr);
}
// A free record entered in the index at the search position; -1 (status
// 0x02) when the store is full.
int64_t newStoreRecord(const IndexedStore& s, int64_t position) {
  if (cvGet(s.lastOffset) + 1 >= s.max) {
    unitStatus |= 0x02;
    return -1;
  }
  int64_t cursor = cvGet(s.cursorOffset);
  int64_t rec = searchFreeEntry(tableBase[s.table], tableInfo(s.table).recordSize, s.max, &cursor);
  cvSet(s.cursorOffset, cursor);
  // The record is entered at the place the caller's failed search left in position, so the index
  // must not change between that search and this insert.
  if (rec < 0 || !s.insert(position, rec)) {
    unitStatus |= 0x02;
    return -1;
  }
  return rec;
}

// ---- long messages and IP records ----
void longMessagePage() {
  const PageSpec s{521, -1, 2, 256, tableCount[13], 521, KeyLong};
  runPage(s, inUseAt(T_LM), [](int64_t, const uint8_t* r) {
    for (int b = 0; b < 256; ++b) outHex(r[b], 2);
  });
}

constexpr Field kIpName[] = {{Text, ipoff::kName, 100}};

void ipPage() {
  std::lock_guard<std::mutex> lock(ipTableMutex());
  const PageSpec s{215, -1, 5, kControllers, tableCount[15], 215, KeyId};
  runPage(s, inUseAt(T_IP), [](int64_t p, const uint8_t* r) {
    outHex(static_cast<uint64_t>(p), 2);
    writeFields(fields(kIpName), r);
    outHex(rd16(r + ipoff::kPort), 4);
  });
}

// Forgets one IP record (under the IP table lock).
void clearIpRecord(uint8_t* r) {
  struct sockaddr_in none {};
  none.sin_family = AF_INET;
  wr64(r, 0);
  std::memset(r + ipoff::kName, 0, ipoff::kNameLen);
  wr16(r + ipoff::kPort, 0);
  storeSockAddr(r + ipoff::kSockAddr, none);
  wr32(r + ipoff::kChanged, 1);
}

// ---- zone data ----
// Zone counters of the two-bit fields of e: 1 adds one, 2 takes one away.
void applyCounterFields(uint8_t zone, uint8_t e) {
  // Counter 0 takes bits 4 and 5, counter 1 bits 0 and 1, counter 2 bits 2 and 3. With e = 0x19
  // counters 0 and 1 go up by one and counter 2 goes down; the values 0 and 3 change nothing.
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

// The name in the line has no NUL at its end, so the length is compared first. That also keeps
// TERMINAL from matching TERMINAL_MODE.
bool sameText(const char* a, int n, const char* b) {
  return static_cast<int>(std::strlen(b)) == n && std::memcmp(a, b, static_cast<size_t>(n)) == 0;
}
}  // namespace

// ---- plain edits ----
void editHolidayTable() { runPlainEdit(*plainTable(0x82)); }
void editLocationTable() { runPlainEdit(*plainTable(0x83)); }
void editZonesTable() { runPlainEdit(*plainTable(0x84)); }
void editODTable() { runPlainEdit(*plainTable(0x88)); }
void editIDTable() {
  runPlainEdit(*plainTable(0x89));
  // Runs after an edit that stopped early too, since records before the stop are already stored.
  refreshScannerInhibits();
}
void editACTTable() { runPlainEdit(*plainTable(0x8B)); }
void editDTPTable() { runPlainEdit(*plainTable(0x8D)); }
void editTTATable() { runPlainEdit(*plainTable(0x8E)); }
void editATPTable() { runPlainEdit(*plainTable(0x90)); }

void editCZTable() { runIdItemEdit(T_CZ, 8, readCommonZone); }

void editASETable() {
  flagOfflineUpdate(0, 14);
  // Looks at the clear nibble without reading it, so that runIdItemEdit still finds the header
  // from its first character.
  if (tASE && has(1) && inBuf[inPos] == '1' && cVars) cvSet(cvoff::kAseCleared, 0);
  runIdItemEdit(T_ASE, 3, readSystemEvent);
}

void editTerminalTable() {
  if (!tTERM) return;
  flagOfflineUpdate(0, 7);
  flagOfflineUpdate(0, 8);
  checkMinuteNow = 2;
  checkDnsTimer = 2;
  auto clear = [] {
    clearTable(T_TERM);
    for (auto& t : term) t.modeRefresh = 1;
  };
  runEdit({false, 1, 2}, clear, [](EditRecord& e) {
    if (e.key > kTerminals) {
      unitStatus |= 0x40;
      return false;
    }
    const uint8_t t = static_cast<uint8_t>(e.key);
    uint8_t* r = record(T_TERM, t);
    const bool was = recordInUse(T_TERM, r);
    term[t].modeRefresh = 1;
    if (e.del) {
      std::lock_guard<std::mutex> lock(ipTableMutex());
      std::memset(r, 0, 168);
      if (was) countDown(T_TERM);
      return true;
    }
    if (!need(listChars(fields(kTerminalFields)))) return false;
    const uint8_t oldOptions = r[27];
    uint8_t image[168];
    {
      std::lock_guard<std::mutex> lock(ipTableMutex());
      std::memcpy(image, r, sizeof image);
    }
    // The fields cover this part except bytes 4 to 7, which become 0. Bytes from 136 on are copied
    // in but not written back, so an edit does not disturb what is stored there.
    std::memset(image, 0, 136);
    readFields(fields(kTerminalFields), image);
    {
      // The host link reads the name, port and address under this lock.
      std::lock_guard<std::mutex> lock(ipTableMutex());
      std::memcpy(r, image, 136);
    }
    recount(T_TERM, was, r);
    term[t].currentMode[0] = r[134];
    term[t].currentMode[1] = r[135];
    // True only when bit 0x02 of byte 27 goes from 0 to 1; switching it off or leaving it set
    // flags nothing.
    if ((r[27] & 0x02) && ((oldOptions ^ r[27]) & 0x02)) flagOfflineUpdate(t, 26);
    fixTerminalArmedStatus(t);
    if (r[termoff::kType] == 1) {
      term[t].reportLoss = 1;
      term[t].sendFlags |= 0x01;
      term[t].offlineLevel = 0;
    } else {
      term[t].offlineLevel = 6;
    }
    return true;
  });
}

void editTMTable() {
  if (!tTMD || !tTERM) return;
  flagOfflineUpdate(0, 8);
  checkMinuteNow = 2;
  checkDnsTimer = 2;
  auto clear = [] {
    clearTable(T_TMD);
    for (uint8_t t = 1; t <= kTerminals; ++t) resetModeFields(t);
    if (cVars)
      for (int off : {cvoff::kTermModes, cvoff::kTermModes + 8, cvoff::kTermModes + 16}) cvSet(off, 0);
  };
  runEdit({true, 18, 2}, clear, [](EditRecord& e) {
    if (e.key > kTerminals) {
      unitStatus |= 0x40;
      return false;
    }
    const uint8_t t = static_cast<uint8_t>(e.key);
    // Starts from an empty image, so entries of an earlier edit that the host leaves out do not
    // survive.
    resetModeFields(t);
    uint8_t* r = record(T_TMD, t);
    const bool was = r[0] != 0;
    if (e.del) {
      // Byte 0 is the in-use marker. The deleted record keeps the reset image behind it rather
      // than zeros, the same bytes term holds.
      term[t].modes[0] = 0;
      std::memcpy(r, term[t].modes, 37);
      if (was) countDown(T_TMD);
      return true;
    }
    // There are no head fields, only the count, so the null record pointer is never used.
    int m = readHead({nullptr, 0}, nullptr, 8);
    if (m < 0 || !readItems(m, e, listChars(fields(kModeEntry)),
                   [t](int k) { readFields(fields(kModeEntry), term[t].modes + 4 + 3 * k); }))
      return false;
    term[t].modes[0] = 1;
    std::memcpy(r, term[t].modes, 37);
    if (!was) countUp(T_TMD);
    return true;
  });
}

void editTAGTTable() {
  if (!tTAGT_No) return;
  flagOfflineUpdate(0, 24);
  runEdit({true, 4, 8}, [] { clearTable(T_TAGT); }, [](EditRecord& e) {
    if (e.key > 9999) {
      unitStatus |= 0x40;
      return false;
    }
    const uint32_t index = static_cast<uint32_t>(e.key);
    uint8_t* r = record(T_TAGT, index);
    const bool was = recordInUse(T_TAGT, r);
    if (e.del) {
      std::memset(r, 0, 80);
      if (was) countDown(T_TAGT);
      return true;
    }
    int s = readHead(fields(kTagGroupHead), r, 10);
    // The head was read straight into the stored record, so its in-use state may have changed even
    // when the item count is refused. The table count is therefore settled before the test of s.
    recount(T_TAGT, was, r);
    if (s < 0) return false;
    // Empties the ten pairs at 34 to 73 but leaves the word at 74, which is compared with the new
    // limit below.
    std::memset(r + 34, 0, 40);
    if (!readItems(s, e, 9, [r](int k) {
          uint8_t exit = static_cast<uint8_t>(digits(1));
          uint16_t action = static_cast<uint16_t>(digits(8));
          // Item k takes pair k: the second word when the nibble is 1, otherwise the first. Item 2
          // with nibble 1 lands at 34 + 8 + 2 = 44.
          wr16(r + 34 + 4 * k + (exit == 1 ? 2 : 0), action);
        }))
      return false;
    if (e.length > 81) {
      if (!need(4)) return false;
      uint16_t limit = static_cast<uint16_t>(digits(4));
      // A limit of 0 leaves the stored one as it is. The event carries the group index and is
      // raised only for a real change, so a page sent back raises none.
      if (limit != 0 && limit != rd16(r + 74)) {
        uint8_t info[kInfoSize] = {0};
        info[1] = 0x40;
        wr16(info + 48, static_cast<uint16_t>(index));
        wr16(info + 50, 0);
        raiseEvent(0, 746, 1, info);
        wr16(r + 74, limit);
      }
    }
    return true;
  });
}

void editTagsTable() {
  if (!tTT || !cVars) return;
  flagOfflineUpdate(0, 25);
  runEdit({false, 4, 8}, [] { clearStore(kTagStore); }, [](EditRecord& e) {
    const uint32_t id = static_cast<uint32_t>(e.key);
    if (e.del) {
      int64_t position = 0, rec = 0;
      if (id != 0 && searchTagId(id, &position, &rec)) {
        uint8_t* r = record(T_TT, static_cast<size_t>(rec));
        // The message is built from the record, so this has to come before the record is emptied.
        dropTagsAtTerminals(r);
        deleteTagIndex(position);
        std::memset(r, 0, 48);
      }
      return true;
    }
    if (!need(listChars(fields(kTagFields)))) return false;
    uint8_t image[48] = {0};
    wr64(image, id);
    readFields(fields(kTagFields), image);
    // Tags are matched by their number and byte 16, not by identifier. A known number sent with a
    // new identifier therefore replaces the stored tag in place.
    uint8_t key[9];
    std::memcpy(key, image + 8, 8);
    key[8] = image[16];
    int64_t position = 0, rec = 0;
    if (!searchTagTable(key, &position, &rec)) {
      rec = newStoreRecord(kTagStore, position);
      if (rec < 0) return false;
    } else {
      // A stored tag is withdrawn from the terminals when the new data has one of the flags 0x05,
      // a start still ahead or an end already past. An end of 0 never passes, and an end equal to
      // now is still valid.
      const int64_t now = longSeconds;
      const int64_t from = rdS64(image + 24), until = rdS64(image + 32);
      if ((image[18] & 0x05) || from > now || (until != 0 && until < now)) dropTagsAtTerminals(image);
    }
    std::memcpy(record(T_TT, static_cast<size_t>(rec)), image, 48);
    return true;
  });
}

void editMasterTable() {
  if (!tMST || !cVars) return;
  flagOfflineUpdate(0, 25);
  runEdit({true, 3, 8}, [] { clearStore(kMasterStore); }, [](EditRecord& e) {
    uint8_t image[72] = {0};
    const uint32_t id = static_cast<uint32_t>(e.key);
    wr64(image, id);
    int64_t position = 0, rec = 0;
    const bool found = id != 0 && searchMasterTable(id, &position, &rec);
    if (e.del) {
      if (found) {
        // The tags are looked up by the master's identifier and stay in the tag table; only the
        // terminals are told to drop them.
        dropMasterTags(id);
        deleteMasterIndex(position);
        std::memset(record(T_MST, static_cast<size_t>(rec)), 0, 72);
      }
      return true;
    }
    int g = readHead(fields(kMasterHead), image, 25);
    if (g < 0 || !readItems(g, e, 8, [&image](int k) { wr16(image + 18 + 2 * k, static_cast<uint16_t>(digits(8))); }))
      return false;
    if (!found) {
      rec = newStoreRecord(kMasterStore, position);
      if (rec < 0) return false;
      setApbNeutral(rec, 1);
      // The tZBM record shares the number of the master record. Since that number may have
      // belonged to a deleted master, its 11 bytes are cleared for the new one.
      if (tZBM) std::memset(record(T_ZBM, static_cast<size_t>(rec)), 0, 11);
    } else if (image[16] & 0x05) {
      dropMasterTags(id);
    }
    std::memcpy(record(T_MST, static_cast<size_t>(rec)), image, 72);
    return true;
  });
}

void editIPTable() {
  if (!tIP) return;
  auto clear = [] {
    // The lock is taken inside this step and again per record below, not around runEdit, because
    // one thread cannot lock a std::mutex twice.
    std::lock_guard<std::mutex> lock(ipTableMutex());
    for (int e = 0; e < kControllers; ++e) clearIpRecord(record(T_IP, static_cast<size_t>(e)));
    tableCount[15] = 0;
  };
  runEdit({false, 5, 8}, clear, [](EditRecord& e) {
    const uint32_t id = static_cast<uint32_t>(e.key);
    if (e.del) {
      int64_t found = id == 0 ? -1 : searchId(id, tIP, 144, tableBytes(T_IP));
      if (found >= 0) {
        std::lock_guard<std::mutex> lock(ipTableMutex());
        clearIpRecord(record(T_IP, static_cast<size_t>(found)));
        countDown(T_IP);
      }
      return true;
    }
    if (!need(2 + listChars(fields(kIpName)) + 4)) return false;
    // The index on the line picks the record and the key becomes its identifier, replacing one
    // stored there before.
    uint8_t index = static_cast<uint8_t>(digits(2));
    if (index > 248) {
      unitStatus |= 0x40;
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(ipTableMutex());
      uint8_t* r = record(T_IP, index);
      // Must come before the identifier is written, since 0 is what marks the record as unused.
      if (rd64(r) == 0) countUp(T_IP);
      wr64(r, id);
      readFields(fields(kIpName), r);
      uint16_t port = static_cast<uint16_t>(digits(4));
      if (index != 0 && port != rd16(r + ipoff::kPort)) {
        wr16(r + ipoff::kPort, port);
        wr32(r + ipoff::kChanged, 1);
      }
    }
    if (index == unitAddress() && tTERM)
      for (uint8_t t = 1; t <= kTerminals; ++t)
        if (rd32(record(T_TERM, t) + termoff::kResolved) != 0) term[t].sendFlags |= 0x01;
    return true;
  });
  checkDnsTimer = 2;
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
  struct Page {
    uint8_t sub;
    int table;
    bool indexed;  // needs the tag or master index in cVars
    void (*write)();
  };
  static const Page kPages[] = {
      {0x80, T_SITE, false, sitePage},     {0x81, T_CNTR, false, controllerPage}, {0x85, T_CZ, false, commonZonePage},
      {0x86, T_TERM, false, terminalPage}, {0x87, T_TMD, false, termModePage},    {0x8A, T_ASE, false, asePage},
      {0x8C, T_LM, false, longMessagePage}, {0x8F, T_TAGT, false, tagGroupPage},  {0x92, T_TT, true, tagPage},
      {0xB5, T_IP, false, ipPage},         {0xC8, T_MST, true, masterPage},
  };
  for (const auto& p : kPages) {
    if (p.sub != sub) continue;
    if (tableBase[p.table] && (!p.indexed || cVars)) p.write();
    return;
  }
  unitStatus |= 0x02;
}

void requestSQLdata() {
  if (!need(6)) return;
  inPos += 2;
  int length = static_cast<int>(digits(4));
  if (length > 100) {
    unitStatus |= 0x02;
    return;
  }
  // Goes out before the query is looked at, so the error answer starts with it as well.
  outHex(1, 8);
  static const char kPrefix[] = "SELECT COUNT(*) FROM ";
  const int prefix = static_cast<int>(sizeof kPrefix) - 1;
  int64_t number = -1;
  // Only this one form is understood, with nothing after the table name. SELECT COUNT(*) FROM ZONE
  // has 25 characters, 21 of them prefix, which leaves a name of 4. The length tests come first so
  // that memcmp stays within the data.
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
  // The text starts and ends with a line break. A count of 12 gives 1 + 8 + 1 + 2 + 1 = 13
  // characters, announced as 0000000D in front of it.
  int n = std::snprintf(answer, sizeof answer, "\nCOUNT(*)\n%lld\n", static_cast<long long>(number));
  outHex(static_cast<uint32_t>(n), 8);
  outChars(answer, static_cast<size_t>(n));
}

void editSiteTable() {
  if (!tSITE) return;
  for (uint8_t code : {1, 2, 3}) flagOfflineUpdate(0, code);
  const int entryChars = listChars(kindEntry(0).list());
  // Ten entries: the default one and the nine of kSiteKinds. Nothing is written to tSITE until
  // head, entries and count are known to be present.
  if (!need(listChars(fields(kSiteHead)) + 10 * entryChars + 2)) return;
  readFields(fields(kSiteHead), tSITE);
  // The default entry is read into the place of kind 0, spread from there over all 14 kinds, and
  // then overwritten for the nine listed kinds. Kinds 1, 5, 6, 10 and 11 keep the default.
  readFields(kindEntry(0).list(), tSITE);
  for (int k = 0; k < 14; ++k) {
    tSITE[70 + 9 * k] = tSITE[70];
    std::memmove(tSITE + 62 + 9 * k, tSITE + 62, 8);
    tSITE[188 + k] = tSITE[188];
    std::memmove(tSITE + 202 + 9 * k, tSITE + 202, 8);
    // Byte 210 + 9k ends the nine-byte group of the second value and belongs to no field, so it is
    // set here.
    tSITE[210 + 9 * k] = 0;
  }
  for (int k : kSiteKinds) readFields(kindEntry(k).list(), tSITE);
  uint8_t n = static_cast<uint8_t>(digits(2));
  if (n > 64) n = 64;
  tSITE[328] = n;
  std::memset(tSITE + 336, 0, 8 * 64);
  for (int i = 0; i < n; ++i) {
    if (!need(8)) {
      // A short line keeps the words read so far and lowers the count to match.
      tSITE[328] = static_cast<uint8_t>(i);
      break;
    }
    wr64(tSITE + 336 + 8 * i, static_cast<uint16_t>(digits(8)));
  }
  for (uint8_t t = 1; t <= kTerminals; ++t)
    if (configured(t)) term[t].sendFlags |= 0x08;
}

namespace {
// Zone (or common zone) byte, flags byte and master of a zone update.
struct ZoneUpdate {
  uint8_t zone = 0, flags = 0;
  uint32_t master = 0;
};
bool readZoneUpdate(ZoneUpdate* u) {
  if (!need(12)) return false;
  u->zone = static_cast<uint8_t>(digits(2));
  u->flags = static_cast<uint8_t>(digits(2));
  u->master = static_cast<uint32_t>(digits(8));
  return true;
}
}  // namespace

void updateZoneData() {
  ZoneUpdate u;
  if (!readZoneUpdate(&u)) return;
  const uint8_t z = u.zone, e = u.flags;
  const uint32_t master = u.master;
  if (z > 64) {
    unitStatus |= 0x40;
    return;
  }
  zoneUpdate(z, e, master);
}

void updateCZdata() {
  ZoneUpdate u;
  if (!readZoneUpdate(&u)) return;
  const uint8_t c = u.zone, e = u.flags;
  const uint32_t master = u.master;
  uint8_t zone = 0;
  if (c <= 64 && tCZ_No) {
    const uint8_t* r = record(T_CZ, c);
    // The first pair that carries this unit's address and a nonzero zone gives the local zone, and
    // the loop ends there. With no such pair zone stays 0 and the update is refused.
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
  // Both sides are translated to zones of this unit. 0 means that side has no local zone, and then
  // no zone entry or counter is changed for it.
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
  // Bytes 9 and 10 hold this unit and its own zone number after a local entry, otherwise the
  // controller and zone as the host sent them. Counter 0 follows the local side only: a move from
  // local zone 3 to local zone 4 adds one to 4 and takes one from 3.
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

// Finds the zone of this unit that shares a common zone with the given one. If a record holds the
// pairs (3, 7) and (5, 2) and this unit is 5, controller 3 and zone 7 give 2. A match without a
// pair for this unit does not end the search. The unit's own zones come back unchanged, and 0
// means none was found.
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

// Goes from byte 10 of the terminal to its location and from byte 3 of the location to the zone.
// The terminal counts as armed only when that is an alarm zone whose state has bit 0x02. For a
// location above 64 the mode is left alone.
void fixTerminalArmedStatus(uint8_t terminal) {
  if (!tTERM || !tLOC_No || !tZ_No || terminal > kTerminals) return;
  uint8_t location = record(T_TERM, terminal)[10];
  if (location > 64) return;
  uint8_t zone = record(T_LOC, location)[3];
  bool armed = isAlarmZone(zone) && (localAlarmState(zone) & 0x02);
  goTermMode(terminal, armed ? 1 : 0, 11);
}

// After this the next request starts its table from the beginning, whatever its restart byte says.
void resetTablePages() {
  gPageSub = 0;
  gPagePos = 0;
  gPageSent = 0;
}

}  // namespace brevane
