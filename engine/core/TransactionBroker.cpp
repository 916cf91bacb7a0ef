#include "engine/core/TransactionBroker.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/core/CaptureCommands.h"
#include "engine/core/DataMgr.h"
#include "engine/core/DeviceRecordCommands.h"
#include "engine/core/IXServiceProvider.h"
#include "engine/core/IdentificationCommands.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/QNLogger.h"
#include "engine/core/QNMemoryManager.h"
#include "engine/core/QNThread.h"
#include "engine/core/SensorInstance.h"
#include "engine/core/SpoofCommands.h"

namespace {

constexpr const char* kSource = "TransactionBroker";
constexpr uint32_t kFirstCode = 4;
constexpr uint32_t kLastCode = 252;

// The classes built so far; a catalogue code whose class is not built yet is unrecognised.
ICmd* NewCommand(uint32_t code) {
  switch (code) {
    case CMD_GET_CONFIG: return new Atomic_Get_Config;
    case CMD_GET_STATUS: return new Atomic_Get_Status;
    case CMD_GET_CMD: return new Atomic_Get_Cmd;
    case CMD_SET_CMD: return new Atomic_Set_Cmd;
    case CMD_SPOOF_GET_TEMPLATE: return new Atomic_Spoof_Get_Template;
    case CMD_GET_SYSTEM_STATE: return new Atomic_Get_System_State;
    case CMD_GET_SPOOF_DETAILS: return new Atomic_Get_Spoof_Details;
    case CMD_GET_SPOOF_DETAILS_V2: return new Atomic_Get_Spoof_Details_V2;
    case CMD_ERROR: return new Atomic_Error;
    case CMD_ARM_TRIGGER: return new Atomic_Arm_Trigger;
    case CMD_CANCEL_OPERATION: return new Atomic_Cancel_Operation;
    case CMD_GET_ACQ_STATUS: return new Atomic_Get_Acq_Status;
    case CMD_GET_OP_STATUS: return new Atomic_Get_OP_Status;
    case CMD_VID_STREAM: return new Macro_Vid_Stream;
    case CMD_SET_LED: return new Atomic_Set_LED;
    case CMD_SET_OPTION: return new Atomic_Set_Option;
    default: return NewIdentificationCommand(code);
  }
}

}  // namespace

TransactionBroker::TransactionBroker() {
  ISensorInstance* instance = ISensorInstance::GetInstance();
  m_pCmdExecutive = instance->GetCmdExecutive();
  m_pDataMgr = instance->GetDataMgr();
  m_pAppStateObserver = instance->GetAppStateObserver();
  m_pCmdTransceiver = instance->GetCmdTransceiver();
  m_pIdentificationMgr = instance->GetIdentificationMgr();
  m_pServiceProvider = instance->GetServiceProvider();
}

void TransactionBroker::Log(const char* text) {
  IQNLogger* log = m_pServiceProvider != nullptr ? m_pServiceProvider->GetLogger() : nullptr;
  if (log != nullptr) log->Log_String(QNLoggerDebug, kSource, text);
}

uint32_t TransactionBroker::PeekCommand(const unsigned char* packet, uint32_t size) {
  if (packet == nullptr || size < 4 || packet::Get16(packet) != kPacketMagic) return 0;
  return packet::Get16(packet + 2);
}

ICmd* TransactionBroker::GetCmdContainer(uint32_t code, const unsigned char* packet, uint32_t size) {
  if (code == 0) code = PeekCommand(packet, size);
  if (code < kFirstCode || code > kLastCode) return nullptr;
  ICmd* command = NewCommand(code);
  if (command == nullptr || code == CMD_ERROR) return command;
  if (command->UnpackChallenge(packet, size)) return command;
  delete command;
  return nullptr;
}

bool TransactionBroker::CheckBSPStatus() {
  return m_pDataMgr != nullptr && m_pDataMgr->GetStatus().Board_Error_Flags == 0;
}

bool TransactionBroker::CheckAppStatus() {
  if (m_pAppStateObserver != nullptr) {
    const uint32_t state = m_pAppStateObserver->GetAppState();
    if ((state >= 1 && state <= 6) || (state >= 11 && state <= 18)) return false;
  }
  if (m_pIdentificationMgr == nullptr) return true;
  _K600_OP_STATUS status;
  m_pIdentificationMgr->GetSystemStatus(status);
  return status.nMode != OP_IN_PROGRESS;
}

