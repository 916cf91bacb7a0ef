// Enrolment: the sensor runs the insertions of one finger while the bridge polls, publishing
// the progress and capture events; then one answer, with the stored records, shortened
// records, the composite's JPEG and the last minutiae on request.
#include "pellam/src/ZylinkEnrollment.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/identification/records/ANSI378TemplateUtils.h"
#include "pellam/src/CZylinkController.h"
#include "pellam/src/Clock.h"
#include "pellam/src/CZylinkMessageHelper.h"
#include "pellam/src/Logging.h"
#include "pellam/src/ZylinkCapture.h"
#include "pellam/src/ZylinkRequestParts.h"
#include "platform/ipc/CIPCMessageHandler.h"
#include "platform/ipc/IPCTypes.h"

using nlohmann::json;
using namespace zylinkparts;

namespace {

// Runs an enrolment from request to answer. K600_ID_Enroll_User_Record checks its fields, opens
// the device and starts the sensor, then waitForEnrollement2 polls the operation and publishes
// events and images until it ends or an abort arrives. A completed enrolment has its records read
// into one buffer of equal slots, which the zylinkenrol functions cut or pad by the length stated
// in each record. waitForEnrollement is a separate poll with a time limit. Both polls watch the
// controller's abort request, which the caller has to clear.
constexpr auto kEnrolPoll = std::chrono::milliseconds(100);
constexpr auto kShortPoll = std::chrono::milliseconds(5);
// With 5 ms between passes, lift and capturing events are at least 5 x 5 = 25 ms apart instead of
// going out at every poll.
constexpr uint32_t kShortPollEventPasses = 5;
// The enrolment poll publishes the images of three insertions, whatever the request says.
constexpr uint32_t kPolledInstances = 3;
constexpr uint32_t kUserRecordWaitMs = 2000, kUserRecordChecks = 50;
constexpr uint32_t kAllRecords = 0xFFFFFFFF;
// Used when the request gives no truncatedTemplateSize; it must stay within 1 to
// K600_TEMPLATE_SIZE, as it goes through the same range check as a requested value.
constexpr uint32_t kDefaultTruncatedSize = 500;

// What the poll last made of the sensor. NOT_SET has no event of its own, so nothing is repeated
// to the client before the first insertion is seen.
enum CAPTURE_STATES { NOT_SET = 0, CAPTURING = 1, CAPTURED = 2, LIFT = 3 };

const char* StateName(CAPTURE_STATES s) {
  switch (s) {
    case CAPTURING: return "CAPTURING";
    case CAPTURED: return "CAPTURED";
    case LIFT: return "LIFT";
    default: return "NOT_SET";
  }
}

// A missing key counts as false, and so do options that are not an object. The check comes first
// because at() throws on a missing key.
bool Option(const json& options, const char* key) {
  return options.contains(key) && requestfields::Flag(options.at(key), key);
}

}  // namespace

namespace zylinkenrol {

namespace {

// The length the record in slot i states, within its slot; throws before anything is read
// past it.
uint32_t StatedLength(const std::vector<unsigned char>& slots, uint32_t i) {
  // The index is widened before the multiplication so that the offset is computed in std::size_t.
  // Slot 2 starts at 2 x 2048 = 4096. CheckSlots must have passed first, since nothing here
  // compares i with the buffer.
  const unsigned char* slot = slots.data() + std::size_t(i) * K600_TEMPLATE_SIZE;
  const uint32_t length = GetTemplateSize(slot, K600_TEMPLATE_SIZE);
  if (length == 0)
    throw std::invalid_argument("Stored template " + std::to_string(i) +
                                " does not fit its slot or does not hold what it states.");
  return length;
}

// The product is taken in 64 bits: 2097152 instances x 2048 would wrap to 0 in 32 bits and let an
// empty buffer pass. A buffer longer than needed is accepted.
void CheckSlots(const std::vector<unsigned char>& slots, uint32_t instances) {
  if (slots.size() < uint64_t(instances) * K600_TEMPLATE_SIZE)
    throw std::invalid_argument("Template slots are too short for " + std::to_string(instances) + " instances.");
}

}  // namespace

json StatedTemplates(const std::vector<unsigned char>& slots, uint32_t instances) {
  CheckSlots(slots, instances);
  json templates = json::array();
  for (uint32_t i = 0; i < instances; ++i) {
    const unsigned char* slot = slots.data() + std::size_t(i) * K600_TEMPLATE_SIZE;
    // A byte vector becomes a JSON array of numbers, not a binary value. The length is checked
    // while the end pointer is worked out, so a refused slot adds nothing to the list.
    templates.push_back(std::vector<unsigned char>(slot, slot + StatedLength(slots, i)));
  }
  return templates;
}

void FillSlotTails(std::vector<unsigned char>& slots, uint32_t instances) {
  CheckSlots(slots, instances);
  for (uint32_t i = 0; i < instances; ++i) {
    const auto slot = slots.begin() + std::ptrdiff_t(std::size_t(i) * K600_TEMPLATE_SIZE);
    // A record stating 300 bytes gets bytes 300 to 2047 filled, and one that takes the whole slot
    // gets none. The record's own bytes stay as they are, so a second run finds the same lengths.
    // Slots ahead of a refused one have already been filled when the exception leaves.
    std::fill(slot + StatedLength(slots, i), slot + K600_TEMPLATE_SIZE, kSlotFiller);
  }
}

}  // namespace zylinkenrol

