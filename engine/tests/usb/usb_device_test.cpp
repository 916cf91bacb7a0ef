// The device object, its endpoints and the worker thread on the simulated bus.
#include <chrono>
#include <cstring>
#include <cstdio>
#include <thread>

#include "engine/tests/usb/usb_fixture.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using Clock = std::chrono::steady_clock;

// The cast truncates to whole milliseconds, so 499.9 ms counts as 499. The steady clock keeps a
// change of the system time out of the measured spans.
long MsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Takes ints so that setup bytes can be written as plain literals; each is narrowed to its low 8
// bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// Byte i is seed + 7 * i modulo 256: seed 11 gives 11, 18, 25 and wraps to 0 at i = 35. As 7 is
// odd, no value repeats within 256 bytes, so shifted or mixed-up data shows in a comparison.
std::vector<unsigned char> Pattern(size_t n, int seed) {
  std::vector<unsigned char> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(seed + 7 * i);
  return p;
}

TEST_F(UsbTest, OpenTriesTheThreeRunIdsInOrderAndOpensOnce) {
  for (uint16_t id : {usb_ids::kTellisProductId, usb_ids::kQuenbyProductId, usb_ids::kSAControllerProductId}) {
    usbsim::resetBus();
    const int dev = usbsim::plug(usb_ids::kVendorId, id);
    CCyUSBDevice device(nullptr, _GUID{}, false);
    ASSERT_TRUE(device.Open(0)) << id;
    EXPECT_EQ(device.VendorID, usb_ids::kVendorId);
    EXPECT_EQ(device.ProductID, id);
    // Opening an open device succeeds, even with another index, without a second handle: the
    // simulator still counts one open below.
    EXPECT_TRUE(device.Open(3));
    EXPECT_EQ(device.DeviceCount(), 1);
    EXPECT_EQ(usbsim::opens(dev), 1);
    EXPECT_EQ(device.BulkInEndPt->MaxPktSize, 512);
  }
  // With both run ids present, the K70 one wins even when plugged last.
  usbsim::resetBus();
  // The K70 id goes on the bus second, so a search that took the first device found would pick the
  // wrong one here.
  usbsim::plug(usb_ids::kVendorId, usb_ids::kQuenbyProductId);
  usbsim::plug(usb_ids::kVendorId, usb_ids::kTellisProductId);
  CCyUSBDevice device(nullptr, _GUID{}, false);
  ASSERT_TRUE(device.Open(0));
  EXPECT_EQ(device.ProductID, usb_ids::kTellisProductId);
  EXPECT_EQ(usbconsole::TakeErrForTest(), "");
}

TEST_F(UsbTest, OpenFailuresCloseWhatTheyOpened) {
  struct Case {
    const char* name;
    void (*prepare)(int dev);
    const char* err;
  };
  // Each case breaks a later step than finding the device, so a handle may already be open when
  // Open fails. The first two are expected to fail silently, the third with a message.
  const Case cases[] = {
      {"kernel driver", [](int d) { usbsim::setKernelDriver(d, true); }, ""},
      {"claim refused", [](int d) { usbsim::setClaimResult(d, LIBUSB_ERROR_ACCESS); }, ""},
      {"max packet", [](int d) { usbsim::setMaxPacketSize(d, 0x82, LIBUSB_ERROR_NOT_FOUND); },
       "libusb_get_max_packet_size: (LIBUSB_ERROR_NOT_FOUND)\n"},
  };
  for (const Case& c : cases) {
    usbsim::resetBus();
    const int dev = usbsim::plug(usb_ids::kVendorId, usb_ids::kTellisProductId);
    c.prepare(dev);
    CCyUSBDevice device(nullptr, _GUID{}, false);
    EXPECT_FALSE(device.Open(0)) << c.name;
    EXPECT_EQ(usbconsole::TakeErrForTest(), c.err) << c.name;
    // Checked while the device object still exists, so Open itself has to give the handle back;
    // the destructor has not run yet.
    EXPECT_EQ(usbsim::openHandles(), 0) << c.name;
    EXPECT_EQ(device.ProductID, 0) << c.name;
  }

  // No device at all, or only one under a boot id: nothing is opened or sent.
  usbsim::resetBus();
  // The boot id is the run id less one. Such a device is neither counted nor opened, so Open
  // reports the same failure as on an empty bus.
  const int boot = usbsim::plug(usb_ids::kVendorId, usb_ids::kTellisProductId - 1);
  CCyUSBDevice device(nullptr, _GUID{}, false);
  EXPECT_EQ(device.DeviceCount(), 0);
  EXPECT_FALSE(device.Open(0));
  EXPECT_EQ(usbconsole::TakeErrForTest(), "libusb_open_device_with_vid_pid failed\n");
  EXPECT_EQ(usbsim::opens(boot), 0);
  EXPECT_TRUE(usbsim::records(boot).empty());

  // A failed libusb start leaves a device on which everything fails.
  plugK70();
  // Armed before the constructor so that the next libusb start fails. The K70 is on the bus by
  // then, so the failed Open cannot be put down to a missing device.
  usbsim::failNextInit(LIBUSB_ERROR_OTHER);
  CCyUSBDevice dead(nullptr, _GUID{}, false);
  EXPECT_FALSE(dead.Open(0));
  EXPECT_EQ(dead.DeviceCount(), 0);
}

