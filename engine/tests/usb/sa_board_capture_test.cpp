// SA boards from the stream factory on the simulated SA sensors: a capture end to end with
// the instance's EEPROM and revision, each outcome's capture status, the busy answers while
// a phase runs, the one-transfer stream, the timers, release, and status polls racing a
// capture and its cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/usb_ids.h"
#include "engine/tests/usb/board_fixture.h"
#include "engine/tests/usb/sa_example_tables.h"
#include "engine/usb/StreamBSP.h"
#include "sim/usb/sa_firmware.h"
#include "sim/usb/sa_stream.h"
#include "testsupport/engine/stepped_clock.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using usbsim::SAFirmwareModel;

using satables::LineTable;

// Records what a capture reports; ends presence detection once steps 0..presenceLast came,
// and can hold the controller thread inside one event until released.
class Recorder : public ISIACallback {
 public:
  // Takes ownership of the frame, so the index is read before the delete. The return value is what
  // ends presence detection: true once every step up to presenceLast has been seen, and false for
  // good when presenceLast is negative.
  bool cbImageReadySink(IImage* frame, void*) override {
    std::lock_guard<std::mutex> lk(m_Lock);
    m_Steps.insert(frame->GetAcqIndex());
    ++frames;
    texts.push_back("frame " + std::to_string(frame->GetAcqIndex()));
    delete frame;
    if (presenceLast < 0) return false;
    // Steps are kept as a set, so repeats do not count. With presenceLast 3, frames 0, 1, 1, 2 go
    // on and the first frame 3 ends it.
    for (int s = 0; s <= presenceLast; ++s)
      if (m_Steps.count(static_cast<uint8_t>(s)) == 0) return false;
    return true;
  }
  bool cbEventOccured(unsigned short event, void*) override {
    std::unique_lock<std::mutex> lk(m_Lock);
    events.push_back(event);
    if (event == hold) {
      held = true;
      m_Wake.notify_all();
      // The wait gives up the lock, so the test can read events and status while the controller
      // thread is parked here. Ten seconds bounds the hold, so a test that never releases cannot
      // hang the capture for good.
      m_Wake.wait_for(lk, std::chrono::seconds(10), [&] { return !held; });
    }
    // Events 17 and 19 mark the start of a phase and any other counts as an end. Counting comes
    // after the hold, so Ended() stays 0 while a closing event is held.
    if (event != 17 && event != 19) ++ended;
    return true;
  }
  // Texts and frame marks share one list, which lets a test compare the order of messages and
  // images.
  void SendDebugString(std::string text, int) override {
    std::lock_guard<std::mutex> lk(m_Lock);
    texts.push_back(text);
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lk(m_Lock);
    return m_Wake.wait_for(lk, std::chrono::seconds(10), [&] { return held; });
  }
  // Clearing hold as well lets a later event with the same number pass.
  void Release() {
    std::lock_guard<std::mutex> lk(m_Lock);
    held = false;
    hold = 0;
    m_Wake.notify_all();
  }
  // Returns a copy, since the controller thread may append as soon as the lock is released.
  std::vector<unsigned short> Events() {
    std::lock_guard<std::mutex> lk(m_Lock);
    return events;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lk(m_Lock);
    return texts;
  }
  int Frames() {
    std::lock_guard<std::mutex> lk(m_Lock);
    return frames;
  }
  int Ended() {
    std::lock_guard<std::mutex> lk(m_Lock);
    return ended;
  }

  // Both settings are read on the controller thread, so set them before Capture. The default of 3
  // suits the R50 table; the K70 SA test uses 1.
  int presenceLast = 3;
  unsigned short hold = 0;

 private:
  std::mutex m_Lock;
  std::condition_variable m_Wake;
  std::set<uint8_t> m_Steps;
  std::vector<unsigned short> events;
  std::vector<std::string> texts;
  int frames = 0;
  int ended = 0;
  bool held = false;
};

