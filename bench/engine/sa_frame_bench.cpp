// SA frame work per capture: dark subtraction over a 528 x 416 frame and upscaling of the
// 264 x 208 presence frame (bytes per second), and one movement check (time per call).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/imageservers/SAFrameWork.h"

namespace {

std::vector<unsigned char> Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

void BM_SASubtractDarkFrame(benchmark::State& state) {
  const auto frame = Noise(saframe::kPixels, 1), dark = Noise(saframe::kPixels, 2);
  std::vector<unsigned char> out(saframe::kPixels);
  for (auto _ : state) {
    saframe::SubtractDarkFrame(frame.data(), dark.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Two frames read, one written.
  state.SetBytesProcessed(int64_t(state.iterations()) * 3 * saframe::kPixels);
}
BENCHMARK(BM_SASubtractDarkFrame);

void BM_SAUpScalePDFrame(benchmark::State& state) {
  const auto source = Noise(saframe::kPDWidth * saframe::kPDHeight, 3);
  std::vector<unsigned char> out(saframe::kPixels);
  for (auto _ : state) {
    saframe::UpScalePDFrame(source.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (source.size() + saframe::kPixels));
}
BENCHMARK(BM_SAUpScalePDFrame);

void BM_SAMovementCorrelation(benchmark::State& state) {
  const auto a = Noise(saframe::kPixels, 4), b = Noise(saframe::kPixels, 5), d = Noise(saframe::kPixels, 6);
  for (auto _ : state) benchmark::DoNotOptimize(saframe::MovementCorrelation(a.data(), b.data(), d.data()));
}
BENCHMARK(BM_SAMovementCorrelation)->Unit(benchmark::kMicrosecond);

}  // namespace
