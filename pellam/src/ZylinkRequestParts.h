// Small pieces the identification, verification and user-record handlers share: the device
// and params of a request, template byte arrays, the not-found result, the cancel wind-down and
// the stop of what a start answered too late may have begun.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellam/src/CZylinkController.h"
#include "pellam/src/Logging.h"
#include "pellam/src/RequestFields.h"
#include "platform/ipc/CIPCMessageHandler.h"
#include "platform/ipc/IPCTypes.h"

namespace zylinkparts {

constexpr uint32_t kWindDownMs = 5000;
constexpr uint32_t kUnknownFinger = 10;  // "UNKNOWN" in FINGERS

// The request's members as the dispatcher reads them; each read names what it misses.
inline const nlohmann::json& RequestBody(const nlohmann::json& request) {
  return requestfields::Member(request, REQUEST_KEY, "message");
}

// Element `index` of the request's params, which holds `name`.
inline const nlohmann::json& Param(const nlohmann::json& request, std::size_t index, const std::string& name) {
  return requestfields::Element(requestfields::Member(RequestBody(request), COMMAND_PARAMS_KEY, REQUEST_KEY), index,
                                COMMAND_PARAMS_KEY, name);
}

inline K600_DEVICE_TRANSPORT_INFO DeviceOf(const nlohmann::json& request) {
  K600_DEVICE_TRANSPORT_INFO device{};
  device.DeviceNumber = requestfields::Unsigned<uint32_t>(Param(request, 0, "deviceId"), "deviceId");
  return device;
}

inline const nlohmann::json& Options(const nlohmann::json& request) {
  return requestfields::Object(requestfields::Member(RequestBody(request), OPTIONS_KEY, REQUEST_KEY), OPTIONS_KEY);
}

// The request with an empty params array: answers that must not echo templates.
inline nlohmann::json WithoutParams(const nlohmann::json& request) {
  nlohmann::json copy = request;
  RequestBody(copy);
  copy[REQUEST_KEY][COMMAND_PARAMS_KEY] = nlohmann::json::array();
  return copy;
}

// A response whose result is a JSON value the field maps cannot hold (arrays, nested objects).
inline nlohmann::json ResponseWithResult(const nlohmann::json& request, uint32_t code, nlohmann::json result) {
  nlohmann::json response = CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, code, std::string());
  response.at(RESPONSE_KEY)[RESULT_KEY] = std::move(result);
  return response;
}

inline void MarkNotFound(_JZ50_ID_RESULT& result) {
  std::memset(result.szUserID, 0, sizeof result.szUserID);
  result.nFinger = kUnknownFinger;
}

// How an operation ended after a cancel, told by its last status alone: the engine answers a
// cancel with 0 also when nothing runs any more, for instance once the operation has completed.
enum class Ending { Cancelled, Completed, Failed, Running };

inline Ending EndingOf(const _K600_OP_STATUS& status) {
  switch (status.nMode) {
    case OP_COMPLETE: return Ending::Completed;
    case OP_IN_PROGRESS: return Ending::Running;
    case NO_OP: return Ending::Cancelled;  // nothing ran to its end
    default: return status.nParameter == ERROR_CAPTURE_CANCELLED ? Ending::Cancelled : Ending::Failed;
  }
}

// Cancels the running operation and, when the engine took the cancel (0) or is still busy
// (152), waits for it to wind down, an abort notwithstanding; otherwise reads its status once.
// Gives the operation's last status; `cancelRc` receives the cancel's code.
inline _K600_OP_STATUS CancelAndWindDown(CZylinkController& controller, K600_DEVICE_TRANSPORT_INFO& device,
                                         int* cancelRc = nullptr) {
  const int rc = K600_Cancel_Operation(&device);
  if (cancelRc != nullptr) *cancelRc = rc;
  _K600_OP_STATUS status{};
  if (rc == 0 || rc == GEN_ERROR_APP_BUSY) {
    bool reached = false;
    status = controller.waitForCompletion(&device, kWindDownMs, reached, true);
  } else if (K600_Get_OP_Status(&device, &status) != 0) {
    status = _K600_OP_STATUS{0, OP_IN_PROGRESS, 0, ACQ_NOOP};  // unknown: not taken as ended
  }
  return status;
}

// A start call whose answer did not come in time, or came unreadable: the engine may have it
// still queued behind whatever held it up, and begin the operation once it gets to it.
inline bool StartMayRunLate(int rc) {
  return rc == GEN_ERROR_COMM_TIMEOUT || rc == GEN_ERROR_TIMEOUT || rc == GEN_ERROR_PIPE_READ;
}

// Stops what such a start may begin and waits for it to end. The engine takes its commands in
// order, and an operation takes a cancel from the moment its start is taken, also before it
// begins: a cancel sent behind a start still queued ends the operation that start begins. The
// cancel's own answer may be late as well, so the wait does not hang on it; it lasts until the
// operation has ended (or nothing runs) or kWindDownMs have passed, and the next request then
// finds the engine idle instead of busy. Gives the last status; `cancelRc` the cancel's code.
inline _K600_OP_STATUS CancelUnansweredStart(CZylinkController& controller, K600_DEVICE_TRANSPORT_INFO& device,
                                             int* cancelRc = nullptr) {
  LOG(WARNING) << "Start not answered in time: cancelling its operation.";
  const int rc = K600_Cancel_Operation(&device);
  if (cancelRc != nullptr) *cancelRc = rc;
  bool reached = false;
  return controller.waitForCompletion(&device, kWindDownMs, reached, true);
}

// After a start call's failure was answered: nothing the request began may run on.
inline void StopFailedStart(CZylinkController& controller, K600_DEVICE_TRANSPORT_INFO& device, int startRc) {
  if (StartMayRunLate(startRc)) CancelUnansweredStart(controller, device);
}

}  // namespace zylinkparts
