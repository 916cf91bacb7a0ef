/*
 * Turns JSON requests into sensor commands: a request's name picks a handler from a table, and
 * failures on the way become answers. processMessage is the entry; it records the command in
 * progress, runs the handler, converts exceptions into responses and, after a normal command,
 * reopens a sensor that noteSensorLost marked. Abort and status requests skip that bookkeeping, so
 * they can be served beside a running command. Open handles are cached by device number for the
 * main thread, and the last accepted settings are kept so that a reopened sensor can get them
 * back.
 */
#include "pellam/src/CZylinkController.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include "pellam/src/CZylinkMessageHelper.h"
#include "pellam/src/Clock.h"
#include "pellam/src/Logging.h"
#include "pellam/src/RequestFields.h"
#include "platform/ipc/CIPCMessageHandler.h"
#include "platform/ipc/IPCTypes.h"

using nlohmann::json;

namespace {
constexpr const char* kAbortCommand = "Abort_Command";
constexpr const char* kApplicationStatus = "Application_Status";

std::string CommandName(const json& message) {
  return requestfields::Text(
      requestfields::Member(requestfields::Member(message, REQUEST_KEY, "message"), COMMAND_NAME_KEY, REQUEST_KEY),
      COMMAND_NAME_KEY);
}
}  // namespace

// Names are matched exactly, so their spelling is part of the protocol, "Continuos_Identification"
// included. processMessage scans from the top and takes the first match. As a function-local
// static the table is built once, even when two threads ask for it first at the same moment.
const std::vector<std::pair<const char*, CZylinkController::Handler>>& CZylinkController::dispatchTable() {
  static const std::vector<std::pair<const char*, Handler>> table = {
      {"K600_Get_Num_USB_Devices", &CZylinkController::K600_Get_Num_USB_Devices},
      {"K600_Get_Config", &CZylinkController::K600_Get_Config},
      {"K600_Get_Cmd", &CZylinkController::K600_Get_Cmd},
      {"K600_Set_Cmd", &CZylinkController::K600_Set_Cmd},
      {"K600_Set_Option", &CZylinkController::K600_Set_Option},
      {"K600_ID_Get_Parameters", &CZylinkController::K600_ID_Get_Parameters},
      {"K600_ID_Set_Parameters", &CZylinkController::K600_ID_Set_Parameters},
      {"K600_ID_Get_System_Metrics", &CZylinkController::K600_ID_Get_System_Metrics},
      {"K600_ID_Delete_DB", &CZylinkController::K600_ID_Delete_DB},
      {"K600_ID_Create_DB", &CZylinkController::K600_ID_Create_DB},
      {"Sensor_Identify", &CZylinkController::Sensor_Identify},
      {"K600_ID_Enroll_User_Record", &CZylinkController::K600_ID_Enroll_User_Record},
      {"K600_ID_Set_Working_DB", &CZylinkController::K600_ID_Set_Working_DB},
      {"K600_ID_Delete_User_Record", &CZylinkController::K600_ID_Delete_User_Record},
      {"K600_ID_Identify_378", &CZylinkController::K600_ID_Identify_378},
      {"Identify_From_Template", &CZylinkController::identifyFromTemplate},
      {"K600_ID_Set_User_Record", &CZylinkController::K600_ID_Set_User_Record},
      {"K600_ID_Identify", &CZylinkController::K600_ID_Identify},
      {"Continuos_Identification", &CZylinkController::Continuos_Identification},
      {kAbortCommand, &CZylinkController::Abort_Command},
      {"Verify_Template_Capture", &CZylinkController::verifyTemplateCapture},
      {"Truncate_Template", &CZylinkController::truncateTemplate},
      {"Verify_User_ID", &CZylinkController::verifyUserId},
      {"List_Users", &CZylinkController::listUsers},
      {kApplicationStatus, &CZylinkController::applicationStatus},
  };
  return table;
}

