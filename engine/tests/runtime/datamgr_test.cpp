// The engine's data store: records, buffers by image type, templates, capture slots, clears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/runtime/Configuration.h"
#include "engine/runtime/DataMgr.h"
#include "engine/tests/engine_config_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// Like Cap below, takes any number, so the tests can ask for types that have no enumerator.
_K600_IMAGE_TYPE Img(uint32_t t) { return static_cast<_K600_IMAGE_TYPE>(t); }
_K600_CAPTURE_TYPE Cap(uint32_t t) { return static_cast<_K600_CAPTURE_TYPE>(t); }

// The capture types that own a slot. The store refuses the other values tried in these tests.
const _K600_CAPTURE_TYPE kSlots[] = {CAPTURE_IMAGE, CAPTURE_VERIFY, CAPTURE_ENROLL_1,
                                     CAPTURE_ENROLL_2, CAPTURE_ENROLL_3};

// A store set up for the Quenby line, which needs no model file, so the configuration can be used
// without calling its Initialize. config is declared first and so outlives the store. The
// assertion in SetUp keeps a test body from running on a store that has no buffers.
class QuenbyStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.Initialize(&config)); }
  QuenbyConfiguration config;
  DataMgr store;
};

TEST(DataMgrUnconfigured, HoldsTheRecordDefaultsAndNoBuffers) {
  DataMgr store;
  // Looks at raw bytes to pin the layout as well as the values. The 16-bit fields are
  // little-endian, so FW_Class 300, which is 0x012C, appears as 2C 01.
  const std::vector<unsigned char> cmd = Bytes(*store.GetCMD());
  EXPECT_EQ(cmd[2], 0x64);  // TimeOut 100
  EXPECT_EQ(cmd[3], 0x00);
  EXPECT_EQ(store.GetCMD()->Select_PreProc, 0);
  EXPECT_EQ(store.GetCMD()->Select_Spoof_Model, 0);
  EXPECT_EQ(cmd[50], 0x2C);  // FW_Class 300
  EXPECT_EQ(cmd[51], 0x01);
  EXPECT_EQ(store.GetCMD()->Set_Exposure_Mode, 1);
  EXPECT_EQ(store.GetCMD()->Select_Extractor, 1);
  EXPECT_EQ(store.GetCMD()->Struct_Size, 64);
  EXPECT_EQ(store.GetImage(Img(1)), nullptr);
  EXPECT_EQ(store.GetRecordData(), nullptr);
  const unsigned char one = 1;
  // Before Initialize there is no memory to copy into, so the setters refuse the data.
  EXPECT_FALSE(store.SetCapturedImageData(CAPTURE_IMAGE, &one, 1));
  EXPECT_FALSE(store.SetProbeTemplate(&one, 1));
  int32_t score = 0;
  // Scores do not depend on the buffers. The slot can be read at once, and -1 means that no score
  // has been stored.
  EXPECT_TRUE(store.GetCapturedSpoofScore(CAPTURE_VERIFY, score));
  EXPECT_EQ(score, -1);
  store.ClearAllData();  // nothing to clear yet, nothing to crash on
  EXPECT_FALSE(store.Initialize(nullptr));
}

// The record data is one block of native planes followed by composites. For Tellis that is 4 * 624
// * 400 + 8 * 352 * 544 = 2530304 bytes, for Quenby 2 * 528 * 416 + 4 * 280 * 352 = 833536 bytes.
TEST(DataMgrSizes, RecordDataOfEachLine) {
  TellisConfiguration tellis;  // not initialised: the record sizes are what count
  DataMgr a;
  ASSERT_TRUE(a.Initialize(&tellis));
  EXPECT_EQ(a.GetRecordDataSize(), 2530304u);
  QuenbyConfiguration quenby;
  DataMgr b;
  ASSERT_TRUE(b.Initialize(&quenby));
  EXPECT_EQ(b.GetRecordDataSize(), 833536u);
  EXPECT_EQ(b.GetNativeImageSize(), 528u * 416u);
  EXPECT_EQ(b.GetCompositeImageSize(), 280u * 352u);
  ASSERT_NE(b.GetWorkBuffer16(), nullptr);
  // A second initialisation replaces the buffers.
  ASSERT_TRUE(b.Initialize(&quenby));
  EXPECT_EQ(b.GetRecordDataSize(), 833536u);
}

