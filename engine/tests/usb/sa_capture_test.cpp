// SA controller thread on the simulated SA sensor: a capture's presence and acquisition
// phases, its outcomes (cancel, stall, no reconcile), streams, the flush and debug lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/usb_ids.h"
#include "engine/tests/usb/sa_example_tables.h"
#include "engine/tests/usb/usb_fixture.h"
#include "engine/usb/SAController.h"
#include "sim/usb/sa_firmware.h"
#include "sim/usb/sa_stream.h"
#include "testsupport/engine/stepped_clock.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using usbsim::SAFirmwareModel;

// Presence steps 0-3, control step 4, acquisition 5-7, last step 8.
AcqTable ExampleTable() { return satables::LineTable(false); }

class Callback : public ISIACallback {
 public:
  bool cbImageReadySink(IImage* frame, void*) override {
    std::lock_guard<std::mutex> lk(m_Lock);
    steps.insert(frame->GetAcqIndex());
    frames.fetch_add(1);
    delete frame;
    if (finishAfter < 0) return false;
    for (int s = 0; s <= finishAfter; ++s)
      if (!steps.count(static_cast<uint8_t>(s))) return false;
    return true;
  }
  bool cbEventOccured(unsigned short event, void* data) override {
    std::lock_guard<std::mutex> lk(m_Lock);
    events.push_back(event);
    // The request's last event comes after its idle state: the callback must outlive it.
    if (event != 17 && event != 19) ended.fetch_add(1);
    if (data != nullptr) texts.push_back(std::string("event:") + static_cast<const char*>(data));
    return true;
  }
  void SendDebugString(std::string text, int level) override {
    std::lock_guard<std::mutex> lk(m_Lock);
    texts.push_back(text);
    levels.push_back(level);
  }
  std::vector<unsigned short> Events() {
    std::lock_guard<std::mutex> lk(m_Lock);
    return events;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lk(m_Lock);
    return texts;
  }
  int LevelOf(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_Lock);
    for (size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == text) return levels[i];
    return -1;
  }
  bool Has(const std::string& text) {
    std::vector<std::string> t = Texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }

  int finishAfter = 3;  // ends presence detection once steps 0..3 came
  std::atomic<int> frames{0};
  std::atomic<int> ended{0};

 private:
  std::mutex m_Lock;
  std::set<uint8_t> steps;
  std::vector<unsigned short> events;
  std::vector<std::string> texts;
  std::vector<int> levels;
};

class SACaptureTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    m_Sim = std::make_shared<SAFirmwareModel>(SAFirmwareModel::Line::R50);
    m_Sim->base().attachTWI(0x42, std::make_shared<usbsim::RegisterDevice>());  // the camera
    m_Id = usbsim::plug(usb_ids::kVendorId, usb_ids::kSAControllerProductId, m_Sim);
    m_Stream.reset(new usbsim::SAStream(m_Id, m_Sim));
    m_Ctrl.reset(new BSPCypressCtrl(GetServiceProvider()));
    ASSERT_EQ(m_Ctrl->InitializeDevice(0), 0);
    ASSERT_EQ(m_Ctrl->GetCtrlState(), CS_IDLE);
    ASSERT_TRUE(m_Ctrl->UploadSATable(ExampleTable()));
  }
  void TearDown() override {
    if (m_Ctrl) {
      EXPECT_TRUE(m_Ctrl->CloseDevice());
    }
    m_Ctrl.reset();
    m_Stream.reset();
    UsbTest::TearDown();
  }
  // The request ended: idle, and its last event delivered.
  bool WaitEnd(Callback& cb, int n = 1) {
    return testsupport::waitUntil([&] { return m_Ctrl->IsSystemIdle() && cb.ended.load() >= n; }, 10000);
  }

  std::shared_ptr<SAFirmwareModel> m_Sim;
  int m_Id = -1;
  std::unique_ptr<usbsim::SAStream> m_Stream;
  std::unique_ptr<BSPCypressCtrl> m_Ctrl;
};

