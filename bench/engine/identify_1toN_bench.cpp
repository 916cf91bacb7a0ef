// End-to-end identification on both database back ends over generated groups: the own back
// end generalised (flags 9) and the matcher back end (flags 0x11, user records of adapter
// records made through the adapter's extraction seam), each finger enrolled from three
// impressions of a held-out master. Groups are built once per process into a temporary root
// and loaded through SetGroupID. Probes are a fourth impression of enrolled fingers (genuine)
// and impressions of masters never enrolled (impostors), alternating.
//
// Reported per row: ms per Identify (median, 95th percentile), fingers and gallery templates
// searched per second per core (by the wall clock over the workers, and by the process's CPU
// time, which a loaded machine does not stretch), SetGroupID time, resident bytes per template
// after loading, and the rates at the default thresholds. Groups of 1,000 and 10,000 fingers run by default;
// QUINTOR_BENCH_LARGE_GROUPS=1 adds 50,000. For a CSV report:
//   bench_quintor --benchmark_filter=BM_Identify --benchmark_out=identify.csv --benchmark_out_format=csv
// (the CSV writer wants the same counters in every row; the coarse-matcher rows are a second run
// with --benchmark_filter=BM_Coarse).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/identification/CoarseMatcher.h"
#include "engine/identification/OpalOneToN.h"
#include "engine/identification/lib1ToN/IDDefaultParams.h"
#include "engine/identification/lib1ToN/IDMgr.h"
#include "engine/identification/lib1ToN/TarnicIDMgr.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/RecordSearch.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/matcher/TemplateCreation.h"
#include "engine/runtime/FileServiceWin32.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMasters = synth::kHeldOutMasters + 900000;
constexpr uint64_t kStrangers = synth::kHeldOutMasters + 960000;
constexpr uint32_t kInstances = 3;
constexpr int kProbePairs = 20;  // genuine and impostor probes each
constexpr int kBuildThreads = 3;  // a shared machine
// The reader line whose score family and thresholds the matcher back end runs with.
constexpr _K600_SENSOR_TYPE kSensor = _K600_SENSOR_TYPE::Quenby;
constexpr int kScoreFamily = 2;

synth::Finger Impression(uint64_t master, uint32_t k) {
  return synth::impression(synth::master(master), master * 8 + k, nullptr);
}

// The own back end keeps 512-byte ANSI-378 slots: at most 80 minutiae a record.
Bytes SlotRecord(synth::Finger f) {
  if (f.minutiae.size() > 80) f.minutiae.resize(80);
  return synth::ansiRecord(f);
}

// The adapter's ANSI-378 record of the finger, its template handed over by the seam.
Bytes AdapterRecord(const synth::Finger& f) {
  const Bytes tpl = synth::proprietaryTemplate(f);
  if (tpl.empty()) return {};
  templatecreation::testing::SetExtractionHook([&tpl](const GrayImage&, const FingerprintBorders&, const FingerProcess&) {
    return Minutiae::loadFromMemory(tpl.data(), tpl.size(), 1 + Minutiae::kLoadRidgeBlock, 1);
  });
  static const Bytes pixels(size_t(synth::kWidth) * synth::kHeight, 128);
  Bytes out(2048, 0);
  uint32_t size = 0, templateSize = 0;
  const int rc = TarnicV2_Extract(synth::kWidth, synth::kHeight, pixels.data(), out.data(), &size, &templateSize);
  templatecreation::testing::SetExtractionHook(nullptr);
  out.resize(rc == 1 ? size : 0);
  return out;
}

// The stored user record of an adapter record in its 2,440-byte slot.
Bytes StoredSlot(const Bytes& ansi) {
  unsigned char* record = nullptr;
  uint32_t size = 0;
  Bytes slot;
  if (!ansi.empty() && TarnicIDMgr::ANSI378ToProp(ansi.data(), uint32_t(ansi.size()), record, size) == ID_OK &&
      size <= IDTarnicPropRecordTable::kSlotSize) {
    slot.assign(IDTarnicPropRecordTable::kSlotSize, 0);
    std::memcpy(slot.data(), record, size);
  }
  std::free(record);
  return slot;
}

