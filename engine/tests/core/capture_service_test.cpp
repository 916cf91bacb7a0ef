// The capture service against the image-server stand-in, run on a test thread in the macro
// command thread's place, reporting to a recording listener.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/CaptureSvc.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/runtime/DataMgr.h"
#include "engine/tests/core/protocol_fixture.h"
#include "testsupport/engine/stepped_clock.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

constexpr ApplicationState State(uint32_t s) { return static_cast<ApplicationState>(s); }

// Captures may report from their own thread while the test thread polls, so both sides take the
// lock. Reports hands out a copy, which the caller can walk without holding up the capture; two
// calls may return lists of different length.
class RecordingListener : public IMsgListener {
 public:
  void UpdateSystemStatus(_K600_OP_STATUS& status) override {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Reports.push_back(status);
  }
  uint32_t GetLastMessageType() override { return 0; }
  std::vector<_K600_OP_STATUS> Reports() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Reports;
  }

 private:
  std::mutex m_Lock;
  std::vector<_K600_OP_STATUS> m_Reports;
};

// Only byte 29 differs from the fixture template, so a repeated capture can be put down to that
// byte alone.
Bytes_t WithoutMinutiae() {
  Bytes_t t = simserver::SimImageServer::FixtureTemplate();
  t[29] = 0;
  return t;
}

class Capture : public ::testing::Test {
 protected:
  // Options is static, so it can be called here before any member has been built. The pipe is left
  // out because these tests call the service directly instead of sending commands.
  Capture() : line(Options()) {}
  static LineFixture::Options Options() {
    LineFixture::Options o;
    o.pipe = false;
    return o;
  }
  DataMgr* store() { return line.instance()->GetDataMgr(); }
  simserver::SimImageServer* server() { return line.server(); }
  // Every report is an in-progress one of the identify command with this capture index.
  void ExpectReportsOf(uint32_t index) {
    // With no reports the loop checks nothing, so a test that depends on there being some must
    // assert that itself.
    for (const _K600_OP_STATUS& r : listener.Reports()) {
      EXPECT_EQ(r.eMacroCommand, CMD_ID_IDENTIFY);
      EXPECT_EQ(r.nMode, OP_IN_PROGRESS);
      EXPECT_EQ(r.nParameter, index);
    }
  }

  // Whether a busy status was reported after the first `from` reports.
  bool BusyReportedAfter(size_t from) {
    // One snapshot serves for both the bound and the elements while the capture thread may still
    // be adding. A `from` at or past the end gives false.
    const std::vector<_K600_OP_STATUS> reports = listener.Reports();
    for (size_t i = from; i < reports.size(); ++i)
      if (reports[i].eAcqStatus == ACQ_BUSY) return true;
    return false;
  }
  size_t LastReportOf(uint32_t status) {
    const std::vector<_K600_OP_STATUS> reports = listener.Reports();
    // The index is tested before it is lowered, so an unsigned index ends cleanly at 0: three
    // reports are visited as 2, 1, 0. The list size is returned when no report matches.
    for (size_t i = reports.size(); i-- > 0;)
      if (reports[i].eAcqStatus == status) return i;
    return reports.size();
  }
  // With the server held, steps the clock until the arm's wait has run out: the capture is
  // over, or it follows the arm again (a busy report after the first `from`).
  void StepPastTheTriggerWait(const std::atomic<bool>& done, size_t from) {
    // The stepped clock lives only for this call, so stepping has ended before the caller lets the
    // server go on. Checking `done` as well stops the stepping when the capture ends without
    // another busy report.
    SteppedClock clock;
    EXPECT_TRUE(clock.StepUntil([&] { return done.load() || BusyReportedAfter(from); }, 20));
  }

  LineFixture line;
  RecordingListener listener;
};

