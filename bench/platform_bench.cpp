/*
 * Times one platform::fixedPath call per iteration, on the pid file's path.
 */
#include <benchmark/benchmark.h>

#include "platform/fixed_paths.h"

static void BM_FixedPath(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::fixedPath("/var/run/brevane.pid"));
}
BENCHMARK(BM_FixedPath);
