/*
 * Maps the state files cVars and tables.db into memory, so that a plain write to a record reaches
 * the file through the shared mapping. One layout list decides where a table lies in the file, how
 * its used records are told from free ones and which global pointer leads to it. The tag and
 * master stores also have sorted lists of record numbers in memory, built at start and then edited
 * by the insert and delete calls, while their last positions are kept in cVars. initialiseTables
 * must come before the record, search and counter calls, which use the mapped pointers unchecked.
 */
#include "brevane/xmTables.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "brevane/bytes.h"
#include "brevane/xmFiles.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"

namespace brevane {

uint8_t* cVars = nullptr;
uint8_t* tableBase[kTableCount] = {nullptr};
// Second names for the entries of tableBase, set and cleared together with them through kGlobals.
uint8_t *tSITE, *tCNTR, *tHOL, *tLOC_No, *tZ_No, *tCZ_No, *tIP, *tTERM, *tTMD, *tOD, *tID, *tDTP_No, *tTTA,
    *tTAGT_No, *tATP_No, *tVFM, *tASE, *tLM_No, *tACT_No, *tMST, *tTT, *tTRA, *tZBM;
int32_t tableCount[kTableCounts];
// Holds record numbers of T_TT, not tag data. Entries 0 to the stored kTagLast are valid; what
// lies behind them is stale.
int64_t tagIndex[kMaxTags];
int64_t masterIndex[kMaxMasters];

namespace {
// One bit per master record: 62500 bytes of 8 bits give exactly kMaxMasters, so the two constants
// must change together. The bits are not stored in a file.
uint8_t gApb[kApbBytes];
size_t gMappedSize[kTableCount] = {0};

// How a used record is recognised: a non-zero 64-bit value at its start, a non-zero byte at
// markerOffset, or a non-zero 16-bit value at its start. kNone tables have no such test.
enum Marker { kNone, kId64, kByte, kWord16 };
struct TableDef {
  TableInfo info;
  Marker marker;
  int markerOffset;
};
const TableDef kTables[kTableCount] = {
    {{"Site_T", "tSITE", 848, 1, -1}, kNone, 0},
    {{"Controller_T", "tCNTR", 414, 1, -1}, kNone, 0},
    {{"Holiday_T", "tHOL", 24, 64, 0}, kId64, 0},
    {{"Location_T", "tLOC_No", 5, 65, 1}, kByte, 3},
    {{"Zone_T", "tZ_No", 40, 65, 2}, kByte, 0},
    {{"CommonZone_T", "tCZ_No", 80, 65, 3}, kId64, 0},
    {{"IP_T", "tIP", 144, 249, 15}, kId64, 0},
    {{"Terminal_T", "tTERM", 168, 65, 4}, kId64, 0},
    {{"Term_Mode_T", "tTMD", 37, 65, 5}, kByte, 0},
    {{"Output_Dev_T", "tOD", 64, 512, 6}, kId64, 0},
    {{"Input_Dev_T", "tID", 40, 512, 7}, kId64, 0},
    {{"DTP_T", "tDTP_No", 24, 251, 8}, kByte, 0},
    {{"TAT_T", "tTTA", 16, 512, 9}, kId64, 0},
    {{"TAGT_T", "tTAGT_No", 80, 10001, 10}, kByte, 1},
    {{"ATP_T", "tATP_No", 6, 129, 11}, kByte, 0},
    {{"VFM_T", "tVFM", 32, 1500, -1}, kNone, 0},
    {{"ASE_T", "tASE", 64, 8000, 12}, kId64, 0},
    {{"LM_T", "tLM_No", 256, 256, 13}, kByte, 0},
    {{"ACT_T", "tACT_No", 22, 50001, 14}, kWord16, 0},
    {{"MST_T", "tMST", 72, 500000, -1}, kNone, 0},
    {{"TT_T", "tTT", 48, 1000000, -1}, kNone, 0},
    {{"TRNS_T", "tTRA", 128, 1000000, -1}, kNone, 0},
    {{"ZBM_T", "tZBM", 11, 500000, -1}, kNone, 0},
};

// Same order as kTables, since one index t serves both.
uint8_t** const kGlobals[kTableCount] = {&tSITE, &tCNTR, &tHOL,     &tLOC_No,  &tZ_No, &tCZ_No,  &tIP,     &tTERM,
                                         &tTMD,  &tOD,   &tID,      &tDTP_No,  &tTTA,  &tTAGT_No, &tATP_No, &tVFM,
                                         &tASE,  &tLM_No, &tACT_No, &tMST,     &tTT,   &tTRA,    &tZBM};

size_t tableBytes(int t) { return kTables[t].info.recordSize * kTables[t].info.records; }

bool inUse(int t, const uint8_t* r) {
  switch (kTables[t].marker) {
    case kId64: return rd64(r) != 0;
    case kByte: return r[kTables[t].markerOffset] != 0;
    case kWord16: return rd16(r) != 0;
    case kNone: return false;
  }
  return false;
}

void openCVars() {
  StateFile f = openStateFile("cVars");
  if (f.fd < 0) reportError("Error: opening cVars");
  // A file that grows is filled with zeros. The signature takes the last 8 of the 320 bytes, so a
  // new file reads as unsigned and initialiseTables resets it.
  if (f.size >= 0 && f.size != kCVarsSize) {
    if (::ftruncate(f.fd, kCVarsSize) != 0) f.size = -1;
    reportError("Error: new / size changed cVars");
  }
  void* m = f.fd < 0 ? MAP_FAILED : ::mmap(nullptr, kCVarsSize, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, 0);
  if (m == MAP_FAILED) fatalError("mmap cVars");
  cVars = static_cast<uint8_t*>(m);
  ::close(f.fd);
}

void openTablesDb() {
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  StateFile f = openStateFile("tables.db");
  if (f.fd < 0) fatalError("opening tables.db");
  size_t want = tablesFileSize(page);
  if (f.size >= 0 && static_cast<size_t>(f.size) != want) {
    // Only the size changes: existing bytes stay, new ones are holes.
    if (::ftruncate(f.fd, static_cast<off_t>(want)) != 0) fatalError("opening tables.db");
    reportError("Error: new / size changed Tables");
  }
  for (int t = 0; t < kTableCount; ++t) {
    // mmap accepts only offsets that are multiples of the page size, which tableOffset provides.
    size_t off = tableOffset(t, page);
    void* m = ::mmap(nullptr, tableBytes(t), PROT_READ | PROT_WRITE, MAP_SHARED, f.fd, static_cast<off_t>(off));
    if (m == MAP_FAILED) fatalError(kTables[t].info.global);
    tableBase[t] = static_cast<uint8_t*>(m);
    // closeTables needs this length again for munmap.
    gMappedSize[t] = tableBytes(t);
    *kGlobals[t] = tableBase[t];
    char label[32];
    std::snprintf(label, sizeof label, "[%02d]%s", t + 1, kTables[t].info.name);
    std::fprintf(stderr, "%-23s %08lX  %08lX %ld\n", label, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(m)),
                 static_cast<unsigned long>(off), static_cast<long>(tableBytes(t)));
  }
  size_t end = tablesFileSize(page);
  // Rounds up to whole pages for the printed total only: with 4096-byte pages, 4097 bytes would
  // show as 8192.
  size_t rounded = (end + page - 1) / page * page;
  std::fprintf(stderr, "Total %d (0x%08X)\n", static_cast<int>(rounded), static_cast<unsigned>(rounded));
  ::close(f.fd);
}

void countTables() {
  std::memset(tableCount, 0, sizeof tableCount);
  for (int t = 0; t < kTableCount; ++t) {
    int c = kTables[t].info.countNo;
    // Tables without a counter are skipped, among them the large tag, master and transaction
    // stores.
    if (c < 0) continue;
    for (size_t r = 0; r < kTables[t].info.records; ++r)
      if (inUse(t, record(t, r))) ++tableCount[c];
  }
}

// Collects the indexes of records with a non-zero identifier, at most
// wanted, and returns how many were found.
int64_t collectIndex(int table, int64_t wanted, int64_t* index) {
  int64_t found = 0;
  for (size_t r = 0; r < kTables[table].info.records && found < wanted; ++r)
    if (rd64(record(table, r)) != 0) index[found++] = static_cast<int64_t>(r);
  return found;
}

// Rebuilds one index from its store's count; a count above the records found
// (or out of range) is brought down to what is there.
void rebuildIndex(int table, int countOffset, int64_t capacity, int64_t* index,
                  bool (*less)(int64_t, int64_t)) {
  // The stored value is the last position, not a count: -1 means empty and 0 means one entry.
  int64_t last = cvGet(countOffset);
  int64_t wanted = last + 1;
  if (wanted < 0) wanted = 0;
  if (wanted > capacity) wanted = capacity;
  int64_t found = collectIndex(table, wanted, index);
  // With 9 stored but only 7 used records, found is 7 and the stored value becomes 6. A stored -5
  // finds nothing and becomes -1.
  if (found != last + 1) cvSet(countOffset, found - 1);
  std::sort(index, index + found, less);
}

bool tagLess(int64_t a, int64_t b) { return compareTag(a, b) < 0; }
bool masterLess(int64_t a, int64_t b) { return compareMaster(a, b) < 0; }

// Zeroes a table page by page, writing only pages that are not zero already,
// so the holes of a sparse file stay holes.
void zeroTable(int t) {
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  uint8_t* base = tableBase[t];
  size_t bytes = tableBytes(t);
  for (size_t off = 0; off < bytes; off += page) {
    // The last piece may be shorter than a page: T_ZBM has 5500000 bytes, which leaves 3168 after
    // 1342 pages of 4096.
    size_t n = std::min(page, bytes - off);
    const uint8_t* p = base + off;
    bool zero = true;
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != 0) {
        zero = false;
        break;
      }
    }
    if (!zero) std::memset(base + off, 0, n);
  }
}

