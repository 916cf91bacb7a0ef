// Rigid minutiae matching: microseconds per matchMinutiae for 20-, 40- and 80-minutia genuine
// and impostor pairs, and the accuracy on the held-out generated set (1,000 genuine and 10,000
// impostor pairs): EER and FNMR at FMR 1 % and 0.1 %, as counters. For a CSV report run with
// --benchmark_out=matching.csv --benchmark_out_format=csv.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/matcher/MinutiaeMatching.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace {

// Measures the speed and the accuracy of one minutiae matcher on generated fingers. A finger
// becomes an ANSI record, load parses it with the flags of its role as probe or gallery, and raw
// runs the match and returns the score. The timing run takes one pair of an exact size from sized,
// where null pointers in this struct mean that none was found. The accuracy run matches whole
// templates, sorts the scores and reads the error rates from them by binary search.
struct Prepared {
  std::unique_ptr<Minutiae> probe, gallery;
};

std::unique_ptr<Minutiae> load(synth::Finger f, size_t keep, uint32_t flags) {
  // A keep of 0 means no limit. The finger is passed by value, so cutting its tail leaves the
  // caller's copy whole.
  if (keep && f.minutiae.size() > keep) f.minutiae.resize(keep);
  return synth::loadAnsiView(synth::ansiRecord(f), 29, flags);
}

int raw(Minutiae& probe, Minutiae& gallery) {
  return probe.matchMinutiae(&gallery, 128, 0, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, 0, nullptr, nullptr);
}

// A held-out pair whose templates both hold exactly n minutiae.
Prepared sized(int n, bool genuine) {
  for (uint64_t k = 0; k < 1000; ++k) {
    const uint64_t seed = synth::kHeldOutMasters + 500000 + k;
    // Asks for a quarter more minutiae than needed, 25 for n = 20 and 100 for n = 80, so that an
    // impression with fewer than its master can still reach n. Pairs that fall short are skipped
    // and the next seed is tried.
    const synth::Finger a = synth::master(seed, n + n / 4), b = synth::master(seed + 1, n + n / 4);
    const synth::Finger p = synth::impression(a, seed * 4 + 1, nullptr);
    const synth::Finger g = synth::impression(genuine ? a : b, seed * 4 + 2, nullptr);
    if (p.minutiae.size() < static_cast<size_t>(n) || g.minutiae.size() < static_cast<size_t>(n)) continue;
    return Prepared{load(p, n, matching::kProbeFlags), load(g, n, matching::kGalleryFlags)};
  }
  return Prepared{};
}

void BM_MatchMinutiae(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool genuine = state.range(1) != 0;
  Prepared p = sized(n, genuine);
  // The null checks must come first, because sized returns empty pointers when no seed fits. The
  // counts are checked again after parsing, so a timed template has exactly n minutiae.
  if (!p.probe || !p.gallery || p.probe->getCount() != n || p.gallery->getCount() != n) {
    state.SkipWithError("no pair of that size");
    return;
  }
  int score = 0;
  for (auto _ : state) {
    score = raw(*p.probe, *p.gallery);
    benchmark::DoNotOptimize(score);
  }
  state.counters["raw"] = score;
  state.SetLabel(genuine ? "genuine" : "impostor");
}
BENCHMARK(BM_MatchMinutiae)->ArgsProduct({{20, 40, 80}, {1, 0}})->Unit(benchmark::kMicrosecond);

// FNMR at the lowest threshold whose FMR is at most `fmr` (scores must exceed the threshold).
double fnmrAt(const std::vector<int>& genuine, const std::vector<int>& impostor, double fmr) {
  // The share of impostors above t can only fall as t rises, so the first threshold that passes is
  // the lowest. Both vectors must be sorted in ascending order. With 10,000 impostors and a limit
  // of 0.001, at most 10 scores may lie above t.
  for (int t = 0; t <= 1002; ++t) {
    const double f = double(impostor.end() - std::upper_bound(impostor.begin(), impostor.end(), t)) / impostor.size();
    if (f <= fmr) return double(std::upper_bound(genuine.begin(), genuine.end(), t) - genuine.begin()) / genuine.size();
  }
  return 1.0;
}

void BM_HeldOutAccuracy(benchmark::State& state) {
  std::vector<int> genuine, impostor;
  for (auto _ : state) {
    genuine.clear();
    impostor.clear();
    for (int k = 0; k < 1000; ++k) {
      const synth::Pair p = synth::genuinePair(synth::kHeldOutMasters, k);
      // The loaded templates are temporaries that live until the end of this statement, long
      // enough for raw to use them by reference.
      genuine.push_back(raw(*load(p.probe, 0, matching::kProbeFlags), *load(p.gallery, 0, matching::kGalleryFlags)));
    }
    for (int k = 0; k < 10000; ++k) {
      const synth::Pair p = synth::impostorPair(synth::kHeldOutMasters, k, 1000);
      impostor.push_back(raw(*load(p.probe, 0, matching::kProbeFlags), *load(p.gallery, 0, matching::kGalleryFlags)));
    }
  }
  std::sort(genuine.begin(), genuine.end());
  std::sort(impostor.begin(), impostor.end());
  double eer = 1.0;
  for (int t = 0; t <= 1002; ++t) {
    const double fnmr = double(std::upper_bound(genuine.begin(), genuine.end(), t) - genuine.begin()) / genuine.size();
    const double fmr = double(impostor.end() - std::upper_bound(impostor.begin(), impostor.end(), t)) / impostor.size();
    // Takes the threshold where the larger of the two rates is smallest. Rates of 0.02 and 0.03
    // give 0.03; if the next threshold gives 0.025 and 0.024, the result drops to 0.025.
    eer = std::min(eer, std::max(fnmr, fmr));
  }
  state.counters["EER_percent"] = 100 * eer;
  state.counters["FNMR_at_FMR1_percent"] = 100 * fnmrAt(genuine, impostor, 0.01);
  state.counters["FNMR_at_FMR0.1_percent"] = 100 * fnmrAt(genuine, impostor, 0.001);
}
BENCHMARK(BM_HeldOutAccuracy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
