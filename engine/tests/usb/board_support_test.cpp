// K70 and R70 board support on the sensor sim: start-up in its order, the refusals of a
// sensor that is not the board's, captures to the image server, key, shutdown and getters.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "testsupport/engine/simulated_sensor_time.h"
#include "testsupport/engine/stepped_clock.h"
#include "engine/tests/usb/bsp_fixture.h"
#include "engine/usb/VideoBSP.h"
#include "sim/quintor-sim/SimImageServer.h"
#include "sim/usb/fx2_boot_model.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

namespace {

using bsptest::Commands;
using bsptest::LedBytes;
using bsptest::OfCommand;
using bsptest::TwiWrites;
using Clock = std::chrono::steady_clock;

class QuietSysLog : public FWDL_8051::ISysLog {
 public:
  void Open(const char*, int, int) override {}
  void Write(int, const std::string&) override {}
};

class BspTest : public UsbTest {
 protected:
  void SetUp() override {
    UsbTest::SetUp();
    framekeys::SetRandomKeySourceForTest(nullptr);
    FWDL_8051::SetSysLogForTest(&sysLog);
  }
  void TearDown() override {
    if (stream) stream->stop();
    // The frame thread's wait then ends on the monotonic clock, so the board can stop it.
    clock.reset();
    instance.board = nullptr;
    board.reset();
    stream.reset();
    if (server) {
      instance.registry.Unsubscribe(server.get());
      server.reset();
    }
    FWDL_8051::SetSysLogForTest(nullptr);
    framekeys::SetRandomKeySourceForTest(nullptr);
    usbconsole::TakeErrForTest();
    usbconsole::TakeOutForTest();
    UsbTest::TearDown();
  }
  // A fresh sensor of the line with a DSM image (serial 12345, boresight word 24 = 0xFF
  // marks it unprogrammed on K70) and, on R70, the head record.
  void Plug(bool r70, bool withImager = true, int product = -1) {
    if (board) {
      instance.board = nullptr;
      board.reset();
    }
    if (device >= 0) usbsim::unplug(device);
    log().Clear();
    rig = std::make_unique<bsptest::SensorRig>(r70, withImager);
    usbsim::DsmImageSpec spec;
    spec.first = 0xFF;
    spec.productId = r70 ? usb_ids::kQuenbyProductId : usb_ids::kTellisProductId;
    spec.serial = 12345;
    rig->SetDsm(spec);
    if (r70) rig->SetHead(usbsim::HeadRecord(119, 22, 50));
    if (!r70) rig->imager->set(0x00, 0x1313);
    const uint16_t id = product >= 0 ? static_cast<uint16_t>(product)
                                     : (r70 ? usb_ids::kQuenbyProductId : usb_ids::kTellisProductId);
    device = usbsim::plug(usb_ids::kVendorId, id, rig->firmware);
  }
  void NewBoard(bool r70) {
    instance.board = nullptr;
    board.reset();
    if (r70) {
      board = std::make_unique<R70BSP>(&instance);
    } else {
      board = std::make_unique<K70BSP>(&instance);
    }
    instance.board = board.get();
  }
  bool Start(bool r70, Configuration* configuration = nullptr) {
    NewBoard(r70);
    return board->Initialize(configuration);
  }
  // Texts of the board support's own log lines, in order.
  std::vector<std::string> BoardLines() {
    std::vector<std::string> out;
    for (const auto& l : log().Lines()) out.push_back(l.text);
    return out;
  }
  // The image server and the frame stream, its LED code taken from the board's LEDs. The
  // board runs on the sensor's time from here on: a frame thread starved for two 200 ms
  // frame waits would otherwise end the stream on a loaded machine.
  void StartStream(bool r70) {
    server = std::make_unique<simserver::SimImageServer>(&instance.provider);
    ASSERT_TRUE(instance.registry.Subscribe(server.get(), ThreadType::ImageServer));
    server->StartThread();
    ASSERT_TRUE(server->WaitThreadStarted(5000));
    auto* thread = static_cast<VDMAThread*>(board->GetDMAThread());
    ASSERT_TRUE(testsupport::waitUntil([&] { return thread->ImageAcq() != nullptr; }, 5000));
    stream = std::make_unique<usbsim::FrameStream>(device, rig->firmware,
                                                   r70 ? usbsim::FrameStream::Line::R70 : usbsim::FrameStream::Line::K70,
                                                   r70 ? 416 : 400, r70 ? 528 : 624);
    auto firmware = rig->firmware;
    auto expander = rig->expander;
    if (r70) {
      stream->setLedSource([expander] { return usbsim::R70LedCode(expander->reg(1)); });
    } else {
      stream->setLedSource([firmware] { return usbsim::K70LedCode(firmware->ledRegister()); });
    }
    clock = std::make_unique<enginetest::SteppedClock>();
    simsensor::RunOnSensorTime(device, *stream);
    stream->setPeriodMs(2);
    stream->start();
  }
  // The frame whose plain picture the buffer holds from byte 18 on; false when none.
  bool DeliveredFrame(const std::vector<unsigned char>& buffer, usbsim::FrameStream::Frame& frame) {
    for (const auto& f : stream->sent()) {
      if (f.plain.empty() || f.plain.size() > buffer.size()) continue;
      if (std::memcmp(buffer.data() + 18, f.plain.data() + 18, f.plain.size() - 18) == 0) {
        frame = f;
        return true;
      }
    }
    return false;
  }
  boardtest::RecordingLogger& log() { return instance.provider.logger; }