// A plane count of zero would give an empty layout, so Initialize fails and the image pointers
// stay null.
TEST(DataMgrSizes, ARecordWithoutPlanesMakesNoStore) {
  QuenbyConfiguration config;
  config.GetInterfaceConfiguration()->Number_Image_Planes = 0;
  DataMgr store;
  EXPECT_FALSE(store.Initialize(&config));
  EXPECT_EQ(store.GetImage(Img(1)), nullptr);
}

// Pins where each image type lives. N is the size of a native plane and C that of a composite, and
// the composites start right after the last native plane. Callers work with these pointers
// directly, so a changed offset would make them read another image.
TEST(DataMgrImages, StorageByImageType) {
  struct Case {
    uint16_t planes;
    bool hasType2, hasType3And4;
    uint32_t compositePlanes;
  };
  // The composite types available number the smaller of twice the planes and 4. Three planes do
  // not unlock type 3: types 3 and 4 come together and need four planes.
  const Case cases[] = {{1, false, false, 2}, {2, true, false, 4}, {3, true, false, 4}, {4, true, true, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planes);
    QuenbyConfiguration config;
    // The record must be changed before the store is initialised, because the store sizes its
    // buffers from it.
    config.GetInterfaceConfiguration()->Number_Image_Planes = c.planes;
    DataMgr store;
    ASSERT_TRUE(store.Initialize(&config));
    const std::size_t N = store.GetNativeImageSize(), C = store.GetCompositeImageSize();
    unsigned char* data = store.GetRecordData();
    EXPECT_EQ(store.GetImage(Img(1)), data);
    EXPECT_EQ(store.GetImage(Img(2)), c.hasType2 ? data + N : nullptr);
    EXPECT_EQ(store.GetImage(Img(3)), c.hasType3And4 ? data + 2 * N : nullptr);
    EXPECT_EQ(store.GetImage(Img(4)), c.hasType3And4 ? data + 3 * N : nullptr);
    // Types 8 to 11 are the composites. With two planes, type 9 lies at 2N + C = 439296 + 98560 =
    // 537856.
    for (uint32_t i = 0; i < 4; ++i)
      EXPECT_EQ(store.GetImage(Img(8 + i)), i < c.compositePlanes ? data + c.planes * N + i * C : nullptr);
    // Types 14 and 18 are second names for the buffers of 6 and 7, so writing through one changes
    // the other. Types 5, 6 and 7 are separate buffers.
    EXPECT_EQ(store.GetImage(Img(14)), store.GetImage(Img(6)));
    EXPECT_EQ(store.GetImage(Img(18)), store.GetImage(Img(7)));
    EXPECT_NE(store.GetImage(Img(5)), store.GetImage(Img(6)));
    EXPECT_NE(store.GetImage(Img(6)), store.GetImage(Img(7)));
    EXPECT_NE(store.GetImage(Img(12)), nullptr);
    EXPECT_NE(store.GetImage(Img(13)), nullptr);
    // Gaps in the numbering and values far outside it give null, so a caller has to check the
    // pointer before using it.
    for (uint32_t t : {0u, 15u, 16u, 17u, 19u, 20u, 0x1001u, 0xFFFFFFFFu}) EXPECT_EQ(store.GetImage(Img(t)), nullptr) << t;
  }
}

