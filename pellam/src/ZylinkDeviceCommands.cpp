// The device, configuration and database requests: counts, records, options, identification
// parameters, database metrics, creation and deletion, and the trigger flash.
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "pellam/src/CZylinkController.h"
#include "pellam/src/CZylinkMessageHelper.h"
#include "pellam/src/Logging.h"
#include "pellam/src/RequestFields.h"
#include "pellam/src/ZylinkRequestParts.h"
#include "platform/ipc/CIPCMessageHandler.h"
#include "platform/ipc/IPCTypes.h"

using nlohmann::json;
using namespace zylinkparts;

namespace {

// Turns a JSON request into SDK calls and an answer. Apart from the USB count, a handler builds
// the transport record from the request and opens the device; createAndSendError then checks a
// code, and false ends the handler with no further message from it. K600_Set_Cmd and
// K600_ID_Set_Parameters read the sensor's present structure, overwrite what the request names,
// write it back and answer by running the matching read. Database creation and deletion start an
// operation and wait for its end before they report success.
constexpr uint32_t kDeleteDbWaitMs = 15000, kDeleteDbChecks = 10;
// Creation gets the longer limit and the denser checks: 80000 ms over 400 checks averages 200 ms,
// against 15000 / 10 = 1500 ms for deletion.
constexpr uint32_t kCreateDbWaitMs = 80000, kCreateDbChecks = 400;

}  // namespace

void CZylinkController::K600_Get_Num_USB_Devices(const json& request) {
  VLOG(2) << "K600_Get_Num_USB_Devices()";
  uint32_t count = 0;
  // The leading :: is needed: inside this method the bare name means the method itself, which
  // takes a request. A failing code is not diverted to createAndSendError here; it goes out in the
  // ordinary response, beside a count that starts at 0.
  const int rc = ::K600_Get_Num_USB_Devices(&count);
  VLOG(1) << "Number of USB devices connected are:" << count;
  sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc),
                                                 static_cast<int64_t>(count)));
}

void CZylinkController::K600_Get_Config(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  _K600_INTERFACE_CONFIGURATION_TYPE config{};
  const int rc = ::K600_Get_Config(&device, &config);
  if (!createAndSendError(request, rc, "K600_Get_Config")) return;
  // The device can be closed before the answer is built because config is a local structure that
  // the SDK call has already filled.
  closeDevice(device, false);
  const json response = CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc),
                                                           CZylinkMessageHelper::convertZylinkStruct(config));
  VLOG(1) << "Response:" << response.dump();
  sendMessage(response);
}

void CZylinkController::K600_Get_Cmd(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  _K600_INTERFACE_COMMAND_TYPE cmd{};
  const int rc = ::K600_Get_Cmd(&device, &cmd);
  if (!createAndSendError(request, rc, "K600_Get_Cmd")) return;
  const json response = CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc),
                                                           CZylinkMessageHelper::convertZylinkStruct(cmd));
  VLOG(1) << "Response:" << response.dump();
  sendMessage(response);
  closeDevice(device, false);
}

// Also answers for K600_Set_Cmd, which calls K600_Get_Cmd with its own request, so a change to the
// read's answer changes the answer of the write as well.
void CZylinkController::K600_Set_Cmd(const json& request) {
  // Taken before the device is opened, so a malformed value is refused with nothing open and
  // nothing changed.
  const json values = requestfields::Object(Param(request, 1, "values"), "values");
  VLOG(3) << values.dump();
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  _K600_INTERFACE_COMMAND_TYPE cmd{};
  // Read first because K600_Set_Cmd writes the whole structure: a field the request leaves out
  // goes back with the sensor's present value instead of zero.
  if (!createAndSendError(request, ::K600_Get_Cmd(&device, &cmd), "K600_Get_Cmd")) return;
  FieldMap map = CZylinkMessageHelper::convertZylinkStruct(cmd);
  // The map is the only link between values and cmd, so its entries must refer to the fields of
  // cmd itself; cmd has to outlive the map, and a copy of the structure must not be sent in its
  // place.
  CZylinkMessageHelper::writeValuesToZylink(values, map);
  if (!createAndSendError(request, ::K600_Set_Cmd(&device, &cmd), "K600_Set_Cmd")) return;
  // Remembered only once the sensor has accepted it, so a refused command leaves the earlier
  // record alone.
  rememberCommand(cmd);
  // Sends the success answer, with values read back from the sensor. It opens the device again for
  // itself, and if that read fails the request is answered with an error although the command was
  // set.
  K600_Get_Cmd(request);
}

void CZylinkController::K600_Set_Option(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  // Not an object is malformed, answered by the dispatcher; its members are this handler's.
  const json& option = requestfields::Object(Param(request, 1, "option"), "option");
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  // A member that is not text, or a name the conversion throws on, is answered here with code 1
  // and the exception's text instead of reaching the dispatcher.
  try {
    std::string optionName, valueName;
    // The member called _K600_OPTION_TYPE names the option and any other member supplies the
    // value's name, whatever its key. With several such members the last one visited wins.
    for (const auto& [name, value] : option.items()) {
      if (name == "_K600_OPTION_TYPE")
        optionName = requestfields::Text(value, name);
      else
        valueName = requestfields::Text(value, name);
    }
    const auto [code, value] = CZylinkMessageHelper::convert_K600_OPTION_TYPE(optionName, valueName);
    if (!createAndSendError(request, ::K600_Set_Option(&device, code, &value, sizeof value), "K600_Set_Option")) {
      LOG(DEBUG) << request.dump();
      return;
    }
    rememberOption(code, value);
    closeDevice(device, false);
    sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, 0, std::string()));
  } catch (const std::exception& e) {
    sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_CONTROLLER, 1, std::string(e.what())));
  }
}

