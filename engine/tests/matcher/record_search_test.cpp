// The 1:N record search on generated fingers with ridges stored as type-1 records: its checks,
// the first pass's record score, top lists and merge, the second pass's early stop and
// shortcut, details, contexts, both thread forms (alike with one worker or many, the own
// workers kept asleep between searches) and records that do not lie inside their lengths.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/matcher/FastMassMatcher.h"
#include "engine/matcher/Minutiae.h"
#include "engine/matcher/ProbeMaps.h"
#include "engine/matcher/RecordSearch.h"
#include "engine/matcher/RecordVerification.h"
#include "engine/matcher/UserRecord.h"
#include "testsupport/wait.h"
#include "tools/gen/fingers/SyntheticFingers.h"

namespace READER_UNITY_ID {

constexpr uint64_t kRange = synth::kHeldOutMasters + 440000;

// A type-1 record of the given (position, finger) views.
std::vector<uint8_t> recordOf(const std::vector<std::pair<int, synth::Finger>>& views) {
  UserRecord r;
  for (const auto& v : views) {
    const std::vector<uint8_t> tpl = synth::proprietaryTemplate(v.second);
    Minutiae* m = Minutiae::loadFromMemory(tpl.data(), tpl.size(), 1 + 8, 1);
    EXPECT_TRUE(m);
    if (!m) continue;
    FingerView* f = new FingerView(m, static_cast<uint8_t>(v.first), 0, 60, true);
    if (r.addFingerView(f) < 0) delete f;
  }
  const int size = r.getSize(1);
  std::vector<uint8_t> out(static_cast<size_t>(std::max(size, 0)));
  EXPECT_EQ(r.save(1, out.data(), out.size()), size);
  return out;
}

struct Gallery {
  std::vector<std::vector<uint8_t>> records;
  std::vector<const uint8_t*> pointers;
  std::vector<uint32_t> lengths;
  void add(std::vector<uint8_t> r) { records.push_back(std::move(r)); }
  // Pointers and lengths; a null entry where the record is empty.
  void seal() {
    pointers.clear();
    lengths.clear();
    for (const auto& r : records) {
      pointers.push_back(r.empty() ? nullptr : r.data());
      lengths.push_back(static_cast<uint32_t>(r.size()));
    }
  }
  int count() const { return static_cast<int>(pointers.size()); }
};

// Ten fingers at position 1; the probe is another impression of finger 3. Entry 10 is null,
// entry 11 the mate cut short (its given length ends inside its view) and entry 12 the mate
// with a view that runs past the record.
struct World {
  std::vector<synth::Pair> pairs;
  std::vector<uint8_t> probe;
  Gallery gallery;
  World() {
    for (int k = 0; k < 10; ++k) pairs.push_back(synth::genuinePair(kRange, k));
    probe = recordOf({{1, pairs[3].probe}});
    for (int k = 0; k < 10; ++k) gallery.add(recordOf({{1, pairs[k].gallery}}));
    gallery.add({});
    gallery.add(gallery.records[3]);
    gallery.add(gallery.records[3]);
    gallery.records[12][24 + 3] |= 0x40;
    gallery.seal();
    gallery.lengths[11] -= 40;
  }
};

const World& world() {
  static const World w;
  return w;
}

struct Result {
  int code;
  std::vector<int> indexes, scores;
};

Result search(const std::vector<uint8_t>& probe, const Gallery& g, int speed, int N, std::vector<int32_t> views = {0},
              Morvex_SEARCH_CONTEXT* context = nullptr, int count = -1) {
  Morvex_RECORD_SEARCH_POLICY policy{static_cast<int32_t>(views.size()), views.data(), 1, 0, 0};
  Result r{0, std::vector<int>(static_cast<size_t>(std::max(N, 1)), -7), std::vector<int>(static_cast<size_t>(std::max(N, 1)), -7)};
  r.code = Morvex_SearchRecord(speed, probe.data(), static_cast<uint32_t>(probe.size()), g.pointers.data(),
                               g.lengths.data(), nullptr, count < 0 ? g.count() : count, 60, 0, policy, N,
                               r.indexes.data(), r.scores.data(), 0, 0, context);
  return r;
}

// The first pass alone, as the search runs it.
struct FirstPassRun {
  int code;
  std::vector<int> indexes, scores;
};
FirstPassRun firstPass(const std::vector<uint8_t>& probe, const Gallery& g, std::vector<int32_t> views, int speed,
                       int N) {
  std::unique_ptr<UserRecord> r(UserRecord::load(probe.data(), probe.size()));
  FirstPassRun run{-1, std::vector<int>(static_cast<size_t>(N)), std::vector<int>(static_cast<size_t>(N))};
  if (!r) return run;
  std::vector<uint8_t> positions;
  std::vector<Minutiae*> templates;
  for (int32_t v : views) {
    positions.push_back(r->getFingerView(v)->getPosition());
    templates.push_back(r->getFingerView(v)->getMinutiae());
    EXPECT_EQ(templates.back()->precalculateInfo(50), 0);
  }
  const SearchProbe sp{static_cast<int>(views.size()), positions.data(), templates.data()};
  run.code = parallelMassRecordSearch(sp, g.pointers.data(), g.lengths.data(), g.count(), 42, speed, N,
                                      run.indexes.data(), run.scores.data(), nullptr);
  return run;
}

class RecordSearch : public testing::Test {
 protected:
  void TearDown() override {
    setRecordSearchThreadsForTesting(0, 0);
    setRecordSearchThreadFormForTesting(0);
    setRecordVerificationFailingStartForTesting(0);
  }
};

TEST_F(RecordSearch, ChecksInOrder) {
  const World& w = world();
  std::vector<int32_t> one = {0};
  // An empty gallery answers 0 before the probe is read, the outputs untouched.
  {
    int index = -7, score = -7;
    Morvex_RECORD_SEARCH_POLICY policy{1, one.data(), 1, 0, 0};
    EXPECT_EQ(Morvex_SearchRecord(5, nullptr, 0, w.gallery.pointers.data(), w.gallery.lengths.data(), nullptr, 0, 60,
                                  0, policy, 1, &index, &score, 0, 0, nullptr),
              0);
    EXPECT_EQ(index, -7);
    EXPECT_EQ(score, -7);
    EXPECT_EQ(Morvex_SearchRecord(5, w.probe.data(), static_cast<uint32_t>(w.probe.size()), nullptr, nullptr, nullptr,
                                  3, 60, 0, policy, 1, &index, &score, 0, 0, nullptr),
              5);
    policy.mode = 0;
    EXPECT_EQ(Morvex_SearchRecord(5, w.probe.data(), static_cast<uint32_t>(w.probe.size()), nullptr, nullptr, nullptr,
                                  3, 60, 0, policy, 1, &index, &score, 0, 0, nullptr),
              11);
  }
  std::vector<uint8_t> foreign = w.probe;
  foreign[0] = 'X';
  std::vector<uint8_t> cut(w.probe.begin(), w.probe.end() - 30);  // stated length past the bytes
  std::vector<uint8_t> longView = w.probe;
  longView[24 + 3] |= 0x40;  // the view runs past the record
  const std::vector<uint8_t> twoViews = recordOf({{1, w.pairs[3].probe}, {2, w.pairs[4].probe}});
  struct Case {
    const std::vector<uint8_t>* probe;
    int N;
    std::vector<int32_t> views;
    int code;
  };
  const Case cases[] = {
      {&w.probe, 0, {0}, 11},        {&w.probe, 14, {0}, 11},     {&foreign, 1, {0}, 15},
      {&cut, 1, {0}, 15},            {&longView, 1, {0}, 15},     {&twoViews, 1, {0, 0}, 11},
      {&twoViews, 1, {0, 2}, 11},    {&twoViews, 1, {-1}, 11},    {&twoViews, 1, {}, 11},
  };
  for (const Case& c : cases) {
    const Result r = search(*c.probe, w.gallery, 5, c.N, c.views);
    EXPECT_EQ(r.code, c.code) << c.N << " " << c.views.size();
    EXPECT_EQ(r.indexes[0], -7);  // nothing written on a refusal
  }
}

TEST_F(RecordSearch, FindsTheMateAlikeOnEveryWorkerCountAndThreadForm) {
  const World& w = world();
  std::vector<int> forms = {2};
  if (recordSearchHasOpenMP()) forms.push_back(1);
  Result first{-1, {}, {}};
  for (int form : forms)
    for (int workers : {1, 2, 8}) {
      setRecordSearchThreadFormForTesting(form);
      setRecordSearchThreadsForTesting(workers, workers);
      const Result r = search(w.probe, w.gallery, 5, 1);
      ASSERT_EQ(r.code, 0);
      EXPECT_EQ(r.indexes[0], 3) << form << " " << workers;
      EXPECT_GT(r.scores[0], 0);
      if (first.code < 0) first = r;
      EXPECT_EQ(r.indexes, first.indexes);
      EXPECT_EQ(r.scores, first.scores);
    }
  // Every N keeps the same first-pass scores whatever the worker count; the null entry and
  // the cut copy of the mate never come out.
  for (int N : {4, 10}) {
    setRecordSearchThreadsForTesting(1, 0);
    const FirstPassRun one = firstPass(w.probe, w.gallery, {0}, 5, N);
    ASSERT_EQ(one.code, 0);
    for (int workers : {2, 3, 8}) {
      setRecordSearchThreadsForTesting(workers, 0);
      const FirstPassRun many = firstPass(w.probe, w.gallery, {0}, 5, N);
      EXPECT_EQ(many.scores, one.scores) << N << " " << workers;
    }
    EXPECT_TRUE(std::is_sorted(one.scores.rbegin(), one.scores.rend()));
    EXPECT_GE(one.scores[0], 126);  // the mate: a fast score of at least 125, plus 1
    setRecordSearchThreadsForTesting(0, 0);
    const Result r = search(w.probe, w.gallery, 5, N);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.indexes[0], 3);
    for (int k = 0; k < N; ++k) {
      EXPECT_NE(r.indexes[k], 10);
      EXPECT_NE(r.indexes[k], 11);
      EXPECT_NE(r.indexes[k], 12);
      if (r.indexes[k] < 0) {
        EXPECT_EQ(r.scores[k], 0);
      }
    }
  }
}

