/*
 * Reads and writes fixed-size template records by index in one table file, checking each against
 * the directory's check values when it has them. Init supplies the file, directory and counts that
 * the reads need, while InitNew sets counts alone, enough for GetTableSize. The reads share the
 * stream's position and the damaged flag, so each seeks first and resets the flag.
 */
#include "engine/identification/lib1ToN/IDTables.h"

#include <climits>

#include "engine/identification/lib1ToN/IDRootFiles.h"

IDTemplateSet::IDTemplateSet(uint32_t slotsPerRecord, uint32_t count)
    : m_slotsPerRecord(slotsPerRecord), m_candidates(count) {}

bool IDTemplateSet::AddCandidate(std::vector<unsigned char> buffer, uint32_t position) {
  if (position >= m_candidates.size()) return false;
  m_candidates[position] = std::move(buffer);
  return true;
}

// Swapping with an empty vector gives the memory back, and the position stays, so later candidates
// keep their numbers. A position out of range also answers true.
bool IDTemplateSet::DeleteCandidate(uint32_t position) {
  if (position < m_candidates.size()) std::vector<unsigned char>().swap(m_candidates[position]);
  return true;
}

const std::vector<unsigned char>& IDTemplateSet::GetCandidate(uint32_t position) const {
  static const std::vector<unsigned char> kNone;
  return position < m_candidates.size() ? m_candidates[position] : kNone;
}

IDTable::IDTable(IFileService* files, uint32_t slotSize) : m_files(files), m_slotSize(slotSize) {}

IDTable::~IDTable() {
  ClearInstanceRecord();
  if (m_file != nullptr && m_files != nullptr) m_files->fclose(m_file);
}

uint32_t IDTable::SlotsReadPerRecord() const {
  return m_directory != nullptr ? m_directory->GetNumInstancesPerFinger() : 0;
}

// Init calls this rather than the constructor, so that ID1ToNTable's override, enrolments per
// finger, takes effect.
uint32_t IDTable::SlotsPerRecordOf(const IDDirectory& directory) const { return directory.GetNumInstancesPerFinger(); }

bool IDTable::Init(FILE* file, const char* /*fileName*/, const IDDirectory* directory) {
  // A second Init closes the earlier stream, but not when it is handed the same one again.
  if (m_file != nullptr && m_files != nullptr && m_file != file) m_files->fclose(m_file);
  m_file = file;
  m_directory = directory;
  if (directory != nullptr) {
    m_slotsPerRecord = SlotsPerRecordOf(*directory);
    m_fingersPerUser = directory->GetNumFingersPerUser();
    m_users = directory->GetNumUsers();
  }
  return true;
}

bool IDTable::InitNew(uint32_t slotsPerRecord, uint32_t fingersPerUser, uint32_t users) {
  if (slotsPerRecord == 0) return false;
  m_slotsPerRecord = slotsPerRecord;
  m_fingersPerUser = fingersPerUser;
  m_users = users;
  return true;
}

uint64_t IDTable::GetTableSize() const {
  // Widening the first factor keeps the whole product in 64 bits: 100 users x 2 fingers x 3 slots
  // x 512 bytes is 307200.
  return uint64_t(m_users) * m_fingersPerUser * m_slotsPerRecord * m_slotSize;
}

bool IDTable::WriteTable(const unsigned char*& buffer, uint64_t& size) const {
  buffer = nullptr;
  size = GetTableSize();
  return true;
}

bool IDTable::Seek(uint64_t offset) {
  // fseek takes a long, so an offset that does not fit is refused instead of wrapping to another
  // record.
  return offset <= uint64_t(LONG_MAX) && m_files->fseek(m_file, long(offset), SEEK_SET) == 0;
}