TEST_F(UsbTest, ControlPacketsGoOutWithTheirSetupAndCheckedLengths) {
  const int dev = plugK70();
  // The reply uses another seed than the packet written below, so a Read that returned the written
  // bytes would not pass.
  const std::vector<unsigned char> reply = Pattern(64, 3);
  m_Model->setReadReply(usbsim::ControlReply::reply(std::vector<uint8_t>(reply.begin(), reply.end())));
  CCyUSBDevice device(nullptr, _GUID{}, false);
  ASSERT_TRUE(device.Open(0));

  std::vector<unsigned char> packet = Pattern(64, 11);
  int len = 64;
  ASSERT_TRUE(device.ControlEndPt->Write(packet.data(), len));
  // Write has to leave the caller's buffer as it was.
  EXPECT_EQ(packet, Pattern(64, 11));
  std::vector<unsigned char> in(64, 0);
  ASSERT_TRUE(device.ControlEndPt->Read(in.data(), len));
  EXPECT_EQ(in, reply);

  const auto recs = usbsim::records(dev);
  ASSERT_EQ(recs.size(), 2u);
  // A USB setup packet: request type, request, value, index and length, the last three as
  // little-endian 16-bit numbers. Here 0x40, 0 is 64 bytes. Writes go out as request 0x70, reads
  // as 0x71 with the direction bit 0x80 set.
  EXPECT_EQ(recs[0].setup, Bytes({0x40, 0x70, 0, 0, 0, 0, 0x40, 0}));
  EXPECT_EQ(recs[0].data, std::vector<uint8_t>(packet.begin(), packet.end()));
  EXPECT_EQ(recs[1].setup, Bytes({0x80, 0x71, 0, 0, 0, 0, 0x40, 0}));
  for (const auto& r : recs) {
    // 72 is the 8 setup bytes plus the 64 data bytes, which libusb keeps in one buffer for an
    // asynchronous control transfer.
    EXPECT_EQ(r.length, 72);
    EXPECT_EQ(r.timeoutMs, 1000u);
    EXPECT_FALSE(r.sync);
  }

  // One byte either side of the only length used, 64. Both calls fail before anything is
  // submitted, which is why the record count stays at 2 and no message appears.
  for (int bad : {63, 65}) {
    int l = bad;
    EXPECT_FALSE(device.ControlEndPt->Write(packet.data(), l));
    EXPECT_FALSE(device.ControlEndPt->Read(packet.data(), l));
  }
  EXPECT_EQ(usbsim::records(dev).size(), 2u);
  EXPECT_EQ(usbconsole::TakeErrForTest(), "");
}