TEST_F(RecordSearch, RecordScoreAddsTheBestOfEachRunOfOneFinger) {
  const World& w = world();
  const synth::Finger again = synth::impression(synth::master(kRange + 3, 0), 991, nullptr);
  // Probe views at positions 1, 2, 1; the gallery record holds fingers 1 and 2.
  const std::vector<uint8_t> probe = recordOf({{1, w.pairs[3].probe}, {2, w.pairs[4].probe}, {1, again}});
  Gallery g;
  g.add(recordOf({{1, w.pairs[3].gallery}, {2, w.pairs[4].gallery}}));
  g.seal();
  // The pair scores as the first pass reads them: gallery view by position, speed 5.
  std::unique_ptr<UserRecord> r(UserRecord::load(probe.data(), probe.size()));
  ASSERT_TRUE(r);
  std::vector<StoredView> views;
  ASSERT_TRUE(checkStoredRecord(g.pointers[0], g.lengths[0], &views));
  ASSERT_EQ(views.size(), 2u);
  std::vector<uint16_t> scratch(256);
  int s[3];
  for (int v = 0; v < 3; ++v) {
    Minutiae* m = r->getFingerView(v)->getMinutiae();
    ASSERT_EQ(m->precalculateInfo(50), 0);
    ASSERT_EQ(m->precalculateMinutiaeMap(), 0);
    ASSERT_EQ(m->precalculateMinutiaeFeatureMap2(0, nullptr), 0);
    const StoredView& gv = views[v == 1 ? 1 : 0];
    s[v] = fastMassMatch(FastGalleryView{reinterpret_cast<const MinutiaePoint*>(gv.points), gv.count, gv.featureVectors},
                         fastProbeView(*m), RotationSteps{42}, scratch.data(), 4, 0);
    m->freeMinutiaeMap();
    m->freeMinutiaeFeatureMap2(nullptr);
  }
  ASSERT_GT(s[0], 0);
  ASSERT_GT(s[2], 0);
  const FirstPassRun apart = firstPass(probe, g, {0, 1, 2}, 5, 1);  // positions 1, 2, 1
  const FirstPassRun together = firstPass(probe, g, {0, 2, 1}, 5, 1);  // positions 1, 1, 2
  EXPECT_EQ(apart.scores[0], 1 + s[0] + s[1] + s[2]);
  EXPECT_EQ(together.scores[0], 1 + std::max(s[0], s[2]) + s[1]);
  const uint8_t positions[4] = {1, 1, 0, 0};
  const int perView[4] = {5, 9, 3, 4};
  EXPECT_EQ(recordScoreOfRuns(positions, perView, 4), 1 + 9 + 3 + 4);  // position 0 stands alone
}

