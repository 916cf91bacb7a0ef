// The Quenby processing glue over recording services: the settings each operation hands the
// correction, mask, latent, composite and matcher calls, the results it reports, the border
// of a mask and the composite's failure, which leaves no score.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/formation/QFXCDCorrectionAPI.h"
#include "engine/imageservers/QuenbyProcessDLL.h"
#include "engine/spoof/B9INT16Imp.h"

namespace READER_UNITY_ID {

namespace {

// The services below are lambdas without captures, so the call log and the doubles they reach have
// to be globals. SetUp empties the log before each test.
std::vector<std::string> g_calls;
std::string Str(const std::vector<long>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}
const unsigned char* g_base = nullptr;  // addresses are logged as offsets from it
// Null is logged as -1, which keeps it apart from the base itself at 0. Offsets make the expected
// texts independent of where the buffers happen to be allocated.
long Off(const void* p) { return p == nullptr ? -1 : static_cast<const unsigned char*>(p) - g_base; }

// Logs the correction calls and reports success for each, so the tests see the arguments the glue
// chose without any image being corrected.
class RecCorrection : public IQFXCDCorrectionAPI {
 public:
  int CDInit(int W, int H, int* k) override {
    // A missing coefficient pair is logged as -999 twice instead of being dereferenced.
    g_calls.push_back("CDInit(" + Str({W, H, k ? k[0] : -999, k ? k[1] : -999}) + ")");
    return 0;
  }
  int CDProcess(unsigned char* in, int Ws, int Hs, int n, unsigned char* a, unsigned char* b, int W, int H) override {
    // The output was cleared before.
    cleared = a[0] == 0 && b[2 * W * H - 1] == 0;
    // The flag set above samples the first byte of the first output and the last of the second,
    // the two ends of the 4 x W x H block when the outputs are adjacent.
    g_calls.push_back("CDProcess(" + Str({Off(in), Ws, Hs, n, Off(a), Off(b), W, H}) + ")");
    return 0;
  }
  int CDProcessMask(unsigned char* mask, int Ws, int Hs, unsigned char* out, int W, int H) override {
    g_calls.push_back("CDProcessMask(" + Str({Off(mask), Ws, Hs, Off(out), W, H}) + ")");
    // Filling the mask with ones means that a zero found afterwards was put there by the glue.
    std::memset(out, 1, static_cast<size_t>(W) * H);
    return 0;
  }
  int CDGetColorPlanes(unsigned char*, int, int, int, unsigned char*, unsigned char*, unsigned char*) override {
    return 0;
  }
  int CDMakePartialMask(unsigned char*, int, int, void*, int) override { return 0; }
  bool cleared = false;
};
RecCorrection g_correction;

class RecComposite : public IB9INT16 {
 public:
  unsigned int IB9GetVersion(int*, int*) override { return 1; }
  unsigned int IB9SetProcess(ProcessType t) override {
    g_calls.push_back("IB9SetProcess(" + std::to_string(int(t)) + ")");
    return 1;
  }
  // Copies the settings while the call is running, since the caller's struct need not outlive it,
  // and notes the incoming score before replacing it. The result is the test's choice: 0 stands
  // for success, and anything else has to make the glue fail.
  unsigned int IB9Process(ProcStruct* p, SpoofOut* o) override {
    seen = *p;
    scoreIn = o->score;
    o->score = score;
    g_calls.push_back("IB9Process");
    return result;
  }
  unsigned int IB9ProcessInternal(ProcStruct*, SpoofOut*) override { return 0; }
  unsigned int IB9DeleteSpoofOut(SpoofOut*) override { return 0; }
  unsigned int IB9InitMem(void*, unsigned long) override { return 1; }
  ProcStruct seen;
  // The incoming score starts at 99, so the 0 expected later has to come from the record the glue
  // passed.
  int32_t scoreIn = 99, score = 0;
  unsigned int result = 0;
};
RecComposite g_composite;
int g_extractResult = 1, g_matchResult = 1;

// The entries are matched to the members of Services by position, so their order here must follow
// the struct's. The destroy calls are merely logged: the two doubles are globals and serve every
// test.
const QuenbyProcessDLL::Services kRecording{
    [](int t) {
      g_calls.push_back("SetScoreTable(" + std::to_string(t) + ")");
      return 1;
    },
    []() -> IQFXCDCorrectionAPI* { return &g_correction; },
    []() { g_calls.push_back("DestroyCorrection"); },
    [](unsigned char* a, unsigned char* b, unsigned char* m, int w, int h, int limit) {
      g_calls.push_back("MakeMask(" + Str({Off(a), Off(b), Off(m), w, h, limit}) + ")");
      return 0;  // the generator's own failure is not passed on
    },
    [](unsigned char* a, unsigned char* b, unsigned char* m, unsigned int w, unsigned int h, int* score,
       bool* latent) -> unsigned int {
      // The score and the flag are logged as they arrive, before the flag is overwritten, so the
      // trailing 0,0 in the expected text shows that the glue cleared both.
      g_calls.push_back("IsLatent(" + Str({Off(a), Off(b), Off(m), long(w), long(h), *score, *latent}) + ")");
      *latent = h == 416;
      return 0;
    },
    []() -> IB9INT16* { return &g_composite; },
    []() -> unsigned int {
      g_calls.push_back("DestroyComposite");
      return 1;
    },
    [](uint32_t w, uint32_t h, unsigned char* img, unsigned char* t, uint32_t* size, uint32_t* count) {
      g_calls.push_back("Extract(" + Str({long(w), long(h), Off(img), Off(t)}) + ")");
      *size = 612;
      *count = 7;
      return g_extractResult;
    },
    [](const unsigned char* p, uint32_t ps, const unsigned char* g, uint32_t gs, int* score, int*) {
      // The score is written even when the result is a failure, which lets a test check that the
      // glue does not pass it on.
      g_calls.push_back("Match(" + Str({Off(p), long(ps), Off(g), long(gs)}) + ")");
      *score = 4321;
      return g_matchResult;
    }};

// SetUp puts the recording services in place and TearDown restores the default with null. The glue
// objects are locals of the test bodies, so their destructors run before TearDown and still reach
// the recording services.
class QuenbyGlueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QuenbyProcessDLL::SetServicesForTest(&kRecording);
    g_calls.clear();
    // Offsets are counted from the fixture's buffer unless a test moves the base, so this has to
    // be set again for each test.
    g_base = buffer.data();
    g_composite.result = 0;
    g_extractResult = g_matchResult = 1;
  }
  void TearDown() override { QuenbyProcessDLL::SetServicesForTest(nullptr); }
  unsigned char* At(size_t offset) { return buffer.data() + offset; }
  // Room for four 528 x 416 images of 219,648 bytes, giving the tests in-range addresses at
  // multiples of that size.
  std::vector<unsigned char> buffer = std::vector<unsigned char>(4 * 219648, 7);
};