TEST_F(UsbTest, ControlReadTimeOutAndShortReplyFail) {
  plugK70();
  CCyUSBDevice device(nullptr, _GUID{}, false);
  ASSERT_TRUE(device.Open(0));
  std::vector<unsigned char> packet(64, 0);
  int len = 64;

  m_Model->setReadReply(usbsim::ControlReply::withhold());
  const auto start = Clock::now();
  EXPECT_FALSE(device.ControlEndPt->Read(packet.data(), len));
  // The transfer times out after 1000 ms; 950 leaves some room for timer rounding. Status 2 in the
  // message is LIBUSB_TRANSFER_TIMED_OUT.
  EXPECT_GE(MsSince(start), 950);
  EXPECT_EQ(usbconsole::TakeErrForTest(), "CCyControlEndPoint::Read() libusb transfer error status 2\n");

  // This transfer itself completes, so the failure comes from the check of the received length,
  // not from a libusb status. The stall that follows is status 4, LIBUSB_TRANSFER_STALL.
  m_Model->setReadReply(usbsim::ControlReply::reply(std::vector<uint8_t>(10, 1)));
  EXPECT_FALSE(device.ControlEndPt->Read(packet.data(), len));
  EXPECT_EQ(usbconsole::TakeErrForTest(), "CCyControlEndPoint::Read() invalid size 10\n");
  m_Model->setReadReply(usbsim::ControlReply::stall());
  EXPECT_FALSE(device.ControlEndPt->Read(packet.data(), len));
  EXPECT_EQ(usbconsole::TakeErrForTest(), "CCyControlEndPoint::Read() libusb transfer error status 4\n");
  // None of the three failures wrote to the caller's buffer, not even the 10 bytes that did
  // arrive.
  EXPECT_EQ(packet, std::vector<unsigned char>(64, 0));
}

// A device that leaves the bus while its read is in flight.
struct UnplugOnRead : usbsim::VendorPacketModel {
  // Request 0x71 is the control read; others get the normal answer. The reply is withheld after
  // the unplug, so only the loss of the device can end the transfer.
  usbsim::ControlReply control(int device, const usbsim::Setup& s, const std::vector<uint8_t>& out) override {
    if (s.request != 0x71) return VendorPacketModel::control(device, s, out);
    usbsim::unplug(device);
    return usbsim::ControlReply::withhold();
  }
};

TEST_F(UsbTest, AnUnplugDuringAnExchangeEndsItAtOnce) {
  plugK70(std::make_shared<UnplugOnRead>());
  CCyUSBDevice device(nullptr, _GUID{}, false);
  ASSERT_TRUE(device.Open(0));
  std::vector<unsigned char> packet(64, 0);
  int len = 64;
  const auto start = Clock::now();
  EXPECT_FALSE(device.ControlEndPt->Read(packet.data(), len));
  // Half the 1000 ms timeout: a read that merely waited for the timeout would miss this bound.
  // Status 5 is LIBUSB_TRANSFER_NO_DEVICE.
  EXPECT_LT(MsSince(start), 500);
  EXPECT_EQ(usbconsole::TakeErrForTest(), "CCyControlEndPoint::Read() libusb transfer error status 5\n");
}

TEST_F(UsbTest, CompletionsOfUnlistedTransfersAreDroppedWithTheirMessage) {
  plugK70();
  CCyUSBDevice device(nullptr, _GUID{}, false);
  ASSERT_TRUE(device.Open(0));
  USBWorkerThread* worker = device.Worker();
  // Never submitted through the worker, so none of its lists knows this transfer.
  libusb_transfer* stray = libusb_alloc_transfer(0);
  XferRequest request;
  request.worker = worker;
  // bulk_read_callback receives nothing but the transfer, so user_data is its way to the request
  // and from there to the worker. With user_data null, further down, it returns without a message.
  stray->user_data = &request;
  worker->CtrlReadComplete(stray);
  worker->CtrlWritComplete(stray);
  EXPECT_EQ(usbconsole::TakeErrForTest(), "");
  bulk_read_callback(stray);
  EXPECT_EQ(usbconsole::TakeErrForTest(), "\nLOST A TRANSFER\n");
  stray->user_data = nullptr;
  bulk_read_callback(stray);
  EXPECT_EQ(usbconsole::TakeErrForTest(), "");
  EXPECT_EQ(worker->GetBulkReadComplete(), nullptr);
  EXPECT_EQ(worker->GetCtrlReadComplete(), nullptr);
  EXPECT_EQ(worker->GetCtrlWritComplete(), nullptr);
  libusb_free_transfer(stray);
}

