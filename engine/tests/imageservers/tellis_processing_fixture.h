// A Tellis server with its own capture handlers on the recording board, the line
// configuration with the committed model file and a calibration area carrying the
// synthesiser's block and the colour calibration, and the processing object's seam recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/Configuration.h"
#include "engine/tests/imageservers/tellis_fixture.h"
#include "engine/tests/imageservers/tellis_glue_seam.h"
#include "sim/multispectral/tellis.h"
#include "testsupport/testdata.h"

namespace tellistest {

class ProcServer : public TellisImageServerCntThread {
 public:
  using TellisImageServerCntThread::TellisImageServerCntThread;
  using TellisImageServerCntThread::HandleBarcode;
  using TellisImageServerCntThread::HandleFingerLift;
  using TellisImageServerCntThread::HandleMatch;
  using TellisImageServerCntThread::HandlePD;
  using TellisImageServerCntThread::HandleProcess;
  using TellisImageServerCntThread::HandleProcessQualify;
};

// The calibration area: the synthesiser's block, then "COLORCAL" with the K70 board's
// default colour words at the block offset the marker has in the record (1408 - 80).
inline std::vector<unsigned char> CalibrationArea(bool marked = true) {
  const msim::TellisCalibration cal = msim::MakeTellisCalibration(1);
  std::vector<unsigned char> area(kCalibrationAreaSize, 0);
  std::memcpy(area.data(), cal.block.data(), cal.block.size());
  if (marked) {
    const uint16_t words[16] = {133, 209, 209, 156, 120, 188, 188, 141, 114, 187, 187, 139, 84, 84, 230, 400};
    std::memcpy(area.data() + 1328, "COLORCAL", 8);
    for (int i = 0; i < 16; ++i) {
      area[1336 + 2 * i] = static_cast<unsigned char>(words[i]);
      area[1337 + 2 * i] = static_cast<unsigned char>(words[i] >> 8);
    }
  }
  return area;
}

class ProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSpoofModelFolderForTest(testsupport::testdataPath("../tools/gen/out/SPM").c_str());
    ASSERT_TRUE(config.Initialize("", "", "", ""));
    const std::vector<unsigned char> area = CalibrationArea();
    ASSERT_TRUE(config.SetCALData(area.data(), uint32_t(area.size())));
    ASSERT_TRUE(data.Initialize(&config));
    // No record of the seam's own: the stage times go to the server's instance's store.
    seam.preproc = &fake;
    tellisproc::SetSeamForTest(&seam);
    app.Subscribe(&states);
    server = std::make_unique<ProcServer>(&instance, &provider);
    ASSERT_TRUE(server->Initialize());
    _K600_INTERFACE_COMMAND_TYPE* cmd = data.GetCMD();
    cmd->Select_PreProc = 1;
    cmd->Select_Extractor = 3;
    cmd->Select_Spoof_Model = 17;
    cmd->Override_Trigger = 0;
    data.LatentDetection() = 0;
    rec.Take();
    states.Take();
  }
  void TearDown() override {
    server.reset();
    app.Unsubscribe(&states);
    tellisproc::SetSeamForTest(nullptr);
    SetSpoofModelFolderForTest(nullptr);
    TarnicV2_SetScoreTransformTable(0);
  }
  unsigned char* Img(uint32_t t) { return data.GetImage(static_cast<_K600_IMAGE_TYPE>(t)); }
  uint32_t CapturedImageSize() {
    std::vector<unsigned char> b(data.GetCompositeImageSize());
    uint32_t size = uint32_t(b.size());
    return data.GetCapturedImageData(CAPTURE_IMAGE, b.data(), size) ? size : 0;
  }
  uint32_t CapturedTemplateSize() {
    std::vector<unsigned char> b(2048);
    uint32_t size = 2048;
    return data.GetCapturedTemplateData(CAPTURE_IMAGE, b.data(), size) ? size : 0;
  }

  TellisConfiguration config;
  DataMgr data;
  ClockProvider provider;
  AppStateObserver app{&provider};
  Recorder rec;
  RecBoard board{provider, rec, data};
  FakeInstance instance{&provider, &data, &app, &board};
  StateLog states;
  gluetest::FakePreProc fake;
  gluetest::RecordingSeam seam;
  std::unique_ptr<ProcServer> server;
};

}  // namespace tellistest