TEST_F(Capture, ATemplateWithoutMinutiaeIsCapturedAgain) {
  ASSERT_TRUE(line.initialized());
  // The value 1 differs from the 3 used while capturing, so the check at the end can tell that it
  // was put back.
  store()->GetCMD()->Select_Extractor = 1;
  const Bytes_t good = simserver::SimImageServer::FixtureTemplate();
  server()->SetScript({State(12), APP_STATE_IDLE});
  server()->SetCaptureTemplates({WithoutMinutiae(), good});
  // Holding the steps keeps the first run from finishing before the armed state has been reported.
  server()->SetHoldSteps(true);
  CaptureSvc svc(&listener, CMD_ID_IDENTIFY, &line.provider);
  unsigned char buffer[DataMgr::kTemplateSize] = {};
  uint32_t size = 0;
  // 99 is none of the results expected here, so a result that was never written would show.
  uint32_t result = 99;
  std::thread macro([&] { result = svc.Capture(buffer, size, 0, false); });
  // The armed state is reported and paced before the run goes on.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !listener.Reports().empty(); }, 10000));
  // The script has two states and runs once for each arm. The first template is rejected and a
  // second arm follows, which makes 2 x 2 = 4 steps.
  for (int i = 0; i < 4; ++i) server()->ReleaseStep();
  // Result, size and buffer are written by the other thread without a lock, so they are read only
  // after the join.
  macro.join();
  EXPECT_EQ(result, 0u);
  ASSERT_EQ(size, good.size());
  EXPECT_EQ(Bytes_t(buffer, buffer + size), good);
  const auto ins = server()->Instructions();
  ASSERT_EQ(ins.size(), 2u);
  for (const auto& i : ins) {
    EXPECT_EQ(i.code, 71);
    EXPECT_EQ(i.data, 1u);
  }
  // The extractor is 3 while capturing and the earlier value afterwards.
  EXPECT_EQ(server()->ExtractorsSeen(), (std::vector<uint16_t>{3, 3}));
  EXPECT_EQ(store()->GetCMD()->Select_Extractor, 1);
  ExpectReportsOf(0);
  ASSERT_FALSE(listener.Reports().empty());
  EXPECT_EQ(listener.Reports().back().eAcqStatus, ACQ_NOOP);
  EXPECT_GE(line.provider.SleepsOf(50), 1);
}

TEST_F(Capture, FinalStatusesGiveTheirResults) {
  ASSERT_TRUE(line.initialized());
  // Each state is the last one of a run and fixes the result: state 8, for example, has
  // acquisition status 3 and makes Capture return 1.
  struct Case {
    uint32_t state;
    uint32_t result;
  };
  // Application states whose acquisition statuses are 10, 3, 11, 17, 14, 15 and 16.
  for (const Case& c : {Case{7, 3}, Case{8, 1}, Case{9, 2}, Case{23, 5}, Case{21, 7}, Case{20, 7},
                        Case{19, 7}}) {
    // The case before left its final state in the observer. It has to be cleared, since a capture
    // that starts in state 7, for instance, ends as cancelled without arming.
    line.instance()->GetAppStateObserver()->SetAppState(APP_STATE_IDLE);
    server()->SetScript({State(12), State(c.state)});
    CaptureSvc svc(&listener, CMD_ID_IDENTIFY, &line.provider);
    unsigned char buffer[DataMgr::kTemplateSize];
    uint32_t size = 0;
    EXPECT_EQ(svc.Capture(buffer, size, 2, true), c.result) << "state " << c.state;
  }
  ExpectReportsOf(2);
  // Already cancelled: nothing is armed.
  line.instance()->GetAppStateObserver()->SetAppState(State(7));
  const size_t armed = server()->Instructions().size();
  CaptureSvc svc(&listener, CMD_ID_IDENTIFY, &line.provider);
  unsigned char buffer[DataMgr::kTemplateSize];
  uint32_t size = 0;
  EXPECT_EQ(svc.Capture(buffer, size, 0, false), 3u);
  EXPECT_EQ(server()->Instructions().size(), armed);
  // A missing buffer is refused with 5, the same result that final state 23 gives.
  EXPECT_EQ(svc.Capture(nullptr, size, 0, false), 5u);
}