// Has no time limit: it returns on an abort, a failed status read, NO_OP, an error or completion.
// After an abort the returned status is only that of the last poll, or empty if there was none, so
// the caller must look at abortSignalled first.
_K600_OP_STATUS CZylinkController::waitForEnrollement2(K600_DEVICE_TRANSPORT_INFO* dev, bool& abortSignalled,
                                                       uint32_t instancesPerFinger, const std::string& triggerId) {
  _K600_OP_STATUS status{};
  // A signed 64-bit -1 equals no unsigned 32-bit insertion number, so the first insertion is
  // printed too.
  int64_t lastInsertion = -1;
  bool image1Sent = false, image2Sent = false;
  CAPTURE_STATES ring[2] = {NOT_SET, NOT_SET};
  std::size_t ringIndex = 0;
  CAPTURE_STATES state = NOT_SET;
  uint32_t passes = 0;
  // Sets the state before the image is fetched, so the ring below takes this pass as CAPTURED
  // unless a finger still present turns it into LIFT.
  const auto capture = [&](const char* text, _K600_CAPTURE_TYPE type) {
    LOG(TRACE) << text;
    state = CAPTURED;
    sendEvent(CIPCMessageHandler::createCapturedEvent(triggerId));
    getAndSendCapture(dev, type, triggerId);
  };
  for (;;) {
    abortSignalled = isAbortCmdRequested();
    if (abortSignalled) {
      LOG(TRACE) << "Abort command signalled. Stopping waitForEnrollement2";
      break;
    }
    const int rc = ::K600_Get_OP_Status(dev, &status);
    if (rc != 0) {
      std::printf("\nError: Call to K600_Get_OP_Status failed with code: %d", rc);
      std::printf("\nError: WaitForOperationCompletion failed with code: %d", rc);
      std::fflush(stdout);
      // Whatever the record held before the failed read, the wait did not see the enrolment
      // end: the caller must answer a failure, not the empty status of "no operation".
      status.nMode = OP_ERROR;
      status.nParameter = ERROR_CAPTURE_INTERNAL;
      status.eAcqStatus = ACQ_NOOP;
      break;
    }
    if (status.nMode == NO_OP) {
      LOG(TRACE) << "NO_OP condition.";
      break;
    }
    if (status.nMode == OP_ERROR) {
      if (status.nParameter != ERROR_CAPTURE_LATENT) LOG(WARNING) << "Error occured. Error Code:" << status.nParameter;
      noteSensorLost(*dev, status);
      break;
    }
    if (status.nMode == OP_COMPLETE) {
      if (instancesPerFinger == 1) {
        LOG(TRACE) << "OP_COMPLETE - Case 1";
      } else if (instancesPerFinger == 2) {
        LOG(TRACE) << "OP_COMPLETE - Case 2";
      } else if (instancesPerFinger == 3) {
        // Images 1 and 2 are fetched when the next insertion begins. No insertion follows the
        // third, so its image has to be fetched at completion.
        capture("OP_COMPLETE - Case 3", CAPTURE_ENROLL_3);
      }
      if (status.eMacroCommand == CMD_ID_ENROLL_USER_RECORD || status.eMacroCommand == CMD_ID_IDENTIFY)
        LOG(TRACE) << "Operation complete CMD_ID_ENROLL_USER_RECORD / CMD_ID_IDENTIFY";
      else
        LOG(TRACE) << "Operation complete ELSE";
      break;
    }
    if (status.nMode == OP_IN_PROGRESS) {
      if (status.eMacroCommand == CMD_ID_ENROLL_USER_RECORD) {
        // Without acquisition activity the earlier state stays, which lets CAPTURED or LIFT go on
        // being repeated between insertions.
        if (status.eAcqStatus != ACQ_NOOP) {
          if (int64_t(status.nParameter) != lastInsertion) {
            std::printf("\nWaiting for insertion %u ", status.nParameter);
            std::fflush(stdout);
          }
          LOG(TRACE) << "CAPTURING";
          state = CAPTURING;
        }
        lastInsertion = status.nParameter;
        // Insertion number 2 means that the first image is ready, and number 3 the second. For
        // three instances the order is: 1 fetches nothing, 2 fetches ENROLL_1, 3 fetches ENROLL_2,
        // completion fetches ENROLL_3. The flags are needed because the same number is seen at
        // many polls, 100 ms apart.
        if (status.nParameter == 2 && !image1Sent && instancesPerFinger > 1) {
          capture("Retrieving capture image 1 data.", CAPTURE_ENROLL_1);
          image1Sent = true;
        }
        if (status.nParameter == 3 && !image2Sent && instancesPerFinger == 3) {
          capture("Retrieving capture image 2 data.", CAPTURE_ENROLL_2);
          image2Sent = true;
        }
      }
      // Tested last so that it overrides CAPTURING or CAPTURED set earlier in this pass: while the
      // finger rests on the sensor, the user needs to be told to lift it.
      if (status.eAcqStatus == ACQ_FINGER_PRESENT) {
        LOG(TRACE) << "LIFT";
        state = LIFT;
      }
    }
    // A state reported by two polls in a row repeats its event every second pass.
    ring[ringIndex] = state;
    ringIndex = (ringIndex + 1) % 2;
    if (ring[0] == ring[1]) {
      LOG(TRACE) << "Current State:" << StateName(ring[0]) << " " << StateName(ring[1]);
      // In a steady state an even count sends the event and is reset to 0, the increment makes it
      // 1 and the next pass is skipped, then 2 sends again: about one event every 200 ms. The
      // count also advances on passes where the two states differ.
      if (passes % 2 == 0) {
        passes = 0;
        if (ring[0] == CAPTURING) sendEvent(CIPCMessageHandler::createCapturingEvent(triggerId));
        else if (ring[0] == CAPTURED) sendEvent(CIPCMessageHandler::createCapturedEvent(triggerId));
        else if (ring[0] == LIFT) sendEvent(CIPCMessageHandler::createFingerLiftEvent(triggerId));
      }
    } else {
      LOG(DEBUG) << "Not all the same state.";
    }
    ++passes;
    std::this_thread::sleep_for(kEnrolPoll);
  }
  return status;
}