TEST(DataMgrImages, TellisStaticMaskHasItsBorder) {
  TellisConfiguration config;
  DataMgr store;
  ASSERT_TRUE(store.Initialize(&config));
  const unsigned char* mask = store.GetImage(Img(12));
  const int width = 352, height = 544;
  // The inner area spans rows 20 to 524 and columns 20 to 331, so 505 * 312 = 157560 pixels are
  // set.
  EXPECT_EQ(std::count(mask, mask + width * height, 1), 157560);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The border is not symmetric: 20 pixels at the top, left and right, but 19 rows at the
      // bottom, 525 to 543.
      const bool border = y < 20 || y >= 525 || x < 20 || x >= 332;
      ASSERT_EQ(mask[y * width + x], border ? 0 : 1) << x << "," << y;
    }
  }
  // Clearing the last capture wipes the static mask as well, after which it marks no pixel at all.
  // The buffer itself stays, so the pointer taken above is still valid.
  store.ClearLastBioData();
  EXPECT_EQ(std::count(mask, mask + width * height, 0), width * height);
}

TEST_F(QuenbyStore, TemplatesUpTo2048Bytes) {
  std::vector<unsigned char> a(2048, 0xA1), b(2049, 0xB2);
  ASSERT_TRUE(store.SetProbeTemplate(a.data(), 100));
  // One byte above the limit is refused, and the 100-byte template stored before survives with its
  // size.
  EXPECT_FALSE(store.SetProbeTemplate(b.data(), 2049));
  uint32_t size = 0;
  const unsigned char* probe = store.GetProbeTemplate(&size);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(probe[0], 0xA1);
  EXPECT_TRUE(store.SetProbeTemplate(b.data(), 2048));
  EXPECT_EQ(store.GetProbeTemplateSize(), 2048u);
  // The size pointer is optional when just the bytes are wanted.
  EXPECT_EQ(store.GetProbeTemplate(nullptr)[2047], 0xB2);
  store.GetProbeTemplateSize() = 7;  // writers through the pointer set the size so
  EXPECT_EQ(store.GetProbeTemplateSize(), 7u);
  EXPECT_FALSE(store.SetGalleryTemplate(b.data(), 2049));
  EXPECT_TRUE(store.SetGalleryTemplate(a.data(), 2048));
  EXPECT_EQ(store.GetGalleryTemplateSize(), 2048u);
  // Barcode data has a limit of its own, 8192 bytes, four times that of a template.
  EXPECT_FALSE(store.SetBarcodeDetails(b.data(), 8193));
  std::vector<unsigned char> code(8192, 3);
  EXPECT_TRUE(store.SetBarcodeDetails(code.data(), 8192));
  EXPECT_EQ(store.GetBarcodeDetails(&size)[8191], 3);
  EXPECT_EQ(size, 8192u);
}

