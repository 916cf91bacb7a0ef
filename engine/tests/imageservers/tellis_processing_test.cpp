// The Tellis server's processing, matching, barcode and reprocessing handlers over the real
// processing object, its image formation and spoof pipeline answered through the seam.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "engine/imageservers/ProcDataBinWriter.h"
#include "engine/tests/imageservers/tellis_processing_fixture.h"
#include "testsupport/temp_dir.h"

namespace READER_UNITY_ID {

using namespace tellistest;

namespace {

// Runs the server's processing, matching, barcode and reprocessing handlers, with the image
// pipeline, extractor, matcher and stage clock answered by a recording seam. Each test sets the
// command record and the seam's answers, calls a handler directly or through a mode change, then
// reads the results back from the data manager, the seam's records and the server's mode. Seam
// settings and captured data persist between passes of a loop, so they are set or cleared again
// before each case.
TEST_F(ProcessingTest, SelectionsDecideWhatACaptureStores) {
  // Without pre-processing nothing is stored, even with an extractor selected. With it, extractor
  // 0 stores only the image of 352 x 544 = 191,488 bytes, and extractor 3 adds the 600-byte
  // template.
  struct Case {
    uint16_t preproc, extractor;
    uint32_t image, tmpl;
    size_t pipelineRuns;
  } cases[] = {{0, 3, 0, 0, 0}, {1, 0, 352 * 544, 0, 1}, {1, 3, 352 * 544, 600, 1}};
  for (const Case& c : cases) {
    data.ClearCapturedData(CAPTURE_IMAGE);
    // A marker value: it must survive when pre-processing is off and be replaced by the pipeline's
    // score when it is on.
    data.LastSpoofScore() = -5;
    data.GetCMD()->Select_PreProc = c.preproc;
    data.GetCMD()->Select_Extractor = c.extractor;
    seam.pipelineData.clear();
    seam.extractSize = 600;
    EXPECT_EQ(server->HandleProcess(), 0) << c.preproc << c.extractor;
    EXPECT_EQ(CapturedImageSize(), c.image);
    EXPECT_EQ(CapturedTemplateSize(), c.tmpl);
    EXPECT_EQ(seam.pipelineData.size(), c.pipelineRuns);
    int32_t score = -9;
    if (c.preproc != 0) {
      EXPECT_EQ(data.LastSpoofScore(), 321);
      EXPECT_TRUE(data.GetCapturedSpoofScore(CAPTURE_IMAGE, score));
      EXPECT_EQ(score, 321);
      EXPECT_EQ(data.GetSpoofFeatureVectorsSize(), 887u);
    } else {
      EXPECT_EQ(data.LastSpoofScore(), -5);
    }
  }
  // The pipeline saw the configuration, the calibration's colour values and the committed model.
  const ProcData& d = seam.pipelineData.back();
  EXPECT_EQ(d.nativeDpi, 603);
  EXPECT_EQ(d.rawPlanes, Img(1));
  EXPECT_EQ(d.rawMask, Img(5));
  EXPECT_EQ(d.imageStack, Img(8));
  EXPECT_EQ(d.compositeImage, Img(13));
  EXPECT_EQ(seam.colourCal,
            std::vector<unsigned char>({133, 209, 209, 156, 120, 188, 188, 141, 114, 187, 187, 139}));
  EXPECT_EQ(seam.pipelineSpoof.back().modelLength, 32000u);
  uint32_t size = 0;
  // Four bytes are compared, so the zero byte after the three letters is part of the check.
  EXPECT_EQ(std::memcmp(data.GetProbeTemplate(&size), "FMR", 4), 0);
  EXPECT_EQ(size, 600u);
}

TEST_F(ProcessingTest, EachProcessedCaptureDumpsWhileTheTriggerLies) {
  testsupport::TempDir dir;
  ProcDataBinWriter::SetFolder(dir.path().c_str());
  const std::string dump = dir.file(ProcDataBinWriter::kDumpName);
  struct stat st {};
  EXPECT_EQ(server->HandleProcess(), 0);
  EXPECT_NE(::stat(dump.c_str(), &st), 0) << "no trigger, no file";
  { std::ofstream(dir.file(ProcDataBinWriter::kTriggerName)) << "x"; }
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(server->HandleProcess(), 0);
    ASSERT_EQ(::stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2434652);
    // The mask keeps only the permission bits; 0600 lets the owner read and write and gives nobody
    // else access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A failed pre-processing writes nothing.
  ::unlink(dump.c_str());
  // The old dump is removed first, so a file found afterwards could only come from this failed
  // run. The pipeline's 3 reaches the caller as result 1.
  seam.pipelineResult = 3;
  EXPECT_EQ(server->HandleProcess(), 1);
  EXPECT_NE(::stat(dump.c_str(), &st), 0);
  // The folder is set on the class, not on an object, and would otherwise stay in force for later
  // tests in the same process.
  ProcDataBinWriter::SetFolder(nullptr);
}

TEST_F(ProcessingTest, FailuresGiveTheirResultsAndEndIdle) {
  struct Case {
    const char* what;
    int result;
  } cases[] = {{"no marker", 1}, {"extraction", 2}, {"scaling", 1}, {"pipeline", 1}};
  // Every pass sets all the failure switches, not just its own, so that one case's fault cannot
  // leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    auto* cal = reinterpret_cast<unsigned char*>(data.GetCalibration());
    // Record offset 1408 holds the first letter of the colour marker. Changing that one byte hides
    // the marker, and the other cases write the C back.
    cal[1408] = what == "no marker" ? 'x' : 'C';
    seam.extractResult = what == "extraction" ? 0 : 1;
    fake.flatFieldResults.clear();
    if (what == "scaling") fake.flatFieldResults = {0, -2};
    seam.pipelineResult = what == "pipeline" ? 3 : 0;
    seam.pipelineData.clear();
    EXPECT_EQ(server->HandleProcess(), c.result);
    // A failed scaling reaches neither the pipeline nor the extractor.
    if (what == "scaling") {
      EXPECT_TRUE(seam.pipelineData.empty());
    }
    // The direct call above shows only the result. Entering the mode shows that each of these
    // failures also returns the server to rest.
    server->ChangeMode(Mode_Processing);
    EXPECT_EQ(server->GetMode(), Mode_Idle);
  }
}

TEST_F(ProcessingTest, QualifyTimesTheProcessing) {
  // The whole, then each stage, on the clock of the seam.
  seam.clock = {90, 100, 111, 200, 240, 300, 305, 327};
  EXPECT_EQ(server->HandleProcessQualify(), 0);
  const auto* diag = reinterpret_cast<const unsigned char*>(data.GetDiag());
  uint32_t total = 0;
  int16_t scale = 0, pre = 0, extract = 0;
  // The total is a four-byte field and each stage time a signed two-byte one, copied out by byte
  // offset.
  std::memcpy(&total, diag + 28, 4);
  std::memcpy(&scale, diag + 64, 2);
  std::memcpy(&pre, diag + 66, 2);
  std::memcpy(&extract, diag + 68, 2);
  // From the clock readings: 327 - 90 = 237 for the whole, 111 - 100 = 11 for scaling, 240 - 200 =
  // 40 for pre-processing and 305 - 300 = 5 for extraction.
  EXPECT_EQ(total, 237u);
  EXPECT_EQ(scale, 11);
  EXPECT_EQ(pre, 40);
  EXPECT_EQ(extract, 5);
  EXPECT_EQ(provider.log.Count("Processing Complete 237 ms", QNLoggerInfo), 1);
  EXPECT_EQ(provider.log.Count("PreProcess took 40 ms", QNLoggerDebug), 1);
}

TEST_F(ProcessingTest, AMatchStoresItsScoreAndAFailedOneLeavesTheClearedScore) {
  // The two sizes differ so that swapping probe and gallery would show in the recorded sizes.
  unsigned char probe[100] = {'F', 'M', 'R'}, gallery[120] = {'F', 'M', 'R'};
  ASSERT_TRUE(data.SetProbeTemplate(probe, sizeof probe));
  ASSERT_TRUE(data.SetGalleryTemplate(gallery, sizeof gallery));
  seam.matchScore = 4321;
  data.LastMatchScore() = 0;
  EXPECT_TRUE(server->HandleMatch());
  EXPECT_EQ(data.LastMatchScore(), 4321u);
  EXPECT_EQ(seam.matchSizes, std::vector<uint32_t>({100, 120}));
  seam.matchResult = 0;
  data.LastMatchScore() = 0;  // the executive clears it before posting
  server->ChangeMode(Mode_Match);
  // The seam still offers 4321, but a failed match must not store it.
  EXPECT_EQ(data.LastMatchScore(), 0u);
  EXPECT_EQ(server->GetMode(), Mode_Idle);
}

TEST_F(ProcessingTest, BarcodeModeStoresNoDetailsAndRunsUntilItsTimeOut) {
  // The time-out is in seconds, and 0 means the mode has no limit.
  for (uint16_t timeOut : {2, 0}) {
    data.GetCMD()->TimeOut = timeOut;
    const unsigned char old[3] = {1, 2, 3};
    data.SetBarcodeDetails(old, 3);
    server->ArmTrigger(5);
    rec.Take();
    testing::internal::CaptureStdout();
    server->HandleImageEvent();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n NO Barcode Detected - skip = 5"), std::string::npos);
    EXPECT_NE(out.find("\nHandleBarcode - START"), std::string::npos);
    // Preset to a wrong size, so the zero must come from the call; the three old bytes set above
    // must be gone.
    uint32_t size = 99;
    data.GetBarcodeDetails(&size);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(rec.Take(), std::vector<std::string>({"Config_DMA(6,5)"}));
    EXPECT_EQ(server->GetMode(), Mode_Barcode);
    testing::internal::CaptureStdout();
    // Exactly 2,000 ms is still within a two-second limit; the single millisecond added below
    // passes it.
    provider.now += 2000;
    server->HandleImageEvent();
    EXPECT_EQ(server->GetMode(), Mode_Barcode);
    provider.now += 1;
    server->HandleImageEvent();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(server->GetMode(), timeOut == 2 ? Mode_Timeout : Mode_Barcode) << timeOut;
    server->ArmTrigger(0);
  }
}

TEST_F(ProcessingTest, ProcessRunsWithTheHostsRecordAndRestoresEverything) {
  _K600_INTERFACE_CONFIGURATION_TYPE* cfg = data.GetInterfaceConfiguration();
  // Values unlike the record's 1 to 4, so the exposures seen by the pipeline reveal which source
  // was used.
  cfg->State1_Exposure = 301;
  cfg->State2_Exposure = 302;
  cfg->State3_Exposure = 303;
  cfg->State4_Exposure = 304;
  data.GetCMD()->Override_Trigger = 0;
  data.LatentDetection() = 1;
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked);
    // Full copies taken before the run, since Process works with the host's values and must put
    // back every byte of both records.
    const _K600_INTERFACE_CONFIGURATION_TYPE cfgBefore = *cfg;
    const _K600_INTERFACE_CALIBRATION_TYPE calBefore = *data.GetCalibration();
    _K600_PROCESS_IMAGES_AND_SPOOF_WITH_FLAT_FIELDING record;
    std::memset(&record, 0, sizeof record);
    record.Kind = 3;
    record.Native_DPI = 500;
    for (int i = 0; i < 4; ++i) record.State_Exposure[i] = static_cast<uint16_t>(i + 1);
    const std::vector<unsigned char> area = CalibrationArea(marked);
    std::memcpy(record.Calibration_Data, area.data(), area.size());
    data.SetProcessData(&record);
    fake.inits.clear();
    seam.pipelineData.clear();
    seam.scaleImageCalls.clear();
    data.ClearCapturedData(CAPTURE_IMAGE);