TEST_F(SACaptureTest, R50CaptureRunsPresenceThenAcquisition) {
  Callback cb;
  const size_t startsBefore = m_Sim->starts().size();
  ASSERT_TRUE(m_Ctrl->Capture(&cb));
  ASSERT_TRUE(WaitEnd(cb));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_DONE);
  EXPECT_EQ(cb.Events(), (std::vector<unsigned short>{17, 19, 20}));
  std::vector<std::string> t = cb.Texts();
  auto at = [&](const std::string& s) { return std::find(t.begin(), t.end(), s) - t.begin(); };
  EXPECT_LT(at("Before PD..."), at("After PD..."));
  EXPECT_LT(at("Client indicated capture is finished."), at("After PD..."));
  EXPECT_LT(at("After PD..."), at("Acq is done - at last AcqStep"));
  EXPECT_LT(at("Acq is done - at last AcqStep"), at("ACQ SUCCESS:   Setting Ctrl State to Done."));
  EXPECT_EQ(cb.LevelOf("Flush Transfers:  Begin."), 2);
  EXPECT_EQ(cb.LevelOf("Before PD..."), 0);
  // No stop after a reconciled capture: the last 0x73 is the acquisition's start.
  std::vector<int> starts = m_Sim->starts();
  ASSERT_GT(starts.size(), startsBefore);
  EXPECT_EQ(starts.back(), 5);

  // Frame 5 holds the sim's step-5 image after its header bytes.
  ISIATable& table = m_Ctrl->Table();
  IImage* f5 = table.Get_Acq_Frame(5);
  ASSERT_NE(f5, nullptr);
  const std::vector<uint8_t> plain = m_Stream->plainImage(5, f5->GetFrameNo());
  ASSERT_EQ(plain.size(), f5->GetImageSize());
  EXPECT_EQ(0, std::memcmp(f5->GetImage() + 40, plain.data() + 40, plain.size() - 40));
  EXPECT_EQ(f5->GetAcqIndex(), 5);

  // The next capture runs as well.
  Callback again;
  ASSERT_TRUE(m_Ctrl->Capture(&again));
  ASSERT_TRUE(WaitEnd(again));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_DONE);
}

TEST_F(SACaptureTest, CancelInPresenceEndsWithStopAndTheNextCaptureRuns) {
  Callback cb;
  cb.finishAfter = -1;  // never ends presence detection
  ASSERT_TRUE(m_Ctrl->Capture(&cb));
  ASSERT_TRUE(testsupport::waitUntil([&] { return cb.frames >= 2; }, 5000));
  m_Ctrl->CancelCapture();
  ASSERT_TRUE(WaitEnd(cb));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_USER_CANCELLED);
  EXPECT_EQ(cb.Events().back(), 18);
  EXPECT_EQ(m_Sim->starts().back(), 8);  // stopped at the last step
  EXPECT_TRUE(cb.Has("PD Indicated User Cancelled."));

  Callback next;
  ASSERT_TRUE(m_Ctrl->Capture(&next));
  ASSERT_TRUE(WaitEnd(next));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_DONE);
  // An idle cancel asks nothing.
  EXPECT_TRUE(m_Ctrl->CancelCapture());
  EXPECT_FALSE(m_Ctrl->IsCancelAcqRequested());
}

TEST_F(SACaptureTest, MissingStepFailsTheReconcile) {
  Callback cb;
  m_Stream->setDropStep(6);
  // The drop applies to the first step 6 sent, which is in the acquisition phase.
  ASSERT_TRUE(m_Ctrl->Capture(&cb));
  ASSERT_TRUE(WaitEnd(cb));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_XFER_ERROR);
  EXPECT_EQ(cb.Events().back(), 31);
  EXPECT_TRUE(cb.Has("ACQ ERROR:   Unable to reconcile frames."));
  EXPECT_EQ(m_Sim->starts().back(), 8);
}

TEST_F(SACaptureTest, StallAfterTheFlushTimesOut) {
  Callback cb;
  cb.finishAfter = -1;
  ASSERT_TRUE(m_Ctrl->Capture(&cb));
  ASSERT_TRUE(testsupport::waitUntil([&] { return cb.Has("Flush Transfers:  End."); }, 5000));
  m_Stream->setStalled(true);
  ASSERT_TRUE(WaitEnd(cb));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_TIMEOUT);
  EXPECT_EQ(cb.Events().back(), 30);
  EXPECT_EQ(cb.LevelOf("ERROR:\tPendEventHandle Timed Out."), 0);
}