// The size argument of the slot getters works both ways: it goes in as the capacity of the
// caller's buffer and comes out as the number of bytes copied. Callers must set it again before
// each call.
TEST_F(QuenbyStore, CaptureSlotTemplatesAndImages) {
  const std::vector<unsigned char> t(300, 0x33);
  ASSERT_TRUE(store.SetCapturedTemplateData(CAPTURE_VERIFY, t.data(), 300));
  std::vector<unsigned char> out(299, 0xEE);
  // One byte too few for the 300 stored. The call fails, writes nothing and leaves the capacity
  // alone, so it does not report the size that is needed.
  uint32_t capacity = 299;
  EXPECT_FALSE(store.GetCapturedTemplateData(CAPTURE_VERIFY, out.data(), capacity));
  EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), 299);
  EXPECT_EQ(capacity, 299u);
  out.assign(2048, 0);
  capacity = 2048;
  ASSERT_TRUE(store.GetCapturedTemplateData(CAPTURE_VERIFY, out.data(), capacity));
  EXPECT_EQ(capacity, 300u);
  EXPECT_EQ(out[299], 0x33);
  EXPECT_FALSE(store.SetCapturedTemplateData(CAPTURE_VERIFY, t.data(), 2049));

  // An image slot holds one composite image, which is 280 * 352 = 98560 bytes for Quenby.
  const uint32_t C = static_cast<uint32_t>(store.GetCompositeImageSize());
  // One extra byte, so that the oversized call below still describes real memory.
  std::vector<unsigned char> image(C + 1, 0x44);
  EXPECT_FALSE(store.SetCapturedImageData(CAPTURE_ENROLL_2, image.data(), C + 1));  // refused, not cut
  ASSERT_TRUE(store.SetCapturedImageData(CAPTURE_ENROLL_2, image.data(), C));
  std::vector<unsigned char> back(C, 0);
  uint32_t size = C - 1;
  EXPECT_FALSE(store.GetCapturedImageData(CAPTURE_ENROLL_2, back.data(), size));
  EXPECT_EQ(back[0], 0);
  size = C;
  ASSERT_TRUE(store.GetCapturedImageData(CAPTURE_ENROLL_2, back.data(), size));
  EXPECT_EQ(back[C - 1], 0x44);
  // Null pointers are refused on both sides, even where the size would be acceptable.
  EXPECT_FALSE(store.SetCapturedImageData(CAPTURE_ENROLL_2, nullptr, 4));
  EXPECT_FALSE(store.GetCapturedImageData(CAPTURE_ENROLL_2, nullptr, size));
}

