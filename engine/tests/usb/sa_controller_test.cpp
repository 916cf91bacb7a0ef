// SA controllers: states and their events, the control transport, EEPROM transfers, table
// upload, and the R50 revision, LED, power, boresight and reboot requests, against the SA
// controller firmware on the simulated bus.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/runtime/POSIXServiceProvider.h"
#include "engine/runtime/usb_ids.h"
#include "engine/tests/usb/usb_fixture.h"
#include "engine/usb/SAController.h"
#include "sim/usb/sa_firmware.h"

namespace READER_UNITY_ID {

namespace {

using usbsim::SAFirmwareModel;

// A controller's provider that records its pauses, each a millisecond long.
class PauseRecorder : public POSIXServiceProvider {
 public:
  bool Sleep(uint32_t ms) override {
    {
      // The lock covers only the push. The inner block ends before the base class sleeps, so Taken
      // on another thread need not wait out the pause.
      std::lock_guard<std::mutex> hold(m_Lock);
      m_Sleeps.push_back(ms);
    }
    return POSIXServiceProvider::Sleep(1);
  }
  // Returns a copy made under the lock. The list is not cleared, so it holds each pause since
  // construction.
  std::vector<unsigned> Taken() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Sleeps;
  }

 private:
  std::mutex m_Lock;
  std::vector<unsigned> m_Sleeps;
};

// Holds one simulated controller, the USB device opened on it, and the controller object under
// test. A test calls R50 or K70 first, which plugs the model, opens the device and attaches it,
// then uses Take to see the packets its calls caused.
class SAControllerTest : public UsbTest {
 protected:
  void Plug(SAFirmwareModel::Line line) {
    m_Sim = std::make_shared<SAFirmwareModel>(line);
    m_Id = usbsim::plug(usb_ids::kVendorId, usb_ids::kSAControllerProductId, m_Sim);
    // The device at 0x42 is the target that SetBoresight's packets name in their byte 2.
    m_Sim->base().attachTWI(0x42, std::make_shared<usbsim::RegisterDevice>());
    m_Device.reset(new CCyUSBDevice(nullptr, _GUID{}, false));
    ASSERT_TRUE(m_Device->Open(0));
    ASSERT_EQ(m_Device->ProductID, usb_ids::kSAControllerProductId);
  }
  void TearDown() override {
    // The controllers were given a raw pointer to m_Device, so they go before it, and the device
    // goes before the base fixture is torn down.
    m_R50.reset();
    m_K70.reset();
    m_Device.reset();
    UsbTest::TearDown();
  }
  BSPCypressCtrl& R50(IXServiceProvider* provider = GetServiceProvider()) {
    Plug(SAFirmwareModel::Line::R50);
    m_R50.reset(new BSPCypressCtrl(provider));
    m_R50->AttachDevice(m_Device.get());
    return *m_R50;
  }
  K70NS::BSPCypressCtrl& K70() {
    Plug(SAFirmwareModel::Line::K70SA);
    m_K70.reset(new K70NS::BSPCypressCtrl(GetServiceProvider()));
    m_K70->AttachDevice(m_Device.get());
    return *m_K70;
  }
  // Control packets written (request 0x70) and reads (0x71) since the last call.
  struct Traffic {
    // Each entry is a packet's data stage, which the tests index by byte: 1 is the command, 6 the
    // length, 7 the data byte, and the block starts at 10.
    std::vector<std::vector<uint8_t>> writes;
    int reads = 0;
  };
  // Starts at m_Seen and moves it past all the records there are, so a call whose result is
  // ignored discards the set-up traffic before the step being checked.
  Traffic Take() {
    Traffic t;
    std::vector<usbsim::Record> all = usbsim::records(m_Id);
    for (size_t i = m_Seen; i < all.size(); ++i) {
      const usbsim::Record& r = all[i];
      // The size check keeps the reads of setup[1], the request code, in range.
      if (r.kind != usbsim::Record::Kind::Control || r.setup.size() < 2) continue;
      if (r.setup[1] == 0x70) t.writes.push_back(r.data);
      if (r.setup[1] == 0x71) ++t.reads;
    }
    m_Seen = all.size();
    return t;
  }

