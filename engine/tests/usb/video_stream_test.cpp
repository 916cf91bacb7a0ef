// The K70 and R70 frame streams from the sensor model through the bus, the worker, the
// endpoint, the image acquisition and the video DMA thread to the image-server stand-in.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <unistd.h>
#include <fstream>

#include "engine/tests/usb/board_fixture.h"
#include "engine/usb/FrameKeystream.h"
#include "engine/usb/ImageAcq.h"
#include "engine/usb/VDMAThread.h"
#include "sim/quintor-sim/SimImageServer.h"
#include "testsupport/engine/simulated_sensor_time.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

using boardtest::BoardTest;
using usbsim::FrameStream;

std::atomic<uint16_t> g_NextKey{0x1000};
uint16_t FixedKeys() { return g_NextKey.fetch_add(0x0101); }

uint32_t LE32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Undoes the mask over the stamp bytes of a delivered image.
std::vector<uint8_t> Unmask(const unsigned char* image, size_t n, uint16_t key) {
  std::vector<uint8_t> ks(n), out(n);
  framecrypt::GenerateKeystream(key, ks.data(), n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(image[i] ^ ks[i]);
  return out;
}

class StreamTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    g_NextKey = 0x1000;
    framekeys::SetRandomKeySourceForTest(FixedKeys);
  }
  void TearDown() override {
    stream.reset();
    VideoImageAcq::SetDebugStackFolderForTest(nullptr);
    VideoImageAcq::SetDebugCapacityForTest(0);
    BoardTest::TearDown();
  }
  // Tests that send frame by frame let the reads wait for them (readsWait): on a loaded
  // machine the test can fall behind a read's own time-out.
  void OpenLine(bool r70, bool readsWait = true) {
    Open(r70);
    usbsim::setBulkReadsWait(device, readsWait);
    rows = r70 ? 416 : 400;
    cols = r70 ? 528 : 624;
    stream = std::make_unique<FrameStream>(device, firmware, r70 ? FrameStream::Line::R70 : FrameStream::Line::K70,
                                           rows, cols);
  }
  // Waits for the oldest record's completion and collects it.
  bool Collect(VideoImageAcq& acq) {
    IEvent* e = acq.GetNextImageEvent();
    EXPECT_NE(e, nullptr);
    if (e == nullptr) return false;
    EXPECT_TRUE(e->PendEvent(3000));
    return acq.AcquireImage();
  }
  // Collects one K70 frame (header, image): the image's result.
  bool K70Frame(VideoImageAcq& acq, const FrameStream::Faults& faults = {}) {
    stream->setFaults(faults);
    EXPECT_TRUE(stream->sendFrame());
    EXPECT_FALSE(Collect(acq));
    return Collect(acq);
  }
  // True when the current image descrambles to the frame the sim sent.
  bool CurrentMatches(VideoImageAcq& acq, uint32_t* numberOut = nullptr) {
    std::vector<unsigned char> buf(rows * cols);
    if (!acq.GetImage(buf.data())) return false;
    return Matches(buf.data(), numberOut);
  }
  // The stamp's crypt state unmasks the stamp; the picture must be a frame the sim sent with
  // that key. The stamp's frame number is the expected one the acquisition kept.
  bool Matches(const unsigned char* buf, uint32_t* numberOut = nullptr) {
    for (const auto& f : stream->sent()) {
      if (f.plain.empty()) continue;
      std::vector<uint8_t> stamp = Unmask(buf, 18, f.key);
      if (LE32(stamp.data() + 8) != f.key || LE32(stamp.data()) != LastCount()) continue;
      if (std::memcmp(buf + 18, f.plain.data() + 18, f.plain.size() - 18) != 0) continue;
      if (numberOut != nullptr) *numberOut = LE32(stamp.data() + 4);
      return true;
    }
    return false;
  }
  // As Matches, without needing the frame in the sim's short history, which a running stream
  // can have moved past before a loaded machine gets to look: the stamp unmasks with a key
  // handed out so far and the picture is the sim's frame of the stamp's number (sent with
  // that key, where the history still has it).
  bool MatchesAnIssuedKey(const unsigned char* buf) {
    std::vector<uint16_t> keys{framekeys::K70StartKey()};
    for (uint16_t k = 0x1000; k != g_NextKey.load(); k = static_cast<uint16_t>(k + 0x0101)) keys.push_back(k);
    for (uint16_t key : keys) {
      std::vector<uint8_t> stamp = Unmask(buf, 18, key);
      if (LE32(stamp.data() + 8) != key || LE32(stamp.data()) != LastCount()) continue;
      const uint32_t number = LE32(stamp.data() + 4);
      FrameStream::Frame sent;
      if (stream->findFrame(number, sent) && sent.key != key) return false;
      const std::vector<uint8_t> plain = stream->plainImage(number);
      return std::memcmp(buf + 18, plain.data() + 18, plain.size() - 18) == 0;
    }
    return false;
  }
  uint32_t LastCount() const { return rows * cols + (r70Line() ? 16 : 0); }
  bool r70Line() const { return rows == 416; }
  int BulkReads(int length) {
    int n = 0;
    for (auto& r : usbsim::records(device)) n += r.kind == usbsim::Record::Kind::Bulk && r.length == length ? 1 : 0;
    return n;
  }

  uint32_t rows = 0, cols = 0;
  std::unique_ptr<FrameStream> stream;
};

