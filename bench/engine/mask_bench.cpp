// Finger masks on synthesised 528 x 416 frame pairs, the cropper's quarter-size filter on the
// Tellis composite grid, and the placement metric.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/formation/MaskFilters.h"
#include "engine/formation/MaskGenerationINT16.h"
#include "sim/multispectral/framepairs.h"

namespace {

// Times finger mask making, mask filtering and the placement metric. Pair builds the synthetic
// frames of a sensor line on the first request and hands out the same static pair afterwards, so
// loading and synthesis stay outside the timed loops. An empty first frame marks a slot as not
// built, so a failed build is tried again on the next request. The mask filter needs no frames and
// draws its own input.
const msim::FramePair& Pair(msim::SensorLine line) {
  static msim::FramePair pairs[3];
  msim::FramePair& p = pairs[int(line)];
  if (p.a.empty()) {
    msim::Gray src;
    std::string error;
    msim::LoadTiff(msim::FpdataPath("101_1.tif"), &src, &error);
    msim::FramePairOptions o;
    o.line = line;
    o.magnify = line == msim::SensorLine::QuenbySA ? 1.5 : 1.0;
    msim::MakeFramePair(src, o, &p, &error);
  }
  return p;
}

void BM_MakeMaskINT16(benchmark::State& state) {
  // Works on a copy, so the shared pair stays as built whatever the call does to its frames.
  msim::FramePair p = Pair(msim::SensorLine::Quenby);
  std::vector<uint8_t> mask(p.a.size());
  for (auto _ : state) benchmark::DoNotOptimize(MakeMaskINT16(p.a.data(), p.b.data(), mask.data(), p.width, p.height, 210));
}
BENCHMARK(BM_MakeMaskINT16)->Unit(benchmark::kMillisecond);

void BM_MakeR66MaskINT16(benchmark::State& state) {
  const msim::FramePair& p = Pair(msim::SensorLine::QuenbySA);
  std::vector<uint8_t> mask(p.a.size());
  for (auto _ : state) benchmark::DoNotOptimize(MakeR66MaskINT16(p.a.data(), p.b.data(), mask.data(), p.width, p.height));
}
BENCHMARK(BM_MakeR66MaskINT16)->Unit(benchmark::kMillisecond);

void BM_QFXFilterMaskQuarter(benchmark::State& state) {
  const unsigned cols = 352, rows = 544;
  std::vector<uint8_t> in(cols * rows, 0), out(cols * rows);
  for (unsigned r = 60; r < 480; ++r)
    for (unsigned c = 40; c < 310; ++c) in[r * cols + c] = ((r * 7 + c * 3) % 61) != 0;
  unsigned area = 0;
  for (auto _ : state) benchmark::DoNotOptimize(QFXFilterMask(in.data(), out.data(), cols, rows, 4, &area));
}
BENCHMARK(BM_QFXFilterMaskQuarter)->Unit(benchmark::kMicrosecond);

void BM_GetMMetricINT16(benchmark::State& state) {
  msim::FramePair p = Pair(msim::SensorLine::Quenby);
  int metric = 0;
  for (auto _ : state) benchmark::DoNotOptimize(GetMMetricINT16(p.a.data(), p.b.data(), unsigned(p.width), unsigned(p.height), &metric));
}
BENCHMARK(BM_GetMMetricINT16)->Unit(benchmark::kMicrosecond);

}  // namespace