void reinitialiseCVars() {
  std::memset(cVars, 0, kCVarsSize);
  // The cleared value 0 would claim one entry in each index, so both last positions have to be set
  // to -1.
  cvSet(cvoff::kTagLast, -1);
  cvSet(cvoff::kMasterLast, -1);
  wr32(cVars + cvoff::kSerialSpeed, 115200);
  wr64(cVars + cvoff::kSignature, kCVarsSignature);
  std::memset(upa + upaoff::kTimes, 0, 8);
  writeUpa();
  // Tags, masters and their zone records go with the stores, so nothing
  // finds a record that the empty stores no longer count.
  zeroTable(T_TT);
  zeroTable(T_MST);
  zeroTable(T_ZBM);
  raiseEvent(0, 89, 1, nullptr);
}
}  // namespace

const TableInfo& tableInfo(int table) { return kTables[table].info; }

// Each table starts on the page after the one in which the previous table ends. With 4096-byte
// pages, table 1 starts at 4096 and table 2 at 4096 + 4096 * (4510 / 4096) = 8192. A table that
// fills its pages exactly is followed by a whole spare page.
size_t tableOffset(int table, size_t pageSize) {
  size_t off = 0;
  for (int t = 1; t <= table; ++t) off = pageSize + pageSize * ((off + tableBytes(t - 1)) / pageSize);
  return off;
}

size_t tablesFileSize(size_t pageSize) {
  return tableOffset(kTableCount - 1, pageSize) + tableBytes(kTableCount - 1);
}

// Neither number is checked; the caller keeps table and r in range and the tables mapped.
uint8_t* record(int table, size_t r) { return tableBase[table] + r * kTables[table].info.recordSize; }

uint8_t storedMode() {
  if (!cVars) return 0;
  return __atomic_load_n(cVars + cvoff::kSystemMode, __ATOMIC_RELAXED);
}

void setStoredMode(uint8_t mode) { __atomic_store_n(cVars + cvoff::kSystemMode, mode, __ATOMIC_RELAXED); }

// The mask drops bit 1, so modes 0 and 2 give false while 1 and 3 give true.
bool controllerRole() { return (storedMode() & 0xFD) != 0; }

// Reads 8 bytes, so it suits only the 64-bit fields of cVars, not the mode byte or the serial
// speed.
int64_t cvGet(int offset) { return rdS64(cVars + offset); }
void cvSet(int offset, int64_t value) { wrS64(cVars + offset, value); }

void initialiseTables() {
  openCVars();
  openTablesDb();
  // The signature tells whether the stored counts can be used. Without it the stores are emptied
  // and both last positions are -1, so there is no index to rebuild.
  if (rd64(cVars + cvoff::kSignature) == kCVarsSignature) {
    countTables();
    rebuildIndex(T_TT, cvoff::kTagLast, kMaxTags, tagIndex, tagLess);
    rebuildIndex(T_MST, cvoff::kMasterLast, kMaxMasters, masterIndex, masterLess);
  } else {
    reinitialiseCVars();
    countTables();
  }
  allApbNeutral();
}

// Pointers are nulled after unmapping, so a second call finds nothing to unmap and storedMode
// answers 0 again.
void closeTables() {
  for (int t = 0; t < kTableCount; ++t) {
    if (tableBase[t]) ::munmap(tableBase[t], gMappedSize[t]);
    tableBase[t] = nullptr;
    *kGlobals[t] = nullptr;
  }
  if (cVars) ::munmap(cVars, kCVarsSize);
  cVars = nullptr;
}

// Compares bytes 8 to 17 as one number with its most significant byte last, hence the downward
// loop.
int compareTag(int64_t a, int64_t b) {
  const uint8_t* ra = record(T_TT, static_cast<size_t>(a));
  const uint8_t* rb = record(T_TT, static_cast<size_t>(b));
  for (int i = 17; i >= 8; --i)
    if (ra[i] != rb[i]) return ra[i] - rb[i];
  return 0;
}

// Compares explicitly, because a 64-bit difference would not fit the int result.
int compareMaster(int64_t a, int64_t b) {
  uint64_t ma = rd64(record(T_MST, static_cast<size_t>(a)));
  uint64_t mb = rd64(record(T_MST, static_cast<size_t>(b)));
  return ma < mb ? -1 : (ma > mb ? 1 : 0);
}

namespace {
// Binary search over an index; cmp(entry) < 0 when the key is smaller.
template <typename Cmp>
int binarySearch(const int64_t* index, int64_t last, Cmp cmp, int64_t* position, int64_t* rec) {
  // An empty index has no entry to compare, and a first insertion belongs at position 0.
  if (last < 0) {
    *position = 0;
    return 0;
  }
  int64_t low = 0, high = last, middle = 0;
  int c = 0;
  while (low <= high) {
    middle = (low + high) / 2;
    c = cmp(index[middle]);
    if (c == 0) {
      *position = middle;
      *rec = index[middle];
      return 1;
    }
    if (c < 0)
      high = middle - 1;
    else
      low = middle + 1;
  }
  *position = c < 0 ? middle : middle + 1;
  // On a miss, position is where the key would have to be inserted and rec is left alone. For keys
  // 10, 20, 30 a search for 25 ends at middle 2 with c < 0 and gives 2; a search for 35 gives 3.
  return 0;
}

// Keeps a stored position that is too high from leading the search past the array: 1200000 for
// tags becomes 999999. Negative values pass through and mean empty.
int64_t lastOf(int offset, int64_t capacity) {
  int64_t last = cvGet(offset);
  return last >= capacity ? capacity - 1 : last;
}
}  // namespace

// The format byte weighs most, then the code bytes from 7 down to 0, matching record bytes 16 and
// 15 to 8.
int searchTagTable(const uint8_t key[9], int64_t* position, int64_t* rec) {
  auto cmp = [key](int64_t entry) {
    const uint8_t* r = record(T_TT, static_cast<size_t>(entry));
    if (key[8] != r[16]) return key[8] - r[16];
    for (int i = 7; i >= 0; --i)
      if (key[i] != r[8 + i]) return key[i] - r[8 + i];
    return 0;
  };
  return binarySearch(tagIndex, lastOf(cvoff::kTagLast, kMaxTags), cmp, position, rec);
}

int searchMasterTable(uint64_t master, int64_t* position, int64_t* rec) {
  auto cmp = [master](int64_t entry) {
    uint64_t m = rd64(record(T_MST, static_cast<size_t>(entry)));
    return master < m ? -1 : (master > m ? 1 : 0);
  };
  return binarySearch(masterIndex, lastOf(cvoff::kMasterLast, kMaxMasters), cmp, position, rec);
}

// The index is sorted by code, not by identifier, so this has to walk it from the start. On a miss
// neither output is written.
int searchTagId(uint64_t id, int64_t* position, int64_t* rec) {
  int64_t last = lastOf(cvoff::kTagLast, kMaxTags);
  for (int64_t i = 0; i <= last; ++i) {
    if (rd64(record(T_TT, static_cast<size_t>(tagIndex[i]))) == id) {
      *position = i;
      *rec = tagIndex[i];
      return 1;
    }
  }
  return 0;
}

// Scans the records themselves, so the list comes out in record order. It stops at 20 matches, and
// elements behind the returned number keep their old content.
int searchTagMasterId(uint64_t master, int64_t list[20]) {
  int n = 0;
  for (size_t r = 0; r < static_cast<size_t>(kMaxTags) && n < 20; ++r) {
    const uint8_t* p = record(T_TT, r);
    if (rd64(p) != 0 && rd64(p + 40) == master) list[n++] = static_cast<int64_t>(r);
  }
  return n;
}

