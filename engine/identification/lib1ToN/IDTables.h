// A group's template tables: headerless files of fixed slots beside its "Dir.bin", a record's
// slots at its physical index, so record r's slot j starts at r x E x S + j x S (S the slot
// size, E the slots per record). With the group's record checks attached to its directory, a
// record written gets its check value after it, and a record read that does not give its value
// is not handed out (LastReadWasDamaged tells that from a failed read).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/identification/lib1ToN/IDDirectory.h"
#include "engine/identification/lib1ToN/IDTypes.h"
#include "engine/runtime/QNMemoryBase.h"

// The records read for a list of indices: candidate i is the whole record of the i-th index.
class IDTemplateSet : public QN::MemoryBase_1 {
 public:
  IDTemplateSet(uint32_t slotsPerRecord, uint32_t count);
  bool AddCandidate(std::vector<unsigned char> buffer, uint32_t position);
  bool DeleteCandidate(uint32_t position);
  uint32_t GetSlotsPerRecord() const { return m_slotsPerRecord; }
  uint32_t GetCandidateCount() const { return uint32_t(m_candidates.size()); }
  // Empty for a position without a candidate.
  const std::vector<unsigned char>& GetCandidate(uint32_t position) const;

 private:
  uint32_t m_slotsPerRecord;
  std::vector<std::vector<unsigned char>> m_candidates;
};

class ID378TemplateSet : public IDTemplateSet {
 public:
  using IDTemplateSet::IDTemplateSet;
};

class IDTarnicPropRecordSet : public IDTemplateSet {
 public:
  using IDTemplateSet::IDTemplateSet;
};

// The buffers of one record's slots.
typedef std::vector<std::vector<unsigned char>> IDInstanceList;

// The shape the three tables share.
class IDTable : public QN::MemoryBase_1 {
 public:
  virtual ~IDTable();
  IDTable(const IDTable&) = delete;
  IDTable& operator=(const IDTable&) = delete;

  // Takes over the open file (closed by the destructor); the counts come from the directory,
  // which must outlive the table.
  bool Init(FILE* file, const char* fileName, const IDDirectory* directory);
  bool InitNew(uint32_t slotsPerRecord, uint32_t fingersPerUser, uint32_t users);
  // No buffer: the creator writes a zero-filled file of the table's size.
  bool WriteTable(const unsigned char*& buffer, uint64_t& size) const;
  bool ReadTable() { return true; }
  // One record of count x S bytes, in one write, synced, then its check value.
  bool AddFinger(const unsigned char* buffer, uint32_t count, uint32_t index);
  // The record's slots, valid until the next call, ClearInstanceRecord or destruction.
  const IDInstanceList* GetFingerByIndex(uint32_t index);
  // Whether the last read that found nothing read a record that fails its check.
  bool LastReadWasDamaged() const { return m_lastReadDamaged; }
  void ClearInstanceRecord() { m_instances.clear(); }
  bool FlushTable();

  uint32_t GetSlotSize() const { return m_slotSize; }
  uint32_t GetSlotsPerRecord() const { return m_slotsPerRecord; }
  uint64_t GetTableSize() const;

 protected:
  IDTable(IFileService* files, uint32_t slotSize);
  // E for the 1:N table, the directory's instances per finger for the others.
  virtual uint32_t SlotsReadPerRecord() const;
  virtual uint32_t SlotsPerRecordOf(const IDDirectory& directory) const;
  virtual IDRecordChecks::Column CheckColumn() const { return IDRecordChecks::kTemplates; }
  IDRecordChecks* Checks() const { return m_directory != nullptr ? m_directory->Checks() : nullptr; }
  uint64_t RecordOffset(uint32_t index) const { return uint64_t(index) * m_slotsPerRecord * m_slotSize; }
  bool Seek(uint64_t offset);
  // Fills the set with the records of the indices; false when one cannot be read.
  bool ReadRecords(const uint32_t* indices, uint32_t count, IDTemplateSet& set);
  // A new set of the records, or null (and no set) when one cannot be read.
  template <class Set>
  std::unique_ptr<Set> ReadSet(const uint32_t* indices, uint32_t count) {
    if (m_file == nullptr || m_files == nullptr || m_slotsPerRecord == 0) return nullptr;
    std::unique_ptr<Set> set(new Set(m_slotsPerRecord, count));
    if (set == nullptr || !ReadRecords(indices, count, *set)) return nullptr;
    return set;
  }

  IFileService* m_files;
  FILE* m_file = nullptr;
  const IDDirectory* m_directory = nullptr;
  uint32_t m_slotSize;
  uint32_t m_slotsPerRecord = 0;
  uint32_t m_fingersPerUser = 0;
  uint32_t m_users = 0;
  IDInstanceList m_instances;
  bool m_lastReadDamaged = false;
};

// "378Table.bin": ANSI-378 templates cut to 512 bytes, one slot per instance.
class ID378Table : public IDTable {
 public:
  static constexpr uint32_t kSlotSize = 512;
  explicit ID378Table(IFileService* files) : IDTable(files, kSlotSize) {}
  std::unique_ptr<ID378TemplateSet> GetTemplatesByIndex(const uint32_t* indices, uint32_t count);
};

// "1ToNT.bin": 1:N engine templates, one slot per enrolment of a finger.
class ID1ToNTable : public IDTable {
 public:
  static constexpr uint32_t kSlotSize = 2008;
  explicit ID1ToNTable(IFileService* files) : IDTable(files, kSlotSize) {}

 protected:
  uint32_t SlotsReadPerRecord() const override { return m_slotsPerRecord; }
  uint32_t SlotsPerRecordOf(const IDDirectory& directory) const override { return directory.GetNumEnrollsPerFinger(); }
  IDRecordChecks::Column CheckColumn() const override { return IDRecordChecks::k1ToN; }
};

// "TarnicPropRecordTable.bin": the matcher's user records, one slot per instance.
class IDTarnicPropRecordTable : public IDTable {
 public:
  static constexpr uint32_t kSlotSize = 2440;
  explicit IDTarnicPropRecordTable(IFileService* files) : IDTable(files, kSlotSize) {}
  std::unique_ptr<IDTarnicPropRecordSet> GetTemplatesByIndex(const uint32_t* indices, uint32_t count);
};
