// Helpers the flat interface's operations share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/matcher/Morvex.h"

class Minutiae;
class UserRecord;

namespace morvex {

inline bool initialised() { return check_init() != 0; }
// "QK0" or "QK1" at the start of a template handle.
bool hasTemplateMagic(const morvex_data* tpl);
// The template as a new kind-1 buffer of version 2.3 written within the 8,192-byte budget,
// handed out in out (released with Morvex_FreeData); -1 on failure, nothing handed out.
int handOutTemplate(Minutiae& m, morvex_data* out);
// The record read as the type (userrecord::kDetect to detect), or null.
UserRecord* readRecord(const uint8_t* record, uint32_t length, int type);
// Stores the record's size as the type and writes it when the buffer holds it: 0 written,
// 1 only sized (no buffer or too small), -1 when it cannot be sized or written.
int writeRecord(UserRecord& record, int type, uint8_t* output, uint32_t* size);

}  // namespace morvex