TEST_F(QuenbyGlueTest, InitMaskAndLatent) {
  {
    // The inner scope ends the object's life before the last expectation, which checks that
    // destruction releases the correction service.
    QuenbyProcessDLL glue;
    int pair[2] = {-2, 1505};
    EXPECT_EQ(glue.Init(280, 352, pair), 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"SetScoreTable(2)", "CDInit(280,352,-2,1505)"}));
    g_calls.clear();
    EXPECT_EQ(glue.CreateMask(At(0), At(2 * 219648), At(3 * 219648), 528, 416, 210), 1);
    EXPECT_EQ(glue.IsLatent(At(0), 528, 416, At(3 * 219648)), 1);
    // The glue derives the second plane's address from the size: 528 x 416 puts it at 219,648,
    // while 528 x 208 puts it at 109,824. The double answers yes for a height of 416 alone, so
    // both results are covered.
    EXPECT_EQ(glue.IsLatent(At(0), 528, 208, At(3 * 219648)), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"MakeMask(0,439296,658944,528,416,210)",
                                                 "IsLatent(0,219648,658944,528,416,0,0)",
                                                 "IsLatent(0,109824,658944,528,208,0,0)"}));
    g_calls.clear();
  }
  EXPECT_EQ(g_calls, (std::vector<std::string>{"DestroyCorrection"}));
}