bool TransactionBroker::ExecuteTransaction(ICmd* command) {
  if (command == nullptr) return false;
  const uint32_t code = command->GetCommandCode();
  if (!CheckBSPStatus() && code != CMD_RESET && code != CMD_GET_STATUS) {
    command->SetReturnCode(GEN_ERROR_INTERNAL);
    return false;
  }
  // The full 32-bit code decides: 0x10049 built a GET_CONFIG but has no handler.
  switch (code) {
    case CMD_GET_CONFIG: return Get_Config(command);
    case CMD_GET_STATUS: return Get_Status(command);
    case CMD_GET_CMD: return Get_Cmd(command);
    case CMD_SET_CMD: return Set_Cmd(command);
    case CMD_SPOOF_GET_TEMPLATE: return Get_Spoof_Template(command);
    case CMD_GET_SYSTEM_STATE: return GetSystemState(command);
    case CMD_GET_SPOOF_DETAILS: return GetSpoofDetails(command);
    case CMD_GET_SPOOF_DETAILS_V2: return GetSpoofDetails_V2(command);
    case CMD_ARM_TRIGGER: return Arm_Trigger(command);
    case CMD_CANCEL_OPERATION: return Cancel_Operation(command);
    case CMD_GET_ACQ_STATUS: return Get_Acq_Status(command);
    case CMD_GET_OP_STATUS: return Get_OP_Status(command);
    case CMD_VID_STREAM: return Vid_Stream(command);
    case CMD_SET_LED: return Set_LED(command);
    case CMD_SET_OPTION: return Set_Option(command);
    default: return ExecuteIdentification(command);
  }
}

ThreadMessage* TransactionBroker::BuildMacroMessage(uint32_t code, const unsigned char* data,
                                                    uint32_t size) {
  if (size > kMaxPacketSize || (data == nullptr && size != 0)) return nullptr;
  ThreadMessage* message = new ThreadMessage;
  if (message == nullptr) return nullptr;
  if (size != 0) {
    message->payload = new (std::nothrow) unsigned char[size];
    if (message->payload == nullptr) {
      delete message;
      return nullptr;
    }
    std::memcpy(message->payload, data, size);
  }
  message->type = code;
  message->payloadSize = size;
  return message;
}

bool TransactionBroker::CreateAndPostMacroMessage(uint32_t code, const unsigned char* data,
                                                  uint32_t size, ApplicationState state) {
  ThreadMessage* message = BuildMacroMessage(code, data, size);
  if (message == nullptr) return false;
  // Set before posting, so the macro thread's first update is not overwritten; put back
  // when no macro thread takes the message.
  ApplicationState oldState = APP_STATE_IDLE;
  _K600_OP_STATUS oldStatus{};
  const bool changes = state != APP_STATE_KEEP && m_pAppStateObserver != nullptr;
  if (changes) {
    oldState = m_pAppStateObserver->GetAppState();
    m_pAppStateObserver->SetAppState(state);
    if (m_pIdentificationMgr != nullptr) {
      m_pIdentificationMgr->GetSystemStatus(oldStatus);
      m_pIdentificationMgr->UpdateSystemStatus(code, OP_IN_PROGRESS, 0, ACQ_BUSY, false);
    }
  }
  IThreadObserver* registry = IThreadObserver::GetThreadObserver();
  if (registry != nullptr && registry->SendThreadMessage(ThreadType::MacroCommand, message))
    return true;
  BaseThread::FreeMessage(message);
  if (changes) {
    if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->UpdateSystemStatus(oldStatus);
    m_pAppStateObserver->SetAppState(oldState);
  }
  return false;
}

ThreadMessage* TransactionBroker::CreateMacroMessage(uint32_t code, const unsigned char* data,
                                                     uint32_t size, ApplicationState state) {
  ThreadMessage* message = BuildMacroMessage(code, data, size);
  if (message != nullptr && state != APP_STATE_KEEP && m_pAppStateObserver != nullptr)
    m_pAppStateObserver->SetAppState(state);
  return message;
}