  std::shared_ptr<SAFirmwareModel> m_Sim;
  int m_Id = -1;
  size_t m_Seen = 0;
  PauseRecorder m_Pauses;  // before the controllers: they may pause until they go
  std::unique_ptr<CCyUSBDevice> m_Device;
  std::unique_ptr<BSPCypressCtrl> m_R50;
  std::unique_ptr<K70NS::BSPCypressCtrl> m_K70;
};

TEST(SAControllerStates, EventsIdleStatesAndSuccess) {
  const unsigned short events[] = {16, 13, 10, 10, 17, 19, 20, 18, 18, 20, 29, 24, 30, 31, 128, 128};
  for (uint32_t s = 0; s < 16; ++s) EXPECT_EQ(saframes::EventOfState(s), events[s]) << s;
  BSPCypressCtrl c(GetServiceProvider());
  EXPECT_EQ(c.GetCtrlState(), CS_INITIALIZING);
  EXPECT_EQ(c.GetThreadType(), ThreadType::None);
  // States 0, 1, 4 and 5 are the busy ones. The success states 8, 9 and 10 all count as idle too.
  const bool idle[] = {false, false, true, true, false, false, true, true, true, true, true, true, true, true, true};
  for (uint32_t s = 0; s < 15; ++s) {
    c.SetCtrlState(static_cast<Ctrl_State>(s));
    EXPECT_EQ(c.IsSystemIdle(), idle[s]) << s;
    EXPECT_EQ(BSPCypressCtrl::CS_SUCCESS(static_cast<Ctrl_State>(s)), s == 8 || s == 9 || s == 10) << s;
  }
  K70NS::BSPCypressCtrl k(GetServiceProvider());
  EXPECT_TRUE(k.RebootDevice());  // nothing to send on this line
  unsigned rev = 7;
  EXPECT_FALSE(k.GetRevision(rev));
  EXPECT_FALSE(k.SetLED(0));
  EXPECT_FALSE(k.Shutdown());
}

TEST_F(SAControllerTest, TableUploadSendsBigEndianSteps) {
  BSPCypressCtrl& c = R50();
  Take();
  // A table with no last step is refused like an empty one, before any packet goes out.
  AcqTable bad = {Acq_Step{0, 0, 0, 0, kAcqControlStep, 0, 0, 0, 0}};
  EXPECT_FALSE(c.UploadSATable(bad));
  EXPECT_FALSE(c.UploadSATable({}));
  EXPECT_TRUE(Take().writes.empty());

  AcqTable table = {Acq_Step{5, 0x0102, 0x0304, 0x0506, 3, 0x11, 0x22, 1, 0x33},
                    Acq_Step{1, 0, 0, 0, kAcqLastStep, 0, 0, 0, 0}};
  ASSERT_TRUE(c.UploadSATable(table));
  Traffic t = Take();
  // Two step packets and then the stop packet.
  ASSERT_EQ(t.writes.size(), 3u);
  EXPECT_EQ(t.reads, 2);  // the R50 reads a reply per step
  const std::vector<uint8_t>& p = t.writes[0];
  EXPECT_EQ(p[1], 0x72);
  EXPECT_EQ(p[6], 16);
  // The 16 bytes are four 16-bit fields, the LED state as 32 bits, then four single bytes: index 5
  // becomes 00 05 and LED state 3 becomes 00 00 00 03.
  const std::vector<uint8_t> body = {0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                     0x00, 0x00, 0x00, 0x03, 0x11, 0x22, 0x01, 0x33};
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 10, p.begin() + 26), body);
  EXPECT_EQ(t.writes[2][1], 0x73);
  EXPECT_EQ(t.writes[2][10], 1);  // stopped at the last step
  EXPECT_EQ(m_Sim->steps().at(0).led, 3u);
  EXPECT_EQ(c.Table().GetNumberOfSteps(), 2u);
  // The first step is half size, so its image is 264 by 208, which is 54912 bytes.
  EXPECT_EQ(c.Table().FrameAt(0)->GetImageSize(), 54912u);

  // A refused step keeps the table that was there.
  m_Sim->base().setFault(usbsim::SensorFirmwareModel::Fault::Stall, 0);
  // The refused table has one step, so a count still at 2 shows that it did not replace the old
  // one.
  EXPECT_FALSE(c.UploadSATable({Acq_Step{0, 0, 0, 0, kAcqLastStep, 0, 0, 0, 0}}));
  EXPECT_EQ(c.Table().GetNumberOfSteps(), 2u);
}

