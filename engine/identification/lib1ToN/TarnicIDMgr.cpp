#include "engine/identification/lib1ToN/TarnicIDMgr.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/identification/lib1ToN/IDDefaultParams.h"
#include "engine/imgmath/QFXTimingLog.h"
#include "engine/matcher/TarnicV2.h"

TarnicIDMgr* g_p12NTarnic = nullptr;

TarnicIDMgr::TarnicIDMgr(_K600_SENSOR_TYPE sensor, IFileService* files) : m_SensorType(sensor), m_pFileService(files) {
  std::memset(m_strPath, 0, sizeof m_strPath);
  // The manager's file service replaces the helper's.
  TarnicIDMgrHelper::SetFileService(sensor, files);
  m_IDParameters = TarnicIDMgrHelper::g_IDParameters;
  m_SecurityParameters = TarnicIDMgrHelper::g_SecurityParameters;
  m_ConfigParameters = TarnicIDMgrHelper::g_ConfigParameters;
}

TarnicIDMgr::~TarnicIDMgr() { Unload(); }

int32_t TarnicIDMgr::SetRootPath(const char* root) { return TarnicIDMgrHelper::SetRootFolder(root); }

int32_t TarnicIDMgr::GetCurrentlyLoadedGroupID(uint32_t& group) {
  if (IDStale()) return ID_FILE;
  return LoadedGroupID(group);
}

namespace {

// One pointer, so the timing log keeps one site per line.
const char* const kTimingSource = "XPlat/QFXINT16/Packages/lib1ToN/src/TarnicIDMgr";

void Notify(uint32_t step, uint32_t percent) {
  void* payload = nullptr;
  if (IIDEventNotify* n = TarnicIDMgrHelper::GetNotifier(payload)) n->NotifyStatus(step, percent, payload);
}

void Stage(int line, const char* stage, uint64_t us) {
  LogTime(kTimingSource, line, "Identify", stage, "", int64_t(us));
}

}  // namespace

