// SA streaming board support on the simulated SA sensors: opening with camera set-up and
// EEPROM boresight, status codes and busy answers, and the K70 SA camera operations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/usb_ids.h"
#include "engine/tests/usb/sa_example_tables.h"
#include "engine/tests/usb/usb_fixture.h"
#include "engine/usb/FrameKeys.h"
#include "engine/usb/StreamBSP.h"
#include "sim/usb/sa_firmware.h"
#include "sim/usb/sa_stream.h"
#include "testsupport/wait.h"

namespace READER_UNITY_ID {

namespace {

using usbsim::SAFirmwareModel;

// The sink owns the frames it is handed and deletes them. It ends presence detection by answering
// true once every step in the presence mask has come at least once; the order of steps and
// repeated frames don't matter.
class NullCallback : public ISIACallback {
 public:
  bool cbImageReadySink(IImage* frame, void*) override {
    // The index has to be read before the frame is deleted. Steps 0, 1, 2 and 3 set bits 1, 2, 4
    // and 8, which together make the default mask 0xF. The shift needs an index below 32.
    seen |= 1u << frame->GetAcqIndex();
    delete frame;
    return (seen & presence) == presence;
  }
  unsigned presence = 0xF;  // the presence steps that end presence detection
  bool cbEventOccured(unsigned short, void*) override { return true; }
  void SendDebugString(std::string, int) override {}
  unsigned seen = 0;
};

using satables::ExampleTable;

class SABoardTest : public UsbTest {
 protected:
  // One register device answers at both the TWI address 0x42 and the I2C address 0xB8, so either
  // line finds a camera. Call this before anything that uses m_Id or m_Sim; a test that wants its
  // own device at 0xB8 attaches it after this call and before it opens the board.
  void Plug(SAFirmwareModel::Line line, uint16_t product = usb_ids::kSAControllerProductId) {
    m_Sim = std::make_shared<SAFirmwareModel>(line);
    m_Imager = std::make_shared<usbsim::RegisterDevice>();
    m_Sim->base().attachTWI(0x42, m_Imager);
    m_Sim->base().attachI2C(0xB8, m_Imager);
    m_Sim->base().attachI2C(0x72, std::make_shared<usbsim::RegisterDevice>());
    m_Id = usbsim::plug(usb_ids::kVendorId, product, m_Sim);
  }
  // The board goes first, while the stream and the simulated sensor it talks to still exist.
  void TearDown() override {
    m_Board.reset();
    m_Stream.reset();
    UsbTest::TearDown();
  }
  // Every call walks the whole record history again and copies the payload of each control
  // transfer whose request byte is 0x70. Tests take the size of this list before an action and use
  // it as the offset of what the action sent.
  std::vector<std::vector<uint8_t>> Writes() {
    std::vector<std::vector<uint8_t>> w;
    for (const usbsim::Record& r : usbsim::records(m_Id))
      if (r.kind == usbsim::Record::Kind::Control && r.setup.size() > 1 && r.setup[1] == 0x70) w.push_back(r.data);
    return w;
  }
  // Register writes (command, device, register, value) in order.
  struct Reg {
    int command, device, reg, value;
    bool operator==(const Reg& o) const {
      return command == o.command && device == o.device && reg == o.reg && value == o.value;
    }
  };
  // The offset counts entries of Writes(), not of the returned list, because packets with other
  // commands are skipped. A 0x2B packet gives its value width in byte 9: for width 2 the value is
  // high byte first, so 0x03, 0x88 reads as 904.
  std::vector<Reg> Regs(size_t from = 0) {
    std::vector<Reg> out;
    std::vector<std::vector<uint8_t>> w = Writes();
    for (size_t i = from; i < w.size(); ++i) {
      const auto& p = w[i];
      if (p[1] == 0x2F) out.push_back({0x2F, p[2], p[3], p[7]});
      if (p[1] == 0x2B) out.push_back({0x2B, p[2], p[3], p[9] == 2 ? (p[7] << 8) | p[8] : p[7]});
    }
    return out;
  }
  // EEPROM words are stored low byte first, the reverse of the register values above. Opening a
  // board reads the image, so a word has to be set before the open that should see it.
  void SetWord(size_t at, uint16_t v) {
    m_Sim->base().setEEPROM(at, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }

  std::shared_ptr<SAFirmwareModel> m_Sim;
  std::shared_ptr<usbsim::RegisterDevice> m_Imager;
  int m_Id = -1;
  std::unique_ptr<usbsim::SAStream> m_Stream;
  std::unique_ptr<IStreamBSP> m_Board;
};

TEST(SABoardStatus, CaptureStatusOfEveryState) {
  // The position is the controller state and the value is the status expected for it. State 4
  // gives 9 and state 5 gives 8, the two answers the capture tests below treat as busy; state 6
  // gives 11, the one they take as success.
  const uint32_t status[] = {6, 1, 10, 10, 9, 8, 11, 12, 12, 11, 12, 3, 15, 14, 6, 6, 6};
  for (uint32_t s = 0; s < 17; ++s) EXPECT_EQ(saframes::CaptureStatusOf(s), status[s]) << s;
}

TEST_F(SABoardTest, R50OpensWithCameraSetUpAndEEPROMBoresight) {
  Plug(SAFirmwareModel::Line::R50);
  // Only this word is 0xFFFF while its partner at 306 holds a usable 0x30, so the test shows that
  // one unset word is enough to hold back both boresight registers.
  SetWord(304, 0xFFFF);
  SetWord(306, 0x30);
  m_Board.reset(IR50BSP::OpenDevice(GetServiceProvider(), nullptr));
  ASSERT_NE(m_Board, nullptr);
  std::vector<std::vector<uint8_t>> w = Writes();
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0][1], 0x33);
  EXPECT_EQ(w[0][7], 0x7F);
  EXPECT_EQ(w[1][1], 0x27);
  EXPECT_EQ(w[1][7], 0xC2);
  const std::vector<Reg> expected = {
      {0x2F, 0x42, 0x12, 0x80}, {0x2F, 0x42, 0x00, 0x70}, {0x2F, 0x42, 0x08, 0x01}, {0x2F, 0x42, 0x09, 0x00},
      {0x2F, 0x42, 0x10, 0xD0}, {0x2F, 0x42, 0x11, 0x00}, {0x2F, 0x42, 0x0D, 0x61}, {0x2F, 0x42, 0x12, 0x11},
      {0x2F, 0x42, 0x15, 0x00}, {0x2F, 0x42, 0x67, 0x03}, {0x2F, 0x42, 0x0E, 0x00}, {0x2F, 0x42, 0x4D, 0x50},
      {0x2F, 0x42, 0x24, 0x80}, {0x2F, 0x42, 0x25, 0x80}, {0x2F, 0x42, 0x26, 0xA6}, {0x2F, 0x42, 0x17, 0x26},
      {0x2F, 0x42, 0x19, 0x07}, {0x2F, 0x42, 0x13, 0xC0}};
  EXPECT_EQ(Regs(), expected);  // a 0xFFFF boresight word sends nothing more
  EXPECT_TRUE(m_Sim->cameraSetUp());
  int reads = 0;
  for (const auto& p : w) reads += p[1] == 0x2E;
  EXPECT_EQ(reads, 8);  // the 410-byte image
  EXPECT_EQ(m_Board->GetRevision(), 1234u);
  EXPECT_EQ(m_Board->GetEEPROM()->Device_Settings[6], 0x30);
  // Both outputs start at 9, so a zero sum shows that the call cleared them even though it answers
  // 255.
  unsigned a = 9, b = 9;
  unsigned short v1 = 0, v2 = 0;
  unsigned int v3 = 0;
  EXPECT_EQ(m_Board->GetDeviceConfig(a, b), 255u);
  EXPECT_EQ(a + b, 0u);
  EXPECT_EQ(m_Board->GetVersion(v1, v2, v3), 255u);
  EXPECT_EQ(m_Board->GetDeviceStatus(), 255u);
  EXPECT_EQ(m_Board->GetConnectedDeviceInfo(v1, v2), 0u);
  EXPECT_EQ(v2, usb_ids::kSAControllerProductId);
  EXPECT_EQ(m_Board->CancelCapture(), 0u);