TEST_F(UsbTest, ControlExchangesOfManyThreadsRunOneAtATime) {
  const int dev = plugK70();
  auto reply = usbsim::ControlReply::reply(std::vector<uint8_t>(64, 5));
  reply.delayMs = 1;  // a completion that takes a while invites overlap
  m_Model->setReadReply(reply);
  CCyUSBDevice device(nullptr, _GUID{}, false);
  ASSERT_TRUE(device.Open(0));
  std::atomic<int> failures{0};
  // Each thread alternates, writing on even i and reading on odd, which makes 100 exchanges per
  // thread and the 200 records expected below. The lambda works on locals by reference, so both
  // threads are joined before those are read.
  auto exchange = [&](int seed) {
    for (int i = 0; i < 100; ++i) {
      std::vector<unsigned char> p = Pattern(64, seed + i);
      int len = 64;
      const bool ok = (i % 2 == 0) ? device.ControlEndPt->Write(p.data(), len) : device.ControlEndPt->Read(p.data(), len);
      if (!ok) ++failures;
    }
  };
  std::thread a(exchange, 1);
  std::thread b(exchange, 100);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(usbsim::records(dev).size(), 200u);
  EXPECT_EQ(usbsim::maxControlInFlight(dev), 1);
}

TEST_F(UsbTest, BulkReadsNeedStreamingAndFinishInCompletionOrder) {
  const int dev = plugK70();
  CCyUSBDevice device(nullptr, _GUID{}, false);
  ASSERT_TRUE(device.Open(0));
  CCyBulkEndPoint* bulk = device.BulkInEndPt;
  Reader a, b;
  int len = 0;

  EXPECT_EQ(bulk->BeginDataXfer(a.buffer.data(), 512, &a.ov), nullptr);
  EXPECT_EQ(usbconsole::TakeErrForTest(), "CCyBulkEndPoint::BeginDataXfer: NOT IN STREAMING MODE - dropping\n");
  // A null context, which is what a dropped BeginDataXfer returned, finishes as true, so a dropped
  // read does not count as a failed one.
  EXPECT_TRUE(bulk->FinishDataXfer(a.buffer.data(), len, &a.ov, nullptr, nullptr));

  // Reset returns false although it does its work: from here on reads are accepted.
  EXPECT_FALSE(bulk->Reset());
  unsigned char* ctxA = bulk->BeginDataXfer(a.buffer.data(), 512, &a.ov);
  unsigned char* ctxB = bulk->BeginDataXfer(b.buffer.data(), 512, &b.ov);
  // The context is the same fixed value for every accepted read. It tells an accepted read from a
  // dropped one but cannot identify which read it was.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ctxA), 4096u);
  EXPECT_EQ(ctxB, ctxA);
  const std::vector<unsigned char> msgA = Pattern(100, 1), msgB = Pattern(200, 2);
  usbsim::sendBulk(dev, 0x82, std::vector<uint8_t>(msgA.begin(), msgA.end()));
  usbsim::sendBulk(dev, 0x82, std::vector<uint8_t>(msgB.begin(), msgB.end()));
  ASSERT_TRUE(a.event.PendEvent(2000));
  ASSERT_TRUE(b.event.PendEvent(2000));
  // Handed out in completion order, whatever buffer the caller names.
  ASSERT_TRUE(bulk->FinishDataXfer(b.buffer.data(), len, &b.ov, ctxB, nullptr));
  // The call named reader b, yet the length is that of the first message, which went into a's
  // buffer. A caller has to match lengths to buffers by the order of submission.
  EXPECT_EQ(len, 100);
  ASSERT_TRUE(bulk->FinishDataXfer(a.buffer.data(), len, &a.ov, ctxA, nullptr));
  EXPECT_EQ(len, 200);
  EXPECT_TRUE(std::equal(msgA.begin(), msgA.end(), a.buffer.begin()));
  EXPECT_TRUE(std::equal(msgB.begin(), msgB.end(), b.buffer.begin()));
  // Both completions have been handed out, so a further call fails even with a valid context.
  EXPECT_FALSE(bulk->FinishDataXfer(a.buffer.data(), len, &a.ov, ctxA, nullptr));

  const auto recs = usbsim::records(dev);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kind, usbsim::Record::Kind::Bulk);
  EXPECT_EQ(recs[0].endpoint, 0x82);
  EXPECT_EQ(recs[0].length, 512);
  EXPECT_EQ(recs[0].timeoutMs, 1000u);

  // A read pending when the device goes.
  ASSERT_NE(bulk->BeginDataXfer(a.buffer.data(), 512, &a.ov), nullptr);
  // The lost device completes the pending read with status 5 and signals its event, so the waiting
  // side wakes and learns of the failure from FinishDataXfer.
  usbsim::unplug(dev);
  ASSERT_TRUE(a.event.PendEvent(2000));
  EXPECT_FALSE(bulk->FinishDataXfer(a.buffer.data(), len, &a.ov, ctxA, nullptr));
  EXPECT_EQ(usbconsole::TakeOutForTest(), "\nERROR:  FinishDataXfer, error code = 5");
  EXPECT_FALSE(bulk->Abort());
  // Abort has ended streaming mode, so the read is dropped as it was before Reset.
  EXPECT_EQ(bulk->BeginDataXfer(a.buffer.data(), 512, &a.ov), nullptr);
}