CZylinkController::CZylinkController() : m_isDeviceOpen(kSensorDevices, {false, K600_DEVICE_TRANSPORT_INFO{}}) {
  K600_DEVICE_TRANSPORT_INFO device{};
  device.DeviceNumber = 0;
  openDevice(device);
  K600_Cancel_Operation(&device);
  // The close must be forced: an unforced one returns at once and would leave slot 0 marked open,
  // so the first command would get this start-up handle from the cache.
  closeDevice(device, true);
}

CZylinkController::~CZylinkController() {
  if (m_abortResetThread.joinable()) m_abortResetThread.join();
  K600_DEVICE_TRANSPORT_INFO device{};
  closeDevice(device, false);
}

void CZylinkController::setMessageToSendCallback(MessageCallback callback) { cbMessageToSend = std::move(callback); }
void CZylinkController::setEventToSendCallback(EventCallback callback) { cbEventToSend = std::move(callback); }

// An answer whose correlation id equals that of the normal command in progress marks the command
// answered, which answerStopped reads later. An empty stored id matches nothing, so an answer sent
// between commands marks none.
void CZylinkController::sendMessage(const json& message) {
  {
    // The inner block frees the lock before the callback runs, so the callback may call back into
    // this class without a deadlock.
    std::lock_guard<std::mutex> lock(m_stateLock);
    const auto correlation = message.find("correlationId");
    if (!m_currentCorrelation.empty() && correlation != message.end() && correlation->is_string() &&
        correlation->get_ref<const std::string&>() == m_currentCorrelation)
      m_currentAnswered = true;
  }
  if (!cbMessageToSend) {
    LOG(WARNING) << "ZYLINK Controller MESSAGE callback not set.";
    return;
  }
  cbMessageToSend(message);
}

void CZylinkController::sendEvent(json event) {
  if (!cbEventToSend) {
    LOG(WARNING) << "ZYLINK Controller EVENT callback not set.";
    return;
  }
  cbEventToSend(std::move(event));
}

std::string CZylinkController::lastCommandReceived() const {
  std::lock_guard<std::mutex> lock(m_stateLock);
  return m_lastCommandReceived;
}

// A fault while reading gives the empty name, so the message is not taken for a priority one.
// processMessage later meets the same fault and answers it, which is why this method only logs.
std::string CZylinkController::requestName(const json& message) {
  try {
    if (requestfields::Text(requestfields::Member(message, TYPE_KEY, "message"), TYPE_KEY) != REQUEST_KEY) return "";
    return CommandName(message);
  } catch (const std::exception& e) {
    LOG(ERROR) << "ZylinkController failed to handle message with error:" << e.what();
    LOG(ERROR) << "Data:" << message.dump();
  }
  return "";
}

bool CZylinkController::isPriorityMessage(const json& message) {
  const std::string name = requestName(message);
  return name == kAbortCommand || name == kApplicationStatus;
}

bool CZylinkController::isAbortMessage(const json& message) { return requestName(message) == kAbortCommand; }

