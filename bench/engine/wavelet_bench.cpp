// The wavelet stack wrapper on the composite grids (Tellis 352 x 544, Quenby 280 x 352):
// decomposing a 4-plane stack and rebuilding one image, at 1, 2 and 4 workers.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "engine/formation/QFXWaveletINT16.h"
#include "engine/imgmath/ParallelScheduler.h"

namespace {

constexpr int kPlanes = 4;

// Init is handed raw pointers into yl, re and im, and KALQBDecom later writes through them with
// only the pixels as its argument. Resizing a vector or copying a Stack after construction would
// leave wt pointing at the wrong memory.
struct Stack {
  int w, h;
  std::vector<uint8_t> pixels;
  std::vector<short> yl, re, im;
  QFXQuad<short>* quads[3] = {nullptr, nullptr, nullptr};
  QFXCube<short>* cube = nullptr;
  QFXWaveletINT16 wt;

  Stack(int w_, int h_) : w(w_), h(h_) {
    const size_t wh = static_cast<size_t>(w) * h;
    pixels.resize(wh * kPlanes);
    // A fixed seed gives every run and worker count the same pixels.
    std::mt19937 rng(1);
    for (auto& p : pixels) p = static_cast<uint8_t>(rng());
    yl.resize(kPlanes * wh / 16);
    // Per plane, six level-2 bands of wh / 16 and six level-3 bands of wh / 64 make 24/64 + 6/64 =
    // 30/64 of wh. At 352 x 544 that is 71,808 + 17,952 = 89,760 values a plane, 359,040 in all.
    re.resize(kPlanes * wh * 30 / 64);
    im.resize(re.size());
    wt.startLevel = 2;
    wt.Init(w, h, kPlanes, 3, 6, quads, &cube, yl.data(), re.data(), im.data());
  }
};

void Install(benchmark::State& state) {
  parallel::s = std::make_unique<parallel::scheduler>(static_cast<unsigned>(state.range(2)));
}

void BM_KALQBDecom(benchmark::State& state) {
  Install(state);
  Stack s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    if (!s.wt.KALQBDecom(s.pixels.data())) state.SkipWithError("decomposition refused");
    benchmark::DoNotOptimize(s.re.data());
  }
  state.SetItemsProcessed(state.iterations() * s.pixels.size());
  parallel::s.reset();
}

void BM_KALQBRecon(benchmark::State& state) {
  Install(state);
  Stack s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  s.wt.KALQBDecom(s.pixels.data());
  QFXCube<short>* cubes[3] = {nullptr, nullptr, nullptr};
  s.wt.AllocateHigh(cubes);
  // Plane 0's sub-bands stand in for the composite's: its level-2 set, then its level-3 set.
  const size_t level2 = 6 * static_cast<size_t>(s.w) * s.h / 16, level3 = level2 / 4;
  std::copy(s.re.begin(), s.re.begin() + level2, s.wt.highReal);
  // re holds the level-2 sets of all planes before the first level-3 set, so plane 0's level 3
  // starts at 4 * level2; highReal takes the two sets back to back.
  std::copy(s.re.begin() + kPlanes * level2, s.re.begin() + kPlanes * level2 + level3, s.wt.highReal + level2);
  QFXMatrix<short> none, out;
  out.Init(s.w, s.h, nullptr);
  for (auto _ : state) {
    if (!s.wt.KALQBRecon(cubes, &none, &out)) state.SkipWithError("rebuild refused");
    benchmark::DoNotOptimize(out.real);
  }
  state.SetItemsProcessed(state.iterations() * out.count);
  for (auto* c : cubes) delete c;
  s.wt.DestroyMemory();
  parallel::s.reset();
}

void Grids(benchmark::internal::Benchmark* b) {
  for (int workers : {1, 2, 4}) {
    b->Args({352, 544, workers});
    b->Args({280, 352, workers});
  }
  // Wall time is reported, because work done on the scheduler's threads would not show in the main
  // thread's CPU time.
  b->ArgNames({"w", "h", "workers"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_KALQBDecom)->Apply(Grids);
BENCHMARK(BM_KALQBRecon)->Apply(Grids);

}  // namespace
