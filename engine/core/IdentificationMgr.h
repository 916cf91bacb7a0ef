// The engine's side of the identification database: group creation, selection and deletion
// on the macro command thread, the short queries of the command pipe, and the operation
// status record that the host polls while a long operation runs, kept under a plain mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/core/FlowCancel.h"
#include "engine/core/IDRecords.h"
#include "engine/core/OpStatus.h"
#include "engine/identification/lib1ToN/IDTypes.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/QNMemoryBase.h"
#include "engine/runtime/sensor_lines.h"

class Configuration;
class DataMgr;
class IQuintorOneToN;
class IXServiceProvider;
struct ThreadMessage;

// The one receiver of operation-status updates.
class IMsgListener {
 public:
  virtual void UpdateSystemStatus(_K600_OP_STATUS& status) = 0;
  virtual uint32_t GetLastMessageType() = 0;

 protected:
  ~IMsgListener() = default;
};

class IdentificationMgr : public QN::MemoryBase_1,
                          public IQuintorOneToN_IIDEventNotify,
                          public IMsgListener,
                          public IAppStatusRefresh {
 public:
  IdentificationMgr(Configuration* configuration, IXServiceProvider* provider);
  virtual ~IdentificationMgr();
  IdentificationMgr(const IdentificationMgr&) = delete;
  IdentificationMgr& operator=(const IdentificationMgr&) = delete;

  // Run by the macro command thread before its loop: 0, or 11 when a database step fails.
  int Initialize();

  // Long operations, run by the macro command thread on their macro message.
  void CreateDB(ThreadMessage* message);
  void SetWorkingDB(ThreadMessage* message);
  void DeleteDB(ThreadMessage* message);
  // The capture-and-match operations; each ends with exactly one final status.
  void EnrollUserFinger(ThreadMessage* message);
  void Verify(ThreadMessage* message);
  void Verify378(ThreadMessage* message);
  void VerifyTemplate378(ThreadMessage* message);
  void VerifyMany(ThreadMessage* message);
  void Identify(ThreadMessage* message);
  void Identify378(ThreadMessage* message);
  // The spoof score above which a capture is refused, by security level.
  static int32_t GetSpoofThreshold(uint32_t securityLevel);

  // Short operations of the command pipe; each gives a _K600_GENERAL_ERROR_CODES value.
  uint32_t GetDBMetrics(_JZ50_DB_METRICS* metrics, bool current);
  // The array comes from the process heap; the caller frees it.
  uint32_t GetSystemMetrics(_JZ50_DB_METRICS** array, uint32_t& count);
  uint32_t GetIDParameters(_JZ50_ID_PARAMETERS* parameters);
  uint32_t SetIDParameters(_JZ50_ID_PARAMETERS* parameters);
  // slots holds `slotCount` 2048-byte slots.
  uint32_t GetUserRecord(_JZ50_ID_USER_RECORD* record, _JZ50_TEMPLATE_INSTANCE* slots,
                         uint32_t slotCount);
  uint32_t GetUserRecordByIndex(int16_t index, _JZ50_ID_USER_RECORD* record,
                                _JZ50_TEMPLATE_INSTANCE* slots, uint32_t slotCount);
  uint32_t GetNumberOfInstancesPerUserRecord(uint32_t group, uint32_t& instances,
                                             uint32_t& largestTemplate);
  uint32_t AddUserFingerRecord(ThreadMessage* message, _JZ50_ID_USER_RECORD* record,
                               _JZ50_TEMPLATE_INSTANCE* slots);
  uint32_t DeleteUserFingerRecord(_JZ50_ID_USER_RECORD record, bool allFingers);

  static uint32_t MarshalError(int32_t status);
  static uint32_t MarshalAtomicError(int32_t status);

  void NotifyStatus(uint32_t step, uint32_t percent, void* payload) override;
  virtual int GetNextMessage(ThreadMessage** message);
  void UpdateSystemStatus(_K600_OP_STATUS& status) override;
  uint32_t GetLastMessageType() override;

  void GetSystemStatus(_K600_OP_STATUS& status);
  // Sets all four words; with endOfOperation the macro thread's busy flag is cleared first
  // and the application state returns to 0 while the status lock is still held (status lock,
  // then application state).
  void UpdateSystemStatus(uint32_t command, uint32_t mode, uint32_t parameter,
                          uint32_t acqStatus, bool endOfOperation);
  void RefreshSystemStatus() override;

  _K600_SENSOR_TYPE GetSensorType() const { return m_SensorType; }
  uint32_t GetIDConfigValue() const { return m_nIDConfigValue; }
  uint32_t GetIdentifyLimit() const { return m_nIdentifyLimit; }
  uint32_t GetVerifyLimit() const { return m_nVerifyLimit; }
  // Test-only: called at the start of every Initialize (null removes it). Not exported.
  static void SetInitializeHookForTest(void (*hook)());
  // Test-only: builds the 1:N object in Initialize (null restores QuintorOneToN). Not exported.
  static void SetOneToNFactoryForTest(IQuintorOneToN* (*factory)());
  // Test-only: sees every status the manager stores, in order (null removes it). Not exported.
  static void SetStatusHookForTest(void (*hook)(const _K600_OP_STATUS& status));
  IQuintorOneToN* GetOneToN() const { return m_pOneToN; }
  IXServiceProvider* GetServiceProvider() const { return m_pServiceProvider; }
  // The cancel of the running capture-and-match operation, and the engine's stop.
  FlowCancel& GetFlowCancel() { return m_Cancel; }
  // The database's sensor type for a line's identity record.
  static _K600_SENSOR_TYPE SensorTypeFor(uint16_t productId, uint16_t hardwareRev);

 private:
  // Ends the running operation: OP_ERROR or OP_COMPLETE with the code.
  void EndOperation(uint32_t command, uint32_t mode, uint32_t code, uint32_t acq);
  // 0 when the finger is not yet enrolled in the loaded group, else a _K600_OP_ERROR code.
  uint32_t CheckForDuplicate(const unsigned char* tmpl, uint32_t length);
  // Shared by Verify and Verify378: the database's verification and the result it leaves.
  void VerifyAgainstUser(uint32_t command, const _JZ50_ID_USER_RECORD& record,
                         const unsigned char* probe, uint32_t length, int32_t spoofScore);
  // The spoof score of the operation: the last one when a spoof model is selected, else -1.
  int32_t OperationSpoofScore();
  uint32_t Now();
  int32_t Since(uint32_t stamp);
  void FillMetrics(const IDDBMetrics& from, _JZ50_DB_METRICS& to);
  uint32_t ConvertSlots(const unsigned char* stored, uint32_t count, uint32_t stride,
                        _JZ50_TEMPLATE_INSTANCE* slots);

  _K600_SENSOR_TYPE m_SensorType;
  IFileService* m_pFileService = nullptr;
  IMsgListener* m_pListener;
  IQuintorOneToN* m_pOneToN = nullptr;
  std::atomic<bool> m_bLoaded{false};
  DataMgr* m_pDataMgr;
  IXServiceProvider* m_pServiceProvider;
  _K600_OP_STATUS m_Status{};
  Configuration* m_pConfiguration;
  uint32_t m_nIDConfigValue = 0;
  uint32_t m_nIdentifyLimit = 0;
  uint32_t m_nVerifyLimit = 0;
  std::mutex m_StatusLock;
  // The status's command word, also readable without the lock.
  std::atomic<uint32_t> m_nLastCommand{0};
  FlowCancel m_Cancel;
};
