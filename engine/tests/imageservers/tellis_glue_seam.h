// A recording seam for the Tellis processing object: pre-processing, mask filter, spoof
// pipeline and matcher calls are logged with their arguments and answer what the test sets.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engine/formation/QFXPreProcAPI.h"
#include "engine/imageservers/TellisProcessSeam.h"
#include "engine/spoof/ProcINT16Imp.h"

namespace gluetest {

// Stands in for the processing object's outside calls, recording arguments and returning results
// that a test sets beforehand. SeamScope installs a RecordingSeam, which hands out a FakePreProc
// when the test supplies one and otherwise passes pre-processing and mask filtering to the real
// seam. Scripted queues are used up one entry per call and then fall back to a fixed answer.
// Recorded image pointers still refer to the caller's buffers, so their contents may have changed
// by the time a test reads them.
class FakePreProc : public IQFXPreProcAPI {
 public:
  struct InitCall {
    unsigned width, height, regions, inRes, outRes, ignored;
    const unsigned char* mask;
    unsigned maskOnes;
  };
  struct PlaneCall {
    const unsigned char* in;
    const unsigned short* scale;
    unsigned short header[3];
    const unsigned char* out;
    unsigned outWidth, outHeight;
  };
  std::vector<InitCall> inits;
  std::vector<PlaneCall> flatField;  // PreProc_CBRFF with the mask
  std::vector<PlaneCall> rescaled;   // PreProc_CBRRF
  std::deque<int> flatFieldResults;  // then 0
  int rescaleResult = 0;
  unsigned sumsPlane = 0;  // tags the sums of each plane

  int PreProc_Init(unsigned width, unsigned height, unsigned char* mask, unsigned regions, unsigned inRes,
                   unsigned outRes, unsigned ignored) override {
    unsigned ones = 0;
    // Counts bytes equal to exactly 1, not merely nonzero, and leaves 0 for a null mask.
    for (unsigned i = 0; mask != nullptr && i < width * height; ++i) ones += mask[i] == 1;
    inits.push_back({width, height, regions, inRes, outRes, ignored, mask, ones});
    return 0;
  }
  int PreProc_CBRFF(unsigned char* in, unsigned char*, unsigned, unsigned, unsigned short* scale,
                    unsigned short* grayPatch, unsigned char* out, unsigned ow, unsigned oh) override {
    // The three grey patch values are copied, while the images and the scale are kept as pointers.
    // The call is logged even when a scripted failure follows.
    PlaneCall c{in, scale, {grayPatch[0], grayPatch[1], grayPatch[2]}, out, ow, oh};
    flatField.push_back(c);
    if (flatFieldResults.empty()) return 0;
    const int r = flatFieldResults.front();
    flatFieldResults.pop_front();
    return r;
  }
  // The overload without a mask leaves no entry, so flatField shows calls of the masked form
  // alone.
  int PreProc_CBRFF(unsigned char*, unsigned, unsigned, unsigned short*, unsigned char*, unsigned,
                    unsigned) override {
    return 0;
  }
  int PreProc_CBR(unsigned char*, unsigned, unsigned, unsigned char*, unsigned, unsigned) override { return 0; }
  int PreProc_CBRRF(unsigned char* in, unsigned, unsigned, unsigned char* out, unsigned ow, unsigned oh) override {
    rescaled.push_back({in, nullptr, {0, 0, 0}, out, ow, oh});
    return rescaleResult;
  }
  int PreProc_GetSpoofSums(long* sums, long long* squares, unsigned* counts) override {
    // Each call moves on to the next plane, so the numbers tell which one they came from: on the
    // second, sums[3] is 203, squares[3] is 2003 and counts[3] is 23.
    ++sumsPlane;
    for (int k = 0; k < 16; ++k) {
      sums[k] = 100 * sumsPlane + k;
      squares[k] = 1000 * sumsPlane + k;
    }
    for (int k = 0; k < 4; ++k) counts[k] = 10 * sumsPlane + k;
    return 0;
  }
  int PreProc_GPSums(unsigned short* sums) override {
    // Uses the plane number without advancing it, so it belongs to the latest PreProc_GetSpoofSums
    // call: 50 to 53 after the first, 100 to 103 after the second.
    for (int k = 0; k < 4; ++k) sums[k] = static_cast<unsigned short>(50 * sumsPlane + k);
    return 0;
  }
  int PreProc_CalcFact(unsigned char*, unsigned char*, unsigned, unsigned, unsigned short*, unsigned*,
                       unsigned short*) override {
    return 0;
  }
  int PreProc_OnlyFF(unsigned char*, unsigned char*, unsigned, unsigned, unsigned short*, unsigned char*) override {
    return 0;
  }
  int PreProc_FF(unsigned char*, unsigned, unsigned, unsigned short*, unsigned char*) override { return 0; }
  int PreProc_SpoofMetric(unsigned char*, unsigned char*, unsigned, unsigned, unsigned short*,
                          unsigned short*) override {
    return 0;
  }
  // The answer is fixed and does not follow the size given to PreProc_Init.
  void GetScaledDims(unsigned& cols, unsigned& rows) override {
    cols = 544;
    rows = 352;
  }
};

// Keeps its logs for the life of the object; a test that runs processing twice sees both runs in
// the vectors that are appended to.
class RecordingSeam : public tellisproc::Seam {
 public:
  // Image formation.
  std::vector<std::vector<long>> scaleImageCalls;  // width, height, sets, dropLast
  int scaleImagesResult = 0;
  FakePreProc* preproc = nullptr;  // null: the real pre-processing
  int preprocCreated = 0, preprocDestroyed = 0;
  std::deque<unsigned> areas;  // filtered mask areas in turn, then 40000
  int filterCalls = 0;
  // Spoof pipeline.
  bool realPipeline = false;
  uint32_t pipelineResult = 0;
  int32_t pipelineScore = 321;
  std::vector<ProcData> pipelineData;  // copies at the call
  std::vector<eSpoofData> pipelineSpoof;
  std::vector<unsigned> pipelineInit;  // dpi, width, height, procWidth, procHeight
  std::vector<unsigned char> firstModel, firstTable;
  std::vector<unsigned char> colourCal;
  // Matcher.
  int table = -1;
  int extractResult = 1;
  uint32_t extractSize = 0;
  int matchResult = 1, matchScore = 0;
  std::vector<uint32_t> matchSizes;
  // Clock and diagnostics.
  std::deque<uint64_t> clock;  // in turn, then the last
  uint64_t lastClock = 0;
  _K600_SYSTEM_DIAGNOSTICS* diag = nullptr;