// A failed status read or NO_OP does not end this wait; it polls on until completion, an error, an
// abort or maxWaitMs.
_K600_OP_STATUS CZylinkController::waitForEnrollement(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t maxWaitMs,
                                                      const std::string& triggerId) {
  _K600_OP_STATUS status{};
  const auto start = pellamclock::Now();
  bool captureSent = false;
  uint32_t passes = 0;
  bool complete = false;
  while (!isAbortCmdRequested() && pellamclock::Now() - start < std::chrono::milliseconds(maxWaitMs)) {
    if (::K600_Get_OP_Status(dev, &status) == 0) {
      if (status.nMode == OP_COMPLETE) {
        complete = true;
        break;
      }
      if (status.nMode == OP_ERROR) break;
      if (status.nMode == NO_OP) {
        std::printf("No operation currently active\n");
      } else if (status.nMode == OP_IN_PROGRESS) {
        const bool eventPass = passes % kShortPollEventPasses == 0;
        if (status.eAcqStatus == ACQ_FINGER_PRESENT && eventPass) {
          sendEvent(CIPCMessageHandler::createFingerLiftEvent(triggerId));
        } else if (status.eAcqStatus == ACQ_BUSY && eventPass) {
          // A busy sensor on an event pass marks a new acquisition, so the next ACQ_PROCESSING may
          // publish its image. Until then captureSent holds back repeats of the same capture.
          captureSent = false;
          sendEvent(CIPCMessageHandler::createCapturingEvent(triggerId));
        } else if (status.eAcqStatus == ACQ_PROCESSING && !captureSent) {
          captureSent = true;
          std::printf("Captured finger\n");
          sendEvent(CIPCMessageHandler::createCapturedEvent(triggerId));
          getAndSendCapture(dev, CAPTURE_IMAGE, triggerId);
        } else if (status.eAcqStatus == ACQ_TIMEOUT) {
          std::fprintf(stderr, "ERR acquisition timeout\n");
        }
      } else {
        std::fprintf(stderr, "ERR unknown op status mode %u\n", status.nMode);
      }
    }
    ++passes;
    std::this_thread::sleep_for(kShortPoll);
  }
  std::fflush(stdout);
  // An abort, the time limit and an OP_ERROR from the sensor all leave as an error with
  // ACQ_TIMEOUT. nParameter keeps what the last read put there, so a sensor error code still
  // reaches the caller.
  if (!complete) {
    status.nMode = OP_ERROR;
    status.eAcqStatus = ACQ_TIMEOUT;
  }
  return status;
}