void CZylinkController::K600_ID_Get_Parameters(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  _JZ50_ID_PARAMETERS parameters{};
  const int rc = ::K600_ID_Get_Parameters(&device, &parameters);
  if (!createAndSendError(request, rc, "K600_ID_Get_Parameters")) return;
  const json response = CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc),
                                                           CZylinkMessageHelper::convertZylinkStruct(parameters));
  VLOG(1) << "Response:" << response.dump();
  sendMessage(response);
  closeDevice(device, false);
}

void CZylinkController::K600_ID_Set_Parameters(const json& request) {
  const json values = requestfields::Object(Param(request, 1, "values"), "values");
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  _JZ50_ID_PARAMETERS parameters{};
  if (!createAndSendError(request, ::K600_ID_Get_Parameters(&device, &parameters), "K600_ID_Get_Parameters")) return;
  // As in K600_Set_Cmd, the map starts from what the sensor holds, so parameters the request does
  // not name are written back unchanged.
  FieldMap map = CZylinkMessageHelper::convertZylinkStruct(parameters);
  CZylinkMessageHelper::writeValuesToZylink(values, map, parameters);
  if (!createAndSendError(request, ::K600_ID_Set_Parameters(&device, &parameters), "K600_ID_Set_Parameters")) return;
  rememberParameters(parameters);
  K600_ID_Get_Parameters(request);
  // The nested read opens and closes a transport record of its own; this close belongs to the open
  // at the top of this method.
  closeDevice(device, false);
}

void CZylinkController::K600_ID_Get_System_Metrics(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  _JZ50_DB_METRICS* metrics = nullptr;
  uint32_t count = 0;
  const int rc = ::K600_ID_Get_System_Metrics(&device, &metrics, &count);
  // Handed back once, on every path from here.
  struct Release {
    _JZ50_DB_METRICS* array;
    ~Release() { ::K600_ID_Release_System_Metrics(array); }
  } release{metrics};
  if (!createAndSendError(request, rc, "K600_ID_Get_System_Metrics")) return;
  // Declared after release, as is the response, so both are destroyed before the SDK array is
  // handed back. The metrics entries must not be used once this method returns. A count of 0 gives
  // an empty list, which is still a normal answer.
  std::vector<FieldMap> list;
  for (uint32_t i = 0; i < count; ++i) list.push_back(CZylinkMessageHelper::convertZylinkStruct(metrics[i]));
  const json response =
      CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc), list);
  VLOG(1) << "Response:" << response.dump();
  sendMessage(response);
  closeDevice(device, false);
}

void CZylinkController::K600_ID_Delete_DB(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  const uint32_t group = requestfields::Unsigned<uint32_t>(Param(request, 1, "groupId"), "groupId");
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  const int rc = ::K600_ID_Delete_DB(&device, group);
  if (!createAndSendError(request, rc, "K600_ID_Delete_DB")) return;
  // The code of K600_ID_Delete_DB covers only the start of the deletion; its outcome is in this
  // status. Both are reported under the same call name, so a client sees one failing command
  // either way.
  const _K600_OP_STATUS status = waitForCompletion(&device, kDeleteDbWaitMs, kDeleteDbChecks);
  if (!createAndSendError(request, status, "K600_ID_Delete_DB")) return;
  sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc), std::string()));
  closeDevice(device, false);
}

void CZylinkController::K600_ID_Create_DB(const json& request) {
  const json values = requestfields::Object(Param(request, 1, "values"), "values");
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  // Nothing is read from the sensor here, unlike in the set handlers: a field missing from the
  // request is sent as zero.
  _JZ50_DB_INIT_STRUCT init{};
  FieldMap map = CZylinkMessageHelper::convertZylinkStruct(init);
  CZylinkMessageHelper::writeValuesToZylink(values, map, init);
  const int rc = ::K600_ID_Create_DB(&device, &init);
  if (!createAndSendError(request, rc, "K600_ID_Create_DB")) return;
  const _K600_OP_STATUS status = waitForCompletion(&device, kCreateDbWaitMs, kCreateDbChecks);
  if (!createAndSendError(request, status, "K600_ID_Create_DB")) return;
  sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc), std::string()));
  closeDevice(device, false);
}

void CZylinkController::Sensor_Identify(const json& request) {
  K600_DEVICE_TRANSPORT_INFO device = DeviceOf(request);
  if (!createAndSendError(request, openDevice(device), "K600_Open")) return;
  int rc = 0;
  // Blinks the trigger by switching it on and off five times. Each round sleeps 2 x 100 ms, so the
  // calling thread is held for at least 1000 ms before the answer.
  for (int i = 0; i < 5; ++i) {
    ::K600_Arm_Trigger(&device, TRIGGER_FINGER_DETECT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Each round ends with the trigger off, so the loop leaves it off. The code kept is that of
    // the latest switch-off, and the fifth one is what the client gets.
    rc = ::K600_Arm_Trigger(&device, TRIGGER_OFF);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  sendMessage(CIPCMessageHandler::createResponse(request, SUB_SYSTEM_ZYLINK, static_cast<uint32_t>(rc), std::string()));
  closeDevice(device, false);
}