TEST_F(StreamTest, K70StartSequenceRulesFaultsAndRekeying) {
  OpenLine(false);
  K70ImageAcq acq(board.get());
  ASSERT_TRUE(acq.StartImageEvents(false));
  EXPECT_EQ(BulkReads(262144), 16);
  EXPECT_EQ(log().Count("StartImageEvents: Send Key"), 1);
  EXPECT_EQ(firmware->streamKey(), framekeys::K70StartKey());
  const auto w = firmware->writes();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.back()[1], 0x34);
  EXPECT_EQ(w.back()[10], 0);
  EXPECT_EQ(w.back()[11] * 256 + w.back()[12], framekeys::K70StartKey());

  // The first header only sets the expectation; its image is refused without a log.
  EXPECT_FALSE(K70Frame(acq));
  EXPECT_EQ(log().Count("Rx Frame Sync Error"), 0);
  EXPECT_EQ(log().Count("AcquireImage: Send Key"), 1);  // collection 0
  ASSERT_TRUE(K70Frame(acq));
  uint32_t n = 0;
  EXPECT_TRUE(CurrentMatches(acq, &n));
  EXPECT_EQ(n, 2u);
  _SENSOR_LED_TYPE led;
  stream->setLedCode(5);
  ASSERT_TRUE(K70Frame(acq));
  ASSERT_TRUE(acq.GetLEDState(led));
  EXPECT_EQ(led, SENSOR_LED_TIR);
  stream->setLedCode(9);
  ASSERT_TRUE(K70Frame(acq));
  EXPECT_FALSE(acq.GetLEDState(led));  // a code without a state
  stream->setLedCode(2);

  // Forward jumps pass silently.
  FrameStream::Faults skip;
  skip.numberDelta = 3;
  EXPECT_TRUE(K70Frame(acq, skip));
  EXPECT_EQ(log().Count("Error::ExtractHdrInfo"), 0);
  EXPECT_TRUE(CurrentMatches(acq));
  // A lower number: both lines with expected and received numbers, the image refused.
  FrameStream::Faults back;
  back.numberDelta = -3;
  EXPECT_FALSE(K70Frame(acq, back));
  EXPECT_EQ(log().Count("Error::ExtractHdrInfo: Expected Frame = 9, Recieved Frame = 6"), 1);
  EXPECT_EQ(log().Count("Found a frame with frame number less than current frame. ExpFrame = 9, RecFrame = 6"), 1);
  EXPECT_EQ(log().Count("Rx Frame Sync Error! Reason: Invalid Header"), 1);
  // The expectation stayed; the stream takes up again at the next good header.
  FrameStream::Faults resync;
  resync.numberDelta = 2;
  EXPECT_TRUE(K70Frame(acq, resync));

  // A header without its tag, and an image 16 bytes too long.
  FrameStream::Faults untagged;
  untagged.missingTag = true;
  stream->setFaults(untagged);
  ASSERT_TRUE(stream->sendFrame());
  EXPECT_FALSE(Collect(acq));
  EXPECT_EQ(log().Count("Rx Frame Sync Error! Reason: Expected Header but didn't find, Frame size(16),"), 1);
  EXPECT_FALSE(Collect(acq));
  FrameStream::Faults longer;
  longer.sizeDelta = 16;
  EXPECT_FALSE(K70Frame(acq, longer));
  EXPECT_EQ(log().Count("Reason: Invalid Frame Size, Frame size(249616)"), 1);
  EXPECT_TRUE(K70Frame(acq));  // the expectation set before the bad image still holds

  // New keys at collections 0, 30, 60; every image descrambles with its own header's key.
  for (int frames = 0; frames < 40 && log().Count("AcquireImage: Send Key") < 3; ++frames) {
    ASSERT_TRUE(K70Frame(acq));
    EXPECT_TRUE(CurrentMatches(acq));
  }
  // Fifteen frames further on the fourth key has not gone out yet.
  for (int frames = 0; frames < 14; ++frames) ASSERT_TRUE(K70Frame(acq));
  EXPECT_EQ(log().Count("AcquireImage: Send Key"), 3);
  EXPECT_EQ(firmware->streamKey(), 0x1202);
  EXPECT_TRUE(acq.StopImageEvents());
  EXPECT_FALSE(acq.AcquireImage());
  usbconsole::TakeErrForTest();
}

