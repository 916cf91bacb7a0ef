// The four sensor-line configurations and the table of sensor lines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/Configuration.h"
#include "engine/runtime/sensor_lines.h"
#include "engine/runtime/usb_ids.h"
#include "engine/tests/engine_config_support.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// Gives each test an empty model folder of its own. A Tellis or QuenbySA configuration that reads
// its model from disk looks there during Initialize, so a test must write the file first.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSpoofModelFolderForTest(dir.path().c_str()); }
  // Runs before dir is destroyed, so no later test is left with the path of a deleted folder.
  void TearDown() override { SetSpoofModelFolderForTest(nullptr); }
  testsupport::TempDir dir;
};

struct LineCase {
  SensorType sensor;
  uint16_t planes, nativeX, nativeY, nativeDpi, compositeX, compositeY, fwClass, productId;
  const char* idDb;
};

// Checks the values each line has straight after Create, before any Initialize. Spoof_Rev 1 is
// such a default: on the Tellis lines, loading a model replaces it.
TEST(ConfigurationDefaults, EachLineHasItsRecordsAndSettings) {
  const LineCase cases[] = {
      {SensorType::Tellis, 4, 624, 400, 603, 352, 544, 6, usb_ids::kTellisProductId,
       "/usr/local/Corvel/Opalyne/IDDB/Tellis"},
      {SensorType::TellisSA, 4, 624, 400, 603, 352, 544, 6, usb_ids::kTellisSAProductId,
       "/usr/local/Corvel/Opalyne/IDDB/Tellis"},
      {SensorType::Quenby, 2, 528, 416, 0, 280, 352, 6, usb_ids::kQuenbyProductId,
       "/usr/local/Corvel/Opalyne/IDDB/Quenby"},
      {SensorType::QuenbySA, 2, 528, 416, 0, 280, 352, 7, usb_ids::kQuenbySAProductId,
       "/usr/local/Corvel/Opalyne/IDDB/Quenby"},
  };
  std::set<uint16_t> products;
  for (const LineCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sensor));
    // Create hands back an object the caller owns, or null for SensorType::None.
    std::unique_ptr<Configuration> config(Configuration::Create(c.sensor));
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->GetSensorType(), c.sensor);
    const _K600_INTERFACE_CONFIGURATION_TYPE& k = *config->GetInterfaceConfiguration();
    EXPECT_EQ(k.Number_Image_Planes, c.planes);
    EXPECT_EQ(k.Native_Image_Size_X, c.nativeX);
    EXPECT_EQ(k.Native_Image_Size_Y, c.nativeY);
    EXPECT_EQ(k.Native_DPI, c.nativeDpi);
    EXPECT_EQ(k.Composite_Image_Size_X, c.compositeX);
    EXPECT_EQ(k.Composite_Image_Size_Y, c.compositeY);
    EXPECT_EQ(k.Composite_DPI, 500);
    EXPECT_EQ(k.Firmware_Rev, 13646);
    EXPECT_EQ(k.Spoof_Rev, 1);
    EXPECT_EQ(k.Vendor_Id, usb_ids::kVendorId);
    EXPECT_EQ(k.Product_Id, c.productId);
    // The CRSN revision must not be a default, because K600SensorType picks a different type for
    // it on the Tellis line.
    EXPECT_NE(k.Hardware_Rev, kCrsnHardwareRev);
    EXPECT_EQ(k.Phy_Interface_Available, 5);
    EXPECT_EQ(k.PreProc_Available, 3);
    EXPECT_EQ(k.Template_Format_Available, 3);
    EXPECT_EQ(k.Spoof_Available, 1);
    EXPECT_EQ(k.FW_Flash_Available, 0);
    EXPECT_EQ(config->GetInterfaceCommand()->FW_Class, c.fwClass);
    EXPECT_EQ(config->GetIDParameters()->nSecurityLevel, 2u);
    EXPECT_EQ(config->GetIDParameters()->nFlags, 24u);
    EXPECT_EQ(config->GetIDConfigValue(), 1000u);
    EXPECT_EQ(config->GetMaxUserFingersPerIdentifyDB(), 4000u);
    EXPECT_EQ(config->GetMaxTemplatesPerVerifyDB(), 200000u);
    EXPECT_TRUE(config->GetLatentDetection());
    EXPECT_TRUE(config->GetFingerLift());
    EXPECT_EQ(config->GetIDDBDirectory(), c.idDb);
    EXPECT_EQ(config->GetAssetManager(), nullptr);
    products.insert(k.Product_Id);
  }
  // A set drops duplicates, so four entries prove that no two lines share a product id.
  EXPECT_EQ(products.size(), 4u);
  EXPECT_EQ(Configuration::Create(SensorType::None), nullptr);
}

// Compares the whole 64-byte record, so a field that moves or a changed default shows up even when
// the named fields still read correctly. Byte 2 is the timeout, here 10, and byte 50 is the low
// byte of FW_Class, which is 6 for Tellis and 7 for QuenbySA.
TEST(ConfigurationDefaults, TellisCommandRecordBytes) {
  TellisConfiguration tellis;
  std::vector<unsigned char> expected(64, 0);
  const unsigned char head[28] = {0, 0, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0,
                                  1, 0, 1, 0,    1, 0, 1, 0, 1, 0, 1, 0, 0, 0};
  std::memcpy(expected.data(), head, sizeof head);
  expected[42] = 0x40;
  expected[50] = 0x06;
  EXPECT_EQ(Bytes(*tellis.GetInterfaceCommand()), expected);
  QuenbySAConfiguration sa;
  EXPECT_EQ(Bytes(*sa.GetInterfaceCommand())[50], 0x07);
}

TEST(ConfigurationDefaults, DeviceIdentityIsASetting) {
  QuenbyConfiguration config;
  config.SetDeviceIdentity(0x1234, 0x5678, 42);
  EXPECT_EQ(config.GetInterfaceConfiguration()->Vendor_Id, 0x1234);
  EXPECT_EQ(config.GetInterfaceConfiguration()->Product_Id, 0x5678);
  EXPECT_EQ(config.GetInterfaceConfiguration()->Hardware_Rev, 42);
}

// Each row of the line table through what exists of the start-up road: the "-D" value, the
// configuration and its sensor type, the identification sensor type and the score table.
TEST(SensorLines, EachRowWalksThroughArgumentConfigurationAndSensorTypes) {
  // k600 is the type expected with the line's default hardware revision, k600Crsn the one expected
  // with the CRSN revision.
  struct Expect {
    const char* arg;
    DeviceType device;
    SensorType sensor;
    _K600_SENSOR_TYPE k600, k600Crsn;
    int scoreTable;
    const char* model;
  };
  // The argument need not match the line's name: "R50" selects QuenbySA and "Tellis-10" selects
  // TellisSA. Just the Tellis row changes its type with the CRSN revision, and TellisSA has no
  // identification type with either.
  const Expect rows[] = {
      {"Tellis", DeviceType::Tellis, SensorType::Tellis, _K600_SENSOR_TYPE::Tellis,
       _K600_SENSOR_TYPE::TellisCRSN, 3, "eSPM_1.bin"},
      {"Quenby", DeviceType::Quenby, SensorType::Quenby, _K600_SENSOR_TYPE::Quenby,
       _K600_SENSOR_TYPE::Quenby, 2, nullptr},
      {"R50", DeviceType::QuenbySA, SensorType::QuenbySA, _K600_SENSOR_TYPE::QuenbySA,
       _K600_SENSOR_TYPE::QuenbySA, 1, "eMSPM.bin"},
      {"Tellis-10", DeviceType::TellisSA, SensorType::TellisSA, _K600_SENSOR_TYPE::None,
       _K600_SENSOR_TYPE::None, 0, "eSPM_1.bin"},
  };
  for (const Expect& e : rows) {
    SCOPED_TRACE(e.arg);
    const SensorLine* line = FindSensorLineByArg(e.arg);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->device, e.device);
    // Compares addresses: looking up by argument, device or sensor must lead to the same row of
    // the table, not to an equal copy.
    EXPECT_EQ(FindSensorLine(e.device), line);
    EXPECT_EQ(FindSensorLine(e.sensor), line);
    std::unique_ptr<Configuration> config(Configuration::Create(line->sensor));
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->GetSensorType(), e.sensor);
    EXPECT_EQ(K600SensorType(*line, config->GetInterfaceConfiguration()->Hardware_Rev), e.k600);
    EXPECT_EQ(K600SensorType(*line, kCrsnHardwareRev), e.k600Crsn);
    EXPECT_EQ(line->scoreTable, e.scoreTable);
    // Quenby has no model file, and a null pointer is checked apart from the string comparison.
    if (e.model == nullptr) {
      EXPECT_EQ(line->modelFile, nullptr);
    } else {
      EXPECT_STREQ(line->modelFile, e.model);
    }
  }
  // The lookup is case-sensitive, and a null argument finds no row instead of being read.
  EXPECT_EQ(FindSensorLineByArg("tellis"), nullptr);
  EXPECT_EQ(FindSensorLineByArg(nullptr), nullptr);
  // None has no row in the table, so callers must expect null from this lookup too.
  EXPECT_EQ(FindSensorLine(DeviceType::None), nullptr);
}