TEST_F(QuenbyGlueTest, ScalingAndMasks) {
  QuenbyProcessDLL glue;
  int pair[2] = {-3, 1400};
  glue.Init(280, 352, pair);
  g_calls.clear();
  // Four planes of 280 x 352 take 394,240 bytes; the 16 beyond them keep the value 9 and would
  // show an overrun when the output is cleared.
  std::vector<unsigned char> out(394240 + 16, 9);
  // The base moves to this test's buffer so that the output halves are logged as 0 and 197,120,
  // which is 2 x 280 x 352.
  g_base = out.data();
  EXPECT_EQ(glue.ScaleAndCorrectImages(out.data() + 0, 528, 416, out.data(), nullptr, 280, 352, 0, nullptr), 1);
  EXPECT_TRUE(g_correction.cleared);
  EXPECT_EQ(out[394239], 0);
  EXPECT_EQ(out[394240], 9);  // 4 x 280 x 352 bytes and no more
  std::vector<unsigned char> scaled(98560 + 4, 9);
  EXPECT_EQ(glue.CreateScaledMask(out.data(), scaled.data(), 528, 416, 280, 352), 1);
  EXPECT_EQ(g_calls[0], "CDProcess(0,528,416,2,0,197120,280,352)");
  EXPECT_EQ(g_calls[1], "CDProcessMask(0,528,416," + std::to_string(Off(scaled.data())) + ",280,352)");
  // Corrected to ones, then bordered: eight rows and columns clear on each side.
  EXPECT_EQ(scaled[0], 0);
  // Column 7 is the last of the left border and column 8 the first kept. At the other corner the
  // last kept sample is row 352 - 9 = 343, column 280 - 9 = 271.
  EXPECT_EQ(scaled[8 * 280 + 7], 0);
  EXPECT_EQ(scaled[8 * 280 + 8], 1);
  EXPECT_EQ(scaled[343 * 280 + 271], 1);
  EXPECT_EQ(scaled[344 * 280 + 100], 0);
  EXPECT_EQ(scaled[98560], 9);
  // The 11-argument form is not this line's.
  EXPECT_EQ(glue.ScaleAndCorrectImages(nullptr, 0, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr), 0);
}

TEST_F(QuenbyGlueTest, BorderMask) {
  QuenbyProcessDLL glue;
  std::vector<unsigned char> m(20 * 20 + 8, 1);
  EXPECT_EQ(glue.BorderMask(m.data(), 20, 20), 1);
  int set = 0;
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < 20; ++c) {
      // Eight cleared on each side of 20 leaves indexes 8 to 11, a square of 4 x 4 = 16 samples.
      const bool inside = r >= 8 && r < 12 && c >= 8 && c < 12;
      EXPECT_EQ(m[r * 20 + c], inside ? 1 : 0) << r << "," << c;
      set += m[r * 20 + c];
    }
  EXPECT_EQ(set, 16);
  EXPECT_EQ(m[400], 1);
  // Smaller than two borders: all of it cleared, nothing past it.
  for (auto wh : {std::pair<int, int>{15, 15}, {16, 10}, {1, 1}}) {
    std::vector<unsigned char> s(wh.first * wh.second + 4, 1);
    EXPECT_EQ(glue.BorderMask(s.data(), wh.first, wh.second), 1);
    for (int i = 0; i < wh.first * wh.second; ++i) EXPECT_EQ(s[i], 0);
    EXPECT_EQ(s[wh.first * wh.second], 1);
  }
  EXPECT_EQ(glue.BorderMask(nullptr, 20, 20), 0);
}

