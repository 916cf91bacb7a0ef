// Element loops of the containers and the cost of one fork/join run of the pool.
#include <benchmark/benchmark.h>

#include "engine/imgmath/ParallelScheduler.h"
#include "engine/imgmath/QFXCube.h"
#include "engine/imgmath/QFXMatrix.h"

namespace {

// One 16-bit plane of a 500 ppi capture, added in place.
void BM_ShortPlaneAddTo(benchmark::State& state) {
  QFXMatrix<short> a, b;
  a.Init(640, 480, nullptr);
  b.Init(640, 480, nullptr);
  for (auto _ : state) {
    a.AddTo(&b);
    benchmark::DoNotOptimize(a.real);
  }
  state.SetItemsProcessed(state.iterations() * a.count);
}
BENCHMARK(BM_ShortPlaneAddTo);

void BM_IntNormComplex(benchmark::State& state) {
  QFXMatrix<int> a, out;
  a.InitComplex(256, 256, nullptr, nullptr);
  out.InitComplex(256, 256, nullptr, nullptr);
  for (unsigned i = 0; i < a.count; ++i) {
    a.real[i] = static_cast<int>(i % 977) - 400;
    a.imag[i] = static_cast<int>(i % 313);
  }
  for (auto _ : state) {
    a.NormComplex(&out);
    benchmark::DoNotOptimize(out.real);
  }
  state.SetItemsProcessed(state.iterations() * a.count);
}
BENCHMARK(BM_IntNormComplex);

void BM_CubeInitRelease(benchmark::State& state) {
  for (auto _ : state) {
    QFXCube<unsigned char> cube;
    cube.Init(640, 480, 3, nullptr);
    benchmark::DoNotOptimize(cube.real);
  }
}
BENCHMARK(BM_CubeInitRelease);

// Overhead of posting, running and joining an almost empty split.
void BM_SchedulerRun(benchmark::State& state) {
  parallel::scheduler pool(static_cast<unsigned>(state.range(0)));
  int sink[4] = {};
  for (auto _ : state) {
    pool.run(0, 4, [&](unsigned thread, int first, int) { sink[thread] += first; });
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_SchedulerRun)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace
