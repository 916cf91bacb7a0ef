// The state files cVars (counters and stored settings, 320 bytes) and tables.db
// (23 fixed-size tables, each mapped on its own at a page-aligned offset), the
// in-memory indexes rebuilt from them at every start, and their searches.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brevane {

constexpr int kCVarsSize = 320;
constexpr uint64_t kCVarsSignature = 0xAE17BD29u;
namespace cvoff {
constexpr int kTagLast = 0;
constexpr int kTagCursor = 8;
constexpr int kMasterLast = 16;
constexpr int kMasterCursor = 24;
constexpr int kAseCleared = 56;
constexpr int kTransHead = 64;
constexpr int kTransTail = 72;
constexpr int kResendBudget = 80;
constexpr int kSequence = 88;
constexpr int kTermModes = 96;  // 96, 104, 112
constexpr int kDstShift = 136;
constexpr int kDstStart = 144;
constexpr int kDstEnd = 152;
constexpr int kDstApplied = 160;
constexpr int kSystemMode = 169;
constexpr int kAuthModes = 172;
constexpr int kWiegandEnabled = 180;
constexpr int kWiegandPulseWidth = 184;
constexpr int kWiegandPulseInterval = 188;
constexpr int kWiegandFormat = 196;
constexpr int kWiegandMask = 200;
constexpr int kSerialSpeed = 308;
constexpr int kSignature = 312;
}  // namespace cvoff

extern uint8_t* cVars;

// The 23 tables, in file order.
enum TableNo {
  T_SITE, T_CNTR, T_HOL, T_LOC, T_ZONE, T_CZ, T_IP, T_TERM, T_TMD, T_OD, T_ID, T_DTP,
  T_TAT, T_TAGT, T_ATP, T_VFM, T_ASE, T_LM, T_ACT, T_MST, T_TT, T_TRNS, T_ZBM, kTableCount
};
struct TableInfo {
  const char* name;    // "Site_T"
  const char* global;  // "tSITE"
  size_t recordSize;
  size_t records;
  int countNo;  // element of tableCount, or -1
};
const TableInfo& tableInfo(int table);
// Offset of a table in tables.db for page size pageSize, and the file size.
size_t tableOffset(int table, size_t pageSize);
size_t tablesFileSize(size_t pageSize);

// Mapped tables (null until initialiseTables).
extern uint8_t* tableBase[kTableCount];
extern uint8_t *tSITE, *tCNTR, *tHOL, *tLOC_No, *tZ_No, *tCZ_No, *tIP, *tTERM, *tTMD, *tOD, *tID, *tDTP_No,
    *tTTA, *tTAGT_No, *tATP_No, *tVFM, *tASE, *tLM_No, *tACT_No, *tMST, *tTT, *tTRA, *tZBM;
// Record r of a table.
uint8_t* record(int table, size_t r);
// The table's in-use marker of one record.
bool recordInUse(int table, const uint8_t* r);

constexpr int kTableCounts = 16;
extern int32_t tableCount[kTableCounts];

constexpr int64_t kMaxTags = 1000000;
constexpr int64_t kMaxMasters = 500000;
extern int64_t tagIndex[kMaxTags];
extern int64_t masterIndex[kMaxMasters];

// Stored system mode (cVars 169), safe to read from any thread; 0 while unmapped.
uint8_t storedMode();
void setStoredMode(uint8_t mode);
// Controller role: mode AND 0xFD is not 0.
bool controllerRole();
int64_t cvGet(int offset);
void cvSet(int offset, int64_t value);

void initialiseTables();
void closeTables();  // tests

// Tag store: key = 8 code bytes (least significant first) and the format byte.
int compareTag(int64_t a, int64_t b);
int compareMaster(int64_t a, int64_t b);
int searchTagTable(const uint8_t key[9], int64_t* position, int64_t* rec);
int searchTagId(uint64_t id, int64_t* position, int64_t* rec);
int searchTagMasterId(uint64_t master, int64_t list[20]);
int searchMasterTable(uint64_t master, int64_t* position, int64_t* rec);
// Index edits; 0 (nothing changed) for a position outside the index or a full one.
int insertTagIndex(int64_t position, int64_t rec);
int deleteTagIndex(int64_t position);
int insertMasterIndex(int64_t position, int64_t rec);
int deleteMasterIndex(int64_t position);

// Index of the next record with identifier 0 from *cursor round the table, or
// -1 when there is none; the cursor moves past it.
int64_t searchFreeEntry(const uint8_t* table, size_t recordSize, int64_t count, int64_t* cursor);
int64_t searchId(uint64_t id, const uint8_t* table, size_t recordSize, size_t tableBytes);
int64_t searchASE(uint8_t terminal, uint16_t number);

constexpr int kApbBytes = 62500;
void setApbNeutral(int64_t master, int set);
int apbNeutralSet(int64_t master);
void allApbNeutral();

}  // namespace brevane