bool IDTable::AddFinger(const unsigned char* buffer, uint32_t count, uint32_t index) {
  // Only a whole record is accepted, because its check value covers all its slots.
  if (m_file == nullptr || m_files == nullptr || buffer == nullptr || count != m_slotsPerRecord ||
      uint64_t(index) >= uint64_t(m_users) * m_fingersPerUser)
    return false;
  if (!idroot::WriteAllowed()) return false;  // the root's lock is no longer this process's
  const uint64_t bytes = uint64_t(count) * m_slotSize;
  // The record is on the disk before its check value and before any slot names it.
  if (!Seek(RecordOffset(index)) || m_files->fwrite(buffer, size_t(bytes), 1, m_file) != 1 ||
      !idroot::SyncFile(m_files, m_file))
    return false;
  IDRecordChecks* checks = Checks();
  // When Store fails the answer is false although the new bytes are already in the table.
  return checks == nullptr || checks->Store(index, CheckColumn(), buffer, bytes);
}

const IDInstanceList* IDTable::GetFingerByIndex(uint32_t index) {
  m_lastReadDamaged = false;
  if (m_file == nullptr || m_files == nullptr || m_directory == nullptr || index >= m_directory->GetTotalNumFingers() ||
      m_slotsPerRecord == 0)
    return nullptr;
  ClearInstanceRecord();
  if (!Seek(RecordOffset(index))) return nullptr;
  const uint32_t n = SlotsReadPerRecord();
  uint32_t crc = IDRecordChecks::kCrcStart;
  for (uint32_t j = 0; j < n; ++j) {
    m_instances.emplace_back(m_slotSize, 0);
    if (m_files->fread(m_instances.back().data(), m_slotSize, 1, m_file) != 1) {
      ClearInstanceRecord();
      return nullptr;
    }
    // Adding slot after slot in file order gives the same CRC that AddFinger stored for the record
    // as one block.
    crc = IDRecordChecks::CrcAdd(crc, m_instances.back().data(), m_slotSize);
  }
  const IDRecordChecks* checks = Checks();
  // The stored value covers m_slotsPerRecord slots, so a read of any other number cannot be
  // checked and counts as damaged.
  if (checks != nullptr &&
      (n != m_slotsPerRecord || !checks->MatchesValue(index, CheckColumn(), IDRecordChecks::CrcEnd(crc)))) {
    ClearInstanceRecord();
    m_lastReadDamaged = true;
    return nullptr;
  }
  return &m_instances;
}

bool IDTable::FlushTable() {
  if (m_file != nullptr && m_files != nullptr) m_files->fflush(m_file);
  return true;
}

// Candidates are placed by their position in the list, not by record index: indices {7, 2} put
// record 7 at 0 and record 2 at 1. The first failure stops the loop with the set part filled, and
// ReadSet then drops it.
bool IDTable::ReadRecords(const uint32_t* indices, uint32_t count, IDTemplateSet& set) {
  m_lastReadDamaged = false;
  if (count > 0 && indices == nullptr) return false;
  const IDRecordChecks* checks = Checks();
  const size_t bytes = size_t(uint64_t(m_slotsPerRecord) * m_slotSize);
  for (uint32_t i = 0; i < count; ++i) {
    if (m_directory == nullptr || indices[i] >= m_directory->GetTotalNumFingers() || !Seek(RecordOffset(indices[i])))
      return false;
    std::vector<unsigned char> record(bytes, 0);
    if (m_files->fread(record.data(), bytes, 1, m_file) != 1) return false;
    if (checks != nullptr && !checks->Matches(indices[i], CheckColumn(), record.data(), record.size())) {
      m_lastReadDamaged = true;
      return false;
    }
    set.AddCandidate(std::move(record), i);
  }
  return true;
}

std::unique_ptr<ID378TemplateSet> ID378Table::GetTemplatesByIndex(const uint32_t* indices, uint32_t count) {
  return ReadSet<ID378TemplateSet>(indices, count);
}

std::unique_ptr<IDTarnicPropRecordSet> IDTarnicPropRecordTable::GetTemplatesByIndex(const uint32_t* indices,
                                                                                     uint32_t count) {
  return ReadSet<IDTarnicPropRecordSet>(indices, count);
}
