// The sensor instance's wiring on the simulated boards of each line.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/core/CmdExecutive.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/runtime/Configuration.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/QNThread.h"
#include "engine/runtime/usb_ids.h"
#include "engine/tests/core/protocol_fixture.h"
#include "engine/usb/BoardSupport.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// The pipe is off unless a test asks for it, and the image server is off for all of them: these
// tests look at how the instance is put together, not at captures.
LineFixture::Options Line(SensorType sensor, bool pipe = false) {
  LineFixture::Options o;
  o.sensor = sensor;
  o.pipe = pipe;
  o.imageServer = false;
  return o;
}

// The next board has to be filled in before the fixture is built, because building the fixture
// already initialises the instance and the identity is read from the board then.
TEST(SensorInstance, QuenbyIdentityReachesGetConfig) {
  simboard::ResetNextBoard();
  simboard::BoardSetup& b = simboard::NextBoard();
  b.dsm.DSM_Serial_Number = 0x12345678;
  b.dsm.DSM_Reserved_12 = 0xAAAA0007;
  b.dsm.DSM_Value_34 = 0x0102;
  b.pd.Data[26] = 100;
  b.pd.Data[28] = 200;
  b.revision = 0x00012345;
  LineFixture line(Line(SensorType::Quenby, true));
  ASSERT_TRUE(line.initialized());
  // The header is 12 bytes: 0D 56, the command (0x49 = 73), and at byte 8 a little-endian payload
  // size, here 4. The payload asks for 0x80 = 128 bytes and two more bytes close the packet. The
  // reply is therefore 12 + 128 + 2 = 142 bytes, and the record sits at bytes 12 to 139.
  const Bytes_t reply = line.Transact(Hex("0D 56 49 00 00 00 00 00 04 00 00 00 80 00 00 00 00 00"));
  ASSERT_EQ(reply.size(), 142u);
  const Bytes_t record(reply.begin() + 12, reply.begin() + 140);
  // The 32-bit serial number is split over two 16-bit fields that are far apart: 0x5678 at offset
  // 4 and 0x1234 at offset 116, each low byte first.
  EXPECT_EQ(Bytes_t(record.begin() + 4, record.begin() + 6), Hex("78 56"));
  EXPECT_EQ(Bytes_t(record.begin() + 116, record.begin() + 118), Hex("34 12"));
  EXPECT_EQ(Bytes_t(record.begin() + 38, record.begin() + 42), Hex("64 00 C8 00"));
  // Just the low 16 bits of the revision fit: 0x00012345 becomes 0x2345. The configuration type
  // below is cut the same way, 0xAAAA0007 to 0x0007.
  EXPECT_EQ(Bytes_t(record.begin() + 8, record.begin() + 10), Hex("45 23"));
  EXPECT_EQ(U16(record, 118), 0x0102);  // MfgStateFlag
  EXPECT_EQ(U16(record, 120), 0x0007);  // Device_Cfg_Type
  SensorInstance* si = line.instance();
  EXPECT_EQ(si->GetCmdTransceiver(), nullptr);
  // The static observer must be this instance's own one, not one left over from an earlier
  // instance.
  EXPECT_EQ(IThreadObserver::GetThreadObserver(), si->GetThreadObserver());
  EXPECT_EQ(si->GetIdentificationMgr()->GetSensorType(), _K600_SENSOR_TYPE::Quenby);
}

