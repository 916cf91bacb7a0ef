// Identification: one search from a capture (timed, or indefinite with an event), searches in
// a loop until an abort, and searches with given templates that must all name one user.
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellam/src/CZylinkController.h"
#include "pellam/src/CZylinkMessageHelper.h"
#include "pellam/src/Logging.h"
#include "pellam/src/ZylinkRequestParts.h"
#include "platform/ipc/CIPCMessageHandler.h"
#include "platform/ipc/IPCTypes.h"

using nlohmann::json;
using namespace zylinkparts;

namespace {

// Searches the sensor's database for a user and reports the match. K600_ID_Identify runs one
// capture search, answered by a response or, in indefinite mode, by an event;
// Continuos_Identification acknowledges its start once and then sends an event per finished
// search. K600_ID_Identify_378 searches with templates from the request and reports a user only if
// they agree. The capture searches share the controller's abort request: an abort cancels the
// search, but one that finished first is still reported, and the request is cleared at the end of
// the loop or of an indefinite search.
constexpr uint32_t kIdentifyWaitMs = 30000;
// Applied to each template search on its own, so a request with three templates may wait up to 3 x
// 20000 ms. 200 checks in that time average one per 100 ms.
constexpr uint32_t kTemplateSearchWaitMs = 20000, kTemplateSearchChecks = 200;
constexpr const char* kIdentificationEvent = "IDENTIFICATION";

json IdentificationEvent(const FieldMap& map) {
  return CIPCMessageHandler::createEvent(SUB_SYSTEM_ZYLINK, map, kIdentificationEvent, "NOT_SET", "NOT_SET");
}

// The sensor's last spoof score; the read's own code is not looked at.
int32_t LastSpoofScore(K600_DEVICE_TRANSPORT_INFO& device) {
  // Starts at zero, so a read that writes nothing yields a score of 0.
  _K600_DB_METRICS metrics{};
  ::K600_Get_DB_Metrics(&device, &metrics);
  return metrics.nLastSpoofScore;
}

}  // namespace

void CZylinkController::K600_ID_Identify(const json& request) {
  uint32_t waitForIdentify = kIdentifyWaitMs;
  bool indefinite = false;
  const json& options = Options(request);
  // Replaces the 30000 ms default in milliseconds. It is parsed in indefinite mode too, so a bad
  // value is refused there, but it has no effect on that wait.
  if (options.contains("timeout")) waitForIdentify = requestfields::Unsigned<uint32_t>(options.at("timeout"), "timeout");
  if (options.contains("indefinite")) indefinite = requestfields::Flag(options.at("indefinite"), "indefinite");

  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  const int startRc = ::K600_ID_Identify(&device);
  if (!createAndSendError(request, startRc, "K600_ID_Identify")) {
    StopFailedStart(*this, device, startRc);
    return;
  }
  _JZ50_ID_RESULT mxResult{};
  _K600_OP_STATUS status{};

  if (!indefinite) {
    VLOG(2) << "Running K600_ID_Identify until timeout.";
    bool maxWaitReached = false;
    status = waitForCompletion(&device, waitForIdentify, maxWaitReached, false);
    if (maxWaitReached || isAbortCmdRequested()) {
      // An abort that ended the wait is left to the abort watchdog. A search that completed
      // before the cancel could stop it is answered with its result.
      status = CancelAndWindDown(*this, device);
      if (EndingOf(status) != Ending::Completed) {
        // Code 2 stands for a search that was stopped rather than failed; the same answer goes out
        // whether the limit or an abort ended the wait.
        sendMessage(
            CIPCMessageHandler::createResponse(request, SUB_SYSTEM_CONTROLLER, 2, std::string("MAX_WAIT_OCCURED")));
        return;
      }
    }
    if (!createAndSendError(request, status, "K600_ID_Identify")) return;
  } else {
    VLOG(2) << "Running K600_ID_Identify forever.";
    bool aborted = false;
    status = waitForCompletion(&device, aborted, "");
    if (aborted) {
      int rc = 0;
      status = CancelAndWindDown(*this, device, &rc);
      VLOG(2) << "K600_ID_Identify stopped due to abort requested.";
      if (rc == 0 || rc == GEN_ERROR_APP_BUSY) {
        LOG(DEBUG) << "[k600-ident-cancel-1284] - Cancel return code was:" << rc;
        LOG(WARNING) << "Cannot cancel intantly, waiting for operation to stop. Identify did not stop.";
      }
      LOG(DEBUG) << "[k600-ident-cancel-1291] - Cancel return code was:" << rc;
      // A search that completed before the cancel could stop it is reported as completed.
      if (EndingOf(status) != Ending::Completed) {
        // An aborted indefinite search sends neither event nor response from here; only the abort
        // request is cleared.
        resetAbortCmdRequested(false, json());
        return;
      }
    }
    // A detected spoof is reported to the listener as a user not found with the sensor's spoof
    // score, not as a failed command. Other endings in this mode go on to K600_ID_Get_Result.
    if (!isAbortCmdRequested() && status.nMode != OP_COMPLETE && status.nParameter == ERROR_SPOOF_DETECTED) {
      LOG(WARNING) << "Spoof result from identification";
      const int32_t spoof = LastSpoofScore(device);
      MarkNotFound(mxResult);
      // Set after MarkNotFound so that nothing it writes can replace the scores and the status.
      mxResult.nIDScore = -1;
      mxResult.nSpoofScore = spoof;
      mxResult.eLastStatus = STATUS_ID_USER_NOT_FOUND;
      sendEvent(IdentificationEvent(CZylinkMessageHelper::convert_JZ50_ID_RESULT(mxResult)));
      return;
    }
  }

  // Catches an abort that arrives after the wait has returned. A search already completed is let
  // through, as there is nothing left to cancel.
  if (isAbortCmdRequested() && EndingOf(status) != Ending::Completed) {
    VLOG(2) << "K600_ID_Identify stopped due to abort requested.";
    status = CancelAndWindDown(*this, device);
    if (EndingOf(status) != Ending::Completed) {
      resetAbortCmdRequested(false, json());
      if (!indefinite) LOG(ERROR) << "This shouldn't be called. No message created for aborted identify command.";
      return;
    }
  }

  const int rc = ::K600_ID_Get_Result(&device, &mxResult);
  if (!createAndSendError(request, rc, "K600_ID_Get_Result")) return;
  // For a miss, the spoof score comes from the device metrics, which are read with a further SDK
  // call; this is left out while an abort is pending.
  if (mxResult.eLastStatus != STATUS_ID_USER_FOUND && !isAbortCmdRequested()) {
    const int32_t spoof = LastSpoofScore(device);
    MarkNotFound(mxResult);
    mxResult.nIDScore = -1;
    mxResult.nSpoofScore = spoof;
  }
  FieldMap map = CZylinkMessageHelper::convert_JZ50_ID_RESULT(mxResult);
  if (status.eAcqStatus == ACQ_NOOP) map.merge(CZylinkMessageHelper::convert_K600_OP_STATUS(status));

  json event, response;
  if (indefinite)
    event = IdentificationEvent(map);
  else
    response = CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc), map);
  // Comes before the result is sent: cleared afterwards, it could wipe out a new abort that a
  // client issued on seeing the result.
  resetAbortCmdRequested(false, json());
  if (indefinite)
    sendEvent(std::move(event));
  else
    sendMessage(response);
  closeDevice(device, false);
}

