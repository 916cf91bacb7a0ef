// Pieces of the 1:N record search on held-out generated fingers with ridges: microseconds to
// build a probe's two maps, fast-matcher comparisons per second (genuine and impostor, the
// score beside the rate), and microseconds per verifyRecord candidate of single-view type-1
// records. For a CSV report run one family at a time (--benchmark_filter=BM_ProbeMaps and so
// on) with --benchmark_out=maps.csv --benchmark_out_format=csv: the CSV writer wants the same
// counters in every row.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/matcher/FastMassMatcher.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/RecordVerification.h"
#include "engine/matcher/UserRecord.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace {

struct Pair {
  std::vector<uint8_t> probe, gallery;  // "QK1" templates with ridges
};

Pair pairOf(bool genuine, uint64_t k = 0) {
  const uint64_t seed = synth::kHeldOutMasters + 700000 + k;
  const synth::Finger a = synth::master(seed, 50), b = synth::master(seed + 1, 50);
  return Pair{synth::proprietaryTemplate(synth::impression(a, seed * 4 + 1, nullptr)),
              synth::proprietaryTemplate(synth::impression(genuine ? a : b, seed * 4 + 2, nullptr))};
}

std::unique_ptr<Minutiae> load(const std::vector<uint8_t>& bytes, int flags) {
  return std::unique_ptr<Minutiae>(Minutiae::loadFromMemory(bytes.data(), bytes.size(), flags, 1));
}

std::vector<uint8_t> singleViewRecord(const std::vector<uint8_t>& tpl) {
  UserRecord r;
  Minutiae* m = Minutiae::loadFromMemory(tpl.data(), tpl.size(), 1 + 8, 1);
  if (!m) return {};
  FingerView* v = new FingerView(m, 1, 0, 60, true);
  if (r.addFingerView(v) < 0) delete v;
  const int size = r.getSize(1);
  std::vector<uint8_t> out(static_cast<size_t>(size > 0 ? size : 0));
  if (size <= 0 || r.save(1, out.data(), out.size()) != size) out.clear();
  return out;
}

void BM_ProbeMaps(benchmark::State& state) {
  const Pair p = pairOf(true);
  auto probe = load(p.probe, 7);
  if (!probe) {
    state.SkipWithError("no probe");
    return;
  }
  for (auto _ : state) {
    probe->precalculateMinutiaeMap();
    probe->precalculateMinutiaeFeatureMap2(0, nullptr);
    benchmark::DoNotOptimize(probe->getFeatureMap());
  }
  state.counters["minutiae"] = probe->getCount();
}
BENCHMARK(BM_ProbeMaps)->Unit(benchmark::kMicrosecond);

void BM_FastMassMatcher(benchmark::State& state) {
  const bool genuine = state.range(0) != 0;
  const int seeds = static_cast<int>(state.range(1));
  const Pair p = pairOf(genuine);
  auto probe = load(p.probe, 7);
  auto gallery = load(p.gallery, 1);
  if (!probe || !gallery || probe->precalculateMinutiaeMap() != 0 ||
      probe->precalculateMinutiaeFeatureMap2(0, nullptr) != 0) {
    state.SkipWithError("no pair");
    return;
  }
  const FastGalleryView gv{gallery->getMinutiaePoints(), gallery->getCount(), gallery->getFeatureVectors()};
  const FastProbeView pv = fastProbeView(*probe);
  std::vector<uint16_t> scratch(256);
  int score = 0;
  for (auto _ : state) {
    score = fastMassMatch(gv, pv, rotationStepsFromDegrees(60), scratch.data(), seeds, seeds >= 5 ? 2 : 0);
    benchmark::DoNotOptimize(score);
  }
  state.counters["score"] = score;
  state.counters["views_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Seeds 4 and 3 are speeds 5 and 6.
BENCHMARK(BM_FastMassMatcher)->ArgsProduct({{1, 0}, {4, 3}});

void BM_VerifyRecordCandidate(benchmark::State& state) {
  const Pair p = pairOf(state.range(0) != 0);
  const std::vector<uint8_t> probeBytes = singleViewRecord(p.probe), gallery = singleViewRecord(p.gallery);
  std::unique_ptr<UserRecord> probe(UserRecord::load(probeBytes.data(), probeBytes.size()));
  if (!probe || gallery.empty() || probe->getFingerView(0)->getMinutiae()->precalculateInfo(54) != 0) {
    state.SkipWithError("no records");
    return;
  }
  int32_t index = 0;
  const Morvex_RECORD_SEARCH_POLICY policy{1, &index, 1, 0, 0};
  int score = 0;
  for (auto _ : state) {
    verifyRecord(nullptr, 0, probe.get(), gallery.data(), gallery.size(), policy, 42, 0, &score, nullptr, 0, 0);
    benchmark::DoNotOptimize(score);
  }
  state.counters["score"] = score;
}
// The work runs on a worker thread: wall time.
BENCHMARK(BM_VerifyRecordCandidate)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