template <class F>
void Parallel(uint32_t n, F f) {
  std::vector<std::thread> pool;
  for (int t = 0; t < kBuildThreads; ++t)
    pool.emplace_back([&f, n, t]() {
      for (uint32_t i = uint32_t(t); i < n; i += kBuildThreads) f(i);
    });
  for (std::thread& th : pool) th.join();
}

uint64_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

// CPU seconds of every thread of the process: the search workers' included, and unlike the
// wall clock not stretched by other work on a shared machine.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Both back ends' groups under one temporary root, removed at exit.
class Database {
 public:
  static Database& Get() {
    static Database db;
    return db;
  }
  ~Database() {
    delete g_p12N;
    g_p12N = nullptr;
    delete g_p12NTarnic;
    g_p12NTarnic = nullptr;
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  struct Probes {
    std::vector<Bytes> genuine, impostor;
    std::vector<std::string> genuineUser;
  };

  // Group ids: 100,000,000 + fingers on the own back end, 200,000,000 + fingers on the matcher.
  bool Ensure(bool matcher, uint32_t fingers, uint32_t& group, double& buildSeconds) {
    std::lock_guard<std::mutex> hold(lock_);
    const uint32_t id = (matcher ? 200000000u : 100000000u) + fingers;
    group = id;
    auto it = built_.find(id);
    if (it != built_.end()) {
      buildSeconds = it->second;
      return true;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool ok = matcher ? BuildMatcher(id, fingers) : BuildOwn(id, fingers);
    if (!ok) return false;
    buildSeconds = built_[id] = Seconds(start);
    return true;
  }

  const Probes& ProbesOf(bool matcher, uint32_t fingers) {
    std::lock_guard<std::mutex> hold(lock_);
    std::unique_ptr<Probes>& p = probes_[(matcher ? 1000000u : 0u) + fingers];
    if (p) return *p;
    p.reset(new Probes());
    p->genuine.resize(kProbePairs);
    p->impostor.resize(kProbePairs);
    Parallel(kProbePairs, [&](uint32_t k) {
      const uint32_t u = uint32_t((uint64_t(fingers) * k) / kProbePairs);
      const synth::Finger g = Impression(kMasters + u, 5), s = Impression(kStrangers + k, 1);
      p->genuine[k] = matcher ? AdapterRecord(g) : SlotRecord(g);
      p->impostor[k] = matcher ? AdapterRecord(s) : SlotRecord(s);
    });
    for (int k = 0; k < kProbePairs; ++k)
      p->genuineUser.push_back("u" + std::to_string((uint64_t(fingers) * uint32_t(k)) / kProbePairs));
    return *p;
  }

  IFileService* Files() { return &files_; }
  const std::string& Failure() const { return failure_; }

 private:
  Database() {
    char name[] = "/tmp/quintor-identify-bench-XXXXXX";
    if (mkdtemp(name) != nullptr) root_ = name;
    IDMgrHelper::SetFileService(kSensor, &files_);
    TarnicIDMgrHelper::SetFileService(kSensor, &files_);
    IDMgrHelper::SetRootPath(root_.c_str());
    TarnicIDMgrHelper::SetRootPath(root_.c_str());
  }

  bool BuildOwn(uint32_t group, uint32_t fingers) {
    if (IDMgrHelper::CreateDB(group, fingers, 1, kInstances, 9) != ID_OK) return Failed("CreateDB", 0);
    IDGroupFiles files;
    if (IDMgrHelper::OpenGroupFiles(group, kIDTable378 | kIDTable1ToN, files) != ID_OK)
      return Failed("OpenGroupFiles", 0);
    // Templates made on three threads, written in user order.
    constexpr uint32_t kBatch = 3000;
    for (uint32_t first = 0; first < fingers; first += kBatch) {
      const uint32_t n = std::min(kBatch, fingers - first);
      std::vector<Bytes> ansi(size_t(n) * kInstances), l1n(n);
      // A byte each (0 no record, 1 not converted, 2 made): the threads write neighbouring
      // entries, which std::vector<bool> packs into shared words and loses one now and then.
      std::vector<uint8_t> made(n, 0);
      Parallel(n, [&](uint32_t i) {
        const uint32_t u = first + i;
        for (uint32_t k = 0; k < kInstances; ++k) {
          Bytes r = SlotRecord(Impression(kMasters + u, k));
          if (r.size() > ID378Table::kSlotSize) return;
          r.resize(ID378Table::kSlotSize, 0);
          ansi[size_t(i) * kInstances + k] = std::move(r);
        }
        const unsigned char* three[3] = {ansi[size_t(i) * 3].data(), ansi[size_t(i) * 3 + 1].data(),
                                         ansi[size_t(i) * 3 + 2].data()};
        const uint64_t lengths[3] = {ID378Table::kSlotSize, ID378Table::kSlotSize, ID378Table::kSlotSize};
        l1n[i].assign(ID1ToNTable::kSlotSize, 0);
        uint16_t size = 0;
        // The directory index is the user's slot: users are enrolled in order into an empty group.
        const bool converted =
            IOpalOneToN::Convert378(three, lengths, u, 250, l1n[i].data(), ID1ToNTable::kSlotSize, &size) == 0;
        made[i] = converted ? 2 : 1;
      });
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t u = first + i;
        uint32_t index = 0;
        if (made[i] == 0) return Failed("a 512-byte record", u);
        if (made[i] == 1) return Failed("Convert378", u);
        if (!files.directory->EnrollFinger(("u" + std::to_string(u)).c_str(), 1, index) || index != u)
          return Failed("EnrollFinger", u);
        Bytes slots;
        for (uint32_t k = 0; k < kInstances; ++k)
          slots.insert(slots.end(), ansi[size_t(i) * kInstances + k].begin(), ansi[size_t(i) * kInstances + k].end());
        if (!files.table378->AddFinger(slots.data(), kInstances, index)) return Failed("378 AddFinger", u);
        if (!files.table1ToN->AddFinger(l1n[i].data(), 1, index)) return Failed("1:N AddFinger", u);
      }
    }
    return true;
  }

  bool BuildMatcher(uint32_t group, uint32_t fingers) {
    if (TarnicIDMgrHelper::CreateDB(group, fingers, 1, kInstances, 0x11) != ID_OK) return Failed("CreateDB", 0);
    IDGroupFiles files;
    if (TarnicIDMgrHelper::OpenGroupFiles(group, kIDTableTarnic, files) != ID_OK) return Failed("OpenGroupFiles", 0);
    constexpr uint32_t kBatch = 3000;
    for (uint32_t first = 0; first < fingers; first += kBatch) {
      const uint32_t n = std::min(kBatch, fingers - first);
      std::vector<Bytes> slots(n);
      Parallel(n, [&](uint32_t i) {
        Bytes all;
        for (uint32_t k = 0; k < kInstances; ++k) {
          const Bytes slot = StoredSlot(AdapterRecord(Impression(kMasters + first + i, k)));
          if (slot.empty()) return;
          all.insert(all.end(), slot.begin(), slot.end());
        }
        slots[i] = std::move(all);
      });
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t index = 0;
        if (slots[i].empty()) return Failed("a user record", first + i);
        if (!files.directory->EnrollFinger(("u" + std::to_string(first + i)).c_str(), 1, index))
          return Failed("EnrollFinger", first + i);
        if (!files.tableTarnic->AddFinger(slots[i].data(), kInstances, index)) return Failed("AddFinger", first + i);
      }
    }
    return true;
  }

