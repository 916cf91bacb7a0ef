// Template and standard-record files of the flat interface. Files hold biometric data:
// written 0600 through a temporary renamed into place, read only from regular files and
// never through a link at the path, within their size.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MorvexInternal.h"
#include "engine/matcher/UserRecord.h"
#include "engine/runtime/SecureFiles.h"

using namespace morvex;

namespace {

// A template's length field is 16 bits: a longer file cannot be one.
constexpr uint64_t kMaxTemplateFile = 0xFFFF;
constexpr uint64_t kMaxRecordFile = 16u << 20;

// The stated length of a standard record of the type, or -1.
int64_t statedRecordLength(const uint8_t* record, uint32_t length, int type) {
  switch (type) {
    case 2: return ANSIRecord::getSize(record, length);
    case 3:
    case 9: return ISORecord::getSize(record, length);
    default: return -1;
  }
}

}  // namespace

extern "C" {

int Morvex_Internal_LoadTemplate(const char* path, morvex_data* out, int kind) {
  std::vector<uint8_t> bytes;
  const securefile::ReadResult read = securefile::ReadRegular(path, kMaxTemplateFile, bytes);
  if (read == securefile::ReadResult::TooLarge) return kInvalidData;
  if (read != securefile::ReadResult::Ok) return kFileIO;
  if (!out) return kInvalidData;
  const uint8_t* t = bytes.data();
  const size_t n = bytes.size();
  if (!Minutiae::isCorrespondingTemplateType(t, n, kind) ||
      Minutiae::readTemplateLength(t, n, kind) != static_cast<int64_t>(n))
    return kInvalidData;
  int major = 0, minor = 0;
  if (Minutiae::readTemplateVersion(t, n, kind, &major, &minor) != 0) return kInvalidData;
  if (major > 2 || (major == 2 && minor >= 4)) return kTemplateVersion;
  uint8_t* buffer = Morvex_Malloc(static_cast<uint32_t>(n));
  std::memcpy(buffer, t, n);
  out->data = buffer;
  out->length = static_cast<uint32_t>(n);
  return kOk;
}

int Morvex_LoadSearchTemplate(const char* path, morvex_data* out) {
  return Morvex_Internal_LoadTemplate(path, out, 1);
}

int Morvex_LoadTemplate(const char* path, morvex_data* out) {
  return Morvex_Internal_LoadTemplate(path, out, 0);
}

int Morvex_SaveTemplate(const char* path, const morvex_data* tpl) {
  if (!tpl || !tpl->data) return kInvalidData;
  return securefile::WriteAtomically(path, tpl->data, tpl->length) == 0 ? kOk : kFileIO;
}

int Morvex_SaveSearchTemplate(const char* path, const morvex_data* tpl)
    __attribute__((alias("Morvex_SaveTemplate")));
int Morvex_Internal_SaveTemplate(const char* path, const morvex_data* tpl)
    __attribute__((alias("Morvex_SaveTemplate")));

int ANSI_SaveTemplate(const char* path, const uint8_t* record, uint32_t length) {
  return saveTemplate_internal(path, record, length, 2);
}

int ANSI_LoadTemplate(const char* path, uint8_t* output, uint32_t* size) {
  return loadTemplate_internal(path, output, size, 2);
}

}  // extern "C"

int saveTemplate_internal(const char* path, const uint8_t* record, uint32_t length, int type) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!path || !record) return kAnsiNull;
  // Only the bytes the caller has: a stated length past them is not a record.
  const int64_t stated = statedRecordLength(record, length, type);
  if (stated <= 0 || stated > int64_t{length}) return kAnsiTemplate;
  return securefile::WriteAtomically(path, record, static_cast<size_t>(stated)) == 0
             ? kOk
             : kAnsiFileIO;
}

int loadTemplate_internal(const char* path, uint8_t* output, uint32_t* size, int type) {
  if (!initialised()) return kAnsiNotInitialised;
  if (!path || !size) return kAnsiNull;
  std::vector<uint8_t> bytes;
  if (securefile::ReadRegular(path, kMaxRecordFile, bytes) != securefile::ReadResult::Ok)
    return kAnsiFileIO;
  try {
    std::unique_ptr<UserRecord> r(
        readRecord(bytes.data(), static_cast<uint32_t>(bytes.size()), userrecord::kDetect));
    if (!r) return kAnsiTemplate;
    // Written back only when it fits the caller's capacity: an ISO record grows as ANSI.
    const int written = writeRecord(*r, type, output, size);
    if (written < 0) return kAnsiTemplate;
    return written == 0 ? kOk : kAnsiMemory;
  } catch (const std::bad_alloc&) {
    return kAnsiMemory;
  }
}