// This line reads its identity from the DSM calibration words. Each of the two dpi words carries
// one byte, low byte first: 0x02 * 256 + 0x5B = 512 + 91 = 603.
TEST(SensorInstance, TellisTakesCalibrationDpiAndBoresightFromTheDSM) {
  simboard::ResetNextBoard();
  simboard::BoardSetup& b = simboard::NextBoard();
  b.dsm.DSM_Product_Id = usb_ids::kTellisProductId;
  b.dsm.DSM_Cal_Words[0] = 33;  // boresight 33, 44
  b.dsm.DSM_Cal_Words[2] = 44;
  b.dsm.DSM_Cal_Words[8] = 0x5B;  // 603 dpi
  b.dsm.DSM_Cal_Words[9] = 0x02;
  b.dsm.DSM_Cal_Data[0] = 0xC7;
  // The Quenby line copies this entry into its record. Here it holds a value that matches none of
  // the expected ones, so a mix-up of the two sources would show.
  b.pd.Data[26] = 1;
  LineFixture line(Line(SensorType::Tellis));
  ASSERT_TRUE(line.initialized());
  Configuration* c = line.instance()->GetConfiguration();
  EXPECT_EQ(c->GetInterfaceConfiguration()->Boresight_X, 33);
  EXPECT_EQ(c->GetInterfaceConfiguration()->Boresight_Y, 44);
  EXPECT_EQ(c->GetInterfaceConfiguration()->Native_DPI, 603);
  // The static_cast is not checked at run time. It holds because the fixture was built for the
  // Tellis line.
  EXPECT_EQ(static_cast<TellisLineConfiguration*>(c)->GetCALData()[0], 0xC7);
}

// On this line the identity comes from the EEPROM image instead of the DSM record. The serial
// number is again split, 0xCAFE1234 into 0x1234 and 0xCAFE in the Ex field, and the revision
// 0x000ABCDE keeps its low half, 0xBCDE.
TEST(SensorInstance, QuenbySAFillsTheIdentityFromTheImage) {
  simboard::ResetNextBoard();
  simboard::BoardSetup& b = simboard::NextBoard();
  b.image.Serial_Number = 0xCAFE1234;
  b.image.Device_Settings[5] = 300;
  b.image.Device_Settings[6] = 301;
  b.image.Mfg_State = 9;
  b.revision = 0x000ABCDE;
  LineFixture line(Line(SensorType::QuenbySA));
  ASSERT_TRUE(line.initialized());
  const _K600_INTERFACE_CONFIGURATION_TYPE* k = line.instance()->GetConfiguration()->GetInterfaceConfiguration();
  EXPECT_EQ(k->Device_Serial_Number, 0x1234);
  EXPECT_EQ(k->Device_Serial_Number_Ex, 0xCAFE);
  EXPECT_EQ(k->Boresight_X, 300);
  EXPECT_EQ(k->Boresight_Y, 301);
  EXPECT_EQ(k->MfgStateFlag, 9);
  EXPECT_EQ(k->Firmware_Rev, 0xBCDE);
  EXPECT_EQ(line.instance()->GetIdentificationMgr()->GetSensorType(), _K600_SENSOR_TYPE::QuenbySA);
}

TEST(SensorInstance, TellisSAImageGivesTheDSMRecord) {
  simboard::ResetNextBoard();
  simboard::BoardSetup& b = simboard::NextBoard();
  b.image.Serial_Number = 0x01020304;
  b.image.Product_Id = 0x3B5E;
  b.image.Tag_Length = 2;
  b.image.Tag_Data[0] = 'o';
  b.image.Tag_Data[1] = 'k';
  LineFixture line(Line(SensorType::TellisSA));
  ASSERT_TRUE(line.initialized());
  // The board's EEPROM is DSM layout; its first 410 bytes are the image.
  EXPECT_EQ(sizeof line.streamBoard()->memory, 1812u);
  // What was written through the image's field names must come back under the DSM names. The
  // second tag character is checked so that a copy of just the first byte would fail.
  _KZ50_DSM_EEPROM_DATA* dsm = line.instance()->GetCmdExecutive()->GetDSM_EEPROM();
  ASSERT_NE(dsm, nullptr);
  EXPECT_EQ(dsm->DSM_Serial_Number, 0x01020304u);
  EXPECT_EQ(dsm->DSM_Product_Id, 0x3B5E);
  EXPECT_EQ(dsm->DSM_Tag_Length, 2);
  EXPECT_EQ(dsm->DSM_Tag_Data[1], 'k');
}

