// Bulk transfers of the K70 and R70 frame streams that complete with a transfer error, as
// libusb reports a failed transfer: the collection logs and the stream goes on; a whole
// ring of them in a row is what ends the video DMA thread.
#include <cstring>

#include <libusb-1.0/libusb.h>

#include "engine/tests/usb/board_fixture.h"
#include "engine/usb/ImageAcq.h"
#include "engine/usb/VDMAThread.h"
#include "sim/quintor-sim/SimImageServer.h"
#include "testsupport/engine/simulated_sensor_time.h"

namespace READER_UNITY_ID {

namespace {

using usbsim::FrameStream;

class TransferErrorTest : public boardtest::BoardTest {
 protected:
  void TearDown() override {
    if (stream) stream->stop();
    stream.reset();
    usbconsole::TakeErrForTest();
    usbconsole::TakeOutForTest();
    BoardTest::TearDown();
  }
  void OpenLine(bool r70) {
    Open(r70);
    rows = r70 ? 416 : 400;
    cols = r70 ? 528 : 624;
    stream = std::make_unique<FrameStream>(device, firmware, r70 ? FrameStream::Line::R70 : FrameStream::Line::K70,
                                           rows, cols);
  }
  bool Collect(VideoImageAcq& acq) {
    IEvent* e = acq.GetNextImageEvent();
    EXPECT_NE(e, nullptr);
    if (e == nullptr) return false;
    EXPECT_TRUE(e->PendEvent(3000));
    return acq.AcquireImage();
  }
  // One frame sent and its transfers collected (K70: header and image): the last result.
  bool Frame(VideoImageAcq& acq, bool r70, const FrameStream::Faults& faults = {}) {
    stream->setFaults(faults);
    EXPECT_TRUE(stream->sendFrame());
    if (!r70) Collect(acq);
    return Collect(acq);
  }
  // The current image is the last frame the sensor sent (past the 18 stamp bytes).
  bool CurrentIsLastSent(VideoImageAcq& acq) {
    std::vector<unsigned char> buf(rows * cols);
    if (!acq.GetImage(buf.data())) return false;
    const auto sent = stream->sent();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->plain.empty()) continue;
      return std::memcmp(buf.data() + 18, it->plain.data() + 18, it->plain.size() - 18) == 0;
    }
    return false;
  }

  uint32_t rows = 0, cols = 0;
  std::unique_ptr<FrameStream> stream;
};

TEST_F(TransferErrorTest, AFailedTransferIsLoggedAndTheStreamGoesOn) {
  struct Case {
    const char* name;
    bool r70;
    bool header;    // the K70 header transfer fails, not the image
    bool after[3];  // whether each of the next three frames is taken
  };
  const Case cases[] = {
      {"K70 image", false, false, {true, true, true}},
      // The image after a lost header has no header of its own.
      {"K70 header", false, true, {false, true, true}},
      // The lost transfer carried the next frame's header: the requeued record keeps its
      // number and key, so the next image is taken and the expectation catches up a frame later.
      {"R70 transfer", true, false, {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (device >= 0) {
      stream.reset();
      instance.board = nullptr;
      board.reset();
      usbsim::unplug(device);
    }
    log().Clear();
    OpenLine(c.r70);
    std::unique_ptr<VideoImageAcq> acq;
    if (c.r70) {
      acq = std::make_unique<R70ImageAcq>(board.get());
    } else {
      acq = std::make_unique<K70ImageAcq>(board.get());
    }
    ASSERT_TRUE(acq->StartImageEvents(false));
    // The stream in step: the first frames only set the expectation.
    for (int i = 0; i < 3; ++i) Frame(*acq, c.r70);
    ASSERT_TRUE(Frame(*acq, c.r70));
    ASSERT_TRUE(CurrentIsLastSent(*acq));

    FrameStream::Faults fault;
    (c.header ? fault.headerTransferError : fault.transferError) = true;
    stream->setFaults(fault);
    ASSERT_TRUE(stream->sendFrame());
    // A failed collection is no sync error: true, the current image unchanged.
    const bool first = Collect(*acq);
    if (!c.r70) Collect(*acq);
    EXPECT_EQ(log().Count("FinishDataXFer timed-out"), 1);
    EXPECT_EQ(acq->FailedInARow(), c.header ? 0 : 1);
    if (c.header) {
      EXPECT_TRUE(first);
      EXPECT_EQ(log().Count("Reason: Invalid Header"), 1);  // the image that followed it
    }
    EXPECT_NE(usbconsole::TakeOutForTest().find("FinishDataXfer, error code = " +
                                               std::to_string(LIBUSB_TRANSFER_ERROR)),
              std::string::npos);
    // The sequence rules take the lost header in their stride; what is taken is right.
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(Frame(*acq, c.r70), c.after[k]) << k;
      if (c.after[k]) {
        EXPECT_TRUE(CurrentIsLastSent(*acq)) << k;
      }
    }
    EXPECT_EQ(acq->FailedInARow(), 0);
    acq->StopImageEvents();
  }
}

TEST_F(TransferErrorTest, ARingOfFailuresInARowIsCountedAndASuccessResetsIt) {
  OpenLine(false);
  K70ImageAcq acq(board.get());
  ASSERT_TRUE(acq.StartImageEvents(false));
  FrameStream::Faults both;
  both.headerTransferError = both.transferError = true;
  for (int i = 0; i < 8; ++i) {
    stream->setFaults(both);
    ASSERT_TRUE(stream->sendFrame());
    EXPECT_TRUE(Collect(acq));
    EXPECT_TRUE(Collect(acq));
  }
  // As many as the ring holds: the video DMA thread ends on this count.
  EXPECT_EQ(acq.FailedInARow(), acq.NumXfers());
  Frame(acq, false);
  EXPECT_EQ(acq.FailedInARow(), 0);
  acq.StopImageEvents();
}

TEST_F(TransferErrorTest, TheThreadDeliversACaptureAfterAFailedTransfer) {
  OpenLine(false);
  simserver::SimImageServer server(&instance.provider);
  ASSERT_TRUE(instance.registry.Subscribe(&server, ThreadType::ImageServer));
  server.StartThread();
  ASSERT_TRUE(server.WaitThreadStarted(5000));
  {
    K70VDMAThread thread(board.get());
    thread.StartThread();
    ASSERT_TRUE(thread.WaitThreadStarted(5000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return thread.ImageAcq() != nullptr; }, 5000));
    // On the sensor's time: a starved frame stream would otherwise end the thread by its two
    // frame waits, which is not the failure under test. The clock goes before the thread does.
    enginetest::SteppedClock clock;
    simsensor::RunOnSensorTime(device, *stream);
    stream->setLedCode(2);
    stream->setPeriodMs(2);
    thread.Set_LED_State(SENSOR_LED_STATE_1);
    ASSERT_TRUE(thread.Enable_Video_Stream(true));
    stream->start();
    FrameStream::Faults fault;
    fault.transferError = true;
    stream->setFaults(fault);
    ASSERT_TRUE(log().WaitFor("FinishDataXFer timed-out"));
    std::vector<unsigned char> buffer(400 * 624);
    ASSERT_TRUE(thread.IssueCapture(buffer.data(), 2));
    ASSERT_TRUE(server.WaitImageEvents(1, 5000));
    EXPECT_FALSE(thread.Ended());
    EXPECT_EQ(log().Count("Maximum timeouts reached"), 0);
    stream->stop();
  }
  instance.registry.Unsubscribe(&server);
}

}  // namespace

}  // namespace READER_UNITY_ID
