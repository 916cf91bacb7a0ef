// The K70 and R70 frame streams put on the wire exactly the plain picture XOR the keystream of
// the frame's key, every byte (also the ones past the last whole word), behind the tagged
// header; and the sent frames keep their own pictures when the stream's picture changes.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/usb/FrameKeystream.h"
#include "sim/usb/sa_stream.h"
#include "sim/usb/sensor_firmware.h"
#include "sim/usb/usb_sim.h"

namespace READER_UNITY_ID {

namespace {

using usbsim::FrameStream;
using Bytes = std::vector<uint8_t>;

// The scrambled picture, byte by byte.
Bytes Scrambled(const Bytes& plain, uint16_t key) {
  Bytes ks(plain.size());
  framecrypt::GenerateKeystream(key, ks.data(), ks.size());
  Bytes out(plain.size());
  for (size_t i = 0; i < plain.size(); ++i) out[i] = static_cast<uint8_t>(plain[i] ^ ks[i]);
  return out;
}

Bytes Formula(uint32_t number, uint32_t rows, uint32_t cols) {
  Bytes img(static_cast<size_t>(rows) * cols);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < cols; ++c) img[r * cols + c] = static_cast<uint8_t>(number + 3 * r + 7 * c);
  return img;
}

Bytes Picture(size_t n, unsigned seed) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 13 + seed + i / 97);
  return p;
}

