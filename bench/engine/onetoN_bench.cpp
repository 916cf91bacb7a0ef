// The own 1:N back end as the database sets it up: members of 1,000 generalised templates
// (16 MiB, one enrolment per user, 500/250 features, 45 degrees, strength 2), each the
// generalisation of three seeded impressions of a finger; probes are a fourth, held-out one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/identification/OpalOneToN.h"
#include "engine/identification/records/QFXOneToN.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace {

// Measures enrolment, search, memory use and hit rate of a 1:N back end split over several
// members. Members generates the fingers, enrols them under ids that run on across all members and
// times the two enrolment steps apart. The search loop then asks each member for its candidates,
// merges them by score and looks for the id of the finger the probe was made from. This works
// because Seed maps a finger number to the same master in both places, while other impression
// seeds keep the probes apart from the enrolled data.
constexpr uint32_t kPerMember = 1000;
constexpr uint32_t kStride = 1024;
constexpr uint32_t kProbes = 100;

L1NInit MemberInit() {
  L1NInit init{};
  init.maxAvailableMemory = 16777216;
  init.maxTemplates = kPerMember;
  init.maxEnrollmentsPerUser = 1;
  init.maxFeaturesPerTemplate = 500;
  init.maxFeaturesPerUser = 250;
  init.maxRotationAngle = 45;
  init.minPairStrength = 2;
  init.candidateListSize = 10;
  return init;
}

uint64_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  // The second field of statm counts resident pages; the product takes a page as 4096 bytes.
  return uint64_t(resident) * 4096;
}

uint64_t Seed(uint32_t finger) { return synth::kHeldOutMasters + 700000 + finger; }

struct Members {
  std::vector<IOpalOneToN*> members;
  double generalizeUs = 0, enrolUs = 0;
  uint64_t residentGrowth = 0;
  explicit Members(uint32_t count) {
    const uint64_t before = ResidentBytes();
    const L1NInit init = MemberInit();
    double gen = 0, enr = 0;
    for (uint32_t m = 0; m < count; ++m) {
      IOpalOneToN* member = IOpalOneToN::GetNewMember();
      member->InitEnrollment(&init);
      for (uint32_t i = 0; i < kPerMember; ++i) {
        // Numbers run on across members, so finger 5 of member 3 is 3005 and an id found by any
        // member can be compared directly.
        const uint32_t finger = m * kPerMember + i;
        const synth::Finger master = synth::master(Seed(finger));
        std::vector<unsigned char> slots(3 * kStride, 0);
        for (uint32_t k = 0; k < 3; ++k) {
          const auto r = synth::ansiRecord(synth::impression(master, Seed(finger) * 8 + k, nullptr));
          // A record longer than the stride is cut to its slot, and a shorter one leaves zeros
          // behind it.
          std::copy_n(r.begin(), std::min<size_t>(r.size(), kStride), slots.begin() + k * kStride);
        }
        std::vector<unsigned char> tpl(2008);
        uint16_t size = 0;
        // The clock starts after the impressions are made and the buffers allocated, so only
        // generalisation and enrolment are timed.
        const auto t0 = std::chrono::steady_clock::now();
        IOpalOneToN::Generalize378(slots.data(), slots.size(), kStride, 3, finger, 500, 250, 45,
                                   2, tpl.data(), tpl.size(), &size);
        const auto t1 = std::chrono::steady_clock::now();
        member->EnrollL1N(tpl.data(), size, finger);
        const auto t2 = std::chrono::steady_clock::now();
        gen += std::chrono::duration<double, std::micro>(t1 - t0).count();
        enr += std::chrono::duration<double, std::micro>(t2 - t1).count();
      }
      members.push_back(member);
    }
    const double n = double(count) * kPerMember;
    generalizeUs = gen / n;
    enrolUs = enr / n;
    residentGrowth = ResidentBytes() - before;
  }
  ~Members() {
    for (IOpalOneToN* m : members) IOpalOneToN::DestroyMember(m);
  }
};