  // Boresight from the image words when both are set.
  m_Board.reset();
  SetWord(304, 9);
  // Taken after the first board is gone and before the second open, so the registers compared
  // below come from the second open alone.
  const size_t before = Writes().size();
  m_Board.reset(IR50BSP::OpenDevice(GetServiceProvider(), nullptr));
  ASSERT_NE(m_Board, nullptr);
  std::vector<Reg> regs = Regs(before);
  ASSERT_GE(regs.size(), 2u);
  // The word at 306 goes to register 0x17 and the word at 304 to register 0x19. They come after
  // the fixed set-up list, so they replace the 0x26 and 0x07 written there.
  EXPECT_EQ(regs[regs.size() - 2], (Reg{0x2F, 0x42, 0x17, 0x30}));
  EXPECT_EQ(regs.back(), (Reg{0x2F, 0x42, 0x19, 0x09}));
}

TEST_F(SABoardTest, R50CaptureThroughTheBoard) {
  Plug(SAFirmwareModel::Line::R50);
  m_Stream.reset(new usbsim::SAStream(m_Id, m_Sim));
  m_Board.reset(IR50BSP::OpenDevice(GetServiceProvider(), nullptr));
  ASSERT_NE(m_Board, nullptr);
  NullCallback none;
  EXPECT_EQ(m_Board->StreamVideo(&none, false), 0u);  // starts nothing
  EXPECT_EQ(m_Board->GetCaptureStatus(), 10u);
  ASSERT_EQ(m_Board->SetAcqTable(ExampleTable(4, 8)), 0u);
  NullCallback cb;
  ASSERT_EQ(m_Board->Capture(&cb), 0u);
  // Busy answers while the capture runs.
  const uint32_t busy = m_Board->GetCaptureStatus();
  if (busy == 9 || busy == 8) {
    EXPECT_EQ(m_Board->SetAcqTable(ExampleTable(4, 8)), 8u);
    // The stack is null while the capture runs. The capture can end between the two calls, so a
    // stack that is already there is accepted when the status has become 11.
    EXPECT_EQ(m_Board->GetSIAStack() == nullptr || m_Board->GetCaptureStatus() == 11, true);
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_Board->GetCaptureStatus() == 11; }, 10000));
  ISIATable* stack = m_Board->GetSIAStack();
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->GetNumberOfSteps(), 9u);
  IImage* f5 = stack->Get_Acq_Frame(5);
  // The simulated pattern depends on the frame number as well as the step, so the expected image
  // is built from the number of the captured frame. The first 40 bytes are left out of the
  // comparison because they hold the header copy.
  const std::vector<uint8_t> plain = m_Stream->plainImage(5, f5->GetFrameNo());
  EXPECT_EQ(0, std::memcmp(f5->GetImage() + 40, plain.data() + 40, plain.size() - 40));

  // A refused EEPROM write keeps the earlier image.
  EEPROM_Complete_Format_Type image = *m_Board->GetEEPROM();
  EEPROM_Complete_Format_Type changed = image;
  changed.Serial_Number ^= 0xFFFFu;
  // The stall makes the sensor refuse the write. SetEEPROM then has to answer 5 and leave the
  // board's image alone, which the flipped serial number would reveal. The fault is cleared at the
  // end so that closing the board meets a working sensor.
  m_Sim->base().setFault(usbsim::SensorFirmwareModel::Fault::Stall, 0);
  EXPECT_EQ(m_Board->SetEEPROM(changed), 5u);
  EXPECT_EQ(m_Board->GetEEPROM()->Serial_Number, image.Serial_Number);
  m_Sim->base().setFault(usbsim::SensorFirmwareModel::Fault::None, 0, 0);
}

TEST_F(SABoardTest, ForeignProductIdOrNoDeviceGiveNull) {
  // These checks need an empty bus and so come before Plug. InitializeDevice tells the two
  // failures apart: 1 when no device is there, 2 when one is there with another product id.
  EXPECT_EQ(IR50BSP::OpenDevice(GetServiceProvider(), nullptr), nullptr);
  {
    IR50BSP none(GetServiceProvider());
    EXPECT_EQ(none.InitializeDevice(0), 1u);  // no device
  }
  Plug(SAFirmwareModel::Line::R50, usb_ids::kTellisProductId);
  EXPECT_EQ(IR50BSP::OpenDevice(GetServiceProvider(), nullptr), nullptr);
  EXPECT_EQ(IK70BSP::OpenDevice(GetServiceProvider(), nullptr), nullptr);
  {
    IR50BSP r50(GetServiceProvider());
    EXPECT_EQ(r50.InitializeDevice(0), 2u);  // not the line's product id
    IK70BSP k70(GetServiceProvider(), nullptr);
    EXPECT_EQ(k70.InitializeDevice(0), 2u);
  }
  for (short type : {1026, 1027, 1029, 1030, 0}) {
    EXPECT_EQ(IStreamBSP::InitInstance(nullptr, type), nullptr) << type;
    EXPECT_EQ(IBSP::InitInstance(nullptr, type), nullptr) << type;
  }
  EXPECT_EQ(IStreamBSP::InitInstance(nullptr, 1028), nullptr);
  EXPECT_FALSE(IStreamBSP::Release(nullptr));
}

