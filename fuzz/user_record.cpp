// The matcher's user record readers: type detection, every record type's loader, the in-place
// readers and the flat interface's record operations, then the writers of what was read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/matcher/Morvex.h"
#include "engine/matcher/UserRecord.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs once per process, on the first input, so the library is set up
  // before any reader is called and not again for later inputs.
  static const bool ready = (fuzzsupport::QuietLibraryOutput(), Morvex_Init(morvex_version{2, 0}) == 0);
  (void)ready;
  if (size > 1u << 20) return 0;
  // An exact copy, so a read past the input lands outside its allocation.
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* r = bytes.data();
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  int offset = 0;
  int value = 0;
  UserRecord::getRecordSize(r, n);
  SearchUserRecord::getNextFingerView(r, n, &offset, &value, &value);
  // Each type is forced onto the bytes regardless of what detection says. A record that loads is
  // then written in nine formats, so one input can lead to 99 saves.
  for (int type : {userrecord::kDetect, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
    std::unique_ptr<UserRecord> record(UserRecord::loadKnownTemplateType(r, n, type));
    if (!record) continue;
    for (int out = 1; out <= 9; ++out) {
      const int length = record->getSize(out);
      // Formats without a usable length are skipped, which also keeps a negative one out of the
      // cast to size_t.
      if (length <= 0 || length > (4 << 20)) continue;
      std::vector<uint8_t> written(static_cast<size_t>(length));
      record->save(out, written.data(), written.size());
    }
  }
  morvex_user_record_header header;
  uint32_t version[2];
  int views = 0, blocks = 0;
  Morvex_GetUserRecordInfo(r, n, &header, version, &views, &blocks, &value);
  // One view serves both calls, so it is freed after each success before the next call fills it.
  morvex_data view{0, nullptr};
  if (Morvex_LoadFingerView(r, n, 0, &view, nullptr) == 0) Morvex_FreeData(&view);
  if (ANSI_ConvertToPropTemplate(r, n, &view) == 0) Morvex_FreeData(&view);
  // The call is given no capacity, so these 255 entries are the most it may write.
  std::vector<morvex_minutiae> minutiae(255);
  ANSI_GetMinutiae(r, n, minutiae.data(), &value);
  for (int parameter = 0; parameter <= 12; ++parameter) ANSI_GetTemplateParameter(r, n, parameter, &value);
  uint32_t room = 0;
  ANSI_RemoveMinutiae(r, n, 12, &room, nullptr);
  std::vector<uint8_t> out(8192);
  // The room is passed by pointer and may come back changed, so it is set to the full 8192 again
  // before each call.
  room = static_cast<uint32_t>(out.size());
  Morvex_ConvertTemplate(0x10000, r, n, 1, &room, out.data());
  room = static_cast<uint32_t>(out.size());
  Morvex_LoadDataBlock(r, n, 0, out.data(), &room);
  // This comes last because it takes the bytes as writable, and r points at the same buffer: any
  // reader after it could see an altered record.
  ANSI_SetTemplateParameter(bytes.data(), n, 12, 50);
  return 0;
}