void CZylinkController::K600_ID_Enroll_User_Record(const json& request) {
  const uint32_t groupId = requestfields::Unsigned<uint32_t>(Param(request, 1, "groupId"), "groupId");
  const uint32_t instancesPerFinger = requestfields::Unsigned<uint32_t>(Param(request, 2, "instancesPerFinger"), "instancesPerFinger");
  const std::string recordId = requestfields::Text(Param(request, 3, "recordId"), "recordId");
  const std::string fingerName = requestfields::Text(Param(request, 4, "finger"), "finger");
  const json& options = Options(request);
  const bool returnTemplate = Option(options, "returnTemplate");
  const bool returnTruncatedTemplate = Option(options, "returnTruncatedTemplate");
  const bool returnCompositeImage = Option(options, "returnCompositeImage");
  const bool returnMinutaePoints = Option(options, "returnMinutaePoints");
  uint32_t truncatedTemplateSize = kDefaultTruncatedSize;
  if (options.contains("truncatedTemplateSize"))
    truncatedTemplateSize = requestfields::Unsigned<uint32_t>(options.at("truncatedTemplateSize"), "truncatedTemplateSize");
  std::string triggerId;
  if (options.contains("triggerId")) triggerId = requestfields::Text(options.at("triggerId"), "triggerId");

  // Refused before the sensor is touched: what does not fit the record, the slot buffer or one reply.
  _JZ50_ID_USER_RECORD userRecord{};
  // An id as long as the field is refused too, since one byte must remain for the terminating
  // zero.
  if (recordId.size() >= sizeof userRecord.szUserID)
    throw std::invalid_argument("User id of " + std::to_string(recordId.size()) + " characters does not fit in " +
                                std::to_string(sizeof userRecord.szUserID - 1) + ".");
  // At the upper bound 511 slots take 511 x 2048 = 1046528 bytes, just under 1 MiB. Zero is
  // refused because there would be no slot to read a record into.
  if (instancesPerFinger == 0 || instancesPerFinger > zylinkenrol::kMaxInstancesPerFinger)
    throw std::invalid_argument("instancesPerFinger " + std::to_string(instancesPerFinger) + " is not 1 to " +
                                std::to_string(zylinkenrol::kMaxInstancesPerFinger) + ".");
  if (truncatedTemplateSize == 0 || truncatedTemplateSize > K600_TEMPLATE_SIZE)
    throw std::invalid_argument("truncatedTemplateSize " + std::to_string(truncatedTemplateSize) + " is not 1 to " +
                                std::to_string(K600_TEMPLATE_SIZE) + ".");
  const uint32_t finger = CZylinkMessageHelper::convertFinger(fingerName);

  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  userRecord.nGroupID = groupId;
  // Copies no terminator; the zeros from the initialisation of userRecord supply it, which holds
  // only because of the length check above.
  std::memcpy(userRecord.szUserID, recordId.data(), recordId.size());
  userRecord.nFinger = finger;
  userRecord.nInstances = instancesPerFinger;

  // The capture has no limit of its own: every failure stops it. After a start whose answer
  // came too late the enrolment may only begin once the cancel is on its way: the wait for its
  // end does not depend on the cancel's answer then.
  const auto cancelCapture = [&](bool startUnanswered = false) {
    LOG(DEBUG) << "Cancelling capture.";
    int cancelRc = 0;
    if (startUnanswered)
      CancelUnansweredStart(*this, device, &cancelRc);
    else
      CancelAndWindDown(*this, device, &cancelRc);
    LOG(DEBUG) << "K600_Cancel_Operation=" << cancelRc;
  };
  // Goes out ahead of the start, so a client may see a capturing event and then an error for the
  // same request.
  sendEvent(CIPCMessageHandler::createCapturingEvent(triggerId));
  int rc = ::K600_ID_Enroll_User_Record(&device, userRecord);
  if (!createAndSendError(request, rc, "K600_ID_Enroll_User_Record")) {
    cancelCapture(StartMayRunLate(rc));
    return;
  }

  LOG(TRACE) << "V2 waitForEnrollement2";
  bool abortSignaled = false;
  // kPolledInstances decides which images are published, not how many insertions the sensor takes;
  // that was set in userRecord.nInstances.
  _K600_OP_STATUS status = waitForEnrollement2(&device, abortSignaled, kPolledInstances, triggerId);
  if (abortSignaled) {
    int cancelRc = 0;
    // Replaces the poll's status, which dates from before the cancel and cannot tell whether the
    // enrolment was stopped or still finished.
    status = CancelAndWindDown(*this, device, &cancelRc);
    if (cancelRc == 0 || cancelRc == GEN_ERROR_APP_BUSY)
      LOG(WARNING) << "Cannot cancel intantly, waiting for operation to stop. Enrol did not stop.";
    // Cleared before any of the outcomes below is answered; left standing, it would stop
    // waitForEnrollement2 at the first pass of the next enrolment.
    resetAbortCmdRequested(false, json());
    // The cancel may come too late: an enrolment that has stored its user is answered as
    // stored, one that ended otherwise with its status; only a cancelled one is "ABORTED".
    const Ending ending = EndingOf(status);
    if (ending == Ending::Cancelled) {
      sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_CONTROLLER, 2, std::string("ABORTED")));
      return;
    }
    if (ending != Ending::Completed) {
      createAndSendError(request, status, "K600_ID_Enroll_User_Record");
      return;
    }
    LOG(INFO) << "Enrolment completed before the abort could stop it.";
    // The poll stopped before it saw the end: the last capture is published here.
    sendEvent(CIPCMessageHandler::createCapturedEvent(triggerId));
    getAndSendCapture(&device, CAPTURE_ENROLL_3, triggerId);
  }
  if (!createAndSendError(request, status, "K600_ID_Enroll_User_Record")) {
    cancelCapture();
    return;
  }
  // The composite image and the minutiae are added only to an answer that also carries templates;
  // without either template option the enrolment is answered with an empty result.
  if (!returnTemplate && !returnTruncatedTemplate) {
    sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc), std::string()));
    return;
  }

  json result = json::object();
  {
    TIMED_SCOPE(enrollTimer, "K600_ID_Enroll_User_Record");
    // One block with a slot per instance, 3 x 2048 = 6144 bytes for three. The cast below hands it
    // to the SDK as an array of template structures, so their size and K600_TEMPLATE_SIZE have to
    // agree.
    std::vector<unsigned char> pInstanceRecords(std::size_t(instancesPerFinger) * K600_TEMPLATE_SIZE,
                                                zylinkenrol::kSlotFiller);
    rc = ::K600_ID_Get_User_Record(&device, kAllRecords, &userRecord,
                                   reinterpret_cast<_JZ50_TEMPLATE_INSTANCE*>(pInstanceRecords.data()));
    // A failed read leaves only filler in the slots: no answer may carry it as records.
    if (!createAndSendError(request, rc, "K600_ID_Get_User_Record")) return;
    // The read is an operation of its own: the slots are used only after its end has been waited
    // for, not on the strength of the call's code.
    const _K600_OP_STATUS readStatus = waitForCompletion(&device, kUserRecordWaitMs, kUserRecordChecks);
    if (!createAndSendError(request, readStatus, "K600_ID_Get_User_Record")) return;

    if (returnTemplate) {
      json templates = zylinkenrol::StatedTemplates(pInstanceRecords, instancesPerFinger);
      // The engine hands whole slots with a zero tail; the answer carries filler behind each record.
      std::vector<unsigned char> slots = pInstanceRecords;
      // Works on a copy because the truncation below takes the slots as the engine delivered them.
      // "template" then holds whole padded slots end to end, while "templates" holds one cut array
      // per record.
      zylinkenrol::FillSlotTails(slots, instancesPerFinger);
      result["template"] = std::move(slots);
      result["templates"] = std::move(templates);
    }
    if (returnTruncatedTemplate) {
      json truncated = json::array();
      std::vector<unsigned char> out(truncatedTemplateSize);
      for (uint32_t i = 0; i < instancesPerFinger; ++i) {
        uint32_t actualTemplateSize = 0;
        rc = ::K600_Truncate_378(&device, truncatedTemplateSize, pInstanceRecords.data() + std::size_t(i) * K600_TEMPLATE_SIZE,
                                 K600_TEMPLATE_SIZE, out.data(), &actualTemplateSize);
        if (!createAndSendError(request, rc, "K600_Truncate_378")) return;
        // Keeps the end of the copy inside out: if 512 were reported for a limit of 500, 500 bytes
        // would be taken. The buffer is shared by the rounds, so only the bytes of this round may
        // be copied.
        actualTemplateSize = std::min(actualTemplateSize, truncatedTemplateSize);
        truncated.push_back(std::vector<unsigned char>(out.begin(), out.begin() + actualTemplateSize));
      }
      result["templatesTruncated"] = std::move(truncated);
    }
  }
  if (returnCompositeImage) {
    _K600_INTERFACE_CONFIGURATION_TYPE config{};
    rc = ::K600_Get_Config(&device, &config);
    if (!createAndSendError(request, rc, "K600_Get_Config")) return;
    const uint32_t width = config.Composite_Image_Size_X, height = config.Composite_Image_Size_Y;
    // Checked before the buffer is allocated, since the dimensions come from the device's
    // configuration and set its size.
    if (!zylinkcapture::ImageFits(width, height))
      throw std::invalid_argument("Composite image of " + std::to_string(width) + " x " + std::to_string(height) +
                                  " is larger than one reply.");
    // The SDK call takes no buffer length, so the size must come from the configured dimensions,
    // multiplied in std::size_t. At least one byte is allocated, which gives the call a real
    // address even for an empty image.
    std::vector<unsigned char> grey(std::max<std::size_t>(std::size_t(width) * height, 1));
    uint32_t imageSize = 0;
    int32_t unusedSpoof = 0;
    rc = ::K600_Get_Composite_Image(&device, grey.data(), &imageSize, &unusedSpoof);
    if (!createAndSendError(request, rc, "K600_Get_Composite_Image")) return;
    result["capture"] = zylinkcapture::CaptureObject(grey.data(), width, height);
  }
  if (returnMinutaePoints) {
    std::vector<unsigned char> tmpl(K600_TEMPLATE_SIZE, 0);
    uint32_t size = 0;
    ::K600_Get_Template(&device, tmpl.data(), &size);
    // The whole zero-initialised buffer bounds the parse, and the record's own contents decide how
    // much of it is read. The code in the answer is still that of the last checked call.
    result["minutia"] = zylinkcapture::MinutiaeArray(tmpl.data(), tmpl.size());
  }
  sendMessage(ResponseWithResult(request, static_cast<uint32_t>(rc), std::move(result)));
  closeDevice(device, false);
}