TEST_F(SABoardTest, K70SAOpensWithImagerListAndDSMBoresight) {
  Plug(SAFirmwareModel::Line::K70SA);
  // The imager stamps its last write and first read: the read-back waits 50 ms.
  struct Stamping : usbsim::RegisterDevice {
    bool write(uint8_t reg, uint16_t value, uint8_t width) override {
      // An epoch value in firstRead means nothing has been read yet. Until then each write moves
      // lastWrite; afterwards both stamps stay fixed, so the difference checked below is the pause
      // just before the first read, whatever is written later.
      if (firstRead == std::chrono::steady_clock::time_point{}) lastWrite = std::chrono::steady_clock::now();
      return usbsim::RegisterDevice::write(reg, value, width);
    }
    bool read(uint8_t reg, uint8_t width, uint16_t& value) override {
      if (firstRead == std::chrono::steady_clock::time_point{}) firstRead = std::chrono::steady_clock::now();
      return usbsim::RegisterDevice::read(reg, width, value);
    }
    std::chrono::steady_clock::time_point lastWrite{}, firstRead{};
  };
  auto imager = std::make_shared<Stamping>();
  m_Sim->base().attachI2C(0xB8, imager);
  // These two words come back at the end of the register traffic: 30 goes to register 2 unchanged,
  // and 40 goes to register 1 as 41.
  SetWord(24, 30);
  SetWord(26, 40);
  m_Board.reset(IK70BSP::OpenDevice(GetServiceProvider(), nullptr));
  ASSERT_NE(m_Board, nullptr);
  EXPECT_NE(usbconsole::TakeOutForTest().find("\n*** Before Power ***"), std::string::npos);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(imager->firstRead - imager->lastWrite).count(), 50);
  {
    std::vector<std::vector<uint8_t>> w = Writes();
    ASSERT_GE(w.size(), 3u);
    const int ports[3][2] = {{0x33, 0xFF}, {0x29, 0x03}, {0x27, 0x08}};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(w[i][1], ports[i][0]) << i;
      EXPECT_EQ(w[i][7], ports[i][1]) << i;
    }
    int eeprom = 0;
    for (const auto& p : w) eeprom += p[1] == 0x2E;
    EXPECT_EQ(eeprom, 34 + 8);  // the 1812-byte DSM image, then the board's 410 bytes
  }
  std::vector<Reg> regs = Regs();
  // The sum is the 45-entry imager list, 2 writes to device 0x72 before it, 5 for size and
  // exposure control, and 6 for the boresight. It guards the fixed positions below: the list fills
  // 2 to 46, and the tail starts at 47.
  ASSERT_GE(regs.size(), 45u + 2 + 5 + 6);
  EXPECT_EQ(regs[0], (Reg{0x2B, 0x72, 3, 0}));
  EXPECT_EQ(regs[1], (Reg{0x2B, 0x72, 1, 0}));
  EXPECT_EQ(regs[2 + 3], (Reg{0x2B, 0xB8, 7, 904}));
  EXPECT_EQ(regs[2 + 44], (Reg{0x2B, 0xB8, 176, 614}));
  const std::vector<Reg> tail = {{0x2B, 0xB8, 3, 400},  {0x2B, 0xB8, 4, 624},   {0x2B, 0xB8, 53, 16},
                                 {0x2B, 0xB8, 189, 800}, {0x2B, 0xB8, 175, 1},  {0x2B, 0xB8, 2, 30},
                                 {0x2B, 0xB8, 1, 41},    {0x2B, 0xB8, 155, 215}, {0x2B, 0xB8, 156, 535},
                                 {0x2B, 0xB8, 161, 140}, {0x2B, 0xB8, 162, 332}};
  EXPECT_EQ(std::vector<Reg>(regs.begin() + 47, regs.end()), tail);
  const size_t traffic = usbsim::records(m_Id).size();
  EXPECT_EQ(m_Board->GetRevision(), 0u);
  EXPECT_EQ(m_Board->RebootDevice(), 1u);
  EXPECT_EQ(usbsim::records(m_Id).size(), traffic);  // neither asks the device anything

  // Idle SetEEPROM: the line cannot write it; the image stays.
  EEPROM_Complete_Format_Type changed = *m_Board->GetEEPROM();
  const uint32_t serial = changed.Serial_Number;
  changed.Serial_Number ^= 1;
  EXPECT_EQ(m_Board->SetEEPROM(changed), 5u);
  EXPECT_EQ(m_Board->GetEEPROM()->Serial_Number, serial);
}

