// A group's user directory "Dir.bin": its header and one fixed slot per user-finger record,
// held in memory and written back slot by slot through the file service. A record's slot
// number is also the index of its templates in the group's tables.
//
// Each change reaches the file so that a kill at any point leaves it whole: a slot is written
// while still free and its active byte is set alone afterwards; deletions write the active
// byte alone. With the group's record checks, every slot's value (free slots' too) is written
// before the slot and names the form it is meant to have, in use or free; the slot is read as
// that form whatever its active byte holds, so neither a kill between the two nor a changed
// active byte drops a user or brings a deleted one back.
//
// A value torn between the slot's two forms (each of its bytes one form's or the other's, as a
// short write over the other leaves it) is read as the form the active byte gives: the slot's
// own bytes give both forms, so it is whole, and the change cut short is taken as made or not
// by its last byte on disk. The next change of the slot writes its value whole again.
//
// A slot in use that cannot be what the database wrote (without the group's record checks, an
// active byte other than 0 or 1; with them, bytes that give neither form's value) is damaged:
// it stays in use, so nothing is enrolled over it, and counts as a record, but no lookup finds
// it and no listing names its user. Loading marks records damaged too when their templates
// fail their checks.
//
// A change answers what the disk holds: when a write fails and taking it back fails too, the
// slots it touched are read again and held as the next open would read them. true means the
// change is on disk whatever failed; false that it is not, or, when LastChangeUnsettled(),
// that the slots stand neither as before nor as asked (some fingers each way, or a slot read
// back damaged or not at all).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "engine/identification/lib1ToN/IDFileRecords.h"
#include "engine/identification/lib1ToN/IDRecordChecks.h"
#include "engine/identification/lib1ToN/IDTypes.h"
#include "engine/runtime/QNMemoryBase.h"

// Ordering and equality of user ids, for counting distinct users.
bool mystrcmp(const char* a, const char* b);
bool mystrequal(const char* a, const char* b);

class IDDirectory : public QN::MemoryBase_1 {
 public:
  // (physical index, the slot)
  typedef std::vector<std::pair<uint32_t, const IDUserIDHdr*>> ActiveList;

  explicit IDDirectory(IFileService* files);
  ~IDDirectory();
  IDDirectory(const IDDirectory&) = delete;
  IDDirectory& operator=(const IDDirectory&) = delete;

  // A fresh image with every slot free; no file is attached.
  bool InitNew(uint32_t instances, uint32_t fingersPerUser, uint32_t users, uint32_t flags);
  // The image for writing to a new file: valid until the next call or destruction.
  bool WriteDirectory(const unsigned char*& buffer, uint64_t& size);
  bool ReadDirectory() { return true; }
  // Takes over the open file (closed by the destructor, also when this fails) and reads the
  // image, which must be a valid header (idfile::IsValidHeader) and exactly its slots.
  bool Init(FILE* file, const unsigned char* image, uint64_t size);
  // The group's record checks, over the image Init read: every slot in use whose bytes do not
  // give their value is damaged. From then on every slot change writes its value first, and
  // the tables check their records through Checks().
  void AttachChecks(std::unique_ptr<IDRecordChecks> checks, const unsigned char* image);
  IDRecordChecks* Checks() const { return m_checks.get(); }
  bool IsDamaged(uint32_t index) const { return index < m_damaged.size() && m_damaged[index] != 0; }
  // A slot in use whose records failed their checks.
  void MarkDamaged(uint32_t index);
  uint32_t GetNumDamagedRecords() const;

  uint32_t GetNumInstancesPerFinger() const { return m_hdr.nInstancesPerFinger; }
  uint32_t GetNumFingersPerUser() const { return m_hdr.nFingersPerUser; }
  uint32_t GetNumUsers() const { return m_hdr.nUsers; }
  uint32_t GetFlags() const { return m_hdr.nFlags; }
  uint32_t GetMaxSize378Template() const { return m_hdr.nMaxSize378Template; }
  uint32_t GetMaxSize12NTemplate() const { return m_hdr.nMaxSize12NTemplate; }
  uint32_t GetTotalNumFingers() const { return SlotCount(); }
  uint64_t GetTotalNumTemplates() const { return uint64_t(SlotCount()) * m_hdr.nInstancesPerFinger; }
  bool DoGeneralize() const { return (m_hdr.nFlags & kIDFlagGeneralize) != 0 && m_hdr.nInstancesPerFinger > 1; }
  uint32_t GetNumEnrollsPerFinger() const { return idfile::EnrollsPerFinger(m_hdr); }
  uint64_t GetTotalNumEnrollTemplates() const { return uint64_t(SlotCount()) * GetNumEnrollsPerFinger(); }