// The finger-lift step needs both the flag in the store and the last argument of Capture. The
// server then sees three instructions: arm with 1, finger detection with 4, and off with 0.
TEST_F(Capture, FingerLiftStepThenDisarm) {
  ASSERT_TRUE(line.initialized());
  store()->ForceFingerLift() = 1;
  server()->SetScript({State(12), APP_STATE_IDLE});
  server()->SetFingerLiftScript({State(18)});  // no finger present
  CaptureSvc svc(&listener, CMD_ID_IDENTIFY, &line.provider);
  unsigned char buffer[DataMgr::kTemplateSize];
  uint32_t size = 0;
  EXPECT_EQ(svc.Capture(buffer, size, 1, true), 0u);
  const auto ins = server()->Instructions();
  ASSERT_EQ(ins.size(), 3u);
  EXPECT_EQ(ins[0].data, 1u);
  EXPECT_EQ(ins[1].data, 4u);
  EXPECT_EQ(ins[2].data, 0u);
  // Without the wish, or with the line's flag off, no finger-lift step.
  store()->ForceFingerLift() = 0;
  EXPECT_EQ(svc.Capture(buffer, size, 1, true), 0u);
  EXPECT_EQ(svc.Capture(buffer, size, 1, false), 0u);
  // The two captures without the step send one arm each, so the count goes from 3 to 5; no disarm
  // follows either.
  EXPECT_EQ(server()->Instructions().size(), 5u);
  ExpectReportsOf(1);
}

TEST_F(Capture, CancelDuringTheFingerLiftStep) {
  ASSERT_TRUE(line.initialized());
  store()->ForceFingerLift() = 1;
  store()->GetCMD()->Select_Extractor = 2;
  server()->SetScript({State(12), APP_STATE_IDLE});
  server()->SetFingerLiftScript({State(12), State(18)});
  server()->SetHoldSteps(true);
  // The two steps released in advance carry the capture through 12 and idle. The lift script then
  // stays held at its first state, so the lift cannot end before the cancel.
  server()->ReleaseStep();
  server()->ReleaseStep();
  CaptureSvc svc(&listener, CMD_ID_IDENTIFY, &line.provider);
  unsigned char buffer[DataMgr::kTemplateSize];
  uint32_t size = 0;
  uint32_t result = 99;
  std::thread macro([&] { result = svc.Capture(buffer, size, 0, true); });
  ASSERT_TRUE(server()->WaitInstructions(2, 10000));
  // The second instruction shows only that the lift arm was taken. A recorded sleep of 10 shows
  // that the service has begun to wait, so the cancel arrives during that wait.
  ASSERT_TRUE(testsupport::waitUntil([&] { return line.provider.SleepsOf(10) >= 1; }, 10000));
  EXPECT_EQ(line.instance()->GetCmdExecutive()->SetTrigger(TRIGGER_OFF), 0u);
  macro.join();
  EXPECT_EQ(result, 3u);
  // The earlier extractor value must come back on the cancelled path too, not only after a
  // completed capture.
  EXPECT_EQ(store()->GetCMD()->Select_Extractor, 2);
}

// An enrolment's next capture while the image server is held up past the trigger's wait: the
// arm is taken only after the wait ran out.
TEST_F(Capture, AnArmTakenAfterItsWaitRanOutGivesThisCapturesTemplate) {
  ASSERT_TRUE(line.initialized());
  const Bytes_t first = simserver::SimImageServer::FixtureTemplate();
  Bytes_t second = first;
  // The two templates must differ, or the comparison at the end could not tell this capture's
  // result from the one left by the first.
  second[31] ^= 0x10;  // another first minutia
  server()->QueueCapture(first, 11);
  server()->QueueCapture(second, 22);
  CaptureSvc svc(&listener, CMD_ID_IDENTIFY, &line.provider);
  unsigned char buffer[DataMgr::kTemplateSize] = {};
  uint32_t size = 0;
  ASSERT_EQ(svc.Capture(buffer, size, 1, false), 0u);
  ASSERT_EQ(Bytes_t(buffer, buffer + size), first);

  server()->SetTakingMessages(false);
  // The count is taken before the second capture starts, so busy reports of the first one cannot
  // end the stepping early.
  const size_t before = listener.Reports().size();
  std::atomic<bool> done{false};
  uint32_t result = 99;
  std::thread macro([&] {
    result = svc.Capture(buffer, size, 2, false);
    done = true;
  });
  StepPastTheTriggerWait(done, before);
  // The server may take messages again only after the wait has run out; doing this sooner would
  // turn the late arm into an ordinary one.
  server()->SetTakingMessages(true);
  macro.join();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(Bytes_t(buffer, buffer + size), second) << "not the previous capture's template";
  // Two arms are one for each capture: the service followed the late arm and did not send another.
  // The score 22 was queued with the second template, so it must come from the same capture.
  EXPECT_EQ(server()->ArmsOf(TRIGGER_ON), 2u);
  EXPECT_EQ(store()->LastSpoofScore(), 22);
}