TEST_F(StreamTest, K70FailedCollectionLogsAndTheStreamGoesOn) {
  OpenLine(false, false);
  K70ImageAcq acq(board.get());
  ASSERT_TRUE(acq.StartImageEvents(false));
  // Nothing sent: every queued read ends by its own time-out, each collection says so.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(Collect(acq));
  EXPECT_EQ(log().Count("FinishDataXFer timed-out"), 16);
  EXPECT_FALSE(K70Frame(acq));
  EXPECT_TRUE(K70Frame(acq));
  EXPECT_TRUE(CurrentMatches(acq));
  usbconsole::TakeErrForTest();
  usbconsole::TakeOutForTest();
}

TEST_F(StreamTest, R70FramesCarryTheNextHeader) {
  OpenLine(true);
  R70ImageAcq acq(board.get());
  ASSERT_TRUE(acq.StartImageEvents(false));
  EXPECT_EQ(BulkReads(524288), 8);
  EXPECT_EQ(acq.XferSize(), 524288u);
  auto frame = [&](const FrameStream::Faults& f) {
    stream->setFaults(f);
    EXPECT_TRUE(stream->sendFrame());
    return Collect(acq);
  };
  EXPECT_FALSE(frame({}));  // image 1 has no header before it
  EXPECT_FALSE(frame({}));  // image 2: the first header only set the expectation
  EXPECT_TRUE(frame({}));
  EXPECT_TRUE(CurrentMatches(acq));
  EXPECT_TRUE(frame({}));
  EXPECT_TRUE(CurrentMatches(acq));
  FrameStream::Faults up;
  up.numberDelta = 2;  // the header in this transfer announces frame 8 instead of 6
  EXPECT_TRUE(frame(up));
  EXPECT_EQ(log().Count("Error::ExtractHdrInfo: Expected Frame = 6, Recieved Frame = 8"), 1);
  EXPECT_EQ(log().Count("Found a frame with frame number less"), 0);
  // The record after it kept the expected number and the key, so it is taken; the new
  // expectation holds from the next one on.
  EXPECT_TRUE(frame({}));
  EXPECT_TRUE(frame({}));
  EXPECT_TRUE(CurrentMatches(acq));
  FrameStream::Faults down;
  down.numberDelta = -4;
  frame(down);
  EXPECT_EQ(log().Count("Found a frame with frame number less than current frame."), 1);
  // The current image stays the last one taken while refused transfers come and go through
  // the ring.
  std::vector<unsigned char> kept(rows * cols), now(rows * cols);
  ASSERT_TRUE(acq.GetImage(kept.data()));
  FrameStream::Faults shortFrame;
  shortFrame.sizeDelta = -16;
  EXPECT_FALSE(frame(shortFrame));
  EXPECT_EQ(log().Count("Reason: Invalid Frame Size, Frame size(219648)"), 1);
  for (int i = 0; i < 9; ++i) {
    FrameStream::Faults untagged;
    untagged.missingTag = true;
    EXPECT_FALSE(frame(untagged));
    ASSERT_TRUE(acq.GetImage(now.data()));
    EXPECT_EQ(now, kept) << i;
  }
  acq.StopImageEvents();
  usbconsole::TakeErrForTest();
}

