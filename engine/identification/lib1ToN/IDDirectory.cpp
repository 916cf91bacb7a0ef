#include "engine/identification/lib1ToN/IDDirectory.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/identification/lib1ToN/IDRootFiles.h"

bool mystrcmp(const char* a, const char* b) { return std::strcmp(a, b) < 0; }
bool mystrequal(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

IDDirectory::IDDirectory(IFileService* files) : m_files(files) {}

IDDirectory::~IDDirectory() {
  m_checks.reset();
  if (m_file != nullptr && m_files != nullptr) m_files->fclose(m_file);
}

bool IDDirectory::InitNew(uint32_t instances, uint32_t fingersPerUser, uint32_t users, uint32_t flags) {
  if (instances == 0 || instances > kIDMaxInstancesPerFinger) return false;
  const uint64_t slots = uint64_t(fingersPerUser) * users;
  if (slots > UINT32_MAX) return false;
  m_hdr = {1, instances, fingersPerUser, users, flags, IDMax378TemplateSize(flags), kIDMax1ToNTemplateSize};
  m_slots.assign(size_t(slots), IDUserIDHdr{});
  m_damaged.assign(size_t(slots), 0);
  m_diskActive.assign(size_t(slots), 0);
  m_checks.reset();
  m_cursor = 0;
  m_active.clear();
  return true;
}

bool IDDirectory::WriteDirectory(const unsigned char*& buffer, uint64_t& size) {
  m_image.assign(size_t(SlotOffset(SlotCount())), 0);
  idfile::Write(m_image.data(), m_image.size(), m_hdr);
  for (uint32_t i = 0; i < SlotCount(); ++i) {
    const size_t at = size_t(SlotOffset(i));
    idfile::Write(m_image.data() + at, m_image.size() - at, m_slots[i]);
  }
  buffer = m_image.data();
  size = m_image.size();
  return true;
}

bool IDDirectory::Init(FILE* file, const unsigned char* image, uint64_t size) {
  if (m_file != nullptr && m_files != nullptr) m_files->fclose(m_file);
  m_file = file;
  m_slots.clear();
  m_damaged.clear();
  m_checks.reset();
  m_active.clear();
  m_cursor = 0;
  if (image == nullptr || size < kIDDirectoryHdrSize) return false;
  IDDirectoryHdr hdr;
  if (!idfile::Read(image, size_t(size), hdr)) return false;
  // Nothing of the header is believed before all of it is one the database writes, and the
  // image must hold exactly the slots it announces: no count sizes anything before that.
  if (!idfile::IsValidHeader(hdr)) return false;
  const uint64_t slots = uint64_t(hdr.nFingersPerUser) * hdr.nUsers;
  if (size != kIDDirectoryHdrSize + slots * kIDUserIDHdrSize) return false;
  m_hdr = hdr;
  m_slots.resize(size_t(slots));
  m_damaged.assign(size_t(slots), 0);
  m_diskActive.assign(size_t(slots), 0);
  for (uint32_t i = 0; i < slots; ++i) {
    if (!idfile::Read(image + SlotOffset(i), size_t(size - SlotOffset(i)), m_slots[i])) return false;
    m_slots[i].szUserID[sizeof m_slots[i].szUserID - 1] = 0;  // an id is at most 31 characters
    m_diskActive[i] = m_slots[i].bActive;
    if (m_slots[i].bActive > 1) m_damaged[i] = 1;
  }
  return true;
}

IDDirectory::Form IDDirectory::FormOf(const unsigned char* bytes, uint32_t index) const {
  const uint8_t active = bytes[kIDActiveByteOffset];
  if (m_checks == nullptr) return active == 0 ? Form::kFree : active == 1 ? Form::kInUse : Form::kDamaged;
  // The value names the form the slot is meant to have, in use or free: a claim or a deletion
  // cut short between its value and its active byte, or an active byte changed alone, is read
  // as that form.
  unsigned char form[kIDUserIDHdrSize];
  std::memcpy(form, bytes, sizeof form);
  form[kIDActiveByteOffset] = 1;
  const uint32_t inUse = IDRecordChecks::Crc(form, sizeof form);
  form[kIDActiveByteOffset] = 0;
  const uint32_t free = IDRecordChecks::Crc(form, sizeof form);
  const uint32_t value = m_checks->ValueOf(index, IDRecordChecks::kSlot);
  if (value == inUse) return Form::kInUse;
  if (value == free) return Form::kFree;
  // Torn between the two forms by a short write of one over the other: the active byte says
  // which the slot stands in.
  bool torn = active <= 1;
  for (int b = 0; b < 4 && torn; ++b) {
    const uint32_t mask = 0xFFu << (8 * b);
    torn = (value & mask) == (inUse & mask) || (value & mask) == (free & mask);
  }
  if (torn) return active == 1 ? Form::kInUse : Form::kFree;
  // A slot not free that gives neither form is damaged; a free one stays free.
  return active != 0 ? Form::kDamaged : Form::kFree;
}

void IDDirectory::AttachChecks(std::unique_ptr<IDRecordChecks> checks, const unsigned char* image) {
  m_checks = std::move(checks);
  if (m_checks == nullptr || image == nullptr) return;
  for (uint32_t i = 0; i < SlotCount(); ++i) {
    const Form form = FormOf(image + SlotOffset(i), i);
    if (form != Form::kDamaged) m_slots[i].bActive = form == Form::kInUse ? 1 : 0;
    m_damaged[i] = form == Form::kDamaged ? 1 : 0;
  }
}

bool IDDirectory::Reread(uint32_t index) {
  unsigned char bytes[kIDUserIDHdrSize];
  IDUserIDHdr slot;
  const bool read = m_file != nullptr && m_files != nullptr && SlotOffset(index) <= uint64_t(LONG_MAX) &&
                    m_files->fseek(m_file, long(SlotOffset(index)), SEEK_SET) == 0 &&
                    m_files->fread(bytes, sizeof bytes, 1, m_file) == 1 &&
                    (m_checks == nullptr || m_checks->Reread(index, IDRecordChecks::kSlot)) &&
                    idfile::Read(bytes, sizeof bytes, slot);
  if (!read) {
    // Nothing is enrolled over a slot that cannot be told, and nobody is found in it.
    m_damaged[index] = 1;
    if (m_slots[index].bActive == 0) m_slots[index].bActive = 1;
    return false;
  }
  slot.szUserID[sizeof slot.szUserID - 1] = 0;
  const Form form = FormOf(bytes, index);
  m_diskActive[index] = slot.bActive;
  if (form != Form::kDamaged) slot.bActive = form == Form::kInUse ? 1 : 0;
  m_slots[index] = slot;
  m_damaged[index] = form == Form::kDamaged ? 1 : 0;
  if (form == Form::kFree) MoveCursorBack(index);
  return true;
}

void IDDirectory::MarkDamaged(uint32_t index) {
  if (index < SlotCount() && m_slots[index].bActive != 0) m_damaged[index] = 1;
}

uint32_t IDDirectory::GetNumDamagedRecords() const {
  uint32_t n = 0;
  for (uint8_t d : m_damaged) n += d != 0;
  return n;
}

bool IDDirectory::StoreCheck(const IDUserIDHdr& slot, uint32_t index) {
  if (m_checks == nullptr) return true;
  unsigned char bytes[kIDUserIDHdrSize];
  return idfile::Write(bytes, sizeof bytes, slot) && m_checks->Store(index, IDRecordChecks::kSlot, bytes, sizeof bytes);
}

bool IDDirectory::FreeSlot(uint32_t index) {
  IDUserIDHdr freed = m_slots[index];
  freed.bActive = 0;
  const uint32_t before = m_checks != nullptr ? m_checks->ValueOf(index, IDRecordChecks::kSlot) : 0;
  // The value of the free slot first: a kill before the active byte leaves a slot read as free.
  if (StoreCheck(freed, index) && WriteActiveByte(index, 0)) {
    m_slots[index].bActive = 0;
    m_damaged[index] = 0;
    MoveCursorBack(index);
    return true;
  }
  // Taken back: the slot stays in use, and its value must say so again. The byte may have been
  // written when only its sync failed, and a group without checks reads it alone. When that
  // fails too, the disk says what the slot is.
  const bool undone = (m_checks == nullptr || m_checks->StoreValue(index, IDRecordChecks::kSlot, before)) &&
                      WriteActiveByte(index, 1);
  if (!undone) Reread(index);
  return m_slots[index].bActive == 0 && !IsDamaged(index);
}

bool IDDirectory::RestoreSlot(uint32_t index) {
  IDUserIDHdr slot = m_slots[index];
  slot.bActive = 1;
  // As a claim: a kill between the two leaves the slot read as in use by its value.
  if (StoreCheck(slot, index) && WriteActiveByte(index, 1)) {
    m_slots[index].bActive = 1;
    return true;
  }
  Reread(index);
  return m_slots[index].bActive == 1 && !IsDamaged(index);
}

bool IDDirectory::GetUserIDFinIDByIndex(uint32_t index, char* userId, uint32_t& finger) const {
  if (index >= SlotCount() || m_slots[index].bActive == 0 || IsDamaged(index) || userId == nullptr) return false;
  std::memcpy(userId, m_slots[index].szUserID, sizeof m_slots[index].szUserID);
  finger = m_slots[index].nFinger;
  return true;
}

bool IDDirectory::GetUserByLogicalIndex(int16_t logical, uint32_t& physical, char* userId, uint32_t& finger,
                                        uint32_t& instances) const {
  if (logical < 0 || uint32_t(logical) >= SlotCount() || userId == nullptr) return false;
  int32_t seen = -1;
  for (uint32_t i = 0; i < SlotCount(); ++i) {
    if (m_slots[i].bActive == 0 || ++seen != logical) continue;
    physical = i;
    if (IsDamaged(i)) {
      std::memset(userId, 0, sizeof m_slots[i].szUserID);
      finger = 0;
    } else {
      std::memcpy(userId, m_slots[i].szUserID, sizeof m_slots[i].szUserID);
      finger = m_slots[i].nFinger;
    }
    instances = m_hdr.nInstancesPerFinger;
    return true;
  }
  return false;
}

bool IDDirectory::GetIndexByUserIDFinID(const char* userId, uint32_t finger, uint32_t& index) const {
  index = SlotCount();
  if (userId == nullptr) return false;
  for (uint32_t i = 0; i < SlotCount(); ++i) {
    if (IsDamaged(i) || m_slots[i].nFinger != finger || std::strcmp(m_slots[i].szUserID, userId) != 0) continue;
    // The first slot that names them decides, even a freed one.
    if (m_slots[i].bActive != 1) return false;
    index = i;
    return true;
  }
  return false;
}

bool IDDirectory::GetIndicesOfUser(const char* userId, uint32_t* indices, uint32_t& count) const {
  count = 0;
  if (userId == nullptr || indices == nullptr) return true;
  for (uint32_t i = 0; i < SlotCount() && count < m_hdr.nFingersPerUser; ++i)
    if (m_slots[i].bActive == 1 && !IsDamaged(i) && std::strcmp(m_slots[i].szUserID, userId) == 0) indices[count++] = i;
  return true;
}

bool IDDirectory::FindFreeSlot(uint32_t& index) const {
  // A damaged slot stays in use whatever its active byte holds.
  for (uint32_t i = m_cursor; i < SlotCount(); ++i)
    if (m_slots[i].bActive == 0 && !IsDamaged(i)) {
      index = i;
      return true;
    }
  return false;
}

bool IDDirectory::WriteAt(uint64_t offset, const void* data, size_t size) {
  if (!idroot::WriteAllowed()) return false;  // the root's lock is no longer this process's
  if (m_file == nullptr || m_files == nullptr || offset > uint64_t(LONG_MAX)) return false;
  // On the disk before the next write: a power cut keeps the order the writes were made in.
  return m_files->fseek(m_file, long(offset), SEEK_SET) == 0 && m_files->fwrite(data, size, 1, m_file) == 1 &&
         idroot::SyncFile(m_files, m_file);
}

bool IDDirectory::WriteActiveByte(uint32_t index, uint8_t value) {
  if (!WriteAt(SlotOffset(index) + kIDActiveByteOffset, &value, 1)) return false;
  m_diskActive[index] = value;
  return true;
}

void IDDirectory::MoveCursorBack(uint32_t index) {
  if (index < m_cursor) m_cursor = index;
}

bool IDDirectory::EnrollFinger(const char* userId, uint32_t finger, uint32_t& index) {
  m_unsettled = false;
  if (m_file == nullptr || userId == nullptr) return false;
  uint32_t i;
  if (!FindFreeSlot(i)) return false;
  // A slot free by its value whose active byte still says 1 (a deletion whose last write
  // failed) gets its byte first, so that no write below can leave it read as damaged.
  if (m_diskActive[i] != 0 && !WriteActiveByte(i, 0)) {
    Reread(i);
    m_unsettled = m_slots[i].bActive != 0 || IsDamaged(i);
    return false;
  }
  const IDUserIDHdr before = m_slots[i];
  IDUserIDHdr slot{};
  std::strncpy(slot.szUserID, userId, sizeof slot.szUserID - 1);
  slot.nFinger = uint8_t(finger);
  // Its check value first, then the slot still free, then its active byte alone: a kill in
  // between leaves a slot with a half-written id read as free, or the whole slot read as
  // claimed (its templates were written before), never an active one with a wrong value.
  IDUserIDHdr claimed = slot;
  claimed.bActive = 1;
  unsigned char bytes[kIDUserIDHdrSize];
  if (StoreCheck(claimed, i) && idfile::Write(bytes, sizeof bytes, slot) && WriteAt(SlotOffset(i), bytes, sizeof bytes) &&
      WriteActiveByte(i, 1)) {
    m_slots[i] = claimed;
    m_cursor = i;
    index = i;
    return true;
  }
  // A failure must not leave the slot visible, nor the value of the claimed slot: that would
  // claim it at the next open. When that fails too, the disk says whether the claim stands.
  const bool undone = WriteActiveByte(i, 0) && StoreCheck(slot, i);
  m_slots[i] = before;
  if (undone) return false;
  Reread(i);
  if (m_slots[i].bActive == 1 && !IsDamaged(i) && m_slots[i].nFinger == slot.nFinger &&
      std::strcmp(m_slots[i].szUserID, slot.szUserID) == 0) {
    m_cursor = i;
    index = i;
    return true;
  }
  m_unsettled = m_slots[i].bActive != 0 || IsDamaged(i);
  return false;
}

bool IDDirectory::DeleteUser(const char* userId, uint32_t* indices, uint32_t& count) {
  count = 0;
  m_unsettled = false;
  if (m_file == nullptr || userId == nullptr) return false;
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < SlotCount(); ++i)
    if (m_slots[i].bActive == 1 && !IsDamaged(i) && std::strcmp(m_slots[i].szUserID, userId) == 0) slots.push_back(i);
  // A caller told of a failure must find the user as before, a caller told of success gone:
  // never some fingers each way, unless neither can be had, and then it is told so.
  for (size_t k = 0; k < slots.size(); ++k) {
    if (FreeSlot(slots[k])) continue;
    bool undone = m_slots[slots[k]].bActive == 1 && !IsDamaged(slots[k]);
    for (size_t j = k; j-- > 0;) undone = RestoreSlot(slots[j]) && undone;
    if (undone) return false;
    // Neither way back: the deletion is finished instead, every slot freed once more.
    for (uint32_t i : slots)
      if (m_slots[i].bActive != 0 || IsDamaged(i)) FreeSlot(i);
    break;
  }
  bool all = true, none = true;
  for (uint32_t i : slots) {
    const bool freed = m_slots[i].bActive == 0 && !IsDamaged(i);
    all = all && freed;
    none = none && m_slots[i].bActive == 1 && !IsDamaged(i);
    if (!freed) continue;
    if (indices != nullptr && count < m_hdr.nFingersPerUser) indices[count] = i;
    ++count;
  }
  if (count > m_hdr.nFingersPerUser) count = m_hdr.nFingersPerUser;
  if (all) return true;
  m_unsettled = !none;
  return false;
}