TEST_F(SABoardTest, K70SACaptureDescramblesAndReconciles) {
  Plug(SAFirmwareModel::Line::K70SA);
  m_Stream.reset(new usbsim::SAStream(m_Id, m_Sim));
  m_Board.reset(IK70BSP::OpenDevice(GetServiceProvider(), nullptr));
  ASSERT_NE(m_Board, nullptr);
  ASSERT_EQ(m_Board->SetAcqTable(ExampleTable(2, 5)), 0u);
  const size_t before = Writes().size();
  NullCallback cb;
  // The acquisition phase starts at step 3, so the default mask 0xF would wait for a step that
  // presence detection does not send. Mask 0x3 is complete after steps 0 and 1.
  cb.presence = 0x3;
  ASSERT_EQ(m_Board->Capture(&cb), 0u);
  // Waiting for the end of the busy states, not for 11, lets a failed capture show its status at
  // once instead of running into the time limit.
  ASSERT_TRUE(testsupport::waitUntil([&] { return m_Board->GetCaptureStatus() != 9 && m_Board->GetCaptureStatus() != 8; }, 10000));
  EXPECT_EQ(m_Board->GetCaptureStatus(), 11u);
  // Each phase: manual exposure, the invalid gain, the key, then the start step.
  std::vector<std::vector<uint8_t>> w = Writes();
  std::vector<int> starts;
  for (size_t i = before; i < w.size(); ++i) {
    // Each 0x34 packet carries the key and serves as the anchor: the two packets before it must
    // address registers 175 and 11, and the one after it must be the 0x73 start. The key is sent
    // high byte first in bytes 11 and 12.
    if (w[i][1] == 0x34) {
      EXPECT_EQ(w[i - 2][3], 175);
      EXPECT_EQ(w[i - 1][3], 11);
      EXPECT_EQ((w[i][11] << 8) | w[i][12], framekeys::K70SAStreamKey());
      ASSERT_EQ(w[i + 1][1], 0x73);
      starts.push_back(w[i + 1][10]);
    }
  }
  EXPECT_EQ(starts, (std::vector<int>{0, 3}));
  IImage* f3 = m_Board->GetSIAStack()->Get_Acq_Frame(3);
  const std::vector<uint8_t> plain = m_Stream->plainImage(3, f3->GetFrameNo());
  // 624 x 400 gives 249600 bytes. The size is asserted first because the comparison below takes
  // its length from it.
  ASSERT_EQ(plain.size(), 249600u);
  EXPECT_EQ(0, std::memcmp(f3->GetImage() + 41, plain.data() + 41, plain.size() - 41));
}

TEST_F(SABoardTest, K70SARegister7MismatchFailsTheOpen) {
  Plug(SAFirmwareModel::Line::K70SA);
  struct Stuck : usbsim::RegisterDevice {
    bool write(uint8_t reg, uint16_t value, uint8_t width) override {
      // Register 7 keeps 903 whatever is written, while the open sends 904, so the read-back
      // differs and the open has to fail.
      return usbsim::RegisterDevice::write(reg, reg == 7 ? 903 : value, width);
    }
  };
  m_Sim->base().attachI2C(0xB8, std::make_shared<Stuck>());
  EXPECT_EQ(IK70BSP::OpenDevice(GetServiceProvider(), nullptr), nullptr);
  int writes = 0;
  for (const auto& p : Writes()) writes += p[1] == 0x2B && p[2] == 0xB8;
  EXPECT_EQ(writes, 45);  // the whole list went out before the read-back
}

