// The matcher interface's record operations on records from outside not covered by
// user_record: the length of a user record, an ANSI record converted to ISO (then read back)
// and an ISO (or ANSI) record converted to a proprietary template.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/matcher/Morvex.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (fuzzsupport::QuietLibraryOutput(), Morvex_Init(morvex_version{2, 0}) == 0);
  (void)ready;
  if (size > 1u << 20) return 0;
  // An exact copy, so a read past the input lands outside its allocation.
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* r = bytes.data();
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  int length = 0;
  Morvex_GetUserRecordLength(r, n, &length);
  morvex_data tpl{0, nullptr};
  if (ISO_ConvertToPropTemplate(r, n, &tpl) == 0) Morvex_FreeData(&tpl);
  // The converter writes at most what the caller's room says; a small room and a large one.
  for (uint32_t room : {16u, 65536u}) {
    std::vector<uint8_t> out(room);
    uint32_t written = room;
    if (ANSI_ConvertToISO(r, n, &written, out.data()) != 0 || written > room) continue;
    if (ISO_ConvertToPropTemplate(out.data(), written, &tpl) == 0) Morvex_FreeData(&tpl);
  }
  return 0;
}