bool IDDirectory::DeleteIndex(uint32_t index) {
  m_unsettled = false;
  if (m_file == nullptr || index >= SlotCount()) return false;
  if (m_slots[index].bActive == 0 && !IsDamaged(index)) return true;
  if (FreeSlot(index)) return true;
  m_unsettled = m_slots[index].bActive != 1 || IsDamaged(index);
  return false;
}

bool IDDirectory::DeleteUserFinger(const char* userId, uint32_t finger, uint32_t& index) {
  m_unsettled = false;
  if (m_file == nullptr) return false;
  if (!GetIndexByUserIDFinID(userId, finger, index)) {
    index = SlotCount();  // not enrolled
    return true;
  }
  return DeleteIndex(index);
}

bool IDDirectory::FlushDirectory() {
  if (m_file != nullptr && m_files != nullptr) m_files->fflush(m_file);
  return true;
}

const IDDirectory::ActiveList& IDDirectory::GetActiveRecords() {
  m_active.clear();
  for (uint32_t i = 0; i < SlotCount(); ++i)
    if (m_slots[i].bActive != 0 && !IsDamaged(i)) m_active.emplace_back(i, &m_slots[i]);
  return m_active;
}

uint32_t IDDirectory::GetNumActiveRecords(uint32_t& distinct) const {
  std::vector<const char*> ids;
  uint32_t records = 0;
  for (uint32_t i = 0; i < SlotCount(); ++i) {
    if (m_slots[i].bActive == 0) continue;
    ++records;
    if (!IsDamaged(i)) ids.push_back(m_slots[i].szUserID);
  }
  distinct = 0;
  if (ids.empty()) return records;
  std::sort(ids.begin(), ids.end(), mystrcmp);
  distinct = uint32_t(std::unique(ids.begin(), ids.end(), mystrequal) - ids.begin());
  return records;
}

void IDDirectory::Display() const {
  std::printf("\n *** Header Info *");
  std::printf("\nm_DBHdr->nDirectoryVersion:\t%d", int(m_hdr.nDirectoryVersion));
  std::printf("\nm_DBHdr->nInstancesPerFinger:\t%d", int(m_hdr.nInstancesPerFinger));
  std::printf("\nm_DBHdr->nFingersPerUser:\t%d", int(m_hdr.nFingersPerUser));
  std::printf("\nm_DBHdr->nUsers:\t\t%d", int(m_hdr.nUsers));
}
