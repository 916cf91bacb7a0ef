// "RecordCheck.bin", beside a group's tables: a CRC-32 of each user-finger slot of "Dir.bin"
// and of each record of the group's tables, so that a stored record that changed is read as
// damaged instead of as a user. The directory and table files keep their formats; a group
// without this file (made before it existed) opens unchecked.
//
// Layout (little-endian): the 4 bytes "IDCK", the version, the number of check values a record
// has (3), a copy of the group's directory header (28 bytes); version 2 then the group's id and
// the check value of its 36-byte entry in "GroupDir.bin" as listed, so that a folder or a
// listing that is not the group's is told apart. Then one entry of three values per slot: the
// slot's 34 bytes as they stand on disk, the record of the ANSI-378 or matcher table, the record
// of the 1:N table (for a group without one, of nothing). Version 1 (made before the group's
// id was kept) still opens.
//
// A table record's value is written in one write, synced, after the bytes it covers and before
// the slot that makes them visible is claimed. A slot's value is written before the slot: the
// value of the slot in use when it is claimed, of the slot free when it is freed, so the value
// says which of the two the slot is meant to be whatever its active byte holds (IDDirectory).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/identification/lib1ToN/IDFileRecords.h"
#include "engine/identification/lib1ToN/IDTypes.h"
#include "engine/runtime/QNMemoryBase.h"

class IDRecordChecks : public QN::MemoryBase_1 {
 public:
  enum Column : uint32_t { kSlot = 0, kTemplates = 1, k1ToN = 2, kColumns = 3 };
  static constexpr uint32_t kVersion1HeaderSize = 40;
  static constexpr uint32_t kHeaderSize = 48;  // version 2, what new groups get
  static constexpr uint32_t kEntrySize = 4 * kColumns;

  explicit IDRecordChecks(IFileService* files);
  ~IDRecordChecks();
  IDRecordChecks(const IDRecordChecks&) = delete;
  IDRecordChecks& operator=(const IDRecordChecks&) = delete;

  static uint32_t Crc(const unsigned char* data, uint64_t size);
  // The CRC of pieces read one after another: CrcEnd(CrcAdd(CrcAdd(kCrcStart, a), b)).
  static constexpr uint32_t kCrcStart = 0xFFFFFFFFu;
  static uint32_t CrcAdd(uint32_t running, const unsigned char* data, uint64_t size);
  static uint32_t CrcEnd(uint32_t running) { return running ^ 0xFFFFFFFFu; }
  static uint64_t FileSize(const IDDirectoryHdr& hdr, uint32_t version = 2);
  // The file of a new group: every slot free and zero, every record zero bytes (recordBytes
  // per column; 0 for a table the group does not have), the group's id and the value of its
  // group directory entry.
  static std::vector<unsigned char> NewImage(const IDDirectoryHdr& hdr, uint32_t group, uint32_t entryValue,
                                             uint64_t templateRecordBytes, uint64_t oneToNRecordBytes);
  // Takes over the open file (closed by the destructor, also when this fails); false unless the
  // image is a check file of this header: its mark, version and count, the same header, its
  // exact size.
  bool Init(FILE* file, const unsigned char* image, uint64_t size, const IDDirectoryHdr& hdr);
  uint32_t Version() const { return m_version; }
  // Version 2 only: the group the file belongs to and the value of its listing.
  uint32_t GroupID() const { return m_group; }
  uint32_t EntryValue() const { return m_entryValue; }

  bool Matches(uint32_t slot, Column column, const unsigned char* data, uint64_t size) const;
  bool MatchesValue(uint32_t slot, Column column, uint32_t value) const;
  // The value of the bytes, written and flushed.
  bool Store(uint32_t slot, Column column, const unsigned char* data, uint64_t size);
  bool StoreValue(uint32_t slot, Column column, uint32_t value);
  // 0 when there is none.
  uint32_t ValueOf(uint32_t slot, Column column) const;
  // The value read again from the file, as a failed write may have left it; false (the value
  // kept) when it cannot be read.
  bool Reread(uint32_t slot, Column column);

 private:
  IFileService* m_files;
  FILE* m_file = nullptr;
  uint32_t m_version = 0, m_group = 0, m_entryValue = 0;
  uint32_t m_headerSize = kHeaderSize;
  std::vector<uint32_t> m_values;  // kColumns a slot
};