TEST_F(RecordSearch, TopListAndMergeOrder) {
  // Slot 0 the lowest, slots 1.. descending; equal scores keep the earlier record ahead.
  ScorePair top[3] = {};
  const int scores[] = {5, 7, 5, 9, 6};
  for (int i = 0; i < 5; ++i) enterTopList(top, 3, scores[i], i);
  EXPECT_EQ(top[0].score, 6);
  EXPECT_EQ(top[0].index, 4);
  EXPECT_EQ(top[1].index, 3);
  EXPECT_EQ(top[2].index, 1);
  ScorePair single[1] = {};
  enterTopList(single, 1, 4, 2);
  enterTopList(single, 1, 4, 3);
  EXPECT_EQ(single[0].index, 2);
  // Merge: worker 0 slot 0 starts, then its slots 1.., then worker 1 slots 0..; an entry goes
  // behind every equal one.
  int s0[3] = {3, 8, 4}, i0[3] = {10, 11, 12};
  int s1[3] = {8, 4, 0}, i1[3] = {20, 21, 0};
  int* sl[2] = {s0, s1};
  int* il[2] = {i0, i1};
  mergeScores(sl, il, 2, 3);
  EXPECT_EQ(std::vector<int>(s0, s0 + 3), (std::vector<int>{8, 8, 4}));
  EXPECT_EQ(std::vector<int>(i0, i0 + 3), (std::vector<int>{11, 20, 12}));
}

