// Identification on the own back end with real prints: the 80 fvc2002_db1_b impressions
// (10 fingers x 8), each enrolled as its own one-instance record, each searched against the
// other 79.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/matcher/GrayImage.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/tests/identification/lib1ton_mgr_support.h"
#include "testsupport/testdata.h"

namespace READER_UNITY_ID {

namespace {

using Bytes = std::vector<unsigned char>;

struct Print {
  std::string id;  // "101_1": the finger, then the impression
  std::string finger;
  Bytes ansi;  // the extractor's ANSI-378 record
};

// Extracted once for the whole test binary.
const std::vector<Print>& Prints() {
  static const std::vector<Print> all = [] {
    std::vector<Print> out;
    for (int finger = 101; finger <= 110; ++finger)
      for (int impression = 1; impression <= 8; ++impression) {
        const std::string id = std::to_string(finger) + "_" + std::to_string(impression);
        const std::string path = testsupport::testdataPath("fvc2002_db1_b/" + id + ".tif");
        std::unique_ptr<GrayImage> g(GrayImage::loadTiff(path.c_str()));
        if (!g) continue;
        const Bytes pixels(g->getImageArray(), g->getImageArray() + size_t(g->getWidth()) * g->getHeight());
        Bytes record(2048, 0);
        uint32_t size = 0, proprietary = 0;
        if (TarnicV2_Extract(uint32_t(g->getWidth()), uint32_t(g->getHeight()), pixels.data(), record.data(), &size,
                             &proprietary) != 1)
          continue;
        record.resize(size);
        out.push_back({id, std::to_string(finger), record});
      }
    return out;
  }();
  return all;
}

class RealPrints : public idmgrtest::MgrFixture {
 protected:
  IDMgr& Own() {
    if (g_p12N == nullptr) g_p12N = new IDMgr(_K600_SENSOR_TYPE::Tellis, &fs);
    return *g_p12N;
  }
  int32_t Enrol(const Print& p) {
    const Bytes slot = idmgrtest::Slots({p.ansi});
    return Own().EnrollTemplate(slot.data(), 1, 1, p.id.c_str(), false);
  }
};

// Genuine scores well above word 2 keep a single 1:N candidate, so the final stage has one
// record of one instance to rank: the group must still identify from that one result, and a
// finger with none of its impressions enrolled must still not be identified.
TEST_F(RealPrints, OneInstanceAFingerIdentifiesEveryPrintAgainstTheOthers) {
  const std::vector<Print>& prints = Prints();
  ASSERT_EQ(prints.size(), 80u);
  // Room for two more enrolments of every print: a member keeps the slots of deleted records.
  ASSERT_EQ(IDMgrHelper::CreateDB(1, 240, 1, 1, kIDFlag1ToN), ID_OK);
  ASSERT_EQ(Own().SetGroupID(1), ID_OK);
  for (const Print& p : prints) ASSERT_EQ(Enrol(p), ID_OK) << p.id;
  IDSecurityParameters s{};
  ASSERT_EQ(Own().GetSecurityParameters(&s), ID_OK);
  ASSERT_EQ(s.nWords[7], 2u);
  ASSERT_EQ(s.bFinalCoarseStage, 1);

  uint32_t right = 0, found = 0, clearWinners = 0;
  std::string missed, wrong;
  for (const Print& p : prints) {
    ASSERT_EQ(Own().DeleteUser(p.id.c_str()), ID_OK) << p.id;
    // How the 1:N stage saw the probe: one candidate kept means its best score beat word 2.
    IDMatchCandidate *first = nullptr, *second = nullptr, *third = nullptr;
    uint32_t n1 = 0, n2 = 0, n3 = 0;
    Own().IdentifyInternal(p.ansi.data(), uint32_t(p.ansi.size()), &first, &second, &third, n1, n2, n3);
    if (n1 == 1 && first[0].nScore > int32_t(s.nWords[2])) ++clearWinners;
    std::free(first);
    std::free(second);
    std::free(third);

    IDMatchCandidate c[2];
    uint32_t count = 0;
    const int32_t status = Own().Identify(p.ansi.data(), uint32_t(p.ansi.size()), c, count);
    ASSERT_GE(count, 1u) << p.id;
    // The top candidate is another impression of the probe's finger.
    const bool isRight = std::string(c[0].szUserID).compare(0, 3, p.finger) == 0;
    right += isRight;
    if (!isRight) wrong += " " + p.id + "->" + c[0].szUserID;
    if (status == ID_USER_FOUND) {
      ++found;
    } else {
      missed += " " + p.id + "(" + std::to_string(status) + ", " + std::to_string(c[0].nScore) + ")";
    }
    ASSERT_EQ(Enrol(p), ID_OK) << p.id;
  }
  EXPECT_GE(clearWinners, 60u) << "the prints no longer show the single-candidate case";
  EXPECT_EQ(right, 80u) << wrong;
  EXPECT_EQ(found, 80u) << "not identified:" << missed;

  uint32_t impostorsFound = 0;
  for (size_t f = 0; f < prints.size(); f += 8) {
    for (size_t k = f; k < f + 8; ++k) ASSERT_EQ(Own().DeleteUser(prints[k].id.c_str()), ID_OK) << prints[k].id;
    for (size_t k = f; k < f + 8; ++k) {
      IDMatchCandidate c[2];
      uint32_t count = 0;
      const int32_t status = Own().Identify(prints[k].ansi.data(), uint32_t(prints[k].ansi.size()), c, count);
      EXPECT_EQ(status, ID_USER_NOT_FOUND) << prints[k].id << " as " << c[0].szUserID << ", " << c[0].nScore;
      impostorsFound += status == ID_USER_FOUND;
    }
    for (size_t k = f; k < f + 8; ++k) ASSERT_EQ(Enrol(prints[k]), ID_OK) << prints[k].id;
  }
  EXPECT_EQ(impostorsFound, 0u);
}

}  // namespace

}  // namespace READER_UNITY_ID
