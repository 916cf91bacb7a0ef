// pellam: a broker payload as the transport hands it to the bridge (CController's
// message-received callback): the envelope checks, the routing to the normal or the priority
// queue, the dispatcher and every handler's reading of its params and options, down to the
// SDK calls. The K600 calls are a stand-in here that answers at once and touches every buffer
// it is given as far as the call says it reaches, so that a buffer too short for what the
// bridge passes shows as a sanitizer report.
//
// Input: the payload text. Every request gets at most one answer (continuous identification:
// its acceptance and its end), checked after each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "pellam/src/CController.h"
#include "pellam/src/Logging.h"
#include "platform/zylink/K600.h"

namespace {

using nlohmann::json;

constexpr uint16_t kImageSide = 16;  // a small composite keeps the JPEGs cheap

struct Stub {
  unsigned identifies = 0;  // calls of K600_ID_Identify in this input
  volatile unsigned char sink = 0;
} g_stub;

// Reads every byte the bridge says a buffer holds.
void Touch(const void* data, uint64_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  unsigned char x = 0;
  for (uint64_t i = 0; i < size; ++i) x ^= p[i];
  g_stub.sink = x;
}

CController* g_controller = nullptr;
std::string g_correlation;
unsigned g_answers = 0;

}  // namespace

K600_API int K600_Get_Num_USB_Devices(uint32_t* count) {
  *count = 1;
  return GEN_OK;
}
K600_API int K600_Open(K600_DEVICE_TRANSPORT_INFO* dev) {
  dev->hInstance = &g_stub;
  return GEN_OK;
}
K600_API int K600_Close(K600_DEVICE_TRANSPORT_INFO*) { return GEN_OK; }
K600_API int K600_Arm_Trigger(K600_DEVICE_TRANSPORT_INFO*, uint32_t) { return GEN_OK; }
K600_API int K600_Cancel_Operation(K600_DEVICE_TRANSPORT_INFO*) { return GEN_OK; }
K600_API int K600_Get_OP_Status(K600_DEVICE_TRANSPORT_INFO*, _K600_OP_STATUS* status) {
  *status = _K600_OP_STATUS{};
  status->nMode = OP_COMPLETE;
  return GEN_OK;
}
K600_API int K600_Get_Config(K600_DEVICE_TRANSPORT_INFO*, _K600_INTERFACE_CONFIGURATION_TYPE* config) {
  *config = _K600_INTERFACE_CONFIGURATION_TYPE{};
  config->Composite_Image_Size_X = kImageSide;
  config->Composite_Image_Size_Y = kImageSide;
  return GEN_OK;
}
K600_API int K600_Get_Cmd(K600_DEVICE_TRANSPORT_INFO*, _K600_INTERFACE_COMMAND_TYPE* cmd) {
  *cmd = _K600_INTERFACE_COMMAND_TYPE{};
  return GEN_OK;
}
K600_API int K600_Set_Cmd(K600_DEVICE_TRANSPORT_INFO*, const _K600_INTERFACE_COMMAND_TYPE* cmd) {
  Touch(cmd, sizeof *cmd);
  return GEN_OK;
}
K600_API int K600_Set_Option(K600_DEVICE_TRANSPORT_INFO*, uint32_t, const void* data, uint32_t size) {
  Touch(data, size);
  return GEN_OK;
}
K600_API int K600_Get_Template(K600_DEVICE_TRANSPORT_INFO*, unsigned char* buffer, uint32_t* size) {
  std::memset(buffer, 0, K600_TEMPLATE_SIZE);
  *size = 0;
  return GEN_OK;
}
K600_API int K600_Get_Composite_Image(K600_DEVICE_TRANSPORT_INFO*, unsigned char* image, uint32_t* size,
                                      int32_t* spoofScore) {
  std::memset(image, 0x80, uint32_t(kImageSide) * kImageSide);
  *size = uint32_t(kImageSide) * kImageSide;
  *spoofScore = 0;
  return GEN_OK;
}
K600_API int K600_Truncate_378(K600_DEVICE_TRANSPORT_INFO*, uint32_t maxSize, const unsigned char* tmpl,
                               uint32_t size, unsigned char* out, uint32_t* outSize) {
  Touch(tmpl, size);
  const uint32_t n = maxSize < 26 ? maxSize : 26;
  std::memcpy(out, tmpl, n);
  *outSize = n;
  return GEN_OK;
}
K600_API int K600_ID_Enroll_User_Record(K600_DEVICE_TRANSPORT_INFO*, _JZ50_ID_USER_RECORD) { return GEN_OK; }
// The first search of an input is taken, later ones are refused busy: a continuous
// identification ends after one pass.
K600_API int K600_ID_Identify(K600_DEVICE_TRANSPORT_INFO*) {
  return g_stub.identifies++ == 0 ? GEN_OK : GEN_ERROR_APP_BUSY;
}
K600_API int K600_ID_Identify_378(K600_DEVICE_TRANSPORT_INFO*, const unsigned char* tmpl, uint32_t size) {
  Touch(tmpl, size);
  return GEN_OK;
}
K600_API int K600_ID_Verify_Many(K600_DEVICE_TRANSPORT_INFO*, const unsigned char* const* templates,
                                 const uint32_t* sizes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) Touch(templates[i], sizes[i]);
  return GEN_OK;
}
K600_API int K600_ID_Get_Result(K600_DEVICE_TRANSPORT_INFO*, _JZ50_ID_RESULT* result) {
  *result = _JZ50_ID_RESULT{};
  result->eLastStatus = STATUS_ID_USER_FOUND;
  std::memcpy(result->szUserID, "alice", 6);
  result->nFinger = 6;
  return GEN_OK;
}
K600_API int K600_ID_Get_Capture_Data(K600_DEVICE_TRANSPORT_INFO*, uint32_t, unsigned char* image,
                                      uint32_t* imageSize, unsigned char* tmpl, uint32_t* tmplSize,
                                      int32_t* spoofScore, uint32_t, bool, bool) {
  std::memset(image, 0x40, *imageSize);
  std::memset(tmpl, 0, *tmplSize);
  *tmplSize = 0;
  *spoofScore = 0;
  return GEN_OK;
}
K600_API int K600_ID_Get_User_Record(K600_DEVICE_TRANSPORT_INFO*, uint32_t, _JZ50_ID_USER_RECORD* record,
                                     _JZ50_TEMPLATE_INSTANCE* instances) {
  for (uint32_t i = 0; i < record->nInstances; ++i) std::memset(instances[i].p378Template, 0, K600_TEMPLATE_SIZE);
  return GEN_OK;
}
K600_API int K600_ID_Set_User_Record(K600_DEVICE_TRANSPORT_INFO*, _JZ50_ID_USER_RECORD record,
                                     const _JZ50_TEMPLATE_INSTANCE* instances) {
  Touch(instances, uint64_t(record.nInstances) * sizeof(_JZ50_TEMPLATE_INSTANCE));
  return GEN_OK;
}
K600_API int K600_ID_Delete_User_Record(K600_DEVICE_TRANSPORT_INFO*, _JZ50_ID_USER_RECORD, uint32_t) {
  return GEN_OK;
}
K600_API int K600_ID_Set_Working_DB(K600_DEVICE_TRANSPORT_INFO*, uint32_t) { return GEN_OK; }
K600_API int K600_ID_Create_DB(K600_DEVICE_TRANSPORT_INFO*, const _JZ50_DB_INIT_STRUCT* init) {
  Touch(init, sizeof *init);
  return GEN_OK;
}
K600_API int K600_ID_Delete_DB(K600_DEVICE_TRANSPORT_INFO*, uint32_t) { return GEN_OK; }
K600_API int K600_ID_Get_Parameters(K600_DEVICE_TRANSPORT_INFO*, _JZ50_ID_PARAMETERS* parameters) {
  *parameters = _JZ50_ID_PARAMETERS{};
  return GEN_OK;
}
K600_API int K600_ID_Set_Parameters(K600_DEVICE_TRANSPORT_INFO*, const _JZ50_ID_PARAMETERS* parameters) {
  Touch(parameters, sizeof *parameters);
  return GEN_OK;
}
K600_API int K600_ID_Get_System_Metrics(K600_DEVICE_TRANSPORT_INFO*, _JZ50_DB_METRICS** metrics, uint32_t* count) {
  *metrics = new _JZ50_DB_METRICS[1]();
  *count = 1;
  return GEN_OK;
}
K600_API int K600_ID_Release_System_Metrics(_JZ50_DB_METRICS* metrics) {
  delete[] metrics;
  return GEN_OK;
}
K600_API int K600_ID_Get_DB_Metrics(K600_DEVICE_TRANSPORT_INFO*, _JZ50_DB_METRICS* metrics, uint32_t) {
  Touch(metrics, sizeof *metrics);
  return GEN_OK;
}
K600_API int K600_Get_DB_Metrics(K600_DEVICE_TRANSPORT_INFO*, _K600_DB_METRICS* metrics) {
  *metrics = _K600_DB_METRICS{};
  return GEN_OK;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLibraryOutput();
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "false");
  el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToFile, "false");
  // No configuration: nothing here connects; the callbacks go to the executor only.
  g_controller = new CController(std::weak_ptr<CConfiguration>());
  g_controller->executor().setMessageToSendCallback([](const json& message) {
    const auto c = message.find("correlationId");
    if (c != message.end() && c->is_string() && c->get_ref<const std::string&>() == g_correlation) ++g_answers;
  });
  g_controller->executor().setEventToSendCallback([](json) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  const json parsed = json::parse(payload, nullptr, false);
  std::string name;
  if (parsed.is_object()) {
    const auto c = parsed.find("correlationId");
    g_correlation = c != parsed.end() && c->is_string() ? c->get<std::string>() : std::string();
    const auto r = parsed.find("request");
    if (r != parsed.end() && r->is_object()) {
      const auto n = r->find("name");
      if (n != r->end() && n->is_string()) name = n->get<std::string>();
    }
  }
  // Flashing the trigger sleeps a second by design, and reads nothing but the device.
  if (name == "Sensor_Identify") return 0;
  g_stub.identifies = 0;
  g_answers = 0;
  g_controller->ipcMessageReceived(ADD_PELLAM_REQUEST, payload, "");
  while (g_controller->servePriority(std::chrono::milliseconds(0)) ||
         g_controller->serveNext(std::chrono::milliseconds(0))) {
  }
  const unsigned allowed = name == "Continuos_Identification" ? 2 : 1;
  if (!g_correlation.empty() && g_answers > allowed) std::abort();
  return 0;
}
