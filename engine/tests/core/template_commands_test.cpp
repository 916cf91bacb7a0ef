// The template and match commands on stream 1000, and their host sides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/CmdExecutive.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/SensorInstance.h"
#include "engine/core/TAdapter.h"
#include "engine/core/TemplateCommands.h"
#include "engine/core/TransactionBroker.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/DataMgr.h"
#include "engine/tests/core/flow_fixture.h"
#include "testsupport/engine/stepped_clock.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// This is the answer to a packet that could not be unpacked: command 0xE0 with a zero status. It
// differs from ErrorReply only in the two status bytes.
const Bytes_t kUnrecognised = Hex("0D 56 E0 00 00 00 00 00 00 00 00 00 00 00");

// The status goes in low byte first at bytes 6 and 7, so 168 gives A8 00. The reply carries 0xE0
// and not the number of the command that failed.
Bytes_t ErrorReply(uint16_t status) {
  Bytes_t r = Hex("0D 56 E0 00 00 00 00 00 00 00 00 00 00 00");
  r[6] = static_cast<unsigned char>(status);
  r[7] = static_cast<unsigned char>(status >> 8);
  return r;
}

// Head and Tail cut n down to the packet's size, so a reply that is too short fails a comparison
// instead of being read past its end.
Bytes_t Head(const Bytes_t& b, size_t n) { return Bytes_t(b.begin(), b.begin() + std::min(n, b.size())); }
Bytes_t Tail(const Bytes_t& b, size_t n) { return Bytes_t(b.end() - std::min(n, b.size()), b.end()); }
// The sized block of a reply's payload.
Bytes_t Block(const Bytes_t& reply) {
  // 18 bytes is the least that can hold a block: 12 of header, 4 of length and 2 at the end.
  if (reply.size() < 18) return {};
  const uint32_t n = U32(reply, 12);
  // The sum is done in 64 bits. In 32 bits a length of 0xFFFFFFFF would wrap to 17 and pass the
  // check. A bad length gives an empty block, which the callers' comparisons then reject.
  if (16 + uint64_t(n) + 2 > reply.size()) return {};
  return Bytes_t(reply.begin() + 16, reply.begin() + 16 + n);
}
// The gallery is read straight from the engine's store, so a test can see what a command left
// there without relying on another command's reply.
Bytes_t Gallery() {
  uint32_t size = 0;
  const unsigned char* g = SensorInstance::GetInstance()->GetDataMgr()->GetGalleryTemplate(&size);
  return Bytes_t(g, g + size);
}

// The fixture runs a started engine with score table 2 selected. Matching depends on that table:
// with table 0 a match is answered with status 131, as MatchFailures shows.
class TemplateCommands : public FlowEngine {
 protected:
  void SetUp() override {
    FlowEngine::SetUp();
    StartEngine();
    ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  }
  // The hook and the score table are global to the process, so they are put back here too. An
  // ASSERT that ends a test early would otherwise leave them set for the next one.
  void TearDown() override {
    TAdapter::SetConversionHookForTest(nullptr);
    TarnicV2_SetScoreTransformTable(0);
    FlowEngine::TearDown();
  }
  // The probe comes first and the gallery second, each preceded by its own length.
  Bytes_t MatchOf(const Bytes_t& probe, const Bytes_t& gallery) {
    return Transact(Challenge(4, 0, Cat({Sized(probe), Sized(gallery)})));
  }
};