// An instance has a stream board or a plain board, not both. The dynamic_cast tells which kind of
// executive was built on top of it.
TEST(SensorInstance, EachLineReachesItsFactoryAndExecutive) {
  const struct {
    SensorType sensor;
    bool stream;
    bool sa;
  } lines[] = {{SensorType::Quenby, false, false}, {SensorType::Tellis, false, false},
               {SensorType::QuenbySA, true, true}, {SensorType::TellisSA, true, true}};
  for (const auto& l : lines) {
    simboard::ResetNextBoard();
    LineFixture line(Line(l.sensor));
    ASSERT_TRUE(line.initialized()) << static_cast<int>(l.sensor);
    EXPECT_EQ(line.instance()->GetStreamBSP() != nullptr, l.stream);
    EXPECT_EQ(line.instance()->GetBSP() != nullptr, !l.stream);
    EXPECT_EQ(dynamic_cast<ISCmdExecutive*>(line.instance()->GetCmdExecutive()) != nullptr, l.sa);
  }
  simboard::InstallSimBoards(true);
  // Neither factory answers to these type numbers, even with the simulated boards installed. The
  // result is null, not some default board.
  for (short type : {1026, 1027, 1029, 1030, 0}) {
    EXPECT_EQ(IBSP::InitInstance(nullptr, type), nullptr) << type;
    EXPECT_EQ(IStreamBSP::InitInstance(nullptr, type), nullptr) << type;
  }
  simboard::InstallSimBoards(false);
  // Without stand-ins the two lines get their own boards, not yet initialised.
  for (short type : {1024, 1025}) {
    // The caller owns the board that the factory returns, hence the unique_ptr.
    std::unique_ptr<IBSP> board(IBSP::InitInstance(nullptr, type));
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->GetDeviceType(), static_cast<uint32_t>(type));
  }
  // Unlike the plain factory above, the stream factory has nothing to give for these types once
  // the simulated boards are removed. Releasing a null stream board is reported as false.
  for (short type : {1028, 1031}) EXPECT_EQ(IStreamBSP::InitInstance(nullptr, type), nullptr);
  EXPECT_FALSE(IStreamBSP::Release(nullptr));
}

// Initialize must undo what it built when the board fails, on a plain line and on a stream line
// alike. Just the caller's provider and the configuration may remain.
TEST(SensorInstance, AFailingBoardLeavesOnlyProviderAndConfiguration) {
  for (SensorType sensor : {SensorType::Quenby, SensorType::QuenbySA}) {
    simboard::ResetNextBoard();
    simboard::NextBoard().initializeFails = true;
    LineFixture line(Line(sensor));
    EXPECT_FALSE(line.initialized());
    SensorInstance* si = line.instance();
    EXPECT_EQ(si->GetBSP(), nullptr);
    EXPECT_EQ(si->GetStreamBSP(), nullptr);
    EXPECT_EQ(si->GetCmdExecutive(), nullptr);
    EXPECT_EQ(si->GetDataMgr(), nullptr);
    EXPECT_EQ(si->GetAppStateObserver(), nullptr);
    EXPECT_EQ(si->GetThreadObserver(), nullptr);
    EXPECT_EQ(si->GetIdentificationMgr(), nullptr);
    // The static observer outlives the instance's members, so it has to be cleared as well;
    // otherwise it would point at an object that is gone.
    EXPECT_EQ(IThreadObserver::GetThreadObserver(), nullptr);
    EXPECT_NE(si->GetConfiguration(), nullptr);
    EXPECT_EQ(si->GetServiceProvider(), &line.provider);
  }
  // Null arguments are refused. This call is made outside any fixture, so the instance it uses is
  // destroyed by hand and does not reach the next test.
  EXPECT_FALSE(SensorInstance::GetInstance()->Initialize(nullptr, nullptr));
  SensorInstance::Destroy();
}