// ---- handlers

bool TransactionBroker::GetSystemState(ICmd* command) {
  auto* cmd = static_cast<Atomic_Get_System_State*>(command);
  if (m_pDataMgr == nullptr) {
    cmd->SetReturnCode(GEN_ERROR_INTERNAL);
    return false;
  }
  _K600_SYSTEM_DIAGNOSTICS* diag = m_pDataMgr->GetDiag();
  uint32_t* pools[3] = {&diag->Memory_Pool0_Current, &diag->Memory_Pool1_Current,
                        &diag->Memory_Pool2_Current};
  for (int i = 0; i < 3; ++i) {
    QN::IMemMgr* manager = QN::IMemMgr::GetMemoryManager(i);
    *pools[i] = manager != nullptr ? manager->GetCurrentMem() : 0;
  }
  cmd->SetSystemMetricsStruct(diag);
  cmd->SetReturnCode(GEN_OK);
  return true;
}

bool TransactionBroker::Get_Config(ICmd* command) {
  Log("Atomic_Get_Config Start");
  if (m_pDataMgr == nullptr) {
    command->SetReturnCode(GEN_ERROR_INTERNAL);
    return false;
  }
  static_cast<Atomic_Get_Config*>(command)->SetConfiguration(*m_pDataMgr->GetInterfaceConfiguration());
  command->SetReturnCode(GEN_OK);
  Log("Atomic_Get_Config End");
  return true;
}

bool TransactionBroker::Get_Status(ICmd* command) {
  Log("Atomic_Get_Status Start");
  if (m_pDataMgr == nullptr) {
    command->SetReturnCode(GEN_ERROR_INTERNAL);
    return false;
  }
  static_cast<Atomic_Get_Status*>(command)->SetStatus(m_pDataMgr->GetStatus());
  command->SetReturnCode(GEN_OK);
  Log("Atomic_Get_Status End");
  return true;
}

bool TransactionBroker::Get_Cmd(ICmd* command) {
  Log("Get_Cmd Start");
  if (m_pDataMgr == nullptr) {
    command->SetReturnCode(GEN_ERROR_INTERNAL);
    return false;
  }
  char text[100];
  const uint32_t state =
      m_pAppStateObserver != nullptr ? static_cast<uint32_t>(m_pAppStateObserver->GetAppState()) : 0u;
  std::snprintf(text, sizeof text, "App State for Get_Cmd is %d", static_cast<int>(state));
  Log(text);
  static_cast<Atomic_Get_Cmd*>(command)->SetCommandRecord(*m_pDataMgr->GetCMD());
  command->SetReturnCode(GEN_OK);
  Log("Get_Cmd End");
  return true;
}

bool TransactionBroker::Set_Cmd(ICmd* command) {
  Log("Set_Cmd Start");
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  const _K600_INTERFACE_COMMAND_TYPE& record = static_cast<Atomic_Set_Cmd*>(command)->GetCommandRecord();
  if (record.Select_Crop_Level != 0 || m_pDataMgr == nullptr) {
    command->SetReturnCode(GEN_ERROR_PARAMETER);
    return false;
  }
  m_pDataMgr->SetCMD(&record);
  command->SetReturnCode(GEN_OK);
  Log("Set_Cmd End");
  return true;
}

bool TransactionBroker::GetSpoofDetails_V2(ICmd* command) {
  Log("Atomic_Get_Spoof_Details_V2 Start");
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  if (m_pDataMgr == nullptr) {
    command->SetReturnCode(GEN_ERROR_INTERNAL);
    return false;
  }
  static_cast<Atomic_Get_Spoof_Details_V2*>(command)->SetSpoofMetrics(m_pDataMgr->GetSpoofMetrics());
  Log("Atomic_Get_Spoof_Details_V2 End");
  return true;
}

bool TransactionBroker::GetSpoofDetails(ICmd* command) {
  // Version 2 is the one served: the engine never converts down.
  command->SetReturnCode(GEN_NOT_SUPPORTED);
  return false;
}

bool TransactionBroker::Get_Spoof_Template(ICmd* command) {
  Log("Atomic_Spoof_Get_Template");
  command->SetReturnCode(GEN_NOT_SUPPORTED);
  return false;
}
