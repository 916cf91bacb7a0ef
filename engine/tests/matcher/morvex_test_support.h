// Fixtures of the flat-interface and user-record tests: the published example records and
// templates built from a fixed seed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/matcher/Morvex.h"
#include "template_test_support.h"

namespace morvextest {

// ANSI/INCITS 378-2004 Annex B.2 (343 bytes) and ISO/IEC 19794-2:2005 Annex C.2 (341 bytes).
std::vector<uint8_t> annexB2();
std::vector<uint8_t> isoC2();
// A "QK1" template of the given spec, as bytes.
std::vector<uint8_t> templateBytes(const templatetest::Spec& spec);
inline morvex_data handle(std::vector<uint8_t>& bytes) {
  return morvex_data{static_cast<uint32_t>(bytes.size()), bytes.data()};
}
// A type-1 user record of `templates` through the flat interface, view i at finger position
// `firstPosition + i`; a refusal fails the test.
std::vector<uint8_t> userRecord(std::vector<std::vector<uint8_t>> templates, uint8_t firstPosition = 1);

// Tests of operations that need the initialised state.
class Initialised : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Morvex_Init(morvex_version{2, 0}), 0); }
  void TearDown() override { Morvex_Terminate(); }
};

}  // namespace morvextest