// The finger-lift arm taken late: the capture waits for the lift and disarms after it, rather
// than take the capture's own end for the lift's and leave the server armed behind it.
TEST_F(Capture, AFingerLiftArmTakenAfterItsWaitRanOutIsFollowed) {
  ASSERT_TRUE(line.initialized());
  store()->ForceFingerLift() = 1;
  server()->SetScript({State(12), APP_STATE_IDLE});
  server()->SetFingerLiftScript({State(18)});
  server()->SetHoldSteps(true);
  CaptureSvc svc(&listener, CMD_ID_IDENTIFY, &line.provider);
  unsigned char buffer[DataMgr::kTemplateSize] = {};
  uint32_t size = 0;
  std::atomic<bool> done{false};
  uint32_t result = 99;
  std::thread macro([&] {
    result = svc.Capture(buffer, size, 1, true);
    done = true;
  });
  server()->ReleaseStep();
  ASSERT_TRUE(testsupport::waitUntil([&] { return LastReportOf(ACQ_FINGER_PRESENT) < listener.Reports().size(); }, 10000));
  // Busy reports up to the finger-present one belong to the capture's own run. Stepping therefore
  // looks only at reports from present + 1 on.
  const size_t present = LastReportOf(ACQ_FINGER_PRESENT);
  // The capture's run ends; the server then takes nothing.
  server()->SetTakingMessages(false);
  // Messages are stopped before this step ends the run. In the other order the server could take
  // the finger-lift arm at once and the wait would never run out.
  server()->ReleaseStep();
  StepPastTheTriggerWait(done, present + 1);
  // The hold is lifted before the server takes the arm, so the lift script can then run without
  // further releases.
  server()->SetHoldSteps(false);
  server()->SetTakingMessages(true);
  macro.join();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(Bytes_t(buffer, buffer + size), simserver::SimImageServer::FixtureTemplate());
  std::vector<uint64_t> modes;
  for (const auto& i : server()->Instructions()) modes.push_back(i.data);
  EXPECT_EQ(modes, (std::vector<uint64_t>{TRIGGER_ON, TRIGGER_FINGER_DETECT, TRIGGER_OFF}));
}

// A line whose arm reaches no image server: the last capture's end and template stay in place,
// and are no result of this capture.
TEST(CaptureWithoutServer, AnArmNeverHandedOverFails) {
  LineFixture::Options o;
  o.pipe = false;
  o.imageServer = false;
  LineFixture line(o);
  ASSERT_TRUE(line.initialized());
  const Bytes_t last = simserver::SimImageServer::FixtureTemplate();
  DataMgr* store = line.instance()->GetDataMgr();
  // A template in the store and an idle state are what a finished capture leaves behind. The
  // service must still fail and leave the size at 0 instead of handing out this old template.
  ASSERT_TRUE(store->SetProbeTemplate(last.data(), uint32_t(last.size())));
  line.instance()->GetAppStateObserver()->SetAppState(APP_STATE_IDLE);
  RecordingListener listener;
  CaptureSvc svc(&listener, CMD_ID_IDENTIFY, &line.provider);
  unsigned char buffer[DataMgr::kTemplateSize] = {};
  uint32_t size = 0;
  EXPECT_EQ(svc.Capture(buffer, size, 1, false), CaptureSvc::kError);
  EXPECT_EQ(size, 0u);
}