TEST_F(RecordSearch, NonMatchingGalleryAndTheEarlyStop) {
  const World& w = world();
  // Records of finger 2 only: no view is compatible with the probe's finger 1.
  Gallery g;
  for (int k = 0; k < 13; ++k) g.add(recordOf({{2, w.pairs[k % 10].gallery}}));
  g.seal();
  for (int N : {3, 13}) {
    const FirstPassRun f = firstPass(w.probe, g, {0}, 5, N);
    EXPECT_EQ(f.scores, std::vector<int>(static_cast<size_t>(N), 1));
    recordSearchVerifyCallsForTesting(true);
    const Result r = search(w.probe, g, 5, N, {0}, nullptr, N);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.indexes, std::vector<int>(static_cast<size_t>(N), -1));
    EXPECT_EQ(r.scores, std::vector<int>(static_cast<size_t>(N), 0));
    // From the eleventh candidate two verified zeros in a row stop the verification.
    EXPECT_EQ(recordSearchVerifyCallsForTesting(true), std::min(N, 10));
  }
}

TEST_F(RecordSearch, FailedVerificationStillWritesTheOutputs) {
  const World& w = world();
  const FirstPassRun f = firstPass(w.probe, w.gallery, {0}, 5, 2);
  setRecordVerificationFailingStartForTesting(1);
  recordSearchVerifyCallsForTesting(true);
  const Result r = search(w.probe, w.gallery, 5, 2);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(recordSearchVerifyCallsForTesting(true), 1);
  // The pass ended at the first candidate: both keep their first-pass scores.
  EXPECT_EQ(r.indexes[0], 3);
  EXPECT_EQ(r.scores[0], f.scores[0]);
  EXPECT_EQ(r.scores[1], f.scores[1]);
}

