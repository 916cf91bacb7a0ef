// The access decision reached through the host: a transaction injected with
// 0xC7 0xCB is decided and the zone counters are read back with 0x9F.
#include <cstring>

#include "brevane/bytes.h"
#include "brevane/cont.h"
#include "brevane/xmTables.h"
#include "brevane/xmTrans.h"
#include "reader_fixture.h"

namespace brevane {
namespace {

class AccessHostTest : public test::ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    startReader();
    std::memset(tSITE + 62 + 9 * 3, 0xFF, 8);  // format 3: all number bits
    record(T_LOC, 1)[3] = 2;
    record(T_ZONE, 2)[0] = 1;
    record(T_ZONE, 2)[2] = 2;
    uint8_t* T = record(T_TERM, 1);
    wr32(T, 0x101);
    T[8] = 1;
    T[10] = 1;
    uint8_t* P = record(T_ATP, 1);
    P[0] = 0x7F;
    wr16(P + 4, 1440);
    uint8_t* G = record(T_TAGT, 1);
    G[1] = 1;
    G[2] = 0x03;
    wr64(G + 26, 1);
    uint8_t* M = record(T_MST, 0);
    wr64(M, 0x1001);
    wr16(M + 18, 1);
    int64_t pos = 0, rec = 0;
    searchMasterTable(0x1001, &pos, &rec);
    insertMasterIndex(pos, 0);
    setApbNeutral(0, 0);
    uint8_t* TT = record(T_TT, 0);
    wr64(TT, 0xA001);
    wr32(TT + 8, 0x12345678);
    TT[16] = 3;
    wr64(TT + 40, 0x1001);
    uint8_t key[9] = {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 3};
    searchTagTable(key, &pos, &rec);
    insertTagIndex(pos, 0);
  }
  uint16_t inject() {
    clearRaisedEvents();
    auto r = exchange(test::request(nextId_++, "C7CB01010312345678"));
    EXPECT_TRUE(r.has_value());
    for (int i = 0; i < 5; ++i) mainLoopPass();
    // The decision's own event (it carries the transaction), past the link's events.
    for (const auto& e : raisedEvents())
      if (e.store && e.terminal == 1 && e.hasInfo) return e.code;
    return 0;
  }
};

TEST_F(AccessHostTest, InjectedTagIsGrantedOnceThenAnEntryViolation) {
  EXPECT_EQ(inject(), 1);
  auto r = exchange(test::request(nextId_++, "9F02"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(data(*r), "000000010000000000000000");
  EXPECT_EQ(inject(), 23);
}

}  // namespace
}  // namespace brevane
