// A Quenby SA capture on the recording stream board with the real processing object, the
// model "eMSPM.bin" and frames synthesised from a real print: presence planes until the
// placement check passes, the step frames after event 20, then the stored composite, spoof
// score, features and template; a moved finger restarts the sequence; finger lift reports.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/Configuration.h"
#include "engine/tests/imageservers/sa_server_fixture.h"
#include "sim/multispectral/multispectral.h"
#include "sim/multispectral/quenbysa.h"
#include "testsupport/testdata.h"

namespace READER_UNITY_ID {

namespace {

using namespace satest;

// A full plane is 219648 bytes and a binned one 54912, so the four presence planes together take
// exactly the bytes of one full plane.
constexpr uint32_t kFull = 528 * 416, kBinned = 264 * 208;

// A load failure is only recorded, because a function that returns a value cannot use ASSERT; the
// caller then goes on with whatever g holds.
msim::Gray Source(const std::string& name) {
  msim::Gray g;
  std::string error;
  EXPECT_TRUE(msim::LoadTiff(msim::FpdataPath(name), &g, &error)) << error;
  return g;
}

// Each test plays the board's part in the same order: ArmTrigger, FeedPresence for the placement
// round, FillTable for the step frames, then EndOfSequence, which handles the queued states on the
// test's own thread.
class SACaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IThreadObserver::SetThreadObserver(nullptr);
    SetSpoofModelFolderForTest(testsupport::testdataPath("../tools/gen/out/SPM").c_str());
    ASSERT_TRUE(config.ReadSpoofModel());
    SetSpoofModelFolderForTest(nullptr);
    ASSERT_TRUE(data.Initialize(&config));
    app.Subscribe(&states);
    std::string error;
    msim::QuenbySAOptions o;
    o.seed = 3;
    ASSERT_TRUE(msim::MakeQuenbySACapture(Source("101_1.tif"), o, &capture, &error)) << error;
    // Only the shift changes between the two captures; print and seed stay, so a difference
    // between them comes from the movement alone.
    o.shiftRows = 12;
    ASSERT_TRUE(msim::MakeQuenbySACapture(Source("101_1.tif"), o, &moved, &error)) << error;
    ASSERT_TRUE(msim::MakeQuenbySACalibration(capture.binnedMask, &board.eeprom.SA_Cal, &error)) << error;
    server = std::make_unique<QuenbySAImageServerCntThread>(&instance, &clock);
    ASSERT_TRUE(server->Initialize());
    // Drops what was logged during set-up, so the lists compared in a test hold only that test's
    // own calls and states.
    rec.Take();
    states.Take();
  }
  // states is declared after app and therefore destroyed before it; unsubscribing keeps app from
  // holding a pointer to a dead observer.
  void TearDown() override {
    server.reset();
    app.Unsubscribe(&states);
  }
  // Sends the planes as steps 0 to 3 and returns the answer to the last one, which completes the
  // round; the three earlier answers are overwritten.
  bool FeedPresence() {
    bool r = false;
    for (uint8_t s = 0; s < 4; ++s) {
      // The LED states run 3, 4, 3, 4. The frame is handed over with the callback, so it is not
      // deleted here.
      auto* f = new Frame(264, 208, s, s % 2 ? 4 : 3);
      std::memcpy(f->pixels.data(), capture.pdStack.data() + s * kBinned, kBinned);
      r = server->cbImageReadySink(f, nullptr);
    }
    return r;
  }
  // The board's frames: step 0 the first presence plane; 6 and 12 LED 0, 8 LED 1, 10 dark.
  void FillTable(const msim::QuenbySACapture& last) {
    // Destroys the previous frames, so pointers taken from the table before this call must not be
    // used again.
    board.table.frames.clear();
    for (uint8_t s = 0; s < 14; ++s) {
      const bool binned = s < 5;
      auto f = std::make_unique<Frame>(binned ? 264 : 528, binned ? 208 : 416, s, 0);
      if (s == 0) std::memcpy(f->pixels.data(), capture.pdStack.data(), kBinned);
      if (s == 6) std::memcpy(f->pixels.data(), capture.fullPlane(0), kFull);
      if (s == 8) std::memcpy(f->pixels.data(), capture.fullPlane(1), kFull);
      if (s == 10) std::memcpy(f->pixels.data(), capture.fullPlane(2), kFull);
      // With moved as last, this frame differs from step 6 by the 12-row shift although the LED is
      // the same; that pair is what trips the movement check.
      if (s == 12) std::memcpy(f->pixels.data(), last.fullPlane(0), kFull);
      board.table.frames.push_back(std::move(f));
    }
  }
  // Raises event 20, then drains the queue until it is empty, so states posted while an earlier
  // one is handled are run too.
  void EndOfSequence() {
    ASSERT_TRUE(server->cbEventOccured(20, nullptr));
    while (ThreadMessage* m = server->PopMessage()) {
      uint32_t s = 0;
      // The state is a 4-byte value at payload offset 8. It is copied out first because the
      // message is freed before the handler runs.
      std::memcpy(&s, m->payload + 8, 4);
      BaseThread::FreeMessage(m);
      server->HandleBSPcbEvent(static_cast<Acquisition_State>(s));
    }
  }

  // Declaration order matters: app, board and instance are built from the addresses of members
  // above them, and destruction runs in reverse.
  QuenbySAConfiguration config;
  DataMgr data;
  Clock clock;
  AppStateObserver app{&clock};
  Recorder rec;
  RecStreamBSP board{rec};
  Instance instance{&clock, &data, &app, &board};
  StateLog states;
  std::unique_ptr<QuenbySAImageServerCntThread> server;
  msim::QuenbySACapture capture, moved;
};

