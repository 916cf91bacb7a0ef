// Operation-status polling, the abort path with its watchdog, and the application status.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "pellam/src/CZylinkController.h"
#include "pellam/src/Clock.h"
#include "pellam/src/Logging.h"
#include "pellam/src/ZylinkRequestParts.h"
#include "platform/ipc/CIPCMessageHandler.h"
#include "platform/ipc/IPCTypes.h"

using nlohmann::json;

namespace {

constexpr auto kAbortablePoll = std::chrono::milliseconds(20);
// Consecutive failed polls (about 5 s) after which the unbounded wait gives up.
constexpr int kMaxFailedPolls = 250;
constexpr int kWatchdogSleeps = 31;

void Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void LogStatusValues(const _K600_OP_STATUS& s) {
  LOG(ERROR) << "opStatus.eAcqStatus " << s.eAcqStatus;
  LOG(ERROR) << "opStatus.eMacroCommand " << s.eMacroCommand;
  LOG(ERROR) << "opStatus.nMode " << s.nMode;
  LOG(ERROR) << "opStatus.nParameter " << s.nParameter;
}

// The service manager restarts the bridge; nothing else may run after this.
[[noreturn]] void Terminate(const char* cause, int code) {
  if (cause != nullptr) {
    LOG(ERROR) << cause;
    LOG(ERROR) << "Sensor error, terminating.";
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

_K600_OP_STATUS CZylinkController::waitForCompletion(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t maxWaitMs,
                                                     uint32_t checks) {
  LOG(WARNING) << "This does not allow for early termination. Avoid using it.";
  _K600_OP_STATUS status{};
  const auto interval = std::chrono::milliseconds(checks == 0 ? 0 : maxWaitMs / checks);
  for (uint32_t i = 0; i < checks; ++i) {
    if (K600_Get_OP_Status(dev, &status) == 0) {
      if (status.nMode == OP_COMPLETE) {
        VLOG(2) << "Completed opStatus.";
        return status;
      }
      if (status.nMode == OP_ERROR) {
        LOG(ERROR) << "Failed opStatus.";
        LogStatusValues(status);
        return status;
      }
      if (status.nMode == NO_OP) {
        VLOG(2) << "NOOP opStatus.";
        return status;
      }
    }
    Sleep(interval);
  }
  LOG(ERROR) << "Failed to create/delete DB in allocated time.";
  LogStatusValues(status);
  return status;
}

_K600_OP_STATUS CZylinkController::waitForCompletion(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t maxWaitMs,
                                                     bool& maxWaitReached, bool abortBypass) {
  VLOG(9) << "Waiting....";
  _K600_OP_STATUS status{};
  const auto start = pellamclock::Now();
  bool timeLeft = true;
  unsigned inProgress = 0;
  while (timeLeft && !(isAbortCmdRequested() && !abortBypass)) {
    const int rc = K600_Get_OP_Status(dev, &status);
    VLOG(9) << "RC=" << rc;
    if (rc != 0) {
      LOG(ERROR) << "waitForCompletion return rc=" << rc;
    } else if (status.nMode == OP_COMPLETE) {
      VLOG(2) << "Completed opStatus.";
      break;
    } else if (status.nMode == OP_ERROR) {
      LOG(ERROR) << "Failed opStatus.";
      noteSensorLost(*dev, status);
      break;
    } else if (status.nMode == NO_OP) {
      VLOG(2) << "NOOP opStatus.";
      break;
    } else if (status.nMode == OP_IN_PROGRESS && ++inProgress % 10 == 0) {
      VLOG(1) << "In progress opStatus.";
    }
    timeLeft = pellamclock::Now() - start < std::chrono::milliseconds(maxWaitMs);
    if (timeLeft) Sleep(kAbortablePoll);
  }
  maxWaitReached = !timeLeft;
  return status;
}

_K600_OP_STATUS CZylinkController::waitForCompletion(K600_DEVICE_TRANSPORT_INFO* dev, bool& abortSignalled,
                                                     const std::string& triggerId) {
  _K600_OP_STATUS status{};
  bool capturingSent = false;
  bool capturedSent = false;
  int failedPolls = 0;
  for (;;) {
    abortSignalled = isAbortCmdRequested();
    if (abortSignalled) break;
    const int rc = K600_Get_OP_Status(dev, &status);
    if (rc != 0) {
      if (rc == GEN_ERROR_TIMEOUT) Terminate("Sensor GEN_ERROR_TIMEOUT", -137);
      if (rc == GEN_ERROR_COMM_TIMEOUT) Terminate("Sensor GEN_ERROR_COMM_TIMEOUT", -139);
      if (rc == GEN_ERROR_INTERNAL) Terminate("Sensor GEN_ERROR_INTERNAL", -132);
      LOG(ERROR) << "waitForCompletion(K600_DEVICE_TRANSPORT_INFO* dev)";
      LOG(ERROR) << "RC value is:" << rc;
      // A closed handle fails every poll: open it again. A sensor opened afresh runs no
      // operation, so the one waited for is lost; while the open fails, give up after a
      // bounded run of failures. Either way an error status the caller answers as a failure.
      closeDevice(*dev, true);
      Sleep(kAbortablePoll);
      const bool reopened = openDevice(*dev) == 0;
      if (reopened || ++failedPolls >= kMaxFailedPolls) {
        if (reopened) LOG(ERROR) << "Sensor opened again: the operation waited for is lost.";
        status.nMode = OP_ERROR;
        status.nParameter = ERROR_CAPTURE_INTERNAL;
        status.eAcqStatus = ACQ_NOOP;
        break;
      }
      continue;
    }
    failedPolls = 0;
    if (status.eAcqStatus == ACQ_FINGER_POSITION_OK && !capturingSent) {
      capturingSent = true;
      sendEvent(CIPCMessageHandler::createCapturingEvent(triggerId));
    }
    if (status.nParameter == STATUS_ID_USER_FOUND && !capturedSent) {
      capturedSent = true;
      sendEvent(CIPCMessageHandler::createCapturedEvent(triggerId));
    }
    if (status.nMode == OP_COMPLETE) {
      VLOG(2) << "Completed opStatus.";
      break;
    }
    if (status.nMode == OP_ERROR) {
      noteSensorLost(*dev, status);
      if (status.nParameter == ERROR_SPOOF_DETECTED) {
        LOG(WARNING) << "Spoof detected!";
      } else {
        LOG(ERROR) << "Failed opStatus.";
        LogStatusValues(status);
        if (status.eMacroCommand == CMD_ID_IDENTIFY && status.nParameter == ERROR_CAPTURE_TIMEOUT &&
            status.nMode == OP_ERROR && status.eAcqStatus == ACQ_NOOP) {
          LOG(ERROR) << "An unrecoverable sensor state has been detected - terminating for clean restart.";
          Terminate(nullptr, -48);
        }
      }
      break;
    }
    if (status.nMode == NO_OP) {
      VLOG(2) << "NOOP opStatus.";
      break;
    }
    Sleep(kAbortablePoll);
  }
  return status;
}

void CZylinkController::Abort_Command(const json& request) {
  VLOG(2) << "Command abort requested.";
  // Its device is read as every request's and refused as they refuse it (a number beyond
  // the sensors, or one the SDK cannot open), aborting nothing: the abort flag is the running
  // request's, whichever device that request uses.
  const K600_DEVICE_TRANSPORT_INFO device = zylinkparts::DeviceOf(request);
  if (!createAndSendError(request, reachDevice(device.DeviceNumber), "K600_Open")) return;
  requestAbortCommand(request);
}

void CZylinkController::requestAbortCommand(const json& request) {
  if (m_abortCmdRequested) return;
  // An earlier watchdog must be gone before the flag is set again, or it would take the new
  // abort for its own and answer it with the old request.
  if (m_abortResetThread.joinable()) m_abortResetThread.join();
  if (m_isProcessingCommand) {
    {
      std::lock_guard<std::mutex> lock(m_stateLock);
      m_lastAbortMessage = request;
    }
    m_abortCmdRequested = true;
    m_abortResetThread = std::thread([this, copy = request] {
      for (int i = 0; i < kWatchdogSleeps && m_abortCmdRequested; ++i) Sleep(std::chrono::milliseconds(10));
      if (!m_abortCmdRequested) return;
      LOG(ERROR) << "Abort command has got stuck - resetting.";
      LOG(ERROR) << "Stuck command:" << lastCommandReceived();
      // The command runs on: the main thread clears the busy flag when it ends.
      resetAbortCmdRequested(true, copy);
    });
    return;
  }
  m_abortCmdRequested = true;
  LOG(DEBUG) << "No command being processed so sending abort response striaght away.";
  resetAbortCmdRequested(false, request);
}

void CZylinkController::resetAbortCmdRequested(bool, const json& message) {
  if (!m_abortCmdRequested.exchange(false)) return;
  VLOG(5) << "Resetting abort command state.";
  json request;
  if (message.is_object() && message.contains("correlationId")) {
    request = message;
  } else {
    std::lock_guard<std::mutex> lock(m_stateLock);
    request = m_lastAbortMessage;
  }
  sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_CONTROLLER, 0, std::string()));
}

void CZylinkController::applicationStatus(const json& request) {
  const FieldMap status{{"processingCommand", m_isProcessingCommand.load()}, {"lastCommand", lastCommandReceived()}};
  sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_CONTROLLER, 0, status));
}