  int CreateScaleImages(unsigned width, unsigned height, unsigned sets, int dropLast, char* calibration,
                        unsigned short* scale, unsigned* a, unsigned* b) override {
    scaleImageCalls.push_back({long(width), long(height), long(sets), long(dropLast)});
    // A result of 99 is a switch rather than an answer: it runs the real calculation and returns
    // its result.
    if (scaleImagesResult == 99) return Seam::CreateScaleImages(width, height, sets, dropLast, calibration, scale, a, b);
    return scaleImagesResult;
  }
  IQFXPreProcAPI* GetPreProc() override {
    ++preprocCreated;
    // The fake stays owned by the test. Preproc must not change between creation and destruction,
    // or the real object would be created without being destroyed, or the reverse.
    return preproc != nullptr ? preproc : Seam::GetPreProc();
  }
  void DestroyPreProc() override {
    ++preprocDestroyed;
    if (preproc == nullptr) Seam::DestroyPreProc();
  }
  unsigned FilterMask(unsigned char* in, unsigned char* out, unsigned cols, unsigned rows, unsigned factor,
                      unsigned* area) override {
    ++filterCalls;
    // Setting preproc also replaces the mask filter. The scripted path reports an area but leaves
    // the output mask unwritten.
    if (preproc == nullptr) return Seam::FilterMask(in, out, cols, rows, factor, area);
    unsigned a = 40000;
    if (!areas.empty()) {
      a = areas.front();
      areas.pop_front();
    }
    *area = a;
    return a;
  }
  uint32_t RunSpoofPipeline(ProcData* d, eSpoofData* s, unsigned dpi, unsigned w, unsigned h, unsigned pw,
                            unsigned ph) override {
    pipelineData.push_back(*d);
    pipelineSpoof.push_back(*s);
    pipelineInit = {dpi, w, h, pw, ph};
    // Copies out the bytes behind the pointers, since the struct copies hold only addresses. A
    // null pointer skips the copy, so bytes from an earlier call remain.
    if (d->colourCal != nullptr) colourCal.assign(d->colourCal, d->colourCal + d->colourCalLength);
    // Takes three model lengths from the start of the models, and the tables below are cut the
    // same way.
    if (s->models != nullptr) firstModel.assign(s->models, s->models + 3 * s->modelLength);
    if (s->scoreTables != nullptr) firstTable.assign(s->scoreTables, s->scoreTables + 3 * s->tableLength);
    if (realPipeline) return Seam::RunSpoofPipeline(d, s, dpi, w, h, pw, ph);
    // The score is written only on success, so after a failure the caller's own value stays
    // visible.
    if (pipelineResult == 0) s->score = pipelineScore;
    return pipelineResult;
  }
  int SetScoreTransformTable(int t) override {
    table = t;
    // Also passed on, so the real matcher's table changes along with the record; -1 means that
    // none has been set yet.
    return Seam::SetScoreTransformTable(t);
  }
  int Extract(uint32_t, uint32_t, const unsigned char*, unsigned char* templ, uint32_t* size, uint32_t*) override {
    // Copies the three letters and their terminating zero. The size is reported even when
    // extraction fails, so a test can pair a failure with a nonzero size.
    if (extractResult == 1 && templ != nullptr) std::memcpy(templ, "FMR", 4);
    *size = extractSize;
    return extractResult;
  }
  int Match(const unsigned char*, uint32_t probeSize, const unsigned char*, uint32_t gallerySize, int* score,
            int* second) override {
    // Replaced on each call, so it shows the sizes of the latest match alone.
    matchSizes = {probeSize, gallerySize};
    *score = matchResult == 1 ? matchScore : 0;
    *second = 0;
    return matchResult;
  }
  uint64_t NowMs() override {
    // With 10 and 25 queued, the calls return 10, 25, 25 and so on; with nothing queued they
    // return 0.
    if (!clock.empty()) {
      lastClock = clock.front();
      clock.pop_front();
    }
    return lastClock;
  }
  // The test's record when it names one, else the instance's, as the plain seam finds it.
  _K600_SYSTEM_DIAGNOSTICS* Diagnostics(ISensorInstance* instance) override {
    return diag != nullptr ? diag : tellisproc::Seam::Diagnostics(instance);
  }
};

// Installs a seam for one scope.
struct SeamScope {
  explicit SeamScope(tellisproc::Seam* s) { tellisproc::SetSeamForTest(s); }
  // Clears the seam rather than restoring an earlier one, so scopes must not be nested, and the
  // seam has to outlive its scope.
  ~SeamScope() { tellisproc::SetSeamForTest(nullptr); }
};

}  // namespace gluetest
