/*
 * Builds and tears down the objects that run one sensor, and copies the identity and calibration
 * found on its board into the shared interface configuration. Initialize picks one of two board
 * layers by sensor type, opens it, and only then starts the data manager, the command executive
 * and the identification manager. A failure on the way undoes the wiring but keeps the
 * configuration, which the destructor frees. GetInstance and Destroy manage the single shared
 * object.
 */
#include "engine/core/SensorInstance.h"

#include "engine/core/CmdExecutive.h"
#include "engine/core/ICmd.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNThread.h"
#include "engine/usb/BoardSupport.h"

SensorInstance* SensorInstance::m_pInstance = nullptr;

namespace {

constexpr const char* kSource = "SensorInstance";
// Offsets inside the DSM settings' calibration words (DSM bytes 24 to 33).
constexpr int kDsmBoresightX = 0;
// Offsets count from the start of the calibration words, so 2 is DSM byte 26 and the DPI at 8 is
// DSM byte 32.
constexpr int kDsmBoresightY = 2;
constexpr int kDsmDpi = 8;

// Taking the array by reference lets the compiler supply its length as the reader's bound; a bare
// pointer would not compile here. The bytes 34 12 at the offset give 0x1234.
template <size_t N>
uint16_t Word(const uint8_t (&bytes)[N], int offset) {
  return QN::ByteReader(bytes, N).Le16At(static_cast<size_t>(offset));
}

void Log(IXServiceProvider* provider, const char* text) { LogThrough(provider, QNLoggerError, kSource, text); }

}  // namespace

SensorInstance* SensorInstance::GetInstance() {
  if (SensorInstance::m_pInstance == nullptr) SensorInstance::m_pInstance = new SensorInstance;
  return SensorInstance::m_pInstance;
}

void SensorInstance::Destroy() {
  delete SensorInstance::m_pInstance;
  SensorInstance::m_pInstance = nullptr;
}

// The configuration passed to Initialize is owned and freed here; the service provider is not. The
// state observer goes before the identification manager that was handed to it.
SensorInstance::~SensorInstance() {
  delete m_pBSP;
  IStreamBSP::Release(m_pStreamBSP);
  delete m_pCmdExecutive;
  delete m_pDataMgr;
  delete m_pAppStateObserver;
  DestroyThreadObserver();
  delete m_pIdentificationMgr;
  delete m_pConfiguration;
}

// The global observer is cleared only if it is still this one, and before the delete, so it is not
// left pointing at freed memory and an observer set by someone else stays in place.
void SensorInstance::DestroyThreadObserver() {
  if (m_pThreadObserver != nullptr && IThreadObserver::GetThreadObserver() == m_pThreadObserver)
    IThreadObserver::SetThreadObserver(nullptr);
  delete m_pThreadObserver;
  m_pThreadObserver = nullptr;
}

// Each pointer is reset after its delete because the destructor deletes the same members later.
void SensorInstance::TearDownWiring() {
  DestroyThreadObserver();
  delete m_pBSP;
  m_pBSP = nullptr;
  IStreamBSP::Release(m_pStreamBSP);
  m_pStreamBSP = nullptr;
  delete m_pAppStateObserver;
  m_pAppStateObserver = nullptr;
  delete m_pCmdExecutive;
  m_pCmdExecutive = nullptr;
  delete m_pDataMgr;
  m_pDataMgr = nullptr;
  delete m_pIdentificationMgr;
  m_pIdentificationMgr = nullptr;
}

// With a null argument nothing is stored and the caller keeps the configuration. Past that check
// this object owns it, even when the result is false.
bool SensorInstance::Initialize(IXServiceProvider* provider, Configuration* configuration) {
  if (provider == nullptr || configuration == nullptr) return false;
  m_pServiceProvider = provider;
  m_pThreadObserver = new ThreadMessageBroker;
  // Threads built from now on register here.
  IThreadObserver::SetThreadObserver(m_pThreadObserver);
  m_pConfiguration = configuration;

  const SensorType type = configuration->GetSensorType();
  const short code = static_cast<short>(type);
  // Only one board pointer is set, and OpenSensor chooses its path by that.
  if (type == SensorType::QuenbySA || type == SensorType::TellisSA) {
    m_pStreamBSP = IStreamBSP::InitInstance(this, code);
    m_pCmdExecutive = new ISCmdExecutive;
  } else {
    m_pBSP = IBSP::InitInstance(this, code);
    m_pCmdExecutive = new CmdExecutive;
  }
  m_pAppStateObserver = new AppStateObserver(provider);
  m_pDataMgr = new DataMgr;

  // OpenSensor comes last in the chain, so it runs only with the other parts in place, and before
  // the data manager receives the configuration that it fills.
  bool ok = m_pThreadObserver != nullptr && m_pCmdExecutive != nullptr &&
            m_pAppStateObserver != nullptr && m_pDataMgr != nullptr && OpenSensor();
  if (ok && !m_pDataMgr->Initialize(configuration)) {
    Log(provider, "Initializing Data Manager Failed!");
    ok = false;
  }
  if (ok && !m_pCmdExecutive->Initialize()) {
    Log(provider, "Initializing Command Executive Failed!");
    ok = false;
  }
  if (ok) {
    m_pIdentificationMgr = new IdentificationMgr(configuration, provider);
    ok = m_pIdentificationMgr != nullptr;
  }
  if (!ok) {
    TearDownWiring();
    return false;
  }
  m_pAppStateObserver->SetStatusRefresh(m_pIdentificationMgr);
  // Logged at the end so that the dump includes the values read from the board.
  if (IQNLogger* log = provider->GetLogger()) {
    log->Log_Struct(QNLoggerFatal, kSource, 0, configuration->GetInterfaceConfiguration(),
                    sizeof(_K600_INTERFACE_CONFIGURATION_TYPE));
    log->Log_Struct(QNLoggerFatal, kSource, 1, configuration->GetInterfaceCommand(),
                    sizeof(_K600_INTERFACE_COMMAND_TYPE));
  }
  return true;
}

bool SensorInstance::OpenSensor() {
  return m_pBSP != nullptr ? OpenBoard() : m_pStreamBSP != nullptr && OpenStreamBoard();
}

// Fails if any source is absent. Fields set before the failing step keep their new values in the
// configuration.
bool SensorInstance::OpenBoard() {
  if (!m_pBSP->Initialize(m_pConfiguration)) return false;
  IEEPROM* eeprom = m_pBSP->GetEEPROM();
  const DSM_EEPROM_Calibration* dsm = eeprom != nullptr ? eeprom->GetDSMSettings() : nullptr;
  if (dsm == nullptr) return false;
  _K600_INTERFACE_CONFIGURATION_TYPE* k = m_pConfiguration->GetInterfaceConfiguration();
  if (m_pConfiguration->GetSensorType() == SensorType::Tellis) {
    // The cast is unchecked and relies on the sensor type matching the configuration's real class.
    auto* tellis = static_cast<TellisLineConfiguration*>(m_pConfiguration);
    tellis->SetCALData(dsm->DSM_Cal_Data, sizeof dsm->DSM_Cal_Data);
    tellis->SetDPI(Word(dsm->DSM_Cal_Words, kDsmDpi));
    k->Boresight_X = Word(dsm->DSM_Cal_Words, kDsmBoresightX);
    k->Boresight_Y = Word(dsm->DSM_Cal_Words, kDsmBoresightY);
  } else {
    const EEPROM_Calibration* pd = eeprom->GetPDSettings();
    if (pd == nullptr) return false;
    k->Boresight_X = Word(pd->Data, kPDBoresightFirst);
    k->Boresight_Y = Word(pd->Data, kPDBoresightSecond);
  }
  // The 32-bit serial number is split over two words: 0x00012345 gives 0x2345 here and 0x0001 in
  // the Ex field.
  k->Device_Serial_Number = static_cast<uint16_t>(dsm->DSM_Serial_Number);
  k->Device_Serial_Number_Ex = static_cast<uint16_t>(dsm->DSM_Serial_Number >> 16);
  k->Device_Cfg_Type = static_cast<uint16_t>(dsm->DSM_Reserved_12);
  k->MfgStateFlag = dsm->DSM_Value_34;
  IVEND* vend = m_pBSP->GetVEND();
  unsigned int revision = 0;
  if (vend == nullptr || !vend->Get_SPT_Revision(&revision)) return false;
  k->Firmware_Rev = static_cast<uint16_t>(revision);
  return true;
}

// Here a single EEPROM image supplies serial number, boresight and manufacturing state; the
// revision comes from the board layer and is cut to 16 bits.
bool SensorInstance::OpenStreamBoard() {
  if (!m_pStreamBSP->Initialize(m_pConfiguration)) return false;
  const EEPROM_Complete_Format_Type* image = m_pStreamBSP->GetEEPROM();
  if (image == nullptr) return false;
  _K600_INTERFACE_CONFIGURATION_TYPE* k = m_pConfiguration->GetInterfaceConfiguration();
  k->Device_Serial_Number = static_cast<uint16_t>(image->Serial_Number);
  k->Device_Serial_Number_Ex = static_cast<uint16_t>(image->Serial_Number >> 16);
  k->Boresight_X = image->Device_Settings[kSABoresightFirst];
  k->Boresight_Y = image->Device_Settings[kSABoresightSecond];
  k->MfgStateFlag = image->Mfg_State;
  k->Firmware_Rev = static_cast<uint16_t>(m_pStreamBSP->GetRevision());
  return true;
}
