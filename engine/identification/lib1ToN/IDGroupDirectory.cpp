#include "engine/identification/lib1ToN/IDGroupDirectory.h"

#include <climits>

#include "engine/identification/lib1ToN/IDRootFiles.h"
#include "engine/runtime/ByteReader.h"

IDGroupDirectory::IDGroupDirectory(IFileService* files) : m_files(files) {}

IDGroupDirectory::~IDGroupDirectory() {
  if (m_file != nullptr && m_files != nullptr) m_files->fclose(m_file);
}

bool IDGroupDirectory::Init(FILE* file, bool matcherSide) {
  if (m_file != nullptr && m_files != nullptr && m_file != file) m_files->fclose(m_file);
  m_file = file;
  m_matcherSide = matcherSide;
  return true;
}

bool IDGroupDirectory::InitNew(IDGroupDirHdr& hdr) {
  hdr = {1, 0};
  return true;
}

bool IDGroupDirectory::ReadImage(Image& image) {
  if (m_file == nullptr || m_files == nullptr) return false;
  const long at = m_files->ftell(m_file);
  if (at < 0 || m_files->fseek(m_file, 0, SEEK_END) != 0) return false;
  const long size = m_files->ftell(m_file);
  if (m_files->fseek(m_file, at, SEEK_SET) != 0 || size < long(kIDGroupDirHdrSize)) return false;
  image.bytes.assign(size_t(size), 0);
  if (m_files->fseek(m_file, 0, SEEK_SET) != 0 || m_files->fread(image.bytes.data(), image.bytes.size(), 1, m_file) != 1)
    return false;
  IDGroupDirHdr hdr;
  if (!idfile::Read(image.bytes.data(), image.bytes.size(), hdr) || hdr.nVersion != 1) return false;
  const uint64_t entries = (uint64_t(size) - kIDGroupDirHdrSize) / kIDGroupDirEntrySize;
  if (entries > UINT32_MAX) return false;
  image.entries = uint32_t(entries);
  // Bytes behind the last whole entry, whatever they hold, are never an entry: only a torn
  // append leaves them, and the next entry appended is written over them.
  image.active.clear();
  for (uint32_t k = 0; k < image.entries; ++k) {
    const size_t at = kIDGroupDirHdrSize + size_t(kIDGroupDirEntrySize) * k;
    QN::ByteReader entry(image.bytes.data() + at, image.bytes.size() - at);
    IDGroupDirEntry e;
    if (!idfile::Read(image.bytes.data() + at, image.bytes.size() - at, e)) return false;
    if (e.bActive == 0) continue;
    if (e.bActive != 1 || e.bRecordsChecked > 1 || entry.Le16At(2) != 0 || !entry.Ok() ||
        !idfile::IsValidHeader(e.hdr))
      return false;
    image.active.push_back(k);
  }
  return true;
}

bool IDGroupDirectory::WriteAt(uint64_t offset, const void* data, size_t size) {
  if (!idroot::WriteAllowed()) return false;  // the root's lock is no longer this process's
  if (offset > uint64_t(LONG_MAX)) return false;
  // On the disk before the next write: a power cut keeps the order the writes were made in.
  return m_files->fseek(m_file, long(offset), SEEK_SET) == 0 && m_files->fwrite(data, size, 1, m_file) == 1 &&
         idroot::SyncFile(m_files, m_file);
}

bool IDGroupDirectory::WriteCount(uint32_t count) {
  unsigned char hdr[kIDGroupDirHdrSize];
  return idfile::Write(hdr, sizeof hdr, IDGroupDirHdr{1, count}) && WriteAt(0, hdr, sizeof hdr);
}

