#include "engine/core/IdentificationMgr.h"

#include "engine/core/Configuration.h"
#include "engine/core/SensorInstance.h"
#include "engine/core/usb_ids.h"

namespace {

std::atomic<void (*)()> g_InitializeHook{nullptr};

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
  return nullptr;
}

}  // namespace

_K600_SENSOR_TYPE IdentificationMgr::SensorTypeFor(uint16_t productId, uint16_t hardwareRev) {
  const SensorLine* line = LineOfProductId(productId);
  return line != nullptr ? K600SensorType(*line, hardwareRev) : _K600_SENSOR_TYPE::None;
}

IdentificationMgr::IdentificationMgr(Configuration* configuration, IXServiceProvider* provider)
    : m_SensorType(_K600_SENSOR_TYPE::None),
      m_pListener(this),
      m_pDataMgr(ISensorInstance::GetInstance()->GetDataMgr()),
      m_pServiceProvider(provider),
      m_pConfiguration(configuration) {
  if (configuration != nullptr) {
    const _K600_INTERFACE_CONFIGURATION_TYPE* k = configuration->GetInterfaceConfiguration();
    m_SensorType = SensorTypeFor(k->Product_Id, k->Hardware_Rev);
  }
}

IdentificationMgr::~IdentificationMgr() { m_bLoaded = false; }

void IdentificationMgr::SetInitializeHookForTest(void (*hook)()) { g_InitializeHook.store(hook); }

int IdentificationMgr::Initialize() {
  if (void (*hook)() = g_InitializeHook.load()) hook();
  if (m_pConfiguration != nullptr) {
    m_nIDConfigValue = m_pConfiguration->GetIDConfigValue();
    m_nIdentifyLimit = m_pConfiguration->GetMaxUserFingersPerIdentifyDB();
    m_nVerifyLimit = m_pConfiguration->GetMaxTemplatesPerVerifyDB();
  }
  return 0;
}

void IdentificationMgr::GetSystemStatus(_K600_OP_STATUS& status) {
  std::lock_guard<std::mutex> lock(m_StatusLock);
  status = m_Status;
}

void IdentificationMgr::UpdateSystemStatus(_K600_OP_STATUS& status) {
  std::lock_guard<std::mutex> lock(m_StatusLock);
  m_Status = status;
  m_nLastCommand.store(status.eMacroCommand);
}

void IdentificationMgr::UpdateSystemStatus(uint32_t command, uint32_t mode, uint32_t parameter,
                                           uint32_t acqStatus, bool endOfOperation) {
  if (m_pListener == nullptr) return;
  std::lock_guard<std::mutex> lock(m_StatusLock);
  m_Status = _K600_OP_STATUS{command, mode, parameter, acqStatus};
  m_nLastCommand.store(command);
  if (endOfOperation) {
    if (AppStateObserver* app = ISensorInstance::GetInstance()->GetAppStateObserver())
      app->SetAppState(APP_STATE_IDLE);
  }
}

uint32_t IdentificationMgr::GetLastMessageType() {
  // Without the status lock: the database's notices ask for it from inside their own update.
  return m_nLastCommand.load();
}

int IdentificationMgr::GetNextMessage(ThreadMessage**) { return 0; }

void IdentificationMgr::NotifyStatus(uint32_t, uint32_t percent, void*) {
  if (m_pListener == nullptr) return;
  UpdateSystemStatus(m_pListener->GetLastMessageType(), OP_IN_PROGRESS,
                     static_cast<uint32_t>(percent), ACQ_NOOP, false);
}

void IdentificationMgr::RefreshSystemStatus() {
  _K600_OP_STATUS status;
  GetSystemStatus(status);
}
