// The sensor command executor: checks each request, records the command in progress and runs
// the handler of its name; answers and events leave through the two callbacks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/zylink/K600.h"

class CZylinkController {
 public:
  using MessageCallback = std::function<void(const nlohmann::json&)>;
  using EventCallback = std::function<void(nlohmann::json)>;
  using Handler = void (CZylinkController::*)(const nlohmann::json&);

  // Frees the sensor of any operation left over from an earlier run.
  CZylinkController();
  ~CZylinkController();
  CZylinkController(const CZylinkController&) = delete;
  CZylinkController& operator=(const CZylinkController&) = delete;

  void processMessage(const nlohmann::json& message);
  bool isPriorityMessage(const nlohmann::json& message);
  bool isAbortMessage(const nlohmann::json& message);
  void setMessageToSendCallback(MessageCallback callback);
  void setEventToSendCallback(EventCallback callback);
  void sendMessage(const nlohmann::json& message);
  void sendEvent(nlohmann::json event);

  // The cached handle of the device when open, else K600_Open; a device of 4 or more is
  // refused with a range error naming it.
  int openDevice(K600_DEVICE_TRANSPORT_INFO& device);
  // 0 for a device this bridge has opened before; else what K600_Open gives for it (the
  // handle is not kept), a device of 4 or more refused as by openDevice. Safe beside the main
  // thread: the abort asks it on the priority thread.
  int reachDevice(uint32_t deviceNumber);
  // Only a forced close releases the handle.
  int closeDevice(K600_DEVICE_TRANSPORT_INFO& device, bool force);
  // True for 0; otherwise answers the request with the code and its name.
  bool createAndSendError(const nlohmann::json& request, int errorCode, const std::string& function);
  // True for a completed operation or none; otherwise answers with the mode and the status.
  bool createAndSendError(const nlohmann::json& request, const _K600_OP_STATUS& status, const std::string& function);

  // The request names in dispatch order; a row without a handler is not served yet.
  static const std::vector<std::pair<const char*, Handler>>& dispatchTable();

  // Status polling: the checks form (not abortable), the timed abortable form and the
  // unbounded abortable form, which publishes the progress events and ends the process on
  // sensor states that only a restart cures.
  _K600_OP_STATUS waitForCompletion(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t maxWaitMs, uint32_t checks);
  _K600_OP_STATUS waitForCompletion(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t maxWaitMs, bool& maxWaitReached,
                                    bool abortBypass);
  _K600_OP_STATUS waitForCompletion(K600_DEVICE_TRANSPORT_INFO* dev, bool& abortSignalled,
                                    const std::string& triggerId);

  // Enrolment polls: insertions, progress events and the capture images of an enrolment; and
  // the older short-interval form, which nothing calls.
  _K600_OP_STATUS waitForEnrollement2(K600_DEVICE_TRANSPORT_INFO* dev, bool& abortSignalled,
                                      uint32_t instancesPerFinger, const std::string& triggerId);
  _K600_OP_STATUS waitForEnrollement(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t maxWaitMs,
                                     const std::string& triggerId);
  // Publishes one capture event: the capture's JPEG, spoof score and minutiae.
  void getAndSendCapture(K600_DEVICE_TRANSPORT_INFO* dev, _K600_CAPTURE_TYPE capType, const std::string& triggerId);

  void Abort_Command(const nlohmann::json& request);
  void requestAbortCommand(const nlohmann::json& request);
  // A pending abort, or the stop: every abortable wait ends at either.
  bool isAbortCmdRequested() const { return m_abortCmdRequested || m_stopping; }
  // Answers the pending abort once: the test and the clear are one exchange.
  void resetAbortCmdRequested(bool timeoutReset, const nlohmann::json& message);
  void applicationStatus(const nlohmann::json& request);

  void K600_Get_Num_USB_Devices(const nlohmann::json& request);
  void K600_Get_Config(const nlohmann::json& request);
  void K600_Get_Cmd(const nlohmann::json& request);
  void K600_Set_Cmd(const nlohmann::json& request);
  void K600_Set_Option(const nlohmann::json& request);
  void K600_ID_Get_Parameters(const nlohmann::json& request);
  void K600_ID_Set_Parameters(const nlohmann::json& request);
  void K600_ID_Get_System_Metrics(const nlohmann::json& request);
  void K600_ID_Delete_DB(const nlohmann::json& request);
  void K600_ID_Create_DB(const nlohmann::json& request);
  void Sensor_Identify(const nlohmann::json& request);