namespace {

uint64_t EntryOffset(uint32_t k) { return kIDGroupDirHdrSize + uint64_t(kIDGroupDirEntrySize) * k; }

// An entry past the image reads as a free one.
IDGroupDirEntry EntryAt(const std::vector<unsigned char>& bytes, uint32_t k) {
  IDGroupDirEntry e{};
  const uint64_t at = EntryOffset(k);
  if (at > bytes.size() || !idfile::Read(bytes.data() + at, bytes.size() - size_t(at), e)) return IDGroupDirEntry{};
  return e;
}

}  // namespace

bool IDGroupDirectory::AddGroup(uint32_t groupId, const IDDirectoryHdr& hdr, bool recordsChecked) {
  // A header no reader would take is never written.
  if (!idfile::IsValidHeader(hdr)) return false;
  Image image;
  if (!ReadImage(image)) return false;
  const uint32_t count = uint32_t(image.active.size());
  auto isFree = [&](uint32_t k) { return k >= image.entries || EntryAt(image.bytes, k).bActive == 0; };
  // The first free entry among the first `count`, else a new one behind them; the duplicate
  // test covers the entries looked at on the way (callers check their group cache first).
  uint32_t slot = count;
  if (count == 0 || isFree(0)) {
    slot = 0;
  } else if (EntryAt(image.bytes, 0).nGroupID == groupId) {
    return false;
  } else {
    for (uint32_t k = 1; k < count; ++k) {
      if (isFree(k)) {
        slot = k;
        break;
      }
      if (EntryAt(image.bytes, k).nGroupID == groupId) return false;
    }
  }
  unsigned char entry[kIDGroupDirEntrySize];
  IDGroupDirEntry e{0, groupId, hdr};
  e.bRecordsChecked = recordsChecked ? 1 : 0;
  const uint8_t active = 1, inactive = 0;
  if (!idfile::Write(entry, sizeof entry, e) || !WriteAt(EntryOffset(slot), entry, sizeof entry) ||
      !WriteAt(EntryOffset(slot), &active, 1))
    return false;
  if (!WriteCount(count + 1)) {
    WriteAt(EntryOffset(slot), &inactive, 1);  // best effort: a failed add lists nothing
    return false;
  }
  return true;
}

bool IDGroupDirectory::DeleteGroup(uint32_t groupId) {
  Image image;
  if (!ReadImage(image)) return false;
  for (uint32_t k : image.active) {
    if (EntryAt(image.bytes, k).nGroupID != groupId) continue;
    const uint8_t inactive = 0;
    return WriteAt(EntryOffset(k), &inactive, 1) && WriteCount(uint32_t(image.active.size() - 1));
  }
  return false;
}

bool IDGroupDirectory::GetNumActiveGroups(int32_t& count) {
  count = -1;
  Image image;
  if (!ReadImage(image)) return false;
  count = int32_t(image.active.size());
  return true;
}

bool IDGroupDirectory::GetGroupDirHdr(IDGroupDirHdr& hdr) {
  Image image;
  if (!ReadImage(image)) return false;
  return idfile::Read(image.bytes.data(), image.bytes.size(), hdr);
}

bool IDGroupDirectory::GetGroupIDDirHdr(uint32_t groupId, uint32_t& entryIndex, IDDirectoryHdr& hdr) {
  Image image;
  if (!ReadImage(image)) return false;
  for (uint32_t k : image.active) {
    const IDGroupDirEntry e = EntryAt(image.bytes, k);
    if (e.nGroupID != groupId) continue;
    entryIndex = k;
    hdr = e.hdr;
    return true;
  }
  return false;
}

const IDGroupList* IDGroupDirectory::GetActiveGroups() {
  m_groups.clear();
  return SyncCopyOfGroupDir(m_groups) ? &m_groups : nullptr;
}

bool IDGroupDirectory::SyncCopyOfGroupDir(IDGroupList& list) {
  Image image;
  if (!ReadImage(image)) return false;
  for (uint32_t k : image.active) {
    const IDGroupDirEntry e = EntryAt(image.bytes, k);
    list.push_back({e.nGroupID, e.hdr, e.bRecordsChecked != 0});
  }
  return true;
}