TEST_F(UsbTest, AbortWithNothingPendingSleepsOnceQuietly) {
  plugK70();
  CCyUSBDevice device(nullptr, _GUID{}, false);
  ASSERT_TRUE(device.Open(0));
  int polls = 0;
  USBWorkerThread::SetAbortPollHookForTest([&](int) { ++polls; });
  device.BulkInEndPt->Reset();
  EXPECT_FALSE(device.BulkInEndPt->Abort());
  // Abort polls once even with an empty list, and prints its report only when cancelling takes
  // long.
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(usbconsole::TakeOutForTest(), "");
  EXPECT_EQ(usbconsole::TakeErrForTest(), "");
}

TEST_F(UsbTest, AbortReportsSlowCancellations) {
  const int dev = plugK70();
  CCyUSBDevice device(nullptr, _GUID{}, false);
  ASSERT_TRUE(device.Open(0));
  // A delay of -1 holds cancellations back until releaseCancellations is called.
  usbsim::setCancelDelay(dev, -1);
  // The cancellations come only once Abort has polled 55 times.
  USBWorkerThread::SetAbortPollHookForTest([dev](int poll) {
    if (poll == 55) usbsim::releaseCancellations(dev);
  });
  Reader a, b;
  CCyBulkEndPoint* bulk = device.BulkInEndPt;
  bulk->Reset();
  ASSERT_NE(bulk->BeginDataXfer(a.buffer.data(), 512, &a.ov), nullptr);
  ASSERT_NE(bulk->BeginDataXfer(b.buffer.data(), 512, &b.ov), nullptr);
  bulk->Abort();
  const std::string out = usbconsole::TakeOutForTest();
  int polls = 0;
  char tail[32] = {};
  // The number of polls varies from run to run, so it is read from the message and the whole line
  // is then rebuilt with it, which also catches stray output. The width 31 leaves room for the
  // terminator in tail.
  ASSERT_EQ(std::sscanf(out.c_str(), "\nSleeps per cancel:\t%d, size = %31[^\n]", &polls, tail), 2) << out;
  EXPECT_EQ(out, "\nSleeps per cancel:\t" + std::to_string(polls) + ", size = 0");
  // The release happens during poll 55, so the list can only be found empty after it. 100 is where
  // Abort gives up, as the next test shows.
  EXPECT_GT(polls, 55);
  EXPECT_LT(polls, 100);
  EXPECT_EQ(usbconsole::TakeErrForTest(), "");
  EXPECT_TRUE(bulk->WaitIdle(0));
}

