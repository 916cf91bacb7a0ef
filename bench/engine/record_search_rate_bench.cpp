// Whole 1:N record searches over generated galleries of 10,000 and 100,000 single-view type-1
// records with ridges (held-out fingers, built in memory): records searched per second and per
// worker at speeds 5, 6 and 1 with 1, 2 and 8 workers, and beside each rate the rank-1 rate of
// the genuine probes (one candidate, as the adapter asks), so that speed cannot hide a loss.
// BM_RecordSearchWorkers: what 1, 2 and 4 workers cost and save on 80 and 10,000 records.
// For a CSV report run one family at a time (--benchmark_filter=BM_RecordSearch/ or
// BM_RecordSearchWorkers) with --benchmark_out=search.csv --benchmark_out_format=csv (the CSV
// writer wants the same counters in every row).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/matcher/Minutiae.h"
#include "engine/matcher/Morvex.h"
#include "engine/matcher/RecordSearch.h"
#include "engine/matcher/UserRecord.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace {

constexpr uint64_t kGalleryMasters = synth::kHeldOutMasters + 800000;
constexpr int kProbes = 16;

std::vector<uint8_t> singleViewRecord(const synth::Finger& f) {
  const std::vector<uint8_t> tpl = synth::proprietaryTemplate(f);
  UserRecord r;
  Minutiae* m = Minutiae::loadFromMemory(tpl.data(), tpl.size(), 1 + 8, 1);
  if (!m) return {};
  FingerView* v = new FingerView(m, 1, 0, 60, true);
  if (r.addFingerView(v) < 0) delete v;
  const int size = r.getSize(1);
  std::vector<uint8_t> out(static_cast<size_t>(std::max(size, 0)));
  if (size <= 0 || r.save(1, out.data(), out.size()) != size) out.clear();
  return out;
}

// Record i is an impression of master i; the probes are second impressions of masters spread
// over the gallery.
struct SearchGallery {
  std::vector<std::vector<uint8_t>> records;
  std::vector<const uint8_t*> pointers;
  std::vector<uint32_t> lengths;
  std::vector<std::vector<uint8_t>> probes;
  std::vector<int> mates;
};

std::unique_ptr<SearchGallery> build(int size) {
  std::unique_ptr<SearchGallery> g(new SearchGallery());
  g->records.resize(static_cast<size_t>(size));
  const int threads = 3;  // a shared machine
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&g, size, t]() {
      for (int i = t; i < size; i += threads) {
        const uint64_t seed = kGalleryMasters + static_cast<uint64_t>(i);
        g->records[static_cast<size_t>(i)] = singleViewRecord(synth::impression(synth::master(seed), seed * 4 + 1, nullptr));
      }
    });
  for (std::thread& th : pool) th.join();
  for (const auto& r : g->records) {
    g->pointers.push_back(r.empty() ? nullptr : r.data());
    g->lengths.push_back(static_cast<uint32_t>(r.size()));
  }
  for (int p = 0; p < kProbes; ++p) {
    // Within the gallery however small it is.
    const int mate = static_cast<int>(((static_cast<int64_t>(size) * p) / kProbes + p) % size);
    const uint64_t seed = kGalleryMasters + static_cast<uint64_t>(mate);
    g->probes.push_back(singleViewRecord(synth::impression(synth::master(seed), seed * 4 + 2, nullptr)));
    g->mates.push_back(mate);
  }
  return g;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

const SearchGallery& galleryOf(int size) {
  static std::mutex lock;
  static std::map<int, std::unique_ptr<SearchGallery>> built;
  std::lock_guard<std::mutex> hold(lock);
  auto& g = built[size];
  if (!g) g = build(size);
  return *g;
}

void BM_RecordSearch(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int speed = static_cast<int>(state.range(1));
  const int workers = static_cast<int>(state.range(2));
  const SearchGallery& g = galleryOf(size);
  setRecordSearchThreadsForTesting(workers, workers);
  int32_t view = 0;
  const Morvex_RECORD_SEARCH_POLICY policy{1, &view, 1, 0, 0};
  int64_t searches = 0;
  int64_t hits = 0;
  for (auto _ : state) {
    const int p = static_cast<int>(searches % kProbes);
    const std::vector<uint8_t>& probe = g.probes[static_cast<size_t>(p)];
    int index = -1;
    int score = 0;
    const int code = Morvex_SearchRecord(speed, probe.data(), static_cast<uint32_t>(probe.size()), g.pointers.data(),
                                         g.lengths.data(), nullptr, size, 60, 0, policy, 1, &index, &score, 0, 0,
                                         nullptr);
    if (code != 0) {
      state.SkipWithError("search failed");
      break;
    }
    hits += index == g.mates[static_cast<size_t>(p)] ? 1 : 0;
    ++searches;
  }
  setRecordSearchThreadsForTesting(0, 0);
  const double records = static_cast<double>(searches) * size;
  state.counters["records_per_s"] = benchmark::Counter(records, benchmark::Counter::kIsRate);
  state.counters["records_per_s_per_worker"] = benchmark::Counter(records / workers, benchmark::Counter::kIsRate);
  state.counters["rank1"] = searches ? static_cast<double>(hits) / static_cast<double>(searches) : 0.0;
}