void CZylinkController::processMessage(const json& message) {
  // Starts as true so that a message that fails before its name is read still passes through the
  // clean-up below. An abort or status request turns it false: clearing the state then would wipe
  // the record of the command the main thread is running.
  bool normal = true;
  try {
    if (requestfields::Text(requestfields::Member(message, TYPE_KEY, "message"), TYPE_KEY) == REQUEST_KEY) {
      const std::string name = CommandName(message);
      LOG(TRACE) << "Received command:" << name;
      LOG(TRACE) << std::string(39, '-');
      normal = name != kAbortCommand && name != kApplicationStatus;
      if (normal) {
        m_isProcessingCommand = true;
        // The lock ends with this block, before the handler runs: answers go through sendMessage,
        // which takes the same non-recursive mutex and would deadlock.
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_lastCommandReceived = name;
        const auto correlation = message.find("correlationId");
        m_currentCorrelation = correlation != message.end() && correlation->is_string() ? correlation->get<std::string>() : "";
        m_currentAnswered = false;
      }
      Handler handler = nullptr;
      bool known = false;
      for (const auto& [rowName, rowHandler] : dispatchTable()) {
        if (name == rowName) {
          handler = rowHandler;
          known = true;
          break;
        }
      }
      // A row whose handler has not landed answers like an unknown name.
      if (known && handler != nullptr) {
        (this->*handler)(message);
        // A handler cut short by the stop may return without answering. One that throws passes
        // over this line, and a catch below answers for it.
        if (normal && m_stopping) answerStopped(message);
      } else {
        LOG(WARNING) << "Unknown request message of type:" << name;
      }
    }
  } catch (const requestfields::Fault& e) {
    refuseRequest(message, e.isTypeFault(), e.id(), e.what());
  } catch (const json::type_error& e) {
    // A read this bridge does not name: answered in its own words, the library's kept for the log.
    LOG(ERROR) << "Unnamed JSON read: " << e.what();
    refuseRequest(message, true, e.id, "The request holds a member of a kind its command does not read.");
  } catch (const json::out_of_range& e) {
    LOG(ERROR) << "Unnamed JSON read: " << e.what();
    refuseRequest(message, false, e.id, "The request lacks a member its command reads.");
  } catch (const json::exception& e) {
    LOG(ERROR) << "ZylinkController failed to handle message with error:" << e.what();
    LOG(ERROR) << "Data:" << message.dump();
    sendMessage(CIPCMessageHandler::createResponse(message, SUB_SYSTEM_CONTROLLER, 1,
                                                   std::string("The request could not be read as its command needs.")));
  } catch (const std::exception& e) {
    LOG(ERROR) << "ZylinkController failed to handle message with error:" << e.what();
    LOG(ERROR) << "Data:" << message.dump();
    // The exception's own text is the answer, so it must make sense to the requester: when
    // checkDeviceNumber refuses device 4, the answer reads "Device 4 is not a sensor device: 0 to
    // 3."
    sendMessage(CIPCMessageHandler::createResponse(message, SUB_SYSTEM_CONTROLLER, 1, std::string(e.what())));
  }
  if (normal) {
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_currentCorrelation.clear();
    m_isProcessingCommand = false;
  }
  // The command has answered: now the sensor it lost is opened again, here on the main
  // thread, so the requests that came meanwhile wait for it in their queue and then run.
  if (normal && !m_stopping) {
    // Reading the mark and resetting it to -1 is one step, so one loss leads to one recovery.
    const int lost = m_lostDevice.exchange(-1);
    if (lost >= 0) recoverSensor(static_cast<uint32_t>(lost));
  }
}

// A command name that cannot be read is replaced by "request", so a malformed request still gets
// its busy answer.
void CZylinkController::answerBusy(const json& request) {
  const auto type = request.find(TYPE_KEY);
  if (type == request.end() || *type != REQUEST_KEY) return;  // only requests are answered
  std::string name;
  try {
    name = CommandName(request);
  } catch (const std::exception&) {
    name = "request";
  }
  const FieldMap payload{{"return", CZylinkMessageHelper::convert_K600_GENERAL_ERROR_CODES(GEN_ERROR_APP_BUSY)},
                         {"function", name}};
  sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, GEN_ERROR_APP_BUSY, payload));
}

void CZylinkController::refuseRequest(const json& message, bool typeFault, int id, const std::string& text) {
  LOG(ERROR) << (typeFault ? "The received JSON had values not of the expected type:"
                           : "The received JSON did not have the expected array index:")
             << text;
  LOG(ERROR) << "Data:" << message.dump();
  sendMessage(CIPCMessageHandler::createResponse(message, SUB_SYSTEM_JSON, static_cast<uint32_t>(id), text));
}

void CZylinkController::answerStopped(const json& request) {
  bool answered = false;
  {
    // The lock covers the copy alone, because lastCommandReceived and sendMessage below both take
    // it again.
    std::lock_guard<std::mutex> lock(m_stateLock);
    answered = m_currentAnswered;
  }
  if (answered) return;
  LOG(INFO) << "Command stopped by the shut-down: " << lastCommandReceived();
  sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_CONTROLLER, 2, std::string("ABORTED")));
}

void CZylinkController::checkDeviceNumber(uint32_t deviceNumber) {
  if (deviceNumber >= kSensorDevices)
    throw std::out_of_range("Device " + std::to_string(deviceNumber) + " is not a sensor device: 0 to " +
                            std::to_string(kSensorDevices - 1) + ".");
}

