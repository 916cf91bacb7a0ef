/*
 * Carries out the fingerprint database operations on a one-to-many engine and turns its statuses
 * into the codes the host understands. Initialize has to run first, since it makes the engine and
 * gives it its file service, root path, notifier and parameters. Operations that take a message
 * check its payload and finish through EndOperation, which publishes the status and returns the
 * application to idle; the others answer their caller directly with a GEN code. The loaded flag
 * follows the group held by the engine, and the status is shared between threads under its own
 * lock.
 */
#include "engine/core/IdentificationMgr.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/QuintorOneToN.h"
#include "engine/core/SensorInstance.h"
#include "engine/core/TAdapter.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/FileServiceWin32.h"
#include "engine/runtime/QNThread.h"
#include "engine/runtime/usb_ids.h"

namespace {

// Null in one of these means normal behaviour. They are atomic because they may be set on one
// thread and read on another.
std::atomic<void (*)()> g_InitializeHook{nullptr};
std::atomic<IQuintorOneToN* (*)()> g_OneToNFactory{nullptr};
std::atomic<void (*)(const _K600_OP_STATUS&)> g_StatusHook{nullptr};

// The pointer is loaded once and then tested and called, so a reset in between cannot lead to a
// null call. Callers hold the status lock, so a hook that asks for the system status would block
// itself.
void ReportToHook(const _K600_OP_STATUS& status) {
  if (void (*hook)(const _K600_OP_STATUS&) = g_StatusHook.load()) hook(status);
}

// The most templates an identify database may hold, counted as users times fingers times
// instances. It applies on top of the configured limit on user fingers.
constexpr uint32_t kSecondLimit = 150000;
// The fewest minutiae accepted in an enrolled template: 8 passes, 7 is refused.
constexpr uint32_t kMinMinutiae = 8;
// These four belong to the same set of numbers as the results of MarshalError, because both end up
// in the parameter field of the status.
constexpr uint32_t ERROR_ID_DB_TOO_LARGE = 16;
constexpr uint32_t ERROR_ID_PARAMETER = 22;
constexpr uint32_t ERROR_ID_DB_DOESNT_EXIST = 27;
constexpr uint32_t ERROR_ID_INTERNAL = 32;

// A user id from the database, kept within its 32 bytes.
void Terminate(char (&id)[32]) { id[31] = 0; }

// The line whose product id this is; the four lines' product ids are distinct.
const SensorLine* LineOfProductId(uint16_t productId) {
  struct Entry {
    uint16_t productId;
    SensorType sensor;
  };
  static constexpr Entry kLines[] = {
      {usb_ids::kQuenbyProductId, SensorType::Quenby},
      {usb_ids::kTellisProductId, SensorType::Tellis},
      {usb_ids::kQuenbySAProductId, SensorType::QuenbySA},
      {usb_ids::kTellisSAProductId, SensorType::TellisSA},
  };
  for (const Entry& e : kLines)
    if (e.productId == productId) return FindSensorLine(e.sensor);
  // An id outside the table gives null, which SensorTypeFor turns into None.
  return nullptr;
}

}  // namespace

// Works in two steps: the product id finds the sensor line, then the hardware revision settles the
// type within that line.
_K600_SENSOR_TYPE IdentificationMgr::SensorTypeFor(uint16_t productId, uint16_t hardwareRev) {
  const SensorLine* line = LineOfProductId(productId);
  return line != nullptr ? K600SensorType(*line, hardwareRev) : _K600_SENSOR_TYPE::None;
}

// The listener is this object itself, so progress from the engine comes back to its own
// NotifyStatus. The engine and file service are not made here but in Initialize. Without a
// configuration the sensor type stays None.
IdentificationMgr::IdentificationMgr(Configuration* configuration, IXServiceProvider* provider)
    : m_SensorType(_K600_SENSOR_TYPE::None),
      m_pListener(this),
      m_pDataMgr(SensorInstance::GetInstance()->GetDataMgr()),
      m_pServiceProvider(provider),
      m_pConfiguration(configuration) {
  if (configuration != nullptr) {
    const _K600_INTERFACE_CONFIGURATION_TYPE* k = configuration->GetInterfaceConfiguration();
    m_SensorType = SensorTypeFor(k->Product_Id, k->Hardware_Rev);
  }
}