TEST_F(SAControllerTest, K70SAUploadReadsNoReplies) {
  K70NS::BSPCypressCtrl& c = K70();
  c.SetTrace(false);
  Take();
  ASSERT_TRUE(c.UploadSATable({Acq_Step{0, 0, 0, 0, 1, 0, 0, 0, 0}, Acq_Step{1, 0, 0, 0, kAcqLastStep, 0, 0, 0, 0}}));
  Traffic t = Take();
  EXPECT_EQ(t.writes.size(), 2u);  // no stop after the upload on this line
  EXPECT_EQ(t.reads, 0);
  EXPECT_TRUE(c.StopStreaming());
  EXPECT_EQ(Take().writes.at(0)[10], 1);
}

TEST_F(SAControllerTest, EEPROMTransfersAreBoundedAndChunked) {
  BSPCypressCtrl& c = R50();
  std::vector<uint8_t> image(410);
  // The pattern moves on by 122 (54 * 7 modulo 256) from one chunk to the next, so a chunk stored
  // at the wrong offset would not match.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  m_Sim->base().setEEPROM(0, image);
  Take();
  std::vector<uint8_t> out(410, 0);
  // 16000 + 400 is 16400, past the 16384-byte end, so the whole read is refused instead of being
  // cut short.
  EXPECT_FALSE(c.EEPROM_Read(16000, 400, out.data()));
  EXPECT_TRUE(Take().writes.empty());
  ASSERT_TRUE(c.EEPROM_Read(0, 410, out.data()));
  Traffic t = Take();
  // 410 bytes are seven chunks of 54 and one of 32, with one reply read for each.
  ASSERT_EQ(t.writes.size(), 8u);
  EXPECT_EQ(t.reads, 8);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(t.writes[i][1], 0x2E);
    EXPECT_EQ(t.writes[i][2], 0x51);
    EXPECT_EQ(t.writes[i][6], i < 7 ? 54 : 32);
    // The address is sent high byte first: the last chunk starts at 378, sent as 01 7A.
    EXPECT_EQ((t.writes[i][4] << 8) | t.writes[i][5], static_cast<int>(i * 54));
  }
  EXPECT_EQ(out, image);
  // A read that ends exactly at 16384 is still in range.
  EXPECT_TRUE(c.EEPROM_Read(16384 - 10, 10, out.data()));

  std::vector<uint8_t> written(100, 0x5C);
  ASSERT_TRUE(c.EEPROM_Write(300, 100, written.data()));
  const std::vector<uint8_t> stored = m_Sim->base().eeprom();
  EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 300, stored.begin() + 400), written);
  EXPECT_FALSE(c.EEPROM_Write(16300, 100, written.data()));
}

TEST_F(SAControllerTest, R50PortLedPowerAndBoresight) {
  BSPCypressCtrl& c = R50();
  Take();
  // The expected data byte for each LED state; states 1 and 2 share 0x8A.
  const uint8_t portD[6] = {0x89, 0x8A, 0x8A, 0x8C, 0x80, 0xA8};
  for (unsigned char s = 0; s < 6; ++s) {
    ASSERT_TRUE(c.SetLED(s));
    Traffic t = Take();
    ASSERT_EQ(t.writes.size(), 1u);
    EXPECT_EQ(t.writes[0][1], 0x29);
    EXPECT_EQ(t.writes[0][7], portD[s]) << int(s);
  }
  EXPECT_FALSE(c.SetLED(6));
  EXPECT_TRUE(Take().writes.empty());
  ASSERT_TRUE(c.CameraPower(false));
  EXPECT_EQ(Take().writes.at(0)[7], 0xC0);

  // The second argument goes out first, to 0x17, and then the first argument to 0x19.
  ASSERT_TRUE(c.SetBoresight(9, 0x30));
  Traffic t = Take();
  ASSERT_EQ(t.writes.size(), 2u);
  for (const auto& w : t.writes) {
    EXPECT_EQ(w[1], 0x2F);
    EXPECT_EQ(w[2], 0x42);
    EXPECT_EQ(w[9], 1);
  }
  EXPECT_EQ(t.writes[0][3], 0x17);
  EXPECT_EQ(t.writes[0][7], 0x30);
  EXPECT_EQ(t.writes[1][3], 0x19);
  EXPECT_EQ(t.writes[1][7], 0x09);
}

