// The matcher's flat interface: Morvex_ functions on proprietary templates and user records,
// ANSI_ functions (and ISO_ConvertToPropTemplate) on standard minutiae records. Results are 0
// or a code of the table in MorvexErrors (Morvex_GetErrorMessage gives its text).
//
// Every operation that reads record bytes takes their length: a record's own length field is
// trusted only up to it. Outputs take an in/out size: the caller passes the capacity, the
// operation stores the size it needs or wrote; a null buffer or a smaller capacity writes
// nothing. Buffers handed out in a morvex_data are released with Morvex_FreeData.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/QuintorExport.h"

extern "C" {

struct morvex_data {
  uint32_t length;
  uint8_t* data;
};

struct morvex_fingerprint_image {
  uint32_t width;
  uint32_t height;
  uint8_t* pixels;
};

// One minutia as handed out. angle: the template direction negated modulo 256; type: the
// template's type bit (1 ridge ending, 0 bifurcation).
struct morvex_minutiae {
  uint8_t angle;
  uint8_t reserved;
  uint16_t x;
  uint16_t y;
  uint8_t type;
  uint8_t quality;
};

// Resolutions in pixels per centimetre (197 = 500 dpi). Record writers take only the id,
// compliance and resolutions; width and height come from the templates.
struct morvex_user_record_header {
  uint16_t captureEquipmentId;
  uint8_t captureEquipmentCompliance;
  uint8_t reserved;
  uint16_t xResolution;
  uint16_t yResolution;
  uint16_t width;
  uint16_t height;
};

struct morvex_version {
  uint32_t major;
  uint32_t minor;
};

enum MORVEX_TEMPLATE_FORMAT {
  MORVEX_TEMPLATE_FORMAT_ANSI = 0,
  MORVEX_TEMPLATE_FORMAT_ISO = 1,
  MORVEX_TEMPLATE_FORMAT_BIR = 2,
  MORVEX_TEMPLATE_FORMAT_ISO_COMPACT = 3,
  MORVEX_TEMPLATE_FORMAT_ISO_2011 = 4,
};

enum MORVEX_TEMPLATE_PARAMETER {
  MORVEX_PARAM_CBEFF_PRODUCT_OWNER = 0,
  MORVEX_PARAM_CBEFF_PRODUCT_TYPE = 1,
  MORVEX_PARAM_RECORD_LENGTH = 2,
  MORVEX_PARAM_CAPTURE_EQUIPMENT_COMPLIANCE = 3,
  MORVEX_PARAM_CAPTURE_EQUIPMENT_ID = 4,
  MORVEX_PARAM_FINGER_VIEW_COUNT = 5,
  MORVEX_PARAM_FINGER_POSITION = 10,
  MORVEX_PARAM_VIEW_ATTRIBUTE = 11,
  MORVEX_PARAM_FINGER_QUALITY = 12,
};

// For the record search: the probe's views to search with, mode (must be 1), candidate limit
// and matches per finger (0 means 255).
struct Morvex_RECORD_SEARCH_POLICY {
  int32_t viewCount;
  int32_t* viewIndexes;
  int32_t mode;
  int32_t candidateLimit;
  int32_t matchesPerFinger;
};

// ---- 1:1 record match (RecordVerification.cpp). Records come with their byte counts;
// rotation in degrees; policy mode 1. Details: a new int[] of (probe view, gallery view,
// score) triples, released by the caller with delete[].
QUINTOR_API int Morvex_MatchRecord(const uint8_t* probe, uint32_t probeLength, const uint8_t* gallery,
                                   uint32_t galleryLength, int maxRotation, int mode,
                                   const Morvex_RECORD_SEARCH_POLICY* policy, int* score);
QUINTOR_API int Morvex_MatchRecordEx(const uint8_t* probe, uint32_t probeLength, const uint8_t* gallery,
                                     uint32_t galleryLength, int maxRotation, int mode,
                                     const Morvex_RECORD_SEARCH_POLICY* policy, int* score, int** details,
                                     int* detailsCount, void* context);
QUINTOR_API int Morvex_MatchRecordWithPlugins(void* plugins, int pluginCount, const uint8_t* probe,
                                              uint32_t probeLength, const uint8_t* gallery,
                                              uint32_t galleryLength, int maxRotation, int mode,
                                              const Morvex_RECORD_SEARCH_POLICY* policy, int* score,
                                              int** details, int* detailsCount, void* context);

// ---- 1:N record search (RecordSearch.cpp). The probe and every gallery record come with
// their byte counts (galleryLengths beside gallery); a gallery record that does not lie
// inside its count is skipped like a null entry, a probe that does not gives 15. Rotation
// in degrees; speed 0 or below means 6. Outputs: N gallery indexes best first (-1 unused)
// and N scores (0 unused). Details: a new int[] of every slot's (probe view, gallery view,
// score) triples in slot order, released with delete[], and each slot's element count.
// The second gallery array is accepted and not used.
struct Morvex_SEARCH_CONTEXT;
QUINTOR_API int Morvex_SearchRecord(int speed, const uint8_t* probe, uint32_t probeLength,
                                    const uint8_t* const* gallery, const uint32_t* galleryLengths,
                                    const uint8_t* const* gallery2, int galleryCount, int maxRotation,
                                    int mode, Morvex_RECORD_SEARCH_POLICY policy, int candidateCount,
                                    int* outIndexes, int* outScores, int minFingers, int threshold,
                                    Morvex_SEARCH_CONTEXT* context);
QUINTOR_API int Morvex_SearchRecord_Numa(int numaNode, int speed, const uint8_t* probe,
                                         uint32_t probeLength, const uint8_t* const* gallery,
                                         const uint32_t* galleryLengths, const uint8_t* const* gallery2,
                                         int galleryCount, int maxRotation, int mode,
                                         Morvex_RECORD_SEARCH_POLICY policy, int candidateCount,
                                         int* outIndexes, int* outScores, int minFingers, int threshold,
                                         Morvex_SEARCH_CONTEXT* context);
QUINTOR_API int Morvex_SearchRecordEx(int speed, const uint8_t* probe, uint32_t probeLength,
                                      const uint8_t* const* gallery, const uint32_t* galleryLengths,
                                      const uint8_t* const* gallery2, int galleryCount, int maxRotation,
                                      int mode, Morvex_RECORD_SEARCH_POLICY policy, int candidateCount,
                                      int* outIndexes, int* outScores, int** details, int* detailsCounts,
                                      int minFingers, int threshold, Morvex_SEARCH_CONTEXT* context);
QUINTOR_API int Morvex_SearchRecordEx_Numa(int numaNode, int speed, const uint8_t* probe,
                                           uint32_t probeLength, const uint8_t* const* gallery,
                                           const uint32_t* galleryLengths, const uint8_t* const* gallery2,
                                           int galleryCount, int maxRotation, int mode,
                                           Morvex_RECORD_SEARCH_POLICY policy, int candidateCount,
                                           int* outIndexes, int* outScores, int** details,
                                           int* detailsCounts, int minFingers, int threshold,
                                           Morvex_SEARCH_CONTEXT* context);
QUINTOR_API int Morvex_SearchRecordWithPlugins(void* plugins, int pluginCount, int speed, const uint8_t* probe,
                                               uint32_t probeLength, const uint8_t* const* gallery,
                                               const uint32_t* galleryLengths, const uint8_t* const* gallery2,
                                               int galleryCount, int maxRotation, int mode,
                                               Morvex_RECORD_SEARCH_POLICY policy, int candidateCount,
                                               int* outIndexes, int* outScores, int** details,
                                               int* detailsCounts, int minFingers, int threshold,
                                               Morvex_SEARCH_CONTEXT* context);
QUINTOR_API int Morvex_SearchRecordWithPlugins_Numa(int numaNode, void* plugins, int pluginCount, int speed,
                                                    const uint8_t* probe, uint32_t probeLength,
                                                    const uint8_t* const* gallery, const uint32_t* galleryLengths,
                                                    const uint8_t* const* gallery2, int galleryCount,
                                                    int maxRotation, int mode, Morvex_RECORD_SEARCH_POLICY policy,
                                                    int candidateCount, int* outIndexes, int* outScores,
                                                    int** details, int* detailsCounts, int minFingers,
                                                    int threshold, Morvex_SEARCH_CONTEXT* context);
// Search contexts: key 101 reads the feature-map size per probe view (2,097,152); key 102
// sets the caller's buffer (view count x that size), which the search never frees.
QUINTOR_API int Morvex_CreateContext(Morvex_SEARCH_CONTEXT** context);
QUINTOR_API int Morvex_FreeContext(Morvex_SEARCH_CONTEXT* context);
QUINTOR_API int Morvex_GetIntFromContext(Morvex_SEARCH_CONTEXT* context, int key, int* value);
QUINTOR_API int Morvex_SetIntToContext(Morvex_SEARCH_CONTEXT* context, int key, int value);
QUINTOR_API int Morvex_SetPointerToContext(Morvex_SEARCH_CONTEXT* context, int key, void* pointer);
QUINTOR_API int Morvex_RetrieveParam();

// The fast record of a stored type-1/8 record of length bytes: per view of at least 6
// minutiae a 36-byte block and up to nine 52-byte entries (RecordUtilities.cpp). 15 for a
// null size or a record that does not lie inside its length; a null buffer or a smaller
// size stores the size needed and gives 0; 13 after writing when a view had no histogram.
QUINTOR_API int Morvex_GetFastRecord(const uint8_t* record, uint32_t length, uint8_t* output, int* size);
// A core (kind 1) or delta (kind 2) of a template: angle in the opposite rotational sense.
struct Morvex_CRITICAL_POINT {
  uint8_t angle;
  uint8_t reserved;
  uint16_t x;
  uint16_t y;
  uint8_t kind;
  uint8_t reserved2;
};
// At most 16 points in stored order: 3841 without data, 11 for a null count, 15 when the data
// is not a loadable proprietary template (the count then untouched).
QUINTOR_API int Morvex_GetCriticalPoints(const morvex_data* tpl, Morvex_CRITICAL_POINT* points, int* count);
// A raw distance-like score on the normalised scale: 1000 at 0 falling to 0 at 2048 and
// above, piecewise linear in single precision (RecordUtilities.cpp).
QUINTOR_API float Pexis_Normalize(float raw);

// ---- state, versions, memory, texts
QUINTOR_API int Morvex_Init(morvex_version requested);
QUINTOR_API int Morvex_Terminate();
QUINTOR_API int Morvex_GetMorvexVersion(morvex_version* out);
QUINTOR_API int Morvex_GetMorvexTemplateVersion(morvex_version* out);
QUINTOR_API const char* Morvex_GetMorvexVersionString();
QUINTOR_API int getProductVersion(int* major, int* minor);
QUINTOR_API const char* buildInfo();
QUINTOR_API uint8_t* Morvex_Malloc(uint32_t size);
QUINTOR_API void Morvex_Free(void* pointer);
QUINTOR_API int Morvex_FreeData(morvex_data* data);
QUINTOR_API int Morvex_FreeTemplate(morvex_data* data);
QUINTOR_API int Morvex_FreeSearchTemplate(morvex_data* data);
QUINTOR_API int Morvex_FreeFingerprintImage(morvex_fingerprint_image* image);
QUINTOR_API const char* Morvex_GetErrorMessage(int code);
QUINTOR_API int Morvex_SetDebugLevel(int level);
QUINTOR_API int getDebugLevel();
QUINTOR_API void debugOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
QUINTOR_API int check_init();
QUINTOR_API void set_init();
QUINTOR_API int64_t getTime();
QUINTOR_API int getCoresCount();
QUINTOR_API int getNumaCoresCount(int node);
QUINTOR_API int compareCoupleIntsFunctionDown(const void* a, const void* b);

// ---- template conversions
QUINTOR_API int Morvex_ConvertToPropANSI(const morvex_data* tpl, morvex_user_record_header header,
                                         uint8_t position, uint8_t attribute, uint32_t* size,
                                         uint8_t* output);
QUINTOR_API int Morvex_ConvertToANSI(const morvex_data* tpl, morvex_user_record_header header,
                                     uint8_t position, uint8_t attribute, uint32_t* size,
                                     uint8_t* output);
QUINTOR_API int Morvex_ConvertToISO(const morvex_data* tpl, morvex_user_record_header header,
                                    uint8_t position, uint8_t attribute, uint32_t* size,
                                    uint8_t* output);
QUINTOR_API int Morvex_ConvertToPropISO(const morvex_data* tpl, morvex_user_record_header header,
                                        uint8_t position, uint8_t attribute, uint32_t* size,
                                        uint8_t* output);
QUINTOR_API int ANSI_ConvertToPropTemplate(const uint8_t* record, uint32_t length,
                                           morvex_data* out);
// The same operation (one body): the record's type is detected, ANSI or ISO alike.
QUINTOR_API int ISO_ConvertToPropTemplate(const uint8_t* record, uint32_t length,
                                          morvex_data* out);
int convertToProprietaryTemplate(const uint8_t* record, uint32_t length, morvex_data* out);
QUINTOR_API int Morvex_ConvertTemplate(int sourceFormat, const uint8_t* record, uint32_t length,
                                       int targetFormat, uint32_t* size, uint8_t* output);
QUINTOR_API int ANSI_ConvertToISO(const uint8_t* record, uint32_t length, uint32_t* size,
                                  uint8_t* output);
QUINTOR_API int translateToTemplateType(int format);
QUINTOR_API int Morvex_ConvertProprietaryTemplate(const morvex_data* tpl, int targetKind,
                                                  int maxSize, morvex_data* out);
QUINTOR_API int Morvex_ReadTemplateVersion(const morvex_data* tpl, int* major, int* minor);
QUINTOR_API int Morvex_UpdateSearchTemplateVersion(const morvex_data* tpl, morvex_data* out);
QUINTOR_API int Morvex_MakeANSITemplate(const morvex_data* tpl, uint32_t* size, uint8_t* output);

// ---- user records
QUINTOR_API int Morvex_MakeUserRecord(const morvex_data* templates, int count,
                                      const uint8_t* viewInfo, morvex_user_record_header header,
                                      uint8_t versionMajor, uint8_t versionMinor,
                                      const morvex_data* dataBlocks, uint8_t dataBlockCount,
                                      uint8_t* output, uint32_t* size);
QUINTOR_API int Morvex_GetUserRecordInfo(const uint8_t* record, uint32_t length,
                                         morvex_user_record_header* header, uint32_t* version,
                                         int* viewCount, int* dataBlockCount, int* recordLength);
QUINTOR_API int Morvex_LoadFingerView(const uint8_t* record, uint32_t length, int index,
                                      morvex_data* out, uint8_t* info);
QUINTOR_API int Morvex_GetUserRecordLength(const uint8_t* record, uint32_t length, int* out);
QUINTOR_API int Morvex_LoadDataBlock(const uint8_t* record, uint32_t length, int index,
                                     uint8_t* output, uint32_t* size);
QUINTOR_API int Morvex_LoadUserRecord(const char* path, uint8_t* output, uint32_t* size);
QUINTOR_API int Morvex_ImportUserRecord(const uint8_t* record, uint32_t length, int type,
                                        uint8_t* output, uint32_t* size);
QUINTOR_API int Morvex_SaveUserRecordtoMemory(uint8_t* output, uint32_t* size, int type,
                                              const uint8_t* record, uint32_t length);
QUINTOR_API int Morvex_SaveUserRecord(const char* path, int type, const uint8_t* record,
                                      uint32_t length);
QUINTOR_API int Morvex_ReadUserRecordVersion(const uint8_t* record, uint32_t length, int* major,
                                             int* minor);
QUINTOR_API int Morvex_UpdateUserRecordVersion(const uint8_t* record, uint32_t length,
                                               uint8_t* output, uint32_t* size);
QUINTOR_API int Morvex_DowngradeUserRecordVersion(const uint8_t* record, uint32_t length,
                                                  uint8_t* output, uint32_t* size, int major,
                                                  int minor);
QUINTOR_API int Morvex_MakePluginDataBlock(const uint8_t* content, uint32_t contentLength,
                                           uint16_t pluginId, uint8_t a, uint8_t b, uint8_t c,
                                           uint8_t d, uint8_t e, uint8_t* output, uint32_t* size);
QUINTOR_API int Morvex_ReadPluginDataBlock(const uint8_t* block, uint32_t length,
                                           int* contentOffset, int* contentLength,
                                           uint16_t* pluginId, uint8_t* a, uint8_t* b, uint8_t* c,
                                           uint8_t* d, uint8_t* e);
QUINTOR_API int Morvex_GetDataBlockType(const uint8_t* block, uint32_t length, int* type);

// ---- inspection and editing. Minutiae arrays must hold 255 entries, the most a view has.
QUINTOR_API int ANSI_GetMinutiae(const uint8_t* record, uint32_t length, morvex_minutiae* out,
                                 int* count);
QUINTOR_API int ANSI_RemoveMinutiae(const uint8_t* record, uint32_t length, int keep,
                                    uint32_t* size, uint8_t* output);
QUINTOR_API int ANSI_MergeTemplates(const uint8_t* recordA, uint32_t lengthA,
                                    const uint8_t* recordB, uint32_t lengthB, uint32_t* size,
                                    uint8_t* output);
QUINTOR_API int ANSI_GetFingerView(const uint8_t* record, uint32_t length, int index,
                                   uint32_t* size, uint8_t* output);
QUINTOR_API int ANSI_GetTemplateParameter(const uint8_t* record, uint32_t length, int parameter,
                                          int* value);
// Rewrites the record as type 2 in place; length is both the record's bytes and the room.
QUINTOR_API int ANSI_SetTemplateParameter(uint8_t* record, uint32_t length, int parameter,
                                          int value);
QUINTOR_API int Morvex_GetMinutiae(const morvex_data* tpl, morvex_minutiae* out, int* count);
QUINTOR_API int Morvex_GetTemplateQuality(const morvex_data* tpl, int* quality);
QUINTOR_API int Morvex_GetSearchTemplateQuality(const morvex_data* tpl, int* quality);
QUINTOR_API int Morvex_GetFingerArea(const morvex_data* tpl, int* area);

// ---- images, quality, files and drawing. Grey images are width x height bytes without row
// padding; pixel copies handed out are released with Morvex_FreeFingerprintImage.
QUINTOR_API int Morvex_LoadBMP(const char* path, morvex_fingerprint_image* image);
QUINTOR_API int Morvex_LoadBMPfromMemory(const morvex_data* bmp, morvex_fingerprint_image* image);
QUINTOR_API int Morvex_SaveBMPtoMemory(const morvex_fingerprint_image* image, morvex_data* out);
QUINTOR_API int Morvex_SaveBMP(const char* path, const morvex_fingerprint_image* image);
// Resolution in dots per inch; quality 0 to 100.
QUINTOR_API int Morvex_GetImageQuality(int width, int height, int resolution,
                                       const uint8_t* pixels, int* quality);
QUINTOR_API int getImageQuality(int width, int height, int resolution, const uint8_t* pixels,
                                int* quality);
// The quality map as a 24-bit BMP of the (500-dpi) image into output; quality gets the raw
// good area (good cells x 16).
QUINTOR_API int getImageQualityInfo(int width, int height, int resolution, const uint8_t* pixels,
                                    uint8_t* output, uint32_t* size, int* quality);
QUINTOR_API int Morvex_CropImage(int width, int height, const uint8_t* pixels,
                                 morvex_fingerprint_image* output);
// Template files: search templates ("QK1"), kind-0 templates ("M"), or the given kind.
QUINTOR_API int Morvex_LoadSearchTemplate(const char* path, morvex_data* out);
QUINTOR_API int Morvex_LoadTemplate(const char* path, morvex_data* out);
QUINTOR_API int Morvex_Internal_LoadTemplate(const char* path, morvex_data* out, int kind);
QUINTOR_API int Morvex_SaveTemplate(const char* path, const morvex_data* tpl);
QUINTOR_API int Morvex_SaveSearchTemplate(const char* path, const morvex_data* tpl);
QUINTOR_API int Morvex_Internal_SaveTemplate(const char* path, const morvex_data* tpl);
// Standard record files. The loader writes the record back as ANSI/INCITS 378 when it fits
// the capacity (else 1120 with the needed size).
QUINTOR_API int ANSI_SaveTemplate(const char* path, const uint8_t* record, uint32_t length);
QUINTOR_API int ANSI_LoadTemplate(const char* path, uint8_t* output, uint32_t* size);
// The first view's minutiae on the grey picture (or a white one of the template's size)
// as a 24-bit BMP; a null output (or a short one) only stores the BMP length.
QUINTOR_API int ANSI_DrawMinutiae(const uint8_t* record, uint32_t length, int width, int height,
                                  const uint8_t* pixels, uint8_t* output, uint32_t* size);
QUINTOR_API int Morvex_DrawMinutiae(const morvex_data* tpl, int width, int height,
                                    const uint8_t* pixels, uint8_t* output, uint32_t* size);

}  // extern "C"