TEST_F(ConfigurationTest, TellisLinesTakeTheModelVersionPlus210) {
  // The 9 is the model version, so Spoof_Rev becomes 9 + 210 = 219.
  ASSERT_TRUE(GenerateModel(dir.file("eSPM_1.bin"), 9, 200, 64, 1));
  TellisConfiguration tellis;
  ASSERT_TRUE(tellis.Initialize("conn", "svc", "usb0", "7"));
  EXPECT_EQ(tellis.GetInterfaceConfiguration()->Spoof_Rev, 219);
  EXPECT_EQ(tellis.GetConnectionPipeName(), "conn");
  EXPECT_EQ(tellis.GetServicePipeName(), "svc");
  EXPECT_EQ(tellis.GetSensorUsbIndex(), "usb0");
  EXPECT_EQ(tellis.GetSensorDeviceId(), "7");
  const std::vector<unsigned char> file = ReadBytes(dir.file("eSPM_1.bin"));
  // The model is kept whole, version word included, exactly as it stands in the file.
  ASSERT_EQ(tellis.GetSpoofModel().Size(), file.size());
  EXPECT_EQ(std::memcmp(tellis.GetSpoofModel().Data(), file.data(), file.size()), 0);
  // TellisSA loads the same file name as Tellis and applies the same offset.
  TellisSAConfiguration sa;
  ASSERT_TRUE(sa.Initialize("c", "s", "u", "1"));
  EXPECT_EQ(sa.GetInterfaceConfiguration()->Spoof_Rev, 219);
}

// Spoof_Rev is a 16-bit field. 0xFFFFFFFF + 210 is 0x1000000D1, whose low 16 bits are 0x00D1, or
// 209.
TEST_F(ConfigurationTest, SpoofRevKeepsTheLow16BitsOfTheSum) {
  // Zeros are enough for the rest, since Initialize succeeds here without a meaningful model body.
  std::vector<unsigned char> model(64, 0);
  model[4] = model[5] = model[6] = model[7] = 0xFF;  // version 0xFFFFFFFF
  WriteBytes(dir.file("eSPM_1.bin"), model);
  TellisConfiguration tellis;
  ASSERT_TRUE(tellis.Initialize("", "", "", ""));
  EXPECT_EQ(tellis.GetInterfaceConfiguration()->Spoof_Rev, 209);
}