TEST_F(Capture, CapturePrintCountsAndSlots) {
  ASSERT_TRUE(line.initialized());
  CaptureSvc svc(&listener, CMD_ID_IDENTIFY, &line.provider);
  // The address 1 is a marker that is only compared, never followed. It shows that a refused call
  // leaves both output pointers untouched; the counts 0 and 4 lie just outside the accepted 1 to
  // 3.
  unsigned char* templates = reinterpret_cast<unsigned char*>(1);
  uint32_t* sizes = reinterpret_cast<uint32_t*>(1);
  for (uint32_t count : {0u, 4u}) {
    EXPECT_EQ(svc.CapturePrint(count, 0, &templates, &sizes, false), 5u);
    EXPECT_EQ(templates, reinterpret_cast<unsigned char*>(1));
    EXPECT_EQ(sizes, reinterpret_cast<uint32_t*>(1));
  }
  EXPECT_EQ(svc.CapturePrint(1, 0, nullptr, &sizes, false), 5u);
  EXPECT_TRUE(server()->Instructions().empty());

  server()->SetScript({State(12), APP_STATE_IDLE});
  ASSERT_EQ(svc.CapturePrint(3, 0, &templates, &sizes, false), 0u);
  const Bytes_t good = simserver::SimImageServer::FixtureTemplate();
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sizes[i], good.size());
    // Each capture has a slot of 2048 bytes, so the second begins at offset 2048 whatever the
    // first one's size. The rest of a slot is zero.
    Bytes_t slot(templates + i * 2048, templates + (i + 1) * 2048);
    EXPECT_EQ(Bytes_t(slot.begin(), slot.begin() + good.size()), good);
    EXPECT_EQ(Bytes_t(slot.begin() + good.size(), slot.end()), Bytes_t(2048 - good.size(), 0));
  }
  // On success the caller owns both arrays and must free them with delete[]. The pointers keep
  // their old addresses afterwards, so the nulls checked below can only come from the failed call.
  delete[] templates;
  delete[] sizes;
  EXPECT_EQ(server()->Instructions().size(), 3u);

  // A failed capture frees both and hands out nulls.
  line.instance()->GetAppStateObserver()->SetAppState(APP_STATE_IDLE);
  server()->SetScript({State(12), State(8)});
  EXPECT_EQ(svc.CapturePrint(2, 0, &templates, &sizes, false), 1u);
  EXPECT_EQ(templates, nullptr);
  EXPECT_EQ(sizes, nullptr);
}

// AddEnrollment takes no template: it files what the last capture left in the store under the
// given type. Template, spoof score and composite image are each read back, and type 17 is refused
// with 5.
TEST_F(Capture, AddEnrollmentStoresTheCapture) {
  ASSERT_TRUE(line.initialized());
  server()->SetScript({State(12), APP_STATE_IDLE});
  CaptureSvc svc(&listener, CMD_ID_IDENTIFY, &line.provider);
  unsigned char buffer[DataMgr::kTemplateSize];
  uint32_t size = 0;
  ASSERT_EQ(svc.Capture(buffer, size, 1, false), 0u);
  EXPECT_EQ(svc.AddEnrollment(static_cast<_K600_CAPTURE_TYPE>(17)), 5u);
  ASSERT_EQ(svc.AddEnrollment(CAPTURE_ENROLL_1), 0u);

  const Bytes_t good = simserver::SimImageServer::FixtureTemplate();
  unsigned char stored[DataMgr::kTemplateSize];
  // The size goes in as the room in the buffer and comes back as the number of bytes stored.
  uint32_t storedSize = sizeof stored;
  ASSERT_TRUE(store()->GetCapturedTemplateData(CAPTURE_ENROLL_1, stored, storedSize));
  EXPECT_EQ(Bytes_t(stored, stored + storedSize), good);
  int32_t score = 0;
  ASSERT_TRUE(store()->GetCapturedSpoofScore(CAPTURE_ENROLL_1, score));
  EXPECT_EQ(score, simserver::SimImageServer::kFixtureSpoofScore);
  const size_t imageSize = store()->GetCompositeImageSize();
  Bytes_t image(imageSize);
  uint32_t imageBytes = static_cast<uint32_t>(imageSize);
  ASSERT_TRUE(store()->GetCapturedImageData(CAPTURE_ENROLL_1, image.data(), imageBytes));
  ASSERT_EQ(imageBytes, imageSize);
  const unsigned char* composite = store()->GetImage(static_cast<_K600_IMAGE_TYPE>(13));
  EXPECT_EQ(image, Bytes_t(composite, composite + imageSize));
}

}  // namespace

}  // namespace READER_UNITY_ID
