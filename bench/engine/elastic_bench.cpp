// Elastic matching and the 1:1 verification operations: microseconds per elasticMatch and per
// Morvex_VerifyMatch (whole operation: reading, precalculation, comparison) for 20-, 40- and
// 80-minutia templates with ridges, genuine and impostor; ANSI_VerifyMatch matches per second
// on one core for 40-minutia record pairs (goal: above 1,700); and EER and FNMR at FMR 1 % and
// 0.1 % of the elastic and the rigid matcher side by side on the held-out generated set (1,000
// genuine and 10,000 impostor pairs). For a CSV report run with
// --benchmark_out=elastic.csv --benchmark_out_format=csv.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/matcher/ElasticMatching.h"
#include "engine/matcher/MorvexVerification.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace {

// Measures matching speed on generated pairs of a fixed minutiae count, and accuracy on a larger
// generated set. The speed benchmarks search for a suitable pair first and skip if there is none;
// one times the bare elastic comparison on loaded templates, the others whole verification calls
// on stored bytes, between library initialisation and termination. The accuracy benchmark scores
// every pair with both matchers, then sweeps a threshold over the sorted scores to get the error
// rates.
struct Sized {
  std::vector<uint8_t> probe, gallery;  // "QK1" templates with ridges
  std::vector<uint8_t> probeRecord, galleryRecord;  // ANSI/INCITS 378 records
};

// A held-out pair whose templates both hold exactly n minutiae.
bool sized(int n, bool genuine, Sized& out) {
  // Tries up to 1000 seeds until both impressions have enough minutiae.
  for (uint64_t k = 0; k < 1000; ++k) {
    const uint64_t seed = synth::kHeldOutMasters + 600000 + k;
    // The masters get a quarter more than needed, for example 50 for n = 40, as an impression can
    // come out with fewer than its master.
    const synth::Finger a = synth::master(seed, n + n / 4), b = synth::master(seed + 1, n + n / 4);
    synth::Finger p = synth::impression(a, seed * 4 + 1, nullptr);
    // A genuine gallery is a second impression of the same master under another seed; an impostor
    // one comes from the next seed's master.
    synth::Finger g = synth::impression(genuine ? a : b, seed * 4 + 2, nullptr);
    if (p.minutiae.size() < static_cast<size_t>(n) || g.minutiae.size() < static_cast<size_t>(n)) continue;
    // Cuts the surplus, so both sides hold exactly n.
    p.minutiae.resize(static_cast<size_t>(n));
    g.minutiae.resize(static_cast<size_t>(n));
    out = Sized{synth::proprietaryTemplate(p), synth::proprietaryTemplate(g), synth::ansiRecord(p), synth::ansiRecord(g)};
    return !out.probe.empty() && !out.gallery.empty();
  }
  return false;
}

// The caller owns the result. The flags differ for probe and gallery, so each template must be
// loaded for the side it is used on.
std::unique_ptr<Minutiae> load(const std::vector<uint8_t>& bytes, uint32_t flags) {
  return std::unique_ptr<Minutiae>(Minutiae::loadFromMemory(bytes.data(), bytes.size(), static_cast<int>(flags), 1));
}

// Ties the library's lifetime to a scope, so Morvex_Terminate also runs when a benchmark returns
// early from its loop.
struct Initialised {
  Initialised() { Morvex_Init(morvex_version{2, 0}); }
  ~Initialised() { Morvex_Terminate(); }
};

void BM_ElasticMatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool genuine = state.range(1) != 0;
  Sized s;
  if (!sized(n, genuine, s)) {
    state.SkipWithError("no pair of that size");
    return;
  }
  // Loaded before the loop, so reading and preparing the templates is not part of the time.
  auto probe = load(s.probe, elastic::kProbeFlags), gallery = load(s.gallery, elastic::kGalleryFlags);
  int score = 0;
  for (auto _ : state) {
    score = probe->elasticMatch(gallery.get(), 128, 0, nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(score);
  }
  state.counters["score"] = score;
  state.counters["ridges"] = probe->getRidgeCount();
  state.SetLabel(genuine ? "genuine" : "impostor");
}
BENCHMARK(BM_ElasticMatch)->ArgsProduct({{20, 40, 80}, {1, 0}})->Unit(benchmark::kMicrosecond);

void BM_MorvexVerifyMatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool genuine = state.range(1) != 0;
  Sized s;
  if (!sized(n, genuine, s)) {
    state.SkipWithError("no pair of that size");
    return;
  }
  Initialised on;
  // These structures point into the vectors of s, which must stay alive and unchanged through the
  // loop.
  morvex_data p{static_cast<uint32_t>(s.probe.size()), s.probe.data()};
  morvex_data g{static_cast<uint32_t>(s.gallery.size()), s.gallery.data()};
  int score = 0;
  for (auto _ : state) {
    if (Morvex_VerifyMatch(&p, &g, 180, 0, &score, nullptr, nullptr, nullptr) != 0) {
      state.SkipWithError("verification failed");
      return;
    }
    benchmark::DoNotOptimize(score);
  }
  state.counters["score"] = score;
  state.SetLabel(genuine ? "genuine" : "impostor");
}
BENCHMARK(BM_MorvexVerifyMatch)->ArgsProduct({{20, 40, 80}, {1, 0}})->Unit(benchmark::kMicrosecond);