TEST_F(RecordSearch, SpeedOneShortcutAndSpeedZero) {
  const World& w = world();
  Gallery g;
  for (int k : {1, 3, 5}) g.add(recordOf({{1, w.pairs[k].gallery}}));
  g.seal();
  // The first-pass elastic score of the mate, as the search computes it.
  std::unique_ptr<UserRecord> p(UserRecord::load(w.probe.data(), w.probe.size()));
  ASSERT_TRUE(p);
  Minutiae* pm = p->getFingerView(0)->getMinutiae();
  ASSERT_EQ(pm->precalculateInfo(50), 0);
  std::vector<StoredView> views;
  ASSERT_TRUE(checkStoredRecord(g.pointers[1], g.lengths[1], &views));
  int width = 0, height = 0;
  SearchUserRecord::getDimension(g.pointers[1], g.lengths[1], &width, &height);
  Minutiae gm(width, height, 0);
  ASSERT_EQ(gm.associateSearchFingerViewPositions(views[0].bytes, views[0].size, true, true), 0);
  ASSERT_EQ(gm.precalculateInfo(180), 0);
  gm.setFingerQuality(static_cast<uint8_t>(views[0].quality));
  const int elastic = pm->elasticMatch(&gm, 42, 0, nullptr, nullptr, nullptr, 8);
  gm.clearAssociations();
  ASSERT_GT(elastic, 0);

  recordSearchVerifyCallsForTesting(true);
  const Result fast = search(w.probe, g, 1, 1);
  ASSERT_EQ(fast.code, 0);
  EXPECT_EQ(fast.indexes[0], 1);
  EXPECT_EQ(fast.scores[0], elastic + 1);
  EXPECT_EQ(recordSearchVerifyCallsForTesting(true), 0);

  // Speed 0 runs as 6, verified.
  const Result zero = search(w.probe, g, 0, 2);
  EXPECT_GT(recordSearchVerifyCallsForTesting(true), 0);
  const Result six = search(w.probe, g, 6, 2);
  EXPECT_EQ(zero.code, 0);
  EXPECT_EQ(zero.indexes, six.indexes);
  EXPECT_EQ(zero.scores, six.scores);
}

TEST_F(RecordSearch, DetailsPerSlot) {
  const World& w = world();
  std::vector<int32_t> one = {0};
  Morvex_RECORD_SEARCH_POLICY policy{1, one.data(), 1, 0, 0};
  int indexes[2] = {-7, -7}, scores[2] = {-7, -7}, counts[2] = {-7, -7};
  int* details = nullptr;
  ASSERT_EQ(Morvex_SearchRecordEx(5, w.probe.data(), static_cast<uint32_t>(w.probe.size()), w.gallery.pointers.data(),
                                  w.gallery.lengths.data(), nullptr, w.gallery.count(), 60, 0, policy, 2, indexes,
                                  scores, &details, counts, 0, 0, nullptr),
            0);
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(indexes[0], 3);
  // One (probe view, gallery view, score) triple per verified record, in slot order.
  int at = 0;
  for (int k = 0; k < 2; ++k) {
    if (indexes[k] < 0) {
      EXPECT_EQ(counts[k], 0);
      continue;
    }
    ASSERT_EQ(counts[k], 3);
    EXPECT_EQ(details[at], 0);
    EXPECT_EQ(details[at + 1], 0);
    EXPECT_EQ(details[at + 2], scores[k]);  // one finger: the record score is its view score
    at += 3;
  }
  delete[] details;
  // No candidates: 11 and an empty array all the same.
  details = nullptr;
  EXPECT_EQ(Morvex_SearchRecordWithPlugins(nullptr, 0, 5, w.probe.data(), static_cast<uint32_t>(w.probe.size()),
                                           w.gallery.pointers.data(), w.gallery.lengths.data(), nullptr,
                                           w.gallery.count(), 60, 0, policy, 0, indexes, scores, &details, counts, 0,
                                           0, nullptr),
            11);
  EXPECT_NE(details, nullptr);
  delete[] details;
  // A count far above the gallery's is refused before any slot is made.
  details = nullptr;
  counts[0] = -7;
  EXPECT_EQ(Morvex_SearchRecordEx(5, w.probe.data(), static_cast<uint32_t>(w.probe.size()), w.gallery.pointers.data(),
                                  w.gallery.lengths.data(), nullptr, w.gallery.count(), 60, 0, policy, 1 << 30,
                                  indexes, scores, &details, counts, 0, 0, nullptr),
            11);
  EXPECT_EQ(counts[0], -7);
  delete[] details;
}

