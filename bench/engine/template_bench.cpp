// Matching tables and the "QK1" round trip of 40- and 80-minutia templates with ridges.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/matcher/MatcherUtils.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/NumericalConstants.h"

namespace {

// Builds a synthetic template from a fixed seed, so repeated calls with the same count give the
// same data. Minutiae lie at x 20 to 367 and y 20 to 353, inside the 388 x 374 image.
std::unique_ptr<Minutiae> seededTemplate(int minutiae) {
  std::unique_ptr<Minutiae> t(new Minutiae(388, 374, minutiae));
  uint32_t seed = 38;
  auto below = [&](uint32_t n) { return rand31_next(&seed) % n; };
  for (int i = 0; i < minutiae; ++i)
    t->addMinutiae(20 + static_cast<int>(below(348)), 20 + static_cast<int>(below(334)),
                   static_cast<uint8_t>(below(256)), below(2) == 0, static_cast<uint8_t>(1 + below(100)));
  t->createRidgeList();
  // Two ridges per minutia, so 40 minutiae carry 80 ridges of 8 points each.
  for (int r = 0; r < 2 * minutiae; ++r) {
    std::vector<IntCouple> pts;
    // Ridge coordinates carry 10 fractional bits: a start at 60 is stored as 61,440.
    int64_t x = static_cast<int64_t>(60 + below(268)) << 10;
    int64_t y = static_cast<int64_t>(60 + below(254)) << 10;
    int direction = static_cast<int>(below(1024));
    // A constant turn of -4 to 4 per point bends the ridge into a gentle arc.
    const int turn = static_cast<int>(below(9)) - 4;
    for (int k = 0; k < 8; ++k) {
      pts.push_back(IntCouple{static_cast<int32_t>(x), static_cast<int32_t>(y)});
      int c = 0, s = 0;
      lookupCosSin(direction, c, s);
      x += 13 * c;
      y += 13 * s;
      // The mask wraps the direction into 0 to 1023, also below zero: 2 with a turn of -4 becomes
      // 1022.
      direction = (direction + turn) & 1023;
    }
    t->addRidge(static_cast<int>(pts.size()), pts.data());
  }
  return t;
}

// saveToMemory is given no buffer length, so the buffer must first be sized by getTemplateLength.
std::vector<uint8_t> savedBytes(Minutiae& t) {
  std::vector<uint8_t> b(static_cast<size_t>(t.getTemplateLength(1, true, true, false, 2)));
  t.saveToMemory(b.data(), 1);
  return b;
}

void BM_PrecalculateInfo(benchmark::State& state) {
  const int minutiae = static_cast<int>(state.range(0));
  const uint32_t flags = static_cast<uint32_t>(state.range(1));
  auto t = seededTemplate(minutiae);
  const std::vector<uint8_t> bytes = savedBytes(*t);
  for (auto _ : state) {
    // Each iteration loads a new object so that precalculateInfo never meets tables from an
    // earlier round. Loading and deleting are therefore part of the measured time.
    Minutiae* loaded = Minutiae::loadFromMemory(bytes.data(), bytes.size(), 0, 1);
    int position = Minutiae::getRidgeStructureIndex(bytes.data(), bytes.size(), 1);
    benchmark::DoNotOptimize(loaded->precalculateInfo(flags, bytes.data(), bytes.size(), &position));
    delete loaded;
  }
}
// The pairs are minutia count and flags; 52 is 48 with bit 4 added, so the two runs per size
// differ in that flag alone.
BENCHMARK(BM_PrecalculateInfo)->Args({40, 48})->Args({80, 48})->Args({40, 52})->Args({80, 52});

void BM_SaveToMemory(benchmark::State& state) {
  auto t = seededTemplate(static_cast<int>(state.range(0)));
  std::vector<uint8_t> b = savedBytes(*t);  // encodes and caches the ridge block once
  for (auto _ : state) benchmark::DoNotOptimize(t->saveToMemory(b.data(), 1));
  // Every save writes the same template, so iterations times its size gives the throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_SaveToMemory)->Arg(40)->Arg(80);

void BM_LoadFromMemory(benchmark::State& state) {
  auto t = seededTemplate(static_cast<int>(state.range(0)));
  const std::vector<uint8_t> bytes = savedBytes(*t);
  for (auto _ : state) {
    Minutiae* loaded = Minutiae::loadFromMemory(bytes.data(), bytes.size(), 1);
    benchmark::DoNotOptimize(loaded);
    // The loaded object belongs to the caller, and its release is timed with the load.
    delete loaded;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_LoadFromMemory)->Arg(40)->Arg(80);

}  // namespace