IdentificationMgr::~IdentificationMgr() {
  // The engine is released before the file service, because it was given a pointer to that
  // service. An object that was never initialized has no engine, and this block is skipped.
  if (m_pOneToN != nullptr) {
    m_pOneToN->ReleaseMemForStaticFuncs();
    m_pOneToN->Destroy();
  }
  m_bLoaded = false;
  delete m_pOneToN;
  delete m_pFileService;
}

void IdentificationMgr::SetInitializeHookForTest(void (*hook)()) { g_InitializeHook.store(hook); }
// Takes effect only if it is set before the first Initialize, which keeps the engine it already
// has. The destructor deletes the engine, so the factory must return one made with new.
void IdentificationMgr::SetOneToNFactoryForTest(IQuintorOneToN* (*factory)()) {
  g_OneToNFactory.store(factory);
}
void IdentificationMgr::SetStatusHookForTest(void (*hook)(const _K600_OP_STATUS&)) {
  g_StatusHook.store(hook);
}

// Gives 0 when everything is set up and 11 for any step that fails, without saying which. What was
// made before a failure stays in place for a later call or the destructor.
int IdentificationMgr::Initialize() {
  if (void (*hook)() = g_InitializeHook.load()) hook();
  // A second call reuses what the first made, so nothing leaks.
  if (m_pFileService == nullptr) m_pFileService = new FileServiceWin32;
  if (m_pOneToN == nullptr) {
    IQuintorOneToN* (*factory)() = g_OneToNFactory.load();
    m_pOneToN = factory != nullptr ? factory() : new QuintorOneToN;
  }
  // Mainly for a factory that returns null, since plain new throws instead.
  if (m_pFileService == nullptr || m_pOneToN == nullptr) return 11;
  if (m_pOneToN->SetFileService(m_SensorType, m_pFileService) != ID_OK) return 11;
  const std::string folder = m_pConfiguration != nullptr ? m_pConfiguration->GetIDDBDirectory() : "";
  // Setting the root again unloads the database's group: the engine lets it go too.
  if (m_bLoaded.exchange(false)) m_pOneToN->Destroy();
  if (m_pOneToN->SetRootPath(folder.c_str()) != ID_OK) return 11;
  // From here on the engine can report progress to this object.
  if (m_pOneToN->SetNotifier(this, m_pListener) != ID_OK) return 11;
  // Without a configuration the limits and the config value keep what they already hold.
  if (m_pConfiguration != nullptr) {
    m_nIDConfigValue = m_pConfiguration->GetIDConfigValue();
    m_nIdentifyLimit = m_pConfiguration->GetMaxUserFingersPerIdentifyDB();
    m_nVerifyLimit = m_pConfiguration->GetMaxTemplatesPerVerifyDB();
  }
  IDConfigParameters config{{m_nIDConfigValue, 0, 0, 0}};
  if (m_pOneToN->SetConfigParameters(&config) != ID_OK) return 11;
  // All zeros unless a configuration supplies values. They go through SetIDParameters, so startup
  // and a later change by the host take the same path.
  _JZ50_ID_PARAMETERS parameters{};
  if (m_pConfiguration != nullptr) parameters = *m_pConfiguration->GetIDParameters();
  if (SetIDParameters(&parameters) != GEN_OK) return 11;
  return 0;
}

// ---- translation

uint32_t IdentificationMgr::MarshalError(int32_t status) {
  // Indexed by the engine's status, so the position of each entry matters: status 1 gives 16,
  // status 4 gives 36 and status 23 gives 2. A new engine status needs an entry at its own index
  // and a larger bound in the test below.
  static constexpr uint32_t kTable[28] = {0,  16, 17, 18, 36, 34, 35, 19, 37, 20, 21, 22, 23, 24,
                                          25, 26, 27, 28, 29, 30, 31, 32, 33, 2,  38, 32, 32, 40};
  // An unknown status is a failure, never STATUS_OK.
  if (status < 0 || status >= 28) return ERROR_ID_INTERNAL;
  return kTable[status];
}