void CZylinkController::Continuos_Identification(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  bool firstTime = true;
  while (!isAbortCmdRequested()) {
    const int startRc = ::K600_ID_Identify(&device);
    if (!createAndSendError(request, startRc, "K600_ID_Identify")) {
      StopFailedStart(*this, device, startRc);
      return;
    }
    _K600_OP_STATUS status{};
    // Read right after the first start so that the request gets its single answer before a finger
    // is presented. Later rounds read it too, but with firstTime false they send nothing here.
    const int statusRc = ::K600_Get_OP_Status(&device, &status);
    // If the first status already says that the user does not exist, the request is answered with
    // that error and the loop never gets going. In a later round the same status simply leads on
    // to the wait.
    if (status.nMode == OP_ERROR && status.nParameter == ERROR_UID_DOES_NOT_EXIST) {
      if (firstTime) {
        firstTime = false;
        createAndSendError(request, status, "K600_ID_Identify");
        return;
      }
    } else if (firstTime) {
      firstTime = false;
      sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(statusRc),
                                                     std::string()));
    }
    bool aborted = false;
    status = waitForCompletion(&device, aborted, "");
    if (aborted) {
      // A search that completed before the cancel could stop it is still reported.
      status = CancelAndWindDown(*this, device);
      // Goes back to the loop condition, where the abort request still stands and ends the loop. A
      // completed search instead sends its event first and leaves by the same condition.
      if (EndingOf(status) != Ending::Completed) continue;
    }
    if (!createAndSendError(request, status, "K600_ID_Identify")) return;
    _JZ50_ID_RESULT mxResult{};
    if (!createAndSendError(request, ::K600_ID_Get_Result(&device, &mxResult), "K600_ID_Get_Result")) return;
    if (mxResult.eLastStatus != STATUS_ID_USER_FOUND) {
      MarkNotFound(mxResult);
      // Both scores are -1 in this loop; unlike K600_ID_Identify, it makes no metrics call for a
      // spoof score between searches.
      mxResult.nIDScore = -1;
      mxResult.nSpoofScore = -1;
    }
    sendEvent(IdentificationEvent(CZylinkMessageHelper::convert_JZ50_ID_RESULT(mxResult)));
  }
  resetAbortCmdRequested(false, json());
  closeDevice(device, false);
}

