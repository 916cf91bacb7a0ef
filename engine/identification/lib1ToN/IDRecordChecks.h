// "RecordCheck.bin", beside a group's tables: a CRC-32 of each user-finger slot of "Dir.bin"
// and of each record of the group's tables, so that a stored record that changed is read as
// damaged instead of as a user. The directory and table files keep their formats; a group
// without this file (made before it existed) opens unchecked.
//
// Layout (little-endian): the 4 bytes "IDCK", version 1, the number of check values a record
// has (3), a copy of the group's directory header (28 bytes), then one entry of three values
// per slot: the slot's 34 bytes as they stand on disk, the record of the ANSI-378 or matcher
// table, the record of the 1:N table (for a group without one, of nothing).
//
// A value is written in one write, flushed, after the bytes it covers and before the slot that
// makes them visible is claimed, so a kill leaves a wrong value only on a free slot.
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
  static constexpr uint32_t kHeaderSize = 40;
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
  static uint64_t FileSize(const IDDirectoryHdr& hdr);
  // The file of a new group: every slot free and zero, every record zero bytes (recordBytes
  // per column; 0 for a table the group does not have).
  static std::vector<unsigned char> NewImage(const IDDirectoryHdr& hdr, uint64_t templateRecordBytes,
                                             uint64_t oneToNRecordBytes);
  // Takes over the open file (closed by the destructor, also when this fails); false unless the
  // image is this group's file: its mark, version and count, the same header, its exact size.
  bool Init(FILE* file, const unsigned char* image, uint64_t size, const IDDirectoryHdr& hdr);

  bool Matches(uint32_t slot, Column column, const unsigned char* data, uint64_t size) const;
  bool MatchesValue(uint32_t slot, Column column, uint32_t value) const;
  // The value of the bytes, written and flushed.
  bool Store(uint32_t slot, Column column, const unsigned char* data, uint64_t size);

 private:
  IFileService* m_files;
  FILE* m_file = nullptr;
  std::vector<uint32_t> m_values;  // kColumns a slot
};