// The counterpart of MarshalError for operations that answer at once. Match and no match both
// become GEN_OK because the operation itself worked, so the verdict cannot be read from this code.
// Statuses without a case become an internal error.
uint32_t IdentificationMgr::MarshalAtomicError(int32_t status) {
  switch (status) {
    case ID_OK: return GEN_OK;
    case ID_USER_EXISTS: return GEN_ERROR_USER_EXISTS;
    case ID_USER_FINGERS_FULL: return GEN_ERROR_DB_USER_FINGERS_FULL;
    case ID_USER_NOT_ENROLLED: return GEN_ERROR_USER_NOT_FOUND;
    case ID_MATCH: return GEN_OK;
    case ID_NO_MATCH: return GEN_OK;
    case ID_DB_FULL: return GEN_ERROR_DB_FULL;
    case ID_DB_DOESNT_EXIST: return GEN_ERROR_DB_DOESNOT_EXIST;
    case ID_RECORD_NOT_FOUND: return GEN_ERROR_RECORD_NOT_FOUND;
    case ID_ENROLLMENTS_DO_NOT_MATCH: return GEN_ERROR_ENROLLMENTS_DO_NOT_MATCH;
    case ID_USERS_FULL: return GEN_ERROR_DB_USERS_FULL;
    default: return GEN_ERROR_INTERNAL;
  }
}

// ---- long operations

void IdentificationMgr::EndOperation(uint32_t command, uint32_t mode, uint32_t code, uint32_t acq) {
  // A cancel that comes once the operation has ended is not taken by it.
  m_Cancel.Close();
  // The final true marks the end of the operation, which also returns the application to idle. An
  // operation that returned without coming through here would leave it busy.
  UpdateSystemStatus(command, mode, code, acq, true);
}

void IdentificationMgr::CreateDB(ThreadMessage* message) {
  _JZ50_DB_INIT_STRUCT d{};
  // The size is tested before the reader is built, so a short message is refused as a bad
  // parameter.
  if (message == nullptr || message->payload == nullptr || message->payloadSize < kDBInitSize) {
    EndOperation(CMD_ID_CREATE_DB, OP_ERROR, ERROR_ID_PARAMETER, ACQ_NOOP);
    return;
  }
  QN::ByteReader in(message->payload, message->payloadSize);
  if (!idrecords::Read(in, d)) {
    EndOperation(CMD_ID_CREATE_DB, OP_ERROR, ERROR_ID_PARAMETER, ACQ_NOOP);
    return;
  }
  // Gives each check below a one-line way out. The refusals up to the engine call carry ACQ_NOOP;
  // once the engine has been asked, the result carries ACQ_DONE.
  auto fail = [&](uint32_t code) { EndOperation(CMD_ID_CREATE_DB, OP_ERROR, code, ACQ_NOOP); };
  if (d.nFlags == 0 || d.nUsers == 0 || d.nFingersPerUser == 0) return fail(ERROR_ID_PARAMETER);
  // 64-bit products: 65536 x 65536 must not wrap past the limits.
  const uint64_t userFingers = uint64_t(d.nUsers) * d.nFingersPerUser;
  // Counts templates, where userFingers counts fingers. With 20000 users, 2 fingers and 3
  // instances, userFingers is 40000 and this is 120000, within the second limit; 30000 users give
  // 180000 and are refused for an identify database.
  const uint64_t all = userFingers * d.nInstancesPerFinger;
  const bool identify = (d.nFlags & DB_INIT_FLAG_ID_DEFAULT) != 0;
  const bool verifyOnly = (d.nFlags & DB_INIT_FLAG_VERIFY_ONLY) != 0;
  uint32_t flags = d.nFlags;
  if ((d.nFlags & DB_INIT_FLAG_ID_ENHANCED) != 0) {
    // Exactly one of the two kinds must be chosen, so equality catches both flags set as well as
    // neither.
    if (identify == verifyOnly) return fail(ERROR_ID_PARAMETER);
    // An identify database has two ceilings, the configured one on fingers and the fixed one on
    // templates. A verify-only database has just the configured ceiling on templates.
    if (identify && (userFingers > m_nIdentifyLimit || all > kSecondLimit))
      return fail(ERROR_ID_DB_TOO_LARGE);
    if (verifyOnly && all > m_nVerifyLimit) return fail(ERROR_ID_DB_TOO_LARGE);
  } else {
    if (identify) {
      // Without the enhanced flag, an identify database must have exactly three instances for each
      // finger, which is why the next test can multiply by 3.
      if (verifyOnly || d.nInstancesPerFinger != 3) return fail(ERROR_ID_PARAMETER);
      if (userFingers > m_nIdentifyLimit || userFingers * 3 > kSecondLimit)
        return fail(ERROR_ID_DB_TOO_LARGE);
    } else {
      if (!verifyOnly) return fail(ERROR_ID_PARAMETER);
      if (all > m_nVerifyLimit) return fail(ERROR_ID_DB_TOO_LARGE);
    }
    // Added for the engine only. FillMetrics takes it out again, so the host gets back the flags
    // it knows.
    flags |= DB_INIT_FLAG_OWN_BACK_END;
  }
  // A missing engine is turned into a status, so it is translated and reported by the same lines
  // as a failure from the engine.
  const int32_t status = m_pOneToN != nullptr
                             ? m_pOneToN->CreateDB(d.nGroupID, d.nUsers, d.nFingersPerUser,
                                                   d.nInstancesPerFinger, flags)
                             : static_cast<int32_t>(ID_NOT_INITIALIZED);
  if (status != ID_OK)
    EndOperation(CMD_ID_CREATE_DB, OP_ERROR, MarshalError(status), ACQ_DONE);
  else
    EndOperation(CMD_ID_CREATE_DB, OP_COMPLETE, 0, ACQ_DONE);
}

