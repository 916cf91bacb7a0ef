/*
 * Turns command packets into command objects, runs them, and hands long-running work to the macro
 * thread. GetCmdContainer builds and unpacks an object by its code; ExecuteTransaction then checks
 * the board and calls the handler for that code. A handler works on the data manager and the other
 * components taken from SensorInstance, and puts its results and return code into the same command
 * object. Work for the macro thread travels as a ThreadMessage with its own copy of the payload,
 * and application state, operation status and cancellation are set before it is posted.
 */
#include "engine/core/TransactionBroker.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/core/CaptureCommands.h"
#include "engine/core/DeviceControlCommands.h"
#include "engine/core/DeviceRecordCommands.h"
#include "engine/core/EEPROMCommands.h"
#include "engine/core/FileCommands.h"
#include "engine/core/IdentificationCommands.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/ImageCommands.h"
#include "engine/core/SensorInstance.h"
#include "engine/core/SpoofCommands.h"
#include "engine/core/TemplateCommands.h"
#include "engine/core/UserCommands.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/IXServiceProvider.h"
#include "engine/runtime/QNLogger.h"
#include "engine/runtime/QNMemoryManager.h"
#include "engine/runtime/QNThread.h"

namespace {

constexpr const char* kSource = "TransactionBroker";

// The class of each catalogue code; any other code is unrecognised.
ICmd* CommandOfCode(uint32_t code) {
  // Each object is allocated here and belongs to the caller. A new code needs a case both here and
  // in ExecuteTransaction: this switch makes it unpackable, the other one makes it run.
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
    case CMD_GET_IMAGE: return new Atomic_Get_Image;
    case CMD_SET_IMAGE: return new Atomic_Set_Image;
    case CMD_GET_COMPOSITE_IMAGE: return new Atomic_Get_Composite_Image;
    case CMD_SET_COMPOSITE_IMAGE: return new Atomic_Set_Composite_Image;
    case kCmdProcess: return new Atomic_Process;
    case CMD_GET_FIR_IMAGE: return new Atomic_Get_FIR_Image;
    case CMD_BARCODE_GET_TEXT: return new Atomic_Barcode_Get_Data;
    case CMD_BARCODE_GET_DETAILS: return new Atomic_Barcode_Get_Details;
    case CMD_GET_CAL: return new Atomic_Get_Cal;
    case CMD_SET_CAL: return new Atomic_Set_Cal;
    case CMD_SET_RECORD: return new Atomic_Set_Record;
    case CMD_WRITE_FLASH: return new Atomic_Write_Flash;
    case CMD_GET_RECORD: return new Atomic_Get_Record;
    case CMD_GET_SERIAL_NUMBER: return new Atomic_Get_Serial;
    case CMD_GET_DSM_EEPROM: return new Atomic_Get_DSM_EEPROM;
    case CMD_SET_DSM_EEPROM: return new Atomic_Set_DSM_EEPROM;
    case CMD_GET_EEPROM: return new Atomic_Get_EEPROM;
    case CMD_SET_EEPROM: return new Atomic_Set_EEPROM;
    case CMD_GET_EEPROM_R66: return new Atomic_Get_EEPROM_R66;
    case CMD_SET_EEPROM_R66: return new Atomic_Set_EEPROM_R66;
    case CMD_RESET: return new Atomic_Reset;
    case CMD_ENC_CLEAR: return new Atomic_Clear;
    case CMD_SET_GPIO: return new Atomic_Set_GPIO;
    case CMD_GET_GPIO: return new Atomic_Get_GPIO;
    case CMD_CONFIG_COMPORT: return new Atomic_Config_Comport;
    case CMD_LOOPBACK: return new Atomic_Loopback;
    case CMD_TEST: return new Atomic_Test;
    case CMD_START_BURNIN: return new Atomic_Start_Burnin;
    case CMD_STOP_BURNIN: return new Atomic_Stop_Burnin;
    case CMD_UPDATE_FIRMWARE: return new Macro_Update_Firmware;
    case CMD_FILE_READ: return new Atomic_File_Read;
    case CMD_FILE_WRITE: return new Atomic_File_Write;
    case CMD_FILE_CD: return new Atomic_File_CD;
    case CMD_FILE_GETCWD: return new Atomic_File_GetCwd;
    case CMD_FILE_GET_ATTRIBUTES: return new Atomic_File_Get_Attributes;
    case CMD_FILE_DELETE: return new Atomic_File_Delete;
    case CMD_FILE_DIR_FINDFIRST: return new Atomic_File_Dir_FindFirst;
    case CMD_FILE_DIR_FINDNEXT: return new Atomic_File_Dir_FindNext;
    case CMD_FORMAT_VOLUME: return new Atomic_Format_Volume;
    case CMD_WRITEFILE: return new Atomic_Write_File;
    case CMD_READFILE: return new Atomic_Read_File;
    case CMD_SET_VERIFICATION_RULES: return new Atomic_Set_Verification_Rules;
    case CMD_GET_VERIFICATION_RULES: return new Atomic_Get_Verification_Rules;
    case CMD_ENROLL_USER: return new Macro_Enroll_User;
    case CMD_VERIFY_USER: return new Macro_Verify_User;
    case CMD_DELETE_USER: return new Atomic_Delete_User;
    case CMD_GET_DB_METRICS: return new Atomic_Get_DB_Metrics;
    case CMD_FORMAT_DB: return new Atomic_Format_DB;
    case CMD_SET_TAG: return new Atomic_Set_Tag;
    case CMD_GET_USER: return new Atomic_Get_User;
    case CMD_ADD_USER: return new Atomic_Add_User;
    case CMD_GET_TAG: return new Atomic_Get_Tag;
    // These five share one factory, so their classes are chosen in NewTemplateCommand; a code
    // added to this group must be added there too, or it yields null.
    case CMD_GET_TEMPLATE:
    case CMD_SET_TEMPLATE:
    case CMD_MATCH:
    case CMD_MATCH_EX:
    case CMD_TRUNCATE_378: return NewTemplateCommand(code);
    // 16, 17, 195 and 201 have classes that are never built here.
    default: return NewIdentificationCommand(code);
  }
}

}  // namespace