TEST_F(SABoardTest, K70SACameraOperations) {
  Plug(SAFirmwareModel::Line::K70SA);
  // Declared before the controller, which gets only a raw pointer, so the device is destroyed
  // after it.
  std::unique_ptr<CCyUSBDevice> dev(new CCyUSBDevice(nullptr, _GUID{}, false));
  ASSERT_TRUE(dev->Open(0));
  K70NS::BSPCypressCtrl c(GetServiceProvider());
  c.AttachDevice(dev.get());
  c.SetTrace(false);
  struct Case {
    const char* what;
    std::function<bool()> run;
    bool ok;
    std::vector<Reg> regs;
  };
  // The expected registers include what a refused call had already sent. Boresight 3,10 is refused
  // before any write, but 10,200 fails only after register 2 has taken the 10. A size of 0 leaves
  // that dimension unwritten and still succeeds.
  const Case cases[] = {
      {"boresight 3,10", [&] { return c.SetBoresight(3, 10); }, false, {}},
      {"boresight 10,200", [&] { return c.SetBoresight(10, 200); }, false, {{0x2B, 0xB8, 2, 10}}},
      {"boresight 10,20",
       [&] { return c.SetBoresight(10, 20); },
       true,
       {{0x2B, 0xB8, 2, 10}, {0x2B, 0xB8, 1, 21}, {0x2B, 0xB8, 155, 215}, {0x2B, 0xB8, 156, 535},
        {0x2B, 0xB8, 161, 140}, {0x2B, 0xB8, 162, 332}}},
      {"manual 0,32", [&] { return c.Manual_Control(0, 32); }, false, {{0x2B, 0xB8, 175, 0}}},
      {"manual 100,84", [&] { return c.Manual_Control(100, 84); }, false, {{0x2B, 0xB8, 175, 0}, {0x2B, 0xB8, 11, 100}}},
      {"aec 65", [&] { return c.EnableAECAGC(true, 65, false); }, false, {}},
      {"aec 16",
       [&] { return c.EnableAECAGC(true, 16, false); },
       true,
       {{0x2B, 0xB8, 53, 16}, {0x2B, 0xB8, 189, 800}, {0x2B, 0xB8, 175, 1}}},
      {"size 0,624", [&] { return c.Set_ImageSize(0, 624); }, true, {{0x2B, 0xB8, 4, 624}}},
      {"size 400,800", [&] { return c.Set_ImageSize(400, 800); }, false, {{0x2B, 0xB8, 3, 400}}},
  };
  for (const Case& k : cases) {
    const size_t before = Writes().size();
    EXPECT_EQ(k.run(), k.ok) << k.what;
    EXPECT_EQ(Regs(before), k.regs) << k.what;
  }
  ASSERT_TRUE(c.SendKey(0xBEEF));
  EXPECT_EQ(m_Sim->base().streamKey(), 0xBEEF);
  EXPECT_EQ(c.Key(), 0xBEEF);
  EXPECT_TRUE(c.LoopBack(3));

  // The flush with no transfers allowed fails right after its start.
  ASSERT_TRUE(c.UploadSATable(ExampleTable(2, 5)));
  c.AttachDevice(dev.get());
  ASSERT_TRUE(c.AllocateSABuffers(2, 624, 400));
  struct Texts : ISIACallback {
    bool cbImageReadySink(IImage* f, void*) override {
      delete f;
      return false;
    }
    bool cbEventOccured(unsigned short, void*) override { return true; }
    void SendDebugString(std::string t, int) override { texts.push_back(t); }
    std::vector<std::string> texts;
  } cb;
  EXPECT_FALSE(c.FlushTransfers(&cb, 0, 0));
  ASSERT_EQ(cb.texts.size(), 1u);
  EXPECT_EQ(cb.texts[0], "ERROR: Failed to flush partial frames, nTimeoutFrames exceeded.");
  // The start at step 0 had reached the sensor before the flush gave up.
  EXPECT_EQ(m_Sim->starts().back(), 0);
  c.DeallocateSABuffers();
}

}  // namespace

}  // namespace READER_UNITY_ID
