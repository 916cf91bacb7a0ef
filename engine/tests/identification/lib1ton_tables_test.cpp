// A group's template tables: record positions, the slots per record of each table kind, and
// what a bad index, a wrong slot count or a short file gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/identification/lib1ToN/IDTables.h"
#include "engine/tests/identification/lib1ton_test_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

// Checks that a template table places each record at index times record size, sizes its records
// from the group's directory, and refuses bad input without touching the file. A test first calls
// MakeDirectory, since the tables take their record count and slots per record from that
// directory. Table then writes a zero-filled file of the size the table reports and opens it.
// Tests add patterned records and compare them with the raw file bytes or with what the table
// reads back. The fixture owns the directory and file service; tables only borrow them.
class Tables : public ::testing::Test {
 protected:
  // A directory of `users` x 2 fingers, opened from its file.
  void MakeDirectory(uint32_t instances, uint32_t users, uint32_t flags) {
    IDDirectory fresh(&fs);
    ASSERT_TRUE(fresh.InitNew(instances, 2, users, flags));
    const unsigned char* image;
    uint64_t size;
    fresh.WriteDirectory(image, size);
    directory.reset(new IDDirectory(&fs));
    ASSERT_TRUE(directory->Init(nullptr, image, size));
  }
  // A zero-filled table file of the table's size (as group creation writes it), opened.
  template <class T>
  std::unique_ptr<T> Table(const std::string& name, uint64_t cut = 0) {
    std::unique_ptr<T> fresh(new T(&fs));
    fresh->Init(nullptr, nullptr, directory.get());
    // Starts as a non-null marker that is not dereferenced, so the null found after WriteTable
    // must have been stored by that call.
    const unsigned char* buffer = reinterpret_cast<const unsigned char*>(1);
    uint64_t size = 0;
    EXPECT_TRUE(fresh->WriteTable(buffer, size));
    EXPECT_EQ(buffer, nullptr);
    // A non-zero cut leaves the file that many bytes short of the full table.
    idtest::WriteFile(dir.file(name), std::vector<unsigned char>(size_t(size - cut), 0));
    std::unique_ptr<T> t(new T(&fs));
    // Mode "r+" reads and writes an existing file without truncating it, so the zeros just written
    // stay.
    t->Init(fs.fopen(dir.file(name).c_str(), "r+"), name.c_str(), directory.get());
    return t;
  }
  static std::vector<unsigned char> Pattern(size_t n, unsigned char seed) {
    std::vector<unsigned char> v(n);
    // The sum wraps modulo 256. Patterns from seeds 1 and 2 differ at every position, so mixed-up
    // records show.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed + i * 7);
    return v;
  }

  testsupport::TempDir dir;
  FileServiceWin32 fs;
  // Members are destroyed in reverse order, so the directory goes before the file service it
  // points to.
  std::unique_ptr<IDDirectory> directory;
};

TEST_F(Tables, RecordFiveOfAThreeInstance378Table) {
  MakeDirectory(3, 10, 9);
  auto t = Table<ID378Table>("378Table.bin");
  // 10 users x 2 fingers give 20 records of 3 slots, 30,720 bytes.
  EXPECT_EQ(t->GetTableSize(), 20u * 3 * 512);
  const auto record = Pattern(3 * 512, 1);
  ASSERT_TRUE(t->AddFinger(record.data(), 3, 5));
  const auto bytes = testsupport::readFileBytes(dir.file("378Table.bin"));
  // Record 5 starts at 5 x 3 x 512 = 7680 and ends at 9216; the bytes on both sides must stay
  // zero.
  EXPECT_TRUE(std::equal(record.begin(), record.end(), bytes.begin() + 7680));
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 7680, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(bytes.begin() + 9216, bytes.end(), [](uint8_t b) { return b == 0; }));
  const IDInstanceList* slots = t->GetFingerByIndex(5);
  ASSERT_NE(slots, nullptr);
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_TRUE(std::equal((*slots)[2].begin(), (*slots)[2].end(), record.begin() + 1024));
}

TEST_F(Tables, SlotsPerRecordOfThe1ToNTable) {
  // Generalised (flags 9, 3 instances): one merged template per record; flags 1: three.
  for (uint32_t flags : {9u, 1u}) {
    SCOPED_TRACE(flags);
    MakeDirectory(3, 4, flags);
    auto t = Table<ID1ToNTable>("1ToNT.bin");
    const uint32_t e = flags == 9 ? 1 : 3;
    EXPECT_EQ(t->GetSlotsPerRecord(), e);
    EXPECT_EQ(testsupport::readFileBytes(dir.file("1ToNT.bin")).size(), 8u * e * 2008);
    const auto record = Pattern(e * 2008, 3);
    // 4 users x 2 fingers make 8 records, so index 7 is the last one.
    ASSERT_TRUE(t->AddFinger(record.data(), e, 7));
    const IDInstanceList* slots = t->GetFingerByIndex(7);
    ASSERT_NE(slots, nullptr);
    EXPECT_EQ(slots->size(), e);
    EXPECT_TRUE(std::equal(slots->back().begin(), slots->back().end(), record.end() - 2008));
  }
}

