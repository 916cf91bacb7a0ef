// The matcher back end's two template forms: ANSI-378 records from outside and the 2,440-byte
// user records it stores and searches. Each conversion holds the matcher's bracket lock from
// its Morvex_Init to its end, so an image server's adapter call cannot end the matcher's
// initialised state under it.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/matcher/Morvex.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/ByteReader.h"

namespace {

constexpr morvex_version kVersion{1, 0};
// 197 pixels per centimetre: 500 dpi.
constexpr uint16_t kResolution = 197;

}  // namespace

int32_t TarnicIDMgr::ANSI378ToProp(const unsigned char* ansi, uint32_t length, unsigned char*& record,
                                   uint32_t& size) {
  record = nullptr;
  size = 0;
  if (ansi == nullptr) return ID_MEM;
  if (length < 4 || std::memcmp(ansi, "FMR\0", 4) != 0) return ID_PARAMETER;
  std::lock_guard<std::mutex> lock(MatcherBracketLock());
  if (Morvex_Init(kVersion) != 0) return ID_PARAMETER;
  morvex_data tpl{0, nullptr};
  // Read only within the caller's length; a record without the matcher's ridge block is refused.
  if (ANSI_ConvertToPropTemplate(ansi, length, &tpl) != 0 || tpl.data == nullptr || tpl.length < 8) {
    Morvex_FreeData(&tpl);
    return ID_PARAMETER;
  }
  const uint8_t viewInfo[2] = {0, 0};
  QN::ByteReader fields(tpl.data, tpl.length);
  const morvex_user_record_header header{0, 0, 0, kResolution, kResolution, fields.Be16At(4), fields.Be16At(6)};
  uint32_t needed = 0;
  const int sized = Morvex_MakeUserRecord(&tpl, 1, viewInfo, header, 1, 0, nullptr, 0, nullptr, &needed);
  if ((sized != 0 && sized != 2) || needed == 0) {
    Morvex_FreeData(&tpl);
    return ID_PARAMETER;
  }
  unsigned char* out = static_cast<unsigned char*>(std::malloc(needed));
  uint32_t written = needed;
  if (out == nullptr ||
      Morvex_MakeUserRecord(&tpl, 1, viewInfo, header, 1, 0, nullptr, 0, out, &written) != 0 || written > needed) {
    std::free(out);
    Morvex_FreeData(&tpl);
    return ID_PARAMETER;
  }
  Morvex_FreeData(&tpl);
  if (Morvex_Terminate() != 0) {
    std::free(out);
    return ID_INTERNAL;
  }
  record = out;
  size = written;
  return ID_OK;
}

int32_t TarnicIDMgrHelper::PropRecordToANSI378(const unsigned char* record, uint32_t length, unsigned char* ansi,
                                               uint32_t* size) {
  if (record == nullptr || ansi == nullptr) return ID_NOT_INITIALIZED;
  std::lock_guard<std::mutex> lock(MatcherBracketLock());
  if (Morvex_Init(kVersion) != 0) return ID_INTERNAL;
  morvex_data view{0, nullptr};
  morvex_user_record_header header{};
  uint32_t version[2] = {0, 0};  // major, minor
  int views = 0, blocks = 0, recordLength = 0;
  if (Morvex_LoadFingerView(record, length, 0, &view, nullptr) != 0 ||
      Morvex_GetUserRecordInfo(record, length, &header, version, &views, &blocks, &recordLength) != 0) {
    Morvex_FreeData(&view);
    return ID_PARAMETER;
  }
  // The slot is the conversion's capacity: a record that does not fit is not written.
  uint32_t written = kANSISlot;
  const int converted = Morvex_ConvertToPropANSI(&view, header, 0, 0, &written, ansi);
  Morvex_FreeData(&view);
  if (converted != 0 || written > kANSISlot) return ID_PARAMETER;
  if (size != nullptr) *size = written;
  // The matcher is left initialised.
  return ID_OK;
}