class UserRecord;
// The common form of the four template-to-record conversions, for any record type.
int convertProprietaryTemplate(int type, const morvex_data* tpl, morvex_user_record_header header,
                               uint8_t position, uint8_t attribute, uint32_t* size,
                               uint8_t* output);
// Writes a record object as type 1; 2 when the buffer is missing or small.
int saveUserRecord(UserRecord* record, uint8_t* output, uint32_t* size);

// The shared forms of the record files and the drawing, for a record type.
int saveTemplate_internal(const char* path, const uint8_t* record, uint32_t length, int type);
int loadTemplate_internal(const char* path, uint8_t* output, uint32_t* size, int type);
int drawMinutiae_internal(const uint8_t* record, uint32_t length, int width, int height,
                          const uint8_t* pixels, uint8_t* output, uint32_t* size);

// Result codes used across the interface.
namespace morvex {
constexpr int kOk = 0;
constexpr int kMemory = 2;
constexpr int kInvalidInput = 5;
constexpr int kNotInitialised = 10;
constexpr int kInvalidParameter = 11;
constexpr int kVersion = 13;
constexpr int kInvalidData = 15;
constexpr int kAnsiParameterType = 1101;
constexpr int kAnsiNotInitialised = 1116;
constexpr int kAnsiFileIO = 1117;
constexpr int kAnsiMemory = 1120;
constexpr int kAnsiNull = 1121;
constexpr int kAnsiTemplate = 1135;
constexpr int kAnsiReadOnly = 1136;
constexpr int kAnsiUndefined = 1137;
constexpr int kAnsiNoView = 1138;
constexpr int kImageTooSmall = 1146;
constexpr int kImageTooBig = 1147;
constexpr int kBlankTemplate = 3841;
constexpr int kFileIO = 3842;
constexpr int kTemplateVersion = 3843;
}  // namespace morvex