namespace {
// The position should come from a failed search, as the sort order is not checked here. With last
// 4 and position 2, entries 2 to 4 move to 3 to 5 and last becomes 5; position last + 1 appends.
int insertIndex(int64_t* index, int countOffset, int64_t capacity, int64_t position, int64_t rec) {
  int64_t last = cvGet(countOffset);
  if (last + 1 >= capacity || position < 0 || position > last + 1) return 0;
  if (position <= last)
    std::memmove(index + position + 1, index + position, static_cast<size_t>(last - position + 1) * sizeof *index);
  index[position] = rec;
  cvSet(countOffset, last + 1);
  return 1;
}

// Closes the gap: with last 4 and position 2, entries 3 and 4 move down. The record itself is not
// touched, and an empty index refuses every position.
int deleteIndex(int64_t* index, int countOffset, int64_t position) {
  int64_t last = cvGet(countOffset);
  if (position < 0 || position > last) return 0;
  if (position < last)
    std::memmove(index + position, index + position + 1, static_cast<size_t>(last - position) * sizeof *index);
  cvSet(countOffset, last - 1);
  return 1;
}
}  // namespace

// Tables marked kNone answer false even for filled records.
bool recordInUse(int table, const uint8_t* r) { return table >= 0 && table < kTableCount && inUse(table, r); }

int insertTagIndex(int64_t position, int64_t rec) {
  return insertIndex(tagIndex, cvoff::kTagLast, kMaxTags, position, rec);
}
int deleteTagIndex(int64_t position) { return deleteIndex(tagIndex, cvoff::kTagLast, position); }
int insertMasterIndex(int64_t position, int64_t rec) {
  return insertIndex(masterIndex, cvoff::kMasterLast, kMaxMasters, position, rec);
}
int deleteMasterIndex(int64_t position) { return deleteIndex(masterIndex, cvoff::kMasterLast, position); }

// Tries each record at most once, starting at the cursor and wrapping to 0; a cursor out of range
// starts at 0. With count 5 and cursor 4, a used record 4 leads on to record 0. When the table is
// full the cursor stays as it was.
int64_t searchFreeEntry(const uint8_t* table, size_t recordSize, int64_t count, int64_t* cursor) {
  if (count <= 0) return -1;
  int64_t i = (*cursor >= 0 && *cursor < count) ? *cursor : 0;
  for (int64_t step = 0; step < count; ++step) {
    if (rd64(table + static_cast<size_t>(i) * recordSize) == 0) {
      *cursor = i + 1 >= count ? 0 : i + 1;
      return i;
    }
    i = i + 1 >= count ? 0 : i + 1;
  }
  return -1;
}

// Returns the first match. An id of 0 therefore finds the first free record.
int64_t searchId(uint64_t id, const uint8_t* table, size_t recordSize, size_t tableBytes) {
  if (recordSize == 0) return -1;
  int64_t count = static_cast<int64_t>(tableBytes / recordSize);
  for (int64_t i = 0; i < count; ++i)
    if (rd64(table + static_cast<size_t>(i) * recordSize) == id) return i;
  return -1;
}

// Terminal and number may linger in a freed record, so the identifier must be non-zero as well.
int64_t searchASE(uint8_t terminal, uint16_t number) {
  for (size_t r = 0; r < kTables[T_ASE].info.records; ++r) {
    const uint8_t* p = record(T_ASE, r);
    if (rd64(p) != 0 && p[8] == terminal && rd16(p + 10) == number) return static_cast<int64_t>(r);
  }
  return -1;
}

// Master 13 is bit 5 of byte 1. Numbers out of range are ignored here and read as 0 by
// apbNeutralSet.
void setApbNeutral(int64_t master, int set) {
  if (master < 0 || master >= kMaxMasters) return;
  uint8_t bit = static_cast<uint8_t>(1u << (master % 8));
  if (set)
    gApb[master / 8] |= bit;
  else
    gApb[master / 8] &= static_cast<uint8_t>(~bit);
}

int apbNeutralSet(int64_t master) {
  if (master < 0 || master >= kMaxMasters) return 0;
  return (gApb[master / 8] >> (master % 8)) & 1;
}

void allApbNeutral() { std::memset(gApb, 0xFF, sizeof gApb); }

}  // namespace brevane
