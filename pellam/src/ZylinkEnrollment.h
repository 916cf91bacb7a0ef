// The enrolment answer's stored records: read within their slots.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace zylinkenrol {

constexpr uint32_t kMaxInstancesPerFinger = 511;  // 512 slots pass what one reply carries (1 MiB)
// What fills each slot of the answer behind its record.
constexpr unsigned char kSlotFiller = 0xDD;

// One array per slot of `slots` (instances x 2048 bytes): the record's bytes, cut to the length
// it states. Throws std::invalid_argument for a slot whose record passes the slot or does not
// hold what it states, before anything is copied from it.
nlohmann::json StatedTemplates(const std::vector<unsigned char>& slots, uint32_t instances);
// Fills each of the first `instances` slots behind its record's stated length with kSlotFiller;
// throws as StatedTemplates, before anything is changed in the slot it refuses.
void FillSlotTails(std::vector<unsigned char>& slots, uint32_t instances);

}  // namespace zylinkenrol
