// Helpers of the matcher back end's identification tests: adapter records of generated fingers
// (TarnicV2_Extract with its extraction seam handing over the finger's template with ridges),
// their stored user records, groups of them filled through the directory and the table, and a
// manager fixture over one matcher group.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/matcher/TemplateCreation.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace tarnictest {

using Bytes = std::vector<uint8_t>;

// The adapter's ANSI-378 record of the finger (with its vendor block); empty on failure.
inline Bytes AdapterRecord(const synth::Finger& f) {
  const Bytes tpl = synth::proprietaryTemplate(f);
  if (tpl.empty()) return {};
  templatecreation::testing::SetExtractionHook([&tpl](const GrayImage&, const FingerprintBorders&, const FingerProcess&) {
    return Minutiae::loadFromMemory(tpl.data(), tpl.size(), 1 + Minutiae::kLoadRidgeBlock, 1);
  });
  const Bytes pixels(size_t(synth::kWidth) * synth::kHeight, 128);
  Bytes out(2048, 0);
  uint32_t size = 0, templateSize = 0;
  const int rc = TarnicV2_Extract(synth::kWidth, synth::kHeight, pixels.data(), out.data(), &size, &templateSize);
  templatecreation::testing::SetExtractionHook(nullptr);
  out.resize(rc == 1 ? size : 0);
  return out;
}

// The stored form: the user record of an ANSI-378 record in a zeroed 2,440-byte slot.
inline Bytes StoredSlot(const Bytes& ansi) {
  unsigned char* record = nullptr;
  uint32_t size = 0;
  if (TarnicIDMgr::ANSI378ToProp(ansi.data(), uint32_t(ansi.size()), record, size) != ID_OK) return {};
  Bytes slot;
  if (size <= IDTarnicPropRecordTable::kSlotSize) {
    slot.assign(IDTarnicPropRecordTable::kSlotSize, 0);
    std::memcpy(slot.data(), record, size);
  }
  std::free(record);
  return slot;
}

struct User {
  std::string id;
  uint32_t finger;
  Bytes probe;  // the adapter record
  Bytes slot;   // its stored user record
};

// Users "user<u>" of one finger, each from its own held-out master.
inline std::vector<User> MakeUsers(uint32_t count, uint32_t finger = 2, uint64_t first = synth::kHeldOutMasters + 5300) {
  std::vector<User> users;
  for (uint32_t u = 0; u < count; ++u) {
    const synth::Finger f = synth::impression(synth::master(first + u), 53000 + u, nullptr);
    User user{"user" + std::to_string(u), finger, AdapterRecord(f), {}};
    user.slot = StoredSlot(user.probe);
    users.push_back(user);
  }
  return users;
}

// Enrols the users into the group, every instance a copy of the user's stored record.
inline void FillGroup(uint32_t group, const std::vector<User>& users) {
  IDGroupFiles files;
  ASSERT_EQ(TarnicIDMgrHelper::OpenGroupFiles(group, kIDTableTarnic, files), ID_OK);
  const uint32_t n = files.directory->GetNumInstancesPerFinger();
  for (const User& u : users) {
    ASSERT_EQ(u.slot.size(), IDTarnicPropRecordTable::kSlotSize) << u.id;
    uint32_t index = 0;
    ASSERT_TRUE(files.directory->EnrollFinger(u.id.c_str(), u.finger, index)) << u.id;
    Bytes slots;
    for (uint32_t i = 0; i < n; ++i) slots.insert(slots.end(), u.slot.begin(), u.slot.end());
    ASSERT_TRUE(files.tableTarnic->AddFinger(slots.data(), n, index)) << u.id;
  }
}

// Matcher group 7 (4 users of 2 fingers, 3 instances, flags 0x11) over a fresh root, scored
// with the R7X family's table.
class GroupFixture : public idmgrtest::MgrFixture {
 protected:
  void SetUp() override {
    MgrFixture::SetUp();
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
    ASSERT_EQ(TarnicIDMgrHelper::CreateDB(7, 4, 2, 3, 0x11), ID_OK);
  }
  void TearDown() override {
    TarnicV2_SetScoreTransformTable(0);
    MgrFixture::TearDown();
  }
};

}  // namespace tarnictest