// Whole ANSI_VerifyMatch operations per second on one core, over 40-minutia record pairs.
void BM_AnsiVerifyMatchRate(benchmark::State& state) {
  std::vector<Sized> pairs;
  // Up to one genuine and one impostor pair; a single one is enough to run.
  for (int genuine : {1, 0}) {
    Sized s;
    if (sized(40, genuine != 0, s)) pairs.push_back(s);
  }
  if (pairs.empty()) {
    state.SkipWithError("no pair of that size");
    return;
  }
  Initialised on;
  size_t i = 0;
  int score = 0;
  for (auto _ : state) {
    // Takes the pairs in turn, so with both present the rate is an even mix of genuine and
    // impostor calls.
    const Sized& s = pairs[i++ % pairs.size()];
    if (ANSI_VerifyMatch(s.probeRecord.data(), static_cast<uint32_t>(s.probeRecord.size()), s.galleryRecord.data(),
                         static_cast<uint32_t>(s.galleryRecord.size()), 180, &score) != 0) {
      state.SkipWithError("verification failed");
      return;
    }
    benchmark::DoNotOptimize(score);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // Reported next to the measured rate for comparison; nothing here fails when the rate is lower.
  state.counters["goal_matches_per_second"] = 1700;
  state.counters["matches_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnsiVerifyMatchRate)->Unit(benchmark::kMicrosecond);

// Fractions from 0 to 1; fnmr1 and fnmr01 belong to FMR limits of 1 % and 0.1 %.
struct Rates {
  double eer, fnmr1, fnmr01;
};

// Scores must exceed the threshold.
Rates rates(std::vector<int> genuine, std::vector<int> impostor) {
  std::sort(genuine.begin(), genuine.end());
  std::sort(impostor.begin(), impostor.end());
  // Both lists must be non-empty, for back() here and the divisions below.
  const int top = std::max(genuine.back(), impostor.back());
  Rates r{1.0, 1.0, 1.0};
  bool found1 = false, found01 = false;
  // Starting at -1 lets a score of 0 still count as a match at the lowest threshold. At top no
  // score exceeds t, so FMR is 0 and both limits are reached.
  for (int t = -1; t <= top; ++t) {
    // Counts genuine scores at or below t as rejected: for 3, 5, 5, 9 and t = 5 that is 3 of 4, or
    // 0.75.
    const double fnmr = double(std::upper_bound(genuine.begin(), genuine.end(), t) - genuine.begin()) / genuine.size();
    const double fmr = double(impostor.end() - std::upper_bound(impostor.begin(), impostor.end(), t)) / impostor.size();
    // The two rates move in steps and may never be equal, so the smallest value of the larger one
    // stands for the EER.
    r.eer = std::min(r.eer, std::max(fnmr, fmr));
    // FMR falls and FNMR rises with t, so the first threshold within the limit has the lowest
    // FNMR. With 10,000 impostor scores, 0.1 % allows 10 above t.
    if (!found1 && fmr <= 0.01) r.fnmr1 = fnmr, found1 = true;
    if (!found01 && fmr <= 0.001) r.fnmr01 = fnmr, found01 = true;
  }
  return r;
}

void BM_HeldOutElasticAndRigid(benchmark::State& state) {
  std::vector<int> ge, gr, ie, ir;
  // Both matchers score the same loaded templates, so their rates differ only through the
  // matching.
  auto score = [&](const synth::Pair& p, std::vector<int>& e, std::vector<int>& r) {
    auto probe = load(synth::proprietaryTemplate(p.probe), elastic::kProbeFlags);
    auto gallery = load(synth::proprietaryTemplate(p.gallery), elastic::kGalleryFlags);
    e.push_back(probe->elasticMatch(gallery.get(), 128, 0, nullptr, nullptr, nullptr));
    r.push_back(probe->matchMinutiae(gallery.get(), 128, 0, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, 0, nullptr, nullptr));
  };
  for (auto _ : state) {
    // Cleared so that the rates cover one pass, however many iterations run.
    ge.clear(), gr.clear(), ie.clear(), ir.clear();
    for (int k = 0; k < 1000; ++k) score(synth::genuinePair(synth::kHeldOutMasters, k), ge, gr);
    for (int k = 0; k < 10000; ++k) score(synth::impostorPair(synth::kHeldOutMasters, k, 1000), ie, ir);
  }
  const Rates e = rates(ge, ie), r = rates(gr, ir);
  state.counters["elastic_EER_percent"] = 100 * e.eer;
  state.counters["elastic_FNMR_at_FMR1_percent"] = 100 * e.fnmr1;
  state.counters["elastic_FNMR_at_FMR0.1_percent"] = 100 * e.fnmr01;
  state.counters["rigid_EER_percent"] = 100 * r.eer;
  state.counters["rigid_FNMR_at_FMR1_percent"] = 100 * r.fnmr1;
  state.counters["rigid_FNMR_at_FMR0.1_percent"] = 100 * r.fnmr01;
}
// One pass already generates, loads and scores all 11,000 pairs, so the iteration count is fixed.
BENCHMARK(BM_HeldOutElasticAndRigid)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