TEST_F(UsbTest, AbortGivesUpOnWithheldCancellationsWithoutLosingMemory) {
  const int dev = plugK70();
  CCyUSBDevice device(nullptr, _GUID{}, false);
  ASSERT_TRUE(device.Open(0));
  usbsim::setCancelDelay(dev, -1);
  CCyBulkEndPoint* bulk = device.BulkInEndPt;
  bulk->Reset();
  // Taken after Open, so that only the two bulk transfers below change the count.
  const int baseline = usbsim::liveTransfers();
  {
    // On the heap and in a scope of their own, so that buffers and events are really gone while
    // libusb still holds the transfers.
    auto a = std::make_unique<Reader>();
    auto b = std::make_unique<Reader>();
    ASSERT_NE(bulk->BeginDataXfer(a->buffer.data(), 512, &a->ov), nullptr);
    ASSERT_NE(bulk->BeginDataXfer(b->buffer.data(), 512, &b->ov), nullptr);
    bulk->Abort();
    // The owners free buffers and events at once.
  }
  EXPECT_EQ(usbconsole::TakeOutForTest(), "\nSleeps per cancel:\t100, size = 2");
  EXPECT_FALSE(bulk->WaitIdle(20));
  // A transfer may not be freed before its callback has run, so the two stay allocated after Abort
  // gives up.
  EXPECT_EQ(usbsim::liveTransfers(), baseline + 2);

  // The callbacks now arrive for readers that no longer exist. They are dropped with one message
  // each and the transfers are freed, bringing the count back to the baseline.
  usbsim::releaseCancellations(dev);
  EXPECT_TRUE(bulk->WaitIdle());
  EXPECT_EQ(usbconsole::TakeErrForTest(), "\nLOST A TRANSFER\n\nLOST A TRANSFER\n");
  EXPECT_EQ(usbsim::liveTransfers(), baseline);
  int len = 0;
  // 4096 is the context of an accepted read. The late completions were not queued, so there is
  // nothing to hand out and the null arguments do not matter.
  EXPECT_FALSE(bulk->FinishDataXfer(nullptr, len, nullptr, reinterpret_cast<unsigned char*>(4096), nullptr));
}

TEST_F(UsbTest, FailedSubmitsAndAllocationsEndTheWaitAtOnce) {
  const int dev = plugK70();
  CCyUSBDevice device(nullptr, _GUID{}, false);
  ASSERT_TRUE(device.Open(0));
  std::vector<unsigned char> packet(64, 9);
  int len = 64;

  // With no transfer there will be no callback, so the request has to be failed by hand, as status
  // 1, LIBUSB_TRANSFER_ERROR, or Read would keep waiting.
  usbsim::failNextAllocations(1);
  auto start = Clock::now();
  EXPECT_FALSE(device.ControlEndPt->Read(packet.data(), len));
  EXPECT_LT(MsSince(start), 500);
  EXPECT_EQ(usbconsole::TakeErrForTest(),
            "libusb_alloc_transfer: failed!CCyControlEndPoint::Read() libusb transfer error status 1\n");

  // Now the submit is what fails: LIBUSB_ERROR_NO_DEVICE, -4, reaches the endpoint as transfer
  // status 5.
  usbsim::unplug(dev);
  start = Clock::now();
  EXPECT_FALSE(device.ControlEndPt->Write(packet.data(), len));
  EXPECT_LT(MsSince(start), 500);
  EXPECT_EQ(usbconsole::TakeErrForTest(),
            "USBWorkerThread::CtrlWritRequest: libusb_submit_transfer returned: LIBUSB_ERROR_NO_DEVICE\n"
            "CCyControlEndPoint::Write() libusb transfer error status 5\n");

  Reader r;
  device.BulkInEndPt->Reset();
  // A refused submit still yields a context and signals the event. The caller follows its usual
  // path and sees the failure in FinishDataXfer.
  unsigned char* ctx = device.BulkInEndPt->BeginDataXfer(r.buffer.data(), 512, &r.ov);
  EXPECT_TRUE(r.event.PendEvent(500));
  EXPECT_EQ(usbconsole::TakeErrForTest(), "USBWorkerThread::BulkReadRequest: libusb_submit_transfer returned: -4\n");
  EXPECT_FALSE(device.BulkInEndPt->FinishDataXfer(r.buffer.data(), len, &r.ov, ctx, nullptr));
  EXPECT_EQ(usbconsole::TakeOutForTest(), "\nERROR:  FinishDataXfer, error code = 5");
  device.BulkInEndPt->Abort();
}

