// The simulated bus keeps libusb's rules, seen through the plain libusb-1.0 calls.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>
#include <sys/time.h>

#include <chrono>
#include <thread>
#include <vector>

#include "sim/usb/board_devices.h"
#include "sim/usb/usb_sim.h"

namespace READER_UNITY_ID {

namespace {

using Clock = std::chrono::steady_clock;

// Drives a simulated USB bus through ordinary libusb-1.0 calls and checks that each one answers as
// libusb would. The fixture resets the bus and opens a context. Tests then plug devices, submit
// bulk reads and let the usbsim functions answer, fail or unplug them. Record notes every
// completion in the shared Done, which fills only while a test runs event handling. Tests that
// expect a second round of results clear Done in between, and teardown fails on any libusb misuse
// the bus counted.
struct Done {
  std::vector<int> statuses;
  std::vector<int> lengths;
  std::vector<std::thread::id> threads;
};

// Runs as the transfer callback, so the thread id it stores is that of the thread handling events.
// The three lists grow together, and one index describes one completion.
void Record(libusb_transfer* t) {
  auto* d = static_cast<Done*>(t->user_data);
  d->statuses.push_back(t->status);
  d->lengths.push_back(t->actual_length);
  d->threads.push_back(std::this_thread::get_id());
}

class UsbSim : public ::testing::Test {
 protected:
  void SetUp() override {
    usbsim::resetBus();
    ASSERT_EQ(libusb_init(&ctx), 0);
  }
  void TearDown() override {
    // Transfers go before the handle and the handle before the context, because the bus counts the
    // reverse orders as misuse. A test must therefore have seen its submitted transfers complete
    // by now.
    for (libusb_transfer* t : transfers) libusb_free_transfer(t);
    if (h != nullptr) libusb_close(h);
    libusb_exit(ctx);
    // The count is read last so that it includes mistakes made by the teardown itself; SetUp
    // zeroes it through resetBus.
    EXPECT_EQ(usbsim::misuses(), 0);
  }
  // Builds a read on endpoint 0x82 without submitting it. The fixture keeps the pointer and frees
  // it in TearDown, so tests must not free it.
  libusb_transfer* Bulk(unsigned char* buf, int len, unsigned timeout = 1000) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, 0x82, buf, len, Record, &done, timeout);
    transfers.push_back(t);
    return t;
  }
  // Returns early once something has been delivered, so ms is an upper limit on the wait. Keep it
  // below 1000, the range of tv_usec.
  void Events(int ms) {
    timeval tv{0, ms * 1000};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
  }

  libusb_context* ctx = nullptr;
  libusb_device_handle* h = nullptr;
  std::vector<libusb_transfer*> transfers;
  Done done;
};

// Asks the loader which shared object holds libusb_init. If a system libusb were picked up, the
// other tests would say nothing about the simulator.
TEST_F(UsbSim, IsTheLibraryThisBinaryLoaded) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&libusb_init), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("/sim/usb/"), std::string::npos) << info.dli_fname;
}

