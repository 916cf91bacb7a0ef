// User records without a finger on the sensor: the working group, storing and deleting a
// user's finger, shortening templates and a group's metrics.
#include <algorithm>
#include <cstdint>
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

// The wait pauses kWorkingDbWaitMs / kWorkingDbChecks between polls: 5000 / 250 gives 20 ms, for
// at most 250 polls.
constexpr uint32_t kWorkingDbWaitMs = 5000, kWorkingDbChecks = 250;
// One SDK command carries at most 1 MiB: a record asking for more slots is refused before its
// buffer is allocated.
constexpr uint64_t kMaxRecordBytes = 1u << 20;

}  // namespace

// Selects the group in two stages: the SDK call starts the switch, then its operation status is
// polled until it ends. The parameters are read before the sensor is opened, so a malformed
// request never reaches it. When createAndSendError gives false the failure has been answered, and
// the handler must return without sending a second response.
void CZylinkController::K600_ID_Set_Working_DB(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  const uint32_t groupId = requestfields::Unsigned<uint32_t>(Param(request, 1, "groupId"), "groupId");
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  const int rc = ::K600_ID_Set_Working_DB(&device, groupId);
  if (!createAndSendError(request, rc, "K600_ID_Set_Working_DB")) return;
  // The wait with a poll count is chosen here, which an abort does not end. It returns early on
  // completion, an error or no operation; after the last poll it gives back whatever status was
  // read last, so the check below has to judge it.
  const _K600_OP_STATUS status = waitForCompletion(&device, kWorkingDbWaitMs, kWorkingDbChecks);
  if (!createAndSendError(request, status, "K600_ID_Set_Working_DB")) return;
  // Reached only when both the start code and the final status passed, so a failed switch leaves
  // the remembered group as it was.
  rememberWorkingGroup(groupId);
  sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc), std::string()));
  closeDevice(device, false);
}

// Stores one finger's templates under a user. Everything that can be refused from the request
// alone is refused by an exception before the sensor is opened: an empty template, a missing slot
// count, too many slots, or more bytes than the slots hold.
void CZylinkController::K600_ID_Set_User_Record(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  const json& commandValues = requestfields::Object(Param(request, 1, "commandValues"), "commandValues");
  const std::vector<unsigned char> fingerTemplate = requestfields::Bytes(Param(request, 2, "fingerTemplate"), "fingerTemplate");
  if (fingerTemplate.empty()) throw std::invalid_argument("Finger template is empty.");
  // The slot count sizes the buffer the templates are copied into: it must be given, and
  // hold them all.
  if (!commandValues.contains("nInstances"))
    throw std::invalid_argument("User record has no nInstances.");
  _JZ50_ID_USER_RECORD newRecord;
  // Fields that commandValues leaves out keep the 0xDD bytes instead of reading as zero. The fill
  // must come before the values are written, or it would wipe them.
  std::memset(&newRecord, 0xDD, sizeof newRecord);
  FieldMap map = CZylinkMessageHelper::convertZylinkStruct(newRecord);
  CZylinkMessageHelper::writeValuesToZylink(commandValues, map, newRecord);
  // The count is widened to 64 bits before the multiplication; in 32 bits a huge nInstances could
  // wrap to a small product and pass both checks below.
  const uint64_t room = static_cast<uint64_t>(newRecord.nInstances) * K600_TEMPLATE_SIZE;
  // Exactly 1048576 bytes are still accepted; one slot beyond that is refused.
  if (room > kMaxRecordBytes)
    throw std::invalid_argument("User record of " + std::to_string(newRecord.nInstances) + " instances is too large.");
  // Only the upper bound is checked, so fewer bytes than the slots hold are accepted. A count of 0
  // gives no room at all and is refused here, because the template is known not to be empty.
  if (fingerTemplate.size() > room)
    throw std::invalid_argument("Finger template of " + std::to_string(fingerTemplate.size()) +
                                " bytes does not fit in " + std::to_string(newRecord.nInstances) + " instances.");

  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  // The vector zeroes its slots, so those the template does not reach are sent as zeros. The copy
  // below is one flat run of bytes and relies on each _JZ50_TEMPLATE_INSTANCE taking
  // K600_TEMPLATE_SIZE bytes, so that consecutive templates land in consecutive slots.
  std::vector<_JZ50_TEMPLATE_INSTANCE> pInstanceRecords(newRecord.nInstances);
  std::memcpy(pInstanceRecords.data(), fingerTemplate.data(), fingerTemplate.size());
  int rc = 0;
  {
    // The inner block ends the timer right after the SDK call, which keeps the answering out of
    // the measurement; rc is declared outside to outlive it.
    TIMED_SCOPE(setUserRecordTimer, "Set User Record only.");
    rc = ::K600_ID_Set_User_Record(&device, newRecord, pInstanceRecords.data());
  }
  if (rc != 0) {
    // The templates are not echoed back.
    createAndSendError(WithoutParams(request), rc, "K600_ID_Set_User_Record");
    return;
  }
  sendMessage(CIPCMessageHandler::createSimpleResponse(request, SUB_SYSTEM_ZYLINK, 0));
  closeDevice(device, false);
}