TEST_F(SAControllerTest, R50RevisionText) {
  BSPCypressCtrl& c = R50();
  struct Case {
    std::string text;
    bool ok;
    unsigned revision;
  } cases[] = {{"REV 1234", true, 1234}, {std::string(64, 'A'), false, 0}, {"REV", false, 0}, {"REV x12", false, 0}};
  for (const Case& k : cases) {
    m_Sim->setRevisionText(k.text);
    unsigned rev = 0;
    EXPECT_EQ(c.GetRevision(rev), k.ok) << k.text;
    if (k.ok) {
      EXPECT_EQ(rev, k.revision);
    }
  }
}

TEST_F(SAControllerTest, R50WriteFailuresAndReboot) {
  BSPCypressCtrl& c = R50(&m_Pauses);
  usbconsole::TakeOutForTest();
  ASSERT_TRUE(c.RebootDevice());
  // The processor is held in reset by the 1 and released by the 0. The recorder shows the two 100
  // ms pauses asked for, though each really lasts about a millisecond.
  EXPECT_EQ(m_Sim->cpuWrites(), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(m_Pauses.Taken(), (std::vector<unsigned>{100, 100}));
  for (const usbsim::Record& r : usbsim::records(m_Id))
    if (r.setup.size() > 1 && r.setup[1] == 0xA0) {
      EXPECT_TRUE(r.sync);
    }

  m_Sim->setRefuseCpuWrites(true);
  usbconsole::TakeErrForTest();
  EXPECT_FALSE(c.RebootDevice());
  EXPECT_EQ(usbconsole::TakeErrForTest(), "Reset Processor: ControlEndPt::Write failed\n");

  m_Sim->base().setFault(usbsim::SensorFirmwareModel::Fault::Stall, 0);
  usbconsole::TakeOutForTest();
  EXPECT_FALSE(c.CameraPower(true));
  // The message is 29 characters with its newline, so 58 covers two of them: a failing write
  // reports at least twice, and later output is not compared.
  EXPECT_EQ(usbconsole::TakeOutForTest().substr(0, 58),
            "\nControl Endpoint Write FAIL.\nControl Endpoint Write FAIL.");
}

TEST_F(SAControllerTest, K70SATraceMasksTheKey) {
  K70NS::BSPCypressCtrl& c = K70();
  usbconsole::TakeOutForTest();
  _CONTROL_PACKET_TYPE key;
  key.command = 0x34;
  key.length = 3;
  key.block[1] = 0x12;
  key.block[2] = 0x34;
  ASSERT_TRUE(c.CtrlEP_Write(&key));
  EXPECT_EQ(m_Sim->base().streamKey(), 0x1234);
  std::string out = usbconsole::TakeOutForTest();
  // For command 0x34 the block is printed as asterisks while the ten bytes before it stay
  // readable.
  EXPECT_NE(out.find("\nTX:\t 00 34 00 00 00 00 03 00 00 00 ** ** ** ** ** **"), std::string::npos) << out;
  // Only the key's high byte is searched for, because its low byte, 34, equals the command code
  // and is printed anyway.
  EXPECT_EQ(out.find("12"), std::string::npos);

  _CONTROL_PACKET_TYPE port;
  port.command = 0x29;
  port.data = 0xAB;
  ASSERT_TRUE(c.CtrlEP_Write(&port));
  // Other commands are traced with all 16 bytes in clear.
  EXPECT_EQ(usbconsole::TakeOutForTest(), "\nTX:\t 00 29 00 00 00 00 00 AB 00 00 00 00 00 00 00 00");
}

}  // namespace

}  // namespace READER_UNITY_ID