TEST_F(UsbSim, OpensTheFirstPresentDeviceWithANewAddressEachEnumeration) {
  EXPECT_EQ(libusb_open_device_with_vid_pid(ctx, 0x1111, 0x2222), nullptr);
  const int first = usbsim::plug(0x1111, 0x2222);
  const int second = usbsim::plug(0x1111, 0x2222);
  // The delay leaves time to see the device absent; the 40 ms sleep below outlasts it.
  const int later = usbsim::plugAfter(30, 0x1111, 0x3333);
  EXPECT_FALSE(usbsim::present(later));
  EXPECT_EQ(libusb_open_device_with_vid_pid(ctx, 0x1111, 0x3333), nullptr);
  h = libusb_open_device_with_vid_pid(ctx, 0x1111, 0x2222);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(usbsim::opens(first), 1);
  EXPECT_EQ(usbsim::opens(second), 0);
  EXPECT_EQ(libusb_get_bus_number(libusb_get_device(h)), 1);
  EXPECT_EQ(libusb_get_device_address(libusb_get_device(h)), usbsim::address(first));
  EXPECT_NE(usbsim::address(first), usbsim::address(second));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  // The open itself enumerates a device whose time has come, so its address is already assigned
  // when it is compared below.
  libusb_device_handle* h2 = libusb_open_device_with_vid_pid(ctx, 0x1111, 0x3333);
  ASSERT_NE(h2, nullptr);
  EXPECT_NE(usbsim::address(later), usbsim::address(second));
  libusb_close(h2);
  EXPECT_EQ(libusb_get_max_packet_size(libusb_get_device(h), 0x82), 512);
  EXPECT_EQ(libusb_get_max_packet_size(libusb_get_device(h), 0x05), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(UsbSim, CompletionsComeOnlyInsideEventHandlingWithLibusbStatuses) {
  const int dev = usbsim::plug(0x1111, 0x2222);
  h = libusb_open_device_with_vid_pid(ctx, 0x1111, 0x2222);
  ASSERT_NE(h, nullptr);
  std::vector<unsigned char> a(64), b(64), c(64), d(64);

  // One message per completion; a longer one overflows.
  ASSERT_EQ(libusb_submit_transfer(Bulk(a.data(), 64)), 0);
  ASSERT_EQ(libusb_submit_transfer(Bulk(b.data(), 64)), 0);
  // Messages go to waiting reads in submission order: 10 bytes fit the first read, while 65 bytes
  // exceed the second by one.
  usbsim::sendBulk(dev, 0x82, std::vector<uint8_t>(10, 1));
  usbsim::sendBulk(dev, 0x82, std::vector<uint8_t>(65, 2));
  // The sends have settled both outcomes, yet no callback may run before event handling.
  EXPECT_TRUE(done.statuses.empty());
  Events(50);
  EXPECT_EQ(done.statuses, (std::vector<int>{LIBUSB_TRANSFER_COMPLETED, LIBUSB_TRANSFER_OVERFLOW}));
  EXPECT_EQ(done.lengths, (std::vector<int>{10, 64}));
  EXPECT_EQ(done.threads[0], std::this_thread::get_id());

  // Cancelled, then unanswered until its own time-out.
  done = Done{};
  libusb_transfer* cancelled = Bulk(c.data(), 64);
  ASSERT_EQ(libusb_submit_transfer(cancelled), 0);
  ASSERT_EQ(libusb_cancel_transfer(cancelled), 0);
  EXPECT_EQ(libusb_cancel_transfer(cancelled), LIBUSB_ERROR_NOT_FOUND);
  // Taken before the submit, so the 100 ms lower bound below holds however slowly the test runs.
  const auto start = Clock::now();
  ASSERT_EQ(libusb_submit_transfer(Bulk(d.data(), 64, 100)), 0);
  Events(20);
  EXPECT_EQ(done.statuses, std::vector<int>{LIBUSB_TRANSFER_CANCELLED});
  while (done.statuses.size() < 2 && Clock::now() - start < std::chrono::seconds(2)) Events(200);
  EXPECT_EQ(done.statuses, (std::vector<int>{LIBUSB_TRANSFER_CANCELLED, LIBUSB_TRANSFER_TIMED_OUT}));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));

  // Unplugged: what is in flight ends with NO_DEVICE, later submits and opens fail.
  done = Done{};
  // A time-out of 0 means no deadline, so nothing but the unplug can end this read.
  libusb_transfer* orphan = Bulk(a.data(), 64, 0);
  ASSERT_EQ(libusb_submit_transfer(orphan), 0);
  usbsim::unplug(dev);
  Events(20);
  EXPECT_EQ(done.statuses, std::vector<int>{LIBUSB_TRANSFER_NO_DEVICE});
  EXPECT_EQ(libusb_submit_transfer(orphan), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(libusb_open_device_with_vid_pid(ctx, 0x1111, 0x2222), nullptr);
  EXPECT_EQ(libusb_control_transfer(h, 0x40, 1, 0, 0, a.data(), 1, 100), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(UsbSim, IdleEventHandlingReturnsAfterItsTimeOutOrAtAnInterrupt) {
  auto start = Clock::now();
  Events(50);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  // The interrupt comes from another thread while this one waits with a 10 s limit. Returning in
  // under 5 s shows that the interrupt, not the limit, ended the wait.
  std::thread waker([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    libusb_interrupt_event_handler(ctx);
  });
  start = Clock::now();
  timeval tv{10, 0};
  libusb_handle_events_timeout(ctx, &tv);
  waker.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(UsbSim, SyncControlRequestsReachTheModelAndTheErrorNamesAreLibusbs) {
  auto model = std::make_shared<usbsim::VendorPacketModel>();
  const int dev = usbsim::plug(0x1111, 0x2222, model);
  h = libusb_open_device_with_vid_pid(ctx, 0x1111, 0x2222);
  std::vector<unsigned char> p(64, 7);
  EXPECT_EQ(libusb_control_transfer(h, 0x40, 0x70, 0, 0, p.data(), 64, 1000), 64);
  EXPECT_EQ(libusb_control_transfer(h, 0xC0, 0x71, 0, 0, p.data(), 64, 1000), 64);
  // The model stalls a request it does not know, which a synchronous caller sees as a pipe error.
  // The request is still recorded, hence three records below.
  EXPECT_EQ(libusb_control_transfer(h, 0x40, 0x33, 0, 0, p.data(), 64, 1000), LIBUSB_ERROR_PIPE);
  const auto recs = usbsim::records(dev);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_TRUE(recs[0].sync);
  // The length 64 sits in the last two bytes, low byte first: 0x40, 0.
  EXPECT_EQ(recs[1].setup, (std::vector<uint8_t>{0xC0, 0x71, 0, 0, 0, 0, 0x40, 0}));
  EXPECT_EQ(model->writes().size(), 1u);

  // Zero is both an error code and a transfer status, so its name carries both. Negative codes are
  // errors and positive ones are transfer statuses.
  EXPECT_STREQ(libusb_error_name(0), "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED");
  EXPECT_STREQ(libusb_error_name(-7), "LIBUSB_ERROR_TIMEOUT");
  EXPECT_STREQ(libusb_error_name(5), "LIBUSB_TRANSFER_NO_DEVICE");
  EXPECT_STREQ(libusb_error_name(-99), "LIBUSB_ERROR_OTHER");
  EXPECT_STREQ(libusb_error_name(-13), "**UNKNOWN**");
}

TEST_F(UsbSim, WithRecordingOffTransfersWorkAndLeaveNoRecordOrLogUntilTheBusIsReset) {
  auto model = std::make_shared<usbsim::VendorPacketModel>();
  int dev = usbsim::plug(0x1111, 0x2222, model);
  h = libusb_open_device_with_vid_pid(ctx, 0x1111, 0x2222);
  ASSERT_NE(h, nullptr);
  std::vector<unsigned char> p(64, 7), in(64);
  // One control write and one bulk read, which makes two records when recording is on. It captures
  // dev and h by reference, so it follows the device plugged again after the reset.
  const auto traffic = [&] {
    EXPECT_EQ(libusb_control_transfer(h, 0x40, 0x70, 0, 0, p.data(), 64, 1000), 64);
    ASSERT_EQ(libusb_submit_transfer(Bulk(in.data(), 64)), 0);
    usbsim::sendBulk(dev, 0x82, std::vector<uint8_t>(64, 9));
    // Gives up after about 5 s instead of hanging when the completion never comes.
    for (int i = 0; i < 500 && done.statuses.empty(); ++i) Events(10);
    ASSERT_EQ(done.statuses, std::vector<int>{LIBUSB_TRANSFER_COMPLETED});
    done = Done{};
  };
  // Used directly and never plugged in, so it shows that the recording switch reaches models as
  // well as the bus.
  usbsim::PortExpanderModel expander;
  uint16_t level = 0;
  const auto expanderTraffic = [&] {
    EXPECT_TRUE(expander.write(1, 0x0F, 1));
    EXPECT_TRUE(expander.read(1, 1, level));
    EXPECT_EQ(expander.reg(1), 0x0F);
  };
  usbsim::setRecording(false);
  traffic();
  expanderTraffic();
  EXPECT_TRUE(usbsim::records(dev).empty());
  EXPECT_EQ(model->writes().size(), 1u);  // a test's own model keeps what it was sent
  EXPECT_EQ(in, std::vector<unsigned char>(64, 9));
  EXPECT_TRUE(expander.writes().empty());
  EXPECT_TRUE(expander.reads().empty());

  // The reset between tests turns recording on again.
  usbsim::resetBus();
  // The reset retired the earlier device for good, so the same model is plugged in under a new id.
  // The old handle can still be closed properly.
  dev = usbsim::plug(0x1111, 0x2222, model);
  libusb_close(h);
  h = libusb_open_device_with_vid_pid(ctx, 0x1111, 0x2222);
  ASSERT_NE(h, nullptr);
  traffic();
  expanderTraffic();
  EXPECT_EQ(usbsim::records(dev).size(), 2u);
  // One write, not two: the round made with recording off was not added later.
  EXPECT_EQ(expander.writes().size(), 1u);
  EXPECT_EQ(expander.reads().size(), 1u);
}

}  // namespace

}  // namespace READER_UNITY_ID