// CreateAndPostMacroMessage opens the cancel object for these codes alone. A flow left out of this
// list would be posted without it.
bool TransactionBroker::IsCaptureFlow(uint32_t code) {
  switch (code) {
    case CMD_ID_ENROLL_USER_RECORD:
    case CMD_ID_VERIFY_USER_RECORD:
    case CMD_VERIFY_378:
    case CMD_ID_VERIFY_MANY:
    case CMD_ID_IDENTIFY:
      return true;
    default:
      return false;
  }
}

// The component pointers are read from the instance once, here, so the instance should have its
// components in place before a broker is constructed. Several of them are tested for null where
// they are used.
TransactionBroker::TransactionBroker() {
  SensorInstance* instance = SensorInstance::GetInstance();
  m_pCmdExecutive = instance->GetCmdExecutive();
  m_pDataMgr = instance->GetDataMgr();
  m_pAppStateObserver = instance->GetAppStateObserver();
  m_pCmdTransceiver = instance->GetCmdTransceiver();
  m_pIdentificationMgr = instance->GetIdentificationMgr();
  m_pServiceProvider = instance->GetServiceProvider();
}

void TransactionBroker::Log(const char* text) { LogThrough(m_pServiceProvider, QNLoggerDebug, kSource, text); }

// Reads just the first four bytes: the magic, then the code, both little-endian 16-bit values.
// Bytes 46 00 after the magic give 0x0046 = 70, the code of Atomic_Set_Template. A packet that is
// too short or has another magic gives 0.
uint32_t TransactionBroker::PeekCommand(const unsigned char* packet, uint32_t size) {
  QN::ByteReader in(packet, size);
  const uint16_t magic = in.Le16();
  const uint16_t code = in.Le16();
  return in.Ok() && magic == kPacketMagic ? code : 0;
}

// The range is tested before the lookup, so a code outside it yields null without reaching the
// identification factory. The caller owns the object returned.
ICmd* TransactionBroker::NewCommand(uint32_t code) {
  if (code < kFirstCommandCode || code > kLastCommandCode) return nullptr;
  return CommandOfCode(code);
}

ICmd* TransactionBroker::GetCmdContainer(uint32_t code, const unsigned char* packet, uint32_t size) {
  // Zero stands for "take the code from the packet"; any other value is used as given, without
  // comparing it with the packet here.
  if (code == 0) code = PeekCommand(packet, size);
  ICmd* command = NewCommand(code);
  // An error command is returned as built, with its challenge not unpacked.
  if (command == nullptr || code == CMD_ERROR) return command;
  if (command->UnpackChallenge(packet, size)) return command;
  // A packet that does not unpack leaves no half-filled object behind: the caller sees null, just
  // as for an unknown code, and has nothing to delete.
  delete command;
  return nullptr;
}