  // Identification: from a capture (timed, indefinite or continuous) and from given templates.
  void K600_ID_Identify(const nlohmann::json& request);
  void Continuos_Identification(const nlohmann::json& request);
  void K600_ID_Identify_378(const nlohmann::json& request);
  void identifyFromTemplate(const nlohmann::json& request);
  // Verification of a capture against given templates and against a stored user's templates.
  void verifyTemplateCapture(const nlohmann::json& request);
  void verifyUserId(const nlohmann::json& request);
  // Enrolment of one finger of one user from the sensor's insertions.
  void K600_ID_Enroll_User_Record(const nlohmann::json& request);
  // User records, the working group, template truncation and group metrics.
  void K600_ID_Set_Working_DB(const nlohmann::json& request);
  void K600_ID_Set_User_Record(const nlohmann::json& request);
  void K600_ID_Delete_User_Record(const nlohmann::json& request);
  void truncateTemplate(const nlohmann::json& request);
  void listUsers(const nlohmann::json& request);

  // A request that cannot be taken now: answered with the SDK's busy code (152) and its name.
  void answerBusy(const nlohmann::json& request);
  // The SUB_SYSTEM 1 answer to a request member that is missing or of the wrong kind.
  void refuseRequest(const nlohmann::json& message, bool typeFault, int id, const std::string& text);

  // A capture that ended with the sensor's system error (the engine's capture internal error:
  // the frames stopped) marks its device lost; once the command has answered, the sensor is
  // closed and opened again through the SDK on the main thread, and the settings this bridge
  // gave it are set again. Requests that come meanwhile wait in their queue.
  void noteSensorLost(const K600_DEVICE_TRANSPORT_INFO& device, const _K600_OP_STATUS& status);
  // Recorded by the settings handlers once the sensor took them.
  void rememberCommand(const _K600_INTERFACE_COMMAND_TYPE& command);
  void rememberParameters(const _JZ50_ID_PARAMETERS& parameters);
  void rememberOption(uint32_t option, uint32_t value);
  void rememberWorkingGroup(uint32_t group);

  bool isProcessingCommand() const { return m_isProcessingCommand; }
  std::string lastCommandReceived() const;

  // The process is stopping: the running command and any later one are aborted as by an
  // abort request that nobody waits an answer for; a command that then ends without having
  // answered its request is answered "ABORTED". Only stores a lock-free flag, so the signal
  // handler may call it.
  void stop() { m_stopping = true; }
  bool isStopping() const { return m_stopping; }

 private:
  // The name of a request's command; empty for anything else.
  static std::string requestName(const nlohmann::json& message);
  // After a command that ran while stopping: "ABORTED" unless it answered its request.
  void answerStopped(const nlohmann::json& request);
  void recoverSensor(uint32_t deviceNumber);
  // The settings set through this bridge, given again to a sensor opened afresh.
  void restoreSettings(K600_DEVICE_TRANSPORT_INFO& device);
  struct Settings {
    bool hasCommand = false;
    _K600_INTERFACE_COMMAND_TYPE command{};
    bool hasParameters = false;
    _JZ50_ID_PARAMETERS parameters{};
    std::map<uint32_t, uint32_t> options;  // by option code; the converter knows a handful
    bool hasWorkingGroup = false;
    uint32_t workingGroup = 0;
  };
  // The cache slot of a device number; a number beyond the cache is refused naming it.
  std::pair<bool, K600_DEVICE_TRANSPORT_INFO>& deviceSlot(uint32_t deviceNumber);
  static void checkDeviceNumber(uint32_t deviceNumber);
  static constexpr uint32_t kSensorDevices = 4;

  MessageCallback cbMessageToSend;
  EventCallback cbEventToSend;
  std::vector<std::pair<bool, K600_DEVICE_TRANSPORT_INFO>> m_isDeviceOpen;
  // Set once a device has been opened; read by the priority thread.
  std::array<std::atomic<bool>, kSensorDevices> m_deviceKnown{};
  std::atomic<bool> m_abortCmdRequested{false};
  std::thread m_abortResetThread;
  std::atomic<bool> m_isProcessingCommand{false};
  std::atomic<bool> m_stopping{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set in a signal handler");
  std::string m_lastCommandReceived;
  // The correlation of the normal command running, and whether it has been answered.
  std::string m_currentCorrelation;
  bool m_currentAnswered = false;
  nlohmann::json m_lastAbortMessage;
  // Device marked lost by the last capture (-1: none).
  std::atomic<int> m_lostDevice{-1};
  std::mutex m_settingsLock;
  Settings m_settings;
  // Guards the last command's name and the pending abort, which the priority thread reads.
  mutable std::mutex m_stateLock;
};