// Fixture that plugs a simulated SA sensor with its stream and owns the board the factory returns.
// Plug must come before Open, since it makes the device and also picks the line whose number Open
// asks for.
class SABoardCapture : public UsbTest {
 protected:
  void Plug(bool k70) {
    m_K70 = k70;
    m_Sim = std::make_shared<SAFirmwareModel>(k70 ? SAFirmwareModel::Line::K70SA : SAFirmwareModel::Line::R50);
    // The three register devices are attached before the sensor is plugged, so they answer from
    // the first moment the device can be found.
    m_Sim->base().attachTWI(0x42, std::make_shared<usbsim::RegisterDevice>());
    m_Sim->base().attachI2C(0xB8, std::make_shared<usbsim::RegisterDevice>());
    m_Sim->base().attachI2C(0x72, std::make_shared<usbsim::RegisterDevice>());
    m_Id = usbsim::plug(usb_ids::kVendorId, usb_ids::kSAControllerProductId, m_Sim);
    m_Stream.reset(new usbsim::SAStream(m_Id, m_Sim));
  }
  bool Open() {
    // 1031 asks the factory for the K70 SA and 1028 for the R50; a null board means it could not
    // be opened.
    m_Board = IStreamBSP::InitInstance(&m_Instance, m_K70 ? 1031 : 1028);
    return m_Board != nullptr;
  }
  void TearDown() override {
    // Releases the board while stream and bus still exist, also when an assert left the test
    // early. A test that releases the board itself must null m_Board, or it would be released
    // twice here.
    if (m_Board != nullptr) IStreamBSP::Release(m_Board);
    m_Board = nullptr;
    m_Stream.reset();
    UsbTest::TearDown();
  }
  // Runs a capture to its last event; the capture status after it.
  uint32_t Run(Recorder& cb) {
    // 0xFFFF stands for a refused start and 0xFFFE for a timeout, so neither can be mistaken for a
    // board status.
    if (m_Board->Capture(&cb) != 0) return 0xFFFF;
    // The closing event is counted inside the callback, when the controller may not have finished.
    // Waiting for the stack as well makes sure the capture is over before its status is read.
    if (!testsupport::waitUntil([&] { return cb.Ended() >= 1 && m_Board->GetSIAStack() != nullptr; }, 10000))
      return 0xFFFE;
    return m_Board->GetCaptureStatus();
  }
  int LastStart() { return m_Sim->starts().empty() ? -1 : m_Sim->starts().back(); }

  boardtest::FakeInstance m_Instance;
  bool m_K70 = false;
  std::shared_ptr<SAFirmwareModel> m_Sim;
  int m_Id = -1;
  std::unique_ptr<usbsim::SAStream> m_Stream;
  IStreamBSP* m_Board = nullptr;
};