TEST_F(QuenbyGlueTest, PreProcessRunsTheCompositeOnFourPlanes) {
  QuenbyProcessDLL glue;
  // Both flag values are tried, since the flag has to reach wantSpoofDetails unchanged.
  for (uint16_t flag : {1, 0}) {
    g_calls.clear();
    g_composite.score = 37;
    int score = 5;
    EXPECT_EQ(glue.PreProcess(At(0), At(500000), 280, 352, 2, At(600000), &score, flag), 1);
    EXPECT_EQ(score, 37);
    const ProcStruct& p = g_composite.seen;
    EXPECT_EQ(p.width, 280);
    EXPECT_EQ(p.height, 352);
    // The caller passed 2, and the composite is told of four planes.
    EXPECT_EQ(p.planeCount, 4);
    EXPECT_EQ(p.levelCount, 3);
    EXPECT_EQ(p.stack, At(0));
    EXPECT_EQ(p.mask, At(500000));
    EXPECT_EQ(p.image, At(600000));
    EXPECT_EQ(p.droppedPlane, -1);
    EXPECT_EQ(p.spareIndex, -1);
    EXPECT_EQ(p.wantSpoofDetails, flag);
    EXPECT_EQ(p.wantQualityMap, 0);
    EXPECT_EQ(p.qualityMap, nullptr);
    EXPECT_EQ(g_composite.scoreIn, 0);  // handed a cleared record
    // The composite service is released after every run, not kept for the next one.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"IB9SetProcess(2)", "IB9Process", "DestroyComposite"}));
  }
  // A failing composite run: no score to store.
  g_composite.result = 3;
  int score = 5;
  EXPECT_EQ(glue.PreProcess(At(0), At(500000), 280, 352, 2, At(600000), &score, 1), 0);
  EXPECT_EQ(score, -1);
  // Leaves out the last argument; the composite is still set to fail, so the result is again 0.
  EXPECT_EQ(glue.PreProcess(At(0), At(500000), 280, 352, 2, At(600000), &score), 0);
}

TEST_F(QuenbyGlueTest, TemplatesMatchAndBarcode) {
  QuenbyProcessDLL glue;
  uint32_t size = 0;
  // Of the two output addresses only the second, at 2000, reaches the extractor, as the log
  // checked below shows.
  EXPECT_EQ(glue.ExtractTemplate(At(0), 280, 352, At(1000), At(2000), size), 1);
  EXPECT_EQ(size, 612u);
  g_extractResult = 0;
  EXPECT_EQ(glue.ExtractTemplate(At(0), 280, 352, At(1000), At(2000), size), 0);
  uint32_t score = 0;
  EXPECT_EQ(glue.Match(At(0), 600, At(4000), 700, &score), 1);
  EXPECT_EQ(score, 4321u);
  g_matchResult = 0;
  score = 0;
  // The glue passes the zero sizes on rather than testing them itself. The double wrote 4321
  // before failing, so a score still at 0 shows that it is copied out on success alone.
  EXPECT_EQ(glue.Match(At(0), 0, At(4000), 0, &score), 0);  // the adapter refuses sizes of 0
  EXPECT_EQ(score, 0u);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"Extract(280,352,0,2000)", "Extract(280,352,0,2000)",
                                               "Match(0,600,4000,700)", "Match(0,0,4000,0)"}));
  // Starting from 77 shows that the count is actively set to 0 and not just left alone.
  uint32_t barcode = 77;
  EXPECT_EQ(glue.DetectBarcode(At(0), At(1), At(2), At(3), 528, 416, At(4), &barcode), 0);
  EXPECT_EQ(barcode, 0u);
}

}  // namespace

}  // namespace READER_UNITY_ID