int32_t TarnicIDMgr::Identify(const unsigned char* probe, uint32_t probeLength, IDMatchCandidate* candidates,
                              uint32_t& count) {
  if (IDStale()) return ID_FILE;
  count = 0;
  Stopwatch clock;
  if (candidates != nullptr)
    for (uint32_t k = 0; k < m_SecurityParameters.nWords[7]; ++k) IDEmptyCandidate(candidates[k]);
  if (m_pDirectory == nullptr) return ID_DB_NOT_LOADED;
  if ((m_pDirectory->GetFlags() & kIDFlagVerifyOnly) != 0) return ID_NO_SEARCH;
  if (probe == nullptr || candidates == nullptr) return ID_PARAMETER;
  int32_t minutiae = 0;
  const int32_t checked = TarnicIDMgrHelper::CheckTemplate(probe, minutiae, probeLength);
  if (checked != ID_OK) return checked;
  Stage(835, "CheckTemplate", clock.interval());
  if (minutiae == 0) return ID_USER_NOT_FOUND;
  // An empty gallery has no record index to map a position through.
  const uint32_t n = m_pDirectory->GetNumInstancesPerFinger();
  const uint32_t G = m_nGalleryCount;
  if (G == 0 || n == 0) return ID_INTERNAL;
  Notify(1, 2);
  Notify(2, 10);

  unsigned char* record = nullptr;
  uint32_t recordSize = 0;
  const int32_t converted = ANSI378ToProp(probe, probeLength, record, recordSize);
  if (converted != ID_OK) return converted;
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(record, &std::free);
  Stage(860, "ANSI378ToProp", clock.interval());
  Notify(3, 40);
  Stage(885, "NumTemplates", clock.interval());
  Notify(4, 50);

  // Every gallery entry is a full stored slot.
  const std::vector<uint32_t> lengths(G, IDTarnicPropRecordTable::kSlotSize);
  int position = -1, score = 0;
  Stopwatch search;
  const int found = TarnicV2_SearchRecord(5, record, recordSize, m_ppGallery, lengths.data(), int(G), int(n),
                                          &position, &score);
  const uint64_t searched = search.interval();
  // A probe that scores nothing against every record comes back as position -1: that is a
  // probe not identified, not a failed search.
  const bool none = found == 1 && position == -1;
  if (found != 1) {
    // A probe the matcher cannot score, as without a score family, is refused as verification
    // refuses it (11); any other failed search is the search's (21).
    if (TarnicIDMgrHelper::CheckRecordBounds(probe, probeLength) != ID_OK) return ID_PARAMETER;
    int calibrated = 0, raw = 0;
    const uint32_t stated = uint32_t(TarnicIDMgrHelper::StatedLength(probe, probeLength));
    return TarnicV2_Match(probe, stated, probe, stated, &calibrated, &raw) == 1 ? int32_t(ID_INTERNAL)
                                                                               : int32_t(ID_PARAMETER);
  }
  if (!none && (position < 0 || uint32_t(position) >= G)) return ID_INTERNAL;
  Stage(893, "TarnicV2_SearchRecord", searched);
  clock.interval();
  Notify(5, 90);
  if (none) return ID_USER_NOT_FOUND;

  char user[sizeof candidates[0].szUserID] = {};
  uint32_t finger = 0;
  if (!m_pDirectory->GetUserIDFinIDByIndex(m_pRecordIndices[uint32_t(position) / n], user, finger))
    return ID_INTERNAL;
  std::memcpy(candidates[0].szUserID, user, sizeof user);
  candidates[0].szUserID[sizeof user - 1] = 0;
  candidates[0].nFinger = int32_t(finger);
  candidates[0].nScore = score;
  count = 1;
  if (int64_t(score) <= int64_t(m_SecurityParameters.nWords[8])) return ID_USER_NOT_FOUND;
  // The search's calibrated scores rate strangers above every level's threshold on the Quenby
  // lines: the candidate is found only when its own instances verify the probe, as a
  // verification of that user would.
  const uint32_t first = uint32_t(position) / n * n;
  int32_t verified = 0;
  const int32_t checked1To1 = TarnicIDMgrHelper::BestStoredScore(probe, probeLength, m_ppGallery + first,
                                                                 lengths.data() + first, n, verified);
  if (checked1To1 != ID_OK) return checked1To1;
  if (verified <= IDDefaultParams::MatcherMatchThreshold(m_SecurityParameters)) return ID_USER_NOT_FOUND;
  Stage(914, "GetUserIDFinID", clock.interval());
  Notify(6, 100);
  return ID_USER_FOUND;
}

int32_t TarnicIDMgr::IdentifyInternal(const unsigned char*, uint32_t, IDMatchCandidate**, IDMatchCandidate**,
                                      IDMatchCandidate**, uint32_t&, uint32_t&, uint32_t&) {
  if (IDStale()) return ID_FILE;
  // The diagnostic identification exists on the own back end only.
  return ID_OK;
}

int32_t TarnicIDMgr::SetIDParameters(_K600_SENSOR_TYPE sensor, IDParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  m_IDParameters = *p;
  IDSecurityParameters security = IDDefaultParams::GetSecurityParameters(sensor, TarnicIDMgrHelper::kByFamily, p->nWords[0]);
  return SetSecurityParameters(&security);
}

int32_t TarnicIDMgr::GetIDParameters(IDParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  *p = m_IDParameters;
  return ID_OK;
}

int32_t TarnicIDMgr::SetSecurityParameters(IDSecurityParameters* p) {
  // Word 7 is the number of candidates an identification returns: none is no search.
  if (p == nullptr || p->nWords[7] == 0) return ID_PARAMETER;
  m_SecurityParameters = *p;
  return ID_OK;
}

int32_t TarnicIDMgr::GetSecurityParameters(IDSecurityParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  *p = m_SecurityParameters;
  return ID_OK;
}

int32_t TarnicIDMgr::SetConfigParameters(IDConfigParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  // A member's capacity changes only at the next group load.
  m_ConfigParameters = *p;
  return ID_OK;
}

int32_t TarnicIDMgr::GetConfigParameters(IDConfigParameters* p) {
  if (p == nullptr) return ID_PARAMETER;
  *p = m_ConfigParameters;
  return ID_OK;
}