TEST_F(RecordSearch, ContextFunctionsAndTheCallersBuffer) {
  Morvex_SEARCH_CONTEXT* c = nullptr;
  ASSERT_EQ(Morvex_CreateContext(&c), 0);
  ASSERT_NE(c, nullptr);
  int value = 0;
  EXPECT_EQ(Morvex_GetIntFromContext(c, 101, &value), 0);
  EXPECT_EQ(value, 2097152);
  EXPECT_EQ(Morvex_GetIntFromContext(c, 102, &value), 11);
  EXPECT_EQ(Morvex_SetIntToContext(c, 5, 5), 0);
  EXPECT_EQ(Morvex_SetPointerToContext(c, 101, nullptr), 11);
  EXPECT_EQ(Morvex_SetPointerToContext(nullptr, 102, nullptr), 11);
  EXPECT_EQ(Morvex_FreeContext(nullptr), 11);
  EXPECT_EQ(Morvex_RetrieveParam(), 11);

  // Two probe views keep their feature maps in the buffer at 2 MiB steps; the buffer stays.
  const World& w = world();
  const std::vector<uint8_t> probe = recordOf({{1, w.pairs[3].probe}, {2, w.pairs[4].probe}});
  std::vector<uint8_t> buffer(2 * kFeatureMapBytes, 0xEE);
  ASSERT_EQ(Morvex_SetPointerToContext(c, 102, buffer.data()), 0);
  const Result with = search(probe, w.gallery, 5, 2, {0, 1}, c);
  const Result without = search(probe, w.gallery, 5, 2, {0, 1});
  ASSERT_EQ(with.code, 0);
  EXPECT_EQ(with.indexes, without.indexes);
  EXPECT_EQ(with.scores, without.scores);
  for (int v = 0; v < 2; ++v) {
    const uint8_t* map = buffer.data() + v * kFeatureMapBytes;
    EXPECT_EQ(std::count(map, map + kFeatureMapBytes, 0xEE), 0) << v;  // written over
    EXPECT_GT(std::count_if(map, map + kFeatureMapBytes, [](uint8_t b) { return b != 0; }), 0) << v;
  }
  EXPECT_EQ(Morvex_FreeContext(c), 0);
}

// The world's 13 entries over and over, pointing into its records: every probe's mate in each
// copy, so that the first pass runs on several workers and the mate's copies tie across them.
Gallery repeated(const Gallery& g, int copies) {
  Gallery out;
  for (int c = 0; c < copies; ++c) {
    out.pointers.insert(out.pointers.end(), g.pointers.begin(), g.pointers.end());
    out.lengths.insert(out.lengths.end(), g.lengths.begin(), g.lengths.end());
  }
  return out;
}

std::set<long> threadsOfProcess() {
  std::set<long> ids;
  DIR* d = opendir("/proc/self/task");
  if (!d) return ids;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ids.insert(std::strtol(e->d_name, nullptr, 10));
  closedir(d);
  return ids;
}

// Nanoseconds a thread of this process has run.
uint64_t runNanoseconds(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t ns = 0;
  f >> ns;
  return ns;
}