void CZylinkController::K600_ID_Identify_378(const json& request) {
  const std::vector<unsigned char> fingerTemplates = requestfields::Bytes(Param(request, 1, "fingerTemplates"), "fingerTemplates");
  const uint8_t fingerInstances = requestfields::Unsigned<uint8_t>(Param(request, 2, "fingerInstances"), "fingerInstances");
  const json messageCopy = WithoutParams(request);
  // Refused before the division and before any search.
  if (fingerInstances == 0) throw std::invalid_argument("K600_ID_Identify_378 needs at least one template instance.");
  // Slots are spaced evenly: 6144 bytes for 3 instances give offsets 0, 2048 and 4096. With 4096
  // bytes for 3 the spacing is 1365.33 and the last offset 2730; 2730 + 2048 = 4778 passes the
  // end, so the request is refused below. Offsets grow with i, so checking the last one covers the
  // others.
  const double singleTemplateSize = static_cast<double>(fingerTemplates.size()) / fingerInstances;
  if (fingerTemplates.size() % K600_TEMPLATE_SIZE != 0)
    LOG(ERROR) << "K600_ID_Identify_378 template division was not 0.";
  const auto offsetOf = [&](uint32_t i) { return static_cast<std::size_t>(std::floor(i * singleTemplateSize)); };
  // Every search reads a whole slot at its offset: the last one must lie inside the array.
  if (offsetOf(fingerInstances - 1u) + K600_TEMPLATE_SIZE > fingerTemplates.size())
    throw std::invalid_argument("K600_ID_Identify_378 templates of " + std::to_string(fingerTemplates.size()) +
                                " bytes are too short for " + std::to_string(fingerInstances) + " instances.");

  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;

  _JZ50_ID_RESULT identResult{};
  int rc = 0;
  char firstUserId[sizeof identResult.szUserID] = {};
  // Clears the result first, so a user id or score from an earlier template does not leak into the
  // answer. It sends the rc current at the time of the call.
  const auto answerNotFound = [&] {
    identResult = _JZ50_ID_RESULT{};
    identResult.eLastStatus = STATUS_ID_USER_NOT_FOUND;
    MarkNotFound(identResult);
    sendMessage(CIPCMessageHandler::createResponse(messageCopy, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc),
                                                   CZylinkMessageHelper::convert_JZ50_ID_RESULT(identResult)));
  };
  for (uint32_t i = 0; i < fingerInstances; ++i) {
    const int startRc = ::K600_ID_Identify_378(&device, fingerTemplates.data() + offsetOf(i), K600_TEMPLATE_SIZE);
    if (!createAndSendError(request, startRc, "K600_ID_Identify_378")) {
      // A search takes no cancel: the wait lets one that started late end.
      StopFailedStart(*this, device, startRc);
      return;
    }
    const _K600_OP_STATUS status = waitForCompletion(&device, kTemplateSearchWaitMs, kTemplateSearchChecks);
    if (status.nMode != OP_ERROR && status.nParameter != ERROR_UID_DOES_NOT_EXIST &&
        !createAndSendError(request, status, "K600_ID_Identify_378"))
      return;
    identResult = _JZ50_ID_RESULT{};
    rc = ::K600_ID_Get_Result(&device, &identResult);
    // The result's own status is judged before rc: a value that is neither found nor not found is
    // answered as not found, whatever the call returned.
    if (identResult.eLastStatus != STATUS_ID_USER_FOUND && identResult.eLastStatus != STATUS_ID_USER_NOT_FOUND) {
      answerNotFound();
      return;
    }
    if (!createAndSendError(request, rc, "K600_ID_Get_Result")) return;
    if (identResult.eLastStatus == STATUS_ID_USER_NOT_FOUND) {
      answerNotFound();
      return;
    }
    // The first user found is the reference for the rest: matches A, A, B fail at the third search
    // and give not found. The whole field is compared, bytes behind the terminator included, which
    // is why identResult is zeroed before each read.
    if (i == 0) std::memcpy(firstUserId, identResult.szUserID, sizeof firstUserId);
    if (std::memcmp(firstUserId, identResult.szUserID, sizeof firstUserId) != 0) {
      answerNotFound();
      return;
    }
  }
  // Reached only when each search found the same user. The scores sent are those of the last
  // template, not a combination.
  sendMessage(CIPCMessageHandler::createResponse(messageCopy, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc),
                                                 CZylinkMessageHelper::convert_JZ50_ID_RESULT(identResult)));
  closeDevice(device, false);
}

// A second entry point to the same search, with the same parameters and answers.
void CZylinkController::identifyFromTemplate(const json& request) { K600_ID_Identify_378(request); }