  // The step of the set-up that failed, for the benchmark's error.
  bool Failed(const char* step, uint32_t user) {
    failure_ = "the group could not be built: " + std::string(step) + " failed for u" + std::to_string(user);
    return false;
  }

  std::mutex lock_;
  std::string failure_;
  std::string root_;
  FileServiceWin32 files_;
  std::map<uint32_t, double> built_;
  std::map<uint32_t, std::unique_ptr<Probes>> probes_;
};

// Loads the group into a fresh manager of its back end; the load time and resident growth.
ILib1ToN* Load(bool matcher, uint32_t group, double& loadMs, double& residentGrowth) {
  delete g_p12N;
  g_p12N = nullptr;
  delete g_p12NTarnic;
  g_p12NTarnic = nullptr;
  malloc_trim(0);
  IFileService* files = Database::Get().Files();
  const uint64_t before = ResidentBytes();
  const auto start = std::chrono::steady_clock::now();
  int32_t rc;
  ILib1ToN* mgr;
  if (matcher) {
    g_p12NTarnic = new TarnicIDMgr(kSensor, files);
    rc = g_p12NTarnic->SetGroupID(group);
    mgr = g_p12NTarnic;
  } else {
    g_p12N = new IDMgr(kSensor, files);
    rc = g_p12N->SetGroupID(group);
    mgr = g_p12N;
  }
  loadMs = Seconds(start) * 1000.0;
  residentGrowth = double(ResidentBytes()) - double(before);
  return rc == ID_OK ? mgr : nullptr;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t k = std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5));
  return v[k];
}