TEST_F(SACaptureTest, StallInTheFlushFailsIt) {
  Callback cb;
  m_Stream->setStalled(true);
  ASSERT_TRUE(m_Ctrl->Capture(&cb));
  ASSERT_TRUE(WaitEnd(cb));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_TIMEOUT);
  EXPECT_EQ(cb.LevelOf("ERROR: PendEventHandle Timed Out"), 2);
  EXPECT_EQ(cb.LevelOf("ERROR:\tSystem cannot flush partial frames."), 2);
}

// The controller thread held with the first request it pops, before it takes it.
class SAHeldCaptureTest : public SACaptureTest {
 protected:
  void SetUp() override {
    SACaptureTest::SetUp();
    BSPCypressCtrl::SetTakeHookForTest([this](uint32_t) {
      std::unique_lock<std::mutex> lock(m_HoldLock);
      if (m_bHeldOnce) return;
      m_bHeldOnce = m_bHeld = true;
      m_Released.wait(lock, [this] { return !m_bHeld; });
    });
  }
  void TearDown() override {
    Release();
    SACaptureTest::TearDown();
    BSPCypressCtrl::SetTakeHookForTest(nullptr);
  }
  bool Held() {
    std::lock_guard<std::mutex> lock(m_HoldLock);
    return m_bHeld;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(m_HoldLock);
      m_bHeld = false;
    }
    m_Released.notify_all();
  }

  // Outlive the controller's thread, whatever a failed check leaves running.
  Callback late, next;

 private:
  std::mutex m_HoldLock;
  std::condition_variable m_Released;
  bool m_bHeld = false, m_bHeldOnce = false;
};

// The thread has popped the capture but not taken it when the capture's wait runs out: the
// capture was answered as failed, so it must not run once the thread goes on, and the next
// capture must not find the controller busy with it.
TEST_F(SAHeldCaptureTest, ACaptureWhoseWaitRanOutNeverRunsAndTheNextOneDoes) {
  {
    enginetest::SteppedClock clock;
    EXPECT_FALSE(clock.StepDuring(20, [&] { return m_Ctrl->Capture(&late); }, [&] { return Held(); }));
  }
  ASSERT_TRUE(Held());
  Release();
  ASSERT_TRUE(m_Ctrl->Capture(&next)) << "refused as busy with the capture answered as failed";
  ASSERT_TRUE(WaitEnd(next));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_DONE);
  EXPECT_EQ(next.Events(), (std::vector<unsigned short>{17, 19, 20}));
  EXPECT_TRUE(late.Events().empty());
  EXPECT_TRUE(late.Texts().empty());
  EXPECT_EQ(late.frames.load(), 0);
}

TEST_F(SACaptureTest, ScriptedFlushCountsAndAcquiresBeforeEveryWait) {
  m_Stream->setScripted(true);
  m_Ctrl->SetDebugLevel(2);
  Callback cb;
  ASSERT_TRUE(m_Ctrl->Stream(&cb));
  const size_t before = m_Sim->starts().size();
  // Image-bearing transfers third and sixth.
  const std::vector<uint8_t> hdr = m_Stream->header(0, 7);
  const std::vector<uint8_t> img = m_Stream->plainImage(0, 7);
  const bool image[] = {false, false, true, false, false, true};
  for (bool i : image) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return usbsim::pendingBulkReads(m_Id, 0x82) > 0; }, 5000));
    usbsim::sendBulk(m_Id, 0x82, i ? img : hdr);
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return cb.Has("SUCCESS:   5 frames flushed."); }, 5000));
  EXPECT_EQ(m_Sim->starts().size() - before, 6u);
  // The last step's header ends the stream, then the stop.
  usbsim::sendBulk(m_Id, 0x82, m_Stream->header(8, 8));
  ASSERT_TRUE(WaitEnd(cb));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_DONE);
  EXPECT_EQ(cb.Events(), (std::vector<unsigned short>{19, 20}));
  EXPECT_EQ(m_Sim->starts().back(), 8);
  EXPECT_TRUE(cb.Has("000007: AS( 0) LED(0x0001) XT( 1) RX(    40),[0x12 0x34 0x56 0x78]"));
}