void CZylinkController::K600_ID_Delete_User_Record(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  // A copy, not a reference, because nFinger is replaced below by its converted value while the
  // request stays as received.
  json commandValues = requestfields::Object(Param(request, 1, "commandValues"), "commandValues");
  const bool nDeleteAllFingers = requestfields::Flag(Param(request, 2, "nDeleteAllFingers"), "nDeleteAllFingers");
  // The finger name is needed only when a single finger is deleted. With nDeleteAllFingers set, a
  // request may omit nFinger, and the field then keeps the zero it is initialised with.
  if (!nDeleteAllFingers)
    commandValues["nFinger"] =
        CZylinkMessageHelper::convertFinger(requestfields::Text(requestfields::Member(commandValues, "nFinger", "commandValues"), "nFinger"));
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  _JZ50_ID_USER_RECORD userRecord{};
  FieldMap map = CZylinkMessageHelper::convertZylinkStruct(userRecord);
  // The record is not passed here: the map built from userRecord carries the values into it, so
  // the record must stay in place until this is done.
  CZylinkMessageHelper::writeValuesToZylink(commandValues, map);
  const int rc = ::K600_ID_Delete_User_Record(&device, userRecord, nDeleteAllFingers ? 1u : 0u);
  if (!createAndSendError(request, rc, "K600_ID_Delete_User_Record")) return;
  sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc), std::string()));
}

// Cuts the input into consecutive slots and has the SDK shorten them one by one, giving one output
// array per instance in input order. The first failure answers the whole request, so no partial
// list is sent. Zero instances give an empty list.
void CZylinkController::truncateTemplate(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  const uint32_t instancesPerFinger = requestfields::Unsigned<uint32_t>(Param(request, 1, "instancesPerFinger"), "instancesPerFinger");
  const uint32_t maxSize = requestfields::Unsigned<uint32_t>(Param(request, 2, "maxSize"), "maxSize");
  const std::vector<unsigned char> fingerTemplate = requestfields::Bytes(Param(request, 3, "fingerTemplate"), "fingerTemplate");
  // Each instance is read as a whole slot, and the output is never larger than one.
  if (fingerTemplate.size() < static_cast<uint64_t>(instancesPerFinger) * K600_TEMPLATE_SIZE)
    throw std::invalid_argument("Finger template of " + std::to_string(fingerTemplate.size()) +
                                " bytes is too short for " + std::to_string(instancesPerFinger) + " instances.");
  if (maxSize > K600_TEMPLATE_SIZE)
    throw std::invalid_argument("Truncated size " + std::to_string(maxSize) + " is larger than a template slot.");
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;

  json templatesTruncated = json::array();
  // At least one byte is allocated so that out.data() points at real storage even when maxSize is
  // 0.
  std::vector<unsigned char> out(std::max<uint32_t>(maxSize, 1));
  for (uint32_t i = 0; i < instancesPerFinger; ++i) {
    // Set again for each instance, since the SDK receives its address and may have changed it in
    // the previous round.
    uint32_t actualTemplateSize = maxSize;
    // Instance i starts at byte i * K600_TEMPLATE_SIZE, so instance 2 begins after two whole
    // slots. Bytes beyond the last requested instance are ignored.
    const int truncateRc = ::K600_Truncate_378(&device, maxSize, fingerTemplate.data() + std::size_t(i) * K600_TEMPLATE_SIZE,
                                               K600_TEMPLATE_SIZE, out.data(), &actualTemplateSize);
    if (!createAndSendError(request, truncateRc, "K600_Truncate_378")) return;
    // Keeps the range copied below inside the buffer: with maxSize 400 and a reported size of 500,
    // 400 bytes are taken.
    actualTemplateSize = std::min(actualTemplateSize, maxSize);
    // Copied out because the next round overwrites the same buffer.
    templatesTruncated.push_back(std::vector<unsigned char>(out.begin(), out.begin() + actualTemplateSize));
  }
  sendMessage(ResponseWithResult(request, 0, {{"templatesTruncated", std::move(templatesTruncated)}}));
  closeDevice(device, false);
}

// Answers with a group's counters and limits, read in one SDK call that starts no operation to
// wait for.
void CZylinkController::listUsers(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  const uint32_t db = requestfields::Unsigned<uint32_t>(Param(request, 1, "db"), "db");
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  _JZ50_DB_METRICS metrics{};
  // The structure carries the group into the call as well as the metrics out of it, so this must
  // be set first.
  metrics.nGroupID = db;
  const int rc = ::K600_ID_Get_DB_Metrics(&device, &metrics, 0);
  if (!createAndSendError(request, rc, "K600_ID_Get_DB_Metrics")) return;
  // No user list is read: "users" stays null.
  const json object = {{"users", nullptr},
                       {"dbMetrics",
                        {{"nFingersPerUser", metrics.nFingersPerUser},
                         {"nInstancesPerFinger", metrics.nInstancesPerFinger},
                         {"nCurEnrolledUserFingers", metrics.nCurEnrolledUserFingers},
                         {"nCurEnrolledUsers", metrics.nCurEnrolledUsers},
                         {"nMaxUsers", metrics.nMaxUsers},
                         {"nGroupID", metrics.nGroupID}}}};
  VLOG(8) << object.dump();
  // The object is nested under "metrics", so a client finds the counters at metrics.dbMetrics
  // within the result.
  sendMessage(ResponseWithResult(request, static_cast<uint32_t>(rc), {{"metrics", object}}));
  closeDevice(device, false);
}