TEST_F(StreamTest, DebugStackWritesThePrivateCaptureFile) {
  testsupport::TempDir dir;
  VideoImageAcq::SetDebugStackFolderForTest(dir.path().c_str());
  // Room for a few frames: clearing the full stack (250 MB) is most of the run; the bound
  // itself has its own test.
  VideoImageAcq::SetDebugCapacityForTest(8);
  OpenLine(false);
  {
    K70ImageAcq acq(board.get());
    ASSERT_TRUE(acq.StartImageEvents(true));
    EXPECT_FALSE(K70Frame(acq));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(K70Frame(acq));
    ASSERT_TRUE(acq.StopImageEvents());
    // A stop without the stack on writes nothing more.
    ASSERT_TRUE(acq.StartImageEvents(false));
    EXPECT_FALSE(K70Frame(acq));
    EXPECT_TRUE(K70Frame(acq));
  }
  std::vector<std::string> names;
  DIR* d = opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.' || std::strlen(e->d_name) > 2) names.push_back(e->d_name);
  }
  closedir(d);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("..\\dat\\Capture_TC", 0), 0u) << names[0];
  EXPECT_NE(names[0].find("_NFs3.bin"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(dir.file(names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 748858);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir.file(names[0]), std::ios::binary);
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(file.size(), 748858u);
  EXPECT_EQ(LE32(file.data()), 3u);
  for (int i = 0; i < 3; ++i) {
    const unsigned char* rec = file.data() + 4 + static_cast<size_t>(i) * 249618;
    EXPECT_EQ(LE32(rec), 249600u);
    EXPECT_EQ(LE32(rec + 4), static_cast<uint32_t>(i + 2));
    EXPECT_EQ(std::memcmp(rec, rec + 18, 18), 0);  // the image carries its stamp too
  }
}

TEST_F(StreamTest, DebugStackKeepsAtMostAThousandFrames) {
  testsupport::TempDir dir;
  VideoImageAcq::SetDebugStackFolderForTest(dir.path().c_str());
  OpenLine(false);
  {
    K70ImageAcq acq(board.get());
    ASSERT_TRUE(acq.StartImageEvents(true));
    EXPECT_FALSE(K70Frame(acq));
    for (int i = 0; i < 1003; ++i) ASSERT_TRUE(K70Frame(acq)) << i;
    EXPECT_EQ(acq.DebugCount(), 1000);
    ASSERT_TRUE(acq.StopImageEvents());
  }
  std::string name;
  DIR* d = opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    if (std::strstr(e->d_name, "Capture_TC") != nullptr) name = e->d_name;
  }
  closedir(d);
  EXPECT_NE(name.find("_NFs1000.bin"), std::string::npos) << name;
  struct stat st {};
  ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 249618004);
  unlink(dir.file(name).c_str());
}

TEST_F(StreamTest, DebugStackRefusedOpenTakesTheErrorPath) {
  testsupport::TempDir dir;
  VideoImageAcq::SetDebugStackFolderForTest(dir.file("missing").c_str());
  VideoImageAcq::SetDebugCapacityForTest(8);
  OpenLine(false);
  K70ImageAcq acq(board.get());
  ASSERT_TRUE(acq.StartImageEvents(true));
  EXPECT_FALSE(K70Frame(acq));
  ASSERT_TRUE(K70Frame(acq));
  usbconsole::TakeOutForTest();
  acq.StopImageEvents();
  const std::string out = usbconsole::TakeOutForTest();
  EXPECT_NE(out.find("\nERROR: Cannot open ..\\dat\\Capture_TC"), std::string::npos) << out;
  EXPECT_NE(out.find("\nError: 2"), std::string::npos) << out;
}

class ThreadTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    server = std::make_unique<simserver::SimImageServer>(&instance.provider);
    ASSERT_TRUE(instance.registry.Subscribe(server.get(), ThreadType::ImageServer));
    server->StartThread();
    ASSERT_TRUE(server->WaitThreadStarted(5000));
  }
  void TearDown() override {
    // The thread's frame wait then ends on the monotonic clock, whatever the stream does.
    clock.reset();
    thread.reset();
    if (stream) stream->stop();
    instance.registry.Unsubscribe(server.get());
    server.reset();
    StreamTest::TearDown();
  }
  // The thread runs on the sensor's time: a frame stream starved for two of its 200 ms frame
  // waits would otherwise end it on a loaded machine. A test that wants the waits to run out
  // steps the clock.
  void StartThread(bool r70 = false) {
    OpenLine(r70);
    clock = std::make_unique<enginetest::SteppedClock>();
    simsensor::RunOnSensorTime(device, *stream);
    if (r70) {
      thread = std::make_unique<R70VDMAThread>(board.get());
    } else {
      thread = std::make_unique<K70VDMAThread>(board.get());
    }
    ASSERT_FALSE(thread->CaptureImage(buffer.data()));  // no acquisition before it runs
    thread->StartThread();
    ASSERT_TRUE(thread->WaitThreadStarted(5000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return thread->ImageAcq() != nullptr; }, 5000));
    stream->setLedCode(2);
    stream->setPeriodMs(2);
    stream->start();
  }
  bool Post(uint32_t type, unsigned char value) {
    auto* m = new ThreadMessage;
    m->type = type;
    m->payload = new unsigned char[1]{value};
    m->payloadSize = 1;
    return thread->QueueMessage(m);
  }

  std::unique_ptr<simserver::SimImageServer> server;
  std::unique_ptr<VDMAThread> thread;
  std::unique_ptr<enginetest::SteppedClock> clock;
  std::vector<unsigned char> buffer = std::vector<unsigned char>(416 * 624, 0);
};

TEST_F(ThreadTest, CaptureSkipsMatchingFramesAndDeliversTheNext) {
  StartThread();
  thread->Set_LED_State(SENSOR_LED_STATE_1);
  ASSERT_TRUE(thread->Enable_Video_Stream(true));
  ASSERT_TRUE(thread->IssueCapture(buffer.data(), 2));
  ASSERT_TRUE(server->WaitImageEvents(1, 5000));
  const auto events = server->ImageEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payloadSize, 8u);
  ASSERT_EQ(events[0].payload.size(), 8u);
  unsigned char* delivered = nullptr;
  std::memcpy(&delivered, events[0].payload.data(), 8);
  EXPECT_EQ(delivered, buffer.data());
  EXPECT_EQ(events[0].data, 0u);
  EXPECT_FALSE(events[0].completion);
  EXPECT_EQ(log().Count("HandleNewImageAvailable: Skipped Frame"), 2);
  EXPECT_EQ(log().Count("HandleNewImageAvailable: Image Accepted"), 1);
  EXPECT_EQ(log().Count("K70VDMAThread::Run Started"), 1);
  uint32_t number = 0;
  EXPECT_TRUE(Matches(buffer.data(), &number));

  // Frames of another LED state neither count nor deliver.
  stream->setLedCode(3);
  ASSERT_TRUE(log().WaitFor("AcquireImage: Send Key", log().Count("AcquireImage: Send Key") + 1, 5000));
  ASSERT_TRUE(thread->IssueCapture(buffer.data(), 1));
  ASSERT_TRUE(testsupport::waitUntil([&] { return thread->CapturePending(); }, 5000));
  const int skippedBefore = log().Count("Skipped Frame");
  ASSERT_TRUE(log().WaitFor("AcquireImage: Send Key", log().Count("AcquireImage: Send Key") + 1, 5000));
  EXPECT_EQ(log().Count("Skipped Frame"), skippedBefore);
  EXPECT_EQ(thread->SkipCount(), 1u);
  // On while on: at once, the skip count kept.
  EXPECT_TRUE(thread->Enable_Video_Stream(true));
  EXPECT_EQ(thread->SkipCount(), 1u);
  // A stop drops the pending capture without a message.
  ASSERT_TRUE(thread->Enable_Video_Stream(false));
  EXPECT_FALSE(thread->CapturePending());
  EXPECT_EQ(server->ImageEvents().size(), 1u);
  EXPECT_FALSE(thread->CaptureImage(buffer.data()));  // no current image after a stop
  usbconsole::TakeErrForTest();
}