TEST_F(UsbTest, ReopenAndTeardownWithReadsPendingLeaveNothingBehind) {
  const int dev = plugK70();
  const int baseline = usbsim::liveTransfers();
  {
    CCyUSBDevice device(nullptr, _GUID{}, false);
    ASSERT_TRUE(device.Open(0));
    // Kept to compare after the reopen: Close and Open leave the endpoint and worker objects in
    // place, so pointers held by callers stay valid.
    CCyControlEndPoint* control = device.ControlEndPt;
    USBWorkerThread* worker = device.Worker();
    device.Close();
    EXPECT_EQ(usbsim::openHandles(), 0);
    EXPECT_EQ(device.ProductID, 0);
    // After Close requests fail at once instead of reaching a closed handle.
    std::vector<unsigned char> packet(64, 1);
    int len = 64;
    EXPECT_FALSE(device.ControlEndPt->Write(packet.data(), len));
    usbconsole::TakeErrForTest();

    ASSERT_TRUE(device.Open(0));
    EXPECT_EQ(device.ControlEndPt, control);
    EXPECT_EQ(device.Worker(), worker);
    EXPECT_TRUE(device.ControlEndPt->Write(packet.data(), len));
    EXPECT_EQ(usbsim::opens(dev), 2);

    // Declared after the device and therefore destroyed before it, so the device is torn down with
    // two reads in flight whose owners are already gone.
    Reader a, b;
    device.BulkInEndPt->Reset();
    ASSERT_NE(device.BulkInEndPt->BeginDataXfer(a.buffer.data(), 512, &a.ov), nullptr);
    ASSERT_NE(device.BulkInEndPt->BeginDataXfer(b.buffer.data(), 512, &b.ov), nullptr);
    EXPECT_EQ(usbsim::transfersInFlight(dev), 2);
  }
  EXPECT_EQ(usbsim::transfersInFlight(dev), 0);
  EXPECT_EQ(usbsim::liveTransfers(), baseline);
  EXPECT_EQ(usbsim::openHandles(), 0);
  EXPECT_EQ(usbsim::liveContexts(), 0);
}

// Needs no bus or fixture. The table is indexed by the negated code, so -4 looks up names[4],
// LIBUSB_ERROR_NO_DEVICE.
TEST(UsbWorker, RcToStringNamesTheErrorCodesOnly) {
  const char* names[] = {"LIBUSB_SUCCESS",          "LIBUSB_ERROR_IO",        "LIBUSB_ERROR_INVALID_PARAM",
                         "LIBUSB_ERROR_ACCESS",     "LIBUSB_ERROR_NO_DEVICE", "LIBUSB_ERROR_NOT_FOUND",
                         "LIBUSB_ERROR_BUSY",       "LIBUSB_ERROR_TIMEOUT",   "LIBUSB_ERROR_OVERFLOW",
                         "LIBUSB_ERROR_PIPE",       "LIBUSB_ERROR_INTERRUPTED", "LIBUSB_ERROR_NO_MEM",
                         "LIBUSB_ERROR_NOT_SUPPORTED"};
  for (int c = 0; c >= -12; --c) EXPECT_STREQ(USBWorkerThread::RcToString(c), names[-c]) << c;
  // -99 is LIBUSB_ERROR_OTHER, a real libusb code without a name here, so a caller that prints the
  // result has to allow for null.
  EXPECT_EQ(USBWorkerThread::RcToString(-99), nullptr);
  EXPECT_EQ(USBWorkerThread::RcToString(1), nullptr);
  EXPECT_EQ(USBWorkerThread::RcToString(-13), nullptr);
}

}  // namespace

}  // namespace READER_UNITY_ID