void IdentificationMgr::SetWorkingDB(ThreadMessage* message) {
  if (message == nullptr || message->payload == nullptr || message->payloadSize < 4 ||
      m_pOneToN == nullptr) {
    EndOperation(CMD_ID_SET_WORKING_DB, OP_ERROR, ERROR_ID_PARAMETER, ACQ_NOOP);
    return;
  }
  // Reads the first four bytes; anything after them is ignored.
  const uint32_t group = QN::ByteReader(message->payload, message->payloadSize).Le32();
  // The old group is let go before the new one is tried. If the new one cannot be loaded, no group
  // is loaded afterwards, and the flag is cleared here so that every failure path agrees with
  // that.
  m_pOneToN->Destroy();
  m_bLoaded = false;
  // Init gives only true or false, so its failure is reported as a database that does not exist.
  // SetGroupID has a status of its own to translate.
  if (!m_pOneToN->Init(m_SensorType, m_pFileService, group)) {
    EndOperation(CMD_ID_SET_WORKING_DB, OP_ERROR, ERROR_ID_DB_DOESNT_EXIST, ACQ_NOOP);
    return;
  }
  const int32_t status = m_pOneToN->SetGroupID(group);
  if (status == ID_OK) {
    // Set before the status is published, so a host that reads complete and asks at once for the
    // current metrics finds the group loaded.
    m_bLoaded = true;
    EndOperation(CMD_ID_SET_WORKING_DB, OP_COMPLETE, 0, ACQ_DONE);
    return;
  }
  // Undoes the Init that succeeded above; the flag is already false.
  m_pOneToN->Destroy();
  EndOperation(CMD_ID_SET_WORKING_DB, OP_ERROR, MarshalError(status), ACQ_NOOP);
}