class FrameStreamWire : public ::testing::Test {
 protected:
  void SetUp() override {
    usbsim::resetBus();
    ASSERT_EQ(libusb_init(&ctx), 0);
    firmware = std::make_shared<usbsim::SensorFirmwareModel>();
    device = usbsim::plug(0x1111, 0x3333, firmware);
    h = libusb_open_device_with_vid_pid(ctx, 0x1111, 0x3333);
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override {
    stream.reset();
    if (h != nullptr) libusb_close(h);
    libusb_exit(ctx);
    usbsim::resetBus();
  }
  // Submits `count` reads, has the stream send one frame, collects them in order.
  std::vector<Bytes> Frame(int count, int room) {
    std::vector<Bytes> out(static_cast<size_t>(count));
    std::vector<Bytes> bufs(static_cast<size_t>(count), Bytes(static_cast<size_t>(room), 0xEE));
    std::vector<libusb_transfer*> ts;
    int finished = 0;
    struct Ctx {
      int* finished;
    } c{&finished};
    for (int i = 0; i < count; ++i) {
      libusb_transfer* t = libusb_alloc_transfer(0);
      libusb_fill_bulk_transfer(
          t, h, 0x82, bufs[i].data(), room, [](libusb_transfer* x) { ++*static_cast<Ctx*>(x->user_data)->finished; },
          &c, 3000);
      EXPECT_EQ(libusb_submit_transfer(t), 0);
      ts.push_back(t);
    }
    EXPECT_TRUE(stream->sendFrame());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (finished < count && std::chrono::steady_clock::now() < until) {
      timeval tv{0, 20000};
      libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    EXPECT_EQ(finished, count);
    for (int i = 0; i < count; ++i) {
      if (ts[i]->status == LIBUSB_TRANSFER_COMPLETED) {
        out[i].assign(bufs[i].begin(), bufs[i].begin() + ts[i]->actual_length);
      }
      libusb_free_transfer(ts[i]);
    }
    return out;
  }

  libusb_context* ctx = nullptr;
  libusb_device_handle* h = nullptr;
  std::shared_ptr<usbsim::SensorFirmwareModel> firmware;
  int device = -1;
  std::unique_ptr<FrameStream> stream;
};

// Sizes around the word and 16/64-byte steps of the scrambling, with a trailing odd byte.
TEST_F(FrameStreamWire, K70FramesAreTheirPictureScrambledEveryByte) {
  const struct {
    uint32_t rows, cols;
  } sizes[] = {{1, 3}, {5, 7}, {3, 21}, {13, 5}, {9, 15}, {400, 624}, {17, 131}};
  uint32_t number = 1;
  for (const auto& s : sizes) {
    stream = std::make_unique<FrameStream>(device, firmware, FrameStream::Line::K70, s.rows, s.cols);
    const size_t n = static_cast<size_t>(s.rows) * s.cols;
    // The formula's picture first, then one of the test's own.
    for (int own = 0; own < 2; ++own) {
      const Bytes plain = own != 0 ? Picture(n, s.cols) : Formula(number, s.rows, s.cols);
      if (own != 0) stream->setImage(plain);
      const std::vector<Bytes> got = Frame(2, static_cast<int>(n) + 64);
      ASSERT_EQ(got[0], FrameStream::Header(number, 0, 0)) << s.rows << "x" << s.cols;
      EXPECT_EQ(got[1], Scrambled(plain, 0)) << s.rows << "x" << s.cols << " own " << own;
      FrameStream::Frame sent;
      ASSERT_TRUE(stream->findFrame(number, sent));
      EXPECT_EQ(sent.plain, plain);
      ++number;
    }
    stream.reset();
    number = 1;
  }
}

TEST_F(FrameStreamWire, R70TransfersCarryTheImageAndTheNextHeader) {
  const uint32_t rows = 11, cols = 23;  // 253 bytes: one past a whole word
  stream = std::make_unique<FrameStream>(device, firmware, FrameStream::Line::R70, rows, cols);
  const Bytes first = Picture(rows * cols, 1), second = Picture(rows * cols, 2);
  stream->setImage(first);
  std::vector<Bytes> got = Frame(1, 600);
  Bytes want = Scrambled(first, 0);
  Bytes next = FrameStream::Header(2, 0, 0);
  want.insert(want.end(), next.begin(), next.end());
  EXPECT_EQ(got[0], want);
  // A new picture for the next frame: the frame sent before keeps its own.
  stream->setImage(second);
  FrameStream::Faults cut;
  cut.sizeDelta = -5;
  stream->setFaults(cut);
  got = Frame(1, 600);
  want = Scrambled(second, 0);
  next = FrameStream::Header(3, 0, 0);
  want.insert(want.end(), next.begin(), next.end());
  want.resize(want.size() - 5);
  EXPECT_EQ(got[0], want);
  FrameStream::Frame sent;
  ASSERT_TRUE(stream->findFrame(1, sent));
  EXPECT_EQ(sent.plain, first);
  ASSERT_TRUE(stream->findFrame(2, sent));
  EXPECT_EQ(sent.plain, second);
  const std::vector<FrameStream::Frame> all = stream->sent();
  ASSERT_EQ(all.size(), 4u);  // each image and the entry of the header behind it
  EXPECT_EQ(all[0].plain, first);
  EXPECT_TRUE(all[1].plain.empty());
  EXPECT_EQ(all[2].plain, second);
  EXPECT_EQ(stream->plainImage(9), second);
}

// The SA stream's pictures are (frame + 3 row + 7 col + 11 step) mod 256 at each line's size.
TEST(SAStreamPictures, AreTheFormulaAtEachLinesSize) {
  usbsim::resetBus();
  for (auto line : {usbsim::SAFirmwareModel::Line::R50, usbsim::SAFirmwareModel::Line::K70SA}) {
    auto model = std::make_shared<usbsim::SAFirmwareModel>(line);
    const int id = usbsim::plug(0x1111, 0x4444, model);
    usbsim::SAStream stream(id, model);
    const bool k70 = line == usbsim::SAFirmwareModel::Line::K70SA;
    const uint32_t w = k70 ? 624 : 528, h = k70 ? 400 : 416;
    for (int step : {0, 5, 13}) {
      for (uint32_t frame : {1u, 77u, 0xFFFFFFF0u}) {
        Bytes want(static_cast<size_t>(w) * h);
        for (uint32_t r = 0; r < h; ++r)
          for (uint32_t c = 0; c < w; ++c) want[r * w + c] = static_cast<uint8_t>(frame + 3 * r + 7 * c + 11 * step);
        ASSERT_EQ(stream.plainImage(step, frame), want) << step << " " << frame;
      }
    }
    usbsim::unplug(id);
  }
  usbsim::resetBus();
}

}  // namespace

}  // namespace READER_UNITY_ID
