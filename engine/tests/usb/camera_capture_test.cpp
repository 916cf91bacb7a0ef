// Captures through the cameras on the simulated frame streams: presence-detection Acquire,
// SnapShot under illumination state 1, Get_Image, and video on and off of both lines.
#include <algorithm>
#include <cstring>

#include "engine/tests/usb/camera_fixture.h"

namespace READER_UNITY_ID {

namespace {

using cameratest::CameraTest;
using Pairs = std::vector<std::pair<int, int>>;

class CaptureTest : public CameraTest {
 protected:
  void TearDown() override {
    framekeys::SetRandomKeySourceForTest(nullptr);
    CameraTest::TearDown();
  }
  size_t rows() const { return m_R70 ? 416 : 400; }
  size_t cols() const { return m_R70 ? 528 : 624; }
  // The image bytes after the 18-byte stamp equal those of the sim's frame.
  bool SameImage(const std::vector<unsigned char>& buf, const usbsim::FrameStream::Frame& f) const {
    return f.plain.size() == rows() * cols() && std::memcmp(buf.data() + 18, f.plain.data() + 18, f.plain.size() - 18) == 0;
  }
  bool AnySentImage(const std::vector<unsigned char>& buf) const {
    for (const auto& f : stream->sent())
      if (SameImage(buf, f)) return true;
    return false;
  }
  // Stops the background frames and sends n frames lit with the LED code, one at a time.
  void SendLit(uint16_t led, int n) {
    stream->stop();
    stream->setLedCode(led);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(stream->sendFrame()) << i;
  }
  // The thread takes a capture request once its frame wait ends; with the stream stopped that
  // wait runs out on the sensor's time only when the clock is stepped.
  bool WaitCapturePending() {
    return clock->StepUntil([&] { return board->Thread().CapturePending(); }, 50);
  }
  // The image-server events so far.
  size_t Events() const { return server->ImageEvents().size(); }

  std::vector<unsigned char> buf = std::vector<unsigned char>(416 * 624, 0);
};

TEST_F(CaptureTest, K70AcquireLightsPresenceStartsTheKeyedStreamAndSkips) {
  Detected(false);
  StartVideo();
  stream->setLedCode(1);  // presence detection
  stream->setPeriodMs(2);
  stream->start();
  ASSERT_TRUE(cam().Acquire(buf.data(), 3));
  EXPECT_EQ(board->led->codes, (std::vector<unsigned>{SENSOR_LED_PD}));
  EXPECT_TRUE(board->Thread().Streaming());
  EXPECT_TRUE(firmware->keyWritten());
  EXPECT_EQ(Written(), (Pairs{{0x35, 16}, {0xBD, 400}, {0xAF, 1}}));
  EXPECT_FALSE(static_cast<K70Camera&>(cam()).VideoOn());
  ASSERT_TRUE(server->WaitImageEvents(1, 5000));
  EXPECT_EQ(log().Count("HandleNewImageAvailable: Skipped Frame"), 3);
  EXPECT_EQ(log().Count("HandleNewImageAvailable: Image Accepted"), 1);
  EXPECT_TRUE(AnySentImage(buf));
  const std::vector<std::string> order = {"Acquire: Set Led PD", "Acquire: Enable video stream", "Acquire: EnableAEC"};
  size_t at = 0;
  for (const auto& l : log().Lines())
    if (at < order.size() && l.text == order[at]) ++at;
  EXPECT_EQ(at, order.size());

  // Get_Image copies the last accepted frame.
  std::vector<unsigned char> copy(buf.size(), 0);
  EXPECT_TRUE(cam().Get_Image(copy.data()));

  // SnapShot: state 1, the stream left running, the third state-1 frame after the request.
  const size_t before = Events();
  imager->clearAccesses();
  stream->stop();
  ASSERT_TRUE(cam().SnapShot(buf.data()));
  EXPECT_EQ(board->led->codes.back(), SENSOR_LED_STATE_1_ALT);
  EXPECT_TRUE(imager->accesses().empty());
  ASSERT_TRUE(WaitCapturePending());
  SendLit(2, 3);
  ASSERT_TRUE(server->WaitImageEvents(before + 1, 5000));
  EXPECT_TRUE(SameImage(buf, stream->sent().back()));
  EXPECT_EQ(log().Count("SnapShot: Set Led 1"), 1);
}

TEST_F(CaptureTest, R70SnapShotEnablesTheStreamAndTakesTheSecondFrame) {
  Detected(true);
  StartVideo();
  imager->clearAccesses();
  ASSERT_TRUE(cam().SnapShot(buf.data()));
  EXPECT_EQ(board->led->codes, (std::vector<unsigned>{SENSOR_LED_STATE_1_ALT}));
  EXPECT_TRUE(board->Thread().Streaming());
  EXPECT_EQ(Written(), (Pairs{{0x14, 0x30}, {0x13, 0xCD}, {0x24, 0x80}, {0x25, 0x80}, {0x26, 0xA6}}));
  // The stream's first two transfers only bring the frame order in; of the images after them
  // the second is taken.
  SendLit(2, 4);
  ASSERT_TRUE(server->WaitImageEvents(1, 5000));

  // With the stream running, the second state-1 frame after the request.
  ASSERT_TRUE(cam().SnapShot(buf.data()));
  ASSERT_TRUE(WaitCapturePending());
  const int skipped = log().Count("HandleNewImageAvailable: Skipped Frame");
  SendLit(2, 2);
  ASSERT_TRUE(server->WaitImageEvents(2, 5000));
  EXPECT_EQ(log().Count("HandleNewImageAvailable: Skipped Frame"), skipped + 1);
  const auto sent = stream->sent();
  auto last = std::find_if(sent.rbegin(), sent.rend(), [](const usbsim::FrameStream::Frame& f) { return !f.plain.empty(); });
  ASSERT_NE(last, sent.rend());
  EXPECT_TRUE(SameImage(buf, *last));
}

TEST_F(CaptureTest, R70AcquireWritesPresenceTargetsAndARefusedOneQueuesNothing) {
  Detected(true);
  StartVideo();
  stream->setLedCode(1);
  stream->setPeriodMs(2);
  stream->start();
  ASSERT_TRUE(cam().Acquire(buf.data(), 1));
  EXPECT_EQ(Written(), (Pairs{{0x14, 0x30}, {0x13, 0xCD}, {0x24, 0x80}, {0x25, 0x80}, {0x26, 0xA6}, {0x24, 0x58},
                              {0x25, 0x48}, {0x26, 0xC3}}));
  ASSERT_TRUE(server->WaitImageEvents(1, 5000));
  EXPECT_TRUE(AnySentImage(buf));

  // The presence target write refused: false, no capture, light and stream already on.
  imager->failWrite(0x24, 2);
  board->led->codes.clear();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !board->Thread().CapturePending(); }, 5000));
  EXPECT_FALSE(cam().Acquire(buf.data(), 1));
  EXPECT_FALSE(board->Thread().CapturePending());
  EXPECT_EQ(board->led->codes, (std::vector<unsigned>{SENSOR_LED_PD}));
  EXPECT_TRUE(board->Thread().Streaming());
}