std::pair<bool, K600_DEVICE_TRANSPORT_INFO>& CZylinkController::deviceSlot(uint32_t deviceNumber) {
  checkDeviceNumber(deviceNumber);
  return m_isDeviceOpen[deviceNumber];
}

// A failed probe leaves the device unknown, so the next call asks the SDK again. One success
// settles it, and later calls return 0 without an SDK call.
int CZylinkController::reachDevice(uint32_t deviceNumber) {
  checkDeviceNumber(deviceNumber);
  if (m_deviceKnown[deviceNumber]) return 0;
  // Not through the cache, which the main thread owns; the SDK's own state is shared.
  K600_DEVICE_TRANSPORT_INFO probe{};
  probe.DeviceNumber = deviceNumber;
  const int rc = K600_Open(&probe);
  if (rc == 0) m_deviceKnown[deviceNumber] = true;
  return rc;
}

// On success the caller's structure holds the handle, from the cache or fresh from the SDK. On
// failure the slot stays closed, so the next call tries K600_Open again.
int CZylinkController::openDevice(K600_DEVICE_TRANSPORT_INFO& device) {
  auto& slot = deviceSlot(device.DeviceNumber);
  if (slot.first) {
    device = slot.second;
    return 0;
  }
  const int rc = K600_Open(&device);
  if (rc != 0) {
    slot.first = false;
    return rc;
  }
  slot.first = true;
  slot.second = device;
  m_deviceKnown[device.DeviceNumber] = true;
  return 0;
}

int CZylinkController::closeDevice(K600_DEVICE_TRANSPORT_INFO& device, bool force) {
  if (!force) return 0;
  // Marked closed whatever K600_Close returns, so the next openDevice asks the SDK for a new
  // handle.
  deviceSlot(device.DeviceNumber).first = false;
  return K600_Close(&device);
}

// Mode, parameter and command must all fit: a capture that timed out or was cancelled carries
// another parameter and marks nothing. Only the number is stored, since the command has still to
// answer; processMessage acts on it afterwards.
void CZylinkController::noteSensorLost(const K600_DEVICE_TRANSPORT_INFO& device, const _K600_OP_STATUS& status) {
  const bool capture = status.eMacroCommand == CMD_ID_ENROLL_USER_RECORD || status.eMacroCommand == CMD_ID_IDENTIFY ||
                       status.eMacroCommand == CMD_ID_VERIFY_MANY;
  if (status.nMode != OP_ERROR || status.nParameter != ERROR_CAPTURE_INTERNAL || !capture) return;
  LOG(WARNING) << "The capture ended with the sensor's system error.";
  m_lostDevice = static_cast<int>(device.DeviceNumber);
}