void IdentificationMgr::DeleteDB(ThreadMessage* message) {
  if (message == nullptr || message->payload == nullptr || message->payloadSize < 4 ||
      m_pOneToN == nullptr) {
    EndOperation(CMD_ID_DELETE_DB, OP_ERROR, ERROR_ID_PARAMETER, ACQ_DONE);
    return;
  }
  const uint32_t group = QN::ByteReader(message->payload, message->payloadSize).Le32();
  uint32_t loaded = 0;
  // The group is unloaded only if it is the one being deleted. With group 7 loaded, deleting group
  // 5 leaves 7 in use.
  if (m_pOneToN->GetCurrentlyLoadedGroupID(loaded) == ID_OK && loaded == group) {
    m_pOneToN->Destroy();
    m_bLoaded = false;
  }
  const int32_t status = m_pOneToN->DeleteDB(group);
  if (status == ID_OK)
    EndOperation(CMD_ID_DELETE_DB, OP_COMPLETE, 0, ACQ_DONE);
  else
    EndOperation(CMD_ID_DELETE_DB, OP_ERROR, MarshalError(status), ACQ_DONE);
}

// ---- short operations

void IdentificationMgr::FillMetrics(const IDDBMetrics& from, _JZ50_DB_METRICS& to) {
  to.nGroupID = from.nGroupID;
  to.nMaxUsers = from.nUsers;
  to.nFingersPerUser = from.nFingersPerUser;
  to.nInstancesPerFinger = from.nInstancesPerFinger;
  // Removes the bit that CreateDB adds by itself, so the flags match what the host can ask for.
  to.nFlags = static_cast<int32_t>(from.nFlags & ~DB_INIT_FLAG_OWN_BACK_END);
  to.nCurEnrolledUserFingers = static_cast<int32_t>(from.nEnrolledRecords);
  to.nCurEnrolledUsers = static_cast<int32_t>(from.nEnrolledUsers);
}

uint32_t IdentificationMgr::GetDBMetrics(_JZ50_DB_METRICS* metrics, bool current) {
  if (metrics == nullptr || m_pOneToN == nullptr) return GEN_ERROR_INTERNAL;
  IDDBMetrics m{};
  m.nGroupID = metrics->nGroupID;
  // The loaded group's id replaces the one from the caller. The flag is tested first, so the host
  // hears that nothing is loaded and not a general internal error.
  if (current) {
    if (!m_bLoaded) return GEN_ERROR_DB_NOT_LOADED;
    if (m_pOneToN->GetCurrentlyLoadedGroupID(m.nGroupID) != ID_OK) return GEN_ERROR_INTERNAL;
  }
  const int32_t status = m_pOneToN->GetDBMetrics(m);
  // Every failure is reported, not only a missing group.
  if (status != ID_OK) return MarshalAtomicError(status);
  // The caller's record is written only on success; after a failure it still holds what was passed
  // in.
  FillMetrics(m, *metrics);
  return GEN_OK;
}

uint32_t IdentificationMgr::GetSystemMetrics(_JZ50_DB_METRICS** array, uint32_t& count) {
  // Both outputs are cleared before anything can fail, so the caller may free the array whatever
  // the result.
  count = 0;
  if (array == nullptr) return GEN_ERROR_INTERNAL;
  *array = nullptr;
  // No engine, or no list from it, counts as success with no groups.
  if (m_pOneToN == nullptr) return GEN_OK;
  IDDBMetrics** list = m_pOneToN->GetActiveGroupsDBMetrics();
  if (list == nullptr) return GEN_OK;
  // The list has no count of its own and ends at a null entry. Two groups are the entries 0 and 1
  // with null at 2, giving n = 2.
  uint32_t n = 0;
  while (list[n] != nullptr) ++n;
  if (n != 0) {
    *array = static_cast<_JZ50_DB_METRICS*>(std::calloc(n, sizeof(_JZ50_DB_METRICS)));
    if (*array == nullptr) {
      // The list still belongs to the engine and has to be handed back on this path too.
      m_pOneToN->ReleaseGroupDBMetricRecords(list);
      return GEN_ERROR_MEMORY;
    }
    for (uint32_t i = 0; i < n; ++i) FillMetrics(*list[i], (*array)[i]);
    count = n;
  }
  m_pOneToN->ReleaseGroupDBMetricRecords(list);
  return GEN_OK;
}