TEST_F(TemplateCommands, GetTemplateOfTheLastCapture) {
  // Before any capture there is no template to give, and the command is refused with 168.
  EXPECT_EQ(Transact(Hex("0D 56 45 00 00 00 00 00 00 00 00 00 00 00")), ErrorReply(168));
  const Bytes_t a = RecordA();
  StoreUser("alice", 2, a);
  Present(a);
  ASSERT_EQ(Run(121, {}), (Status{121, 3, 34, 99}));
  const Bytes_t ansi = Transact(Challenge(69, 0, {}));
  EXPECT_EQ(Head(ansi, 8), Hex("0D 56 45 00 00 00 00 00"));
  EXPECT_EQ(Block(ansi), a);
  // Template mode 2: the probe as an ISO/IEC 19794-2 record.
  ASSERT_EQ(Head(Transact(Challenge(88, 4, Sized({2}))), 4), Hex("0D 56 58 00"));
  const Bytes_t iso = Block(Transact(Challenge(69, 0, {})));
  TAdapter adapter;
  unsigned char* expected = nullptr;
  uint32_t n = 0;
  // The expected bytes come from the engine's own converter. This checks that the command selects
  // the ISO form and passes it on whole, not that the conversion itself is correct.
  ASSERT_TRUE(adapter.ConvertFrom378(kTemplateIsoNormal, a.data(), static_cast<uint32_t>(a.size()), &expected, &n));
  EXPECT_EQ(iso, Bytes_t(expected, expected + n));
  // Without this, a converter that returned its input unchanged would pass.
  EXPECT_NE(iso, a);
}

TEST_F(TemplateCommands, MatchAndItsTime) {
  const Bytes_t a = RecordA(), b = RecordB();
  // Each of the two conversions takes 25 ms on the engine's clock; the match after them
  // is not part of the time.
  Bytes_t reply;
  {
    SteppedClock clock;
    // Time moves only when a conversion runs, so the figure does not depend on how fast the
    // machine is: 2 * 25 = 50 ms.
    TAdapter::SetConversionHookForTest([] { SteppedClock::Milliseconds().fetch_add(25); });
    reply = MatchOf(a, a);
    // The hook uses the stepped clock, so it is removed before that clock goes out of scope.
    TAdapter::SetConversionHookForTest(nullptr);
  }
  // A score reply is 12 bytes of header, a 4-byte score and 2 closing bytes.
  ASSERT_EQ(reply.size(), 18u);
  EXPECT_EQ(Head(reply, 12), Hex("0D 56 04 00 00 00 00 00 04 00 00 00"));
  EXPECT_GT(U32(reply, 12), 0u);
  const Bytes_t state = Transact(Hex("0D 56 91 00 00 00 49 98 00 00 00 00 00 00"));
  ASSERT_GE(state.size(), 12u + 76u);
  // The time is the 32-bit value at offset 72 of the record, which starts after the 12-byte
  // header. The size check above asks for 72 + 4 = 76 bytes of it.
  EXPECT_EQ(U32(state, 12 + 72), 50u);
  // A server that answers late still gives its score.
  server()->SetHandlingDelay(200);
  EXPECT_EQ(U32(MatchOf(a, a), 12), U32(reply, 12));
  server()->SetHandlingDelay(0);
  // Absolute scores depend on the score table, so only the order is checked: a different record
  // must score below the record matched with itself.
  EXPECT_LT(U32(MatchOf(a, b), 12), U32(reply, 12));
}

TEST_F(TemplateCommands, MatchFailures) {
  const Bytes_t a = RecordA();
  const Bytes_t junk(64, 0x5A);
  // A record that cannot be converted gives 148 whether it is the gallery or the probe, so a match
  // is not attempted with half its input.
  EXPECT_EQ(MatchOf(a, junk), ErrorReply(148));
  EXPECT_EQ(MatchOf(junk, a), ErrorReply(148));
  // The image server reports ACQ_ERROR_MATCH.
  TarnicV2_SetScoreTransformTable(0);
  EXPECT_EQ(MatchOf(a, a), ErrorReply(131));
  // The table must be valid again before the next check. A match with table 0 also gives 131, so
  // the timeout could not be told apart from it.
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  // The image server never takes the instruction: refused once the hand-over's limit has
  // passed on the stepped clock.
  server()->SetTakingMessages(false);
  {
    SteppedClock clock;
    EXPECT_EQ(clock.StepDuring(1000, [&] { return MatchOf(a, a); }), ErrorReply(131));
  }
  server()->SetTakingMessages(true);
}

