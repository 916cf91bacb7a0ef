// The B9 interface (generation 10) on 4 x 280 x 352, and generation 11 on 4 and 8 planes of
// 280 x 352, each at 1, 2 and 4 workers; generation 11's stage means from the timing log
// as counters (microseconds).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXB11INT16.h"
#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXTimingLog.h"
#include "engine/imgmath/QFXTimingTable.h"
#include "engine/spoof/B9INT16Imp.h"
#include "sim/multispectral/multispectral.h"

namespace {

// Times two composite generations on synthesised stacks at several worker counts. Each run sets up
// the scheduler, fetches a stack cached by its plane count, and processes a private copy of the
// pixels; the scheduler is dropped once the measurement is done. A stack that could not be made
// stays in the cache without being retried, and a benchmark that finds no pixels skips.
const msim::Stack& QuenbyStack(int planes) {
  // Held through pointers, so references already returned stay valid when the vector grows.
  static std::vector<std::unique_ptr<msim::Stack>> made;
  for (const auto& s : made)
    if (s->planes == planes) return *s;
  msim::Gray src;
  std::string err;
  auto s = std::make_unique<msim::Stack>();
  msim::StackOptions o;
  o.width = msim::kQuenbyWidth;
  o.height = msim::kQuenbyHeight;
  o.planes = planes;
  o.seed = 3;
  if (!msim::LoadTiff(msim::FpdataPath("102_3.tif"), &src, &err) || !msim::MakeStack(src, o, s.get(), &err)) {
    // Records the plane count on failure too, so the next lookup finds this entry instead of
    // loading again.
    s->planes = planes;
  }
  made.push_back(std::move(s));
  return *made.back();
}

void BM_IB9Process(benchmark::State& state) {
  // Built before the loop, so starting the workers is not timed.
  parallel::s = std::make_unique<parallel::scheduler>(static_cast<unsigned>(state.range(0)));
  const msim::Stack& s = QuenbyStack(4);
  if (s.pixels.empty()) {
    state.SkipWithError("no stack");
    return;
  }
  std::vector<uint8_t> px = s.pixels, image(static_cast<size_t>(s.width) * s.height);
  for (auto _ : state) {
    ProcStruct p;
    p.width = s.width;
    p.height = s.height;
    p.planeCount = 4;
    p.levelCount = 3;
    p.stack = px.data();
    p.image = image.data();
    p.mask = const_cast<unsigned char*>(s.truth.mask.data());
    SpoofOut out;
    // The interface is fetched and destroyed in each iteration, so the time includes its creation
    // and teardown.
    IB9INT16* b9 = IB9INT16::GetInterface();
    b9->IB9SetProcess(ProcessType_B9);
    if (b9->IB9Process(&p, &out) != 0) state.SkipWithError("IB9Process failed");
    IB9INT16::Destroy();
    benchmark::DoNotOptimize(image.data());
  }
  parallel::s.reset();
}
BENCHMARK(BM_IB9Process)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_CompositeB11(benchmark::State& state) {
  parallel::s = std::make_unique<parallel::scheduler>(static_cast<unsigned>(state.range(1)));
  const msim::Stack& s = QuenbyStack(static_cast<int>(state.range(0)));
  if (s.pixels.empty()) {
    state.SkipWithError("no stack");
    return;
  }
  std::vector<uint8_t> px = s.pixels;
  InitLog();
  for (auto _ : state) {
    Config_V1INT16 config(s.width, s.height, s.planes, 3, s.truth.mask.data());
    Details_V1INT16 d;
    auto* b11 = new QFXB11INT16;
    if (b11->Process(px.data(), &config, &d) != 0) state.SkipWithError("composite failed");
    delete b11;
    benchmark::DoNotOptimize(d.output);
    // Details are new in each iteration, so their buffers are released here, after the last use of
    // d.output.
    d.DestroyYHYL();
  }
  for (const LogEntry& e : LogEntries) {
    // Entries without samples or group text are passed over; the null test must come before
    // strcmp.
    if (e.samples && e.groupText && std::strcmp(e.groupText, "B11") == 0) state.counters[e.stageText] = e.meanUs;
  }
  parallel::s.reset();
}
// Six rows: the first argument is the plane count, the second the worker count.
BENCHMARK(BM_CompositeB11)->ArgsProduct({{4, 8}, {1, 2, 4}})->Unit(benchmark::kMillisecond);

}  // namespace
