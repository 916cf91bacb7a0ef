// The sensor SDK host library's K600 interface: the device handle, the records and
// enumerations the bridge passes, and the calls. Every call gives a _K600_GENERAL_ERROR_CODES
// value, 0 on success. The records that the engine declares come from its record headers.
#pragma once

#include <cstdint>

#include "engine/runtime/DeviceRecords.h"
#include "engine/runtime/HostEnums.h"  // trigger modes, options, capture types
#include "engine/core/IDRecords.h"  // the user, template-slot, database records
#include "engine/core/ICmd.h"  // _K600_COMMAND_SET, _K600_GENERAL_ERROR_CODES
#include "engine/core/OpStatus.h"

#define K600_API extern "C" __attribute__((visibility("default")))

struct K600_DEVICE_TRANSPORT_INFO {
  uint32_t DeviceNumber;
  void* hRead;
  void* hWrite;
  uint32_t nCOMIndex;
  uint32_t nBaudRate;
  void* hInstance;
};

static_assert(sizeof(_JZ50_ID_USER_RECORD) == 44, "user record");
static_assert(sizeof(_JZ50_TEMPLATE_INSTANCE) == 2048, "template slot");
static_assert(sizeof(_JZ50_DB_INIT_STRUCT) == 32, "database creation record");
static_assert(sizeof(_JZ50_DB_METRICS) == 28, "database metrics");
static_assert(sizeof(_K600_DB_METRICS) == 16, "last-capture metrics");

// Operation results as the SDK names them; the engine gives them as numbers.
enum _K600_OP_ERROR : uint32_t {
  STATUS_OK = 0,
  ERROR_UID_EXISTS = 1,
  ERROR_ENROLLMENT_QUALIFICATION = 2,
  ERROR_UID_DOES_NOT_EXIST = 3,
  ERROR_DB_FULL = 4,
  ERROR_QUALIFICATION = 5,
  ERROR_DEVICE_TIMEOUT = 6,
  ERROR_USER_CANCELLED = 7,
  ERROR_SPOOF_DETECTED = 8,
  ERROR_DB_EXISTS = 9,
  ERROR_DB_DOES_NOT_EXIST = 10,
  ERROR_ID_DB_TOO_LARGE = 16,
  ERROR_ID_DB_EXISTS = 17,
  ERROR_ID_USER_EXISTS = 18,
  STATUS_ID_MATCH = 20,
  STATUS_ID_NO_MATCH = 21,
  ERROR_ID_PARAMETER = 22,
  ERROR_ID_DB_FULL = 26,
  ERROR_ID_DB_DOESNT_EXIST = 27,
  ERROR_ID_DB_NOT_LOADED = 28,
  STATUS_ID_USER_FOUND = 34,
  STATUS_ID_USER_NOT_FOUND = 35,
  ERROR_ID_DUPLICATE = 41,
  ERROR_CAPTURE_TIMEOUT = 48,
  ERROR_CAPTURE_LATENT = 49,
  ERROR_CAPTURE_CANCELLED = 50,
  ERROR_CAPTURE_INTERNAL = 51,
  STATUS_NO_OP_ERROR = 255,
};

// The size of one template slot and of the template buffers the calls fill.
constexpr uint32_t K600_TEMPLATE_SIZE = 2048;

K600_API int K600_Get_Num_USB_Devices(uint32_t* count);
// Open starts the engine when it does not run; close stops it, so a close and an open give a
// sensor started afresh.
K600_API int K600_Open(K600_DEVICE_TRANSPORT_INFO* dev);
K600_API int K600_Close(K600_DEVICE_TRANSPORT_INFO* dev);

