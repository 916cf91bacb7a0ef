// The engine's side of the identification database. Built so far: the sensor type it gives
// the database and the operation status record that the host polls while a long operation
// runs, kept under a plain mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/core/AppStateObserver.h"
#include "engine/core/OpStatus.h"
#include "engine/core/QNMemoryBase.h"
#include "engine/core/sensor_lines.h"
#include "engine/identification/lib1ToN/IDTypes.h"

class Configuration;
class DataMgr;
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

  // Run by the macro command thread before its loop. The database side is not built yet:
  // only the configuration's database value and the identify and verify limits are taken.
  int Initialize();

  void NotifyStatus(uint32_t step, uint32_t percent, void* payload) override;
  virtual int GetNextMessage(ThreadMessage** message);
  void UpdateSystemStatus(_K600_OP_STATUS& status) override;
  uint32_t GetLastMessageType() override;

  void GetSystemStatus(_K600_OP_STATUS& status);
  // Sets all four words; with endOfOperation the application state returns to 0 while the
  // status lock is still held (status lock, then application state).
  void UpdateSystemStatus(uint32_t command, uint32_t mode, uint32_t parameter,
                          uint32_t acqStatus, bool endOfOperation);
  void RefreshSystemStatus() override;

  _K600_SENSOR_TYPE GetSensorType() const { return m_SensorType; }
  uint32_t GetIDConfigValue() const { return m_nIDConfigValue; }
  uint32_t GetIdentifyLimit() const { return m_nIdentifyLimit; }
  uint32_t GetVerifyLimit() const { return m_nVerifyLimit; }
  // Test-only: called at the start of every Initialize (null removes it). Not exported.
  static void SetInitializeHookForTest(void (*hook)());
  IXServiceProvider* GetServiceProvider() const { return m_pServiceProvider; }
  // The database's sensor type for a line's identity record.
  static _K600_SENSOR_TYPE SensorTypeFor(uint16_t productId, uint16_t hardwareRev);

 private:
  _K600_SENSOR_TYPE m_SensorType;
  IMsgListener* m_pListener;
  bool m_bLoaded = false;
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
};