TEST_F(RecordSearch, OneWorkerAndManyGiveTheSameResults) {
  const World& w = world();
  const Gallery big = repeated(w.gallery, 50);  // 650 entries: five blocks of the first pass
  std::vector<int> forms = {0, 2};
  if (recordSearchHasOpenMP()) forms.push_back(1);
  for (int k : {0, 3, 7}) {
    const std::vector<uint8_t> probe = recordOf({{1, w.pairs[static_cast<size_t>(k)].probe}});
    // One worker: everything on the caller's thread.
    setRecordSearchThreadsForTesting(1, 1);
    const Result alone = search(probe, big, 5, 1);
    ASSERT_EQ(alone.code, 0);
    EXPECT_EQ(alone.indexes[0], k);  // of the tied copies, the first
    const FirstPassRun aloneFirst = firstPass(probe, big, {0}, 5, 10);
    ASSERT_EQ(aloneFirst.code, 0);
    const Result aloneTen = search(probe, big, 5, 10);
    ASSERT_EQ(aloneTen.code, 0);
    for (int index : aloneTen.indexes) EXPECT_EQ(index % 13, k);  // copies of the mate only
    for (int form : forms)
      for (int workers : {2, 3, 4, 8}) {
        setRecordSearchThreadFormForTesting(form);
        setRecordSearchThreadsForTesting(workers, workers);
        const Result r = search(probe, big, 5, 1);
        ASSERT_EQ(r.code, 0);
        EXPECT_EQ(r.indexes, alone.indexes) << k << " form " << form << " workers " << workers;
        EXPECT_EQ(r.scores, alone.scores) << k << " form " << form << " workers " << workers;
        // Ten candidates out of fifty tied copies: the same ones, whoever scanned them.
        const FirstPassRun f = firstPass(probe, big, {0}, 5, 10);
        EXPECT_EQ(f.indexes, aloneFirst.indexes) << k << " form " << form << " workers " << workers;
        EXPECT_EQ(f.scores, aloneFirst.scores) << k << " form " << form << " workers " << workers;
        const Result ten = search(probe, big, 5, 10);
        ASSERT_EQ(ten.code, 0);
        EXPECT_EQ(ten.indexes, aloneTen.indexes) << k << " form " << form << " workers " << workers;
        EXPECT_EQ(ten.scores, aloneTen.scores) << k << " form " << form << " workers " << workers;
      }
    setRecordSearchThreadFormForTesting(0);
  }
}

TEST_F(RecordSearch, WorkersSleepBetweenSearchesAndLeaveWithTheirThread) {
  const World& w = world();
  const Gallery big = repeated(w.gallery, 50);
  setRecordSearchThreadsForTesting(4, 1);
  const std::set<long> before = threadsOfProcess();
  std::promise<long> callerId;
  std::promise<std::set<long>> afterFirst, afterLast;
  std::promise<void> measured;
  std::shared_future<void> release = measured.get_future().share();
  std::thread caller([&]() {
    callerId.set_value(static_cast<long>(syscall(SYS_gettid)));
    const Result first = search(w.probe, big, 5, 1);
    EXPECT_EQ(first.indexes[0], 3);
    afterFirst.set_value(threadsOfProcess());
    for (int k = 0; k < 5; ++k) EXPECT_EQ(search(w.probe, big, 5, 1).indexes[0], 3);
    afterLast.set_value(threadsOfProcess());
    release.wait();
  });
  const long self = callerId.get_future().get();
  const std::set<long> first = afterFirst.get_future().get();
  const std::set<long> last = afterLast.get_future().get();
  std::set<long> helpers;
  for (long t : first)
    if (!before.count(t) && t != self) helpers.insert(t);
  // Three workers beside the caller, started once and kept.
  EXPECT_EQ(helpers.size(), 3u);
  EXPECT_EQ(last, first);
  // Idle between searches they take no processor time (spinning workers would).
  uint64_t start = 0;
  for (long t : helpers) start += runNanoseconds(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint64_t end = 0;
  for (long t : helpers) end += runNanoseconds(t);
  EXPECT_LT(end - start, 5000000u) << "idle workers ran " << (end - start) / 1000 << " us";
  measured.set_value();
  caller.join();
  // The caller's workers end with it.
  EXPECT_TRUE(testsupport::waitUntil(
      [&]() {
        const std::set<long> now = threadsOfProcess();
        return std::none_of(helpers.begin(), helpers.end(), [&](long t) { return now.count(t) > 0; });
      },
      30000));
}

TEST_F(RecordSearch, AForkedChildSearchesWithoutItsParentsWorkers) {
  const World& w = world();
  const Gallery big = repeated(w.gallery, 50);
  setRecordSearchThreadsForTesting(4, 1);
  ASSERT_EQ(search(w.probe, big, 5, 1).indexes[0], 3);  // the workers of this thread exist now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Result r = search(w.probe, big, 5, 1);
    _exit(r.code == 0 && r.indexes[0] == 3 ? 0 : 1);
  }
  int status = -1;
  const bool ended = testsupport::waitUntil([&]() { return waitpid(child, &status, WNOHANG) == child; }, 30000);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child's search did not return";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(search(w.probe, big, 5, 1).indexes[0], 3);  // and the parent's workers still serve it
}

}  // namespace READER_UNITY_ID