TEST_F(SABoardCapture, R50FromTheFactoryCapturesAndReleaseClosesTheDevice) {
  Plug(false);
  const uint32_t serial = 0x01020304;
  // Stored low byte first: 04 03 02 01 reads as 0x01020304, and 9, 0, 0x30, 0 as the two settings
  // 9 and 0x30. Both are set before Open so that the board finds them when it starts.
  m_Sim->base().setEEPROM(8, {0x04, 0x03, 0x02, 0x01});
  m_Sim->base().setEEPROM(304, {9, 0, 0x30, 0});
  ASSERT_TRUE(Open());
  EXPECT_EQ(m_Board->GetSensorInstance(), &m_Instance);
  // What the sensor instance reads at start-up.
  EXPECT_EQ(m_Board->GetEEPROM()->Serial_Number, serial);
  EXPECT_EQ(m_Board->GetEEPROM()->Device_Settings[kSABoresightFirst], 9);
  EXPECT_EQ(m_Board->GetEEPROM()->Device_Settings[kSABoresightSecond], 0x30);
  EXPECT_EQ(m_Board->GetRevision(), 1234u);

  ASSERT_EQ(m_Board->SetAcqTable(LineTable(false)), 0u);
  Recorder cb;
  EXPECT_EQ(Run(cb), 11u);
  // A good capture reports presence detection, acquisition and success, and leaves status 11.
  EXPECT_EQ(cb.Events(), (std::vector<unsigned short>{17, 19, 20}));
  const std::vector<std::string> t = cb.Texts();
  // Gives a text's position, or the list's length if it never came, so a missing text fails as the
  // left side of a comparison.
  auto at = [&](const std::string& s) { return std::find(t.begin(), t.end(), s) - t.begin(); };
  for (const char* frame : {"frame 0", "frame 1", "frame 2", "frame 3"}) {
    EXPECT_LT(at("Before PD..."), at(frame)) << frame;
    EXPECT_LT(at(frame), at("After PD...")) << frame;
  }
  EXPECT_LT(at("After PD..."), at("Acq is done - at last AcqStep"));
  EXPECT_LT(at("Acq is done - at last AcqStep"), at("ACQ SUCCESS:   Setting Ctrl State to Done."));
  EXPECT_EQ(LastStart(), 5);  // no stop after a reconciled capture
  IImage* f5 = m_Board->GetSIAStack()->Get_Acq_Frame(5);
  ASSERT_NE(f5, nullptr);
  const std::vector<uint8_t> plain = m_Stream->plainImage(5, f5->GetFrameNo());
  // The first 40 bytes, the header, are left out; what is compared is the image content after
  // them.
  EXPECT_EQ(0, std::memcmp(f5->GetImage() + 40, plain.data() + 40, plain.size() - 40));

  const int handles = usbsim::openHandles();
  ASSERT_GT(handles, 0);
  EXPECT_TRUE(IStreamBSP::Release(m_Board));
  m_Board = nullptr;
  // Exactly one handle goes, the one the board held.
  EXPECT_EQ(usbsim::openHandles(), handles - 1);
}

// Nothing is plugged here, so both product numbers must yield null.
TEST_F(SABoardCapture, FactoryWithoutASensorGivesNull) {
  EXPECT_EQ(IStreamBSP::InitInstance(&m_Instance, 1028), nullptr);
  EXPECT_EQ(IStreamBSP::InitInstance(&m_Instance, 1031), nullptr);
}