// Arguments: back end (0 own, 1 matcher), fingers, search workers (matcher back end only).
void BM_Identify(benchmark::State& state) {
  const bool matcher = state.range(0) == 1;
  const uint32_t fingers = uint32_t(state.range(1));
  const int workers = int(state.range(2));
  TarnicV2_SetScoreTransformTable(kScoreFamily);
  uint32_t group = 0;
  double buildSeconds = 0;
  if (!Database::Get().Ensure(matcher, fingers, group, buildSeconds)) {
    state.SkipWithError(Database::Get().Failure().c_str());
    return;
  }
  const Database::Probes& probes = Database::Get().ProbesOf(matcher, fingers);
  double loadMs = 0, growth = 0;
  ILib1ToN* mgr = Load(matcher, group, loadMs, growth);
  if (mgr == nullptr) {
    state.SkipWithError("the group could not be loaded");
    return;
  }
  if (matcher) setRecordSearchThreadsForTesting(workers, workers);
  std::vector<double> ms, cpuMs;
  uint32_t genuineHits = 0, genuineRuns = 0, impostorHits = 0, impostorRuns = 0;
  uint32_t p = 0;
  for (auto _ : state) {
    const bool genuine = p % 2 == 0;
    const uint32_t k = (p / 2) % kProbePairs;
    const Bytes& probe = genuine ? probes.genuine[k] : probes.impostor[k];
    IDMatchCandidate c[8];
    uint32_t count = 0;
    const double cpu = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const int32_t rc = mgr->Identify(probe.data(), uint32_t(probe.size()), c, count);
    ms.push_back(Seconds(start) * 1000.0);
    cpuMs.push_back((ProcessCpuSeconds() - cpu) * 1000.0);
    if (genuine) {
      ++genuineRuns;
      genuineHits += rc == ID_USER_FOUND && count > 0 && probes.genuineUser[k] == c[0].szUserID;
    } else {
      ++impostorRuns;
      impostorHits += rc == ID_USER_FOUND;
    }
    ++p;
  }
  if (matcher) setRecordSearchThreadsForTesting(0, 0);
  const double median = Percentile(ms, 0.5);
  const double cores = matcher ? double(workers) : 1.0;
  const double templates = matcher ? double(fingers) * kInstances : double(fingers);
  state.counters["ms_median"] = median;
  state.counters["ms_p95"] = Percentile(ms, 0.95);
  state.counters["fingers_per_s_per_core"] = median > 0 ? double(fingers) / (median / 1000.0) / cores : 0;
  state.counters["templates_per_s_per_core"] = median > 0 ? templates / (median / 1000.0) / cores : 0;
  const double cpuMedian = Percentile(cpuMs, 0.5);
  state.counters["cpu_ms_median"] = cpuMedian;
  state.counters["templates_per_cpu_s"] = cpuMedian > 0 ? templates / (cpuMedian / 1000.0) : 0;
  state.counters["setgroup_ms"] = loadMs;
  state.counters["resident_bytes_per_template"] = growth / templates;
  state.counters["genuine_identified"] = genuineRuns ? double(genuineHits) / genuineRuns : 0;
  state.counters["impostor_identified"] = impostorRuns ? double(impostorHits) / impostorRuns : 0;
  state.counters["build_s"] = buildSeconds;
}