// Speeds 5 and 6 run every probe once; speed 1 runs the elastic matcher on every record (about
// a millisecond each on one core), so it runs 4 probes at 10,000 and 2 at 100,000.
void searchArguments(benchmark::internal::Benchmark* b) {
  for (int size : {10000, 100000})
    for (int speed : {5, 6})
      for (int workers : {1, 2, 8}) b->Args({size, speed, workers});
}
BENCHMARK(BM_RecordSearch)->Apply(searchArguments)->Iterations(kProbes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordSearch)
    ->Args({10000, 1, 1})->Args({10000, 1, 2})->Args({10000, 1, 8})
    ->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordSearch)
    ->Args({100000, 1, 1})->Args({100000, 1, 2})->Args({100000, 1, 8})
    ->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The matcher back end's search (speed 5, one candidate, as Identify asks) on 80 and 10,000
// records with 1, 2 and 4 workers, on the search's own workers (form 0) and, for comparison,
// on OpenMP (form 1, whose idle workers spin). Time is the wall clock per search, CPU the
// whole process's CPU time per search (every worker's), caller_cpu_ms the calling thread's
// alone: the serial parts and its own share, which is what the wall clock comes to when the
// other workers get a processor as soon as they wake. A loaded machine stretches the wall
// clock; the two CPU figures show what the workers cost and save however busy it is.
void BM_RecordSearchWorkers(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int workers = static_cast<int>(state.range(1));
  const int form = static_cast<int>(state.range(2));
  if (form == 1 && !recordSearchHasOpenMP()) {
    state.SkipWithError("built without OpenMP");
    return;
  }
  const SearchGallery& g = galleryOf(size);
  setRecordSearchThreadsForTesting(workers, workers);
  setRecordSearchThreadFormForTesting(form);
  int32_t view = 0;
  const Morvex_RECORD_SEARCH_POLICY policy{1, &view, 1, 0, 0};
  int64_t searches = 0;
  int64_t hits = 0;
  double callerSeconds = 0;
  for (auto _ : state) {
    const int p = static_cast<int>(searches % kProbes);
    const std::vector<uint8_t>& probe = g.probes[static_cast<size_t>(p)];
    int index = -1;
    int score = 0;
    const double before = threadCpuSeconds();
    const int code = Morvex_SearchRecord(5, probe.data(), static_cast<uint32_t>(probe.size()), g.pointers.data(),
                                         g.lengths.data(), nullptr, size, 60, 0, policy, 1, &index, &score, 0, 0,
                                         nullptr);
    callerSeconds += threadCpuSeconds() - before;
    if (code != 0) {
      state.SkipWithError("search failed");
      break;
    }
    hits += index == g.mates[static_cast<size_t>(p)] ? 1 : 0;
    ++searches;
  }
  setRecordSearchThreadsForTesting(0, 0);
  setRecordSearchThreadFormForTesting(0);
  state.counters["caller_cpu_ms"] = searches ? callerSeconds * 1000.0 / static_cast<double>(searches) : 0.0;
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(searches) * size, benchmark::Counter::kIsRate);
  state.counters["rank1"] = searches ? static_cast<double>(hits) / static_cast<double>(searches) : 0.0;
}
void workerArguments(benchmark::internal::Benchmark* b, int size) {
  for (int workers : {1, 2, 4}) b->Args({size, workers, 0});
  for (int workers : {2, 4}) b->Args({size, workers, 1});
  b->ArgNames({"records", "workers", "form"});
}
BENCHMARK(BM_RecordSearchWorkers)
    ->Apply([](benchmark::internal::Benchmark* b) { workerArguments(b, 80); })
    ->Iterations(20 * kProbes)->Repetitions(3)->UseRealTime()->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordSearchWorkers)
    ->Apply([](benchmark::internal::Benchmark* b) { workerArguments(b, 10000); })
    ->Iterations(2 * kProbes)->Repetitions(3)->UseRealTime()->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