// The blocks share one board and run in order, which also shows that each failure leaves it able
// to capture again. The first block needs a board without a table, so it must stay ahead of
// SetAcqTable.
TEST_F(SABoardCapture, R50OutcomeStatuses) {
  Plug(false);
  ASSERT_TRUE(Open());
  {
    SCOPED_TRACE("no table");
    Recorder cb;
    EXPECT_EQ(Run(cb), 14u);
    // Without a table the capture still starts and reports event 17 before it fails.
    EXPECT_EQ(cb.Events(), (std::vector<unsigned short>{17, 31}));
  }
  ASSERT_EQ(m_Board->SetAcqTable(LineTable(false)), 0u);
  {
    SCOPED_TRACE("cancel in presence detection");
    Recorder cb;
    cb.presenceLast = -1;
    ASSERT_EQ(m_Board->Capture(&cb), 0u);
    // Two frames show that the stream is running, so the cancel meets presence detection under way
    // and not a capture still starting.
    ASSERT_TRUE(testsupport::waitUntil([&] { return cb.Frames() >= 2; }, 5000));
    EXPECT_EQ(m_Board->CancelCapture(), 0u);
    ASSERT_TRUE(testsupport::waitUntil([&] { return cb.Ended() >= 1; }, 5000));
    EXPECT_EQ(m_Board->GetCaptureStatus(), 12u);
    EXPECT_EQ(cb.Events().back(), 18);
    // 8 is the stop command; a successful capture leaves the last acquisition start here.
    EXPECT_EQ(LastStart(), 8);
  }
  {
    SCOPED_TRACE("the next capture after a cancel");
    Recorder cb;
    EXPECT_EQ(Run(cb), 11u);
  }
  {
    SCOPED_TRACE("missing step 6");
    // Neither this nor the foreign step below is switched off again, yet the last block captures
    // with 11, so both settings are used up by the time it runs.
    m_Stream->setDropStep(6);
    Recorder cb;
    EXPECT_EQ(Run(cb), 14u);
    EXPECT_EQ(cb.Events().back(), 31);
    EXPECT_EQ(LastStart(), 8);
  }
  {
    SCOPED_TRACE("a foreign step in place of step 7");
    m_Stream->setForeignStep(7);
    Recorder cb;
    // A frame with a wrong step number counts the same as a missing one: status 14 and event 31.
    EXPECT_EQ(Run(cb), 14u);
    EXPECT_EQ(cb.Events().back(), 31);
  }
  {
    SCOPED_TRACE("transfer error after the flush");
    Recorder cb;
    cb.presenceLast = -1;
    ASSERT_EQ(m_Board->Capture(&cb), 0u);
    // One frame must have arrived first, so that the error strikes the running stream and not the
    // flush before it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return cb.Frames() >= 1; }, 5000));
    m_Stream->failNextImage();
    ASSERT_TRUE(testsupport::waitUntil([&] { return cb.Ended() >= 1; }, 5000));
    EXPECT_EQ(m_Board->GetCaptureStatus(), 14u);
    EXPECT_EQ(cb.Events().back(), 31);
    const std::vector<std::string> t = cb.Texts();
    EXPECT_NE(std::find(t.begin(), t.end(), "ERROR:\tFinishXfer failed."), t.end());
  }
  {
    SCOPED_TRACE("stall after the flush");
    Recorder cb;
    cb.presenceLast = -1;
    ASSERT_EQ(m_Board->Capture(&cb), 0u);
    ASSERT_TRUE(testsupport::waitUntil([&] { return cb.Frames() >= 1; }, 5000));
    m_Stream->setStalled(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return cb.Ended() >= 1; }, 5000));
    // A stall has its own result, status 15 with event 30, apart from the 14 and 31 of a transfer
    // error.
    EXPECT_EQ(m_Board->GetCaptureStatus(), 15u);
    EXPECT_EQ(cb.Events().back(), 30);
    // Unlike the planted faults above, a stall lasts until it is lifted; the next block depends on
    // this.
    m_Stream->setStalled(false);
  }
  {
    SCOPED_TRACE("a capture after the stall");
    Recorder cb;
    EXPECT_EQ(Run(cb), 11u);
  }
}

TEST_F(SABoardCapture, CancelEndsOnlyOnceTheLastCallbackReturned) {
  Plug(false);
  ASSERT_TRUE(Open());
  ASSERT_EQ(m_Board->SetAcqTable(LineTable(false)), 0u);
  // Held in the cancel's own event 18 the controller is idle already, but its client may not
  // go yet: the cancel is not done until the callback has returned.
  Recorder cb;
  cb.presenceLast = -1;
  cb.hold = 18;
  ASSERT_EQ(m_Board->Capture(&cb), 0u);
  ASSERT_TRUE(testsupport::waitUntil([&] { return cb.Frames() >= 2; }, 5000));
  // The cancel runs on its own thread to keep this one free to release the callback it is held in.
  std::thread cancel([&] { m_Board->CancelCapture(); });
  ASSERT_TRUE(cb.WaitHeld());
  EXPECT_EQ(m_Board->GetCaptureStatus(), 12u);
  // A second cancel answers 6 while event 18 is still being delivered, although the status already
  // says 12.
  EXPECT_EQ(m_Board->CancelCapture(), 6u);
  cb.Release();
  cancel.join();
  // Polled, since the callback's return and the controller's finish come a little after Release; 0
  // then means nothing is left to cancel.
  EXPECT_TRUE(testsupport::waitUntil([&] { return m_Board->CancelCapture() == 0; }, 5000));
  EXPECT_EQ(cb.Events().back(), 18);
}

