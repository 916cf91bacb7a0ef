// Enrolment, verification and identification on the macro command thread, driven through
// stream 1000 against the image-server stand-in's queue of captures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/IdentificationMgr.h"
#include "engine/core/SensorInstance.h"
#include "engine/identification/ILib1ToN.h"
#include "engine/identification/lib1ToN/TarnicIDMgrHelper.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/QNThread.h"
#include "engine/tests/core/flow_fixture.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

constexpr uint32_t kEnroll = 118, kVerify = 115, kIdentify378 = 119, kIdentify = 121,
                   kVerifyTemplate = 154, kVerify378 = 160, kVerifyMany = 164;

std::string Id(const _JZ50_ID_RESULT& r) { return std::string(r.szUserID, strnlen(r.szUserID, 32)); }

class Flows : public FlowEngine {
 protected:
  void SetUp() override {
    FlowEngine::SetUp();
    StartEngine();
  }
  Bytes_t Alice(uint32_t finger = 2) { return UserRecordBytes(1, "alice", finger, 3); }
  // The two views score 18357 against each other: above level 0's threshold (15000), below
  // level 1's (25000).
  void TellTheViewsApart() { SetIDParameters(1, 24); }
  // Runs the enrolment of user id finger into a group with the given captures.
  Status Enrol(const std::string& user, uint32_t group, const std::vector<Bytes_t>& captures,
               int32_t spoof = 100) {
    for (const Bytes_t& c : captures) Present(c, spoof);
    return Run(kEnroll, UserRecordBytes(group, user, 2, 3));
  }
};

TEST(FlowFixtures, RecordsCutFromTheAnnexExample) {
  const Bytes_t a = RecordA(), b = RecordB(), c = RecordC();
  EXPECT_EQ(a.size(), 194u);
  EXPECT_EQ(b.size(), 175u);
  EXPECT_EQ(a[26] >> 4, 0);  // finger position 7 in the low nibble of the view's first byte
  EXPECT_EQ(a[26] & 0x0F, 7);
  EXPECT_EQ(a[29], 27);
  EXPECT_EQ(b[26] & 0x0F, 2);
  EXPECT_EQ(b[29], 22);
  EXPECT_EQ(c[29], 7);
  EXPECT_EQ(U16(Bytes_t{a[9], a[8]}, 0), 194u);
}

TEST(SpoofThreshold, ByLevel) {
  const int32_t expected[6] = {800, 800, 200, 200, 100, 800};
  for (uint32_t level = 0; level < 6; ++level)
    EXPECT_EQ(IdentificationMgr::GetSpoofThreshold(level), expected[level]) << level;
}

// ---- enrolment