TEST_F(SACaptureTest, CaptureStoresCompositeScoreFeaturesAndTemplate) {
  EXPECT_EQ(data.GetInterfaceConfiguration()->Spoof_Rev, 9);
  server->ArmTrigger(1);
  EXPECT_EQ(rec.Take(), std::vector<std::string>{"Capture"});
  EXPECT_TRUE(FeedPresence());
  FillTable(capture);
  EndOfSequence();
  // Nothing empties the log between arming and the end, so this one list pins the order of states
  // over the whole run.
  EXPECT_EQ(states.Take(), (std::vector<uint32_t>{4, 5, 5, 5, 6, 0}));
  EXPECT_EQ(server->GetMode(), Mode_Idle);
  std::vector<unsigned char> composite(2 * kFull);
  // size goes in as the buffer's capacity and comes back as the bytes stored, here 98560.
  uint32_t size = static_cast<uint32_t>(composite.size());
  ASSERT_TRUE(data.GetCapturedImageData(CAPTURE_IMAGE, composite.data(), size));
  EXPECT_EQ(size, 280u * 352u);
  EXPECT_EQ(data.GetSpoofFeatureVectorsSize(), 855u);
  std::vector<unsigned char> probe(DataMgr::kTemplateSize);
  size = DataMgr::kTemplateSize;
  ASSERT_TRUE(data.GetCapturedTemplateData(CAPTURE_IMAGE, probe.data(), size));
  ASSERT_GE(size, 32u);
  EXPECT_LE(size, 2048u);
  EXPECT_EQ(std::memcmp(probe.data(), "FMR\0", 4), 0);
  // Cut to the real length, because score passes probe.size() to the matcher.
  probe.resize(size);
  // Closer to its own print than to another finger.
  auto reference = [](const std::string& name) {
    const msim::Gray g = Source(name);
    std::vector<unsigned char> t(2048);
    uint32_t n = 0, proprietary = 0;
    EXPECT_EQ(TarnicV2_Extract(g.width, g.height, g.pixels.data(), t.data(), &n, &proprietary), 1);
    t.resize(n);
    return t;
  };
  auto score = [&](const std::vector<unsigned char>& g) {
    // Both start at 0, so a match that writes nothing scores 0, and two such matches fail the
    // strict comparison below.
    int calibrated = 0, raw = 0;
    TarnicV2_Match(probe.data(), static_cast<uint32_t>(probe.size()), g.data(), static_cast<uint32_t>(g.size()),
                   &calibrated, &raw);
    return calibrated;
  };
  EXPECT_GT(score(reference("101_1.tif")), score(reference("102_1.tif")));
}

TEST_F(SACaptureTest, MovedFingerRestartsAndFingerLiftReports) {
  server->ArmTrigger(1);
  EXPECT_TRUE(FeedPresence());
  FillTable(moved);
  // Removes the Capture logged by arming; the single one expected below is then the restart.
  rec.Take();
  EndOfSequence();
  EXPECT_EQ(clock.log.Count("*** Movement metric failed", QNLoggerDebug), 1);
  EXPECT_EQ(rec.Take(), std::vector<std::string>{"Capture"});
  EXPECT_EQ(server->GetMode(), Mode_SA_Triggered);
  // Finger lift: a placed finger is reported only with the finger-lift report flag.
  data.ForceFingerLift() = 1;
  server->ArmTrigger(4);
  states.Take();
  EXPECT_FALSE(FeedPresence());
  EXPECT_EQ(states.Take(), std::vector<uint32_t>{12});
  data.ForceFingerLift() = 0;
  // Clears the planes of the round before, so the next four form a new one. The planes are the
  // same in both rounds; the flag alone turns state 12 into 18.
  server->sia.Invalidate_PD_Stack();
  EXPECT_FALSE(FeedPresence());
  EXPECT_EQ(states.Take(), std::vector<uint32_t>{18});
}

}  // namespace

namespace {

using namespace satest;

TEST_F(SACaptureTest, OverrideTakesAnyStackSkipsTheMovementCheckAndSelectsNoModel) {
  data.GetCMD()->Override_Trigger = 1;
  server->ArmTrigger(1);
  states.Take();
  // An empty platen passes the presence check under the override.
  msim::QuenbySAOptions e;
  e.scene = msim::QuenbySAScene::Empty;
  msim::QuenbySACapture empty;
  std::string error;
  ASSERT_TRUE(msim::MakeQuenbySACapture(Source("101_1.tif"), e, &empty, &error)) << error;
  // FeedPresence reads capture.pdStack, so the empty planes are swapped in for one round and
  // swapped back before FillTable copies step 0.
  std::swap(capture.pdStack, empty.pdStack);
  EXPECT_TRUE(FeedPresence());
  std::swap(capture.pdStack, empty.pdStack);
  EXPECT_EQ(states.Take(), std::vector<uint32_t>{5});
  // A moved finger is not checked: the capture completes.
  FillTable(moved);
  EndOfSequence();
  EXPECT_EQ(clock.log.Count("*** Movement metric failed", QNLoggerDebug), 0);
  EXPECT_EQ(server->GetMode(), Mode_Idle);
  // Starts at 0 so that the expected -1 can only come from the stored score.
  int32_t spoof = 0;
  ASSERT_TRUE(data.GetCapturedSpoofScore(CAPTURE_IMAGE, spoof));
  EXPECT_EQ(spoof, -1);
}

}  // namespace

}  // namespace READER_UNITY_ID