TEST_F(ThreadTest, DebugStackOptionAppliesFromTheNextStart) {
  StartThread();
  EXPECT_FALSE(thread->DebugStack());
  ASSERT_TRUE(Post(kVDMAMsgDebugStack, 0));
  ASSERT_TRUE(testsupport::waitUntil([&] { return thread->DebugStack(); }, 5000));
  ASSERT_TRUE(Post(kVDMAMsgDebugStack, 1));
  ASSERT_TRUE(testsupport::waitUntil([&] { return !thread->DebugStack(); }, 5000));
}

TEST_F(ThreadTest, TwoTimeOutsEndTheThread) {
  StartThread();
  stream->setStalled(true);
  ASSERT_TRUE(thread->Enable_Video_Stream(true));
  ASSERT_TRUE(clock->StepUntil(
      [&] {
        return log().Count("Maximum timeouts reached while trying to acquire images. Sending shutdown message to "
                           "Service Thread directly so quintor can restart.") >= 1;
      },
      50));
  ASSERT_TRUE(thread->WaitForCompletion(5000));
  EXPECT_TRUE(thread->Ended());
  EXPECT_FALSE(thread->Enable_Video_Stream(true));
  EXPECT_FALSE(thread->Enable_Video_Stream(false));
  usbconsole::TakeErrForTest();
}

TEST_F(ThreadTest, AnUnpluggedSensorEndsTheStreamWithoutACrash) {
  StartThread();
  thread->Set_LED_State(SENSOR_LED_STATE_1);
  ASSERT_TRUE(thread->Enable_Video_Stream(true));
  ASSERT_TRUE(thread->IssueCapture(buffer.data(), 0));
  ASSERT_TRUE(server->WaitImageEvents(1, 5000));
  stream->stop();
  usbsim::unplug(device);
  ASSERT_TRUE(clock->StepUntil([&] { return log().Count("Maximum timeouts reached") >= 1; }, 50));
  ASSERT_TRUE(thread->WaitForCompletion(5000));
  EXPECT_EQ(server->ImageEvents().size(), 1u);
  usbconsole::TakeErrForTest();
  usbconsole::TakeOutForTest();
}

TEST_F(ThreadTest, HundredCapturesEndToEnd) {
  StartThread();
  thread->Set_LED_State(SENSOR_LED_STATE_1);
  ASSERT_TRUE(thread->Enable_Video_Stream(true));
  for (size_t i = 1; i <= 100; ++i) {
    ASSERT_TRUE(thread->IssueCapture(buffer.data(), 0));
    ASSERT_TRUE(server->WaitImageEvents(i, 30000)) << i;
    ASSERT_TRUE(MatchesAnIssuedKey(buffer.data())) << i;
  }
  EXPECT_EQ(server->ImageEvents().size(), 100u);
  ASSERT_TRUE(thread->Enable_Video_Stream(false));
  usbconsole::TakeErrForTest();
}

TEST_F(ThreadTest, R70CapturesToo) {
  StartThread(true);
  thread->Set_LED_State(SENSOR_LED_STATE_1);
  ASSERT_TRUE(thread->Enable_Video_Stream(true));
  ASSERT_TRUE(thread->IssueCapture(buffer.data(), 1));
  ASSERT_TRUE(server->WaitImageEvents(1, 5000));
  EXPECT_TRUE(Matches(buffer.data()));
  EXPECT_EQ(log().Count("R70VDMAThread::Run Started"), 1);
  ASSERT_TRUE(thread->Enable_Video_Stream(false));
  usbconsole::TakeErrForTest();
}

}  // namespace

}  // namespace READER_UNITY_ID