// A missing data manager counts as a board failure, so ExecuteTransaction turns most commands away
// before a handler could meet the null pointer.
bool TransactionBroker::CheckBSPStatus() {
  return m_pDataMgr != nullptr && m_pDataMgr->GetStatus().Board_Error_Flags == 0;
}

// True means free to start. Two sources are asked, the application state and then the operation
// status, and either one can report busy. A source that is missing does not block.
bool TransactionBroker::CheckAppStatus() {
  if (m_pAppStateObserver != nullptr) {
    const uint32_t state = m_pAppStateObserver->GetAppState();
    // States 0, 7 to 10 and 19 upwards pass this test. They can still be refused below: state 7
    // with an operation in progress is busy.
    if ((state >= 1 && state <= 6) || (state >= 11 && state <= 18)) return false;
  }
  if (m_pIdentificationMgr == nullptr) return true;
  _K600_OP_STATUS status;
  m_pIdentificationMgr->GetSystemStatus(status);
  return status.nMode != OP_IN_PROGRESS;
}

// The result tells whether the handler succeeded; the reason for a refusal is in the command's
// return code. The command is not deleted here, so the caller can still pack a response from it.
bool TransactionBroker::ExecuteTransaction(ICmd* command) {
  if (command == nullptr) return false;
  const uint32_t code = command->GetCommandCode();
  // Reset and status stay available on a faulty board, so a host can read the error flags and
  // restart the device. They also get through when the data manager is null, which is why
  // Get_Status tests it again.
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
    case CMD_GET_IMAGE: return Get_Image(command);
    case CMD_SET_IMAGE: return Set_Image(command);
    case CMD_GET_COMPOSITE_IMAGE: return Get_Composite_Image(command);
    case CMD_SET_COMPOSITE_IMAGE: return Set_Composite_Image(command);
    case kCmdProcess: return Process(command);
    case CMD_GET_FIR_IMAGE: return Get_FIR_Image(command);
    case CMD_BARCODE_GET_TEXT: return Barcode_Get_Text(command);
    case CMD_BARCODE_GET_DETAILS: return Barcode_Get_Details(command);
    case CMD_GET_CAL: return Get_Cal(command);
    case CMD_SET_CAL: return Set_Cal(command);
    case CMD_SET_RECORD: return Set_Record(command);
    case CMD_WRITE_FLASH: return Write_Flash(command);
    case CMD_GET_RECORD: return Get_Record(command);
    case CMD_GET_SERIAL_NUMBER: return Get_Serial_Number(command);
    case CMD_GET_DSM_EEPROM: return Get_DSM_EEPROM(command);
    case CMD_SET_DSM_EEPROM: return Set_DSM_EEPROM(command);
    case CMD_GET_EEPROM: return Get_EEPROM(command);
    case CMD_SET_EEPROM: return Set_EEPROM(command);
    case CMD_GET_EEPROM_R66: return Get_EEPROM_R66(command);
    case CMD_SET_EEPROM_R66: return Set_EEPROM_R66(command);
    case CMD_RESET: return Reset(command);
    case CMD_ENC_CLEAR: return Clear(command);
    case CMD_SET_GPIO: return Set_GPIO(command);
    case CMD_GET_GPIO: return Get_GPIO(command);
    case CMD_CONFIG_COMPORT: return Config_Comport(command);
    case CMD_LOOPBACK: return Loopback(command);
    case CMD_TEST: return Test(command);
    case CMD_START_BURNIN: return Start_Burnin(command);
    case CMD_STOP_BURNIN: return Stop_Burnin(command);
    case CMD_UPDATE_FIRMWARE: return Update_Firmware(command);
    case CMD_FILE_READ: return File_Read(command);
    case CMD_FILE_WRITE: return File_Write(command);
    case CMD_FILE_CD: return File_CD(command);
    case CMD_FILE_GETCWD: return File_GetCwd(command);
    case CMD_FILE_GET_ATTRIBUTES: return File_Get_Attributes(command);
    case CMD_FILE_DELETE: return File_Delete(command);
    case CMD_FILE_DIR_FINDFIRST: return File_Dir_FindFirst(command);
    case CMD_FILE_DIR_FINDNEXT: return File_Dir_FindNext(command);
    case CMD_FORMAT_VOLUME: return Format_Volume(command);
    case CMD_WRITEFILE: return WriteFile(command);
    case CMD_READFILE: return ReadFile(command);
    case CMD_SET_VERIFICATION_RULES: return Set_Verification_Rules(command);
    case CMD_GET_VERIFICATION_RULES: return Get_Verification_Rules(command);
    case CMD_ENROLL_USER: return Enroll_User(command);
    case CMD_VERIFY_USER: return Verify_User(command);
    case CMD_DELETE_USER: return Delete_User(command);
    case CMD_GET_DB_METRICS: return Get_DB_Metrics(command);
    case CMD_FORMAT_DB: return Format_DB(command);
    case CMD_SET_TAG: return Set_Tag(command);
    case CMD_GET_USER: return Get_User(command);
    case CMD_ADD_USER: return Add_User(command);
    case CMD_GET_TAG: return Get_Tag(command);
    case CMD_GET_TEMPLATE: return Get_Template(command);
    case CMD_SET_TEMPLATE: return Set_Template(command);
    case CMD_MATCH: return Match(command);
    case CMD_MATCH_EX: return Match_Ex(command);
    case CMD_TRUNCATE_378: return Truncate_378(command);
    // Codes without a case above go to the identification side, as they do for object creation in
    // CommandOfCode. CMD_ERROR has a class but no case here, so it takes this way too.
    default: return ExecuteIdentification(command);
  }
}

