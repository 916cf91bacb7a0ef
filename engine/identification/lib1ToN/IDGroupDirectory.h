// The group directory "GroupDir.bin": an 8-byte header and one 36-byte entry per group, free
// entries left where groups were deleted.
//
// Readers take every active entry that lies wholly inside the file, and writers store their
// number as the count, so a count left stale by a kill hides no group. A new entry goes out
// free, then its active byte alone, then the count; a deletion clears the active byte alone,
// then writes the count. So a kill leaves at most part of a free entry behind the last whole
// one: bytes behind the last whole entry are never read, whatever they hold, and the next
// entry appended goes over them. A whole entry that holds what a writer never leaves (an
// active byte other than 0 or 1, reserved bytes set, a header copy the database never writes,
// such as another file's bytes) is damage, and every operation on the file fails. The group
// folders tell the rest: the root's opening lists a whole group folder its directory does not
// list (IDMgrHelper).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/identification/lib1ToN/IDFileRecords.h"
#include "engine/identification/lib1ToN/IDTypes.h"
#include "engine/runtime/QNMemoryBase.h"

struct IDGroupRecord {
  uint32_t nGroupID;
  IDDirectoryHdr hdr;
  bool bRecordsChecked = false;
};
typedef std::vector<IDGroupRecord> IDGroupList;

class IDGroupDirectory : public QN::MemoryBase_1 {
 public:
  explicit IDGroupDirectory(IFileService* files);
  ~IDGroupDirectory();
  IDGroupDirectory(const IDGroupDirectory&) = delete;
  IDGroupDirectory& operator=(const IDGroupDirectory&) = delete;

  // Takes over the open file; closed by the destructor.
  bool Init(FILE* file, bool matcherSide);
  bool InitNew(IDGroupDirHdr& hdr);

  // recordsChecked marks a group that keeps "RecordCheck.bin".
  bool AddGroup(uint32_t groupId, const IDDirectoryHdr& hdr, bool recordsChecked = false);
  bool DeleteGroup(uint32_t groupId);

  // -1 unless the file reads as a version-1 group directory.
  bool GetNumActiveGroups(int32_t& count);
  bool GetGroupDirHdr(IDGroupDirHdr& hdr);
  // The entry index counts free entries too.
  bool GetGroupIDDirHdr(uint32_t groupId, uint32_t& entryIndex, IDDirectoryHdr& hdr);
  // The groups listed; valid until the next call; null when the file cannot be read.
  const IDGroupList* GetActiveGroups();
  // Appends the groups listed to the caller's list.
  bool SyncCopyOfGroupDir(IDGroupList& list);
  void ClearGroupIDDirHdrRecords() { m_groups.clear(); }
  // Which back end's file service measures the file; both measure alike.
  bool IsMatcherSide() const { return m_matcherSide; }

 private:
  struct Image {
    std::vector<unsigned char> bytes;
    std::vector<uint32_t> active;  // entry indices of the active entries, wholly inside the file
    uint32_t entries = 0;          // whole entries in the file
  };
  // Measures the file, reads it whole and checks it as the header comment says.
  bool ReadImage(Image& image);
  bool WriteAt(uint64_t offset, const void* data, size_t size);
  bool WriteCount(uint32_t count);

  IFileService* m_files;
  FILE* m_file = nullptr;
  bool m_matcherSide = false;
  IDGroupList m_groups;
};