uint32_t IdentificationMgr::GetIDParameters(_JZ50_ID_PARAMETERS* parameters) {
  if (parameters == nullptr || m_pOneToN == nullptr) return GEN_ERROR_INTERNAL;
  IDParameters p{};
  if (m_pOneToN->GetIDParameters(&p) != ID_OK) return GEN_ERROR_INTERNAL;
  // The five words go by position. This order must stay the same as in SetIDParameters, or a value
  // read and written back would land in another field.
  parameters->nSecurityLevel = p.nWords[0];
  parameters->nFlags = p.nWords[1];
  parameters->nParm2 = p.nWords[2];
  parameters->nParm3 = p.nWords[3];
  parameters->nParm4 = p.nWords[4];
  return GEN_OK;
}

uint32_t IdentificationMgr::SetIDParameters(_JZ50_ID_PARAMETERS* parameters) {
  if (parameters == nullptr || m_pOneToN == nullptr) return GEN_ERROR_INTERNAL;
  IDParameters p{{parameters->nSecurityLevel, parameters->nFlags, parameters->nParm2,
                  parameters->nParm3, parameters->nParm4}};
  // The sensor type goes along with the values, so it must be settled before the first call; the
  // constructor does that.
  return MarshalAtomicError(m_pOneToN->SetIDParameters(m_SensorType, &p));
}

uint32_t IdentificationMgr::GetNumberOfInstancesPerUserRecord(uint32_t group, uint32_t& instances,
                                                              uint32_t& largestTemplate) {
  if (m_pOneToN == nullptr) return GEN_ERROR_INTERNAL;
  return MarshalAtomicError(m_pOneToN->GetNumberOfInstancesPerUserRecord(group, instances, largestTemplate));
}

uint32_t IdentificationMgr::ConvertSlots(const unsigned char* stored, uint32_t count,
                                         uint32_t stride, _JZ50_TEMPLATE_INSTANCE* slots) {
  // The engine's templates are ANSI-378; this is the form the host wants them in.
  const uint32_t mode = m_pDataMgr != nullptr ? m_pDataMgr->GetTemplateMode() : kTemplateAnsi378;
  for (uint32_t i = 0; i < count; ++i) {
    // Clears the whole slot, so a template shorter than the slot is followed by zeros and not by
    // bytes of an earlier one.
    std::memset(slots[i].p378Template, 0, kTemplateSlotSize);
    TAdapter adapter;
    unsigned char* out = nullptr;
    uint32_t length = 0;
    // Stored templates lie at a fixed distance: with a stride of 500, number 2 starts at byte
    // 1000. The length is checked before the copy because the converted form may be larger than
    // the slot. A failure stops the loop with the earlier slots already filled.
    if (!adapter.ConvertFrom378(mode, stored + size_t(i) * stride, stride, &out, &length) ||
        length > kTemplateSlotSize)
      return GEN_VER_INVALID_RECORD_FORMAT;
    std::memcpy(slots[i].p378Template, out, length);
  }
  return GEN_OK;
}

uint32_t IdentificationMgr::GetUserRecord(_JZ50_ID_USER_RECORD* record,
                                          _JZ50_TEMPLATE_INSTANCE* slots, uint32_t slotCount) {
  if (record == nullptr || slots == nullptr || m_pOneToN == nullptr) return GEN_ERROR_INTERNAL;
  uint32_t instances = 0, size = 0;
  int32_t status = m_pOneToN->GetNumberOfInstancesPerUserRecord(record->nGroupID, instances, size);
  if (status != ID_OK) return MarshalAtomicError(status);
  // The caller must have room for as many instances as the group can hold, even if this user has
  // fewer.
  if (instances == 0 || size == 0 || instances > slotCount) return GEN_ERROR_INTERNAL;
  // Sized for the full number of instances, since the actual count is known only after the call.
  std::vector<unsigned char> buffer(size_t(instances) * size, 0);
  const uint32_t finger = record->nFinger;
  status = m_pOneToN->GetTemplatesByUser(record->nGroupID, record->szUserID, finger,
                                         record->nInstances, buffer.data());
  record->nFinger = finger;
  if (status == ID_OK) {
    // The database never gives more than the group holds; a count beyond it is refused.
    if (record->nInstances > instances) return GEN_ERROR_INTERNAL;
    const uint32_t rc = ConvertSlots(buffer.data(), record->nInstances, size, slots);
    if (rc != GEN_OK) return rc;
  }
  // Reached with a failure to translate, or with success once the slots are filled.
  return MarshalAtomicError(status);
}

