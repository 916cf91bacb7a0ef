// The database files' record readers and the pair template reader on short bytes: refused,
// the record left as it was, nothing read past the bytes given (each copy below is a heap
// block of exactly that size, for the sanitizer build).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine/identification/lib1ToN/IDFileRecords.h"
#include "engine/identification/records/QFXOneToN.h"

namespace READER_UNITY_ID {

namespace {

// Each record case pairs a sample with two closures that take a byte count: one writes the record
// whole and reads it back from a cut copy, the other writes it into a block of that many bytes.
// Records() builds the cases, and the three record tests run them at full size and at short sizes.
// The checks on contents sit inside the closures, so the tests themselves look only at the true or
// false that comes back. The pair template test cuts its bytes through the same copying helper but
// calls its two readers directly.
std::unique_ptr<unsigned char[]> HeapCopy(const std::vector<unsigned char>& b, size_t n) {
  std::unique_ptr<unsigned char[]> heap(new unsigned char[n + (n == 0 ? 1 : 0)]);
  // An empty vector's data() may be null, which memcpy must not be given even for a length of 0.
  if (n != 0) std::memcpy(heap.get(), b.data(), n);
  return heap;
}

// The closures hide the record's type, so cases over different structs fit in one vector. The
// tests derive their short lengths from size, the full stored length.
struct FileRecord {
  const char* name;
  size_t size;
  // Writes a record, then reads it back from the first n bytes; true when read.
  std::function<bool(size_t n)> roundTrip;
  // Writes a record into n bytes; true when written, and nothing written otherwise.
  std::function<bool(size_t n)> writeInto;
};

// `other` is what the record holds before the read, unlike `written` in every field.
template <typename Record>
FileRecord Case(const char* name, size_t size, Record written, Record other,
                std::function<bool(const Record&, const Record&)> same) {
  // Both closures capture by value because they are called after this function has returned and
  // its parameters are gone.
  return {name, size,
          [=](size_t n) {
            std::vector<unsigned char> b(size);
            EXPECT_TRUE(idfile::Write(b.data(), b.size(), written));
            // The record is written whole and only then cut, so the first n bytes are right and
            // only the length can cause a refusal. n must not exceed size.
            const auto heap = HeapCopy(b, n);
            Record r = other;
            const bool read = idfile::Read(heap.get(), n, r);
            // One comparison covers both outcomes: a successful read must give the written values,
            // and a refused one must leave other's. A reader that filled some fields before
            // refusing would fail here.
            EXPECT_TRUE(same(r, read ? written : other));
            return read;
          },
          [=](size_t n) {
            const std::vector<unsigned char> before(n, 0xA5);
            const auto heap = HeapCopy(before, n);
            const bool wrote = idfile::Write(heap.get(), n, written);
            // With n at 0 there are no bytes to compare, and before.data() may be null.
            if (!wrote && n != 0) {
              EXPECT_EQ(std::memcmp(heap.get(), before.data(), n), 0);
            }
            return wrote;
          }};
}

std::vector<FileRecord> Records() {
  const IDDirectoryHdr hdr{1, 3, 2, 100, 9, 512, 2008};
  IDUserIDHdr slot{};
  std::strcpy(slot.szUserID, "bob");
  slot.bActive = 1;
  slot.nFinger = 6;
  // The sevens differ from each value in hdr, so a field the reader skipped shows up.
  const IDDirectoryHdr otherHdr{7, 7, 7, 7, 7, 7, 7};
  IDUserIDHdr otherSlot{};
  std::strcpy(otherSlot.szUserID, "zed");
  otherSlot.bActive = 9;
  otherSlot.nFinger = 9;
  IDGroupDirEntry entry{};
  entry.bActive = 1;
  entry.nGroupID = 44;
  entry.hdr = hdr;
  entry.bRecordsChecked = 1;
  IDGroupDirEntry otherEntry{};
  otherEntry.bActive = 7;
  otherEntry.nGroupID = 7;
  otherEntry.hdr = otherHdr;
  otherEntry.bRecordsChecked = 7;
  return {
      Case<IDDirectoryHdr>("directory header", kIDDirectoryHdrSize, hdr, otherHdr,
                          idfile::SameHeader),
      Case<IDUserIDHdr>("user slot", kIDUserIDHdrSize, slot, otherSlot,
                        [](const IDUserIDHdr& a, const IDUserIDHdr& b) {
                          // strcmp stops at the terminator, so the bytes after the name in
                          // szUserID are not compared.
                          return std::strcmp(a.szUserID, b.szUserID) == 0 &&
                                 a.bActive == b.bActive && a.nFinger == b.nFinger;
                        }),
      Case<IDGroupDirHdr>("group directory header", kIDGroupDirHdrSize, IDGroupDirHdr{1, 5},
                          IDGroupDirHdr{7, 7},
                          [](const IDGroupDirHdr& a, const IDGroupDirHdr& b) {
                            return a.nVersion == b.nVersion && a.nActiveGroups == b.nActiveGroups;
                          }),
      Case<IDGroupDirEntry>("group entry", kIDGroupDirEntrySize, entry, otherEntry,
                            [](const IDGroupDirEntry& a, const IDGroupDirEntry& b) {
                              return a.bActive == b.bActive && a.nGroupID == b.nGroupID &&
                                     a.bRecordsChecked == b.bRecordsChecked &&
                                     idfile::SameHeader(a.hdr, b.hdr);
                            }),
  };
}

TEST(DatabaseFileRecords, ReadBackFromExactlyTheirBytes) {
  for (const FileRecord& c : Records()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.roundTrip(c.size));
  }
}

TEST(DatabaseFileRecords, ShortBuffersAreRefusedAndLeftAlone) {
  for (const FileRecord& c : Records()) {
    SCOPED_TRACE(c.name);
    // The full-size write comes first as a control: the refusals below are then due to the length
    // alone.
    EXPECT_TRUE(c.writeInto(c.size));
    for (size_t n : {c.size - 1, size_t{4}, size_t{0}}) EXPECT_FALSE(c.writeInto(n)) << n;
  }
}

TEST(DatabaseFileRecords, ShortBytesAreRefusedAndLeaveTheRecord) {
  for (const FileRecord& c : Records()) {
    SCOPED_TRACE(c.name);
    for (size_t n : {c.size - 1, size_t{4}, size_t{0}}) EXPECT_FALSE(c.roundTrip(n)) << n;
  }
}

TEST(PairTemplate, HeaderAndPairsMustAllBeThere) {
  // Version 1, two pairs: 8 + 16 bytes.
  std::vector<unsigned char> t = {0x78, 0x56, 0x34, 0x12, 2, 0, 1, 0};
  // The pair bytes count up from 0, so the second 8-byte pair starts with 08 09 0A 0B, which read
  // little-endian gives the hashIdx 0x0B0A0908 expected below.
  for (int i = 0; i < 16; ++i) t.push_back(static_cast<unsigned char>(i));
  {
    const auto heap = HeapCopy(t, t.size());
    L1NTplHdr h{};
    const unsigned char* pairs = nullptr;
    ASSERT_EQ(QFXOneToN::ReadL1NTemplate(heap.get(), t.size(), &h, &pairs), 0);
    EXPECT_EQ(h.tag, 0x12345678u);
    EXPECT_EQ(h.count, 2u);
    L1NTplData pair{};
    EXPECT_TRUE(QFXOneToN::GetL1NPair(pairs, h.count, 1, pair));
    EXPECT_EQ(pair.hashIdx, 0x0B0A0908u);
    // One past the pairs the header counts: refused, the pair untouched.
    EXPECT_FALSE(QFXOneToN::GetL1NPair(pairs, h.count, 2, pair));
    EXPECT_EQ(pair.hashIdx, 0x0B0A0908u);
  }
  // The lengths are 23, one byte short of the second pair; 8, a whole header with no pairs; 7, a
  // header one byte short; and 0. They share the one return code, 3.
  for (size_t n : {t.size() - 1, size_t{8}, size_t{7}, size_t{0}}) {
    const auto heap = HeapCopy(t, n);
    L1NTplHdr h{};
    const unsigned char* pairs = nullptr;
    EXPECT_EQ(QFXOneToN::ReadL1NTemplate(heap.get(), n, &h, &pairs), 3) << n;
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