TEST_F(Flows, EnrolmentOfThreeCaptures) {
  const Bytes_t a = RecordA();
  for (int i = 0; i < 3; ++i) Present(a, 100);
  server()->SetHoldSteps(true);
  // The host has its answer before the first capture is taken.
  EXPECT_EQ(Transact(Challenge(kEnroll, 0, Alice())), Hex("0D 56 76 00 00 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(U16(Transact(Challenge(92, 0, Le(33))), 6), 168);  // no capture taken yet
  server()->SetHoldSteps(false);
  ASSERT_EQ(WaitFinal(), (Status{kEnroll, 3, 0, 99}));
  // Captures 1, 2, 3 in order, then the one final status.
  std::vector<uint32_t> indexes;
  const std::vector<Status> all = StatusesOf(kEnroll);
  for (size_t i = 1; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i].mode, OP_IN_PROGRESS) << all[i];
    if (indexes.empty() || indexes.back() != all[i].parameter) indexes.push_back(all[i].parameter);
  }
  EXPECT_EQ(indexes, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(all.back(), (Status{kEnroll, 3, 0, 99}));
  EXPECT_EQ(SensorInstance::GetInstance()->GetAppStateObserver()->GetAppState(), APP_STATE_IDLE);

  EXPECT_EQ(Transact(Challenge(92, 0, Le(33))),
            Hex("0D 56 5C 00 00 00 00 00 04 00 00 00 64 00 00 00 00 00"));
  const Bytes_t t = Transact(Challenge(90, 0, Le(35)));
  ASSERT_EQ(t.size(), 212u);
  EXPECT_EQ(Bytes_t(t.begin() + 16, t.end() - 2), a);
  EXPECT_EQ(Transact(Challenge(91, 0, Le(34))).size(), 98578u);
  ASSERT_EQ(Calls().enrolments.size(), 1u);
  const auto& e = Calls().enrolments[0];
  EXPECT_EQ(e.group, 1u);
  EXPECT_EQ(e.count, 3u);
  EXPECT_EQ(e.finger, 2u);
  EXPECT_EQ(e.user, "alice");
  EXPECT_TRUE(e.fromCapture);
  EXPECT_EQ(Bytes_t(e.templates[2].begin(), e.templates[2].begin() + a.size()), a);
}

TEST_F(Flows, EnrolmentChecks) {
  const Bytes_t a = RecordA(), b = RecordB(), c = RecordC();
  TellTheViewsApart();
  StoreUser("alice", 2, a);
  const size_t stored = Calls().enrolments.size();
  // Already enrolled: refused before any capture.
  EXPECT_EQ(Enrol("alice", 1, {}), (Status{kEnroll, 2, 18, 99}));
  EXPECT_EQ(Arms(), 0u);
  struct Case {
    const char* what;
    std::vector<Bytes_t> captures;
    uint32_t error;
    size_t arms;
  };
  const Case cases[] = {
      {"instances that do not match", {a, a, b}, 2, 3},
      {"too few minutiae", {c}, 49, 1},
  };
  size_t arms = 0;
  for (const Case& k : cases) {
    EXPECT_EQ(Enrol("carol", 1, k.captures), (Status{kEnroll, 2, k.error, 99})) << k.what;
    arms += k.arms;
    EXPECT_EQ(Arms(), arms) << k.what;
  }
  // Spoof rejection once the flags ask for it: level 4 gives 100.
  SetIDParameters(4, 24 | 0x2);
  EXPECT_EQ(Enrol("carol", 1, {a}, 101), (Status{kEnroll, 2, 8, 99}));
  EXPECT_EQ(Calls().enrolments.size(), stored);
}

TEST_F(Flows, DuplicateCheck) {
  const Bytes_t a = RecordA(), b = RecordB();
  StoreUser("alice", 2, a);
  SetIDParameters(0, 24 | 0x80);
  const size_t stored = Calls().enrolments.size();
  // Found after the first capture, under another user.
  EXPECT_EQ(Enrol("bob", 1, {a}), (Status{kEnroll, 2, 41, 99}));
  EXPECT_EQ(Arms(), 1u);
  const _JZ50_ID_RESULT r = Result();
  EXPECT_EQ(r.eLastStatus, 34u);
  EXPECT_EQ(Id(r), "alice");
  EXPECT_EQ(r.nFinger, 2u);
  EXPECT_EQ(r.nSpoofScore, 100);

  // Into group 2 while group 1 is the working group.
  ASSERT_EQ(CreateGroup(2, 10, 1, 3, 1), (Status{112, 3, 0, 0}));
  const size_t before = Arms();
  EXPECT_EQ(Run(kEnroll, UserRecordBytes(2, "bob", 2, 3)), (Status{kEnroll, 2, 28, 99}));
  EXPECT_EQ(Arms(), before);
  // A verification-only group skips the check and needs no working group.
  ASSERT_EQ(CreateGroup(3, 10, 1, 3, 4), (Status{112, 3, 0, 0}));
  EXPECT_EQ(Enrol("bob", 3, {a, a, a}), (Status{kEnroll, 3, 0, 99}));
  // Without enrolment qualification its instances are not matched against each other.
  SetIDParameters(0, 0x90);
  EXPECT_EQ(Enrol("dave", 3, {a, a, b}), (Status{kEnroll, 3, 0, 99}));
  EXPECT_EQ(Calls().enrolments.size(), stored + 2);
}

TEST_F(Flows, MoreInstancesThanCaptureTypes) {
  const Bytes_t a = RecordA();
  // A verification-only group takes any number of instances.
  ASSERT_EQ(CreateGroup(4, 10, 1, 4, 0x4), (Status{112, 3, 0, 0}));
  for (int i = 0; i < 4; ++i) Present(a, 100 + i);
  EXPECT_EQ(Run(kEnroll, UserRecordBytes(4, "erin", 2, 4)), (Status{kEnroll, 3, 0, 99}));
  EXPECT_EQ(Arms(), 4u);
  ASSERT_EQ(Calls().enrolments.size(), 1u);
  EXPECT_EQ(Calls().enrolments[0].count, 4u);
  for (uint32_t type : {33u, 34u, 35u})
    EXPECT_EQ(U32(Transact(Challenge(92, 0, Le(type))), 12), 100 + type - 33) << type;
}

// ---- identification

TEST_F(Flows, IdentifyALiveFinger) {
  const Bytes_t a = RecordA(), b = RecordB();
  TellTheViewsApart();
  SetCandidateListLength(3);
  StoreUser("alice", 2, a);
  Present(a, 321);
  EXPECT_EQ(Run(kIdentify, {}), (Status{kIdentify, 3, 34, 99}));
  _JZ50_ID_RESULT r = Result();
  EXPECT_EQ(r.eLastStatus, 34u);
  EXPECT_EQ(Id(r), "alice");
  EXPECT_EQ(r.nFinger, 2u);
  EXPECT_EQ(r.nSpoofScore, 321);  // a model is selected after start
  for (int32_t v : {r.nM1Score, r.nM2Score, r.nC1Time, r.nC2Time}) EXPECT_EQ(v, -1);
  // The database was asked for the K candidates of the security parameters.
  ASSERT_FALSE(Calls().identifyCounts.empty());
  EXPECT_EQ(Calls().identifyCounts.back(), 3u);
  Present(b);
  EXPECT_EQ(Run(kIdentify, {}), (Status{kIdentify, 3, 35, 99}));
  Present(RecordC());
  EXPECT_EQ(Run(kIdentify, {}), (Status{kIdentify, 2, 49, 99}));
  // Captures that end early.
  const std::pair<uint32_t, uint32_t> ends[] = {
      {ACQ_TIMEOUT, 48}, {ACQ_LATENT_DETECTED, 49}, {ACQ_CANCELLED_BY_USER, 50}, {ACQ_ERROR_PARAMETER, 51}};
  for (const auto& e : ends) {
    SensorInstance::GetInstance()->GetAppStateObserver()->SetAppState(APP_STATE_IDLE);
    Present(a, 100, e.first);
    EXPECT_EQ(Run(kIdentify, {}), (Status{kIdentify, 2, e.second, 99})) << e.first;
  }
}

TEST_F(Flows, IdentifyNeedsASearchableLoadedGroup) {
  const Bytes_t a = RecordA();
  // Empty: never searched, nothing captured.
  EXPECT_EQ(Run(kIdentify, {}), (Status{kIdentify, 2, 3, 99}));
  EXPECT_EQ(Run(kIdentify378, Sized(a)), (Status{kIdentify378, 2, 3, 99}));
  EXPECT_EQ(Arms(), 0u);
  ASSERT_EQ(CreateGroup(3, 10, 1, 3, 4), (Status{112, 3, 0, 0}));
  StoreUser("bob", 1, a, 3);
  ASSERT_EQ(Run(113, Le(3)), (Status{113, 3, 0, 0}));
  EXPECT_EQ(Run(kIdentify, {}), (Status{kIdentify, 2, 39, 99}));
  // Deleting a finger of the working group unloads it (group 1 holds one finger a user).
  StoreUser("alice", 2, a);
  StoreUser("carol", 3, a);
  ASSERT_EQ(Run(113, Le(1)), (Status{113, 3, 0, 0}));
  ASSERT_EQ(U16(Transact(Challenge(124, 0, UserRecordBytes(1, "carol", 3, 0))), 6), 0);
  EXPECT_EQ(Run(kIdentify, {}), (Status{kIdentify, 2, 28, 99}));
  EXPECT_EQ(Arms(), 0u);
}

class FlowsWithoutGroup : public FlowEngine {
 protected:
  void SetUp() override {
    FlowEngine::SetUp();
    StartEngine(false);
  }
};

TEST_F(FlowsWithoutGroup, IdentifyBeforeAnyWorkingGroup) {
  EXPECT_EQ(Run(kIdentify, {}), (Status{kIdentify, 2, 28, 99}));
  EXPECT_EQ(Run(kIdentify378, Sized(RecordA())), (Status{kIdentify378, 2, 28, 99}));
  EXPECT_EQ(Arms(), 0u);
}

TEST_F(Flows, CancelDuringTheCapture) {
  StoreUser("alice", 2, RecordA());
  Present(RecordA());
  server()->SetHoldSteps(true);
  ASSERT_EQ(Transact(Challenge(kIdentify, 0, {})).size(), 14u);
  ASSERT_TRUE(testsupport::waitUntil([&] { return Arms() == 1; }, 10000));
  EXPECT_EQ(U16(Transact(Challenge(100, 0, {})), 6), 0);
  EXPECT_EQ(WaitFinal(), (Status{kIdentify, 2, 50, 99}));
  server()->SetHoldSteps(false);
}

TEST_F(Flows, SpoofRejectionOnIdentify) {
  const Bytes_t a = RecordA();
  StoreUser("alice", 2, a);
  struct Case {
    uint32_t level;
    int32_t score;
    uint32_t parameter;
  };
  // Equal to the threshold passes, one above fails. Level 0 is the default after start.
  const Case cases[] = {{0, 800, 34}, {0, 801, 8}, {4, 100, 34}, {4, 101, 8}};
  for (const Case& c : cases) {
    SetIDParameters(c.level, 24 | 0x100);
    Present(a, c.score);
    const Status s = Run(kIdentify, {});
    EXPECT_EQ(s, (Status{kIdentify, c.parameter == 8 ? 2u : 3u, c.parameter, 99})) << c.level << " " << c.score;
  }
  // Without a spoof model no rejection, and no score in the result.
  Bytes_t cmd = Transact(Challenge(76, 0, {}));
  ASSERT_EQ(cmd.size(), 82u);
  Bytes_t record(cmd.begin() + 16, cmd.begin() + 80);
  EXPECT_EQ(U16(record, 22), 17u);
  record[22] = record[23] = 0;
  ASSERT_EQ(U16(Transact(Challenge(77, 0, Cat({Le(64), record}))), 6), 0);
  Present(a, 900);
  EXPECT_EQ(Run(kIdentify, {}), (Status{kIdentify, 3, 34, 99}));
  EXPECT_EQ(Result().nSpoofScore, -1);
}

TEST_F(Flows, IdentifyAGivenTemplate) {
  const Bytes_t a = RecordA();
  StoreUser("alice", 2, a);
  Calls().identifyDelayMs = 100;
  EXPECT_EQ(Run(kIdentify378, Sized(a)), (Status{kIdentify378, 3, 34, 99}));
  const _JZ50_ID_RESULT r = Result();
  EXPECT_EQ(Id(r), "alice");
  EXPECT_EQ(r.nSpoofScore, -1);
  EXPECT_GE(r.nIDTime, 100);
  Calls().identifyDelayMs = 0;
  EXPECT_EQ(Run(kIdentify378, Sized(RecordC())), (Status{kIdentify378, 2, 22, 99}));
  EXPECT_EQ(Arms(), 0u);
}

TEST_F(Flows, AnEmptyCandidateListKeepsTheClearedFields) {
  StoreUser("alice", 2, RecordA());
  SetCandidateListLength(0);
  testing::internal::CaptureStdout();
  const Status s = Run(kIdentify378, Sized(RecordA()));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\nBigtime error"), std::string::npos);
  EXPECT_EQ(s.command, kIdentify378);
  ASSERT_FALSE(Calls().identifyCounts.empty());
  EXPECT_EQ(Calls().identifyCounts.back(), 0u);
  const _JZ50_ID_RESULT r = Result();
  EXPECT_EQ(Id(r), "-1");
  EXPECT_EQ(r.nFinger, 0u);
  EXPECT_EQ(r.nIDScore, -1);
}

// ---- verification

TEST_F(Flows, VerifyALiveFinger) {
  const Bytes_t a = RecordA(), b = RecordB();
  TellTheViewsApart();
  StoreUser("alice", 2, a);
  struct Case {
    int16_t argument;
    Bytes_t probe;
    uint32_t parameter;
  };
  for (const Case& c : {Case{1, a, 20}, Case{1, b, 21}, Case{0, a, 20}}) {
    Present(c.probe, 222);
    EXPECT_EQ(Run(kVerify, UserRecordBytes(1, "alice", 2, 0), c.argument), (Status{kVerify, 3, c.parameter, 99}));
    const _JZ50_ID_RESULT r = Result();
    EXPECT_EQ(r.eLastStatus, c.parameter);
    EXPECT_EQ(Id(r), "alice");
    EXPECT_EQ(r.nFinger, 2u);
    EXPECT_EQ(r.nSpoofScore, 222);
    if (c.parameter == 20) {
      EXPECT_GT(r.nIDScore, 0);
    }
  }
  const size_t arms = Arms();
  EXPECT_EQ(Run(kVerify, UserRecordBytes(1, "bob", 2, 0), 1), (Status{kVerify, 2, 19, 99}));
  EXPECT_EQ(Arms(), arms);
}

TEST_F(Flows, VerifyAGivenTemplate) {
  const Bytes_t a = RecordA();
  StoreUser("alice", 2, a);
  EXPECT_EQ(Run(kVerify378, Cat({UserRecordBytes(1, "alice", 2, 0), Sized(a)}), 1),
            (Status{kVerify378, 3, 20, 99}));
  EXPECT_EQ(Result().nSpoofScore, -1);
  EXPECT_EQ(Arms(), 0u);
  // Lengths past 2048, or past the message, straight to the manager.
  IdentificationMgr* manager = SensorInstance::GetInstance()->GetIdentificationMgr();
  for (uint32_t stated : {2049u, 400u}) {
    Bytes_t body = Cat({UserRecordBytes(1, "alice", 2, 0), Le(stated), a});
    body.resize(48 + (stated == 2049 ? 2049 : a.size()), 0);
    ThreadMessage m;
    m.type = kVerify378;
    m.payload = body.data();
    m.payloadSize = static_cast<uint32_t>(body.size());
    manager->Verify378(&m);
    _K600_OP_STATUS s{};
    manager->GetSystemStatus(s);
    EXPECT_EQ((Status{s.eMacroCommand, s.nMode, s.nParameter, s.eAcqStatus}), (Status{kVerify378, 2, 22, 99})) << stated;
  }
}

TEST_F(Flows, VerifyMany) {
  const Bytes_t a = RecordA(), b = RecordB();
  auto many = [](const std::vector<Bytes_t>& ts) {
    Bytes_t lengths, bodies;
    for (const Bytes_t& t : ts) {
      lengths = Cat({lengths, Le(static_cast<uint32_t>(t.size()))});
      bodies = Cat({bodies, t});
    }
    return Cat({Le(static_cast<uint32_t>(ts.size())), lengths, bodies});
  };
  // The matcher back end compares at its own threshold: on score table 2, which the Quenby
  // line's processing selects, A scores 64,976 against itself and B 11,237 against A, either
  // side of every level's threshold (15,000 to 33,000).
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  Present(a, 150);
  EXPECT_EQ(Run(kVerifyMany, many({b, a})), (Status{kVerifyMany, 3, 20, 99}));
  _JZ50_ID_RESULT r = Result();
  EXPECT_EQ(Id(r), "1");
  EXPECT_EQ(r.nFinger, 0u);
  EXPECT_EQ(r.nSpoofScore, 150);
  Present(a);
  EXPECT_EQ(Run(kVerifyMany, many({b})), (Status{kVerifyMany, 3, 21, 99}));
  // No templates: a probe is captured, then the database refuses the empty list.
  const size_t arms = Arms();
  Present(a);
  EXPECT_EQ(Run(kVerifyMany, many({})), (Status{kVerifyMany, 2, 22, 99}));
  EXPECT_EQ(Arms(), arms + 1);
  // A template that does not convert ends before any capture.
  EXPECT_EQ(Run(kVerifyMany, many({a, Bytes_t(64, 0x5A)})), (Status{kVerifyMany, 2, 22, 99}));
  EXPECT_EQ(Arms(), arms + 1);
  TarnicV2_SetScoreTransformTable(0);
}

TEST_F(Flows, VerifyAgainstAStoredTemplate) {
  const Bytes_t a = RecordA();
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  Present(a, 444);
  EXPECT_EQ(Run(kVerifyTemplate, Sized(a)), (Status{kVerifyTemplate, 3, 0, 99}));
  _JZ50_ID_RESULT r = Result();
  EXPECT_EQ(r.eLastStatus, 0u);
  EXPECT_EQ(Id(r), "");
  EXPECT_EQ(r.nFinger, 0u);
  EXPECT_GT(r.nIDScore, 0);
  EXPECT_EQ(r.nSpoofScore, 444);
  EXPECT_GE(r.nIDTime, 0);
  EXPECT_GE(r.nC1Time, 0);
  for (int32_t v : {r.nM1Score, r.nM2Score, r.nC2Time}) EXPECT_EQ(v, 0);
  // A match that cannot run is a failure with no score.
  TarnicV2_SetScoreTransformTable(0);
  Present(a, 444);
  EXPECT_EQ(Run(kVerifyTemplate, Sized(a)), (Status{kVerifyTemplate, 2, 32, 99}));
  EXPECT_EQ(Result().nIDScore, -1);
}

}  // namespace

}  // namespace READER_UNITY_ID