  QuietSysLog sysLog;
  boardtest::FakeInstance instance;
  std::unique_ptr<bsptest::SensorRig> rig;
  std::unique_ptr<VideoBSP> board;
  std::unique_ptr<simserver::SimImageServer> server;
  std::unique_ptr<usbsim::FrameStream> stream;
  std::unique_ptr<enginetest::SteppedClock> clock;
  int device = -1;
};

// Whether `want` occur in `lines` in this order (other lines between them).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const auto& l : lines) {
    if (at < want.size() && l == want[at]) ++at;
  }
  return at == want.size();
}

TEST_F(BspTest, K70StartUpRunsItsStepsInOrder) {
  Plug(false);
  const auto t0 = Clock::now();
  ASSERT_TRUE(Start(false));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(18 * 30 + 100));
  EXPECT_TRUE(InOrder(BoardLines(), {"K70BSP::Initialize <START>", "Sensor ID: 0", "m_pEEPROM Initialized",
                                     "Sensor Serial Number: 12345", "DMA Thread Started", "K70BSP::Initialize <END>"}));
  EXPECT_EQ(board->USBIndex(), 0);

  const auto w = rig->firmware->writes();
  const auto cmds = Commands(w);
  ASSERT_GT(cmds.size(), 128u + 3 + 1 + 34 + 18 + 34);
  size_t i = 0;
  for (; i < 128; ++i) ASSERT_EQ(cmds[i], 0x20) << i;
  const int ports[3][2] = {{0x33, 0xFF}, {0x29, 0x03}, {0x27, 0x08}};
  for (const auto& p : ports) {
    EXPECT_EQ(cmds[i], p[0]);
    EXPECT_EQ(w[i++][7], p[1]);
  }
  EXPECT_EQ(cmds[i], 0x35);
  EXPECT_EQ(w[i++][10], 0x07);
  for (int k = 0; k < 34; ++k, ++i) ASSERT_EQ(cmds[i], 0x2E) << k;
  const int greeting[6] = {0x01, 0x03, 0x02, 0x00, 0x04, 0x07};
  for (int k = 0; k < 18; ++k, ++i) {
    ASSERT_EQ(cmds[i], 0x35) << k;
    EXPECT_EQ(w[i][10], greeting[k % 6]) << k;
  }
  // Then only the imager's requests, and last the EEPROM component's 34 reads.
  const size_t tail = cmds.size() - 34;
  for (size_t k = i; k < tail; ++k) ASSERT_TRUE(cmds[k] == 0x2B || cmds[k] == 0x2C) << k;
  for (size_t k = tail; k < cmds.size(); ++k) ASSERT_EQ(cmds[k], 0x2E) << k;

  // The imager: detected by its chip version, loaded, and set to the default boresight.
  const auto acc = rig->imager->accesses();
  ASSERT_FALSE(acc.empty());
  EXPECT_FALSE(acc[0].write);
  EXPECT_EQ(acc[0].address, 0xB9);
  EXPECT_EQ(acc[0].reg, 0x00);
  std::vector<std::pair<int, int>> writes;
  for (const auto& a : rig->imager->writes()) writes.emplace_back(a.reg, a.value);
  ASSERT_GE(writes.size(), 45u + 2 + 6 + 3 + 6);
  EXPECT_EQ(writes[3], std::make_pair(0x07, 0x0388));
  const std::vector<std::pair<int, int>> last(writes.end() - 9, writes.end());
  EXPECT_EQ(last[0], std::make_pair(0x35, 16));
  EXPECT_EQ(last[1], std::make_pair(0xBD, 800));
  EXPECT_EQ(last[2], std::make_pair(0xAF, 1));
  EXPECT_EQ(last[3], std::make_pair(0x02, 38));
  EXPECT_EQ(last[4], std::make_pair(0x01, 9));  // made odd
  EXPECT_EQ(board->GetDeviceType(), 1025u);
  EXPECT_NE(board->GetLED(), nullptr);
  EXPECT_NE(board->GetGPIO(), nullptr);
  EXPECT_NE(board->GetDMAThread(), nullptr);
  EXPECT_EQ(board->GetEEPROM()->GetDSMSettings()->DSM_Serial_Number, 12345u);
}

