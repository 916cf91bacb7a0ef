// An abort at every moment of an enrolment, with timing jitter: before it starts, during each
// capture, during each finger-lift wait, and while the engine stores. The engine takes a cancel
// only while a capture or a lift wait runs, and answers it 0 whatever it did with it, so the
// enrolment's answer must follow how the operation ended: "ABORTED" exactly when nothing was
// stored, success exactly when the user was.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pellam/tests/bridge_flows_fixture.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;
using namespace flows;

constexpr int kTries = 20;
// How long each capture shows the finger and each finger-lift wait sees it still there.
constexpr uint32_t kHoldMs = 150;
constexpr uint32_t kTriggerOn = 1, kFingerDetect = 4, kTriggerOff = 0;
// The bridge polls an enrolment every 100 ms: an abort up to a poll after the last lift wait
// can meet the engine storing or already done.
constexpr int kStoringJitterMs = 130;
constexpr int kStartJitterMs = 30;

enum class Kind { BeforeStart, Capture, Lift, Storing };
struct Moment {
  const char* name;
  Kind kind;
  int insertion;
};

const Moment kMoments[] = {
    {"before start", Kind::BeforeStart, 0}, {"capture 1", Kind::Capture, 1}, {"lift 1", Kind::Lift, 1},
    {"capture 2", Kind::Capture, 2},        {"lift 2", Kind::Lift, 2},       {"capture 3", Kind::Capture, 3},
    {"lift 3", Kind::Lift, 3},              {"storing", Kind::Storing, 3},
};

const json kUser = {{"nGroupID", 1}, {"szUserID", "abortee"}, {"nFinger", "RIGHT_INDEX_FINGER"}};

json Enrol(int attempt) {
  return Request("e" + std::to_string(attempt), "K600_ID_Enroll_User_Record", {0, 1, 3, "abortee", "RIGHT_INDEX_FINGER"});
}

json Answer(Bridge& b, const std::string& id) {
  for (const json& m : b.Sent())
    if (m["correlationId"] == id) return m["response"];
  return json();
}

class AbortMoments : public ::testing::TestWithParam<Moment> {
 protected:
  void SetUp() override {
    PrepareGroup(b);
    SetPresenceHold(kHoldMs);
    SetFingerLift({12, 18}, kHoldMs);
  }

  // Waits for the moment, then sleeps the jitter; false when the moment never came.
  bool ReachMoment(const Moment& m, long on, long lift, long off, int jitterMs) {
    bool reached = true;
    switch (m.kind) {
      case Kind::BeforeStart: break;
      case Kind::Capture:
        reached = testsupport::waitUntil([&] { return Arms(kTriggerOn) >= on + m.insertion; }, 10000, 1);
        break;
      case Kind::Lift:
        reached = testsupport::waitUntil([&] { return Arms(kFingerDetect) >= lift + m.insertion; }, 10000, 1);
        break;
      case Kind::Storing:
        // Every lift wait ends with the trigger off; the third one's is the last capture's end.
        reached = testsupport::waitUntil([&] { return Arms(kTriggerOff) >= off + 3; }, 10000, 1);
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(jitterMs));
    return reached;
  }

  Bridge b;
};

TEST_P(AbortMoments, AnswerAgreesWithWhatIsStored) {
  const Moment& m = GetParam();
  std::mt19937 random(static_cast<unsigned>(m.kind) * 7 + static_cast<unsigned>(m.insertion));
  int aborted = 0, stored = 0;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    SCOPED_TRACE(std::string(m.name) + ", try " + std::to_string(attempt));
    ClearCaptures();
    for (int i = 0; i < 3; ++i) Present(RecordA());
    const long on = Arms(kTriggerOn), lift = Arms(kFingerDetect), off = Arms(kTriggerOff);
    const std::string abortId = "abort" + std::to_string(attempt);
    if (m.kind == Kind::BeforeStart) {
      // From an abort just before the request to one just after it.
      const int jitter = std::uniform_int_distribution<int>(-kStartJitterMs, kStartJitterMs)(random);
      if (jitter < 0) {
        b.Abort(abortId);
        std::this_thread::sleep_for(std::chrono::milliseconds(-jitter));
        b.Start(Enrol(attempt));
      } else {
        b.Start(Enrol(attempt));
        std::this_thread::sleep_for(std::chrono::milliseconds(jitter));
        b.Abort(abortId);
      }
    } else {
      b.Start(Enrol(attempt));
      const int range = m.kind == Kind::Storing ? kStoringJitterMs : static_cast<int>(kHoldMs);
      const bool reached = ReachMoment(m, on, lift, off, std::uniform_int_distribution<int>(0, range - 1)(random));
      if (!reached) {
        K600_DEVICE_TRANSPORT_INFO device{};
        _K600_OP_STATUS status{};
        const int rc = K600_Open(&device) == 0 ? K600_Get_OP_Status(&device, &status) : -1;
        b.Abort(abortId);
        b.Join();
        FAIL() << "the moment never came; arms on/lift/off " << Arms(kTriggerOn) - on << "/"
               << Arms(kFingerDetect) - lift << "/" << Arms(kTriggerOff) - off << ", status rc " << rc << " ("
               << status.eMacroCommand << ", " << status.nMode << ", " << status.nParameter << ", "
               << status.eAcqStatus << ")\n" << EngineLogTail(6000);
      }
      b.Abort(abortId);
    }
    b.Join();
    // The abort has its one answer, from the enrolment or from the watchdog.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !Answer(b, abortId).is_null(); }, 5000));
    EXPECT_EQ(Answer(b, abortId)["return"], Return(2, 0));
    const json answer = Answer(b, "e" + std::to_string(attempt));
    ASSERT_FALSE(answer.is_null());
    EXPECT_EQ(b.Sent().size(), 2u);

    // Deleting the user succeeds exactly when the enrolment stored it, and readies the next try.
    const auto deleted = b.Run(Request("d" + std::to_string(attempt), "K600_ID_Delete_User_Record", {0, kUser, false}));
    ASSERT_EQ(deleted.size(), 1u);
    const bool wasStored = deleted[0]["response"]["return"] == Return(0, 0);
    const bool saidAborted = answer["return"] == Return(2, 2) && answer["result"] == "ABORTED";
    if (answer["return"] == Return(0, 0)) {
      EXPECT_TRUE(wasStored) << "answered enrolled, yet not stored: " << deleted[0].dump();
    } else {
      EXPECT_FALSE(wasStored) << "answered " << answer.dump() << ", yet stored";
    }
    aborted += saidAborted ? 1 : 0;
    stored += wasStored ? 1 : 0;
    if (wasStored) PrepareGroup(b);  // a deleted user leaves the group unloaded
    b.Clear();
  }
  std::printf("abort table: moment \"%s\", tries %d, ABORTED answers %d, stored %d\n", m.name, kTries, aborted,
              stored);
}

void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

INSTANTIATE_TEST_SUITE_P(EveryMoment, AbortMoments, ::testing::ValuesIn(kMoments),
                         [](const ::testing::TestParamInfo<Moment>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

}  // namespace

}  // namespace READER_UNITY_ID