TEST(SensorInstance, R66GetThenSetLeavesTheImageAsItWas) {
  simboard::ResetNextBoard();
  // The image is filled with a pattern that repeats only after 256 bytes, because 37 is odd: 11,
  // 48, 85 and so on. A byte that is dropped, swapped or cleared on the way therefore changes the
  // result.
  unsigned char* raw = reinterpret_cast<unsigned char*>(&simboard::NextBoard().image);
  for (size_t i = 0; i < sizeof(EEPROM_Complete_Format_Type); ++i) raw[i] = static_cast<unsigned char>(i * 37 + 11);
  LineFixture line(Line(SensorType::QuenbySA));
  ASSERT_TRUE(line.initialized());
  // This is a copy by value, taken before the write below, so the comparison does not run against
  // memory that SetEEPROM may have changed.
  const EEPROM_Complete_Format_Type original = *line.streamBoard()->GetEEPROM();
  CmdExecutive* exec = line.instance()->GetCmdExecutive();
  _JZ50_EEPROM_DATA_R66* r66 = exec->GetEEPROM_R66();
  ASSERT_NE(r66, nullptr);
  EXPECT_EQ(r66->Product_Id, original.Product_Id);
  // Zero means written. The same call returns 5 further down, once the board reports a failure.
  EXPECT_EQ(exec->SetEEPROM(r66), 0u);
  ASSERT_EQ(line.streamBoard()->writtenImages.size(), 1u);
  EXPECT_EQ(Bytes(line.streamBoard()->writtenImages[0]), Bytes(original));
  line.streamBoard()->setEEPROMResult = simboard::SimStreamBSP::kFailed;
  EXPECT_EQ(exec->SetEEPROM(r66), 5u);
}

// The second argument matters for the Tellis product id, where 165 gives Tellis and 371 gives
// TellisCRSN. QuenbySA stays QuenbySA with 371, and the TellisSA product id maps to None.
TEST(IdentificationStatus, SensorTypeByProductIdAndTheStatusRecord) {
  EXPECT_EQ(IdentificationMgr::SensorTypeFor(usb_ids::kQuenbyProductId, 0), _K600_SENSOR_TYPE::Quenby);
  EXPECT_EQ(IdentificationMgr::SensorTypeFor(usb_ids::kTellisProductId, 165), _K600_SENSOR_TYPE::Tellis);
  EXPECT_EQ(IdentificationMgr::SensorTypeFor(usb_ids::kTellisProductId, 371), _K600_SENSOR_TYPE::TellisCRSN);
  EXPECT_EQ(IdentificationMgr::SensorTypeFor(usb_ids::kQuenbySAProductId, 371), _K600_SENSOR_TYPE::QuenbySA);
  EXPECT_EQ(IdentificationMgr::SensorTypeFor(usb_ids::kTellisSAProductId, 0), _K600_SENSOR_TYPE::None);
  EXPECT_EQ(IdentificationMgr::SensorTypeFor(0x1111, 0), _K600_SENSOR_TYPE::None);

  LineFixture line(Line(SensorType::Quenby));
  ASSERT_TRUE(line.initialized());
  IdentificationMgr* mgr = line.instance()->GetIdentificationMgr();
  AppStateObserver* app = line.instance()->GetAppStateObserver();
  // The fields start at 1 so that the zeros have to come from GetSystemStatus. The OR of all four
  // is zero only if each of them is.
  _K600_OP_STATUS s{1, 1, 1, 1};
  mgr->GetSystemStatus(s);
  EXPECT_EQ(s.eMacroCommand | s.nMode | s.nParameter | s.eAcqStatus, 0u);
  app->SetAppState(static_cast<ApplicationState>(6));
  // The last argument decides whether the application state returns to idle. With false it stays
  // at 6, as checked below; the later call with true resets it.
  mgr->UpdateSystemStatus(121, OP_IN_PROGRESS, 0, ACQ_BUSY, false);
  EXPECT_EQ(mgr->GetLastMessageType(), 121u);
  // The notification carries the new parameter, 60, while the command stays 121. After both calls
  // the acquisition status reads ACQ_NOOP, not the ACQ_BUSY passed above.
  mgr->NotifyStatus(3, 60, nullptr);
  mgr->GetSystemStatus(s);
  EXPECT_EQ(s.eMacroCommand, 121u);
  EXPECT_EQ(s.nParameter, 60u);
  EXPECT_EQ(s.eAcqStatus, uint32_t(ACQ_NOOP));
  EXPECT_EQ(app->GetAppState(), 6u);
  mgr->UpdateSystemStatus(121, OP_COMPLETE, 20, ACQ_DONE, true);
  EXPECT_EQ(app->GetAppState(), APP_STATE_IDLE);
  // With nothing queued, the call returns 0.
  ThreadMessage* none = nullptr;
  EXPECT_EQ(mgr->GetNextMessage(&none), 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
