// Verification of one capture against a few templates: given in the request, or every stored
// instance of one user's fingers.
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

// Applies only when the request sets "indefinite" to false without giving a "timeout"; with
// neither option the wait is unbounded.
constexpr uint32_t kVerifyWaitMs = 20000;
constexpr uint32_t kInstanceSlots = 3;
// Fingers are numbered from 0, so the loop reads 0 to 9 and stops short of kUnknownFinger, which
// is 10.
constexpr uint32_t kFingersRead = 10;  // FINGERS without "UNKNOWN"
constexpr uint32_t kAnyArgument = 0xFFFFFFFF;

json Aborted(const json& messageCopy) {
  return CIPCMessageHandler::createResponse(messageCopy, SUB_SYSTEM_CONTROLLER, 2, std::string("ABORTED"));
}

// After an abort ended the wait: stops the capture, answers the abort, and answers "ABORTED"
// only when the verification ended cancelled, its failure when it failed otherwise. True when
// it completed before the cancel could stop it: the caller answers its result.
bool WindDownAfterAbort(CZylinkController& controller, K600_DEVICE_TRANSPORT_INFO& device, _K600_OP_STATUS& status,
                        const json& messageCopy) {
  // Replaces the status the aborted wait left behind: that one was read before the cancel and
  // cannot tell how the capture ended.
  status = CancelAndWindDown(controller, device);
  const Ending ending = EndingOf(status);
  // The abort flag is still set on this path, so the caller has to reset it before sending its
  // result.
  if (ending == Ending::Completed) return true;
  const json answer = Aborted(messageCopy);
  // The empty message has no correlationId, so the stored abort request is the one answered. If
  // the watchdog has already cleared the flag, this does nothing and the abort is not answered
  // twice. The abort's answer goes out before the verification's.
  controller.resetAbortCmdRequested(false, json());
  // An operation still running when the wind-down time is over takes the other branch, together
  // with a failed one.
  if (ending == Ending::Cancelled)
    controller.sendMessage(answer);
  else
    controller.createAndSendError(messageCopy, status, "K600_ID_Verify_Many");
  return false;
}

}  // namespace

// Verifies one capture against the templates in the request: start, wait with or without a limit,
// then fetch the result. Both waits leave their final status in one variable, so a completion that
// outran an abort or the time limit follows the same path to the result as an ordinary one.
void CZylinkController::verifyTemplateCapture(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  // Used for the error and abort answers so that they do not carry the templates back.
  const json messageCopy = WithoutParams(request);
  uint32_t waitForVerify = kVerifyWaitMs;
  bool indefinite = true;
  const json& options = Options(request);
  // A given time limit turns the default unbounded wait off; an explicit "indefinite" wins.
  if (options.contains("timeout")) {
    // A "timeout" of 3000 alone gives a wait of 3 s; with "indefinite" true beside it the number
    // is read but not used. A value of 0 still allows one poll before the limit counts as reached.
    waitForVerify = requestfields::Unsigned<uint32_t>(options.at("timeout"), "timeout");
    indefinite = false;
  }
  if (options.contains("indefinite")) indefinite = requestfields::Flag(options.at("indefinite"), "indefinite");
  std::vector<std::vector<unsigned char>> templates;
  const json& fingerTemplates = requestfields::Array(Param(request, 1, "fingerTemplates"), "fingerTemplates");
  for (std::size_t i = 0; i < fingerTemplates.size(); ++i)
    templates.push_back(requestfields::Bytes(fingerTemplates[i], "fingerTemplates[" + std::to_string(i) + "]"));
  if (templates.empty()) throw std::invalid_argument("Finger template is empty.");
  LOG(TRACE) << "Processing " << templates.size() << " templates.";

  if (!createAndSendError(messageCopy, openDevice(device), "K600_Open")) return;
  // The SDK takes parallel arrays of pointers and sizes, matched by index. The pointers lead into
  // templates, which must not be changed or destroyed while they are in use.
  std::vector<const unsigned char*> allTemplates;
  std::vector<uint32_t> allTemplatesSizes;
  for (const auto& t : templates) {
    allTemplates.push_back(t.data());
    allTemplatesSizes.push_back(static_cast<uint32_t>(t.size()));
  }
  const int startRc = ::K600_ID_Verify_Many(&device, allTemplates.data(), allTemplatesSizes.data(),
                                            static_cast<uint32_t>(allTemplates.size()));
  if (!createAndSendError(messageCopy, startRc, "K600_ID_Verify_Many")) {
    // The failure has been answered already. This cancels and waits only for the codes that leave
    // open whether the operation may still begin; after other codes it does nothing.
    StopFailedStart(*this, device, startRc);
    return;
  }

  _K600_OP_STATUS status{};
  if (indefinite) {
    bool aborted = false;
    // This wait has no time limit: it ends on a final status, on an abort, or with an error status
    // once the sensor had to be opened again.
    status = waitForCompletion(&device, aborted, "");
    // When the wind-down finds the verification completed, status now holds that completion and
    // the code goes on to the result.
    if (aborted && !WindDownAfterAbort(*this, device, status, messageCopy)) return;
  } else {
    bool maxWaitReached = false;
    status = waitForCompletion(&device, waitForVerify, maxWaitReached, false);
    // The wait also ends on an abort, and then maxWaitReached is false, so the flag has to be
    // tested separately.
    if (maxWaitReached || isAbortCmdRequested()) {
      // An abort that ended the wait is left to the abort watchdog. A verification that
      // completed before the cancel could stop it is answered with its result.
      status = CancelAndWindDown(*this, device);
      // Cancelled, failed and still running all get the same answer here; only a completed
      // verification goes on.
      if (EndingOf(status) != Ending::Completed) {
        sendMessage(CIPCMessageHandler::createResponse(messageCopy, SUB_SYSTEM_CONTROLLER, 2,
                                                       std::string("MAX_WAIT_OCCURED")));
        return;
      }
    }
    if (!createAndSendError(request, status, "K600_ID_Verify_Many")) return;
  }
  if (!createAndSendError(messageCopy, status, "K600_ID_Verify_Many")) return;

  _JZ50_ID_RESULT result{};
  const int rc = ::K600_ID_Get_Result(&device, &result);
  if (!createAndSendError(messageCopy, rc, "K600_ID_Get_Result")) return;
  json answer = CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc),
                                                   CZylinkMessageHelper::convert_JZ50_ID_RESULT(result));
  // The response was built from the full request, so its params are emptied here to keep the
  // templates out of the answer.
  answer.at(RESPONSE_KEY)[COMMAND_PARAMS_KEY] = json::array();
  // Done before sending, so that an abort still pending is answered ahead of the result. Without
  // one the flag is already clear and nothing is sent.
  resetAbortCmdRequested(false, json());
  sendMessage(answer);
}