TEST_F(SABoardCapture, BusyAnswersInEachPhase) {
  Plug(false);
  ASSERT_TRUE(Open());
  ASSERT_EQ(m_Board->SetAcqTable(LineTable(false)), 0u);
  // Copied by value, because GetEEPROM points at the board's own data and a later comparison with
  // that would prove nothing.
  const EEPROM_Complete_Format_Type before = *m_Board->GetEEPROM();
  EEPROM_Complete_Format_Type changed = before;
  // The XOR guarantees a different serial, so an accepted write would show in the comparison.
  changed.Serial_Number ^= 0xA5A5A5A5u;
  struct Phase {
    unsigned short event;
    uint32_t status;
  };
  // Held in event 17 the controller is in presence detection, in event 19 acquiring.
  for (const Phase& p : {Phase{17, 9}, Phase{19, 8}}) {
    SCOPED_TRACE(p.event);
    Recorder cb;
    cb.hold = p.event;
    ASSERT_EQ(m_Board->Capture(&cb), 0u);
    ASSERT_TRUE(cb.WaitHeld());
    Recorder other;
    EXPECT_EQ(m_Board->GetCaptureStatus(), p.status);
    EXPECT_EQ(m_Board->QueryDeviceStatus(), p.status);
    // Most calls answer with the status of the phase, 9 or 8. The exceptions keep their own value
    // in both: 8 for the table, 10 for the EEPROM, 0 for the revision and null for the stack.
    EXPECT_EQ(m_Board->Capture(&other), p.status);
    EXPECT_EQ(m_Board->StreamVideo(&other, true), p.status);
    EXPECT_EQ(m_Board->SetAcqTable(LineTable(false)), 8u);
    EXPECT_EQ(m_Board->SetEEPROM(changed), 10u);
    EXPECT_EQ(0, std::memcmp(m_Board->GetEEPROM(), &before, sizeof before));
    EXPECT_EQ(m_Board->GetSIAStack(), nullptr);
    EXPECT_EQ(m_Board->SetLED(1), p.status);
    EXPECT_EQ(m_Board->GetRevision(), 0u);
    unsigned short vid = 0, pid = 0;
    EXPECT_EQ(m_Board->GetConnectedDeviceInfo(vid, pid), p.status);
    cb.Release();
    ASSERT_TRUE(testsupport::waitUntil([&] { return cb.Ended() >= 1 && m_Board->GetSIAStack() != nullptr; }, 10000));
    // The held capture still succeeds, so the refused calls did not disturb it, and the second
    // recorder never got an event.
    EXPECT_EQ(m_Board->GetCaptureStatus(), 11u);
    EXPECT_TRUE(other.Events().empty());
  }
}

TEST_F(SABoardCapture, OneTransferStreamReconcilesOnBothLines) {
  for (bool k70 : {false, true}) {
    SCOPED_TRACE(k70 ? "K70 SA" : "R50");
    // Clears the bus of the previous round's sensor, so the factory finds just the line under
    // test.
    usbsim::resetBus();
    Plug(k70);
    m_Stream->setOneTransfer(true);
    ASSERT_TRUE(Open());
    m_Board->SetDebugLevel(2);
    ASSERT_EQ(m_Board->SetAcqTable(LineTable(k70)), 0u);
    Recorder cb;
    // The lines differ in layout: the R50 detects on steps 0 to 3, acquires from step 5 and has a
    // 40-byte header; the K70 SA detects on 0 and 1, starts at 3 and has 41 bytes.
    cb.presenceLast = k70 ? 1 : 3;
    EXPECT_EQ(Run(cb), 11u);
    const int start = k70 ? 3 : 5;
    const size_t header = k70 ? 41 : 40;
    IImage* f = m_Board->GetSIAStack()->Get_Acq_Frame(start);
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> plain = m_Stream->plainImage(start, f->GetFrameNo());
    EXPECT_EQ(0, std::memcmp(f->GetImage() + header, plain.data() + header, plain.size() - header));
    // The images did come with their next header in the same transfer.
    const std::string combined = "RX(" + std::to_string(plain.size() + header) + ")";
    const std::vector<std::string> t = cb.Texts();
    EXPECT_TRUE(std::any_of(t.begin(), t.end(), [&](const std::string& s) {
      return s.find("XT( 3)") != std::string::npos && s.find(combined) != std::string::npos;
    }));
    // Released inside the loop, since the next round overwrites the board pointer and the stream.
    IStreamBSP::Release(m_Board);
    m_Board = nullptr;
    m_Stream.reset();
  }
}