    // Returns 1 even when the marker is absent and no image is produced, so the outcome has to be
    // read from the pipeline's record and the captured image.
    EXPECT_EQ(server->Process(), 1);
    ASSERT_EQ(fake.inits.size(), 1u);
    EXPECT_EQ(fake.inits[0].inRes, 500u);
    if (marked) {
      ASSERT_EQ(seam.pipelineData.size(), 1u);
      const ProcData& d = seam.pipelineData[0];
      EXPECT_EQ(std::vector<int>(d.exposures, d.exposures + 4), std::vector<int>({1, 2, 3, 4}));
      EXPECT_EQ(d.nativeDpi, 500);
      EXPECT_EQ(CapturedImageSize(), 352u * 544);
    } else {
      EXPECT_TRUE(seam.pipelineData.empty());
    }
    // Two re-initialisations, over the host's block and then the original one.
    EXPECT_EQ(seam.scaleImageCalls.size(), 2u);
    EXPECT_EQ(std::memcmp(cfg, &cfgBefore, sizeof cfgBefore), 0);
    EXPECT_EQ(std::memcmp(data.GetCalibration(), &calBefore, sizeof calBefore), 0);
    EXPECT_EQ(data.GetCMD()->Override_Trigger, 0);
    EXPECT_EQ(server->GetMode(), Mode_Idle);
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