// Builds the message without posting it or touching any state. The payload is copied, so the
// caller may reuse data as soon as this returns. Null comes back for a size above kMaxPacketSize,
// for null data with a non-zero size, and when the payload cannot be allocated.
ThreadMessage* TransactionBroker::BuildMacroMessage(uint32_t code, const unsigned char* data,
                                                    uint32_t size) {
  // Null data is accepted with size 0, which makes a message that carries only its code.
  if (size > kMaxPacketSize || (data == nullptr && size != 0)) return nullptr;
  ThreadMessage* message = new ThreadMessage;
  if (size != 0) {
    message->payload = new (std::nothrow) unsigned char[size];
    // The payload uses the non-throwing new, so running out of memory shows up as null and the
    // message itself has to be released here.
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
  // Built before any state changes, so a failure at this point has nothing to undo.
  ThreadMessage* message = BuildMacroMessage(code, data, size);
  if (message == nullptr) return false;
  // Set before posting, so the macro thread's first update is not overwritten; put back
  // when no macro thread takes the message.
  ApplicationState oldState = APP_STATE_IDLE;
  _K600_OP_STATUS oldStatus{};
  // APP_STATE_KEEP leaves both the application state and the operation status alone. The same flag
  // guards the rollback, so nothing is put back that was not saved first.
  const bool changes = state != APP_STATE_KEEP && m_pAppStateObserver != nullptr;
  if (changes) {
    oldState = m_pAppStateObserver->GetAppState();
    m_pAppStateObserver->SetAppState(state);
    if (m_pIdentificationMgr != nullptr) {
      // The whole status is saved before it is overwritten, because the rollback restores the
      // earlier record and not merely an idle one.
      m_pIdentificationMgr->GetSystemStatus(oldStatus);
      m_pIdentificationMgr->UpdateSystemStatus(code, OP_IN_PROGRESS, 0, ACQ_BUSY, false);
    }
  }
  // A capture flow can be cancelled from its post on, before the macro thread starts it.
  FlowCancel* cancel = m_pIdentificationMgr != nullptr && IsCaptureFlow(code) ? &m_pIdentificationMgr->GetFlowCancel()
                                                                              : nullptr;
  // Opened before the send: once the message is posted the macro thread may run at once, and a
  // later Open could come after the flow had begun.
  if (cancel != nullptr) cancel->Open();
  IThreadObserver* registry = IThreadObserver::GetThreadObserver();
  // A successful send passes the message to the receiver, which may already have freed it, so it
  // must not be touched after this. A missing registry is handled like a refused send.
  if (registry != nullptr && registry->SendThreadMessage(ThreadType::MacroCommand, message))
    return true;
  // From here on the post has failed and the steps are undone: cancellation is closed, the message
  // with its payload is freed, then status and application state return to their saved values.
  if (cancel != nullptr) cancel->Close();
  BaseThread::FreeMessage(message);
  if (changes) {
    if (m_pIdentificationMgr != nullptr) m_pIdentificationMgr->UpdateSystemStatus(oldStatus);
    m_pAppStateObserver->SetAppState(oldState);
  }
  return false;
}

// For callers that deliver the message themselves. Compared with CreateAndPostMacroMessage it sets
// just the application state: it neither marks an operation in progress nor opens cancellation,
// and it keeps no old state to return to. The caller owns the message and must restore the state
// if it is not delivered.
ThreadMessage* TransactionBroker::CreateMacroMessage(uint32_t code, const unsigned char* data,
                                                     uint32_t size, ApplicationState state) {
  ThreadMessage* message = BuildMacroMessage(code, data, size);
  // The state changes only when there is a message, so a failed build leaves the application as it
  // was.
  if (message != nullptr && state != APP_STATE_KEEP && m_pAppStateObserver != nullptr)
    m_pAppStateObserver->SetAppState(state);
  return message;
}

// ---- handlers

bool TransactionBroker::GetSystemState(ICmd* command) {
  // There is no busy check, so diagnostics can be read while an operation is running.
  auto* cmd = static_cast<Atomic_Get_System_State*>(command);
  if (m_pDataMgr == nullptr) {
    cmd->SetReturnCode(GEN_ERROR_INTERNAL);
    return false;
  }
  _K600_SYSTEM_DIAGNOSTICS* diag = m_pDataMgr->GetDiag();
  // The pool figures are refreshed inside the data manager's own diagnostics record, the one in
  // which Match leaves Match_Time_MS. The order of this array must follow the pool numbers, since
  // index i is also the number passed to GetMemoryManager.
  uint32_t* pools[3] = {&diag->Memory_Pool0_Current, &diag->Memory_Pool1_Current,
                        &diag->Memory_Pool2_Current};
  for (int i = 0; i < 3; ++i) {
    // A pool without a manager is reported as 0, which also clears a figure left from an earlier
    // call.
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
  // GetInterfaceConfiguration is dereferenced directly; the test above covers the data manager and
  // not the pointer it returns.
  static_cast<Atomic_Get_Config*>(command)->SetConfiguration(*m_pDataMgr->GetInterfaceConfiguration());
  command->SetReturnCode(GEN_OK);
  Log("Atomic_Get_Config End");
  return true;
}

// Answers during an operation and on a faulty board, since ExecuteTransaction lets this code past
// its board check. The board's error flags are part of the status sent back.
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
  // Without an observer the state is logged as 0. It serves the log line alone and does not affect
  // the answer.
  const uint32_t state =
      m_pAppStateObserver != nullptr ? static_cast<uint32_t>(m_pAppStateObserver->GetAppState()) : 0u;
  // snprintf is bounded by the buffer's size and ends the text with a null, so the number cannot
  // overrun the 100 bytes.
  std::snprintf(text, sizeof text, "App State for Get_Cmd is %d", static_cast<int>(state));
  Log(text);
  static_cast<Atomic_Get_Cmd*>(command)->SetCommandRecord(*m_pDataMgr->GetCMD());
  command->SetReturnCode(GEN_OK);
  Log("Get_Cmd End");
  return true;
}

bool TransactionBroker::Set_Cmd(ICmd* command) {
  Log("Set_Cmd Start");
  // Busy is tested before the record is looked at, so during an operation even an invalid record
  // is answered with GEN_ERROR_APP_BUSY.
  if (!CheckAppStatus()) {
    command->SetReturnCode(GEN_ERROR_APP_BUSY);
    return false;
  }
  const _K600_INTERFACE_COMMAND_TYPE& record = static_cast<Atomic_Set_Cmd*>(command)->GetCommandRecord();
  // A crop level other than 0 is refused before SetCMD, so the stored record that Get_Cmd returns
  // stays unchanged. A missing data manager gives the same parameter error.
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
  // Unlike Get_Status and Get_Cmd, this read is refused while the application is busy.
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

// The code still has a class in CommandOfCode, so its packet is accepted and the host gets an
// explicit GEN_NOT_SUPPORTED instead of a command that could not be built. Neither busy state nor
// data manager matters to this answer.
bool TransactionBroker::Get_Spoof_Template(ICmd* command) {
  Log("Atomic_Spoof_Get_Template");
  command->SetReturnCode(GEN_NOT_SUPPORTED);
  return false;
}