K600_API int K600_Arm_Trigger(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t mode);
K600_API int K600_Cancel_Operation(K600_DEVICE_TRANSPORT_INFO* dev);
K600_API int K600_Get_OP_Status(K600_DEVICE_TRANSPORT_INFO* dev, _K600_OP_STATUS* status);
K600_API int K600_Get_Config(K600_DEVICE_TRANSPORT_INFO* dev, _K600_INTERFACE_CONFIGURATION_TYPE* config);
K600_API int K600_Get_Cmd(K600_DEVICE_TRANSPORT_INFO* dev, _K600_INTERFACE_COMMAND_TYPE* cmd);
K600_API int K600_Set_Cmd(K600_DEVICE_TRANSPORT_INFO* dev, const _K600_INTERFACE_COMMAND_TYPE* cmd);
K600_API int K600_Set_Option(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t option, const void* data, uint32_t size);
// `size` is set to the template's length; the buffer holds K600_TEMPLATE_SIZE bytes.
K600_API int K600_Get_Template(K600_DEVICE_TRANSPORT_INFO* dev, unsigned char* buffer, uint32_t* size);
// The buffer holds Composite_Image_Size_X x Composite_Image_Size_Y bytes.
K600_API int K600_Get_Composite_Image(K600_DEVICE_TRANSPORT_INFO* dev, unsigned char* image, uint32_t* size,
                                      int32_t* spoofScore);
// The output buffer holds maxSize bytes; `outSize` is set to the shortened template's length.
K600_API int K600_Truncate_378(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t maxSize, const unsigned char* tmpl,
                               uint32_t size, unsigned char* out, uint32_t* outSize);

K600_API int K600_ID_Enroll_User_Record(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_ID_USER_RECORD record);
K600_API int K600_ID_Identify(K600_DEVICE_TRANSPORT_INFO* dev);
K600_API int K600_ID_Identify_378(K600_DEVICE_TRANSPORT_INFO* dev, const unsigned char* tmpl, uint32_t size);
K600_API int K600_ID_Verify_Many(K600_DEVICE_TRANSPORT_INFO* dev, const unsigned char* const* templates,
                                 const uint32_t* sizes, uint32_t count);
K600_API int K600_ID_Get_Result(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_ID_RESULT* result);
// Image (in: buffer size, out: length), template (in: buffer size, out: length) and spoof
// score of one capture; the last three arguments are accepted as the bridge passes them.
K600_API int K600_ID_Get_Capture_Data(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t captureType, unsigned char* image,
                                      uint32_t* imageSize, unsigned char* tmpl, uint32_t* tmplSize,
                                      int32_t* spoofScore, uint32_t one, bool image8, bool ansi);

// `argument` travels as the signed 16-bit argument (0xFFFFFFFF as -1). On entry
// record->nInstances is the number of slots `instances` holds.
K600_API int K600_ID_Get_User_Record(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t argument,
                                     _JZ50_ID_USER_RECORD* record, _JZ50_TEMPLATE_INSTANCE* instances);
K600_API int K600_ID_Set_User_Record(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_ID_USER_RECORD record,
                                     const _JZ50_TEMPLATE_INSTANCE* instances);
K600_API int K600_ID_Delete_User_Record(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_ID_USER_RECORD record,
                                        uint32_t deleteAllFingers);
K600_API int K600_ID_Set_Working_DB(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t groupId);
K600_API int K600_ID_Create_DB(K600_DEVICE_TRANSPORT_INFO* dev, const _JZ50_DB_INIT_STRUCT* init);
K600_API int K600_ID_Delete_DB(K600_DEVICE_TRANSPORT_INFO* dev, uint32_t groupId);
K600_API int K600_ID_Get_Parameters(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_ID_PARAMETERS* parameters);
K600_API int K600_ID_Set_Parameters(K600_DEVICE_TRANSPORT_INFO* dev, const _JZ50_ID_PARAMETERS* parameters);
// The layer allocates the array (null with count 0); give it back with the release call.
K600_API int K600_ID_Get_System_Metrics(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_DB_METRICS** metrics,
                                        uint32_t* count);
K600_API int K600_ID_Release_System_Metrics(_JZ50_DB_METRICS* metrics);
K600_API int K600_ID_Get_DB_Metrics(K600_DEVICE_TRANSPORT_INFO* dev, _JZ50_DB_METRICS* metrics, uint32_t current);
K600_API int K600_Get_DB_Metrics(K600_DEVICE_TRANSPORT_INFO* dev, _K600_DB_METRICS* metrics);