// Makes up to ten tries with a pause of one second after each failure, so a sensor that stays away
// holds the normal queue for ten seconds plus the time of the calls. The stop flag is tested
// before each try, not during the pause.
void CZylinkController::recoverSensor(uint32_t deviceNumber) {
  constexpr int kOpenTries = 10;
  constexpr auto kRetryPause = std::chrono::seconds(1);
  const auto start = pellamclock::Now();
  LOG(WARNING) << "Closing and opening sensor " << deviceNumber << " again; requests wait meanwhile.";
  auto& slot = deviceSlot(deviceNumber);
  K600_DEVICE_TRANSPORT_INFO device = slot.second;
  // A slot that was never filled holds a zeroed structure, whose number would be 0 whichever
  // device was lost.
  device.DeviceNumber = deviceNumber;
  slot.first = false;
  LOG(INFO) << "K600_Close=" << ::K600_Close(&device);
  int rc = GEN_ERROR_DEVICE_NOT_FOUND;
  for (int i = 0; i < kOpenTries && !m_stopping; ++i) {
    K600_DEVICE_TRANSPORT_INFO fresh{};
    fresh.DeviceNumber = deviceNumber;
    rc = ::K600_Open(&fresh);
    if (rc == 0) {
      restoreSettings(fresh);
      slot = {true, fresh};
      break;
    }
    LOG(ERROR) << "K600_Open=" << rc << ": trying again.";
    std::this_thread::sleep_for(kRetryPause);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(pellamclock::Now() - start).count();
  if (rc == 0)
    LOG(WARNING) << "Sensor " << deviceNumber << " opened again in " << ms << " ms.";
  else
    LOG(ERROR) << "Sensor " << deviceNumber << " could not be opened again (" << rc << "); the next request tries.";
}

// Gives back only what was recorded; a setting never made through this bridge is left as the
// sensor has it. Results are logged and not acted on, so one refused setting does not keep the
// next from being tried.
void CZylinkController::restoreSettings(K600_DEVICE_TRANSPORT_INFO& device) {
  Settings settings;
  {
    std::lock_guard<std::mutex> lock(m_settingsLock);
    settings = m_settings;
  }
  // The leading :: is needed: inside the class the plain name means the request handler of the
  // same name, not the SDK function.
  if (settings.hasCommand) LOG(INFO) << "K600_Set_Cmd=" << ::K600_Set_Cmd(&device, &settings.command);
  if (settings.hasParameters) LOG(INFO) << "K600_ID_Set_Parameters=" << ::K600_ID_Set_Parameters(&device, &settings.parameters);
  for (const auto& [option, value] : settings.options)
    LOG(INFO) << "K600_Set_Option " << option << "=" << ::K600_Set_Option(&device, option, &value, sizeof value);
  if (settings.hasWorkingGroup) {
    const int rc = ::K600_ID_Set_Working_DB(&device, settings.workingGroup);
    const _K600_OP_STATUS status = rc == 0 ? waitForCompletion(&device, 5000, 250) : _K600_OP_STATUS{};
    LOG(INFO) << "K600_ID_Set_Working_DB " << settings.workingGroup << "=" << rc << ", mode " << status.nMode;
  }
}

void CZylinkController::rememberCommand(const _K600_INTERFACE_COMMAND_TYPE& command) {
  std::lock_guard<std::mutex> lock(m_settingsLock);
  m_settings.hasCommand = true;
  m_settings.command = command;
}

void CZylinkController::rememberParameters(const _JZ50_ID_PARAMETERS& parameters) {
  std::lock_guard<std::mutex> lock(m_settingsLock);
  m_settings.hasParameters = true;
  m_settings.parameters = parameters;
}

void CZylinkController::rememberOption(uint32_t option, uint32_t value) {
  std::lock_guard<std::mutex> lock(m_settingsLock);
  m_settings.options[option] = value;
}

void CZylinkController::rememberWorkingGroup(uint32_t group) {
  std::lock_guard<std::mutex> lock(m_settingsLock);
  m_settings.hasWorkingGroup = true;
  m_settings.workingGroup = group;
}

// The result tells the caller whether to go on: false means the request already has its answer. A
// code of 172 or more is beyond the name table, so the conversion throws before anything is sent;
// inside a handler, processMessage then answers instead.
bool CZylinkController::createAndSendError(const json& request, int errorCode, const std::string& function) {
  if (errorCode == 0) return true;
  LOG(ERROR) << "ZYLINK failed with function " << function << " with return code " << errorCode;
  const FieldMap payload{
      {"return", CZylinkMessageHelper::convert_K600_GENERAL_ERROR_CODES(static_cast<_K600_GENERAL_ERROR_CODES>(errorCode))},
      {"function", function}};
  sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(errorCode), payload));
  return false;
}

// NO_OP passes only with command 0; with a command still named it is answered as a failure, and so
// is an operation still in progress. The function name is ignored, since the converted status is
// the payload.
bool CZylinkController::createAndSendError(const json& request, const _K600_OP_STATUS& status, const std::string&) {
  if (status.nMode == OP_COMPLETE || (status.nMode == NO_OP && status.eMacroCommand == 0)) return true;
  LOG(ERROR) << "ZYLINK failed with OP STATUS " << status.eMacroCommand << " with return code " << status.nMode;
  sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, status.nMode,
                                                 CZylinkMessageHelper::convert_K600_OP_STATUS(status)));
  return false;
}
