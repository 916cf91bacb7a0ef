// Calibration EEPROMs of the K70 and R70 boards: reading and validating the DSM image and
// the sensor-head record, and the whole-image rewrites of single fields, blocks and tag.
#include <cstring>
#include <thread>

#include "engine/tests/usb/bsp_fixture.h"
#include "engine/usb/BoardEEPROM.h"

namespace READER_UNITY_ID {

namespace {

using bsptest::OfCommand;

// Turns a record back into its dsm::kBytes image, so that the tests can check fields by their byte
// offset and compare them with the stored bytes.
std::vector<uint8_t> Encoded(const DSM_EEPROM_Calibration& record) {
  std::vector<uint8_t> b(dsm::kBytes);
  dsm::Encode(record, b.data(), b.size());
  return b;
}

// The low byte comes first: the bytes 0x34, 0x12 give 0x1234. The caller must keep at + 1 inside
// the vector, since nothing is checked here.
uint16_t LE16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

class EepromTest : public bsptest::ComponentTest {
 protected:
  // The EEPROM object holds a raw pointer to the board, so it has to go before the base class
  // takes the board down.
  void TearDown() override {
    eeprom.reset();
    ComponentTest::TearDown();
  }
  // A board of the line with its DSM image (and, for R70, a head record unless null).
  void Open(bool r70, const usbsim::DsmImageSpec& spec, const std::vector<uint8_t>* head = nullptr) {
    // A test may open several boards in a row. The old one is taken apart from the user down:
    // EEPROM object, the instance's pointer, the board, and last the device.
    if (board) {
      eeprom.reset();
      instance.board = nullptr;
      board.reset();
      usbsim::unplug(device);
    }
    OpenBoard(r70);
    rig->SetDsm(spec);
    if (head != nullptr) rig->SetHead(*head);
    // Cleared before the EEPROM object is built, so its constructor's own lines are still there
    // for the tests.
    log().Clear();
    if (r70) {
      eeprom = std::make_unique<R70EEPROM>(board.get());
    } else {
      eeprom = std::make_unique<K70EEPROM>(board.get());
    }
    // Drops the requests recorded so far; the next Take() shows only what the test itself caused.
    Take();
  }
  // Looks straight into the firmware model and not through the board, so calling it adds nothing
  // to the requests being counted.
  std::vector<uint8_t> Stored() {
    auto e = rig->firmware->eeprom();
    e.resize(dsm::kBytes);
    return e;
  }
  static usbsim::DsmImageSpec K70Spec() {
    usbsim::DsmImageSpec s;
    s.productId = usb_ids::kTellisProductId;
    s.serial = 12345;
    s.boresightFirst = 40;
    s.boresightSecond = 10;
    return s;
  }
  static usbsim::DsmImageSpec R70Spec() {
    usbsim::DsmImageSpec s = K70Spec();
    s.productId = usb_ids::kQuenbyProductId;
    return s;
  }