TEST_F(SACaptureTest, AFailedStopAtTheStreamEndGivesEvent25First) {
  // The client finishes on the first frame; the stop after it is refused twice.
  struct Finishing : Callback {
    bool cbImageReadySink(IImage* frame, void* context) override {
      Callback::cbImageReadySink(frame, context);
      sim->base().setFault(usbsim::SensorFirmwareModel::Fault::Stall, 0, 2);
      return true;
    }
    std::shared_ptr<SAFirmwareModel> sim;
  } cb;
  cb.sim = m_Sim;
  ASSERT_TRUE(m_Ctrl->Stream(&cb));
  ASSERT_TRUE(WaitEnd(cb, 2));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_DONE);
  EXPECT_EQ(cb.Events(), (std::vector<unsigned short>{19, 25, 20}));
  EXPECT_TRUE(cb.Has("event:Stop Streaming failed."));
  EXPECT_EQ(cb.frames.load(), 1);
}

TEST_F(SACaptureTest, DebugLevelOneSendsNoTransferLines) {
  auto transferLines = [](Callback& cb, bool& inFlush) {
    int n = 0;
    bool flushing = false;
    inFlush = false;
    for (const std::string& t : cb.Texts()) {
      if (t == "Flush Transfers:  Begin.") flushing = true;
      if (t == "Flush Transfers:  End.") flushing = false;
      if (t.find(": AS(") != std::string::npos && t.find(" RX(") != std::string::npos) {
        ++n;
        inFlush |= flushing;
      }
    }
    return n;
  };
  bool inFlush = false;
  m_Ctrl->SetDebugLevel(1);
  Callback quiet;
  ASSERT_TRUE(m_Ctrl->Capture(&quiet));
  ASSERT_TRUE(WaitEnd(quiet));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_DONE);
  EXPECT_EQ(transferLines(quiet, inFlush), 0);

  m_Ctrl->SetDebugLevel(2);
  Callback verbose;
  ASSERT_TRUE(m_Ctrl->Capture(&verbose));
  ASSERT_TRUE(WaitEnd(verbose));
  EXPECT_GT(transferLines(verbose, inFlush), verbose.frames.load());
  EXPECT_TRUE(inFlush);  // the flush's transfers have their line too
}

TEST_F(SACaptureTest, TheCaptureRequestCarriesItsCallbackInTheDataWord) {
  // A capture message queued by hand: the thread reports to the callback in its data word.
  Callback cb;
  ThreadMessage* m = new ThreadMessage;
  m->type = BSPCypressCtrl::kMsgCapture;
  m->data = reinterpret_cast<uint64_t>(static_cast<ISIACallback*>(&cb));
  ASSERT_TRUE(m_Ctrl->QueueMessage(m));
  ASSERT_TRUE(WaitEnd(cb));
  EXPECT_EQ(cb.Events(), (std::vector<unsigned short>{17, 19, 20}));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_DONE);
}

TEST_F(SACaptureTest, CloseOpenDeviceOpensTheDeviceAnew) {
  const int opens = usbsim::opens(m_Id);
  ASSERT_TRUE(m_Ctrl->CloseOpenDevice());
  EXPECT_GT(usbsim::opens(m_Id), opens);
  ASSERT_NE(m_Ctrl->GetDevice(), nullptr);
  // The thread goes on with the new device.
  Callback cb;
  ASSERT_TRUE(m_Ctrl->Capture(&cb));
  ASSERT_TRUE(WaitEnd(cb));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_DONE);

  // Without a device: the old one closed, and false.
  const int handles = usbsim::openHandles();
  usbsim::unplug(m_Id);
  EXPECT_FALSE(m_Ctrl->CloseOpenDevice());
  EXPECT_EQ(m_Ctrl->GetDevice(), nullptr);
  EXPECT_EQ(usbsim::openHandles(), handles - 1);
}

TEST_F(SACaptureTest, ASecondUploadReplacesTheTable) {
  AcqTable shorter = ExampleTable();
  shorter.resize(7);  // presence 0-3, control 4, acquisition 5, last 6
  shorter.back().LEDState = kAcqLastStep;
  ASSERT_TRUE(m_Ctrl->UploadSATable(shorter));
  EXPECT_EQ(m_Sim->steps().size(), 7u);
  EXPECT_EQ(m_Ctrl->Table().GetNumberOfSteps(), 7u);
  EXPECT_EQ(m_Sim->starts().back(), 6);  // stopped at the new last step
  Callback cb;
  ASSERT_TRUE(m_Ctrl->Capture(&cb));
  ASSERT_TRUE(WaitEnd(cb));
  EXPECT_EQ(m_Ctrl->GetCtrlState(), CS_DONE);
}

}  // namespace

}  // namespace READER_UNITY_ID