// Works in two forms. With null slots it fetches the header of the entry; with slots it also
// fetches and converts the templates, using the group named in the record.
uint32_t IdentificationMgr::GetUserRecordByIndex(int16_t index, _JZ50_ID_USER_RECORD* record,
                                                 _JZ50_TEMPLATE_INSTANCE* slots, uint32_t slotCount) {
  if (record == nullptr) return GEN_ERROR_INTERNAL;
  if (slots == nullptr) {
    if (m_pOneToN == nullptr) return GEN_ERROR_DB_NOT_LOADED;
    // Held apart from the record, so a failed look-up leaves the caller's finger as it was.
    uint32_t finger = 0;
    const int32_t status =
        m_pOneToN->GetUserHeaderByLogicalIndex(index, record->szUserID, finger, record->nInstances);
    // Done whatever the status, because the engine was given the record's own id buffer to write
    // into.
    Terminate(record->szUserID);
    if (status == ID_OK) record->nFinger = finger;
    return MarshalAtomicError(status);
  }
  if (m_pOneToN == nullptr) return GEN_ERROR_INTERNAL;
  uint32_t instances = 0, size = 0;
  int32_t status = m_pOneToN->GetNumberOfInstancesPerUserRecord(record->nGroupID, instances, size);
  if (status != ID_OK) return MarshalAtomicError(status);
  if (instances == 0 || size == 0 || instances > slotCount) return GEN_ERROR_INTERNAL;
  std::vector<unsigned char> buffer(size_t(instances) * size, 0);
  uint32_t finger = 0;
  status = m_pOneToN->GetUserByLogicalIndex(record->nGroupID, index, record->szUserID, finger,
                                            record->nInstances, buffer.data());
  Terminate(record->szUserID);
  if (status == ID_OK) {
    record->nFinger = finger;
    // The buffer has room for that many templates and no more; a larger count would make
    // ConvertSlots read past its end.
    if (record->nInstances > instances) return GEN_ERROR_INTERNAL;
    const uint32_t rc = ConvertSlots(buffer.data(), record->nInstances, size, slots);
    if (rc != GEN_OK) return rc;
  }
  return MarshalAtomicError(status);
}

uint32_t IdentificationMgr::AddUserFingerRecord(ThreadMessage*, _JZ50_ID_USER_RECORD* record,
                                                _JZ50_TEMPLATE_INSTANCE* slots) {
  if (record == nullptr || m_pOneToN == nullptr) return GEN_ERROR_INTERNAL;
  // Null slots are accepted only when the record claims no instances, as the loop below then reads
  // none.
  if (record->nInstances != 0 && slots == nullptr) return GEN_ERROR_PARAMETER;
  const uint32_t mode = m_pDataMgr != nullptr ? m_pDataMgr->GetTemplateMode() : kTemplateAnsi378;
  // Each template gets one full slot, zero-filled, so number 1 starts at kTemplateSlotSize however
  // short number 0 is. All are converted and checked before the engine enrols anything, so one bad
  // template means none is stored.
  std::vector<unsigned char> converted(size_t(record->nInstances) * kTemplateSlotSize, 0);
  for (uint32_t i = 0; i < record->nInstances; ++i) {
    TAdapter adapter;
    unsigned char* out = nullptr;
    uint32_t length = 0;
    // A slot does not record the length of its template, so the whole slot is passed in and the
    // adapter returns the length.
    if (!adapter.AdaptTo378(mode, slots[i].p378Template, kTemplateSlotSize, &out, &length))
      return GEN_VER_INVALID_RECORD_FORMAT;
    int32_t minutiae = 0;
    const int32_t status = m_pOneToN->CheckTemplate(out, length, minutiae);
    if (status != ID_OK) return MarshalAtomicError(status);
    if (minutiae < static_cast<int32_t>(kMinMinutiae) || length > kTemplateSlotSize)
      return GEN_ERROR_PARAMETER;
    std::memcpy(converted.data() + size_t(i) * kTemplateSlotSize, out, length);
  }
  return MarshalAtomicError(m_pOneToN->EnrollTemplate(record->nGroupID, converted.data(),
                                                      record->nInstances, record->nFinger,
                                                      record->szUserID, false));
}