TEST_F(BspTest, K70CapturesReachTheImageServer) {
  Plug(false);
  ASSERT_TRUE(Start(false));
  StartStream(false);
  rig->firmware->clearWrites();
  rig->imager->clearAccesses();
  std::vector<unsigned char> buffer(400 * 624, 0);
  ASSERT_TRUE(board->GetCamera()->Acquire(buffer.data(), 3));
  const auto w = rig->firmware->writes();
  EXPECT_EQ(LedBytes(w).front(), 0x04);
  EXPECT_FALSE(OfCommand(w, 0x34).empty());  // the stream started with a key
  std::vector<std::pair<int, int>> writes;
  for (const auto& a : rig->imager->writes()) writes.emplace_back(a.reg, a.value);
  EXPECT_EQ(writes, (std::vector<std::pair<int, int>>{{0x35, 16}, {0xBD, 400}, {0xAF, 1}}));
  ASSERT_TRUE(server->WaitImageEvents(1, 5000));
  EXPECT_EQ(log().Count("HandleNewImageAvailable: Skipped Frame"), 3);
  EXPECT_EQ(log().Count("HandleNewImageAvailable: Image Accepted"), 1);
  usbsim::FrameStream::Frame frame;
  ASSERT_TRUE(DeliveredFrame(buffer, frame));
  EXPECT_EQ(frame.led, 1);  // presence detection

  // A snapshot lights state 1 and takes the third frame lit so once it has asked for it.
  // Frames are further apart, so that none usually falls between the light and the request;
  // on a starved machine some may, and those lit before SnapShot returned are all such a
  // frame can be.
  stream->setPeriodMs(20);
  rig->firmware->clearWrites();
  auto litUpTo = [&](uint32_t last) {
    int n = 0;
    for (const auto& f : stream->sent()) n += !f.plain.empty() && f.led == 2 && f.number <= last ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(board->GetCamera()->SnapShot(buffer.data()));
  const int litBeforeTheRequestReturned = litUpTo(UINT32_MAX);
  EXPECT_EQ(LedBytes(rig->firmware->writes()), std::vector<int>{0x01});
  ASSERT_TRUE(server->WaitImageEvents(2, 5000));
  ASSERT_TRUE(DeliveredFrame(buffer, frame));
  EXPECT_EQ(frame.led, 2);
  const int lit = litUpTo(frame.number);
  EXPECT_GE(lit, 3);
  EXPECT_LE(lit, 3 + litBeforeTheRequestReturned);
}

TEST_F(BspTest, R70CapturesReachTheImageServer) {
  Plug(true);
  ASSERT_TRUE(Start(true));
  StartStream(true);
  std::vector<unsigned char> buffer(416 * 528, 0);
  ASSERT_TRUE(board->GetCamera()->Acquire(buffer.data(), 2));
  ASSERT_TRUE(server->WaitImageEvents(1, 5000));
  usbsim::FrameStream::Frame frame;
  ASSERT_TRUE(DeliveredFrame(buffer, frame));
  EXPECT_EQ(frame.led, 1);
  stream->setPeriodMs(20);
  ASSERT_TRUE(board->GetCamera()->SnapShot(buffer.data()));
  ASSERT_TRUE(server->WaitImageEvents(2, 5000));
  ASSERT_TRUE(DeliveredFrame(buffer, frame));
  EXPECT_EQ(frame.led, 2);
  int lit = 0;
  for (const auto& f : stream->sent()) lit += !f.plain.empty() && f.led == 2 && f.number <= frame.number ? 1 : 0;
  EXPECT_EQ(lit, 2);
}

TEST_F(BspTest, K70RefusesASensorThatIsNotItsOwn) {
  // A controller still in boot mode: nothing opens and nothing is loaded.
  const uint16_t boot = usb_ids::kTellisProductId - 1;
  rig = std::make_unique<bsptest::SensorRig>(false);
  rig->imager->set(0x00, 0x1311);
  usbsim::DsmImageSpec spec;
  spec.productId = usb_ids::kTellisProductId;
  spec.boresightFirst = 40;  // a programmed sensor's own window offset
  spec.boresightSecond = 11;
  rig->SetDsm(spec);
  usbsim::Fx2BootModel::Options o;
  o.runModel = rig->firmware;
  o.reenumerateDelayMs = 20;
  auto fx2 = std::make_shared<usbsim::Fx2BootModel>(usb_ids::kVendorId, boot, o);
  fx2->plug();
  EXPECT_FALSE(Start(false));
  EXPECT_EQ(log().Count("K70BSP::Open -- Could not open handle!"), 1);
  EXPECT_EQ(log().Count("Error Unable to Open USB device"), 1);
  EXPECT_TRUE(fx2->requests().empty());
  // The board offers the download; a new board then opens the running sensor.
  testsupport::TempDir dir;
  {
    std::ofstream hex(dir.file("fw.hex"));
    hex << ":0400000002000000FA\n:00000001FF\n";
  }
  {
    // The download's pauses run on the engine's clock, here stepped through them.
    enginetest::SteppedClock clock;
    EXPECT_TRUE(clock.StepDuring(100, [&] {
      return static_cast<K70BSP&>(*board).DownloadHex(dir.file("fw.hex").c_str(), usb_ids::kVendorId, boot);
    }));
  }
  EXPECT_FALSE(fx2->requests().empty());
  ASSERT_TRUE(testsupport::waitUntil([&] { return fx2->runDevice() >= 0 && usbsim::present(fx2->runDevice()); }, 5000));
  device = fx2->runDevice();
  EXPECT_TRUE(Start(false));
  EXPECT_EQ(rig->imager->reg(0x02), 40);
  EXPECT_EQ(rig->imager->reg(0x01), 11);

  // The other line's sensor.
  Plug(false, true, usb_ids::kQuenbyProductId);
  EXPECT_FALSE(Start(false));
  EXPECT_EQ(log().Count("K70BSP::Open -- Wrong VID or PID!"), 1);
  EXPECT_EQ(log().Count("Error Unable to Open USB device"), 1);

  // The configuration's USB index names the sensor.
  Plug(false);
  bsptest::IndexConfiguration second("2");
  EXPECT_TRUE(Start(false, &second));
  EXPECT_EQ(board->USBIndex(), 2);
  EXPECT_EQ(log().Count("Sensor ID: 2"), 1);
}

TEST_F(BspTest, R70StartUpRunsItsStepsInOrder) {
  Plug(true);
  ASSERT_TRUE(Start(true));
  EXPECT_TRUE(InOrder(BoardLines(), {"R70BSP::Initialize <START>", "Sensor ID: 0", "m_pEEPROM Initialized",
                                     "Sensor Serial Number: 12345", "DMA Thread Started", "R70BSP::Initialize <END>"}));
  const auto w = rig->firmware->writes();
  const auto cmds = Commands(w);
  for (size_t i = 0; i < 128; ++i) ASSERT_EQ(cmds[i], 0x20) << i;
  EXPECT_EQ(cmds[128], 0x33);
  EXPECT_EQ(w[128][7], 0x7F);
  EXPECT_EQ(cmds[129], 0x27);
  EXPECT_EQ(w[129][7], 0xC2);
  std::vector<std::pair<int, int>> expander = {{0, 0x01}, {1, 0x80}, {2, 0x00}, {3, 0x00}};
  for (int b = 1; b <= 7; ++b) expander.emplace_back(2, 1 << b);
  for (int k = 0; k < 3; ++k) {
    for (int v : {0x89, 0x8A, 0x9C, 0x88}) expander.emplace_back(1, v);
  }
  EXPECT_EQ(TwiWrites(w, 0x70), expander);
  EXPECT_EQ(rig->expander->reads(), std::vector<uint8_t>(7, 2));
  EXPECT_EQ(rig->head->readCount(), 2 * 72);  // the board's check, then the EEPROM component's
  EXPECT_EQ(OfCommand(w, 0x2E).size(), 34u);

  // The imager: reset, loaded at least 250 ms later, boresight from the head record.
  const auto acc = rig->imager->accesses();
  std::vector<std::pair<int, int>> writes;
  Clock::time_point reset{}, load{};
  for (const auto& a : acc) {
    if (!a.write) continue;
    if (writes.empty()) reset = a.at;
    if (writes.size() == 1) load = a.at;
    writes.emplace_back(a.reg, a.value);
  }
  ASSERT_GE(writes.size(), 1u + 18 + 2 + 5 + 2);
  EXPECT_EQ(writes[0], std::make_pair(0x12, 0x80));
  EXPECT_GE(load - reset, std::chrono::milliseconds(250));
  EXPECT_EQ(writes[19], std::make_pair(0x1A, 207));
  EXPECT_EQ(writes[20], std::make_pair(0x18, 132));
  EXPECT_EQ(writes[writes.size() - 2], std::make_pair(0x19, 22));
  EXPECT_EQ(writes.back(), std::make_pair(0x17, 50));
  auto& r70 = static_cast<R70BSP&>(*board);
  EXPECT_EQ(r70.Get_Serial(), 12345u);
  EXPECT_EQ(r70.GetVendorID(), usb_ids::kVendorId);
  EXPECT_EQ(r70.GetProductID(), usb_ids::kQuenbyProductId);
  EXPECT_EQ(board->GetDeviceType(), 1024u);
}

TEST_F(BspTest, R70FailuresLogTheirStep) {
  struct Case {
    const char* name;
    void (*setup)(bsptest::SensorRig&);
    bool imager;
    bool result;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"expander bit 3", [](bsptest::SensorRig& r) { r.expander->misread(2, 0x08, 0x04); }, true, false,
       {"R70BSP::Open -- loopback test (ittration 3) Failed!", "Error Invalid Product ID detected"}},
      {"no imager", [](bsptest::SensorRig&) {}, false, true,
       {"R70Camera::Camera_Detect: TWI Read PID failed!", "R70BSP::Open -- Camera Detect returned false!"}},
      {"imager version", [](bsptest::SensorRig& r) { r.imager->set(0x0B, 0x22); }, true, true,
       {"R70Camera::Camera_Detect: PID or Ver not correct!"}},
      {"silent head", [](bsptest::SensorRig& r) { r.firmware->attachTWI(0xA0, nullptr); }, true, false,
       {"R70BSP::Open -- Sensor Head EEPROM Read failed!", "Error Invalid Product ID detected"}},
      {"head fails its second read", [](bsptest::SensorRig& r) { r.head->failAt(73); }, true, false,
       {"R70EEPROM::Get_Cal -- Error reading SH EEPROM", "R70EEPROM::Init -- Error reading calibration",
        "Error Initializing EEPROM Communication"}},
      {"K70 product in the EEPROM",
       [](bsptest::SensorRig& r) {
         usbsim::DsmImageSpec s;
         s.productId = usb_ids::kTellisProductId;
         r.SetDsm(s);
       },
       true, false,
       {"R70EEPROM::Init -- Error! Invalid Product ID: " + std::to_string(usb_ids::kTellisProductId)}},
      {"imager id 118", [](bsptest::SensorRig& r) { r.SetHead(usbsim::HeadRecord(118, 22, 50)); }, true, false,
       {"R70EEPROM::Init -- Error! Invalid Imager ID: 118"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plug(true, c.imager);
    c.setup(*rig);
    EXPECT_EQ(Start(true), c.result);
    for (const auto& text : c.logs) EXPECT_EQ(log().Count(text), 1) << text;
    if (!c.imager) {
      for (const auto& l : log().Lines()) {
        if (l.text == "R70BSP::Open -- Camera Detect returned false!") {
          EXPECT_EQ(l.level, QNLoggerWarning);
        }
      }
    }
  }
}

TEST_F(BspTest, KeyShutdownAndGetters) {
  // Before Initialize nothing is there; the factory makes each line's board.
  for (short type : {1024, 1025}) {
    std::unique_ptr<IBSP> bsp(IBSP::InitInstance(&instance, type));
    ASSERT_NE(bsp, nullptr);
    EXPECT_EQ(bsp->GetDeviceType(), static_cast<uint32_t>(type));
    EXPECT_EQ(bsp->GetCamera(), nullptr);
    EXPECT_EQ(bsp->GetLED(), nullptr);
    EXPECT_EQ(bsp->GetEEPROM(), nullptr);
    EXPECT_EQ(bsp->GetGPIO(), nullptr);
    EXPECT_EQ(bsp->GetVEND(), nullptr);
    EXPECT_EQ(bsp->GetDMAThread(), nullptr);
    EXPECT_EQ(bsp->GetDeviceHandle(), nullptr);
    EXPECT_TRUE(bsp->Shutdown());  // no thread: nothing to wait for
    unsigned short vid = 7, pid = 8;
    EXPECT_EQ(bsp->GetConnectedDeviceInfo(vid, pid), type == 1025 ? -1 : 0);
    EXPECT_EQ(vid, 7);
    EXPECT_EQ(pid, 8);
    EXPECT_FALSE(bsp->Reboot());
    EXPECT_FALSE(bsp->Acquire(0));
    EXPECT_EQ(bsp->Get_Revision(), 0u);
    unsigned a = 1, b = 2;
    EXPECT_FALSE(bsp->Read_Clocks(&a, &b));
    EXPECT_EQ(a + b, 3u);
  }
  for (short type : {1026, 1027, 1028, 0}) EXPECT_EQ(IBSP::InitInstance(&instance, type), nullptr);

  Plug(false);
  ASSERT_TRUE(Start(false));
  ASSERT_TRUE(board->SendKey(0x1234));
  EXPECT_EQ(board->StreamKey(), 0x1234);
  EXPECT_EQ(rig->firmware->streamKey(), 0x1234);
  rig->firmware->setFault(usbsim::SensorFirmwareModel::Fault::Stall, 0, 1);
  EXPECT_FALSE(board->SendKey(0x5678));
  rig->firmware->setFault(usbsim::SensorFirmwareModel::Fault::None);
  EXPECT_EQ(board->StreamKey(), 0x1234);

  EXPECT_TRUE(board->Shutdown());
  EXPECT_TRUE(board->GetDMAThread()->IsCompleted());
  const auto t0 = Clock::now();
  EXPECT_TRUE(board->Shutdown());
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_NE(board->GetDMAThread(), nullptr);  // the thread object stays

  // A second start builds everything anew (the first one's parts freed) and runs.
  log().Clear();
  ASSERT_TRUE(board->Initialize(nullptr));
  EXPECT_EQ(log().Count("DMA Thread Started"), 1);
  EXPECT_FALSE(board->GetDMAThread()->IsCompleted());
  EXPECT_TRUE(board->GetCamera()->Camera_Detect());
}

}  // namespace

}  // namespace READER_UNITY_ID