  std::unique_ptr<BoardEEPROM> eeprom;
};

// A sensor without colour calibration gets the marker and sixteen default words in memory during
// Init, while the stored image stays as it was.
TEST_F(EepromTest, K70ColourCalibrationDefaultsStayInMemory) {
  usbsim::DsmImageSpec spec = K70Spec();
  spec.colorCal = false;
  Open(false, spec);
  const auto before = Stored();
  ASSERT_TRUE(eeprom->Init());
  const auto mem = Encoded(*eeprom->GetDSMSettings());
  EXPECT_EQ(std::memcmp(mem.data() + 1364, "COLORCAL", 8), 0);
  const uint16_t defaults[16] = {133, 209, 209, 156, 120, 188, 188, 141, 114, 187, 187, 139, 84, 84, 230, 400};
  // The words follow the eight marker bytes directly: word 0 is at 1372 and word 15, the 400, at
  // 1402.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(LE16(mem, 1372 + 2 * i), defaults[i]) << i;
  EXPECT_EQ(eeprom->GetDSMSettings()->DSM_Serial_Number, 12345u);
  const auto w = Take();
  // The image is read in 34 requests of 0x2E; a write would show up as 0x2D.
  EXPECT_EQ(OfCommand(w, 0x2E).size(), 34u);
  EXPECT_TRUE(OfCommand(w, 0x2D).empty());
  EXPECT_EQ(Stored(), before);
  // A calibrated sensor keeps its own values.
  Open(false, K70Spec());
  ASSERT_TRUE(eeprom->Init());
  EXPECT_EQ(LE16(Encoded(*eeprom->GetDSMSettings()), 1372), 1000);
  EXPECT_FALSE(eeprom->Test());  // no presence-detection record on this line
}

// With 24 and 25 both halves go up by one, to 25 and 26; with 23 and 24 the second is even already
// and both stay.
TEST_F(EepromTest, K70InitMakesAnOddBoresightEvenAndChecksTheProduct) {
  struct Case {
    uint16_t first, second, wantFirst, wantSecond;
  };
  for (const Case& c : {Case{24, 25, 25, 26}, Case{23, 24, 23, 24}}) {
    usbsim::DsmImageSpec spec = K70Spec();
    spec.boresightFirst = c.first;
    spec.boresightSecond = c.second;
    Open(false, spec);
    ASSERT_TRUE(eeprom->Init());
    const auto mem = Encoded(*eeprom->GetDSMSettings());
    EXPECT_EQ(LE16(mem, 24), c.wantFirst);
    EXPECT_EQ(LE16(mem, 26), c.wantSecond);
  }
  // The board is still opened as a K70; the product ID inside its image alone makes Init fail.
  Open(false, R70Spec());
  EXPECT_FALSE(eeprom->Init());
}

TEST_F(EepromTest, R70InitReadsBothRecordsAndLogsEachFailure) {
  const auto good = usbsim::HeadRecord(119, 21, 49);
  const auto wrongImager = usbsim::HeadRecord(118, 21, 49);
  {
    Open(true, R70Spec(), &good);
    ASSERT_TRUE(eeprom->Init());
    const EEPROM_Calibration* p = eeprom->GetPDSettings();
    EXPECT_EQ(pd::Word(*p, 26), 22);
    EXPECT_EQ(pd::Word(*p, 28), 50);
    EXPECT_EQ(pd::Word(*p, 40), 216);
    // The comparison stops at byte 26 because the word there has been changed from 21 to 22, as
    // the one at 28 has from 49 to 50.
    EXPECT_EQ(std::memcmp(p->Data, good.data(), 26), 0);  // the 70 stored bytes as read
    EXPECT_EQ(rig->head->readCount(), 72);
    // The cast holds because Open(true, ...) builds an R70EEPROM.
    EXPECT_EQ(static_cast<R70EEPROM&>(*eeprom).Get_Serial(), 12345u);
    // The other line's fields are not this line's to keep.
    const auto mem = Encoded(*eeprom->GetDSMSettings());
    EXPECT_EQ(LE16(mem, 1372), 0);
    EXPECT_TRUE(eeprom->Test());
  }
  struct Case {
    const char* name;
    bool k70Product;
    const std::vector<uint8_t>* head;
    int headFailsAt;  // 0: never
    bool dsmFails;
    // Texts that must each be logged exactly once. A failed read gives two, the reason from
    // Get_Cal and then Init's own; a wrong product or imager gives one.
    std::vector<std::string> logs;
  };
  const std::string productLog = "R70EEPROM::Init -- Error! Invalid Product ID: " +
                                 std::to_string(usb_ids::kTellisProductId);
  const Case cases[] = {
      {"K70 product", true, &good, 0, false, {productLog}},
      {"imager 118", false, &wrongImager, 0, false, {"R70EEPROM::Init -- Error! Invalid Imager ID: 118"}},
      {"DSM read", false, &good, 0, true,
       {"R70EEPROM::Get_Cal -- Error reading DSM EEPROM - ec: -559038737", "R70EEPROM::Init -- Error reading calibration"}},
      {"silent head", false, nullptr, 0, false,
       {"R70EEPROM::Get_Cal -- Error reading SH EEPROM", "R70EEPROM::Init -- Error reading calibration"}},
      {"head fails at its second read", false, &good, 2, false,
       {"R70EEPROM::Get_Cal -- Error reading SH EEPROM", "R70EEPROM::Init -- Error reading calibration"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(true, c.k70Product ? K70Spec() : R70Spec(), c.head);
    // Both kinds of failure are armed after Open, so they strike during Init and not while the
    // board is being brought up.
    if (c.headFailsAt > 0) rig->head->failAt(c.headFailsAt);
    if (c.dsmFails) rig->firmware->setFault(usbsim::SensorFirmwareModel::Fault::Stall, 0, 1);
    EXPECT_FALSE(eeprom->Init());
    rig->firmware->setFault(usbsim::SensorFirmwareModel::Fault::None);
    for (const auto& text : c.logs) EXPECT_EQ(log().Count(text), 1) << text;
    if (c.headFailsAt > 0) {
      EXPECT_EQ(rig->head->readCount(), 1);  // stopped at the failed byte
    }
  }
}

TEST_F(EepromTest, TagRoundTripsAndOutOfRangeLengthsSendNothing) {
  Open(false, K70Spec());
  std::vector<char> tag(255);
  // Multiplying by 7 gives 255 different byte values, so a shifted or swapped byte is noticed.
  // Index 73 gives 512, stored as 0, so a copy that ended at a zero byte would fail too.
  for (size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<char>(i * 7 + 1);
  ASSERT_TRUE(eeprom->Set_TagData(tag.data(), 255));
  char* back = nullptr;
  unsigned short length = 0;
  ASSERT_TRUE(eeprom->Get_TagData(&back, length));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(length, 255);
  EXPECT_EQ(std::memcmp(back, tag.data(), 255), 0);
  // The buffer from Get_TagData belongs to the caller and is released with free.
  std::free(back);
  Take();
  EXPECT_FALSE(eeprom->Set_TagData(tag.data(), 0));
  EXPECT_FALSE(eeprom->Set_TagData(tag.data(), 256));
  EXPECT_FALSE(eeprom->Set_TagData(nullptr, 3));
  EXPECT_TRUE(Take().empty());
  // A shorter tag clears the old one's tail.
  ASSERT_TRUE(eeprom->Set_TagData(tag.data(), 2));
  const auto stored = Stored();
  EXPECT_EQ(stored[1556], 2);
  EXPECT_EQ(stored[1559], 0);
  EXPECT_EQ(stored[1811], 0);
}

TEST_F(EepromTest, RewritesChangeOnlyTheirFields) {
  Open(false, K70Spec());
  // One byte more than the block holds, so the refused call below also has real memory behind its
  // length.
  std::vector<char> cal(1521, 0x5C);
  const auto before = Stored();
  ASSERT_TRUE(eeprom->Set_Cal(cal.data(), 1520));
  auto w = Take();
  // Changing one block costs a read of the whole image and a write of the whole image.
  EXPECT_EQ(OfCommand(w, 0x2E).size(), 34u);
  EXPECT_EQ(OfCommand(w, 0x2D).size(), 34u);
  auto after = Stored();
  for (size_t i = 0; i < dsm::kBytes; ++i) {
    // The block covers 36 up to 1555, which is 1520 bytes; one more would run into the tag length
    // at 1556.
    ASSERT_EQ(after[i], i >= 36 && i < 1556 ? 0x5C : before[i]) << i;
  }
  EXPECT_FALSE(eeprom->Set_Cal(cal.data(), 1521));
  EXPECT_FALSE(eeprom->Set_Cal(nullptr, 4));
  EXPECT_TRUE(Take().empty());

  // The record's boresight, resolution, manufacturing state and block only.
  DSM_EEPROM_Calibration record;
  // Filling the record with 0x77 makes each copied field recognisable, so a field that should have
  // been left alone stands out.
  std::vector<uint8_t> bytes(dsm::kBytes, 0x77);
  dsm::Decode(bytes.data(), bytes.size(), record);
  const auto was = Stored();
  ASSERT_TRUE(eeprom->SetDSMSettings(&record));
  after = Stored();
  for (size_t i = 0; i < dsm::kBytes; ++i) {
    const bool changes = (i >= 24 && i < 28) || (i >= 32 && i < 1556);
    ASSERT_EQ(after[i], changes ? 0x77 : was[i]) << i;
  }
  EXPECT_FALSE(eeprom->SetDSMSettings(nullptr));

  ASSERT_TRUE(eeprom->Set_Boresight(0x1234, 0x0506));
  ASSERT_TRUE(eeprom->Set_DPI(500));
  ASSERT_TRUE(eeprom->Set_MfgState(3));
  after = Stored();
  EXPECT_EQ(LE16(after, 24), 0x1234);
  EXPECT_EQ(LE16(after, 26), 0x0506);
  EXPECT_EQ(LE16(after, 32), 500);
  EXPECT_EQ(LE16(after, 34), 3);
  // The copy in memory waits for the next read.
  EXPECT_EQ(eeprom->GetDSMSettings()->DSM_Value_34, 0);
}

TEST_F(EepromTest, R70KeepsOnlyTheManufacturingStateAndTag) {
  const auto head = usbsim::HeadRecord(119, 20, 48);
  Open(true, R70Spec(), &head);
  std::vector<char> cal(16, 1);
  DSM_EEPROM_Calibration record{};
  // These four are refused on this line before any request is sent.
  EXPECT_FALSE(eeprom->Set_Cal(cal.data(), 16));
  EXPECT_FALSE(eeprom->Set_DPI(500));
  EXPECT_FALSE(eeprom->Set_Boresight(1, 2));
  EXPECT_FALSE(eeprom->SetDSMSettings(&record));
  EXPECT_TRUE(Take().empty());
  ASSERT_TRUE(eeprom->Set_MfgState(9));
  EXPECT_EQ(LE16(Stored(), 34), 9);
  Take();

  // The stored record: replaced whole, or the line's defaults over it.
  EEPROM_Calibration mine{};
  // No byte is zero and each one tells its position, so kept bytes can be told from defaults.
  for (int i = 0; i < 70; ++i) mine.Data[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(eeprom->SetPDSettings(&mine));
  EXPECT_EQ(std::memcmp(eeprom->GetPDSettings()->Data, mine.Data, 70), 0);
  ASSERT_TRUE(eeprom->Set_Default_Cal());
  const EEPROM_Calibration& p = *eeprom->GetPDSettings();
  // Pairs of byte offset and expected 16-bit word.
  const std::pair<size_t, uint16_t> defaults[] = {{0, 65},   {8, 65},   {18, 119}, {20, 33},  {24, 162}, {26, 21},
                                                  {28, 49},  {30, 0},   {38, 0},   {40, 216}, {42, 262}, {52, 116}};
  for (const auto& d : defaults) EXPECT_EQ(pd::Word(p, d.first), d.second) << d.first;
  // Bytes 16 and 17 hold 17 and 18, so the word stays 4625.
  EXPECT_EQ(pd::Word(p, 16), mine.Data[16] | (mine.Data[17] << 8));  // kept
  EXPECT_EQ(p.Data[69], 70);
  EXPECT_TRUE(Take().empty());
}

TEST_F(EepromTest, AFailedScratchAllocationFailsInit) {
  for (bool r70 : {false, true}) {
    // Armed before Open because the allocation is made in the constructor. The constructor can't
    // return the failure, so Init has to report it later, without touching the bus.
    BoardEEPROM::FailScratchAllocationsForTest(1);
    Open(r70, r70 ? R70Spec() : K70Spec());
    BoardEEPROM::FailScratchAllocationsForTest(0);
    EXPECT_FALSE(eeprom->Init());
    EXPECT_TRUE(Take().empty());
  }
  EXPECT_EQ(log().Count("R70EEPROM::Init -- Error condition was set"), 1);
  // Open clears the log, so these are the lines of the second pass, the R70, alone: two from the
  // constructor and one from Init.
  const auto lines = log().Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "R70EEPROM::Ctor");
  EXPECT_EQ(lines[0].level, QNLoggerTrace);
  EXPECT_EQ(lines[1].text, "R70EEPROM::Ctor -- Memory Error");
  EXPECT_EQ(lines[1].level, QNLoggerError);
}

// Each setter reads the image, changes its field and writes everything back. If the two
// overlapped, the later write would put the other field's old value back.
TEST_F(EepromTest, TwoWritersAtOnceLoseNothing) {
  Open(false, K70Spec());
  // The values change with each round: in round 2 a lost update would leave 101 or 1 in place of
  // 102 or 2.
  for (unsigned round = 1; round <= 3; ++round) {
    std::thread a([&] { EXPECT_TRUE(eeprom->Set_DPI(static_cast<unsigned short>(100 + round))); });
    std::thread b([&] { EXPECT_TRUE(eeprom->Set_MfgState(static_cast<unsigned short>(round))); });
    a.join();
    b.join();
    const auto stored = Stored();
    EXPECT_EQ(LE16(stored, 32), 100 + round);
    EXPECT_EQ(LE16(stored, 34), round);
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