// Reads the user's stored templates out of the database, then verifies one capture against all of
// them at once. An unknown user is answered before any capture starts.
void CZylinkController::verifyUserId(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  const uint32_t db = requestfields::Unsigned<uint32_t>(Param(request, 1, "db"), "db");
  const std::string userId = requestfields::Text(Param(request, 2, "userId"), "userId");
  const uint32_t instances = requestfields::Unsigned<uint32_t>(Param(request, 3, "instances"), "instances");
  // The record buffer has three slots, and the id is written over a 32-byte field.
  if (instances > kInstanceSlots)
    throw std::invalid_argument("Verify_User_ID reads at most " + std::to_string(kInstanceSlots) +
                                " instances per finger, not " + std::to_string(instances) + ".");
  _JZ50_ID_USER_RECORD rec{};
  // An id as long as the field is refused too, which leaves a zero byte at its end: a 32-byte
  // field takes 31 characters.
  if (userId.size() >= sizeof rec.szUserID)
    throw std::invalid_argument("User id of " + std::to_string(userId.size()) + " characters does not fit in " +
                                std::to_string(sizeof rec.szUserID - 1) + ".");
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;

  rec.nGroupID = db;
  // No terminator is copied; the record was zeroed, so the bytes after the id already end it.
  std::memcpy(rec.szUserID, userId.data(), userId.size());
  rec.nInstances = instances;
  std::vector<_JZ50_TEMPLATE_INSTANCE> pInstanceRecords(kInstanceSlots);
  for (uint32_t i = 0; i < instances; ++i)
    std::memset(pInstanceRecords[i].p378Template, 0xDD, sizeof pInstanceRecords[i].p378Template);
  std::vector<std::vector<unsigned char>> allTemplates;
  for (uint32_t finger = 0; finger < kFingersRead; ++finger) {
    rec.nFinger = finger;
    // Any nonzero code skips the finger, so a user with only some fingers stored is verified
    // against those.
    if (::K600_ID_Get_User_Record(&device, kAnyArgument, &rec, pInstanceRecords.data()) != 0) continue;
    // Each slot is copied because the next finger is read into the same buffer. Four stored
    // fingers with 2 instances each give 8 templates.
    for (uint32_t i = 0; i < instances; ++i)
      allTemplates.emplace_back(pInstanceRecords[i].p378Template,
                                pInstanceRecords[i].p378Template + K600_TEMPLATE_SIZE);
  }

  _JZ50_ID_RESULT result{};
  // Also the outcome when instances is 0, as nothing is then collected even from stored fingers.
  if (allTemplates.empty()) {
    LOG(TRACE) << "No templates for user id " << userId << " found in database.";
    // A missing user is a result, not an error: the response code stays 0 and eLastStatus tells
    // the client.
    result.eLastStatus = STATUS_ID_USER_NOT_FOUND;
    sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, 0,
                                                   CZylinkMessageHelper::convert_JZ50_ID_RESULT(result)));
    return;
  }
  LOG(TRACE) << "Found " << allTemplates.size() << " for user id " << userId;
  std::vector<const unsigned char*> pointers;
  // Taken only once the list is complete, since it must not change while the SDK uses these
  // pointers.
  for (const auto& t : allTemplates) pointers.push_back(t.data());
  // Stored templates are handed over as whole slots, so one size serves them all.
  const std::vector<uint32_t> sizes(allTemplates.size(), K600_TEMPLATE_SIZE);
  const int startRc =
      ::K600_ID_Verify_Many(&device, pointers.data(), sizes.data(), static_cast<uint32_t>(pointers.size()));
  if (!createAndSendError(request, startRc, "K600_ID_Verify_Many")) {
    StopFailedStart(*this, device, startRc);
    return;
  }

  bool aborted = false;
  _K600_OP_STATUS status = waitForCompletion(&device, aborted, "");
  // The capture has no time limit of its own: an abort stops it.
  if (aborted && !WindDownAfterAbort(*this, device, status, WithoutParams(request))) return;
  if (!createAndSendError(request, status, "K600_ID_Verify_Many")) return;
  const int rc = ::K600_ID_Get_Result(&device, &result);
  if (!createAndSendError(request, rc, "K600_ID_Get_Result")) return;
  // The verification was given bare templates with no user attached, so the requested id is put
  // into the result here. Its length was checked against the record's field above.
  std::memcpy(result.szUserID, userId.data(), userId.size());
  // An abort that came too late to stop it is answered before the result.
  if (aborted) resetAbortCmdRequested(false, json());
  sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc),
                                                 CZylinkMessageHelper::convert_JZ50_ID_RESULT(result)));
}