TEST_F(Tables, AddFingerRefusesAndWritesNothing) {
  MakeDirectory(2, 3, 1);
  auto t = Table<IDTarnicPropRecordTable>("TarnicPropRecordTable.bin");
  const auto before = testsupport::readFileBytes(dir.file("TarnicPropRecordTable.bin"));
  // Long enough for the largest slot count tried below, 3.
  const auto record = Pattern(3 * 2440, 9);
  EXPECT_FALSE(t->AddFinger(record.data(), 3, 0));  // another slot count
  EXPECT_FALSE(t->AddFinger(record.data(), 1, 0));
  // 3 users x 2 fingers give indices 0 to 5, so 6 is the first one out of range.
  EXPECT_FALSE(t->AddFinger(record.data(), 2, 6));  // index at the slot count
  EXPECT_FALSE(t->AddFinger(nullptr, 2, 0));
  EXPECT_EQ(testsupport::readFileBytes(dir.file("TarnicPropRecordTable.bin")), before);
  // Without Init this table has neither file nor directory, so even an empty request gives null;
  // an opened table answers that with an empty set.
  IDTarnicPropRecordTable unopened(&fs);
  EXPECT_FALSE(unopened.AddFinger(record.data(), 0, 0));
  EXPECT_EQ(unopened.GetFingerByIndex(0), nullptr);
  EXPECT_EQ(unopened.GetTemplatesByIndex(nullptr, 0), nullptr);
  EXPECT_FALSE(unopened.InitNew(0, 1, 1));
}

TEST_F(Tables, FingerListsAndSetsFromGoodAndBadIndices) {
  MakeDirectory(2, 3, 1);
  auto t = Table<ID378Table>("378Table.bin");
  const auto a = Pattern(1024, 1), b = Pattern(1024, 2);
  ASSERT_TRUE(t->AddFinger(a.data(), 2, 1));
  ASSERT_TRUE(t->AddFinger(b.data(), 2, 4));
  const IDInstanceList* first = t->GetFingerByIndex(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((*first)[0][0], a[0]);
  const IDInstanceList* second = t->GetFingerByIndex(4);  // replaces the first list
  ASSERT_NE(second, nullptr);
  EXPECT_EQ((*second)[1][5], b[512 + 5]);
  EXPECT_EQ(t->GetFingerByIndex(6), nullptr);

  // The set keeps the requested order and repeats: index 4 fills candidates 0 and 2, each holding
  // both slots of its record joined.
  const uint32_t indices[] = {4, 1, 4};
  auto set = t->GetTemplatesByIndex(indices, 3);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->GetCandidateCount(), 3u);
  EXPECT_EQ(set->GetSlotsPerRecord(), 2u);
  EXPECT_EQ(set->GetCandidate(0), b);
  EXPECT_EQ(set->GetCandidate(1), a);
  EXPECT_TRUE(set->DeleteCandidate(2));
  EXPECT_TRUE(set->GetCandidate(2).empty());
  auto empty = t->GetTemplatesByIndex(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetCandidateCount(), 0u);
  // One index out of range refuses the whole set, although record 1 is readable.
  const uint32_t bad[] = {1, 6};
  EXPECT_EQ(t->GetTemplatesByIndex(bad, 2), nullptr);
}

TEST_F(Tables, AShortFileGivesNothingBeyondIt) {
  MakeDirectory(1, 4, 1);
  // Records 0 to 6 are whole; record 7 lacks its last byte.
  auto t = Table<ID378Table>("378Table.bin", 1);
  EXPECT_NE(t->GetFingerByIndex(6), nullptr);
  EXPECT_EQ(t->GetFingerByIndex(7), nullptr);
  const uint32_t indices[] = {0, 7};
  EXPECT_EQ(t->GetTemplatesByIndex(indices, 2), nullptr);
  const uint32_t whole[] = {6};
  EXPECT_NE(t->GetTemplatesByIndex(whole, 1), nullptr);
}

TEST_F(Tables, AFailedReadGivesNoList) {
  MakeDirectory(3, 2, 1);
  idtest::FaultyFileService faulty;
  ID378Table t(&faulty);
  idtest::WriteFile(dir.file("378Table.bin"), std::vector<unsigned char>(4 * 3 * 512, 0));
  t.Init(faulty.fopen(dir.file("378Table.bin").c_str(), "r+"), nullptr, directory.get());
  // The following call must succeed, so a failed read may not leave the table unusable.
  faulty.failRead = 2;  // the second of the record's three slots
  EXPECT_EQ(t.GetFingerByIndex(1), nullptr);
  EXPECT_NE(t.GetFingerByIndex(1), nullptr);
  // Counted from the seeks made so far, so the next one fails.
  faulty.failSeek = faulty.seeks + 1;
  EXPECT_EQ(t.GetFingerByIndex(1), nullptr);
}

}  // namespace READER_UNITY_ID
