// The own back end's manager: one loaded group with its tables and 1:N engine members.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/identification/ILib1ToN.h"
#include "engine/identification/OpalOneToN.h"
#include "engine/identification/lib1ToN/IDMgrHelper.h"
#include "engine/runtime/QNMemoryBase.h"

// The candidate list size of each member over the loaded 1:N templates: member k holds
// min(remaining, perMember) of them and returns (n x word1 + 50) / 100 candidates, at least 2.
std::vector<uint32_t> IDCandidateListSizes(uint32_t templates, uint32_t perMember, uint32_t word1);

class IDMgr : public ILib1ToN, public QN::MemoryBase_1, public IDLoadedGroup {
 public:
  IDMgr(_K600_SENSOR_TYPE sensor, IFileService* files);
  ~IDMgr() override;
  IDMgr(const IDMgr&) = delete;
  IDMgr& operator=(const IDMgr&) = delete;

  static IDMgr* GetInstance() { return g_p12N; }
  // The loaded group's directory, or null; the helper runs the enrolment checks on it.
  const IDDirectory* GetDirectory() const { return m_pDirectory; }
  int32_t SetRootPath(const char* root);
  // The loaded group let go, its files closed: its root is no longer this process's.
  void UnloadGroup() {
    Unload();
    m_nReloadGroupID = -1;
  }
  // The record stripped to its first view and cut to at most maxSize bytes into out (which
  // holds maxSize bytes); the record is read within length.
  static bool Truncate378(uint32_t maxSize, const unsigned char* tpl, uint32_t length, unsigned char* out,
                          uint32_t& size);

  // Loads the group's directory and tables and fills the 1:N members; any failure leaves no
  // group loaded: 13 for a damaged group, 16 for a missing file, 21 for one that cannot be
  // read (or members that cannot be formed).
  int32_t SetGroupID(uint32_t group) override;
  int32_t GetCurrentlyLoadedGroupID(uint32_t& group) override;
  // 5 identified, 6 not, with up to word 7 candidates filled; the probe holds probeLength bytes.
  int32_t Identify(const unsigned char* probe, uint32_t probeLength, IDMatchCandidate* candidates,
                   uint32_t& count) override;
  // Every stage's candidates in three lists the caller frees with free().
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
  // Enrolment into the loaded group: stored as on the files path and enrolled into the
  // member serving the slot at once.
  int32_t EnrollTemplate(const unsigned char* templates, uint32_t instances, uint32_t finger, const char* userId,
                         bool flush);
  // Deletion from the loaded group: the freed slots are dropped from their members and their
  // table slots zeroed; 14 without a directory or, on a searched group, without members.
  int32_t DeleteUser(const char* userId);
  int32_t DeleteUserFinger(const char* userId, uint32_t finger);
  int32_t VerifyUser_MultiFinger(const char* userId, int32_t excluded, const unsigned char* probe,
                                 uint32_t probeLength, IDMatchCandidate* candidate);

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
  // Stores the record and sizes the members' candidate lists; 11 for word 7 = 0.
  int32_t SetSecurityParameters(IDSecurityParameters* p);
  int32_t GetSecurityParameters(IDSecurityParameters* p);
  int32_t SetConfigParameters(IDConfigParameters* p);
  int32_t GetConfigParameters(IDConfigParameters* p);

  // Test-only: members as a group load leaves them (the array from new[], owned from now on;
  // the members it replaces are destroyed).
  void AttachMembersForTest(IOpalOneToN** members, uint32_t count, uint32_t templates, uint32_t perMember);
  // Test-only: the loaded members and their list sizes.
  uint32_t GetMemberCountForTest() const { return m_nEngines; }
  IOpalOneToN* GetMemberForTest(uint32_t k) const { return k < m_nEngines ? m_ppOneToN[k] : nullptr; }
  uint32_t GetCandidateListSizeForTest(uint32_t k) const { return k < m_nEngines ? m_pCandidateListSizes[k] : 0; }
  uint32_t GetTemplatesPerMemberForTest() const { return m_nTemplatesPerEngine; }
  // Test-only: every directory lookup of a candidate fails.
  void SetLookupFailureForTest(bool fail) { m_bFailLookupForTest = fail; }

 private:
  int32_t DeleteLoaded(const char* userId, bool oneFinger, uint32_t finger);
  // The search member that holds directory slot p (E enrolment templates a finger); null when
  // there is none.
  IOpalOneToN* MemberOf(uint32_t p, uint32_t E) const;
  // Everything of the loaded group released; no group loaded.
  void Unload();
  struct FinalResult {
    std::vector<uint32_t> records;  // candidate records, in gallery order
    uint32_t instances = 0;         // gallery templates a record
    std::vector<int32_t> scores, allScores;
    std::vector<uint32_t> positions, allPositions;
  };
  // The members' lists ranked best first (directory indices), cut to one above word 2.
  int32_t GatherCandidates(const unsigned char* probe, uint32_t probeLength, std::vector<uint32_t>& ranked,
                           std::vector<int32_t>& scores) const;
  int32_t FinalStage(const unsigned char* probe, const std::vector<uint32_t>& ranked, bool internal,
                     FinalResult& out) const;
  bool LookupCandidate(uint32_t index, IDMatchCandidate& c) const;
  // The answer for a record the search found: found when the probe's calibrated 1:1 score
  // against its stored instances clears the own back end's calibrated floor, else not found;
  // 21 when the record cannot be read, or the calibrated matcher's error.
  int32_t ConfirmRecord(const unsigned char* probe, uint32_t probeLength, uint32_t index) const;
  void Notify(uint32_t step, uint32_t percent) const;

  _K600_SENSOR_TYPE m_SensorType;
  char m_strPath[kIDPathSize];
  IDDirectory* m_pDirectory = nullptr;
  ID378Table* m_p378Table = nullptr;
  ID1ToNTable* m_p1ToNTable = nullptr;
  IOpalOneToN** m_ppOneToN = nullptr;
  IFileService* m_pFileService;
  IDSecurityParameters m_SecurityParameters;
  IDParameters m_IDParameters;
  IDConfigParameters m_ConfigParameters;
  uint32_t m_nTemplatesPerEngine = 0;
  uint32_t m_n1ToNTemplates = 0;
  uint32_t* m_pCandidateListSizes = nullptr;
  uint32_t m_nEngines = 0;
  bool m_bFailLookupForTest = false;
};