TEST_F(CaptureTest, VideoOnAndOffRunOnceEach) {
  for (bool r70 : {false, true}) {
    Detected(r70);
    StartVideo();
    stream->setPeriodMs(2);
    stream->start();
    unsigned char* buffers[2] = {buf.data(), nullptr};
    cam().Video_Off();  // not on: nothing
    EXPECT_TRUE(imager->accesses().empty());
    EXPECT_TRUE(board->led->codes.empty());
    cam().Video_On(buffers, 2);
    EXPECT_TRUE(board->Thread().Streaming()) << r70;
    const Pairs on = r70 ? Pairs{{0x14, 0x10}, {0x13, 0xCD}, {0x24, 0x80}, {0x25, 0x80}, {0x26, 0xA6},
                                 {0x24, 0x6C}, {0x25, 0x5C}, {0x26, 0xC3}}
                         : Pairs{};
    EXPECT_EQ(Written(), on) << r70;
    // The capture it queued: pending, or already taken from the frames that flow.
    EXPECT_TRUE(testsupport::waitUntil([&] { return board->Thread().CapturePending() || Events() > 0; }, 5000))
        << r70;
    imager->clearAccesses();
    cam().Video_On(buffers, 2);  // already on: nothing
    EXPECT_TRUE(imager->accesses().empty());

    cam().Video_Off();
    const Pairs restored = r70 ? Pairs{{0x24, 0x80}, {0x25, 0x80}, {0x26, 0xA6}} : Pairs{};
    EXPECT_EQ(Written(), restored) << r70;
    // The LEDs off once, although the R70's off code calls back into Video_Off.
    EXPECT_EQ(board->led->codes, (std::vector<unsigned>{SENSOR_LED_OFF})) << r70;
    // The K70 camera stops the stream; the R70's off code leaves it running.
    EXPECT_EQ(board->Thread().Streaming(), r70) << r70;
    EXPECT_FALSE(r70 ? static_cast<R70Camera&>(cam()).VideoOn() : static_cast<K70Camera&>(cam()).VideoOn());
  }
}

TEST_F(CaptureTest, CaptureRequestsNeedABufferAndACountOfZeroOrMore) {
  Detected(false);
  EXPECT_FALSE(cam().Get_Image(buf.data()));  // nothing captured yet
  StartVideo();
  const struct {
    bool buffer;
    int skip;
    bool queued;
  } cases[] = {{true, 0, true}, {true, 5, true}, {false, 0, false}, {true, -1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(cam().Config_DMA(c.buffer ? buf.data() : nullptr, c.skip), c.queued) << c.buffer << c.skip;
  }
  EXPECT_FALSE(cam().Get_Image(nullptr));
}

}  // namespace

}  // namespace READER_UNITY_ID