TEST_F(SABoardCapture, K70SATimersRunOnTheInstanceClock) {
  Plug(true);
  ASSERT_TRUE(Open());
  EXPECT_EQ(m_Board->GetSensorInstance(), &m_Instance);
  // Stepped, so what the timers measure is the instance clock's step alone, however loaded
  // the machine.
  enginetest::SteppedClock clock;
  const uint32_t start = m_Board->Timer_Start();
  clock.Step(100);
  EXPECT_EQ(m_Board->Timer_Stop(start), 100u);
}

// Status polls from another thread while a capture runs and is cancelled (ThreadSanitizer).
TEST_F(SABoardCapture, StatusPollsRaceACaptureAndItsCancel) {
  Plug(false);
  ASSERT_TRUE(Open());
  ASSERT_EQ(m_Board->SetAcqTable(LineTable(false)), 0u);
  Recorder cb;
  cb.presenceLast = -1;
  // Shared by the poller and the test thread, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  // The poller starts once the capture runs: before it, the idle board hands out its stack.
  ASSERT_EQ(m_Board->Capture(&cb), 0u);
  std::thread poller([&] {
    while (!stop.load()) {
      const uint32_t s = m_Board->GetCaptureStatus();
      // Four statuses are acceptable, as the poller may look at any moment between the running
      // capture and the end of its cancel.
      EXPECT_TRUE(s == 9 || s == 8 || s == 10 || s == 12) << s;
      m_Board->QueryDeviceStatus();
      // The stack is handed out only once the capture is over (it does not start again).
      if (m_Board->GetSIAStack() != nullptr) {
        // Once the stack has been seen, presence detection must not be reported any more, since no
        // second capture is started.
        EXPECT_NE(m_Board->GetCaptureStatus(), 9u);
      }
      polls.fetch_add(1);
      std::this_thread::yield();
    }
  });
  // Waits for both frames and polls, so that the two threads have really overlapped before the
  // cancel.
  ASSERT_TRUE(testsupport::waitUntil([&] { return cb.Frames() >= 3 && polls.load() > 10; }, 5000));
  EXPECT_EQ(m_Board->CancelCapture(), 0u);
  ASSERT_TRUE(testsupport::waitUntil([&] { return cb.Ended() >= 1; }, 5000));
  // The poller is stopped after the closing event, so its polls cover the whole cancel.
  stop.store(true);
  poller.join();
  EXPECT_EQ(m_Board->GetCaptureStatus(), 12u);
}

// Releasing the board in the middle of a capture must cancel it, report that with event 18 and
// close the handle, even when the client would never end presence detection. The recorder has to
// outlive Release, which still calls it.
TEST_F(SABoardCapture, ReleaseDuringANeverEndingPresenceDetection) {
  Plug(true);
  ASSERT_TRUE(Open());
  ASSERT_EQ(m_Board->SetAcqTable(LineTable(true)), 0u);
  Recorder cb;
  cb.presenceLast = -1;  // never ends presence detection
  ASSERT_EQ(m_Board->Capture(&cb), 0u);
  ASSERT_TRUE(testsupport::waitUntil([&] { return cb.Frames() >= 2; }, 5000));
  const int handles = usbsim::openHandles();
  EXPECT_TRUE(IStreamBSP::Release(m_Board));
  m_Board = nullptr;
  EXPECT_EQ(usbsim::openHandles(), handles - 1);
  EXPECT_EQ(cb.Events().back(), 18);
}

}  // namespace

}  // namespace READER_UNITY_ID