// The reply repeats the block count, 2, at byte 6 and carries 8 bytes: the match score and then
// the spoof score. The spoof score is -1 here, which is the FF FF FF FF before the two closing
// bytes.
TEST_F(TemplateCommands, MatchEx) {
  const Bytes_t a = RecordA(), b = RecordB();
  const Bytes_t two = Transact(Challenge(96, 2, Cat({Sized(a), Sized(a)})));
  ASSERT_EQ(two.size(), 22u);
  EXPECT_EQ(Head(two, 12), Hex("0D 56 60 00 00 00 02 00 08 00 00 00"));
  EXPECT_GT(U32(two, 12), 0u);
  EXPECT_EQ(Tail(two, 6), Hex("FF FF FF FF 00 00"));
  // One block: no gallery to convert.
  EXPECT_EQ(Transact(Challenge(96, 1, Sized(a))), ErrorReply(148));
  // Set_Template stores as given; Match_Ex then replaces the gallery with its own.
  ASSERT_EQ(Transact(Challenge(70, 0, Sized(b))), Hex("0D 56 46 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(Gallery(), b);
  ASSERT_EQ(Transact(Challenge(96, 2, Cat({Sized(a), Sized(a)}))).size(), 22u);
  EXPECT_EQ(Gallery(), a);
}

// The largest allowed size comes before the record. The shortened result must still begin with 46
// 4D 52, the letters FMR, so it is a record again and not a plain cut.
TEST_F(TemplateCommands, Truncate) {
  const Bytes_t a = RecordA();
  const Bytes_t reply = Transact(Challenge(89, 0, Cat({Le(500), Sized(a)})));
  EXPECT_EQ(U16(reply, 6), 0) << ToHex(Head(reply, 14));
  const Bytes_t shortened = Block(reply);
  ASSERT_FALSE(shortened.empty());
  EXPECT_LE(shortened.size(), 500u);
  EXPECT_EQ(Head(shortened, 3), Hex("46 4D 52"));
  // Ten bytes cannot hold even a record's header, so the limit cannot be met and the answer is
  // 134. A record that cannot be read gives 148 instead.
  EXPECT_EQ(Transact(Challenge(89, 0, Cat({Le(10), Sized(a)}))), ErrorReply(134));
  EXPECT_EQ(Transact(Challenge(89, 0, Cat({Le(500), Sized(Bytes_t(64, 0x5A))}))), ErrorReply(148));
}

TEST_F(TemplateCommands, SizeLimitsAndBlocksPastThePacket) {
  const Bytes_t a = RecordA(), b = RecordB();
  // A valid record is padded with zeros, so its size is what gets it refused and not its content.
  // The limits differ by command: 4097 bytes are too many for Truncate and 2049 for Set_Template.
  Bytes_t big = a;
  big.resize(4097, 0);
  EXPECT_EQ(Transact(Challenge(89, 0, Cat({Le(500), Sized(big)}))), ErrorReply(150));
  ASSERT_EQ(U16(Transact(Challenge(70, 0, Sized(b))), 6), 0);
  Bytes_t over = a;
  over.resize(2049, 0);
  EXPECT_EQ(Transact(Challenge(70, 0, Sized(over))), ErrorReply(150));
  // The refused template must not have touched the gallery stored just before.
  EXPECT_EQ(Gallery(), b);
  // A block length past the packet's end, in each class that reads blocks.
  const Bytes_t lying = Cat({Le(400), a});
  // A false length is a malformed packet, so the answer is the unrecognised reply and not a status
  // such as 150. Some of the cases put a good block first, because the second length has to be
  // checked against what is left after it.
  const std::vector<Bytes_t> refused = {
      Challenge(70, 0, lying),
      Challenge(4, 0, lying),
      Challenge(4, 0, Cat({Sized(a), Le(400), a})),
      Challenge(96, 2, Cat({Sized(a), lying})),
      Challenge(89, 0, Cat({Le(500), lying})),
  };
  for (const Bytes_t& c : refused) EXPECT_EQ(Transact(c), kUnrecognised) << ToHex(Head(c, 12));
}

TEST_F(TemplateCommands, BusyRefusesAllFive) {
  const Bytes_t a = RecordA();
  const std::vector<Bytes_t> all = {
      Challenge(69, 0, {}), Challenge(70, 0, Sized(a)), Challenge(4, 0, Cat({Sized(a), Sized(a)})),
      Challenge(96, 2, Cat({Sized(a), Sized(a)})), Challenge(89, 0, Cat({Le(500), Sized(a)}))};
  // The final false leaves the application state alone, so this first round is refused because of
  // the running operation by itself.
  SensorInstance::GetInstance()->GetIdentificationMgr()->UpdateSystemStatus(121, OP_IN_PROGRESS, 0, ACQ_BUSY, false);
  for (const Bytes_t& c : all) EXPECT_EQ(Transact(c), ErrorReply(152)) << ToHex(Head(c, 12));
  // Completing the operation with true also returns the application to idle. State 3 is set only
  // after that, so the second round is refused because of the application state by itself.
  SensorInstance::GetInstance()->GetIdentificationMgr()->UpdateSystemStatus(121, OP_COMPLETE, 0, ACQ_DONE, true);
  SensorInstance::GetInstance()->GetAppStateObserver()->SetAppState(static_cast<ApplicationState>(3));
  for (const Bytes_t& c : all) EXPECT_EQ(Transact(c), ErrorReply(152)) << ToHex(Head(c, 12));
  SensorInstance::GetInstance()->GetAppStateObserver()->SetAppState(APP_STATE_IDLE);
}

// ---- host sides: what the host packs the engine reads, and back

TEST(TemplateCommandsHostSide, ChallengesAndResponsesRoundTrip) {
  // The two templates differ in length as well as content, so swapping probe and gallery cannot go
  // unnoticed.
  const Bytes_t p = {'F', 'M', 'R', 0, 1, 2}, g = {'F', 'M', 'R', 0, 9};
  // The packet is copied into a vector, so what the command later does with its buffer does not
  // matter. A failed pack gives an empty vector.
  auto pack = [](ICmd& c, bool challenge) {
    unsigned char* packet = nullptr;
    uint32_t size = 0;
    const bool ok = challenge ? c.PackChallenge(&packet, &size) : c.PackResponse(&packet, &size);
    return ok ? Bytes_t(packet, packet + size) : Bytes_t{};
  };
  // Match_Ex counts its blocks in the argument, however the host set it.
  struct Case {
    bool probe, gallery;
    int16_t argument;
  };
  // The argument is set to 7 first and must come out as the number of templates given: 2, 1 or 0.
  for (const Case& c : {Case{true, true, 2}, Case{true, false, 1}, Case{false, false, 0}}) {
    Atomic_Match_Ex host;
    host.SetArguement(7);
    if (c.probe) host.SetProbeTemplate(p.data(), static_cast<uint32_t>(p.size()));
    if (c.gallery) host.SetGalleryTemplate(g.data(), static_cast<uint32_t>(g.size()));
    const Bytes_t once = pack(host, true);
    // Packing twice must give the same bytes; the second call may not append to the first or count
    // the blocks again.
    EXPECT_EQ(pack(host, true), once);
    ASSERT_GE(once.size(), 14u);
    EXPECT_EQ(static_cast<int16_t>(U16(once, 6)), c.argument);
    Atomic_Match_Ex engine;
    if (c.probe) {
      ASSERT_TRUE(engine.UnpackChallenge(once.data(), static_cast<uint32_t>(once.size())));
      uint32_t n = 0;
      const unsigned char* got = engine.GetProbeTemplate(n);
      EXPECT_EQ(Bytes_t(got, got + n), p);
      // When no gallery was sent, its size must come back as 0, not as the probe's size still held
      // in n.
      got = engine.GetGalleryTemplate(n);
      EXPECT_EQ(Bytes_t(got, got + n), c.gallery ? g : Bytes_t{});
    }
  }
  Atomic_Match_Ex ex;
  ex.SetMatchScore(77);
  ex.SetSpoofScore(-1);
  // The reply goes the other way: one object packs it as the engine would, and a fresh one unpacks
  // it as the host. The -1 checks that the sign survives the 32-bit field.
  const Bytes_t exReply = pack(ex, false);
  Atomic_Match_Ex exHost;
  ASSERT_TRUE(exHost.UnpackResponse(exReply.data(), static_cast<uint32_t>(exReply.size())));
  EXPECT_EQ(exHost.GetMatchScore(), 77u);
  EXPECT_EQ(exHost.GetSpoofScore(), -1);

  Macro_Match match;
  match.SetProbeTemplateData(p.data(), static_cast<uint32_t>(p.size()));
  match.SetGalleryTemplateData(g.data(), static_cast<uint32_t>(g.size()));
  const Bytes_t mc = pack(match, true);
  Macro_Match matchEngine;
  ASSERT_TRUE(matchEngine.UnpackChallenge(mc.data(), static_cast<uint32_t>(mc.size())));
  EXPECT_EQ(Bytes_t(matchEngine.GetGalleryTemplate(), matchEngine.GetGalleryTemplate() + matchEngine.GetGalleryTemplateSize()), g);
  matchEngine.SetMatchScore(123);
  const Bytes_t mr = pack(matchEngine, false);
  EXPECT_EQ(mr.size(), 18u);
  // The object that packed the challenge also unpacks the reply, as a host would use it, so its
  // stored templates must not get in the way.
  ASSERT_TRUE(match.UnpackResponse(mr.data(), static_cast<uint32_t>(mr.size())));
  EXPECT_EQ(match.GetMatchScore(), 123u);

  Atomic_Truncate_378 truncate;
  truncate.SetMaxTemplateSize(300);
  truncate.SetTemplate(p.data(), static_cast<uint32_t>(p.size()));
  const Bytes_t tc = pack(truncate, true);
  // Without the 12 header bytes and the 2 closing ones, the payload is the size limit followed by
  // the sized record.
  EXPECT_EQ(Bytes_t(tc.begin() + 12, tc.end() - 2), Cat({Le(300), Sized(p)}));
  Atomic_Truncate_378 truncateEngine;
  ASSERT_TRUE(truncateEngine.UnpackChallenge(tc.data(), static_cast<uint32_t>(tc.size())));
  uint32_t maximum = 0;
  truncateEngine.GetMaxTemplateSize(maximum);
  EXPECT_EQ(maximum, 300u);
  unsigned char small[4];
  uint32_t capacity = sizeof small;
  // The buffer holds 4 bytes and the template has 6. The call fails but sets the capacity to 6, so
  // a caller can allocate that much and ask again.
  EXPECT_FALSE(truncateEngine.GetTemplate(small, capacity));
  EXPECT_EQ(capacity, p.size());

  Atomic_Set_Template set;
  set.SetTemplate(g.data(), static_cast<uint32_t>(g.size()));
  const Bytes_t sc = pack(set, true);
  Atomic_Set_Template setEngine;
  ASSERT_TRUE(setEngine.UnpackChallenge(sc.data(), static_cast<uint32_t>(sc.size())));
  uint32_t n = 0;
  const unsigned char* got = setEngine.GetTemplate(n);
  EXPECT_EQ(Bytes_t(got, got + n), g);
  // Set_Template has nothing to return, so its reply is the bare 14 bytes with a payload size of
  // 0.
  EXPECT_EQ(pack(setEngine, false), Hex("0D 56 46 00 00 00 00 00 00 00 00 00 00 00"));

  Atomic_Get_Template get;
  get.SetTemplate(p.data(), static_cast<uint32_t>(p.size()));
  const Bytes_t gr = pack(get, false);
  Atomic_Get_Template getHost;
  ASSERT_TRUE(getHost.UnpackResponse(gr.data(), static_cast<uint32_t>(gr.size())));
  got = getHost.GetTemplate(n);
  EXPECT_EQ(Bytes_t(got, got + n), p);
  // An error code replaces the payload.
  get.SetReturnCode(GEN_ERROR_DATA_UNAVAILABLE);
  // The 6-byte template is still set, and without the error the reply would be 12 + 4 + 6 + 2 = 24
  // bytes. With it, only the header and the closing bytes are sent.
  EXPECT_EQ(pack(get, false).size(), 14u);
}

}  // namespace

}  // namespace READER_UNITY_ID