void IdentifyArgs(benchmark::internal::Benchmark* b) {
  std::vector<int64_t> sizes = {1000, 10000};
  const char* large = std::getenv("QUINTOR_BENCH_LARGE_GROUPS");
  if (large != nullptr && std::strcmp(large, "1") == 0) sizes.push_back(50000);
  for (const int64_t size : sizes) {
    b->Args({0, size, 1});
    for (const int64_t w : {1, 2, 8}) b->Args({1, size, w});
  }
  b->ArgNames({"matcher", "fingers", "workers"});
}
BENCHMARK(BM_Identify)->Apply(IdentifyArgs)->Unit(benchmark::kMillisecond)->Iterations(2 * kProbePairs);

// The coarse matcher: one comparison of two ANSI-378 records, and the final stage over 16,384.
struct CoarseSet {
  std::vector<Bytes> records;
  std::vector<const unsigned char*> pointers;
  Bytes probe;
};

const CoarseSet& Coarse() {
  static const CoarseSet set = [] {
    CoarseSet s;
    s.records.resize(CoarseMatcher::nMaxTemplates);
    Parallel(CoarseMatcher::nMaxTemplates, [&](uint32_t i) {
      s.records[i] = SlotRecord(Impression(kMasters + i, 0));
      s.records[i].resize(std::max<size_t>(s.records[i].size(), ID378Table::kSlotSize), 0);
    });
    for (const Bytes& r : s.records) s.pointers.push_back(r.data());
    s.probe = SlotRecord(Impression(kMasters + 4321, 5));
    return s;
  }();
  return set;
}

CoarseMatcher DefaultCoarse() {
  const IDSecurityParameters w = IDDefaultParams::GetSecurityParameters(kSensor, false, 3);
  CoarseMatcher m;
  m.SetParameters(w.nWords[3], w.nWords[4], w.nWords[5]);
  m.SetRecordLimit(ID378Table::kSlotSize);
  return m;
}

void BM_CoarseComparison(benchmark::State& state) {
  const CoarseSet& s = Coarse();
  const CoarseMatcher m = DefaultCoarse();
  uint32_t k = 0;
  for (auto _ : state) {
    int32_t score = 0;
    benchmark::DoNotOptimize(m.MatchWithANSI378(s.probe.data(), s.pointers[k++ % 512], score));
    benchmark::DoNotOptimize(score);
  }
  // One comparison a template, so both coarse rows carry the same counter.
  state.counters["templates_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoarseComparison)->Unit(benchmark::kMicrosecond);

void BM_CoarseFinalMatch16384(benchmark::State& state) {
  const CoarseSet& s = Coarse();
  const CoarseMatcher m = DefaultCoarse();
  const IDSecurityParameters w = IDDefaultParams::GetSecurityParameters(kSensor, false, 3);
  for (auto _ : state) {
    uint32_t count = w.nWords[7];
    int32_t scores[8] = {};
    uint32_t positions[8] = {};
    benchmark::DoNotOptimize(m.GetFinalMatchFromGallery(s.probe.data(), s.pointers.data(), uint32_t(s.pointers.size()),
                                                        w.nWords[6], count, scores, positions));
  }
  state.counters["templates_per_s"] =
      benchmark::Counter(double(state.iterations()) * CoarseMatcher::nMaxTemplates, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoarseFinalMatch16384)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