  // userId receives 32 bytes.
  bool GetUserIDFinIDByIndex(uint32_t index, char* userId, uint32_t& finger) const;
  // The logical index counts the slots in use, in physical order, from 0. A damaged slot is
  // found with an empty id and finger 0; the caller asks IsDamaged(physical).
  bool GetUserByLogicalIndex(int16_t logical, uint32_t& physical, char* userId, uint32_t& finger,
                             uint32_t& instances) const;
  // The index is the slot count unless an active slot holds that user and finger.
  bool GetIndexByUserIDFinID(const char* userId, uint32_t finger, uint32_t& index) const;
  // indices has room for GetNumFingersPerUser() entries; no more are written.
  bool GetIndicesOfUser(const char* userId, uint32_t* indices, uint32_t& count) const;
  // The slot the next EnrollFinger takes, writing nothing.
  bool FindFreeSlot(uint32_t& index) const;

  bool EnrollFinger(const char* userId, uint32_t finger, uint32_t& index);
  // indices has room for GetNumFingersPerUser() entries and gets the slots freed. All of the
  // user's slots are freed, or none: a slot that cannot be freed takes back those freed before
  // it. Only when they cannot be taken back either are all of them freed again; what still
  // fails is read back and unsettled.
  bool DeleteUser(const char* userId, uint32_t* indices, uint32_t& count);
  bool DeleteIndex(uint32_t index);
  bool DeleteUserFinger(const char* userId, uint32_t finger, uint32_t& index);
  bool FlushDirectory();
  // Whether the last change that answered false left its slots neither as before nor as asked.
  bool LastChangeUnsettled() const { return m_unsettled; }

  // Every slot in use that is not damaged, in physical order; valid until the next call.
  const ActiveList& GetActiveRecords();
  // The number of slots in use (damaged ones too), and of distinct user ids among those that
  // are not damaged.
  uint32_t GetNumActiveRecords(uint32_t& distinct) const;
  void Display() const;

 private:
  uint32_t SlotCount() const { return static_cast<uint32_t>(m_slots.size()); }
  static uint64_t SlotOffset(uint32_t index) { return kIDDirectoryHdrSize + uint64_t(kIDUserIDHdrSize) * index; }
  // Seek, one write of the whole buffer, sync.
  bool WriteAt(uint64_t offset, const void* data, size_t size);
  bool WriteActiveByte(uint32_t index, uint8_t value);
  // The slot's check value for the slot as it is to stand on disk; true without checks.
  bool StoreCheck(const IDUserIDHdr& slot, uint32_t index);
  // The slot in use freed: its free value, then its active byte. On failure it is taken back;
  // when that fails too the slot is read back. true when it is free.
  bool FreeSlot(uint32_t index);
  // A slot freed by this object in use again: its value in use, then its active byte, else
  // read back. true when it is in use.
  bool RestoreSlot(uint32_t index);
  void MoveCursorBack(uint32_t index);

  enum class Form { kFree, kInUse, kDamaged };
  // The form the slot's bytes on disk stand in, with its check value when there are checks.
  Form FormOf(const unsigned char* bytes, uint32_t index) const;
  // The slot and its check value read again from the files and held as they read: false (the
  // slot then held damaged) when they cannot be read.
  bool Reread(uint32_t index);

  IFileService* m_files;
  FILE* m_file = nullptr;
  IDDirectoryHdr m_hdr{};
  std::vector<IDUserIDHdr> m_slots;
  std::vector<uint8_t> m_damaged;  // one a slot
  std::vector<uint8_t> m_diskActive;  // each slot's active byte as last written or read
  bool m_unsettled = false;
  std::unique_ptr<IDRecordChecks> m_checks;
  uint32_t m_cursor = 0;
  ActiveList m_active;
  std::vector<unsigned char> m_image;  // handed out by WriteDirectory
};