// The record comes by value, so ending the id within its bounds changes only this copy.
uint32_t IdentificationMgr::DeleteUserFingerRecord(_JZ50_ID_USER_RECORD record, bool allFingers) {
  if (m_pOneToN == nullptr) return GEN_ERROR_INTERNAL;
  Terminate(record.szUserID);
  uint32_t loaded = 0;
  // A loaded group is let go before its records change. It stays unloaded whether or not the
  // deletion succeeds, so the host has to set the working database again before asking for the
  // current metrics.
  if (m_pOneToN->GetCurrentlyLoadedGroupID(loaded) == ID_OK && loaded == record.nGroupID) {
    m_pOneToN->Destroy();
    m_bLoaded = false;
  }
  const int32_t status = allFingers
                             ? m_pOneToN->DeleteUser(record.nGroupID, record.szUserID)
                             : m_pOneToN->DeleteUserFinger(record.nGroupID, record.szUserID,
                                                           record.nFinger);
  return MarshalAtomicError(status);
}

void IdentificationMgr::GetSystemStatus(_K600_OP_STATUS& status) {
  // The copy is made under the lock, so the four fields always come from the same update.
  std::lock_guard<std::mutex> lock(m_StatusLock);
  status = m_Status;
}

// Replaces the status as a whole and leaves the application state alone; ending an operation goes
// through the overload below.
void IdentificationMgr::UpdateSystemStatus(_K600_OP_STATUS& status) {
  std::lock_guard<std::mutex> lock(m_StatusLock);
  m_Status = status;
  m_nLastCommand.store(status.eMacroCommand);
  ReportToHook(m_Status);
}

void IdentificationMgr::UpdateSystemStatus(uint32_t command, uint32_t mode, uint32_t parameter,
                                           uint32_t acqStatus, bool endOfOperation) {
  if (m_pListener == nullptr) return;
  // Stays null for a progress report, which skips both state changes below.
  AppStateObserver* app = endOfOperation ? SensorInstance::GetInstance()->GetAppStateObserver() : nullptr;
  std::lock_guard<std::mutex> lock(m_StatusLock);
  // The macro thread stops counting as busy before anyone can read "done": a host that sends
  // its next command at once (a cancel, a trigger-off) must find it idle.
  if (app != nullptr) app->ReportMacroCmdBrokerState(false);
  m_Status = _K600_OP_STATUS{command, mode, parameter, acqStatus};
  m_nLastCommand.store(command);
  ReportToHook(m_Status);
  // Still under the lock: a host waiting in GetSystemStatus sees the finished status only after
  // the application has gone idle, so its next command is not refused as busy. The observer must
  // not ask for the system status from here, since the lock cannot be taken twice.
  if (app != nullptr) app->SetAppState(APP_STATE_IDLE);
}

uint32_t IdentificationMgr::GetLastMessageType() {
  // Without the status lock: the database's notices ask for it from inside their own update.
  return m_nLastCommand.load();
}

// Hands out no message: the caller's pointer is left untouched and the answer is 0.
int IdentificationMgr::GetNextMessage(ThreadMessage**) { return 0; }

void IdentificationMgr::NotifyStatus(uint32_t, uint32_t percent, void*) {
  if (m_pListener == nullptr) return;
  // Progress is filed under the last command, with the percentage in the field that holds the
  // error code when an operation fails; the mode tells the two apart. The final false keeps the
  // application busy until EndOperation.
  UpdateSystemStatus(m_pListener->GetLastMessageType(), OP_IN_PROGRESS,
                     static_cast<uint32_t>(percent), ACQ_NOOP, false);
}

void IdentificationMgr::RefreshSystemStatus() {
  _K600_OP_STATUS status;
  GetSystemStatus(status);
}