// These values lie beside and far outside the real capture types. A bad type must be caught before
// it is used to find a slot, in the getters as well as the setters.
TEST_F(QuenbyStore, CaptureTypesWithoutASlotFailEverywhere) {
  unsigned char buffer[16] = {1};
  for (uint32_t t : {1u, 17u, 32u, 36u, 255u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(t);
    uint32_t size = sizeof buffer;
    int32_t score = 5;
    EXPECT_FALSE(store.SetCapturedImageData(Cap(t), buffer, 4));
    EXPECT_FALSE(store.GetCapturedImageData(Cap(t), buffer, size));
    EXPECT_FALSE(store.SetCapturedTemplateData(Cap(t), buffer, 4));
    EXPECT_FALSE(store.GetCapturedTemplateData(Cap(t), buffer, size));
    EXPECT_FALSE(store.SetCapturedSpoofScore(Cap(t), 3));
    EXPECT_FALSE(store.GetCapturedSpoofScore(Cap(t), score));
    // A failed read leaves the caller's variable untouched, so the return value has to be checked.
    EXPECT_EQ(score, 5);
    // Returns nothing, so an unknown type is silently ignored.
    store.ClearCapturedData(Cap(t));
  }
}

TEST_F(QuenbyStore, ClearingSlots) {
  const unsigned char t[4] = {9, 9, 9, 9};
  for (_K600_CAPTURE_TYPE type : kSlots) {
    ASSERT_TRUE(store.SetCapturedSpoofScore(type, 70));
    ASSERT_TRUE(store.SetCapturedTemplateData(type, t, 4));
  }
  // Resets the enrolment slots and leaves the verify slot alone, so a score of 70 survives there
  // while enrolment slot 3 goes back to -1.
  store.ClearEnrollMemory();
  int32_t score = 0;
  ASSERT_TRUE(store.GetCapturedSpoofScore(CAPTURE_VERIFY, score));
  EXPECT_EQ(score, 70);
  ASSERT_TRUE(store.GetCapturedSpoofScore(CAPTURE_ENROLL_3, score));
  EXPECT_EQ(score, -1);
  store.ClearCapturedBuffers();
  for (_K600_CAPTURE_TYPE type : kSlots) {
    // Set to another value first, so that a -1 can come just from the store.
    score = 0;
    EXPECT_TRUE(store.GetCapturedSpoofScore(type, score));
    EXPECT_EQ(score, -1);
    unsigned char out[8];
    uint32_t size = sizeof out;
    // An empty slot is not an error: the read succeeds and reports size 0. Callers must test the
    // size as well as the result.
    ASSERT_TRUE(store.GetCapturedTemplateData(type, out, size));
    EXPECT_EQ(size, 0u);
  }
}

TEST_F(QuenbyStore, SettersAcceptTheirRangeOnly) {
  struct Case {
    uint32_t value;
    bool ok;
  };
  // The range is 2 to 20 inclusive, tried at both edges and one step outside each.
  for (const Case& c : {Case{1, false}, Case{2, true}, Case{20, true}, Case{21, false}}) {
    // A new store for each row. A refused value must leave the default of 11, which a value
    // accepted in an earlier row would hide. It also shows that the setter works without
    // Initialize.
    DataMgr fresh;
    EXPECT_EQ(fresh.SetCompressionRatio(c.value), c.ok) << c.value;
    EXPECT_EQ(fresh.GetCompressionRatio(), c.ok ? c.value : 11u);
  }
  // The value is checked before it is stored, so the earlier mode stays in force.
  EXPECT_FALSE(store.SetTemplateMode(static_cast<_K600_TEMPLATE_MODE>(3)));
  EXPECT_EQ(store.GetTemplateMode(), TEMPLATE_ANSI_378);
  EXPECT_TRUE(store.SetTemplateMode(TEMPLATE_ISO_NORMAL));
  // The values just outside the range, 0 and 4, are refused, and 3 is the highest accepted.
  for (uint32_t m : {0u, 4u}) EXPECT_FALSE(store.SetFingerSamplingMode(static_cast<_K600_FINGER_SAMPLING_MODE>(m)));
  EXPECT_TRUE(store.SetFingerSamplingMode(static_cast<_K600_FINGER_SAMPLING_MODE>(3)));
  EXPECT_EQ(store.GetFingerSamplingMode(), 3u);
}

TEST_F(QuenbyStore, ClearIDResultBytes) {
  // Fills the record with a value that the clear does not use, so a byte it skipped would stand
  // out.
  std::memset(store.GetIDResult(), 0x77, sizeof(_JZ50_ID_RESULT));
  store.ClearIDResult();
  const std::vector<unsigned char> b = Bytes(*store.GetIDResult());
  // The first word is 255 and the id text is "-1" with its terminator. A cleared result is
  // therefore not all zeros, and comparing it with a zeroed record would fail.
  const unsigned char head[7] = {0xFF, 0, 0, 0, 0x2D, 0x31, 0x00};
  EXPECT_EQ(std::memcmp(b.data(), head, 7), 0);
  EXPECT_EQ(std::count(b.begin() + 7, b.begin() + 40, 0), 33);  // rest of the id, finger 0
  EXPECT_EQ(std::count(b.begin() + 40, b.end(), 0xFF), 28);     // seven fields of -1
}

TEST_F(QuenbyStore, RecordsAndFlagsFromTheConfiguration) {
  // Initialize takes both records over byte for byte, including their padding.
  EXPECT_EQ(Bytes(*store.GetCMD()), Bytes(*config.GetInterfaceCommand()));
  EXPECT_EQ(Bytes(*store.GetInterfaceConfiguration()), Bytes(*config.GetInterfaceConfiguration()));
  EXPECT_EQ(store.LatentDetection(), 1);
  EXPECT_EQ(store.ForceFingerLift(), 1);
  // Without a model the pointer is null, not the address of an empty buffer.
  EXPECT_EQ(store.GetSpoofModel(), nullptr);
  const std::vector<unsigned char> cal = Bytes(*store.GetCalibration());
  EXPECT_EQ(std::count(cal.begin(), cal.end(), 0), 4176);
  // Works on a copy: the change reaches the store when SetCMD is called.
  _K600_INTERFACE_COMMAND_TYPE cmd = *store.GetCMD();
  cmd.PAD_4 = 1234;
  store.SetCMD(&cmd);
  EXPECT_EQ(store.GetCMD()->PAD_4, 1234);
  _K600_PROCESS_IMAGES_AND_SPOOF_WITH_FLAT_FIELDING data{};
  data.Kind = 3;
  store.SetProcessData(&data);
  // Null is ignored, so the data set just before stays in place.
  store.SetProcessData(nullptr);
  EXPECT_EQ(store.GetProcessData()->Kind, 3u);
}

// Separates the two clears. ClearLastBioData empties the images, the probe template and the
// CAPTURE_IMAGE slot, but leaves the verify slot for a later comparison. ClearAllData empties that
// slot too and resets the identification result, yet the command record survives, so the store can
// go on without another Initialize.
TEST_F(QuenbyStore, ClearLastBioDataKeepsRecordsAndOtherSlots) {
  const unsigned char t[2] = {1, 2};
  store.GetRecordData()[0] = 5;
  store.GetImage(Img(13))[1] = 6;
  ASSERT_TRUE(store.SetProbeTemplate(t, 2));
  ASSERT_TRUE(store.SetCapturedTemplateData(CAPTURE_IMAGE, t, 2));
  ASSERT_TRUE(store.SetCapturedTemplateData(CAPTURE_VERIFY, t, 2));
  store.ClearLastBioData();
  EXPECT_EQ(store.GetRecordData()[0], 0);
  EXPECT_EQ(store.GetImage(Img(13))[1], 0);
  EXPECT_EQ(store.GetProbeTemplateSize(), 0u);
  unsigned char out[4];
  uint32_t size = sizeof out;
  ASSERT_TRUE(store.GetCapturedTemplateData(CAPTURE_IMAGE, out, size));
  EXPECT_EQ(size, 0u);
  // The previous call set size to 0, so the capacity has to be restored first.
  size = sizeof out;
  ASSERT_TRUE(store.GetCapturedTemplateData(CAPTURE_VERIFY, out, size));
  EXPECT_EQ(size, 2u);
  store.ClearAllData();
  EXPECT_EQ(store.GetIDResult()->eLastStatus, STATUS_NO_OP);
  size = sizeof out;
  ASSERT_TRUE(store.GetCapturedTemplateData(CAPTURE_VERIFY, out, size));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(store.GetCMD()->Struct_Size, 64);
}

// Used by the tests whose configurations take a model, from a file in this folder or from an asset
// manager.
class ModelStore : public ::testing::Test {
 protected:
  void SetUp() override { SetSpoofModelFolderForTest(dir.path().c_str()); }
  void TearDown() override { SetSpoofModelFolderForTest(nullptr); }
  testsupport::TempDir dir;
};

// Follows model and calibration from the configuration into the store's calibration record. The
// data part holds the 1520 calibration bytes and then the first 2576 bytes of the model, 4096 in
// all, while the full model is kept separately.
TEST_F(ModelStore, TellisCalibrationRecord) {
  ASSERT_TRUE(GenerateModel(dir.file("eSPM_1.bin"), 9, 300, 64, 4));
  const std::vector<unsigned char> model = ReadBytes(dir.file("eSPM_1.bin"));
  TellisConfiguration config;
  ASSERT_TRUE(config.Initialize("", "", "", ""));
  std::vector<unsigned char> cal(1520);
  // Steps of 7 give neighbouring bytes different values, so a block copied from a slightly wrong
  // offset does not match.
  for (std::size_t i = 0; i < cal.size(); ++i) cal[i] = static_cast<unsigned char>(i * 7 + 1);
  // This marker makes the store accept the 32 bytes behind it, at 1368 + 4 = 1372, as CRSN data
  // and change the hardware revision to 371.
  std::memcpy(cal.data() + 1368, "CRSN", 4);
  ASSERT_TRUE(config.SetCALData(cal.data(), 1520));
  config.GetInterfaceCommand()->Override_Trigger = 1;
  // Has to be set before the store is initialised, which derives its template mode from it: 2
  // gives the ISO mode checked at the end.
  config.GetInterfaceCommand()->Select_Template_Format = 2;
  DataMgr store;
  ASSERT_TRUE(store.Initialize(&config));
  const std::vector<unsigned char> rec = Bytes(*store.GetCalibration());
  // 603 is 0x025B, stored low byte first. Header words are two bytes wide, so word 5 starts at
  // byte 10.
  EXPECT_EQ(rec[10], 0x5B);  // header word 5: Native_DPI 603
  EXPECT_EQ(rec[11], 0x02);
  EXPECT_EQ(store.GetCalibration()->Header[9], 1);
  const unsigned char* data = store.GetCalibration()->Data;
  EXPECT_EQ(std::memcmp(data, cal.data(), 1520), 0);
  EXPECT_EQ(std::memcmp(data + 1520, model.data(), 2576), 0);
  EXPECT_EQ(store.GetInterfaceConfiguration()->Hardware_Rev, 371);
  EXPECT_EQ(std::memcmp(store.GetCRSN(), data + 1372, 32), 0);
  // The metrics begin with 68 bytes from calibration offset 1260, and the remaining 880 - 68 = 812
  // bytes are zero.
  EXPECT_EQ(std::memcmp(store.GetSpoofMetrics(), data + 1260, 68), 0);
  const std::vector<unsigned char> metrics = Bytes(*store.GetSpoofMetrics());
  EXPECT_EQ(std::count(metrics.begin() + 68, metrics.end(), 0), 880 - 68);
  EXPECT_EQ(store.GetSizeOfSpoofModel(), model.size());
  EXPECT_EQ(std::memcmp(store.GetSpoofModel(), model.data(), model.size()), 0);
  EXPECT_EQ(store.GetTemplateMode(), TEMPLATE_ISO_NORMAL);
}

// No calibration is set here, so its bytes are zero and hold no marker. The revision then comes
// from the configuration and the CRSN bytes stay zero.
TEST_F(ModelStore, TellisWithoutTheMarkerKeepsItsHardwareRev) {
  ASSERT_TRUE(GenerateModel(dir.file("eSPM_1.bin"), 9, 10, 4, 4));
  TellisConfiguration config;
  ASSERT_TRUE(config.Initialize("", "", "", ""));
  DataMgr store;
  ASSERT_TRUE(store.Initialize(&config));
  EXPECT_EQ(store.GetInterfaceConfiguration()->Hardware_Rev, config.GetInterfaceConfiguration()->Hardware_Rev);
  EXPECT_EQ(std::count(store.GetCRSN(), store.GetCRSN() + 32, 0), 32);
}

TEST_F(ModelStore, QuenbySAKeepsACopyOfItsModel) {
  FakeAssetManager assets;
  assets.model = {9, 8, 7, 6, 5, 4};
  assets.modelSize = 6;
  QuenbySAConfiguration config;
  config.SetAssetManager(&assets);
  ASSERT_TRUE(config.Initialize("", "", "", ""));
  // Changed after the configuration's Initialize but before the store's, which is when the store
  // picks the flag up.
  config.SetLatentDetection(false);
  DataMgr store;
  ASSERT_TRUE(store.Initialize(&config));
  ASSERT_EQ(store.GetSizeOfSpoofModel(), 6u);
  EXPECT_EQ(std::memcmp(store.GetSpoofModel(), assets.model.data(), 6), 0);
  EXPECT_EQ(store.LatentDetection(), 0);
  const std::vector<unsigned char> cal = Bytes(*store.GetCalibration());
  // A model alone does not fill the calibration record on this line, in contrast to Tellis.
  EXPECT_EQ(std::count(cal.begin(), cal.end(), 0), 4176);
}

}  // namespace

}  // namespace READER_UNITY_ID
