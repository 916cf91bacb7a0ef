/*
 * Keeps one CRC-32 per directory slot and column in a check file and tells whether given bytes
 * still have the recorded value. NewImage builds the file's first content, and Init reads a
 * complete image into memory. Lookups then use memory alone, while storing writes the file first
 * and memory second. Until Init has succeeded, comparisons and stores return false and ValueOf
 * returns 0. The object closes the file handle passed to Init.
 */
#include "engine/identification/lib1ToN/IDRecordChecks.h"

#include <climits>
#include <cstring>
#include <utility>

#include "engine/identification/lib1ToN/IDRootFiles.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/QNMemoryManager.h"

namespace {

const unsigned char kMark[4] = {'I', 'D', 'C', 'K'};

const uint32_t* CrcTable() {
  // A function-local static: the table is computed once, on first use, and since C++11 concurrent
  // first calls wait for it.
  static const struct Table {
    Table() { CRC32_Init(values); }
    uint32_t values[256];
  } table;
  return table.values;
}

// The value of size zero bytes, as the tables of a new group hold them.
uint32_t ZeroCrc(uint64_t size) {
  const uint32_t* table = CrcTable();
  uint32_t crc = 0xFFFFFFFFu;
  // A zero byte leaves the index unchanged, so the data term of CrcAdd drops out and no buffer of
  // zeros is needed.
  for (uint64_t i = 0; i < size; ++i) crc = table[crc & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace

IDRecordChecks::IDRecordChecks(IFileService* files) : m_files(files) {}

IDRecordChecks::~IDRecordChecks() {
  if (m_file != nullptr && m_files != nullptr) m_files->fclose(m_file);
}

// Carries a running value, so data may arrive in pieces: start with kCrcStart, add each piece in
// order, and finish with CrcEnd, as Crc does for a single piece.
uint32_t IDRecordChecks::CrcAdd(uint32_t crc, const unsigned char* data, uint64_t size) {
  const uint32_t* table = CrcTable();
  for (uint64_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return crc;
}

uint32_t IDRecordChecks::Crc(const unsigned char* data, uint64_t size) {
  return CrcEnd(CrcAdd(kCrcStart, data, size));
}

uint64_t IDRecordChecks::FileSize(const IDDirectoryHdr& hdr, uint32_t version) {
  // The 64-bit factor comes first, so the whole product is computed in 64 bits.
  return (version == 1 ? kVersion1HeaderSize : kHeaderSize) + uint64_t(kEntrySize) * hdr.nUsers * hdr.nFingersPerUser;
}

std::vector<unsigned char> IDRecordChecks::NewImage(const IDDirectoryHdr& hdr, uint32_t group, uint32_t entryValue,
                                                    uint64_t templateRecordBytes, uint64_t oneToNRecordBytes) {
  std::vector<unsigned char> image(size_t(FileSize(hdr)), 0);
  QN::ByteWriter out(image.data(), image.size());
  // Mark at 0, version at 4, column count at 8, directory header from 12. Init reads the same
  // offsets, so both have to change together.
  out.Bytes(kMark, sizeof kMark).Le32(2).Le32(kColumns);
  idfile::Write(image.data() + out.Offset(), out.Remaining(), hdr);
  out.Le32At(40, group).Le32At(44, entryValue);
  const unsigned char freeSlot[kIDUserIDHdrSize] = {};
  // Values of a free slot and of zeroed records, so an untouched slot of a new group already
  // passes its checks.
  const uint32_t values[kColumns] = {Crc(freeSlot, sizeof freeSlot), ZeroCrc(templateRecordBytes),
                                     ZeroCrc(oneToNRecordBytes)};
  for (size_t at = kHeaderSize; at < image.size(); at += kEntrySize)
    for (uint32_t c = 0; c < kColumns; ++c) out.Le32At(at + 4 * c, values[c]);
  return image;
}

bool IDRecordChecks::Init(FILE* file, const unsigned char* image, uint64_t size, const IDDirectoryHdr& hdr) {
  // The previous file is closed unless the same handle is passed again. The new one is owned from
  // here on, even if the image is refused.
  if (m_file != nullptr && m_files != nullptr && m_file != file) m_files->fclose(m_file);
  m_file = file;
  m_values.clear();
  m_version = m_group = m_entryValue = 0;
  if (image == nullptr || size < kVersion1HeaderSize || size > SIZE_MAX) return false;
  QN::ByteReader in(image, size_t(size));
  const unsigned char* mark = in.Span(sizeof kMark);
  const uint32_t version = in.Le32();
  const uint32_t columns = in.Le32();
  if (!in.Ok() || std::memcmp(mark, kMark, sizeof kMark) != 0 || columns != kColumns) return false;
  if (version != 1 && version != 2) return false;
  IDDirectoryHdr own;
  // The embedded header must equal the directory's and the size must fit exactly, so checks
  // belonging to another layout are refused.
  if (!idfile::Read(in.SpanAt(12, kIDDirectoryHdrSize), kIDDirectoryHdrSize, own) ||
      !idfile::SameHeader(own, hdr) || size != FileSize(hdr, version))
    return false;
  const uint32_t headerSize = version == 1 ? kVersion1HeaderSize : kHeaderSize;
  // Version 1 has neither field, so both read as 0.
  const uint32_t group = version == 2 ? in.Le32At(40) : 0;
  const uint32_t entryValue = version == 2 ? in.Le32At(44) : 0;
  if (!in.Seek(headerSize)) return false;
  std::vector<uint32_t> values(in.Remaining() / 4);
  for (uint32_t& v : values) v = in.Le32();
  if (!in.Ok()) return false;
  // Members are set only after the whole image was read; a refused image leaves the object without
  // values.
  m_version = version;
  m_headerSize = headerSize;
  m_group = group;
  m_entryValue = entryValue;
  m_values = std::move(values);
  return true;
}

bool IDRecordChecks::Matches(uint32_t slot, Column column, const unsigned char* data, uint64_t size) const {
  return (size == 0 || data != nullptr) && MatchesValue(slot, column, Crc(data, size));
}

bool IDRecordChecks::MatchesValue(uint32_t slot, Column column, uint32_t value) const {
  // With three columns, slot 5 column 2 is value 17. The column is tested separately, since column
  // 3 would land in the next slot.
  const uint64_t k = uint64_t(slot) * kColumns + column;
  return column < kColumns && k < m_values.size() && m_values[size_t(k)] == value;
}

uint32_t IDRecordChecks::ValueOf(uint32_t slot, Column column) const {
  const uint64_t k = uint64_t(slot) * kColumns + column;
  return column < kColumns && k < m_values.size() ? m_values[size_t(k)] : 0;
}

bool IDRecordChecks::Store(uint32_t slot, Column column, const unsigned char* data, uint64_t size) {
  return (size == 0 || data != nullptr) && StoreValue(slot, column, Crc(data, size));
}

bool IDRecordChecks::StoreValue(uint32_t slot, Column column, uint32_t value) {
  const uint64_t k = uint64_t(slot) * kColumns + column;
  if (m_file == nullptr || m_files == nullptr || column >= kColumns || k >= m_values.size()) return false;
  if (!idroot::WriteAllowed()) return false;  // the root's lock is no longer this process's
  unsigned char bytes[4];
  QN::ByteWriter(bytes, sizeof bytes).Le32(value);
  const uint64_t offset = m_headerSize + 4 * k;
  if (offset > uint64_t(LONG_MAX) || m_files->fseek(m_file, long(offset), SEEK_SET) != 0 ||
      m_files->fwrite(bytes, sizeof bytes, 1, m_file) != 1 || !idroot::SyncFile(m_files, m_file))
    return false;
  // Memory follows only after the write and the sync succeeded, so a failed store keeps the old
  // value here.
  m_values[size_t(k)] = value;
  return true;
}

// Refreshes a single value from the file; on failure the one in memory stays.
bool IDRecordChecks::Reread(uint32_t slot, Column column) {
  const uint64_t k = uint64_t(slot) * kColumns + column;
  if (m_file == nullptr || m_files == nullptr || column >= kColumns || k >= m_values.size()) return false;
  unsigned char bytes[4];
  const uint64_t offset = m_headerSize + 4 * k;
  if (offset > uint64_t(LONG_MAX) || m_files->fseek(m_file, long(offset), SEEK_SET) != 0 ||
      m_files->fread(bytes, sizeof bytes, 1, m_file) != 1)
    return false;
  m_values[size_t(k)] = QN::ByteReader(bytes, sizeof bytes).Le32();
  return true;
}