// The version word sits in bytes 4 to 7, so 8 bytes is the shortest file that loads. The upper
// limit is 262144 bytes, and a file of exactly that size still fits.
TEST_F(ConfigurationTest, ModelFileSizeLimits) {
  struct Case {
    const char* name;
    std::size_t size;  // 0: no file
    bool ok;
  };
  const Case cases[] = {
      {"exactly-the-buffer", 262144, true},
      {"one-byte-over", 262145, false},
      {"missing", 0, false},
      {"shorter-than-the-version-word", 7, false},
      {"just-the-version-word", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file left by the row before. Without this the "missing" row, which writes
    // nothing, would find the oversized file of the previous row.
    std::remove(dir.file("eSPM_1.bin").c_str());
    if (c.size != 0) {
      std::vector<unsigned char> model(c.size, 0x5A);
      // Stores version 9 in little-endian order, because the 0x5A fill would otherwise be taken as
      // the version. The 7-byte file has no room for the whole word.
      if (c.size >= 8) model[4] = 9, model[5] = model[6] = model[7] = 0;
      WriteBytes(dir.file("eSPM_1.bin"), model);
    }
    TellisConfiguration tellis;
    EXPECT_EQ(tellis.Initialize("", "", "", ""), c.ok);
    if (c.ok) {
      EXPECT_EQ(tellis.GetSpoofModel().Size(), c.size);
      EXPECT_EQ(tellis.GetInterfaceConfiguration()->Spoof_Rev, 219);
    } else {
      // A failed load leaves no partial model behind, and the revision keeps its default of 1.
      EXPECT_EQ(tellis.GetSpoofModel().Size(), 0u);
      EXPECT_EQ(tellis.GetInterfaceConfiguration()->Spoof_Rev, 1);
    }
  }
}

// The name exists but cannot be read as a file, so finding the path is not enough for Initialize
// to succeed. The quotes keep a path with spaces in one piece for the shell.
TEST_F(ConfigurationTest, ADirectoryInPlaceOfTheModelFileIsRefused) {
  ASSERT_EQ(RunCommand("mkdir '" + dir.file("eSPM_1.bin") + "'"), 0);
  TellisConfiguration tellis;
  EXPECT_FALSE(tellis.Initialize("", "", "", ""));
}

TEST(TellisCalibration, SetCALDataChecksItsSize) {
  TellisConfiguration tellis;
  std::vector<unsigned char> ones(1521, 1);
  // One byte above the 1520 limit: the call refuses the whole block instead of cutting it, so the
  // buffer is still all zeros.
  EXPECT_FALSE(tellis.SetCALData(ones.data(), 1521));
  EXPECT_EQ(std::vector<unsigned char>(tellis.GetCALData(), tellis.GetCALData() + 1520),
            std::vector<unsigned char>(1520, 0));
  EXPECT_TRUE(tellis.SetCALData(ones.data(), 1520));
  // A null source with a size is refused, not treated as a request to clear.
  EXPECT_FALSE(tellis.SetCALData(nullptr, 4));
  const unsigned char sixteen[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_TRUE(tellis.SetCALData(sixteen, 16));
  EXPECT_EQ(std::memcmp(tellis.GetCALData(), sixteen, 16), 0);
  // A shorter block clears the tail. The other 1520 - 16 = 1504 bytes held ones from the call
  // before, and stale calibration must not mix with the new block.
  EXPECT_EQ(std::vector<unsigned char>(tellis.GetCALData() + 16, tellis.GetCALData() + 1520),
            std::vector<unsigned char>(1504, 0));
  // The measured resolution overwrites the default of 603 in the interface record.
  tellis.SetDPI(508);
  EXPECT_EQ(tellis.GetInterfaceConfiguration()->Native_DPI, 508);
}

TEST_F(ConfigurationTest, QuenbySATakesTheAssetModelAndNeverTheFile) {
  // A valid file is put in place on purpose. If Initialize looked at it, the model size would not
  // be 5.
  ASSERT_TRUE(GenerateModel(dir.file("eMSPM.bin"), 9, 10, 4, 2, 855));
  FakeAssetManager assets;
  assets.model = {1, 2, 3, 4, 5};
  assets.modelSize = 5;
  QuenbySAConfiguration sa;
  // Must come before Initialize, which decides there between the asset manager and the file. The
  // pointer is borrowed, so the manager has to outlive that call.
  sa.SetAssetManager(&assets);
  ASSERT_TRUE(sa.Initialize("c", "s", "u", "d"));
  EXPECT_EQ(assets.modelCalls, 1);
  ASSERT_EQ(sa.GetSpoofModel().Size(), 5u);
  EXPECT_EQ(std::memcmp(sa.GetSpoofModel().Data(), assets.model.data(), 5), 0);
  // An asset model does not touch the revision, unlike a model on the Tellis lines. That is also
  // why five bytes, too few for a version word, are accepted.
  EXPECT_EQ(sa.GetInterfaceConfiguration()->Spoof_Rev, 1);
}

TEST_F(ConfigurationTest, QuenbySAWithAnAssetManagerNeedsNoFile) {
  FakeAssetManager assets;  // no model: null data, size 0
  assets.modelNull = true;
  QuenbySAConfiguration sa;
  sa.SetAssetManager(&assets);
  // Null data with size 0 counts as "no model" and succeeds, even with an empty folder. There is
  // no fall back to the file.
  EXPECT_TRUE(sa.Initialize("", "", "", ""));
  EXPECT_EQ(sa.GetSpoofModel().Size(), 0u);
}

TEST_F(ConfigurationTest, QuenbySARefusesBadAssetModels) {
  struct Case {
    const char* name;
    bool null;
    uint32_t size;
  };
  // Null is acceptable just with size 0, and the upper limit is the same 262144 bytes as for
  // files.
  const Case cases[] = {{"null-data-with-a-size", true, 16}, {"above-the-buffer", false, 262145}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAssetManager assets;
    // The vector really holds 262145 bytes, so the oversized row describes readable memory.
    assets.model.assign(262145, 0xA5);
    assets.modelNull = c.null;
    assets.modelSize = c.size;
    QuenbySAConfiguration sa;
    sa.SetAssetManager(&assets);
    EXPECT_FALSE(sa.Initialize("", "", "", ""));
    EXPECT_EQ(sa.GetSpoofModel().Size(), 0u);
    // Data() can still be read after a refusal. The zero shows that none of the 0xA5 bytes were
    // copied before the size was rejected.
    EXPECT_EQ(sa.GetSpoofModel().Data()[0], 0);
  }
}

TEST_F(ConfigurationTest, QuenbySAWithoutAnAssetManagerReadsTheFile) {
  // With neither a manager nor a file there is no source for the model, so Initialize fails.
  QuenbySAConfiguration missing;
  EXPECT_FALSE(missing.Initialize("", "", "", ""));
  ASSERT_TRUE(GenerateModel(dir.file("eMSPM.bin"), 9, 10, 4, 2, 855));
  QuenbySAConfiguration sa;
  ASSERT_TRUE(sa.Initialize("", "", "", ""));
  EXPECT_EQ(sa.GetSpoofModel().Size(), ReadBytes(dir.file("eMSPM.bin")).size());
}

// The folder is empty and Initialize still succeeds, since this line has no model to load.
// Native_DPI stays 0 because nothing sets it.
TEST_F(ConfigurationTest, QuenbyNeedsNoExtraData) {
  QuenbyConfiguration quenby;
  EXPECT_TRUE(quenby.Initialize("conn", "svc", "u", "3"));
  EXPECT_EQ(quenby.GetConnectionPipeName(), "conn");
  EXPECT_EQ(quenby.GetInterfaceConfiguration()->Native_DPI, 0);
}

}  // namespace

}  // namespace READER_UNITY_ID
