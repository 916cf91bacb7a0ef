// Composite generation 9 on the composite grids (Tellis 352 x 544, Quenby 280 x 352) from a
// synthesised 4-plane stack at 1, 2 and 4 workers, with each stage's mean time from the
// timing log as counters (microseconds), and the block quality map of one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/formation/CompositeRecords.h"
#include "engine/formation/QFXB9INT16.h"
#include "engine/formation/QFXQualityMap.h"
#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXTimingLog.h"
#include "engine/imgmath/QFXTimingTable.h"
#include "sim/multispectral/multispectral.h"

namespace {

// Times the generation 9 composite and the quality map computed from its details. Both take their
// input from a cache of 4-plane stacks keyed by width and height, and copy the pixels before
// processing. The composite runs under a scheduler sized by the third argument and reports its
// stage means after the loop; the quality map runs one composite up front and reuses its details
// in every iteration.
const msim::Stack& Stack(int w, int h) {
  static std::vector<std::unique_ptr<msim::Stack>> made;
  for (const auto& s : made)
    if (s->width == w && s->height == h) return *s;
  msim::Gray src;
  std::string err;
  auto s = std::make_unique<msim::Stack>();
  msim::StackOptions o;
  o.width = w;
  o.height = h;
  o.planes = 4;
  o.seed = 1;
  if (!msim::LoadTiff(msim::FpdataPath("101_1.tif"), &src, &err) || !msim::MakeStack(src, o, s.get(), &err)) {
    // A failed stack still gets its size, so later lookups match it and the benchmarks skip
    // without loading the image again.
    s->width = w;
    s->height = h;
  }
  made.push_back(std::move(s));
  return *made.back();
}

void BM_CompositeB9(benchmark::State& state) {
  parallel::s = std::make_unique<parallel::scheduler>(static_cast<unsigned>(state.range(2)));
  const msim::Stack& s = Stack(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (s.pixels.empty()) {
    state.SkipWithError("no stack");
    return;
  }
  std::vector<uint8_t> px = s.pixels;
  InitLog();
  for (auto _ : state) {
    // Config, details and composite object are rebuilt in each iteration, so the time covers a
    // whole run from fresh state.
    Config_V1INT16 config(s.width, s.height, s.planes, 3, s.truth.mask.data());
    Details_V1INT16 d;
    QFXB9INT16 b9;
    if (b9.Process(px.data(), &config, &d) != 0) state.SkipWithError("composite failed");
    benchmark::DoNotOptimize(d.output);
    d.DestroyYHYL();
  }
  for (const LogEntry& e : LogEntries) {
    if (e.samples && e.groupText && std::strcmp(e.groupText, "B9") == 0) state.counters[e.stageText] = e.meanUs;
  }
  parallel::s.reset();
}
// The two grids are listed separately because one product over both would also pair sides of
// different grids, such as 352 x 352.
BENCHMARK(BM_CompositeB9)
    ->ArgsProduct({{352}, {544}, {1, 2, 4}})
    ->Args({280, 352, 1})
    ->Args({280, 352, 2})
    ->Args({280, 352, 4})
    ->Unit(benchmark::kMillisecond);

void BM_QualityMap(benchmark::State& state) {
  const msim::Stack& s = Stack(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (s.pixels.empty()) {
    state.SkipWithError("no stack");
    return;
  }
  std::vector<uint8_t> px = s.pixels;
  Config_V1INT16 config(s.width, s.height, s.planes, 3, s.truth.mask.data());
  Details_V1INT16 d;
  {
    // The composite object ends with this scope; only the details live on for the map.
    QFXB9INT16 b9;
    if (b9.Process(px.data(), &config, &d) != 0) state.SkipWithError("composite failed");
  }
  // One byte per 8 x 8 block: 352 x 544 gives 44 * 68 = 2992 bytes, 280 x 352 gives 35 * 44 =
  // 1540.
  std::vector<unsigned char> map(static_cast<size_t>(s.width / 8) * (s.height / 8));
  for (auto _ : state) {
    QFXQualityMap q;
    if (q.GetQualityMap(map.data(), &d) != 0) state.SkipWithError("quality map failed");
    benchmark::DoNotOptimize(map.data());
  }
  // Released only after the loop, since each iteration reads the same details.
  d.DestroyYHYL();
}
BENCHMARK(BM_QualityMap)->Args({352, 544})->Args({280, 352})->Unit(benchmark::kMicrosecond);

}  // namespace
