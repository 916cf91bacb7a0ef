// The matcher back end's manager: one loaded group as an in-memory gallery of proprietary
// user records.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/identification/ILib1ToN.h"
#include "engine/identification/lib1ToN/TarnicIDMgrHelper.h"
#include "engine/runtime/QNMemoryBase.h"

class TarnicIDMgr : public ILib1ToN, public QN::MemoryBase_1, public IDLoadedGroup {
 public:
  TarnicIDMgr(_K600_SENSOR_TYPE sensor, IFileService* files);
  ~TarnicIDMgr() override;
  TarnicIDMgr(const TarnicIDMgr&) = delete;
  TarnicIDMgr& operator=(const TarnicIDMgr&) = delete;

  static TarnicIDMgr* GetInstance() { return g_p12NTarnic; }
  // The loaded group's directory, or null; the helper runs the enrolment checks on it.
  const IDDirectory* GetDirectory() const { return m_pDirectory; }
  int32_t SetRootPath(const char* root);
  // The loaded group let go, its files closed: its root is no longer this process's.
  void UnloadGroup() {
    Unload();
    m_nReloadGroupID = -1;
  }

  // An ANSI-378 record of `length` bytes as a new one-view user record at 500 dpi, freed with
  // free(): 22 for no record, 11 when it is not an ANSI-378 record or the matcher refuses it
  // (a record without the matcher's vendor block among them), 21 when the matcher does not end
  // cleanly.
  static int32_t ANSI378ToProp(const unsigned char* ansi, uint32_t length, unsigned char*& record, uint32_t& size);

  // Copies the group's active records into the gallery; any failure leaves no group loaded:
  // 13 for a damaged group, 21 for a file that cannot be read, else 16.
  int32_t SetGroupID(uint32_t group) override;
  int32_t GetCurrentlyLoadedGroupID(uint32_t& group) override;
  int32_t Identify(const unsigned char* probe, uint32_t probeLength, IDMatchCandidate* candidates,
                   uint32_t& count) override;
  int32_t IdentifyInternal(const unsigned char* probe, uint32_t probeLength, IDMatchCandidate** first,
                           IDMatchCandidate** second, IDMatchCandidate** third, uint32_t& firstCount,
                           uint32_t& secondCount, uint32_t& thirdCount) override;
  // 14 without a directory, 18 for no enrolled record of that logical index.
  int32_t GetUserHeaderByLogicalIndex(int16_t index, char* userId, uint32_t& finger, uint32_t& instances) override;
  // 17 without a directory, else the number of enrolled records.
  int32_t GetTotalNumberOfRecords(uint32_t& count) override;
  // The loaded directory and tables flushed; always 0.
  int32_t Flush() override;

  // Verification on the loaded group: one finger, or every finger of the user with anyFinger
  // (finger then gets the verified one).
  int32_t VerifyUser(const char* userId, int32_t& finger, const unsigned char* probe, uint32_t probeLength,
                     int32_t& score, bool anyFinger);
  int32_t VerifyUser_MultiFinger(const char* userId, int32_t excluded, const unsigned char* probe,
                                 uint32_t probeLength, IDMatchCandidate* candidate);
  // Enrolment into the loaded group: the records stored and appended to the gallery at once.
  int32_t EnrollTemplate(const unsigned char* templates, uint32_t instances, uint32_t finger, const char* userId,
                         bool flush);
  // Deletion from the loaded group: the freed records leave the gallery at once and their table
  // slots are zeroed; 14 without a directory or record table.
  int32_t DeleteUser(const char* userId);
  int32_t DeleteUserFinger(const char* userId, uint32_t finger);

  // Record queries on the loaded group: 14 without its directory (or, for template output,
  // its table). Template output as the helper's.
  int32_t VerifyUserExists(const char* userId, uint32_t finger, bool anyFinger);
  int32_t GetUserByLogicalIndex(int16_t index, char* userId, int32_t& finger, uint32_t& instances,
                                unsigned char* templates);
  int32_t GetTemplatesByUser(const char* userId, uint32_t finger, uint32_t& instances, unsigned char* templates);
  int32_t GetDBMetrics(IDDBMetrics& metrics);
  int32_t GetDBFlags(uint32_t& flags);
  int32_t GetNumberOfInstancesPerUserRecord(uint32_t& instances, uint32_t& largest);

  int32_t SetIDParameters(_K600_SENSOR_TYPE sensor, IDParameters* p);
  int32_t GetIDParameters(IDParameters* p);
  // Stores only; 11 for word 7 = 0.
  int32_t SetSecurityParameters(IDSecurityParameters* p);
  int32_t GetSecurityParameters(IDSecurityParameters* p);
  int32_t SetConfigParameters(IDConfigParameters* p);
  int32_t GetConfigParameters(IDConfigParameters* p);

  // Test-only: the loaded gallery, entry a x n + i instance i of the a-th active record.
  uint32_t GetGalleryCountForTest() const { return m_nGalleryCount; }
  const unsigned char* GetGalleryEntryForTest(uint32_t k) const { return k < m_nGalleryCount ? m_ppGallery[k] : nullptr; }
  uint32_t GetRecordIndexForTest(uint32_t a) const { return m_pRecordIndices[a]; }

 private:
  void Unload();
  int32_t DeleteLoaded(const char* userId, bool oneFinger, uint32_t finger);
  // Drops the gallery entries of records no longer active, keeping the order of the rest;
  // answers their slots.
  std::vector<uint32_t> DropInactiveFromGallery();

  char m_strPath[kIDPathSize];
  _K600_SENSOR_TYPE m_SensorType;
  IDDirectory* m_pDirectory = nullptr;
  IDTarnicPropRecordTable* m_pRecordTable = nullptr;
  IFileService* m_pFileService;
  unsigned char** m_ppGallery = nullptr;  // 2440-byte records
  IDSecurityParameters m_SecurityParameters;
  IDParameters m_IDParameters;
  IDConfigParameters m_ConfigParameters;
  uint32_t m_nTemplateCapacity = 0;
  uint32_t m_nGalleryCount = 0;
  uint32_t* m_pRecordIndices = nullptr;
  uint32_t m_nGallerySlots = 0;  // entries of the gallery array
};
