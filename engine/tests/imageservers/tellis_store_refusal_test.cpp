// The Tellis server's processing when the data store cannot take a result: a probe larger
// than the template slot, and a composite larger than the store's image. Both give 9, end
// the capture idle and leave nothing behind that a later read would run past.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/tests/imageservers/tellis_processing_fixture.h"

namespace READER_UNITY_ID {

using namespace tellistest;

namespace {

TEST_F(ProcessingTest, AProbeBeyondTheTemplateSlotIsRefusedAndNeverKept) {
  const unsigned char gallery[120] = {'F', 'M', 'R'};
  ASSERT_TRUE(data.SetGalleryTemplate(gallery, sizeof gallery));
  struct Case {
    uint32_t extracted;
    int result;
  } cases[] = {{2048, 0}, {2049, 9}, {65536, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extracted);
    data.ClearCapturedData(CAPTURE_IMAGE);
    seam.extractSize = c.extracted;
    EXPECT_EQ(server->HandleProcess(), c.result);
    const uint32_t kept = c.result == 0 ? c.extracted : 0;
    uint32_t probeSize = 99;
    data.GetProbeTemplate(&probeSize);
    EXPECT_EQ(probeSize, kept);
    EXPECT_EQ(CapturedTemplateSize(), kept);
    // What was stored before the refusal stays.
    EXPECT_EQ(CapturedImageSize(), 352u * 544);
    int32_t score = -9;
    EXPECT_TRUE(data.GetCapturedSpoofScore(CAPTURE_IMAGE, score));
    EXPECT_EQ(score, 321);
    // A match afterwards is handed only what the probe buffer holds.
    EXPECT_TRUE(server->HandleMatch());
    EXPECT_EQ(seam.matchSizes, std::vector<uint32_t>({kept, 120}));
    server->ChangeMode(Mode_Processing);
    EXPECT_EQ(server->GetMode(), Mode_Idle);
  }
}

TEST_F(ProcessingTest, ACompositeLargerThanTheStoresImageIsRefusedBeforeProcessing) {
  _K600_INTERFACE_CONFIGURATION_TYPE* cfg = data.GetInterfaceConfiguration();
  ASSERT_EQ(size_t{cfg->Composite_Image_Size_X} * cfg->Composite_Image_Size_Y,
            data.GetCompositeImageSize());
  const uint16_t width = cfg->Composite_Image_Size_X, height = cfg->Composite_Image_Size_Y;
  struct Case {
    uint16_t cx, cy, preproc;
  } cases[] = {{uint16_t(width + 1), height, 1}, {width, uint16_t(height + 1), 0}, {65535, 65535, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cx << " x " << c.cy << " preproc " << c.preproc);
    cfg->Composite_Image_Size_X = c.cx;
    cfg->Composite_Image_Size_Y = c.cy;
    data.GetCMD()->Select_PreProc = c.preproc;
    data.ClearCapturedData(CAPTURE_IMAGE);
    fake.inits.clear();
    fake.flatField.clear();
    fake.rescaled.clear();
    seam.pipelineData.clear();
    EXPECT_EQ(server->HandleProcess(), 9);
    // Neither the scaling nor the pipeline ran over the too-small buffers.
    EXPECT_TRUE(fake.inits.empty());
    EXPECT_TRUE(fake.flatField.empty());
    EXPECT_TRUE(fake.rescaled.empty());
    EXPECT_TRUE(seam.pipelineData.empty());
    EXPECT_EQ(CapturedImageSize(), 0u);
    EXPECT_EQ(CapturedTemplateSize(), 0u);
    server->ChangeMode(Mode_Processing);
    EXPECT_EQ(server->GetMode(), Mode_Idle);
  }
  // The store's own size still processes.
  cfg->Composite_Image_Size_X = width;
  cfg->Composite_Image_Size_Y = height;
  data.GetCMD()->Select_PreProc = 1;
  seam.extractSize = 600;
  EXPECT_EQ(server->HandleProcess(), 0);
  EXPECT_EQ(CapturedImageSize(), uint32_t{width} * height);
  EXPECT_EQ(CapturedTemplateSize(), 600u);
}

}  // namespace

}  // namespace READER_UNITY_ID