void BM_OneToNSearch(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  Members set(count);
  const uint32_t fingers = count * kPerMember;
  std::vector<std::vector<uint8_t>> probes;
  for (uint32_t p = 0; p < kProbes; ++p) {
    // 7919 shares no factor with 1,000, 10,000 or 50,000, so the 100 probes come from different
    // fingers. With one member they are 0, 919, 838 and so on.
    const uint32_t finger = (p * 7919u) % fingers;
    probes.push_back(
        synth::ansiRecord(synth::impression(synth::master(Seed(finger)), Seed(finger) * 8 + 5, nullptr)));
  }
  uint32_t rank1 = 0, rank10 = 0, searched = 0, p = 0;
  for (auto _ : state) {
    const auto& probe = probes[p % kProbes];
    // Repeats the formula used to build the probes, with p reduced first, so search 101 expects
    // the same finger as search 1.
    const uint32_t want = (p % kProbes * 7919u) % fingers;
    std::vector<std::pair<int32_t, uint32_t>> all;
    for (IOpalOneToN* m : set.members) {
      // Ten entries, to match the candidateListSize set in MemberInit; the two must change
      // together.
      uint32_t ids[10];
      int32_t scores[10];
      uint32_t n = 0;
      m->Identify(probe.data(), probe.size(), ids, scores, &n);
      for (uint32_t i = 0; i < n; ++i) all.push_back({scores[i], ids[i]});
    }
    // Brings the members' lists into one ranking. Equal scores keep the order of the members,
    // which makes the ranks repeatable.
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // Only the first pass over the probes is judged, so repeated searches cannot count a hit
    // twice.
    if (p < kProbes) {
      for (size_t i = 0; i < all.size() && i < 10; ++i)
        if (all[i].second == want) {
          rank10++;
          if (i == 0) rank1++;
        }
    }
    ++p;
    // One iteration searches every member, so with 10 members it adds 10,000 templates.
    searched += fingers;
  }
  const uint32_t judged = std::min<uint32_t>(p, kProbes);
  // This object enrols nothing; it is set up with the members' limits just to report the memory
  // they imply.
  QFXOneToN budget;
  QFX1NInit q{};
  const L1NInit init = MemberInit();
  q.maxAvailableMemory = init.maxAvailableMemory;
  q.maxTemplates = init.maxTemplates;
  q.maxEnrollmentsPerUser = init.maxEnrollmentsPerUser;
  q.maxFeaturesPerTemplate = init.maxFeaturesPerTemplate;
  q.maxFeaturesPerUser = init.maxFeaturesPerUser;
  q.maxRotationAngle = init.maxRotationAngle;
  q.minPairStrength = init.minPairStrength;
  budget.Init(&q, false);
  state.counters["templates_per_s"] = benchmark::Counter(double(searched), benchmark::Counter::kIsRate);
  state.counters["static_bytes_per_template"] = double(budget.PeakStaticMemory()) / kPerMember;
  state.counters["working_bytes_per_template"] =
      double(budget.MatchingPoolSize() + 275000 + 12 * 500) / kPerMember;
  // Divides by all enrolled fingers, because the growth was measured over all members; the two
  // figures above describe a single member and divide by its capacity.
  state.counters["resident_bytes_per_template"] = double(set.residentGrowth) / fingers;
  state.counters["us_per_generalize"] = set.generalizeUs;
  state.counters["us_per_enroll_l1n"] = set.enrolUs;
  state.counters["rank1"] = judged ? double(rank1) / judged : 0;
  state.counters["rank10"] = judged ? double(rank10) / judged : 0;
}
// Fixing the iterations at kProbes makes each probe run once, so the rank rates rest on all 100.
BENCHMARK(BM_OneToNSearch)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond)->Iterations(kProbes);

}  // namespace
