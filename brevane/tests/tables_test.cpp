// The state files: first start, validation, resizing, re-initialisation, and
// the searches over the in-memory indexes.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "brevane/bytes.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "brevane/xmUpa.h"
#include "fixture.h"

namespace brevane {
namespace READER_UNITY_ID {
namespace {

// Fixture for tests on real files in the state directory. A test changes the mapped bytes through
// record(), cVars or upa and then calls restart() to see what the next start makes of them.
class TablesTest : public test::ServiceTest {
 protected:
  // The parts are joined without a separator, so stateDir has to end in a slash.
  std::string statePath(const char* name) { return settings_.stateDir + name; }
  // A missing file gives -1, which cannot be mistaken for an empty file of size 0.
  off_t sizeOf(const char* name) {
    struct stat st {};
    return ::stat(statePath(name).c_str(), &st) == 0 ? st.st_size : -1;
  }
  int countLogged(const std::string& text) {
    int n = 0;
    for (const auto& l : logLines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // Stands for a stop and a new start within one process. Raised events are cleared in between, so
  // those found afterwards come from the second start. The log is kept, so counts of logged lines
  // add up over both starts.
  void restart() {
    closeTables();
    closeUpa();
    clearRaisedEvents();
    startStateFiles();
  }
  // Writes a tag record and returns its key.
  void putTag(int64_t rec, uint64_t id, uint64_t number, uint8_t format, uint64_t master = 0) {
    // Only the record is written; the sorted index and the stored count stay as they were. Before
    // a search by key a test calls insertTagIndex, or restart() to have the index rebuilt.
    uint8_t* r = record(T_TT, static_cast<size_t>(rec));
    wr64(r, id);
    wr64(r + 8, number);
    r[16] = format;
    wr64(r + 40, master);
  }
  void key(uint64_t number, uint8_t format, uint8_t out[9]) {
    wr64(out, number);
    out[8] = format;
  }
};

// The offsets are multiples of the page size, such as 28672 = 7 x 4096. The file size is not
// rounded up: 220216416 - 214716416 leaves 5500000 bytes from the start of T_ZBM, room for 500000
// records of 11 bytes.
TEST(TableLayout, PageAlignedOffsetsAndFileSize) {
  EXPECT_EQ(tableOffset(T_CNTR, 4096), 4096u);
  EXPECT_EQ(tableOffset(T_IP, 4096), 28672u);
  EXPECT_EQ(tableOffset(T_MST, 4096), 2707456u);
  EXPECT_EQ(tableOffset(T_TT, 4096), 38711296u);
  EXPECT_EQ(tableOffset(T_TRNS, 4096), 86712320u);
  EXPECT_EQ(tableOffset(T_ZBM, 4096), 214716416u);
  EXPECT_EQ(tablesFileSize(4096), 220216416u);
}

TEST_F(TablesTest, FirstStartInAnEmptyDirectory) {
  startStateFiles();
  EXPECT_EQ(sizeOf("cVars"), 320);
  EXPECT_EQ(sizeOf("upa"), 104);
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(sizeOf("tables.db"), static_cast<off_t>(tablesFileSize(page)));
  // The signature fills the last eight of the 320 bytes. A start that finds another value there
  // sets cVars up afresh.
  EXPECT_EQ(rd64(cVars + 312), 0xAE17BD29u);
  // Offsets 0 and 16 hold the last used position of the tag and master index, not a number of
  // entries: -1 means empty, and three tags give 2.
  EXPECT_EQ(cvGet(0), -1);
  EXPECT_EQ(cvGet(16), -1);
  EXPECT_EQ(rd32(cVars + 308), 115200u);
  EXPECT_EQ(cVars[169], 0);
  EXPECT_FALSE(controllerRole());
  EXPECT_EQ(upa[20], 1);
  EXPECT_EQ(upa[21], 255);
  EXPECT_EQ(upa[22], 255);
  EXPECT_EQ(rd64(upa + 96), 2239u);
  EXPECT_EQ(countLogged("Error: new / size changed"), 3);
  // Three new files still raise a single event.
  ASSERT_EQ(raisedEvents().size(), 1u);
  EXPECT_EQ(raisedEvents()[0].code, 89);
  EXPECT_FALSE(raisedEvents()[0].hasInfo);
  // Sized, not written: the file stays sparse.
  struct stat st {};
  ::stat(statePath("tables.db").c_str(), &st);
  // st_blocks counts units of 512 bytes. The file's nominal size is about 220 MB, so staying under
  // 4 MiB shows that the tables were not filled with written zeros.
  EXPECT_LT(st.st_blocks * 512, 4 * 1024 * 1024);
  // Keys live here: owner only.
  ::stat(statePath("upa").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(settings_.stateDir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TablesTest, ValidStartChangesNothing) {
  startStateFiles();
  restart();
  // Still the three lines of the first start, since restart() keeps the log.
  EXPECT_EQ(countLogged("Error: new / size changed"), 3);
  EXPECT_TRUE(raisedEvents().empty());
}

TEST_F(TablesTest, UpaChangedBehindTheServiceBackGetsItsDefaults) {
  startStateFiles();
  // The checksum at offset 96 is not renewed, so the next start finds a mismatch and discards the
  // whole contents, the key included.
  upa[20] = 7;
  upa[8] = 0x11;  // a site key, without writeUpa
  restart();
  EXPECT_EQ(upa[20], 1);
  EXPECT_EQ(upa[8], 0);
  EXPECT_TRUE(logged("UPA signature different, init Upa."));
}

TEST_F(TablesTest, WrittenUpaSurvivesAndRestoreKeepsAddressAndKey) {
  startStateFiles();
  upa[20] = 9;
  upa[8] = 0x42;
  upa[60] = 0;
  wr16(upa + 84, 500);
  writeUpa();
  restart();
  EXPECT_EQ(upa[20], 9);
  EXPECT_EQ(upa[8], 0x42);
  // Unlike the reset after a bad checksum, this one spares bytes 20 and 8 onwards and renews the
  // checksum itself.
  restoreUpaDefaults();
  EXPECT_EQ(upa[20], 9);
  EXPECT_EQ(upa[8], 0x42);
  EXPECT_EQ(upa[60], 3);
  EXPECT_EQ(rd16(upa + 84), 0);
  EXPECT_EQ(rd64(upa + 96), upaChecksum());
}

TEST_F(TablesTest, KeysNeverReachTheLog) {
  startStateFiles();
  const uint8_t key[6] = {0xDE, 0xAD, 0xBE, 0xEF, 0x12, 0x34};
  std::memcpy(upa + 8, key, 6);
  upa[20] = 3;  // invalidates the checksum as well
  restart();
  // Looks for the first two key bytes as hex text, in capitals and in small letters.
  for (const auto& l : logLines()) {
    EXPECT_EQ(l.find("DEAD"), std::string::npos);
    EXPECT_EQ(l.find("dead"), std::string::npos);
  }
}

TEST_F(TablesTest, WrongSizedTablesAreResizedWithTheirBytesKept) {
  startStateFiles();
  wr64(record(T_HOL, 5), 1234);
  // The mapping has to go before the file is cut: touching a mapped page beyond the end of its
  // file raises SIGBUS. restart() then calls closeTables a second time.
  closeTables();
  ASSERT_EQ(::truncate(statePath("tables.db").c_str(), 300000), 0);
  restart();
  EXPECT_TRUE(logged("Error: new / size changed Tables"));
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(sizeOf("tables.db"), static_cast<off_t>(tablesFileSize(page)));
  // Record 5 lies within the 300000 bytes that were kept, so the resize must extend the file and
  // not create it anew.
  EXPECT_EQ(rd64(record(T_HOL, 5)), 1234u);
  EXPECT_EQ(tableCount[0], 1);
}

TEST_F(TablesTest, RaisedSignatureReinitialisesCVarsKeepsHolidaysDropsTags) {
  startStateFiles();
  wr64(record(T_HOL, 3), 77);
  wr64(record(T_HOL, 9), 78);
  putTag(10, 555, 0x1122, 1, 42);
  insertTagIndex(0, 10);
  wr64(record(T_MST, 499999), 42);
  insertMasterIndex(0, 499999);
  // Byte 10 of the last record is the last byte of the table, so a clearing that stops short would
  // show here.
  record(T_ZBM, 499999)[10] = 5;
  cvSet(64, 123);
  setStoredMode(1);
  wr16(upa + 80, 99);
  writeUpa();
  wr64(cVars + 312, 0xAE17BD29u + 1);  // what the cold start does
  restart();
  EXPECT_EQ(rd64(cVars + 312), 0xAE17BD29u);
  EXPECT_EQ(cvGet(0), -1);
  EXPECT_EQ(cvGet(16), -1);
  EXPECT_EQ(cvGet(64), 1);  // head and tail from 0; event 89 is the one record
  EXPECT_EQ(cVars[169], 0);
  EXPECT_EQ(rd16(upa + 80), 0);
  EXPECT_EQ(rd64(upa + 96), upaChecksum());
  ASSERT_EQ(raisedEvents().size(), 1u);
  EXPECT_EQ(raisedEvents()[0].code, 89);
  // Holidays stay and are counted; tags, masters and their zones are gone.
  EXPECT_EQ(rd64(record(T_HOL, 3)), 77u);
  EXPECT_EQ(tableCount[0], 2);
  int64_t list[20];
  EXPECT_EQ(searchTagMasterId(42, list), 0);
  EXPECT_EQ(rd64(record(T_MST, 499999)), 0u);
  EXPECT_EQ(record(T_ZBM, 499999)[10], 0);
  // The search starts at record 10 and returns it at once, which shows that the tag's identifier
  // was zeroed in the record and not merely dropped from the index.
  int64_t cursor = 10;
  EXPECT_EQ(searchFreeEntry(tTT, 48, kMaxTags, &cursor), 10);
}

TEST_F(TablesTest, ValidStartRebuildsSortedIndexesAndCounts) {
  startStateFiles();
  putTag(0, 1, 0x0300, 2);
  putTag(5, 2, 0x0100, 2);
  putTag(9, 3, 0xFFFFFFFF, 1);
  // Three tags, so the last position is 2. The order in tagIndex is not stored by the test; the
  // start has to derive it from the records.
  cvSet(0, 2);
  wr64(record(T_MST, 4), 300);
  wr64(record(T_MST, 7), 100);
  cvSet(16, 1);
  record(T_LOC, 2)[3] = 1;
  wr16(record(T_ACT, 50000), 1);
  wr64(record(T_IP, 248), 9);
  restart();
  // Format first: the format-1 tag sorts before both format-2 tags.
  EXPECT_EQ(tagIndex[0], 9);
  EXPECT_EQ(tagIndex[1], 5);
  EXPECT_EQ(tagIndex[2], 0);
  // Sorted by number: 100 in record 7 comes before 300 in record 4.
  EXPECT_EQ(masterIndex[0], 7);
  EXPECT_EQ(masterIndex[1], 4);
  EXPECT_EQ(tableCount[1], 1);
  EXPECT_EQ(tableCount[14], 1);
  EXPECT_EQ(tableCount[15], 1);
}

TEST_F(TablesTest, StoredCountAboveTheRecordsFoundIsBroughtDown) {
  startStateFiles();
  putTag(3, 1, 0x10, 1);
  cvSet(0, 5000000);  // corrupt count
  cvSet(16, -7);
  restart();
  // One tag record exists, so 5000000 comes down to position 0. The -7 is raised to -1, the value
  // for an empty index.
  EXPECT_EQ(cvGet(0), 0);
  EXPECT_EQ(tagIndex[0], 3);
  EXPECT_EQ(cvGet(16), -1);
}

TEST_F(TablesTest, TagSearchByKey) {
  startStateFiles();
  uint8_t k[9];
  int64_t pos = -1, rec = -1;
  key(5, 1, k);
  EXPECT_EQ(searchTagTable(k, &pos, &rec), 0);
  EXPECT_EQ(pos, 0);
  // Two formats of the same number, and a larger number of the lower format.
  putTag(100, 1, 0x50, 1);
  putTag(101, 2, 0x10, 2);
  putTag(102, 3, 0x90, 1);
  // insertTagIndex puts the record where it is told and the caller supplies the sorted position:
  // (1, 0x50), (1, 0x90), (2, 0x10).
  ASSERT_EQ(insertTagIndex(0, 100), 1);
  ASSERT_EQ(insertTagIndex(1, 102), 1);
  ASSERT_EQ(insertTagIndex(2, 101), 1);
  EXPECT_EQ(cvGet(0), 2);
  key(0x90, 1, k);
  EXPECT_EQ(searchTagTable(k, &pos, &rec), 1);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(rec, 102);
  key(0x60, 1, k);  // between 0x50 and 0x90
  EXPECT_EQ(searchTagTable(k, &pos, &rec), 0);
  // On a miss the result is 0 and pos is the place where the key would have to be inserted.
  EXPECT_EQ(pos, 1);
  key(0x01, 3, k);  // after everything
  EXPECT_EQ(searchTagTable(k, &pos, &rec), 0);
  EXPECT_EQ(pos, 3);
  key(0x01, 0, k);  // before everything
  EXPECT_EQ(searchTagTable(k, &pos, &rec), 0);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(searchTagId(2, &pos, &rec), 1);
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(rec, 101);
  ASSERT_EQ(deleteTagIndex(1), 1);
  key(0x90, 1, k);
  EXPECT_EQ(searchTagTable(k, &pos, &rec), 0);
  EXPECT_EQ(cvGet(0), 1);
  // Two entries are left at positions 0 and 1. An insertion may go no further than 2, and a
  // deletion at 2 already finds nothing.
  EXPECT_EQ(insertTagIndex(5, 7), 0);  // beyond the end
  EXPECT_EQ(deleteTagIndex(2), 0);
}

TEST_F(TablesTest, MasterSearchAndTagsOfAMaster) {
  startStateFiles();
  wr64(record(T_MST, 499999), 1000);
  wr64(record(T_MST, 0), 10);
  insertMasterIndex(0, 0);
  insertMasterIndex(1, 499999);
  int64_t pos, rec;
  EXPECT_EQ(searchMasterTable(1000, &pos, &rec), 1);
  EXPECT_EQ(rec, 499999);
  EXPECT_EQ(searchMasterTable(500, &pos, &rec), 0);
  EXPECT_EQ(pos, 1);
  putTag(4, 1, 1, 1, 1000);
  putTag(8, 2, 2, 1, 1000);
  putTag(9, 0, 3, 1, 1000);  // no identifier: not a tag
  int64_t list[20];
  ASSERT_EQ(searchTagMasterId(1000, list), 2);
  EXPECT_EQ(list[0], 4);
  EXPECT_EQ(list[1], 8);
}

TEST_F(TablesTest, FreeEntrySearchWrapsFromTheLastRecord) {
  startStateFiles();
  for (size_t r = 0; r < 64; ++r) wr64(record(T_HOL, r), r + 1);
  wr64(record(T_HOL, 2), 0);
  // Record 63 is in use, so the search goes on at 0 and finds 2. The cursor is left one past the
  // hit, and after a hit at 63 it wraps to 0.
  int64_t cursor = 63;
  EXPECT_EQ(searchFreeEntry(tHOL, 24, 64, &cursor), 2);
  EXPECT_EQ(cursor, 3);
  wr64(record(T_HOL, 63), 0);
  cursor = 63;
  EXPECT_EQ(searchFreeEntry(tHOL, 24, 64, &cursor), 63);
  EXPECT_EQ(cursor, 0);
  wr64(record(T_HOL, 2), 5);
  wr64(record(T_HOL, 63), 5);
  EXPECT_EQ(searchFreeEntry(tHOL, 24, 64, &cursor), -1);
  // The last argument is a length in bytes, 64 x 24 = 1536. Records 2, 4 and 63 hold 5 by now, and
  // the lowest is returned.
  EXPECT_EQ(searchId(5, tHOL, 24, 1536), 2);
  EXPECT_EQ(searchId(999, tHOL, 24, 1536), -1);
  EXPECT_EQ(searchId(5, tHOL, 24, 0), -1);
}

TEST_F(TablesTest, AseSearch) {
  startStateFiles();
  uint8_t* r = record(T_ASE, 17);
  wr64(r, 1);
  r[8] = 4;
  wr16(r + 10, 300);
  EXPECT_EQ(searchASE(4, 300), 17);
  EXPECT_EQ(searchASE(4, 301), -1);
}

TEST_F(TablesTest, AntiPassbackNeutralFlags) {
  startStateFiles();
  for (int64_t i = 0; i < kMaxMasters; ++i) ASSERT_EQ(apbNeutralSet(i), 1) << i;
  setApbNeutral(12345, 0);
  EXPECT_EQ(apbNeutralSet(12345), 0);
  // The neighbour keeps its flag, so clearing one master does not spill over.
  EXPECT_EQ(apbNeutralSet(12344), 1);
  setApbNeutral(kMaxMasters, 0);  // out of range: ignored
  EXPECT_EQ(apbNeutralSet(kMaxMasters), 0);
  allApbNeutral();
  EXPECT_EQ(apbNeutralSet(12345), 1);
}

TEST_F(TablesTest, SymbolicLinkInPlaceOfAStateFileIsRefused) {
  std::string target = dir_.file("elsewhere");
  { std::ofstream(target) << "x"; }
  ::mkdir(settings_.stateDir.c_str(), 0700);
  ASSERT_EQ(::symlink(target.c_str(), statePath("upa").c_str()), 0);
  // The statement runs in a child process, so its exit does not end the test run; the text is
  // matched against the child's stderr.
  EXPECT_EXIT(initialiseUpa(), ::testing::ExitedWithCode(1), "Fatal Error: mmap upa");
}

TEST_F(TablesTest, UnmappableTablesEndTheService) {
  ::mkdir(settings_.stateDir.c_str(), 0700);
  ::mkdir(statePath("tables.db").c_str(), 0700);  // a directory, not a file
  // Must succeed first, so that the exit below can come from tables.db alone.
  initialiseUpa();
  EXPECT_EXIT(initialiseTables(), ::testing::ExitedWithCode(1), "Fatal Error: opening tables.db");
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace brevane
