// Loading a group of the matcher back end for search: a copy of every active record's
// instances in an in-memory gallery, in record order.
#include <cstring>
#include <new>

#include "engine/identification/lib1ToN/TarnicIDMgr.h"

void TarnicIDMgr::Unload() {
  delete m_pRecordTable;
  m_pRecordTable = nullptr;
  delete m_pDirectory;
  m_pDirectory = nullptr;
  if (m_ppGallery != nullptr)
    for (uint32_t k = 0; k < m_nGallerySlots; ++k) delete[] m_ppGallery[k];
  delete[] m_ppGallery;
  m_ppGallery = nullptr;
  delete[] m_pRecordIndices;
  m_pRecordIndices = nullptr;
  m_nGallerySlots = 0;
  m_nGalleryCount = 0;
  m_nTemplateCapacity = 0;
  m_nLoadedGroupID = -1;
}

int32_t TarnicIDMgr::SetGroupID(uint32_t group) {
  // A load asked for replaces one that was waiting for the disk.
  Unload();
  m_nReloadGroupID = -1;
  m_bLoadUnread = false;
  if (IDStale()) return ID_FILE;
  IDGroupFiles files;
  // A damaged group is refused as damaged (13) before the gallery is sized from it: its counts
  // have been held against the group directory and the table's length. A file that cannot be
  // read is the disk's failure (21), not a missing group.
  const int32_t opened = TarnicIDMgrHelper::OpenGroupFiles(group, kIDTableTarnic, files);
  if (opened != ID_OK) return LoadFailed(opened);
  IDDirectory& directory = *files.directory;
  // Records whose stored bytes fail their checks stay out of the gallery.
  const int32_t checked = TarnicIDMgrHelper::CheckRecordsAtLoad(directory, {files.tableTarnic.get()});
  if (checked != ID_OK) return LoadFailed(checked);
  const uint64_t capacity = directory.GetTotalNumEnrollTemplates();
  const uint64_t slots = directory.GetTotalNumTemplates();
  const uint32_t n = directory.GetNumInstancesPerFinger();
  const IDDirectory::ActiveList active = directory.GetActiveRecords();
  const uint64_t galleryCount = uint64_t(active.size()) * n;
  if (capacity > UINT32_MAX || slots > UINT32_MAX) return ID_DB_DOESNT_EXIST;

  m_ppGallery = new (std::nothrow) unsigned char*[slots > 0 ? slots : 1]();
  m_pRecordIndices = new (std::nothrow) uint32_t[directory.GetTotalNumFingers() > 0 ? directory.GetTotalNumFingers() : 1];
  if (m_ppGallery == nullptr || m_pRecordIndices == nullptr) {
    Unload();
    return ID_DB_DOESNT_EXIST;
  }
  m_nGallerySlots = uint32_t(slots);
  for (size_t a = 0; a < active.size(); ++a) m_pRecordIndices[a] = active[a].first;
  m_nTemplateCapacity = uint32_t(capacity);
  m_pDirectory = files.directory.release();
  m_pRecordTable = files.tableTarnic.release();
  if ((m_pDirectory->GetFlags() & kIDFlagVerifyOnly) != 0) {
    m_nLoadedGroupID = int32_t(group);
    return ID_OK;
  }
  constexpr size_t kRecord = IDTarnicPropRecordTable::kSlotSize;
  for (size_t a = 0; a < active.size(); ++a) {
    const uint32_t index = active[a].first;
    const std::unique_ptr<IDTarnicPropRecordSet> set = m_pRecordTable->GetTemplatesByIndex(&index, 1);
    const std::vector<unsigned char>* record = set != nullptr && set->GetCandidateCount() == 1 ? &set->GetCandidate(0) : nullptr;
    // Every read and every copy is checked: a partial gallery is never left loaded. A record
    // that cannot be read is the disk's failure.
    if (record == nullptr || record->size() < kRecord * n) {
      Unload();
      return LoadFailed(record == nullptr ? ID_INTERNAL : ID_DB_DOESNT_EXIST);
    }
    for (uint32_t i = 0; i < n; ++i) {
      unsigned char*& entry = m_ppGallery[a * n + i];
      entry = new (std::nothrow) unsigned char[kRecord];
      if (entry == nullptr) {
        Unload();
        return ID_DB_DOESNT_EXIST;
      }
      std::memcpy(entry, record->data() + kRecord * i, kRecord);
    }
  }
  m_nGalleryCount = uint32_t(galleryCount);
  m_nLoadedGroupID = int32_t(group);
  return ID_OK;
}
