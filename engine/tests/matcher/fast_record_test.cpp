// Fast records of stored user records, and the published Annex B.2 view as a type-1 record:
// its fast record and its record match against itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/MorvexVerification.h"
#include "engine/matcher/ProbeMaps.h"
#include "engine/matcher/UserRecord.h"
#include "morvex_test_support.h"

namespace READER_UNITY_ID {

using templatetest::hex;

class FastRecord : public morvextest::Initialised {};

// A type-1 record of generated views with the given minutiae counts.
std::vector<uint8_t> recordOf(const std::vector<int>& counts) {
  std::vector<std::vector<uint8_t>> templates;
  for (size_t i = 0; i < counts.size(); ++i) {
    templatetest::Spec spec;
    spec.minutiae = counts[i];
    spec.ridges = 4;
    spec.seed = static_cast<uint32_t>(50 + i);
    templates.push_back(morvextest::templateBytes(spec));
  }
  return morvextest::userRecord(std::move(templates));
}

// The 566-byte record of the Annex B.2 record's first view (526-byte template).
std::vector<uint8_t> annexView(std::vector<uint8_t>* tpl) {
  const std::vector<uint8_t> b2 = morvextest::annexB2();
  morvex_data view{0, nullptr};
  EXPECT_EQ(Morvex_LoadFingerView(b2.data(), static_cast<uint32_t>(b2.size()), 0, &view, nullptr), 0);
  tpl->assign(view.data, view.data + view.length);
  Morvex_FreeData(&view);
  return morvextest::userRecord({*tpl}, 7);
}

int fastSize(const std::vector<uint8_t>& r) {
  int size = -1;
  EXPECT_EQ(Morvex_GetFastRecord(r.data(), static_cast<uint32_t>(r.size()), nullptr, &size), 0);
  return size;
}

TEST_F(FastRecord, SizesAndRefusals) {
  const std::vector<uint8_t> r = recordOf({20, 5, 6});
  ASSERT_FALSE(r.empty());
  // Views of 20 and 6 minutiae; the one of 5 is neither counted nor written.
  EXPECT_EQ(fastSize(r), 2 + 72 + 52 * 15);
  EXPECT_EQ(Morvex_GetFastRecord(r.data(), static_cast<uint32_t>(r.size()), nullptr, nullptr), 15);
  std::vector<uint8_t> none(r.begin(), r.begin() + 24);
  none[10] = 0;
  none[6] = none[7] = none[8] = 0;
  none[9] = 24;
  EXPECT_EQ(fastSize(none), 2);
  // A record that does not lie inside its length, and a short buffer that is left alone.
  int size = 4096;
  std::vector<uint8_t> out(4096, 0xCC);
  EXPECT_EQ(Morvex_GetFastRecord(r.data(), static_cast<uint32_t>(r.size() - 1), out.data(), &size), 15);
  std::vector<uint8_t> longView = r;
  longView[24 + 3] |= 0x40;
  EXPECT_EQ(Morvex_GetFastRecord(longView.data(), static_cast<uint32_t>(longView.size()), out.data(), &size), 15);
  size = 853;
  EXPECT_EQ(Morvex_GetFastRecord(r.data(), static_cast<uint32_t>(r.size()), out.data(), &size), 0);
  EXPECT_EQ(size, 854);
  EXPECT_EQ(out[0], 0xCC);
}

TEST_F(FastRecord, EntriesCarryAddressesAndNearestPrototypes) {
  const std::vector<uint8_t> r = recordOf({20, 5, 6});
  int size = fastSize(r);
  std::vector<uint8_t> out(static_cast<size_t>(size));
  const int code = Morvex_GetFastRecord(r.data(), static_cast<uint32_t>(r.size()), out.data(), &size);
  EXPECT_TRUE(code == 0 || code == 13) << code;
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 0);
  std::unique_ptr<UserRecord> loaded(UserRecord::load(r.data(), r.size()));
  ASSERT_TRUE(loaded);
  size_t at = 2;
  for (int v : {0, 2}) {
    Minutiae* m = loaded->getFingerView(v)->getMinutiae();
    ASSERT_EQ(m->precalculateInfo(Minutiae::kFeatureVectors | Minutiae::kExtendedFeatureVectors), 0);
    const uint8_t* b = out.data() + at;
    const int entries = std::min(m->getCount(), 9);
    EXPECT_EQ(b[13], entries);
    EXPECT_EQ((b[0] << 8) | b[1], 36 + 52 * entries);
    EXPECT_EQ(b[2], v + 1);
    EXPECT_EQ(b[3], m->getCount());
    for (int k = 0; k < entries; ++k) {
      const uint8_t* e = b + 36 + 52 * k;
      const int i = e[16];
      ASSERT_LT(i, m->getCount());
      EXPECT_EQ(e[17], m->getMinutia(i).angle());
      const uint8_t* fv = m->getFeatureVectors() + 12 * i;
      EXPECT_EQ(e[0] | (e[1] << 8) | (e[2] << 16), fv[0] * 4096 + (fv[2] >> 2) * 64 + (fv[1] >> 2));
      // The nearest neighbours' descriptors are the extended feature vectors' entries.
      const int neighbours = std::min(m->getCount() - 1, 16);
      for (int n = 0; n < 16; ++n) {
        const int stored = e[20 + 2 * n] | (e[21 + 2 * n] << 8);
        if (n >= neighbours) {
          EXPECT_EQ(stored, 0) << n;
          continue;
        }
        const int p = FvPrototypes::findClosestPrototype(m->getExtendedFeatureVectors() + 48 * i + 3 * n);
        EXPECT_EQ(stored, p == 0 ? 4 : p) << k << " " << n;
      }
    }
    at += 36 + 52 * static_cast<size_t>(entries);
  }
  EXPECT_EQ(at, out.size());
}

TEST_F(FastRecord, AnnexViewRecord) {
  std::vector<uint8_t> tpl;
  const std::vector<uint8_t> r = annexView(&tpl);
  ASSERT_EQ(r.size(), 566u);
  ASSERT_EQ(tpl.size(), 526u);
  // Its histogram block is version 0: written, 13.
  int size = fastSize(r);
  ASSERT_EQ(size, 506);
  std::vector<uint8_t> out(static_cast<size_t>(size));
  EXPECT_EQ(Morvex_GetFastRecord(r.data(), static_cast<uint32_t>(r.size()), out.data(), &size), 13);
  EXPECT_EQ(hex(out.data(), 16), "01 00 01 F8 07 1B 1E 00 00 00 C0 00 00 00 5A 09");
  EXPECT_EQ(std::count(out.begin() + 16, out.begin() + 38, 0), 22);

  // The record against itself scores as the template against itself.
  int32_t index = 0;
  const Morvex_RECORD_SEARCH_POLICY policy{1, &index, 1, 0, 0};
  int recordScore = -1;
  ASSERT_EQ(Morvex_MatchRecord(r.data(), static_cast<uint32_t>(r.size()), r.data(), static_cast<uint32_t>(r.size()),
                               60, 0, &policy, &recordScore),
            0);
  morvex_data h = morvextest::handle(tpl);
  int templateScore = -1;
  ASSERT_EQ(Morvex_VerifyMatch(&h, &h, 60, 0, &templateScore, nullptr, nullptr, nullptr), 0);
  EXPECT_GT(templateScore, 0);
  EXPECT_EQ(recordScore, templateScore);
}

}  // namespace READER_UNITY_ID
